// The platform services on POSIX: pthreads, a recursive mutex, an event built from a mutex, a
// condition variable and a flag, waits on a word (the futex on Linux, a short sleep elsewhere), the
// monotonic clock, and files opened without blocking.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "platform/platform.h"

namespace zel {

// Carries both values through the single pointer pthread_create passes on. start_thread allocates
// it and, once the thread exists, run_thread owns and frees it.
struct ThreadStart {
  void (*routine)(void*);
  void* argument;
};

static void* run_thread(void* start) {
  ThreadStart s = *static_cast<ThreadStart*>(start);
  // The copy on this thread's stack is enough from here on, so the record is gone even if the
  // routine never returns.
  free(start);
  s.routine(s.argument);
  return nullptr;
}

bool start_thread(void (*routine)(void*), void* argument) {
  ThreadStart* start = static_cast<ThreadStart*>(malloc(sizeof(ThreadStart)));
  if (!start) return false;
  *start = ThreadStart{routine, argument};
  pthread_t thread;
  if (pthread_create(&thread, nullptr, run_thread, start) != 0) {
    // No thread came into being to take the record over, so it is freed here.
    free(start);
    return false;
  }
  pthread_detach(thread);
  return true;
}

struct Lock {
  pthread_mutex_t mutex;
};

Lock* create_lock() {
  Lock* lock = static_cast<Lock*>(malloc(sizeof(Lock)));
  if (!lock) return nullptr;
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // With this type the mutex counts how often its owner took it; a default mutex could deadlock on
  // the second take.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(&lock->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (rc != 0) {
    free(lock);
    return nullptr;
  }
  return lock;
}

void destroy_lock(Lock* lock) {
  if (!lock) return;
  pthread_mutex_destroy(&lock->mutex);
  free(lock);
}

void take_lock(Lock* lock) { pthread_mutex_lock(&lock->mutex); }
void release_lock(Lock* lock) { pthread_mutex_unlock(&lock->mutex); }

struct Event {
  pthread_mutex_t mutex;
  pthread_cond_t signal;
  bool signalled;
};

Event* create_event() {
  Event* event = static_cast<Event*>(malloc(sizeof(Event)));
  if (!event) return nullptr;
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  // Must be the clock wait_event reads for its deadline; being monotonic, it keeps changes to the
  // wall clock from stretching or cutting a wait.
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  bool ok = pthread_mutex_init(&event->mutex, nullptr) == 0 && pthread_cond_init(&event->signal, &attributes) == 0;
  pthread_condattr_destroy(&attributes);
  if (!ok) {
    free(event);
    return nullptr;
  }
  event->signalled = false;
  return event;
}

void destroy_event(Event* event) {
  if (!event) return;
  pthread_cond_destroy(&event->signal);
  pthread_mutex_destroy(&event->mutex);
  free(event);
}

void set_event(Event* event) {
  pthread_mutex_lock(&event->mutex);
  // Set under the mutex, so a waiter cannot miss it between testing the flag and going to sleep.
  // Several sets before a wait count as one.
  event->signalled = true;
  pthread_cond_signal(&event->signal);
  pthread_mutex_unlock(&event->mutex);
}

bool wait_event(Event* event, int32_t milliseconds) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  if (milliseconds >= 0) {
    // The deadline is absolute and its nanoseconds must stay below one second: 2500 ms from 10.7 s
    // gives 12 s and 1200000000 ns, carried to 13 s and 200000000 ns.
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec++;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  pthread_mutex_lock(&event->mutex);
  // A wait may wake without cause, or another waiter may take the signal first, so the flag
  // decides. Sleeping again does not lengthen the wait, as the deadline stays fixed.
  while (!event->signalled) {
    int rc = milliseconds < 0 ? pthread_cond_wait(&event->signal, &event->mutex)
                              : pthread_cond_timedwait(&event->signal, &event->mutex, &deadline);
    if (rc == ETIMEDOUT) break;
  }
  // Read after a timeout too: a set that came just as the time ran out still counts.
  bool signalled = event->signalled;
  event->signalled = false;  // auto-reset: the wait takes the signal
  pthread_mutex_unlock(&event->mutex);
  return signalled;
}

// The futex works on the word itself, so the atomic must be exactly its 32 bits.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

bool wait_on_word(const std::atomic<uint32_t>* word, uint32_t expected, int32_t milliseconds) {
  // Zero never sleeps; it only tells whether the word has already changed.
  if (milliseconds == 0) return word->load(std::memory_order_acquire) != expected;
#if defined(__linux__)
  timespec limit{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  // The kernel compares the word with `expected` and goes to sleep as one step, so a change made
  // just before is not slept through. The limit is a duration here, not a deadline as in
  // wait_event.
  const long rc = syscall(SYS_futex, reinterpret_cast<const uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected,
                          milliseconds < 0 ? nullptr : &limit, nullptr, 0);
  // A word that had already changed (EAGAIN) or a signal (EINTR) also gives true; the caller's new
  // look at the word sorts them out.
  return rc == 0 || errno != ETIMEDOUT;
#else
  // Without a futex: a short sleep, which callers see as an early return.
  (void)expected;
  timespec pause{0, 50000L};
  nanosleep(&pause, nullptr);
  return true;
#endif
}

void wake_word_waiters(const std::atomic<uint32_t>* word, bool all) {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<const uint32_t*>(word), FUTEX_WAKE_PRIVATE, all ? INT_MAX : 1, nullptr, nullptr,
          0);
#else
  (void)word;
  (void)all;
#endif
}

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

void yield_processor() { sched_yield(); }

void sleep_milliseconds(int32_t milliseconds) {
  if (milliseconds <= 0) return;
  timespec pause{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep stores the time left in `pause`, so the loop sleeps only the
  // remainder.
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

static uint64_t monotonic_nanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// The cast keeps the low 32 bits, which wrap after about 49.7 days.
uint32_t millisecond_clock() { return static_cast<uint32_t>(monotonic_nanoseconds() / 1000000ull); }
uint64_t performance_counter() { return monotonic_nanoseconds(); }
uint64_t performance_frequency() { return 1000000000ull; }

int32_t processor_count() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure, which becomes one processor.
  return n < 1 ? 1 : n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(n);
}

static thread_local void* thread_pointer;

void* get_thread_pointer() { return thread_pointer; }
void set_thread_pointer(void* pointer) { thread_pointer = pointer; }

// Opened with O_NONBLOCK, so that a pipe without a writer cannot hold the open; reads of a regular file
// never block, and the flag is cleared once the type is known.
FileOpenResult open_regular_file(const char* path, FILE** file) {
  *file = nullptr;
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return FILE_MISSING;
  struct stat info;
  int flags = fcntl(fd, F_GETFL);
  // F_SETFL replaces the whole set of status flags, so the ones read above are written back
  // without O_NONBLOCK.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return FILE_UNREADABLE;
  }
  *file = fdopen(fd, "rb");
  // fdopen takes over the descriptor only when it succeeds; after a failure it must still be
  // closed here.
  if (!*file) {
    close(fd);
    return FILE_UNREADABLE;
  }
  return FILE_OPENED;
}

}  // namespace zel

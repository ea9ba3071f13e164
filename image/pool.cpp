// The process-wide worker pool: parallel_rows splits a run of rows into ranges and hands them to
// worker threads taken from an idle list (made on demand, ending after a spell without work); the
// caller waits for all of them. Hand-offs go through one atomic word per worker and one per run,
// watched for a moment and then slept on (the platform's word waits), so that a worker that is up
// takes its range, and a dispatcher learns that its run ended, without any system call.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "image/image.h"
#include "platform/platform.h"

namespace zel {

constexpr int32_t MAX_WORKERS = 64;
constexpr int32_t IDLE_MILLISECONDS = 5000;
// How long a worker that finished its rows watches its state word for more work before it sleeps on
// it, and how long a dispatcher watches its run before it sleeps: the fills of one frame follow each
// other closely, and work that arrives while a worker still watches needs no wake-up at all (on a
// virtual machine, waking a sleeping thread costs the waker about 9 us, and more passes before the
// thread runs).
constexpr uint64_t WORKER_WATCH_MICROSECONDS = 1000;
constexpr uint64_t DISPATCHER_WATCH_MICROSECONDS = 200;

// A worker's state word, on which it sleeps. Only the worker itself parks (0) or falls asleep (1);
// only the dispatcher that took it from the idle list gives it work, as 2 when it is up, or as 3
// when it is asleep, which asks whoever wakes for it (see give_ranges) to wake it; a warm-up turns
// asleep into 4, waking the worker ahead of work and asking it to wake others of the idle list too.
enum WorkerState : uint32_t {
  WORKER_PARKED = 0,
  WORKER_ASLEEP = 1,
  WORK_GIVEN = 2,
  WORK_GIVEN_ASLEEP = 3,
  WORKER_WAKE_OTHERS = 4,
};

struct PoolWorker;

// One run, on the dispatcher's stack: its workers in range order, the number of ranges not finished
// yet, with RUN_WAITER set once the dispatcher sleeps on the word, and whether any row function
// failed. It outlives every range's start, so a worker may read it until it counts its range off.
constexpr uint32_t RUN_WAITER = 0x80000000u;
struct PoolRun {
  PoolWorker* const* workers;
  int32_t count;
  std::atomic<uint32_t> pending;
  std::atomic<bool> failed;
};

// One worker thread, on a cache line of its own. The job fields are written by the dispatcher before
// it gives the work (release) and read by the worker after it sees it (acquire); the worker is done
// with them before it counts its range off the run, which comes before the record can go back on the
// idle list. `wake_others` is stored by a warm-up before it stores 4. `next` belongs to the idle list
// and is read and written only under the pool lock.
struct alignas(64) PoolWorker {
  std::atomic<uint32_t> state;
  RowFunction function;
  void* data;
  int32_t first;
  int32_t end;
  int32_t index;  // in its run
  std::atomic<int32_t> wake_others;
  PoolRun* run;
  PoolWorker* next;
};

// Process-wide state. The pool lock is made on first use and lives until the process ends; it
// guards the idle list, the options and the worker count's changes. It is held only while workers
// are taken, returned, woken ahead or retired, never while rows run, and never with another lock.
static std::atomic<Lock*> pool_lock{nullptr};
static std::atomic<int32_t> worker_count{0};  // 0 until asked; 1 makes every run single-threaded
static PoolWorker* idle_list;
static PoolOptions options{processor_count, IDLE_MILLISECONDS, start_thread, create_lock};  // under the pool lock
// What makes the pool lock: set before the lock exists, read by whoever makes it.
static std::atomic<Lock* (*)()> pool_lock_maker{create_lock};
// Set for good when the pool lock could not be made; worker_count is then 1.
static std::atomic<bool> pool_lock_failed{false};
static std::atomic<int32_t> idle_milliseconds{IDLE_MILLISECONDS};
static std::atomic<int32_t> live_workers{0};
static std::atomic<int32_t> idle_workers{0};
static std::atomic<int64_t> threads_started{0};

PoolOptions default_pool_options() {
  return PoolOptions{processor_count, IDLE_MILLISECONDS, start_thread, create_lock};
}

// The pool lock, made by the first caller; of two threads making it at once the first to install
// its lock wins and the other destroys its own. Null when no lock can be made; that is final: the
// worker count stays 1 and no later call tries again.
static Lock* get_pool_lock() {
  Lock* lock = pool_lock.load(std::memory_order_acquire);
  if (lock) return lock;
  if (pool_lock_failed.load(std::memory_order_acquire)) return nullptr;
  Lock* made = pool_lock_maker.load(std::memory_order_acquire)();
  if (!made) {
    worker_count.store(1, std::memory_order_release);
    pool_lock_failed.store(true, std::memory_order_release);
    return pool_lock.load(std::memory_order_acquire);  // another thread's lock, if it made one
  }
  if (pool_lock.compare_exchange_strong(lock, made, std::memory_order_acq_rel)) return made;
  destroy_lock(made);
  return lock;
}

// ---- Splitting ------------------------------------------------------------------------------------

RowSplit split_rows(int64_t span, int32_t grain, int32_t workers) {
  int64_t n = std::max(workers, 1);
  int64_t g = std::max(grain, 1);
  if (span < n * g) {
    n = std::max<int64_t>(span / g, 1);
    g = (span + n - 1) / n;
  }
  int64_t chunk = std::max<int64_t>(std::max(g, span / n), 1);
  // With span / g workers of ceil(span / n) rows the last ones could start past the end; as many
  // workers as the chunk size needs keep every range non-empty.
  n = std::min(n, (std::max<int64_t>(span, 1) + chunk - 1) / chunk);
  return RowSplit{static_cast<int32_t>(n), static_cast<int32_t>(chunk)};
}

// ---- Waiting --------------------------------------------------------------------------------------

// Busy-waits up to `microseconds` until done() holds; whether it held. The processor is offered to
// other threads after every few looks: a watching thread often shares its processor with the very
// thread it waits for (the scheduler puts a woken thread beside its waker), which then runs at once
// instead of after the watcher's time slice.
template <typename Done>
static bool watch(uint64_t microseconds, Done done) {
  const uint64_t tick = std::max<uint64_t>(performance_frequency() / 1000000, 1);  // per microsecond
  const uint64_t start = performance_counter();
  for (;;) {
    for (int32_t turn = 0; turn < 4; turn++) {
      if (done()) return true;
      spin_pause();
    }
    if (performance_counter() - start >= microseconds * tick) return done();
    yield_processor();
  }
}

// ---- Worker threads -------------------------------------------------------------------------------

// Unlinks `worker` from the idle list if it is there (pool lock held).
static bool unlink_idle(PoolWorker* worker) {
  for (PoolWorker** link = &idle_list; *link; link = &(*link)->next) {
    if (*link == worker) {
      *link = worker->next;
      idle_workers.fetch_sub(1, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

// A worker whose idle time ran out: it ends when it is still on the idle list. False when a
// dispatcher has just taken it; its work is then on the way.
static bool retire_if_idle(PoolWorker* worker) {
  Lock* lock = pool_lock.load(std::memory_order_acquire);
  take_lock(lock);
  const bool idle = unlink_idle(worker);
  release_lock(lock);
  if (!idle) return false;
  free(worker);
  live_workers.fetch_sub(1, std::memory_order_release);
  return true;
}

static bool is_work(uint32_t state) { return state == WORK_GIVEN || state == WORK_GIVEN_ASLEEP; }

static bool work_given(const PoolWorker* worker) { return is_work(worker->state.load(std::memory_order_acquire)); }

static void wake_ahead(int32_t count);

// Waits for work: watching the state word, then asleep on it, and watching again when woken ahead
// of work (after waking the others asked for). False once the idle time has passed without work
// (it is read again at every wake, so that a new idle time applies at once).
static bool await_work(PoolWorker* worker) {
  const uint32_t idle_since = millisecond_clock();
  for (;;) {
    if (watch(WORKER_WATCH_MICROSECONDS, [worker] {
          const uint32_t state = worker->state.load(std::memory_order_acquire);
          return is_work(state) || state == WORKER_WAKE_OTHERS;
        })) {
      uint32_t state = WORKER_WAKE_OTHERS;
      if (!worker->state.compare_exchange_strong(state, WORKER_PARKED, std::memory_order_acquire)) return true;
      wake_ahead(worker->wake_others.load(std::memory_order_relaxed));
      continue;
    }
    uint32_t expected = WORKER_PARKED;
    if (!worker->state.compare_exchange_strong(expected, WORKER_ASLEEP, std::memory_order_acquire) &&
        expected != WORKER_ASLEEP)
      continue;  // work, or a warm-up, came meanwhile
    while (worker->state.load(std::memory_order_acquire) == WORKER_ASLEEP) {
      const int64_t left =
          int64_t{idle_milliseconds.load(std::memory_order_relaxed)} - int64_t{millisecond_clock() - idle_since};
      if (left <= 0) return work_given(worker);
      wait_on_word(&worker->state, WORKER_ASLEEP, static_cast<int32_t>(left));
    }
  }
}

// Wakes the worker of range j of the run when it was given its work asleep.
static void wake_if_given_asleep(const PoolRun* run, int32_t j) {
  if (j < run->count && run->workers[j]->state.load(std::memory_order_acquire) == WORK_GIVEN_ASLEEP)
    wake_word_waiters(&run->workers[j]->state, false);
}

// Counts a finished range off its run; the last one wakes the dispatcher if it sleeps. The run's
// memory may be gone right after the count, so nothing of it is read after it (the wake is a hint).
static void finish_range(PoolRun* run, bool ok) {
  if (!ok) run->failed.store(true, std::memory_order_relaxed);
  const uint32_t before = run->pending.fetch_sub(1, std::memory_order_acq_rel);
  if (before == (RUN_WAITER | 1)) wake_word_waiters(&run->pending, true);
}

// Runs the ranges given to this worker until it has been idle for the idle time. Before its rows,
// the worker of range j wakes those of ranges 2j + 2 and 2j + 3 if they sleep, so that a run's
// wake-ups spread over its workers as a tree instead of queuing on the dispatcher.
static void worker_main(void* argument) {
  PoolWorker* worker = static_cast<PoolWorker*>(argument);
  for (;;) {
    if (!await_work(worker)) {
      if (retire_if_idle(worker)) return;
      continue;
    }
    PoolRun* run = worker->run;
    wake_if_given_asleep(run, 2 * worker->index + 2);
    wake_if_given_asleep(run, 2 * worker->index + 3);
    const bool ok = worker->function(worker->first, worker->end, worker->data);
    // Parked before the range is counted off: once the dispatcher has seen every range, it may give
    // this record the next run's work at once.
    worker->state.store(WORKER_PARKED, std::memory_order_relaxed);
    finish_range(run, ok);
  }
}

// A new worker with its thread started, or null (memory or thread creation failed). Pool lock held.
static PoolWorker* make_worker() {
  void* memory = aligned_alloc(alignof(PoolWorker), sizeof(PoolWorker));
  if (!memory) return nullptr;
  memset(memory, 0, sizeof(PoolWorker));
  PoolWorker* worker = new (memory) PoolWorker;
  worker->state.store(WORKER_PARKED, std::memory_order_relaxed);
  if (!options.start_thread(worker_main, worker)) {
    free(worker);
    return nullptr;
  }
  live_workers.fetch_add(1, std::memory_order_relaxed);
  threads_started.fetch_add(1, std::memory_order_relaxed);
  return worker;
}

// An idle worker, or a new one; null when none can be had. Pool lock held.
static PoolWorker* take_worker() {
  PoolWorker* worker = idle_list;
  if (!worker) return make_worker();
  idle_list = worker->next;
  worker->next = nullptr;
  idle_workers.fetch_sub(1, std::memory_order_relaxed);
  return worker;
}

// Wakes up to `count` sleeping workers at the head of the idle list ahead of work: they watch for it
// again. Their states are changed under the pool lock and the (slow) wakes given after it, so that
// the lock is not held through system calls. A worker so marked watches for a while before it can
// sleep or retire again, so it is still there for the wake (which is only a hint in any case).
static void wake_ahead(int32_t count) {
  PoolWorker* sleepers[MAX_WORKERS];
  int32_t n = 0;
  Lock* lock = pool_lock.load(std::memory_order_acquire);
  take_lock(lock);
  for (PoolWorker* worker = idle_list; worker && n < std::min(count, MAX_WORKERS); worker = worker->next) {
    uint32_t expected = WORKER_ASLEEP;
    if (worker->state.compare_exchange_strong(expected, WORKER_PARKED, std::memory_order_relaxed))
      sleepers[n++] = worker;
  }
  release_lock(lock);
  for (int32_t i = 0; i < n; i++) wake_word_waiters(&sleepers[i]->state, false);
}

// ---- Dispatching ----------------------------------------------------------------------------------

// Gives every worker its range, the last range first: when a worker can start, the workers it is to
// wake (those of later ranges) already have their work. The dispatcher itself wakes the first two.
static void give_ranges(PoolRun* run, int32_t first, int32_t end, int32_t chunk, RowFunction rows, void* data) {
  for (int32_t j = run->count - 1; j >= 0; j--) {
    PoolWorker* worker = run->workers[j];
    const int64_t range_first = first + int64_t{j} * chunk;
    worker->first = static_cast<int32_t>(range_first);
    worker->end = j == run->count - 1 ? end : static_cast<int32_t>(std::min<int64_t>(end, range_first + chunk));
    worker->function = rows;
    worker->data = data;
    worker->index = j;
    worker->run = run;
    uint32_t state = worker->state.load(std::memory_order_relaxed);
    while (!worker->state.compare_exchange_weak(state, state == WORKER_ASLEEP ? WORK_GIVEN_ASLEEP : WORK_GIVEN,
                                                std::memory_order_acq_rel)) {
    }
  }
  wake_if_given_asleep(run, 0);
  wake_if_given_asleep(run, 1);
}

static bool run_finished(const PoolRun* run) {
  return (run->pending.load(std::memory_order_acquire) & ~RUN_WAITER) == 0;
}

// Waits until every range of the run is done, watching first and then asleep; whether all succeeded.
static bool await_run(PoolRun* run) {
  if (!watch(DISPATCHER_WATCH_MICROSECONDS, [run] { return run_finished(run); })) {
    for (uint32_t pending = run->pending.load(std::memory_order_acquire); pending & ~RUN_WAITER;
         pending = run->pending.load(std::memory_order_acquire)) {
      if (!(pending & RUN_WAITER) &&
          !run->pending.compare_exchange_weak(pending, pending | RUN_WAITER, std::memory_order_acquire))
        continue;
      wait_on_word(&run->pending, pending | RUN_WAITER, WAIT_FOREVER);
    }
  }
  return !run->failed.load(std::memory_order_relaxed);
}

// The worker count, asking the system on first use (pool lock held).
static int32_t known_worker_count() {
  int32_t n = worker_count.load(std::memory_order_relaxed);
  if (n == 0) {
    n = std::clamp(options.processor_count(), 1, MAX_WORKERS);
    worker_count.store(n, std::memory_order_release);
  }
  return n;
}

bool parallel_rows(int32_t first, int32_t end, int32_t grain, RowFunction rows, void* data) {
  int64_t span = int64_t{end} - first;
  if (span <= grain || span <= 0 || worker_count.load(std::memory_order_acquire) == 1) return rows(first, end, data);
  Lock* lock = get_pool_lock();
  if (!lock) return rows(first, end, data);
  take_lock(lock);
  int32_t n = known_worker_count();
  if (n == 1) {
    release_lock(lock);
    return rows(first, end, data);
  }
  RowSplit split = split_rows(span, grain, n);
  PoolWorker* workers[MAX_WORKERS];
  int32_t taken = 0;
  while (taken < split.count && (workers[taken] = take_worker())) taken++;
  release_lock(lock);
  if (taken == 0) return rows(first, end, data);
  if (taken < split.count) split = RowSplit{taken, static_cast<int32_t>(span / taken)};

  PoolRun run;
  run.workers = workers;
  run.count = split.count;
  run.pending.store(static_cast<uint32_t>(split.count), std::memory_order_relaxed);
  run.failed.store(false, std::memory_order_relaxed);
  give_ranges(&run, first, end, split.chunk, rows, data);
  const bool ok = await_run(&run);

  take_lock(lock);
  // Pushed in reverse, so that the next run takes them in the same order (and a warm-up wakes them).
  for (int32_t j = split.count - 1; j >= 0; j--) {
    workers[j]->next = idle_list;
    idle_list = workers[j];
  }
  idle_workers.fetch_add(split.count, std::memory_order_relaxed);
  release_lock(lock);
  return ok;
}

void wake_pool_workers(int32_t first, int32_t end, int32_t grain) {
  const int64_t span = int64_t{end} - first;
  const int32_t known = worker_count.load(std::memory_order_acquire);
  Lock* lock = pool_lock.load(std::memory_order_acquire);
  if (span <= grain || span <= 0 || known <= 1 || !lock) return;
  // The caller wakes one sleeping worker and leaves the others to it.
  const int32_t wanted = split_rows(span, grain, known).count;
  PoolWorker* helper = nullptr;
  int32_t awake = 0;  // idle workers ahead of the helper that are up already
  take_lock(lock);
  for (PoolWorker* worker = idle_list; worker && awake < wanted && !helper; worker = worker->next) {
    uint32_t expected = WORKER_ASLEEP;
    worker->wake_others.store(wanted - awake - 1, std::memory_order_relaxed);
    if (worker->state.compare_exchange_strong(expected, WORKER_WAKE_OTHERS, std::memory_order_release))
      helper = worker;
    else
      awake++;
  }
  release_lock(lock);
  if (helper) wake_word_waiters(&helper->state, false);
}

// ---- Options and statistics -----------------------------------------------------------------------

void set_pool_options(const PoolOptions& new_options) {
  if (!pool_lock.load(std::memory_order_acquire) && new_options.create_lock)
    pool_lock_maker.store(new_options.create_lock, std::memory_order_release);
  Lock* lock = get_pool_lock();
  if (!lock || pool_lock_failed.load(std::memory_order_acquire)) return;
  take_lock(lock);
  options = new_options;
  idle_milliseconds.store(new_options.idle_milliseconds, std::memory_order_relaxed);
  worker_count.store(0, std::memory_order_release);
  // Idle workers wake and wait again with the new idle time (a wake without work is a hint only).
  for (PoolWorker* worker = idle_list; worker; worker = worker->next) wake_word_waiters(&worker->state, false);
  release_lock(lock);
}

PoolStatistics pool_statistics() {
  return PoolStatistics{worker_count.load(std::memory_order_acquire), live_workers.load(std::memory_order_acquire),
                        idle_workers.load(std::memory_order_relaxed), threads_started.load(std::memory_order_relaxed)};
}

}  // namespace zel

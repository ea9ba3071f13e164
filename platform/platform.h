// Operating-system services the libraries rely on: detached threads, a re-entrant lock, auto-reset
// events with timed waits, waiting on a word, sleeping, clocks, the processor count, a thread-local
// pointer and opening regular files for reading. This is the POSIX implementation's interface;
// callers never see the system's own types.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace zel {

// Starts `routine(argument)` on a new thread that is never joined; false if it could not start.
bool start_thread(void (*routine)(void*), void* argument);

// A lock that the owning thread may take again while holding it; released as often as it was taken.
struct Lock;
Lock* create_lock();
void destroy_lock(Lock* lock);
void take_lock(Lock* lock);
void release_lock(Lock* lock);

// An auto-reset event, created unsignalled: a set wakes one waiter, or stays signalled until the
// next wait takes it.
struct Event;
Event* create_event();
void destroy_event(Event* event);
void set_event(Event* event);
constexpr int32_t WAIT_FOREVER = -1;
// Waits up to `milliseconds` (WAIT_FOREVER for no limit); true when signalled, false on timeout.
bool wait_event(Event* event, int32_t milliseconds);

// Waiting on a 32-bit word, for hand-offs cheaper than a lock and an event: wait_on_word sleeps while
// the word holds `expected`, at most `milliseconds` (WAIT_FOREVER for no limit), and is false only
// when that time passed. It may also return early without cause, so callers check the word again.
// wake_word_waiters wakes one or every thread sleeping on the word. A wake is only a hint: it may be
// given for a word whose memory has just been given up, where it wakes nobody or, at worst, wakes
// some other waiter early, which every waiter allows for.
bool wait_on_word(const std::atomic<uint32_t>* word, uint32_t expected, int32_t milliseconds);
void wake_word_waiters(const std::atomic<uint32_t>* word, bool all);
// The processor's hint for one turn of a busy-wait loop, and giving the processor to another thread
// that is ready to run, if there is one.
void spin_pause();
void yield_processor();

void sleep_milliseconds(int32_t milliseconds);
// A 32-bit millisecond clock for timer deadlines; it wraps around like the platform's own.
uint32_t millisecond_clock();
// A monotonic high-resolution count and its ticks per second.
uint64_t performance_counter();
uint64_t performance_frequency();
int32_t processor_count();

// One pointer per thread, null until set.
void* get_thread_pointer();
void set_thread_pointer(void* pointer);

// Opening a file to read it whole. The file's type is checked before anything can wait: a named pipe
// without a writer or a device is refused at once instead of blocking the caller.
enum FileOpenResult {
  FILE_OPENED,      // *file is a byte stream over a regular file; the caller closes it
  FILE_MISSING,     // it cannot be opened: no such file, or no permission
  FILE_UNREADABLE,  // it is no regular file (a directory, a pipe, a socket, a device), or no stream
};
FileOpenResult open_regular_file(const char* path, FILE** file);

}  // namespace zel

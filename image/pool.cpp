// The process-wide worker pool: parallel_rows splits a run of rows into ranges and hands them to
// worker threads taken from an idle list (made on demand, ending after a spell without work); the
// caller waits for all of them. Built on the platform's threads, locks and auto-reset events.
#include <algorithm>
#include <cstdlib>

#include "image/image.h"
#include "platform/platform.h"

namespace zel {

constexpr int32_t MAX_WORKERS = 64;
constexpr int32_t IDLE_MILLISECONDS = 5000;

// Handshake states of one run: the dispatcher gives work (0), the worker finishes its rows (1), the
// dispatcher has seen that (2), the worker is parked again and may be reused (3).
enum WorkerState : int32_t { WORK_GIVEN = 0, ROWS_DONE = 1, RESULT_SEEN = 2, PARKED = 3 };

// One worker thread. Every field below `done` is read and written only under `lock`; `next` belongs
// to the idle list and is read and written only under the pool lock.
struct PoolWorker {
  Lock* lock;
  Event* work;  // wakes the worker
  Event* done;  // wakes the dispatcher
  RowFunction function;
  void* data;
  int32_t first;
  int32_t end;
  int32_t state;
  bool ok;  // what the row function returned
  PoolWorker* next;
};

// Process-wide state. The pool lock is made on first use and lives until the process ends; it
// guards the idle list, the options and the worker count's changes. Lock order: a worker's own lock
// before the pool lock (a retiring worker); a dispatcher never holds both.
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

static void destroy_worker(PoolWorker* worker) {
  if (worker->work) destroy_event(worker->work);
  if (worker->done) destroy_event(worker->done);
  destroy_lock(worker->lock);
  free(worker);
}

// A worker that timed out, holding its own lock: it ends when it is still idle. False when a
// dispatcher has just taken it; it then goes on waiting for its work.
static bool retire_if_idle(PoolWorker* worker) {
  Lock* lock = pool_lock.load(std::memory_order_acquire);
  take_lock(lock);
  bool idle = unlink_idle(worker);
  release_lock(lock);
  if (!idle) return false;
  release_lock(worker->lock);
  destroy_worker(worker);
  live_workers.fetch_sub(1, std::memory_order_release);
  return true;
}

// Waits (the lock released meanwhile) until the worker's state is `state`; `event` is only a hint.
static void wait_for_state(PoolWorker* worker, Event* event, int32_t state) {
  while (worker->state != state) {
    release_lock(worker->lock);
    wait_event(event, WAIT_FOREVER);
    take_lock(worker->lock);
  }
}

// Runs the ranges given to this worker until it has been idle for the idle time.
static void worker_main(void* argument) {
  PoolWorker* worker = static_cast<PoolWorker*>(argument);
  take_lock(worker->lock);
  for (;;) {
    while (worker->function) {
      RowFunction rows = worker->function;
      void* data = worker->data;
      int32_t first = worker->first, end = worker->end;
      release_lock(worker->lock);
      bool ok = rows(first, end, data);
      take_lock(worker->lock);
      worker->ok = ok;
      worker->state = ROWS_DONE;
      set_event(worker->done);
      wait_for_state(worker, worker->work, RESULT_SEEN);
      worker->state = PARKED;
      set_event(worker->done);
    }
    release_lock(worker->lock);
    bool signalled = wait_event(worker->work, idle_milliseconds.load(std::memory_order_relaxed));
    take_lock(worker->lock);
    if (signalled || worker->function) continue;
    if (retire_if_idle(worker)) return;
  }
}

// A new worker with its thread started, or null (memory, lock, event or thread creation failed).
// Pool lock held.
static PoolWorker* make_worker() {
  PoolWorker* worker = static_cast<PoolWorker*>(calloc(1, sizeof(PoolWorker)));
  if (!worker) return nullptr;
  worker->lock = create_lock();
  worker->work = create_event();
  worker->done = create_event();
  if (!worker->lock || !worker->work || !worker->done || !options.start_thread(worker_main, worker)) {
    destroy_worker(worker);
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

// ---- Dispatching ----------------------------------------------------------------------------------

static void give_range(PoolWorker* worker, int32_t first, int32_t end, RowFunction rows, void* data) {
  take_lock(worker->lock);
  worker->first = first;
  worker->end = end;
  worker->state = WORK_GIVEN;
  worker->function = rows;
  worker->data = data;
  set_event(worker->work);
  release_lock(worker->lock);
}

// Waits until the worker's rows are done and it is parked again; what its row function returned.
static bool finish_range(PoolWorker* worker) {
  take_lock(worker->lock);
  wait_for_state(worker, worker->done, ROWS_DONE);
  bool ok = worker->ok;
  worker->function = nullptr;
  worker->data = nullptr;
  worker->state = RESULT_SEEN;
  set_event(worker->work);
  wait_for_state(worker, worker->done, PARKED);
  release_lock(worker->lock);
  return ok;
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

  for (int32_t j = 0; j < split.count; j++) {
    int64_t range_first = first + int64_t{j} * split.chunk;
    int64_t range_end = j == split.count - 1 ? end : std::min<int64_t>(end, range_first + split.chunk);
    give_range(workers[j], static_cast<int32_t>(range_first), static_cast<int32_t>(range_end), rows, data);
  }
  bool ok = true;
  for (int32_t j = 0; j < split.count; j++) ok = finish_range(workers[j]) && ok;

  take_lock(lock);
  for (int32_t j = 0; j < split.count; j++) {
    workers[j]->next = idle_list;
    idle_list = workers[j];
  }
  idle_workers.fetch_add(split.count, std::memory_order_relaxed);
  release_lock(lock);
  return ok;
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
  for (PoolWorker* worker = idle_list; worker; worker = worker->next) set_event(worker->work);
  release_lock(lock);
}

PoolStatistics pool_statistics() {
  return PoolStatistics{worker_count.load(std::memory_order_acquire), live_workers.load(std::memory_order_acquire),
                        idle_workers.load(std::memory_order_relaxed), threads_started.load(std::memory_order_relaxed)};
}

}  // namespace zel

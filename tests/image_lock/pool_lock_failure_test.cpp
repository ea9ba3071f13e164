// The worker pool in a process whose pool lock cannot be made: every run is single-threaded from
// then on, whatever options come later. A program of its own, because the pool lock is made once per
// process; every test here holds whichever of them runs first.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "image/image.h"
#include "platform/platform.h"

namespace zel {
namespace {

std::atomic<int32_t> lock_attempts{0};
std::atomic<int32_t> processor_questions{0};
std::atomic<int32_t> thread_starts{0};

Lock* failing_create_lock() {
  lock_attempts++;
  return nullptr;
}

int32_t eight_processors() {
  processor_questions++;
  return 8;
}

bool counting_start_thread(void (*routine)(void*), void* argument) {
  thread_starts++;
  return start_thread(routine, argument);
}

// A run that records how often each row ran and whether any ran off the calling thread.
struct RowRun {
  std::thread::id caller = std::this_thread::get_id();
  std::vector<int32_t> row_runs = std::vector<int32_t>(1000);
  int32_t calls = 0;
  bool elsewhere = false;
};

bool record_rows(int32_t first, int32_t end, void* data) {
  RowRun* run = static_cast<RowRun*>(data);
  run->calls++;
  if (std::this_thread::get_id() != run->caller) run->elsewhere = true;
  for (int32_t row = first; row < end; row++) run->row_runs[static_cast<size_t>(row)]++;
  return true;
}

void expect_single_threaded_run() {
  RowRun run;
  EXPECT_TRUE(parallel_rows(0, 1000, 1, record_rows, &run));
  EXPECT_EQ(run.calls, 1);
  EXPECT_FALSE(run.elsewhere);
  for (int32_t count : run.row_runs) ASSERT_EQ(count, 1);
}

void use_failing_lock() {
  set_pool_options(PoolOptions{eight_processors, 5000, counting_start_thread, failing_create_lock});
}

TEST(PoolLockFailure, EveryRunStaysOnTheCallingThread) {
  use_failing_lock();
  EXPECT_LE(lock_attempts.load(), 1);  // tried once, never again
  for (int32_t i = 0; i < 5; i++) expect_single_threaded_run();
  EXPECT_LE(lock_attempts.load(), 1);
  PoolStatistics statistics = pool_statistics();
  EXPECT_EQ(statistics.worker_count, 1);
  EXPECT_EQ(statistics.live_workers, 0);
  EXPECT_EQ(statistics.threads_started, 0);
  EXPECT_EQ(thread_starts.load(), 0);
  EXPECT_EQ(processor_questions.load(), 0);
}

TEST(PoolLockFailure, LaterOptionsDoNotBringThePoolBack) {
  use_failing_lock();
  set_pool_options(default_pool_options());  // a lock maker that works comes too late
  for (int32_t i = 0; i < 3; i++) expect_single_threaded_run();
  EXPECT_EQ(pool_statistics().worker_count, 1);
  EXPECT_EQ(pool_statistics().threads_started, 0);
  EXPECT_EQ(thread_starts.load(), 0);
}

TEST(PoolLockFailure, ConcurrentCallersEachRunTheirOwnRows) {
  use_failing_lock();
  std::atomic<int32_t> failures{0};
  std::vector<std::thread> callers;
  for (int32_t t = 0; t < 6; t++) {
    callers.emplace_back([&failures] {
      for (int32_t i = 0; i < 50; i++) {
        RowRun run;
        if (!parallel_rows(0, 1000, 1, record_rows, &run) || run.calls != 1 || run.elsewhere) failures++;
        for (int32_t count : run.row_runs)
          if (count != 1) failures++;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(pool_statistics().threads_started, 0);
  EXPECT_LE(lock_attempts.load(), 1);
}

}  // namespace
}  // namespace zel

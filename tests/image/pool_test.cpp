// The worker pool: how runs are split (with the processor count injected), that every row runs once
// on the right thread, reuse of idle workers (up, asleep, or woken ahead of a run), their exit after
// the idle time, failures to make workers, row functions that fail, and several threads running at
// once.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "image/image.h"
#include "platform/platform.h"

namespace zel {
namespace {

std::atomic<int32_t> processors{8};
std::atomic<int32_t> processor_questions{0};
std::atomic<int32_t> threads_allowed{1 << 30};  // start_thread fails once this many were started

int32_t injected_processor_count() {
  processor_questions++;
  return processors.load();
}

bool limited_start_thread(void (*routine)(void*), void* argument) {
  if (threads_allowed.fetch_sub(1) <= 0) return false;
  return start_thread(routine, argument);
}

struct PoolTest : ::testing::Test {
  PoolTest() { use(8, 5000); }
  ~PoolTest() override { set_pool_options(default_pool_options()); }
  void use(int32_t count, int32_t idle_milliseconds) {
    processors = count;
    processor_questions = 0;
    threads_allowed = 1 << 30;
    set_pool_options(PoolOptions{injected_processor_count, idle_milliseconds, limited_start_thread, create_lock});
  }
};

// What a run did: the ranges it was given, the thread of each, and how often each row ran.
struct Record {
  std::mutex mutex;
  std::vector<std::pair<int32_t, int32_t>> ranges;
  std::vector<std::thread::id> threads;
  std::vector<std::atomic<int32_t>> row_runs;
  int32_t base;
  int32_t failing_first = INT32_MIN;  // the range starting here reports failure
  explicit Record(int32_t first, int32_t end) : row_runs(static_cast<size_t>(end - first)), base(first) {}
  std::vector<std::pair<int32_t, int32_t>> sorted_ranges() {
    std::vector<std::pair<int32_t, int32_t>> r = ranges;
    std::sort(r.begin(), r.end());
    return r;
  }
};

bool record_rows(int32_t first, int32_t end, void* data) {
  Record* record = static_cast<Record*>(data);
  for (int32_t row = first; row < end; row++) record->row_runs[static_cast<size_t>(row - record->base)]++;
  std::lock_guard<std::mutex> hold(record->mutex);
  record->ranges.emplace_back(first, end);
  record->threads.push_back(std::this_thread::get_id());
  return first != record->failing_first;
}

void expect_every_row_once(Record& record) {
  for (size_t i = 0; i < record.row_runs.size(); i++) EXPECT_EQ(record.row_runs[i].load(), 1) << "row " << i;
}

using Ranges = std::vector<std::pair<int32_t, int32_t>>;

struct SplitCase {
  int32_t processors, first, end, grain;
  Ranges ranges;
};

TEST_F(PoolTest, RunsAreSplitByTheRules) {
  const SplitCase cases[] = {
      {8, 0, 1000, 10, {{0, 125}, {125, 250}, {250, 375}, {375, 500}, {500, 625}, {625, 750}, {750, 875}, {875, 1000}}},
      {8, 0, 30, 10, {{0, 10}, {10, 20}, {20, 30}}},
      {8, 0, 25, 10, {{0, 13}, {13, 25}}},
      // 6 processors, grain 2, span 11: three-row chunks need four workers, not five.
      {6, 0, 11, 2, {{0, 3}, {3, 6}, {6, 9}, {9, 11}}},
      // The last range takes what the chunk size leaves over.
      {8, 0, 17, 2, {{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 10}, {10, 12}, {12, 14}, {14, 17}}},
      {4, -50, 50, 0, {{-50, -25}, {-25, 0}, {0, 25}, {25, 50}}},
      {3, 100, 102, -5, {{100, 101}, {101, 102}}},
      {64, 0, 100, 1, {}},  // filled in below: the chunk is 100 / 64 = 1 row; the last takes 37
  };
  for (const SplitCase& c : cases) {
    use(c.processors, 5000);
    Record record(c.first, c.end);
    EXPECT_TRUE(parallel_rows(c.first, c.end, c.grain, record_rows, &record));
    expect_every_row_once(record);
    Ranges expected = c.ranges;
    if (expected.empty()) {
      for (int32_t r = 0; r < 63; r++) expected.emplace_back(r, r + 1);
      expected.emplace_back(63, 100);
    }
    EXPECT_EQ(record.sorted_ranges(), expected)
        << c.processors << " processors, [" << c.first << ", " << c.end << ") grain " << c.grain;
    for (std::thread::id id : record.threads) EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST_F(PoolTest, SplitNeverGivesAnEmptyOrInvertedRange) {
  for (int32_t workers = 1; workers <= 64; workers++) {
    for (int32_t grain = -1; grain <= 12; grain++) {
      for (int64_t span = 1; span <= 300; span++) {
        RowSplit split = split_rows(span, grain, workers);
        ASSERT_GE(split.count, 1);
        ASSERT_LE(split.count, workers);
        ASSERT_GE(split.chunk, 1);
        // Range j starts at j * chunk; the last must start before the end.
        ASSERT_LT(int64_t{split.count - 1} * split.chunk, span) << workers << " " << grain << " " << span;
        ASSERT_LE(int64_t{split.count - 1} * split.chunk, span - 1);
      }
    }
  }
}

TEST_F(PoolTest, ASpanNotAboveTheGrainRunsOnTheCallerWithoutThePool) {
  use(8, 5000);
  struct Case {
    int32_t first, end, grain;
  } cases[] = {{0, 10, 10}, {0, 1, 5}, {7, 7, 0}, {5, 3, 1}, {0, 100000, 100000}};
  for (const Case& c : cases) {
    Record record(std::min(c.first, c.end), std::max(c.first, c.end));
    EXPECT_TRUE(parallel_rows(c.first, c.end, c.grain, record_rows, &record));
    ASSERT_EQ(record.ranges.size(), 1u);
    EXPECT_EQ(record.ranges[0], std::make_pair(c.first, c.end));
    EXPECT_EQ(record.threads[0], std::this_thread::get_id());
  }
  EXPECT_EQ(processor_questions.load(), 0);
  EXPECT_EQ(pool_statistics().worker_count, 0);
}

TEST_F(PoolTest, OneProcessorRunsEverythingOnTheCaller) {
  use(1, 5000);
  for (int32_t run = 0; run < 3; run++) {
    Record record(0, 1000);
    EXPECT_TRUE(parallel_rows(0, 1000, 1, record_rows, &record));
    EXPECT_EQ(record.sorted_ranges(), Ranges({{0, 1000}}));
    EXPECT_EQ(record.threads[0], std::this_thread::get_id());
  }
  EXPECT_EQ(processor_questions.load(), 1);  // asked once; then known to be 1
  EXPECT_EQ(pool_statistics().worker_count, 1);
}

TEST_F(PoolTest, ProcessorCountIsClamped) {
  use(500, 5000);
  Record record(0, 1000);
  EXPECT_TRUE(parallel_rows(0, 1000, 1, record_rows, &record));
  EXPECT_EQ(pool_statistics().worker_count, 64);
  EXPECT_EQ(record.ranges.size(), 64u);
  use(-3, 5000);
  Record single(0, 1000);
  EXPECT_TRUE(parallel_rows(0, 1000, 1, record_rows, &single));
  EXPECT_EQ(pool_statistics().worker_count, 1);
  EXPECT_EQ(single.ranges.size(), 1u);
}

TEST_F(PoolTest, IdleWorkersAreReused) {
  use(4, 60000);
  Record first(0, 400);
  parallel_rows(0, 400, 1, record_rows, &first);
  int64_t started = pool_statistics().threads_started;
  EXPECT_GE(pool_statistics().idle_workers, 4);
  for (int32_t run = 0; run < 20; run++) {
    Record record(0, 400);
    EXPECT_TRUE(parallel_rows(0, 400, 1, record_rows, &record));
    expect_every_row_once(record);
  }
  EXPECT_EQ(pool_statistics().threads_started, started);
}

// Workers that fell asleep between runs (a run's wake-ups go from worker to worker) and workers woken
// ahead of a run take their ranges like workers that are up; a warm-up alone starts no thread.
TEST_F(PoolTest, SleepingWorkersAndWorkersWokenAheadRunTheirRanges) {
  use(16, 60000);
  Record first(0, 1600);
  ASSERT_TRUE(parallel_rows(0, 1600, 1, record_rows, &first));
  const int64_t started = pool_statistics().threads_started;
  for (int32_t run = 0; run < 40; run++) {
    sleep_milliseconds(run % 4 == 0 ? 0 : 3);  // long enough for every worker to fall asleep
    const int32_t end = 100 + 37 * run;
    if (run % 2 == 1) wake_pool_workers(0, end, 1);
    if (run % 5 == 2) sleep_milliseconds(1);  // woken ahead, and left waiting for a while
    Record record(0, end);
    ASSERT_TRUE(parallel_rows(0, end, 1, record_rows, &record));
    expect_every_row_once(record);
    std::vector<std::thread::id> ids = record.threads;
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    EXPECT_EQ(ids.size(), 16u);
  }
  EXPECT_EQ(pool_statistics().threads_started, started);
  EXPECT_GE(pool_statistics().idle_workers, 16);
}

TEST_F(PoolTest, AWarmUpNeitherTakesNorMakesWorkers) {
  use(8, 60000);
  wake_pool_workers(0, 1000, 1);  // before the count is known: nothing
  EXPECT_EQ(processor_questions.load(), 0);
  wake_pool_workers(0, 10, 10);  // not above the grain
  Record record(0, 1000);
  ASSERT_TRUE(parallel_rows(0, 1000, 1, record_rows, &record));
  const PoolStatistics after_run = pool_statistics();
  EXPECT_GE(after_run.idle_workers, 8);
  wake_pool_workers(0, 1000, 1);
  wake_pool_workers(0, 1000, 1);
  EXPECT_EQ(pool_statistics().idle_workers, after_run.idle_workers);
  EXPECT_EQ(pool_statistics().threads_started, after_run.threads_started);
}

// Waits, up to a generous bound, until no worker thread is left.
bool all_workers_ended() {
  for (int32_t i = 0; i < 2000 && pool_statistics().live_workers > 0; i++) sleep_milliseconds(10);
  return pool_statistics().live_workers == 0;
}

TEST_F(PoolTest, IdleWorkersEndAfterTheIdleTimeAndAreMadeAgain) {
  use(4, 30);
  Record first(0, 400);
  parallel_rows(0, 400, 1, record_rows, &first);
  EXPECT_TRUE(all_workers_ended());
  EXPECT_EQ(pool_statistics().idle_workers, 0);
  int64_t started = pool_statistics().threads_started;
  Record again(0, 400);
  EXPECT_TRUE(parallel_rows(0, 400, 1, record_rows, &again));
  expect_every_row_once(again);
  EXPECT_EQ(pool_statistics().threads_started, started + 4);
  EXPECT_TRUE(all_workers_ended());
}

TEST_F(PoolTest, WorkersThatTimeOutWhileBeingTakenStillRunTheirRows) {
  // An idle time of 1 ms makes workers time out all the time, also while a dispatcher takes them.
  use(8, 1);
  for (int32_t run = 0; run < 300; run++) {
    Record record(0, 64);
    ASSERT_TRUE(parallel_rows(0, 64, 1, record_rows, &record));
    expect_every_row_once(record);
    if (run % 50 == 0) sleep_milliseconds(3);
  }
}

TEST_F(PoolTest, FailingToMakeWorkersShrinksTheRun) {
  use(8, 20);
  ASSERT_TRUE(all_workers_ended());
  // Only workers that can be had take part; the chunk becomes span / workers taken.
  use(8, 60000);
  threads_allowed = 3;
  Record record(0, 100);
  EXPECT_TRUE(parallel_rows(0, 100, 1, record_rows, &record));
  expect_every_row_once(record);
  EXPECT_EQ(record.sorted_ranges(), Ranges({{0, 33}, {33, 66}, {66, 100}}));
}

TEST_F(PoolTest, WithoutAnyWorkerTheCallerRunsTheWholeRange) {
  use(8, 20);
  ASSERT_TRUE(all_workers_ended());
  threads_allowed = 0;
  Record record(0, 100);
  EXPECT_TRUE(parallel_rows(0, 100, 1, record_rows, &record));
  EXPECT_EQ(record.sorted_ranges(), Ranges({{0, 100}}));
  EXPECT_EQ(record.threads[0], std::this_thread::get_id());
}

TEST_F(PoolTest, ARangeThatFailsFailsTheRunAfterEveryRangeRan) {
  use(4, 5000);
  Record record(0, 400);
  record.failing_first = 200;
  EXPECT_FALSE(parallel_rows(0, 400, 1, record_rows, &record));
  expect_every_row_once(record);
  Record next(0, 400);  // the workers carry nothing of it into the next run
  EXPECT_TRUE(parallel_rows(0, 400, 1, record_rows, &next));
  Record caller(0, 5);
  caller.failing_first = 0;
  EXPECT_FALSE(parallel_rows(0, 5, 10, record_rows, &caller));
}

TEST_F(PoolTest, ConcurrentCallersNeverShareAWorker) {
  use(6, 5000);
  constexpr int32_t CALLERS = 8, RUNS = 150;
  std::atomic<int32_t> failures{0};
  std::vector<std::thread> callers;
  for (int32_t t = 0; t < CALLERS; t++) {
    callers.emplace_back([&failures, t] {
      for (int32_t run = 0; run < RUNS; run++) {
        int32_t first = t * 1000, end = first + 37 + run % 200;
        Record record(first, end);
        if (!parallel_rows(first, end, 1 + run % 7, record_rows, &record)) failures++;
        for (auto& count : record.row_runs)
          if (count.load() != 1) failures++;
        // A run's ranges ran on distinct threads, none of them the caller.
        std::vector<std::thread::id> ids = record.threads;
        std::sort(ids.begin(), ids.end());
        if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) failures++;
        if (std::find(ids.begin(), ids.end(), std::this_thread::get_id()) != ids.end()) failures++;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(failures.load(), 0);
}

// A row function that runs a nested parallel run of its own.
bool nested_rows(int32_t first, int32_t end, void* data) {
  auto* records = static_cast<std::vector<std::unique_ptr<Record>>*>(data);
  bool ok = true;
  for (int32_t row = first; row < end; row++) {
    Record* inner = (*records)[static_cast<size_t>(row)].get();
    ok = parallel_rows(0, 64, 1, record_rows, inner) && ok;
  }
  return ok;
}

TEST_F(PoolTest, RowFunctionsMayRunParallelRunsThemselves) {
  use(4, 5000);
  std::vector<std::unique_ptr<Record>> records;
  for (int32_t i = 0; i < 8; i++) records.push_back(std::make_unique<Record>(0, 64));
  EXPECT_TRUE(parallel_rows(0, 8, 1, nested_rows, &records));
  for (auto& record : records) expect_every_row_once(*record);
}

}  // namespace
}  // namespace zel

// Worker pool benchmarks: the cost of one parallel_rows run whose row function does nothing (the
// pool's own overhead: taking workers, the hand-off, returning them), with the workers up or asleep, and a memory-bound
// fill of a 4096 x 4096 image (and a compute-bound twin) on one thread against all processors. There is no peer to
// compare with; the speed-up is the ratio of the 1-worker time to the all-workers time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/image.h"
#include "platform/platform.h"

namespace zel {
namespace {

int32_t chosen_workers = 1;
int32_t chosen_processor_count() { return chosen_workers; }

// Uses `workers` workers (0: every processor), with idle workers kept across iterations.
int32_t use_workers(int64_t workers) {
  chosen_workers = workers > 0 ? static_cast<int32_t>(workers) : processor_count();
  PoolOptions options = default_pool_options();
  options.processor_count = chosen_processor_count;
  set_pool_options(options);
  return chosen_workers;
}

bool no_rows(int32_t, int32_t, void*) { return true; }

// One run of 4096 rows with grain 1, split over the given number of workers.
void BM_ParallelRowsEmpty(benchmark::State& state) {
  int32_t workers = use_workers(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(parallel_rows(0, 4096, 1, no_rows, nullptr));
  state.counters["workers"] = workers;
  set_pool_options(default_pool_options());
}
BENCHMARK(BM_ParallelRowsEmpty)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->UseRealTime();

// The same run with the workers asleep at its start: 5 ms pass between runs (not timed), longer
// than an idle worker watches for work, so every run pays for waking them. Wake-ups take very
// different times on a busy machine, so each iteration reports the median of 100 runs.
void BM_ParallelRowsEmptyAfterSleep(benchmark::State& state) {
  int32_t workers = use_workers(state.range(0));
  std::vector<double> seconds(100);
  for (auto _ : state) {
    for (double& run : seconds) {
      sleep_milliseconds(5);
      const uint64_t start = performance_counter();
      benchmark::DoNotOptimize(parallel_rows(0, 4096, 1, no_rows, nullptr));
      run = double(performance_counter() - start) / double(performance_frequency());
    }
    std::sort(seconds.begin(), seconds.end());
    state.SetIterationTime(seconds[seconds.size() / 2]);
  }
  state.counters["workers"] = workers;
  set_pool_options(default_pool_options());
}
BENCHMARK(BM_ParallelRowsEmptyAfterSleep)->Arg(2)->Arg(4)->Arg(0)->UseManualTime()->Iterations(3);

struct Fill {
  uint32_t* pixels;
  int32_t width;
  uint32_t color;
};

bool fill_rows(int32_t first, int32_t end, void* data) {
  const Fill* fill = static_cast<const Fill*>(data);
  for (int32_t y = first; y < end; y++) {
    uint32_t* row = fill->pixels + size_t(y) * size_t(fill->width);
    for (int32_t x = 0; x < fill->width; x++) row[x] = fill->color;
  }
  return true;
}

// Fills 4096 x 4096 pixels (64 MiB) with the natives' grain of 100000 pixels' worth of rows.
void BM_FillImage4096(benchmark::State& state) {
  constexpr int32_t SIZE = 4096;
  int32_t workers = use_workers(state.range(0));
  uint32_t* pixels = allocate_image_pixels(SIZE, SIZE, true);
  if (!pixels) {
    state.SkipWithError("out of memory");
    return;
  }
  Fill fill{pixels, SIZE, 0};
  for (auto _ : state) {
    fill.color++;
    parallel_rows(0, SIZE, 100000 / SIZE, fill_rows, &fill);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{SIZE} * SIZE * 4);
  state.counters["workers"] = workers;
  free(pixels);
  set_pool_options(default_pool_options());
}
BENCHMARK(BM_FillImage4096)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

// A compute-bound twin of the fill: every pixel gets a few rounds of integer mixing, so that the
// rows cost arithmetic rather than memory bandwidth.
bool shade_rows(int32_t first, int32_t end, void* data) {
  const Fill* fill = static_cast<const Fill*>(data);
  for (int32_t y = first; y < end; y++) {
    uint32_t* row = fill->pixels + size_t(y) * size_t(fill->width);
    for (int32_t x = 0; x < fill->width; x++) {
      uint32_t h = fill->color ^ (uint32_t(y) * 0x9E3779B1u) ^ uint32_t(x);
      for (int32_t round = 0; round < 8; round++) h = (h ^ (h >> 15)) * 0x2C1B3C6Du;
      row[x] = h | 0xFF000000u;
    }
  }
  return true;
}

void BM_ShadeImage4096(benchmark::State& state) {
  constexpr int32_t SIZE = 4096;
  int32_t workers = use_workers(state.range(0));
  uint32_t* pixels = allocate_image_pixels(SIZE, SIZE, true);
  if (!pixels) {
    state.SkipWithError("out of memory");
    return;
  }
  Fill fill{pixels, SIZE, 0};
  for (auto _ : state) {
    fill.color++;
    parallel_rows(0, SIZE, 100000 / SIZE, shade_rows, &fill);
    benchmark::ClobberMemory();
  }
  state.counters["workers"] = workers;
  free(pixels);
  set_pool_options(default_pool_options());
}
BENCHMARK(BM_ShadeImage4096)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zel

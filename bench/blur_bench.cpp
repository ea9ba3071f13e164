// Box blur and color ramp benchmarks on a 1920 x 1080 image: the blur with radius 10 and 3 steps,
// on one thread and through the native over the worker pool, reported as pixels per second and as
// a fraction of a plain memcpy of the same bytes measured in the same run (the machine's memory
// bandwidth as one copy sees it). The machine's cores are shared with other work, so figures are
// medians of several runs and the pool's figure depends on how many cores are free.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "image/filters.h"
#include "image/image.h"

namespace zel {
namespace {

constexpr int32_t WIDTH = 1920, HEIGHT = 1080;

std::vector<uint32_t> random_pixels() {
  std::vector<uint32_t> pixels(static_cast<size_t>(WIDTH) * HEIGHT);
  std::mt19937 random(1);
  for (uint32_t& p : pixels) p = random();
  return pixels;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median time of a plain copy of the image's bytes.
double memcpy_seconds(const std::vector<uint32_t>& pixels) {
  std::vector<uint32_t> copy(pixels.size());
  std::vector<double> times;
  for (int32_t run = 0; run < 15; run++) {
    auto start = std::chrono::steady_clock::now();
    memcpy(copy.data(), pixels.data(), pixels.size() * sizeof(uint32_t));
    benchmark::DoNotOptimize(copy.data());
    times.push_back(seconds_since(start));
  }
  return median(times);
}

// Runs `body` per iteration with manual timing and reports pixels per second and the median's
// fraction of the memcpy rate (memcpy time / filter time).
template <typename Body>
void run_timed(benchmark::State& state, std::vector<uint32_t>& pixels, Body body) {
  const double copy = memcpy_seconds(pixels);
  std::vector<double> times;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    body();
    double t = seconds_since(start);
    times.push_back(t);
    state.SetIterationTime(t);
  }
  const double pixel_count = static_cast<double>(WIDTH) * HEIGHT;
  const double t = median(times);
  state.counters["Mpx_per_s"] = pixel_count / t / 1e6;
  state.counters["memcpy_GB_per_s"] = pixel_count * 4 / copy / 1e9;
  state.counters["of_memcpy"] = copy / t;
}

void BM_BoxBlurSingleThread(benchmark::State& state) {
  std::vector<uint32_t> pixels = random_pixels();
  std::vector<uint32_t> work(box_blur_work_words(std::max(WIDTH, HEIGHT)));
  PixelRect image = {pixels.data(), WIDTH, HEIGHT, WIDTH};
  BoxRadius radius = split_box_radius(10.0f);
  run_timed(state, pixels, [&] {
    box_blur_row_groups(image, radius, 3, 0, box_blur_group_count(HEIGHT), work.data());
    box_blur_column_groups(image, radius, 3, 0, box_blur_group_count(WIDTH), work.data());
  });
}
BENCHMARK(BM_BoxBlurSingleThread)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ColorRampsSingleThread(benchmark::State& state) {
  std::vector<uint32_t> pixels = random_pixels();
  std::vector<uint8_t> table(256);
  for (int32_t i = 0; i < 256; i++) table[i] = static_cast<uint8_t>(255 - i);
  ColorRamps ramps;
  make_color_ramps(table.data(), 256, &ramps);
  PixelRect image = {pixels.data(), WIDTH, HEIGHT, WIDTH};
  run_timed(state, pixels, [&] { remap_color_ramp_rows(image, ramps, 0, HEIGHT); });
}
BENCHMARK(BM_ColorRampsSingleThread)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The natives as a script calls them: the work split over the pool.
struct NativeImage {
  Heap* heap = create_heap();
  Value image = make_int(0);
  uint32_t* pixels = nullptr;
  NativeImage() {
    register_image_natives(heap);
    Value error = make_int(0);
    Value size[] = {make_int(WIDTH), make_int(HEIGHT)};
    image = find_native(heap, "image_create#2")->callback(heap, &error, 2, size, 0);
    add_external_ref(heap, image);
    image_get_info(heap, image, nullptr, nullptr, nullptr, &pixels, nullptr);
  }
  ~NativeImage() { destroy_heap(heap); }
  void call(const char* name, std::vector<Value> params) {
    Value error = make_int(0);
    NativeFunction* native = find_native(heap, name);
    native->callback(heap, &error, native->arity, params.data(), native->user_data);
    clear_temporary_roots(heap);
  }
};

void BM_BoxBlurPool(benchmark::State& state) {
  NativeImage native;
  std::vector<uint32_t> pixels = random_pixels();
  std::copy(pixels.begin(), pixels.end(), native.pixels);
  run_timed(state, pixels, [&] {
    native.call("image_blur_box#4", {native.image, make_float(10.0f), make_float(10.0f), make_int(3)});
  });
}
BENCHMARK(BM_BoxBlurPool)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ColorRampsPool(benchmark::State& state) {
  NativeImage native;
  std::vector<uint32_t> pixels = random_pixels();
  std::copy(pixels.begin(), pixels.end(), native.pixels);
  Value table = create_array(native.heap, 256);
  add_external_ref(native.heap, table);
  for (int32_t i = 0; i < 256; i++) set_array_element(native.heap, table, i, make_int(255 - i));
  run_timed(state, pixels, [&] { native.call("image_remap_color_ramps#2", {native.image, table}); });
}
BENCHMARK(BM_ColorRampsPool)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace zel

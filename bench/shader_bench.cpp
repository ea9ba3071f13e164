// The shader machine beside Cairo's image backend on one thread: a 1920 x 1080 rectangle filled with
// a repeating 256 x 256 texture magnified 2.7 times through bilinear sampling and blended over, and a
// 640 x 360 image drawn scaled 3 times to 1920 x 1080 with bicubic sampling (Cairo's best filter),
// clamped at its edges. Each reports the median times of both and zel's time over Cairo's (below 1
// means faster); the same scenes through "painter_fill_rect#7" run over the worker pool, beside
// Cairo's one thread. Without Cairo installed (`make bench` installs it) only zel's times are reported.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "image/image.h"
#include "image/shader.h"
#include "runtime/heap/native.h"

#if defined(ZEL_BENCH_CAIRO)
#include <cairo.h>
#endif

namespace zel {
namespace {

constexpr int32_t WIDTH = 1920, HEIGHT = 1080;

// Fixed seeds make the images equal from run to run. The top seven bits of the random word give an
// alpha of 128 to 255, and the low three bytes become the channels, each scaled by alpha so that
// none exceeds it, as premultiplied pixels require: a byte of 200 at alpha 128 is stored as 200 *
// 128 / 255 = 100.
std::vector<uint32_t> premultiplied_pixels(int32_t width, int32_t height, uint32_t seed) {
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
  std::mt19937 random(seed);
  for (uint32_t& p : pixels) {
    uint32_t w = random(), a = 128 + (w >> 25), out = a << 24;
    for (int c = 0; c < 3; c++) out |= (((w >> (8 * c)) & 255) * a / 255) << (8 * c);
    p = out;
  }
  return pixels;
}

// Times each call of the body alone, so whatever the caller sets up beforehand stays out of the
// result. With 9 runs the fifth smallest time is returned, which a few slow runs do not move.
// There must be at least one run, as the middle element is read unconditionally.
double median_seconds(int32_t runs, auto body) {
  std::vector<double> times;
  for (int32_t run = 0; run < runs; run++) {
    auto start = std::chrono::steady_clock::now();
    body();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The data of one sampling program: an image and its texture transform.
struct TextureData {
  ShaderTexture texture;
  float transform[6];
};

// Entry 0 is the texture and entry 1 the transform; the results of the callbacks tell which index
// holds which kind. The lambdas capture nothing and reach the data through the pointer, so the
// TextureData must outlive every use of the source.
ShaderDataSource texture_source(TextureData* data) {
  return {2, data, [](void*, int32_t) { return 0u; },
          [](void* c, int32_t i, ShaderTexture* t) {
            *t = static_cast<TextureData*>(c)->texture;
            return i == 0;
          },
          [](void* c, int32_t i, float* t) {
            std::copy_n(static_cast<TextureData*>(c)->transform, 6, t);
            return i == 1;
          }};
}

// One workload described once for all three ways of drawing it. A wrap of 0 repeats the texture,
// and scale is the number of target pixels per texel.
struct Scene {
  const char* name;
  uint8_t opcode;
  uint8_t wrap;
  int32_t texture_width, texture_height;
  float scale;
};

// Compiles the program once, untimed, then shades the target row by row on the calling thread. The
// target is not restored between the nine runs, so each blends over the result of the one before,
// as in cairo_seconds. Returns 0 if the program does not compile.
double zel_seconds(const Scene& scene, const std::vector<uint32_t>& texels, std::vector<uint32_t>& target) {
  TextureData data = {{texels.data(), scene.texture_width, scene.texture_height, scene.texture_width},
                      {scene.scale, 0, 0, 0, scene.scale, 0}};
  const float identity[6] = {1, 0, 0, 0, 1, 0};
  // native_seconds spells out the same seven bytes; change both together, or the two benchmarks no
  // longer measure the same shader.
  const uint8_t program[] = {scene.opcode, 1, 0, 1, scene.wrap, OP_BLEND, 1};
  CompiledShader shader;
  if (compile_shader(program, sizeof program, texture_source(&data), identity, false, &shader) != ShaderStatus::OK)
    return 0;
  // One register set serves every row of all runs, which keeps its allocation out of the times.
  ShaderRegisters* registers = new ShaderRegisters;
  double t = median_seconds(9, [&] {
    // Each call shades one full row of 1920 pixels, with the target pointer already moved to row
    // y.
    for (int32_t y = 0; y < HEIGHT; y++)
      run_shader(shader, registers, {0, y, WIDTH, nullptr, nullptr, target.data() + static_cast<size_t>(y) * WIDTH});
    benchmark::DoNotOptimize(target.data());
  });
  delete registers;
  free_shader(&shader);
  return t;
}

#if defined(ZEL_BENCH_CAIRO)
// Both surfaces draw straight on the vectors' memory without copying it, so the vectors must
// neither be resized nor destroyed before the surfaces are. Cairo's default operator blends the
// source over the target, matching OP_BLEND.
double cairo_seconds(const Scene& scene, std::vector<uint32_t>& texels, std::vector<uint32_t>& target) {
  cairo_surface_t* source =
      cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(texels.data()), CAIRO_FORMAT_ARGB32,
                                          scene.texture_width, scene.texture_height, scene.texture_width * 4);
  cairo_surface_t* surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(target.data()),
                                                                 CAIRO_FORMAT_ARGB32, WIDTH, HEIGHT, WIDTH * 4);
  cairo_t* cr = cairo_create(surface);
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(source);
  cairo_matrix_t matrix;
  // This is the inverse of the transform given to the shader: at scale 3 the target's right edge,
  // 1920, falls on 640, the texture's width.
  cairo_matrix_init_scale(&matrix, 1 / scene.scale, 1 / scene.scale);  // user space to pattern space
  cairo_pattern_set_matrix(pattern, &matrix);
  cairo_pattern_set_filter(pattern, scene.opcode == OP_BILINEAR ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_BEST);
  // Repeating matters for the bilinear scene: 1920 / 2.7 is about 711 texels, so the 256-texel
  // texture repeats almost three times across a row.
  cairo_pattern_set_extend(pattern, scene.wrap ? CAIRO_EXTEND_PAD : CAIRO_EXTEND_REPEAT);
  double t = median_seconds(9, [&] {
    cairo_set_source(cr, pattern);
    // cairo_fill consumes the path, so every run has to add the rectangle again.
    cairo_rectangle(cr, 0, 0, WIDTH, HEIGHT);
    cairo_fill(cr);
    // Flushing inside the timed body counts any drawing Cairo still has pending.
    cairo_surface_flush(surface);
    benchmark::DoNotOptimize(target.data());
  });
  cairo_pattern_destroy(pattern);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  cairo_surface_destroy(source);
  return t;
}
#endif

void run_scene(benchmark::State& state, const Scene& scene) {
  std::vector<uint32_t> texels = premultiplied_pixels(scene.texture_width, scene.texture_height, 1);
  std::vector<uint32_t> background = premultiplied_pixels(WIDTH, HEIGHT, 2), target = background;
  double zel = 0, cairo = 0;
  for (auto _ : state) {
    target = background;
    zel = zel_seconds(scene, texels, target);
#if defined(ZEL_BENCH_CAIRO)
    // The shader has drawn over the target, so Cairo gets the same background afresh.
    target = background;
    cairo = cairo_seconds(scene, texels, target);
#endif
    state.SetIterationTime(zel);
  }
  state.counters["zel_ms"] = zel * 1e3;
  state.counters["Mpx_per_s"] = WIDTH * HEIGHT / zel / 1e6;
  // Without Cairo its time stays 0, and the ratio is left out.
  if (cairo > 0) {
    state.counters["cairo_ms"] = cairo * 1e3;
    state.counters["zel_over_cairo"] = zel / cairo;
  }
}

// The scene as a script draws it: "painter_fill_rect#7" on a 1920 x 1080 image over the pool.
double native_seconds(const Scene& scene, const std::vector<uint32_t>& texels,
                      const std::vector<uint32_t>& background) {
  Heap* heap = create_heap();
  register_image_natives(heap);
  NativeFunction* create = find_native(heap, "image_create#2");
  NativeFunction* fill = find_native(heap, "painter_fill_rect#7");
  Value error = make_int(0);
  Value sizes[] = {make_int(WIDTH), make_int(HEIGHT)},
        texture_sizes[] = {make_int(scene.texture_width), make_int(scene.texture_height)};
  Value target = create->callback(heap, &error, 2, sizes, 0);
  Value texture = create->callback(heap, &error, 2, texture_sizes, 0);
  uint32_t *target_pixels = nullptr, *texture_pixels = nullptr;
  image_get_info(heap, target, nullptr, nullptr, nullptr, &target_pixels, nullptr);
  image_get_info(heap, texture, nullptr, nullptr, nullptr, &texture_pixels, nullptr);
  // Both copies run straight through the pixels, which relies on image rows following each other
  // without gaps.
  std::copy(texels.begin(), texels.end(), texture_pixels);
  std::copy(background.begin(), background.end(), target_pixels);
  // The painter is built by hand, so the position of each element matters. The first six hold the
  // same identity values as in zel_seconds, and the target image sits at index 15.
  const Value painter_elements[17] = {make_float(1),    make_int(0), make_float(0), make_int(0), make_float(1),
                                      make_float(0),    make_int(1), make_int(0),   make_int(0), make_int(WIDTH),
                                      make_int(HEIGHT), make_int(0), make_int(0),   make_int(0), make_int(0),
                                      target,           make_int(0)};
  Value painter = create_array(heap, 17);
  set_array_elements(heap, painter, 0, 17, painter_elements);
  const uint8_t code[] = {scene.opcode, 1, 0, 1, scene.wrap, OP_BLEND, 1};
  Value program = create_array(heap, sizeof code);
  for (int32_t i = 0; i < static_cast<int32_t>(sizeof code); i++)
    set_array_element(heap, program, i, make_int(code[i]));
  const Value transform_elements[6] = {make_float(scene.scale), make_float(0),           make_float(0),
                                       make_float(0),           make_float(scene.scale), make_float(0)};
  Value transform = create_array(heap, 6);
  set_array_elements(heap, transform, 0, 6, transform_elements);
  Value data = create_array(heap, 2);
  set_array_element(heap, data, 0, texture);
  set_array_element(heap, data, 1, transform);
  // The target, the texture and the transform need no reference of their own: the painter array
  // holds the first and the data array the other two.
  add_external_ref(heap, painter);
  add_external_ref(heap, program);
  add_external_ref(heap, data);
  Value params[] = {painter, make_int(0), make_int(0), make_int(WIDTH), make_int(HEIGHT), program, data};
  // Only the native call is timed; the heap, images and arrays are ready before it.
  double t = median_seconds(9, [&] { fill->callback(heap, &error, 7, params, fill->user_data); });
  destroy_heap(heap);
  return t;
}

// The native works on its own copy of the background, made anew for each iteration, so the local
// target serves Cairo alone.
void run_native_scene(benchmark::State& state, const Scene& scene) {
  std::vector<uint32_t> texels = premultiplied_pixels(scene.texture_width, scene.texture_height, 1);
  std::vector<uint32_t> background = premultiplied_pixels(WIDTH, HEIGHT, 2), target = background;
  double zel = 0, cairo = 0;
  for (auto _ : state) {
    zel = native_seconds(scene, texels, background);
#if defined(ZEL_BENCH_CAIRO)
    target = background;
    cairo = cairo_seconds(scene, texels, target);
#endif
    state.SetIterationTime(zel);
  }
  state.counters["zel_pool_ms"] = zel * 1e3;
  if (cairo > 0) {
    state.counters["cairo_ms"] = cairo * 1e3;
    state.counters["zel_pool_over_cairo"] = zel / cairo;
  }
}

void BM_ShaderBilinearTexturedFill(benchmark::State& state) {
  run_scene(state, {"bilinear", OP_BILINEAR, 0, 256, 256, 2.7f});
}
// One iteration is enough because it already reports a median of nine runs; the three repetitions
// show how far that median varies.
BENCHMARK(BM_ShaderBilinearTexturedFill)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

void BM_ShaderBicubicScaledImage(benchmark::State& state) {
  run_scene(state, {"bicubic", OP_BICUBIC, WRAP_CLAMP_X | WRAP_CLAMP_Y, 640, 360, 3.0f});
}
BENCHMARK(BM_ShaderBicubicScaledImage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// Keep these scene values equal to those of BM_ShaderBilinearTexturedFill, so that the two differ
// only in how the rows are run.
void BM_PainterBilinearTexturedFillPool(benchmark::State& state) {
  run_native_scene(state, {"bilinear", OP_BILINEAR, 0, 256, 256, 2.7f});
}
BENCHMARK(BM_PainterBilinearTexturedFillPool)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

void BM_PainterBicubicScaledImagePool(benchmark::State& state) {
  run_native_scene(state, {"bicubic", OP_BICUBIC, WRAP_CLAMP_X | WRAP_CLAMP_Y, 640, 360, 3.0f});
}
BENCHMARK(BM_PainterBicubicScaledImagePool)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

}  // namespace
}  // namespace zel

// Shape fills into a 1920 x 1080 image with our painter ("painter_fill_shape#3" called as a script
// calls it, its rows over the worker pool, and once more with the pool held to one thread) beside
// Cairo's image backend (the peer, on one thread, default anti-aliasing, nonzero rule): a large
// circle of cubic curves, a star polygon, 10000 small triangles and text-like small shapes, one
// fill per shape. Each reports the median times of 15 draws, ours over Cairo's (below 1 means
// faster), the most ranges the pool splits one fill of the scene into (1: the fills are too small
// for the pool and stay on the caller) and the mean difference of the two images per channel (0 to
// 255) as a check that both drew the same scene. With ZEL_BENCH_SCENES naming a folder, both images of every scene are
// written there as PNG files to look at. Without Cairo installed (`make bench` installs it) only our times are
// reported.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "image/image.h"
#include "image/png.h"
#include "image/shapes.h"
#include "platform/platform.h"

#if defined(ZEL_BENCH_CAIRO)
#include <cairo.h>
#endif

namespace zel {
namespace {

constexpr int32_t WIDTH = 1920, HEIGHT = 1080;

// A shape as commands and coordinates, drawn both ways.
struct Path {
  std::vector<float> values;  // command, operands, command, ...
  void move(float x, float y) { values.insert(values.end(), {float(SHAPE_MOVE), x, y}); }
  void line(float x, float y) { values.insert(values.end(), {float(SHAPE_LINE), x, y}); }
  void quad(float cx, float cy, float x, float y) {
    values.insert(values.end(), {float(SHAPE_QUADRATIC), cx, cy, x, y});
  }
  void cubic(float ax, float ay, float bx, float by, float x, float y) {
    values.insert(values.end(), {float(SHAPE_CUBIC), ax, ay, bx, by, x, y});
  }
  void close() { values.push_back(float(SHAPE_CLOSE)); }
};

struct Fill {
  Path path;
  uint32_t color;  // premultiplied ARGB
};

void circle(Path* p, float cx, float cy, float r, bool clockwise) {
  const float k = r * 0.5522847f, s = clockwise ? 1.0f : -1.0f;
  p->move(cx + r, cy);
  p->cubic(cx + r, cy + s * k, cx + k, cy + s * r, cx, cy + s * r);
  p->cubic(cx - k, cy + s * r, cx - r, cy + s * k, cx - r, cy);
  p->cubic(cx - r, cy - s * k, cx - k, cy - s * r, cx, cy - s * r);
  p->cubic(cx + k, cy - s * r, cx + r, cy - s * k, cx + r, cy);
  p->close();
}

std::vector<Fill> large_circle() {
  Fill f{{}, 0xFF3060C0u};
  circle(&f.path, 960, 540, 520, true);
  return {f};
}

std::vector<Fill> star() {
  Fill f{{}, 0xC0A04010u};
  const int32_t points = 64;
  for (int32_t i = 0; i < 2 * points; i++) {
    const double a = i * M_PI / points;
    const double r = i % 2 ? 180 : 530;
    const float x = float(960 + r * std::cos(a)), y = float(540 + r * std::sin(a));
    if (i == 0)
      f.path.move(x, y);
    else
      f.path.line(x, y);
  }
  f.path.close();
  return {f};
}

std::vector<Fill> small_triangles() {
  std::mt19937 random(10);
  std::uniform_real_distribution<float> x(0, WIDTH), y(0, HEIGHT), d(-8, 8);
  std::vector<Fill> fills;
  for (int32_t i = 0; i < 10000; i++) {
    const float cx = x(random), cy = y(random);
    Fill f{{}, 0x80000000u | (static_cast<uint32_t>(random()) & 0x007F7F7Fu)};
    f.path.move(cx + d(random), cy + d(random));
    f.path.line(cx + d(random), cy + d(random));
    f.path.line(cx + d(random), cy + d(random));
    f.path.close();
    fills.push_back(f);
  }
  return fills;
}

// Glyph-like outlines about 12 pixels high, one fill per glyph as text is drawn: rings (a counter-
// clockwise hole in a clockwise outline), bars and curved strokes, in lines across the image.
std::vector<Fill> text_like() {
  std::vector<Fill> fills;
  int32_t n = 0;
  for (float baseline = 20; baseline < HEIGHT - 4; baseline += 16) {
    for (float x = 8; x < WIDTH - 12; x += 8.5f, n++) {
      Fill f{{}, 0xFF101010u};
      switch (n % 3) {
        case 0:
          circle(&f.path, x + 3.5f, baseline - 4, 3.6f, true);
          circle(&f.path, x + 3.5f, baseline - 4, 2.2f, false);
          break;
        case 1:
          f.path.move(x + 0.5f, baseline - 12);
          f.path.line(x + 2, baseline - 12);
          f.path.line(x + 2, baseline);
          f.path.line(x + 0.5f, baseline);
          f.path.close();
          circle(&f.path, x + 5, baseline - 3, 2.4f, true);
          break;
        default:
          f.path.move(x, baseline);
          f.path.quad(x + 3.5f, baseline - 16, x + 7, baseline);
          f.path.line(x + 5.6f, baseline);
          f.path.quad(x + 3.5f, baseline - 11, x + 1.4f, baseline);
          f.path.close();
          break;
      }
      fills.push_back(f);
    }
  }
  return fills;
}

// ---- Our painter, through the native ----------------------------------------------------------------

struct Ours {
  Heap* heap = create_heap();
  Value image = make_int(0), painter = make_int(0);
  uint32_t* pixels = nullptr;
  NativeFunction* fill_shape = nullptr;
  std::vector<Value> shapes;
  std::vector<Value> colors;

  Ours() {
    register_image_natives(heap);
    Value error = make_int(0);
    Value size[] = {make_int(WIDTH), make_int(HEIGHT)};
    image = find_native(heap, "image_create#2")->callback(heap, &error, 2, size, 0);
    add_external_ref(heap, image);
    image_get_info(heap, image, nullptr, nullptr, nullptr, &pixels, nullptr);
    painter = painter_create_for_image(heap, image, 0, 0);
    add_external_ref(heap, painter);
    fill_shape = find_native(heap, "painter_fill_shape#3");
  }
  ~Ours() { destroy_heap(heap); }

  void load(const std::vector<Fill>& fills) {
    for (Value s : shapes) remove_external_ref(heap, s);
    shapes.clear();
    colors.clear();
    for (const Fill& f : fills) {
      std::vector<Value> values;
      for (size_t i = 0; i < f.path.values.size();) {
        const uint32_t command = uint32_t(f.path.values[i]);
        values.push_back(make_int(int32_t(command)));
        for (int32_t k = 0; k < shape_operand_count(command); k++)
          values.push_back(make_float(f.path.values[i + 1 + k]));
        i += 1 + shape_operand_count(command);
      }
      Value shape = create_array(heap, int32_t(values.size()));
      set_array_elements(heap, shape, 0, int32_t(values.size()), values.data());
      add_external_ref(heap, shape);
      shapes.push_back(shape);
      colors.push_back(make_int(int32_t(f.color)));
    }
    clear_temporary_roots(heap);
  }
  void draw() {
    for (size_t i = 0; i < shapes.size(); i++) {
      Value error = make_int(0);
      Value params[] = {painter, shapes[i], colors[i]};
      fill_shape->callback(heap, &error, 3, params, fill_shape->user_data);
    }
  }
  void clear() { memset(pixels, 0, size_t(WIDTH) * HEIGHT * 4); }
};

#if defined(ZEL_BENCH_CAIRO)
// ---- Cairo --------------------------------------------------------------------------------------------

struct Peer {
  std::vector<uint32_t> pixels = std::vector<uint32_t>(size_t(WIDTH) * HEIGHT);
  cairo_surface_t* surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels.data()),
                                                                 CAIRO_FORMAT_ARGB32, WIDTH, HEIGHT, WIDTH * 4);
  cairo_t* cr = cairo_create(surface);
  const std::vector<Fill>* fills = nullptr;

  Peer() { cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING); }
  ~Peer() {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  void load(const std::vector<Fill>& f) { fills = &f; }
  void draw() {
    for (const Fill& f : *fills) {
      const std::vector<float>& v = f.path.values;
      float cx = 0, cy = 0;
      for (size_t i = 0; i < v.size();) {
        switch (uint32_t(v[i])) {
          case SHAPE_MOVE:
            cairo_move_to(cr, v[i + 1], v[i + 2]);
            cx = v[i + 1], cy = v[i + 2];
            break;
          case SHAPE_LINE:
            cairo_line_to(cr, v[i + 1], v[i + 2]);
            cx = v[i + 1], cy = v[i + 2];
            break;
          case SHAPE_QUADRATIC: {
            const float qx = v[i + 1], qy = v[i + 2], x = v[i + 3], y = v[i + 4];
            cairo_curve_to(cr, cx + 2 * (qx - cx) / 3, cy + 2 * (qy - cy) / 3, x + 2 * (qx - x) / 3,
                           y + 2 * (qy - y) / 3, x, y);
            cx = x, cy = y;
            break;
          }
          case SHAPE_CUBIC:
            cairo_curve_to(cr, v[i + 1], v[i + 2], v[i + 3], v[i + 4], v[i + 5], v[i + 6]);
            cx = v[i + 5], cy = v[i + 6];
            break;
          case SHAPE_CLOSE: cairo_close_path(cr); break;
        }
        i += 1 + shape_operand_count(uint32_t(v[i]));
      }
      // Cairo takes unpremultiplied channels.
      const double a = (f.color >> 24) / 255.0;
      auto ch = [&](int32_t shift) { return a > 0 ? ((f.color >> shift) & 255) / 255.0 / a : 0.0; };
      cairo_set_source_rgba(cr, ch(16), ch(8), ch(0), a);
      cairo_fill(cr);
    }
    cairo_surface_flush(surface);
  }
  void clear() {
    cairo_surface_flush(surface);
    std::fill(pixels.begin(), pixels.end(), 0u);
    cairo_surface_mark_dirty(surface);
  }
};

#endif

double median_milliseconds(int32_t runs, const std::function<void()>& clear, const std::function<void()>& draw) {
  std::vector<double> times;
  for (int32_t i = 0; i < runs; i++) {
    clear();
    const auto start = std::chrono::steady_clock::now();
    draw();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

[[maybe_unused]] double mean_difference(const uint32_t* a, const uint32_t* b) {
  double sum = 0;
  for (size_t i = 0; i < size_t(WIDTH) * HEIGHT; i++)
    for (int32_t shift = 0; shift < 32; shift += 8)
      sum += std::abs(int32_t((a[i] >> shift) & 255) - int32_t((b[i] >> shift) & 255));
  return sum / (double(WIDTH) * HEIGHT * 4);
}

[[maybe_unused]] void write_png(const std::string& path, const uint32_t* pixels) {
  size_t size = 0;
  uint8_t* file = png_encode(pixels, WIDTH, HEIGHT, WIDTH, &size);
  if (FILE* out = file ? fopen(path.c_str(), "wb") : nullptr) {
    fwrite(file, 1, size, out);
    fclose(out);
  }
  free(file);
}

int32_t one_processor() { return 1; }

// The most ranges the pool splits one fill of the scene into (1: every fill stays on the caller), by
// the fill's rule: rows of the shape's box, a grain of 100000 pixels' worth of rows of its width.
int32_t most_ranges(const std::vector<Fill>& fills) {
  int32_t most = 1;
  for (const Fill& f : fills) {
    float xmin = INFINITY, xmax = -INFINITY, ymin = INFINITY, ymax = -INFINITY;
    const std::vector<float>& v = f.path.values;
    for (size_t i = 0; i < v.size(); i += 1 + shape_operand_count(uint32_t(v[i])))
      for (int32_t k = 0; k + 1 < shape_operand_count(uint32_t(v[i])); k += 2) {
        xmin = std::min(xmin, v[i + 1 + k]), xmax = std::max(xmax, v[i + 1 + k]);
        ymin = std::min(ymin, v[i + 2 + k]), ymax = std::max(ymax, v[i + 2 + k]);
      }
    const int32_t w = int32_t(xmax - xmin + 0.5f);
    const int32_t grain = w < 1 ? 100000 : 100000 / w;
    const int32_t span = std::min(HEIGHT, int32_t(ymax + 1) + 1) - std::max(0, int32_t(ymin));
    if (span > grain) most = std::max(most, split_rows(span, grain, std::clamp(processor_count(), 1, 64)).count);
  }
  return most;
}

void run_scene(benchmark::State& state, const char* name, const std::vector<Fill>& fills) {
  const int32_t runs = 15;
  Ours ours;
  ours.load(fills);
  double pool = 0, alone = 0, cairo = 0, difference = 0;
  for (auto _ : state) {
    set_pool_options(default_pool_options());
    pool = median_milliseconds(
        runs, [&] { ours.clear(); }, [&] { ours.draw(); });
    PoolOptions single = default_pool_options();
    single.processor_count = one_processor;
    set_pool_options(single);
    alone = median_milliseconds(
        runs, [&] { ours.clear(); }, [&] { ours.draw(); });
    set_pool_options(default_pool_options());
#if defined(ZEL_BENCH_CAIRO)
    Peer peer;
    peer.load(fills);
    cairo = median_milliseconds(
        runs, [&] { peer.clear(); }, [&] { peer.draw(); });
    difference = mean_difference(ours.pixels, peer.pixels.data());
    if (const char* folder = getenv("ZEL_BENCH_SCENES")) {
      write_png(std::string(folder) + "/" + name + "_zel.png", ours.pixels);
      write_png(std::string(folder) + "/" + name + "_cairo.png", peer.pixels.data());
    }
#endif
    state.SetIterationTime(pool / 1e3);
  }
  state.counters["zel_ms"] = pool;
  state.counters["pool_ranges"] = most_ranges(fills);
  state.counters["zel_1t_ms"] = alone;
  if (cairo > 0) {
    state.counters["cairo_ms"] = cairo;
    state.counters["zel_over_cairo"] = pool / cairo;
    state.counters["zel_1t_over_cairo"] = alone / cairo;
    state.counters["mean_difference"] = difference;
  }
}

void BM_FillLargeCircle(benchmark::State& state) { run_scene(state, "circle", large_circle()); }
BENCHMARK(BM_FillLargeCircle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

void BM_FillStarPolygon(benchmark::State& state) { run_scene(state, "star", star()); }
BENCHMARK(BM_FillStarPolygon)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

void BM_FillSmallTriangles(benchmark::State& state) { run_scene(state, "triangles", small_triangles()); }
BENCHMARK(BM_FillSmallTriangles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

void BM_FillTextLikeShapes(benchmark::State& state) { run_scene(state, "text", text_like()); }
BENCHMARK(BM_FillTextLikeShapes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

}  // namespace
}  // namespace zel

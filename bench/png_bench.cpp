// PNG benchmarks on generated 1920 x 1080 images (a smooth gradient, a photograph-like gradient with
// grain, noise, and a user interface mock-up of flat panels, borders and text-like strokes): decoding a file libpng
// wrote at zlib's default level, with our decoder (to premultiplied ARGB) and with libpng (raw rows, no
// transformations); and encoding, with our encoder and with libpng at zlib level 1 with every filter
// tried. Each benchmark times both sides alternately and reports the medians and their ratio
// (ours / libpng: below 1 is faster), plus file sizes. The cores are shared, so take medians of
// several runs.
#include <benchmark/benchmark.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "image/png.h"

namespace zel {
namespace {

// Compares this program's PNG decoder and encoder with libpng on four generated opaque images. The
// images are built once, on first use, each kept both as ARGB pixels and as the RGB samples libpng
// takes. A benchmark picks an image by index and passes a pair of functions to compare, which runs
// them in turn and reports medians and their ratio. A failure on either side aborts the run, so a
// broken codec cannot show up as a fast one.
constexpr uint32_t WIDTH = 1920, HEIGHT = 1080;
using Bytes = std::vector<uint8_t>;

// Channels must be at most 255: nothing is masked, so a larger one would spill into its neighbour.
// opaque(45, 50, 60) gives 0xFF2D323C.
uint32_t opaque(uint32_t r, uint32_t g, uint32_t b) { return 0xFF000000u | r << 16 | g << 8 | b; }

std::vector<uint32_t> gradient() {
  // Red runs from 0 at the left edge to 255 at the right, green likewise downwards. Blue ends at
  // 2998 * 255 / 3000 = 254, so the channels stay in range.
  std::vector<uint32_t> p(size_t{WIDTH} * HEIGHT);
  for (uint32_t y = 0; y < HEIGHT; y++)
    for (uint32_t x = 0; x < WIDTH; x++)
      p[y * WIDTH + x] = opaque(x * 255 / (WIDTH - 1), y * 255 / (HEIGHT - 1), (x + y) * 255 / (WIDTH + HEIGHT));
  return p;
}

// A photograph's statistics, roughly: smooth light over the frame and grain in every channel.
std::vector<uint32_t> photo() {
  std::vector<uint32_t> p(size_t{WIDTH} * HEIGHT);
  // The fixed seed repeats the grain from run to run. The largest red is 199 + 23 = 222 and the
  // largest blue 99 + 80 + 23 = 202, so opaque gets values that fit.
  std::mt19937 rng(3);
  for (uint32_t y = 0; y < HEIGHT; y++)
    for (uint32_t x = 0; x < WIDTH; x++)
      p[y * WIDTH + x] = opaque(x * 200 / WIDTH + rng() % 24, y * 200 / HEIGHT + rng() % 24,
                                (x + y) * 100 / (WIDTH + HEIGHT) + 80 + rng() % 24);
  return p;
}

std::vector<uint32_t> noise() {
  std::vector<uint32_t> p(size_t{WIDTH} * HEIGHT);
  std::mt19937 rng(1);
  // The OR forces full alpha, so the RGB copy made for libpng loses nothing.
  for (uint32_t& v : p) v = rng() | 0xFF000000u;
  return p;
}

// Clips at the right and bottom edges only; a rectangle that starts past them draws nothing.
void fill(std::vector<uint32_t>& p, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint32_t color) {
  for (uint32_t y = y0; y < std::min(y0 + h, HEIGHT); y++)
    for (uint32_t x = x0; x < std::min(x0 + w, WIDTH); x++) p[y * WIDTH + x] = color;
}

// Window chrome, a sidebar with list rows, a toolbar of buttons, panels with borders and lines of
// "text" (short dark strokes of random widths), as a screenshot of a desktop application looks.
std::vector<uint32_t> ui_mockup() {
  std::vector<uint32_t> p(size_t{WIDTH} * HEIGHT, opaque(240, 240, 240));
  std::mt19937 rng(7);
  fill(p, 0, 0, WIDTH, 32, opaque(45, 50, 60));
  // One-pixel rows, each a step darker, make a vertical gradient: red goes from 220 to 173.
  for (uint32_t y = 0; y < 48; y++) fill(p, 0, 32 + y, WIDTH, 1, opaque(220 - y, 225 - y, 235 - y));
  for (uint32_t b = 0; b < 12; b++) {
    fill(p, 12 + b * 90, 40, 80, 32, opaque(200, 205, 215));
    fill(p, 14 + b * 90, 42, 76, 28, opaque(250, 250, 252));
    fill(p, 30 + b * 90, 52, 40, 8, opaque(60, 60, 70));
  }
  fill(p, 0, 80, 300, HEIGHT - 80, opaque(230, 232, 236));
  for (uint32_t row = 0; row < 30; row++) {
    uint32_t y = 90 + row * 32;
    if (row == 4) fill(p, 0, y - 4, 300, 30, opaque(50, 110, 210));
    // The limit is drawn anew at each check, so strokes continue while x is below 60, end at a
    // random point after that, and cannot start at 259 or beyond.
    for (uint32_t x = 20; x < 20 + 40 + rng() % 200;) {
      uint32_t w = 3 + rng() % 9;
      fill(p, x, y + 4, w, 12, row == 4 ? opaque(255, 255, 255) : opaque(40, 40, 45));
      // Strokes are 2 pixels apart, and about one gap in five is 8, like the space between words.
      x += w + 2 + (rng() % 5 == 0 ? 6 : 0);
    }
  }
  for (uint32_t panel = 0; panel < 4; panel++) {
    // Panels form a 2 by 2 grid: panel 3 starts at (1120, 580) and ends at (1900, 1040), inside
    // the image.
    uint32_t x0 = 320 + (panel % 2) * 800, y0 = 100 + (panel / 2) * 480;
    fill(p, x0, y0, 780, 460, opaque(180, 185, 195));
    // Painted over the grey rectangle one pixel in, which leaves a one-pixel border.
    fill(p, x0 + 1, y0 + 1, 778, 458, opaque(255, 255, 255));
    fill(p, x0 + 1, y0 + 1, 778, 28, opaque(236, 240, 248));
    for (uint32_t line = 0; line < 20; line++) {
      uint32_t y = y0 + 40 + line * 20;
      // Again a fresh limit per check; a first draw of 0 leaves the line empty.
      for (uint32_t x = x0 + 16; x < x0 + 16 + rng() % 700;) {
        uint32_t w = 2 + rng() % 8;
        fill(p, x, y, w, 10, line % 7 == 0 ? opaque(20, 90, 180) : opaque(30, 30, 30));
        x += w + 1 + (rng() % 6 == 0 ? 5 : 0);
      }
    }
  }
  return p;
}

struct Image {
  const char* name;
  std::vector<uint32_t> pixels;
  Bytes rgb;  // the samples libpng writes (the images are opaque: RGB)
};

Bytes rgb_of(const std::vector<uint32_t>& pixels) {
  Bytes rgb;
  rgb.reserve(pixels.size() * 3);
  for (uint32_t p : pixels) rgb.insert(rgb.end(), {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
  return rgb;
}

// The list is never changed after it is built, so references into it stay valid while the
// benchmarks run.
const std::vector<Image>& images() {
  static const std::vector<Image> list = [] {
    struct Maker {
      const char* name;
      std::vector<uint32_t> (*make)();
    };
    std::vector<Image> l;
    for (Maker m :
         {Maker{"gradient", gradient}, Maker{"photo", photo}, Maker{"noise", noise}, Maker{"ui", ui_mockup}}) {
      std::vector<uint32_t> pixels = m.make();
      Bytes rgb = rgb_of(pixels);
      l.push_back({m.name, std::move(pixels), std::move(rgb)});
    }
    return l;
  }();
  return list;
}

// ---- libpng ---------------------------------------------------------------------------------------
struct Reader {
  const Bytes* file;
  size_t pos;
};

void read_memory(png_structp png, png_bytep out, size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  // Compares with what is left, as pos never passes the file's size. png_error jumps back to the
  // setjmp and does not return, so the copy is not reached on a short file.
  if (n > r->file->size() - r->pos) png_error(png, "short");
  memcpy(out, r->file->data() + r->pos, n);
  r->pos += n;
}

void write_memory(png_structp png, png_bytep data, size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
// libpng's default flush would treat the io pointer as a FILE*, but here it is a Bytes.
void flush_nothing(png_structp) {}

bool libpng_decode_rows(png_structp png, png_infop info, Bytes* rows) {
  // libpng errors land here. The reader, the rows and the libpng structs belong to the caller,
  // whose frame the jump leaves alone, so it can clean up after success and failure alike.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_read_update_info(png, info);
  size_t row_bytes = png_get_rowbytes(png, info);
  uint32_t height = png_get_image_height(png, info);
  // For these RGB files a row is 1920 * 3 = 5760 bytes.
  rows->resize(row_bytes * height);
  for (uint32_t y = 0; y < height; y++) png_read_row(png, rows->data() + y * row_bytes, nullptr);
  png_read_end(png, nullptr);
  return true;
}

bool libpng_decode(const Bytes& file, Bytes* rows) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Reader reader{&file, 0};
  png_set_read_fn(png, &reader, read_memory);
  bool ok = libpng_decode_rows(png, info, rows);
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

bool libpng_encode_rows(png_structp png, png_infop info, const Bytes& rgb) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, WIDTH, HEIGHT, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < HEIGHT; y++) png_write_row(png, rgb.data() + size_t{y} * WIDTH * 3);
  png_write_end(png, info);
  return true;
}

Bytes libpng_encode(const Bytes& rgb, int level) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, write_memory, flush_nothing);
  png_set_compression_level(png, level);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  bool ok = libpng_encode_rows(png, info, rgb);
  png_destroy_write_struct(&png, &info);
  // An empty result stands for failure, since a written PNG has at least its signature.
  return ok ? out : Bytes{};
}

// ---- Timing ---------------------------------------------------------------------------------------
double seconds_of(void (*body)(const Image&, const Bytes&), const Image& image, const Bytes& file) {
  auto start = std::chrono::steady_clock::now();
  body(image, file);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Sorts its own copy, so the caller's order is kept. v must not be empty; for an even count this
  // is the upper of the two middle values.
  return v[v.size() / 2];
}

// Times `ours` as the benchmark's own iterations and `peer` once after each, reporting both medians
// in milliseconds and ours / peer.
void compare(benchmark::State& state, void (*ours)(const Image&, const Bytes&),
             void (*peer)(const Image&, const Bytes&), const Image& image, const Bytes& file) {
  std::vector<double> our_times, peer_times;
  for (auto _ : state) {
    double t = seconds_of(ours, image, file);
    // Only our time is given to the benchmark library; the peer runs inside the loop but shows up
    // in the counters alone.
    state.SetIterationTime(t);
    our_times.push_back(t);
    peer_times.push_back(seconds_of(peer, image, file));
  }
  double a = median(our_times), b = median(peer_times);
  state.counters["ours_ms"] = a * 1e3;
  state.counters["libpng_ms"] = b * 1e3;
  state.counters["ratio"] = a / b;
  state.counters["Mpx_per_s"] = double(WIDTH) * HEIGHT / a / 1e6;
}

void our_decode(const Image&, const Bytes& file) {
  DecodedPng png{};
  if (png_decode(file.data(), file.size(), &png) != PNG_DECODED) abort();
  benchmark::DoNotOptimize(png.pixels);
  // The decoder's buffer passes to the caller, and freeing it is part of the measured time.
  free(png.pixels);
}

void peer_decode(const Image&, const Bytes& file) {
  Bytes rows;
  if (!libpng_decode(file, &rows)) abort();
  benchmark::DoNotOptimize(rows.data());
}

void our_encode(const Image& image, const Bytes&) {
  size_t size = 0;
  uint8_t* file = png_encode(image.pixels.data(), WIDTH, HEIGHT, WIDTH, &size);
  if (!file) abort();
  benchmark::DoNotOptimize(file);
  free(file);
}

void peer_encode(const Image& image, const Bytes&) {
  Bytes file = libpng_encode(image.rgb, 1);
  if (file.empty()) abort();
  benchmark::DoNotOptimize(file.data());
}

void BM_PngDecode(benchmark::State& state) {
  const Image& image = images()[static_cast<size_t>(state.range(0))];
  state.SetLabel(image.name);
  // Written before timing starts, and both decoders read this same file.
  Bytes file = libpng_encode(image.rgb, 6);
  state.counters["file_KiB"] = double(file.size()) / 1024;
  compare(state, our_decode, peer_decode, image, file);
}

void BM_PngEncode(benchmark::State& state) {
  const Image& image = images()[static_cast<size_t>(state.range(0))];
  state.SetLabel(image.name);
  size_t size = 0;
  // This extra encoding is only for the size counter and is not timed.
  uint8_t* ours = png_encode(image.pixels.data(), WIDTH, HEIGHT, WIDTH, &size);
  state.counters["ours_KiB"] = double(size) / 1024;
  free(ours);
  state.counters["libpng_level1_KiB"] = double(libpng_encode(image.rgb, 1).size()) / 1024;
  compare(state, our_encode, peer_encode, image, {});
}

// The range 0 to 3 indexes images(), so it must follow the number of makers there. Manual time is
// needed for SetIterationTime to count, and the odd iteration counts give the median a true middle
// value.
BENCHMARK(BM_PngDecode)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_PngEncode)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace zel

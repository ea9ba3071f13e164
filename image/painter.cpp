// Painters: reading the 17-element painter value, the rectangle natives "painter_clear_rect#6" and
// "painter_fill_rect#6", the shape native "painter_fill_shape#3" with solid blending (gamma table and
// subpixel forms), the shape fill over the worker pool, and the host operations the GUI uses.
#include "image/painter.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "image/image_natives.h"
#include "runtime/heap/native.h"

namespace zel {

// ---- Reading painters -----------------------------------------------------------------------------

// The painter's elements and the image of element 15, or false (nothing raised).
static bool painter_elements(Heap* heap, Value painter, Value elements[PAINTER_ELEMENTS], int32_t* rc,
                             ImageBuffer** image) {
  *rc = get_array_elements(heap, painter, 0, PAINTER_ELEMENTS, elements);
  if (*rc != 0) return false;
  *image = get_image_buffer(heap, elements[PAINTER_IMAGE]);
  return *image != nullptr;
}

static void clamp_clip(const Value* e, const ImageBuffer* image, int32_t clip[4]) {
  clip[0] = std::max(0, value_as_int(e[PAINTER_CLIP_LEFT]));
  clip[1] = std::max(0, value_as_int(e[PAINTER_CLIP_TOP]));
  clip[2] = std::min(image->width, value_as_int(e[PAINTER_CLIP_RIGHT]));
  clip[3] = std::min(image->height, value_as_int(e[PAINTER_CLIP_BOTTOM]));
}

bool read_painter(Heap* heap, Value* error, Value painter, Painter* out) {
  Value e[PAINTER_ELEMENTS];
  int32_t rc;
  ImageBuffer* image = nullptr;
  if (!painter_elements(heap, painter, e, &rc, &image)) {
    if (rc != 0)
      raise_code(heap, error, rc);
    else
      raise_message(heap, error, "invalid image handle");
    return false;
  }
  for (int32_t i = 0; i < 6; i++) out->transform[i] = word_float(e[PAINTER_TRANSFORM + i].payload);
  int32_t clip[4];
  clamp_clip(e, image, clip);
  out->clip_left = clip[0];
  out->clip_top = clip[1];
  out->clip_right = clip[2];
  out->clip_bottom = clip[3];
  out->clip_shape = e[PAINTER_CLIP_SHAPE];
  out->clip_mode = value_as_int(e[PAINTER_CLIP_MODE]);
  out->flags = value_as_int(e[PAINTER_FLAGS]);
  out->gamma = e[PAINTER_GAMMA];
  out->image = image;
  return true;
}

bool clip_is_empty(const Painter& p) { return p.clip_left >= p.clip_right || p.clip_top >= p.clip_bottom; }

bool read_gamma_table(Heap* heap, const Painter& painter, uint8_t storage[512], const uint8_t** table) {
  *table = nullptr;
  if (is_int(painter.gamma) && value_as_int(painter.gamma) == 0) return true;
  SharedArrayInfo info;
  const void* elements = get_shared_array_info(heap, painter.gamma, -1, &info);
  if (!elements || info.length != 512 || info.width != 1) return false;
  memcpy(storage, elements, 512);
  *table = storage;
  return true;
}

// ---- Solid blending -------------------------------------------------------------------------------

static uint32_t channel(uint32_t pixel, int32_t shift) { return (pixel >> shift) & 255; }
static uint32_t pack(uint32_t a, uint32_t r, uint32_t g, uint32_t b) { return a << 24 | r << 16 | g << 8 | b; }

SolidColor solid_color(uint32_t argb, const uint8_t* gamma) {
  SolidColor c{channel(argb, 24), channel(argb, 16), channel(argb, 8), channel(argb, 0), gamma};
  if (gamma && c.a > 0) {
    // Out of premultiplication, decoded, and premultiplied again.
    auto decode = [&](uint32_t ch) { return (gamma[std::min(255u, ch * 255 / c.a)] * c.a * 257 + 255) >> 16; };
    c.r = decode(c.r);
    c.g = decode(c.g);
    c.b = decode(c.b);
  }
  return c;
}

// One color channel: the destination times `keep` plus the source term, through the table if any.
static uint32_t blend_channel(uint32_t dst, uint32_t keep, uint32_t source_term, const uint8_t* gamma) {
  if (!gamma) return std::min(255u, mul255(dst, keep) + source_term);
  return gamma[256 + std::min(255u, mul255(gamma[dst], keep) + source_term)];
}

uint32_t blend_solid(uint32_t dst, const SolidColor& c, uint32_t v) {
  const uint32_t a = mul255(c.a, v), inv = 255 - a;
  return pack(mul255(channel(dst, 24), inv) + a, blend_channel(channel(dst, 16), inv, mul255(c.r, v), c.gamma),
              blend_channel(channel(dst, 8), inv, mul255(c.g, v), c.gamma),
              blend_channel(channel(dst, 0), inv, mul255(c.b, v), c.gamma));
}

uint32_t blend_solid_subpixel(uint32_t dst, const SolidColor& c, uint32_t vr, uint32_t vg, uint32_t vb) {
  const uint32_t m = mul255(std::max({vr, vg, vb}), c.a);
  return pack(mul255(channel(dst, 24), 255 - m) + m,
              blend_channel(channel(dst, 16), 255 - mul255(c.a, vr), mul255(vr, c.r), c.gamma),
              blend_channel(channel(dst, 8), 255 - mul255(c.a, vg), mul255(vg, c.g), c.gamma),
              blend_channel(channel(dst, 0), 255 - mul255(c.a, vb), mul255(vb, c.b), c.gamma));
}

// One pixel without a table, from the source terms of its coverage: alpha a, inv = 255 - a, and the
// color channels times the coverage.
static inline uint32_t blend_plain(uint32_t d, uint32_t a, uint32_t inv, uint32_t tr, uint32_t tg, uint32_t tb) {
  return pack(mul255(d >> 24, inv) + a, std::min(255u, mul255(channel(d, 16), inv) + tr),
              std::min(255u, mul255(channel(d, 8), inv) + tg), std::min(255u, mul255(d & 255, inv) + tb));
}

// A run of one coverage without a table: the source terms once, then the destination per pixel.
void blend_solid_run_scalar(uint32_t* row, int32_t count, const SolidColor& c, uint32_t v) {
  const uint32_t a = mul255(c.a, v), inv = 255 - a;
  const uint32_t tr = mul255(c.r, v), tg = mul255(c.g, v), tb = mul255(c.b, v);
  for (int32_t i = 0; i < count; i++) row[i] = blend_plain(row[i], a, inv, tr, tg, tb);
}

#if defined(__SSE2__)
// The same four pixels at a time in 16-bit lanes: mul255(p, q) is ((p × q + 1) × 257) >> 16 for
// p × q up to 65025, and the sums (at most 510) saturate to 255 when packed.
void blend_solid_run_sse2(uint32_t* row, int32_t count, const SolidColor& c, uint32_t v) {
  const uint32_t a = mul255(c.a, v), inv = 255 - a;
  const __m128i keep = _mm_set1_epi16(static_cast<int16_t>(inv));
  const __m128i one = _mm_set1_epi16(1), c257 = _mm_set1_epi16(257), zero = _mm_setzero_si128();
  const __m128i terms =
      _mm_set_epi16(static_cast<int16_t>(a), static_cast<int16_t>(mul255(c.r, v)), static_cast<int16_t>(mul255(c.g, v)),
                    static_cast<int16_t>(mul255(c.b, v)), static_cast<int16_t>(a), static_cast<int16_t>(mul255(c.r, v)),
                    static_cast<int16_t>(mul255(c.g, v)), static_cast<int16_t>(mul255(c.b, v)));
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    __m128i lo = _mm_unpacklo_epi8(d, zero), hi = _mm_unpackhi_epi8(d, zero);
    lo = _mm_mulhi_epu16(_mm_add_epi16(_mm_mullo_epi16(lo, keep), one), c257);
    hi = _mm_mulhi_epu16(_mm_add_epi16(_mm_mullo_epi16(hi, keep), one), c257);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i),
                     _mm_packus_epi16(_mm_add_epi16(lo, terms), _mm_add_epi16(hi, terms)));
  }
  blend_solid_run_scalar(row + i, count - i, c, v);
}
#endif

// Pixels with their own coverages, without a table; coverage 0 leaves a pixel as it is.
void blend_solid_span_scalar(uint32_t* row, int32_t count, const SolidColor& c, const uint8_t* coverage) {
  for (int32_t i = 0; i < count; i++) {
    const uint32_t v = coverage[i];
    if (v == 0) continue;
    const uint32_t a = mul255(c.a, v);
    row[i] = blend_plain(row[i], a, 255 - a, mul255(c.r, v), mul255(c.g, v), mul255(c.b, v));
  }
}

#if defined(__SSE2__)
// Four pixels at a time: each pixel's coverage spread over its four 16-bit lanes gives its source
// terms, and its alpha term spread the same way its inverse. Coverage 0 gives the destination back
// exactly (mul255(d, 255) = d), as leaving the pixel does.
void blend_solid_span_sse2(uint32_t* row, int32_t count, const SolidColor& c, const uint8_t* coverage) {
  const __m128i one = _mm_set1_epi16(1), c257 = _mm_set1_epi16(257), full = _mm_set1_epi16(255);
  const __m128i zero = _mm_setzero_si128();
  const __m128i color = _mm_set_epi16(static_cast<int16_t>(c.a), static_cast<int16_t>(c.r), static_cast<int16_t>(c.g),
                                      static_cast<int16_t>(c.b), static_cast<int16_t>(c.a), static_cast<int16_t>(c.r),
                                      static_cast<int16_t>(c.g), static_cast<int16_t>(c.b));
  auto mul = [&](__m128i p, __m128i q) { return _mm_mulhi_epu16(_mm_add_epi16(_mm_mullo_epi16(p, q), one), c257); };
  auto blend_two = [&](__m128i d, __m128i v) {
    const __m128i terms = mul(color, v);
    const __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(terms, 0xFF), 0xFF);
    return _mm_add_epi16(mul(d, _mm_sub_epi16(full, alpha)), terms);
  };
  // Four pixels in a register with their four coverages in one word.
  auto blend_four = [&](__m128i d, uint32_t four) {
    const __m128i v16 = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int32_t>(four)), zero);
    const __m128i v32 = _mm_unpacklo_epi16(v16, v16);
    const __m128i lo = blend_two(_mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi32(v32, v32));
    const __m128i hi = blend_two(_mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi32(v32, v32));
    return _mm_packus_epi16(lo, hi);
  };
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    uint32_t four;
    memcpy(&four, coverage + i, 4);
    if (four == 0) continue;
    __m128i* p = reinterpret_cast<__m128i*>(row + i);
    _mm_storeu_si128(p, blend_four(_mm_loadu_si128(p), four));
  }
  // The last one to three pixels, gathered into a register and stored back one by one, so that
  // nothing past the span is read or written.
  const int32_t rest = count - i;
  if (rest == 0) return;
  const uint32_t v0 = coverage[i], v1 = rest > 1 ? coverage[i + 1] : 0, v2 = rest > 2 ? coverage[i + 2] : 0;
  const uint32_t four = v0 | v1 << 8 | v2 << 16;
  if (four == 0) return;
  const uint32_t p1 = rest > 1 ? row[i + 1] : 0, p2 = rest > 2 ? row[i + 2] : 0;
  const __m128i d = _mm_set_epi32(0, static_cast<int32_t>(p2), static_cast<int32_t>(p1), static_cast<int32_t>(row[i]));
  const __m128i out = blend_four(d, four);
  row[i] = static_cast<uint32_t>(_mm_cvtsi128_si32(out));
  if (rest > 1) row[i + 1] = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(out, 4)));
  if (rest > 2) row[i + 2] = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(out, 8)));
}
#endif

static void blend_solid_span(uint32_t* row, int32_t count, const SolidColor& c, const uint8_t* coverage) {
#if defined(__SSE2__)
  blend_solid_span_sse2(row, count, c, coverage);
#else
  blend_solid_span_scalar(row, count, c, coverage);
#endif
}

static void blend_solid_run(uint32_t* row, int32_t count, const SolidColor& c, uint32_t v) {
#if defined(__SSE2__)
  blend_solid_run_sse2(row, count, c, v);
#else
  blend_solid_run_scalar(row, count, c, v);
#endif
}

// `count` copies of `word`: the C library's wide-character fill, whose words are ours (32 bits on
// this platform), is its fastest store loop.
static_assert(sizeof(wchar_t) == sizeof(uint32_t));
static void fill_words(uint32_t* row, int32_t count, uint32_t word) {
  wmemset(reinterpret_cast<wchar_t*>(row), static_cast<wchar_t>(word), size_t(count));
}

struct SolidFill {
  uint32_t* pixels;
  size_t stride;
  SolidColor color;
  uint32_t opaque;  // the pixel where coverage 255 hides the destination (fully opaque color)
};

static uint32_t* row_at(const SolidFill* f, int32_t y, int32_t x) {
  return f->pixels + size_t(y) * f->stride + size_t(x);
}

static void solid_run(const void* data, void*, int32_t y, int32_t x, int32_t count, uint32_t v) {
  const SolidFill* f = static_cast<const SolidFill*>(data);
  uint32_t* row = row_at(f, y, x);
  if (mul255(f->color.a, v) == 255) {
    // Nothing of the destination shows through: every pixel becomes the same word (only an opaque
    // color at coverage 255 gets here).
    fill_words(row, count, f->opaque);
  } else if (!f->color.gamma) {
    blend_solid_run(row, count, f->color, v);
  } else {
    for (int32_t i = 0; i < count; i++) row[i] = blend_solid(row[i], f->color, v);
  }
}

static void solid_span(const void* data, void*, int32_t y, int32_t x, int32_t count, const uint8_t* coverage) {
  const SolidFill* f = static_cast<const SolidFill*>(data);
  const SolidColor& c = f->color;
  uint32_t* row = row_at(f, y, x);
  if (c.gamma) {
    for (int32_t i = 0; i < count; i++)
      if (coverage[i] != 0) row[i] = blend_solid(row[i], c, coverage[i]);
    return;
  }
  blend_solid_span(row, count, c, coverage);
}

static void solid_subpixel_span(const void* data, void*, int32_t y, int32_t x, int32_t count, const uint8_t* coverage) {
  const SolidFill* f = static_cast<const SolidFill*>(data);
  uint32_t* row = row_at(f, y, x);
  for (int32_t i = 0; i < count; i++) {
    const uint8_t* v = coverage + 3 * i;
    if ((v[0] | v[1] | v[2]) != 0) row[i] = blend_solid_subpixel(row[i], f->color, v[0], v[1], v[2]);
  }
}

// ---- Filling shapes -------------------------------------------------------------------------------

// A run never has more ranges than this many workers.
constexpr int32_t MOST_RANGES = 64;

struct ShapeRun {
  const ShapeRaster* raster;
  const CoverageSink* sink;
  uint8_t* memory;  // area_count areas of area_bytes, zero-filled
  size_t area_bytes;
  size_t work_bytes;  // the rasterizer's part of an area; the sink's scratch follows
  int32_t area_count;
  std::atomic<int32_t> next_area;
};

static bool shape_range(int32_t first, int32_t end, void* data) {
  ShapeRun* run = static_cast<ShapeRun*>(data);
  const int32_t area = run->next_area.fetch_add(1, std::memory_order_relaxed);
  uint8_t* own = nullptr;
  if (area >= run->area_count) {
    own = static_cast<uint8_t*>(raster_allocate(run->area_bytes, true));
    if (!own) return false;
  }
  uint8_t* memory = own ? own : run->memory + size_t(area) * run->area_bytes;
  CoverageSink sink = *run->sink;
  sink.scratch = memory + run->work_bytes;
  rasterize_rows(*run->raster, first, end, memory, sink);
  free(own);
  return true;
}

static BoundingBox intersect(const BoundingBox& a, const BoundingBox& b) {
  return {std::max(a.xmin, b.xmin), std::max(a.ymin, b.ymin), std::min(a.xmax, b.xmax), std::min(a.ymax, b.ymax)};
}

// 100000 pixels' worth of rows of the box's width (in pixels).
static int32_t fill_grain(const BoundingBox& box, bool subpixel) {
  const float scale = subpixel ? 0.3333f : 1.0f;
  const int32_t w = saturate_to_int(double(box.xmax * scale) - double(box.xmin * scale) + 0.5);
  return w < 1 ? 100000 : 100000 / w;
}

struct ShapeFillParts {
  ShapeWords shape, clip;
  EdgePool pool;
  ShapeRaster raster{};
  uint8_t* memory = nullptr;
  ~ShapeFillParts() {
    free_shape_words(&shape);
    free_shape_words(&clip);
    free_edge_table(&raster.shape);
    free_edge_table(&raster.clip);
    free_edge_pool(&pool);
    free(memory);
  }
};

static bool raise_false(Heap* heap, Value* error, int32_t rc) {
  raise_code(heap, error, rc);
  return false;
}

bool fill_shape(Heap* heap, Value* error, const Painter& painter, Value shape_value, const CoverageSink& sink) {
  ShapeFillParts parts;
  if (int32_t rc = read_shape_words(heap, shape_value, &parts.shape)) return raise_false(heap, error, rc);
  const bool clipped = painter.clip_mode != 0;
  if (clipped) {
    if (int32_t rc = read_shape_words(heap, painter.clip_shape, &parts.clip)) return raise_false(heap, error, rc);
  }
  if (shape_is_garbled(parts.shape) || shape_is_garbled(parts.clip)) {
    raise_message(heap, error, GARBLED_SHAPE);
    return false;
  }
  const bool subpixel = (painter.flags & PAINTER_SUBPIXEL) != 0;
  float m[6];
  memcpy(m, painter.transform, sizeof m);
  const float* clip_transform = nullptr;
  static const float THIRDS[6] = {3, 0, 0, 0, 1, 0};
  if (subpixel) {
    m[0] *= 3, m[1] *= 3, m[2] *= 3;
    clip_transform = THIRDS;
  }
  // Rows: the clip's, narrowed by the shape's box (and the clip shape's).
  const BoundingBox shape_box = shape_bounding_box(parts.shape, m);
  BoundingBox box = shape_box, clip_box = shape_box;
  if (clipped) {
    clip_box = shape_bounding_box(parts.clip, clip_transform);
    box = intersect(box, clip_box);
  }
  if (box_is_empty(box)) return true;
  const int32_t top = std::max(painter.clip_top, saturate_to_int(box.ymin));
  const int32_t bottom = std::min<int64_t>(painter.clip_bottom, int64_t{saturate_to_int(double(box.ymax) + 1)} + 1);
  if (top >= bottom) return true;
  // Columns: the clip's, narrowed to the shape's box with two pixels to spare on either side (and on
  // the right to the clip shape's too, whose records extend the running sum there).
  const float scale = subpixel ? 3.0f : 1.0f;
  const int64_t left = std::max<int64_t>(painter.clip_left, int64_t{saturate_floor(shape_box.xmin / scale)} - 2);
  const int64_t right = std::min<int64_t>(painter.clip_right,
                                          int64_t{saturate_floor(std::max(shape_box.xmax, clip_box.xmax) / scale)} + 3);
  ShapeRaster& r = parts.raster;
  r.clip_mode = painter.clip_mode;
  r.clip_left = painter.clip_left;
  r.clip_right = painter.clip_right;
  const int32_t window_left = static_cast<int32_t>(std::min<int64_t>(left, painter.clip_right - 1));
  const int32_t window_right = static_cast<int32_t>(std::max<int64_t>(right, window_left + 1));
  r.c0 = window_left * static_cast<int32_t>(scale);
  r.c1 = window_right * static_cast<int32_t>(scale);
  r.subpixel = subpixel;
  r.bgr = (painter.flags & PAINTER_BGR) != 0;
  // Idle workers wake while the edges are built, so that they are up when the rows are handed out.
  const int32_t grain = fill_grain(box, subpixel);
  wake_pool_workers(top, bottom, grain);
  int32_t built = build_edges(parts.shape, m, top, bottom, &r.shape, &parts.pool, nullptr);
  if (built == BUILD_OK && clipped)
    built = build_edges(parts.clip, clip_transform, top, bottom, &r.clip, &parts.pool, nullptr);
  if (built != BUILD_OK) return raise_false(heap, error, ERROR_OUT_OF_MEMORY);
  // Work memory for every range the run can have, had before any row is drawn.
  const int32_t span = bottom - top;
  const int32_t ranges = span > grain ? split_rows(span, grain, MOST_RANGES).count : 1;
  const size_t work_bytes = (raster_work_bytes(r) + 63) & ~size_t{63};
  const size_t area_bytes = work_bytes + ((sink.scratch_bytes + 63) & ~size_t{63});
  parts.memory = static_cast<uint8_t*>(raster_allocate(size_t(ranges) * area_bytes, true));
  if (!parts.memory) return raise_false(heap, error, ERROR_OUT_OF_MEMORY);
  ShapeRun run{&r, &sink, parts.memory, area_bytes, work_bytes, ranges, {0}};
  if (!parallel_rows(top, bottom, grain, shape_range, &run)) return raise_false(heap, error, ERROR_OUT_OF_MEMORY);
  return true;
}

// "painter_fill_shape#3" (painter, shape, color) and "painter_fill_shape#4" (painter, shape,
// shader program, shader data).
Value native_painter_fill_shape(Heap* heap, Value* error, int32_t count, const Value* params, uintptr_t) {
  Painter painter;
  if (!read_painter(heap, error, params[0], &painter)) return make_int(0);
  if (clip_is_empty(painter)) return make_int(0);
  uint8_t storage[512];
  const uint8_t* gamma;
  if (!read_gamma_table(heap, painter, storage, &gamma)) return make_int(0);
  if (count == 4) {
    shader_fill_shape(heap, error, painter, gamma, params[1], params[2], params[3]);
    return make_int(0);
  }
  const SolidColor color = solid_color(params[2].payload, gamma);
  const SolidFill fill{painter.image->pixels, size_t(painter.image->stride), color, blend_solid(0, color, 255)};
  const bool subpixel = (painter.flags & PAINTER_SUBPIXEL) != 0;
  const CoverageSink sink{&fill, nullptr, 0, solid_run, subpixel ? solid_subpixel_span : solid_span};
  fill_shape(heap, error, painter, params[1], sink);
  return make_int(0);
}

// ---- Rectangles -----------------------------------------------------------------------------------

struct RectFill {
  uint32_t* pixels;
  size_t stride;
  int32_t left, right;
  uint32_t color;
  bool clear;
};

static bool rect_rows(int32_t first, int32_t end, void* data) {
  const RectFill* f = static_cast<const RectFill*>(data);
  const uint32_t a = f->color >> 24, inv = 255 - a;
  const uint32_t r = channel(f->color, 16), g = channel(f->color, 8), b = channel(f->color, 0);
  for (int32_t y = first; y < end; y++) {
    uint32_t* row = f->pixels + size_t(y) * f->stride;
    if (f->clear || a == 255) {
      fill_words(row + f->left, f->right - f->left, f->color);
      continue;
    }
    for (int32_t x = f->left; x < f->right; x++) {
      const uint32_t d = row[x];
      row[x] = pack(a + mul255(d >> 24, inv), std::min(255u, r + mul255(channel(d, 16), inv)),
                    std::min(255u, g + mul255(channel(d, 8), inv)), std::min(255u, b + mul255(d & 255, inv)));
    }
  }
  return true;
}

// "painter_clear_rect#6" (user data 0) and "painter_fill_rect#6" (1): painter, x, y, width, height,
// color; "painter_fill_rect#7" (2): painter, x, y, width, height, shader program, shader data. The
// rectangle moves with the painter's translation only and is cut to the clip.
Value native_painter_rect(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t user_data) {
  Painter p;
  if (!read_painter(heap, error, params[0], &p)) return make_int(0);
  if (clip_is_empty(p)) return make_int(0);
  const int64_t left = int64_t{saturate_to_int(p.transform[2])} + value_as_int(params[1]);
  const int64_t top = int64_t{saturate_to_int(p.transform[5])} + value_as_int(params[2]);
  const int64_t right = std::min<int64_t>(p.clip_right, left + value_as_int(params[3]));
  const int64_t bottom = std::min<int64_t>(p.clip_bottom, top + value_as_int(params[4]));
  const int64_t x0 = std::max<int64_t>(p.clip_left, left), y0 = std::max<int64_t>(p.clip_top, top);
  if (x0 >= right || y0 >= bottom) return make_int(0);
  if (user_data == 2)
    return shader_fill_rect(heap, error, p, static_cast<int32_t>(x0), static_cast<int32_t>(y0),
                            static_cast<int32_t>(right), static_cast<int32_t>(bottom), params[5], params[6]);
  RectFill fill{p.image->pixels,   size_t(p.image->stride), static_cast<int32_t>(x0), static_cast<int32_t>(right),
                params[5].payload, user_data == 0};
  parallel_rows(static_cast<int32_t>(y0), static_cast<int32_t>(bottom), static_cast<int32_t>(100000 / (right - x0)),
                rect_rows, &fill);
  return make_int(0);
}

// ---- Host operations ------------------------------------------------------------------------------

Value painter_create_for_image(Heap* heap, Value image, int32_t dx, int32_t dy) {
  ImageBuffer* buffer = get_image_buffer(heap, image);
  if (!buffer) return make_int(0);
  Value painter = create_array(heap, PAINTER_ELEMENTS);
  if (!painter.flag) return make_int(0);
  const Value e[PAINTER_ELEMENTS] = {make_float(1.0f),
                                     make_int(0),
                                     make_float(static_cast<float>(dx)),
                                     make_int(0),
                                     make_float(1.0f),
                                     make_float(static_cast<float>(dy)),
                                     make_int(1),
                                     make_int(0),
                                     make_int(0),
                                     make_int(buffer->width),
                                     make_int(buffer->height),
                                     make_int(0),
                                     make_int(0),
                                     make_int(0),
                                     make_int(0),
                                     image,
                                     make_int(0)};
  if (set_array_elements(heap, painter, 0, PAINTER_ELEMENTS, e) != 0) return make_int(0);
  return painter;
}

bool painter_get_info(Heap* heap, Value painter, float transform[6], int32_t clip[4], Value* image) {
  Value e[PAINTER_ELEMENTS];
  int32_t rc;
  ImageBuffer* buffer = nullptr;
  if (!painter_elements(heap, painter, e, &rc, &buffer)) return false;
  if (transform)
    for (int32_t i = 0; i < 6; i++) transform[i] = word_float(e[PAINTER_TRANSFORM + i].payload);
  if (clip) {
    clamp_clip(e, buffer, clip);
    if (clip[0] >= clip[2] || clip[1] >= clip[3]) clip[0] = clip[1] = clip[2] = clip[3] = 0;
  }
  if (image) *image = e[PAINTER_IMAGE];
  return true;
}

}  // namespace zel

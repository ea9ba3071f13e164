// The painter inside the image library: the 17-element painter value read into a plain record, its
// effective clip and gamma table, solid blending arithmetic, and the shape fill that drives the
// rasterizer over the worker pool into any coverage sink (solid colors here; shaders plug in the same
// way with their own sink).
#pragma once

#include <cstdint>

#include "image/image.h"
#include "image/rasterizer.h"

namespace zel {

// A painter value as one call reads it (nothing of it is kept between calls).
struct Painter {
  float transform[6];
  int32_t clip_left, clip_top, clip_right, clip_bottom;  // clamped to the image
  Value clip_shape;
  int32_t clip_mode;
  int32_t flags;
  Value gamma;
  ImageBuffer* image;
};

constexpr int32_t PAINTER_SUBPIXEL = 1;  // flags bit 0: LCD rendering, three cells per pixel
constexpr int32_t PAINTER_BGR = 2;       // flags bit 1: subpixel stripes in blue, green, red order

// Reads the painter's 17 elements and its image; raises the heap's array error or "invalid image
// handle" and returns false.
bool read_painter(Heap* heap, Value* error, Value painter, Painter* out);
bool clip_is_empty(const Painter& painter);

// The gamma table: false when element 14 is neither the integer 0 nor a shared array of 512 one-byte
// elements (the fill then draws nothing); *table is null without a table, else the 512 entries
// copied into `storage`.
bool read_gamma_table(Heap* heap, const Painter& painter, uint8_t storage[512], const uint8_t** table);

// mul(p, q) = (p × q × 257 + 255) >> 16: p × q / 255 rounded, for p, q in 0..255.
inline uint32_t mul255(uint32_t p, uint32_t q) { return (p * q * 257 + 255) >> 16; }

// A solid color's channels ready for blending: decoded through the gamma table and premultiplied
// again once per fill when there is one.
struct SolidColor {
  uint32_t a, r, g, b;
  const uint8_t* gamma;  // 512 entries or null
};
SolidColor solid_color(uint32_t argb, const uint8_t* gamma);

// Solid blending of one destination pixel with coverage v (1..255), and with three coverages in
// subpixel mode.
uint32_t blend_solid(uint32_t dst, const SolidColor& color, uint32_t v);
uint32_t blend_solid_subpixel(uint32_t dst, const SolidColor& color, uint32_t vr, uint32_t vg, uint32_t vb);

// A run of pixels with one coverage v, without a gamma table, as blend_solid gives them: the scalar
// form, and (where the compiler targets SSE2) four pixels at a time with the same bits.
void blend_solid_run_scalar(uint32_t* row, int32_t count, const SolidColor& color, uint32_t v);
// The same with one coverage per pixel; coverage 0 leaves the pixel.
void blend_solid_span_scalar(uint32_t* row, int32_t count, const SolidColor& color, const uint8_t* coverage);
#if defined(__SSE2__)
void blend_solid_run_sse2(uint32_t* row, int32_t count, const SolidColor& color, uint32_t v);
void blend_solid_span_sse2(uint32_t* row, int32_t count, const SolidColor& color, const uint8_t* coverage);
#endif

// Fills `shape` with the painter into `sink` (whose data the caller made for this fill): builds the
// edges of the shape and the clip shape, bounds the rows and runs them over the worker pool.
// Raises "garbled coordinate values", "out of memory" or a shape's array error and returns false;
// true also when there was nothing to draw.
bool fill_shape(Heap* heap, Value* error, const Painter& painter, Value shape, const CoverageSink& sink);

// Shader fills (shader_fill.cpp): the rectangle [left, right) x [top, bottom), already cut to the
// clip and not empty, and a shape with the gamma table read; each compiles the script's shader first
// ("invalid shader") and raises the errors of the fill. The rectangle fill returns 0 or the raise.
Value shader_fill_rect(Heap* heap, Value* error, const Painter& painter, int32_t left, int32_t top, int32_t right,
                       int32_t bottom, Value program, Value data);
void shader_fill_shape(Heap* heap, Value* error, const Painter& painter, const uint8_t* gamma, Value shape,
                       Value program, Value data);

}  // namespace zel

// The stages of the PNG codec, shared by the decoder, the encoder and their tests: the accepted pixel
// formats with their row conversions, row unfiltering, and the encoder's color type choice and filters.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zel {

// ---- Formats and conversion (png_rows.cpp) ----------------------------------------------------------
// Converts one unfiltered row of `width` samples to premultiplied ARGB; false for a palette index not
// below the palette's size.
using PngConvert = bool (*)(const uint8_t* row, uint32_t* out, uint32_t width, const uint32_t* palette,
                            uint32_t palette_size);

struct PngFormat {
  uint8_t color_type;  // 0 gray, 2 RGB, 3 palette, 4 gray and alpha, 6 RGBA
  uint8_t depth;       // bits per sample
  uint8_t channels;
  PngConvert convert;
};

// The accepted combination of color type and depth, or null. The conversions may read one byte past
// the row's samples.
const PngFormat* find_png_format(uint32_t color_type, uint32_t depth);
// The same formats with the plain scalar conversions that the fast ones must equal.
const PngFormat* find_png_format_scalar(uint32_t color_type, uint32_t depth);

inline uint64_t png_row_bytes(uint32_t width, const PngFormat& f) {
  return (uint64_t{f.depth} * width * f.channels + 7) / 8;
}
// The distance, in bytes, from a byte to the one it is filtered against.
inline unsigned png_filter_bpp(const PngFormat& f) {
  unsigned bytes = f.depth * f.channels / 8u;
  return bytes ? bytes : 1;
}

// x * a / 255, rounded as the pixel format wants it: (x * a * 257 + 255) >> 16.
inline uint32_t premultiply(uint32_t x, uint32_t a) { return (x * a * 257 + 255) >> 16; }

// Paeth's predictor: the one of left, up and upper left nearest to left + up - upper left, ties going
// to left, then up.
inline uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  int p = a + b - c;
  int pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

#if defined(__SSE2__)
// Paeth's predictor on 16-bit lanes (each 0..255): with p = a + b - c, |p - a| = |b - c|,
// |p - b| = |a - c| and |p - c| = |(b - c) + (a - c)|.
inline __m128i paeth_epi16(__m128i a, __m128i b, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c), sum = _mm_add_epi16(bc, ac);
  __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
  __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
  __m128i pc = _mm_max_epi16(sum, _mm_sub_epi16(zero, sum));
  // Left when pa <= pb and pa <= pc; else up when pb <= pc; else upper left.
  __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  __m128i not_b = _mm_cmpgt_epi16(pb, pc);
  __m128i b_or_c = _mm_or_si128(_mm_and_si128(not_b, c), _mm_andnot_si128(not_b, b));
  return _mm_or_si128(_mm_and_si128(not_a, b_or_c), _mm_andnot_si128(not_a, a));
}
#endif

// Undoes filter 0..4 of row[0, size) in place against the row above (`prev`, zero for the first row).
// Both rows must be followed by one more byte that may be read.
void png_unfilter_row(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t size, unsigned bpp);
// The same, one byte at a time: the definition the fast paths are compared with.
void png_unfilter_row_scalar(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t size, unsigned bpp);

}  // namespace zel

// ---- Encoder stages (png_encode.cpp) ----------------------------------------------------------------
namespace zel {

struct PngColorType {
  uint8_t color_type;  // 0 gray, 2 RGB, 4 gray and alpha, 6 RGBA; always 8 bits per sample
  uint8_t channels;
};

// The smallest of the four types that holds every pixel of the rectangle exactly.
PngColorType png_choose_color_type(const uint32_t* pixels, uint32_t width, uint32_t height, size_t stride);

// Color channel x of a pixel with alpha a > 0, taken back out of premultiplication.
inline uint8_t unpremultiply(uint32_t x, uint32_t a) {
  uint32_t v = x * 255 / a;
  return static_cast<uint8_t>(v > 255 ? 255 : v);
}

// The samples of one row of pixels in the given color type.
void png_raw_row(const uint32_t* pixels, uint32_t width, PngColorType type, uint8_t* out);

// Writes the cheapest of the five filterings of row[0, size) against `prev` to out[0, size) and
// returns its filter number. A filtering's cost is the sum of its bytes' magnitudes as signed bytes;
// ties go to the lower number. `scratch` holds 4 x size bytes. The bpp bytes before `row` and before
// `prev` must be readable and zero (they stand for the missing left neighbours of the first pixel).
uint8_t png_filter_row(const uint8_t* row, const uint8_t* prev, size_t size, unsigned bpp, uint8_t* out,
                       uint8_t* scratch);
// The same, one byte at a time and without the padding: the definition the fast path must equal.
uint8_t png_filter_row_scalar(const uint8_t* row, const uint8_t* prev, size_t size, unsigned bpp, uint8_t* out,
                              uint8_t* scratch);

}  // namespace zel

// The decoder's row stages: undoing the five PNG filters, and converting rows of each accepted color
// type and depth to premultiplied ARGB (16-bit samples keep their high byte; gray below 8 bits is
// scaled to 0..255; palette indices must lie inside the palette). The frequent cases (Sub, Average
// and Paeth on 3- and 4-byte pixels, 8-bit RGB and RGBA rows) have fast paths, SSE2 where it helps;
// each has a plain scalar twin that the tests compare with it bit for bit.
#include <cstring>

#include "image/png_internal.h"

namespace zel {

// ---- Unfiltering ------------------------------------------------------------------------------------
void png_unfilter_row_scalar(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t size, unsigned bpp) {
  size_t first = bpp < size ? bpp : size;
  switch (filter) {
    case 1:  // sub
      for (size_t i = bpp; i < size; i++) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
      break;
    case 2:  // up
      for (size_t i = 0; i < size; i++) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
      break;
    case 3:  // average
      for (size_t i = 0; i < first; i++) row[i] = static_cast<uint8_t>(row[i] + (prev[i] >> 1));
      for (size_t i = bpp; i < size; i++) row[i] = static_cast<uint8_t>(row[i] + ((row[i - bpp] + prev[i]) >> 1));
      break;
    case 4:  // Paeth: the left and upper-left bytes of the first pixel are zero, so it predicts `up`
      for (size_t i = 0; i < first; i++) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
      for (size_t i = bpp; i < size; i++)
        row[i] = static_cast<uint8_t>(row[i] + paeth(row[i - bpp], prev[i], prev[i - bpp]));
      break;
    default:  // none
      break;
  }
}

namespace {

#if defined(__SSE2__)
// One pixel of 3 or 4 bytes at a time, in the low lanes of a vector. Pixels are loaded 4 bytes at a
// time (a row of 3-byte pixels has a byte to spare after it) and stored as exactly their bytes, so
// that no load overlaps the store just before it.
inline __m128i load_pixel(const uint8_t* p) {
  int32_t v;
  memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
inline void store_pixel(uint8_t* p, __m128i v, unsigned bpp) {
  int32_t x = _mm_cvtsi128_si32(v);
  if (bpp == 4) {
    memcpy(p, &x, 4);
  } else {
    uint16_t low = static_cast<uint16_t>(x);
    memcpy(p, &low, 2);
    p[2] = static_cast<uint8_t>(x >> 16);
  }
}

// The bytes of the pixel kept: all four, or the first three.
inline __m128i pixel_mask(unsigned bpp) { return _mm_cvtsi32_si128(bpp == 4 ? -1 : 0x00FFFFFF); }

void unfilter_sub_pixels(uint8_t* row, size_t size, unsigned bpp) {
  __m128i mask = pixel_mask(bpp), left = _mm_setzero_si128();
  for (size_t i = 0; i < size; i += bpp) {
    left = _mm_and_si128(_mm_add_epi8(load_pixel(row + i), left), mask);
    store_pixel(row + i, left, bpp);
  }
}

void unfilter_average_pixels(uint8_t* row, const uint8_t* prev, size_t size, unsigned bpp) {
  __m128i mask = pixel_mask(bpp), one = _mm_set1_epi8(1), left = _mm_setzero_si128();
  for (size_t i = 0; i < size; i += bpp) {
    __m128i up = _mm_and_si128(load_pixel(prev + i), mask);
    // floor((left + up) / 2): the rounded-up average less the bit it rounded up by.
    __m128i average = _mm_sub_epi8(_mm_avg_epu8(left, up), _mm_and_si128(_mm_xor_si128(left, up), one));
    left = _mm_and_si128(_mm_add_epi8(load_pixel(row + i), average), mask);
    store_pixel(row + i, left, bpp);
  }
}

void unfilter_paeth_pixels(uint8_t* row, const uint8_t* prev, size_t size, unsigned bpp) {
  const __m128i zero = _mm_setzero_si128(), mask = pixel_mask(bpp);
  const __m128i byte_lanes = _mm_unpacklo_epi8(mask, zero);
  __m128i a = zero, c = zero;  // left and upper left, as 16-bit lanes
  for (size_t i = 0; i < size; i += bpp) {
    __m128i b = _mm_unpacklo_epi8(_mm_and_si128(load_pixel(prev + i), mask), zero);
    __m128i x = _mm_add_epi16(_mm_unpacklo_epi8(load_pixel(row + i), zero), paeth_epi16(a, b, c));
    store_pixel(row + i, _mm_packus_epi16(_mm_and_si128(x, _mm_set1_epi16(0xFF)), zero), bpp);
    a = _mm_and_si128(x, byte_lanes);
    c = b;
  }
}
#endif

// Paeth for any pixel size, one byte at a time but without branches the data can mislead.
void unfilter_paeth_bytes(uint8_t* row, const uint8_t* prev, size_t size, unsigned bpp) {
  size_t first = bpp < size ? bpp : size;
  for (size_t i = 0; i < first; i++) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
  for (size_t i = bpp; i < size; i++) {
    int a = row[i - bpp], b = prev[i], c = prev[i - bpp];
    int pa = b - c, pb = a - c, pc = pa + pb;
    pa = pa < 0 ? -pa : pa;
    pb = pb < 0 ? -pb : pb;
    pc = pc < 0 ? -pc : pc;
    int predicted = pb <= pc ? b : c;
    predicted = pa <= pb && pa <= pc ? a : predicted;
    row[i] = static_cast<uint8_t>(row[i] + predicted);
  }
}

}  // namespace

void png_unfilter_row(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t size, unsigned bpp) {
#if defined(__SSE2__)
  if (filter == 2) {
    size_t i = 0;
    for (; i + 16 <= size; i += 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
      __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_add_epi8(x, up));
    }
    for (; i < size; i++) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
    return;
  }
  if (bpp == 3 || bpp == 4) {
    if (filter == 1) return unfilter_sub_pixels(row, size, bpp);
    if (filter == 3) return unfilter_average_pixels(row, prev, size, bpp);
    if (filter == 4) return unfilter_paeth_pixels(row, prev, size, bpp);
  }
#endif
  if (filter == 4) return unfilter_paeth_bytes(row, prev, size, bpp);
  png_unfilter_row_scalar(filter, row, prev, size, bpp);
}

// ---- Conversion -------------------------------------------------------------------------------------
namespace {

constexpr uint32_t OPAQUE = 0xFF000000u;

inline uint32_t gray_pixel(uint32_t g) { return OPAQUE | g * 0x010101u; }
inline uint32_t rgb_pixel(uint32_t r, uint32_t g, uint32_t b) { return OPAQUE | r << 16 | g << 8 | b; }
inline uint32_t gray_alpha_pixel(uint32_t g, uint32_t a) { return a << 24 | premultiply(g, a) * 0x010101u; }
inline uint32_t rgba_pixel(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  return a << 24 | premultiply(r, a) << 16 | premultiply(g, a) << 8 | premultiply(b, a);
}

// The sample x of a row packed `depth` (1, 2 or 4) bits per sample, most significant bits first.
template <unsigned depth>
inline uint32_t packed_sample(const uint8_t* row, uint32_t x) {
  constexpr unsigned per_byte = 8 / depth;
  unsigned shift = 8 - depth - (x % per_byte) * depth;
  return (row[x / per_byte] >> shift) & ((1u << depth) - 1);
}

template <unsigned depth>
bool convert_gray_packed(const uint8_t* row, uint32_t* out, uint32_t width, const uint32_t*, uint32_t) {
  constexpr uint32_t scale = 255 / ((1u << depth) - 1);
  for (uint32_t x = 0; x < width; x++) out[x] = gray_pixel(packed_sample<depth>(row, x) * scale);
  return true;
}

// `step` is the bytes per sample: 1 for 8-bit rows, 2 for 16-bit rows read by their high bytes.
template <unsigned step>
bool convert_gray(const uint8_t* row, uint32_t* out, uint32_t width, const uint32_t*, uint32_t) {
  for (uint32_t x = 0; x < width; x++) out[x] = gray_pixel(row[x * step]);
  return true;
}

template <unsigned step>
bool convert_rgb(const uint8_t* row, uint32_t* out, uint32_t width, const uint32_t*, uint32_t) {
  for (uint32_t x = 0; x < width; x++, row += 3 * step) out[x] = rgb_pixel(row[0], row[step], row[2 * step]);
  return true;
}

template <unsigned step>
bool convert_gray_alpha(const uint8_t* row, uint32_t* out, uint32_t width, const uint32_t*, uint32_t) {
  for (uint32_t x = 0; x < width; x++, row += 2 * step) out[x] = gray_alpha_pixel(row[0], row[step]);
  return true;
}

template <unsigned step>
bool convert_rgba(const uint8_t* row, uint32_t* out, uint32_t width, const uint32_t*, uint32_t) {
  for (uint32_t x = 0; x < width; x++, row += 4 * step)
    out[x] = rgba_pixel(row[0], row[step], row[2 * step], row[3 * step]);
  return true;
}

template <unsigned depth>
bool convert_palette(const uint8_t* row, uint32_t* out, uint32_t width, const uint32_t* palette, uint32_t size) {
  for (uint32_t x = 0; x < width; x++) {
    uint32_t index = depth == 8 ? row[x] : packed_sample<depth>(row, x);
    if (index >= size) return false;
    out[x] = palette[index];
  }
  return true;
}

// ---- Fast conversions ---------------------------------------------------------------------------
inline uint32_t load_be32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

// Each pixel's three bytes are read as the top of a big-endian word (one byte past the pixel is
// read: rows have a byte to spare after them).
bool convert_rgb8_fast(const uint8_t* row, uint32_t* out, uint32_t width, const uint32_t*, uint32_t) {
  for (uint32_t x = 0; x < width; x++, row += 3) out[x] = OPAQUE | load_be32(row) >> 8;
  return true;
}

bool convert_rgba8_fast(const uint8_t* row, uint32_t* out, uint32_t width, const uint32_t* palette, uint32_t size) {
  uint32_t x = 0;
#if defined(__SSE2__)
  // Four pixels per step in 16-bit lanes. With t = x * a <= 65025, (t * 257 + 255) >> 16 equals
  // (t + 1 + ((t + 1) >> 8)) >> 8, which stays within 16 bits.
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
  const __m128i alpha_lane = _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0);
  for (; x + 4 <= width; x += 4, row += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
    __m128i halves[2] = {_mm_unpacklo_epi8(v, zero), _mm_unpackhi_epi8(v, zero)};
    for (__m128i& h : halves) {
      // R G B A -> B G R A, the order of the words' bytes in memory.
      h = _mm_shufflehi_epi16(_mm_shufflelo_epi16(h, _MM_SHUFFLE(3, 0, 1, 2)), _MM_SHUFFLE(3, 0, 1, 2));
      __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(h, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
      __m128i t = _mm_add_epi16(_mm_mullo_epi16(h, alpha), one);
      __m128i m = _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
      h = _mm_or_si128(_mm_andnot_si128(alpha_lane, m), _mm_and_si128(alpha_lane, h));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(halves[0], halves[1]));
  }
#endif
  return convert_rgba<1>(row, out + x, width - x, palette, size);
}

constexpr PngFormat SCALAR_FORMATS[] = {
    {0, 1, 1, convert_gray_packed<1>}, {0, 2, 1, convert_gray_packed<2>}, {0, 4, 1, convert_gray_packed<4>},
    {0, 8, 1, convert_gray<1>},        {0, 16, 1, convert_gray<2>},       {2, 8, 3, convert_rgb<1>},
    {2, 16, 3, convert_rgb<2>},        {3, 1, 1, convert_palette<1>},     {3, 2, 1, convert_palette<2>},
    {3, 4, 1, convert_palette<4>},     {3, 8, 1, convert_palette<8>},     {4, 8, 2, convert_gray_alpha<1>},
    {4, 16, 2, convert_gray_alpha<2>}, {6, 8, 4, convert_rgba<1>},        {6, 16, 4, convert_rgba<2>},
};

// The same formats with the fast conversions where there are any.
constexpr PngFormat FORMATS[] = {
    {0, 1, 1, convert_gray_packed<1>}, {0, 2, 1, convert_gray_packed<2>}, {0, 4, 1, convert_gray_packed<4>},
    {0, 8, 1, convert_gray<1>},        {0, 16, 1, convert_gray<2>},       {2, 8, 3, convert_rgb8_fast},
    {2, 16, 3, convert_rgb<2>},        {3, 1, 1, convert_palette<1>},     {3, 2, 1, convert_palette<2>},
    {3, 4, 1, convert_palette<4>},     {3, 8, 1, convert_palette<8>},     {4, 8, 2, convert_gray_alpha<1>},
    {4, 16, 2, convert_gray_alpha<2>}, {6, 8, 4, convert_rgba8_fast},     {6, 16, 4, convert_rgba<2>},
};

template <size_t n>
const PngFormat* find_in(const PngFormat (&table)[n], uint32_t color_type, uint32_t depth) {
  for (const PngFormat& f : table)
    if (f.color_type == color_type && f.depth == depth) return &f;
  return nullptr;
}

}  // namespace

const PngFormat* find_png_format(uint32_t color_type, uint32_t depth) { return find_in(FORMATS, color_type, depth); }

const PngFormat* find_png_format_scalar(uint32_t color_type, uint32_t depth) {
  return find_in(SCALAR_FORMATS, color_type, depth);
}

}  // namespace zel

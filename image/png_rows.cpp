// The decoder's row stages: undoing the five PNG filters, and converting rows of each accepted color
// type and depth to premultiplied ARGB (16-bit samples keep their high byte; gray below 8 bits is
// scaled to 0..255; palette indices must lie inside the palette).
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

void png_unfilter_row(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t size, unsigned bpp) {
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

constexpr PngFormat FORMATS[] = {
    {0, 1, 1, convert_gray_packed<1>}, {0, 2, 1, convert_gray_packed<2>}, {0, 4, 1, convert_gray_packed<4>},
    {0, 8, 1, convert_gray<1>},        {0, 16, 1, convert_gray<2>},       {2, 8, 3, convert_rgb<1>},
    {2, 16, 3, convert_rgb<2>},        {3, 1, 1, convert_palette<1>},     {3, 2, 1, convert_palette<2>},
    {3, 4, 1, convert_palette<4>},     {3, 8, 1, convert_palette<8>},     {4, 8, 2, convert_gray_alpha<1>},
    {4, 16, 2, convert_gray_alpha<2>}, {6, 8, 4, convert_rgba<1>},        {6, 16, 4, convert_rgba<2>},
};

}  // namespace

const PngFormat* find_png_format(uint32_t color_type, uint32_t depth) {
  for (const PngFormat& f : FORMATS)
    if (f.color_type == color_type && f.depth == depth) return &f;
  return nullptr;
}

}  // namespace zel

// The color ramp remap over plain pixel memory: red, green and blue of every pixel go through one
// shared 256-entry table or three separate ones; alpha stays. The stored premultiplied words are
// remapped as they are, so a ramp may leave a channel above its alpha.
#include <cstring>

#include "image/filters.h"

namespace zel {

bool make_color_ramps(const uint8_t* table, int32_t length, ColorRamps* ramps) {
  if (length != 256 && length != 768) return false;
  const uint8_t* green = length == 768 ? table + 256 : table;
  const uint8_t* blue = length == 768 ? table + 512 : table;
  memcpy(ramps->red, table, 256);
  memcpy(ramps->green, green, 256);
  memcpy(ramps->blue, blue, 256);
  return true;
}

void remap_color_ramp_rows(PixelRect image, const ColorRamps& ramps, int32_t first_row, int32_t end_row) {
  for (int32_t y = first_row; y < end_row; y++) {
    uint32_t* row = image.pixels + static_cast<ptrdiff_t>(y) * image.stride;
    for (int32_t x = 0; x < image.width; x++) {
      uint32_t p = row[x];
      row[x] = (p & 0xFF000000u) | static_cast<uint32_t>(ramps.red[(p >> 16) & 255]) << 16 |
               static_cast<uint32_t>(ramps.green[(p >> 8) & 255]) << 8 | ramps.blue[p & 255];
    }
  }
}

}  // namespace zel

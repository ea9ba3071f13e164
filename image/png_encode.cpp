// PNG encoding: the color type analysis, unpremultiplied 8-bit rows, the cheapest of the five filters
// per row, and one fixed-code deflate block, laid out as signature, IHDR, one IDAT and IEND.
#include <cstdlib>
#include <cstring>

#include "image/checksums.h"
#include "image/deflate.h"
#include "image/png.h"
#include "image/png_internal.h"

namespace zel {

// ---- Color type -----------------------------------------------------------------------------------
PngColorType png_choose_color_type(const uint32_t* pixels, uint32_t width, uint32_t height, size_t stride) {
  bool opaque = true, gray = true;
  for (uint32_t y = 0; y < height && (opaque || gray); y++) {
    const uint32_t* row = pixels + y * stride;
    uint32_t alpha_and = 0xFFFFFFFFu, gray_or = 0;
    for (uint32_t x = 0; x < width; x++) {
      uint32_t p = row[x];
      alpha_and &= p;
      // Zero when red, green and blue are equal.
      gray_or |= ((p >> 16) ^ (p >> 8)) & 0xFF;
      gray_or |= ((p >> 8) ^ p) & 0xFF;
    }
    opaque = opaque && (alpha_and >> 24) == 0xFF;
    gray = gray && gray_or == 0;
  }
  if (opaque) return gray ? PngColorType{0, 1} : PngColorType{2, 3};
  return gray ? PngColorType{4, 2} : PngColorType{6, 4};
}

// ---- Rows -------------------------------------------------------------------------------------------
void png_raw_row(const uint32_t* pixels, uint32_t width, PngColorType type, uint8_t* out) {
  for (uint32_t x = 0; x < width; x++) {
    uint32_t p = pixels[x], a = p >> 24;
    uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    if (a != 0 && a != 255) {
      r = unpremultiply(r, a);
      g = unpremultiply(g, a);
      b = unpremultiply(b, a);
    }
    switch (type.color_type) {
      case 0:
        *out++ = static_cast<uint8_t>(r);
        break;
      case 2:
        out[0] = static_cast<uint8_t>(r), out[1] = static_cast<uint8_t>(g), out[2] = static_cast<uint8_t>(b);
        out += 3;
        break;
      case 4:
        out[0] = static_cast<uint8_t>(r), out[1] = static_cast<uint8_t>(a);
        out += 2;
        break;
      default:
        out[0] = static_cast<uint8_t>(r), out[1] = static_cast<uint8_t>(g), out[2] = static_cast<uint8_t>(b);
        out[3] = static_cast<uint8_t>(a);
        out += 4;
        break;
    }
  }
}

namespace {

inline uint32_t magnitude(uint8_t byte) {
  int v = static_cast<int8_t>(byte);
  return static_cast<uint32_t>(v < 0 ? -v : v);
}

// Filters 1..4 of row[0, size) into out; returns the cost. For the first pixel's bytes the left and
// upper-left bytes are zero.
uint32_t filter_sub(const uint8_t* row, const uint8_t*, size_t size, unsigned bpp, uint8_t* out) {
  uint32_t cost = 0;
  for (size_t i = 0; i < size; i++) {
    uint8_t v = static_cast<uint8_t>(row[i] - (i >= bpp ? row[i - bpp] : 0));
    out[i] = v;
    cost += magnitude(v);
  }
  return cost;
}

uint32_t filter_up(const uint8_t* row, const uint8_t* prev, size_t size, unsigned, uint8_t* out) {
  uint32_t cost = 0;
  for (size_t i = 0; i < size; i++) {
    uint8_t v = static_cast<uint8_t>(row[i] - prev[i]);
    out[i] = v;
    cost += magnitude(v);
  }
  return cost;
}

uint32_t filter_average(const uint8_t* row, const uint8_t* prev, size_t size, unsigned bpp, uint8_t* out) {
  uint32_t cost = 0;
  for (size_t i = 0; i < size; i++) {
    uint32_t left = i >= bpp ? row[i - bpp] : 0;
    uint8_t v = static_cast<uint8_t>(row[i] - ((left + prev[i]) >> 1));
    out[i] = v;
    cost += magnitude(v);
  }
  return cost;
}

uint32_t filter_paeth(const uint8_t* row, const uint8_t* prev, size_t size, unsigned bpp, uint8_t* out) {
  uint32_t cost = 0;
  for (size_t i = 0; i < size; i++) {
    uint8_t left = i >= bpp ? row[i - bpp] : 0, upper_left = i >= bpp ? prev[i - bpp] : 0;
    uint8_t v = static_cast<uint8_t>(row[i] - paeth(left, prev[i], upper_left));
    out[i] = v;
    cost += magnitude(v);
  }
  return cost;
}

using FilterFunction = uint32_t (*)(const uint8_t*, const uint8_t*, size_t, unsigned, uint8_t*);
constexpr FilterFunction FILTERS[4] = {filter_sub, filter_up, filter_average, filter_paeth};

}  // namespace

uint8_t png_filter_row(const uint8_t* row, const uint8_t* prev, size_t size, unsigned bpp, uint8_t* out,
                       uint8_t* scratch) {
  uint64_t best_cost = 0;
  for (size_t i = 0; i < size; i++) best_cost += magnitude(row[i]);
  const uint8_t* best = row;
  uint8_t best_filter = 0;
  for (uint8_t f = 1; f <= 4; f++) {
    uint8_t* candidate = scratch + (f - 1) * size;
    uint64_t cost = FILTERS[f - 1](row, prev, size, bpp, candidate);
    if (cost < best_cost) {
      best_cost = cost;
      best = candidate;
      best_filter = f;
    }
  }
  memcpy(out, best, size);
  return best_filter;
}

namespace {

// ---- File layout ------------------------------------------------------------------------------------
constexpr uint8_t SIGNATURE[8] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr uint8_t ZLIB_HEADER[2] = {0x78, 0x5E};
constexpr size_t INITIAL_OUTPUT = 4096;

void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24), p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8), p[3] = static_cast<uint8_t>(v);
}

bool append_be32(ByteBuffer* b, uint32_t v) {
  uint8_t bytes[4];
  store_be32(bytes, v);
  return byte_buffer_append(b, bytes, 4);
}

// Appends the CRC-32 of the chunk type and data that start at `chunk_type` (an offset in the buffer).
bool append_chunk_crc(ByteBuffer* b, size_t chunk_type) {
  return append_be32(b, crc32_update(0, b->data + chunk_type, b->size - chunk_type));
}

// The filtered image: each row's filter number and bytes; null without memory.
uint8_t* filter_image(const uint32_t* pixels, uint32_t width, uint32_t height, size_t stride, PngColorType type,
                      size_t* size) {
  size_t row_bytes = size_t{width} * type.channels, line = row_bytes + 1;
  uint8_t* filtered = static_cast<uint8_t*>(malloc(line * height));
  uint8_t* rows = static_cast<uint8_t*>(calloc(6, row_bytes));  // previous, current, 4 candidates
  if (!filtered || !rows) {
    free(filtered);
    free(rows);
    return nullptr;
  }
  uint8_t *prev = rows, *current = rows + row_bytes;
  for (uint32_t y = 0; y < height; y++) {
    png_raw_row(pixels + y * stride, width, type, current);
    uint8_t* out = filtered + y * line;
    out[0] = png_filter_row(current, prev, row_bytes, type.channels, out + 1, rows + 2 * row_bytes);
    uint8_t* t = prev;
    prev = current;
    current = t;
  }
  free(rows);
  *size = line * height;
  return filtered;
}

bool write_file(ByteBuffer* b, uint32_t width, uint32_t height, PngColorType type, const uint8_t* filtered,
                size_t filtered_size) {
  uint8_t header[8 + 8 + 13];
  memcpy(header, SIGNATURE, 8);
  store_be32(header + 8, 13);
  memcpy(header + 12, "IHDR", 4);
  store_be32(header + 16, width);
  store_be32(header + 20, height);
  header[24] = 8;
  header[25] = type.color_type;
  header[26] = header[27] = header[28] = 0;
  if (!byte_buffer_append(b, header, sizeof header) || !append_chunk_crc(b, 12)) return false;
  size_t idat_length = b->size;
  if (!byte_buffer_append(b, "\0\0\0\0IDAT", 8) || !byte_buffer_append(b, ZLIB_HEADER, 2) ||
      !deflate_fixed(filtered, filtered_size, b) || !append_be32(b, adler32_update(1, filtered, filtered_size)))
    return false;
  store_be32(b->data + idat_length, static_cast<uint32_t>(b->size - idat_length - 8));
  return append_chunk_crc(b, idat_length + 4) && byte_buffer_append(b, "\0\0\0\0IEND", 8) &&
         append_chunk_crc(b, b->size - 4);
}

}  // namespace

uint8_t* png_encode(const uint32_t* pixels, int32_t width, int32_t height, int32_t stride, size_t* size) {
  if (width < 1 || height < 1 || stride < width) return nullptr;
  uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  PngColorType type = png_choose_color_type(pixels, w, h, static_cast<size_t>(stride));
  size_t filtered_size;
  uint8_t* filtered = filter_image(pixels, w, h, static_cast<size_t>(stride), type, &filtered_size);
  if (!filtered) return nullptr;
  ByteBuffer b;
  bool ok = byte_buffer_init(&b, INITIAL_OUTPUT, PNG_MAX_FILE_SIZE) &&
            write_file(&b, w, h, type, filtered, filtered_size);
  free(filtered);
  if (!ok) {
    free(b.data);
    return nullptr;
  }
  *size = b.size;
  return b.data;
}

}  // namespace zel

// PNG decoding and encoding on plain memory. The decoder accepts non-interlaced images of every
// standard depth and color type and gives tight rows of `premultiplied ARGB` words; the encoder writes
// 8-bit gray, gray and alpha, RGB or RGBA, whichever holds the image exactly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {

enum PngDecodeResult : int32_t {
  PNG_DECODED = 0,
  PNG_UNREADABLE = 1,  // not a PNG this decoder reads, damaged, or out of memory while decoding
  PNG_TOO_BIG = 2,     // well-formed, but its pixels would not fit in one shared array
};

struct DecodedPng {
  uint32_t* pixels;  // width x height words, row y at word y x width; malloc'd, the caller frees it
  int32_t width;     // 1 .. 32768
  int32_t height;    // 1 .. 32768
};

// The most bytes of pixels an image can have: the largest shared array.
constexpr uint64_t PNG_MAX_PIXEL_BYTES = 0x7FFFFFFF;

// Decodes a PNG file. On PNG_DECODED *out holds the new pixels; otherwise nothing is left allocated.
PngDecodeResult png_decode(const uint8_t* bytes, size_t size, DecodedPng* out);

// The largest file the encoder writes; a bigger one counts as running out of memory.
constexpr size_t PNG_MAX_FILE_SIZE = 0x1FFFFFFF;

// Encodes the width x height pixels whose row y starts at word y x stride. Returns the malloc'd file
// (the caller frees it) and its size, or null when memory runs out or the file would be too big.
uint8_t* png_encode(const uint32_t* pixels, int32_t width, int32_t height, int32_t stride, size_t* size);

}  // namespace zel

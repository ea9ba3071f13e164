// Fuzz target for the PNG decoder: any bytes go through png_decode, once as they are and once with
// every chunk's CRC and the stream's Adler-32 made right, so that mutations reach the stages behind
// the checksums (inflate's end, unfiltering, conversion). What decodes must be valid
// premultiplied ARGB (no channel above its alpha), and must encode and decode again to an image of
// the same size whose opaque pixels are unchanged (checked for images of up to a million pixels, to
// keep runs fast). Anything else must be a clean rejection.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "image/checksums.h"
#include "image/inflate.h"
#include "image/png.h"

namespace {

bool premultiplied(uint32_t p) {
  uint32_t a = p >> 24;
  return ((p >> 16) & 0xFF) <= a && ((p >> 8) & 0xFF) <= a && (p & 0xFF) <= a;
}

void check_round_trip(const zel::DecodedPng& png) {
  size_t count = size_t(png.width) * size_t(png.height);
  for (size_t i = 0; i < count; i++)
    if (!premultiplied(png.pixels[i])) abort();
  size_t size = 0;
  uint8_t* file = zel::png_encode(png.pixels, png.width, png.height, png.width, &size);
  if (!file) abort();
  zel::DecodedPng again{};
  if (zel::png_decode(file, size, &again) != zel::PNG_DECODED) abort();
  if (again.width != png.width || again.height != png.height) abort();
  for (size_t i = 0; i < count; i++)
    if (png.pixels[i] >> 24 == 0xFF && again.pixels[i] != png.pixels[i]) abort();
  free(again.pixels);
  free(file);
}

uint32_t load_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24), p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8), p[3] = static_cast<uint8_t>(v);
}

// The input with the Adler-32 of whatever the IDAT data inflates to written over its last four bytes,
// and then every chunk's CRC recomputed.
std::vector<uint8_t> with_checksums_fixed(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file(data, data + size);
  struct Chunk {
    size_t pos;
    uint32_t length;
  };
  std::vector<Chunk> chunks;
  std::vector<size_t> idat_offsets;  // file offset of each byte of the IDAT data
  for (size_t pos = 8; pos + 12 <= size;) {
    uint32_t length = load_be32(&file[pos]);
    if (length > size - pos - 12) break;
    chunks.push_back({pos, length});
    if (load_be32(&file[pos + 4]) == 0x49444154u)  // IDAT
      for (uint32_t i = 0; i < length; i++) idat_offsets.push_back(pos + 8 + i);
    pos += 12 + size_t{length};
  }
  if (idat_offsets.size() > 6) {
    std::vector<uint8_t> idat;
    for (size_t offset : idat_offsets) idat.push_back(file[offset]);
    uint8_t* out = nullptr;
    size_t produced = 0;
    if (zel::inflate_raw(idat.data() + 2, idat.size() - 6, 1 << 24, 4096, &out, &produced)) {
      uint8_t adler[4];
      store_be32(adler, zel::adler32_update(1, out, produced));
      for (int i = 0; i < 4; i++) file[idat_offsets[idat_offsets.size() - 4 + i]] = adler[i];
      free(out);
    }
  }
  for (const Chunk& c : chunks)
    store_be32(&file[c.pos + 8 + c.length], zel::crc32_update(0, &file[c.pos + 4], c.length + 4));
  return file;
}

void decode_and_check(const uint8_t* data, size_t size) {
  zel::DecodedPng png{};
  zel::PngDecodeResult result = zel::png_decode(data, size, &png);
  if (result == zel::PNG_DECODED) {
    if (int64_t{png.width} * png.height <= 1 << 20) check_round_trip(png);
    free(png.pixels);
  } else if (result != zel::PNG_UNREADABLE && result != zel::PNG_TOO_BIG) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A deflate byte expands to at most 1032 bytes, 8 pixels each at 1 bit: 8 KiB bound the decoder's
  // memory near 300 MiB.
  if (size > 1 << 13) return 0;
  decode_and_check(data, size);
  std::vector<uint8_t> fixed = with_checksums_fixed(data, size);
  decode_and_check(fixed.data(), fixed.size());
  return 0;
}

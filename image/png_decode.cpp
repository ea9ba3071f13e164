// PNG decoding, by stage: the chunk walk (signature, CRCs, IHDR, PLTE, IDAT, IEND), decompressing the
// gathered IDAT data, then undoing the row filters and converting each row to premultiplied ARGB, in
// place in the inflated data's buffer, which becomes the pixels.
// Every failure frees what the decoder holds and gives PNG_UNREADABLE.
#include <cstdlib>
#include <cstring>

#include "image/checksums.h"
#include "image/codec_memory.h"
#include "image/inflate.h"
#include "image/png.h"
#include "image/png_internal.h"

namespace zel {

namespace {

// ---- Chunks ---------------------------------------------------------------------------------------
constexpr uint8_t SIGNATURE[8] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr uint32_t MAX_CHUNK_LENGTH = 0x40000000;
constexpr uint32_t MAX_DIMENSION = 32768;

constexpr uint32_t chunk_type(const char (&name)[5]) {
  return static_cast<uint32_t>(name[0]) << 24 | static_cast<uint32_t>(name[1]) << 16 |
         static_cast<uint32_t>(name[2]) << 8 | static_cast<uint32_t>(name[3]);
}
constexpr uint32_t IHDR = chunk_type("IHDR");
constexpr uint32_t PLTE = chunk_type("PLTE");
constexpr uint32_t IDAT = chunk_type("IDAT");
constexpr uint32_t IEND = chunk_type("IEND");

uint32_t load_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

struct PngHeader {
  uint32_t width;
  uint32_t height;
  uint32_t depth;
  uint32_t color_type;
  const PngFormat* format;
};

// What the chunk walk gathers. The IDAT data stays in the input: `idat` lists the data of each
// non-empty IDAT chunk in order, and inflating reads them as one stream.
struct Chunks {
  PngHeader header;
  uint32_t palette[256];  // opaque premultiplied ARGB
  uint32_t palette_size;
  InputSegment* idat;  // malloc'd, `idat_capacity` entries
  size_t idat_count;
  size_t idat_capacity;
};

bool read_header(const uint8_t* data, PngHeader* h) {
  h->width = load_be32(data);
  h->height = load_be32(data + 4);
  h->depth = data[8];
  h->color_type = data[9];
  // Compression, filter and interlace methods must all be 0.
  if (data[10] || data[11] || data[12]) return false;
  if (h->width < 1 || h->width > MAX_DIMENSION || h->height < 1 || h->height > MAX_DIMENSION) return false;
  h->format = find_png_format(h->color_type, h->depth);
  return h->format != nullptr;
}

bool read_palette(const uint8_t* data, uint32_t length, Chunks* c) {
  if (length < 3 || length > 768 || length % 3 != 0) return false;
  uint32_t entries = length / 3;
  if (c->palette_size + entries > 256) return false;
  for (uint32_t i = 0; i < entries; i++, data += 3)
    c->palette[c->palette_size++] = 0xFF000000u | static_cast<uint32_t>(data[0]) << 16 | data[1] << 8 | data[2];
  return true;
}

bool gather_idat(const uint8_t* data, uint32_t length, Chunks* c) {
  if (c->header.color_type == 3 && c->palette_size == 0) return false;
  if (length == 0) return true;
  if (c->idat_count == c->idat_capacity) {
    size_t capacity = c->idat_capacity ? 2 * c->idat_capacity : 16;
    InputSegment* grown = static_cast<InputSegment*>(codec_realloc(c->idat, capacity * sizeof(InputSegment)));
    if (!grown) return false;
    c->idat = grown;
    c->idat_capacity = capacity;
  }
  c->idat[c->idat_count++] = InputSegment{data, length};
  return true;
}

// Walks every chunk from the signature to IEND, which must end the input.
bool read_chunks(const uint8_t* bytes, size_t size, Chunks* c) {
  if (size < 16 || memcmp(bytes, SIGNATURE, 8) != 0) return false;
  size_t pos = 8;
  for (bool first = true;; first = false) {
    // Here at least 8 bytes remain: the length and the type.
    uint32_t length = load_be32(bytes + pos), type = load_be32(bytes + pos + 4);
    if (length > MAX_CHUNK_LENGTH || size - pos < uint64_t{length} + 12) return false;
    const uint8_t* data = bytes + pos + 8;
    if (crc32_update(0, bytes + pos + 4, length + 4) != load_be32(data + length)) return false;
    pos += uint64_t{length} + 12;
    if (first != (type == IHDR)) return false;
    bool ok;
    if (type == IHDR) {
      ok = length == 13 && read_header(data, &c->header);
    } else if (type == PLTE) {
      ok = read_palette(data, length, c);
    } else if (type == IDAT) {
      ok = gather_idat(data, length, c);
    } else if (type == IEND) {
      return length == 0 && pos == size;
    } else {
      ok = (type & 0x20000000u) != 0;  // ancillary (lower-case first letter): skipped
    }
    if (!ok || size - pos < 8) return false;
  }
}

// ---- Rows -------------------------------------------------------------------------------------------
// The pixels take over the inflated data's buffer. When the rows are shorter than the pixels they
// become, the buffer first grows to the pixels' size and the rows move to its end. Then each row is
// unfiltered against the one before it, and that one is converted to pixels, front to back:
//  - converting row y writes pixels [4wy, 4w(y + 1)), which ends before row y + 1 starts (a row
//    takes at least as many bytes from the start of the buffer as its pixels do, counting the rows
//    moved to the end), so the unfiltered row y + 1 survives until it is converted in turn;
//  - within a row, pixels are written no faster than the row is read, so no pixel overwrites samples
//    still to be read;
//  - every row is followed by a byte that may be read: the next row's filter byte or the buffer's
//    spare bytes; the zero row above the first has a spare byte of its own.
bool decode_rows(uint8_t* buffer, size_t base, const Chunks* c) {
  const PngHeader& h = c->header;
  const PngFormat& f = *h.format;
  size_t row_bytes = static_cast<size_t>(png_row_bytes(h.width, f)), line = row_bytes + 1;
  unsigned bpp = png_filter_bpp(f);
  uint8_t* zero_row = static_cast<uint8_t*>(codec_calloc(row_bytes + 1, 1));
  if (!zero_row) return false;
  uint8_t* rows = buffer + base;
  uint32_t* pixels = reinterpret_cast<uint32_t*>(buffer);
  bool ok = rows[0] <= 4;
  if (ok) png_unfilter_row(rows[0], rows + 1, zero_row, row_bytes, bpp);
  for (uint32_t y = 0; y < h.height && ok; y++) {
    uint8_t* row = rows + y * line + 1;
    if (y + 1 < h.height) {
      uint8_t* next = row + row_bytes;
      ok = next[0] <= 4;
      if (!ok) break;
      png_unfilter_row(next[0], next + 1, row, row_bytes, bpp);
    }
    ok = f.convert(row, pixels + size_t{y} * h.width, h.width, c->palette, c->palette_size);
  }
  free(zero_row);
  return ok;
}

PngDecodeResult decode(const uint8_t* bytes, size_t size, Chunks* c, DecodedPng* out) {
  if (!read_chunks(bytes, size, c)) return PNG_UNREADABLE;
  const PngHeader& h = c->header;
  uint64_t pixel_bytes = uint64_t{h.width} * h.height * 4;
  if (pixel_bytes > PNG_MAX_PIXEL_BYTES) return PNG_TOO_BIG;
  uint64_t raw_bytes = uint64_t{h.height} * (png_row_bytes(h.width, *h.format) + 1);
  uint8_t* buffer;
  if (!zlib_decompress_segments(c->idat, c->idat_count, raw_bytes, &buffer)) return PNG_UNREADABLE;
  size_t base = 0;
  if (raw_bytes < pixel_bytes) {
    uint8_t* grown = static_cast<uint8_t*>(codec_realloc(buffer, pixel_bytes + INFLATE_SPARE_BYTES));
    if (!grown) {
      free(buffer);
      return PNG_UNREADABLE;
    }
    buffer = grown;
    base = pixel_bytes - raw_bytes;
    memmove(buffer + base, buffer, raw_bytes);
  }
  if (!decode_rows(buffer, base, c)) {
    free(buffer);
    return PNG_UNREADABLE;
  }
  // Give back what the rows took beyond the pixels (a failed shrink keeps the larger block).
  if (raw_bytes > pixel_bytes)
    if (uint8_t* shrunk = static_cast<uint8_t*>(codec_realloc(buffer, pixel_bytes))) buffer = shrunk;
  *out = DecodedPng{reinterpret_cast<uint32_t*>(buffer), static_cast<int32_t>(h.width), static_cast<int32_t>(h.height)};
  return PNG_DECODED;
}

}  // namespace

PngDecodeResult png_decode(const uint8_t* bytes, size_t size, DecodedPng* out) {
  Chunks* c = static_cast<Chunks*>(codec_calloc(1, sizeof(Chunks)));
  if (!c) return PNG_UNREADABLE;
  PngDecodeResult result = decode(bytes, size, c, out);
  free(c->idat);
  free(c);
  return result;
}

}  // namespace zel

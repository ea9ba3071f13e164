// PNG decoding, by stage: the chunk walk (signature, CRCs, IHDR, PLTE, IDAT, IEND), decompressing the
// gathered IDAT data, undoing the row filters in place, and converting each row to premultiplied ARGB.
// Every failure frees what the decoder holds and gives PNG_UNREADABLE.
#include <cstdlib>
#include <cstring>

#include "image/checksums.h"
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

// What the chunk walk gathers. The IDAT data is read in place while there is one IDAT chunk and is
// copied into `idat_buffer` (of at most the input's size) from the second one on.
struct Chunks {
  PngHeader header;
  uint32_t palette[256];  // opaque premultiplied ARGB
  uint32_t palette_size;
  const uint8_t* idat;
  size_t idat_size;
  uint8_t* idat_buffer;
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

bool gather_idat(const uint8_t* data, uint32_t length, size_t input_size, Chunks* c) {
  if (c->header.color_type == 3 && c->palette_size == 0) return false;
  if (!c->idat) {
    c->idat = data;
    c->idat_size = length;
    return true;
  }
  if (!c->idat_buffer) {
    // All IDAT data lies inside the input, so the input's size bounds it.
    c->idat_buffer = static_cast<uint8_t*>(malloc(input_size));
    if (!c->idat_buffer) return false;
    memcpy(c->idat_buffer, c->idat, c->idat_size);
    c->idat = c->idat_buffer;
  }
  memcpy(c->idat_buffer + c->idat_size, data, length);
  c->idat_size += length;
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
      ok = gather_idat(data, length, size, c);
    } else if (type == IEND) {
      return length == 0 && pos == size;
    } else {
      ok = (type & 0x20000000u) != 0;  // ancillary (lower-case first letter): skipped
    }
    if (!ok || size - pos < 8) return false;
  }
}

// ---- Rows -------------------------------------------------------------------------------------------
// Undoes the filters in place, row by row, and converts each row into the pixels.
bool decode_rows(uint8_t* raw, const Chunks* c, uint32_t* pixels) {
  const PngHeader& h = c->header;
  const PngFormat& f = *h.format;
  size_t row_bytes = static_cast<size_t>(png_row_bytes(h.width, f));
  unsigned bpp = png_filter_bpp(f);
  // Rows are followed by the next row's filter byte or by the inflated data's spare bytes; the zero
  // row gets a spare byte of its own (the row stages may read one byte past a row).
  uint8_t* zero_row = static_cast<uint8_t*>(calloc(row_bytes + 1, 1));
  if (!zero_row) return false;
  const uint8_t* prev = zero_row;
  bool ok = true;
  for (uint32_t y = 0; y < h.height && ok; y++) {
    uint8_t* line = raw + y * (row_bytes + 1);
    uint8_t* row = line + 1;
    if (line[0] > 4) {
      ok = false;
      break;
    }
    png_unfilter_row(line[0], row, prev, row_bytes, bpp);
    ok = f.convert(row, pixels + size_t{y} * h.width, h.width, c->palette, c->palette_size);
    prev = row;
  }
  free(zero_row);
  return ok;
}

PngDecodeResult decode(const uint8_t* bytes, size_t size, Chunks* c, DecodedPng* out) {
  if (!read_chunks(bytes, size, c)) return PNG_UNREADABLE;
  const PngHeader& h = c->header;
  uint64_t pixel_count = uint64_t{h.width} * h.height;
  if (pixel_count * 4 > PNG_MAX_PIXEL_BYTES) return PNG_TOO_BIG;
  uint64_t expected = uint64_t{h.height} * (png_row_bytes(h.width, *h.format) + 1);
  uint8_t* raw;
  if (!zlib_decompress(c->idat, c->idat_size, expected, &raw)) return PNG_UNREADABLE;
  uint32_t* pixels = static_cast<uint32_t*>(malloc(pixel_count * 4));
  if (!pixels || !decode_rows(raw, c, pixels)) {
    free(raw);
    free(pixels);
    return PNG_UNREADABLE;
  }
  free(raw);
  *out = DecodedPng{pixels, static_cast<int32_t>(h.width), static_cast<int32_t>(h.height)};
  return PNG_DECODED;
}

}  // namespace

PngDecodeResult png_decode(const uint8_t* bytes, size_t size, DecodedPng* out) {
  Chunks* c = static_cast<Chunks*>(calloc(1, sizeof(Chunks)));
  if (!c) return PNG_UNREADABLE;
  PngDecodeResult result = decode(bytes, size, c, out);
  free(c->idat_buffer);
  free(c);
  return result;
}

}  // namespace zel

// Hand-made PNG files for the decoder tests: chunks with their CRCs (computed by zlib), an IHDR from
// its fields, and image data compressed by zlib from rows given with their filter bytes.
#pragma once

#include <string>
#include <vector>

#include "tests/png/oracle.h"

namespace zel::builder {

using oracle::Bytes;

inline void put_be32(Bytes& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

struct Chunk {
  std::string type;
  Bytes data;
  bool bad_crc = false;
};

inline Bytes chunk_bytes(const Chunk& c) {
  Bytes b;
  put_be32(b, static_cast<uint32_t>(c.data.size()));
  Bytes body(c.type.begin(), c.type.end());
  body.insert(body.end(), c.data.begin(), c.data.end());
  b.insert(b.end(), body.begin(), body.end());
  uint32_t crc = static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
  put_be32(b, crc ^ (c.bad_crc ? 1u : 0u));
  return b;
}

inline Bytes signature() { return {137, 80, 78, 71, 13, 10, 26, 10}; }

inline Bytes file(const std::vector<Chunk>& chunks) {
  Bytes b = signature();
  for (const Chunk& c : chunks) {
    Bytes cb = chunk_bytes(c);
    b.insert(b.end(), cb.begin(), cb.end());
  }
  return b;
}

inline Chunk ihdr(uint32_t width, uint32_t height, int depth, int color_type, int interlace = 0, int compression = 0,
                  int filter = 0) {
  Bytes d;
  put_be32(d, width);
  put_be32(d, height);
  d.push_back(static_cast<uint8_t>(depth));
  d.push_back(static_cast<uint8_t>(color_type));
  d.push_back(static_cast<uint8_t>(compression));
  d.push_back(static_cast<uint8_t>(filter));
  d.push_back(static_cast<uint8_t>(interlace));
  return {"IHDR", d};
}

inline Chunk idat(const Bytes& filtered_rows, int level = 6) {
  return {"IDAT", oracle::zlib_compress(filtered_rows, level)};
}
inline Chunk iend() { return {"IEND", {}}; }

// A palette of `entries` colors, entry i being (i, 255 - i, i / 2).
inline Chunk plte(int entries) {
  Bytes d;
  for (int i = 0; i < entries; i++) {
    d.push_back(static_cast<uint8_t>(i));
    d.push_back(static_cast<uint8_t>(255 - i));
    d.push_back(static_cast<uint8_t>(i / 2));
  }
  return {"PLTE", d};
}

// The usual file: IHDR, the given chunks between, IDAT of the rows, IEND.
inline Bytes simple(uint32_t width, uint32_t height, int depth, int color_type, const Bytes& filtered_rows,
                    const std::vector<Chunk>& before_idat = {}) {
  std::vector<Chunk> chunks = {ihdr(width, height, depth, color_type)};
  chunks.insert(chunks.end(), before_idat.begin(), before_idat.end());
  chunks.push_back(idat(filtered_rows));
  chunks.push_back(iend());
  return file(chunks);
}

}  // namespace zel::builder

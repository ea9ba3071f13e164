// CRC-32 by eight table lookups per eight bytes (the tables are made at compile time), and Adler-32
// summing sixteen bytes per step and reducing modulo 65521 once per 4096 bytes, before the sums can
// overflow 32 bits.
#include "image/checksums.h"

#include <array>
#include <cstring>

namespace zel {

namespace {

using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

// tables[0] is the byte-at-a-time table; tables[k][b] is the CRC of byte b followed by k zero bytes.
constexpr CrcTables make_crc_tables() {
  CrcTables t{};
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  for (uint32_t n = 0; n < 256; n++)
    for (int k = 1; k < 8; k++) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  return t;
}

constexpr CrcTables crc_tables = make_crc_tables();

uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

constexpr uint32_t ADLER_MOD = 65521;
// Bytes summed between reductions: s2 stays below 2^32 for far longer (5552 bytes), so this is safe.
constexpr size_t ADLER_BLOCK = 4096;

}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t size) {
  const CrcTables& t = crc_tables;
  uint32_t c = ~crc;
  for (; size >= 8; data += 8, size -= 8) {
    uint32_t lo = load_le32(data) ^ c;
    uint32_t hi = load_le32(data + 4);
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  for (; size > 0; data++, size--) c = t[0][(c ^ *data) & 0xFF] ^ (c >> 8);
  return ~c;
}

uint32_t adler32_update(uint32_t adler, const uint8_t* data, size_t size) {
  uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
  while (size > 0) {
    size_t block = size < ADLER_BLOCK ? size : ADLER_BLOCK;
    size -= block;
    for (; block >= 16; block -= 16, data += 16) {
      // s2 gains 16 * s1 plus the byte sums weighted 16, 15, ..., 1.
      uint32_t weighted = 0, plain = 0;
      for (int i = 0; i < 16; i++) {
        plain += data[i];
        weighted += static_cast<uint32_t>(16 - i) * data[i];
      }
      s2 += 16 * s1 + weighted;
      s1 += plain;
    }
    for (; block > 0; block--, data++) {
      s1 += *data;
      s2 += s1;
    }
    s1 %= ADLER_MOD;
    s2 %= ADLER_MOD;
  }
  return s2 << 16 | s1;
}

}  // namespace zel

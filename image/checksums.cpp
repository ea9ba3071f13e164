// CRC-32 by eight table lookups per eight bytes (the tables are made at compile time), and Adler-32
// summing sixteen bytes per step (with SSE2 where there is SSE2) and reducing modulo 65521 once per
// 4096 bytes, before the sums can overflow 32 bits. The scalar Adler-32 stays as the definition.
#include "image/checksums.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
        t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  for (; size > 0; data++, size--) c = t[0][(c ^ *data) & 0xFF] ^ (c >> 8);
  return ~c;
}

uint32_t adler32_update_scalar(uint32_t adler, const uint8_t* data, size_t size) {
  uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
  while (size > 0) {
    size_t block = size < ADLER_BLOCK ? size : ADLER_BLOCK;
    size -= block;
    for (; block > 0; block--, data++) {
      s1 += *data;
      s2 += s1;
    }
    s1 %= ADLER_MOD;
    s2 %= ADLER_MOD;
  }
  return s2 << 16 | s1;
}

uint32_t adler32_update(uint32_t adler, const uint8_t* data, size_t size) {
#if defined(__SSE2__)
  uint64_t s1 = adler & 0xFFFF, s2 = adler >> 16;
  const __m128i zero = _mm_setzero_si128();
  const __m128i weights_low = _mm_set_epi16(9, 10, 11, 12, 13, 14, 15, 16);
  const __m128i weights_high = _mm_set_epi16(1, 2, 3, 4, 5, 6, 7, 8);
  while (size >= 16) {
    size_t chunks = (size < ADLER_BLOCK ? size : ADLER_BLOCK) / 16;
    size -= chunks * 16;
    // Per 16-byte chunk k: s2 gains 16 x (s1 before it) plus its bytes weighted 16, 15, ..., 1. The
    // sums of the chunks before each one add up in `before`.
    __m128i sums = zero, before = zero, weighted = zero;
    for (size_t k = 0; k < chunks; k++, data += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
      before = _mm_add_epi32(before, sums);
      sums = _mm_add_epi32(sums, _mm_sad_epu8(v, zero));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weights_low));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weights_high));
    }
    uint32_t lanes[3][4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes[0]), sums);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes[1]), before);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes[2]), weighted);
    uint64_t sum = uint64_t{lanes[0][0]} + lanes[0][2], prior = uint64_t{lanes[1][0]} + lanes[1][2];
    uint64_t weight = uint64_t{lanes[2][0]} + lanes[2][1] + lanes[2][2] + lanes[2][3];
    s2 = (s2 + 16 * chunks * s1 + 16 * prior + weight) % ADLER_MOD;
    s1 = (s1 + sum) % ADLER_MOD;
  }
  return adler32_update_scalar(static_cast<uint32_t>(s2 << 16 | s1), data, size);
#else
  return adler32_update_scalar(adler, data, size);
#endif
}

}  // namespace zel

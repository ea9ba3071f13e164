// CRC-32 by eight table lookups per eight bytes (the tables are made at compile time), and Adler-32
// summing sixteen bytes per step (with SSE2 where there is SSE2) and reducing modulo 65521 once per
// 4096 bytes, before the sums can overflow 32 bits. The scalar Adler-32 stays as the definition.
#include "image/checksums.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define ZEL_CRC_FOLDING 1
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

// The table-driven CRC on the running register `c` (not complemented).
uint32_t crc32_tables(uint32_t c, const uint8_t* data, size_t size) {
  const CrcTables& t = crc_tables;
  for (; size >= 8; data += 8, size -= 8) {
    uint32_t lo = load_le32(data) ^ c;
    uint32_t hi = load_le32(data + 4);
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
        t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  for (; size > 0; data++, size--) c = t[0][(c ^ *data) & 0xFF] ^ (c >> 8);
  return c;
}

#if defined(ZEL_CRC_FOLDING)
// CRC-32 by carry-less multiplication on processors that have it: 64 bytes are folded into four
// 128-bit lanes at a time, the lanes into one, and that one reduced to 32 bits (Barrett). `c` is the
// running register (not complemented); size is a multiple of 16 and at least 64.
// Lane a carried 128 bits further on, into lane b.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold_lane(__m128i a, __m128i b, __m128i k) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00)), b);
}

__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_fold(uint32_t c, const uint8_t* data, size_t size) {
  const __m128i k1k2 = _mm_set_epi64x(0x01C6E41596, 0x0154442BD4);
  const __m128i k3k4 = _mm_set_epi64x(0x00CCAA009E, 0x01751997D0);
  const __m128i k5k0 = _mm_set_epi64x(0, 0x0163CD6124);
  const __m128i poly = _mm_set_epi64x(0x01F7011641, 0x01DB710641);
  auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  __m128i x1 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int32_t>(c)));
  __m128i x2 = load(data + 16), x3 = load(data + 32), x4 = load(data + 48);
  data += 64;
  size -= 64;
  for (; size >= 64; data += 64, size -= 64) {
    __m128i x5 = _mm_clmulepi64_si128(x1, k1k2, 0x00), x6 = _mm_clmulepi64_si128(x2, k1k2, 0x00);
    __m128i x7 = _mm_clmulepi64_si128(x3, k1k2, 0x00), x8 = _mm_clmulepi64_si128(x4, k1k2, 0x00);
    x1 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x1, k1k2, 0x11), x5), load(data));
    x2 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x2, k1k2, 0x11), x6), load(data + 16));
    x3 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x3, k1k2, 0x11), x7), load(data + 32));
    x4 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x4, k1k2, 0x11), x8), load(data + 48));
  }
  x1 = fold_lane(fold_lane(fold_lane(x1, x2, k3k4), x3, k3k4), x4, k3k4);
  for (; size >= 16; data += 16, size -= 16) x1 = fold_lane(x1, load(data), k3k4);
  // 128 bits to 64, then Barrett reduction to 32.
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
  __m128i x2b = _mm_clmulepi64_si128(x1, k3k4, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2b);
  x2b = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5k0, 0x00), x2b);
  x2b = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
  x2b = _mm_clmulepi64_si128(_mm_and_si128(x2b, low32), poly, 0x00);
  x1 = _mm_xor_si128(x1, x2b);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool has_crc_folding() {
  static const bool supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return supported;
}
#endif

}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t size) {
  uint32_t c = ~crc;
#if defined(ZEL_CRC_FOLDING)
  if (size >= 64 && has_crc_folding()) {
    size_t folded = size & ~size_t{15};
    c = crc32_fold(c, data, folded);
    data += folded;
    size -= folded;
  }
#endif
  return ~crc32_tables(c, data, size);
}

uint32_t crc32_update_scalar(uint32_t crc, const uint8_t* data, size_t size) { return ~crc32_tables(~crc, data, size); }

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

// Deflate with the fixed Huffman codes in one block. The match finder keeps, for each of 4096 buckets,
// the low 15 bits of 8 recent positions whose first three bytes hashed there; the longest match among
// them (the nearest of equal ones) is taken greedily, and positions inside a match are not entered.
#include "image/deflate.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "image/codec_memory.h"
#include "image/deflate_tables.h"

namespace zel {

// ---- Byte buffers ---------------------------------------------------------------------------------
bool byte_buffer_init(ByteBuffer* b, size_t capacity, size_t limit) {
  if (capacity > limit) capacity = limit;
  b->data = static_cast<uint8_t*>(codec_malloc(capacity ? capacity : 1));
  b->size = 0;
  b->capacity = capacity;
  b->limit = limit;
  return b->data != nullptr;
}

bool byte_buffer_reserve(ByteBuffer* b, size_t extra) {
  if (extra <= b->capacity - b->size) return true;
  if (extra > b->limit - b->size) return false;
  size_t needed = b->size + extra, capacity = b->capacity ? b->capacity : 1;
  while (capacity < needed) capacity = capacity > b->limit / 2 ? b->limit : capacity * 2;
  uint8_t* data = static_cast<uint8_t*>(codec_realloc(b->data, capacity));
  if (!data) return false;
  b->data = data;
  b->capacity = capacity;
  return true;
}

bool byte_buffer_append(ByteBuffer* b, const void* bytes, size_t size) {
  if (!byte_buffer_reserve(b, size)) return false;
  memcpy(b->data + b->size, bytes, size);
  b->size += size;
  return true;
}

namespace {

// ---- Fixed codes ----------------------------------------------------------------------------------
// A code ready to be written: its bits (already reversed, extra bits above them) and their number.
struct Code {
  uint32_t bits;
  uint32_t length;
};

constexpr uint32_t reversed(uint32_t code, uint32_t length) {
  uint32_t r = 0;
  for (uint32_t i = 0; i < length; i++, code >>= 1) r = r << 1 | (code & 1);
  return r;
}

// The fixed code of literal/length symbol s: 0-143 eight bits from 0x30, 144-255 nine bits from 0x190,
// 256-279 seven bits from 0, 280-287 eight bits from 0xC0.
constexpr Code fixed_litlen(uint32_t s) {
  if (s < 144) return {reversed(0x30 + s, 8), 8};
  if (s < 256) return {reversed(0x190 + s - 144, 9), 9};
  if (s < 280) return {reversed(s - 256, 7), 7};
  return {reversed(0xC0 + s - 280, 8), 8};
}

constexpr uint32_t MIN_MATCH = 3;
constexpr uint32_t MAX_MATCH = 258;
constexpr uint32_t WINDOW = 32768;

// Length 3..258 as its symbol's code followed by the extra bits (258 has a symbol of its own).
constexpr std::array<Code, MAX_MATCH + 1> make_length_codes() {
  std::array<Code, MAX_MATCH + 1> t{};
  for (uint32_t len = MIN_MATCH; len <= MAX_MATCH; len++) {
    uint32_t i = len == MAX_MATCH ? 28 : 27;
    while (LENGTH_BASE[i] > len) i--;
    Code c = fixed_litlen(257 + i);
    t[len] = {c.bits | (len - LENGTH_BASE[i]) << c.length, c.length + LENGTH_EXTRA[i]};
  }
  return t;
}

constexpr uint32_t dist_symbol(uint32_t distance) {
  uint32_t i = 29;
  while (DIST_BASE[i] > distance) i--;
  return i;
}

// Distance symbols: by distance up to 256, and by (distance - 1) >> 7 beyond, where every range of
// a symbol starts at a multiple of 128 plus one.
struct DistanceSymbols {
  std::array<uint8_t, 256> near;
  std::array<uint8_t, 256> far;
};

constexpr DistanceSymbols make_distance_symbols() {
  DistanceSymbols t{};
  for (uint32_t d = 1; d <= 256; d++) t.near[d - 1] = static_cast<uint8_t>(dist_symbol(d));
  for (uint32_t k = 2; k < 256; k++) t.far[k] = static_cast<uint8_t>(dist_symbol(k * 128 + 1));
  return t;
}

constexpr std::array<Code, MAX_MATCH + 1> LENGTH_CODES = make_length_codes();
constexpr DistanceSymbols DISTANCE_SYMBOLS = make_distance_symbols();

inline Code distance_code(uint32_t distance) {
  uint32_t s = distance <= 256 ? DISTANCE_SYMBOLS.near[distance - 1] : DISTANCE_SYMBOLS.far[(distance - 1) >> 7];
  return {reversed(s, 5) | (distance - DIST_BASE[s]) << 5, 5u + DIST_EXTRA[s]};
}

// ---- Bit output -----------------------------------------------------------------------------------
// Bits collect in `acc` from the least significant end; flush() stores the whole bytes. At most
// 7 + 31 bits are pending after a token, and the buffer keeps 8 bytes of room for the store.
struct BitWriter {
  ByteBuffer* out;
  uint64_t acc;
  uint32_t count;
};

inline void put(BitWriter* w, Code c) {
  w->acc |= static_cast<uint64_t>(c.bits) << w->count;
  w->count += c.length;
}

inline void store_le64(uint8_t* p, uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  memcpy(p, &v, 8);
}

inline bool flush(BitWriter* w) {
  ByteBuffer* b = w->out;
  if (b->capacity - b->size < 8 && !byte_buffer_reserve(b, 8)) return false;
  store_le64(b->data + b->size, w->acc);
  b->size += w->count >> 3;
  w->acc >>= w->count & ~7u;
  w->count &= 7;
  return true;
}

// ---- Matching ---------------------------------------------------------------------------------------
constexpr uint32_t BUCKETS = 4096;
constexpr uint32_t SLOTS = 8;

struct MatchTable {
  uint16_t slots[BUCKETS][SLOTS];  // low 15 bits of positions
};

inline uint32_t bucket_of(const uint8_t* p) {
  return integer_hash(static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2]) & (BUCKETS - 1);
}

// Bytes a[0..] and b[0..] agree on, up to `limit`.
inline uint32_t match_length(const uint8_t* a, const uint8_t* b, uint32_t limit) {
  uint32_t n = 0;
  while (n + 8 <= limit) {
    uint64_t x, y;
    memcpy(&x, a + n, 8);
    memcpy(&y, b + n, 8);
    if (x != y) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      return n + static_cast<uint32_t>(__builtin_ctzll(x ^ y)) / 8;
#else
      break;
#endif
    }
    n += 8;
  }
  while (n < limit && a[n] == b[n]) n++;
  return n;
}

struct Match {
  uint32_t length;  // 0 when there is none
  uint32_t distance;
};

inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

// The three bytes at p as a number; `wide` reads them with one four-byte load (p + 4 <= the end).
template <bool wide>
inline uint32_t three_bytes(const uint8_t* p) {
  if (wide) return load_le32(p) & 0xFFFFFF;
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
}

// Looks position p up in its bucket and enters it there. Each slot stands for the latest position
// before p with its 15 bits (1 to 32768 back); it is a candidate when that position is in the data, at
// least 3 back, and starts with the same three bytes. p takes the first slot that is not a candidate,
// or else the candidate farthest back. The longest candidate wins, the nearest among equal ones; a
// candidate farther than the best so far is only measured when it can be longer.
template <bool wide>
inline Match find_and_enter(MatchTable* t, const uint8_t* data, size_t size, size_t p) {
  uint16_t* bucket = t->slots[bucket_of(data + p)];
  // The next position's bucket is most often looked at next: start fetching it.
  if (wide) __builtin_prefetch(t->slots[bucket_of(data + p + 1)]);
  const uint8_t* here = data + p;
  const uint32_t key = three_bytes<wide>(here), position = static_cast<uint32_t>(p);
  uint32_t distances[SLOTS];
  uint32_t candidates = 0;
  for (uint32_t s = 0; s < SLOTS; s++) {
    // Slots holding the same bits stand for the same position (slots never written hold 0).
    if (s > 0 && bucket[s] == bucket[s - 1]) {
      distances[s] = distances[s - 1];
      candidates |= (candidates >> (s - 1) & 1) << s;
      continue;
    }
    uint32_t distance = ((position - bucket[s] - 1) & (WINDOW - 1)) + 1;
    distances[s] = distance;
    bool reachable = distance <= p && distance >= MIN_MATCH;
    candidates |= static_cast<uint32_t>(reachable && three_bytes<wide>(here - (reachable ? distance : 0)) == key) << s;
  }
  uint32_t replace;
  if (candidates != (1u << SLOTS) - 1) {
    replace = static_cast<uint32_t>(__builtin_ctz(~candidates));
  } else {
    replace = 0;
    for (uint32_t s = 1; s < SLOTS; s++)
      if (distances[s] > distances[replace]) replace = s;
  }
  bucket[replace] = static_cast<uint16_t>(p & (WINDOW - 1));

  Match best{0, 0};
  if (!candidates) return best;
  uint32_t limit = size - p < MAX_MATCH ? static_cast<uint32_t>(size - p) : MAX_MATCH;
  for (uint32_t rest = candidates; rest; rest &= rest - 1) {
    uint32_t distance = distances[__builtin_ctz(rest)];
    const uint8_t* there = here - distance;
    if (best.length && distance > best.distance && (best.length == limit || there[best.length] != here[best.length]))
      continue;
    uint32_t length = MIN_MATCH + match_length(there + MIN_MATCH, here + MIN_MATCH, limit - MIN_MATCH);
    if (length > best.length || (length == best.length && distance < best.distance)) best = {length, distance};
  }
  return best;
}

constexpr std::array<Code, 257> make_literal_codes() {
  std::array<Code, 257> t{};
  for (uint32_t s = 0; s <= 256; s++) t[s] = fixed_litlen(s);
  return t;
}
constexpr std::array<Code, 257> LITERAL_CODES = make_literal_codes();
constexpr uint32_t END_OF_BLOCK = 256;

}  // namespace

bool deflate_fixed(const uint8_t* data, size_t size, ByteBuffer* out) {
  MatchTable* table = static_cast<MatchTable*>(codec_calloc(1, sizeof(MatchTable)));
  if (!table) return false;
  BitWriter w{out, 0, 0};
  put(&w, Code{1 | 1 << 1, 3});  // final block, fixed codes (type 01)
  bool ok = true;
  size_t p = 0;
  while (ok && p + 2 < size) {
    Match m = p + 4 <= size ? find_and_enter<true>(table, data, size, p) : find_and_enter<false>(table, data, size, p);
    if (m.length >= MIN_MATCH) {
      put(&w, LENGTH_CODES[m.length]);
      put(&w, distance_code(m.distance));
      p += m.length;
    } else {
      put(&w, LITERAL_CODES[data[p]]);
      p++;
    }
    ok = flush(&w);
  }
  for (; ok && p < size; p++) {
    put(&w, LITERAL_CODES[data[p]]);
    ok = flush(&w);
  }
  if (ok) {
    put(&w, LITERAL_CODES[END_OF_BLOCK]);
    put(&w, Code{0, 7});  // pads the last byte
    ok = flush(&w);
  }
  free(table);
  return ok;
}

}  // namespace zel

// Inflate, table-driven: a 64-bit bit buffer refilled eight bytes at a time, and Huffman tables that
// decode a code of up to 10 (literal/length) or 8 (distance) bits in one lookup, with second-level
// tables for longer codes. Every rejection of the format is a plain `false`; nothing reads outside
// the input, the tables or the output.
#include "image/inflate.h"

#include <cstdlib>
#include <cstring>

#include "image/checksums.h"
#include "image/codec_memory.h"
#include "image/deflate_tables.h"

namespace zel {

namespace {

// ---- Bit input ----------------------------------------------------------------------------------
// Bits are taken from the least significant end of `bits`. The input is a list of segments read one
// after the other; [p, end) is what is left of the current one. Past the end of the last segment the
// buffer is filled with zero bytes, counted in `phantom`; consuming any of them means the input ran
// out, which refill() and input_overrun() detect. Above `count`, `bits` may hold copies of the bytes
// at p (the fast refill loads a whole word), the same bits the next refill ORs in; whoever moves p
// past bytes without refilling (stored blocks) clears them.
struct BitReader {
  const uint8_t* p;
  const uint8_t* end;
  const InputSegment* next;  // the segments after the current one, up to `last`
  const InputSegment* last;
  uint64_t bits;
  unsigned count;  // valid bits in `bits`, the top `phantom` bytes of them zero padding
  size_t phantom;
};

uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

bool input_overrun(const BitReader* r) { return r->phantom * 8 > r->count; }

// Moves to the next segment that holds bytes; false after the last one.
bool next_segment(BitReader* r) {
  while (r->next < r->last) {
    const InputSegment* s = r->next++;
    if (s->size) {
      r->p = s->data;
      r->end = s->data + s->size;
      return true;
    }
  }
  return false;
}

// Tops the buffer up to at least 56 bits; false when padding bits were already consumed.
inline bool refill(BitReader* r) {
  if (r->end - r->p >= 8) {
    r->bits |= load_le64(r->p) << r->count;
    r->p += (63 - r->count) >> 3;
    r->count |= 56;
    return true;
  }
  if (input_overrun(r)) return false;
  while (r->count <= 56) {
    if (r->p < r->end || next_segment(r)) {
      r->bits |= static_cast<uint64_t>(*r->p++) << r->count;
    } else {
      r->phantom++;
    }
    r->count += 8;
  }
  return true;
}

inline uint32_t peek(const BitReader* r, unsigned n) { return static_cast<uint32_t>(r->bits & ((1ull << n) - 1)); }

inline void drop(BitReader* r, unsigned n) {
  r->bits >>= n;
  r->count -= n;
}

// Reads n <= 32 bits (the buffer must hold them).
inline uint32_t take(BitReader* r, unsigned n) {
  uint32_t v = peek(r, n);
  drop(r, n);
  return v;
}

// ---- Huffman tables -----------------------------------------------------------------------------
// An entry is one 32-bit word:
//   bits 0-4   code length in bits (the whole code, also for entries of second-level tables)
//   bits 5-7   kind, below
//   bits 8-11  extra bits that follow the code (lengths and distances), or a link's index bits
//   bits 16-31 the literal byte, the base length or distance, or a link's table offset
// Entries that no code reaches are INVALID, so an incomplete code fails only when a missing code is met.
enum EntryKind : uint32_t {
  KIND_LITERAL = 0 << 5,
  KIND_BASE = 1 << 5,  // length or distance: base plus extra bits
  KIND_END = 2 << 5,   // end of block
  KIND_LINK = 3 << 5,  // second-level table
  KIND_INVALID = 4 << 5,
};
constexpr uint32_t KIND_MASK = 7 << 5;

constexpr uint32_t entry(uint32_t kind, uint32_t extra, uint32_t value) { return kind | extra << 8 | value << 16; }
inline uint32_t entry_length(uint32_t e) { return e & 31; }
inline uint32_t entry_extra(uint32_t e) { return (e >> 8) & 15; }
inline uint32_t entry_value(uint32_t e) { return e >> 16; }

constexpr int MAX_CODE_BITS = 15;
constexpr size_t MAX_MATCH_LENGTH = 258;
constexpr int LITLEN_BITS = 10;
constexpr int DIST_BITS = 8;
constexpr int CODELEN_BITS = 7;
constexpr int LITLEN_SYMBOLS = 288;
constexpr int DIST_SYMBOLS = 32;
constexpr int CODELEN_SYMBOLS = 19;
// Each symbol with a code longer than the first level starts at most one second-level table of at
// most 2^(15 - first-level bits) entries.
constexpr int LITLEN_TABLE_SIZE = (1 << LITLEN_BITS) + LITLEN_SYMBOLS * (1 << (MAX_CODE_BITS - LITLEN_BITS));
constexpr int DIST_TABLE_SIZE = (1 << DIST_BITS) + DIST_SYMBOLS * (1 << (MAX_CODE_BITS - DIST_BITS));
constexpr int CODELEN_TABLE_SIZE = 1 << CODELEN_BITS;

// The order in which a dynamic block gives the code length code's lengths.
constexpr uint8_t CODELEN_ORDER[CODELEN_SYMBOLS] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// What each symbol decodes to; symbols 286 and 287 and distances 30 and 31 have codes but are invalid.
uint32_t litlen_symbol(int s) {
  if (s < 256) return entry(KIND_LITERAL, 0, static_cast<uint32_t>(s));
  if (s == 256) return entry(KIND_END, 0, 0);
  if (s <= 285) return entry(KIND_BASE, LENGTH_EXTRA[s - 257], LENGTH_BASE[s - 257]);
  return KIND_INVALID;
}
uint32_t dist_symbol(int s) { return s < 30 ? entry(KIND_BASE, DIST_EXTRA[s], DIST_BASE[s]) : KIND_INVALID; }
uint32_t codelen_symbol(int s) { return entry(KIND_LITERAL, 0, static_cast<uint32_t>(s)); }

uint32_t reverse_bits(uint32_t code, int length) {
  uint32_t r = 0;
  for (int i = 0; i < length; i++, code >>= 1) r = r << 1 | (code & 1);
  return r;
}

// Builds the canonical code of lengths[0, n) (each 0..15) into `table` (first level `bits` wide,
// `capacity` entries in all). False for an over-subscribed set of lengths.
bool build_table(uint32_t* table, int bits, int capacity, const uint8_t* lengths, int n, uint32_t (*symbol)(int)) {
  int count[MAX_CODE_BITS + 1] = {};
  for (int s = 0; s < n; s++) count[lengths[s]]++;
  count[0] = 0;
  int left = 1;
  for (int len = 1; len <= MAX_CODE_BITS; len++) {
    left = 2 * left - count[len];
    if (left < 0) return false;
  }
  // first_code[len]: the canonical code of the first symbol of that length.
  uint32_t first_code[MAX_CODE_BITS + 2] = {};
  for (int len = 1; len <= MAX_CODE_BITS; len++) first_code[len + 1] = (first_code[len] + count[len]) << 1;

  const uint32_t main_size = 1u << bits, main_mask = main_size - 1;
  for (uint32_t i = 0; i < main_size; i++) table[i] = KIND_INVALID;

  // Second-level tables: one per first-level prefix of long codes, as wide as its longest code needs.
  uint8_t sub_bits[1 << LITLEN_BITS] = {};
  uint32_t next[MAX_CODE_BITS + 2];
  memcpy(next, first_code, sizeof next);
  for (int s = 0; s < n; s++) {
    int len = lengths[s];
    if (len <= bits) continue;
    uint32_t prefix = reverse_bits(next[len]++, len) & main_mask;
    if (len - bits > sub_bits[prefix]) sub_bits[prefix] = static_cast<uint8_t>(len - bits);
  }
  uint32_t offset = main_size;
  for (uint32_t prefix = 0; prefix < main_size; prefix++) {
    if (!sub_bits[prefix]) continue;
    uint32_t size = 1u << sub_bits[prefix];
    if (offset + size > static_cast<uint32_t>(capacity)) return false;  // cannot happen: see the sizes
    table[prefix] = entry(KIND_LINK, sub_bits[prefix], offset);
    for (uint32_t i = 0; i < size; i++) table[offset + i] = KIND_INVALID;
    offset += size;
  }

  memcpy(next, first_code, sizeof next);
  for (int s = 0; s < n; s++) {
    int len = lengths[s];
    if (len == 0) continue;
    uint32_t code = reverse_bits(next[len]++, len);
    uint32_t e = symbol(s) | static_cast<uint32_t>(len);
    if (len <= bits) {
      for (uint32_t i = code; i < main_size; i += 1u << len) table[i] = e;
    } else {
      uint32_t link = table[code & main_mask];
      uint32_t base = entry_value(link), size = 1u << entry_extra(link);
      for (uint32_t i = code >> bits; i < size; i += 1u << (len - bits)) table[base + i] = e;
    }
  }
  return true;
}

// The entry for the next code; the buffer must hold 15 bits. Does not consume the code.
inline uint32_t lookup(const BitReader* r, const uint32_t* table, int bits) {
  uint32_t e = table[peek(r, bits)];
  if ((e & KIND_MASK) == KIND_LINK) e = table[entry_value(e) + ((r->bits >> bits) & ((1u << entry_extra(e)) - 1))];
  return e;
}

// ---- Output ---------------------------------------------------------------------------------------
// out[0, size) is written; `capacity` bytes may be written before growing, and SLACK more bytes past
// the capacity are allocated so that match copies may run over by up to 15 bytes.
constexpr size_t SLACK = INFLATE_SPARE_BYTES;

struct Output {
  uint8_t* data;
  size_t size;
  size_t capacity;  // <= limit
  size_t limit;
};

// Makes room for `needed` bytes in all by doubling; false past the limit or without memory.
bool grow(Output* o, size_t needed) {
  if (needed > o->limit) return false;
  size_t capacity = o->capacity;
  while (capacity < needed) capacity = capacity == 0 ? 4096 : capacity > o->limit / 2 ? o->limit : capacity * 2;
  if (capacity > o->limit) capacity = o->limit;
  uint8_t* data = static_cast<uint8_t*>(codec_realloc(o->data, capacity + SLACK));
  if (!data) return false;
  o->data = data;
  o->capacity = capacity;
  return true;
}

// Copies `length` bytes from `distance` back; the caller checked both against the output.
inline void copy_match(uint8_t* dst, size_t distance, size_t length) {
  const uint8_t* src = dst - distance;
  uint8_t* stop = dst + length;
  if (distance >= 16) {
    do {
      memcpy(dst, src, 16);
      dst += 16;
      src += 16;
    } while (dst < stop);
  } else if (distance >= 8) {
    do {
      memcpy(dst, src, 8);
      dst += 8;
      src += 8;
    } while (dst < stop);
  } else if (distance == 1) {
    memset(dst, *src, length);
  } else {
    for (; dst < stop; dst++, src++) *dst = *src;
  }
}

// ---- Blocks ---------------------------------------------------------------------------------------
struct Inflater {
  BitReader in;
  Output out;
  uint32_t litlen[LITLEN_TABLE_SIZE];
  uint32_t dist[DIST_TABLE_SIZE];
  bool tables_fixed;  // the tables hold the fixed codes (they are built once for runs of fixed blocks)
};

// A stored block: after the bits up to the next byte boundary, a length and its complement, then that
// many bytes, taken first from whole bytes still in the bit buffer and then straight from the input.
bool stored_block(Inflater* z) {
  BitReader* r = &z->in;
  drop(r, r->count & 7);
  if (!refill(r)) return false;
  uint32_t length = take(r, 16), complement = take(r, 16);
  if (input_overrun(r) || length != (~complement & 0xFFFF)) return false;
  Output* o = &z->out;
  if (length > o->capacity - o->size && !grow(o, o->size + length)) return false;
  uint8_t* dst = o->data + o->size;
  size_t left = length;
  for (; left > 0 && r->count >= 8; left--) {
    if (r->count <= r->phantom * 8) return false;  // the input ended
    *dst++ = static_cast<uint8_t>(take(r, 8));
  }
  // The buffer is empty now; above its count it may still hold copies of the bytes at p (the fast
  // refill loads a whole word), which must not be kept now that they are copied past.
  if (left > 0) r->bits = 0;
  while (left > 0) {
    if (r->p == r->end && !next_segment(r)) return false;
    size_t n = static_cast<size_t>(r->end - r->p) < left ? static_cast<size_t>(r->end - r->p) : left;
    memcpy(dst, r->p, n);
    dst += n;
    r->p += n;
    left -= n;
  }
  o->size += length;
  return true;
}

void fixed_tables(Inflater* z) {
  if (z->tables_fixed) return;
  z->tables_fixed = true;
  uint8_t lengths[LITLEN_SYMBOLS + DIST_SYMBOLS];
  memset(lengths, 8, 144);
  memset(lengths + 144, 9, 112);
  memset(lengths + 256, 7, 24);
  memset(lengths + 280, 8, 8);
  memset(lengths + LITLEN_SYMBOLS, 5, DIST_SYMBOLS);
  build_table(z->litlen, LITLEN_BITS, LITLEN_TABLE_SIZE, lengths, LITLEN_SYMBOLS, litlen_symbol);
  build_table(z->dist, DIST_BITS, DIST_TABLE_SIZE, lengths + LITLEN_SYMBOLS, DIST_SYMBOLS, dist_symbol);
}

// Reads a dynamic block's code lengths and builds its two tables.
bool dynamic_tables(Inflater* z) {
  BitReader* r = &z->in;
  z->tables_fixed = false;
  if (!refill(r)) return false;
  int litlen_count = static_cast<int>(take(r, 5)) + 257;
  int dist_count = static_cast<int>(take(r, 5)) + 1;
  int codelen_count = static_cast<int>(take(r, 4)) + 4;
  uint8_t codelen_lengths[CODELEN_SYMBOLS] = {};
  for (int i = 0; i < codelen_count; i++) {
    if (!refill(r)) return false;
    codelen_lengths[CODELEN_ORDER[i]] = static_cast<uint8_t>(take(r, 3));
  }
  uint32_t codelen[CODELEN_TABLE_SIZE];
  if (!build_table(codelen, CODELEN_BITS, CODELEN_TABLE_SIZE, codelen_lengths, CODELEN_SYMBOLS, codelen_symbol))
    return false;

  // Literal/length and distance lengths form one sequence; repeats may cross from one to the other.
  uint8_t lengths[LITLEN_SYMBOLS + DIST_SYMBOLS];
  int total = litlen_count + dist_count;
  for (int i = 0; i < total;) {
    if (!refill(r)) return false;
    uint32_t e = codelen[peek(r, CODELEN_BITS)];
    if ((e & KIND_MASK) == KIND_INVALID) return false;
    drop(r, entry_length(e));
    uint32_t symbol = entry_value(e);
    if (symbol < 16) {
      lengths[i++] = static_cast<uint8_t>(symbol);
      continue;
    }
    uint8_t value = 0;
    int repeat;
    if (symbol == 16) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + static_cast<int>(take(r, 2));
    } else if (symbol == 17) {
      repeat = 3 + static_cast<int>(take(r, 3));
    } else {
      repeat = 11 + static_cast<int>(take(r, 7));
    }
    if (repeat > total - i) return false;
    memset(lengths + i, value, static_cast<size_t>(repeat));
    i += repeat;
  }
  return build_table(z->litlen, LITLEN_BITS, LITLEN_TABLE_SIZE, lengths, litlen_count, litlen_symbol) &&
         build_table(z->dist, DIST_BITS, DIST_TABLE_SIZE, lengths + litlen_count, dist_count, dist_symbol);
}

enum SymbolsResult { SYMBOLS_MORE, SYMBOLS_END, SYMBOLS_FAILED };

// The fast loop: while at least 8 bytes of the current segment remain and the output has room for a
// longest match, symbols are decoded with the state in locals and no other checks (stores through
// byte pointers would otherwise make the compiler reload the state from memory after each byte).
// Gives SYMBOLS_MORE when it stops for lack of room, leaving the rest to the careful loop.
SymbolsResult fast_symbols(Inflater* z) {
  BitReader* r = &z->in;
  Output* o = &z->out;
  if (r->end - r->p < 8 || o->capacity - o->size < MAX_MATCH_LENGTH) return SYMBOLS_MORE;
  const uint32_t *litlen = z->litlen, *dist = z->dist;
  const uint8_t* p = r->p;
  const uint8_t* const p_last = r->end - 8;
  uint64_t bits = r->bits;
  unsigned count = r->count;
  uint8_t* const start = o->data;
  uint8_t* out = start + o->size;
  uint8_t* const out_last = start + o->capacity - MAX_MATCH_LENGTH;
  SymbolsResult result = SYMBOLS_MORE;
  while (p <= p_last && out <= out_last) {
    bits |= load_le64(p) << count;
    p += (63 - count) >> 3;
    count |= 56;
    uint32_t e = litlen[bits & ((1u << LITLEN_BITS) - 1)];
    if ((e & KIND_MASK) == KIND_LINK)
      e = litlen[entry_value(e) + ((bits >> LITLEN_BITS) & ((1u << entry_extra(e)) - 1))];
    if ((e & KIND_MASK) == KIND_LITERAL) {
      // Up to three literals per refill (15 bits each at most); the room allows them.
      for (int n = 0; n < 3 && (e & KIND_MASK) == KIND_LITERAL; n++) {
        bits >>= entry_length(e);
        count -= entry_length(e);
        *out++ = static_cast<uint8_t>(entry_value(e));
        e = litlen[bits & ((1u << LITLEN_BITS) - 1)];
        if ((e & KIND_MASK) == KIND_LINK)
          e = litlen[entry_value(e) + ((bits >> LITLEN_BITS) & ((1u << entry_extra(e)) - 1))];
      }
      continue;
    }
    bits >>= entry_length(e);
    count -= entry_length(e);
    if ((e & KIND_MASK) != KIND_BASE) {
      result = (e & KIND_MASK) == KIND_END ? SYMBOLS_END : SYMBOLS_FAILED;
      break;
    }
    size_t length = entry_value(e) + (bits & ((1u << entry_extra(e)) - 1));
    bits >>= entry_extra(e);
    count -= entry_extra(e);
    e = dist[bits & ((1u << DIST_BITS) - 1)];
    if ((e & KIND_MASK) == KIND_LINK) e = dist[entry_value(e) + ((bits >> DIST_BITS) & ((1u << entry_extra(e)) - 1))];
    if ((e & KIND_MASK) != KIND_BASE) {
      result = SYMBOLS_FAILED;
      break;
    }
    bits >>= entry_length(e);
    count -= entry_length(e);
    size_t distance = entry_value(e) + (bits & ((1u << entry_extra(e)) - 1));
    bits >>= entry_extra(e);
    count -= entry_extra(e);
    if (distance > static_cast<size_t>(out - start)) {  // before the start of the output
      result = SYMBOLS_FAILED;
      break;
    }
    copy_match(out, distance, length);
    out += length;
  }
  r->p = p;
  r->bits = bits;
  r->count = count;
  o->size = static_cast<size_t>(out - start);
  return result;
}

// Decodes symbols with the current tables up to the end-of-block code: in the fast loop where it
// can, one symbol at a time with every check near the ends of the input and the output.
bool huffman_block(Inflater* z) {
  BitReader* r = &z->in;
  Output* o = &z->out;
  for (;;) {
    SymbolsResult fast = fast_symbols(z);
    if (fast != SYMBOLS_MORE) return fast == SYMBOLS_END;
    if (!refill(r)) return false;
    uint32_t e = lookup(r, z->litlen, LITLEN_BITS);
    drop(r, entry_length(e));
    uint32_t kind = e & KIND_MASK;
    if (kind == KIND_LITERAL) {
      if (o->size == o->capacity && !grow(o, o->size + 1)) return false;
      o->data[o->size++] = static_cast<uint8_t>(entry_value(e));
      continue;
    }
    if (kind != KIND_BASE) return kind == KIND_END;
    size_t length = entry_value(e) + take(r, entry_extra(e));
    // At most 15 + 5 bits were taken since the refill, so the distance's 15 + 13 bits are buffered.
    e = lookup(r, z->dist, DIST_BITS);
    if ((e & KIND_MASK) != KIND_BASE) return false;
    drop(r, entry_length(e));
    size_t distance = entry_value(e) + take(r, entry_extra(e));
    if (distance > o->size) return false;  // before the start of the output
    if (length > o->capacity - o->size && !grow(o, o->size + length)) return false;
    copy_match(o->data + o->size, distance, length);
    o->size += length;
  }
}

bool inflate_blocks(Inflater* z) {
  BitReader* r = &z->in;
  next_segment(r);  // with no bytes at all, [p, end) stays empty and the padding takes over
  for (;;) {
    if (!refill(r)) return false;
    uint32_t final_block = take(r, 1);
    uint32_t type = take(r, 2);
    bool ok;
    if (type == 0) {
      ok = stored_block(z);
    } else if (type == 1) {
      fixed_tables(z);
      ok = huffman_block(z);
    } else if (type == 2) {
      ok = dynamic_tables(z) && huffman_block(z);
    } else {
      ok = false;
    }
    if (!ok || input_overrun(r)) return false;
    if (final_block) return true;
  }
}

}  // namespace

bool inflate_segments(const InputSegment* segments, size_t count, size_t limit, size_t initial, uint8_t** out,
                      size_t* out_size) {
  Inflater* z = static_cast<Inflater*>(codec_malloc(sizeof(Inflater)));
  if (!z) return false;
  z->in = BitReader{nullptr, nullptr, segments, segments + count, 0, 0, 0};
  z->tables_fixed = false;
  size_t capacity = initial < limit ? initial : limit;
  z->out = Output{static_cast<uint8_t*>(codec_malloc(capacity + SLACK)), 0, capacity, limit};
  bool ok = z->out.data && inflate_blocks(z);
  if (ok) {
    *out = z->out.data;
    *out_size = z->out.size;
  } else {
    free(z->out.data);
  }
  free(z);
  return ok;
}

bool inflate_raw(const uint8_t* in, size_t size, size_t limit, size_t initial, uint8_t** out, size_t* out_size) {
  InputSegment segment{in, size};
  return inflate_segments(&segment, 1, limit, initial, out, out_size);
}

namespace {

// The byte at `offset` of the segments taken as one run of bytes (which must hold it).
uint8_t byte_at(const InputSegment* segments, size_t offset) {
  while (offset >= segments->size) offset -= segments++->size;
  return segments->data[offset];
}

}  // namespace

bool zlib_decompress_segments(InputSegment* segments, size_t count, size_t expected, uint8_t** out) {
  size_t size = 0;
  for (size_t i = 0; i < count; i++) size += segments[i].size;
  // Header: method 8 with a window of at most 32 KiB, no preset dictionary, check bits valid.
  if (size <= 5) return false;
  uint32_t cmf = byte_at(segments, 0), flg = byte_at(segments, 1);
  if ((cmf & 0x0F) != 8 || (cmf & 0x80) || (flg & 0x20) || (cmf << 8 | flg) % 31 != 0) return false;
  uint32_t stored = 0;
  for (size_t i = size - 4; i < size; i++) stored = stored << 8 | byte_at(segments, i);
  size_t deflate_size = size - 6;
  if (expected > deflate_size * DEFLATE_MAX_EXPANSION) return false;
  // The deflate data lies between the header's two bytes and the Adler-32's four: trim the segments.
  for (size_t skip = 2; skip > 0;) {
    size_t n = segments->size < skip ? segments->size : skip;
    segments->data += n;
    segments->size -= n;
    skip -= n;
    if (segments->size == 0) segments++, count--;
  }
  for (size_t cut = 4; cut > 0;) {
    InputSegment* tail = &segments[count - 1];
    size_t n = tail->size < cut ? tail->size : cut;
    tail->size -= n;
    cut -= n;
    if (tail->size == 0) count--;
  }
  // Start at a few times the input, as typical images compress; the bound is the expected size.
  size_t initial = deflate_size < expected / 4 ? 4 * deflate_size + 4096 : expected;
  uint8_t* data;
  size_t produced;
  if (!inflate_segments(segments, count, expected, initial, &data, &produced)) return false;
  if (produced != expected || adler32_update(1, data, produced) != stored) {
    free(data);
    return false;
  }
  *out = data;
  return true;
}

bool zlib_decompress(const uint8_t* in, size_t size, size_t expected, uint8_t** out) {
  InputSegment segment{in, size};
  return zlib_decompress_segments(&segment, 1, expected, out);
}

}  // namespace zel

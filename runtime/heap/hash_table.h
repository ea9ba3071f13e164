// The storage of a hash, shared by the hash functions, the collector and the interpreter's
// integer-key lookups.
//
// A hash of exponent w has n/2 pairs (n = 2^w, the data words of the size accounting), kept in
// groups of 7 pairs, one 64-byte cache line each, so that a probe touches one line:
//   word 0        the pair bits: bits 4j .. 4j+3 are pair j's key flag, value flag, used bit (stays
//                 after removal) and live bit; bits 28..31 are always 0
//   words 1..7    the keys of pairs 0..6 of the group
//   words 8..14   their values
//   word 15       spare, always 0
// Pair p lies in group p / 7 at place p % 7; the last group holds what is left over of the n/2 pairs
// (every group bit of a pair beyond n/2 stays 0). The slot's `data` points at the groups. From
// exponent LINE_ALIGNED_FROM_EXPONENT on (group areas of 4 KB and more) they start at a cache line
// boundary inside a block allocated 72 bytes longer, whose own address is kept in the 8 bytes in
// front of the groups (free_hash_storage frees it).
// The insertion-order list lies apart (the slot's `bitmap`): n entries of (w-1) bits, the pair of the
// k-th insertion, packed little-endian across words; then one spare word, so that an entry straddling
// two words can be read as one 64-bit load.
#pragma once

#include "runtime/heap/heap_internal.h"

namespace zel {

constexpr uint32_t PAIRS_PER_GROUP = 7;
constexpr uint32_t GROUP_WORDS = 16;
constexpr uint32_t GROUP_KEYS = 1;    // word of the group's first key
constexpr uint32_t GROUP_VALUES = 8;  // word of the group's first value
// Bits of a pair (shifted down to bits 0..3).
constexpr uint32_t PAIR_KEY_FLAG = 1;
constexpr uint32_t PAIR_VALUE_FLAG = 2;
constexpr uint32_t PAIR_USED = 4;
constexpr uint32_t PAIR_LIVE = 8;
// The key and value flags of all 7 pairs of a group word.
constexpr uint32_t GROUP_FLAG_MASK = 0x03333333;

inline uint32_t hash_group_count(int32_t w) { return ((1u << (w - 1)) + PAIRS_PER_GROUP - 1) / PAIRS_PER_GROUP; }
inline uint64_t hash_group_bytes(int32_t w) { return 4ull * GROUP_WORDS * hash_group_count(w); }
inline uint32_t hash_order_words(int32_t w) { return bitmap_words((int64_t{1} << w) * (w - 1)) + 1; }
constexpr int32_t LINE_ALIGNED_FROM_EXPONENT = 10;
constexpr uintptr_t CACHE_LINE = 64;
// The bytes of the block that holds a hash's groups.
inline uint64_t hash_data_bytes(int32_t w) {
  return hash_group_bytes(w) + (w >= LINE_ALIGNED_FROM_EXPONENT ? CACHE_LINE + sizeof(void*) : 0);
}

// 2^(w-1) - 1, the mask of a pair number, for each exponent w: one load instead of the shifts.
struct PairMasks {
  uint32_t of[MAX_HASH_EXPONENT];
};
constexpr PairMasks make_pair_masks() {
  PairMasks m{};
  for (int32_t w = 1; w < MAX_HASH_EXPONENT; w++) m.of[w] = (1u << (w - 1)) - 1;
  return m;
}
inline constexpr PairMasks PAIR_MASKS = make_pair_masks();

// p / 7 as one multiply: exact for every p below 2^30, and a hash has fewer than 2^29 pairs.
inline uint32_t group_number(uint32_t p) { return static_cast<uint32_t>((uint64_t{p} * 0x24924925u) >> 32); }

struct HashView {
  uint32_t* order_list;  // the slot's `bitmap`
  uint32_t* groups;      // the slot's `data`
  int32_t w;
  uint32_t words() const { return 1u << w; }
  uint32_t pairs() const { return 1u << (w - 1); }
  uint32_t pair_mask() const { return PAIR_MASKS.of[w]; }
  uint32_t* group(uint32_t p) const { return groups + GROUP_WORDS * group_number(p); }
  static uint32_t place(uint32_t p) { return p - PAIRS_PER_GROUP * group_number(p); }
  // The four bits of pair p (key flag, value flag, used, live) as bits 0..3.
  uint32_t pair_bits(uint32_t p) const { return (group(p)[0] >> (4 * place(p))) & 15; }
  void set_pair_bits(uint32_t p, uint32_t bits) const {
    uint32_t shift = 4 * place(p);
    uint32_t* g = group(p);
    g[0] = (g[0] & ~(15u << shift)) | bits << shift;
  }
  bool used(uint32_t p) const { return (pair_bits(p) & PAIR_USED) != 0; }
  bool live(uint32_t p) const { return (pair_bits(p) & PAIR_LIVE) != 0; }
  Value key(uint32_t p) const { return Value{group(p)[GROUP_KEYS + place(p)], pair_bits(p) & PAIR_KEY_FLAG}; }
  Value value(uint32_t p) const {
    return Value{group(p)[GROUP_VALUES + place(p)], (pair_bits(p) & PAIR_VALUE_FLAG) ? 1u : 0u};
  }
  void set_value(uint32_t p, Value v) const {
    group(p)[GROUP_VALUES + place(p)] = v.payload;
    set_pair_bits(p, (pair_bits(p) & ~PAIR_VALUE_FLAG) | (v.flag ? PAIR_VALUE_FLAG : 0));
  }
  uint32_t order_bit(int32_t k) const { return static_cast<uint32_t>(k) * static_cast<uint32_t>(w - 1); }
  uint32_t order(int32_t k) const {
    uint32_t bit = order_bit(k);
    uint64_t pair = order_list[bit >> 5] | (uint64_t{order_list[(bit >> 5) + 1]} << 32);
    return static_cast<uint32_t>(pair >> (bit & 31)) & ((1u << (w - 1)) - 1);
  }
  // Writes entry k, the next one of the list: the entries from the insertion count on are always 0
  // (storage starts zeroed, removal leaves the list alone, clearing zeroes it), so the bits are or-ed in.
  void append_order(int32_t k, uint32_t p) const {
    uint32_t bit = order_bit(k);
    uint64_t shifted = uint64_t{p} << (bit & 31);
    order_list[bit >> 5] |= static_cast<uint32_t>(shifted);
    order_list[(bit >> 5) + 1] |= static_cast<uint32_t>(shifted >> 32);
  }
  // Stores a pair with its flags; `bits` gives its used and live bits.
  void fill(uint32_t p, uint32_t key_word, uint32_t value_word, uint32_t bits) const {
    uint32_t* g = group(p);
    g[GROUP_KEYS + place(p)] = key_word;
    g[GROUP_VALUES + place(p)] = value_word;
    set_pair_bits(p, bits);
  }
  void fill(uint32_t p, Value key, Value value) const {
    fill(p, key.payload, value.payload,
         (key.flag ? PAIR_KEY_FLAG : 0) | (value.flag ? PAIR_VALUE_FLAG : 0) | PAIR_USED | PAIR_LIVE);
  }
  void empty(uint32_t p) const { fill(p, 0, 0, PAIR_USED); }  // removed: dead, the used bit stays
};

inline HashView view_of(const ObjectSlot* s) {
  return HashView{s->bitmap, static_cast<uint32_t*>(s->data), s->capacity};
}

// A 32-bit integer mix in six shift-add-xor steps: spreads nearby keys over the table.
inline uint32_t mix(uint32_t a) {
  a = a + 0x7ED55D16 + (a << 12);
  a = a ^ 0xC761C23C ^ (a >> 19);
  a = a + 0x165667B1 + (a << 5);
  a = (a + 0xD3A2646C) ^ (a << 9);
  a = a + 0xFD7046C5 + (a << 3);
  a = a ^ 0xB55A4F09 ^ (a >> 16);
  return a;
}

// Where keys probe. Flagged keys (floats, strings, arrays, ...) start at the mixed content hash and
// walk pairs p, p + 1, ... Integer keys start at their home, the payload's low bits: nearby integers
// then lie side by side, seven to a cache line, and a loop over them reads memory in order. When the
// home holds another key, an integer's probe goes on in steps of an odd stride drawn from the mixed
// payload: runs of taken homes (a million keys in a row) must not turn into one long cluster, which
// a walk from a home inside the run would have to cross. Every sequence visits all pairs, and a key
// is stored at the first unused pair of its own sequence, so lookups, insertions and removals (whose
// used bits stay) agree whatever other keys' sequences are.
inline uint32_t integer_home(uint32_t payload, uint32_t pairs) { return payload & (pairs - 1); }
inline uint32_t integer_stride(uint32_t payload, uint32_t pairs) { return (mix(payload) | 1) & (pairs - 1); }

// Whether pair p of group line g (at place j) holds the integer key `payload`; *unused when its used
// bit is clear. An integer key equals exactly the stored integers of its payload, so a probe reads
// the group word and the key word, both in the group's line.
inline bool holds_integer(const uint32_t* g, uint32_t j, uint32_t payload, bool* unused) {
  uint32_t bits = g[0] >> (4 * j);
  *unused = !(bits & PAIR_USED);
  return (bits & (PAIR_LIVE | PAIR_KEY_FLAG)) == PAIR_LIVE && g[GROUP_KEYS + j] == payload;
}

// The stride walk of an integer key whose home p holds another key (hashes.cpp).
int32_t find_integer_key_past_home(const HashView& h, uint32_t payload, uint32_t p);

// The pair of the integer key `payload`, or -1 - the pair where it would go. Most integer keys sit
// at their home, so only the home is looked at here, inline.
inline int32_t find_integer_key(const HashView& h, uint32_t payload) {
  uint32_t p = payload & h.pair_mask();
  bool unused;
  if (holds_integer(h.group(p), HashView::place(p), payload, &unused)) return static_cast<int32_t>(p);
  if (unused) return -1 - static_cast<int32_t>(p);
  return find_integer_key_past_home(h, payload, p);
}

// The value stored under a flagged key (a float, a reference, ...) in the hash of slot s; false when
// it is absent (hashes.cpp).
bool find_flagged_value(Heap* heap, const ObjectSlot* s, Value key, Value* out);

// The stride walk of find_integer_value, for a key whose home holds another key (hashes.cpp).
bool find_integer_value_past_home(const ObjectSlot* s, uint32_t payload, Value* out);

// The value stored under the integer key `payload` in the hash of slot s; false when it is absent.
// A key at its home is read from the line its probe loaded, without working out its place again.
inline bool find_integer_value(const ObjectSlot* s, uint32_t payload, Value* out) {
  HashView h = view_of(s);
  uint32_t p = payload & h.pair_mask();  // its home
  uint32_t q = group_number(p), j = p - PAIRS_PER_GROUP * q;
  const uint32_t* g = h.groups + GROUP_WORDS * q;
  uint32_t bits = g[0] >> (4 * j);
  if ((bits & (PAIR_LIVE | PAIR_KEY_FLAG)) == PAIR_LIVE && g[GROUP_KEYS + j] == payload) {
    *out = Value{g[GROUP_VALUES + j], (bits & PAIR_VALUE_FLAG) ? 1u : 0u};
    return true;
  }
  return (bits & PAIR_USED) && find_integer_value_past_home(s, payload, out);
}

// The first pair at or after `p` (wrapping around) whose used bit is clear: where a flagged key
// starting at p goes when it is known to be absent.
inline uint32_t first_unused_pair(const HashView& h, uint32_t p) {
  uint32_t pairs = h.pairs();
  const uint32_t* g = h.group(p);
  for (uint32_t j = HashView::place(p); (g[0] >> (4 * j)) & PAIR_USED;) {
    if (++p == pairs) {
      p = 0;
      g = h.groups;
      j = 0;
    } else if (++j == PAIRS_PER_GROUP) {
      j = 0;
      g += GROUP_WORDS;
    }
  }
  return p;
}

// Whether the hash must rehash before it takes one more entry: its insertion count has reached a
// quarter of its data words.
inline bool hash_is_full(const ObjectSlot* s) {
  return static_cast<uint32_t>(s->code) > PAIR_MASKS.of[s->capacity] / 2;  // code >= 2^(w-2)
}

// Stores `value` under the integer key `payload` when that needs neither a rehash nor a walk past the
// key's home: the home holds the key (its value is replaced) or is unused (a new entry goes there).
// False, with the hash unchanged, otherwise; a full hash rehashes before any store, even one that
// only replaces a value, so it is always left to set_hash_value. A pair whose used bit is clear has all four of its
// bits clear (pairs start zeroed, clearing zeroes them, removal keeps the used bit), so a new entry's bits are or-ed
// in.
[[gnu::always_inline]] inline bool store_integer_key_at_home(ObjectSlot* s, uint32_t payload, Value value) {
  if (hash_is_full(s)) return false;
  HashView h = view_of(s);
  uint32_t p = payload & h.pair_mask();  // its home
  uint32_t q = group_number(p), j = p - PAIRS_PER_GROUP * q;
  uint32_t* g = h.groups + GROUP_WORDS * q;
  uint32_t bits = g[0] >> (4 * j);
  uint32_t value_flag = value.flag ? PAIR_VALUE_FLAG : 0;
  if (!(bits & PAIR_USED)) {
    g[GROUP_KEYS + j] = payload;
    g[GROUP_VALUES + j] = value.payload;
    g[0] |= (PAIR_USED | PAIR_LIVE | value_flag) << (4 * j);
    h.append_order(s->code, p);
    s->code++;
    s->length++;
    return true;
  }
  if ((bits & (PAIR_LIVE | PAIR_KEY_FLAG)) != PAIR_LIVE || g[GROUP_KEYS + j] != payload) return false;
  g[GROUP_VALUES + j] = value.payload;
  g[0] = (g[0] & ~(PAIR_VALUE_FLAG << (4 * j))) | value_flag << (4 * j);
  return true;
}

// Zeroed storage for a hash of exponent w: the order list and the `data` that points at the groups
// (both null when either cannot be had). They are freed with free_hash_storage.
void allocate_hash_storage(int32_t w, uint32_t** order_list, void** data);
void free_hash_storage(int32_t w, uint32_t* order_list, void* data);
// Clears the storage of a hash.
void clear_hash_storage(const HashView& h);

}  // namespace zel

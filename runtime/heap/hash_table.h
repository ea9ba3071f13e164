// The storage of a hash, shared by the hash functions and the interpreter's integer-key lookups.
//
// Bitmap area of a hash of exponent w (n = 2^w data words, n/2 pairs):
//   bits 4p .. 4p+3    pair p's key flag, value flag, used bit (stays after removal) and live bit,
//                      side by side so that a probe reads one word of them
//   then, from the next word, n entries of (w-1) bits: the pair of the k-th insertion
//   then one spare word, so that an entry straddling two words can be read as one 64-bit load.
// Data words: the key of pair p at word 2p, its value at 2p+1.
#pragma once

#include "runtime/heap/heap_internal.h"

namespace zel {

struct HashView {
  uint32_t* bitmap;
  uint32_t* data;
  int32_t w;
  uint32_t words() const { return 1u << w; }
  bool used(uint32_t p) const { return get_bit(bitmap, 4 * p + 2); }
  bool live(uint32_t p) const { return get_bit(bitmap, 4 * p + 3); }
  Value key(uint32_t p) const { return Value{data[2 * p], get_bit(bitmap, 4 * p) ? 1u : 0u}; }
  Value value(uint32_t p) const { return Value{data[2 * p + 1], get_bit(bitmap, 4 * p + 1) ? 1u : 0u}; }
  void set_value(uint32_t p, Value v) {
    data[2 * p + 1] = v.payload;
    put_bit(bitmap, 4 * p + 1, v.flag);
  }
  uint32_t order_bit(int32_t k) const {
    return 32 * bitmap_words(2 * int64_t{words()}) + static_cast<uint32_t>(k) * static_cast<uint32_t>(w - 1);
  }
  uint32_t order(int32_t k) const {
    uint32_t bit = order_bit(k);
    uint64_t pair = bitmap[bit >> 5] | (uint64_t{bitmap[(bit >> 5) + 1]} << 32);
    return static_cast<uint32_t>(pair >> (bit & 31)) & ((1u << (w - 1)) - 1);
  }
  void set_order(int32_t k, uint32_t p) {
    uint32_t bit = order_bit(k);
    uint64_t mask = uint64_t{(1u << (w - 1)) - 1} << (bit & 31);
    uint64_t pair = bitmap[bit >> 5] | (uint64_t{bitmap[(bit >> 5) + 1]} << 32);
    pair = (pair & ~mask) | (uint64_t{p} << (bit & 31));
    bitmap[bit >> 5] = static_cast<uint32_t>(pair);
    bitmap[(bit >> 5) + 1] = static_cast<uint32_t>(pair >> 32);
  }
  // The four bits of pair p (key flag, value flag, used, live) as bits 0..3.
  uint32_t pair_bits(uint32_t p) const { return (bitmap[p >> 3] >> ((p & 7) * 4)) & 15; }
  void set_pair_bits(uint32_t p, uint32_t bits) {
    uint32_t shift = (p & 7) * 4;
    bitmap[p >> 3] = (bitmap[p >> 3] & ~(15u << shift)) | bits << shift;
  }
  void fill(uint32_t p, Value key, Value value) {
    data[2 * p] = key.payload;
    data[2 * p + 1] = value.payload;
    set_pair_bits(p, (key.flag ? 1 : 0) | (value.flag ? 2 : 0) | 12);
  }
  void empty(uint32_t p) {  // removed: dead, the used bit stays
    data[2 * p] = 0;
    data[2 * p + 1] = 0;
    put_bit(bitmap, 4 * p, false);
    put_bit(bitmap, 4 * p + 1, false);
    put_bit(bitmap, 4 * p + 3, false);
  }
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

// The pair of the integer key `payload`, or -1 - the pair where it would go. An integer key equals
// exactly the stored integers of its payload, so a probe needs one word of pair bits and the key word.
inline int32_t find_integer_key(const HashView& h, uint32_t payload) {
  uint32_t mask = h.words() / 2 - 1;
  for (uint32_t p = mix(payload) & mask;; p = (p + 1) & mask) {
    uint32_t bits = h.bitmap[p >> 3] >> ((p & 7) * 4);  // key flag, value flag, used, live
    if (!(bits & 4)) return -1 - static_cast<int32_t>(p);
    if ((bits & 9) == 8 && h.data[2 * p] == payload) return static_cast<int32_t>(p);
  }
}

}  // namespace zel

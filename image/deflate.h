// Deflate as the PNG encoder uses it: one final block with the fixed Huffman codes, matches found by
// hashing three bytes into 4096 buckets of 8 recent positions. Output goes to a growable byte buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {

// Bytes data[0, size) with room for `capacity`; grows by doubling and never past `limit` bytes.
struct ByteBuffer {
  uint8_t* data;
  size_t size;
  size_t capacity;
  size_t limit;
};

// A buffer with `capacity` bytes of room (malloc'd; false without memory).
bool byte_buffer_init(ByteBuffer* b, size_t capacity, size_t limit);
// Makes room for `extra` more bytes; false (the buffer unchanged) past the limit or without memory.
bool byte_buffer_reserve(ByteBuffer* b, size_t extra);
// Appends bytes; false as for byte_buffer_reserve.
bool byte_buffer_append(ByteBuffer* b, const void* bytes, size_t size);

// Appends one final fixed-code deflate block holding data[0, size) to `out`; false when `out` cannot
// grow or the match table cannot be had.
bool deflate_fixed(const uint8_t* data, size_t size, ByteBuffer* out);

// Jenkins' 32-bit integer hash (six add, xor and shift steps); buckets are its low 12 bits.
inline uint32_t integer_hash(uint32_t a) {
  a = (a + 0x7ED55D16u) + (a << 12);
  a = (a ^ 0xC761C23Cu) ^ (a >> 19);
  a = (a + 0x165667B1u) + (a << 5);
  a = (a + 0xD3A2646Cu) ^ (a << 9);
  a = (a + 0xFD7046C5u) + (a << 3);
  a = (a ^ 0xB55A4F09u) ^ (a >> 16);
  return a;
}

}  // namespace zel

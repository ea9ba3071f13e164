// Inflate: raw deflate streams (stored, fixed-code and dynamic-code blocks) and the zlib wrapper around
// them. Output goes to a malloc'd buffer that grows geometrically up to a fixed bound and never past it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {

// Every buffer that inflating returns has this many bytes allocated after its data's end, which
// readers of the data may read (their contents are unspecified).
constexpr size_t INFLATE_SPARE_BYTES = 16;

// A piece of input; a stream may come in several, read one after the other.
struct InputSegment {
  const uint8_t* data;
  size_t size;
};

// Inflates the deflate stream in[0, size) into a new buffer of at most `limit` bytes, starting with
// room for `initial` bytes. True with the buffer (the caller frees it) and its length, or false with
// nothing allocated: a malformed stream, output past `limit`, input that ends before the final block
// does, or no memory. Bytes after the final block are ignored.
bool inflate_raw(const uint8_t* in, size_t size, size_t limit, size_t initial, uint8_t** out, size_t* out_size);
// The same for a stream made of the segments in order.
bool inflate_segments(const InputSegment* segments, size_t count, size_t limit, size_t initial, uint8_t** out,
                      size_t* out_size);

// Inflates a zlib stream that must decompress to exactly `expected` bytes whose Adler-32 is the stream's
// last four bytes. True with a new buffer of `expected` bytes (the caller frees it), false otherwise.
bool zlib_decompress(const uint8_t* in, size_t size, size_t expected, uint8_t** out);
// The same for a stream made of the segments in order; the array is trimmed in place to the deflate
// data between the header and the checksum.
bool zlib_decompress_segments(InputSegment* segments, size_t count, size_t expected, uint8_t** out);

// Deflate cannot expand one byte of input to more than this many bytes of output (a two-bit
// length-258 match per quarter byte); a stream promising more is rejected before inflating.
constexpr uint64_t DEFLATE_MAX_EXPANSION = 1032;

}  // namespace zel

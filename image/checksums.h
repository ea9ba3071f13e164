// CRC-32 (reflected polynomial 0xEDB88320, as PNG chunks and zlib use it) and Adler-32 (zlib streams).
// Both take a running value so that data can be fed in pieces; start CRC-32 at 0 and Adler-32 at 1.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {

// CRC-32 of `size` more bytes after `crc` (the finished CRC of the bytes before, 0 for none).
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t size);
// The same by table lookups only: the definition the folding path (carry-less multiplication, taken
// when the processor has it) must equal.
uint32_t crc32_update_scalar(uint32_t crc, const uint8_t* data, size_t size);
// Adler-32 of `size` more bytes after `adler` (1 for none): s2 << 16 | s1, both modulo 65521.
uint32_t adler32_update(uint32_t adler, const uint8_t* data, size_t size);
// The same one byte at a time: the definition the vector path must equal.
uint32_t adler32_update_scalar(uint32_t adler, const uint8_t* data, size_t size);

}  // namespace zel

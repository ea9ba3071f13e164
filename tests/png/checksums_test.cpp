// CRC-32 and Adler-32 against zlib's, whole and fed in pieces, across the lengths where the fast
// loops and the modulo reductions change over, and on all-0xFF data where the sums grow fastest.
#include <gtest/gtest.h>

#include <random>

#include "image/checksums.h"
#include "tests/png/oracle.h"

namespace zel {
namespace {

TEST(Checksums, KnownValues) {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(crc32_update(0, digits, 9), 0xCBF43926u);
  EXPECT_EQ(adler32_update(1, digits, 9), 0x091E01DEu);
  EXPECT_EQ(crc32_update(0, nullptr, 0), 0u);
  EXPECT_EQ(adler32_update(1, nullptr, 0), 1u);
}

TEST(Checksums, MatchZlibWholeAndInPieces) {
  std::mt19937 rng(7);
  for (size_t size : {1,   7,   8,   9,    15,   16,   17,   31,   63,   64,   65,     79,     80,
                      127, 128, 129, 4095, 4096, 4097, 4111, 4112, 5552, 5553, 100000, 1000003}) {
    for (int fill = 0; fill < 2; fill++) {
      oracle::Bytes data(size, 0xFF);
      if (fill == 0)
        for (auto& b : data) b = static_cast<uint8_t>(rng());
      uint32_t crc = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(size)));
      uint32_t adler = static_cast<uint32_t>(adler32(1, data.data(), static_cast<uInt>(size)));
      EXPECT_EQ(crc32_update(0, data.data(), size), crc) << size;
      EXPECT_EQ(crc32_update_scalar(0, data.data(), size), crc) << size;
      EXPECT_EQ(adler32_update(1, data.data(), size), adler) << size;
      EXPECT_EQ(adler32_update_scalar(1, data.data(), size), adler) << size;
      size_t cut = size / 3;
      EXPECT_EQ(crc32_update(crc32_update(0, data.data(), cut), data.data() + cut, size - cut), crc);
      EXPECT_EQ(adler32_update(adler32_update(1, data.data(), cut), data.data() + cut, size - cut), adler);
      EXPECT_EQ(adler32_update(adler32_update_scalar(1, data.data(), cut), data.data() + cut, size - cut), adler);
    }
  }
}

}  // namespace
}  // namespace zel

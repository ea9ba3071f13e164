// The fast row paths of the decoder against their scalar twins, bit for bit: unfiltering with every
// filter at every pixel size, and converting rows of every format, on random rows of many lengths.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "image/png_internal.h"

namespace zel {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes random_bytes(std::mt19937& rng, size_t n, int kind) {
  Bytes b(n);
  for (auto& v : b) v = static_cast<uint8_t>(kind == 0 ? rng() : kind == 1 ? rng() % 3 : 250 + rng() % 6);
  return b;
}

TEST(PngRows, FastUnfilteringEqualsScalar) {
  std::mt19937 rng(17);
  for (unsigned bpp = 1; bpp <= 8; bpp++) {
    for (size_t pixels : {1, 2, 3, 7, 64, 333}) {
      size_t size = pixels * bpp;
      for (uint8_t filter = 0; filter <= 4; filter++) {
        for (int kind = 0; kind < 3; kind++) {
          // One spare byte after each row, as the decoder's buffers have; it must come back unchanged.
          Bytes prev = random_bytes(rng, size + 1, kind), row = random_bytes(rng, size + 1, kind);
          Bytes fast = row, scalar = row;
          png_unfilter_row(filter, fast.data(), prev.data(), size, bpp);
          png_unfilter_row_scalar(filter, scalar.data(), prev.data(), size, bpp);
          ASSERT_EQ(fast, scalar) << "bpp " << bpp << " pixels " << pixels << " filter " << int(filter);
        }
      }
    }
  }
}

TEST(PngRows, FastConversionsEqualScalar) {
  std::mt19937 rng(23);
  const uint32_t formats[][2] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                                 {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
  std::vector<uint32_t> palette(256);
  for (auto& p : palette) p = rng() | 0xFF000000u;
  for (const auto& t : formats) {
    const PngFormat* fast = find_png_format(t[0], t[1]);
    const PngFormat* scalar = find_png_format_scalar(t[0], t[1]);
    ASSERT_TRUE(fast && scalar);
    for (uint32_t width : {1u, 3u, 4u, 5u, 17u, 100u}) {
      Bytes row = random_bytes(rng, png_row_bytes(width, *fast) + 1, 0);
      std::vector<uint32_t> a(width), b(width);
      EXPECT_TRUE(fast->convert(row.data(), a.data(), width, palette.data(), 256));
      EXPECT_TRUE(scalar->convert(row.data(), b.data(), width, palette.data(), 256));
      EXPECT_EQ(a, b) << t[0] << "/" << t[1] << " width " << width;
    }
  }
}

}  // namespace
}  // namespace zel

// The encoder: the exact file layout, the color type it picks, unpremultiplied samples as libpng reads
// them back, the filter choice with signed-byte costs and ties to the lower number, the stride of
// sub-images, and round trips of random images through our decoder and through libpng.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "image/png.h"
#include "image/png_internal.h"
#include "tests/png/oracle.h"

namespace zel {
namespace {

using oracle::Bytes;

Bytes encode(const std::vector<uint32_t>& pixels, int32_t width, int32_t height, int32_t stride = 0,
             size_t offset = 0) {
  size_t size = 0;
  uint8_t* png = png_encode(pixels.data() + offset, width, height, stride ? stride : width, &size);
  EXPECT_NE(png, nullptr);
  if (!png) return {};
  Bytes out(png, png + size);
  free(png);
  return out;
}

uint32_t be32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

uint32_t zlib_crc(const Bytes& b, size_t from, size_t size) {
  return static_cast<uint32_t>(crc32(0, b.data() + from, static_cast<uInt>(size)));
}

// The filtered rows inside the file's one IDAT, inflated by zlib.
Bytes filtered_rows(const Bytes& png) {
  uint32_t length = be32(png, 33);
  Bytes z(png.begin() + 41, png.begin() + 41 + length);
  Bytes out(1 << 24);
  uLongf size = out.size();
  EXPECT_EQ(uncompress(out.data(), &size, z.data(), z.size()), Z_OK);
  out.resize(size);
  return out;
}

TEST(PngEncode, WritesTheExactLayout) {
  Bytes png = encode({0xFF336699}, 1, 1);
  ASSERT_GE(png.size(), 63u);
  size_t deflate_length = png.size() - 63;
  const uint8_t head[] = {137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D',
                          'R', 0,  0,  0,  1,  0,  0,  0,  1, 8, 2, 0,  0,   0};
  EXPECT_EQ(Bytes(png.begin(), png.begin() + 29), Bytes(head, head + 29));
  EXPECT_EQ(be32(png, 29), zlib_crc(png, 12, 17));
  EXPECT_EQ(be32(png, 33), deflate_length + 6);
  EXPECT_EQ(Bytes(png.begin() + 37, png.begin() + 43), (Bytes{'I', 'D', 'A', 'T', 0x78, 0x5E}));
  Bytes rows = filtered_rows(png);
  EXPECT_EQ(rows, (Bytes{0, 0x33, 0x66, 0x99}));
  EXPECT_EQ(be32(png, 43 + deflate_length), static_cast<uint32_t>(adler32(1, rows.data(), 4)));
  EXPECT_EQ(be32(png, 47 + deflate_length), zlib_crc(png, 37, deflate_length + 10));
  const uint8_t tail[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  EXPECT_EQ(Bytes(png.end() - 12, png.end()), Bytes(tail, tail + 12));
  // The 1 x 1 image comes back from our decoder as it was.
  DecodedPng back{};
  ASSERT_EQ(png_decode(png.data(), png.size(), &back), PNG_DECODED);
  EXPECT_EQ(back.pixels[0], 0xFF336699u);
  free(back.pixels);
}

TEST(PngEncode, PicksTheSmallestExactColorType) {
  struct Case {
    const char* name;
    uint32_t odd_pixel;
    int color_type;
  };
  const Case cases[] = {
      {"opaque gray", 0xFF808080, 0},
      {"one semi-transparent pixel", 0x80404040, 4},
      {"one transparent pixel", 0x00000000, 4},
      {"one colored opaque pixel", 0xFF808081, 2},
      {"one colored transparent pixel", 0x80404000, 6},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> pixels(12, 0xFF202020);
    pixels[7] = c.odd_pixel;
    Bytes png = encode(pixels, 4, 3);
    EXPECT_EQ(png[25], c.color_type) << c.name;
  }
}

TEST(PngEncode, UnpremultipliesTheSamples) {
  // Read back with libpng as raw RGBA samples.
  std::vector<uint32_t> pixels = {0x00000000, 0x80400000, 0xFF102030, 0x01010101, 0x80FF0000};
  oracle::RawImage raw = oracle::libpng_read(encode(pixels, 5, 1));
  ASSERT_TRUE(raw.ok);
  ASSERT_EQ(raw.color_type, 6);
  EXPECT_EQ(raw.rows[0], (Bytes{0,   0,   0,   0,       // transparent stays 0
                                127, 0,   0,   128,     // 64 * 255 / 128
                                16,  32,  48,  255,     // opaque as it is
                                255, 255, 255, 1,       // 1 * 255 / 1
                                255, 0,   0,   128}));  // above alpha: capped at 255
}

// The row after 16 zero bytes, as the encoder lays rows out for its fast filters.
Bytes padded(const Bytes& row) {
  Bytes b(16 + row.size(), 0);
  for (size_t i = 0; i < row.size(); i++) b[16 + i] = row[i];
  return b;
}

TEST(PngEncode, ChoosesTheCheapestFilterWithTiesToTheLowerNumber) {
  struct Case {
    const char* name;
    Bytes row, prev;
    unsigned bpp;
    uint8_t filter;
  };
  const Case cases[] = {
      {"all zero: every cost 0", {0, 0, 0, 0}, {0, 0, 0, 0}, 1, 0},
      // 0x81 costs 127 as a signed byte; up gives 0x7F, also 127: a tie, so none.
      {"signed costs", {0x81, 0x81, 0x81, 0x81}, {2, 2, 2, 2}, 4, 0},
      {"constant row: sub", {5, 5, 5, 5, 5, 5}, {0, 0, 0, 0, 0, 0}, 1, 1},
      {"same as above: up", {9, 200, 3, 77}, {9, 200, 3, 77}, 1, 2},
      {"halfway: average", {50, 75, 87, 93}, {100, 100, 100, 100}, 1, 3},
      {"edges: Paeth", {80, 0, 80, 80, 80, 80}, {80, 0, 0, 0, 40, 40}, 1, 4},
  };
  for (const Case& c : cases) {
    Bytes out(c.row.size()), scratch(4 * c.row.size());
    Bytes row = padded(c.row), prev = padded(c.prev);
    uint8_t f = png_filter_row(row.data() + 16, prev.data() + 16, c.row.size(), c.bpp, out.data(), scratch.data());
    EXPECT_EQ(f, c.filter) << c.name;
    EXPECT_EQ(png_filter_row_scalar(c.row.data(), c.prev.data(), c.row.size(), c.bpp, out.data(), scratch.data()),
              c.filter)
        << c.name;
    // Undoing the chosen filter gives the row back.
    png_unfilter_row_scalar(f, out.data(), c.prev.data(), out.size(), c.bpp);
    EXPECT_EQ(out, c.row) << c.name;
  }
}

TEST(PngEncode, FastFilteringEqualsScalar) {
  std::mt19937 rng(31);
  for (unsigned bpp = 1; bpp <= 4; bpp++) {
    for (size_t size : {1, 4, 15, 16, 17, 48, 100, 1000}) {
      for (int kind = 0; kind < 3; kind++) {
        Bytes row(size), prev(size);
        for (size_t i = 0; i < size; i++) {
          row[i] = static_cast<uint8_t>(kind == 0 ? rng() : kind == 1 ? i * 3 + rng() % 4 : 0x80 + rng() % 3);
          prev[i] = static_cast<uint8_t>(kind == 0 ? rng() : kind == 1 ? i * 3 : 0x7F + rng() % 3);
        }
        Bytes fast(size), scalar(size), fast_scratch(4 * size), scalar_scratch(4 * size);
        Bytes prow = padded(row), pprev = padded(prev);
        uint8_t a = png_filter_row(prow.data() + 16, pprev.data() + 16, size, bpp, fast.data(), fast_scratch.data());
        uint8_t b = png_filter_row_scalar(row.data(), prev.data(), size, bpp, scalar.data(), scalar_scratch.data());
        ASSERT_EQ(a, b) << bpp << " " << size << " " << kind;
        ASSERT_EQ(fast, scalar);
        ASSERT_EQ(fast_scratch, scalar_scratch);
      }
    }
  }
}

TEST(PngEncode, EqualRowsUseTheUpFilter) {
  std::vector<uint32_t> pixels(6 * 4);
  for (size_t i = 0; i < pixels.size(); i++) pixels[i] = 0xFF000000u | static_cast<uint32_t>(i % 6) * 0x102030u;
  Bytes rows = filtered_rows(encode(pixels, 6, 4));
  ASSERT_EQ(rows.size(), 4u * (1 + 18));
  Bytes up_and_zeros(19, 0);
  up_and_zeros[0] = 2;
  for (size_t y = 1; y < 4; y++) EXPECT_EQ(Bytes(rows.begin() + y * 19, rows.begin() + (y + 1) * 19), up_and_zeros);
}

TEST(PngEncode, FollowsTheStride) {
  // A 3-wide sub-image at x = 2 of a 10-wide image; everything outside it is colored and transparent.
  std::vector<uint32_t> pixels(10 * 4, 0x40102030);
  for (int y = 0; y < 4; y++)
    for (int x = 2; x < 5; x++) pixels[y * 10 + x] = 0xFF000000u | static_cast<uint32_t>(x * 40 + y) * 0x010101u;
  Bytes png = encode(pixels, 3, 4, 10, 2);
  EXPECT_EQ(png[25], 0);  // opaque gray: the pixels outside are not looked at
  DecodedPng back{};
  ASSERT_EQ(png_decode(png.data(), png.size(), &back), PNG_DECODED);
  ASSERT_EQ(back.width, 3);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 3; x++) EXPECT_EQ(back.pixels[y * 3 + x], pixels[y * 10 + x + 2]);
  free(back.pixels);
}

TEST(PngEncode, RejectsBadDimensions) {
  std::vector<uint32_t> pixels(4);
  size_t size = 0;
  EXPECT_EQ(png_encode(pixels.data(), 0, 1, 1, &size), nullptr);
  EXPECT_EQ(png_encode(pixels.data(), 2, 0, 2, &size), nullptr);
  EXPECT_EQ(png_encode(pixels.data(), 2, 2, 1, &size), nullptr);
}

// ---- Round trips ------------------------------------------------------------------------------------
// A random valid premultiplied pixel of one of four kinds: opaque gray, opaque color, gray with
// alpha, color with alpha. Runs and repeats are mixed in so that matches are found.
uint32_t random_pixel(std::mt19937& rng, int kind) {
  uint32_t a = kind < 2 ? 255 : rng() % 256;
  uint32_t r = a ? rng() % (a + 1) : 0, g = kind % 2 ? (a ? rng() % (a + 1) : 0) : r,
           b = kind % 2 ? (a ? rng() % (a + 1) : 0) : r;
  return a << 24 | r << 16 | g << 8 | b;
}

std::vector<uint32_t> random_image(std::mt19937& rng, int kind, uint32_t width, uint32_t height) {
  std::vector<uint32_t> pixels(size_t{width} * height);
  for (size_t i = 0; i < pixels.size(); i++) {
    uint32_t choice = rng() % 8;
    pixels[i] = choice == 0 && i > 0        ? pixels[i - 1]
                : choice == 1 && i >= width ? pixels[i - width]
                                            : random_pixel(rng, kind);
  }
  return pixels;
}

// What a pixel becomes after unpremultiplying and premultiplying again.
uint32_t requantized(uint32_t p) {
  uint32_t a = p >> 24;
  if (a == 0) return 0;  // written as it is, read back premultiplied by 0
  if (a == 255) return p;
  uint32_t out = a << 24;
  for (int shift = 16; shift >= 0; shift -= 8) {
    uint32_t x = (p >> shift) & 0xFF;
    out |= premultiply(unpremultiply(x, a), a) << shift;
  }
  return out;
}

TEST(PngEncode, RandomImagesRoundTripThroughOursAndLibpng) {
  std::mt19937 rng(2024);
  const int types[] = {0, 2, 4, 6};
  for (int round = 0; round < 40; round++) {
    int kind = round % 4;
    uint32_t width = 1 + rng() % 70, height = 1 + rng() % 40;
    std::vector<uint32_t> pixels = random_image(rng, kind, width, height);
    SCOPED_TRACE(testing::Message() << "kind " << kind << " " << width << "x" << height);
    Bytes png = encode(pixels, static_cast<int32_t>(width), static_cast<int32_t>(height));
    ASSERT_EQ(png[25], types[kind]);

    DecodedPng back{};
    ASSERT_EQ(png_decode(png.data(), png.size(), &back), PNG_DECODED);
    std::vector<uint32_t> ours(back.pixels, back.pixels + pixels.size());
    free(back.pixels);
    std::vector<uint32_t> expected(pixels.size());
    for (size_t i = 0; i < pixels.size(); i++) expected[i] = requantized(pixels[i]);
    EXPECT_EQ(ours, expected);

    oracle::RawImage raw = oracle::libpng_read(png);
    ASSERT_TRUE(raw.ok);
    EXPECT_EQ(oracle::expected_pixels(raw), expected);
  }
}

TEST(PngEncode, LargeImagesRoundTrip) {
  // Wide enough that rows and the window span many buckets' worth of positions.
  std::mt19937 rng(99);
  const uint32_t width = 700, height = 300;
  std::vector<uint32_t> pixels = random_image(rng, 1, width, height);
  for (uint32_t y = 100; y < 200; y++)
    for (uint32_t x = 0; x < width; x++) pixels[y * width + x] = 0xFF000000u | (x * 3 + y) % 256 * 0x010203u;
  Bytes png = encode(pixels, width, height);
  oracle::RawImage raw = oracle::libpng_read(png);
  ASSERT_TRUE(raw.ok);
  EXPECT_EQ(oracle::expected_pixels(raw), pixels);
}

}  // namespace
}  // namespace zel

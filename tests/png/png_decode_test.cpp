// The decoder on hand-made files: each accepted format converts to the stated premultiplied ARGB
// words, and each rule of the chunk walk, the header, the stream and the rows rejects what it should,
// including files that declare far more than their bytes could hold.
#include <gtest/gtest.h>

#include <cstdlib>

#include "image/png.h"
#include "image/png_internal.h"
#include "tests/png/png_builder.h"

namespace zel {
namespace {

using builder::Bytes;
using builder::Chunk;

struct Decoded {
  PngDecodeResult result;
  int32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;
};

Decoded decode(const Bytes& file) {
  DecodedPng png{};
  Decoded d;
  d.result = png_decode(file.data(), file.size(), &png);
  if (d.result == PNG_DECODED) {
    d.width = png.width;
    d.height = png.height;
    d.pixels.assign(png.pixels, png.pixels + size_t(png.width) * png.height);
    free(png.pixels);
  }
  return d;
}

// ---- Conversion of every accepted format ----------------------------------------------------------
struct FormatCase {
  const char* name;
  int color_type, depth;
  uint32_t width;
  Bytes row;  // one row, filter byte included
  std::vector<uint32_t> pixels;
  std::vector<Chunk> extra = {};
};

TEST(PngDecode, ConvertsEveryFormat) {
  const FormatCase cases[] = {
      {"gray 1", 0, 1, 2, {0, 0x40}, {0xFF000000, 0xFFFFFFFF}},
      {"gray 2", 0, 2, 4, {0, 0x1B}, {0xFF000000, 0xFF555555, 0xFFAAAAAA, 0xFFFFFFFF}},
      {"gray 4", 0, 4, 3, {0, 0x0F, 0x10}, {0xFF000000, 0xFFFFFFFF, 0xFF111111}},
      {"gray 8", 0, 8, 2, {0, 0x00, 0x80}, {0xFF000000, 0xFF808080}},
      {"gray 16 high byte", 0, 16, 2, {0, 0x12, 0xFF, 0xAB, 0x00}, {0xFF121212, 0xFFABABAB}},
      {"rgb 8", 2, 8, 1, {0, 1, 2, 3}, {0xFF010203}},
      {"rgb 16", 2, 16, 1, {0, 1, 9, 2, 9, 3, 9}, {0xFF010203}},
      {"palette 1", 3, 1, 3, {0, 0x40}, {0xFF00FF00, 0xFF01FE00, 0xFF00FF00}, {builder::plte(2)}},
      {"palette 2", 3, 2, 2, {0, 0xC0}, {0xFF03FC01, 0xFF00FF00}, {builder::plte(4)}},
      {"palette 4", 3, 4, 2, {0, 0xA5}, {0xFF0AF505, 0xFF05FA02}, {builder::plte(16)}},
      {"palette 8", 3, 8, 2, {0, 200, 0}, {0xFFC83764, 0xFF00FF00}, {builder::plte(201)}},
      {"gray alpha 8", 4, 8, 2, {0, 255, 128, 100, 0}, {0x80808080, 0x00000000}},
      {"gray alpha 16", 4, 16, 1, {0, 200, 1, 51, 2}, {0x33282828}},
      {"rgba 8", 6, 8, 1, {0, 255, 0, 0, 128}, {0x80800000}},
      {"rgba 8 opaque", 6, 8, 1, {0, 10, 20, 30, 255}, {0xFF0A141E}},
      {"rgba 16", 6, 16, 1, {0, 255, 0, 100, 0, 50, 0, 0, 0}, {0x00000000}},
      // A palette image with tRNS is opaque all the same.
      {"palette with tRNS", 3, 8, 1, {0, 1}, {0xFF01FE00}, {builder::plte(2), {"tRNS", {0, 0}}}},
      // Gray with tRNS too.
      {"gray with tRNS", 0, 8, 1, {0, 7}, {0xFF070707}, {{"tRNS", {0, 7}}}},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = decode(builder::simple(c.width, 1, c.depth, c.color_type, c.row, c.extra));
    ASSERT_EQ(d.result, PNG_DECODED);
    EXPECT_EQ(d.width, static_cast<int32_t>(c.width));
    EXPECT_EQ(d.height, 1);
    EXPECT_EQ(d.pixels, c.pixels);
  }
}

TEST(PngDecode, PremultipliesByTheStatedRounding) {
  // Every gray value and alpha of a 256 x 256 gray-and-alpha image.
  Bytes rows;
  for (int y = 0; y < 256; y++) {
    rows.push_back(0);
    for (int x = 0; x < 256; x++) rows.push_back(static_cast<uint8_t>(x)), rows.push_back(static_cast<uint8_t>(y));
  }
  Decoded d = decode(builder::simple(256, 256, 8, 4, rows));
  ASSERT_EQ(d.result, PNG_DECODED);
  for (uint32_t a = 0; a < 256; a++) {
    for (uint32_t g = 0; g < 256; g++) {
      uint32_t m = (g * a * 257 + 255) >> 16;
      ASSERT_EQ(d.pixels[a * 256 + g], a << 24 | m << 16 | m << 8 | m) << g << " " << a;
    }
  }
}

// ---- Filters ----------------------------------------------------------------------------------------
TEST(PngDecode, UndoesEachFilterAgainstTheRowAbove) {
  // 2 x 2 RGB: the second row carries each filter in turn (3 bytes per pixel).
  const Bytes first = {0, 10, 20, 30, 40, 50, 60};
  struct Case {
    uint8_t filter;
    Bytes second;
    uint32_t p0, p1;
  };
  const Case cases[] = {
      {0, {1, 2, 3, 4, 5, 6}, 0xFF010203, 0xFF040506}, {1, {1, 2, 3, 4, 5, 6}, 0xFF010203, 0xFF050709},  // left
      {2, {1, 2, 3, 4, 5, 6}, 0xFF0B1621, 0xFF2C3742},                                                   // up
      {3, {1, 2, 3, 4, 5, 6}, 0xFF060C12, 0xFF1B242D},  // average: up / 2, then (left + up) / 2
      {4, {1, 2, 3, 4, 5, 6}, 0xFF0B1621, 0xFF2C3742},  // Paeth: up wins here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.filter));
    Bytes rows = first;
    rows.push_back(c.filter);
    rows.insert(rows.end(), c.second.begin(), c.second.end());
    Decoded d = decode(builder::simple(2, 2, 8, 2, rows));
    ASSERT_EQ(d.result, PNG_DECODED);
    EXPECT_EQ(d.pixels[0], 0xFF0A141Eu);
    EXPECT_EQ(d.pixels[2], c.p0);
    EXPECT_EQ(d.pixels[3], c.p1);
  }
}

TEST(PngDecode, PaethTiesGoToLeftThenUp) {
  // (left, up, upper left) and the predictor. Left and up can only tie when they are equal or when
  // the upper left is nearer still, so the ties that show are those with the upper left.
  struct Case {
    uint8_t a, b, c, predicted;
  };
  const Case cases[] = {
      {10, 10, 10, 10},   {80, 110, 100, 80},  // |p - a| = |p - c| = 10 < |p - b|: left before upper left
      {110, 80, 100, 80},                      // |p - b| = |p - c| = 10 < |p - a|: up before upper left
      {50, 10, 40, 10},                        // up nearest
      {10, 50, 30, 30},                        // upper left nearest
  };
  for (const Case& t : cases) {
    EXPECT_EQ(paeth(t.a, t.b, t.c), t.predicted);
    // Gray 2 x 2: the first row is (c, b); the second, Paeth-filtered, gets a (predicted by up, c)
    // and then exactly the predictor of (a, b, c).
    Bytes rows = {0, t.c, t.b, 4, static_cast<uint8_t>(t.a - t.c), 0};
    Decoded d = decode(builder::simple(2, 2, 8, 0, rows));
    ASSERT_EQ(d.result, PNG_DECODED);
    EXPECT_EQ(d.pixels[2], 0xFF000000u | t.a * 0x010101u);
    EXPECT_EQ(d.pixels[3], 0xFF000000u | t.predicted * 0x010101u);
  }
}

// ---- Rejections -------------------------------------------------------------------------------------
Bytes gray_rows(uint32_t width, uint32_t height, uint8_t filter = 0) {
  Bytes rows;
  for (uint32_t y = 0; y < height; y++) {
    rows.push_back(filter);
    for (uint32_t x = 0; x < width; x++) rows.push_back(static_cast<uint8_t>(x * 7 + y));
  }
  return rows;
}

struct RejectCase {
  const char* name;
  Bytes file;
};

Bytes with_trailing(Bytes b, std::initializer_list<uint8_t> extra) {
  b.insert(b.end(), extra);
  return b;
}

Bytes with_byte(Bytes b, size_t i, uint8_t value) {
  b[i] = value;
  return b;
}

Bytes truncated(Bytes b, size_t n) {
  b.resize(b.size() - n);
  return b;
}

TEST(PngDecode, RejectsWhatTheRulesExclude) {
  using namespace builder;
  const Bytes rows = gray_rows(3, 2);
  const Chunk good_idat = idat(rows);
  const RejectCase cases[] = {
      {"interlaced", file({ihdr(3, 2, 8, 0, 1), good_idat, iend()})},
      {"compression method", file({ihdr(3, 2, 8, 0, 0, 1), good_idat, iend()})},
      {"filter method", file({ihdr(3, 2, 8, 0, 0, 0, 1), good_idat, iend()})},
      {"width 0", file({ihdr(0, 2, 8, 0), good_idat, iend()})},
      {"height 0", file({ihdr(3, 0, 8, 0), good_idat, iend()})},
      {"width 32769", file({ihdr(32769, 1, 8, 0), idat(gray_rows(32769, 1)), iend()})},
      {"gray depth 3", file({ihdr(3, 2, 3, 0), good_idat, iend()})},
      {"rgb depth 4", file({ihdr(3, 2, 4, 2), good_idat, iend()})},
      {"palette depth 16", file({ihdr(3, 2, 16, 3), plte(4), good_idat, iend()})},
      {"gray alpha depth 4", file({ihdr(3, 2, 4, 4), good_idat, iend()})},
      {"color type 1", file({ihdr(3, 2, 8, 1), good_idat, iend()})},
      {"color type 5", file({ihdr(3, 2, 8, 5), good_idat, iend()})},
      {"color type 7", file({ihdr(3, 2, 8, 7), good_idat, iend()})},
      {"IHDR CRC", file({{"IHDR", ihdr(3, 2, 8, 0).data, true}, good_idat, iend()})},
      {"IDAT CRC", file({ihdr(3, 2, 8, 0), {"IDAT", good_idat.data, true}, iend()})},
      {"ancillary CRC", file({ihdr(3, 2, 8, 0), {"tEXt", {'a', 0, 'b'}, true}, good_idat, iend()})},
      {"IEND CRC", file({ihdr(3, 2, 8, 0), good_idat, {"IEND", {}, true}})},
      {"byte after IEND", with_trailing(simple(3, 2, 8, 0, rows), {0})},
      {"no IEND", file({ihdr(3, 2, 8, 0), good_idat})},
      {"IEND with data", file({ihdr(3, 2, 8, 0), good_idat, {"IEND", {0}}})},
      {"IEND cut short", truncated(simple(3, 2, 8, 0, rows), 1)},
      {"no IDAT", file({ihdr(3, 2, 8, 0), iend()})},
      {"IHDR not first", file({{"tEXt", {'a', 0, 'b'}}, ihdr(3, 2, 8, 0), good_idat, iend()})},
      {"second IHDR", file({ihdr(3, 2, 8, 0), ihdr(3, 2, 8, 0), good_idat, iend()})},
      {"IHDR of 12 bytes", file({{"IHDR", truncated(ihdr(3, 2, 8, 0).data, 1)}, good_idat, iend()})},
      {"IHDR of 14 bytes", file({{"IHDR", with_trailing(ihdr(3, 2, 8, 0).data, {0})}, good_idat, iend()})},
      {"unknown critical chunk", file({ihdr(3, 2, 8, 0), {"ABCD", {}}, good_idat, iend()})},
      {"filter byte 5", simple(3, 2, 8, 0, gray_rows(3, 2, 5))},
      {"PLTE of 2 bytes", file({ihdr(3, 2, 8, 3), {"PLTE", {1, 2}}, good_idat, iend()})},
      {"PLTE of 0 bytes", file({ihdr(3, 2, 8, 3), {"PLTE", {}}, good_idat, iend()})},
      {"PLTE of 4 bytes", file({ihdr(3, 2, 8, 3), {"PLTE", {1, 2, 3, 4}}, good_idat, iend()})},
      {"PLTE of 771 bytes", file({ihdr(3, 2, 8, 3), plte(257), good_idat, iend()})},
      {"two PLTE of 129", file({ihdr(3, 2, 8, 3), plte(129), plte(129), good_idat, iend()})},
      {"IDAT before PLTE", file({ihdr(3, 2, 8, 3), good_idat, plte(256), iend()})},
      {"palette index outside", file({ihdr(3, 2, 8, 3), plte(10), good_idat, iend()})},  // 14 is the largest
      {"one byte too many", simple(3, 2, 8, 0, with_trailing(rows, {0}))},
      {"one byte too few", simple(3, 2, 8, 0, truncated(rows, 1))},
      {"bad Adler-32",
       file({ihdr(3, 2, 8, 0),
             {"IDAT", with_trailing(truncated(good_idat.data, 1), {static_cast<uint8_t>(good_idat.data.back() ^ 1)})},
             iend()})},
      {"chunk length over 2^30", with_trailing(file({ihdr(3, 2, 8, 0)}), {0x40, 0, 0, 1, 't', 'E', 'X', 't'})},
      {"chunk running past the end", with_trailing(file({ihdr(3, 2, 8, 0)}), {0, 0, 0, 9, 't', 'E', 'X', 't', 0})},
      {"signature only", signature()},
      {"signature and 7 bytes", with_trailing(signature(), {0, 0, 0, 13, 'I', 'H', 'D'})},
      {"16 bytes", with_trailing(signature(), {0, 0, 0, 13, 'I', 'H', 'D', 'R'})},
      {"wrong signature", with_byte(simple(3, 2, 8, 0, rows), 7, 0x0B)},
      {"empty", {}},
  };
  for (const RejectCase& c : cases) EXPECT_EQ(decode(c.file).result, PNG_UNREADABLE) << c.name;
}

TEST(PngDecode, AcceptsWhatTheRulesAllow) {
  using namespace builder;
  const Bytes rows = gray_rows(3, 2);
  Bytes z = oracle::zlib_compress(rows, 9);
  // The stream split over IDAT chunks, an empty one among them, ancillary chunks between.
  std::vector<Chunk> split = {ihdr(3, 2, 8, 0), {"gAMA", {0, 1, 0x86, 0xA0}}};
  for (size_t i = 0; i < z.size(); i += 3)
    split.push_back({"IDAT", Bytes(z.begin() + i, z.begin() + std::min(i + 3, z.size()))});
  split.push_back({"IDAT", {}});
  split.push_back({"tEXt", {'k', 0, 'v'}});
  split.push_back(iend());
  Decoded d = decode(file(split));
  ASSERT_EQ(d.result, PNG_DECODED);
  EXPECT_EQ(d.pixels, decode(simple(3, 2, 8, 0, rows)).pixels);
  EXPECT_EQ(d.pixels[4], 0xFF080808u);
  // A palette in a gray image is read and ignored.
  EXPECT_EQ(decode(simple(3, 2, 8, 0, rows, {plte(3)})).result, PNG_DECODED);
  // Two palettes of 128 entries make one of 256: index 255 is the second's last entry.
  Bytes index_rows = {0, 255, 0};
  std::vector<Chunk> two = {ihdr(2, 1, 8, 3), plte(128), plte(128), idat(index_rows), iend()};
  d = decode(file(two));
  ASSERT_EQ(d.result, PNG_DECODED);
  EXPECT_EQ(d.pixels, (std::vector<uint32_t>{0xFF7F803F, 0xFF00FF00}));
  // The largest dimension.
  d = decode(simple(32768, 1, 1, 0, Bytes(1 + 4096, 0)));
  ASSERT_EQ(d.result, PNG_DECODED);
  EXPECT_EQ(d.width, 32768);
}

TEST(PngDecode, EveryTruncationAndEveryBitFlipIsRejectedOrDecoded) {
  Bytes good = builder::simple(5, 4, 8, 6, Bytes(4 * 21, 3), {builder::plte(2), {"tEXt", {'a', 0, 'b'}}});
  ASSERT_EQ(decode(good).result, PNG_DECODED);
  for (size_t n = 0; n < good.size(); n++)
    EXPECT_EQ(decode(Bytes(good.begin(), good.begin() + n)).result, PNG_UNREADABLE);
  // A flipped bit lands in a CRC-checked chunk, the signature or a length: every one is caught.
  for (size_t i = 0; i < good.size(); i++) {
    for (int bit = 0; bit < 8; bit++) {
      Bytes bad = good;
      bad[i] ^= static_cast<uint8_t>(1 << bit);
      EXPECT_EQ(decode(bad).result, PNG_UNREADABLE) << i << " " << bit;
    }
  }
}

// ---- Sizes beyond what the bytes can hold -----------------------------------------------------------
TEST(PngDecode, HugeDeclaredImagesFailWithoutBeingAllocated) {
  using namespace builder;
  Bytes tiny_stream = oracle::zlib_compress(Bytes(100, 0), 9);
  // 32768 x 32768 RGBA: 2^32 + 32768 bytes of rows, which a 32-bit size would take for 32 KiB. Its
  // pixels could never be an image, which is reported as its own result.
  Bytes huge = file({ihdr(32768, 32768, 8, 6), {"IDAT", tiny_stream}, iend()});
  EXPECT_LT(huge.size(), 100u);
  EXPECT_EQ(decode(huge).result, PNG_TOO_BIG);
  EXPECT_EQ(decode(file({ihdr(32768, 16384, 1, 0), {"IDAT", tiny_stream}, iend()})).result, PNG_TOO_BIG);
  // The largest pixel count that fits, with far too little data to reach its size: rejected before
  // inflating anything.
  EXPECT_EQ(decode(file({ihdr(16383, 32768, 16, 6), {"IDAT", tiny_stream}, iend()})).result, PNG_UNREADABLE);
  // A damaged file is still damaged, however large it claims to be.
  EXPECT_EQ(decode(file({{"IHDR", ihdr(32768, 32768, 8, 6).data, true}, {"IDAT", tiny_stream}, iend()})).result,
            PNG_UNREADABLE);
}

TEST(PngDecode, HighlyCompressedImagesStillDecode) {
  // 4096 x 4096 gray of zeros: 16 MiB from a stream of a few KiB, near deflate's densest.
  const uint32_t side = 4096;
  Bytes rows(size_t{side} * (side + 1), 0);
  Decoded d = decode(builder::simple(side, side, 8, 0, rows));
  ASSERT_EQ(d.result, PNG_DECODED);
  EXPECT_EQ(d.pixels.size(), size_t{side} * side);
  EXPECT_EQ(d.pixels.back(), 0xFF000000u);
}

}  // namespace
}  // namespace zel

// The color ramp core: table lengths, the shared and the per-channel table, alpha left alone, and
// only the rows asked for touched.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "image/filters.h"

namespace zel {
namespace {

// The entry function is a plain pointer, so the tests can pass lambdas as long as they capture
// nothing. For 768 entries the index runs on through the three channel tables, and the lambda has
// to work out which one it is in.
std::vector<uint8_t> table_of(int32_t length, uint8_t (*entry)(int32_t)) {
  std::vector<uint8_t> table(length);
  for (int32_t i = 0; i < length; i++) table[i] = entry(i);
  return table;
}

// The pixels come in by value: the copy is remapped in place and returned, so the shared constant
// sample stays usable by the next test.
std::vector<uint32_t> remap(std::vector<uint32_t> pixels, const std::vector<uint8_t>& table) {
  ColorRamps ramps;
  // EXPECT rather than ASSERT, because an ASSERT returns without a value and does not compile in a
  // function that returns a vector.
  EXPECT_TRUE(make_color_ramps(table.data(), static_cast<int32_t>(table.size()), &ramps));
  PixelRect rect = {pixels.data(), static_cast<int32_t>(pixels.size()), 1, static_cast<int32_t>(pixels.size())};
  remap_color_ramp_rows(rect, ramps, 0, 1);
  return pixels;
}

const std::vector<uint32_t> SAMPLE = {0x00000000u, 0xFFFFFFFFu, 0x80402010u, 0x7F7F7F7Fu, 0x01000000u, 0xFF123456u};

TEST(ColorRamps, AcceptsOnly256Or768Entries) {
  // As long as the longest length tried, so no length in the list claims more entries than the
  // buffer holds.
  std::vector<uint8_t> table(1024);
  ColorRamps ramps;
  for (int32_t length : {0, 255, 257, 512, 767, 769, 1024})
    EXPECT_FALSE(make_color_ramps(table.data(), length, &ramps)) << length;
  EXPECT_TRUE(make_color_ramps(table.data(), 256, &ramps));
  EXPECT_TRUE(make_color_ramps(table.data(), 768, &ramps));
}

TEST(ColorRamps, IdentityLeavesPixels) {
  auto identity = table_of(256, [](int32_t i) { return static_cast<uint8_t>(i); });
  EXPECT_EQ(remap(SAMPLE, identity), SAMPLE);
}

// Inverting the stored channels ignores alpha, so semi-transparent pixels get channels above it.
TEST(ColorRamps, InvertedTableInvertsStoredChannels) {
  auto inverted = table_of(256, [](int32_t i) { return static_cast<uint8_t>(255 - i); });
  // Third pixel: 0x40, 0x20 and 0x10 become 0xBF, 0xDF and 0xEF while alpha stays 0x80.
  std::vector<uint32_t> expected = {0x00FFFFFFu, 0xFF000000u, 0x80BFDFEFu, 0x7F808080u, 0x01FFFFFFu, 0xFFEDCBA9u};
  EXPECT_EQ(remap(SAMPLE, inverted), expected);
}

TEST(ColorRamps, SeparateTablesPerChannel) {
  // red: i / 2, green: 255 - i, blue: constant 9
  auto table = table_of(768, [](int32_t i) {
    // Third pixel: red 0x40 / 2 = 0x20, green 255 - 0x20 = 0xDF, blue 9, which gives 0x8020DF09.
    return static_cast<uint8_t>(i < 256 ? i / 2 : i < 512 ? 255 - (i - 256) : 9);
  });
  std::vector<uint32_t> expected = {0x0000FF09u, 0xFF7F0009u, 0x8020DF09u, 0x7F3F8009u, 0x0100FF09u, 0xFF09CB09u};
  EXPECT_EQ(remap(SAMPLE, table), expected);
}

TEST(ColorRamps, TouchesOnlyTheRowsOfTheRange) {
  std::vector<uint32_t> pixels(4 * 5, 0xFF102030u);  // 3 wide, 4 rows, stride 5 (padding stays)
  auto inverted = table_of(256, [](int32_t i) { return static_cast<uint8_t>(255 - i); });
  ColorRamps ramps;
  ASSERT_TRUE(make_color_ramps(inverted.data(), 256, &ramps));
  // The row range is half open: 1 to 3 covers rows 1 and 2.
  remap_color_ramp_rows({pixels.data(), 3, 4, 5}, ramps, 1, 3);
  for (int32_t y = 0; y < 4; y++)
    for (int32_t x = 0; x < 5; x++)
      EXPECT_EQ(pixels[y * 5 + x], (y == 1 || y == 2) && x < 3 ? 0xFFEFDFCFu : 0xFF102030u) << x << "," << y;
}

}  // namespace
}  // namespace zel

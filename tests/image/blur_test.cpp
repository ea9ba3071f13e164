// The box blur core against the blur formula written out plainly (tap by tap, and by clamped tap
// counts for radii far beyond any line), the worked examples of the filter, the rounding of groups
// of four lines against the lines left over, and the vector kernel against its scalar twin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <random>
#include <vector>

#include "image/filters.h"

namespace zel {
namespace {

constexpr uint32_t GUARD = 0xDEADBEEFu;
// Sums of the reference, wide enough for any radius.
__extension__ typedef __int128 Wide;

// ---- The reference: one channel of one line, straight from the formula ------------------------
int64_t clamped(int64_t i, int64_t length) { return std::clamp<int64_t>(i, 0, length - 1); }

uint8_t divide_rounded(Wide sum, Wide divisor, bool nearest) {
  Wide q = sum / divisor, r = sum % divisor;
  if (nearest && (2 * r > divisor || (2 * r == divisor && (q & 1)))) q++;
  return static_cast<uint8_t>(std::min<Wide>(q, 255));
}

// Tap by tap: 2n + 3 taps per pixel.
std::vector<uint8_t> blur_taps(const std::vector<uint8_t>& x, int64_t n, int64_t f, bool nearest) {
  const int64_t length = static_cast<int64_t>(x.size());
  std::vector<uint8_t> out(x.size());
  for (int64_t i = 0; i < length; i++) {
    Wide sum = 0;
    for (int64_t k = i - n; k <= i + n; k++) sum += 256 * x[clamped(k, length)];
    sum += f * (x[clamped(i - n - 1, length)] + x[clamped(i + n + 1, length)]);
    out[i] = divide_rounded(sum, 256 * (2 * n + 1) + 2 * f, nearest);
  }
  return out;
}

// By counts: pixel j stands for the taps k in [i-n, i+n] that clamp to it, so any radius works.
std::vector<uint8_t> blur_counts(const std::vector<uint8_t>& x, int64_t n, int64_t f, bool nearest) {
  const int64_t length = static_cast<int64_t>(x.size());
  const int64_t far_away = int64_t{1} << 62;
  std::vector<uint8_t> out(x.size());
  for (int64_t i = 0; i < length; i++) {
    Wide sum = 0;
    for (int64_t j = 0; j < length; j++) {
      int64_t low = j == 0 ? -far_away : j, high = j == length - 1 ? far_away : j;
      int64_t count = std::max<int64_t>(0, std::min(high, i + n) - std::max(low, i - n) + 1);
      sum += static_cast<Wide>(256) * count * x[j];
    }
    sum += f * (x[clamped(i - n - 1, length)] + x[clamped(i + n + 1, length)]);
    out[i] = divide_rounded(sum, static_cast<Wide>(256) * (2 * n + 1) + 2 * f, nearest);
  }
  return out;
}

using LineBlur = std::vector<uint8_t> (*)(const std::vector<uint8_t>&, int64_t, int64_t, bool);

struct TestImage {
  int32_t width, height, stride;
  std::vector<uint32_t> words;  // height + 1 rows of stride; everything outside the image is GUARD
  PixelRect rect() { return {words.data(), width, height, stride}; }
  uint32_t& at(int32_t x, int32_t y) { return words[static_cast<size_t>(y) * stride + x]; }
};

TestImage make_image(int32_t width, int32_t height, int32_t stride) {
  return {width, height, stride, std::vector<uint32_t>(static_cast<size_t>(stride) * (height + 1), GUARD)};
}

void fill_random(TestImage& image, std::mt19937& random, uint32_t alphabet) {
  // A small alphabet makes ties (half-integer quotients) frequent.
  const uint32_t values[] = {0, 1, 2, 3, 128, 254, 255};
  for (int32_t y = 0; y < image.height; y++)
    for (int32_t x = 0; x < image.width; x++) {
      uint32_t word = 0;
      for (int c = 0; c < 4; c++) {
        uint32_t v = alphabet == 0 ? random() & 255 : values[random() % alphabet];
        word |= v << (8 * c);
      }
      image.at(x, y) = word;
    }
}

// Steps blurs of one channel of a line, rounding as its group does.
std::vector<uint8_t> blur_line_steps(std::vector<uint8_t> line, BoxRadius r, int32_t steps, bool nearest,
                                     LineBlur blur) {
  for (int32_t s = 0; s < steps; s++) line = blur(line, r.whole, r.fraction, nearest);
  return line;
}

// The whole blur, plainly: every row, then every column, channel by channel. Lines in the last
// (count mod 4) truncate.
void reference_blur(TestImage& image, BoxRadius rx, BoxRadius ry, int32_t steps, LineBlur blur) {
  for (int32_t y = 0; y < image.height; y++)
    for (int c = 0; c < 4; c++) {
      std::vector<uint8_t> line(image.width);
      for (int32_t x = 0; x < image.width; x++) line[x] = (image.at(x, y) >> (8 * c)) & 255;
      line = blur_line_steps(line, rx, steps, y < image.height - image.height % 4, blur);
      for (int32_t x = 0; x < image.width; x++)
        image.at(x, y) = (image.at(x, y) & ~(255u << (8 * c))) | uint32_t{line[x]} << (8 * c);
    }
  for (int32_t x = 0; x < image.width; x++)
    for (int c = 0; c < 4; c++) {
      std::vector<uint8_t> line(image.height);
      for (int32_t y = 0; y < image.height; y++) line[y] = (image.at(x, y) >> (8 * c)) & 255;
      line = blur_line_steps(line, ry, steps, x < image.width - image.width % 4, blur);
      for (int32_t y = 0; y < image.height; y++)
        image.at(x, y) = (image.at(x, y) & ~(255u << (8 * c))) | uint32_t{line[y]} << (8 * c);
    }
}

// The core as the native runs it, on one thread: all row groups, then all column groups.
void core_blur(TestImage& image, BoxRadius rx, BoxRadius ry, int32_t steps) {
  std::vector<uint32_t> work(box_blur_work_words(std::max(image.width, image.height)));
  box_blur_row_groups(image.rect(), rx, steps, 0, box_blur_group_count(image.height), work.data());
  box_blur_column_groups(image.rect(), ry, steps, 0, box_blur_group_count(image.width), work.data());
}

uint32_t gray(uint32_t v) { return v * 0x01010101u; }

TEST(BoxRadius, SplitsIntoWholeAndFraction) {
  struct Case {
    float radius;
    int32_t whole, fraction;
  } cases[] = {
      {0.0f, 0, 0},
      {0.5f, 0, 128},
      {1.0f, 1, 0},
      {2.25f, 2, 64},
      {0.001f, 0, 0},
      {0.002f, 0, 1},
      {3.999f, 3, 256},
      {10.0f, 10, 0},
      {8388607.5f, 8388607, 128},
      {1073741824.0f, BOX_RADIUS_CAP, 0},
      {1e30f, BOX_RADIUS_CAP, 0},
      {INFINITY, BOX_RADIUS_CAP, 0},
  };
  for (const Case& c : cases) {
    BoxRadius r = split_box_radius(c.radius);
    EXPECT_EQ(r.whole, c.whole) << c.radius;
    EXPECT_EQ(r.fraction, c.fraction) << c.radius;
  }
}

// Radius 0 across and 1 down, one step: rows keep their structure, each pixel becomes the mean of
// itself and its vertical neighbours, an edge pixel counting its own value twice. Columns 0-3 form a
// group and round to nearest; column 4 is left over and truncates.
TEST(BoxBlur, RadiusOneDownAveragesVerticalNeighbours) {
  const uint32_t columns[5][5] = {
      {0, 30, 90, 255, 3}, {1, 1, 0, 2, 2}, {7, 7, 7, 7, 7}, {200, 0, 0, 0, 100}, {1, 1, 0, 2, 2}};
  const uint32_t expected[5][5] = {
      {10, 40, 125, 116, 87}, {1, 1, 1, 1, 2}, {7, 7, 7, 7, 7}, {133, 67, 0, 33, 67}, {1, 0, 1, 1, 2}};
  TestImage image = make_image(5, 5, 7);
  for (int32_t x = 0; x < 5; x++)
    for (int32_t y = 0; y < 5; y++) image.at(x, y) = gray(columns[x][y]);
  core_blur(image, split_box_radius(0), split_box_radius(1), 1);
  for (int32_t x = 0; x < 5; x++)
    for (int32_t y = 0; y < 5; y++) EXPECT_EQ(image.at(x, y), gray(expected[x][y])) << x << "," << y;
}

// Radius 0.5 weighs the neighbours 1/4 and the pixel 1/2: 255 spreads to 63.75, 127.5, 63.75, which
// rows in a group of four round to 64, 128 (the tie goes to even), 64 and a row left over truncates.
TEST(BoxBlur, HalfRadiusWeighsQuarterHalfQuarter) {
  const uint32_t line[5] = {0, 0, 255, 0, 0};
  const uint32_t rounded[5] = {0, 64, 128, 64, 0}, truncated[5] = {0, 63, 127, 63, 0};
  TestImage image = make_image(5, 5, 5);
  for (int32_t y = 0; y < 5; y++)
    for (int32_t x = 0; x < 5; x++) image.at(x, y) = gray(line[x]);
  core_blur(image, split_box_radius(0.5f), split_box_radius(0), 1);
  for (int32_t y = 0; y < 5; y++)
    for (int32_t x = 0; x < 5; x++) EXPECT_EQ(image.at(x, y), gray(y < 4 ? rounded[x] : truncated[x])) << x << "," << y;
}

TEST(BoxBlur, UniformImageStaysUnchanged) {
  std::mt19937 random(7);
  const float radii[] = {0.5f, 1.0f, 2.7f, 10.0f, 100.0f, 8388607.5f, 1e30f};
  for (int32_t trial = 0; trial < 40; trial++) {
    int32_t width = 1 + random() % 13, height = 1 + random() % 13;
    uint32_t color = random();
    TestImage image = make_image(width, height, width + random() % 3);
    for (int32_t y = 0; y < height; y++)
      for (int32_t x = 0; x < width; x++) image.at(x, y) = color;
    TestImage before = image;
    core_blur(image, split_box_radius(radii[random() % 7]), split_box_radius(radii[random() % 7]), random() % 5);
    EXPECT_EQ(image.words, before.words) << width << "x" << height;
  }
}

// The core against the plain formula on random images, radii and steps; guards around the image
// (stride padding, a row below) must survive.
TEST(BoxBlur, MatchesPlainFormulaOnRandomImages) {
  std::mt19937 random(2024);
  for (int32_t trial = 0; trial < 150; trial++) {
    int32_t width = 1 + random() % 23, height = 1 + random() % 23;
    TestImage image = make_image(width, height, width + random() % 4);
    fill_random(image, random, trial % 3 == 0 ? 4 : 0);
    BoxRadius rx = {static_cast<int32_t>(random() % 30), static_cast<int32_t>(random() % 257)};
    BoxRadius ry = {static_cast<int32_t>(random() % 30), static_cast<int32_t>(random() % 257)};
    int32_t steps = random() % 5;
    TestImage expected = image;
    reference_blur(expected, rx, ry, steps, blur_taps);
    core_blur(image, rx, ry, steps);
    ASSERT_EQ(image.words, expected.words) << width << "x" << height << " r " << rx.whole << "+" << rx.fraction
                                           << "/256, " << ry.whole << "+" << ry.fraction << "/256 x" << steps;
  }
}

// The counting reference agrees with the tap-by-tap one, so it may stand in for radii no tap loop
// can walk.
TEST(BoxBlur, CountingReferenceAgreesWithTaps) {
  std::mt19937 random(5);
  for (int32_t trial = 0; trial < 300; trial++) {
    std::vector<uint8_t> line(1 + random() % 20);
    for (uint8_t& v : line) v = random() & 255;
    int64_t n = random() % 45, f = random() % 257;
    bool nearest = random() & 1;
    ASSERT_EQ(blur_counts(line, n, f, nearest), blur_taps(line, n, f, nearest));
  }
}

// A divisor of 256 (2n + 1) + 2f passes 2^32 at n = 8388607.5 (where 32 bits would wrap it to 0);
// sums are 64-bit, so such radii blur exactly like the formula.
TEST(BoxBlur, RadiiBeyondThirtyTwoBitSumsStayExact) {
  std::mt19937 random(11);
  const float radii[] = {8388607.5f, 16777215.0f, 5e8f};
  for (float radius : radii) {
    TestImage image = make_image(9, 6, 9);
    fill_random(image, random, 0);
    TestImage expected = image;
    reference_blur(expected, split_box_radius(radius), split_box_radius(radius), 2, blur_counts);
    core_blur(image, split_box_radius(radius), split_box_radius(radius), 2);
    EXPECT_EQ(image.words, expected.words) << radius;
  }
}

// Capping the whole radius changes nothing: the formula with n = 2^40 gives the same bytes as the
// core at any radius beyond the cap, here on the longest lines an image can have.
TEST(BoxBlur, RadiusCapGivesTheUncappedResult) {
  std::mt19937 random(3);
  for (int32_t trial = 0; trial < 4; trial++) {
    const int32_t length = trial < 2 ? 32768 : 5;
    std::vector<uint32_t> words(length);
    for (uint32_t& w : words) w = random() % 4 == 0 ? random() : (random() & 1 ? 0xFFFFFFFFu : 0u);
    std::vector<uint32_t> out(length);
    bool nearest = trial % 2 == 0;
    blur_lines_scalar(words.data(), 1, out.data(), 1, length, 1, split_box_radius(1e20f),
                      nearest ? BlurRounding::NEAREST_EVEN : BlurRounding::TRUNCATE);
    for (int c = 0; c < 4; c++) {
      std::vector<uint8_t> line(length);
      for (int32_t i = 0; i < length; i++) line[i] = (words[i] >> (8 * c)) & 255;
      // Closed form of the counting reference for n >= length: both ends carry the weight.
      int64_t n = int64_t{1} << 40;
      Wide inner = 0;
      for (int32_t j = 1; j + 1 < length; j++) inner += line[j];
      for (int32_t i = 0; i<length; i += length> 5 ? 997 : 1) {
        Wide sum = 256 * ((n - i + 1) * Wide{line[0]} + (n + i - length + 2) * Wide{line[length - 1]} + inner);
        uint8_t want = divide_rounded(sum, 256 * (2 * n + 1), nearest);
        ASSERT_EQ((out[i] >> (8 * c)) & 255, want) << "pixel " << i << " channel " << c;
      }
    }
  }
}

// Lines are grouped by the number of lines, not by their length: a 6-row, 8-wide image has one
// group of rows 0-3 and two rows left over that truncate; nothing outside the image is touched.
TEST(BoxBlur, LeftoverLinesFollowTheLineCount) {
  std::mt19937 random(17);
  TestImage image = make_image(8, 6, 10);
  fill_random(image, random, 0);
  TestImage expected = image;
  BoxRadius r = split_box_radius(1.5f);
  reference_blur(expected, r, r, 3, blur_taps);
  core_blur(image, r, r, 3);
  EXPECT_EQ(image.words, expected.words);
  for (int32_t x = 0; x < 10; x++) EXPECT_EQ(image.at(x, 6), GUARD);
}

// Every vector kernel the processor runs gives the scalar kernel's bytes bit for bit, for lines read
// at any step.
TEST(BoxBlur, VectorKernelsMatchScalarTwin) {
  const BlurVectorKernel* kernels;
  const int32_t count = get_blur_vector_kernels(&kernels);
  std::cout << "vector kernels:";
  for (int32_t k = 0; k < count; k++) std::cout << " " << kernels[k].name;
  std::cout << "\n";
  std::mt19937 random(99);
  for (int32_t trial = 0; trial < 400; trial++) {
    const int32_t length = 1 + random() % 200;
    const ptrdiff_t step = 4 + random() % 3;
    std::vector<uint32_t> src(static_cast<size_t>(length) * step);
    const uint32_t values[] = {0, 1, 2, 255};
    for (uint32_t& w : src)
      w = trial % 2 ? random() : values[random() % 4] | values[random() % 4] << 8 | values[random() % 4] << 24;
    // Small radii (the narrow sums), radii around the switch to wide sums, larger and huge ones.
    const uint32_t whole_limits[] = {64, 70, 300, BOX_RADIUS_CAP};
    BoxRadius r = {static_cast<int32_t>(random() % whole_limits[trial % 4]), static_cast<int32_t>(random() % 257)};
    if (trial % 50 == 0) r = {BOX_RADIUS_CAP, 0};
    // Around the largest divisor of the narrow sums: 256 * 21 + 2 * 42 = 5460, + 2 * 43 = 5462.
    if (trial % 50 == 1) r = {10, 42};
    if (trial % 50 == 2) r = {10, 43};
    std::vector<uint32_t> scalar_out(static_cast<size_t>(length) * 4, GUARD), vector_out = scalar_out;
    blur_lines_scalar(src.data(), step, scalar_out.data(), 4, length, 4, r, BlurRounding::NEAREST_EVEN);
    for (int32_t k = 0; k < count; k++) {
      std::vector<uint32_t> out(static_cast<size_t>(length) * 4, GUARD);
      kernels[k].blur(src.data(), step, out.data(), 4, length, r);
      ASSERT_EQ(out, scalar_out) << kernels[k].name << " length " << length << " radius " << r.whole << "+"
                                 << r.fraction;
    }
    blur_lines_vector(src.data(), step, vector_out.data(), 4, length, r);
    ASSERT_EQ(vector_out, scalar_out);
  }
}

}  // namespace
}  // namespace zel

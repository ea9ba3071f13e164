// The filter natives: argument checks and their messages in order, a blur split over the pool
// giving the single-threaded core's pixels, sub-images blurred within their rectangle, and ramps.
#include <cmath>
#include <random>

#include "image/filters.h"
#include "platform/platform.h"
#include "tests/image/image_fixture.h"

namespace zel {
namespace {

// The tests call the two natives by name and turn the outcome into a string, empty for success, so
// a table of cases can compare messages directly. Pixel tests write through the image's own pixel
// pointer and compare what the native leaves there with values worked out separately. For blurs
// these come from running the core on a plain copy, row groups before column groups, since each
// pass works in place on what the other left. The blur's work allocator is shared state that one
// test replaces and must put back.
struct FilterNativesTest : ImageTest {
  uint32_t* pixels_of(Value image) {
    uint32_t* pixels = nullptr;
    EXPECT_TRUE(image_get_info(heap, image, nullptr, nullptr, nullptr, &pixels, nullptr));
    return pixels;
  }
  std::string blur(Value image, Value rx, Value ry, Value steps) {
    NativeCall c = call("image_blur_box#4", {image, rx, ry, steps});
    if (c.error.payload != 0) return message(c.error);
    EXPECT_EQ(c.result.payload, 0u);
    return "";
  }
  std::string remap(Value image, Value table) {
    NativeCall c = call("image_remap_color_ramps#2", {image, table});
    return c.error.payload != 0 ? message(c.error) : "";
  }
  // The entry is a plain function pointer, so a lambda passed here can't capture anything. Its
  // values are stored unchecked, which lets a test build tables with entries outside the byte
  // range.
  Value byte_table(int32_t length, int32_t (*entry)(int32_t)) {
    Value table = create_array(heap, length);
    for (int32_t i = 0; i < length; i++) EXPECT_EQ(set_array_element(heap, table, i, make_int(entry(i))), 0);
    return table;
  }
};

TEST_F(FilterNativesTest, BlurRefusesBadArguments) {
  Value image = this->image(4, 4);
  Value plain = create_array(heap, 4);
  // The case with both a negative radius and negative steps pins the order of the checks: the
  // radius is reported first. NaN must be refused as well, though it compares false with 0. Zero
  // steps, zero radii and infinite radii are valid.
  struct Case {
    Value image, rx, ry, steps;
    const char* message;
  } cases[] = {
      {make_int(5), make_float(1), make_float(1), make_int(1), "invalid array access"},
      {plain, make_float(1), make_float(1), make_int(1), "invalid image handle"},
      {image, make_float(-1), make_float(1), make_int(1), "negative radius"},
      {image, make_float(1), make_float(-0.5f), make_int(1), "negative radius"},
      {image, make_float(NAN), make_float(1), make_int(1), "negative radius"},
      {image, make_float(-1), make_float(1), make_int(-1), "negative radius"},
      {image, make_float(1), make_float(1), make_int(-1), "negative steps"},
      {image, make_float(1), make_float(1), make_int(0), ""},
      {image, make_float(0), make_float(0), make_int(3), ""},
      {image, make_float(INFINITY), make_float(1e30f), make_int(2), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(blur(c.image, c.rx, c.ry, c.steps), c.message);
}

// A tall image splits its row groups over the pool and a wide one its column groups; the result is
// the single-threaded core's, pixel for pixel.
TEST_F(FilterNativesTest, BlurOverThePoolMatchesOneThread) {
  std::mt19937 random(8);
  // 2003 rows leave 3 after groups of four, 401 leave 1, and 37 by 41 leaves 1 each way, so the
  // leftover lines, which truncate instead of rounding, are compared too.
  const int32_t sizes[][2] = {{200, 2003}, {1000, 401}, {37, 41}};
  for (const auto& size : sizes) {
    const int32_t width = size[0], height = size[1];
    Value image = this->image(width, height);
    uint32_t* pixels = pixels_of(image);
    std::vector<uint32_t> expected(static_cast<size_t>(width) * height);
    for (uint32_t& p : expected) p = random();
    // Both sides must start from the same pixels, so the copy is made before the core blurs the
    // expected ones in place.
    std::copy(expected.begin(), expected.end(), pixels);
    PixelRect rect = {expected.data(), width, height, width};
    BoxRadius rx = split_box_radius(3.25f), ry = split_box_radius(7.5f);
    // One buffer serves both passes, so it is sized for the longer side.
    std::vector<uint32_t> work(box_blur_work_words(std::max(width, height)));
    box_blur_row_groups(rect, rx, 3, 0, box_blur_group_count(height), work.data());
    box_blur_column_groups(rect, ry, 3, 0, box_blur_group_count(width), work.data());
    EXPECT_EQ(blur(image, make_float(3.25f), make_float(7.5f), make_int(3)), "");
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), pixels)) << width << "x" << height;
  }
  // The pixels would match even if one thread did all the work, so this shows that the pool took
  // part. With a single processor no thread is required.
  if (processor_count() > 1) {
    EXPECT_GT(pool_statistics().threads_started, 0);
  }
}

// A sub-image is blurred as an image of its own: its edges repeat, and the parent's pixels around
// it stay as they were.
TEST_F(FilterNativesTest, BlurOfSubImageStaysInItsRectangle) {
  Value parent = image(10, 6);
  uint32_t* pixels = pixels_of(parent);
  // The largest value is 59 * 4 = 236, so it stays within the lowest byte and the top byte remains
  // 0xFF.
  for (int32_t i = 0; i < 60; i++) pixels[i] = 0xFF000000u | static_cast<uint32_t>(i * 4);
  std::vector<uint32_t> before(pixels, pixels + 60);
  NativeCall sub = call("image_get_subimage#5", {parent, make_int(2), make_int(1), make_int(5), make_int(3)});
  ASSERT_EQ(sub.error.payload, 0u);
  std::vector<uint32_t> expected(15);
  // Cuts out the 5 by 3 rectangle at (2, 1): its first pixel is before[1 * 10 + 2], index 12 of
  // the parent.
  for (int32_t y = 0; y < 3; y++)
    for (int32_t x = 0; x < 5; x++) expected[y * 5 + x] = before[(y + 1) * 10 + x + 2];
  std::vector<uint32_t> work(box_blur_work_words(5));
  PixelRect rect = {expected.data(), 5, 3, 5};
  // Three rows make one group, and five columns make two: four columns together and one left over.
  box_blur_row_groups(rect, split_box_radius(2), 2, 0, 1, work.data());
  box_blur_column_groups(rect, split_box_radius(2), 2, 0, 2, work.data());
  EXPECT_EQ(blur(sub.result, make_float(2), make_float(2), make_int(2)), "");
  for (int32_t y = 0; y < 6; y++)
    for (int32_t x = 0; x < 10; x++) {
      // Inside, parent coordinates are shifted back by (2, 1), so (6, 3) reads expected[2 * 5 +
      // 4], the last of the 15.
      bool inside = x >= 2 && x < 7 && y >= 1 && y < 4;
      EXPECT_EQ(pixels[y * 10 + x], inside ? expected[(y - 1) * 5 + x - 2] : before[y * 10 + x]) << x << "," << y;
    }
}

// Without memory for the work lines the blur fails with "out of memory" before it changes a pixel,
// for either pass and for both.
TEST_F(FilterNativesTest, BlurWithoutWorkMemoryLeavesTheImage) {
  Value image = this->image(300, 200);
  uint32_t* pixels = pixels_of(image);
  // The product wraps modulo 2^32, and because the multiplier is odd no two pixels are equal, so a
  // changed or moved pixel shows up.
  for (int32_t i = 0; i < 300 * 200; i++) pixels[i] = static_cast<uint32_t>(i) * 2654435761u;
  std::vector<uint32_t> before(pixels, pixels + 300 * 200);
  set_blur_work_allocator([](size_t) -> void* { return nullptr; });
  const float radii[][2] = {{2.5f, 0}, {0, 2.5f}, {2.5f, 2.5f}};
  // With both radii set, a failure found only after the row pass would leave changed pixels, which
  // the comparison with the saved copy would catch.
  for (const auto& r : radii) EXPECT_EQ(blur(image, make_float(r[0]), make_float(r[1]), make_int(3)), "out of memory");
  EXPECT_EQ(blur(image, make_float(0), make_float(0), make_int(3)), "");  // needs no work lines
  // The checks before this are EXPECTs, which don't leave the test, so a failed one can't skip the
  // reset and make later blurs fail.
  set_blur_work_allocator(nullptr);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), pixels));
  EXPECT_EQ(blur(image, make_float(2.5f), make_float(2.5f), make_int(3)), "");
  // Proves that the image is one a blur does change, so the earlier equality means something.
  EXPECT_FALSE(std::equal(before.begin(), before.end(), pixels));
}

TEST_F(FilterNativesTest, RampsRefuseBadTables) {
  Value image = this->image(2, 2);
  // The remainder makes a 768-entry table three ramps of 0 to 255, each entry a valid byte.
  auto identity = [](int32_t i) { return i % 256; };
  // The 512-entry table holds only valid bytes, so its length alone is refused. The bad entries
  // are 256, one past the byte range, and a -1 at index 700, in the last third, so a check of the
  // first 256 entries alone would miss it.
  struct Case {
    Value image, table;
    const char* message;
  } cases[] = {
      {create_array(heap, 4), byte_table(256, identity), "invalid image handle"},
      {image, make_int(3), "invalid array access"},
      {image, byte_table(512, identity), "table must have either 256 or 768 entries"},
      {image, byte_table(0, identity), "table must have either 256 or 768 entries"},
      {image, byte_table(256, [](int32_t i) { return i == 200 ? 256 : i; }), "invalid byte array"},
      {image, byte_table(768, [](int32_t i) { return i == 700 ? -1 : i % 256; }), "invalid byte array"},
      {image, byte_table(256, identity), ""},
      {image, byte_table(768, identity), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(remap(c.image, c.table), c.message);
}

// Every row of a tall image, split over the pool, goes through the ramps; alpha stays.
TEST_F(FilterNativesTest, RampsRemapEveryRow) {
  Value image = this->image(30, 9000);
  uint32_t* pixels = pixels_of(image);
  // The index stays below 270000, which fits in 24 bits, so each pixel has its own colour and the
  // alpha byte stays 0x80.
  for (int32_t i = 0; i < 30 * 9000; i++) pixels[i] = 0x80000000u | static_cast<uint32_t>(i & 0xFFFFFF);
  EXPECT_EQ(remap(image, byte_table(256, [](int32_t i) { return 255 - i; })), "");
  // For a byte, 255 - b equals its complement, so inverting the three channels flips the low 24
  // bits: pixel 5 goes from 0x80000005 to 0x80FFFFFA. ASSERT stops at the first wrong pixel
  // instead of reporting up to 270000.
  for (int32_t i = 0; i < 30 * 9000; i++)
    ASSERT_EQ(pixels[i], 0x80000000u | (~static_cast<uint32_t>(i) & 0xFFFFFF)) << i;
}

}  // namespace
}  // namespace zel

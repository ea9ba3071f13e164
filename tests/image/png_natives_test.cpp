// The PNG natives when the codec runs out of memory: "image_to_png#1" fails with "out of memory" and
// "image_load#1" with "cannot read image" at every failing allocation, and both work once none fails.
#include <gtest/gtest.h>

#include "image/codec_memory.h"
#include "tests/image/image_fixture.h"

namespace zel {
namespace {

constexpr int64_t MOST_ALLOCATIONS = 200;

// Calls the native with the n-th codec allocation failing, for every n, checking each failure's
// message; the result of the first call that no failure reached.
Value sweep(ImageTest& t, const std::string& name, std::vector<Value> params, const std::string& expected) {
  for (int64_t n = 0; n < MOST_ALLOCATIONS; n++) {
    fail_codec_allocation_after(n);
    NativeCall c = t.call(name, params);
    bool failed_on_the_way = codec_allocations_until_failure < 0;
    fail_codec_allocation_after(-1);
    if (!failed_on_the_way) {
      EXPECT_EQ(c.error.payload, 0u) << name << ": " << t.message(c.error);
      EXPECT_GT(n, 0) << name << " allocates nothing in the codec";
      return c.result;
    }
    EXPECT_EQ(t.message(c.error), expected) << name << " allocation " << n;
    EXPECT_EQ(c.result.payload, 0u) << name << " allocation " << n;
    collect_garbage(t.heap);
  }
  ADD_FAILURE() << name << " never succeeds";
  return make_int(0);
}

TEST_F(ImageTest, PngNativesFailCleanlyWhenTheCodecRunsOutOfMemory) {
  Value source = image(37, 21);
  add_external_ref(heap, source);
  ImageBuffer* pixels = get_image_buffer(heap, source);
  for (int32_t y = 0; y < 21; y++)
    for (int32_t x = 0; x < 37; x++)
      pixels->pixels[y * pixels->stride + x] = 0xFF000000u | uint32_t(x * 5 << 8 | y * 11);
  Value file = sweep(*this, "image_to_png#1", {source}, "out of memory");
  add_external_ref(heap, file);
  Value loaded = sweep(*this, "image_load#1", {file}, "cannot read image");
  EXPECT_EQ(element_int(heap, loaded, IMAGE_WIDTH), 37);
  EXPECT_EQ(element_int(heap, loaded, IMAGE_HEIGHT), 21);
  ImageBuffer* back = get_image_buffer(heap, loaded);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->pixels[20 * back->stride + 36], 0xFF00B4DCu);
  remove_external_ref(heap, file);
  remove_external_ref(heap, source);
}

}  // namespace
}  // namespace zel

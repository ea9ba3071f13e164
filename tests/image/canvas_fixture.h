// A painter over a fresh image for the painting tests: the target image and its painter held by
// external references, the target's pixels, and the painter's elements set from the test.
#pragma once

#include <initializer_list>

#include "image/image.h"
#include "tests/image/image_fixture.h"

namespace zel {

struct CanvasTest : ImageTest {
  Value target = make_int(0);
  Value painter = make_int(0);
  int32_t width = 0, height = 0;

  void canvas(int32_t w, int32_t h) {
    width = w, height = h;
    target = image(w, h);
    painter = painter_create_for_image(heap, target, 0, 0);
    ASSERT_TRUE(painter.flag);
    add_external_ref(heap, target);
    add_external_ref(heap, painter);
  }
  uint32_t* pixels(Value image_value) {
    uint32_t* p = nullptr;
    EXPECT_TRUE(image_get_info(heap, image_value, nullptr, nullptr, nullptr, &p, nullptr));
    return p;
  }
  uint32_t* pixels() { return pixels(target); }
  void set(int32_t element, Value v) { ASSERT_EQ(set_array_element(heap, painter, element, v), 0); }
  void set_transform(std::initializer_list<float> m) {
    int32_t i = 0;
    for (float f : m) set(i++, make_float(f));
  }
};

}  // namespace zel

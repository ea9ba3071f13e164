// The fixture the image tests share: a heap with the image natives, calling a native the way the
// interpreter does, reading error messages and image elements.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "image/image.h"
#include "runtime/heap/heap_internal.h"
#include "tests/native_call.h"

namespace zel {

inline int32_t element_int(Heap* heap, Value array, int32_t index) {
  Value v = make_int(-12345);
  EXPECT_EQ(get_array_element(heap, array, index, &v), 0);
  return value_as_int(v);
}

struct ImageTest : ::testing::Test {
  Heap* heap = create_heap();
  ImageTest() { EXPECT_TRUE(register_image_natives(heap)); }
  ~ImageTest() override {
    fail_allocation_after(-1);
    destroy_heap(heap);
  }

  NativeCall call(const std::string& name, std::vector<Value> params) { return call_native(heap, name, params); }
  std::string message(Value error) { return error_text(heap, error); }

  // A new image of the given size, or the integer 0 (with a test failure).
  Value image(int32_t width, int32_t height) {
    NativeCall c = call("image_create#2", {make_int(width), make_int(height)});
    EXPECT_EQ(c.error.payload, 0u) << message(c.error);
    return c.result;
  }
  Value data_of(Value image) {
    Value data = make_int(0);
    EXPECT_EQ(get_array_element(heap, image, IMAGE_DATA, &data), 0);
    return data;
  }
};

}  // namespace zel

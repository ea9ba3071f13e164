// The fixture the image tests share: a heap with the image natives, calling a native the way the
// interpreter does, reading error messages and image elements.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "image/image.h"
#include "runtime/heap/heap_internal.h"

namespace zel {

struct NativeCall {
  Value result;
  Value error;
};

// The message of an error value, or "" when it is not one.
inline std::string error_text(Heap* heap, Value error) {
  Value text;
  if (get_array_element(heap, error, 0, &text) != 0) return "";
  char* utf8 = nullptr;
  if (get_string_utf8(heap, text, 0, -1, &utf8, nullptr) != 0) return "";
  std::string out = utf8;
  free(utf8);
  return out;
}

inline NativeCall call_native(Heap* heap, const std::string& name, std::vector<Value> params) {
  NativeFunction* native = find_native(heap, name.c_str());
  EXPECT_NE(native, nullptr) << name;
  NativeCall c{make_int(0), make_int(0)};
  if (!native) return c;
  EXPECT_EQ(native->arity, static_cast<int32_t>(params.size())) << name;
  c.result = native->callback(heap, &c.error, native->arity, params.data(), native->user_data);
  return c;
}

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

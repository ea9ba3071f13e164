// The fixture the native tests share: a heap with the built-in natives, and calling one of them the
// way the interpreter does.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/heap/heap_internal.h"
#include "runtime/natives/natives.h"
#include "tests/test_values.h"

namespace zel {

struct NativeCall {
  Value result;
  Value error;
};

struct NativesTest : ::testing::Test {
  Heap* heap = create_heap();
  NativesTest() { EXPECT_TRUE(register_builtin_natives(heap)); }
  ~NativesTest() override {
    fail_allocation_after(-1);
    destroy_heap(heap);
  }

  NativeCall call(const std::string& name, std::vector<Value> params) {
    NativeFunction* native = find_native(heap, name.c_str());
    EXPECT_NE(native, nullptr) << name;
    NativeCall c{make_int(0), make_int(0)};
    if (!native) return c;
    EXPECT_EQ(native->arity, static_cast<int32_t>(params.size())) << name;
    c.result = native->callback(heap, &c.error, native->arity, params.data(), native->user_data);
    return c;
  }
  // The message of an error value, or "" when the call did not raise one.
  std::string message(Value error) {
    Value text;
    if (get_array_element(heap, error, 0, &text) != 0) return "";
    char* utf8 = nullptr;
    if (get_string_utf8(heap, text, 0, -1, &utf8, nullptr) != 0) return "";
    std::string out = utf8;
    free(utf8);
    return out;
  }
};

}  // namespace zel

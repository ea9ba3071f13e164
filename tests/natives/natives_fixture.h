// The fixture the built-in native tests share: a heap with the built-in natives, called the way the
// interpreter calls them (tests/native_call.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/heap/heap_internal.h"
#include "runtime/natives/natives.h"
#include "tests/native_call.h"
#include "tests/test_values.h"

namespace zel {

struct NativesTest : ::testing::Test {
  Heap* heap = create_heap();
  NativesTest() { EXPECT_TRUE(register_builtin_natives(heap)); }
  ~NativesTest() override {
    fail_allocation_after(-1);
    destroy_heap(heap);
  }

  NativeCall call(const std::string& name, std::vector<Value> params) { return call_native(heap, name, params); }
  // The message of an error value, or "" when the call did not raise one.
  std::string message(Value error) { return error_text(heap, error); }
};

}  // namespace zel

// Shared fixture of the heap tests: one fresh heap per test, destroyed afterwards.
#pragma once

#include <gtest/gtest.h>

#include "runtime/heap/heap_internal.h"
#include "tests/test_values.h"

namespace zel {

// Gives each test a heap of its own, destroyed after the test body, and helpers that build values
// and read slots by payload. Their checks are non-fatal, so a failure is reported and the test
// goes on.
struct HeapTest : ::testing::Test {
  Heap* heap = create_heap();
  ~HeapTest() override { destroy_heap(heap); }

  ObjectSlot* slot(Value v) { return &heap->slots[v.payload]; }
  int32_t width(Value v) { return width_of_code(slot(v)->code); }
  Value element(Value array, int32_t i) {
    // Zeroed first, so a failed read still returns a defined value.
    Value out{};
    EXPECT_EQ(get_array_element(heap, array, i, &out), 0);
    return out;
  }
  Value string(const char* text) { return create_string(heap, text, -1); }
  Value array_of(std::initializer_list<int32_t> items) {
    Value a = create_array(heap, 0);
    for (int32_t i : items) EXPECT_EQ(append_array_element(heap, a, make_int(i)), 0);
    return a;
  }
};

}  // namespace zel

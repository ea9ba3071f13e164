// Helpers the tests share: value equality (payload and flag) for EXPECT_EQ with a readable print,
// the text form of a value, and arrays made from a list of values.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <ostream>
#include <string>

#include "runtime/heap/heap.h"

namespace zel {

// The same value: equal payloads and equal flags (not the script's deep equality).
inline bool operator==(Value a, Value b) { return a.payload == b.payload && a.flag == b.flag; }
inline std::ostream& operator<<(std::ostream& os, Value v) {
  return os << "(" << std::hex << "0x" << v.payload << std::dec << ", " << v.flag << ")";
}

// The compact text of `v`, or "error <code>" when it cannot be formatted.
inline std::string value_text(Heap* heap, Value v) {
  char* out = nullptr;
  if (int32_t rc = value_to_string(heap, v, false, &out, nullptr)) return "error " + std::to_string(rc);
  std::string s = out;
  free(out);
  return s;
}

// A new array holding `items` in order.
inline Value make_list(Heap* heap, std::initializer_list<Value> items) {
  Value a = create_array(heap, 0);
  for (Value v : items) EXPECT_EQ(append_array_element(heap, a, v), 0);
  return a;
}

}  // namespace zel

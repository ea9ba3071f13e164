// Calling a native the way the interpreter does, for every native test (built-in, host and library
// natives alike): the result and the error slot, and the message of a raised error value.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/heap/heap.h"

namespace zel {

struct NativeCall {
  Value result;
  Value error;
};

// Calls the native registered as `name` with `params`, whose number must be its arity.
inline NativeCall call_native(Heap* heap, const std::string& name, std::vector<Value> params) {
  NativeFunction* native = find_native(heap, name.c_str());
  EXPECT_NE(native, nullptr) << name;
  NativeCall c{make_int(0), make_int(0)};
  if (!native) return c;
  EXPECT_EQ(native->arity, static_cast<int32_t>(params.size())) << name;
  c.result = native->callback(heap, &c.error, native->arity, params.data(), native->user_data);
  return c;
}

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

}  // namespace zel

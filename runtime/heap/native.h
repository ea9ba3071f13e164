// Writing a family of natives: each library lists its natives in one ordered table, registers it
// with `register_natives`, and raises errors through the two raise helpers. The table's order is the
// registration order, which fixes every native's code position. Depends on heap.h only.
#pragma once

#include <span>

#include "runtime/heap/heap.h"

namespace zel {

// One native of a table: its full name ("name#arity"), its callback and the user data it gets.
struct NativeEntry {
  const char* name;
  NativeCallback callback;
  uintptr_t user_data = 0;
};

// Registers the entries in table order. False at the first entry that cannot be registered (a name
// without '#', a missing callback, or memory running out); the entries before it stay registered.
bool register_natives(Heap* heap, std::span<const NativeEntry> table);

// Raises the message of an error code through the error slot and returns the integer 0, so that a
// native can end with `return raise_code(heap, error, rc);`.
Value raise_code(Heap* heap, Value* error, int32_t code);
// Raises an error value with a message of the native's own; returns the integer 0.
Value raise_message(Heap* heap, Value* error, const char* message);

}  // namespace zel

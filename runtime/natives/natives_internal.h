// How the families of built-in natives present themselves to the registry: each family file holds a
// table of (name, callback) entries ended by a null name; natives.cpp registers them in the fixed
// order that gives every native its code position.
#pragma once

#include "runtime/heap/heap_internal.h"

namespace zel {

struct NativeEntry {
  const char* name;
  NativeCallback callback;
};

extern const NativeEntry DIAGNOSTIC_NATIVES[];     // diagnostics.cpp
extern const NativeEntry ARRAY_NATIVES[];          // arrays.cpp
extern const NativeEntry CONVERSION_NATIVES[];     // conversions.cpp
extern const NativeEntry HASH_NATIVES[];           // hashes.cpp
extern const NativeEntry SERIALIZATION_NATIVES[];  // serialization.cpp
extern const NativeEntry TOKEN_NATIVES[];          // tokens.cpp

// Raises the message of an error code through the error slot and returns the integer 0.
Value raise_code(Heap* heap, Value* error, int32_t code);
// Raises a message of the native's own.
Value raise_message(Heap* heap, Value* error, const char* message);

}  // namespace zel

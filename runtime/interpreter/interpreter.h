// Calling script functions from native code (hosts, libraries, natives that take callbacks), by name
// or by reference. Every call leaves the value stack and the handler stack as it found them and hands
// back a result and an error slot: the integer 0 when the call succeeded, otherwise the error value,
// the second value of a two-value return, or a plain string ("script not provided", "function %s not
// found", "invalid function reference", "improper number of function parameters", "stack overflow").
// Each call empties the temporary root list once its arguments are on the value stack. A null error
// slot makes failures silent.
#pragma once

#include "runtime/heap/heap.h"

namespace zel {

// "name#arity" in the script's own functions; the arguments are `arity` values.
Value call_function_by_name_array(Heap* heap, Script* script, const char* name, Value* error, const Value* args);
// The same with the arguments as (payload, flag) pairs of 32-bit integers.
Value call_function_by_name(Heap* heap, Script* script, const char* name, Value* error, ...);
// A function reference with `count` arguments, which must be its parameter count.
Value call_function_reference_array(Heap* heap, Value reference, int32_t count, Value* error, const Value* args);
Value call_function_reference(Heap* heap, Value reference, int32_t count, Value* error, ...);

}  // namespace zel

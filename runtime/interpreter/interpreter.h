// Running compiled code: the dispatch loop and the host operations that call script functions by name
// or by reference. Every call leaves the value stack and the handler stack as it found them and hands
// back a result and an error slot (the integer 0 when the call succeeded).
#pragma once

#include "runtime/heap/heap_internal.h"

namespace zel {

constexpr int32_t MAX_STACK_CAPACITY = VALUE_STACK_LIMIT;

// Runs from `start` until control returns to code position 0 (1), or until the run fails (0): the
// value stack full at its limit, a string that cannot be made, or byte 123/124. The caller has pushed
// the reserved slot, the arguments and a handler pair.
int32_t execute(Heap* heap, int32_t start);

// Pushes a handler pair (resume position, stack height) for errors to unwind to; false without
// memory. Resume position 0 hands the results back to the native that started the run.
bool push_handler(Heap* heap, int32_t resume, int32_t height);

// Runs `function` with its parameter count of arguments. `name` only labels internal messages.
Value invoke_function(Heap* heap, Function* function, const char* name, Value* error, const Value* args);
// "name#arity" in the script's own functions; the arguments are `arity` values.
Value call_function_by_name_array(Heap* heap, Script* script, const char* name, Value* error, const Value* args);
// The same with the arguments as (payload, flag) pairs of 32-bit integers.
Value call_function_by_name(Heap* heap, Script* script, const char* name, Value* error, ...);
Value call_function_reference_array(Heap* heap, Value reference, int32_t count, Value* error, const Value* args);
Value call_function_reference(Heap* heap, Value reference, int32_t count, Value* error, ...);

}  // namespace zel

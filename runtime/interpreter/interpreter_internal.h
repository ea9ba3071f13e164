// The interpreter as the runtime's own layers see it: the dispatch loop, the handler stack and the
// core call that runs a function record. Libraries and hosts call scripts through interpreter.h.
#pragma once

#include "runtime/heap/heap_internal.h"
#include "runtime/interpreter/interpreter.h"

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

}  // namespace zel

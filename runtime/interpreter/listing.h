// The bytecode listing: a host diagnostic that turns a heap's compiled code back into text, one line
// per instruction with function headers, source line markers and decoded switch tables.
#pragma once

#include "runtime/heap/heap.h"

namespace zel {

// Lists the function `key` ("name#arity") of `script`, from its header to the start of the next
// function in code order; with a null key, every function of the heap to the end of the code (from
// position 0 when there are none). Returns a malloc'd text for the caller to free: the listing, an
// "error: ..." line for a bad script or key, or "internal error occurred" when memory runs out.
// Null when there is nothing to list.
char* list_bytecode(Heap* heap, Script* script, const char* key);

}  // namespace zel

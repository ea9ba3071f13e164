// The compiler's host interface: compiling script texts into a heap and finding what was compiled.
// Compile errors come back as one text "%s(%d): %s\n" (script name, line, message); the first wins.
#pragma once

#include "runtime/heap/heap.h"

namespace zel {

// Compiles `text` as the script `name` into the heap, unless the heap has that script already, in
// which case it is returned unchanged. Imports are resolved through `load_script`. On failure returns
// null and, if `error` is given and *error is still null, stores a malloc'd message there.
Script* compile_script(Heap* heap, const char* name, const char* text, char** error,
                       LoadScriptCallback load_script, void* user_data);

Script* find_script(Heap* heap, const char* name);

}  // namespace zel

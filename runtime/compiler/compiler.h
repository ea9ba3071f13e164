// The compiler's host interface: compiling script texts into a heap and finding what was compiled.
// Compile errors come back as one text "%s(%d): %s\n" (script name, line, message); the first wins.
#pragma once

#include "runtime/heap/heap.h"

namespace zel {

// Compiles `text` as the script `name` into the heap, unless the heap has that script already, in
// which case it is returned unchanged. Imports are resolved through `load_script`. On failure returns
// null and, if `error` is given and *error is still null, stores a malloc'd message there.
Script* compile_script(Heap* heap, const char* name, const char* text, char** error, LoadScriptCallback load_script,
                       void* user_data);

Script* find_script(Heap* heap, const char* name);

// True while a compile runs in the heap: token processors and the natives made for them run only then.
bool compile_in_progress(const Heap* heap);
// Compiles nest through imports (and the script queries of token processors) up to this depth.
constexpr int32_t MAX_COMPILE_NESTING = 100;

// A malloc'd copy of the name the script is registered under, or null.
char* get_script_name(Heap* heap, Script* script);
// The function reference of "name#arity" in the script's own functions (private ones too), or integer 0.
Value get_function_reference(Heap* heap, Script* script, const char* key);
// For a valid function reference: malloc'd copies of its script's name and its key, and its parameter
// count as the result; -1 otherwise.
int32_t describe_function_reference(Heap* heap, Value value, char** script_name, char** key);

// ---- Loaders (LoadScriptCallback) -------------------------------------------------------------------
// Loads "name" from "<directory>/<name>.zel" (user data: the directory path) and registers it as
// "<name>.zel"; imports come from the same directory. Names are restricted to safe relative paths.
Script* load_script_from_directory(Heap* heap, const char* name, char** error, void* directory);
bool is_valid_script_name(const char* name);

// Loads from memory (user data: an array of ScriptSource ended by a null name; names carry ".zel").
struct ScriptSource {
  const char* name;
  const char* text;
};
Script* load_script_from_table(Heap* heap, const char* name, char** error, void* sources);

// Refuses every load, for heaps that must not compile anything.
Script* refuse_script_loading(Heap* heap, const char* name, char** error, void* user_data);

}  // namespace zel

// Native registration (one record and one code position per full name, tables in their order), the
// raise helpers natives end with, and the error code messages.
#include <cstdlib>
#include <cstring>

#include "runtime/heap/heap_internal.h"
#include "runtime/heap/native.h"

namespace zel {

// Ordered from code -13 to code -1: code k has entry k + 13.
static const char* const ERROR_MESSAGES[13] = {
    "script load error during resolving of function reference",
    "bad format",
    "unserializable reference occurred",
    "recursion limit exceeded",
    "hash key not found",
    "invalid shared array operation",
    "out of memory",
    "array out of bounds access",
    "write access to static string",
    "invalid null-terminated string",
    "invalid short array",
    "invalid byte array",
    "invalid array access",
};

// A code outside -13 to -1 gives null, so callers must allow for that. Code -7 reads entry 6, "out
// of memory".
const char* error_message(int32_t code) { return code >= -13 && code <= -1 ? ERROR_MESSAGES[code + 13] : nullptr; }

NativeFunction* find_native(Heap* heap, const char* name) {
  return static_cast<NativeFunction*>(name_table_get(&heap->native_names, name));
}

// Makes room for one more pointer without changing the count: the first native gets 64 places, the
// 65th doubles them to 128.
static bool grow_native_list(Heap* heap) {
  return grow_items(&heap->natives, &heap->native_capacity, int64_t{heap->native_count} + 1,
                    Growth{64, MAX_ARRAY_CAPACITY, false}) == 0;
}

NativeFunction* register_native(Heap* heap, const char* name, NativeCallback callback, uintptr_t user_data) {
  // The last '#' counts, so a name may hold others before it; "add#2" gives arity 2.
  const char* hash = strrchr(name, '#');
  if (!hash) return nullptr;
  // A name registered again keeps its record, list index and code position, so pointers to the
  // record stay valid; only callback and user data change.
  if (NativeFunction* known = find_native(heap, name)) {
    known->callback = callback;
    known->user_data = user_data;
    return known;
  }
  NativeFunction* native = static_cast<NativeFunction*>(heap_malloc(sizeof(NativeFunction)));
  if (!native || !grow_native_list(heap)) {
    free(native);
    return nullptr;
  }
  *native = NativeFunction{callback, user_data, heap->native_count, atoi(hash + 1), heap->code_length};
  bool out_of_memory = false;
  // A null return also means the name was new, so only the flag tells of failure.
  name_table_set_copy(&heap->native_names, name, native, &out_of_memory);
  const uint8_t zero = 0;
  // The appended byte moves code_length on, which gives the next native a different position.
  if (out_of_memory || append_code(heap, &zero, 1) != 0) {
    if (!out_of_memory) name_table_set_copy(&heap->native_names, name, nullptr);
    free(native);
    return nullptr;
  }
  // The count rises only once nothing can fail, so the index stored in the record matches its
  // place here. destroy_heap frees the record through this list.
  heap->natives[heap->native_count++] = native;
  return native;
}

bool register_natives(Heap* heap, std::span<const NativeEntry> table) {
  // A null callback is refused only here; register_native itself would store it.
  for (const NativeEntry& entry : table)
    if (!entry.name || !entry.callback || !register_native(heap, entry.name, entry.callback, entry.user_data))
      return false;
  return true;
}

Value raise_code(Heap* heap, Value* error, int32_t code) {
  create_error_from_code(heap, error, code);
  return make_int(0);
}

// Writes through the error pointer unconditionally, so it must not be null.
Value raise_message(Heap* heap, Value* error, const char* message) {
  *error = create_error(heap, message);
  return make_int(0);
}

}  // namespace zel

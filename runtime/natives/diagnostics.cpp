// Diagnostic natives: printing values to the standard error stream.
#include <cstdio>
#include <cstdlib>

#include "runtime/heap/heap_internal.h"
#include "runtime/natives/natives.h"

namespace zel {

// A string's own text, any other value's compact text form.
static int32_t text_of(Heap* heap, Value v, char** text) {
  if (is_string(heap, v)) return get_string_utf8(heap, v, 0, -1, text, nullptr);
  return value_to_string(heap, v, false, text, nullptr);
}

// "log#1": the text and a newline on the standard error stream; returns 0.
static Value native_log(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  char* text = nullptr;
  if (int32_t rc = text_of(heap, params[0], &text)) {
    create_error_from_code(heap, error, rc);
    return make_int(0);
  }
  fprintf(stderr, "%s\n", text);
  fflush(stderr);
  free(text);
  return make_int(0);
}

bool register_builtin_natives(Heap* heap) { return register_native(heap, "log#1", native_log) != nullptr; }

}  // namespace zel

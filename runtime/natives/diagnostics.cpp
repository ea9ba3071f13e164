// Diagnostic natives: printing values to the standard error stream.
#include <cstdio>
#include <cstdlib>

#include "runtime/heap/heap_internal.h"
#include "runtime/natives/natives_internal.h"

namespace zel {

// A string's own text, any other value's compact text form.
static int32_t text_of(Heap* heap, Value v, char** text) {
  if (is_string(heap, v)) return get_string_utf8(heap, v, 0, -1, text, nullptr);
  return value_to_string(heap, v, false, text, nullptr);
}

// "log#1": the text and a newline on the standard error stream; returns 0.
static Value native_log(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  char* text = nullptr;
  if (int32_t rc = text_of(heap, params[0], &text)) return raise_code(heap, error, rc);
  fprintf(stderr, "%s\n", text);
  fflush(stderr);
  free(text);
  return make_int(0);
}

const NativeEntry DIAGNOSTIC_NATIVES[] = {
    {"log#1", native_log},
    {nullptr, nullptr},
};

}  // namespace zel

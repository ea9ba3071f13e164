// Fuzz target for the tokenizer and the compiler: any bytes are compiled as a script (up to their
// first NUL) in a fresh heap with the built-in natives and no way to load imports. A compile either
// succeeds, and then its listing is made, or fails with a message; nothing else may happen.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/compiler/compiler.h"
#include "runtime/interpreter/listing.h"
#include "runtime/natives/natives.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  zel::Heap* heap = zel::create_heap();
  if (!heap) return 0;
  if (!zel::register_builtin_natives(heap)) abort();
  std::string text(reinterpret_cast<const char*>(data), size);
  char* error = nullptr;
  zel::Script* script =
      zel::compile_script(heap, "fuzz.zel", text.c_str(), &error, zel::refuse_script_loading, nullptr);
  if (script) {
    char* listing = zel::list_bytecode(heap, script, nullptr);
    free(listing);
  } else if (!error) {
    abort();  // a failed compile always says why
  }
  free(error);
  zel::destroy_heap(heap);
  return 0;
}

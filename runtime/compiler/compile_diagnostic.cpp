// The compile diagnostic of this thread; see compile_diagnostic.h.
#include "runtime/compiler/compile_diagnostic.h"

#include <cstdlib>
#include <cstring>

#include "runtime/compiler/tokenizer.h"

namespace zel {

// Holds one borrowed pointer per thread to the caller's diagnostic. Both note functions pass
// through one recorder that fills it once and drops later failures until it is cleared, which also
// makes it ready for reuse while still installed.
static thread_local CompileDiagnostic* installed;

void set_compile_diagnostic(CompileDiagnostic* diagnostic) { installed = diagnostic; }

void clear_compile_diagnostic(CompileDiagnostic* diagnostic) {
  free(diagnostic->script);
  free(diagnostic->key);
  free(diagnostic->message);
  *diagnostic = CompileDiagnostic{};
}

static char* copy_text(const char* text) { return text ? strdup(text) : nullptr; }

// The flag is set before the texts are copied, so a failed copy leaves a null text but still
// blocks later failures.
static void record(const char* script, int32_t line, int32_t offset, const char* key, const char* message) {
  if (!installed || installed->recorded) return;
  installed->recorded = true;
  installed->script = copy_text(script);
  installed->line = line;
  installed->offset = offset;
  installed->key = copy_text(key);
  installed->message = copy_text(message);
}

void note_compile_failure(const char* script, const Tokenizer* tok, const char* message) {
  // In token mode the offsets refer to the processed text, not to the script's file.
  bool in_file = !tok->token_cursor && tok->start && tok->start >= tok->text_base;
  // A token starting 12 bytes into the text records 12. Link failures pass -1 because no token is
  // at hand.
  record(script, tok->line, in_file ? static_cast<int32_t>(tok->start - tok->text_base) : -1, nullptr, message);
}

void note_link_failure(const char* script, const char* key, int32_t line, const char* message) {
  record(script, line, -1, key, message);
}

}  // namespace zel

// Where a compile failed, for tools that explain compile errors (`zel check`): the first failing
// compile on a thread, while a diagnostic is installed, records its script, line, the byte offset of
// the token the compiler stood at, and its message. Ordinary compiles record nothing.
#pragma once

#include <cstdint>

namespace zel {

struct CompileDiagnostic {
  bool recorded;
  char* script;  // the failing script's registered name (as "game/main.zel")
  int32_t line;
  int32_t offset;  // of the current token in the script's text; -1 when unknown (processed tokens)
  char* key;       // "name#arity" of an undefined function, else null
  char* message;   // the plain message, as in the compiler's error text
};

// Installs `diagnostic` (zero-initialised) for compiles on this thread, or none with null.
void set_compile_diagnostic(CompileDiagnostic* diagnostic);
// Frees the texts of a diagnostic and empties it.
void clear_compile_diagnostic(CompileDiagnostic* diagnostic);

// The compiler's side: records a failure when a diagnostic is installed and still empty.
struct Tokenizer;
void note_compile_failure(const char* script, const Tokenizer* tok, const char* message);
void note_link_failure(const char* script, const char* key, int32_t line, const char* message);

}  // namespace zel

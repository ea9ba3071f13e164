// The compiler's state for one attempt at one script, and the pieces that declarations, statements
// and expressions share: stack-depth-keeping emission, name lookups and the pending link list.
// Compilation is a single pass with no syntax tree; every failure stores the first message in the
// tokenizer and returns false up the recursion.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/compiler/compiler.h"
#include "runtime/compiler/emit.h"
#include "runtime/compiler/tokenizer.h"
#include "runtime/heap/heap_internal.h"

namespace zel {

// The largest function index a function reference can carry (262143).
constexpr uint32_t MAX_FUNCTION_INDEX = MAX_REFERENCE_PAYLOAD - FUNCTION_REFERENCE_BASE;
static_assert(MAX_FUNCTION_INDEX == 262143);

// A call or function reference to link once the script is complete.
struct PendingLink {
  char* key;          // "name#arity"
  int32_t operand;    // local position of the 4-byte operand to patch, or -1 when there is none
  bool must_resolve;  // the key must be a function of this script ("undefined function" otherwise)
  bool function_reference;
  int32_t line;
};

struct IntList {
  int32_t* items;
  int32_t count;
  int32_t capacity;
};

// What use statements made of a script: the processed text and token array (script values with
// external references for the whole compile) and the copies the tokenizer reads in token mode.
// It outlives one attempt, so that a retry compiles the final tokens without calling processors again.
struct TokenProcessing {
  Value text;    // byte string, or integer 0 before the first use
  Value tokens;  // integer array of (kind, offset, length, line) records
  char* text_copy;
  int32_t text_length;
  int32_t* token_copy;
  int32_t token_count;  // records
  int32_t resume;       // the record after the last use statement's leading semicolon
};

struct CompilerState {
  Tokenizer tok;  // first, as the token processor expects
  CodeBuffer code;
  Heap* heap;
  Script* script;
  const char* script_name;
  int32_t depth;    // value-stack slots of the current frame in use at this point of the code
  int32_t nesting;  // nested constructs being compiled (see NestingLevel)
  NameTable scope;  // local variable or parameter name -> frame slot (as intptr_t)
  // The latest position a forward jump lands on: code before it is never taken back by a rewrite.
  int32_t code_label;

  // Statements: the innermost loop or switch.
  bool block_has_locals;
  bool break_allowed;
  bool continue_allowed;
  int32_t continue_target;  // local position a continue loops back to, or -1 for forward jumps
  int32_t break_depth;
  int32_t continue_depth;
  IntList break_list;
  IntList continue_list;

  bool second_pass;        // natives and imported functions are called through patchable operands
  bool needs_second_pass;  // linking found a call that the first pass could not patch
  bool out_of_memory;

  NameTable strings;             // literal text -> object index of its static string
  NameTable aliases;             // import alias -> Script*
  int32_t saved_function_count;  // heap state before the variable section, for undoing a failure;
  int32_t saved_globals_length;  // -1 until the section is reached
  bool function_declared;
  LoadScriptCallback load_script;
  void* load_script_data;
  char** error;  // the caller's error text, filled by the first failure

  PendingLink* links;
  int32_t link_count;
  int32_t link_capacity;

  TokenProcessing* processing;  // shared by the attempts of one compile
  char* owned_message;          // a failure message made at run time (a processor's error)
};

// Reads the string naming a script (import and use statements) and loads it through the compile's
// load callback; null with the failure recorded.
Script* load_named_script(CompilerState* cs);
// use "script" ; : runs the processor over the rest of the script (after "use" was accepted).
bool compile_use(CompilerState* cs);
void release_token_processing(Heap* heap, TokenProcessing* p);

// ---- Failure --------------------------------------------------------------------------------------
// Records `message` (unless one is recorded) and returns false.
bool fail(CompilerState* cs, const char* message);
// True once the attempt cannot go on: a message, a code buffer failure or a jump needing long mode.
bool failed(const CompilerState* cs);

// ---- Nesting --------------------------------------------------------------------------------------
// Expressions, brace forms, blocks and statements nest by recursion on the native stack, so one bound
// on their nesting keeps a compile inside the stack of any thread, worker threads included. A level is
// counted wherever the recursion passes: each assignment-level expression (and so each parenthesis,
// bracket, argument and hash part), each prefix operator, brace form, block and statement. Measured at
// this bound, the deepest compile (nested calls) takes about 150 KB of stack in the optimized build and
// 770 KB in the sanitizer build, and a full chain of 100 nested imports adds about 100 KB (400 KB):
// well inside even the 2 MB a thread gets by default when the stack limit is unlimited. Functions that
// the recursion passes through keep their large buffers in out-of-line helpers for the same reason.
constexpr int32_t MAX_NESTING = 256;
constexpr const char* NESTING_MESSAGE = "maximum nesting depth reached";

// Held while one nested construct is compiled. Past the bound `ok` is false and the failure is
// recorded; the level is given back when the holder goes out of scope either way.
struct NestingLevel {
  CompilerState* cs;
  bool ok;
  explicit NestingLevel(CompilerState* state);
  ~NestingLevel() { cs->nesting--; }
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;
};

// ---- Tokens ---------------------------------------------------------------------------------------
// A NUL-terminated copy of the current token's text, on the stack when short.
struct TokenText {
  char inline_text[64];
  char* text;
  explicit TokenText(const Tokenizer* t);
  ~TokenText();
  TokenText(const TokenText&) = delete;
  TokenText& operator=(const TokenText&) = delete;
  bool ok() const { return text != nullptr; }
};
bool token_equals(const Tokenizer* t, const char* text);
// The current token is a number literal written with a leading "-".
bool is_negative_literal(const Tokenizer* t);

// ---- Emission that keeps the stack depth ------------------------------------------------------------
void emit(CompilerState* cs, uint8_t op, int32_t stack_effect);
void emit_constant(CompilerState* cs, int32_t value);  // pushes one integer
void emit_float(CompilerState* cs, uint32_t bits);     // const_f32, pushes one value
void emit_line(CompilerState* cs);                     // a line entry for the instruction just emitted
void load_slot(CompilerState* cs, int32_t slot);
void store_slot(CompilerState* cs, int32_t slot);  // stores the top value and pops it
void drop_values(CompilerState* cs, int32_t count);
bool patch_jump(CompilerState* cs, int32_t position);
// Pushes the static string of a literal (its object index and const_string); false on failure.
bool emit_string_constant(CompilerState* cs, const char* bytes, int32_t length);
bool emit_constant_value(CompilerState* cs, const Constant* c);

// ---- Lists ----------------------------------------------------------------------------------------
bool push_int(CompilerState* cs, IntList* list, int32_t value);
bool add_link(CompilerState* cs, const char* key, int32_t operand, bool must_resolve, bool function_reference);

// ---- Names ----------------------------------------------------------------------------------------
enum Lookup { LOOKUP_NONE, LOOKUP_FOUND, LOOKUP_AMBIGUOUS };
int32_t find_local(CompilerState* cs, const char* name);  // frame slot or -1
// Script-level variables: of `only` (public ones) when given, else this script's, else exactly one
// import's public one. *index is the globals index.
Lookup find_variable(CompilerState* cs, const char* name, Script* only, int32_t* index);
Lookup find_constant(CompilerState* cs, const char* name, Script* only, const Constant** out);
Lookup find_function(CompilerState* cs, const char* key, Script* only, Function** out);
Script* find_alias(CompilerState* cs, const char* name);
// Reads a named constant, optionally qualified (alias:NAME), at the current identifier token.
// *alias (when given) receives the qualifying script or null.
bool read_named_constant(CompilerState* cs, const Constant** out, Script** alias = nullptr);
bool is_builtin_constant(const Constant* c);

// ---- Pieces the expression files share ---------------------------------------------------------------
struct Operator {
  const char* text;
  uint8_t op;
  bool line_entry;  // the instruction can raise an error
};
// Consumes the next token when it is one of the table's symbols (one scan, then plain compares).
const Operator* accept_operator(CompilerState* cs, const Operator* table, size_t count);
template <size_t N>
const Operator* accept_operator(CompilerState* cs, const Operator (&table)[N]) {
  return accept_operator(cs, table, N);
}
// The next token is a number literal with a leading "-"; it stays pending.
bool negative_literal_follows(CompilerState* cs);
struct Intrinsic;
// The intrinsic of that name with `results` (1 or 2) results, or null.
const Intrinsic* find_intrinsic(const char* name, int32_t results);

// ---- Grammar --------------------------------------------------------------------------------------
bool compile_expression(CompilerState* cs);
// "(" already read: [expression {"," expression}] ")"; *count receives the number of arguments.
bool compile_arguments(CompilerState* cs, int32_t* count);
bool compile_trailing(CompilerState* cs);
bool compile_brace(CompilerState* cs);
bool compile_intrinsic(CompilerState* cs, const Intrinsic* intrinsic, int32_t results);
bool compile_expression_statement(CompilerState* cs);
// The right side of a two-variable form: leaves two values.
bool compile_two_results(CompilerState* cs);
// What a block holds; each is a scope of its own for the locals declared in it.
enum BlockMode {
  BLOCK_STATEMENTS,            // items up to "}" (the "{" already read)
  BLOCK_FOR,                   // a for statement, after its keyword
  BLOCK_STATEMENT_EXPRESSION,  // items up to "=" expression "}" (the "{" already read)
};
bool compile_block(CompilerState* cs, BlockMode mode);
bool compile_statement(CompilerState* cs, const char* message);
bool compile_top_level(CompilerState* cs);

}  // namespace zel

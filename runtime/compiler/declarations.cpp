// The top level of a script, in its fixed order: use and import statements, constants, script-level
// variables, then function and native declarations. Functions are laid out as the frame the engine
// builds: slot 0 is the caller's result slot, parameters follow, then locals.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/compiler/compiler_internal.h"

namespace zel {

// ---- Imports --------------------------------------------------------------------------------------
static bool add_import(CompilerState* cs, Script* imported) {
  Script* s = cs->script;
  for (int32_t i = 0; i < s->import_count; i++)
    if (s->imports[i] == imported) return fail(cs, "duplicate import");
  if (grow_items(&s->imports, &s->import_capacity, int64_t{s->import_count} + 1,
                 Growth{4, MAX_ARRAY_CAPACITY, false}) != 0)
    return fail(cs, "out of memory");
  s->imports[s->import_count++] = imported;
  return true;
}

Script* load_named_script(CompilerState* cs) {
  Tokenizer* t = &cs->tok;
  if (!expect_token(t, TOKEN_STRING, "expected script name")) return nullptr;
  char* name = static_cast<char*>(heap_malloc(static_cast<size_t>(t->decoded_length) + 1));
  if (!name) return fail(cs, "out of memory"), nullptr;
  bool ok = string_literal_value(t, name);
  if (ok && strlen(name) != static_cast<size_t>(t->decoded_length))
    ok = fail(cs, "invalid import script name");
  else if (ok && !cs->load_script)
    ok = fail(cs, "can't import scripts with no load script callback defined");
  else if (ok && cs->heap->compile_depth >= MAX_COMPILE_NESTING)
    ok = fail(cs, "maximum import recursion limit reached");
  Script* script = ok ? cs->load_script(cs->heap, name, cs->error, cs->load_script_data) : nullptr;
  free(name);
  if (ok && !script) fail(cs, "import failed");  // the loader's own text is what the host sees
  return script;
}

// "import" read: string [":" identifier] ";"
static bool compile_import(CompilerState* cs) {
  Tokenizer* t = &cs->tok;
  Script* imported = load_named_script(cs);
  bool ok = imported != nullptr;
  if (!ok || !add_import(cs, imported)) return false;
  if (accept_symbol(t, ':')) {
    if (!expect_identifier(t)) return false;
    bool out_of_memory = false;
    TokenText alias(t);
    if (alias.ok()) name_table_set_copy(&cs->aliases, alias.text, imported, &out_of_memory);
    if (!alias.ok() || out_of_memory) return fail(cs, "out of memory");
  }
  return expect_symbol(t, ';', "expected ';'") != 0;
}

// ---- Constants ------------------------------------------------------------------------------------
// A literal as a constant; false without a message when the token is no literal.
static bool read_literal_constant(CompilerState* cs, Constant* c, bool integers_only, bool* is_literal) {
  Tokenizer* t = &cs->tok;
  int32_t value;
  *is_literal = true;
  if (accept_token(t, TOKEN_INTEGER)) return integer_literal_value(t, &value) && (c->payload = value, true);
  if (accept_token(t, TOKEN_HEX_INTEGER)) return hex_literal_value(t, &value) && (c->payload = value, true);
  if (accept_token(t, TOKEN_CHAR)) return char_literal_value(t, &value) && (c->payload = value, true);
  if (!integers_only && accept_token(t, TOKEN_FLOAT)) {
    float f;
    if (!float_literal_value(t, &f)) return false;
    c->payload = make_float(f).payload;
    c->is_reference = 1;
    return true;
  }
  if (!integers_only && accept_token(t, TOKEN_STRING)) {
    int32_t before = cs->depth, length = cs->code.length;
    char* text = static_cast<char*>(heap_malloc(static_cast<size_t>(t->decoded_length) + 1));
    if (!text) return fail(cs, "not enough memory for constant string");
    // Intern through the code path, then take the two instructions back: only the index is kept.
    bool ok = string_literal_value(t, text) && emit_string_constant(cs, text, t->decoded_length);
    free(text);
    if (!ok) return false;
    int32_t index = 0;
    decode_int_const(cs->code.bytes + length, &index);
    cs->code.length = length;
    cs->depth = before;
    c->payload = static_cast<uint32_t>(index);
    c->is_reference = 1;
    return true;
  }
  *is_literal = false;
  return false;
}

// The value after "=": a literal or a named constant whose value and kind are copied.
static bool read_constant_value(CompilerState* cs, Constant* c, bool integers_only) {
  bool is_literal;
  if (read_literal_constant(cs, c, integers_only, &is_literal)) return true;
  if (is_literal || failed(cs)) return false;
  const char* message = integers_only ? "expected integer constant" : "expected integer, float or string constant";
  if (!accept_token(&cs->tok, TOKEN_IDENTIFIER)) return fail(cs, message);
  const Constant* source;
  Script* alias;
  if (!read_named_constant(cs, &source, &alias)) return false;
  if (integers_only && source->is_reference) return fail(cs, message);
  c->payload = source->payload;
  c->is_reference = source->is_reference;
  c->alias_script = alias;
  c->source = is_builtin_constant(source) ? nullptr : const_cast<Constant*>(source);
  return true;
}

// ["@"] identifier "=" constant, or inside braces ["@"] identifier ["=" integer constant], counting
// from *counter.
static bool compile_constant(CompilerState* cs, bool in_braces, int32_t* counter) {
  Tokenizer* t = &cs->tok;
  bool is_private = accept_symbol(t, '@');
  if (!expect_identifier(t)) return false;
  TokenText name(t);
  if (!name.ok()) return fail(cs, "out of memory");
  Constant c{0, 0, is_private, nullptr, nullptr};
  if (!in_braces) {
    if (!expect_symbol(t, '=', "expected '='") || !read_constant_value(cs, &c, false)) return false;
  } else if (accept_symbol(t, '=')) {
    if (!read_constant_value(cs, &c, true)) return false;
    *counter = static_cast<int32_t>(c.payload);
  } else {
    if (*counter == INT32_MAX) return fail(cs, "integer overflow in autoincrement constant");
    c.payload = static_cast<uint32_t>(++*counter);
  }
  if (name_table_get(&cs->script->constants, name.text)) return fail(cs, "duplicate constant");
  Constant* record = static_cast<Constant*>(heap_malloc(sizeof(Constant)));
  bool out_of_memory = !record;
  if (record) {
    *record = c;
    name_table_set_copy(&cs->script->constants, name.text, record, &out_of_memory);
    if (out_of_memory) free(record);
  }
  return out_of_memory ? fail(cs, "out of memory") : true;
}

// "const" read: (declaration | "{" declaration {"," declaration} "}") ";"
static bool compile_const_statement(CompilerState* cs) {
  Tokenizer* t = &cs->tok;
  if (accept_symbol(t, '{')) {
    int32_t counter = -1;
    do {
      if (!compile_constant(cs, true, &counter)) return false;
    } while (accept_symbol(t, ','));
    if (!expect_symbol(t, '}', "expected ',' or '}'")) return false;
  } else if (!compile_constant(cs, false, nullptr)) {
    return false;
  }
  return expect_symbol(t, ';', "expected ';'") != 0;
}

// ---- Script-level variables -------------------------------------------------------------------------
// "var" read: ["@"] identifier {"," ["@"] identifier} ";"
// Each name takes the next element of the heap's globals array.
static bool compile_global_statement(CompilerState* cs) {
  Tokenizer* t = &cs->tok;
  do {
    bool is_private = accept_symbol(t, '@');
    if (!expect_identifier(t)) return false;
    TokenText name(t);
    if (!name.ok()) return fail(cs, "out of memory");
    Value globals = make_ref(GLOBALS_INDEX);
    int32_t index = get_array_length(cs->heap, globals);
    if (set_array_length(cs->heap, globals, index + 1) != 0) return fail(cs, "internal error: locals index assign");
    if (name_table_get(&cs->script->variables, name.text)) return fail(cs, "duplicate local variable");
    bool out_of_memory = false;
    intptr_t entry = is_private ? -intptr_t{index} : intptr_t{index};
    name_table_set_copy(&cs->script->variables, name.text, reinterpret_cast<void*>(entry), &out_of_memory);
    if (out_of_memory) return fail(cs, "out of memory");
  } while (accept_symbol(t, ','));
  return expect_symbol(t, ';', "expected ';'") != 0;
}

// ---- Functions ------------------------------------------------------------------------------------
static Function* append_function(CompilerState* cs, bool is_private) {
  Heap* heap = cs->heap;
  if (grow_items(&heap->functions, &heap->function_capacity, int64_t{heap->function_count} + 1, LIST_GROWTH) != 0)
    return nullptr;
  Function* f = static_cast<Function*>(heap_malloc(sizeof(Function)));
  if (!f) return nullptr;
  *f = Function{static_cast<uint32_t>(heap->function_count),
                heap_position(&cs->code, cs->code.length),
                0,
                is_private,
                cs->script,
                heap->line_count + cs->code.line_count,
                0};
  heap->functions[heap->function_count++] = f;
  return f;
}

static void clear_scope(CompilerState* cs) { name_table_free(&cs->scope); }

// "(" [identifier {"," identifier}] ")": each parameter takes the next frame slot from 1.
static bool compile_parameters(CompilerState* cs, int32_t* count) {
  Tokenizer* t = &cs->tok;
  *count = 0;
  if (!expect_symbol(t, '(', "expected '('")) return false;
  if (accept_symbol(t, ')')) return true;
  if (!expect_token(t, TOKEN_IDENTIFIER, "expected ')' or parameter name")) return false;
  for (;;) {
    TokenText name(t);
    if (!name.ok()) return fail(cs, "out of memory");
    if (*count == 255) return fail(cs, "more than 255 parameters");
    if (find_local(cs, name.text) >= 0) return fail(cs, "duplicate parameter name");
    bool out_of_memory = false;
    name_table_set_copy(&cs->scope, name.text, reinterpret_cast<void*>(intptr_t{*count + 1}), &out_of_memory);
    if (out_of_memory) return fail(cs, "out of memory");
    ++*count;
    if (accept_symbol(t, ')')) return true;
    if (!accept_symbol(t, ',')) return fail(cs, "expected ')', ',' or parameter name");
    if (!expect_token(t, TOKEN_IDENTIFIER, "expected parameter name")) return false;
  }
}

// "function" read: ["@"] identifier parameters ("{" block | ";"); the ";" form declares a native.
static bool compile_function(CompilerState* cs) {
  Tokenizer* t = &cs->tok;
  bool is_private = accept_symbol(t, '@');
  if (!expect_identifier(t)) return false;
  TokenText name(t);
  if (!name.ok()) return fail(cs, "out of memory");
  Function* f = append_function(cs, is_private);
  if (!f) return fail(cs, "out of memory");
  int32_t count;
  if (!compile_parameters(cs, &count)) return false;
  f->parameter_count = count;
  char key[300];
  if (snprintf(key, sizeof key, "%s#%d", name.text, count) >= static_cast<int>(sizeof key))
    return fail(cs, "expected identifier");
  if (accept_symbol(t, ';')) {
    cs->heap->function_count--;
    free(f);
    clear_scope(cs);
    return find_native(cs->heap, key) ? true : fail(cs, "native function not present");
  }
  // Function references carry the index in the payloads up to MAX_REFERENCE_PAYLOAD; beyond them a
  // reference would read as a float.
  if (f->index > MAX_FUNCTION_INDEX) return fail(cs, "more than 262143 functions");
  if (name_table_get(&cs->script->functions, key)) return fail(cs, "duplicate function name");
  bool out_of_memory = false;
  name_table_set_copy(&cs->script->functions, key, f, &out_of_memory);
  if (out_of_memory) return fail(cs, "out of memory");
  if (!expect_symbol(t, '{', "expected '{' or ';'")) return false;
  cs->depth = 1 + count;
  if (!compile_block(cs, BLOCK_STATEMENTS)) return false;
  if (cs->depth != 1 + count) return fail(cs, "internal error: stack misalignment");
  emit_constant(cs, 0);
  emit_constant(cs, 1 + count);
  emit(cs, OP_RETURN, -2);
  f->end_line_entry = cs->heap->line_count + cs->code.line_count;
  clear_scope(cs);
  cs->function_declared = true;
  return !failed(cs);
}

// ---- The top level --------------------------------------------------------------------------------
// True at the end of the text (and not at an error).
static bool at_end(Tokenizer* t) {
  if (next_token(t)) {
    unread(t);
    return false;
  }
  return t->error == nullptr;
}

// {use} {import} {const} {var} {function}, each kind of statement in this order
bool compile_top_level(CompilerState* cs) {
  Tokenizer* t = &cs->tok;
  while (accept_token(t, TOKEN_KW_USE))
    if (!compile_use(cs)) return false;
  while (accept_token(t, TOKEN_KW_IMPORT))
    if (!compile_import(cs)) return false;
  // Imports and processors compile their scripts into the heap first: this script's code goes after
  // theirs. No code has been emitted yet, so every position is still to be made from the new base.
  cs->code.base = cs->heap->code_length;
  while (accept_token(t, TOKEN_KW_CONST))
    if (!compile_const_statement(cs)) return false;
  cs->saved_function_count = cs->heap->function_count;
  cs->saved_globals_length = get_array_length(cs->heap, make_ref(GLOBALS_INDEX));
  while (accept_token(t, TOKEN_KW_VAR))
    if (!compile_global_statement(cs)) return false;
  for (;;) {
    if (accept_token(t, TOKEN_KW_FUNCTION)) {
      if (!compile_function(cs)) return false;
      continue;
    }
    if (failed(cs)) return false;
    if (at_end(t)) return true;
    return fail(cs, cs->function_declared ? "expected 'function' keyword" : "expected 'function' or 'import' keyword");
  }
}

}  // namespace zel

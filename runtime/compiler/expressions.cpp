// Expressions: ten precedence levels compiled in one recursive-descent pass, name resolution, calls
// and function references with their pending links, and assignments and increments made by rewriting
// the instruction that was emitted last. Brace forms and intrinsics have files of their own.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/compiler/compiler_internal.h"

namespace zel {

static bool compile_assignment(CompilerState* cs, bool statement);
static bool compile_unary(CompilerState* cs);

// ---- Operator tables ------------------------------------------------------------------------------
static const Operator COMPARISONS[] = {{"<", OP_LT, false},        {"<=", OP_LE, false},      {">", OP_GT, false},
                                       {">=", OP_GE, false},       {"===", OP_EQ, false},     {"!==", OP_NE, false},
                                       {"==", OP_EQ_VALUE, false}, {"!=", OP_NE_VALUE, false}};
static const Operator BIT_OPERATORS[] = {{"<<", OP_SHL, false}, {">>", OP_SHR, false}, {">>>", OP_USHR, false},
                                         {"&", OP_AND, false},  {"|", OP_OR, false},   {"^", OP_XOR, false}};
static const Operator MULTIPLICATIVE[] = {{"*", OP_MUL, true}, {"/", OP_DIV, true}, {"%", OP_REM, true}};
static const Operator COMPOUND_ASSIGNMENTS[] = {{"+=", OP_ADD, true},   {"-=", OP_SUB, true},    {"*=", OP_MUL, true},
                                                {"/=", OP_DIV, true},   {"%=", OP_REM, true},    {"&=", OP_AND, false},
                                                {"|=", OP_OR, false},   {"^=", OP_XOR, false},   {"<<=", OP_SHL, false},
                                                {">>=", OP_SHR, false}, {">>>=", OP_USHR, false}};

const Operator* accept_operator(CompilerState* cs, const Operator* table, size_t count) {
  Tokenizer* t = &cs->tok;
  if (!next_token(t)) return nullptr;
  if (t->kind >= TOKEN_SYMBOL1 && t->kind <= TOKEN_SYMBOL4) {
    for (size_t i = 0; i < count; i++)
      if (token_equals(t, table[i].text)) return &table[i];
  }
  unread(t);
  return nullptr;
}

static void emit_operator(CompilerState* cs, const Operator* o) {
  emit(cs, o->op, -1);
  if (o->line_entry) emit_line(cs);
}

bool negative_literal_follows(CompilerState* cs) {
  Tokenizer* t = &cs->tok;
  if (!accept_token(t, TOKEN_INTEGER) && !accept_token(t, TOKEN_FLOAT)) return false;
  bool negative = is_negative_literal(t);
  unread(t);
  return negative;
}

// ---- Assignment destinations ------------------------------------------------------------------------
enum DestinationKind { DEST_NONE, DEST_LOCAL, DEST_GLOBAL, DEST_ARRAY, DEST_HASH };

struct Destination {
  DestinationKind kind;
  int32_t start;   // where the load or get begins
  int32_t offset;  // locals: the load's slot offset
  int32_t slot;    // locals: the frame slot
  int32_t global;  // script-level variables: the globals index
};

// What the last emitted instruction reads, if it can be written. Code that a jump lands behind is not
// rewritten: removing it would move the jump's target into the code that replaces it.
static Destination last_destination(CompilerState* cs) {
  CodeBuffer* c = &cs->code;
  Destination d{DEST_NONE, c->last_start, 0, 0, 0};
  if (c->length == 0 || c->last_start < cs->code_label) return d;
  const uint8_t* at = c->bytes + c->last_start;
  int32_t value;
  if (at[0] >= OP_LOAD) {
    d.kind = DEST_LOCAL;
    d.offset = load_offset(at[0]);
  } else if (at[0] == OP_LOADN && c->previous_start >= cs->code_label &&
             decode_int_const(c->bytes + c->previous_start, &value) && value < -1) {
    // Only a far local load ends in loadn with a negative offset; the re-read after an element store
    // (const 1, loadn) is not a destination.
    d.kind = DEST_LOCAL;
    d.offset = value + 1;
    d.start = c->previous_start;
  } else if (at[0] == OP_LOAD_LOCAL) {
    d.kind = DEST_GLOBAL;
    d.global = read_i32(at + 1);
  } else if (at[0] == OP_ARRAY_GET || at[0] == OP_HASH_GET) {
    d.kind = at[0] == OP_ARRAY_GET ? DEST_ARRAY : DEST_HASH;
  }
  d.slot = d.offset + cs->depth - 1;
  return d;
}

static void remove_load(CompilerState* cs, const Destination& d) {
  cs->code.length = d.start;
  cs->depth--;
}

// Takes back an array or hash get with its line entry, leaving container and key on the stack.
static void remove_get(CompilerState* cs, const Destination& d) {
  cs->code.length = d.start;
  if (cs->code.line_count > 0) cs->code.line_count--;
  cs->depth++;
}

static uint8_t get_op(const Destination& d) { return d.kind == DEST_ARRAY ? OP_ARRAY_GET : OP_HASH_GET; }
static uint8_t set_op(const Destination& d) { return d.kind == DEST_ARRAY ? OP_ARRAY_SET : OP_HASH_SET; }

static void emit_get(CompilerState* cs, const Destination& d) {
  emit(cs, get_op(d), -1);
  emit_line(cs);
}

static void emit_set(CompilerState* cs, const Destination& d) {
  emit(cs, set_op(d), -3);
  emit_line(cs);
}

// Re-reads the value an element store just stored from the slot it occupied.
static void reread_stored(CompilerState* cs) {
  emit_constant(cs, 1);
  emit(cs, OP_LOADN, 0);
}

static void duplicate_top(CompilerState* cs) {
  emit_load(&cs->code, -1);
  cs->depth++;
}

static void store_global(CompilerState* cs, int32_t index) {
  emit_op_u32(&cs->code, OP_STORE_LOCAL, static_cast<uint32_t>(index));
  cs->depth--;
}

// Re-reads an element for a compound operation: [container] [key] becomes [container] [key] [value].
static void reload_element(CompilerState* cs, const Destination& d) {
  remove_get(cs, d);
  emit_load(&cs->code, -2);
  emit_load(&cs->code, -2);
  cs->depth += 2;
  emit_get(cs, d);
}

// ---- Assignment (level 1) -------------------------------------------------------------------------
// Stores the value on top into the destination; the expression form keeps a copy as its value.
static void store_to_destination(CompilerState* cs, const Destination& d, bool statement) {
  switch (d.kind) {
    case DEST_LOCAL:
      if (!statement) duplicate_top(cs);
      store_slot(cs, d.slot);
      break;
    case DEST_GLOBAL:
      if (!statement) duplicate_top(cs);
      store_global(cs, d.global);
      break;
    default:
      emit_set(cs, d);
      if (!statement) reread_stored(cs);
      break;
  }
}

static bool assign_plain(CompilerState* cs, const Destination& d, bool statement) {
  if (d.kind == DEST_LOCAL || d.kind == DEST_GLOBAL)
    remove_load(cs, d);
  else
    remove_get(cs, d);
  if (!compile_assignment(cs, false)) return false;
  store_to_destination(cs, d, statement);
  return true;
}

static bool assign_compound(CompilerState* cs, const Destination& d, const Operator* o, bool statement) {
  if (d.kind == DEST_ARRAY || d.kind == DEST_HASH) reload_element(cs, d);
  if (!compile_assignment(cs, false)) return false;
  emit_operator(cs, o);
  store_to_destination(cs, d, statement);
  return true;
}

// conditional "[]" read: "=" assignment
// e [] = v appends v to the array e. It leaves no value; inside a larger expression it stands for 0
// so that the stack stays as the compiler counts it.
static bool compile_append(CompilerState* cs, bool statement) {
  if (!expect_symbol(&cs->tok, '=', "expected '='")) return false;
  if (!compile_assignment(cs, false)) return false;
  emit(cs, OP_ARRAY_APPEND, -2);
  emit_line(cs);
  if (!statement) emit_constant(cs, 0);
  return true;
}

static bool compile_conditional(CompilerState* cs);

// conditional [("=" | "+=" | "-=" | ... | ">>>=") assignment | "[]" "=" assignment]
static bool compile_assignment(CompilerState* cs, bool statement) {
  NestingLevel level(cs);
  if (!level.ok || !compile_conditional(cs)) return false;
  Tokenizer* t = &cs->tok;
  if (accept_symbols(t, "[]")) return compile_append(cs, statement);
  bool plain = accept_symbol(t, '=');
  const Operator* compound = plain ? nullptr : accept_operator(cs, COMPOUND_ASSIGNMENTS);
  if (!plain && !compound) {
    if (statement) drop_values(cs, 1);
    return !failed(cs);
  }
  Destination d = last_destination(cs);
  if (d.kind == DEST_NONE) return fail(cs, "invalid assignment destination");
  return plain ? assign_plain(cs, d, statement) : assign_compound(cs, d, compound, statement);
}

// ---- Conditional, logical and binary levels (2 to 7) ------------------------------------------------
static bool compile_logical(CompilerState* cs);

// logical ["?" assignment ":" assignment]
static bool compile_conditional(CompilerState* cs) {
  if (!compile_logical(cs)) return false;
  if (!accept_symbol(&cs->tok, '?')) return true;
  int32_t to_else = emit_forward_jump(&cs->code, true);
  cs->depth--;
  if (!compile_assignment(cs, false)) return false;
  int32_t to_end = emit_forward_jump(&cs->code, false);
  cs->depth--;
  if (!patch_jump(cs, to_else)) return false;
  if (!expect_symbol(&cs->tok, ':', "expected ':'")) return false;
  if (!compile_assignment(cs, false)) return false;
  return patch_jump(cs, to_end);
}

static bool compile_comparison(CompilerState* cs);

// comparison {("&&" | "||") comparison}
// a && b and a || b leave the deciding operand itself.
static bool compile_logical(CompilerState* cs) {
  if (!compile_comparison(cs)) return false;
  for (;;) {
    bool is_and = accept_symbols(&cs->tok, "&&");
    if (!is_and && !accept_symbols(&cs->tok, "||")) return true;
    duplicate_top(cs);
    if (!is_and) emit(cs, OP_LOGNOT, 0);
    int32_t to_end = emit_forward_jump(&cs->code, true);
    cs->depth--;
    drop_values(cs, 1);
    if (!compile_comparison(cs)) return false;
    if (!patch_jump(cs, to_end)) return false;
  }
}

static bool compile_bits(CompilerState* cs);

// bits {("<" | "<=" | ">" | ">=" | "===" | "!==" | "==" | "!=") bits}
static bool compile_comparison(CompilerState* cs) {
  if (!compile_bits(cs)) return false;
  while (const Operator* o = accept_operator(cs, COMPARISONS)) {
    if (!compile_bits(cs)) return false;
    emit_operator(cs, o);
  }
  return !failed(cs);
}

static bool compile_additive(CompilerState* cs);

// additive {("<<" | ">>" | ">>>" | "&" | "|" | "^") additive}
static bool compile_bits(CompilerState* cs) {
  if (!compile_additive(cs)) return false;
  while (const Operator* o = accept_operator(cs, BIT_OPERATORS)) {
    if (!compile_additive(cs)) return false;
    emit_operator(cs, o);
  }
  return !failed(cs);
}

static bool compile_multiplicative(CompilerState* cs);

// multiplicative {("+" | "-" | negative number) multiplicative}
// A number written with a leading "-" after an operand is an addition: a -2*b is a + ((-2)*b).
static bool compile_additive(CompilerState* cs) {
  if (!compile_multiplicative(cs)) return false;
  for (;;) {
    uint8_t op;
    if (accept_symbol(&cs->tok, '+'))
      op = OP_ADD;
    else if (accept_symbol(&cs->tok, '-'))
      op = OP_SUB;
    else if (negative_literal_follows(cs))
      op = OP_ADD;
    else
      return !failed(cs);
    if (!compile_multiplicative(cs)) return false;
    emit(cs, op, -1);
    emit_line(cs);
  }
}

// unary {("*" | "/" | "%") unary}
static bool compile_multiplicative(CompilerState* cs) {
  if (!compile_unary(cs)) return false;
  while (const Operator* o = accept_operator(cs, MULTIPLICATIVE)) {
    if (!compile_unary(cs)) return false;
    emit_operator(cs, o);
  }
  return !failed(cs);
}

// ---- Increments -----------------------------------------------------------------------------------
static bool fits_inc(int32_t offset) { return offset >= -128 && offset <= -1; }

static void emit_inc(CompilerState* cs, bool increment, int32_t offset) {
  emit_op_u8(&cs->code, increment ? OP_INC : OP_DEC, static_cast<uint8_t>(offset));
  emit_line(cs);
}

static void emit_delta(CompilerState* cs, bool increment) {
  emit_constant(cs, 1);
  emit(cs, increment ? OP_ADD : OP_SUB, -1);
  emit_line(cs);
}

// ("++" | "--") unary, with the operand compiled: the value after the change.
static bool compile_prefix_increment(CompilerState* cs, bool increment) {
  Destination d = last_destination(cs);
  switch (d.kind) {
    case DEST_LOCAL:
      if (fits_inc(d.offset)) {
        remove_load(cs, d);
        emit_inc(cs, increment, d.offset);
        load_slot(cs, d.slot);
      } else {
        emit_delta(cs, increment);
        duplicate_top(cs);
        store_slot(cs, d.slot);
      }
      return true;
    case DEST_GLOBAL:
      emit_delta(cs, increment);
      duplicate_top(cs);
      store_global(cs, d.global);
      return true;
    case DEST_ARRAY:
    case DEST_HASH:
      reload_element(cs, d);
      emit_delta(cs, increment);
      emit_set(cs, d);
      reread_stored(cs);
      return true;
    default: return fail(cs, "invalid assignment destination");
  }
}

// trailing ("++" | "--"), with the operand compiled: the value before the change.
static bool compile_postfix_increment(CompilerState* cs, bool increment) {
  Destination d = last_destination(cs);
  switch (d.kind) {
    case DEST_LOCAL:
      if (fits_inc(d.offset - 1)) {
        emit_inc(cs, increment, d.offset - 1);
      } else {
        duplicate_top(cs);
        emit_delta(cs, increment);
        store_slot(cs, d.slot);
      }
      return true;
    case DEST_GLOBAL:
      duplicate_top(cs);
      emit_delta(cs, increment);
      store_global(cs, d.global);
      return true;
    case DEST_ARRAY:
    case DEST_HASH:
      reload_element(cs, d);
      for (int i = 0; i < 3; i++) {
        emit_load(&cs->code, -3);
        cs->depth++;
      }
      emit_delta(cs, increment);
      emit_set(cs, d);
      emit_store(&cs->code, -3);
      cs->depth--;
      drop_values(cs, 1);
      return true;
    default: return fail(cs, "invalid assignment destination");
  }
}

// ---- Unary (level 8) ------------------------------------------------------------------------------
// unary, after a prefix operator, one nesting level deeper.
static bool compile_prefixed(CompilerState* cs) {
  NestingLevel level(cs);
  return level.ok && compile_unary(cs);
}

// {"~" | "!" | "+" | "-" | "++" | "--"} trailing
static bool compile_unary(CompilerState* cs) {
  Tokenizer* t = &cs->tok;
  if (accept_symbol(t, '~')) {
    if (!compile_prefixed(cs)) return false;
    emit(cs, OP_BITNOT, 0);
  } else if (accept_symbol(t, '!')) {
    if (!compile_prefixed(cs)) return false;
    emit(cs, OP_LOGNOT, 0);
  } else if (accept_symbol(t, '+')) {
    return compile_prefixed(cs);
  } else if (accept_symbol(t, '-')) {
    emit_constant(cs, 0);
    if (!compile_prefixed(cs)) return false;
    emit(cs, OP_SUB, -1);
    emit_line(cs);
  } else if (accept_symbols(t, "++") || accept_symbols(t, "--")) {
    bool increment = t->start[0] == '+';
    if (!compile_prefixed(cs)) return false;
    return compile_prefix_increment(cs, increment);
  } else {
    return compile_trailing(cs);
  }
  return !failed(cs);
}

// ---- Calls and function references ------------------------------------------------------------------
// "(" read: [expression {"," expression}] ")"; *count receives the number of arguments.
bool compile_arguments(CompilerState* cs, int32_t* count) {
  Tokenizer* t = &cs->tok;
  *count = 0;
  if (accept_symbol(t, ')')) return true;
  for (;;) {
    if (!compile_expression(cs)) return false;
    ++*count;
    if (accept_symbol(t, ',')) continue;
    return expect_symbol(t, ')', "expected ')' or ','") != 0;
  }
}

// Pushes a function or native index for a call: a short constant, or in the second pass a const_i32
// whose operand linking can patch.
static int32_t emit_callee_index(CompilerState* cs, int32_t index, bool patchable) {
  if (!patchable) {
    emit_constant(cs, index);
    return -1;
  }
  int32_t operand = cs->code.length + 1;
  emit_op_u32(&cs->code, OP_CONST_I32, static_cast<uint32_t>(index));
  cs->depth++;
  return operand;
}

static void emit_call(CompilerState* cs, uint8_t op, int32_t count) {
  emit(cs, op, -(count + 1));
  emit_line(cs);
}

// "@" identifier "(" arguments ")" of a native that is not registered: returns an error from the
// current function instead.
[[gnu::noinline]] static bool compile_missing_native(CompilerState* cs, const char* name, int32_t count) {
  drop_values(cs, count + 1);
  emit_constant(cs, 0);
  char message[512];
  int n = snprintf(message, sizeof message, "native function %s#%d is not present (%s:%d)", name, count,
                   cs->script_name, cs->tok.line);
  if (n < 0) return fail(cs, "out of memory");
  if (!emit_string_constant(cs, message, n < static_cast<int>(sizeof message) ? n : sizeof message - 1)) return false;
  emit(cs, OP_RETURN2, -1);  // never continues; the expression counts as one value
  return true;
}

// The call instruction after the `count` arguments of name(...): direct, native or to be linked.
// Kept out of line so that its key buffer is not part of the frames the arguments recurse through.
[[gnu::noinline]] static bool emit_call_of(CompilerState* cs, const char* name, Script* only, bool native_only,
                                           int32_t count) {
  char key[300];
  if (snprintf(key, sizeof key, "%s#%d", name, count) >= static_cast<int>(sizeof key))
    return fail(cs, "undefined function name");
  NativeFunction* native = find_native(cs->heap, key);
  if (native_only) {
    if (!native) return compile_missing_native(cs, name, count);
    emit_constant(cs, native->index);
    emit_call(cs, OP_CALL_NATIVE, count);
    return true;
  }
  Function* f = nullptr;
  Lookup found = find_function(cs, key, only, &f);
  if (found == LOOKUP_AMBIGUOUS) return fail(cs, "declaration of function in multiple imports");
  if (found == LOOKUP_FOUND && (f->script == cs->script || only)) {
    emit_constant(cs, static_cast<int32_t>(f->index));
    emit_call(cs, OP_CALL_DIRECT, count);
  } else if (only && !native) {
    return fail(cs, "undefined function name");
  } else if (found == LOOKUP_FOUND) {
    int32_t operand = emit_callee_index(cs, static_cast<int32_t>(f->index), cs->second_pass);
    if (!add_link(cs, key, operand, false, false)) return false;
    emit_call(cs, OP_CALL_DIRECT, count);
  } else if (native) {
    int32_t operand = emit_callee_index(cs, native->index, cs->second_pass);
    if (!add_link(cs, key, operand, false, false)) return false;
    emit_call(cs, OP_CALL_NATIVE, count);
  } else {
    int32_t operand = emit_callee_index(cs, 0, true);
    if (!add_link(cs, key, operand, true, false)) return false;
    emit_call(cs, OP_CALL_DIRECT, count);
  }
  return !failed(cs);
}

// identifier read: "(" [expression {"," expression}] ")", a script function or native. `only`
// restricts the lookup to one imported script's public functions; `native_only` is the "@" form.
static bool compile_call(CompilerState* cs, const char* name, Script* only, bool native_only) {
  if (!expect_symbol(&cs->tok, '(', "expected '('")) return false;
  emit_constant(cs, 0);  // the result slot
  int32_t count;
  return compile_arguments(cs, &count) && emit_call_of(cs, name, only, native_only, count);
}

static void emit_function_reference(CompilerState* cs, uint32_t index) {
  emit_float(cs, FUNCTION_REFERENCE_BASE + index);
}

// [alias ":"] identifier "#" digits, as one token: a function reference.
[[gnu::noinline]] static bool compile_function_reference(CompilerState* cs, const char* key, Script* only) {
  Function* f = nullptr;
  Lookup found = find_function(cs, key, only, &f);
  if (found == LOOKUP_AMBIGUOUS) return fail(cs, "declaration of function in multiple imports");
  if (only && found != LOOKUP_FOUND) return fail(cs, "undefined function name");
  if (found == LOOKUP_FOUND && (f->script == cs->script || only)) {
    emit_function_reference(cs, f->index);
    return true;
  }
  int32_t operand = cs->code.length + 1;
  if (found == LOOKUP_FOUND) {
    emit_function_reference(cs, f->index);
    return add_link(cs, key, cs->second_pass ? operand : -1, false, true);
  }
  emit_float(cs, 0);
  return add_link(cs, key, operand, true, true);
}

// identifier "#" digits read, optionally after alias ":".
[[gnu::noinline]] static bool compile_reference_token(CompilerState* cs, Script* only) {
  TokenText key(&cs->tok);
  return key.ok() ? compile_function_reference(cs, key.text, only) : fail(cs, "out of memory");
}

// ---- Names ----------------------------------------------------------------------------------------
// alias ":" read: identifier ["(" arguments ")"] | identifier "#" digits
static bool compile_qualified(CompilerState* cs, Script* alias) {
  Tokenizer* t = &cs->tok;
  if (accept_token(t, TOKEN_ARITY_NAME)) return compile_reference_token(cs, alias);
  if (!accept_token(t, TOKEN_IDENTIFIER)) return fail(cs, "internal error when parsing import alias");
  TokenText name(t);
  if (!name.ok()) return fail(cs, "out of memory");
  int32_t index;
  const Constant* c;
  if (find_variable(cs, name.text, alias, &index) == LOOKUP_FOUND) {
    emit_op_u32(&cs->code, OP_LOAD_LOCAL, static_cast<uint32_t>(index));
    cs->depth++;
    return true;
  }
  if (find_constant(cs, name.text, alias, &c) == LOOKUP_FOUND) return emit_constant_value(cs, c);
  if (const Intrinsic* i = find_intrinsic(name.text, 1)) return compile_intrinsic(cs, i, 1);
  return compile_call(cs, name.text, alias, false);
}

// alias:name when `name` is an import alias followed by ":" and a name; false in *qualified otherwise.
[[gnu::noinline]] static bool try_qualified(CompilerState* cs, const char* name, bool* qualified) {
  Tokenizer* t = &cs->tok;
  *qualified = false;
  Script* alias = find_alias(cs, name);
  if (!alias) return true;
  Tokenizer saved;
  save_tokenizer(t, &saved);
  if (accept_symbol(t, ':') && (accept_token(t, TOKEN_IDENTIFIER) || accept_token(t, TOKEN_ARITY_NAME))) {
    unread(t);
    *qualified = true;
    return compile_qualified(cs, alias);
  }
  restore_tokenizer(t, &saved);
  return true;
}

// identifier read: a local, script variable, constant, intrinsic or call, or alias ":" name
[[gnu::noinline]] static bool compile_name(CompilerState* cs) {
  TokenText name(&cs->tok);
  if (!name.ok()) return fail(cs, "out of memory");
  bool qualified;
  if (!try_qualified(cs, name.text, &qualified) || qualified) return !failed(cs);
  int32_t slot = find_local(cs, name.text);
  if (slot >= 0) {
    load_slot(cs, slot);
    return true;
  }
  int32_t index;
  switch (find_variable(cs, name.text, nullptr, &index)) {
    case LOOKUP_FOUND:
      emit_op_u32(&cs->code, OP_LOAD_LOCAL, static_cast<uint32_t>(index));
      cs->depth++;
      return true;
    case LOOKUP_AMBIGUOUS: return fail(cs, "declaration of local variable in multiple imports");
    case LOOKUP_NONE: break;
  }
  const Constant* c;
  switch (find_constant(cs, name.text, nullptr, &c)) {
    case LOOKUP_FOUND: return emit_constant_value(cs, c);
    case LOOKUP_AMBIGUOUS: return fail(cs, "declaration of constant in multiple imports");
    case LOOKUP_NONE: break;
  }
  if (const Intrinsic* i = find_intrinsic(name.text, 1)) return compile_intrinsic(cs, i, 1);
  if (!accept_symbol(&cs->tok, '(')) return fail(cs, "undefined variable name");
  unread(&cs->tok);
  return compile_call(cs, name.text, nullptr, false);
}

// "@" read: identifier "(" [expression {"," expression}] ")"
[[gnu::noinline]] static bool compile_native_call(CompilerState* cs) {
  if (!expect_identifier(&cs->tok)) return false;
  TokenText name(&cs->tok);
  if (!name.ok()) return fail(cs, "out of memory");
  return compile_call(cs, name.text, nullptr, true);
}

// ---- Literals -------------------------------------------------------------------------------------
// integer | hexadecimal | float | character | string, the token read
[[gnu::noinline]] static bool compile_literal(CompilerState* cs, TokenKind kind) {
  Tokenizer* t = &cs->tok;
  int32_t value = 0;
  switch (kind) {
    case TOKEN_INTEGER:
      if (!integer_literal_value(t, &value)) return false;
      break;
    case TOKEN_HEX_INTEGER:
      if (!hex_literal_value(t, &value)) return false;
      break;
    case TOKEN_CHAR:
      if (!char_literal_value(t, &value)) return false;
      break;
    case TOKEN_FLOAT: {
      float f;
      if (!float_literal_value(t, &f)) return false;
      emit_float(cs, make_float(f).payload);
      return true;
    }
    default: {
      char* text = static_cast<char*>(heap_malloc(static_cast<size_t>(t->decoded_length) + 1));
      if (!text) return fail(cs, "not enough memory for constant string");
      bool ok = string_literal_value(t, text) && emit_string_constant(cs, text, t->decoded_length);
      free(text);
      return ok;
    }
  }
  emit_constant(cs, value);
  return true;
}

static bool accept_literal(CompilerState* cs, TokenKind* kind) {
  for (TokenKind k : {TOKEN_INTEGER, TOKEN_HEX_INTEGER, TOKEN_FLOAT, TOKEN_CHAR, TOKEN_STRING}) {
    if (accept_token(&cs->tok, k)) {
      *kind = k;
      return true;
    }
  }
  return false;
}

// ---- Primary and trailing (levels 10 and 9) ---------------------------------------------------------
// "[" read: [expression {"," expression}] "]"
static bool compile_array_literal(CompilerState* cs) {
  Tokenizer* t = &cs->tok;
  int32_t count = 0;
  if (!accept_symbol(t, ']')) {
    for (;;) {
      if (!compile_expression(cs)) return false;
      count++;
      if (accept_symbol(t, ']')) break;
      if (!expect_symbol(t, ',', "expected ','")) return false;
    }
  }
  emit_constant(cs, count);
  emit(cs, OP_CREATE_ARRAY, -count);
  emit_line(cs);
  return true;
}

// literal | "(" expression ")" | "@" native call | name | name "#" digits | "[]" | "[" array "]" | "{" brace form
static bool compile_primary(CompilerState* cs) {
  Tokenizer* t = &cs->tok;
  TokenKind literal;
  if (accept_literal(cs, &literal)) return compile_literal(cs, literal);
  if (accept_symbol(t, '(')) {
    if (!compile_expression(cs)) return false;
    return expect_symbol(t, ')', "expected ')'") != 0;
  }
  if (accept_symbol(t, '@')) return compile_native_call(cs);
  if (accept_token(t, TOKEN_IDENTIFIER)) return compile_name(cs);
  if (accept_token(t, TOKEN_ARITY_NAME)) return compile_reference_token(cs, nullptr);
  if (accept_symbols(t, "[]")) {
    emit_constant(cs, 0);
    emit(cs, OP_CREATE_ARRAY, 0);
    emit_line(cs);
    return true;
  }
  if (accept_symbol(t, '[')) return compile_array_literal(cs);
  if (accept_symbol(t, '{')) return compile_brace(cs);
  return fail(cs, "expected value");
}

// "->" read: [alias ":"] identifier, an integer named constant used as element index.
static bool compile_constant_index(CompilerState* cs) {
  if (!accept_token(&cs->tok, TOKEN_IDENTIFIER)) return fail(cs, "expected named constant");
  const Constant* c;
  if (!read_named_constant(cs, &c)) return false;
  if (c->is_reference) return fail(cs, "constant must be integer");
  emit_constant(cs, static_cast<int32_t>(c->payload));
  emit(cs, OP_ARRAY_GET, -1);
  emit_line(cs);
  return true;
}

// primary {"(" arguments ")" | "[" expression "]" | "->" constant | "{" expression "}" | "++" | "--"}
bool compile_trailing(CompilerState* cs) {
  Tokenizer* t = &cs->tok;
  if (!compile_primary(cs)) return false;
  for (;;) {
    if (accept_symbol(t, '(')) {
      int32_t count;
      if (!compile_arguments(cs, &count)) return false;
      emit_constant(cs, count);
      emit(cs, OP_CALL_DYNAMIC, -(count + 1));
      emit_line(cs);
    } else if (accept_symbol(t, '[')) {
      if (!compile_expression(cs)) return false;
      if (!expect_symbol(t, ']', "expected ']'")) return false;
      emit(cs, OP_ARRAY_GET, -1);
      emit_line(cs);
    } else if (accept_symbols(t, "->")) {
      if (!compile_constant_index(cs)) return false;
    } else if (accept_symbol(t, '{')) {
      if (!compile_expression(cs)) return false;
      if (!expect_symbol(t, '}', "expected '}'")) return false;
      emit(cs, OP_HASH_GET, -1);
      emit_line(cs);
    } else if (accept_symbols(t, "++")) {
      if (!compile_postfix_increment(cs, true)) return false;
    } else if (accept_symbols(t, "--")) {
      if (!compile_postfix_increment(cs, false)) return false;
    } else {
      return !failed(cs);
    }
  }
}

// ---- Entry points ---------------------------------------------------------------------------------
// assignment, leaving its value.
bool compile_expression(CompilerState* cs) { return compile_assignment(cs, false); }

// ++x, x++, --x and x-- of a local near enough for `inc`, as a whole statement.
[[gnu::noinline]] static bool try_increment_statement(CompilerState* cs, bool* done) {
  Tokenizer* t = &cs->tok;
  Tokenizer saved;
  save_tokenizer(t, &saved);
  *done = false;
  bool prefix = accept_symbols(t, "++") || accept_symbols(t, "--");
  bool increment = prefix && t->start[0] == '+';
  if (!accept_token(t, TOKEN_IDENTIFIER)) return restore_tokenizer(t, &saved), true;
  TokenText name(t);
  if (!prefix) {
    if (!accept_symbols(t, "++") && !accept_symbols(t, "--")) return restore_tokenizer(t, &saved), true;
    increment = t->start[0] == '+';
  }
  bool ends = accept_symbol(t, ',') || accept_symbol(t, ';') || accept_symbol(t, ')');
  if (ends) unread(t);
  int32_t slot = name.ok() ? find_local(cs, name.text) : -1;
  if (!ends || slot < 0 || !fits_inc(slot - cs->depth)) return restore_tokenizer(t, &saved), true;
  emit_inc(cs, increment, slot - cs->depth);
  *done = true;
  return true;
}

// assignment, leaving nothing; ++x, x++, --x and x-- of a near local become one inc or dec.
bool compile_expression_statement(CompilerState* cs) {
  bool done;
  if (!try_increment_statement(cs, &done)) return false;
  return done || compile_assignment(cs, true);
}

// two-result intrinsic "(" arguments ")" | expression ending in a call: the right side of
// (a, b) = ... and var (a, b) = ...
bool compile_two_results(CompilerState* cs) {
  Tokenizer* t = &cs->tok;
  Tokenizer saved;
  save_tokenizer(t, &saved);
  if (accept_token(t, TOKEN_IDENTIFIER)) {
    TokenText name(t);
    const Intrinsic* i = name.ok() ? find_intrinsic(name.text, 2) : nullptr;
    if (i && accept_symbol(t, '(')) {
      unread(t);
      return compile_intrinsic(cs, i, 2);
    }
    restore_tokenizer(t, &saved);
  }
  if (!compile_expression(cs)) return false;
  CodeBuffer* c = &cs->code;
  uint8_t* last = c->bytes + c->last_start;
  if (c->length == 0 || c->last_start < cs->code_label) return fail(cs, "last expression must be function call");
  switch (*last) {
    case OP_CALL_DIRECT: *last = OP_CALL2_DIRECT; break;
    case OP_CALL_DYNAMIC: *last = OP_CALL2_DYNAMIC; break;
    case OP_CALL_NATIVE: *last = OP_CALL2_NATIVE; break;
    case OP_RETURN2:
      // A missing "@" native: its two pushed values (0 and the message) are the results.
      c->length = c->last_start;
      cs->depth++;
      return true;
    default: return fail(cs, "last expression must be function call");
  }
  emit(cs, OP_CLEAN_CALL2, 1);
  return true;
}

}  // namespace zel

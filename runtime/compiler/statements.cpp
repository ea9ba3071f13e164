// Statements of function bodies: blocks with block-scoped locals, variable declarations and the
// two-variable forms, if/else, while, do-while, for with its deferred step, switch with sorted jump
// tables, break, continue and return. Every statement leaves the stack depth as it found it, except
// declarations, which add their variables.
#include <cstdlib>
#include <cstring>

#include "runtime/compiler/compiler_internal.h"

namespace zel {

// ---- Scopes ---------------------------------------------------------------------------------------
static bool declare_local(CompilerState* cs, const char* name, int32_t slot) {
  if (find_local(cs, name) >= 0) return fail(cs, "duplicate variable name in current scope");
  bool out_of_memory = false;
  name_table_set_copy(&cs->scope, name, reinterpret_cast<void*>(intptr_t{slot}), &out_of_memory);
  if (out_of_memory) return fail(cs, "out of memory");
  cs->block_has_locals = true;
  return true;
}

// Forgets the locals at or above `first_slot`; returns how many there were.
static int32_t forget_locals(CompilerState* cs, int32_t first_slot) {
  int32_t removed = 0;
  NameTable* t = &cs->scope;
  for (uint32_t i = 0; i < t->slot_count; i += 2) {
    if (!t->slots[i] || !t->slots[i + 1]) continue;
    if (reinterpret_cast<intptr_t>(t->slots[i + 1]) < first_slot) continue;
    t->slots[i + 1] = nullptr;
    t->live--;
    removed++;
  }
  return removed;
}

// Ends a block that began at `entry_depth`; with `keep_top` the value on top survives below the
// dropped locals (statement expressions).
static void end_scope(CompilerState* cs, int32_t entry_depth, bool keep_top) {
  if (!cs->block_has_locals) return;
  int32_t j = forget_locals(cs, entry_depth);
  if (keep_top && j > 0) {
    emit_store(&cs->code, -(j + 1));
    cs->depth--;
    drop_values(cs, j - 1);
  } else {
    drop_values(cs, j);
  }
}

// ---- Loops and switches ---------------------------------------------------------------------------
// What a loop or switch statement saves of its enclosing one. A switch takes over only break: the
// continues recorded inside it belong to the enclosing loop and stay in its list.
struct LoopState {
  bool is_loop;
  bool break_allowed, continue_allowed;
  int32_t continue_target, break_depth, continue_depth;
  int32_t break_count, continue_count;
};

static LoopState enter_loop(CompilerState* cs, bool is_loop, int32_t continue_target) {
  LoopState saved{is_loop,         cs->break_allowed,  cs->continue_allowed, cs->continue_target,
                  cs->break_depth, cs->continue_depth, cs->break_list.count, cs->continue_list.count};
  cs->break_allowed = true;
  cs->break_depth = cs->depth;
  if (is_loop) {
    cs->continue_allowed = true;
    cs->continue_target = continue_target;
    cs->continue_depth = cs->depth;
  }
  return saved;
}

// Points the jumps of `list` recorded since `from` at the current end of code and drops them.
static bool patch_list(CompilerState* cs, IntList* list, int32_t from) {
  for (int32_t i = from; i < list->count; i++)
    if (!patch_jump(cs, list->items[i])) return false;
  list->count = from;
  return true;
}

static void leave_loop(CompilerState* cs, const LoopState& saved) {
  cs->break_allowed = saved.break_allowed;
  cs->continue_allowed = saved.continue_allowed;
  cs->continue_target = saved.continue_target;
  cs->break_depth = saved.break_depth;
  cs->continue_depth = saved.continue_depth;
  cs->break_list.count = saved.break_count;
  if (saved.is_loop) cs->continue_list.count = saved.continue_count;
}

// ---- Declarations inside blocks -----------------------------------------------------------------------
// "var" read: identifier ["=" expression] {"," identifier ["=" expression]}
[[gnu::noinline]] static bool compile_var_statement(CompilerState* cs) {
  Tokenizer* t = &cs->tok;
  do {
    if (!expect_variable_name(t)) return false;
    TokenText name(t);
    if (!name.ok()) return fail(cs, "out of memory");
    if (accept_symbol(t, '=')) {
      if (!compile_expression(cs)) return false;
    } else {
      emit_constant(cs, 0);
    }
    if (!declare_local(cs, name.text, cs->depth - 1)) return false;
  } while (accept_symbol(t, ','));
  return true;
}

// "(" a "," b ")" "=" with the names copied out; the "(" is consumed.
static bool read_two_names(CompilerState* cs, char** a, char** b) {
  Tokenizer* t = &cs->tok;
  *a = *b = nullptr;
  if (!expect_variable_name(t)) return false;
  TokenText first(t);
  if (!expect_symbol(t, ',', "expected ','") || !expect_variable_name(t)) return false;
  TokenText second(t);
  if (!expect_symbol(t, ')', "expected ')'") || !expect_symbol(t, '=', "expected '='")) return false;
  if (!first.ok() || !second.ok()) return fail(cs, "out of memory");
  *a = heap_strdup(first.text);
  *b = heap_strdup(second.text);
  if (!*a || !*b) return fail(cs, "out of memory");
  return true;
}

// ["var"] "(" read: identifier "," identifier ")" "=" two results
[[gnu::noinline]] static bool compile_two_variables(CompilerState* cs, bool declare) {
  char *a, *b;
  bool ok = read_two_names(cs, &a, &b) && compile_two_results(cs);
  if (ok && declare) {
    ok = declare_local(cs, a, cs->depth - 2) && declare_local(cs, b, cs->depth - 1);
  } else if (ok) {
    int32_t slot_a = find_local(cs, a), slot_b = find_local(cs, b);
    if (slot_a < 0 || slot_b < 0) {
      ok = fail(cs, "undefined variable name");
    } else {
      store_slot(cs, slot_b);
      store_slot(cs, slot_a);
    }
  }
  free(a);
  free(b);
  return ok;
}

// "(" identifier "," starts a two-variable assignment.
[[gnu::noinline]] static bool two_variable_assignment_follows(CompilerState* cs) {
  Tokenizer* t = &cs->tok;
  Tokenizer saved;
  save_tokenizer(t, &saved);
  bool follows = accept_symbol(t, '(') && accept_token(t, TOKEN_IDENTIFIER) && accept_symbol(t, ',');
  restore_tokenizer(t, &saved);
  return follows;
}

// ---- Blocks ---------------------------------------------------------------------------------------
static bool compile_for(CompilerState* cs);

// "var" declaration ";" | two-variable form ";" | "{" block | statement | "}", and in a statement
// expression also "=" expression "}".
// One item of a block; *ended is set at its "}" (in a statement expression, after "=" value "}").
static bool compile_block_item(CompilerState* cs, BlockMode mode, bool* ended, bool* has_value) {
  Tokenizer* t = &cs->tok;
  if (accept_symbol(t, '}')) {
    *ended = true;
    return mode == BLOCK_STATEMENT_EXPRESSION ? fail(cs, "statement expression must provide output value") : true;
  }
  if (accept_token(t, TOKEN_KW_VAR)) {
    bool ok = accept_symbol(t, '(') ? compile_two_variables(cs, true) : compile_var_statement(cs);
    return ok && expect_symbol(t, ';', "expected ';'");
  }
  if (two_variable_assignment_follows(cs)) {
    accept_symbol(t, '(');
    return compile_two_variables(cs, false) && expect_symbol(t, ';', "expected ';'");
  }
  if (accept_symbol(t, '{')) return compile_block(cs, BLOCK_STATEMENTS);
  if (mode == BLOCK_STATEMENT_EXPRESSION && accept_symbol(t, '=')) {
    if (!compile_expression(cs) || !expect_symbol(t, '}', "expected '}'")) return false;
    *ended = *has_value = true;
    return true;
  }
  return compile_statement(cs, "expected statement or '}'");
}

// "{" read: {item} "}"; "for" read: for statement; "{" read: {item} "=" expression "}" (see BlockMode)
bool compile_block(CompilerState* cs, BlockMode mode) {
  NestingLevel level(cs);
  if (!level.ok) return false;
  bool outer_has_locals = cs->block_has_locals;
  cs->block_has_locals = false;
  int32_t entry_depth = cs->depth;
  bool ok = true, has_value = false;
  if (mode == BLOCK_FOR) {
    ok = compile_for(cs);
  } else {
    for (bool ended = false; ok && !ended;) ok = compile_block_item(cs, mode, &ended, &has_value) && !failed(cs);
  }
  if (ok) end_scope(cs, entry_depth, has_value);
  cs->block_has_locals = outer_has_locals;
  return ok && !failed(cs);
}

// "{" block | statement: a loop body or if part.
static bool compile_body(CompilerState* cs, bool* braced = nullptr) {
  bool is_block = accept_symbol(&cs->tok, '{');
  if (braced) *braced = is_block;
  return is_block ? compile_block(cs, BLOCK_STATEMENTS) : compile_statement(cs, "expected statement");
}

// ---- Statements -----------------------------------------------------------------------------------
// "(" expression ")"
static bool compile_condition(CompilerState* cs) {
  Tokenizer* t = &cs->tok;
  return expect_symbol(t, '(', "expected '('") && compile_expression(cs) && expect_symbol(t, ')', "expected ')'");
}

// "if" read: condition body ["else" body]; the "else" is taken only after a braced then-part.
static bool compile_if(CompilerState* cs) {
  if (!compile_condition(cs)) return false;
  int32_t to_else = emit_forward_jump(&cs->code, true);
  cs->depth--;
  bool braced;
  if (!compile_body(cs, &braced)) return false;
  if (braced && accept_token(&cs->tok, TOKEN_KW_ELSE)) {
    int32_t to_end = emit_forward_jump(&cs->code, false);
    if (!patch_jump(cs, to_else) || !compile_body(cs)) return false;
    return patch_jump(cs, to_end);
  }
  return patch_jump(cs, to_else);
}

// "while" read: condition body
static bool compile_while(CompilerState* cs) {
  int32_t start = cs->code.length;
  if (!compile_condition(cs)) return false;
  int32_t to_end = emit_forward_jump(&cs->code, true);
  cs->depth--;
  LoopState saved = enter_loop(cs, true, start);
  bool ok = compile_body(cs);
  if (ok) {
    emit_loop(&cs->code, start);
    ok = patch_jump(cs, to_end) && patch_list(cs, &cs->break_list, saved.break_count);
  }
  leave_loop(cs, saved);
  return ok;
}

// "do" read: "{" block "while" condition ";"
static bool compile_do_while(CompilerState* cs) {
  Tokenizer* t = &cs->tok;
  if (!expect_symbol(t, '{', "expected '{'")) return false;
  int32_t start = cs->code.length;
  LoopState saved = enter_loop(cs, true, -1);
  bool ok = compile_block(cs, BLOCK_STATEMENTS) && expect_token(t, TOKEN_KW_WHILE, "expected 'while'") &&
            patch_list(cs, &cs->continue_list, saved.continue_count) && compile_condition(cs) &&
            expect_symbol(t, ';', "expected ';'");
  if (ok) {
    int32_t to_end = emit_forward_jump(&cs->code, true);
    cs->depth--;
    emit_loop(&cs->code, start);
    ok = patch_jump(cs, to_end) && patch_list(cs, &cs->break_list, saved.break_count);
  }
  leave_loop(cs, saved);
  return ok;
}

// expression statement {"," expression statement} end, for the init and step parts of a for.
static bool compile_expression_list(CompilerState* cs, char end, const char* message) {
  Tokenizer* t = &cs->tok;
  for (;;) {
    if (!compile_expression_statement(cs)) return false;
    if (accept_symbol(t, ',')) continue;
    return expect_symbol(t, end, message) != 0;
  }
}

// Skips the tokens of a for step, up to and with the ")" that closes the for. The step is compiled
// later, as expressions one level deeper than this statement, the k-th nested bracket in it inside at
// least k levels more.
static bool skip_step(CompilerState* cs) {
  Tokenizer* t = &cs->tok;
  for (int32_t nesting = 0; next_token(t);) {
    if (t->kind != TOKEN_SYMBOL1) continue;
    char c = t->start[0];
    if (c == '(' || c == '[' || c == '{') {
      if (++nesting + cs->nesting > MAX_NESTING) return fail(cs, NESTING_MESSAGE);
    }
    if (c == ']' || c == '}') nesting--;
    if (c == ')' && nesting-- == 0) return true;
  }
  return fail(cs, "expected ')'");
}

// "for" read: "(" [var declaration | expression list] ";" [expression] ";" [expression list] ")" body,
// as a block of its own for the variables of init.
[[gnu::noinline]] static bool compile_for(CompilerState* cs) {
  Tokenizer* t = &cs->tok;
  if (!expect_symbol(t, '(', "expected '('")) return false;
  if (!accept_symbol(t, ';')) {
    bool ok = accept_token(t, TOKEN_KW_VAR) ? compile_var_statement(cs) && expect_symbol(t, ';', "expected ';'")
                                            : compile_expression_list(cs, ';', "expected ';' or ','");
    if (!ok) return false;
  }
  int32_t start = cs->code.length, to_end = -1;
  if (!accept_symbol(t, ';')) {
    if (!compile_expression(cs) || !expect_symbol(t, ';', "expected ';'")) return false;
    to_end = emit_forward_jump(&cs->code, true);
    cs->depth--;
  }
  Tokenizer step;
  bool has_step = !accept_symbol(t, ')');
  if (has_step) {
    save_tokenizer(t, &step);
    if (!skip_step(cs)) return false;
  }
  LoopState saved = enter_loop(cs, true, has_step ? -1 : start);
  bool ok = compile_body(cs) && patch_list(cs, &cs->continue_list, saved.continue_count);
  if (ok && has_step) {
    Tokenizer after_body;
    save_tokenizer(t, &after_body);
    restore_tokenizer(t, &step);
    ok = compile_expression_list(cs, ')', "expected ')'");
    if (ok) restore_tokenizer(t, &after_body);
  }
  if (ok) {
    emit_loop(&cs->code, start);
    ok = (to_end < 0 || patch_jump(cs, to_end)) && patch_list(cs, &cs->break_list, saved.break_count);
  }
  leave_loop(cs, saved);
  return ok;
}

// "break" read: ";"
static bool compile_break(CompilerState* cs) {
  if (!cs->break_allowed) return fail(cs, "no loop or switch in current scope");
  emit_drop(&cs->code, cs->depth - cs->break_depth);
  if (!push_int(cs, &cs->break_list, emit_forward_jump(&cs->code, false))) return fail(cs, "out of memory");
  return expect_symbol(&cs->tok, ';', "expected ';'") != 0;
}

// "continue" read: ";"
static bool compile_continue(CompilerState* cs) {
  if (!cs->continue_allowed) return fail(cs, "no loop in current scope");
  emit_drop(&cs->code, cs->depth - cs->continue_depth);
  if (cs->continue_target >= 0) {
    emit_loop(&cs->code, cs->continue_target);
  } else if (!push_int(cs, &cs->continue_list, emit_forward_jump(&cs->code, false))) {
    return fail(cs, "out of memory");
  }
  return expect_symbol(&cs->tok, ';', "expected ';'") != 0;
}

// "return" read: [expression ["," expression]] ";"
static bool compile_return(CompilerState* cs) {
  Tokenizer* t = &cs->tok;
  int32_t depth = cs->depth;
  if (accept_symbol(t, ';')) {
    emit_constant(cs, 0);
  } else {
    if (!compile_expression(cs)) return false;
    if (accept_symbol(t, ',')) {
      if (!compile_expression(cs)) return false;
      emit(cs, OP_RETURN2, -2);
      return expect_symbol(t, ';', "expected ';'") != 0;
    }
    if (!expect_symbol(t, ';', "expected ';'")) return false;
  }
  emit_constant(cs, depth);
  emit(cs, OP_RETURN, -2);
  return true;
}

// ---- Switch ---------------------------------------------------------------------------------------
struct CaseEntry {
  int32_t value;
  int32_t target;  // heap code position; -position opens a range, 0 closes it
};

struct SwitchState {
  CaseEntry* entries;
  int32_t count;
  int32_t capacity;
  int32_t default_position;  // -1 without a default label
};

static bool add_case(CompilerState* cs, SwitchState* sw, int32_t value, int32_t target) {
  if (grow_items(&sw->entries, &sw->capacity, int64_t{sw->count} + 1, Growth{16, MAX_ARRAY_CAPACITY, false}) != 0)
    return fail(cs, "out of memory");
  sw->entries[sw->count++] = CaseEntry{value, target};
  return true;
}

// An integer literal (decimal, hexadecimal, character) or an integer named constant.
static bool read_case_value(CompilerState* cs, int32_t* value) {
  Tokenizer* t = &cs->tok;
  if (accept_token(t, TOKEN_INTEGER)) return integer_literal_value(t, value) != 0;
  if (accept_token(t, TOKEN_HEX_INTEGER)) return hex_literal_value(t, value) != 0;
  if (accept_token(t, TOKEN_CHAR)) return char_literal_value(t, value) != 0;
  if (!accept_token(t, TOKEN_IDENTIFIER)) return fail(cs, "expected integer constant");
  const Constant* c;
  if (!read_named_constant(cs, &c)) return false;
  if (c->is_reference) return fail(cs, "expected integer constant");
  *value = static_cast<int32_t>(c->payload);
  return true;
}

// "case" read: value [".." value] {"," value [".." value]} ":"
static bool compile_case_label(CompilerState* cs, SwitchState* sw) {
  Tokenizer* t = &cs->tok;
  int32_t position = heap_position(&cs->code, cs->code.length);
  do {
    int32_t low, high;
    if (!read_case_value(cs, &low)) return false;
    if (accept_symbols(t, "..")) {
      if (!read_case_value(cs, &high)) return false;
      if (low >= high) return fail(cs, "invalid range");
      if (!add_case(cs, sw, low, -position) || !add_case(cs, sw, high, 0)) return false;
    } else if (!add_case(cs, sw, low, position)) {
      return false;
    }
  } while (accept_symbol(t, ','));
  return expect_symbol(t, ':', "expected ':'") != 0;
}

static int compare_cases(const void* a, const void* b) {
  int32_t x = static_cast<const CaseEntry*>(a)->value, y = static_cast<const CaseEntry*>(b)->value;
  return (x > y) - (x < y);
}

// Sorts the entries and checks that values are distinct and that each range stays whole.
static bool check_cases(CompilerState* cs, SwitchState* sw) {
  qsort(sw->entries, static_cast<size_t>(sw->count), sizeof(CaseEntry), compare_cases);
  for (int32_t i = 0; i < sw->count; i++) {
    const CaseEntry& e = sw->entries[i];
    if (i > 0 && e.value == sw->entries[i - 1].value) return fail(cs, "duplicate case value");
    bool opens = e.target < 0, closes = e.target == 0;
    if (opens && (i + 1 >= sw->count || sw->entries[i + 1].target != 0)) return fail(cs, "intersection of ranges");
    if (closes && (i == 0 || sw->entries[i - 1].target >= 0)) return fail(cs, "intersection of ranges");
  }
  return true;
}

// Writes the table after a jump over it, aligned to 4 in the heap's code, and fills in the switch.
static bool emit_switch_table(CompilerState* cs, SwitchState* sw, int32_t switch_at) {
  CodeBuffer* c = &cs->code;
  int32_t over = emit_forward_jump(c, false);
  const uint8_t zero = 0;
  while (heap_position(c, c->length) % 4 != 0) emit_data(c, &zero, 1);
  int32_t table = c->length;
  uint8_t word[4];
  write_u32(word, static_cast<uint32_t>(sw->count));
  emit_data(c, word, 4);
  write_u32(word, static_cast<uint32_t>(sw->default_position));
  emit_data(c, word, 4);
  for (int32_t i = 0; i < sw->count; i++) {
    write_u32(word, static_cast<uint32_t>(sw->entries[i].value));
    emit_data(c, word, 4);
    write_u32(word, static_cast<uint32_t>(sw->entries[i].target));
    emit_data(c, word, 4);
  }
  if (!code_ok(c)) return false;
  write_u32(c->bytes + switch_at + 1, static_cast<uint32_t>(heap_position(c, table) / 4 + 2));
  if (!patch_jump(cs, over)) return false;
  if (sw->default_position < 0) write_u32(c->bytes + table + 4, static_cast<uint32_t>(heap_position(c, c->length)));
  return true;
}

// "{" read: {"case" label | "default" ":" | "{" block | statement} "}"
static bool compile_switch_body(CompilerState* cs, SwitchState* sw) {
  Tokenizer* t = &cs->tok;
  for (;;) {
    bool ok;
    if (accept_symbol(t, '}')) {
      break;
    } else if (accept_token(t, TOKEN_KW_CASE)) {
      ok = compile_case_label(cs, sw);
    } else if (accept_token(t, TOKEN_KW_DEFAULT)) {
      if (sw->default_position >= 0) return fail(cs, "duplicate default case");
      sw->default_position = heap_position(&cs->code, cs->code.length);
      ok = expect_symbol(t, ':', "expected ':'");
    } else if (accept_symbol(t, '{')) {
      ok = compile_block(cs, BLOCK_STATEMENTS);
    } else {
      ok = compile_statement(cs, "expected statement, 'case', 'default' or '}'");
    }
    if (!ok || failed(cs)) return false;
  }
  if (sw->count == 0 && sw->default_position < 0) return fail(cs, "empty switch");
  return check_cases(cs, sw);
}

// "switch" read: condition "{" switch body
static bool compile_switch(CompilerState* cs) {
  if (!compile_condition(cs)) return false;
  int32_t switch_at = cs->code.length;
  emit_op_u32(&cs->code, OP_SWITCH, 0);
  cs->depth--;
  if (!expect_symbol(&cs->tok, '{', "expected '{'")) return false;
  LoopState saved = enter_loop(cs, false, -1);
  SwitchState sw{nullptr, 0, 0, -1};
  bool ok = compile_switch_body(cs, &sw) && emit_switch_table(cs, &sw, switch_at) &&
            patch_list(cs, &cs->break_list, saved.break_count);
  free(sw.entries);
  leave_loop(cs, saved);
  return ok;
}

// Keywords that cannot begin a statement: the caller's message is reported for them.
static bool statement_cannot_start(Tokenizer* t) {
  for (TokenKind k : {TOKEN_KW_ELSE, TOKEN_KW_CASE, TOKEN_KW_DEFAULT, TOKEN_KW_VAR, TOKEN_KW_CONST, TOKEN_KW_IMPORT,
                      TOKEN_KW_USE, TOKEN_KW_FUNCTION}) {
    if (accept_token(t, k)) {
      unread(t);
      return true;
    }
  }
  if (next_token(t)) {
    unread(t);
    return false;
  }
  return t->error == nullptr;  // the end of the text
}

// if | while | do | for | switch | break | continue | return statement, or expression statement ";"
bool compile_statement(CompilerState* cs, const char* message) {
  NestingLevel level(cs);
  if (!level.ok) return false;
  Tokenizer* t = &cs->tok;
  if (accept_token(t, TOKEN_KW_IF)) return compile_if(cs);
  if (accept_token(t, TOKEN_KW_WHILE)) return compile_while(cs);
  if (accept_token(t, TOKEN_KW_DO)) return compile_do_while(cs);
  if (accept_token(t, TOKEN_KW_FOR)) return compile_block(cs, BLOCK_FOR);
  if (accept_token(t, TOKEN_KW_SWITCH)) return compile_switch(cs);
  if (accept_token(t, TOKEN_KW_BREAK)) return compile_break(cs);
  if (accept_token(t, TOKEN_KW_CONTINUE)) return compile_continue(cs);
  if (accept_token(t, TOKEN_KW_RETURN)) return compile_return(cs);
  if (failed(cs)) return false;
  if (statement_cannot_start(t)) return fail(cs, message);
  return compile_expression_statement(cs) && expect_symbol(t, ';', "expected ';'");
}

}  // namespace zel

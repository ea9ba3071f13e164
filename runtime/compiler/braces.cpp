// Brace forms in expressions: "{" starts an empty hash, a hash literal, a concatenation, an extended
// (float) operator or a statement expression. Which one is decided by scanning ahead to the closing
// "}" and looking at the tokens outside nested brackets.
#include "runtime/compiler/compiler_internal.h"

namespace zel {

static const Operator FLOAT_COMPARISONS[] = {{"<", OP_FLOAT_LT, false},  {"<=", OP_FLOAT_LE, false},
                                             {">", OP_FLOAT_GT, false},  {">=", OP_FLOAT_GE, false},
                                             {"==", OP_FLOAT_EQ, false}, {"!=", OP_FLOAT_NE, false}};

// BRACE_TOO_DEEP: the form holds brackets nested past the nesting bound, so compiling it must fail.
enum BraceForm { BRACE_EMPTY_HASH, BRACE_STATEMENT, BRACE_HASH, BRACE_EXTENDED, BRACE_CONCAT, BRACE_TOO_DEEP };

static bool is_extended_operator(const Tokenizer* t) {
  static const char* const ops[] = {"+", "-", "*", "/", "<", ">", "!=", "<=", "==", ">="};
  if (is_negative_literal(t)) return true;
  if (t->kind != TOKEN_SYMBOL1 && t->kind != TOKEN_SYMBOL2) return false;
  for (const char* op : ops)
    if (token_equals(t, op)) return true;
  return false;
}

static bool is_symbol(const Tokenizer* t, char c) { return t->kind == TOKEN_SYMBOL1 && t->start[0] == c; }

// Scans ahead to the "}" that closes the form and decides what it is, from the tokens at depth 0.
[[gnu::noinline]] static BraceForm classify_brace(CompilerState* cs) {
  Tokenizer* t = &cs->tok;
  Tokenizer saved;
  save_tokenizer(t, &saved);
  enum { AFTER_OPEN, AFTER_SEMICOLON, AFTER_GROUP, AFTER_OTHER } previous = AFTER_OPEN;
  BraceForm form = BRACE_CONCAT;
  bool decided = false;
  int32_t nesting = 0;
  bool first = true;
  while (next_token(t)) {
    if (nesting == 0 && is_symbol(t, '}')) {
      if (first) form = BRACE_EMPTY_HASH;
      break;
    }
    first = false;
    if (is_symbol(t, '(') || is_symbol(t, '[') || is_symbol(t, '{')) {
      // The k-th bracket nested in the form is compiled inside at least k - 1 more levels than the
      // form itself: past the bound the scan can stop, which also keeps the scans of nested forms
      // from growing with the square of their depth.
      if (++nesting - 1 + cs->nesting > MAX_NESTING) {
        form = BRACE_TOO_DEEP;
        break;
      }
      previous = AFTER_OTHER;
      continue;
    }
    if (is_symbol(t, ')') || is_symbol(t, ']') || is_symbol(t, '}')) {
      nesting--;
      previous = nesting == 0 && is_symbol(t, '}') ? AFTER_GROUP : AFTER_OTHER;
      continue;
    }
    if (nesting == 0) {
      if (is_symbol(t, '=') && previous != AFTER_OTHER) {
        form = BRACE_STATEMENT;
        break;
      }
      if (is_symbol(t, ':') && !decided) {
        form = BRACE_HASH;
        decided = true;
      } else if (is_symbol(t, ',') && (!decided || form == BRACE_EXTENDED)) {
        form = BRACE_CONCAT;
        decided = true;
      } else if (is_extended_operator(t) && !decided) {
        form = BRACE_EXTENDED;
        decided = true;
      }
      previous = is_symbol(t, ';') ? AFTER_SEMICOLON : AFTER_OTHER;
    } else {
      previous = AFTER_OTHER;
    }
  }
  restore_tokenizer(t, &saved);
  return form;
}

// "{" read: expression ":" expression {"," expression ":" expression} "}"
static bool compile_hash_literal(CompilerState* cs) {
  Tokenizer* t = &cs->tok;
  int32_t pairs = 0;
  for (;;) {
    if (!compile_expression(cs)) return false;
    if (!expect_symbol(t, ':', "expected ':'")) return false;
    if (!compile_expression(cs)) return false;
    pairs++;
    if (accept_symbol(t, '}')) break;
    if (!expect_symbol(t, ',', "expected ','")) return false;
  }
  emit_constant(cs, pairs);
  emit(cs, OP_CREATE_HASH, -2 * pairs);
  emit_line(cs);
  return true;
}

// "{" read: expression {"," expression} "}"
static bool compile_concatenation(CompilerState* cs) {
  Tokenizer* t = &cs->tok;
  int32_t parts = 0;
  for (;;) {
    if (!compile_expression(cs)) return false;
    parts++;
    if (accept_symbol(t, '}')) break;
    if (!expect_symbol(t, ',', "expected ','")) return false;
  }
  emit_constant(cs, parts);
  emit(cs, OP_STRING_CONCAT, -parts);
  emit_line(cs);
  return true;
}

// "{" read: trailing (comparison trailing | {("+" | "-") trailing} | {("*" | "/") trailing}) "}"
// {a + b - c}, {a * b / c} or {a < b}: float arithmetic on operands with their trailing operators.
static bool compile_extended_operator(CompilerState* cs) {
  Tokenizer* t = &cs->tok;
  if (!compile_trailing(cs)) return false;
  if (const Operator* o = accept_operator(cs, FLOAT_COMPARISONS)) {
    if (!compile_trailing(cs)) return false;
    if (!expect_symbol(t, '}', "expected '}'")) return false;
    emit(cs, o->op, -1);
    return true;
  }
  enum { NONE, ADDITIVE, MULTIPLICATIVE_CHAIN } chain = NONE;
  while (!accept_symbol(t, '}')) {
    if (failed(cs)) return false;
    uint8_t op;
    bool additive = true;
    if (accept_symbol(t, '+'))
      op = OP_FLOAT_ADD;
    else if (accept_symbol(t, '-'))
      op = OP_FLOAT_SUB;
    else if (negative_literal_follows(cs))
      op = OP_FLOAT_ADD;
    else if (accept_symbol(t, '*'))
      op = OP_FLOAT_MUL, additive = false;
    else if (accept_symbol(t, '/'))
      op = OP_FLOAT_DIV, additive = false;
    else if (chain == ADDITIVE)
      return fail(cs, "expected '+' or '-'");
    else if (chain == MULTIPLICATIVE_CHAIN)
      return fail(cs, "expected '*' or '/'");
    else
      return fail(cs, "expected '+', '-', '*', '/', '<', '<=', '>', '>=', '==' or '!='");
    if ((additive && chain == MULTIPLICATIVE_CHAIN) || (!additive && chain == ADDITIVE))
      return fail(cs, "can't mix additive and multiplicative operations in a single extended operator");
    chain = additive ? ADDITIVE : MULTIPLICATIVE_CHAIN;
    if (!compile_trailing(cs)) return false;
    emit(cs, op, -1);
  }
  return true;
}

// "{" read: "}" | hash literal | concatenation | extended operator | statement expression
bool compile_brace(CompilerState* cs) {
  NestingLevel level(cs);
  if (!level.ok) return false;
  switch (classify_brace(cs)) {
    case BRACE_EMPTY_HASH:
      accept_symbol(&cs->tok, '}');
      emit_constant(cs, 0);
      emit(cs, OP_CREATE_HASH, 0);
      emit_line(cs);
      return true;
    case BRACE_STATEMENT: return compile_block(cs, BLOCK_STATEMENT_EXPRESSION);
    case BRACE_HASH: return compile_hash_literal(cs);
    case BRACE_EXTENDED: return compile_extended_operator(cs);
    case BRACE_CONCAT: return compile_concatenation(cs);
    case BRACE_TOO_DEEP: return fail(cs, NESTING_MESSAGE);
  }
  return false;
}

}  // namespace zel

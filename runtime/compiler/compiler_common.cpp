// What the parts of the compiler share: failures, token texts, emission that keeps the compile-time
// stack depth equal to the run-time one, static string constants, link entries and name lookups.
#include <cstdlib>
#include <cstring>

#include "runtime/compiler/compiler_internal.h"

namespace zel {

// Emission goes through thin wrappers that adjust the tracked stack depth with each instruction,
// because locals are addressed relative to the stack top and a wrong depth would reach the wrong
// slot. Failures travel as a false result, with a message in the tokenizer or just a flag in the
// state when memory runs out. Name lookups try the script itself before its direct imports, and
// string literals are interned so that equal texts share one static string.
bool fail(CompilerState* cs, const char* message) {
  record_error(&cs->tok, message);
  return false;
}

// The emit functions return nothing, so a code buffer failure shows up only here. Loops that emit
// code poll this instead of checking each instruction.
bool failed(const CompilerState* cs) {
  return cs->tok.error != nullptr || !code_ok(&cs->code) || cs->code.needs_long_jumps || cs->out_of_memory;
}

// The count is raised even when the level is refused, because the destructor lowers it
// unconditionally. At 256 open levels the next one counts 257, fails, and leaves 256 again.
NestingLevel::NestingLevel(CompilerState* state) : cs(state), ok(++state->nesting <= MAX_NESTING) {
  if (!ok) fail(cs, NESTING_MESSAGE);
}

// ---- Tokens ---------------------------------------------------------------------------------------
TokenText::TokenText(const Tokenizer* t) {
  size_t n = t->length > 0 ? static_cast<size_t>(t->length) : 0;
  // A 63-byte token still fits inline with its terminator; 64 bytes go to the heap. If that
  // allocation fails, text stays null, so callers must test ok() before using it.
  text = n < sizeof inline_text ? inline_text : static_cast<char*>(heap_malloc(n + 1));
  if (!text) return;
  if (n) memcpy(text, t->start, n);
  text[n] = 0;
}

TokenText::~TokenText() {
  if (text != inline_text) free(text);
}

bool token_equals(const Tokenizer* t, const char* text) {
  // Lengths are compared first, so "<" does not match the token "<=" and memcmp stays inside the
  // token.
  size_t n = strlen(text);
  return static_cast<size_t>(t->length) == n && memcmp(t->start, text, n) == 0;
}

bool is_negative_literal(const Tokenizer* t) {
  return (t->kind == TOKEN_INTEGER || t->kind == TOKEN_FLOAT) && t->length > 0 && t->start[0] == '-';
}

// ---- Emission -------------------------------------------------------------------------------------
void emit(CompilerState* cs, uint8_t op, int32_t stack_effect) {
  emit_op(&cs->code, op);
  cs->depth += stack_effect;
}

void emit_constant(CompilerState* cs, int32_t value) {
  emit_int(&cs->code, value);
  cs->depth++;
}

void emit_float(CompilerState* cs, uint32_t bits) {
  emit_op_u32(&cs->code, OP_CONST_F32, bits);
  cs->depth++;
}

void emit_line(CompilerState* cs) { emit_line_entry(&cs->code, cs->tok.line); }

void load_slot(CompilerState* cs, int32_t slot) {
  // The offset counts from the stack top before the push: with depth 5, slot 2 is addressed as -3.
  // Raising the depth first would miss by one.
  emit_load(&cs->code, slot - cs->depth);
  cs->depth++;
}

void store_slot(CompilerState* cs, int32_t slot) {
  // The value being stored is still on the stack here, so the offset uses the depth before the
  // pop.
  emit_store(&cs->code, slot - cs->depth);
  cs->depth--;
}

void drop_values(CompilerState* cs, int32_t count) {
  emit_drop(&cs->code, count);
  cs->depth -= count > 0 ? count : 0;
}

bool patch_jump(CompilerState* cs, int32_t position) {
  switch (patch_forward_jump(&cs->code, position)) {
    // The jump lands at the current end of the code, so this position becomes the new limit for
    // rewrites.
    case PATCH_OK: cs->code_label = cs->code.length; return true;
    case PATCH_NEGATIVE: return fail(cs, "internal error: negative jump target");
    case PATCH_TOO_FAR: return false;  // compiled again in long-jump mode
  }
  return false;
}

// Interning key of a decoded literal: NUL bytes become C0 80, which valid decoded text never holds.
static char* string_key(const char* bytes, int32_t length) {
  // Table keys end at the first NUL, so a raw one would make "a", NUL, "b" share the entry of "a".
  // That 3-byte literal has one NUL and needs 3 + 1 + 1 = 5 bytes: a, C0, 80, b and the
  // terminator.
  int32_t nuls = 0;
  for (int32_t i = 0; i < length; i++) nuls += bytes[i] == 0;
  char* key = static_cast<char*>(heap_malloc(static_cast<size_t>(length + nuls) + 1));
  if (!key) return nullptr;
  char* p = key;
  for (int32_t i = 0; i < length; i++) {
    if (bytes[i] == 0) {
      *p++ = static_cast<char>(0xC0);
      *p++ = static_cast<char>(0x80);
    } else {
      *p++ = bytes[i];
    }
  }
  *p = 0;
  return key;
}

bool emit_string_constant(CompilerState* cs, const char* bytes, int32_t length) {
  char* key = string_key(bytes, length);
  if (!key) return fail(cs, "not enough memory for constant string");
  // The table stores the object index itself as the pointer value, so 0 means that the literal has
  // not been interned yet.
  uintptr_t index = reinterpret_cast<uintptr_t>(name_table_get(&cs->strings, key));
  if (index == 0) {
    Value s = create_string(cs->heap, bytes, length);
    bool out_of_memory = false;
    if (s.flag) {
      cs->heap->slots[s.payload].bits |= STATIC_BIT;
      name_table_set(&cs->strings, key, reinterpret_cast<void*>(uintptr_t{s.payload}), &out_of_memory);
      // The key was handed over with the call, even if that ran out of memory; nulling it turns
      // the free below into a no-op.
      key = nullptr;
    }
    free(key);
    if (!s.flag || out_of_memory) {
      // Without a table entry the string must not stay marked static, so the bit set above is
      // taken back.
      if (s.flag && out_of_memory) cs->heap->slots[s.payload].bits &= ~STATIC_BIT;
      return fail(cs, "not enough memory for constant string");
    }
    index = s.payload;
  } else {
    free(key);
  }
  emit_constant(cs, static_cast<int32_t>(index));
  // The effect is 0 because the instruction replaces the index just pushed with the string; the
  // net result is one value.
  emit(cs, OP_CONST_STRING, 0);
  return true;
}

// String constants hold a static string's object index; floats hold bits that are never a valid
// reference payload (those patterns are subnormals, which literals flush to zero).
bool emit_constant_value(CompilerState* cs, const Constant* c) {
  // References and floats both arrive with is_reference set, and the payload range tells them
  // apart. Subtracting 1 covers 1 to the maximum in one unsigned compare: payload 0, the bits of
  // float 0.0, wraps to the largest value and is emitted as a float.
  if (!c->is_reference) {
    emit_constant(cs, static_cast<int32_t>(c->payload));
  } else if (c->payload - 1 < MAX_REFERENCE_PAYLOAD) {
    emit_constant(cs, static_cast<int32_t>(c->payload));
    emit(cs, OP_CONST_STRING, 0);
  } else {
    emit_float(cs, c->payload);
  }
  return true;
}

// ---- Lists ----------------------------------------------------------------------------------------
bool push_int(CompilerState* cs, IntList* list, int32_t value) {
  // The count is widened to 64 bits before adding 1, so the request cannot overflow. Failure sets
  // only the flag, which failed() reports.
  if (grow_items(&list->items, &list->capacity, int64_t{list->count} + 1, LIST_GROWTH) != 0) {
    cs->out_of_memory = true;
    return false;
  }
  list->items[list->count++] = value;
  return true;
}

bool add_link(CompilerState* cs, const char* key, int32_t operand, bool must_resolve, bool function_reference) {
  if (grow_items(&cs->links, &cs->link_capacity, int64_t{cs->link_count} + 1, Growth{16, MAX_ARRAY_CAPACITY, false}) !=
      0) {
    cs->out_of_memory = true;
    return false;
  }
  // The list keeps its own copy of the key, since linking happens after the caller's text may be
  // gone. The count rises only once the copy exists, so a failure leaves no half-filled entry.
  char* copy = heap_strdup(key);
  if (!copy) {
    cs->out_of_memory = true;
    return false;
  }
  cs->links[cs->link_count++] = PendingLink{copy, operand, must_resolve, function_reference, cs->tok.line};
  return true;
}

// ---- Names ----------------------------------------------------------------------------------------
int32_t find_local(CompilerState* cs, const char* name) {
  // Slots are stored as pointer values, so slot 0 would look like a missing name; stored slots
  // must be nonzero.
  void* slot = name_table_get(&cs->scope, name);
  return slot ? static_cast<int32_t>(reinterpret_cast<intptr_t>(slot)) : -1;
}

Script* find_alias(CompilerState* cs, const char* name) {
  return static_cast<Script*>(name_table_get(&cs->aliases, name));
}

// Looks a name up in one script's table; `public_only` skips private entries.
template <typename Entry, typename IsPrivate>
static Lookup lookup_in(Script* script, NameTable Script::*table, const char* name, bool public_only,
                        IsPrivate is_private, Entry* out) {
  void* value = name_table_get(&(script->*table), name);
  // A hidden private entry is reported like a missing one, so callers cannot tell the two apart.
  if (!value || (public_only && is_private(value))) return LOOKUP_NONE;
  *out = value;
  return LOOKUP_FOUND;
}

// This script's entry, or else the public entry of exactly one direct import.
template <typename IsPrivate>
static Lookup lookup_visible(CompilerState* cs, NameTable Script::*table, const char* name, Script* only,
                             IsPrivate is_private, void** out) {
  // A qualified lookup stops at that script: it sees public entries and never falls back to this
  // script or its imports.
  if (only) return lookup_in(only, table, name, true, is_private, out);
  // The script's own entry wins, private or not, so a name declared here is not ambiguous even if
  // several imports have it.
  if (lookup_in(cs->script, table, name, false, is_private, out) == LOOKUP_FOUND) return LOOKUP_FOUND;
  Lookup result = LOOKUP_NONE;
  for (int32_t i = 0; i < cs->script->import_count; i++) {
    void* found;
    if (lookup_in(cs->script->imports[i], table, name, true, is_private, &found) != LOOKUP_FOUND) continue;
    // A second public match ends the search. *out then still holds the first match, so callers use
    // it only on LOOKUP_FOUND.
    if (result == LOOKUP_FOUND) return LOOKUP_AMBIGUOUS;
    *out = found;
    result = LOOKUP_FOUND;
  }
  return result;
}

Lookup find_variable(CompilerState* cs, const char* name, Script* only, int32_t* index) {
  void* found = nullptr;
  // The sign of the stored index marks privacy: -7 is private variable 7, and the sign is removed
  // before the index is returned.
  auto is_private = [](void* v) { return reinterpret_cast<intptr_t>(v) < 0; };
  Lookup result = lookup_visible(cs, &Script::variables, name, only, is_private, &found);
  intptr_t i = reinterpret_cast<intptr_t>(found);
  if (result == LOOKUP_FOUND) *index = static_cast<int32_t>(i < 0 ? -i : i);
  return result;
}

static const Constant BUILTIN_FALSE{0, 0, 0, nullptr, nullptr};
static const Constant BUILTIN_TRUE{1, 0, 0, nullptr, nullptr};

Lookup find_constant(CompilerState* cs, const char* name, Script* only, const Constant** out) {
  void* found = nullptr;
  auto is_private = [](void* v) { return static_cast<Constant*>(v)->is_private != 0; };
  Lookup result = lookup_visible(cs, &Script::constants, name, only, is_private, &found);
  if (result == LOOKUP_FOUND) *out = static_cast<const Constant*>(found);
  // Built-in names are tried last and only unqualified, so a declared constant of the same name
  // takes precedence and an ambiguous one stays an error.
  if (result != LOOKUP_NONE || only) return result;
  if (strcmp(name, "null") == 0 || strcmp(name, "false") == 0) {
    *out = &BUILTIN_FALSE;
    return LOOKUP_FOUND;
  }
  if (strcmp(name, "true") == 0) {
    *out = &BUILTIN_TRUE;
    return LOOKUP_FOUND;
  }
  return LOOKUP_NONE;
}

Lookup find_function(CompilerState* cs, const char* key, Script* only, Function** out) {
  void* found = nullptr;
  auto is_private = [](void* v) { return static_cast<Function*>(v)->is_private != 0; };
  Lookup result = lookup_visible(cs, &Script::functions, key, only, is_private, &found);
  if (result == LOOKUP_FOUND) *out = static_cast<Function*>(found);
  return result;
}

static bool constant_found(CompilerState* cs, Lookup found) {
  if (found == LOOKUP_AMBIGUOUS) return fail(cs, "declaration of constant in multiple imports");
  if (found == LOOKUP_NONE) return fail(cs, "unknown constant name");
  return true;
}

// NAME or alias:NAME at the current token (an identifier already consumed).
bool is_builtin_constant(const Constant* c) { return c == &BUILTIN_FALSE || c == &BUILTIN_TRUE; }

bool read_named_constant(CompilerState* cs, const Constant** out, Script** alias_out) {
  Tokenizer* t = &cs->tok;
  if (alias_out) *alias_out = nullptr;
  TokenText name(t);
  if (!name.ok()) return fail(cs, "out of memory");
  if (Script* alias = find_alias(cs, name.text)) {
    Tokenizer saved;
    save_tokenizer(t, &saved);
    if (accept_symbol(t, ':')) {
      // Once ":" follows an alias the form is qualified for good; a bad name after it fails
      // instead of being retried as a plain constant.
      if (!expect_identifier(t)) return false;
      TokenText qualified(t);
      if (!qualified.ok()) return fail(cs, "out of memory");
      if (alias_out) *alias_out = alias;
      return constant_found(cs, find_constant(cs, qualified.text, alias, out));
    }
    // An alias name without ":" may also be a constant, so the tokenizer returns to the identifier
    // and the plain lookup decides.
    restore_tokenizer(t, &saved);
  }
  return constant_found(cs, find_constant(cs, name.text, nullptr, out));
}

}  // namespace zel

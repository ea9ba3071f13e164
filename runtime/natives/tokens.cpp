// Natives for token processors: tokenizing text into token arrays, reading and writing literals, and
// inspecting scripts. They work only while a compile runs in the heap.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/compiler/compiler.h"
#include "runtime/compiler/tokenizer.h"
#include "runtime/natives/natives_internal.h"

namespace zel {

// Gives token processors access to the compiler's tokenizer and to other scripts, with each native
// first asking compile_in_progress and raising through this helper when no compile runs. Source
// text is copied out of the heap by copy_bytes into a terminated buffer, which the tokenizer then
// reads, either to fill a token array or to decode one literal; escaping goes the other way, from
// a string to literal text. The script query loads a script through the heap's callback and copies
// names and constants from its tables into containers the caller supplies. Temporary C buffers
// belong to the native that obtained them and are freed before it returns.
static Value outside(Heap* heap, Value* error) {
  return raise_message(heap, error, "cannot be called outside token processing");
}

// The bytes of `source` (whole, or [offset, offset + length)); a NUL among them is -4.
static int32_t copy_bytes(Heap* heap, Value source, int32_t offset, int32_t length, bool whole, char** out,
                          int32_t* count) {
  // The caller's offset and length are ignored here. The length may be unusable for a value that
  // is no array, so the slot test has to come before it is used.
  if (whole) {
    offset = 0;
    length = get_array_length(heap, source);
    if (!array_slot(heap, source)) return ERROR_INVALID_ARRAY_ACCESS;
  }
  // One byte more than the length leaves room for the terminator. A negative length counts as 0
  // here so that the cast to size_t cannot turn it into a huge request; it is refused just below.
  char* bytes = static_cast<char*>(heap_malloc(static_cast<size_t>(length > 0 ? length : 0) + 1));
  if (!bytes) return ERROR_OUT_OF_MEMORY;
  int32_t rc = length < 0 ? ERROR_OUT_OF_BOUNDS
                          : get_array_bytes(heap, source, offset, length, reinterpret_cast<uint8_t*>(bytes));
  // The tokenizer set up by init_tokenizer gets no length and depends on the terminator, so an
  // inner NUL would silently cut the text short.
  if (rc == 0 && memchr(bytes, 0, static_cast<size_t>(length))) rc = ERROR_INVALID_NUL_STRING;
  if (rc) {
    free(bytes);
    return rc;
  }
  // The outputs are set only on success, when the caller takes over the buffer and must free it;
  // after an error there is nothing to free.
  bytes[length] = 0;
  *out = bytes;
  *count = length;
  return 0;
}

// tokens_parse(tokens, text, source[, offset, length], line)
Value native_tokens_parse(Heap* heap, Value* error, int32_t count, const Value* params, uintptr_t) {
  if (!compile_in_progress(heap)) return outside(heap, error);
  Value tokens = params[0], text = params[1], source = params[2];
  // A string also passes as an array, so it needs its own test to be refused as the token list.
  if (!array_slot(heap, tokens) || is_string(heap, tokens))
    return raise_message(heap, error, "tokens must be an array");
  if (!array_slot(heap, text) || !array_slot(heap, source)) return raise_code(heap, error, ERROR_INVALID_ARRAY_ACCESS);
  // Both forms end with the line number, so it is read from params[count - 1]: index 3 in the
  // short form, index 5 in the long one, where 3 and 4 hold offset and length.
  bool whole = count == 4;
  char* bytes = nullptr;
  int32_t length = 0;
  int32_t rc = copy_bytes(heap, source, whole ? 0 : value_as_int(params[3]), whole ? 0 : value_as_int(params[4]), whole,
                          &bytes, &length);
  if (rc) return raise_code(heap, error, rc);
  int32_t line = value_as_int(params[count - 1]);
  // The old end of the text is where the new bytes go and what the tokenizer gets as its base.
  // With 10 elements in text and 4 source bytes, text grows to 14, the bytes fill 10 to 13 and the
  // base is 10. The source was copied before this growth, so text and source may be the same
  // array.
  int32_t base = get_array_length(heap, text);
  rc = set_array_length(heap, text, base + length);
  if (rc == 0) rc = set_array_bytes(heap, text, base, length, reinterpret_cast<uint8_t*>(bytes));
  if (rc == 0) rc = tokenize_bytes(heap, tokens, base, bytes, length, line);
  free(bytes);
  // A syntax error is the tokenizer's own result and becomes a message; other failures are raised
  // as ordinary error codes.
  if (rc == TOKENIZE_SYNTAX_ERROR) return raise_message(heap, error, "syntax error");
  return rc ? raise_code(heap, error, rc) : make_int(0);
}

// token_parse_string(literal[, offset, length]): the value of one char or string literal.
Value native_token_parse_string(Heap* heap, Value* error, int32_t count, const Value* params, uintptr_t) {
  if (!compile_in_progress(heap)) return outside(heap, error);
  bool whole = count == 1;
  char* bytes = nullptr;
  int32_t length = 0;
  int32_t rc = copy_bytes(heap, params[0], whole ? 0 : value_as_int(params[1]), whole ? 0 : value_as_int(params[2]),
                          whole, &bytes, &length);
  if (rc) return raise_code(heap, error, rc);
  Tokenizer t;
  init_tokenizer(&t, bytes);
  bool literal = next_token(&t) && (t.kind == TOKEN_CHAR || t.kind == TOKEN_STRING);
  // The integer 0 has a zero flag and so stands for "no object made" until a branch below replaces
  // it; the last line tests just that flag.
  Value result = make_int(0);
  if (literal) {
    // Looking ahead on a copy keeps the literal's own token in t for decoding. The input must end
    // cleanly after it, so "a" "b" is a syntax error although it starts with a literal.
    Tokenizer after = t;
    literal = !next_token(&after) && !after.error;
  }
  if (!literal) {
    free(bytes);
    return raise_message(heap, error, "syntax error");
  }
  char* decoded = nullptr;
  int32_t decoded_length = 0;
  if (t.kind == TOKEN_STRING) {
    decoded = static_cast<char*>(heap_malloc(static_cast<size_t>(t.decoded_length) + 1));
    if (decoded && string_literal_value(&t, decoded)) decoded_length = t.decoded_length;
  } else {
    int32_t cp = 0;
    if (char_literal_value(&t, &cp)) {
      // A char literal gives a string too: 'A' becomes a one-element array holding 65, marked with
      // STRING_BIT. The code point is stored as a single element, not as UTF-8 bytes.
      result = create_array(heap, 1);
      if (result.flag && set_array_element(heap, result, 0, make_int(cp)) == 0)
        heap->slots[result.payload].bits |= STRING_BIT;
    }
  }
  if (t.kind == TOKEN_STRING && decoded) result = create_string(heap, decoded, decoded_length);
  free(decoded);
  free(bytes);
  return result.flag ? result : raise_code(heap, error, ERROR_OUT_OF_MEMORY);
}

// token_escape_string(string): a byte string holding a literal for the string, quotes included.
Value native_token_escape_string(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  if (!compile_in_progress(heap)) return outside(heap, error);
  char* text = nullptr;
  int32_t length = 0;
  if (int32_t rc = get_string_utf8(heap, params[0], 0, -1, &text, &length)) return raise_code(heap, error, rc);
  // The longest escape takes 6 bytes, and the 3 extra are two quotes and the NUL that snprintf
  // writes. For 2 control characters that is 15 bytes, of which 14 end up in the result. The
  // 64-bit product cannot wrap, and a negative size counts as a failed allocation.
  int64_t out_bytes = storage_bytes(int64_t{length} * 6 + 3, 1);  // every byte escaped, and the quotes
  char* out = out_bytes < 0 ? nullptr : static_cast<char*>(heap_malloc(static_cast<size_t>(out_bytes)));
  if (!out) {
    free(text);
    return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  }
  int32_t n = 0;
  out[n++] = '"';
  for (int32_t i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    const char* escape = c == '\t'   ? "\\t"
                         : c == '\n' ? "\\n"
                         : c == '\r' ? "\\r"
                         : c == '"'  ? "\\\""
                         : c == '\'' ? "\\'"
                         : c == '\\' ? "\\\\"
                                     : nullptr;
    if (escape) {
      memcpy(out + n, escape, 2);
      n += 2;
    } else if (c < 0x20) {
      n += snprintf(out + n, 7, "\\u00%02x", c);
    } else {
      // Bytes from 0x80 up pass through unchanged, which keeps multi-byte UTF-8 sequences whole.
      out[n++] = static_cast<char>(c);
    }
  }
  out[n++] = '"';
  Value result = create_array_from_bytes(heap, reinterpret_cast<uint8_t*>(out), n);
  free(out);
  free(text);
  if (!result.flag) return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  heap->slots[result.payload].bits |= STRING_BIT;
  return result;
}

// ---- script_query ---------------------------------------------------------------------------------
static Value name_string(Heap* heap, const char* name, bool is_private) {
  char buffer[512];
  snprintf(buffer, sizeof buffer, "%s%s", is_private ? "@" : "", name);
  return create_string(heap, buffer, -1);
}

// The script that defines a constant record, and the record's name there.
static const char* constant_home(Heap* heap, const Constant* c, const char** script_name) {
  // A name table is a flat array with the key at an even index and its value right after it, so
  // the walk goes in steps of two and skips pairs with either half empty. The names found stay
  // owned by the tables.
  for (uint32_t i = 0; i < heap->scripts.slot_count; i += 2) {
    Script* s = static_cast<Script*>(heap->scripts.slots[i + 1]);
    if (!heap->scripts.slots[i] || !s) continue;
    if (const char* key = name_table_key_of(&s->constants, c)) {
      *script_name = static_cast<const char*>(heap->scripts.slots[i]);
      return key;
    }
  }
  return nullptr;
}

static Value constant_value(const Constant* c) { return Value{c->payload, c->is_reference}; }

// Maps each constant's name, with "@" in front of a private one, to its value, or to the triple
// [value, script name, name there] if it comes from another record whose home is found. After a
// failure the entries already stored remain in the hash.
static int32_t fill_constants(Heap* heap, Script* script, Value out) {
  NameTable* t = &script->constants;
  for (uint32_t i = 0; i < t->slot_count; i += 2) {
    const Constant* c = static_cast<const Constant*>(t->slots[i + 1]);
    if (!t->slots[i] || !c) continue;
    Value key = name_string(heap, static_cast<const char*>(t->slots[i]), c->is_private);
    Value value = constant_value(c);
    const char* home_script = nullptr;
    const char* home_name = c->source ? constant_home(heap, c->source, &home_script) : nullptr;
    if (home_name) {
      Value triple = create_array(heap, 3);
      Value script_name = create_string(heap, home_script, -1);
      Value source_name = name_string(heap, home_name, c->source->is_private);
      if (!triple.flag || !script_name.flag || !source_name.flag) return ERROR_OUT_OF_MEMORY;
      set_array_element(heap, triple, 0, value);
      set_array_element(heap, triple, 1, script_name);
      set_array_element(heap, triple, 2, source_name);
      value = triple;
    }
    if (!key.flag) return ERROR_OUT_OF_MEMORY;
    if (int32_t rc = set_hash_value(heap, out, key, value)) return rc;
  }
  return 0;
}

// Appends the public names of a table (private entries: negative variables, private functions).
template <typename IsPrivate>
static int32_t append_public_names(Heap* heap, NameTable* t, Value out, IsPrivate is_private) {
  for (uint32_t i = 0; i < t->slot_count; i += 2) {
    // Empty words are skipped before the test runs, because the function test follows the pointer
    // it is given.
    if (!t->slots[i] || !t->slots[i + 1] || is_private(t->slots[i + 1])) continue;
    Value name = create_string(heap, static_cast<const char*>(t->slots[i]), -1);
    if (!name.flag) return ERROR_OUT_OF_MEMORY;
    if (int32_t rc = append_array_element(heap, out, name)) return rc;
  }
  return 0;
}

Value native_script_query(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  if (!compile_in_progress(heap)) return outside(heap, error);
  // Tested before the callback runs, since loading a script can start a further compile inside
  // this one.
  if (heap->compile_depth >= MAX_COMPILE_NESTING)
    return raise_message(heap, error, "maximum import recursion limit reached");
  if (!heap->load_script_callback)
    return raise_message(heap, error, "can't import scripts with no load script callback defined");
  char* name = nullptr;
  if (int32_t rc = get_string_utf8(heap, params[0], 0, -1, &name, nullptr)) return raise_code(heap, error, rc);
  char* load_error = nullptr;
  Script* script = heap->load_script_callback(heap, name, &load_error, heap->load_script_data);
  free(name);
  if (!script) {
    // The callback's error text is owned here and freed with free. One final newline is cut off so
    // that the raised message does not end in one, and with no text at all a general message is
    // used.
    size_t n = load_error ? strlen(load_error) : 0;
    if (n && load_error[n - 1] == '\n') load_error[n - 1] = 0;
    Value raised = raise_message(heap, error, load_error ? load_error : "script not found");
    free(load_error);
    return raised;
  }
  free(load_error);
  int32_t rc = 0;
  // A parameter with payload 0 means that this result is not wanted. The name reported is the one
  // the script is registered under, which need not be the one asked for, and the array is resized
  // to fit it exactly.
  if (params[1].payload != 0) {
    const char* registered = name_table_key_of(&heap->scripts, script);
    Value text = create_string(heap, registered ? registered : "", -1);
    int32_t n = get_array_length(heap, text);
    rc = text.flag ? set_array_length(heap, params[1], n) : ERROR_OUT_OF_MEMORY;
    if (rc == 0) rc = copy_array_range(heap, params[1], 0, text, 0, n);
  }
  if (rc == 0 && params[2].payload != 0) rc = fill_constants(heap, script, params[2]);
  // Variable entries are signed numbers kept in the pointer word and must not be followed as
  // pointers; function entries are real Function pointers.
  auto private_variable = [](void* v) { return reinterpret_cast<intptr_t>(v) < 0; };
  auto private_function = [](void* f) { return static_cast<Function*>(f)->is_private != 0; };
  if (rc == 0 && params[3].payload != 0)
    rc = append_public_names(heap, &script->variables, params[3], private_variable);
  if (rc == 0 && params[4].payload != 0)
    rc = append_public_names(heap, &script->functions, params[4], private_function);
  return rc ? raise_code(heap, error, rc) : make_int(0);
}

}  // namespace zel

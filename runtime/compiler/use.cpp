// Use statements: `use "processor";` hands the rest of the script, as text and tokens, to the
// processor's process_tokens(name, tokens, text), checks what it leaves, and compiles that in token
// mode. The processed text and tokens live for the whole compile, so retries reuse them.
#include <cstdlib>
#include <cstring>

#include "runtime/compiler/compiler_internal.h"
#include "runtime/interpreter/interpreter.h"

namespace zel {

void release_token_processing(Heap* heap, TokenProcessing* p) {
  if (p->text.flag) remove_external_ref(heap, p->text);
  if (p->tokens.flag) remove_external_ref(heap, p->tokens);
  free(p->text_copy);
  free(p->token_copy);
  *p = TokenProcessing{make_int(0), make_int(0), nullptr, 0, nullptr, 0, 0};
}

// The processed text and the tokens of the source after the use statement's name (first use).
static bool start_processing(CompilerState* cs, TokenProcessing* p) {
  Heap* heap = cs->heap;
  const char* rest = cs->tok.position;
  int32_t length = static_cast<int32_t>(strlen(rest));
  p->text = create_array_from_bytes(heap, reinterpret_cast<const uint8_t*>(rest), length);
  p->tokens = create_array(heap, 0);
  if (!p->text.flag || !p->tokens.flag || add_external_ref(heap, p->text) || add_external_ref(heap, p->tokens)) {
    if (p->text.flag && (heap->slots[p->text.payload].bits & EXTERNAL_COUNT_MASK)) remove_external_ref(heap, p->text);
    p->text = p->tokens = make_int(0);
    return fail(cs, "out of memory");
  }
  heap->slots[p->text.payload].bits |= STRING_BIT;
  int32_t rc = tokenize_bytes(heap, p->tokens, 0, rest, length, cs->tok.line);
  if (rc == TOKENIZE_SYNTAX_ERROR) return fail(cs, "syntax error");
  return rc == 0 || fail(cs, error_message(rc));
}

// A later use: drops the records the compile has consumed, up to and with the processor's name.
static bool drop_consumed_tokens(CompilerState* cs, TokenProcessing* p) {
  int32_t consumed = static_cast<int32_t>(cs->tok.token_cursor - p->token_copy);  // in elements
  int32_t length = get_array_length(cs->heap, p->tokens);
  int32_t rc = copy_array_range(cs->heap, p->tokens, 0, p->tokens, consumed, length - consumed);
  if (rc == 0) rc = set_array_length(cs->heap, p->tokens, length - consumed);
  return rc == 0 || fail(cs, error_message(rc));
}

// The processor's results must be a token array over the text; true when they are.
static bool check_results(CompilerState* cs, TokenProcessing* p, uint8_t** bytes, int32_t** records) {
  Heap* heap = cs->heap;
  int32_t text_length = get_array_length(heap, p->text);
  int32_t length = get_array_length(heap, p->tokens);
  if (!array_slot(heap, p->tokens) || !array_slot(heap, p->text)) return fail(cs, "invalid array access");
  if (length % TOKEN_RECORD_SIZE != 0) return fail(cs, "invalid token array length (must be divisible by token size)");
  *bytes = static_cast<uint8_t*>(heap_malloc(static_cast<size_t>(text_length) + 1));
  *records = static_cast<int32_t*>(heap_malloc(sizeof(int32_t) * (static_cast<size_t>(length) + 1)));
  if (!*bytes || !*records) return fail(cs, "out of memory");
  int32_t rc = get_array_bytes(heap, p->text, 0, text_length, *bytes);
  if (rc) return fail(cs, error_message(rc));
  if (memchr(*bytes, 0, static_cast<size_t>(text_length))) return fail(cs, "invalid null-terminated string");
  (*bytes)[text_length] = 0;
  for (int32_t i = 0; i < length; i++) {
    Value v;
    if ((rc = get_array_element(heap, p->tokens, i, &v)) != 0) return fail(cs, error_message(rc));
    (*records)[i] = value_as_int(v);
  }
  for (int32_t i = 0; i < length; i += TOKEN_RECORD_SIZE) {
    int64_t offset = (*records)[i + 1], size = (*records)[i + 2];
    if (offset < 0 || size < 1 || offset + size > text_length) return fail(cs, "invalid token offset or length");
  }
  return true;
}

// Calls process_tokens(name, tokens, text) of the processor; false with the error's text reported.
static bool run_processor(CompilerState* cs, Script* processor, TokenProcessing* p) {
  Heap* heap = cs->heap;
  Value name = create_string(heap, cs->script_name, -1);
  if (!name.flag) return fail(cs, "out of memory");
  Value args[3] = {name, p->tokens, p->text};
  Value error = make_int(0);
  call_function_by_name_array(heap, processor, "process_tokens#3", &error, args);
  if (error.payload == 0) return true;
  Value message = error;
  Value first;
  if (array_slot(heap, error) && get_array_length(heap, error) == 2 && get_array_element(heap, error, 0, &first) == 0)
    message = first;
  char* text = nullptr;
  int32_t rc = is_string(heap, message) ? get_string_utf8(heap, message, 0, -1, &text, nullptr)
                                        : value_to_string(heap, message, false, &text, nullptr);
  if (rc) return fail(cs, error_message(rc));
  // The tokenizer keeps the message until the compile reports it.
  free(cs->owned_message);
  cs->owned_message = text;
  return fail(cs, text);
}

// "use" read: string ";", then the rest of the script as the processor leaves it.
bool compile_use(CompilerState* cs) {
  Tokenizer* t = &cs->tok;
  Script* processor = load_named_script(cs);  // not an import: it is not listed among them
  if (!processor) return false;
  TokenProcessing* p = cs->processing;
  if (!(p->token_copy ? drop_consumed_tokens(cs, p) : start_processing(cs, p))) return false;
  if (!run_processor(cs, processor, p)) return false;
  uint8_t* bytes = nullptr;
  int32_t* records = nullptr;
  if (!check_results(cs, p, &bytes, &records)) {
    free(bytes);
    free(records);
    return false;
  }
  free(p->text_copy);
  free(p->token_copy);
  p->text_copy = reinterpret_cast<char*>(bytes);
  p->text_length = get_array_length(cs->heap, p->text);
  p->token_copy = records;
  p->token_count = get_array_length(cs->heap, p->tokens) / TOKEN_RECORD_SIZE;
  enter_token_mode(t, p->text_copy, p->text_length, p->token_copy, p->token_copy + TOKEN_RECORD_SIZE * p->token_count);
  if (!expect_symbol(t, ';', "expected ';'")) return false;
  p->resume = static_cast<int32_t>(t->token_cursor - p->token_copy) / TOKEN_RECORD_SIZE;
  return true;
}

}  // namespace zel

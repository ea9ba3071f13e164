// Compiling one script: attempts (normal, long-jump mode, second pass), linking of pending calls and
// function references, publishing the code into the heap, and undoing a failed attempt.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/compiler/compile_diagnostic.h"
#include "runtime/compiler/compiler_internal.h"
#include "runtime/interpreter/threaded.h"

namespace zel {

// Drives a compile as a loop of whole attempts: compile_script calls compile_attempt with two mode
// flags until one attempt succeeds or a failure cannot be cured by changing mode. Each attempt
// builds its code in a CompilerState of its own, then link patches operands in that buffer and
// publish appends it to the heap and registers the script's name. Any other outcome passes through
// undo_attempt before free_state drops the working buffers. The TokenProcessing record outlives
// the attempts, so a retry can continue over tokens already processed.
Script* find_script(Heap* heap, const char* name) { return static_cast<Script*>(name_table_get(&heap->scripts, name)); }

bool compile_in_progress(const Heap* heap) { return heap->compile_depth > 0; }

// Stores a formatted message in *error unless one is there already (the first error wins).
static void report(char** error, const char* format, ...) {
  // A null `error` means the caller wants no text; failing to allocate the message is silent too,
  // so the result code alone must signal failure.
  if (!error || *error) return;
  va_list args;
  va_start(args, format);
  // The first pass only measures the length. It uses up `args`, which is why the list is started
  // again for the pass that writes.
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n < 0) return;
  char* text = static_cast<char*>(heap_malloc(static_cast<size_t>(n) + 1));
  if (!text) return;
  va_start(args, format);
  vsnprintf(text, static_cast<size_t>(n) + 1, format, args);
  va_end(args);
  *error = text;
}

// ---- Linking --------------------------------------------------------------------------------------
enum AttemptResult { ATTEMPT_OK, ATTEMPT_FAILED, ATTEMPT_LONG_JUMPS, ATTEMPT_SECOND_PASS };

// Points calls and references at functions of this script that were defined after their use.
static AttemptResult link(CompilerState* cs) {
  for (int32_t i = 0; i < cs->link_count; i++) {
    const PendingLink& l = cs->links[i];
    Function* f = static_cast<Function*>(name_table_get(&cs->script->functions, l.key));
    if (!f) {
      // A name this script does not define keeps the operand it was compiled with, unless the link
      // insists on a definition.
      if (!l.must_resolve) continue;
      note_link_failure(cs->script_name, l.key, l.line, "undefined function");
      report(cs->error, "%s(%d): %s\n", cs->script_name, l.line, "undefined function");
      return ATTEMPT_FAILED;
    }
    // A negative operand position leaves nothing to patch, so only compiling again can settle this
    // use.
    if (l.operand < 0) {
      cs->needs_second_pass = true;
      return ATTEMPT_SECOND_PASS;
    }
    uint8_t* operand = cs->code.bytes + l.operand;
    // A function with index 3 is written as 3 for a call and as FUNCTION_REFERENCE_BASE + 3 for a
    // reference.
    write_u32(operand, f->index + (l.function_reference ? FUNCTION_REFERENCE_BASE : 0));
    if (l.function_reference) continue;
    // The opcode sits right after its four-byte operand. A call emitted as native becomes direct,
    // because the index now names a script function; one already direct stays as it is.
    if (operand[4] == OP_CALL_NATIVE || operand[4] == OP_CALL_DIRECT)
      operand[4] = OP_CALL_DIRECT;
    else if (operand[4] == OP_CALL2_NATIVE || operand[4] == OP_CALL2_DIRECT)
      operand[4] = OP_CALL2_DIRECT;
  }
  return ATTEMPT_OK;
}

// ---- Publishing -----------------------------------------------------------------------------------
static bool append_lines(Heap* heap, const int32_t* lines, int32_t count) {
  if (count == 0) return true;
  if (heap->line_count + count > heap->line_capacity) {
    // Count and capacity are in pairs, hence the element size of two int32_t here and the 8 bytes
    // per entry in the copy below.
    void* grown = heap->lines;  // pairs (code position, line number)
    if (grow_buffer(&grown, &heap->line_capacity, int64_t{heap->line_count} + count, 2 * sizeof(int32_t),
                    Growth{64, 0x10000000, false}) != 0)
      return false;
    heap->lines = static_cast<int32_t*>(grown);
  }
  memcpy(heap->lines + 2 * heap->line_count, lines, static_cast<size_t>(count) * 8);
  heap->line_count += count;
  return true;
}

static AttemptResult publish(CompilerState* cs) {
  Heap* heap = cs->heap;
  // The sum is taken in 64 bits so that it cannot overflow before the comparison.
  if (int64_t{heap->code_length} + cs->code.length > MAX_CODE_LENGTH) {
    report(cs->error, "%s: maximum bytecode limit reached\n", cs->script_name);
    return ATTEMPT_FAILED;
  }
  // These lengths are the rollback point: a step that fails after an earlier append is undone by
  // setting them back.
  int32_t code_length = heap->code_length, line_count = heap->line_count;
  // The order matters: translation starts at the old code length and needs the new bytes in place,
  // and the first failure skips the remaining steps. The name is registered last, so find_script
  // cannot return a script whose code is incomplete.
  bool out_of_memory = append_code(heap, cs->code.bytes, cs->code.length) != 0 ||
                       !append_lines(heap, cs->code.lines, cs->code.line_count) ||
                       !translate_code(heap, code_length, true);
  if (!out_of_memory) name_table_set_copy(&heap->scripts, cs->script_name, cs->script, &out_of_memory);
  if (out_of_memory) {
    heap->code_length = code_length;
    heap->line_count = line_count;
    report(cs->error, "%s(%d): %s\n", cs->script_name, cs->tok.line, "out of memory");
    return ATTEMPT_FAILED;
  }
  return ATTEMPT_OK;
}

// ---- Attempts -------------------------------------------------------------------------------------
// Takes back what a failed attempt put into the heap: its functions, globals and string constants.
static void undo_attempt(CompilerState* cs) {
  Heap* heap = cs->heap;
  // A count of -1 means the attempt stopped before recording the heap's state, so there is nothing
  // to cut back.
  if (cs->saved_function_count >= 0) {
    while (heap->function_count > cs->saved_function_count) free(heap->functions[--heap->function_count]);
    set_array_length(heap, make_ref(GLOBALS_INDEX), cs->saved_globals_length);
  }
  // Slots alternate key and value, the value being a heap index stored as a pointer. Clearing
  // STATIC_BIT lets the collection at the end of compile_script reclaim these strings.
  for (uint32_t i = 0; i < cs->strings.slot_count; i += 2) {
    uintptr_t index = reinterpret_cast<uintptr_t>(cs->strings.slots[i + 1]);
    if (index) heap->slots[index].bits &= ~STATIC_BIT;
  }
  free_script(cs->script);
  cs->script = nullptr;
}

// Runs after success as well, so it leaves cs->script alone. It must follow undo_attempt, which
// still reads the string table.
static void free_state(CompilerState* cs) {
  free(cs->owned_message);
  free_code_buffer(&cs->code);
  name_table_free(&cs->scope);
  name_table_free(&cs->strings);
  name_table_free(&cs->aliases);
  free(cs->break_list.items);
  free(cs->continue_list.items);
  for (int32_t i = 0; i < cs->link_count; i++) free(cs->links[i].key);
  free(cs->links);
}

// Why a compile stopped: a retry in another mode, or a failure to report.
static AttemptResult classify_failure(CompilerState* cs) {
  // Checked first and without a report, since the retry may succeed. With long jumps already on,
  // the failure falls through and is reported.
  if (cs->code.needs_long_jumps && !cs->code.long_jumps) return ATTEMPT_LONG_JUMPS;
  if (cs->code.over_limit) {
    report(cs->error, "%s: maximum bytecode limit reached\n", cs->script_name);
  } else {
    const char* message = cs->tok.error;
    if (!message) message = "out of memory";
    note_compile_failure(cs->script_name, &cs->tok, message);
    report(cs->error, "%s(%d): %s\n", cs->script_name, cs->tok.line, message);
  }
  return ATTEMPT_FAILED;
}

// One attempt at the whole text, in the given modes: the top level ({use} {import} {const} {var}
// {function}), then linking and publishing; a failed attempt is taken back.
static AttemptResult compile_attempt(Heap* heap, const char* name, const char* text, char** error,
                                     LoadScriptCallback load_script, void* user_data, bool long_jumps, bool second_pass,
                                     TokenProcessing* processing, Script** out) {
  // Zeroed members let the cleanup run even when the attempt stops at its first allocation.
  CompilerState cs{};
  init_tokenizer(&cs.tok, text);
  cs.processing = processing;
  if (processing->token_copy) {
    // A retry: go on over the processed tokens, after the last use statement's semicolon.
    enter_token_mode(&cs.tok, processing->text_copy, processing->text_length,
                     processing->token_copy + TOKEN_RECORD_SIZE * processing->resume,
                     processing->token_copy + TOKEN_RECORD_SIZE * processing->token_count);
  }
  cs.heap = heap;
  cs.script_name = name;
  cs.second_pass = second_pass;
  cs.load_script = load_script;
  cs.load_script_data = user_data;
  cs.error = error;
  cs.continue_target = -1;
  cs.saved_function_count = -1;
  cs.script = static_cast<Script*>(heap_calloc(1, sizeof(Script)));
  AttemptResult result = ATTEMPT_FAILED;
  if (!init_code_buffer(&cs.code, heap->code_length, long_jumps) || !cs.script) {
    report(error, "%s(%d): %s\n", name, 1, "out of memory");
  } else {
    // The callback can start a nested compile, so the outer values are saved and put back, and the
    // depth is a counter rather than a flag.
    LoadScriptCallback outer_callback = heap->load_script_callback;
    void* outer_data = heap->load_script_data;
    heap->load_script_callback = load_script;
    heap->load_script_data = user_data;
    heap->compile_depth++;
    bool ok = compile_top_level(&cs) && !failed(&cs);
    heap->compile_depth--;
    heap->load_script_callback = outer_callback;
    heap->load_script_data = outer_data;
    result = ok ? link(&cs) : classify_failure(&cs);
    if (result == ATTEMPT_OK) result = publish(&cs);
  }
  if (result == ATTEMPT_OK) {
    *out = cs.script;
  } else {
    undo_attempt(&cs);
  }
  free_state(&cs);
  return result;
}

Script* compile_script(Heap* heap, const char* name, const char* text, char** error, LoadScriptCallback load_script,
                       void* user_data) {
  // A known name returns the existing script without looking at `text`.
  if (Script* known = find_script(heap, name)) return known;
  // Remembers a message the caller passed in, so that the retries do not free it.
  bool had_error = error && *error;
  bool long_jumps = false, second_pass = false;
  TokenProcessing processing{make_int(0), make_int(0), nullptr, 0, nullptr, 0, 0};
  for (;;) {
    Script* script = nullptr;
    AttemptResult result =
        compile_attempt(heap, name, text, error, load_script, user_data, long_jumps, second_pass, &processing, &script);
    if (result == ATTEMPT_OK) {
      release_token_processing(heap, &processing);
      return script;
    }
    // Each flag is only ever switched on, which bounds the loop at three attempts: for example
    // normal, then second pass, then long jumps. A request for a mode already in use ends it.
    if (result == ATTEMPT_LONG_JUMPS && !long_jumps) {
      long_jumps = second_pass = true;
    } else if (result == ATTEMPT_SECOND_PASS && !second_pass) {
      second_pass = true;
    } else {
      break;
    }
    // Since report keeps the first message, one left by the abandoned attempt would hide that of
    // the next.
    if (error && !had_error) {
      free(*error);
      *error = nullptr;
    }
  }
  // Objects made by the failed attempts (their string constants among them) can go now.
  release_token_processing(heap, &processing);
  collect(heap);
  return nullptr;
}

}  // namespace zel

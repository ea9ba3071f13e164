// Error values: [message, stack trace], the trace read off the frame markers of the value stack, one
// line per frame ("name (script:line)" for script functions, the registered name for natives).
// Making an error never fails outright: without memory it degrades and lines are left out.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/heap/heap_internal.h"

namespace zel {

const char* name_table_key_of(const NameTable* table, const void* value) {
  if (!value) return nullptr;
  for (uint32_t i = 0; i < table->slot_count; i += 2)
    if (table->slots[i] && table->slots[i + 1] == value) return static_cast<const char*>(table->slots[i]);
  return nullptr;
}

static const NativeFunction* native_at(const Heap* heap, int32_t position) {
  for (int32_t i = 0; i < heap->native_count; i++)
    if (heap->natives[i]->code_position == position) return heap->natives[i];
  return nullptr;
}

// The function whose code contains `position`: the last one that starts at or before it.
static const Function* function_at(const Heap* heap, int32_t position) {
  for (int32_t i = heap->function_count - 1; i >= 1; i--) {
    const Function* f = heap->functions[i];
    if (f && f->code_start <= position) return f;
  }
  return nullptr;
}

// The line of the function's line entry for exactly `position`, else 0.
static int32_t line_at(const Heap* heap, const Function* f, int32_t position) {
  int32_t first = f->first_line_entry < 0 ? 0 : f->first_line_entry;
  int32_t end = f->end_line_entry < heap->line_count ? f->end_line_entry : heap->line_count;
  for (int32_t i = first; i < end; i++)
    if (heap->lines[2 * i] == position) return heap->lines[2 * i + 1];
  return 0;
}

// A malloc'd printf text, or null without memory.
static char* format_text(const char* format, const char* a, const char* b, int32_t n) {
  int size = snprintf(nullptr, 0, format, a, b, n);
  if (size < 0) return nullptr;
  char* text = static_cast<char*>(heap_malloc(static_cast<size_t>(size) + 1));
  if (text) snprintf(text, static_cast<size_t>(size) + 1, format, a, b, n);
  return text;
}

// The text of the script's constant function_<name>_<arity> when it is a string, else null. Only the
// last '#' of the function name turns into '_'.
static char* constant_display_name(Heap* heap, const Script* script, const char* function_name) {
  size_t n = strlen(function_name);
  char* key = static_cast<char*>(heap_malloc(n + sizeof("function_")));
  if (!key) return nullptr;
  memcpy(key, "function_", sizeof("function_") - 1);
  memcpy(key + sizeof("function_") - 1, function_name, n + 1);
  if (char* hash = strrchr(key, '#')) *hash = '_';
  const Constant* c = static_cast<const Constant*>(name_table_get(&script->constants, key));
  free(key);
  char* text = nullptr;
  if (c && get_string_utf8(heap, Value{c->payload, c->is_reference ? 1u : 0u}, 0, -1, &text, nullptr) != 0)
    text = nullptr;
  return text;
}

// "display (script:line)" for a script function, or null when it has no names or memory runs out.
static char* function_trace_text(Heap* heap, const Function* f, int32_t position) {
  if (!f->script) return nullptr;
  const char* script_name = name_table_key_of(&heap->scripts, f->script);
  const char* function_name = name_table_key_of(&f->script->functions, f);
  if (!script_name || !function_name) return nullptr;
  char* constant = constant_display_name(heap, f->script, function_name);
  const char* display = constant ? constant : function_name;
  char* text = *display ? format_text("%s (%s:%d)", display, script_name, line_at(heap, f, position)) : nullptr;
  free(constant);
  return text;
}

static void append_trace_text(Heap* heap, Value trace, const char* text) {
  Value line = create_string(heap, text, -1);
  if (line.flag) append_array_element(heap, trace, line);
}

void append_trace_line(Heap* heap, Value trace, int32_t position) {
  if (const NativeFunction* native = native_at(heap, position)) {
    const char* name = name_table_key_of(&heap->native_names, native);
    append_trace_text(heap, trace, name ? name : "(replaced native function)");
    return;
  }
  const Function* f = function_at(heap, position);
  if (!f) return;
  char* text = function_trace_text(heap, f, position);
  if (text) append_trace_text(heap, trace, text);
  free(text);
}

void append_stack_trace(Heap* heap, Value trace, int32_t stack_height) {
  int32_t top = heap->slots[VALUE_STACK_INDEX].length;
  if (stack_height < top) top = stack_height;
  for (int32_t i = top - 1; i >= 0; i--) {
    // Appending allocates and may move the object table: look the stack up afresh for every entry.
    const ObjectSlot* stack = &heap->slots[VALUE_STACK_INDEX];
    if (i >= stack->length) continue;
    Value v = load_element(stack, i);
    if (is_frame_marker(v)) append_trace_line(heap, trace, static_cast<int32_t>(v.payload & ~FRAME_MARKER_BIT));
  }
}

// ---- The spare error value ------------------------------------------------------------------------
void make_spare_error(Heap* heap) {
  heap->spare_error_wanted = false;  // first: making it allocates
  if (heap->spare_error) return;
  Value message = create_string(heap, error_message(ERROR_OUT_OF_MEMORY), -1);
  Value error = create_array(heap, 2);
  Value trace = create_array(heap, 0);
  if (!message.flag || !error.flag || !trace.flag) return;
  if (set_array_element(heap, error, 0, message) != 0 || set_array_element(heap, error, 1, trace) != 0) return;
  if (add_external_ref(heap, error) == 0) heap->spare_error = error.payload;
}

void drop_spare_error(Heap* heap) {
  if (!heap->spare_error) return;
  remove_external_ref(heap, make_ref(heap->spare_error));
  heap->spare_error = 0;
}

Value take_spare_error(Heap* heap, Value otherwise) {
  if (!heap->spare_error || !push_temporary_root(heap, heap->spare_error)) return otherwise;
  Value error = make_ref(heap->spare_error);
  drop_spare_error(heap);
  heap->spare_error_wanted = true;  // the next allocation makes another, if it can
  return error;
}

static Value bare_message(Heap* heap, Value message) {
  return take_spare_error(heap, message.payload != 0 ? message : make_int(1));
}

Value create_error_value(Heap* heap, Value message, int32_t failing_position, int32_t stack_height) {
  Value error = create_array(heap, 2);
  Value trace = create_array(heap, 0);
  if (!error.flag || !trace.flag) return bare_message(heap, message);
  // Both arrays are on the temporary root list; the message is kept alive by being stored first.
  if (set_array_element(heap, error, 0, message) != 0 || set_array_element(heap, error, 1, trace) != 0)
    return bare_message(heap, message);
  if (failing_position != NO_CODE_POSITION) append_trace_line(heap, trace, failing_position);
  append_stack_trace(heap, trace, stack_height);
  return error;
}

Value create_error_at(Heap* heap, const char* message, int32_t failing_position, int32_t stack_height) {
  if (!message) return make_int(1);
  Value text = create_string(heap, message, -1);
  if (!text.flag) return take_spare_error(heap, make_int(1));
  return create_error_value(heap, text, failing_position, stack_height);
}

Value create_error(Heap* heap, const char* message) {
  return create_error_at(heap, message, NO_CODE_POSITION, heap->slots[VALUE_STACK_INDEX].length);
}

int32_t create_error_from_code(Heap* heap, Value* error, int32_t code) {
  *error = create_error(heap, error_message(code));
  return 0;
}

}  // namespace zel

// Diagnostic natives: printing values to the standard error stream, text forms, error values, copies,
// driving the collector and timing. "dump#1" and "perf_log#1" print through whatever is registered as
// "log#1", so replacing that native redirects them too.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "runtime/heap/heap_internal.h"
#include "runtime/natives/natives_internal.h"

namespace zel {

// A string's own text, any other value's compact text form.
static int32_t text_of(Heap* heap, Value v, char** text) {
  if (is_string(heap, v)) return get_string_utf8(heap, v, 0, -1, text, nullptr);
  return value_to_string(heap, v, false, text, nullptr);
}

// "log#1": the text and a newline on the standard error stream; returns 0.
Value native_log(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  char* text = nullptr;
  if (int32_t rc = text_of(heap, params[0], &text)) return raise_code(heap, error, rc);
  fprintf(stderr, "%s\n", text);
  fflush(stderr);
  free(text);
  return make_int(0);
}

// Passes a string to the native registered as "log#1" now (with its user data and our error slot)
// and returns what it returns.
static Value log_through_current(Heap* heap, Value* error, Value line) {
  const Value params[1] = {line};
  const NativeFunction* log = find_native(heap, "log#1");
  if (!log || !log->callback) return native_log(heap, error, 1, params, 0);
  return log->callback(heap, error, 1, params, log->user_data);
}

// "dump#1": the pretty text form, without its final newline, printed through "log#1".
Value native_dump(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  char* text = nullptr;
  int32_t length = 0;
  if (int32_t rc = value_to_string(heap, params[0], true, &text, &length)) return raise_code(heap, error, rc);
  if (length > 0 && text[length - 1] == '\n') text[--length] = 0;
  Value line = create_string(heap, text, length);
  free(text);
  if (!line.flag) return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  return log_through_current(heap, error, line);
}

static Value string_of_text_form(Heap* heap, Value* error, Value value, bool pretty) {
  char* text = nullptr;
  int32_t length = 0;
  if (int32_t rc = value_to_string(heap, value, pretty, &text, &length)) return raise_code(heap, error, rc);
  Value s = create_string(heap, text, length);
  free(text);
  return s.flag ? s : raise_code(heap, error, ERROR_OUT_OF_MEMORY);
}

// "to_string#1": the compact text form as a new string.
Value native_to_string(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  return string_of_text_form(heap, error, params[0], false);
}

// "to_string#2": the pretty form (ending in a newline) when the flag's payload is non-zero.
Value native_to_string_pretty(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  return string_of_text_form(heap, error, params[0], params[1].payload != 0);
}

// "error#1": an error value with the parameter as its message, returned, not raised. Its trace leaves
// out this native's own frame, so it starts at the calling function.
Value native_error(Heap* heap, Value*, int32_t, const Value* params, uintptr_t) {
  int32_t height = heap->slots[VALUE_STACK_INDEX].length;
  return create_error_value(heap, params[0], NO_CODE_POSITION, height > 0 ? height - 1 : 0);
}

static Value clone_in_heap(Heap* heap, Value* error, Value value, bool deep) {
  Value out;
  if (int32_t rc = clone_between(heap, heap, value, deep, nullptr, nullptr, nullptr, &out))
    return raise_code(heap, error, rc);
  return out;
}

// "clone#1": a new outer array or hash holding the same elements.
Value native_clone(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  return clone_in_heap(heap, error, params[0], false);
}

// "clone_deep#1": a copy all the way down, with shared parts and cycles kept.
Value native_clone_deep(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  return clone_in_heap(heap, error, params[0], true);
}

// "heap_collect#0": empties the temporary roots and collects; returns 0.
Value native_heap_collect(Heap* heap, Value*, int32_t, const Value*, uintptr_t) {
  collect_garbage(heap);
  return make_int(0);
}

// "heap_size#0": the size accounting, capped at the largest integer.
Value native_heap_size(Heap* heap, Value*, int32_t, const Value*, uintptr_t) {
  uint64_t size = get_heap_size(heap);
  return make_int(size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(size));
}

// ---- Timing -----------------------------------------------------------------------------------------
// The counter at the first timing call of the process, shared by all heaps; 0 until then.
static std::atomic<uint64_t> first_counter{0};

// Microseconds since the first timing call (plus one tick), never 0, which marks unset times.
// Whole seconds and the remainder are scaled apart so that the product cannot wrap around; a counter
// read just before another thread took its own as the first counts as that first one.
static uint64_t now_microseconds() {
  uint64_t counter = performance_counter();
  uint64_t first = 0;
  if (first_counter.compare_exchange_strong(first, counter, std::memory_order_relaxed)) first = counter;
  uint64_t frequency = performance_frequency();
  if (frequency == 0) frequency = 1;
  uint64_t ticks = counter >= first ? counter - first + 1 : 1;
  uint64_t now = ticks / frequency * 1000000 + ticks % frequency * 1000000 / frequency;
  return now ? now : 1;
}

// Each heap's two times (0 = unset), kept as library state.
struct PerfTimes {
  uint64_t start;  // of the last reset, or of the first report when there was none
  uint64_t last;   // of the last report
};
static int32_t perf_state_id;

static void free_perf_times(void* times) { free(times); }

// The heap's times, made (unset) on first use; null if memory runs out.
static PerfTimes* perf_times(Heap* heap) {
  int32_t id = allocate_type_ids(&perf_state_id, 1);
  if (void* known = get_library_state(heap, id)) return static_cast<PerfTimes*>(known);
  PerfTimes* times = static_cast<PerfTimes*>(heap_calloc(1, sizeof(PerfTimes)));
  if (!times || set_library_state(heap, id, times, free_perf_times) != 0) return nullptr;
  return times;
}

// "perf_reset#0": starts timing afresh; returns 0.
Value native_perf_reset(Heap* heap, Value* error, int32_t, const Value*, uintptr_t) {
  PerfTimes* times = perf_times(heap);
  if (!times) return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  times->start = times->last = now_microseconds();
  return make_int(0);
}

// "perf_log#1": "label [ms since the last report]", or, once something was reported since the reset,
// "label [ms since the last report, ms since the reset]", printed through "log#1".
Value native_perf_log(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  uint64_t now = now_microseconds();
  PerfTimes* times = perf_times(heap);
  if (!times) return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  if (times->start == 0) times->start = times->last = now;
  char* label = nullptr;
  if (int32_t rc = text_of(heap, params[0], &label)) return raise_code(heap, error, rc);
  double since_last = static_cast<double>(now - times->last) / 1000;
  double since_start = static_cast<double>(now - times->start) / 1000;
  TextBuffer message{};
  int32_t rc = times->last != times->start
                   ? append_text(&message, "%s [%.3f ms, %.3f ms]", label, since_last, since_start)
                   : append_text(&message, "%s [%.3f ms]", label, since_last);
  free(label);
  if (rc != 0) return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  Value line = create_string(heap, message.text, message.length);
  free_text_buffer(&message);
  if (!line.flag) return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  times->last = now;
  return log_through_current(heap, error, line);
}

}  // namespace zel

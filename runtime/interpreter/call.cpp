// Calling script functions from native code: a bottom frame (reserved slot and arguments) and a
// handler pair that stops every error at this boundary, then `execute`, then the one or two results.
// The value stack and the handler stack are always left as they were found.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "runtime/interpreter/interpreter_internal.h"

namespace zel {

// A plain string for the error slot (the integer 1 when even that cannot be made).
static Value failure(Heap* heap, const char* message) {
  Value s = create_string(heap, message, -1);
  return s.flag ? s : make_int(1);
}

// Callers that do not want the error pass null, and the value is then dropped.
static void set_error(Value* error, Value v) {
  if (error) *error = v;
}

// The format must hold exactly one %s, which takes the function name, or "?" when there is none. A
// message over 511 characters is cut to fit the buffer.
static Value internal_failure(Heap* heap, Value* error, const char* format, const char* name) {
  char message[512];
  snprintf(message, sizeof message, format, name ? name : "?");
  set_error(error, failure(heap, message));
  return make_int(0);
}

// Builds the bottom frame from reserved_height up: one reserved slot holding integer 0, then the
// arguments. With height 10 and two arguments the length becomes 13, slot 10 is reserved and slots
// 11 and 12 hold the arguments. Returns false before writing any slot if the stack cannot reach
// that length.
static bool push_values(Heap* heap, const Value* values, int32_t count, int32_t reserved_height) {
  Value stack = make_ref(VALUE_STACK_INDEX);
  ObjectSlot* s = &heap->slots[VALUE_STACK_INDEX];
  // Summed in 64 bits so that a large count cannot overflow before the limit check.
  int64_t needed = int64_t{reserved_height} + 1 + count;
  if (needed > s->capacity && needed > MAX_STACK_CAPACITY) return false;
  if (set_array_length(heap, stack, static_cast<int32_t>(needed)) != 0) return false;
  s = &heap->slots[VALUE_STACK_INDEX];
  // The flag bits from the reserved slot up are rewritten directly below, so this mark must not
  // stay above that slot.
  if (heap->stack_flags_valid > reserved_height) heap->stack_flags_valid = reserved_height;
  store_payload(s, reserved_height, 0);
  put_bit(s->bitmap, static_cast<uint32_t>(reserved_height), false);
  for (int32_t i = 0; i < count; i++) {
    // A null array stands for all arguments being integer 0.
    Value v = values ? values[i] : make_int(0);
    store_payload(s, reserved_height + 1 + i, v.payload);
    put_bit(s->bitmap, static_cast<uint32_t>(reserved_height + 1 + i), v.flag != 0);
  }
  return true;
}

// Keeps a result alive for the caller until the temporary root list is emptied again.
static Value held(Heap* heap, Value v) {
  if (is_live_object(heap, v)) push_temporary_root(heap, v.payload);
  return v;
}

// Runs the function on top of whatever the stack already holds, so native code called by a script
// can call back in. The height and handler count saved here are restored on every path, including
// failure.
Value invoke_function(Heap* heap, Function* function, const char* name, Value* error, const Value* args) {
  ObjectSlot* stack = &heap->slots[VALUE_STACK_INDEX];
  int32_t h0 = stack->length;
  int32_t handlers = heap->handler_count;
  // The name serves only the error messages; calls by reference arrive without one.
  if (!name && function->script) name = name_table_key_of(&function->script->functions, function);
  // The handler's code position is 0, which is never code, so it cannot be mistaken for a script's
  // own handler.
  bool ready = push_values(heap, args, function->parameter_count, h0) && push_handler(heap, 0, h0);
  // Cleared only after the arguments are on the stack, since until then these roots may be all
  // that keeps them alive.
  clear_temporary_roots(heap);
  int32_t ran = ready ? execute(heap, function->code_start) : 0;
  stack = &heap->slots[VALUE_STACK_INDEX];
  // What the call left above the old height tells the outcome: one value is a plain result, two
  // are a result followed by an error value. With one, the error slot is set to integer 0.
  int32_t left = stack->length - h0;
  Value result = make_int(0);
  if (!ran) {
    set_error(error, failure(heap, "stack overflow"));
  } else if (left == 1 || left == 2) {
    // Both values must be rooted before the stack is cut back to h0 below, because after that the
    // stack no longer keeps them alive.
    result = held(heap, load_element(stack, h0));
    set_error(error, left == 2 ? held(heap, load_element(stack, h0 + 1)) : make_int(0));
  } else {
    const char* format = left > 2 ? "internal error: more than two results after call to function %s"
                                  : "internal error: less than one result after call to function %s";
    result = internal_failure(heap, error, format, name);
  }
  heap->slots[VALUE_STACK_INDEX].length = h0;
  heap->handler_count = handlers;
  return result;
}

Value call_function_by_name_array(Heap* heap, Script* script, const char* name, Value* error, const Value* args) {
  if (!script) {
    clear_temporary_roots(heap);
    set_error(error, failure(heap, "script not provided"));
    return make_int(0);
  }
  Function* f = static_cast<Function*>(name_table_get(&script->functions, name));
  if (!f) {
    clear_temporary_roots(heap);
    return internal_failure(heap, error, "function %s not found", name);
  }
  return invoke_function(heap, f, name, error, args);
}

// Collects `count` (payload, flag) pairs of 32-bit integers.
static Value* collect_pairs(int32_t count, va_list pairs, Value* small, int32_t small_count) {
  Value* values = count <= small_count ? small : static_cast<Value*>(heap_malloc(sizeof(Value) * count));
  if (!values) return nullptr;
  for (int32_t i = 0; i < count; i++) {
    uint32_t payload = va_arg(pairs, uint32_t);
    uint32_t flag = va_arg(pairs, uint32_t);
    values[i] = Value{payload, flag != 0};
  }
  return values;
}

Value call_function_by_name(Heap* heap, Script* script, const char* name, Value* error, ...) {
  Function* f = script ? static_cast<Function*>(name_table_get(&script->functions, name)) : nullptr;
  // The array version looks the name up again and reports the missing script or function; the null
  // arguments are never read.
  if (!f) return call_function_by_name_array(heap, script, name, error, nullptr);
  Value small[16] = {};
  va_list pairs;
  va_start(pairs, error);
  Value* args = collect_pairs(f->parameter_count, pairs, small, 16);
  va_end(pairs);
  if (!args) {
    set_error(error, failure(heap, "out of memory"));
    return make_int(0);
  }
  Value result = invoke_function(heap, f, name, error, args);
  // The arguments were copied to the stack, so the array can go; only a function with more than 16
  // parameters has one to free.
  if (args != small) free(args);
  return result;
}

// The function a reference names, or null with the error slot set.
static Function* referenced_function(Heap* heap, Value reference, int32_t count, Value* error) {
  uint32_t p = reference.payload;
  // Testing against the base first keeps the subtraction from wrapping. Index 0 is refused too:
  // with function_count 5, base+1 to base+4 pass.
  if (!reference.flag || p <= FUNCTION_REFERENCE_BASE ||
      p - FUNCTION_REFERENCE_BASE >= static_cast<uint32_t>(heap->function_count)) {
    set_error(error, failure(heap, "invalid function reference"));
    return nullptr;
  }
  Function* f = heap->functions[p - FUNCTION_REFERENCE_BASE];
  // The match must be exact, because invoke_function reads parameter_count values from an array
  // the caller sized by count.
  if (f->parameter_count != count) {
    set_error(error, failure(heap, "improper number of function parameters"));
    return nullptr;
  }
  return f;
}

Value call_function_reference_array(Heap* heap, Value reference, int32_t count, Value* error, const Value* args) {
  Function* f = referenced_function(heap, reference, count, error);
  return f ? invoke_function(heap, f, nullptr, error, args) : make_int(0);
}

Value call_function_reference(Heap* heap, Value reference, int32_t count, Value* error, ...) {
  Function* f = referenced_function(heap, reference, count, error);
  if (!f) return make_int(0);
  Value small[16] = {};
  va_list pairs;
  va_start(pairs, error);
  Value* args = collect_pairs(count, pairs, small, 16);
  va_end(pairs);
  if (!args) {
    set_error(error, failure(heap, "out of memory"));
    return make_int(0);
  }
  Value result = invoke_function(heap, f, nullptr, error, args);
  if (args != small) free(args);
  return result;
}

}  // namespace zel

// Array natives: making plain, object and shared arrays, changing lengths, and copying, filling,
// extracting, inserting, appending, replacing and removing ranges. Strings are arrays, so all of them
// work on strings; every move goes through copy_array_range, which keeps overlapping moves safe.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "runtime/natives/natives_internal.h"

namespace zel {

constexpr int32_t FILL_BLOCK = 1024;

static bool is_negative(Value v) { return value_as_int(v) < 0; }
static Value done() { return make_int(0); }

// The length of the array `v` refers to, or -1 when it is not one.
static int32_t array_length(Heap* heap, Value v) {
  ObjectSlot* s = array_slot(heap, v);
  return s ? s->length : -1;
}

static bool same_object(Value a, Value b) { return a.flag && b.flag && a.payload == b.payload; }

// Moves `count` elements through copy_array_range. A negative count, or a range whose end no int32
// can hold, never lies inside an array: -6.
static int32_t move_elements(Heap* heap, Value dest, int64_t dest_start, Value source, int64_t source_start,
                             int64_t count) {
  if (dest_start < 0 || source_start < 0 || count < 0 || dest_start + count > INT32_MAX ||
      source_start + count > INT32_MAX)
    return ERROR_OUT_OF_BOUNDS;
  return copy_array_range(heap, dest, static_cast<int32_t>(dest_start), source, static_cast<int32_t>(source_start),
                          static_cast<int32_t>(count));
}

// set_array_length for lengths computed in 64 bits: one that no int32 holds is -6.
static int32_t set_length(Heap* heap, Value array, int64_t length) {
  if (length < 0 || length > INT32_MAX) return ERROR_OUT_OF_BOUNDS;
  return set_array_length(heap, array, static_cast<int32_t>(length));
}

static bool valid_element_size(int32_t size) { return size == 1 || size == 2 || size == 4; }

// ---- Making arrays --------------------------------------------------------------------------------
// "array_create#1" (length) and "array_create#2" (length, element size): a zeroed array.
Value native_array_create(Heap* heap, Value* error, int32_t arity, const Value* params, uintptr_t) {
  if (params[0].flag || is_negative(params[0])) return raise_message(heap, error, "length must be positive integer");
  // An array whose elements would not fit in the byte limit is refused before anything is made.
  if (arity == 2 && !params[1].flag && valid_element_size(value_as_int(params[1])) &&
      storage_bytes(value_as_int(params[0]), value_as_int(params[1])) < 0)
    return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  Value array = create_array(heap, value_as_int(params[0]));
  if (!array.flag) return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  if (arity == 1) return array;
  if (params[1].flag) return raise_message(heap, error, "element size must be integer");
  int32_t size = value_as_int(params[1]);
  if (!valid_element_size(size)) return raise_message(heap, error, "element size must be 1, 2 or 4");
  if (size > 1) {
    if (int32_t rc = widen_array_to(heap, array_slot(heap, array), code_of_width(size)))
      return raise_code(heap, error, rc);
  }
  return array;
}

// "array_create_shared#2" (length, element size): a shared array over zeroed memory.
Value native_array_create_shared(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  if (params[0].flag || is_negative(params[0])) return raise_message(heap, error, "length must be positive integer");
  if (params[1].flag) return raise_message(heap, error, "element size must be integer");
  if (!valid_element_size(value_as_int(params[1]))) return raise_message(heap, error, "element size must be 1, 2 or 4");
  Value shared = create_shared_array(heap, value_as_int(params[0]), value_as_int(params[1]));
  if (!shared.flag) return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  return shared;
}

// "array_get_shared_count#1": how many objects, in all heaps, refer to the shared array's memory.
Value native_array_get_shared_count(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  int32_t n = get_shared_array_count(heap, params[0]);
  if (n < 0) return raise_message(heap, error, "invalid value (not a shared array)");
  return make_int(n);
}

// "object_create#1" (length): objects are arrays whose fields are indices.
Value native_object_create(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  if (params[0].flag) return raise_message(heap, error, "length must be an integer");
  if (is_negative(params[0])) return raise_message(heap, error, "length must not be negative");
  Value object = create_array(heap, value_as_int(params[0]));
  if (!object.flag) return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  return object;
}

// ---- Lengths --------------------------------------------------------------------------------------
// Sets the length params[1] of the array params[0]; `result` on success.
static Value change_length(Heap* heap, Value* error, const Value* params, Value result) {
  if (params[1].flag) return raise_message(heap, error, "length must be an integer");
  if (is_negative(params[1])) return raise_message(heap, error, "length must not be negative");
  if (int32_t rc = set_array_length(heap, params[0], value_as_int(params[1]))) return raise_code(heap, error, rc);
  return result;
}

// "array_set_length#2" (array, length).
Value native_array_set_length(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  return change_length(heap, error, params, done());
}

// "object_extend#2" (object, length): returns the object itself.
Value native_object_extend(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  return change_length(heap, error, params, normalize(params[0]));
}

// ---- Copying, filling, extracting -----------------------------------------------------------------
// "array_copy#5" (dest, dest_off, src, src_off, count).
Value native_array_copy(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  const char* not_integer = nullptr;  // all three are tested; the last one that fails is reported
  if (params[1].flag) not_integer = "dest_off must be an integer";
  if (params[3].flag) not_integer = "src_off must be an integer";
  if (params[4].flag) not_integer = "count must be an integer";
  if (not_integer) return raise_message(heap, error, not_integer);
  if (is_negative(params[1])) return raise_message(heap, error, "negative dest_off");
  if (is_negative(params[3])) return raise_message(heap, error, "negative src_off");
  if (is_negative(params[4])) return raise_message(heap, error, "negative count");
  if (array_length(heap, params[0]) < 0 || array_length(heap, params[2]) < 0)
    return raise_code(heap, error, ERROR_INVALID_ARRAY_ACCESS);
  int32_t rc = move_elements(heap, params[0], value_as_int(params[1]), params[2], value_as_int(params[3]),
                             value_as_int(params[4]));
  return rc ? raise_code(heap, error, rc) : done();
}

// Checks the (off, count) integer parameters shared by fill and extract; the message, or null.
static const char* range_parameter_message(const Value* params) {
  if (params[1].flag) return "off must be an integer";
  if (params[2].flag) return "count must be an integer";
  if (is_negative(params[1])) return "negative off";
  if (is_negative(params[2])) return "negative count";
  return nullptr;
}

// Stores `value` at [off, off + count) in blocks; a range past the end fills what fits, then -6.
// The first block is stored even when count is 0, so that the array is always checked.
static int32_t fill_range(Heap* heap, Value array, int32_t off, int32_t count, const Value* block) {
  int32_t rc = 0, filled = 0;
  do {
    int32_t n = std::min(FILL_BLOCK, count - filled);
    rc = set_array_elements(heap, array, off + filled, n, block);
    filled += n;
  } while (rc == 0 && filled < count);
  return rc;
}

// "array_fill#4" (array, off, count, value).
Value native_array_fill(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  if (const char* message = range_parameter_message(params)) return raise_message(heap, error, message);
  int32_t count = value_as_int(params[2]);
  int32_t block_size = std::clamp(count, 1, FILL_BLOCK);
  Value* block = static_cast<Value*>(heap_malloc(sizeof(Value) * static_cast<size_t>(block_size)));
  if (!block) return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  std::fill(block, block + block_size, normalize(params[3]));
  int32_t rc = fill_range(heap, params[0], value_as_int(params[1]), count, block);
  free(block);
  return rc ? raise_code(heap, error, rc) : done();
}

// "array_extract#3" (array, off, count): a new array of the range, a string if the source is one.
// The source and its range are checked before the new array is made, so that a range far past the
// end never asks for its memory.
Value native_array_extract(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  if (const char* message = range_parameter_message(params)) return raise_message(heap, error, message);
  int32_t off = value_as_int(params[1]), count = value_as_int(params[2]);
  int32_t length = array_length(heap, params[0]);
  if (length < 0) return raise_code(heap, error, ERROR_INVALID_ARRAY_ACCESS);
  if (int64_t{off} + count > length) return raise_code(heap, error, ERROR_OUT_OF_BOUNDS);
  bool string = is_string(heap, params[0]);
  Value result = create_array(heap, count);
  if (!result.flag) return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  if (int32_t rc = move_elements(heap, result, 0, params[0], off, count)) return raise_code(heap, error, rc);
  if (string) heap->slots[result.payload].bits |= STRING_BIT;
  return result;
}

// ---- Inserting and removing -----------------------------------------------------------------------
// "array_insert#3" (array, off, value): grows by one, moves off .. end up and stores the value at off.
Value native_array_insert(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  if (params[1].flag) return raise_message(heap, error, "off must be an integer");
  if (is_negative(params[1])) return raise_message(heap, error, "negative off");
  int64_t n = array_length(heap, params[0]), off = value_as_int(params[1]);
  if (n < 0) return raise_code(heap, error, ERROR_INVALID_ARRAY_ACCESS);
  if (n == INT32_MAX) return raise_code(heap, error, ERROR_OUT_OF_BOUNDS);
  int32_t rc = set_length(heap, params[0], n + 1);
  if (rc == 0) rc = move_elements(heap, params[0], off + 1, params[0], off, n - off);
  if (rc == 0) rc = set_array_element(heap, params[0], static_cast<int32_t>(off), params[2]);
  return rc ? raise_code(heap, error, rc) : done();
}

// "array_remove#2" (array, off) and "array_remove#3" (array, off, count).
Value native_array_remove(Heap* heap, Value* error, int32_t arity, const Value* params, uintptr_t) {
  bool ranged = arity == 3;
  if (params[1].flag) return raise_message(heap, error, "off must be an integer");
  if (ranged && params[2].flag) return raise_message(heap, error, "count must be an integer");
  if (is_negative(params[1])) return raise_message(heap, error, "negative off");
  if (ranged && is_negative(params[2])) return raise_message(heap, error, "negative count");
  int64_t n = array_length(heap, params[0]), off = value_as_int(params[1]);
  int64_t count = ranged ? value_as_int(params[2]) : 1;
  if (n < 0) return raise_code(heap, error, ERROR_INVALID_ARRAY_ACCESS);
  if (ranged && count > n) return raise_code(heap, error, ERROR_OUT_OF_BOUNDS);
  int32_t rc = move_elements(heap, params[0], off, params[0], off + count, n - off - count);
  if (rc == 0) rc = set_length(heap, params[0], n - count);
  return rc ? raise_code(heap, error, rc) : done();
}

// ---- Appending and replacing ranges ---------------------------------------------------------------
// When the source is the array being changed, the moves would overwrite the source range before it
// is read: *source becomes a copy of the range as it is now (and *source_start 0).
static int32_t detach_source(Heap* heap, Value array, Value* source, int64_t* source_start, int64_t count) {
  if (count == 0 || !same_object(array, *source)) return 0;
  if (*source_start + count > array_length(heap, array)) return ERROR_OUT_OF_BOUNDS;
  Value copy = create_array(heap, static_cast<int32_t>(count));
  if (!copy.flag) return ERROR_OUT_OF_MEMORY;
  if (int32_t rc = move_elements(heap, copy, 0, *source, *source_start, count)) return rc;
  *source = copy;
  *source_start = 0;
  return 0;
}

// -6 unless [start, start + count) lies inside the array `v`: checked before the target changes, so
// that a failing call leaves it as it was.
static int32_t check_inside(Heap* heap, Value v, int64_t start, int64_t count) {
  return start + count > array_length(heap, v) ? ERROR_OUT_OF_BOUNDS : 0;
}

// Appends `count` elements of `source` from `source_start`: the length grows first, then the copy.
static int32_t append_range(Heap* heap, Value array, Value source, int64_t source_start, int64_t count) {
  if (int32_t rc = check_inside(heap, source, source_start, count)) return rc;
  if (int32_t rc = detach_source(heap, array, &source, &source_start, count)) return rc;
  int64_t n = array_length(heap, array);
  if (int32_t rc = set_length(heap, array, n + count)) return rc;
  return move_elements(heap, array, n, source, source_start, count);
}

// "array_append#2" (array, src) and "array_append#4" (array, src, off, count).
Value native_array_append(Heap* heap, Value* error, int32_t arity, const Value* params, uintptr_t) {
  if (array_length(heap, params[0]) < 0 || array_length(heap, params[1]) < 0)
    return raise_code(heap, error, ERROR_INVALID_ARRAY_ACCESS);
  int64_t off = 0, count = array_length(heap, params[1]);
  if (arity == 4) {
    off = value_as_int(params[2]);
    count = value_as_int(params[3]);
    if (off < 0 || count < 0) return raise_message(heap, error, "negative offset or count");
  }
  int32_t rc = append_range(heap, params[0], params[1], off, count);
  return rc ? raise_code(heap, error, rc) : done();
}

// Replaces [start, end) of the array by `count` elements of `source` from `source_start`. A shrinking
// array moves its tail down before the length drops; a growing one grows before the tail moves up.
// An end beyond the length, or a source range past the source's end, is -6 before anything changes.
static int32_t replace_range(Heap* heap, Value array, int64_t start, int64_t end, Value source, int64_t source_start,
                             int64_t count) {
  if (int32_t rc = check_inside(heap, source, source_start, count)) return rc;
  if (int32_t rc = check_inside(heap, array, end, 0)) return rc;
  if (int32_t rc = detach_source(heap, array, &source, &source_start, count)) return rc;
  int64_t tail = array_length(heap, array) - end;
  int64_t new_length = start + count + tail;
  int32_t rc;
  if (count < end - start) {
    rc = move_elements(heap, array, start + count, array, end, tail);
    if (rc == 0) rc = set_length(heap, array, new_length);
  } else {
    rc = set_length(heap, array, new_length);
    if (rc == 0) rc = move_elements(heap, array, start + count, array, end, tail);
  }
  return rc ? rc : move_elements(heap, array, start, source, source_start, count);
}

// The parameters of the four range-replacing natives, with the source taken whole when `whole`.
struct Replacement {
  int64_t start, end;
  Value source;
  int64_t source_start, source_count;
  bool whole;
};

static Value replace(Heap* heap, Value* error, Value array, Replacement r) {
  if (r.start < 0 || r.end < 0) return raise_message(heap, error, "negative start or end");
  if (r.end < r.start) return raise_message(heap, error, "invalid range");
  if (!r.whole && (r.source_start < 0 || r.source_count < 0))
    return raise_message(heap, error, "negative offset or length");
  int32_t source_length = array_length(heap, r.source);
  if (source_length < 0 || array_length(heap, array) < 0) return raise_code(heap, error, ERROR_INVALID_ARRAY_ACCESS);
  if (r.whole) r.source_count = source_length;
  int32_t rc = replace_range(heap, array, r.start, r.end, r.source, r.source_start, r.source_count);
  return rc ? raise_code(heap, error, rc) : done();
}

// "array_replace_range#4" (array, start, end, src).
Value native_array_replace_range(Heap* heap, Value* error, int32_t arity, const Value* params, uintptr_t) {
  Replacement r{value_as_int(params[1]), value_as_int(params[2]), params[3], 0, 0, true};
  if (arity == 6) {
    r.source_start = value_as_int(params[4]);
    r.source_count = value_as_int(params[5]);
    r.whole = false;
  }
  return replace(heap, error, params[0], r);
}

// "array_insert_array#3" (array, off, src) and "array_insert_array#5" (array, off, src, src_off,
// src_len): a replacement of the empty range at off.
Value native_array_insert_array(Heap* heap, Value* error, int32_t arity, const Value* params, uintptr_t) {
  int64_t off = value_as_int(params[1]);
  Replacement r{off, off, params[2], 0, 0, true};
  if (arity == 5) {
    r.source_start = value_as_int(params[3]);
    r.source_count = value_as_int(params[4]);
    r.whole = false;
  }
  return replace(heap, error, params[0], r);
}

}  // namespace zel

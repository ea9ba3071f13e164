// Arrays: creation, length changes with capacity doubling, element and range access with in-place
// widening, byte views, copies between ranges and direct buffers for host code.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/heap/heap_internal.h"

namespace zel {

// Makes a zeroed array of `length` elements with width code `code`, rooted; 0 on failure.
static uint32_t new_array(Heap* heap, int32_t code, int32_t length) {
  if (length < 0) return 0;
  uint32_t index = allocate_object(heap, code, length);
  if (!index) return 0;
  ObjectSlot* s = &heap->slots[index];
  // A zero-length array skips the clearing, because its storage pointers may be null. Clearing
  // both parts matters: a zero payload with a clear flag reads as the integer 0, whereas leftover
  // bits could pass for a reference.
  if (length > 0) {
    memset(s->bitmap, 0, 4ull * bitmap_words(length));
    memset(s->data, 0, static_cast<size_t>(length) * static_cast<size_t>(width_of_code(code)));
  }
  s->length = length;
  return root_new_object(heap, index) ? index : 0;
}

// Elements start one byte wide, and the first stored payload above 255 widens the whole array.
// Failure comes back as the integer 0, so callers test the result's flag.
Value create_array(Heap* heap, int32_t length) {
  uint32_t index = new_array(heap, WIDTH_CODE_1, length);
  return index ? make_ref(index) : make_int(0);
}

// Null bytes are accepted only when no bytes are to be copied. The plain memcpy relies on the
// one-byte width chosen here, and the flags stay clear, so the elements are the integers 0 to 255.
Value create_array_from_bytes(Heap* heap, const uint8_t* bytes, int32_t length) {
  if (length > 0 && !bytes) return make_int(0);
  uint32_t index = new_array(heap, WIDTH_CODE_1, length);
  if (!index) return make_int(0);
  if (length > 0) memcpy(heap->slots[index].data, bytes, static_cast<size_t>(length));
  return make_ref(index);
}

// Length and failure share the return value: a negative result is the error code, so callers must
// check the sign before using it as a size.
int32_t get_array_length(Heap* heap, Value array) {
  ObjectSlot* s = object_slot(heap, array);
  return s ? s->length : ERROR_INVALID_ARRAY_ACCESS;
}

// ---- Widening and growth --------------------------------------------------------------------------
int32_t widen_array_to(Heap* heap, ObjectSlot* s, int32_t code) {
  // The new block is filled completely before the slot is touched, so running out of memory leaves
  // the array as it was. An array without capacity gets no block and only changes its code.
  int32_t old_width = width_of_code(s->code), width = width_of_code(code);
  void* data = nullptr;
  if (s->capacity > 0) {
    int64_t bytes = storage_bytes(s->capacity, width);
    if (bytes < 0) return ERROR_OUT_OF_MEMORY;
    data = heap_malloc(static_cast<size_t>(bytes));
    if (!data) return ERROR_OUT_OF_MEMORY;
  }
  // This temporary slot lets store_payload write at the new width while load_payload still reads
  // the old block through s.
  ObjectSlot wide = *s;
  wide.data = data;
  wide.code = code;
  // Only elements below length are converted. The spare capacity above it holds undefined bytes,
  // which set_array_length clears and append_array_element overwrites before they become readable.
  for (int32_t i = 0; i < s->length; i++) store_payload(&wide, i, load_payload(s, i));
  free(s->data);
  s->data = data;
  s->code = code;
  // The size grows by the extra bytes per element over the whole capacity: 100 elements going from
  // 1 to 4 bytes add 300.
  heap->size += static_cast<uint64_t>(s->capacity) * static_cast<uint64_t>(width - old_width);
  return 0;
}

int32_t widen_array(Heap* heap, ObjectSlot* s, uint32_t payload) {
  if (payload_fits(s->code, payload)) return 0;
  // Shared memory cannot be replaced by a wider block, since other heaps may hold pointers to the
  // same elements.
  if (slot_is_shared(s)) return ERROR_INVALID_SHARED_ARRAY;
  // From one byte the payload decides the new width. A payload that does not fit two bytes, such
  // as 70000, leaves four as the only choice.
  return widen_array_to(heap, s, s->code == WIDTH_CODE_1 ? code_for_payload(payload) : WIDTH_CODE_4);
}

// Reallocates bitmap and data to `capacity` elements at the current width; 0 or -7.
static int32_t resize_storage(Heap* heap, ObjectSlot* s, int32_t capacity) {
  // The size is checked before either block is reallocated, so an impossible capacity changes
  // nothing.
  int32_t width = width_of_code(s->code);
  if (storage_bytes(capacity, width) < 0) return ERROR_OUT_OF_MEMORY;
  uint32_t old_words = bitmap_words(s->capacity), words = bitmap_words(capacity);
  void* bitmap = heap_realloc(s->bitmap, 4ull * words);
  if (!bitmap) return ERROR_OUT_OF_MEMORY;
  // The new pointer is stored at once because the realloc may have freed the old block; if the
  // data step then fails, the slot must not keep the old address.
  s->bitmap = static_cast<uint32_t*>(bitmap);
  // Only the added flag words are cleared here; the added data stays undefined until elements are
  // stored.
  if (words > old_words) memset(s->bitmap + old_words, 0, 4ull * (words - old_words));
  void* data = heap_realloc(s->data, static_cast<size_t>(storage_bytes(capacity, width)));
  if (!data) return ERROR_OUT_OF_MEMORY;  // the larger bitmap is harmless; capacity stays
  s->data = data;
  // The difference uses the old capacity, so this has to come before the capacity is updated.
  heap->size += array_storage_bytes(capacity, width) - array_storage_bytes(s->capacity, width);
  s->capacity = capacity;
  return 0;
}

// Checks that make an array writable: -1 not an array, -5 static, -8 shared.
static int32_t writable_array(Heap* heap, Value array, ObjectSlot** out) {
  // Sharing is not rejected here, because shared arrays accept plain numbers in place. Callers
  // that would change the length test slot_is_shared themselves.
  ObjectSlot* s = array_slot(heap, array);
  if (!s) return ERROR_INVALID_ARRAY_ACCESS;
  if (s->bits & STATIC_BIT) return ERROR_STATIC_STRING_WRITE;
  *out = s;
  return 0;
}

int32_t set_array_length(Heap* heap, Value array, int32_t length) {
  ObjectSlot* s;
  if (int32_t rc = writable_array(heap, array, &s)) return rc;
  if (slot_is_shared(s)) return ERROR_INVALID_SHARED_ARRAY;
  if (length < 0) return ERROR_OUT_OF_BOUNDS;
  // Shrinking keeps the storage, so a later growth within the capacity needs no allocation.
  if (length > s->capacity) {
    int64_t capacity = grown_capacity(s->capacity, length, ARRAY_GROWTH);
    if (capacity < 0) return ERROR_OUT_OF_MEMORY;
    if (int32_t rc = resize_storage(heap, s, static_cast<int32_t>(capacity))) return rc;
  }
  // Slots above the old length can hold stale payloads and flags. After going from 5 elements to 2
  // and back to 5, elements 2 to 4 must read as the integer 0.
  for (int32_t i = s->length; i < length; i++) {
    store_payload(s, i, 0);
    put_bit(s->bitmap, static_cast<uint32_t>(i), false);
  }
  s->length = length;
  return 0;
}

// ---- Elements -------------------------------------------------------------------------------------
int32_t get_array_element(Heap* heap, Value array, int32_t index, Value* out) {
  *out = make_int(0);
  ObjectSlot* s = array_slot(heap, array);
  if (!s) return ERROR_INVALID_ARRAY_ACCESS;
  if (index < 0 || index >= s->length) return ERROR_OUT_OF_BOUNDS;
  *out = load_element(s, index);
  return 0;
}

// A reference is an index into one heap's tables and would mean something else in another heap
// attached to the same memory, so shared arrays hold plain numbers only.
static bool forbidden_in_shared(Value v) { return is_reference_payload(v); }

int32_t set_array_element(Heap* heap, Value array, int32_t index, Value value) {
  value = normalize(value);
  ObjectSlot* s;
  if (int32_t rc = writable_array(heap, array, &s)) return rc;
  if (slot_is_shared(s) && forbidden_in_shared(value)) return ERROR_INVALID_SHARED_ARRAY;
  if (index < 0 || index >= s->length) return ERROR_OUT_OF_BOUNDS;
  // Widening comes before the store, so a failure leaves the old element intact. Payload and flag
  // are then written together, as a stale flag would turn a number into a reference.
  if (int32_t rc = widen_array(heap, s, value.payload)) return rc;
  store_payload(s, index, value.payload);
  put_bit(s->bitmap, static_cast<uint32_t>(index), value.flag);
  return 0;
}

int32_t append_array_element(Heap* heap, Value array, Value value) {
  value = normalize(value);
  ObjectSlot* s;
  if (int32_t rc = writable_array(heap, array, &s)) return rc;
  if (slot_is_shared(s)) return ERROR_INVALID_SHARED_ARRAY;
  int32_t length = s->length;
  if (length == s->capacity) {
    if (int32_t rc = set_array_length(heap, array, length + 1)) return rc;
    // set_array_length is used just to gain capacity, and its length change is undone here. If
    // widening then fails, the array keeps its old length instead of gaining an extra 0.
    s->length = length;
  }
  if (int32_t rc = widen_array(heap, s, value.payload)) return rc;
  store_payload(s, length, value.payload);
  put_bit(s->bitmap, static_cast<uint32_t>(length), value.flag);
  s->length = length + 1;
  return 0;
}

// Clips [start, start + count) to an array's length; -6 when start is outside or the range runs past.
static int32_t clip_range(const ObjectSlot* s, int32_t start, int32_t count, int32_t* end) {
  // A start equal to the length is allowed and gives an empty range. With length 10, start 8 and
  // count 5, the stop is 13, so end becomes 10 and the result is out of bounds, yet callers still
  // process elements 8 and 9. The sum is 64-bit so that it cannot overflow.
  if (start < 0 || start > s->length) {
    *end = start;
    return ERROR_OUT_OF_BOUNDS;
  }
  int64_t stop = int64_t{start} + count;
  *end = static_cast<int32_t>(std::min<int64_t>(stop, s->length));
  return stop > s->length ? ERROR_OUT_OF_BOUNDS : 0;
}

int32_t get_array_elements(Heap* heap, Value array, int32_t start, int32_t count, Value* out) {
  ObjectSlot* s = array_slot(heap, array);
  if (!s) return ERROR_INVALID_ARRAY_ACCESS;
  // A count of zero or less succeeds without looking at start.
  if (count <= 0) return 0;
  int32_t end;
  int32_t rc = clip_range(s, start, count, &end);
  for (int32_t i = start; i < end; i++) out[i - start] = load_element(s, i);
  return rc;
}

int32_t set_array_elements(Heap* heap, Value array, int32_t start, int32_t count, const Value* values) {
  ObjectSlot* s;
  if (int32_t rc = writable_array(heap, array, &s)) return rc;
  if (count <= 0) return 0;
  if (slot_is_shared(s)) {
    // The whole input is checked before anything is written, so one reference among the values
    // leaves the shared array unchanged.
    for (int32_t i = 0; i < count; i++)
      if (forbidden_in_shared(normalize(values[i]))) return ERROR_INVALID_SHARED_ARRAY;
  }
  int32_t end;
  int32_t rc = clip_range(s, start, count, &end);
  // Widening once for the largest payload avoids converting the array repeatedly within a block,
  // and a failure is reported before any element has changed.
  uint32_t largest = 0;
  for (int32_t i = start; i < end; i++) largest = std::max(largest, values[i - start].payload);
  if (int32_t wrc = widen_array(heap, s, largest)) return wrc;
  for (int32_t i = start; i < end; i++) {
    store_payload(s, i, values[i - start].payload);
    put_bit(s->bitmap, static_cast<uint32_t>(i), values[i - start].flag != 0);
  }
  return rc;
}

int32_t copy_array_range(Heap* heap, Value dest, int32_t dest_start, Value source, int32_t source_start,
                         int32_t count) {
  // The destination is not extended: elements past its end are dropped with an out-of-bounds
  // error, and blocks already copied stay.
  if (dest_start < 0 || source_start < 0 || count < 0) return ERROR_OUT_OF_BOUNDS;
  if (count == 0) return 0;
  int32_t block = std::min(count, 1024);
  Value* buffer = static_cast<Value*>(heap_malloc(sizeof(Value) * static_cast<size_t>(block)));
  if (!buffer) return ERROR_OUT_OF_MEMORY;
  // When a range moves up within the same array, copying from the front would overwrite source
  // elements not yet read, so the blocks run from the back. Overlap inside one block is harmless
  // because the buffer holds it.
  bool backwards = dest.flag && source.flag && dest.payload == source.payload && source_start < dest_start;
  int32_t rc = 0;
  for (int32_t done = 0; done < count && rc == 0; done += block) {
    int32_t n = std::min(block, count - done);
    // Moving 2000 elements from 0 to 10 first takes offset 976 with 1024 elements, then offset 0
    // with the remaining 976.
    int32_t offset = backwards ? count - done - n : done;
    rc = get_array_elements(heap, source, source_start + offset, n, buffer);
    if (rc == 0) rc = set_array_elements(heap, dest, dest_start + offset, n, buffer);
  }
  free(buffer);
  return rc;
}

// ---- Bytes ----------------------------------------------------------------------------------------
// Checks a range that must lie inside the array: -6 otherwise.
static int32_t inner_range(const ObjectSlot* s, int32_t start, int32_t count) {
  // Unlike clip_range, this refuses a range that only partly fits, so nothing is processed.
  if (start < 0 || count < 0 || int64_t{start} + count > s->length) return ERROR_OUT_OF_BOUNDS;
  return 0;
}

int32_t get_array_bytes(Heap* heap, Value array, int32_t start, int32_t count, uint8_t* out) {
  ObjectSlot* s = array_slot(heap, array);
  if (!s) return ERROR_INVALID_ARRAY_ACCESS;
  if (int32_t rc = inner_range(s, start, count)) return rc;
  bool shared = slot_is_shared(s);
  // Everything is checked before the first byte is written, so out is untouched on failure. Flags
  // are not consulted for shared arrays, whose elements are plain numbers.
  for (int32_t i = start; i < start + count; i++) {
    uint32_t p = load_payload(s, i);
    if ((!shared && get_bit(s->bitmap, static_cast<uint32_t>(i))) || p > 255) return ERROR_INVALID_BYTE_ARRAY;
  }
  for (int32_t i = start; i < start + count; i++) out[i - start] = static_cast<uint8_t>(load_payload(s, i));
  return 0;
}

static void clear_flags(ObjectSlot* s, int32_t start, int32_t count) {
  for (int32_t i = start; i < start + count; i++) put_bit(s->bitmap, static_cast<uint32_t>(i), false);
}

int32_t set_array_bytes(Heap* heap, Value array, int32_t start, int32_t count, const uint8_t* bytes) {
  ObjectSlot* s;
  if (int32_t rc = writable_array(heap, array, &s)) return rc;
  if (int32_t rc = inner_range(s, start, count)) return rc;
  // A byte fits every element width, so no widening is needed and shared arrays can be written
  // too.
  for (int32_t i = 0; i < count; i++) store_payload(s, start + i, bytes[i]);
  if (!slot_is_shared(s)) clear_flags(s, start, count);
  return 0;
}

// ---- Direct buffers -------------------------------------------------------------------------------
// Copies elements of `s` into `buffer` at `width`; -2 / -3 when an element does not fit.
static int32_t fill_buffer(const ObjectSlot* s, int32_t start, int32_t count, int32_t width, void* buffer) {
  // Only payloads are copied, so a reference arrives as its bare number. On failure the buffer may
  // be partly filled, and the caller discards it.
  for (int32_t i = 0; i < count; i++) {
    uint32_t p = load_payload(s, start + i);
    if (width == 1) {
      if (p > 0xFF) return ERROR_INVALID_BYTE_ARRAY;
      static_cast<uint8_t*>(buffer)[i] = static_cast<uint8_t>(p);
    } else if (width == 2) {
      if (p > 0xFFFF) return ERROR_INVALID_SHORT_ARRAY;
      static_cast<uint16_t*>(buffer)[i] = static_cast<uint16_t>(p);
    } else {
      static_cast<uint32_t*>(buffer)[i] = p;
    }
  }
  return 0;
}

int32_t acquire_array_buffer(Heap* heap, Value array, int32_t start, int32_t count, int32_t width, bool fill,
                             void** out) {
  *out = nullptr;
  ObjectSlot* s = array_slot(heap, array);
  if (!s) return ERROR_INVALID_ARRAY_ACCESS;
  if (int32_t rc = inner_range(s, start, count)) return rc;
  if (width != 1 && width != 2 && width != 4) return ERROR_INVALID_ARRAY_ACCESS;
  // The root keeps the array alive while host code works on the buffer.
  if (!push_temporary_root(heap, array.payload)) return ERROR_OUT_OF_MEMORY;
  int32_t own_width = width_of_code(s->code);
  // With matching widths the host gets the shared memory itself, so its writes take effect
  // immediately and without a write-back.
  if (slot_is_shared(s) && own_width == width) {
    *out = static_cast<uint8_t*>(s->data) + static_cast<size_t>(start) * static_cast<size_t>(width);
    return 0;
  }
  // The array is widened up front to the buffer's width, so the write-back can be a plain memcpy.
  // Shared memory cannot move, so a narrower shared array is refused.
  if (fill && own_width < width) {
    if (slot_is_shared(s)) return ERROR_INVALID_SHARED_ARRAY;
    if (int32_t rc = widen_array_to(heap, s, code_of_width(width))) return rc;
  }
  int64_t bytes = storage_bytes(count, width);
  // At least one byte is requested, so that an empty range still gets a non-null buffer and null
  // can mean failure.
  void* buffer = bytes < 0 ? nullptr : heap_malloc(std::max<size_t>(1, static_cast<size_t>(bytes)));
  if (!buffer) return ERROR_OUT_OF_MEMORY;
  if (fill) {
    if (int32_t rc = fill_buffer(s, start, count, width, buffer)) {
      free(buffer);
      return rc;
    }
  }
  *out = buffer;
  return 0;
}

static bool is_direct_pointer(const ObjectSlot* s, int32_t width, const void* buffer) {
  if (!slot_is_shared(s) || width_of_code(s->code) != width) return false;
  const uint8_t* base = static_cast<const uint8_t*>(s->data);
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  // The end address is included because an empty range starting at the array's end yields exactly
  // that pointer.
  return p >= base && p <= base + static_cast<size_t>(s->capacity) * static_cast<size_t>(width);
}

int32_t release_array_buffer(Heap* heap, Value array, int32_t start, int32_t count, void* buffer, int32_t width,
                             bool write_back) {
  ObjectSlot* s = array_slot(heap, array);
  // A direct pointer belongs to the shared memory and must not be freed. Any other buffer is freed
  // below, even when the write-back fails or the array no longer exists.
  if (s && is_direct_pointer(s, width, buffer)) return 0;
  int32_t rc = 0;
  if (write_back) {
    if (!s) {
      rc = ERROR_INVALID_ARRAY_ACCESS;
    } else if ((rc = inner_range(s, start, count)) == 0 && (width == 1 || width == 2 || width == 4)) {
      if (width_of_code(s->code) == width) {
        memcpy(static_cast<uint8_t*>(s->data) + static_cast<size_t>(start) * static_cast<size_t>(width), buffer,
               static_cast<size_t>(count) * static_cast<size_t>(width));
      } else {
        // With differing widths each value is widened for separately: a 300 from a four-byte
        // buffer widens a one-byte array midway, and the loop continues at the new width. A
        // failure stops here with the earlier elements already written.
        for (int32_t i = 0; i < count && rc == 0; i++) {
          uint32_t p = width == 1   ? static_cast<uint8_t*>(buffer)[i]
                       : width == 2 ? static_cast<uint16_t*>(buffer)[i]
                                    : static_cast<uint32_t*>(buffer)[i];
          rc = widen_array(heap, s, p);
          if (rc == 0) store_payload(s, start + i, p);
        }
      }
      // The buffer carried plain numbers, so flags left from former references are cleared, or
      // those numbers would be read as references.
      if (!slot_is_shared(s)) clear_flags(s, start, count);
    }
  }
  free(buffer);
  return rc;
}

}  // namespace zel

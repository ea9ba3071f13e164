// The dispatch loop: one function that fetches the entry of the code position in the threaded form
// (threaded.h), jumps through its table of handlers (computed goto where the compiler has it, a
// switch otherwise) and works on the heap's value stack. The loop caches
// the stack's payloads, height and capacity and the code buffer's address, and keeps the stack's
// flags one byte per slot; `sync` writes the height back and packs the flag bytes into the stack's
// bitmap before anything that can look at the stack or allocate, `reload` refreshes the cache after
// anything that can move it (allocation, natives, growth, errors).
//
// Frames have no frame pointer: a call's reserved slot holds the return marker while the callee runs
// and its result afterwards; parameters and locals follow it. Errors unwind to the innermost handler
// pair (resume position, height), pushed by two-result calls and by native entries.
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/heap/hash_table.h"
#include "runtime/interpreter/bytecode.h"
#include "runtime/interpreter/extended.h"
#include "runtime/interpreter/interpreter_internal.h"
#include "runtime/interpreter/threaded.h"

// Computed goto where the compiler has it; ZEL_SWITCH_DISPATCH forces the switch (built in CI so
// that it stays right for compilers without it).
#if defined(__GNUC__) && !defined(ZEL_SWITCH_DISPATCH)
#pragma GCC diagnostic ignored "-Wpedantic"  // labels as values
#define ZEL_COMPUTED_GOTO 1
#endif

namespace zel {

namespace {

// Combined with a code position to form the return marker in a call's reserved slot; op_return
// masks the bit off to get the position back. Position 0 under this bit means the frame was
// entered from outside the loop, so op_return leaves execute there instead of jumping.
constexpr uint32_t MARKER = FRAME_MARKER_BIT;

// The helpers' view of the loop state. execute works on local copies of these fields, so a helper
// that takes Registers sees the current height only after SAVE, and its effects reach the loop
// only after LOAD.
struct Registers {
  Heap* heap;
  const uint8_t* code;
  uint32_t* payload;
  uint8_t* flags;  // one byte per slot: heap->stack_flags
  // Number of slots in use: the top value is at height - 1 and the next push goes to height.
  int32_t height;
  // Cut off at MAX_STACK_CAPACITY by reload, so it can be smaller than the capacity of the array
  // behind the stack.
  int32_t capacity;
};

inline ObjectSlot* stack_slot(Heap* heap) { return &heap->slots[VALUE_STACK_INDEX]; }

// The reference flags of 32 slots from their bytes (each 0 or 1).
inline uint32_t pack_flag_bytes(const uint8_t* bytes) {
#if defined(__SSE2__)
  // Shifting by 7 moves bit 0 of each byte to that byte's bit 7, which movemask then collects.
  // This holds only for bytes of 0 or 1; a larger value would lose its bit or spill into the
  // neighbour. Bytes 1, 0, 1, 1 followed by zeros give the word 13.
  __m128i low = _mm_slli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)), 7);
  __m128i high = _mm_slli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16)), 7);
  return static_cast<uint32_t>(_mm_movemask_epi8(low)) | static_cast<uint32_t>(_mm_movemask_epi8(high)) << 16;
#else
  uint32_t word = 0;
  for (int32_t i = 0; i < 32; i++) word |= uint32_t{bytes[i]} << i;
  return word;
#endif
}

// Writes the flag bytes of the slots below `height` into the stack's bitmap; the bits above stay.
void pack_stack_flags(Heap* heap, int32_t height) {
  uint32_t* bitmap = stack_slot(heap)->bitmap;
  const uint8_t* bytes = heap->stack_flags;
  // For height 70 this gives two whole words and a rest of 6 slots, whose mask `above` is ~0u <<
  // 6. The rest is packed from a full group of 32 bytes as well, so the flag buffer must be
  // readable up to the next multiple of 32.
  int32_t full = height >> 5;
  for (int32_t w = 0; w < full; w++) bitmap[w] = pack_flag_bytes(bytes + 32 * w);
  // When the height is a multiple of 32 there is no partial word, and touching bitmap[full] could
  // reach past the end of the bitmap.
  if (height & 31) {
    uint32_t above = ~0u << (height & 31);
    bitmap[full] = (bitmap[full] & above) | (pack_flag_bytes(bytes + 32 * full) & ~above);
  }
  // From here on bytes and bitmap agree below this height, which lets unpack_stack_flags start
  // there instead of at slot 0.
  heap->stack_flags_valid = height;
}

// Brings the flag bytes of the slots below `height` up to date from the bitmap.
void unpack_stack_flags(Heap* heap, int32_t height) {
  const uint32_t* bitmap = stack_slot(heap)->bitmap;
  // Starts at stack_flags_valid because the bytes below it already match the bitmap: with 10 valid
  // and height 13 only bits 10 to 12 are read. Code that changes the bitmap below that mark
  // without the bytes would go unnoticed here. If the stack has shrunk, the loop does nothing and
  // the mark drops to the new height.
  for (int32_t i = heap->stack_flags_valid; i < height; i++) heap->stack_flags[i] = (bitmap[i >> 5] >> (i & 31)) & 1;
  heap->stack_flags_valid = height;
}

// Works from r.height, so code in the loop has to SAVE its local height first; otherwise an
// outdated height reaches the stack object.
inline void sync(Registers& r) {
  stack_slot(r.heap)->length = r.height;
  pack_stack_flags(r.heap, r.height);
}

// Takes the height from the stack object's length, not from r. A height changed in r since the
// last sync is lost here, so helpers sync before the call that makes the reload necessary and set
// their final height after it.
inline void reload(Registers& r) {
  ObjectSlot* s = stack_slot(r.heap);
  r.payload = static_cast<uint32_t*>(s->data);
  r.flags = r.heap->stack_flags;
  r.height = s->length;
  r.capacity = s->capacity < MAX_STACK_CAPACITY ? s->capacity : MAX_STACK_CAPACITY;
  r.code = r.heap->code;
}

inline uint32_t flag_of(const Registers& r, int32_t i) { return r.flags[i]; }
inline Value value_at(const Registers& r, int32_t i) { return Value{r.payload[i], flag_of(r, i)}; }
// Reduces the flag to 0 or 1, as pack_flag_bytes needs. The loop's PUT_FLAG stores the flag as it
// comes and relies on it being 0 or 1 already.
inline void put(Registers& r, int32_t i, Value v) {
  r.payload[i] = v.payload;
  r.flags[i] = v.flag != 0;
}
// Floats live as raw bits in the integer payloads; memcpy moves them without breaking the aliasing
// rules.
inline void store_float(uint32_t* payload, intptr_t i, float f) { memcpy(&payload[i], &f, 4); }
inline float load_float(const uint32_t* payload, intptr_t i) {
  float f;
  memcpy(&f, &payload[i], 4);
  return f;
}

// Doubles the value stack up to its limit; false when it may not grow.
bool grow_stack(Registers& r) {
  if (r.capacity >= MAX_STACK_CAPACITY) return false;
  // The stack is itself a heap array, so its length and bitmap must be current before the array
  // code resizes it.
  sync(r);
  Value stack = make_ref(VALUE_STACK_INDEX);
  int32_t height = r.height;
  // Asking for one slot more than the capacity forces the buffer to grow, but also sets the
  // array's length to that size. The real height therefore has to be written back before reload,
  // which would otherwise take capacity + 1 as the height.
  if (set_array_length(r.heap, stack, r.capacity + 1) != 0) return false;
  stack_slot(r.heap)->length = height;
  reload(r);
  return true;
}

}  // namespace

bool push_handler(Heap* heap, int32_t resume, int32_t height) {
  // Count and capacity are in pairs while the buffer holds single integers, hence the doubled
  // indexes: the pair with number 3 is at 6 and 7. If growth fails, the existing handlers stay as
  // they are and the caller gets false.
  if (heap->handler_count == heap->handler_capacity) {
    void* grown = heap->handlers;  // pairs (resume position, stack height)
    if (grow_buffer(&grown, &heap->handler_capacity, int64_t{heap->handler_count} + 1, 2 * sizeof(int32_t),
                    LIST_GROWTH) != 0)
      return false;
    heap->handlers = static_cast<int32_t*>(grown);
  }
  heap->handlers[2 * heap->handler_count] = resume;
  heap->handlers[2 * heap->handler_count + 1] = height;
  heap->handler_count++;
  return true;
}

namespace {

// What execute does after an unwinding: go on at the resume position, return 1 to its caller
// because the handler's resume position was 0, or return 0 because no handler was left, the stack
// could not grow or no error value could be made.
enum Unwound { UNWOUND_CONTINUE, UNWOUND_RETURN, UNWOUND_FAIL };

// Delivers (first, second) to the innermost handler pair: stored at its height, the frames above it
// dropped. *resume receives where to go on.
Unwound unwind(Registers& r, Value first, Value second, int32_t* resume) {
  Heap* heap = r.heap;
  if (heap->handler_count == 0) return UNWOUND_FAIL;
  // The pair is removed before the values are delivered, so an error raised later at the resume
  // position goes to the next outer handler.
  heap->handler_count--;
  int32_t q = heap->handlers[2 * heap->handler_count];
  int32_t g = heap->handlers[2 * heap->handler_count + 1];
  // The two values need slots g and g + 1: with g = 10 the height ends at 12. The handler's height
  // may be at the very end of the capacity, and as growing can move the payloads, `put` must come
  // after this loop.
  while (g + 2 > r.capacity)
    if (!grow_stack(r)) return UNWOUND_FAIL;
  put(r, g, first);
  put(r, g + 1, second);
  r.height = g + 2;
  *resume = q;
  return q == 0 ? UNWOUND_RETURN : UNWOUND_CONTINUE;
}

// Makes the error value of `message` with the failing position first and unwinds with (0, error).
Unwound raise(Registers& r, const char* message, int32_t position, int32_t* resume) {
  // Reached with null when an error code has no text; there is nothing to build an error value
  // from, so the run fails even if a handler exists.
  if (!message) return UNWOUND_FAIL;
  // create_error_at allocates and is given the height, so the stack object has to show the frames
  // as they are at the point of failure.
  sync(r);
  Value error = create_error_at(r.heap, message, position, r.height);
  reload(r);
  // An error value is a reference, so a clear flag means that it could not be made.
  if (!error.flag) return UNWOUND_FAIL;
  return unwind(r, make_int(0), error, resume);
}

// ---- Data instructions that need the heap -----------------------------------------------------------
// create_array over the n values below the count on top.
bool create_array_from_stack(Registers& r) {
  // The stack holds the n values with the count above them. With height 5 and n = 3 the count is
  // in slot 4 and the values in 1 to 3, so base is 1 and the result replaces slot 1. For n <= 0
  // the count's own slot becomes the result and the array is empty.
  int32_t n = static_cast<int32_t>(r.payload[r.height - 1]);
  int32_t base = n > 0 ? r.height - 1 - n : r.height - 1;
  // The largest payload, compared as unsigned, decides the element code, so the new array can take
  // each value without being widened. A negative integer counts as a very large payload here.
  uint32_t largest = 0;
  for (int32_t i = 0; i < n; i++) largest = r.payload[base + i] > largest ? r.payload[base + i] : largest;
  // The values stay on the stack, below the synced height, while the allocation runs; they are
  // read again through r afterwards because the payloads may have moved. On failure the stack is
  // left as it was.
  sync(r);
  uint32_t index = allocate_object(r.heap, code_for_payload(largest), n > 0 ? n : 0);
  reload(r);
  if (!index) return false;
  ObjectSlot* a = &r.heap->slots[index];
  // Clears whole bitmap words, so the bits beyond the last element are zero too and not left over
  // from earlier use of the memory.
  if (n > 0) memset(a->bitmap, 0, 4ull * bitmap_words(n));
  for (int32_t i = 0; i < n; i++) {
    store_payload(a, i, r.payload[base + i]);
    put_bit(a->bitmap, static_cast<uint32_t>(i), flag_of(r, base + i));
  }
  a->length = n > 0 ? n : 0;
  put(r, base, make_ref(index));
  r.height = base + 1;
  return true;
}

// create_hash over the n pairs below the count; 0 or an error code (-7 when the hash cannot be made).
int32_t create_hash_from_stack(Registers& r) {
  int32_t n = static_cast<int32_t>(r.payload[r.height - 1]);
  // Each pair takes two slots: with height 8 and n = 3 the count is in slot 7, the pairs fill 1 to
  // 6 and base is 1.
  int32_t base = n > 0 ? r.height - 1 - 2 * n : r.height - 1;
  sync(r);
  uint32_t index = make_hash_object(r.heap);
  reload(r);
  if (!index) return ERROR_OUT_OF_MEMORY;
  Value hash = make_ref(index);
  for (int32_t i = 0; i < n; i++) {
    int32_t rc = set_hash_value(r.heap, hash, value_at(r, base + 2 * i), value_at(r, base + 2 * i + 1));
    // Storing a pair can allocate and move the stack, so the cache is refreshed before the next
    // pair is read. When a pair is refused, count and pairs are still on the stack and the error
    // code goes to the caller to raise.
    reload(r);
    if (rc) return rc;
  }
  put(r, base, hash);
  r.height = base + 1;
  return 0;
}

// string_concat: 0, an error code, or 1 when the new string cannot be made (the run fails).
int32_t concatenate(Registers& r) {
  int32_t n = static_cast<int32_t>(r.payload[r.height - 1]);
  int32_t base = n > 0 ? r.height - 1 - n : r.height - 1;
  sync(r);
  // The text is collected outside the heap and becomes a string object in one step at the end, so
  // a failing part leaves no half-built string and the operands are still in place.
  TextBuffer text{};
  int32_t rc = 0;
  for (int32_t i = 0; i < n && rc == 0; i++) {
    Value part = value_at(r, base + i);
    // Starts as null so that the free below is valid even if the conversion fails before it sets a
    // piece. Each piece is released in its own round, whether or not it was appended.
    char* piece = nullptr;
    int32_t length = 0;
    // Strings contribute their own text; other values go through value_to_string. Both can fail
    // with an error code, which ends the loop and skips the append.
    rc = is_string(r.heap, part) ? get_string_utf8(r.heap, part, 0, -1, &piece, &length)
                                 : value_to_string(r.heap, part, false, &piece, &length);
    if (rc == 0) rc = append_bytes(&text, piece, length);
    free(piece);
    reload(r);
  }
  if (rc) {
    free_text_buffer(&text);
    return rc;
  }
  uint32_t index = make_string_object(r.heap, text.text ? text.text : "", static_cast<int32_t>(text.length));
  free_text_buffer(&text);
  reload(r);
  // 1 is kept apart from the error codes: op_string_concat turns those into a raised error but
  // ends the run with 0 for this one.
  if (!index) return 1;
  put(r, base, make_ref(index));
  r.height = base + 1;
  return 0;
}

// The entry of the switch table at word index w for the value v: the last key <= v decides.
int32_t switch_target(const uint8_t* code, uint32_t w, int32_t v) {
  // Keys must be in ascending order. A positive target matches its key exactly, a negative one
  // opens a range and a zero closes it. With 1 -> 40, 5 -> -90, 9 -> 0: the value 1 goes to 40, 2
  // to the default, 5 to 8 to 90, 9 to 90 through the entry before it, and 10 to the default.
  SwitchTable t = switch_table(code, w);
  int32_t low = 0, high = t.count - 1, found = -1;
  while (low <= high) {
    int32_t mid = (low + high) / 2;
    if (t.value(mid) <= v) {
      found = mid;
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  // No key is <= v; this also covers an empty table, where high starts at -1 and the loop does not
  // run.
  if (found < 0) return t.default_target;
  int32_t target = t.target(found);
  if (target > 0) return t.value(found) == v ? target : t.default_target;
  if (target < 0) return -target;
  return t.value(found) == v && found > 0 ? -t.target(found - 1) : t.default_target;
}

// The operators as the fused handlers apply them, each giving what its instruction gives; false
// where the instruction raises.
inline bool apply_add(int32_t a, int32_t b, int32_t* r) { return !__builtin_add_overflow(a, b, r); }
// On overflow the builtin still writes the wrapped result, so a caller must look at the returned
// bool before using it.
inline bool apply_sub(int32_t a, int32_t b, int32_t* r) { return !__builtin_sub_overflow(a, b, r); }
inline bool apply_mul(int32_t a, int32_t b, int32_t* r) { return !__builtin_mul_overflow(a, b, r); }
// For operators that cannot raise. They return true so that the fused handlers can treat them in
// the same form as the checked ones.
#define ZEL_TOTAL_OPERATOR(name, expression)                   \
  inline bool apply_##name(int32_t a, int32_t b, int32_t* r) { \
    *r = (expression);                                         \
    return true;                                               \
  }
// The wrapping operators compute in unsigned, where overflow is defined, and shift counts use
// their low five bits, so a shift by 33 shifts by 1.
ZEL_TOTAL_OPERATOR(add_mod, static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)))
ZEL_TOTAL_OPERATOR(sub_mod, static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)))
ZEL_TOTAL_OPERATOR(mul_mod, static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)))
ZEL_TOTAL_OPERATOR(shl, static_cast<int32_t>(static_cast<uint32_t>(a) << (b & 31)))
ZEL_TOTAL_OPERATOR(shr, a >> (b & 31))
ZEL_TOTAL_OPERATOR(ushr, static_cast<int32_t>(static_cast<uint32_t>(a) >> (b & 31)))
ZEL_TOTAL_OPERATOR(bit_and, a& b)
ZEL_TOTAL_OPERATOR(bit_or, a | b)
ZEL_TOTAL_OPERATOR(bit_xor, a ^ b)
ZEL_TOTAL_OPERATOR(lt, a < b)
ZEL_TOTAL_OPERATOR(le, a <= b)
ZEL_TOTAL_OPERATOR(gt, a > b)
ZEL_TOTAL_OPERATOR(ge, a >= b)
ZEL_TOTAL_OPERATOR(eq, a == b)
ZEL_TOTAL_OPERATOR(ne, a != b)
#undef ZEL_TOTAL_OPERATOR
inline bool apply_div(int32_t a, int32_t b, int32_t* r) {
  // The quotient of INT32_MIN and -1 does not fit in 32 bits, and C++ leaves it undefined like a
  // division by zero. Returning false sends the fused handler back to op_div, which raises the
  // matching message.
  if (b == 0 || (a == INT32_MIN && b == -1)) return false;
  *r = a / b;
  return true;
}
inline bool apply_rem(int32_t a, int32_t b, int32_t* r) {
  if (b == 0 || (a == INT32_MIN && b == -1)) return false;
  *r = a % b;
  return true;
}
inline float apply_float_add(float a, float b) { return a + b; }
inline float apply_float_sub(float a, float b) { return a - b; }
inline float apply_float_mul(float a, float b) { return a * b; }
inline float apply_float_div(float a, float b) { return a / b; }
// Constants in a ThreadedOp are kept as integers; for float operators the operand holds the
// float's bit pattern.
inline float float_of_bits(int32_t bits) {
  float f;
  memcpy(&f, &bits, 4);
  return f;
}

// Code loaded other than by the compiler (the natives' bytes) gets its entries before a run.
bool prepare_entries(Heap* heap) {
  // When the lengths differ, translation goes on from the first position without an entry. False
  // means that entries could not be made, which execute reports as out of memory.
  return heap->threaded_length == heap->code_length || translate_code(heap, heap->threaded_length, true);
}

bool values_equal_for_eq(Heap* heap, Value a, Value b) {
  // Identical payload and flag settle the question without a look at the heap, so a NaN equals
  // another NaN with the same bits here, unlike in op_float_eq. Unequal integers and values with
  // different flags are settled next; what remains is two flagged values, compared by content down
  // to NESTING_LIMIT.
  if (a.payload == b.payload && a.flag == b.flag) return true;
  if (a.flag != b.flag || !a.flag) return false;
  return values_equal(heap, a, b, NESTING_LIMIT);
}

}  // namespace

// ---- The loop -------------------------------------------------------------------------------------
int32_t execute(Heap* heap, int32_t start) {
  // The loop works on locals (kept in registers); `r` mirrors them for the helpers, which the
  // CALL_HELPER macro brackets with a save and a load.
  Registers r{heap, nullptr, nullptr, nullptr, 0, 0};
  reload(r);
  // Values may have been pushed since the last run through the stack object alone, which leaves
  // their flags in the bitmap but not in the bytes the loop reads.
  unpack_stack_flags(heap, r.height);
  const uint8_t* code = r.code;
  uint32_t* P = r.payload;
  uint8_t* F = r.flags;
  intptr_t h = r.height;
  intptr_t cap = r.capacity;
  const uint8_t* pc = code + start;
  int32_t resume = 0;
  // Arguments for natives of up to 16 parameters. Being local to this call of execute, the array
  // is not disturbed when a native starts another run.
  Value native_args[16];
  const char* message = nullptr;
  // The entry of code position p is at bias + 8p: one scaled load per dispatch, however the code
  // buffer and the entries move (LOAD recomputes it after anything that can move them).
  uintptr_t bias = 0;
  // The address computation below multiplies positions by 8, so the entry size has to stay at
  // exactly that.
  static_assert(sizeof(ThreadedOp) == 8);
// Folds two bases into one: threaded + 8 * (p - code) equals (threaded - 8 * code) + 8 * p. With
// code at 1000 and threaded at 5000, position 1003 gives 5000 - 8000 + 8024 = 5024, the fourth
// entry. The intermediate value may wrap, which unsigned arithmetic undoes.
#define THREADED_BIAS() (reinterpret_cast<uintptr_t>(heap->threaded) - 8 * reinterpret_cast<uintptr_t>(code))
#define ENTRY(p) (*reinterpret_cast<const ThreadedOp*>(bias + 8 * reinterpret_cast<uintptr_t>(p)))

// The height is the one field that handlers change in the locals; code, payloads, flags and
// capacity change through r, so they need no writing back.
#define SAVE() (r.height = static_cast<int32_t>(h))
// bias comes last because THREADED_BIAS uses the `code` set at the start. pc is not updated: a
// handler whose helper may move the code buffer must keep its position as an offset, as
// op_call_native does.
#define LOAD() (code = r.code, P = r.payload, F = r.flags, h = r.height, cap = r.capacity, bias = THREADED_BIAS())
// Runs a helper that works on `r`: the locals go in before and come back after.
#define CALL_HELPER(expression) (SAVE(), (expression), LOAD())
// While a handler runs, pc is already past the opcode, so directly after dispatch this is the
// opcode's position plus one.
#define POSITION() static_cast<int32_t>(pc - code)
#define TOP (h - 1)
#define FLAG(i) static_cast<uint32_t>(F[i])
#define PUT_FLAG(i, on) (F[i] = static_cast<uint8_t>(on))
#define CLEAR_FLAG(i) (F[i] = 0)
#define SET_FLAG(i) (F[i] = 1)
// Both indexes are evaluated once, before anything is written, so they may contain side effects or
// depend on the slot being replaced.
#define COPY(to, from)          \
  do {                          \
    intptr_t from_ = (from);    \
    intptr_t to_ = (to);        \
    P[to_] = P[from_];          \
    PUT_FLAG(to_, FLAG(from_)); \
  } while (0)
// The index is evaluated once and before the value. That permits PUT_INT(h++, ...), but a value
// expression that uses h next to it would see the raised height.
#define PUT_INT(i, v)                 \
  do {                                \
    intptr_t i_ = (i);                \
    P[i_] = static_cast<uint32_t>(v); \
    CLEAR_FLAG(i_);                   \
  } while (0)
#define PUT_VALUE(i, v)    \
  do {                     \
    intptr_t i_ = (i);     \
    Value v_ = (v);        \
    P[i_] = v_.payload;    \
    PUT_FLAG(i_, v_.flag); \
  } while (0)
#define VALUE_AT(i) (Value{P[(i)], FLAG(i)})
#define FLOAT_AT(i) load_float(P, (i))
// Float results have subnormals flushed before they are stored, and they carry a set flag just as
// references do.
#define PUT_FLOAT(i, f)                     \
  do {                                      \
    intptr_t i_ = (i);                      \
    store_float(P, i_, flush_subnormal(f)); \
    SET_FLAG(i_);                           \
  } while (0)
// Must come before the handler forms addresses into the stack, since growth can move P and F. If
// the stack is at its limit the run ends with 0 and no error value is raised.
#define PUSH_CHECK()                       \
  do {                                     \
    if (h == cap) {                        \
      bool grown_;                         \
      CALL_HELPER(grown_ = grow_stack(r)); \
      if (!grown_) return 0;               \
    }                                      \
  } while (0)
// Keeps pc where it is, and raise_message takes the reported position from it.
#define RAISE(text)     \
  do {                  \
    message = (text);   \
    goto raise_message; \
  } while (0)
// Goes on after an unwinding: at the handler's resume position, back to the native caller, or out.
#define AFTER_UNWIND(unwound)         \
  do {                                \
    Unwound u_;                       \
    CALL_HELPER(u_ = (unwound));      \
    if (u_ == UNWOUND_FAIL) return 0; \
    if (u_ == UNWOUND_RETURN) {       \
      sync(r);                        \
      return 1;                       \
    }                                 \
    pc = code + resume;               \
    DISPATCH();                       \
  } while (0)

  // Both dispatch forms come from the opcode list: opcode ONE runs op_<handler>, member k of a
  // family runs op_<handler>_<k>.
#ifdef ZEL_COMPUTED_GOTO
#define LABEL_ONE(NAME, handler, op, mnemonic, length) &&op_##handler,
#define LABEL_MEMBER(NAME, handler, k) &&op_##handler##_##k,
#define LABEL_FAMILY(NAME, handler, first, count, mnemonic, length, EACH) EACH(LABEL_MEMBER, NAME, handler)
#define LABEL_FUSED(kind, op) &&op_##kind##_##op,
  // Indexed directly by the entry's tag, so the two lists must yield their labels in the order of
  // the tag values, opcodes first and fused tags after them, and each tag must be below
  // THREADED_TAG_COUNT.
  static const void* const table[THREADED_TAG_COUNT] = {ZEL_OPCODES(LABEL_ONE, LABEL_FAMILY)
                                                            ZEL_FUSED_OPS(LABEL_FUSED)};
#undef LABEL_ONE
#undef LABEL_MEMBER
#undef LABEL_FAMILY
#undef LABEL_FUSED
// Takes the tag from the entry, which may name a fused handler, not from the opcode byte. pc is
// advanced by one byte whatever the sequence's length; each handler skips its own operands.
#define DISPATCH()                   \
  do {                               \
    uint32_t tag_ = ENTRY(pc++).tag; \
    goto* table[tag_];               \
  } while (0)
// Runs the instruction at the entry's position by its opcode's own handler (pc is just past the
// opcode byte, as that handler expects).
#define FALL_BACK() goto* table[pc[-1]]
  if (!prepare_entries(heap)) RAISE("out of memory");
  bias = THREADED_BIAS();
  DISPATCH();
#else
// clang-format off
#define CASE_ONE(NAME, handler, op, mnemonic, length) \
  case op: goto op_##handler;
#define CASE_MEMBER(NAME, handler, k) \
  case OP_##NAME + k: goto op_##handler##_##k;
// clang-format on
#define CASE_FAMILY(NAME, handler, first, count, mnemonic, length, EACH) EACH(CASE_MEMBER, NAME, handler)
// clang-format off
#define CASE_FUSED(kind, op) \
  case FUSED_##kind##_##op: goto op_##kind##_##op;
// clang-format on
#define DISPATCH() goto dispatch
// Takes the tag from the opcode byte and enters behind the entry lookup. Going through `dispatch`
// would read the following instruction's entry instead.
#define FALL_BACK()    \
  do {                 \
    tag = pc[-1];      \
    goto dispatch_tag; \
  } while (0)
  uint32_t tag;
  if (!prepare_entries(heap)) RAISE("out of memory");
  bias = THREADED_BIAS();
dispatch:
  tag = ENTRY(pc++).tag;
dispatch_tag:
  // A tag without a handler ends the run with 0.
  switch (tag) {
    ZEL_OPCODES(CASE_ONE, CASE_FAMILY)
    ZEL_FUSED_OPS(CASE_FUSED)
    default: return 0;
  }
#undef CASE_ONE
#undef CASE_MEMBER
#undef CASE_FAMILY
#undef CASE_FUSED
#endif
#define CASE(label) \
  label:

  // ---- Stack and locals ---------------------------------------------------------------------------
  CASE(op_pop) {
    h--;
    DISPATCH();
  }
  CASE(op_popn) {
    // The count on top goes as well: with 3 on top, height 10 becomes 6.
    h -= static_cast<int32_t>(P[TOP]) + 1;
    DISPATCH();
  }
  CASE(op_loadn) {
    // The offset is relative to the height that still includes the offset itself, so -2 means the
    // value just below it. The loaded value replaces the offset, so nothing is pushed and no
    // growth check is needed.
    intptr_t from = h + static_cast<int32_t>(P[TOP]);
    COPY(TOP, from);
    DISPATCH();
  }
  CASE(op_storen) {
    // Value and offset are both still counted: at height 10 an offset of -5 writes slot 5, and the
    // height then becomes 8.
    intptr_t to = h + static_cast<int32_t>(P[TOP]);
    COPY(to, h - 2);
    h -= 2;
    DISPATCH();
  }
  // Loads and stores are the most frequent instructions by far. Each of their 64 offsets has a
  // handler of its own: the offset is a constant, and with computed goto each handler's dispatch
  // jump is predicted on its own.
#define LOAD_AT(offset)     \
  do {                      \
    PUSH_CHECK();           \
    P[h] = P[h + (offset)]; \
    F[h] = F[h + (offset)]; \
    h++;                    \
    DISPATCH();             \
  } while (0)
// The offset counts from the height before the pop, hence the + 1 after h--. At height 10, offset
// -2 copies slot 9 to slot 8, and offset -1 copies the value onto itself and so just drops it.
#define STORE_AT(offset)        \
  do {                          \
    h--;                        \
    P[h + 1 + (offset)] = P[h]; \
    F[h + 1 + (offset)] = F[h]; \
    DISPATCH();                 \
  } while (0)
// Member k stands for offset k - 64, so the family covers -64 to -1.
#define LOAD_HANDLER(NAME, handler, k) op_load_##k : LOAD_AT(k - 64);
#define STORE_HANDLER(NAME, handler, k) op_store_##k : STORE_AT(k - 64);
  ZEL_EACH_64(LOAD_HANDLER, LOAD, load)
  ZEL_EACH_64(STORE_HANDLER, STORE, store)
#undef LOAD_HANDLER
#undef STORE_HANDLER
  CASE(op_load_local) {
    // The operand indexes the globals array, not the current frame.
    int32_t i = read_i32(pc);
    pc += 4;
    PUSH_CHECK();
    ObjectSlot* globals = &heap->slots[GLOBALS_INDEX];
    PUT_VALUE(h, load_element(globals, i));
    h++;
    DISPATCH();
  }
  CASE(op_store_local) {
    int32_t i = read_i32(pc);
    pc += 4;
    ObjectSlot* globals = &heap->slots[GLOBALS_INDEX];
    // Unlike op_array_set, this neither checks the index nor widens the elements, so the globals
    // array must already have slot i and elements wide enough for the payload.
    store_payload(globals, i, P[TOP]);
    put_bit(globals->bitmap, static_cast<uint32_t>(i), FLAG(TOP));
    h--;
    DISPATCH();
  }

  // ---- Constants ----------------------------------------------------------------------------------
  // The small constants -1..32, 63 and 64 have a handler each, like loads.
#define CONSTANT_HANDLER(NAME, handler, k) \
  op_const_small_##k : {                   \
    PUSH_CHECK();                          \
    PUT_INT(h++, k - 1);                   \
    DISPATCH();                            \
  }
  ZEL_EACH_34(CONSTANT_HANDLER, CONST_SMALL, const_small)
#undef CONSTANT_HANDLER
  CASE(op_const_63) {
    PUSH_CHECK();
    PUT_INT(h++, 63);
    DISPATCH();
  }
  CASE(op_const_64) {
    PUSH_CHECK();
    PUT_INT(h++, 64);
    DISPATCH();
  }
  CASE(op_const_p8) {
    PUSH_CHECK();
    // Offset by one, as zero has a short form of its own: a byte of 9 means 10, and the range is 1
    // to 256.
    PUT_INT(h++, *pc++ + 1);
    DISPATCH();
  }
  CASE(op_const_n8) {
    PUSH_CHECK();
    // Mirrors op_const_p8 for negative numbers: a byte of 9 means -10, and the range is -1 to
    // -256.
    PUT_INT(h++, -1 - *pc++);
    DISPATCH();
  }
  CASE(op_const_p16) {
    PUSH_CHECK();
    PUT_INT(h++, static_cast<int32_t>(read_u16(pc)) + 1);
    pc += 2;
    DISPATCH();
  }
  CASE(op_const_n16) {
    PUSH_CHECK();
    PUT_INT(h++, -1 - static_cast<int32_t>(read_u16(pc)));
    pc += 2;
    DISPATCH();
  }
  CASE(op_const_i32) {
    PUSH_CHECK();
    PUT_INT(h++, read_i32(pc));
    pc += 4;
    DISPATCH();
  }
  CASE(op_const_f32) {
    PUSH_CHECK();
    // The operand is the float's bit pattern and is stored unchanged, with the flag set and no
    // flushing.
    PUT_VALUE(h++, (Value{read_u32(pc), 1}));
    pc += 4;
    DISPATCH();
  }
  CASE(op_const_string) {
    // Turns the integer on top into a reference to the object with that index; the index has to be
    // there already.
    SET_FLAG(TOP);
    DISPATCH();
  }

  // ---- Integer arithmetic -------------------------------------------------------------------------
#define BINARY_INT(name, expression)            \
  CASE(name) {                                  \
    int32_t a = static_cast<int32_t>(P[h - 2]); \
    int32_t b = static_cast<int32_t>(P[TOP]);   \
    (void)a;                                    \
    (void)b;                                    \
    PUT_INT(h - 2, (expression));               \
    h--;                                        \
    DISPATCH();                                 \
  }
// The builtins return true on overflow, the opposite of the apply_ functions. The error is raised
// before a slot is changed, and the unwinding then drops the operands.
#define CHECKED_INT(name, builtin)                         \
  CASE(name) {                                             \
    int32_t a = static_cast<int32_t>(P[h - 2]);            \
    int32_t b = static_cast<int32_t>(P[TOP]);              \
    int32_t result;                                        \
    if (builtin(a, b, &result)) RAISE("integer overflow"); \
    PUT_INT(h - 2, result);                                \
    h--;                                                   \
    DISPATCH();                                            \
  }
  CHECKED_INT(op_add, __builtin_add_overflow)
  CHECKED_INT(op_sub, __builtin_sub_overflow)
  CHECKED_INT(op_mul, __builtin_mul_overflow)
  BINARY_INT(op_add_mod, static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)))
  BINARY_INT(op_sub_mod, static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)))
  BINARY_INT(op_mul_mod, static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)))
  BINARY_INT(op_shl, static_cast<int32_t>(static_cast<uint32_t>(a) << (b & 31)))
  BINARY_INT(op_shr, a >> (b & 31))
  BINARY_INT(op_ushr, static_cast<int32_t>(static_cast<uint32_t>(a) >> (b & 31)))
  BINARY_INT(op_bit_and, a & b)
  BINARY_INT(op_bit_or, a | b)
  BINARY_INT(op_bit_xor, a ^ b)
#define COMPARE_INT(name, expression)           \
  CASE(name) {                                  \
    int32_t a = static_cast<int32_t>(P[h - 2]); \
    int32_t b = static_cast<int32_t>(P[TOP]);   \
    PUT_INT(h - 2, (expression));               \
    h--;                                        \
    DISPATCH();                                 \
  }
  COMPARE_INT(op_lt, a < b)
  COMPARE_INT(op_le, a <= b)
  COMPARE_INT(op_gt, a > b)
  COMPARE_INT(op_ge, a >= b)
  COMPARE_INT(op_eq, a == b)
  COMPARE_INT(op_ne, a != b)
  CASE(op_div) {
    int32_t a = static_cast<int32_t>(P[h - 2]), b = static_cast<int32_t>(P[TOP]);
    if (b == 0) RAISE("division by zero");
    // The true quotient would be 2^31, one more than an int32_t can hold.
    if (a == INT32_MIN && b == -1) RAISE("integer overflow");
    PUT_INT(h - 2, a / b);
    h--;
    DISPATCH();
  }
  CASE(op_rem) {
    int32_t a = static_cast<int32_t>(P[h - 2]), b = static_cast<int32_t>(P[TOP]);
    if (b == 0) RAISE("division by zero");
    // The remainder would be 0, but C++ leaves the expression undefined because the quotient
    // overflows, so it raises like op_div.
    if (a == INT32_MIN && b == -1) RAISE("integer overflow");
    PUT_INT(h - 2, a % b);
    h--;
    DISPATCH();
  }
  CASE(op_bitnot) {
    PUT_INT(TOP, static_cast<int32_t>(~P[TOP]));
    DISPATCH();
  }
  CASE(op_lognot) {
    PUT_INT(TOP, P[TOP] == 0);
    DISPATCH();
  }
  CASE(op_inc) {
    // The operand is a signed byte relative to the height; the variable is changed where it lies
    // and the height stays.
    intptr_t i = h + static_cast<int8_t>(*pc++);
    int32_t v = static_cast<int32_t>(P[i]);
    if (v == INT32_MAX) RAISE("integer overflow");
    PUT_INT(i, v + 1);
    DISPATCH();
  }
  CASE(op_dec) {
    intptr_t i = h + static_cast<int8_t>(*pc++);
    int32_t v = static_cast<int32_t>(P[i]);
    if (v == INT32_MIN) RAISE("integer overflow");
    PUT_INT(i, v - 1);
    DISPATCH();
  }
  CASE(op_eq_value) {
    bool equal = values_equal_for_eq(heap, VALUE_AT(h - 2), VALUE_AT(TOP));
    PUT_INT(h - 2, equal);
    h--;
    DISPATCH();
  }
  CASE(op_ne_value) {
    bool equal = values_equal_for_eq(heap, VALUE_AT(h - 2), VALUE_AT(TOP));
    PUT_INT(h - 2, !equal);
    h--;
    DISPATCH();
  }

  // ---- Float arithmetic ---------------------------------------------------------------------------
#define BINARY_FLOAT(name, expression) \
  CASE(name) {                         \
    float a = FLOAT_AT(h - 2);         \
    float b = FLOAT_AT(TOP);           \
    PUT_FLOAT(h - 2, (expression));    \
    h--;                               \
    DISPATCH();                        \
  }
// The result is an integer, so PUT_INT clears the flag that the float operand left in the slot.
// With a NaN operand op_float_ne gives 1 and the other comparisons give 0.
#define COMPARE_FLOAT(name, expression) \
  CASE(name) {                          \
    float a = FLOAT_AT(h - 2);          \
    float b = FLOAT_AT(TOP);            \
    PUT_INT(h - 2, (expression));       \
    h--;                                \
    DISPATCH();                         \
  }
  // None of these raises: a division by zero gives an infinity or a NaN, unlike op_div.
  BINARY_FLOAT(op_float_add, a + b)
  BINARY_FLOAT(op_float_sub, a - b)
  BINARY_FLOAT(op_float_mul, a * b)
  BINARY_FLOAT(op_float_div, a / b)
  COMPARE_FLOAT(op_float_lt, a < b)
  COMPARE_FLOAT(op_float_le, a <= b)
  COMPARE_FLOAT(op_float_gt, a > b)
  COMPARE_FLOAT(op_float_ge, a >= b)
  COMPARE_FLOAT(op_float_eq, a == b)
  COMPARE_FLOAT(op_float_ne, !(a == b))

  // ---- Jumps --------------------------------------------------------------------------------------
  // A short jump's member number is the high part of its distance.
#define BRANCH_HANDLER(NAME, handler, k) \
  op_branch_##k : {                      \
    int32_t d = (k << 8) + *pc++;        \
    if (P[--h] == 0) pc += d;            \
    DISPATCH();                          \
  }
#define JUMP_HANDLER(NAME, handler, k) \
  op_jump_##k : {                      \
    int32_t d = (k << 8) + *pc;        \
    pc += 1 + d;                       \
    DISPATCH();                        \
  }
  ZEL_EACH_8(BRANCH_HANDLER, BRANCH, branch)
  ZEL_EACH_8(JUMP_HANDLER, JUMP, jump)
#undef BRANCH_HANDLER
#undef JUMP_HANDLER
  CASE(op_branch_long) {
    // The distance counts from the byte after the operand and is added when the popped value is
    // zero; a non-zero value falls through.
    int32_t d = read_i32(pc);
    pc += 4;
    if (P[--h] == 0) pc += d;
    DISPATCH();
  }
  CASE(op_jump_long) {
    pc += 4 + read_i32(pc);
    DISPATCH();
  }
  CASE(op_loop_i8) {
    // The distance is subtracted from the address of the operand, not from the end of the
    // instruction: with the opcode at 50 and a byte of 21 at 51 the loop goes on at 30.
    pc -= *pc;
    DISPATCH();
  }
  CASE(op_loop_i16) {
    pc -= read_u16(pc);
    DISPATCH();
  }
  CASE(op_loop_i32) {
    pc -= read_i32(pc);
    DISPATCH();
  }
  CASE(op_switch) {
    // The operand is the word index of the table; the targets found there are positions from the
    // start of the code.
    uint32_t w = read_u32(pc);
    int32_t v = static_cast<int32_t>(P[--h]);
    pc = code + switch_target(r.code, w, v);
    DISPATCH();
  }

  // ---- Fused sequences -----------------------------------------------------------------------------
  // Each handler works from its entry at AT (pc is one past it) and ends at AT + length. Where an
  // instruction of the sequence would raise or grow the stack, it falls back before changing
  // anything. L and M are load offsets from the height before the sequence.
#define AT (pc - 1)
// Falling back runs just the first instruction of the sequence by its plain handler. The ones
// after it have entries of their own and are dispatched from there, so a condition must be tested
// before stack, height or pc change.
#define FALL_BACK_UNLESS(condition) \
  do {                              \
    if (!(condition)) FALL_BACK();  \
  } while (0)
#define INT_AT(i) static_cast<int32_t>(P[i])
// Ends a sequence whose last instruction is a short branch, taken when `result` is false.
#define END_WITH_BRANCH(result_, length_)               \
  do {                                                  \
    pc = AT + (length_);                                \
    if (!(result_)) pc += ((pc[-2] & 7) << 8) + pc[-1]; \
    DISPATCH();                                         \
  } while (0)
  // cmp; branch
#define BRANCH_IF(kind, cmp)                          \
  CASE(op_branch_if_##cmp) {                          \
    int32_t result;                                   \
    apply_##cmp(INT_AT(h - 2), INT_AT(TOP), &result); \
    h -= 2;                                           \
    END_WITH_BRANCH(result, 3);                       \
  }
  // load L; cmp; branch
#define LOCAL_BRANCH_IF(kind, cmp)                                  \
  CASE(op_local_branch_if_##cmp) {                                  \
    FALL_BACK_UNLESS(h < cap);                                      \
    int32_t result;                                                 \
    apply_##cmp(INT_AT(TOP), INT_AT(h + ENTRY(AT).local), &result); \
    h--;                                                            \
    END_WITH_BRANCH(result, 4);                                     \
  }
  // const K; cmp; branch
#define CONST_BRANCH_IF(kind, cmp)                \
  CASE(op_const_branch_if_##cmp) {                \
    FALL_BACK_UNLESS(h < cap);                    \
    ThreadedOp e = ENTRY(AT);                     \
    int32_t result;                               \
    apply_##cmp(INT_AT(TOP), e.operand, &result); \
    h--;                                          \
    END_WITH_BRANCH(result, e.length);            \
  }
  // load L; const K; cmp; branch
#define LOCAL_CONST_BRANCH_IF(kind, cmp)                  \
  CASE(op_local_const_branch_if_##cmp) {                  \
    FALL_BACK_UNLESS(cap - h >= 2);                       \
    ThreadedOp e = ENTRY(AT);                             \
    int32_t result;                                       \
    apply_##cmp(INT_AT(h + e.local), e.operand, &result); \
    END_WITH_BRANCH(result, e.length);                    \
  }
  // load L; load M; cmp; branch (M is taken from the height after the first load)
#define LOCAL_LOCAL_BRANCH_IF(kind, cmp)                                  \
  CASE(op_local_local_branch_if_##cmp) {                                  \
    FALL_BACK_UNLESS(cap - h >= 2);                                       \
    ThreadedOp e = ENTRY(AT);                                             \
    int32_t result;                                                       \
    apply_##cmp(INT_AT(h + e.local), INT_AT(h + 1 + e.operand), &result); \
    END_WITH_BRANCH(result, 5);                                           \
  }
  // The short branch ends the sequence, so pc[-2] is its opcode and pc[-1] the low byte of the
  // distance. Taking the high part as opcode & 7 requires the branch family to start at a multiple
  // of 8: low bits 1 and a byte of 20 give 276. Comparisons and loads take one byte and the branch
  // two, hence the fixed lengths 3, 4 and 5; sequences with a constant take theirs from the entry.
  ZEL_INT_COMPARES(BRANCH_IF, branch_if)
  ZEL_INT_COMPARES(LOCAL_BRANCH_IF, local_branch_if)
  ZEL_INT_COMPARES(CONST_BRANCH_IF, const_branch_if)
  ZEL_INT_COMPARES(LOCAL_CONST_BRANCH_IF, local_const_branch_if)
  ZEL_INT_COMPARES(LOCAL_LOCAL_BRANCH_IF, local_local_branch_if)
#undef BRANCH_IF
#undef LOCAL_BRANCH_IF
#undef CONST_BRANCH_IF
#undef LOCAL_CONST_BRANCH_IF
#undef LOCAL_LOCAL_BRANCH_IF
  // load L; op and const K; op: the top and the local or the constant.
#define LOCAL_INT_OPERATOR(kind, op)                                                            \
  CASE(op_local_##op) {                                                                         \
    int32_t result;                                                                             \
    FALL_BACK_UNLESS(h < cap && apply_##op(INT_AT(TOP), INT_AT(h + ENTRY(AT).local), &result)); \
    PUT_INT(TOP, result);                                                                       \
    pc++;                                                                                       \
    DISPATCH();                                                                                 \
  }
#define CONST_INT_OPERATOR(kind, op)                                          \
  CASE(op_const_##op) {                                                       \
    ThreadedOp e = ENTRY(AT);                                                 \
    int32_t result;                                                           \
    FALL_BACK_UNLESS(h < cap && apply_##op(INT_AT(TOP), e.operand, &result)); \
    PUT_INT(TOP, result);                                                     \
    pc = AT + e.length;                                                       \
    DISPATCH();                                                               \
  }
#define LOCAL_FLOAT_OPERATOR(kind, op)                                        \
  CASE(op_local_##op) {                                                       \
    FALL_BACK_UNLESS(h < cap);                                                \
    PUT_FLOAT(TOP, apply_##op(FLOAT_AT(TOP), FLOAT_AT(h + ENTRY(AT).local))); \
    pc++;                                                                     \
    DISPATCH();                                                               \
  }
#define CONST_FLOAT_OPERATOR(kind, op)                                   \
  CASE(op_const_##op) {                                                  \
    FALL_BACK_UNLESS(h < cap);                                           \
    ThreadedOp e = ENTRY(AT);                                            \
    PUT_FLOAT(TOP, apply_##op(FLOAT_AT(TOP), float_of_bits(e.operand))); \
    pc = AT + e.length;                                                  \
    DISPATCH();                                                          \
  }
  ZEL_INT_OPERATORS(LOCAL_INT_OPERATOR, local)
  ZEL_INT_OPERATORS(CONST_INT_OPERATOR, const)
  ZEL_FLOAT_OPERATORS(LOCAL_FLOAT_OPERATOR, local)
  ZEL_FLOAT_OPERATORS(CONST_FLOAT_OPERATOR, const)
#undef LOCAL_INT_OPERATOR
#undef CONST_INT_OPERATOR
#undef LOCAL_FLOAT_OPERATOR
#undef CONST_FLOAT_OPERATOR
  // An element of the array on top, at the index in a local or a constant; any fault falls back
  // for array_get to report.
#define FUSED_ARRAY_GET(index_, length_)                       \
  do {                                                         \
    ObjectSlot* a = array_slot(heap, VALUE_AT(TOP));           \
    int32_t i = (index_);                                      \
    FALL_BACK_UNLESS(h < cap && a && i >= 0 && i < a->length); \
    PUT_VALUE(TOP, load_element(a, i));                        \
    pc = AT + (length_);                                       \
    DISPATCH();                                                \
  } while (0)
  CASE(op_local_array_get) { FUSED_ARRAY_GET(INT_AT(h + ENTRY(AT).local), 2); }
  CASE(op_const_array_get) {
    // Constants are encoded in one, two, three or five bytes, so the end of the sequence comes
    // from the entry and not from a fixed number.
    ThreadedOp e = ENTRY(AT);
    FUSED_ARRAY_GET(e.operand, e.length);
  }
#undef FUSED_ARRAY_GET
  // The value of the hash on top at the key in a local or an integer constant.
  CASE(op_local_hash_get) {
    ObjectSlot* s = hash_slot(heap, VALUE_AT(TOP));
    // The key's flag selects the search: integers are looked up by payload, while floats and
    // references need the heap to be compared. A missing key falls back too, so that op_hash_get
    // raises the error.
    intptr_t k = h + ENTRY(AT).local;
    Value found;
    FALL_BACK_UNLESS(
        h < cap && s &&
        (FLAG(k) ? find_flagged_value(heap, s, VALUE_AT(k), &found) : find_integer_value(s, P[k], &found)));
    PUT_VALUE(TOP, found);
    pc++;
    DISPATCH();
  }
  CASE(op_const_hash_get) {
    ObjectSlot* s = hash_slot(heap, VALUE_AT(TOP));
    ThreadedOp e = ENTRY(AT);
    Value found;
    FALL_BACK_UNLESS(h < cap && s && find_integer_value(s, static_cast<uint32_t>(e.operand), &found));
    PUT_VALUE(TOP, found);
    pc = AT + e.length;
    DISPATCH();
  }
  // inc L; loop_i8: the step at the end of a counting loop.
  CASE(op_inc_loop) {
    ThreadedOp e = ENTRY(AT);
    // inc takes two bytes and loop_i8 has its distance at AT + 3, so a distance byte of 23
    // corresponds to an entry operand of -20 from AT. At INT32_MAX the plain op_inc takes over and
    // raises.
    intptr_t i = h + e.local;
    int32_t v = INT_AT(i);
    FALL_BACK_UNLESS(v != INT32_MAX);
    PUT_INT(i, v + 1);
    pc = AT + e.operand;
    DISPATCH();
  }
  // inc L; loop_i8 to a local's comparison with a constant and its branch: the step, then the test
  // from the test's own entry (where the test would fall back, it runs by itself).
#define INC_LOOP(kind, cmp)                               \
  CASE(op_inc_loop_##cmp) {                               \
    ThreadedOp e = ENTRY(AT);                             \
    intptr_t i = h + e.local;                             \
    int32_t v = INT_AT(i);                                \
    FALL_BACK_UNLESS(v != INT32_MAX);                     \
    PUT_INT(i, v + 1);                                    \
    const uint8_t* test = AT + e.operand;                 \
    pc = test;                                            \
    if (cap - h < 2) DISPATCH();                          \
    ThreadedOp t = ENTRY(test);                           \
    int32_t result;                                       \
    apply_##cmp(INT_AT(h + t.local), t.operand, &result); \
    pc = test + t.length;                                 \
    if (!result) pc += ((pc[-2] & 7) << 8) + pc[-1];      \
    DISPATCH();                                           \
  }
  // Once the counter is stored, falling back would step it a second time. When there is no room
  // for the test's two pushes, the handler therefore dispatches the test's own entry. Otherwise it
  // reads local, constant and length from that entry, which must be of the local, constant,
  // compare and branch form with the same comparison.
  ZEL_INT_COMPARES(INC_LOOP, inc_loop)
#undef INC_LOOP
  CASE(op_dec_loop) {
    ThreadedOp e = ENTRY(AT);
    intptr_t i = h + e.local;
    int32_t v = INT_AT(i);
    FALL_BACK_UNLESS(v != INT32_MIN);
    PUT_INT(i, v - 1);
    pc = AT + e.operand;
    DISPATCH();
  }
  // load L; load M; load N; op: pushes L and the result of the two others' slots, which the
  // entry holds as offsets from the height before the sequence.
#define LOAD_LOCAL_LOCAL_INT_OPERATOR(kind, op)                                                                        \
  CASE(op_load_local_local_##op) {                                                                                     \
    ThreadedOp e = ENTRY(AT);                                                                                          \
    int32_t result;                                                                                                    \
    FALL_BACK_UNLESS(cap - h >= 3 &&                                                                                   \
                     apply_##op(INT_AT(h + static_cast<int16_t>(e.operand)), INT_AT(h + (e.operand >> 16)), &result)); \
    COPY(h, h + e.local);                                                                                              \
    PUT_INT(h + 1, result);                                                                                            \
    h += 2;                                                                                                            \
    pc += 3;                                                                                                           \
    DISPATCH();                                                                                                        \
  }
// The operand packs two signed 16-bit offsets: 0xFFFDFFFE holds -2 in the low half and -3 in the
// high half. Three free slots are demanded because the plain sequence holds three new values
// before the operator runs, though two remain.
#define LOAD_LOCAL_LOCAL_FLOAT_OPERATOR(kind, op)                                                              \
  CASE(op_load_local_local_##op) {                                                                             \
    FALL_BACK_UNLESS(cap - h >= 3);                                                                            \
    ThreadedOp e = ENTRY(AT);                                                                                  \
    float result = apply_##op(FLOAT_AT(h + static_cast<int16_t>(e.operand)), FLOAT_AT(h + (e.operand >> 16))); \
    COPY(h, h + e.local);                                                                                      \
    PUT_FLOAT(h + 1, result);                                                                                  \
    h += 2;                                                                                                    \
    pc += 3;                                                                                                   \
    DISPATCH();                                                                                                \
  }
  ZEL_INT_OPERATORS(LOAD_LOCAL_LOCAL_INT_OPERATOR, load_local_local)
  ZEL_FLOAT_OPERATORS(LOAD_LOCAL_LOCAL_FLOAT_OPERATOR, load_local_local)
#undef LOAD_LOCAL_LOCAL_INT_OPERATOR
#undef LOAD_LOCAL_LOCAL_FLOAT_OPERATOR
  // load L; load M: the second load reads after the first has pushed.
  CASE(op_load_load) {
    // Two free slots are checked at once, so the second load cannot find the stack full after the
    // first has pushed.
    FALL_BACK_UNLESS(cap - h >= 2);
    ThreadedOp e = ENTRY(AT);
    COPY(h, h + e.local);
    h++;
    // Relative to the raised height, so an operand of -1 duplicates the value just pushed.
    COPY(h, h + e.operand);
    h++;
    pc++;
    DISPATCH();
  }
  // load L; load M; op: pushes the locals' result (M read as if the first load had not pushed).
#define LOCAL_LOCAL_INT_OPERATOR(kind, op)                                                                 \
  CASE(op_local_local_##op) {                                                                              \
    ThreadedOp e = ENTRY(AT);                                                                              \
    int32_t result;                                                                                        \
    FALL_BACK_UNLESS(cap - h >= 2 && apply_##op(INT_AT(h + e.local), INT_AT(h + 1 + e.operand), &result)); \
    PUT_INT(h, result);                                                                                    \
    h++;                                                                                                   \
    pc += 2;                                                                                               \
    DISPATCH();                                                                                            \
  }
// The second offset counts from the height after the first load, hence h + 1. The first load's
// value is not actually written to slot h, so an entry of this kind must not have -1 as its second
// offset.
#define LOCAL_LOCAL_FLOAT_OPERATOR(kind, op)                                      \
  CASE(op_local_local_##op) {                                                     \
    FALL_BACK_UNLESS(cap - h >= 2);                                               \
    ThreadedOp e = ENTRY(AT);                                                     \
    PUT_FLOAT(h, apply_##op(FLOAT_AT(h + e.local), FLOAT_AT(h + 1 + e.operand))); \
    h++;                                                                          \
    pc += 2;                                                                      \
    DISPATCH();                                                                   \
  }
  // op; store S: the result goes to the local, the operands leave the stack.
#define INT_OPERATOR_TO_LOCAL(kind, op)                                \
  CASE(op_to_local_##op) {                                             \
    int32_t result;                                                    \
    FALL_BACK_UNLESS(apply_##op(INT_AT(h - 2), INT_AT(TOP), &result)); \
    PUT_INT(h - 1 + ENTRY(AT).local, result);                          \
    h -= 2;                                                            \
    pc++;                                                              \
    DISPATCH();                                                        \
  }
// The store's offset counts from the height after the operator, which is h - 1: at height 10 an
// offset of -4 writes slot 5. In the form with a constant that height is h itself, as the
// constant's push and the operator cancel out.
#define FLOAT_OPERATOR_TO_LOCAL(kind, op)                                           \
  CASE(op_to_local_##op) {                                                          \
    PUT_FLOAT(h - 1 + ENTRY(AT).local, apply_##op(FLOAT_AT(h - 2), FLOAT_AT(TOP))); \
    h -= 2;                                                                         \
    pc++;                                                                           \
    DISPATCH();                                                                     \
  }
  // const K; op; store S: the top and the constant, the result to the local.
#define CONST_INT_OPERATOR_TO_LOCAL(kind, op)                                 \
  CASE(op_const_to_local_##op) {                                              \
    ThreadedOp e = ENTRY(AT);                                                 \
    int32_t result;                                                           \
    FALL_BACK_UNLESS(h < cap && apply_##op(INT_AT(TOP), e.operand, &result)); \
    PUT_INT(h + e.local, result);                                             \
    h--;                                                                      \
    pc = AT + e.length;                                                       \
    DISPATCH();                                                               \
  }
  ZEL_INT_OPERATORS(LOCAL_LOCAL_INT_OPERATOR, local_local)
  ZEL_FLOAT_OPERATORS(LOCAL_LOCAL_FLOAT_OPERATOR, local_local)
  ZEL_INT_OPERATORS(INT_OPERATOR_TO_LOCAL, to_local)
  ZEL_FLOAT_OPERATORS(FLOAT_OPERATOR_TO_LOCAL, to_local)
  ZEL_INT_OPERATORS(CONST_INT_OPERATOR_TO_LOCAL, const_to_local)
#undef LOCAL_LOCAL_INT_OPERATOR
#undef LOCAL_LOCAL_FLOAT_OPERATOR
#undef INT_OPERATOR_TO_LOCAL
#undef FLOAT_OPERATOR_TO_LOCAL
#undef CONST_INT_OPERATOR_TO_LOCAL
  CASE(op_local_local_array_get) {
    FALL_BACK_UNLESS(cap - h >= 2);
    ThreadedOp e = ENTRY(AT);
    // Array and index are read straight from the locals and the element goes to the first free
    // slot. A wrong type or index falls back to the plain loads, after which op_array_get reports
    // it.
    ObjectSlot* a = array_slot(heap, VALUE_AT(h + e.local));
    int32_t i = INT_AT(h + 1 + e.operand);
    FALL_BACK_UNLESS(a && i >= 0 && i < a->length);
    PUT_VALUE(h, load_element(a, i));
    h++;
    pc += 2;
    DISPATCH();
  }
  CASE(op_local_local_hash_get) {
    FALL_BACK_UNLESS(cap - h >= 2);
    ThreadedOp e = ENTRY(AT);
    ObjectSlot* s = hash_slot(heap, VALUE_AT(h + e.local));
    intptr_t k = h + 1 + e.operand;
    Value found;
    FALL_BACK_UNLESS(
        s && (FLAG(k) ? find_flagged_value(heap, s, VALUE_AT(k), &found) : find_integer_value(s, P[k], &found)));
    PUT_VALUE(h, found);
    h++;
    pc += 2;
    DISPATCH();
  }
#undef AT
#undef FALL_BACK_UNLESS
#undef INT_AT
#undef END_WITH_BRANCH

  // ---- Calls and returns --------------------------------------------------------------------------
  {
    // Shared by the call forms, which fill these in and then join a common tail. `reserved` is the
    // slot below the arguments, and `two_results` decides whether the call also pushes a handler.
    intptr_t reserved;
    int32_t entry;
    bool two_results;
    CASE(op_call2_direct) {
      two_results = true;
      goto call_direct;
    }
    CASE(op_call_direct) {
      two_results = false;
    call_direct:
      // The function's index is on top and is popped first. With height 10 after that and two
      // parameters, the arguments are in 8 and 9 and the reserved slot is 7.
      Function* f = heap->functions[P[--h]];
      reserved = h - f->parameter_count - 1;
      entry = f->code_start;
      goto enter_function;
    }
    CASE(op_call2_dynamic) {
      two_results = true;
      goto call_dynamic;
    }
    CASE(op_call_dynamic) {
      two_results = false;
    call_dynamic:
      int32_t n = static_cast<int32_t>(P[TOP]);
      // Here the function value itself lies below the arguments and its slot serves as the
      // reserved one. At height 10 with n = 2 the count is in 9, the arguments in 7 and 8 and the
      // function in 6.
      intptr_t callee = h - n - 2;
      uint32_t p = P[callee];
      // A function value is a flagged payload above FUNCTION_REFERENCE_BASE. The lower bound is
      // tested first because the unsigned subtraction after it would wrap for smaller payloads;
      // index 0 is refused with it.
      if (!FLAG(callee) || p <= FUNCTION_REFERENCE_BASE ||
          p - FUNCTION_REFERENCE_BASE >= static_cast<uint32_t>(heap->function_count))
        RAISE("invalid function reference");
      Function* f = heap->functions[p - FUNCTION_REFERENCE_BASE];
      // The callee addresses its parameters relative to the height and returns by a fixed count,
      // so a different number of arguments would make it miss its reserved slot.
      if (f->parameter_count != n) RAISE("improper number of function parameters");
      h--;
      reserved = callee;
      entry = f->code_start;
    }
  enter_function:
    // The marker overwrites what the slot held; the position after the call instruction is where
    // op_return goes on.
    P[reserved] = MARKER | static_cast<uint32_t>(POSITION());
    SET_FLAG(reserved);
    // A two-result call is followed by the one-byte op_clean_call2. A normal return runs it, while
    // an unwinding resumes one byte later, with result and error already on the stack.
    if (two_results && !push_handler(heap, POSITION() + 1, reserved)) return 0;
    pc = code + entry;
    DISPATCH();

    CASE(op_call2_native) {
      two_results = true;
      goto call_native;
    }
    CASE(op_call_native) {
      two_results = false;
    call_native:
      NativeFunction* native = heap->natives[P[TOP]];
      int32_t count = native->arity;
      // The native's index is still on top: at height 10 with two arguments it is in slot 9, the
      // arguments are in 7 and 8 and the reserved slot is 6.
      reserved = h - count - 2;
      P[reserved] = MARKER | static_cast<uint32_t>(POSITION());
      SET_FLAG(reserved);
      // The index slot gets a second marker, with the native's own code position, so the stack
      // shows the native as a frame while it runs. The loop does not read it back; the height is
      // reset below it afterwards.
      P[TOP] = MARKER | static_cast<uint32_t>(native->code_position);
      SET_FLAG(TOP);
      if (two_results && !push_handler(heap, POSITION() + 1, reserved)) return 0;
      // The arguments are copied because the native may cause the stack to move while it still
      // uses them. More than 16 go to a separate buffer, which is freed as soon as the callback
      // returns.
      Value* args = count <= 16 ? native_args : static_cast<Value*>(heap_malloc(sizeof(Value) * count));
      if (!args) RAISE("out of memory");
      for (int32_t i = 0; i < count; i++) args[i] = VALUE_AT(reserved + 1 + i);
      Value error = make_int(0);
      // Kept as an offset because the callback may move the code buffer, which would leave pc
      // pointing into the old one.
      int32_t position = POSITION();
      SAVE();
      sync(r);
      Value result = native->callback(heap, &error, count, args, native->user_data);
      if (args != native_args) free(args);
      clear_temporary_roots(heap);
      reload(r);
      LOAD();
      pc = code + position;
      // A non-zero error unwinds even from a one-result call; it then reaches the nearest
      // enclosing handler, and the frames in between are dropped.
      if (error.payload != 0) {
        AFTER_UNWIND(unwind(r, result, error, &resume));
      }
      PUT_VALUE(reserved, result);
      h = reserved + 1;
      DISPATCH();
    }
  }
  CASE(op_clean_call2) {
    // Runs after a two-result call that returned normally: adds 0 as the error and removes the
    // call's handler, which is the innermost again by now. No growth check is needed, since the
    // call had its function index or count above the reserved slot and that slot is free again.
    PUT_INT(h++, 0);
    heap->handler_count--;
    DISPATCH();
  }
  CASE(op_return) {
    int32_t n = static_cast<int32_t>(P[TOP]);
    // The count covers what lies between the reserved slot and itself, including the result. At
    // height 10 with n = 4 the result is in 8, parameters and locals are in 5 to 7 and the
    // reserved slot is 4.
    intptr_t reserved = h - n - 2;
    // Read before the copy below, which overwrites the marker with the result.
    uint32_t marker = P[reserved];
    COPY(reserved, h - 2);
    h = reserved + 1;
    int32_t position = static_cast<int32_t>(marker & ~MARKER);
    // Position 0 cannot come from a call in the loop, where the marker holds a position behind an
    // opcode. The result is left on top of the synced stack for the caller of execute.
    if (position == 0) {
      SAVE();
      sync(r);
      return 1;
    }
    pc = code + position;
    DISPATCH();
  }
  // Needs no frame size: the handler's height says where the two values go, and the resume
  // position skips the op_clean_call2 that a normal return would run.
  CASE(op_return2) { AFTER_UNWIND(unwind(r, VALUE_AT(h - 2), VALUE_AT(TOP), &resume)); }

  // ---- Arrays, hashes and strings -------------------------------------------------------------------
  CASE(op_create_array) {
    bool made;
    CALL_HELPER(made = create_array_from_stack(r));
    if (!made) RAISE("out of memory");
    DISPATCH();
  }
  CASE(op_create_hash) {
    int32_t rc;
    CALL_HELPER(rc = create_hash_from_stack(r));
    if (rc) RAISE(error_message(rc));
    DISPATCH();
  }
  CASE(op_array_get) {
    ObjectSlot* a = array_slot(heap, VALUE_AT(h - 2));
    if (!a) RAISE("invalid array access");
    int32_t i = static_cast<int32_t>(P[TOP]);
    // The index is signed and both ends are checked; the array lookup comes first because the
    // length is read from it.
    if (i < 0 || i >= a->length) RAISE("array out of bounds access");
    PUT_VALUE(h - 2, load_element(a, i));
    h--;
    DISPATCH();
  }
  CASE(op_array_set) {
    ObjectSlot* a = array_slot(heap, VALUE_AT(h - 3));
    if (!a) RAISE("invalid array access");
    if (a->bits & STATIC_BIT) RAISE("write access to static string");
    Value v = VALUE_AT(TOP);
    // Shared arrays take plain values but no references. This is checked before the index, so a
    // reference stored at a bad index of a shared array reports the sharing error.
    if (slot_is_shared(a) && is_reference_payload(v)) RAISE("invalid shared array operation");
    int32_t i = static_cast<int32_t>(P[h - 2]);
    if (i < 0 || i >= a->length) RAISE("array out of bounds access");
    // Elements are kept as narrow as the array's code allows. A payload that does not fit has the
    // array converted first; storing without that would cut the payload off.
    if (!payload_fits(a->code, v.payload)) {
      if (int32_t rc = widen_array(heap, a, v.payload)) RAISE(error_message(rc));
    }
    store_payload(a, i, v.payload);
    put_bit(a->bitmap, static_cast<uint32_t>(i), v.flag);
    h -= 3;
    DISPATCH();
  }
  CASE(op_array_append) {
    // Appending can allocate, so the stack is synced around the call and the operands stay on it
    // until the append has succeeded.
    SAVE();
    sync(r);
    int32_t rc = append_array_element(heap, VALUE_AT(h - 2), VALUE_AT(TOP));
    reload(r);
    LOAD();
    if (rc) RAISE(error_message(rc));
    h -= 2;
    DISPATCH();
  }
  CASE(op_hash_get) {
    ObjectSlot* s = hash_slot(heap, VALUE_AT(h - 2));
    if (!s) RAISE("invalid hash access");
    Value found;
    if (!(FLAG(TOP) ? find_flagged_value(heap, s, VALUE_AT(TOP), &found) : find_integer_value(s, P[TOP], &found)))
      RAISE(error_message(ERROR_HASH_KEY_NOT_FOUND));
    PUT_VALUE(h - 2, found);
    h--;
    DISPATCH();
  }
  CASE(op_hash_set) {
    ObjectSlot* s = hash_slot(heap, VALUE_AT(h - 3));
    if (!s) RAISE("invalid hash access");
    // Integer keys try a quick store first; when that does not apply, or the key is flagged, the
    // general set_hash_value does the work and may report an error.
    if (FLAG(h - 2) || !store_integer_key_at_home(s, P[h - 2], VALUE_AT(TOP))) {
      int32_t rc = set_hash_value(heap, VALUE_AT(h - 3), VALUE_AT(h - 2), VALUE_AT(TOP));
      if (rc) RAISE(error_message(rc));
    }
    h -= 3;
    DISPATCH();
  }
  CASE(op_length) {
    ObjectSlot* o = object_slot(heap, VALUE_AT(TOP));
    if (!o) RAISE("invalid array or hash access");
    PUT_INT(TOP, o->length);
    DISPATCH();
  }
  CASE(op_string_concat) {
    int32_t rc;
    CALL_HELPER(rc = concatenate(r));
    // 1 means the string object could not be made, which ends the run without an error value that
    // a handler could receive.
    if (rc == 1) return 0;
    if (rc) RAISE(error_message(rc));
    DISPATCH();
  }

  // ---- Extended operations --------------------------------------------------------------------------
  CASE(op_extended) {
    uint8_t sub = *pc++;
    for (;;) {
      // Built anew in each round, because growing the stack moves what P and F point to and
      // changes the capacity.
      StackView view{P, F, static_cast<int32_t>(h), static_cast<int32_t>(cap)};
      ExtendedStatus status = execute_extended(heap, &view, sub);
      if (status == EXTENDED_OK) {
        h = view.height;
        DISPATCH();
      }
      // The same operation is run again after growing, so execute_extended must report a full
      // stack before it has changed anything. The height is taken over only on success.
      if (status == EXTENDED_STACK_FULL) {
        bool grown;
        CALL_HELPER(grown = grow_stack(r));
        if (!grown) return 0;
        continue;
      }
      // An unknown sub-operation ends the run; the remaining statuses are raised as errors that a
      // handler can receive.
      if (status == EXTENDED_UNDEFINED) return 0;
      RAISE(extended_error_message(status));
    }
  }

  // Ends the run with 0, the same result as a run that fails.
  CASE(op_leave) { return 0; }

// Common end of the RAISE sites, entered with `message` set and pc still in the failing
// instruction. After a successful unwinding the loop goes on at the handler's resume position.
raise_message:
  AFTER_UNWIND(raise(r, message, POSITION(), &resume));

#undef POSITION
#undef TOP
#undef PUSH_CHECK
#undef FALL_BACK
#undef ENTRY
#undef THREADED_BIAS
#undef RAISE
#undef AFTER_UNWIND
#undef DISPATCH
#undef CASE
}

}  // namespace zel

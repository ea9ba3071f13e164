// The heap record and object table as the runtime's own layers (compiler, interpreter, natives) see
// them, with the small inline helpers they share. Hosts and libraries use heap.h only.
//
// Object table invariants:
//  - slot 0 is never used; a free slot has length -1;
//  - `code` tells the kind: < 0 an array (its element width code), >= 0 a hash (insertion count),
//    unless the handle-kind bits of `bits` say native handle (then `code` is its type id);
//  - an array's flag bitmap has one bit per element of capacity; its data holds capacity elements
//    stored unsigned at the width;
//  - a shared array's bitmap is preceded by its SharedHeader, in one allocation shared by heaps.
#pragma once

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "runtime/heap/heap.h"

namespace zel {

// Element width codes of word 5: the complement of each is the first payload that does not fit.
constexpr int32_t WIDTH_CODE_4 = -1;
constexpr int32_t WIDTH_CODE_2 = -65537;
constexpr int32_t WIDTH_CODE_1 = -257;

// Bits of ObjectSlot::bits.
constexpr uint32_t EXTERNAL_COUNT_MASK = (1u << 26) - 1;
constexpr uint32_t MARK_BIT = 1u << 26;
constexpr uint32_t STRING_BIT = 1u << 27;
constexpr uint32_t HANDLE_KIND_SHIFT = 28;
constexpr uint32_t HANDLE_KIND_MASK = 3u << HANDLE_KIND_SHIFT;
constexpr uint32_t SIMPLE_HANDLE = 1u << HANDLE_KIND_SHIFT;
constexpr uint32_t EXTENDED_HANDLE = 2u << HANDLE_KIND_SHIFT;
constexpr uint32_t STATIC_BIT = 1u << 30;
constexpr uint32_t SHARED_BIT = 1u << 31;

constexpr int32_t FREE_SLOT = -1;
constexpr int32_t MAX_ARRAY_CAPACITY = 0x3FFFFFFF;
constexpr int32_t MAX_HASH_EXPONENT = 30;
constexpr int32_t INITIAL_TABLE_CAPACITY = 256;
constexpr uint64_t HEAP_RECORD_BYTES = 200;
constexpr uint64_t SLOT_BYTES = 24;
constexpr uint64_t INITIAL_THRESHOLD = 0x4000;
constexpr uint32_t GLOBALS_INDEX = 1;
constexpr uint32_t VALUE_STACK_INDEX = 2;
constexpr int32_t VALUE_STACK_LIMIT = 4096;  // values the value stack may hold

struct SharedHeader {
  std::atomic<int32_t> count;
  int32_t tag;
  SharedRelease release;
  void* release_data;
};

struct ObjectSlot {
  union {
    uint32_t* bitmap;         // arrays: flag bitmap; hashes: the bitmap area
    HandleRelease release;    // simple handles
    HandleCallback callback;  // extended handles
  };
  void* data;        // arrays: elements; hashes: 2^w data words; handles: the host pointer
  int32_t capacity;  // arrays: capacity in elements; hashes: w; handles: 0
  int32_t length;    // arrays: length; hashes: live entries; free slots: -1
  int32_t code;      // arrays: width code; hashes: insertion count; handles: type id
  uint32_t bits;     // external reference count and object flags
};

// A growable list of object indices (temporary and external roots).
struct IndexList {
  uint32_t* items;
  int32_t count;
  int32_t capacity;
};

// One compiled function; its index is its place in the heap's function table and the number that
// `call_direct` and function references carry.
struct Function {
  uint32_t index;
  int32_t code_start;
  int32_t parameter_count;
  uint32_t is_private;
  Script* script;
  int32_t first_line_entry;
  int32_t end_line_entry;
};

// A named constant of a script: an integer, a float (payload = its bits) or a static string
// (payload = its object index).
struct Constant {
  uint32_t payload;
  uint32_t is_reference;  // 0 for an integer; 1 for a float or a string
  uint32_t is_private;
  Script* alias_script;  // the script named by a qualified value (alias:NAME), else null
  Constant* source;      // the constant this one was copied from, else null
};

// One compiled script, kept in the heap's script table under its name.
struct Script {
  Script** imports;  // scripts of the import statements, in order
  int32_t import_count;
  int32_t import_capacity;
  NameTable constants;  // name -> Constant*
  NameTable variables;  // name -> index into the globals array (negative when private), as intptr_t
  NameTable functions;  // "name#arity" -> Function*
};

// Frees a script record and its tables (not the functions, which the function table owns).
void free_script(Script* script);

// One library's per-heap record (library_state.cpp).
struct LibraryState {
  int32_t id;
  void* state;
  StateRelease release;
};

// Runs the release of every library's state, newest first, and frees the slot table.
void release_library_states(Heap* heap);

struct Heap {
  ObjectSlot* slots;
  int32_t capacity;
  int32_t cursor;  // next slot to examine when allocating

  uint64_t size;
  uint64_t threshold;

  IndexList temporary_roots;
  IndexList external_roots;

  uint8_t* code;  // compiled code and one byte per native; starts as one zero byte
  int32_t code_length;
  int32_t code_capacity;
  // The interpreter's translation of `code` (runtime/interpreter/threaded.h), one entry per code
  // byte; its first `threaded_length` entries are up to date.
  struct ThreadedOp* threaded;
  int32_t threaded_length;
  int32_t threaded_capacity;
  int32_t* lines;  // pairs (code position, line number)
  int32_t line_count;
  int32_t line_capacity;

  NameTable scripts;
  Function** functions;  // entry 0 is empty
  int32_t function_count;
  int32_t function_capacity;
  NativeFunction** natives;
  int32_t native_count;
  int32_t native_capacity;
  NameTable native_names;
  int32_t* handlers;  // pairs (resume position, stack height)
  int32_t handler_count;
  int32_t handler_capacity;

  bool finalizable_objects;
  bool collecting;  // a collection is running: allocations do not start another
  // While the object table is at its largest size, an "out of memory" error value is kept made (held
  // by an external reference), since making one there may fail for want of a slot; 0 when none.
  uint32_t spare_error;
  bool spare_error_wanted;  // make the spare at the next allocation
  // The outermost content hash or deep comparison in progress, whose memo the calls nested in it
  // (hash lookups inside comparisons) share; null when none runs.
  struct ComparisonRun* comparison_run;
  int32_t sweep_position;  // the slot the sweep is at; objects made beyond it are kept

  LoadScriptCallback load_script_callback;  // of the compile in progress
  void* load_script_data;
  int32_t compile_depth;  // compiles in progress (imports compile nested)

  NameTable shared_arrays;  // "%p,%d,%d,%p" -> object index

  LibraryState* library_states;  // the slots of set_library_state, in the order they were made
  int32_t library_state_count;
  int32_t library_state_capacity;

  // The dispatch loop keeps the value stack's reference flags one byte per slot and brings the
  // stack's bitmap up to date whenever anything else may look at the stack. Bytes and bitmap agree
  // below `stack_flags_valid`; whatever writes the bitmap directly lowers it to where it wrote.
  int32_t stack_flags_valid;
  uint8_t stack_flags[VALUE_STACK_LIMIT + 32];
};

// ---- Slot access ----------------------------------------------------------------------------------
inline bool is_live_object(const Heap* heap, Value v) {
  return v.flag != 0 && v.payload - 1 < static_cast<uint32_t>(heap->capacity - 1) &&
         heap->slots[v.payload].length != FREE_SLOT;
}
inline ObjectSlot* object_slot(Heap* heap, Value v) {
  return is_live_object(heap, v) ? &heap->slots[v.payload] : nullptr;
}
inline bool slot_is_handle(const ObjectSlot* s) { return (s->bits & HANDLE_KIND_MASK) != 0; }
inline bool slot_is_array(const ObjectSlot* s) { return s->code < 0 && !slot_is_handle(s); }
inline bool slot_is_hash(const ObjectSlot* s) { return s->code >= 0 && !slot_is_handle(s); }
inline bool slot_is_shared(const ObjectSlot* s) { return (s->bits & SHARED_BIT) != 0; }
// The live array `v` refers to, or null.
inline ObjectSlot* array_slot(Heap* heap, Value v) {
  ObjectSlot* s = object_slot(heap, v);
  return s && slot_is_array(s) ? s : nullptr;
}
inline ObjectSlot* hash_slot(Heap* heap, Value v) {
  ObjectSlot* s = object_slot(heap, v);
  return s && slot_is_hash(s) ? s : nullptr;
}

// ---- Array elements -------------------------------------------------------------------------------
inline int32_t width_of_code(int32_t code) { return code == WIDTH_CODE_1 ? 1 : code == WIDTH_CODE_2 ? 2 : 4; }
inline int32_t code_of_width(int32_t width) {
  return width == 1 ? WIDTH_CODE_1 : width == 2 ? WIDTH_CODE_2 : WIDTH_CODE_4;
}
inline bool payload_fits(int32_t code, uint32_t payload) {
  uint32_t limit = ~static_cast<uint32_t>(code);
  return limit == 0 || payload < limit;
}
// The narrowest width code that holds `payload`.
inline int32_t code_for_payload(uint32_t payload) {
  return payload <= 0xFF ? WIDTH_CODE_1 : payload <= 0xFFFF ? WIDTH_CODE_2 : WIDTH_CODE_4;
}
inline uint32_t bitmap_words(int64_t bits) { return static_cast<uint32_t>((bits + 31) / 32); }
inline bool get_bit(const uint32_t* bitmap, uint32_t i) { return (bitmap[i >> 5] >> (i & 31)) & 1; }
inline void put_bit(uint32_t* bitmap, uint32_t i, bool on) {
  uint32_t m = 1u << (i & 31);
  bitmap[i >> 5] = on ? bitmap[i >> 5] | m : bitmap[i >> 5] & ~m;
}
inline uint32_t load_payload(const ObjectSlot* s, int32_t i) {
  switch (s->code) {
    case WIDTH_CODE_1: return static_cast<const uint8_t*>(s->data)[i];
    case WIDTH_CODE_2: return static_cast<const uint16_t*>(s->data)[i];
    default: return static_cast<const uint32_t*>(s->data)[i];
  }
}
// Stores a payload that fits the array's width.
inline void store_payload(ObjectSlot* s, int32_t i, uint32_t payload) {
  switch (s->code) {
    case WIDTH_CODE_1: static_cast<uint8_t*>(s->data)[i] = static_cast<uint8_t>(payload); break;
    case WIDTH_CODE_2: static_cast<uint16_t*>(s->data)[i] = static_cast<uint16_t>(payload); break;
    default: static_cast<uint32_t*>(s->data)[i] = payload; break;
  }
}
inline Value load_element(const ObjectSlot* s, int32_t i) {
  return Value{load_payload(s, i), static_cast<uint32_t>(get_bit(s->bitmap, static_cast<uint32_t>(i)))};
}
inline SharedHeader* shared_header(const ObjectSlot* s) { return reinterpret_cast<SharedHeader*>(s->bitmap) - 1; }
inline uint64_t array_storage_bytes(int64_t capacity, int32_t width) {
  return 4ull * bitmap_words(capacity) + static_cast<uint64_t>(capacity) * static_cast<uint64_t>(width);
}
inline Value normalize(Value v) { return Value{v.payload, v.flag != 0 ? 1u : 0u}; }
// Scripts never hold subnormal floats (their bit patterns are references and frame markers): every
// float a script sees passes here, and zero or subnormal values become the zero of their sign. The
// test compares floats, so that chains of float operations stay in float registers.
inline float flush_subnormal(float f) { return std::fabs(f) < FLT_MIN ? std::copysign(0.0f, f) : f; }

// ---- Checked allocation ---------------------------------------------------------------------------
// malloc, calloc and realloc for heap storage; fail_allocation_after(n) makes the allocation after
// the next n fail (tests only; -1 turns it off).
void* heap_malloc(size_t bytes);
void* heap_calloc(size_t count, size_t bytes);
void* heap_realloc(void* p, size_t bytes);
// Asks for huge pages for the whole huge pages within a block of 2 MB or more (a hint, where the
// system takes one): a table far larger than the caches then costs no page walk on nearly every access.
void advise_huge_pages(void* block, size_t bytes);
char* heap_strdup(const char* text);
void fail_allocation_after(int64_t count);

// ---- Sizes and capacity growth --------------------------------------------------------------------
// No single piece of heap storage is larger than this many bytes.
constexpr int64_t MAX_STORAGE_BYTES = 0x7FFFFFFF;

// count * item_bytes computed in 64 bits, or -1 when count is negative or the product exceeds
// MAX_STORAGE_BYTES. Every size taken from script input goes through it before it is allocated.
inline int64_t storage_bytes(int64_t count, int64_t item_bytes) {
  if (count < 0 || item_bytes < 0 || (item_bytes > 0 && count > MAX_STORAGE_BYTES / item_bytes)) return -1;
  return count * item_bytes;
}

// How a buffer grows: to `first` items from empty, then by doubling. A capacity past `limit` fails,
// or, with `clamp`, becomes `limit` when that is still enough.
struct Growth {
  int32_t first;
  int64_t limit;
  bool clamp;
};
constexpr Growth ARRAY_GROWTH{4, MAX_ARRAY_CAPACITY, false};
constexpr Growth LIST_GROWTH{8, MAX_ARRAY_CAPACITY, false};

// The capacity that holds `needed` items under `growth`: `capacity` itself when it does, else -1 when
// no capacity within the limit does.
int64_t grown_capacity(int64_t capacity, int64_t needed, Growth growth);
// Reallocates a buffer of *capacity items of `item_bytes` each (through heap_realloc) so that it holds
// `needed` items; 0, or -7 with the buffer and *capacity unchanged when the limit, the byte count
// (MAX_STORAGE_BYTES) or memory stops it.
int32_t grow_buffer(void** buffer, int32_t* capacity, int64_t needed, int64_t item_bytes, Growth growth);
template <typename T>
int32_t grow_items(T** buffer, int32_t* capacity, int64_t needed, Growth growth) {
  void* p = *buffer;
  int32_t rc = grow_buffer(&p, capacity, needed, static_cast<int64_t>(sizeof(T)), growth);
  *buffer = static_cast<T*>(p);
  return rc;
}

// ---- Internal operations --------------------------------------------------------------------------
// A new object: `code` < 0 with size > 0 is an array of that capacity; code >= 0 with size > 0 a hash
// of exponent `size`; size <= 0 a slot without storage. Storage is not cleared. 0 on failure.
uint32_t allocate_object(Heap* heap, int32_t code, int32_t size);
void free_object(Heap* heap, uint32_t index);
// Widens an array so that `payload` fits; 0, -8 for shared arrays, -7 without memory.
int32_t widen_array(Heap* heap, ObjectSlot* slot, uint32_t payload);
// Widens an array to `code` (which must be wider); 0 or -7.
int32_t widen_array_to(Heap* heap, ObjectSlot* slot, int32_t code);
// Puts a new object on the temporary root list; on failure frees it and returns false.
bool root_new_object(Heap* heap, uint32_t index);
bool push_temporary_root(Heap* heap, uint32_t index);
// The collector's entry; returns the number of objects freed.
int32_t collect(Heap* heap);
// Test mode: collect at every allocation, so that objects held without a root are found at once.
void set_collect_always(bool on);
bool collects_always();
void adjust_threshold(Heap* heap);
// Object tables up to this many slots grow and shrink by the fixed steps (doubling below 4096, then
// 4096 at a time); larger ones grow and keep room in proportion to their size, so that collections
// of a full table stay proportional to allocation.
constexpr int32_t LARGE_TABLE_CAPACITY = 65536;
// The capacity the object table grows to from `capacity` (at most MAX_OBJECT_INDEX + 1).
int32_t grown_table_capacity(int32_t capacity);
// This heap's object for a piece of shared memory (by element pointer, count, width and release
// data), or 0 when it has none.
uint32_t known_shared(Heap* heap, const void* elements, int32_t count, int32_t width, const void* release_data);
// Makes this heap's object for shared memory whose header already counts this reference; rooted. On
// failure the reference is dropped again (releasing the memory if it was the last) and (0, 0) returned.
Value attach_shared(Heap* heap, SharedHeader* header, void* elements, int32_t count, int32_t width);
// Frees the storage of a shared array slot, dropping its reference to the shared memory.
void drop_shared_storage(Heap* heap, ObjectSlot* slot);
// Bytes a hash of exponent w counts in the size: 2^w data words and a bitmap area of
// hash_bitmap_words(w) words (flags and occupancy bits of 2^w words, the order list, a spare word).
// The storage itself is laid out otherwise (hash_table.h); the count keeps this formula.
uint64_t hash_storage_bytes(int32_t w);
uint32_t hash_bitmap_words(int32_t w);
// Objects made for the interpreter, which keeps them on its value stack: not on the temporary root
// list. The new object's index, or 0.
uint32_t make_string_object(Heap* heap, const char* utf8, int32_t length);
uint32_t make_hash_object(Heap* heap);
// Appends bytes to the code buffer; -7 if memory runs out.
int32_t append_code(Heap* heap, const uint8_t* bytes, int32_t count);

// ---- Errors and text forms (errors.cpp, format.cpp) -----------------------------------------------
// Frame markers on the value stack: flag set, payload FRAME_MARKER_BIT + code position.
constexpr uint32_t FRAME_POSITION_LIMIT = 0x800000;
constexpr int32_t NO_CODE_POSITION = -1;
inline bool is_frame_marker(Value v) {
  return v.flag != 0 && (v.payload & FRAME_MARKER_BIT) != 0 && (v.payload & ~FRAME_MARKER_BIT) < FRAME_POSITION_LIMIT;
}
inline Value make_frame_marker(int32_t position) {
  return Value{FRAME_MARKER_BIT + static_cast<uint32_t>(position), 1};
}

// The key under which `value` is stored in a table (a linear scan), or null.
const char* name_table_key_of(const NameTable* table, const void* value);
// The core of every error value: [message, trace] where the trace holds the line of
// `failing_position` first (unless NO_CODE_POSITION), then the lines of the frame markers among the
// value stack's entries below `stack_height`, top first. Without memory for the arrays: the spare
// "out of memory" error when there is one, else `message` itself, or the integer 1 when its payload is 0.
Value create_error_value(Heap* heap, Value message, int32_t failing_position, int32_t stack_height);
// The interpreter's form: makes the message string first. A missing message, or one whose string
// cannot be made, gives the spare error or the integer 1; every other result has the reference flag set.
Value create_error_at(Heap* heap, const char* message, int32_t failing_position, int32_t stack_height);
// The spare "out of memory" error value (see Heap::spare_error): made at the start of an allocation
// when wanted; handed out, rooted on the temporary root list, when no error value can be made.
void make_spare_error(Heap* heap);
Value take_spare_error(Heap* heap, Value otherwise);
void drop_spare_error(Heap* heap);
// Appends the trace line of a code position to a trace array: the native's name, or
// "name (script:line)" for the script function containing it. Nothing is appended when no line can
// be made (no such function, no names, or no memory).
void append_trace_line(Heap* heap, Value trace, int32_t position);
// Appends the lines of the frame markers among the value stack's entries below `stack_height`.
void append_stack_trace(Heap* heap, Value trace, int32_t stack_height);

// A growable text: capacity 16 at first, doubled as needed, never beyond MAX_TEXT_CAPACITY bytes.
// `text` is NUL-terminated whenever it is not null. The first append that fails sets `failed`, and
// every later append then fails at once, so a writer may check once at the end.
constexpr int32_t MAX_TEXT_CAPACITY = 0x3FFFFFFF;
struct TextBuffer {
  char* text;
  int32_t length;
  int32_t capacity;
  bool failed;
};
// Appends printf-formatted text (into the room left when it fits, else measured and grown); 0 or -7.
int32_t append_text(TextBuffer* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends `count` bytes; 0 or -7. Appends that fit the room left stay inline (the listing's and the
// text forms' hot path); the others grow the buffer in append_bytes_growing.
int32_t append_bytes_growing(TextBuffer* buffer, const char* bytes, int32_t count);
inline int32_t append_bytes(TextBuffer* buffer, const char* bytes, int32_t count) {
  if (count < 0 || buffer->failed || int64_t{buffer->length} + count >= buffer->capacity)
    return append_bytes_growing(buffer, bytes, count);
  if (count > 0) memcpy(buffer->text + buffer->length, bytes, static_cast<size_t>(count));
  buffer->length += count;
  buffer->text[buffer->length] = 0;
  return 0;
}
void free_text_buffer(TextBuffer* buffer);

// The arrays and hashes being printed, outermost first. Containers are entered only below the
// nesting limit, so the list never holds more than NESTING_LIMIT entries.
struct VisitList {
  uint32_t items[NESTING_LIMIT];
  int32_t count;
};
// Appends the text form of `value` at nesting `depth` (callers start at 0); 0 or an error code:
// -4 a string holding code point 0, -7 no memory, -1 / -6 a container freed or shortened meanwhile.
int32_t format_value(Heap* heap, TextBuffer* buffer, VisitList* visiting, Value value, bool pretty, int32_t depth);
// A lower bound of the length of the text form of `value` (exact for integers, arrays and hashes),
// counted with shared structure remembered; at least MAX_TEXT_CAPACITY once it is known to reach the
// limit, -1 when it could not be counted. value_to_string and dump_value fail at once past the limit.
int64_t text_size_at_least(Heap* heap, Value value, bool pretty);

}  // namespace zel

// ---- Hash natives' primitives (hashes.cpp) --------------------------------------------------------
namespace zel {

// Rehashes a hash in place: keeps the insertion order, drops removed entries (so the live count then
// equals the insertion count) and grows the table when it is a quarter full. 0, or -7 with the hash
// unchanged.
int32_t rehash_hash_in_place(Heap* heap, ObjectSlot* hash);

// Hashes read from serialized data get their entries before the keys are complete (a key may refer
// to a container still being read), so entries are first appended unplaced, in insertion order
// without probing or comparing (0 or -7); once everything is read, place_hash_entries puts each key
// where its probe starts (0, -7 with the hash unchanged, or -12 for an integer key met twice) and
// hash_keys_distinct tells whether two keys are equal. A hash with unplaced entries must not be
// looked into.
int32_t append_unplaced_hash_entry(Heap* heap, ObjectSlot* hash, Value key, Value value);
int32_t place_hash_entries(Heap* heap, ObjectSlot* hash);
// 0 when two live keys are equal; 1 when every key finds itself; -1 when some key is not found from
// where its probe starts (its content changed after insertion, or it equals nothing, as a NaN) and
// no two keys were seen equal.
int32_t hash_keys_distinct(Heap* heap, const ObjectSlot* hash);

}  // namespace zel

// ---- Cloning (clone.cpp) ----------------------------------------------------------------------------
namespace zel {

// clone_value with the choice of depth: a deep clone (memo, nesting limit) or a shallow one (the outer
// container rebuilt, its elements kept). *error_text as for clone_value.
int32_t clone_between(Heap* target, Heap* source, Value value, bool deep, LoadScriptCallback load_script,
                      void* user_data, char** error_text, Value* out);
// A new unresolved function reference naming `script_name` (as registered, with its extension) and
// `function_name` ("name#arity"); the integer 0 without memory.
Value create_unresolved_reference(Heap* heap, const char* script_name, const char* function_name);
// The names held by an unresolved function reference (owned by it), or false for any other value.
bool get_unresolved_reference(Heap* heap, Value value, const char** script_name, const char** function_name);

}  // namespace zel

// The script heap's public interface: values, name tables, error codes, natives and the host API
// through which natives, the libraries and embedding hosts make and read heap values.
// Every operation takes the heap first; none throws, none aborts. Results are 0 or a negative error
// code; operations that make values return the integer 0 on failure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {

// ---- Values ---------------------------------------------------------------------------------------
// A value is a 32-bit payload and a reference flag. Flag clear: a signed integer. Flag set: an
// object reference (payload 1..0x7BFFFF), a function reference (0x7C0000 + function number), a frame
// marker (0x80000000 + code position, value stack only) or else the bits of a single float.
struct Value {
  uint32_t payload;
  uint32_t flag;  // 0 or 1; the API treats any non-zero flag as set
};

constexpr uint32_t MAX_OBJECT_INDEX = 0x7BFFFF;
constexpr uint32_t FUNCTION_REFERENCE_BASE = 0x7C0000;
constexpr uint32_t MAX_REFERENCE_PAYLOAD = 0x7FFFFF;
constexpr uint32_t FRAME_MARKER_BIT = 0x80000000u;

inline Value make_int(int32_t i) { return Value{static_cast<uint32_t>(i), 0}; }
inline Value make_ref(uint32_t index) { return Value{index, 1}; }
inline Value make_function_ref(uint32_t function) { return Value{FUNCTION_REFERENCE_BASE + function, 1}; }
Value make_float(float f);
float value_as_float(Value v);
inline bool is_int(Value v) { return v.flag == 0; }
inline int32_t value_as_int(Value v) { return static_cast<int32_t>(v.payload); }
// Flag set and payload in 1..0x7FFFFF: an object or function reference (valid or not).
inline bool is_reference_payload(Value v) { return v.flag != 0 && v.payload - 1 < MAX_REFERENCE_PAYLOAD; }
inline bool is_float(Value v) { return v.flag != 0 && (v.payload & 0x7FFFFFFFu) - 1 >= MAX_REFERENCE_PAYLOAD; }
inline bool is_function_ref(Value v) {
  return v.flag != 0 && v.payload > FUNCTION_REFERENCE_BASE && v.payload <= MAX_REFERENCE_PAYLOAD;
}

// ---- Error codes ----------------------------------------------------------------------------------
enum ErrorCode : int32_t {
  ERROR_INVALID_ARRAY_ACCESS = -1,
  ERROR_INVALID_BYTE_ARRAY = -2,
  ERROR_INVALID_SHORT_ARRAY = -3,
  ERROR_INVALID_NUL_STRING = -4,
  ERROR_STATIC_STRING_WRITE = -5,
  ERROR_OUT_OF_BOUNDS = -6,
  ERROR_OUT_OF_MEMORY = -7,
  ERROR_INVALID_SHARED_ARRAY = -8,
  ERROR_HASH_KEY_NOT_FOUND = -9,
  ERROR_RECURSION_LIMIT = -10,
  ERROR_UNSERIALIZABLE_REFERENCE = -11,
  ERROR_BAD_FORMAT = -12,
  ERROR_SCRIPT_LOAD_IN_RESOLVE = -13,
};

// The constant message of an error code, or null for codes outside -13..-1.
const char* error_message(int32_t code);

// ---- Name tables ----------------------------------------------------------------------------------
// Map from NUL-terminated texts to pointers, open addressing with djb2 and pair-wise probing.
// slots[2k] is a key (owned by the table), slots[2k+1] its value (owned by the caller); a null value
// marks a removed entry whose key stays until the next rebuild. Zero-initialise to make an empty one.
struct NameTable {
  void** slots;
  uint32_t slot_count;  // 0 or a power of two >= 8
  uint32_t live;        // entries with a non-null value
  uint32_t used;        // key slots that hold a key
};

// Stores `key` (a malloc'd text the table now owns) with `value`; returns the previous value or null.
// A null value removes the entry. If memory for the first slot array cannot be had, the key is freed,
// nothing changes and *out_of_memory (when given) is set.
void* name_table_set(NameTable* table, char* key, void* value, bool* out_of_memory = nullptr);
// Same, with a copy of `key` made by the table.
void* name_table_set_copy(NameTable* table, const char* key, void* value, bool* out_of_memory = nullptr);
void* name_table_get(const NameTable* table, const char* key);
// Frees the keys and the slot array (not the values) and leaves the table empty.
void name_table_free(NameTable* table);
uint32_t name_table_hash(const char* key);

// ---- Heaps and natives ----------------------------------------------------------------------------
struct Heap;
struct Script;

// Supplies the compiled script `name` (for imports): returns it, or null with a message stored in
// *error when that is still empty. The compiler's loaders are callbacks of this type.
using LoadScriptCallback = Script* (*)(Heap* heap, const char* name, char** error, void* user_data);

// Every native: (heap, error slot, parameter count, parameters, user data) -> result. A native fails
// by storing a value with a non-zero payload in the error slot and returning (0, 0).
using NativeCallback = Value (*)(Heap* heap, Value* error, int32_t count, const Value* params, uintptr_t user_data);

struct NativeFunction {
  NativeCallback callback;
  uintptr_t user_data;
  int32_t index;          // position in the heap's native list
  int32_t arity;          // the number after the last '#' of the name
  int32_t code_position;  // the byte of the code buffer that stands for this native
};

// Registers `name` ("name#arity"); null if the name has no '#' or memory runs out. A name that is
// registered already keeps its record, position and arity and gets the new callback and user data.
NativeFunction* register_native(Heap* heap, const char* name, NativeCallback callback, uintptr_t user_data = 0);
NativeFunction* find_native(Heap* heap, const char* name);

Heap* create_heap();
void destroy_heap(Heap* heap);
// Empties the temporary root list and collects; returns the number of objects freed.
int32_t collect_garbage(Heap* heap);
// Empties the temporary root list (done whenever a native returns to the interpreter).
void clear_temporary_roots(Heap* heap);
// The heap's size accounting in bytes.
uint64_t get_heap_size(Heap* heap);

// ---- Arrays ---------------------------------------------------------------------------------------
Value create_array(Heap* heap, int32_t length);
Value create_array_from_bytes(Heap* heap, const uint8_t* bytes, int32_t length);
int32_t get_array_length(Heap* heap, Value array);
int32_t set_array_length(Heap* heap, Value array, int32_t length);
int32_t get_array_element(Heap* heap, Value array, int32_t index, Value* out);
int32_t set_array_element(Heap* heap, Value array, int32_t index, Value value);
int32_t append_array_element(Heap* heap, Value array, Value value);
int32_t get_array_elements(Heap* heap, Value array, int32_t start, int32_t count, Value* out);
int32_t set_array_elements(Heap* heap, Value array, int32_t start, int32_t count, const Value* values);
int32_t copy_array_range(Heap* heap, Value dest, int32_t dest_start, Value source, int32_t source_start, int32_t count);
int32_t get_array_bytes(Heap* heap, Value array, int32_t start, int32_t count, uint8_t* out);
int32_t set_array_bytes(Heap* heap, Value array, int32_t start, int32_t count, const uint8_t* bytes);
// Direct access to a range at width 1, 2 or 4; see release_array_buffer, which always takes the buffer.
int32_t acquire_array_buffer(Heap* heap, Value array, int32_t start, int32_t count, int32_t width, bool fill,
                             void** out);
int32_t release_array_buffer(Heap* heap, Value array, int32_t start, int32_t count, void* buffer, int32_t width,
                             bool write_back);

// ---- Strings --------------------------------------------------------------------------------------
// length / count -1 means NUL-terminated. Results of get_string_* are malloc'd and NUL-terminated;
// the caller frees them. Without a length output an element 0 fails with -4.
Value create_string(Heap* heap, const char* utf8, int32_t length);
Value create_string_utf16(Heap* heap, const uint16_t* units, int32_t count);
int32_t get_string_utf8(Heap* heap, Value array, int32_t start, int32_t count, char** out, int32_t* out_length);
int32_t get_string_utf16(Heap* heap, Value array, int32_t start, int32_t count, uint16_t** out, int32_t* out_count);
bool is_string(Heap* heap, Value value);

// ---- Hashes ---------------------------------------------------------------------------------------
Value create_hash(Heap* heap);
int32_t get_hash_value(Heap* heap, Value hash, Value key, Value* out);
int32_t set_hash_value(Heap* heap, Value hash, Value key, Value value);
int32_t remove_hash_value(Heap* heap, Value hash, Value key, Value* removed);
int32_t clear_hash(Heap* heap, Value hash);
// Insertion order; returns 1 and advances *cursor while entries remain, 0 at the end or for a non-hash.
int32_t next_hash_entry(Heap* heap, Value hash, int32_t* cursor, Value* key, Value* value);

// Content hash and deep equality, both stopping at `depth` (the runtime calls them with 50).
constexpr int32_t NESTING_LIMIT = 50;
uint32_t hash_value(Heap* heap, Value value, int32_t depth);
bool values_equal(Heap* heap, Value a, Value b, int32_t depth);

// ---- Shared arrays --------------------------------------------------------------------------------
// Memory of constant length that several heaps may refer to; released when its count drops to 0.
using SharedRelease = void (*)(void* elements, void* release_data);
constexpr int32_t SCRIPT_SHARED_TAG = -1;

struct SharedArrayInfo {
  void* elements;
  int32_t length;
  int32_t width;
  void* release_data;
  int32_t tag;
};

Value create_shared_array(Heap* heap, int32_t count, int32_t width);
Value wrap_shared_memory(Heap* heap, int32_t tag, void* elements, int32_t count, int32_t width, SharedRelease release,
                         void* release_data);
// The elements, or null unless `value` is a live shared array (with tag `tag` when tag >= 0).
void* get_shared_array_info(Heap* heap, Value value, int32_t tag, SharedArrayInfo* info);
// The number of heaps' objects that refer to a shared array's memory, or -1 for other values.
int32_t get_shared_array_count(Heap* heap, Value value);

// ---- Native handles -------------------------------------------------------------------------------
using HandleRelease = void (*)(void* pointer);
// Extended handle operations: the callback gets (operation, pointer, other).
enum HandleOperation : int32_t {
  HANDLE_RELEASE = 0,  // other = the heap
  HANDLE_COPY = 1,     // other = the target heap; returns the new pointer or null
  HANDLE_EQUAL = 2,    // other = the other handle's pointer; non-zero means equal
  HANDLE_HASH = 3,     // other = null
  HANDLE_TEXT = 4,     // other = null; returns a malloc'd NUL-terminated text or null
};
using HandleCallback = intptr_t (*)(int32_t operation, void* pointer, void* other);

Value create_handle(Heap* heap, int32_t type_id, void* pointer, HandleRelease release);
Value create_extended_handle(Heap* heap, int32_t type_id, void* pointer, HandleCallback callback);
void* get_handle(Heap* heap, Value value, int32_t type_id, int32_t* out_type_id);
// Gives *first_id (a library's static, 0 until then) a block of n process-wide ids, once; returns it.
int32_t allocate_type_ids(int32_t* first_id, int32_t n);

// ---- Roots and host data --------------------------------------------------------------------------
int32_t add_external_ref(Heap* heap, Value value);
int32_t remove_external_ref(Heap* heap, Value value);
// Ties `data` to the heap's lifetime: release(data) runs when the heap is destroyed.
Value attach_host_data(Heap* heap, HandleRelease release, void* data);

// ---- Per-heap library state -----------------------------------------------------------------------
// A library keeps its per-heap record in the slot of an id it got from allocate_type_ids (the id
// variable is the library's static). release(state), when given, runs when the slot's state is
// replaced by another one and when the heap is destroyed (after its handles and shared arrays are
// released, so their callbacks may still find the state; newest slot first).
using StateRelease = void (*)(void* state);
// Stores `state` in slot `id` (a null state empties the slot); 0, or -1 for an id <= 0, or -7 when
// the slot cannot be made, in which case release(state) has run already.
int32_t set_library_state(Heap* heap, int32_t id, void* state, StateRelease release);
// The state stored in slot `id`, or null.
void* get_library_state(Heap* heap, int32_t id);

// ---- Errors and text forms ------------------------------------------------------------------------
// An error value is a 2-element array: the message and the stack trace (an array of strings, innermost
// first). Without memory for the arrays it degrades to the bare message value.

// The error value of `message` with a trace of the whole value stack, top first. A missing message,
// or one whose string cannot be made, gives the integer 1 (at the object table's largest size, a
// ready-made "out of memory" error value instead).
Value create_error(Heap* heap, const char* message);
// Stores create_error of the code's message into *error (the integer 1 for codes without one); 0.
int32_t create_error_from_code(Heap* heap, Value* error, int32_t code);
// The text form of a value: compact on one line, or pretty over several lines with a final newline.
// On success *out is a malloc'd NUL-terminated text (the caller frees it) and *length (when given) its
// byte count; on failure *out is null and the result is the error code.
int32_t value_to_string(Heap* heap, Value value, bool pretty, char** out, int32_t* length);
// Writes the text form to stderr (pretty and followed by a newline when `newline` is set) and flushes;
// on failure writes "error while dumping value (<message>)" instead and returns the code.
int32_t dump_value(Heap* heap, Value value, bool newline);

}  // namespace zel

// ---- Cloning between heaps (clone.cpp) --------------------------------------------------------------
namespace zel {

// Extended handles of this type stand for function references whose script the heap may not have:
// they hold the script's and the function's name and print as "<script:function> [unresolved]".
constexpr int32_t UNRESOLVED_REFERENCE_TYPE = 0x7FFFFFFF;

// Deep-copies `value` from `source` into `target` (which may be the same heap), down to the nesting
// limit: arrays and hashes are rebuilt with their shared parts and cycles, string constants become
// ordinary strings, shared arrays attach to the same memory, extended handles copy themselves through
// their callbacks. A function reference is found again in the target by its script's and its own name;
// a script the target lacks is loaded through `load_script` (with `user_data`), or without a callback
// the reference becomes an unresolved one, which a later clone with a callback resolves.
// Returns 0 or -7, -10 (nesting limit), -11 (a simple handle, a dead reference, a function that cannot
// be named or found), -13 (a script could not be loaded; *error_text, when given, then receives the
// callback's message less one trailing newline, malloc'd, or null). *out is the clone, on the target's
// temporary root list until the caller stores it, or the integer 0 on failure.
int32_t clone_value(Heap* target, Heap* source, Value value, Value* out, LoadScriptCallback load_script,
                    void* user_data, char** error_text);
// The short form: a copy of `value` of `heap` made in `target`, without a load callback. A shallow copy
// rebuilds the outer array or hash only and keeps its elements, which therefore must not be references
// when the heaps differ (-11). The integer 0 on failure.
Value clone_value(Heap* heap, Heap* target, Value value, bool deep);

}  // namespace zel

// ---- Serialization --------------------------------------------------------------------------------
// The byte form of values: a tag byte and a little-endian payload per value; arrays at the narrowest
// element width that holds them, strings kept apart from plain arrays, hashes in insertion order, and
// arrays, strings and hashes met again in one stream written as back references (so shared structure
// and cycles survive). Native handles and function references cannot be written. Both directions stop
// at a nesting depth of NESTING_LIMIT.
namespace zel {

// Appends the serialized `value` to `target`, a 1-byte array; 0 or an error code: -1 not an array,
// -2 not of 1-byte elements, -5 static, -8 shared, -7 out of memory, -10 nested too deeply, -11 a value
// that cannot be serialized. On failure the target's length is what it was.
int32_t serialize_value(Heap* heap, Value target, Value value);

// Reads one value from the bytes [offset, offset + length) of the 1-byte array `data`; a negative length
// means up to the end of the data. With `end` null the value must fill the range exactly; otherwise
// bytes may follow it and *end receives the offset just past it. 0 with the value in *out (a temporary
// root), or an error code: -1, -2, -6 a range or back reference outside, -7, -10, -12 bad format. Any
// input is safe: every count is checked against the bytes present before anything is made.
int32_t unserialize_value(Heap* heap, Value data, int32_t offset, int32_t length, Value* out, int32_t* end);

}  // namespace zel

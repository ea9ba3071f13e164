// Serialization: a value as a tag byte and its little-endian payload, arrays at the narrowest element
// width that holds them, and every array, string or hash met again in the same stream written as a back
// reference to its serial number, so shared structure and cycles survive. Reading trusts nothing.
#include <bit>
#include <cstdlib>
#include <cstring>

#include "runtime/heap/heap_internal.h"

namespace zel {

enum SerialTag : uint8_t {
  TAG_INT = 1,
  TAG_FLOAT = 2,
  TAG_BACK_REFERENCE = 3,
  TAG_VALUES = 4,
  TAG_BYTES = 5,
  TAG_SHORTS = 6,
  TAG_WORDS = 7,
  TAG_STRING_BYTES = 8,
  TAG_STRING_SHORTS = 9,
  TAG_STRING_WORDS = 10,
  TAG_HASH = 11,
};
constexpr uint8_t STRING_TAG_OFFSET = TAG_STRING_BYTES - TAG_BYTES;
constexpr int32_t HEADER_BYTES = 5;  // a tag and a 32-bit word: also the smallest encoded value

constexpr uint32_t CANONICAL_NAN = 0x7FC00000;
constexpr uint32_t SIGN_BIT = 0x80000000;
constexpr uint32_t EXPONENT_BITS = 0x7F800000;

static void put_word(uint8_t* p, uint32_t word) {
  p[0] = static_cast<uint8_t>(word);
  p[1] = static_cast<uint8_t>(word >> 8);
  p[2] = static_cast<uint8_t>(word >> 16);
  p[3] = static_cast<uint8_t>(word >> 24);
}

static uint32_t get_word(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Every NaN becomes the quiet NaN of its sign.
static uint32_t canonical_float_bits(uint32_t bits) {
  bool nan = (bits & EXPONENT_BITS) == EXPONENT_BITS && (bits & ~(SIGN_BIT | EXPONENT_BITS)) != 0;
  return nan ? (bits & SIGN_BIT) | CANONICAL_NAN : bits;
}

// ---- Writing --------------------------------------------------------------------------------------
struct Writer {
  Heap* heap;
  uint32_t target;  // a 1-byte array; its length is the write position
  Value memo;       // hash: object index -> serial number
};

static void clear_flag_range(uint32_t* bitmap, uint32_t from, uint32_t to) {
  for (; from < to && (from & 31) != 0; from++) put_bit(bitmap, from, false);
  for (; from + 32 <= to; from += 32) bitmap[from >> 5] = 0;
  for (; from < to; from++) put_bit(bitmap, from, false);
}

// Makes room for `count` more bytes at the target's end, growing it as set_array_length does, with the
// new bytes' flags cleared; *out is where they go.
static int32_t reserve(Writer* w, int64_t count, uint8_t** out) {
  ObjectSlot* s = &w->heap->slots[w->target];
  if (s->bits & STATIC_BIT) return ERROR_STATIC_STRING_WRITE;
  if (slot_is_shared(s)) return ERROR_INVALID_SHARED_ARRAY;
  int32_t at = s->length;
  int64_t end = at + count;
  if (end > INT32_MAX) return ERROR_OUT_OF_MEMORY;
  if (end > s->capacity) {
    if (int32_t rc = set_array_length(w->heap, make_ref(w->target), static_cast<int32_t>(end))) return rc;
    s = &w->heap->slots[w->target];
  } else {
    clear_flag_range(s->bitmap, static_cast<uint32_t>(at), static_cast<uint32_t>(end));
    s->length = static_cast<int32_t>(end);
  }
  *out = static_cast<uint8_t*>(s->data) + at;
  return 0;
}

static int32_t write_header(Writer* w, uint8_t tag, uint32_t word) {
  uint8_t* p;
  if (int32_t rc = reserve(w, HEADER_BYTES, &p)) return rc;
  p[0] = tag;
  put_word(p + 1, word);
  return 0;
}

static int32_t write_value(Writer* w, Value v, int32_t depth);

// Reading refuses a hash with two equal keys, and a hash whose keys changed after insertion may hold
// such keys: that hash is refused here already, as "bad format". When every key finds itself the
// keys are distinct; otherwise they are counted into a fresh hash.
static int32_t check_keys_distinct(Writer* w, uint32_t index) {
  int32_t distinct = hash_keys_distinct(w->heap, &w->heap->slots[index]);
  if (distinct >= 0) return distinct ? 0 : ERROR_BAD_FORMAT;
  Value seen = create_hash(w->heap);
  if (!seen.flag) return ERROR_OUT_OF_MEMORY;
  int32_t rc = 0;
  Value key, value;
  for (int32_t cursor = 0; rc == 0 && next_hash_entry(w->heap, make_ref(index), &cursor, &key, &value);)
    rc = set_hash_value(w->heap, seen, key, make_int(0));
  if (rc == 0 && w->heap->slots[seen.payload].length != w->heap->slots[index].length) rc = ERROR_BAD_FORMAT;
  free_object(w->heap, seen.payload);
  return rc;
}

static int32_t write_hash(Writer* w, uint32_t index, int32_t depth) {
  if (int32_t rc = check_keys_distinct(w, index)) return rc;
  if (int32_t rc = write_header(w, TAG_HASH, static_cast<uint32_t>(w->heap->slots[index].length))) return rc;
  Value key, value;
  for (int32_t cursor = 0; next_hash_entry(w->heap, make_ref(index), &cursor, &key, &value);) {
    if (int32_t rc = write_value(w, key, depth - 1)) return rc;
    if (int32_t rc = write_value(w, value, depth - 1)) return rc;
  }
  return 0;
}

static bool has_flags(const ObjectSlot* s, int32_t n) {
  uint32_t full = static_cast<uint32_t>(n) >> 5, rest = static_cast<uint32_t>(n) & 31;
  for (uint32_t i = 0; i < full; i++)
    if (s->bitmap[i] != 0) return true;
  return rest != 0 && (s->bitmap[full] & ((1u << rest) - 1)) != 0;
}

// The narrowest width that holds the first n payloads.
static int32_t narrowest_width(const ObjectSlot* s, int32_t n) {
  uint32_t largest = 0;
  if (s->code != WIDTH_CODE_1) {
    for (int32_t i = 0; i < n && largest <= 0xFFFF; i++) largest |= load_payload(s, i);
  }
  return largest <= 0xFF ? 1 : largest <= 0xFFFF ? 2 : 4;
}

// An array without references: its tag, its count and its elements at `width`.
static int32_t write_raw_array(Writer* w, uint32_t index, int32_t n, int32_t width, uint8_t tag) {
  uint8_t* p;
  if (int32_t rc = reserve(w, HEADER_BYTES + int64_t{n} * width, &p)) return rc;
  p[0] = tag;
  put_word(p + 1, static_cast<uint32_t>(n));
  p += HEADER_BYTES;
  // Looked up after the growth: the array may be the target itself.
  const ObjectSlot* s = &w->heap->slots[index];
  if (width == 1 && s->code == WIDTH_CODE_1) {
    if (n > 0) memmove(p, s->data, static_cast<size_t>(n));
    return 0;
  }
  for (int32_t i = 0; i < n; i++) {
    uint32_t x = load_payload(s, i);
    if (width == 1) {
      p[i] = static_cast<uint8_t>(x);
    } else if (width == 2) {
      p[2 * i] = static_cast<uint8_t>(x);
      p[2 * i + 1] = static_cast<uint8_t>(x >> 8);
    } else {
      put_word(p + 4 * i, x);
    }
  }
  return 0;
}

// An array holding references: every element as a value of its own.
static int32_t write_value_array(Writer* w, uint32_t index, int32_t n, int32_t depth) {
  if (int32_t rc = write_header(w, TAG_VALUES, static_cast<uint32_t>(n))) return rc;
  for (int32_t i = 0; i < n; i++) {
    Value e = load_element(&w->heap->slots[index], i);
    if (int32_t rc = write_value(w, e, depth - 1)) return rc;
  }
  return 0;
}

static int32_t write_array(Writer* w, uint32_t index, int32_t depth) {
  const ObjectSlot* s = &w->heap->slots[index];
  int32_t n = s->length;  // taken now: the target grows while it is written
  bool string = (s->bits & STRING_BIT) != 0;
  if (has_flags(s, n)) return string ? ERROR_UNSERIALIZABLE_REFERENCE : write_value_array(w, index, n, depth);
  int32_t width = narrowest_width(s, n);
  uint8_t tag = static_cast<uint8_t>((width == 1   ? TAG_BYTES
                                      : width == 2 ? TAG_SHORTS
                                                   : TAG_WORDS) +
                                     (string ? STRING_TAG_OFFSET : 0));
  return write_raw_array(w, index, n, width, tag);
}

static int32_t write_object(Writer* w, Value v, int32_t depth) {
  ObjectSlot* s = object_slot(w->heap, v);
  if (!s || slot_is_handle(s)) return ERROR_UNSERIALIZABLE_REFERENCE;
  Value serial;
  if (get_hash_value(w->heap, w->memo, make_int(static_cast<int32_t>(v.payload)), &serial) == 0)
    return write_header(w, TAG_BACK_REFERENCE, serial.payload);
  int32_t next_serial = w->heap->slots[w->memo.payload].length;
  if (int32_t rc = set_hash_value(w->heap, w->memo, make_int(static_cast<int32_t>(v.payload)), make_int(next_serial)))
    return rc;
  return slot_is_hash(&w->heap->slots[v.payload]) ? write_hash(w, v.payload, depth) : write_array(w, v.payload, depth);
}

// Integers and floats are written at any depth, as they are read; containers and back references
// need depth left.
static int32_t write_value(Writer* w, Value v, int32_t depth) {
  v = normalize(v);
  if (v.flag == 0) return write_header(w, TAG_INT, v.payload);
  if (is_float(v)) return write_header(w, TAG_FLOAT, canonical_float_bits(v.payload));
  if (!is_reference_payload(v)) return ERROR_UNSERIALIZABLE_REFERENCE;  // a frame marker
  if (depth < 1) return ERROR_RECURSION_LIMIT;
  return write_object(w, v, depth);
}

int32_t serialize_value(Heap* heap, Value target, Value value) {
  ObjectSlot* s = array_slot(heap, target);
  if (!s) return ERROR_INVALID_ARRAY_ACCESS;
  if (s->code != WIDTH_CODE_1) return ERROR_INVALID_BYTE_ARRAY;
  int32_t old_length = s->length;
  Value memo = create_hash(heap);
  if (!memo.flag) return ERROR_OUT_OF_MEMORY;
  Writer w{heap, target.payload, memo};
  int32_t rc = write_value(&w, value, NESTING_LIMIT);
  free_object(heap, memo.payload);
  if (rc) heap->slots[target.payload].length = old_length;
  return rc;
}

// ---- Reading --------------------------------------------------------------------------------------
// A key may refer to containers that are still being read, so hashes get their entries unplaced and
// are placed, and their keys compared, only once the whole value is read (see finish_hashes).
struct Reader {
  Heap* heap;
  const uint8_t* bytes;  // the data array's elements; reading moves or frees nothing there
  int64_t at;
  int64_t end;
  Value objects;  // every array, string and hash made so far, in order: back references index it
};

static int32_t read_word(Reader* r, uint32_t* word) {
  if (r->end - r->at < 4) return ERROR_BAD_FORMAT;
  *word = get_word(r->bytes + r->at);
  r->at += 4;
  return 0;
}

// A canonical float pattern: neither subnormal nor a NaN other than the quiet NaN of its sign.
static bool is_canonical_float(uint32_t bits) {
  uint32_t magnitude = bits & ~SIGN_BIT;
  if (magnitude - 1 < MAX_REFERENCE_PAYLOAD) return false;
  return magnitude <= EXPONENT_BITS || magnitude == CANONICAL_NAN;
}

static int32_t read_back_reference(Reader* r, Value* out) {
  uint32_t serial;
  if (int32_t rc = read_word(r, &serial)) return rc;
  if (int32_t rc = get_array_element(r->heap, r->objects, static_cast<int32_t>(serial), out)) return rc;
  return out->payload == 0 ? ERROR_BAD_FORMAT : 0;
}

// Puts a new object on the object list, which keeps it alive from now on; frees it if that fails.
static int32_t list_object(Reader* r, uint32_t index) {
  if (append_array_element(r->heap, r->objects, make_ref(index)) == 0) return 0;
  free_object(r->heap, index);
  return ERROR_OUT_OF_MEMORY;
}

static int32_t element_width(uint8_t tag) {
  switch (tag) {
    case TAG_BYTES:
    case TAG_STRING_BYTES: return 1;
    case TAG_SHORTS:
    case TAG_STRING_SHORTS: return 2;
    default: return 4;
  }
}

// The count of an array checked against the heap's limits and the bytes left, before anything is made.
static int32_t check_array_count(const Reader* r, uint8_t tag, int32_t n, int32_t width) {
  if (n < 0) return ERROR_OUT_OF_BOUNDS;
  if (n > MAX_ARRAY_CAPACITY) return ERROR_OUT_OF_MEMORY;
  int64_t bytes = int64_t{n} * (tag == TAG_VALUES ? HEADER_BYTES : width);
  if (tag != TAG_VALUES && bytes > INT32_MAX) return ERROR_OUT_OF_MEMORY;
  return bytes > r->end - r->at ? ERROR_BAD_FORMAT : 0;
}

static void copy_elements(ObjectSlot* s, const uint8_t* p, int32_t n, int32_t width) {
  if (n == 0) return;
  if (width == 1 || std::endian::native == std::endian::little) {
    memcpy(s->data, p, static_cast<size_t>(n) * static_cast<size_t>(width));
  } else {
    for (int32_t i = 0; i < n; i++)
      store_payload(s, i, width == 2 ? uint32_t{p[2 * i]} | uint32_t{p[2 * i + 1]} << 8 : get_word(p + 4 * i));
  }
}

// Tags 6, 7, 9 and 10 are only used when a byte, or two, would not do.
static bool needs_width(const ObjectSlot* s, int32_t n, int32_t width) {
  if (width == 1) return true;
  uint32_t limit = width == 2 ? 0xFF : 0xFFFF;
  for (int32_t i = 0; i < n; i++)
    if (load_payload(s, i) > limit) return true;
  return false;
}

static int32_t read_value(Reader* r, int32_t depth, Value* out);

static int32_t read_array(Reader* r, uint8_t tag, int32_t depth, Value* out) {
  uint32_t word;
  if (int32_t rc = read_word(r, &word)) return rc;
  int32_t n = static_cast<int32_t>(word), width = element_width(tag);
  if (int32_t rc = check_array_count(r, tag, n, width)) return rc;
  uint32_t index = allocate_object(r->heap, code_of_width(width), 0);
  if (!index) return ERROR_OUT_OF_MEMORY;
  if (int32_t rc = list_object(r, index)) return rc;
  if (tag >= TAG_STRING_BYTES) r->heap->slots[index].bits |= STRING_BIT;
  Value array = make_ref(index);
  if (int32_t rc = set_array_length(r->heap, array, n)) return rc;
  *out = array;
  if (tag == TAG_VALUES) {
    for (int32_t i = 0; i < n; i++) {
      Value e;
      if (int32_t rc = read_value(r, depth - 1, &e)) return rc;
      if (int32_t rc = set_array_element(r->heap, array, i, e)) return rc;
    }
    return 0;
  }
  ObjectSlot* s = &r->heap->slots[index];
  copy_elements(s, r->bytes + r->at, n, width);
  r->at += int64_t{n} * width;
  return needs_width(s, n, width) ? 0 : ERROR_BAD_FORMAT;
}

static int32_t read_hash(Reader* r, int32_t depth, Value* out) {
  uint32_t word;
  if (int32_t rc = read_word(r, &word)) return rc;
  int32_t n = static_cast<int32_t>(word);
  if (n < 0) return ERROR_BAD_FORMAT;
  uint32_t index = make_hash_object(r->heap);
  if (!index) return ERROR_OUT_OF_MEMORY;
  if (int32_t rc = list_object(r, index)) return rc;
  Value hash = make_ref(index);
  *out = hash;
  for (int32_t i = 0; i < n; i++) {
    Value key, value;
    if (int32_t rc = read_value(r, depth - 1, &key)) return rc;
    if (int32_t rc = read_value(r, depth - 1, &value)) return rc;
    if (int32_t rc = append_unplaced_hash_entry(r->heap, &r->heap->slots[index], key, value)) return rc;
  }
  return 0;
}

// Places the entries of every hash read, now that all keys are complete, then refuses a hash with a
// repeated key ("bad format"). All are placed first, since comparing keys that are hashes looks into
// those hashes.
static int32_t finish_hashes(Reader* r) {
  for (int32_t pass = 0; pass < 2; pass++) {
    for (int32_t i = 0; i < r->heap->slots[r->objects.payload].length; i++) {
      uint32_t index = load_payload(&r->heap->slots[r->objects.payload], i);
      ObjectSlot* s = &r->heap->slots[index];
      if (!slot_is_hash(s)) continue;
      if (pass == 0) {
        if (int32_t rc = place_hash_entries(r->heap, s)) return rc;
      } else if (hash_keys_distinct(r->heap, s) == 0) {
        return ERROR_BAD_FORMAT;
      }
    }
  }
  return 0;
}

static int32_t read_value(Reader* r, int32_t depth, Value* out) {
  if (r->at >= r->end) return ERROR_BAD_FORMAT;
  uint8_t tag = r->bytes[r->at++];
  if (tag < TAG_INT || tag > TAG_HASH) return ERROR_BAD_FORMAT;
  if (tag > TAG_FLOAT && depth < 1) return ERROR_RECURSION_LIMIT;
  uint32_t word;
  switch (tag) {
    case TAG_INT:
      if (int32_t rc = read_word(r, &word)) return rc;
      *out = Value{word, 0};
      return 0;
    case TAG_FLOAT:
      if (int32_t rc = read_word(r, &word)) return rc;
      if (!is_canonical_float(word)) return ERROR_BAD_FORMAT;
      *out = Value{word, 1};
      return 0;
    case TAG_BACK_REFERENCE: return read_back_reference(r, out);
    case TAG_HASH: return read_hash(r, depth, out);
    default: return read_array(r, tag, depth, out);
  }
}

int32_t unserialize_value(Heap* heap, Value data, int32_t offset, int32_t length, Value* out, int32_t* end) {
  *out = make_int(0);
  ObjectSlot* s = array_slot(heap, data);
  if (!s) return ERROR_INVALID_ARRAY_ACCESS;
  if (s->code != WIDTH_CODE_1) return ERROR_INVALID_BYTE_ARRAY;
  int64_t stop = length < 0 ? s->length : int64_t{offset} + length;
  if (offset < 0 || offset > s->length || stop > s->length) return ERROR_OUT_OF_BOUNDS;
  Value objects = create_array(heap, 0);
  if (!objects.flag) return ERROR_OUT_OF_MEMORY;
  Reader r{heap, static_cast<const uint8_t*>(s->data), offset, stop, objects};
  Value v = make_int(0);
  int32_t rc = read_value(&r, NESTING_LIMIT, &v);
  if (rc == 0 && !end && r.at != r.end) rc = ERROR_BAD_FORMAT;
  if (rc == 0) rc = finish_hashes(&r);
  // The objects made stay alive through the result only; on failure they are left to the collector.
  if (rc == 0 && is_reference_payload(v) && !push_temporary_root(heap, v.payload)) rc = ERROR_OUT_OF_MEMORY;
  free_object(heap, objects.payload);
  if (rc) return rc;
  *out = v;
  if (end) *end = static_cast<int32_t>(r.at);
  return 0;
}

}  // namespace zel

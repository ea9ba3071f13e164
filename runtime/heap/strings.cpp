// Strings: arrays of code points with the string mark. Conversion from UTF-8 and UTF-16 (invalid
// sequences become U+FFFD) and back, over any array and range.
#include <cstdlib>
#include <cstring>

#include "runtime/heap/heap_internal.h"

namespace zel {

constexpr uint32_t REPLACEMENT = 0xFFFD;

// Unsigned subtraction makes one comparison do for both ends: 0xDFFF gives 0x7FF and passes, while
// 0x41 wraps to a huge number and fails.
static bool is_surrogate(uint32_t cp) { return cp - 0xD800 < 0x800; }

// Reads UTF-8 bytes up to `length`, or up to a NUL when Terminated. Bytes beyond are not available.
template <bool Terminated>
struct Utf8Reader {
  const uint8_t* bytes;
  int32_t length;
  int32_t at;

  bool available(int32_t i) const { return Terminated ? bytes[i] != 0 : i < length; }
  bool done() const { return !available(at); }
  // Checks the following bytes in order and stops at the first missing one, so a terminated input
  // is never read past its NUL.
  bool has_more(int32_t n) const {
    for (int32_t i = 1; i <= n; i++)
      if (!available(at + i)) return false;
    return true;
  }
  uint32_t tail(int32_t i) const { return bytes[at + i] & 0x3Fu; }
  // Pure ASCII input into a byte string is a plain copy.
  bool copy_ascii(ObjectSlot* s, int32_t count) const {
    // Tests from the start of the input, so the reader must not have advanced. The count is in
    // code points, which equals the byte count only for ASCII: U+00E9 fits a byte string, but its
    // first byte 0xC3 sends it to the decoding path.
    for (int32_t i = 0; i < count; i++)
      if (bytes[i] >= 0x80) return false;
    if (count > 0) memcpy(s->data, bytes, static_cast<size_t>(count));
    return true;
  }

  // Decodes one code point and moves past it. E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC. The
  // minimum for each length refuses overlong forms: C0 80 decodes to 0 and becomes one U+FFFD for
  // both bytes.
  uint32_t next() {
    uint32_t b = bytes[at];
    if (b < 0x80) {
      at++;
      return b;
    }
    uint32_t cp;
    int32_t n;
    if (b >= 0xC0 && b <= 0xDF && has_more(1)) {
      cp = ((b & 0x1F) << 6) | tail(1), n = 2;
      if (cp < 0x80) cp = REPLACEMENT;
    } else if (b >= 0xE0 && b <= 0xEF && has_more(2)) {
      cp = ((b & 0x0F) << 12) | (tail(1) << 6) | tail(2), n = 3;
      if (cp < 0x800) cp = REPLACEMENT;
    } else if (b >= 0xF0 && b <= 0xF7 && has_more(3)) {
      cp = ((b & 0x07) << 18) | (tail(1) << 12) | (tail(2) << 6) | tail(3), n = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) cp = REPLACEMENT;
    } else {
      // A stray or cut-off lead byte uses up one byte only, so reading always advances and the
      // next byte is looked at afresh.
      cp = REPLACEMENT, n = 1;
    }
    at += n;
    return is_surrogate(cp) ? REPLACEMENT : cp;
  }
};

// Reads UTF-16 units; `count` -1 means up to a zero unit.
struct Utf16Reader {
  const uint16_t* units;
  int32_t count;
  int32_t at;

  bool available(int32_t i) const { return count < 0 ? units[i] != 0 : i < count; }
  bool done() const { return !available(at); }
  // Sends make_string to the decoding path, since 16-bit units cannot be copied straight into
  // bytes.
  bool copy_ascii(ObjectSlot*, int32_t) const { return false; }
  uint32_t next() {
    uint32_t u = units[at++];
    if (!is_surrogate(u)) return u;
    // Availability is tested before the second unit is read, so a high surrogate at the end reads
    // nothing beyond it. D83D DE00 gives 0x10000 + (0xF400 | 0x200) = 0x1F600. An unpaired
    // surrogate uses up only itself.
    if (u <= 0xDBFF && available(at) && units[at] - 0xDC00u < 0x400) {
      uint32_t low = units[at++];
      return 0x10000 + (((u - 0xD800) << 10) | (low - 0xDC00));
    }
    return REPLACEMENT;
  }
};

// The reader is a copy, still at the start of the input. Element must be wide enough for the
// largest code point, as the cast cuts off higher bits.
template <typename Element, typename Reader>
static void store_code_points(ObjectSlot* s, int32_t count, Reader reader) {
  Element* data = static_cast<Element*>(s->data);
  for (int32_t i = 0; i < count; i++) data[i] = static_cast<Element>(reader.next());
}

// Two passes over the input: one to size the string and choose its width, one to store it. The new
// object's index, or 0.
template <typename Reader>
static uint32_t make_string(Heap* heap, Reader reader) {
  int32_t count = 0;
  uint32_t largest = 0;
  for (Reader r = reader; !r.done(); count++) {
    uint32_t cp = r.next();
    if (cp > largest) largest = cp;
    // Tested once a further code point has been read, so exactly MAX_ARRAY_CAPACITY code points
    // still pass.
    if (count == MAX_ARRAY_CAPACITY) return 0;
  }
  int32_t code = code_for_payload(largest);
  uint32_t index = allocate_object(heap, code, count);
  if (!index) return 0;
  ObjectSlot* s = &heap->slots[index];
  // Set flags would mark code points as references.
  if (count > 0) memset(s->bitmap, 0, 4ull * bitmap_words(count));
  if (code == WIDTH_CODE_1) {
    if (!reader.copy_ascii(s, count)) store_code_points<uint8_t>(s, count, reader);
  } else if (code == WIDTH_CODE_2) {
    store_code_points<uint16_t>(s, count, reader);
  } else {
    store_code_points<uint32_t>(s, count, reader);
  }
  s->length = count;
  s->bits |= STRING_BIT;
  return index;
}

static Value rooted(Heap* heap, uint32_t index) {
  return index && root_new_object(heap, index) ? make_ref(index) : make_int(0);
}

// A negative length means up to the NUL. Null text is accepted only with length 0, as an empty
// string. The object is not rooted here; create_string does that.
uint32_t make_string_object(Heap* heap, const char* utf8, int32_t length) {
  if (!utf8 && length != 0) return 0;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(utf8 ? utf8 : "");
  if (length < 0) return make_string(heap, Utf8Reader<true>{bytes, -1, 0});
  return make_string(heap, Utf8Reader<false>{bytes, length, 0});
}

Value create_string(Heap* heap, const char* utf8, int32_t length) {
  return rooted(heap, make_string_object(heap, utf8, length));
}

Value create_string_utf16(Heap* heap, const uint16_t* units, int32_t count) {
  static const uint16_t empty = 0;
  // Null units make an empty string only for a count of 0; with -1 they fail, as there is no zero
  // unit to look for.
  if (!units) return count == 0 ? rooted(heap, make_string(heap, Utf16Reader{&empty, 0, 0})) : make_int(0);
  return rooted(heap, make_string(heap, Utf16Reader{units, count, 0}));
}

bool is_string(Heap* heap, Value value) {
  ObjectSlot* s = array_slot(heap, value);
  return s && (s->bits & STRING_BIT);
}

// Resolves (start, count or -1) against an array; -6 when the range leaves it.
static int32_t string_range(const ObjectSlot* s, int32_t start, int32_t* count) {
  // A start equal to the length is valid and leaves an empty range. Only -1 stands for "the rest";
  // other negative counts fail. The sum is taken in 64 bits, and once it passes, the callers'
  // start + count fits in 32.
  if (start < 0 || start > s->length) return ERROR_OUT_OF_BOUNDS;
  if (*count == -1) *count = s->length - start;
  if (*count < 0 || int64_t{start} + *count > s->length) return ERROR_OUT_OF_BOUNDS;
  return 0;
}

// Must agree with put_utf8 for each input, since get_string_utf8 sizes its buffer from it. The 3
// covers U+FFFD, written in place of surrogates and values above 0x10FFFF.
static int32_t utf8_size(uint32_t cp) {
  if (cp > 0x10FFFF || is_surrogate(cp)) return 3;
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

static uint8_t* put_utf8(uint8_t* p, uint32_t cp) {
  if (cp > 0x10FFFF || is_surrogate(cp)) cp = REPLACEMENT;
  if (cp < 0x80) {
    *p++ = static_cast<uint8_t>(cp);
  } else if (cp < 0x800) {
    *p++ = static_cast<uint8_t>(0xC0 | (cp >> 6));
    *p++ = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *p++ = static_cast<uint8_t>(0xE0 | (cp >> 12));
    *p++ = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  } else {
    *p++ = static_cast<uint8_t>(0xF0 | (cp >> 18));
    *p++ = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    *p++ = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  }
  return p;
}

// Measures, allocates, then encodes; on success the caller owns the NUL-terminated text. The array
// need not be a string.
int32_t get_string_utf8(Heap* heap, Value array, int32_t start, int32_t count, char** out, int32_t* out_length) {
  *out = nullptr;
  ObjectSlot* s = array_slot(heap, array);
  if (!s) return ERROR_INVALID_ARRAY_ACCESS;
  if (int32_t rc = string_range(s, start, &count)) return rc;
  int64_t bytes = 0;
  for (int32_t i = start; i < start + count; i++) {
    uint32_t cp = load_payload(s, i);
    // Without out_length the caller could not tell an embedded NUL from the end.
    if (cp == 0 && !out_length) return ERROR_INVALID_NUL_STRING;
    bytes += utf8_size(cp);
  }
  // Keeps the size with its NUL within 0x7FFFFFFF, so the length fits out_length.
  if (bytes > 0x7FFFFFFE) return ERROR_OUT_OF_MEMORY;
  uint8_t* text = static_cast<uint8_t*>(heap_malloc(static_cast<size_t>(bytes) + 1));
  if (!text) return ERROR_OUT_OF_MEMORY;
  uint8_t* p = text;
  for (int32_t i = start; i < start + count; i++) p = put_utf8(p, load_payload(s, i));
  *p = 0;
  *out = reinterpret_cast<char*>(text);
  if (out_length) *out_length = static_cast<int32_t>(bytes);
  return 0;
}

int32_t get_string_utf16(Heap* heap, Value array, int32_t start, int32_t count, uint16_t** out, int32_t* out_count) {
  *out = nullptr;
  ObjectSlot* s = array_slot(heap, array);
  if (!s) return ERROR_INVALID_ARRAY_ACCESS;
  if (int32_t rc = string_range(s, start, &count)) return rc;
  // Narrower elements cannot exceed 0xFFFF, so only 4-byte ones can need a surrogate pair.
  bool wide = s->code == WIDTH_CODE_4;
  int64_t units = 0;
  for (int32_t i = start; i < start + count; i++) {
    uint32_t cp = load_payload(s, i);
    if (cp == 0 && !out_count) return ERROR_INVALID_NUL_STRING;
    units += (wide && cp >= 0x10000 && cp <= 0x10FFFF) ? 2 : 1;
  }
  // With the closing zero unit this is at most 0x7FFFFFFE bytes.
  if (units > 0x3FFFFFFE) return ERROR_OUT_OF_MEMORY;
  uint16_t* text = static_cast<uint16_t*>(heap_malloc(2 * (static_cast<size_t>(units) + 1)));
  if (!text) return ERROR_OUT_OF_MEMORY;
  uint16_t* p = text;
  // Must write as many units as were counted above. 0x1F600 less 0x10000 is 0xF600, whose upper
  // bits 0x3D give D83D; the low ten bits, 0x200, are unchanged by the subtraction and give DE00.
  for (int32_t i = start; i < start + count; i++) {
    uint32_t cp = load_payload(s, i);
    if (is_surrogate(cp) || cp > 0x10FFFF) {
      *p++ = static_cast<uint16_t>(REPLACEMENT);
    } else if (cp >= 0x10000) {
      *p++ = static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10));
      *p++ = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      *p++ = static_cast<uint16_t>(cp);
    }
  }
  *p = 0;
  *out = text;
  if (out_count) *out_count = static_cast<int32_t>(units);
  return 0;
}

}  // namespace zel

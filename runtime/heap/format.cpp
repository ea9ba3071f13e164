// Text forms of values: integers, floats with a decimal point, quoted strings, arrays and hashes laid
// out compactly or one element per line, with cycle markers and the nesting limit; value_to_string and
// dump_value on top. Any failure aborts the whole text with an error code.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/heap/heap_internal.h"

namespace zel {

// ---- Text buffer ----------------------------------------------------------------------------------
// Room for `extra` more bytes and the NUL.
static bool reserve(TextBuffer* buffer, int64_t extra) {
  if (buffer->failed) return false;
  if (grow_items(&buffer->text, &buffer->capacity, int64_t{buffer->length} + extra + 1,
                 Growth{16, MAX_TEXT_CAPACITY, true}) == 0)
    return true;
  buffer->failed = true;
  return false;
}

int32_t append_bytes_growing(TextBuffer* buffer, const char* bytes, int32_t count) {
  if (count < 0 || !reserve(buffer, count)) return ERROR_OUT_OF_MEMORY;
  if (count > 0) memcpy(buffer->text + buffer->length, bytes, static_cast<size_t>(count));
  buffer->length += count;
  buffer->text[buffer->length] = 0;
  return 0;
}

int32_t append_text(TextBuffer* buffer, const char* format, ...) {
  if (buffer->failed) return ERROR_OUT_OF_MEMORY;
  size_t room = buffer->text && buffer->capacity > buffer->length ? static_cast<size_t>(buffer->capacity - buffer->length) : 0;
  va_list args;
  va_start(args, format);
  int size = vsnprintf(room ? buffer->text + buffer->length : nullptr, room, format, args);
  va_end(args);
  if (size >= 0 && static_cast<size_t>(size) < room) {
    buffer->length += size;
    return 0;
  }
  if (room) buffer->text[buffer->length] = 0;  // drop the cut-off attempt
  if (size < 0) buffer->failed = true;
  if (size < 0 || !reserve(buffer, size)) return ERROR_OUT_OF_MEMORY;
  va_start(args, format);
  vsnprintf(buffer->text + buffer->length, static_cast<size_t>(size) + 1, format, args);
  va_end(args);
  buffer->length += size;
  return 0;
}

void free_text_buffer(TextBuffer* buffer) {
  free(buffer->text);
  *buffer = TextBuffer{};
}

static int32_t append_literal(TextBuffer* buffer, const char* text) {
  return append_bytes(buffer, text, static_cast<int32_t>(strlen(text)));
}

// Two spaces per level.
static int32_t indent(TextBuffer* buffer, int32_t depth) {
  if (!reserve(buffer, 2 * int64_t{depth})) return ERROR_OUT_OF_MEMORY;
  memset(buffer->text + buffer->length, ' ', 2 * static_cast<size_t>(depth));
  buffer->length += 2 * depth;
  buffer->text[buffer->length] = 0;
  return 0;
}

// ---- Scalars --------------------------------------------------------------------------------------
// What "%d" writes, without the cost of a formatted print.
static int32_t format_int(TextBuffer* buffer, int32_t value) {
  char text[12];
  char* end = text + sizeof text;
  char* p = end;
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  return append_bytes(buffer, p, static_cast<int32_t>(end - p));
}

// "%.9g" without the '+' of a positive exponent, and with ".0" when it reads like an integer.
static int32_t format_float(TextBuffer* buffer, float value) {
  char text[32];
  snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  if (char* plus = strstr(text, "e+")) memmove(plus + 1, plus + 2, strlen(plus + 2) + 1);
  int32_t rc = append_literal(buffer, text);
  if (rc == 0 && !strchr(text, '.') && !strchr(text, 'e')) rc = append_bytes(buffer, ".0", 2);
  return rc;
}

// A 1-byte string encoded straight into the buffer: one UTF-8 byte below 0x80, two from there on.
static int32_t format_byte_string(TextBuffer* buffer, const ObjectSlot* s) {
  const uint8_t* data = static_cast<const uint8_t*>(s->data);
  int64_t size = 2;
  for (int32_t i = 0; i < s->length; i++) {
    if (data[i] == 0) return ERROR_INVALID_NUL_STRING;
    size += data[i] < 0x80 ? 1 : 2;
  }
  if (!reserve(buffer, size)) return ERROR_OUT_OF_MEMORY;
  char* p = buffer->text + buffer->length;
  *p++ = '"';
  for (int32_t i = 0; i < s->length; i++) {
    if (data[i] < 0x80) {
      *p++ = static_cast<char>(data[i]);
    } else {
      *p++ = static_cast<char>(0xC0 | (data[i] >> 6));
      *p++ = static_cast<char>(0x80 | (data[i] & 0x3F));
    }
  }
  *p++ = '"';
  *p = 0;
  buffer->length = static_cast<int32_t>(p - buffer->text);
  return 0;
}

// The whole text in double quotes, unescaped; -4 if it holds code point 0.
static int32_t format_string(Heap* heap, TextBuffer* buffer, Value value) {
  const ObjectSlot* s = &heap->slots[value.payload];
  if (s->code == WIDTH_CODE_1) return format_byte_string(buffer, s);
  char* text = nullptr;
  int32_t rc = get_string_utf8(heap, value, 0, -1, &text, nullptr);
  if (rc == 0) rc = append_bytes(buffer, "\"", 1);
  if (rc == 0) rc = append_literal(buffer, text);
  if (rc == 0) rc = append_bytes(buffer, "\"", 1);
  free(text);
  return rc;
}

// An extended handle's own text when it gives one, else its slot number.
static int32_t format_handle(Heap* heap, TextBuffer* buffer, Value value) {
  const ObjectSlot* s = &heap->slots[value.payload];
  if ((s->bits & HANDLE_KIND_MASK) == EXTENDED_HANDLE && s->callback) {
    // The callback is host code that may run scripts: `s` is not used after it.
    char* text = reinterpret_cast<char*>(s->callback(HANDLE_TEXT, s->data, nullptr));
    if (text) {
      int32_t rc = append_literal(buffer, text);
      free(text);
      return rc;
    }
  }
  return append_text(buffer, "(native handle #%d)", static_cast<int32_t>(value.payload));
}

static int32_t format_function_reference(Heap* heap, TextBuffer* buffer, Value value) {
  const Function* f = heap->functions[value.payload - FUNCTION_REFERENCE_BASE];
  const char* script_name = f && f->script ? name_table_key_of(&heap->scripts, f->script) : nullptr;
  const char* function_name = f && f->script ? name_table_key_of(&f->script->functions, f) : nullptr;
  if (!script_name || !function_name) return append_literal(buffer, "(invalid function reference)");
  return append_text(buffer, "<%s:%s>", script_name, function_name);
}

// A flagged payload in 1..0x7FFFFF that is neither a live array nor a live hash.
static int32_t format_other(Heap* heap, TextBuffer* buffer, Value value) {
  const ObjectSlot* s = object_slot(heap, value);
  if (s && slot_is_handle(s)) return format_handle(heap, buffer, value);
  if (is_function_ref(value) && value.payload - FUNCTION_REFERENCE_BASE < static_cast<uint32_t>(heap->function_count))
    return format_function_reference(heap, buffer, value);
  return append_literal(buffer, "(invalid)");
}

// ---- Containers -----------------------------------------------------------------------------------
// How many levels up `index` is being printed already (1 = the innermost container), or 0.
static int32_t cycle_distance(const VisitList* visiting, uint32_t index) {
  for (int32_t i = 0; i < visiting->count; i++)
    if (visiting->items[i] == index) return visiting->count - i;
  return 0;
}

static bool enter(VisitList* visiting, uint32_t index) {
  if (visiting->count == NESTING_LIMIT) return false;
  visiting->items[visiting->count++] = index;
  return true;
}

// The elements of an array of `count` elements. The array is looked up afresh for every element: a
// handle's text callback may have freed or shortened it meanwhile.
static int32_t format_elements(Heap* heap, TextBuffer* buffer, VisitList* visiting, Value array, int32_t count,
                               bool pretty, int32_t depth) {
  for (int32_t i = 0; i < count; i++) {
    const ObjectSlot* s = array_slot(heap, array);
    if (!s) return ERROR_INVALID_ARRAY_ACCESS;
    if (s->length <= i) return ERROR_OUT_OF_BOUNDS;
    Value element = load_element(s, i);
    int32_t rc = pretty ? indent(buffer, depth + 1) : 0;
    if (rc == 0) rc = format_value(heap, buffer, visiting, element, pretty, depth + 1);
    bool last = i + 1 == count;
    if (rc == 0) rc = append_literal(buffer, pretty ? (last ? "\n" : ",\n") : (last ? "" : ", "));
    if (rc != 0) return rc;
  }
  return 0;
}

static int32_t format_array(Heap* heap, TextBuffer* buffer, VisitList* visiting, Value array, bool pretty,
                            int32_t depth) {
  if (int32_t back = cycle_distance(visiting, array.payload))
    return append_text(buffer, "(array reference -%d)", back);
  int32_t count = heap->slots[array.payload].length;
  if (count == 0) return append_bytes(buffer, "[]", 2);
  if (!enter(visiting, array.payload)) return ERROR_OUT_OF_MEMORY;
  int32_t rc = append_literal(buffer, pretty ? "[\n" : "[");
  if (rc == 0) rc = format_elements(heap, buffer, visiting, array, count, pretty, depth);
  visiting->count--;
  if (rc == 0 && pretty) rc = indent(buffer, depth);
  return rc == 0 ? append_bytes(buffer, "]", 1) : rc;
}

// The entries of a hash in insertion order, each "key: value".
static int32_t format_entries(Heap* heap, TextBuffer* buffer, VisitList* visiting, Value hash, bool pretty,
                              int32_t depth) {
  int32_t cursor = 0;
  for (bool first = true;; first = false) {
    if (!hash_slot(heap, hash)) return ERROR_INVALID_ARRAY_ACCESS;
    Value key, value;
    if (!next_hash_entry(heap, hash, &cursor, &key, &value)) return 0;
    int32_t rc = first ? 0 : append_literal(buffer, pretty ? ",\n" : ", ");
    if (rc == 0 && pretty) rc = indent(buffer, depth + 1);
    if (rc == 0) rc = format_value(heap, buffer, visiting, key, pretty, depth + 1);
    if (rc == 0) rc = append_bytes(buffer, ": ", 2);
    if (rc == 0) rc = format_value(heap, buffer, visiting, value, pretty, depth + 1);
    if (rc != 0) return rc;
  }
}

static int32_t format_hash(Heap* heap, TextBuffer* buffer, VisitList* visiting, Value hash, bool pretty,
                           int32_t depth) {
  if (int32_t back = cycle_distance(visiting, hash.payload)) return append_text(buffer, "(hash reference -%d)", back);
  if (heap->slots[hash.payload].length == 0) return append_bytes(buffer, "{}", 2);
  if (!enter(visiting, hash.payload)) return ERROR_OUT_OF_MEMORY;
  int32_t rc = append_literal(buffer, pretty ? "{\n" : "{ ");
  if (rc == 0) rc = format_entries(heap, buffer, visiting, hash, pretty, depth);
  visiting->count--;
  if (!pretty) return rc == 0 ? append_bytes(buffer, " }", 2) : rc;
  if (rc == 0) rc = append_bytes(buffer, "\n", 1);
  if (rc == 0) rc = indent(buffer, depth);
  return rc == 0 ? append_bytes(buffer, "}", 1) : rc;
}

int32_t format_value(Heap* heap, TextBuffer* buffer, VisitList* visiting, Value value, bool pretty, int32_t depth) {
  if (depth >= NESTING_LIMIT) return append_literal(buffer, "(recursion limit reached)");
  if (value.flag == 0) return format_int(buffer, value_as_int(value));
  value.flag = 1;
  if (!is_reference_payload(value)) return format_float(buffer, value_as_float(value));
  if (const ObjectSlot* s = object_slot(heap, value)) {
    if (slot_is_array(s)) {
      if (s->bits & STRING_BIT) return format_string(heap, buffer, value);
      return format_array(heap, buffer, visiting, value, pretty, depth);
    }
    if (slot_is_hash(s)) return format_hash(heap, buffer, visiting, value, pretty, depth);
  }
  return format_other(heap, buffer, value);
}

// ---- Host API -------------------------------------------------------------------------------------
int32_t value_to_string(Heap* heap, Value value, bool pretty, char** out, int32_t* length) {
  *out = nullptr;
  TextBuffer buffer{};
  VisitList visiting{};
  int32_t rc = format_value(heap, &buffer, &visiting, value, pretty, 0);
  if (rc == 0 && pretty) rc = append_bytes(&buffer, "\n", 1);
  if (rc != 0) {
    free_text_buffer(&buffer);
    return rc;
  }
  *out = buffer.text;
  if (length) *length = buffer.length;
  return 0;
}

int32_t dump_value(Heap* heap, Value value, bool newline) {
  TextBuffer buffer{};
  VisitList visiting{};
  int32_t rc = format_value(heap, &buffer, &visiting, value, newline, 0);
  if (rc == 0 && newline) rc = append_bytes(&buffer, "\n", 1);
  if (rc == 0) {
    fputs(buffer.text, stderr);
  } else {
    const char* message = error_message(rc);
    fprintf(stderr, "error while dumping value (%s)\n", message ? message : "?");
  }
  fflush(stderr);
  free_text_buffer(&buffer);
  return rc;
}

}  // namespace zel

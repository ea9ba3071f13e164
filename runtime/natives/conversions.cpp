// String and number conversion natives: decimal text to ints, floats, longs and doubles, and longs and
// doubles back to text. Longs and doubles travel as (low word, high word); the high word of a result
// goes out through the error slot, so scripts read both with a two-result call.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "runtime/natives/natives_internal.h"

namespace zel {

// ---- Parsing text ---------------------------------------------------------------------------------
// Every parser takes the whole text [p, end) and succeeds only when it consumes all of it. Leading
// white space and one sign are accepted, as the C library's conversions accept them in the "C" locale.

static bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

static const char* skip_space(const char* p, const char* end) {
  while (p < end && is_space(*p)) p++;
  return p;
}

// Reads an optional sign; true when it is '-'.
static bool read_sign(const char** p, const char* end) {
  if (*p == end || (**p != '+' && **p != '-')) return false;
  return *(*p)++ == '-';
}

// A base-10 integer in [min, max]; out-of-range values fail.
static bool parse_integer(const char* p, const char* end, int64_t min, int64_t max, int64_t* out) {
  p = skip_space(p, end);
  bool negative = read_sign(&p, end);
  uint64_t limit = negative ? 0u - static_cast<uint64_t>(min) : static_cast<uint64_t>(max);
  uint64_t magnitude = 0;
  const char* digits = p;
  for (; p < end && *p >= '0' && *p <= '9'; p++) {
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  if (p == digits || p != end) return false;
  *out = negative ? static_cast<int64_t>(0u - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

static bool is_digit_of(char c, bool hex) {
  if (c >= '0' && c <= '9') return true;
  return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// Reads the exponent after 'e' or 'p' of a well-formed number, saturated far beyond any double's range.
static int64_t read_exponent(const char* p, const char* end) {
  if (p == end) return 0;
  p++;
  bool negative = read_sign(&p, end);
  int64_t exponent = 0;
  for (; p < end && *p >= '0' && *p <= '9'; p++) exponent = std::min<int64_t>(exponent * 10 + (*p - '0'), 1 << 30);
  return negative ? -exponent : exponent;
}

// For a well-formed number whose magnitude lies outside the double's range: true when it lies above.
// The place of its first significant digit (a hexadecimal digit counts four binary places) plus its
// exponent is far above zero for overflow and far below zero for underflow.
static bool is_overflow(const char* p, const char* end, bool hex) {
  int64_t position = 0;
  bool point = false, significant = false;
  for (; p < end && (is_digit_of(*p, hex) || *p == '.'); p++) {
    if (*p == '.') {
      point = true;
    } else if (significant || *p != '0') {
      significant = true;
      if (!point) position++;
    } else if (point) {
      position--;
    }
  }
  return position * (hex ? 4 : 1) + read_exponent(p, end) > 0;
}

// An unsigned decimal or hexadecimal (after "0x") number, an infinity or a NaN. A magnitude beyond the
// double's range gives an infinity or a zero.
static bool parse_magnitude(const char* p, const char* end, double* out) {
  bool hex = end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
  if (hex) p += 2;
  if (p == end || *p == '-' || *p == '+') return false;
  std::from_chars_result r = std::from_chars(p, end, *out, hex ? std::chars_format::hex : std::chars_format::general);
  if (r.ptr != end) return false;
  if (r.ec == std::errc::result_out_of_range) {
    *out = is_overflow(p, end, hex) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc()) {
    return false;
  }
  return true;
}

static bool parse_double(const char* p, const char* end, double* out) {
  p = skip_space(p, end);
  bool negative = read_sign(&p, end);
  if (!parse_magnitude(p, end, out)) return false;
  if (negative) *out = -*out;
  return true;
}

// The nearest float, without relying on out-of-range conversions: magnitudes from the midpoint between
// the largest float and 2^128 on round to infinity.
static float narrow_to_float(double d) {
  constexpr double INFINITY_FROM = 0x1.ffffffp127;
  constexpr float INF = std::numeric_limits<float>::infinity();
  if (!std::isnan(d) && std::fabs(d) >= INFINITY_FROM) return d < 0 ? -INF : INF;
  return static_cast<float>(d);
}

// ---- Converters: text to (low, high) --------------------------------------------------------------
using Converter = bool (*)(const char* text, Value* low, Value* high);

static const char* text_end(const char* text) { return text + strlen(text); }

static void split_words(uint64_t bits, Value* low, Value* high) {
  *low = make_int(static_cast<int32_t>(static_cast<uint32_t>(bits)));
  *high = make_int(static_cast<int32_t>(static_cast<uint32_t>(bits >> 32)));
}

static bool convert_int(const char* text, Value* low, Value* high) {
  int64_t n;
  if (!parse_integer(text, text_end(text), INT32_MIN, INT32_MAX, &n)) return false;
  *low = make_int(static_cast<int32_t>(n));
  *high = make_int(0);
  return true;
}

static bool convert_float(const char* text, Value* low, Value* high) {
  double d;
  if (!parse_double(text, text_end(text), &d)) return false;
  *low = make_float(flush_subnormal(narrow_to_float(d)));
  *high = make_int(0);
  return true;
}

static bool convert_long(const char* text, Value* low, Value* high) {
  int64_t n;
  if (!parse_integer(text, text_end(text), INT64_MIN, INT64_MAX, &n)) return false;
  split_words(static_cast<uint64_t>(n), low, high);
  return true;
}

static bool convert_double(const char* text, Value* low, Value* high) {
  double d;
  if (!parse_double(text, text_end(text), &d)) return false;
  uint64_t bits;
  memcpy(&bits, &d, 8);
  split_words(bits, low, high);
  return true;
}

// ---- Parse natives --------------------------------------------------------------------------------
// Reads the text parameter: the whole value, or (start, length) from params[1] and params[2].
static int32_t read_text(Heap* heap, const Value* params, bool ranged, char** text) {
  int32_t start = ranged ? value_as_int(params[1]) : 0;
  int32_t length = ranged ? value_as_int(params[2]) : -1;
  return get_string_utf8(heap, params[0], start, length, text, nullptr);
}

// The checks before any text is read; true when the native may go on.
static bool check_text_parameters(Heap* heap, Value* error, const Value* params, bool ranged) {
  if (!ranged && !is_live_object(heap, params[0])) {
    raise_code(heap, error, ERROR_INVALID_ARRAY_ACCESS);
    return false;
  }
  if (ranged && value_as_int(params[2]) < 0) {
    raise_message(heap, error, "negative length");
    return false;
  }
  return true;
}

// "string_parse_int#1".."#4" and "string_parse_float#1".."#4": (text [, start, length] [, default]).
// Text errors other than a code point 0 inside, with a default at hand, raise their own message.
static Value parse_single(Heap* heap, Value* error, int32_t count, const Value* params, Converter convert) {
  bool ranged = count >= 3, has_default = count == 2 || count == 4;
  if (!check_text_parameters(heap, error, params, ranged)) return make_int(0);
  char* text = nullptr;
  int32_t rc = read_text(heap, params, ranged, &text);
  if (rc == ERROR_INVALID_NUL_STRING && has_default) return params[count - 1];
  if (rc) return raise_code(heap, error, rc);
  Value low, high;
  bool parsed = convert(text, &low, &high);
  free(text);
  if (parsed) return low;
  if (has_default) return params[count - 1];
  return raise_message(heap, error, "parse error");
}

// "string_parse_long#1", "#3", "#5" and "string_parse_double#1", "#3", "#5": (text [, start, length]
// [, default low, default high]). Any text that cannot be read is a failed parse, except that running
// out of memory raises "out of memory" rather than passing for bad text.
static Value parse_pair(Heap* heap, Value* error, int32_t count, const Value* params, Converter convert) {
  bool ranged = count >= 3, has_default = count == 5;
  if (!check_text_parameters(heap, error, params, ranged)) return make_int(0);
  char* text = nullptr;
  int32_t rc = read_text(heap, params, ranged, &text);
  if (rc == ERROR_OUT_OF_MEMORY) return raise_code(heap, error, rc);
  Value low, high;
  bool parsed = rc == 0 && convert(text, &low, &high);
  free(text);
  if (parsed) {
    *error = high;
    return low;
  }
  if (!has_default) return raise_message(heap, error, "parse error");
  *error = params[4];
  return params[3];
}

Value native_parse_int(Heap* heap, Value* error, int32_t count, const Value* params, uintptr_t) {
  return parse_single(heap, error, count, params, convert_int);
}

Value native_parse_float(Heap* heap, Value* error, int32_t count, const Value* params, uintptr_t) {
  return parse_single(heap, error, count, params, convert_float);
}

Value native_parse_long(Heap* heap, Value* error, int32_t count, const Value* params, uintptr_t) {
  return parse_pair(heap, error, count, params, convert_long);
}

Value native_parse_double(Heap* heap, Value* error, int32_t count, const Value* params, uintptr_t) {
  return parse_pair(heap, error, count, params, convert_double);
}

// ---- Formatting -----------------------------------------------------------------------------------
constexpr int32_t NUMBER_TEXT_SIZE = 32;

static uint64_t join_words(Value low, Value high) { return static_cast<uint64_t>(high.payload) << 32 | low.payload; }

// The signed decimal form; returns its length.
static int32_t format_long(int64_t n, char* text) {
  std::to_chars_result r = std::to_chars(text, text + NUMBER_TEXT_SIZE - 1, n);
  *r.ptr = 0;
  return static_cast<int32_t>(r.ptr - text);
}

// "%.9g" without the '+' of a positive exponent, and with ".0" when it reads like an integer; returns
// its length. Nine significant digits need at most 16 characters, infinities and NaNs fewer.
static int32_t format_double(double d, char* text) {
  std::to_chars_result r = std::to_chars(text, text + NUMBER_TEXT_SIZE - 3, d, std::chars_format::general, 9);
  *r.ptr = 0;
  if (char* plus = strstr(text, "e+")) memmove(plus + 1, plus + 2, strlen(plus + 2) + 1);
  if (!strchr(text, '.') && !strchr(text, 'e')) strcat(text, ".0");
  return static_cast<int32_t>(strlen(text));
}

// Appends ASCII text to an array: the length grows first, then the bytes are stored at the old end.
static int32_t append_to_array(Heap* heap, Value array, const char* text, int32_t length) {
  int32_t old_length = get_array_length(heap, array);
  if (old_length < 0) return old_length;
  if (old_length > MAX_ARRAY_CAPACITY - length) return ERROR_OUT_OF_MEMORY;
  if (int32_t rc = set_array_length(heap, array, old_length + length)) return rc;
  int32_t rc = set_array_bytes(heap, array, old_length, length, reinterpret_cast<const uint8_t*>(text));
  if (rc) set_array_length(heap, array, old_length);
  return rc;
}

// "#2" makes a new string of the text, "#3" appends it to the array in params[0] and returns that.
static Value deliver_text(Heap* heap, Value* error, int32_t count, const Value* params, const char* text,
                          int32_t length) {
  if (count == 2) {
    Value s = create_string(heap, text, length);
    return s.flag ? s : raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  }
  if (int32_t rc = append_to_array(heap, params[0], text, length)) return raise_code(heap, error, rc);
  return params[0];
}

// "string_from_long#2" (low, high) and "#3" (array, low, high).
Value native_from_long(Heap* heap, Value* error, int32_t count, const Value* params, uintptr_t) {
  const Value* words = params + (count - 2);
  char text[NUMBER_TEXT_SIZE];
  int32_t length = format_long(static_cast<int64_t>(join_words(words[0], words[1])), text);
  return deliver_text(heap, error, count, params, text, length);
}

// "string_from_double#2" (low, high) and "#3" (array, low, high).
Value native_from_double(Heap* heap, Value* error, int32_t count, const Value* params, uintptr_t) {
  const Value* words = params + (count - 2);
  uint64_t bits = join_words(words[0], words[1]);
  double d;
  memcpy(&d, &bits, 8);
  char text[NUMBER_TEXT_SIZE];
  int32_t length = format_double(d, text);
  return deliver_text(heap, error, count, params, text, length);
}

}  // namespace zel

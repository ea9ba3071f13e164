// The extended operations (opcode 125 and a sub-opcode byte): integer min, max and abs, multi-word
// integer arithmetic, int/float/long/double conversions, single- and double-precision math and type
// tests. Header only, so that the dispatch loop inlines them; nothing here allocates.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "runtime/heap/heap_internal.h"
#include "runtime/interpreter/bytecode.h"

namespace zel {

// The value stack as the dispatch loop holds it: payloads, the reference flags (one byte per slot,
// 0 or 1), the number of slots in use and the number the arrays can hold.
struct StackView {
  uint32_t* payload;
  uint8_t* flags;
  int32_t height;
  int32_t capacity;
};

enum ExtendedStatus : int32_t {
  EXTENDED_OK = 0,
  EXTENDED_INTEGER_OVERFLOW,
  EXTENDED_DIVISION_BY_ZERO,
  EXTENDED_STACK_FULL,  // dbl_conv_up needs one more slot: grow the stack and run it again
  EXTENDED_UNDEFINED,   // sub-opcodes from EXTENDED_OPCODE_COUNT on
};

inline const char* extended_error_message(ExtendedStatus s) {
  switch (s) {
    case EXTENDED_INTEGER_OVERFLOW: return "integer overflow";
    case EXTENDED_DIVISION_BY_ZERO: return "division by zero";
    default: return nullptr;
  }
}

// Conversions between floating-point types below rely on IEEE 754 arithmetic (overflow to infinity).
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

namespace ext {

// ---- Operands: by slot index; longs and doubles take the slot given and the one above ----------------
inline bool flag_at(const StackView* s, int32_t i) { return s->flags[i] != 0; }
inline void put_flag(StackView* s, int32_t i, bool on) { s->flags[i] = on ? 1 : 0; }
inline int32_t int_at(const StackView* s, int32_t i) { return static_cast<int32_t>(s->payload[i]); }
inline uint32_t word_at(const StackView* s, int32_t i) { return s->payload[i]; }
inline float float_at(const StackView* s, int32_t i) { return std::bit_cast<float>(s->payload[i]); }
inline uint64_t long_at(const StackView* s, int32_t i) {
  return uint64_t{s->payload[i]} | uint64_t{s->payload[i + 1]} << 32;
}
inline int64_t signed_long_at(const StackView* s, int32_t i) { return static_cast<int64_t>(long_at(s, i)); }
inline double double_at(const StackView* s, int32_t i) { return std::bit_cast<double>(long_at(s, i)); }

// ---- Results: stored at slot i, which leaves them on top (the height becomes their end) --------------
inline void store_int(StackView* s, int32_t i, uint32_t bits) {
  s->payload[i] = bits;
  put_flag(s, i, false);
}
inline ExtendedStatus int_result(StackView* s, int32_t i, int32_t v) {
  store_int(s, i, static_cast<uint32_t>(v));
  s->height = i + 1;
  return EXTENDED_OK;
}
inline ExtendedStatus bool_result(StackView* s, int32_t i, bool v) { return int_result(s, i, v ? 1 : 0); }
inline ExtendedStatus float_result(StackView* s, int32_t i, float f) {
  s->payload[i] = std::bit_cast<uint32_t>(flush_subnormal(f));
  put_flag(s, i, true);
  s->height = i + 1;
  return EXTENDED_OK;
}
inline ExtendedStatus long_result(StackView* s, int32_t i, uint64_t v) {
  store_int(s, i, static_cast<uint32_t>(v));
  store_int(s, i + 1, static_cast<uint32_t>(v >> 32));
  s->height = i + 2;
  return EXTENDED_OK;
}
inline ExtendedStatus signed_long_result(StackView* s, int32_t i, int64_t v) {
  return long_result(s, i, static_cast<uint64_t>(v));
}
inline ExtendedStatus double_result(StackView* s, int32_t i, double d) {
  return long_result(s, i, std::bit_cast<uint64_t>(d));
}

// ---- Integer arithmetic ------------------------------------------------------------------------------
inline ExtendedStatus add_with_carry(StackView* s, int32_t i) {
  uint64_t sum = uint64_t{word_at(s, i)} + word_at(s, i + 1) + (word_at(s, i + 2) & 1);
  store_int(s, i, static_cast<uint32_t>(sum));
  return int_result(s, i + 1, static_cast<int32_t>(sum >> 32));
}
inline ExtendedStatus sub_with_borrow(StackView* s, int32_t i) {
  uint64_t a = word_at(s, i), subtrahend = uint64_t{word_at(s, i + 1)} + (word_at(s, i + 2) & 1);
  store_int(s, i, static_cast<uint32_t>(a - subtrahend));
  return int_result(s, i + 1, a < subtrahend ? 1 : 0);
}
// The signed 64-bit division family: a at slot i, b at slot i + 2.
inline ExtendedStatus check_signed_division(const StackView* s, int32_t i) {
  int64_t a = signed_long_at(s, i), b = signed_long_at(s, i + 2);
  if (b == 0) return EXTENDED_DIVISION_BY_ZERO;
  if (b == -1 && a == std::numeric_limits<int64_t>::min()) return EXTENDED_INTEGER_OVERFLOW;
  return EXTENDED_OK;
}
inline ExtendedStatus signed_division(StackView* s, int32_t i, bool remainder) {
  ExtendedStatus status = check_signed_division(s, i);
  if (status != EXTENDED_OK) return status;
  int64_t a = signed_long_at(s, i), b = signed_long_at(s, i + 2);
  return signed_long_result(s, i, remainder ? a % b : a / b);
}
inline ExtendedStatus unsigned_division(StackView* s, int32_t i, bool remainder) {
  uint64_t a = long_at(s, i), b = long_at(s, i + 2);
  if (b == 0) return EXTENDED_DIVISION_BY_ZERO;
  return long_result(s, i, remainder ? a % b : a / b);
}

// ---- Conversions (out-of-range values are checked first: converting them would be undefined) ----------
inline int32_t float_to_int(float f) {
  return f >= -2147483648.0f && f < 2147483648.0f ? static_cast<int32_t>(f) : std::numeric_limits<int32_t>::min();
}
inline int64_t double_to_long(double d) {
  return d >= -9223372036854775808.0 && d < 9223372036854775808.0 ? static_cast<int64_t>(d)
                                                                  : std::numeric_limits<int64_t>::min();
}

// ---- Math helpers --------------------------------------------------------------------------------------
// Minimum and maximum where a NaN operand loses to the other one; -0 counts as below +0.
template <typename T>
inline T minimum(T a, T b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b) || a < b) return a;
  return b < a || std::signbit(b) ? b : a;
}
template <typename T>
inline T maximum(T a, T b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b) || a > b) return a;
  return b > a || !std::signbit(b) ? b : a;
}
// pow and exp are evaluated in double precision, then rounded to single.
inline float float_pow(float a, float b) {
  return static_cast<float>(std::pow(static_cast<double>(a), static_cast<double>(b)));
}
inline float float_exp(float a) { return static_cast<float>(std::exp(static_cast<double>(a))); }

// ---- Type tests ----------------------------------------------------------------------------------------
// The live object at stack slot i, or null.
inline ObjectSlot* live_object_at(Heap* heap, const StackView* s, int32_t i) {
  return object_slot(heap, Value{word_at(s, i), flag_at(s, i) ? 1u : 0u});
}
inline bool is_array_at(Heap* heap, const StackView* s, int32_t i) {
  ObjectSlot* o = live_object_at(heap, s, i);
  return o && slot_is_array(o);
}
inline bool is_string_at(Heap* heap, const StackView* s, int32_t i) {
  ObjectSlot* o = live_object_at(heap, s, i);
  return o && slot_is_array(o) && (o->bits & STRING_BIT) != 0;
}
inline bool is_hash_at(Heap* heap, const StackView* s, int32_t i) {
  ObjectSlot* o = live_object_at(heap, s, i);
  return o && slot_is_hash(o);
}
inline bool is_shared_at(Heap* heap, const StackView* s, int32_t i) {
  ObjectSlot* o = live_object_at(heap, s, i);
  return o && slot_is_array(o) && slot_is_shared(o);
}
// A function of this heap's table, or an unresolved function reference (a handle of the marking type).
inline bool is_funcref_at(Heap* heap, const StackView* s, int32_t i) {
  Value v{word_at(s, i), flag_at(s, i) ? 1u : 0u};
  if (is_function_ref(v)) return v.payload - FUNCTION_REFERENCE_BASE < static_cast<uint32_t>(heap->function_count);
  ObjectSlot* o = object_slot(heap, v);
  return o && slot_is_handle(o) && o->code == UNRESOLVED_REFERENCE_TYPE;
}
inline bool is_handle_at(Heap* heap, const StackView* s, int32_t i) {
  ObjectSlot* o = live_object_at(heap, s, i);
  return o && slot_is_handle(o) && o->code != UNRESOLVED_REFERENCE_TYPE;
}
// Every flagged payload outside the reference range 1..0x7FFFFF counts as a float.
inline bool is_float_at(const StackView* s, int32_t i) {
  return flag_at(s, i) && word_at(s, i) - 1 >= MAX_REFERENCE_PAYLOAD;
}

}  // namespace ext

// Runs extended operation `sub` on the top of the stack. On an error the stack is left as it was.
inline ExtendedStatus execute_extended(Heap* heap, StackView* stack, uint8_t sub) {
  using namespace ext;
  StackView* s = stack;
  const int32_t h = s->height;
  const int32_t i1 = h - 1, i2 = h - 2, i4 = h - 4;  // one int or float; two ints or one long or double
  switch (sub) {
    // Integer operations.
    case EX_MIN: return int_result(s, i2, std::min(int_at(s, i2), int_at(s, i1)));
    case EX_MAX: return int_result(s, i2, std::max(int_at(s, i2), int_at(s, i1)));
    case EX_ABS: {
      int32_t a = int_at(s, i1);
      if (a == std::numeric_limits<int32_t>::min()) return EXTENDED_INTEGER_OVERFLOW;
      return int_result(s, i1, a < 0 ? -a : a);
    }
    case EX_ADD32: return add_with_carry(s, h - 3);
    case EX_SUB32: return sub_with_borrow(s, h - 3);
    case EX_MUL64: return signed_long_result(s, i2, int64_t{int_at(s, i2)} * int_at(s, i1));
    case EX_UMUL64: return long_result(s, i2, uint64_t{word_at(s, i2)} * word_at(s, i1));
    case EX_MUL64_LONG: return long_result(s, i4, long_at(s, i4) * long_at(s, i2));
    case EX_DIV64: return signed_division(s, i4, false);
    case EX_UDIV64: return unsigned_division(s, i4, false);
    case EX_REM64: return signed_division(s, i4, true);
    case EX_UREM64: return unsigned_division(s, i4, true);

    // Conversions.
    case EX_FLOAT: return float_result(s, i1, static_cast<float>(int_at(s, i1)));
    case EX_INT: return int_result(s, i1, float_to_int(float_at(s, i1)));
    case EX_DBL_FLOAT: return double_result(s, i2, static_cast<double>(signed_long_at(s, i2)));
    case EX_DBL_INT: return signed_long_result(s, i2, double_to_long(double_at(s, i2)));
    case EX_DBL_CONV_DOWN: return float_result(s, i2, static_cast<float>(double_at(s, i2)));
    case EX_DBL_CONV_UP:
      if (h + 1 > s->capacity) return EXTENDED_STACK_FULL;
      return double_result(s, i1, static_cast<double>(float_at(s, i1)));

    // Single-precision math.
    case EX_FABS: return float_result(s, i1, std::fabs(float_at(s, i1)));
    case EX_FMIN: return float_result(s, i2, minimum(float_at(s, i2), float_at(s, i1)));
    case EX_FMAX: return float_result(s, i2, maximum(float_at(s, i2), float_at(s, i1)));
    case EX_FLOOR: return float_result(s, i1, std::floor(float_at(s, i1)));
    case EX_CEIL: return float_result(s, i1, std::ceil(float_at(s, i1)));
    case EX_ROUND: return float_result(s, i1, std::round(float_at(s, i1)));
    case EX_POW: return float_result(s, i2, float_pow(float_at(s, i2), float_at(s, i1)));
    case EX_SQRT: return float_result(s, i1, std::sqrt(float_at(s, i1)));
    case EX_CBRT: return float_result(s, i1, std::cbrt(float_at(s, i1)));
    case EX_EXP: return float_result(s, i1, float_exp(float_at(s, i1)));
    case EX_LN: return float_result(s, i1, std::log(float_at(s, i1)));
    case EX_LOG2: return float_result(s, i1, std::log2(float_at(s, i1)));
    case EX_LOG10: return float_result(s, i1, std::log10(float_at(s, i1)));
    case EX_SIN: return float_result(s, i1, std::sin(float_at(s, i1)));
    case EX_COS: return float_result(s, i1, std::cos(float_at(s, i1)));
    case EX_ASIN: return float_result(s, i1, std::asin(float_at(s, i1)));
    case EX_ACOS: return float_result(s, i1, std::acos(float_at(s, i1)));
    case EX_TAN: return float_result(s, i1, std::tan(float_at(s, i1)));
    case EX_ATAN: return float_result(s, i1, std::atan(float_at(s, i1)));
    case EX_ATAN2: return float_result(s, i2, std::atan2(float_at(s, i2), float_at(s, i1)));

    // Double-precision arithmetic and comparisons: a at h - 4, b at h - 2.
    case EX_DBL_ADD: return double_result(s, i4, double_at(s, i4) + double_at(s, i2));
    case EX_DBL_SUB: return double_result(s, i4, double_at(s, i4) - double_at(s, i2));
    case EX_DBL_MUL: return double_result(s, i4, double_at(s, i4) * double_at(s, i2));
    case EX_DBL_DIV: return double_result(s, i4, double_at(s, i4) / double_at(s, i2));
    case EX_DBL_LT: return bool_result(s, i4, double_at(s, i4) < double_at(s, i2));
    case EX_DBL_LE: return bool_result(s, i4, double_at(s, i4) <= double_at(s, i2));
    case EX_DBL_GT: return bool_result(s, i4, double_at(s, i4) > double_at(s, i2));
    case EX_DBL_GE: return bool_result(s, i4, double_at(s, i4) >= double_at(s, i2));
    case EX_DBL_EQ: return bool_result(s, i4, double_at(s, i4) == double_at(s, i2));
    case EX_DBL_NE: return bool_result(s, i4, double_at(s, i4) != double_at(s, i2));

    // Double-precision math.
    case EX_DBL_FABS: return double_result(s, i2, std::fabs(double_at(s, i2)));
    case EX_DBL_FMIN: return double_result(s, i4, minimum(double_at(s, i4), double_at(s, i2)));
    case EX_DBL_FMAX: return double_result(s, i4, maximum(double_at(s, i4), double_at(s, i2)));
    case EX_DBL_FLOOR: return double_result(s, i2, std::floor(double_at(s, i2)));
    case EX_DBL_CEIL: return double_result(s, i2, std::ceil(double_at(s, i2)));
    case EX_DBL_ROUND: return double_result(s, i2, std::round(double_at(s, i2)));
    case EX_DBL_POW: return double_result(s, i4, std::pow(double_at(s, i4), double_at(s, i2)));
    case EX_DBL_SQRT: return double_result(s, i2, std::sqrt(double_at(s, i2)));
    case EX_DBL_CBRT: return double_result(s, i2, std::cbrt(double_at(s, i2)));
    case EX_DBL_EXP: return double_result(s, i2, std::exp(double_at(s, i2)));
    case EX_DBL_LN: return double_result(s, i2, std::log(double_at(s, i2)));
    case EX_DBL_LOG2: return double_result(s, i2, std::log2(double_at(s, i2)));
    case EX_DBL_LOG10: return double_result(s, i2, std::log10(double_at(s, i2)));
    case EX_DBL_SIN: return double_result(s, i2, std::sin(double_at(s, i2)));
    case EX_DBL_COS: return double_result(s, i2, std::cos(double_at(s, i2)));
    case EX_DBL_ASIN: return double_result(s, i2, std::asin(double_at(s, i2)));
    case EX_DBL_ACOS: return double_result(s, i2, std::acos(double_at(s, i2)));
    case EX_DBL_TAN: return double_result(s, i2, std::tan(double_at(s, i2)));
    case EX_DBL_ATAN: return double_result(s, i2, std::atan(double_at(s, i2)));
    case EX_DBL_ATAN2: return double_result(s, i4, std::atan2(double_at(s, i4), double_at(s, i2)));

    // Type tests.
    case EX_IS_INT: return bool_result(s, i1, !flag_at(s, i1));
    case EX_IS_FLOAT: return bool_result(s, i1, is_float_at(s, i1));
    case EX_IS_ARRAY: return bool_result(s, i1, is_array_at(heap, s, i1));
    case EX_IS_STRING: return bool_result(s, i1, is_string_at(heap, s, i1));
    case EX_IS_HASH: return bool_result(s, i1, is_hash_at(heap, s, i1));
    case EX_IS_SHARED: return bool_result(s, i1, is_shared_at(heap, s, i1));
    case EX_IS_FUNCREF: return bool_result(s, i1, is_funcref_at(heap, s, i1));
    case EX_IS_HANDLE: return bool_result(s, i1, is_handle_at(heap, s, i1));
    default: return EXTENDED_UNDEFINED;
  }
}

}  // namespace zel

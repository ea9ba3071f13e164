// The form of compiled code, shared by the compiler that writes it and the interpreter and listing
// that read it: opcode numbers and mnemonics, extended sub-opcodes, operand encodings, instruction
// lengths and the switch table layout. Header only.
//
// An instruction is one opcode byte and 0, 1, 2 or 4 little-endian, unaligned operand bytes. All
// positions are positions in the heap's one code buffer, whose byte 0 is never code.
#pragma once

#include <cstdint>
#include <cstring>

namespace zel {

constexpr int32_t MAX_CODE_LENGTH = 0x800000;

// ---- The opcode list -------------------------------------------------------------------------------
// Every opcode once, in byte order: the enum, the mnemonics, the lengths and the interpreter's
// dispatch (label table and switch fallback) are all made from this list.
//   ONE(NAME, handler, opcode, mnemonic, length)
//   FAMILY(NAME, handler, first, count, mnemonic, length, EACH)
// A family numbers its members 0..count-1 by the operand they carry in the opcode; EACH(M, x)
// expands M(NAME, handler, k) for each of them. `handler` names the interpreter's handler: a family member k
// runs handler_k. Mnemonics are null where the listing has no name (the bytes that leave the loop
// and the extended opcode, which the listing names by its sub-opcode).
// clang-format off
#define ZEL_EACH_8(M, N, h) M(N, h, 0) M(N, h, 1) M(N, h, 2) M(N, h, 3) M(N, h, 4) M(N, h, 5) M(N, h, 6) M(N, h, 7)
#define ZEL_EACH_16(M, N, h)                                                                        \
  ZEL_EACH_8(M, N, h) M(N, h, 8) M(N, h, 9) M(N, h, 10) M(N, h, 11) M(N, h, 12) M(N, h, 13) M(N, h, 14) \
  M(N, h, 15)
#define ZEL_EACH_32(M, N, h)                                                                        \
  ZEL_EACH_16(M, N, h) M(N, h, 16) M(N, h, 17) M(N, h, 18) M(N, h, 19) M(N, h, 20) M(N, h, 21)         \
  M(N, h, 22) M(N, h, 23) M(N, h, 24) M(N, h, 25) M(N, h, 26) M(N, h, 27) M(N, h, 28) M(N, h, 29)      \
  M(N, h, 30) M(N, h, 31)
#define ZEL_EACH_34(M, N, h) ZEL_EACH_32(M, N, h) M(N, h, 32) M(N, h, 33)
#define ZEL_EACH_64(M, N, h)                                                                        \
  ZEL_EACH_34(M, N, h) M(N, h, 34) M(N, h, 35) M(N, h, 36) M(N, h, 37) M(N, h, 38) M(N, h, 39)         \
  M(N, h, 40) M(N, h, 41) M(N, h, 42) M(N, h, 43) M(N, h, 44) M(N, h, 45) M(N, h, 46) M(N, h, 47)      \
  M(N, h, 48) M(N, h, 49) M(N, h, 50) M(N, h, 51) M(N, h, 52) M(N, h, 53) M(N, h, 54) M(N, h, 55)      \
  M(N, h, 56) M(N, h, 57) M(N, h, 58) M(N, h, 59) M(N, h, 60) M(N, h, 61) M(N, h, 62) M(N, h, 63)

#define ZEL_OPCODES(ONE, FAMILY)                                                    \
  ONE(POP, pop, 0, "pop", 1)                                                        \
  ONE(POPN, popn, 1, "popn", 1)                                                     \
  ONE(LOADN, loadn, 2, "loadn", 1)                                                  \
  ONE(STOREN, storen, 3, "storen", 1)                                               \
  ONE(ADD, add, 4, "add", 1)                                                        \
  ONE(SUB, sub, 5, "sub", 1)                                                        \
  ONE(MUL, mul, 6, "mul", 1)                                                        \
  ONE(ADD_MOD, add_mod, 7, "add_mod", 1)                                            \
  ONE(SUB_MOD, sub_mod, 8, "sub_mod", 1)                                            \
  ONE(MUL_MOD, mul_mod, 9, "mul_mod", 1)                                            \
  ONE(DIV, div, 10, "div", 1)                                                       \
  ONE(REM, rem, 11, "rem", 1)                                                       \
  ONE(SHL, shl, 12, "shl", 1)                                                       \
  ONE(SHR, shr, 13, "shr", 1)                                                       \
  ONE(USHR, ushr, 14, "ushr", 1)                                                    \
  ONE(AND, bit_and, 15, "and", 1)                                                       \
  ONE(OR, bit_or, 16, "or", 1)                                                          \
  ONE(XOR, bit_xor, 17, "xor", 1)                                                       \
  ONE(LT, lt, 18, "lt", 1)                                                          \
  ONE(LE, le, 19, "le", 1)                                                          \
  ONE(GT, gt, 20, "gt", 1)                                                          \
  ONE(GE, ge, 21, "ge", 1)                                                          \
  ONE(EQ, eq, 22, "eq", 1)                                                          \
  ONE(NE, ne, 23, "ne", 1)                                                          \
  ONE(EQ_VALUE, eq_value, 24, "eq_value", 1)                                        \
  ONE(NE_VALUE, ne_value, 25, "ne_value", 1)                                        \
  ONE(BITNOT, bitnot, 26, "bitnot", 1)                                              \
  ONE(LOGNOT, lognot, 27, "lognot", 1)                                              \
  ONE(INC, inc, 28, "inc", 2)                                                       \
  ONE(DEC, dec, 29, "dec", 2)                                                       \
  ONE(FLOAT_ADD, float_add, 30, "float_add", 1)                                     \
  ONE(FLOAT_SUB, float_sub, 31, "float_sub", 1)                                     \
  ONE(FLOAT_MUL, float_mul, 32, "float_mul", 1)                                     \
  ONE(FLOAT_DIV, float_div, 33, "float_div", 1)                                     \
  ONE(FLOAT_LT, float_lt, 34, "float_lt", 1)                                        \
  ONE(FLOAT_LE, float_le, 35, "float_le", 1)                                        \
  ONE(FLOAT_GT, float_gt, 36, "float_gt", 1)                                        \
  ONE(FLOAT_GE, float_ge, 37, "float_ge", 1)                                        \
  ONE(FLOAT_EQ, float_eq, 38, "float_eq", 1)                                        \
  ONE(FLOAT_NE, float_ne, 39, "float_ne", 1)                                        \
  ONE(RETURN, return, 40, "return", 1)                                              \
  ONE(RETURN2, return2, 41, "return2", 1)                                           \
  ONE(CALL_DIRECT, call_direct, 42, "call_direct", 1)                               \
  ONE(CALL_DYNAMIC, call_dynamic, 43, "call_dynamic", 1)                            \
  ONE(CALL_NATIVE, call_native, 44, "call_native", 1)                               \
  ONE(CALL2_DIRECT, call2_direct, 45, "call2_direct", 1)                            \
  ONE(CALL2_DYNAMIC, call2_dynamic, 46, "call2_dynamic", 1)                         \
  ONE(CALL2_NATIVE, call2_native, 47, "call2_native", 1)                            \
  ONE(CLEAN_CALL2, clean_call2, 48, "clean_call2", 1)                               \
  ONE(CREATE_ARRAY, create_array, 49, "create_array", 1)                            \
  ONE(CREATE_HASH, create_hash, 50, "create_hash", 1)                               \
  ONE(ARRAY_GET, array_get, 51, "array_get", 1)                                     \
  ONE(ARRAY_SET, array_set, 52, "array_set", 1)                                     \
  ONE(ARRAY_APPEND, array_append, 53, "array_append", 1)                            \
  ONE(HASH_GET, hash_get, 54, "hash_get", 1)                                        \
  ONE(HASH_SET, hash_set, 55, "hash_set", 1)                                        \
  ONE(CONST_P8, const_p8, 56, "const_p8", 2)                                        \
  ONE(CONST_N8, const_n8, 57, "const_n8", 2)                                        \
  ONE(CONST_P16, const_p16, 58, "const_p16", 3)                                     \
  ONE(CONST_N16, const_n16, 59, "const_n16", 3)                                     \
  ONE(CONST_I32, const_i32, 60, "const_i32", 5)                                     \
  ONE(CONST_F32, const_f32, 61, "const_f32", 5)                                     \
  FAMILY(CONST_SMALL, const_small, 62, 34, "const", 1, ZEL_EACH_34) /* -1..32 */    \
  FAMILY(BRANCH, branch, 96, 8, "branch", 2, ZEL_EACH_8)  /* distance high bits */  \
  FAMILY(JUMP, jump, 104, 8, "jump", 2, ZEL_EACH_8)                                 \
  ONE(BRANCH_LONG, branch_long, 112, "branch_long", 5)                              \
  ONE(JUMP_LONG, jump_long, 113, "jump_long", 5)                                    \
  ONE(LOOP_I8, loop_i8, 114, "loop_i8", 2)                                          \
  ONE(LOOP_I16, loop_i16, 115, "loop_i16", 3)                                       \
  ONE(LOOP_I32, loop_i32, 116, "loop_i32", 5)                                       \
  ONE(LOAD_LOCAL, load_local, 117, "load_local", 5)                                 \
  ONE(STORE_LOCAL, store_local, 118, "store_local", 5)                              \
  ONE(SWITCH, switch, 119, "switch", 5)                                             \
  ONE(LENGTH, length, 120, "length", 1)                                             \
  ONE(CONST_STRING, const_string, 121, "const_string", 1)                           \
  ONE(STRING_CONCAT, string_concat, 122, "string_concat", 1)                        \
  ONE(LEAVE, leave, 123, nullptr, 1) /* 123, 124: never emitted */                  \
  ONE(LEAVE2, leave, 124, nullptr, 1)                                               \
  ONE(EXTENDED, extended, 125, nullptr, 2)                                          \
  ONE(CONST_63, const_63, 126, "const", 1)                                          \
  ONE(CONST_64, const_64, 127, "const", 1)                                          \
  FAMILY(STORE, store, 128, 64, "store", 1, ZEL_EACH_64) /* offsets -64..-1 */      \
  FAMILY(LOAD, load, 192, 64, "load", 1, ZEL_EACH_64)    /* offsets -64..-1 */

// clang-format on
#define ZEL_OPCODE_ENUM_ONE(NAME, handler, op, mnemonic, length) OP_##NAME = op,
#define ZEL_OPCODE_ENUM_FAMILY(NAME, handler, first, count, mnemonic, length, EACH) \
  OP_##NAME = first, OP_##NAME##_LAST = first + count - 1,
enum Opcode : uint8_t { ZEL_OPCODES(ZEL_OPCODE_ENUM_ONE, ZEL_OPCODE_ENUM_FAMILY) };
#undef ZEL_OPCODE_ENUM_ONE
#undef ZEL_OPCODE_ENUM_FAMILY

constexpr int32_t OP_CONST_ZERO = 63;  // `const 0`, also the placeholder of result slots

struct OpcodeInfo {
  const char* mnemonic;
  int32_t length;
};

// The list as a table by opcode byte. `next` follows the list and `listed` counts its bytes: both
// are 256 only when the list names every byte once and in order, which the interpreter's label
// table relies on.
struct OpcodeTable {
  OpcodeInfo info[256];
  int32_t next;
  int32_t listed;
};
constexpr OpcodeTable make_opcode_table() {
  OpcodeTable t{};
#define ZEL_OPCODE_INFO_ONE(NAME, handler, op, mnemonic, length) \
  t.listed++;                                                    \
  if (t.next == op) t.info[t.next++] = OpcodeInfo{mnemonic, length};
#define ZEL_OPCODE_INFO_FAMILY(NAME, handler, first, count, mnemonic, length, EACH) \
  t.listed += count;                                                                \
  if (t.next == first)                                                              \
    for (int32_t k = 0; k < count; k++) t.info[t.next++] = OpcodeInfo{mnemonic, length};
  ZEL_OPCODES(ZEL_OPCODE_INFO_ONE, ZEL_OPCODE_INFO_FAMILY)
#undef ZEL_OPCODE_INFO_ONE
#undef ZEL_OPCODE_INFO_FAMILY
  return t;
}
inline constexpr OpcodeTable OPCODE_TABLE = make_opcode_table();
static_assert(OPCODE_TABLE.next == 256 && OPCODE_TABLE.listed == 256,
              "the opcode list must name each byte once, in order");

// The mnemonic of an opcode: the family name for the numbered families (constants, jumps, loads
// and stores), which the listing prints with their operands; null for 123, 124 and 125.
inline const char* opcode_mnemonic(uint8_t op) { return OPCODE_TABLE.info[op].mnemonic; }

// ---- Extended sub-opcodes ---------------------------------------------------------------------------
// EXTENDED(NAME, mnemonic, listed): `listed` is false for the sub-opcodes the listing prints as
// unknown (the double-precision arithmetic and comparisons, and is_funcref).
// clang-format off
#define ZEL_EXTENDED_OPCODES(EXTENDED)                                                        \
  EXTENDED(MIN, "min", true) EXTENDED(MAX, "max", true) EXTENDED(ABS, "abs", true)            \
  EXTENDED(ADD32, "add32", true) EXTENDED(SUB32, "sub32", true)                               \
  EXTENDED(MUL64, "mul64", true) EXTENDED(UMUL64, "umul64", true)                             \
  EXTENDED(MUL64_LONG, "mul64_long", true) EXTENDED(DIV64, "div64", true)                     \
  EXTENDED(UDIV64, "udiv64", true) EXTENDED(REM64, "rem64", true)                             \
  EXTENDED(UREM64, "urem64", true) EXTENDED(FLOAT, "float", true) EXTENDED(INT, "int", true)  \
  EXTENDED(FABS, "fabs", true) EXTENDED(FMIN, "fmin", true) EXTENDED(FMAX, "fmax", true)      \
  EXTENDED(FLOOR, "floor", true) EXTENDED(CEIL, "ceil", true) EXTENDED(ROUND, "round", true)  \
  EXTENDED(POW, "pow", true) EXTENDED(SQRT, "sqrt", true) EXTENDED(CBRT, "cbrt", true)        \
  EXTENDED(EXP, "exp", true) EXTENDED(LN, "ln", true) EXTENDED(LOG2, "log2", true)            \
  EXTENDED(LOG10, "log10", true) EXTENDED(SIN, "sin", true) EXTENDED(COS, "cos", true)        \
  EXTENDED(ASIN, "asin", true) EXTENDED(ACOS, "acos", true) EXTENDED(TAN, "tan", true)        \
  EXTENDED(ATAN, "atan", true) EXTENDED(ATAN2, "atan2", true)                                 \
  EXTENDED(DBL_FLOAT, "dbl_float", true) EXTENDED(DBL_INT, "dbl_int", true)                   \
  EXTENDED(DBL_CONV_DOWN, "dbl_conv_down", true) EXTENDED(DBL_CONV_UP, "dbl_conv_up", true)   \
  EXTENDED(DBL_ADD, "dbl_add", false) EXTENDED(DBL_SUB, "dbl_sub", false)                     \
  EXTENDED(DBL_MUL, "dbl_mul", false) EXTENDED(DBL_DIV, "dbl_div", false)                     \
  EXTENDED(DBL_LT, "dbl_lt", false) EXTENDED(DBL_LE, "dbl_le", false)                         \
  EXTENDED(DBL_GT, "dbl_gt", false) EXTENDED(DBL_GE, "dbl_ge", false)                         \
  EXTENDED(DBL_EQ, "dbl_eq", false) EXTENDED(DBL_NE, "dbl_ne", false)                         \
  EXTENDED(DBL_FABS, "dbl_fabs", true) EXTENDED(DBL_FMIN, "dbl_fmin", true)                   \
  EXTENDED(DBL_FMAX, "dbl_fmax", true) EXTENDED(DBL_FLOOR, "dbl_floor", true)                 \
  EXTENDED(DBL_CEIL, "dbl_ceil", true) EXTENDED(DBL_ROUND, "dbl_round", true)                 \
  EXTENDED(DBL_POW, "dbl_pow", true) EXTENDED(DBL_SQRT, "dbl_sqrt", true)                     \
  EXTENDED(DBL_CBRT, "dbl_cbrt", true) EXTENDED(DBL_EXP, "dbl_exp", true)                     \
  EXTENDED(DBL_LN, "dbl_ln", true) EXTENDED(DBL_LOG2, "dbl_log2", true)                       \
  EXTENDED(DBL_LOG10, "dbl_log10", true) EXTENDED(DBL_SIN, "dbl_sin", true)                   \
  EXTENDED(DBL_COS, "dbl_cos", true) EXTENDED(DBL_ASIN, "dbl_asin", true)                     \
  EXTENDED(DBL_ACOS, "dbl_acos", true) EXTENDED(DBL_TAN, "dbl_tan", true)                     \
  EXTENDED(DBL_ATAN, "dbl_atan", true) EXTENDED(DBL_ATAN2, "dbl_atan2", true)                 \
  EXTENDED(IS_INT, "is_int", true) EXTENDED(IS_FLOAT, "is_float", true)                       \
  EXTENDED(IS_ARRAY, "is_array", true) EXTENDED(IS_STRING, "is_string", true)                 \
  EXTENDED(IS_HASH, "is_hash", true) EXTENDED(IS_SHARED, "is_shared", true)                   \
  EXTENDED(IS_FUNCREF, "is_funcref", false) EXTENDED(IS_HANDLE, "is_handle", true)

// clang-format on
#define ZEL_EXTENDED_ENUM(NAME, mnemonic, listed) EX_##NAME,
enum ExtendedOpcode : uint8_t {
  ZEL_EXTENDED_OPCODES(ZEL_EXTENDED_ENUM) EXTENDED_OPCODE_COUNT  // 76; sub-opcodes from here on are undefined
};
#undef ZEL_EXTENDED_ENUM
static_assert(EXTENDED_OPCODE_COUNT == 76);

inline const char* extended_mnemonic(uint8_t sub) {
#define ZEL_EXTENDED_NAME(NAME, mnemonic, listed) mnemonic,
  static const char* const names[EXTENDED_OPCODE_COUNT] = {ZEL_EXTENDED_OPCODES(ZEL_EXTENDED_NAME)};
#undef ZEL_EXTENDED_NAME
  return sub < EXTENDED_OPCODE_COUNT ? names[sub] : nullptr;
}

// Whether the listing prints the sub-opcode by its mnemonic.
inline bool extended_is_listed(uint8_t sub) {
#define ZEL_EXTENDED_LISTED(NAME, mnemonic, listed) listed,
  static const bool listed[EXTENDED_OPCODE_COUNT] = {ZEL_EXTENDED_OPCODES(ZEL_EXTENDED_LISTED)};
#undef ZEL_EXTENDED_LISTED
  return sub < EXTENDED_OPCODE_COUNT && listed[sub];
}

// The length of an instruction from its opcode alone (a switch table after its skip jump is data).
inline int32_t instruction_length(uint8_t op) { return OPCODE_TABLE.info[op].length; }

// ---- Operands -------------------------------------------------------------------------------------
inline uint32_t read_u16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }
inline uint32_t read_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline int32_t read_i32(const uint8_t* p) { return static_cast<int32_t>(read_u32(p)); }
inline void write_u16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void write_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline bool is_small_const(uint8_t op) {
  return (op >= OP_CONST_SMALL && op <= OP_CONST_SMALL_LAST) || op == OP_CONST_63 || op == OP_CONST_64;
}
inline int32_t small_const_value(uint8_t op) { return op - 63; }
// Whether the instruction at `code` pushes an integer constant; its value in *value.
inline bool decode_int_const(const uint8_t* code, int32_t* value) {
  uint8_t op = code[0];
  if (is_small_const(op))
    *value = small_const_value(op);
  else if (op == OP_CONST_P8)
    *value = code[1] + 1;
  else if (op == OP_CONST_N8)
    *value = -1 - code[1];
  else if (op == OP_CONST_P16)
    *value = static_cast<int32_t>(read_u16(code + 1)) + 1;
  else if (op == OP_CONST_N16)
    *value = -1 - static_cast<int32_t>(read_u16(code + 1));
  else if (op == OP_CONST_I32)
    *value = read_i32(code + 1);
  else
    return false;
  return true;
}

// Slot offsets of the one-byte loads and stores.
inline int32_t store_offset(uint8_t op) { return op - 192; }
inline int32_t load_offset(uint8_t op) { return op - 256; }

// Jump targets; `pc` is the position of the opcode byte.
inline int32_t short_jump_distance(const uint8_t* code) {
  int32_t base = code[0] <= OP_BRANCH_LAST ? OP_BRANCH : OP_JUMP;
  return ((code[0] - base) << 8) + code[1];
}
inline int32_t jump_target(const uint8_t* code, int32_t pc) {
  uint8_t op = code[0];
  if (op >= OP_BRANCH && op <= OP_JUMP_LAST) return pc + 2 + short_jump_distance(code);
  if (op == OP_BRANCH_LONG || op == OP_JUMP_LONG) return pc + 5 + read_i32(code + 1);
  if (op == OP_LOOP_I8) return pc + 1 - code[1];
  if (op == OP_LOOP_I16) return pc + 1 - static_cast<int32_t>(read_u16(code + 1));
  if (op == OP_LOOP_I32) return pc + 1 - read_i32(code + 1);
  return -1;
}

constexpr int32_t MAX_SHORT_JUMP = 2047;

// ---- Switch tables --------------------------------------------------------------------------------
// The operand W of `switch` is a word index: entries start at byte 4W, preceded by the entry count at
// 4W - 8 and the default target at 4W - 4. Entry i is (value, target) at 4W + 8i; a range a..b is
// (a, -target) followed by (b, 0). Entries are sorted by value.
struct SwitchTable {
  int32_t count;
  int32_t default_target;
  const uint8_t* entries;
  int32_t value(int32_t i) const { return read_i32(entries + 8 * i); }
  int32_t target(int32_t i) const { return read_i32(entries + 8 * i + 4); }
};

inline SwitchTable switch_table(const uint8_t* code, uint32_t word_index) {
  const uint8_t* entries = code + 4 * static_cast<size_t>(word_index);
  return SwitchTable{read_i32(entries - 8), read_i32(entries - 4), entries};
}

}  // namespace zel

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

enum Opcode : uint8_t {
  OP_POP = 0,
  OP_POPN = 1,
  OP_LOADN = 2,
  OP_STOREN = 3,
  OP_ADD = 4,
  OP_SUB = 5,
  OP_MUL = 6,
  OP_ADD_MOD = 7,
  OP_SUB_MOD = 8,
  OP_MUL_MOD = 9,
  OP_DIV = 10,
  OP_REM = 11,
  OP_SHL = 12,
  OP_SHR = 13,
  OP_USHR = 14,
  OP_AND = 15,
  OP_OR = 16,
  OP_XOR = 17,
  OP_LT = 18,
  OP_LE = 19,
  OP_GT = 20,
  OP_GE = 21,
  OP_EQ = 22,
  OP_NE = 23,
  OP_EQ_VALUE = 24,
  OP_NE_VALUE = 25,
  OP_BITNOT = 26,
  OP_LOGNOT = 27,
  OP_INC = 28,
  OP_DEC = 29,
  OP_FLOAT_ADD = 30,
  OP_FLOAT_SUB = 31,
  OP_FLOAT_MUL = 32,
  OP_FLOAT_DIV = 33,
  OP_FLOAT_LT = 34,
  OP_FLOAT_LE = 35,
  OP_FLOAT_GT = 36,
  OP_FLOAT_GE = 37,
  OP_FLOAT_EQ = 38,
  OP_FLOAT_NE = 39,
  OP_RETURN = 40,
  OP_RETURN2 = 41,
  OP_CALL_DIRECT = 42,
  OP_CALL_DYNAMIC = 43,
  OP_CALL_NATIVE = 44,
  OP_CALL2_DIRECT = 45,
  OP_CALL2_DYNAMIC = 46,
  OP_CALL2_NATIVE = 47,
  OP_CLEAN_CALL2 = 48,
  OP_CREATE_ARRAY = 49,
  OP_CREATE_HASH = 50,
  OP_ARRAY_GET = 51,
  OP_ARRAY_SET = 52,
  OP_ARRAY_APPEND = 53,
  OP_HASH_GET = 54,
  OP_HASH_SET = 55,
  OP_CONST_P8 = 56,
  OP_CONST_N8 = 57,
  OP_CONST_P16 = 58,
  OP_CONST_N16 = 59,
  OP_CONST_I32 = 60,
  OP_CONST_F32 = 61,
  OP_CONST_SMALL = 62,  // 62..95: integers -1..32 (value = opcode - 63)
  OP_CONST_SMALL_LAST = 95,
  OP_BRANCH = 96,  // 96..103: forward distance ((opcode - 96) << 8) + operand
  OP_BRANCH_LAST = 103,
  OP_JUMP = 104,  // 104..111
  OP_JUMP_LAST = 111,
  OP_BRANCH_LONG = 112,
  OP_JUMP_LONG = 113,
  OP_LOOP_I8 = 114,
  OP_LOOP_I16 = 115,
  OP_LOOP_I32 = 116,
  OP_LOAD_LOCAL = 117,
  OP_STORE_LOCAL = 118,
  OP_SWITCH = 119,
  OP_LENGTH = 120,
  OP_CONST_STRING = 121,
  OP_STRING_CONCAT = 122,
  OP_LEAVE = 123,  // 123 and 124 leave the interpreter loop; never emitted by the compiler
  OP_LEAVE2 = 124,
  OP_EXTENDED = 125,
  OP_CONST_63 = 126,
  OP_CONST_64 = 127,
  OP_STORE = 128,  // 128..191: store to offset opcode - 192 (-64..-1)
  OP_STORE_LAST = 191,
  OP_LOAD = 192,  // 192..255: load from offset opcode - 256 (-64..-1)
};

constexpr int32_t OP_CONST_ZERO = 63;  // `const 0`, also the placeholder of result slots

enum ExtendedOpcode : uint8_t {
  EX_MIN, EX_MAX, EX_ABS, EX_ADD32, EX_SUB32, EX_MUL64, EX_UMUL64, EX_MUL64_LONG, EX_DIV64, EX_UDIV64,
  EX_REM64, EX_UREM64, EX_FLOAT, EX_INT, EX_FABS, EX_FMIN, EX_FMAX, EX_FLOOR, EX_CEIL, EX_ROUND,
  EX_POW, EX_SQRT, EX_CBRT, EX_EXP, EX_LN, EX_LOG2, EX_LOG10, EX_SIN, EX_COS, EX_ASIN,
  EX_ACOS, EX_TAN, EX_ATAN, EX_ATAN2, EX_DBL_FLOAT, EX_DBL_INT, EX_DBL_CONV_DOWN, EX_DBL_CONV_UP, EX_DBL_ADD,
  EX_DBL_SUB, EX_DBL_MUL, EX_DBL_DIV, EX_DBL_LT, EX_DBL_LE, EX_DBL_GT, EX_DBL_GE, EX_DBL_EQ, EX_DBL_NE,
  EX_DBL_FABS, EX_DBL_FMIN, EX_DBL_FMAX, EX_DBL_FLOOR, EX_DBL_CEIL, EX_DBL_ROUND, EX_DBL_POW, EX_DBL_SQRT,
  EX_DBL_CBRT, EX_DBL_EXP, EX_DBL_LN, EX_DBL_LOG2, EX_DBL_LOG10, EX_DBL_SIN, EX_DBL_COS, EX_DBL_ASIN,
  EX_DBL_ACOS, EX_DBL_TAN, EX_DBL_ATAN, EX_DBL_ATAN2, EX_IS_INT, EX_IS_FLOAT, EX_IS_ARRAY, EX_IS_STRING,
  EX_IS_HASH, EX_IS_SHARED, EX_IS_FUNCREF, EX_IS_HANDLE,
  EXTENDED_OPCODE_COUNT  // 76; sub-opcodes from here on are undefined
};

// Mnemonics of the opcodes with a fixed name; null for the numbered families (constants, jumps,
// loads and stores), which the listing prints with their operands.
inline const char* opcode_mnemonic(uint8_t op) {
  static const char* const names[] = {
      "pop", "popn", "loadn", "storen", "add", "sub", "mul", "add_mod", "sub_mod", "mul_mod",
      "div", "rem", "shl", "shr", "ushr", "and", "or", "xor", "lt", "le",
      "gt", "ge", "eq", "ne", "eq_value", "ne_value", "bitnot", "lognot", "inc", "dec",
      "float_add", "float_sub", "float_mul", "float_div", "float_lt", "float_le", "float_gt", "float_ge",
      "float_eq", "float_ne", "return", "return2", "call_direct", "call_dynamic", "call_native",
      "call2_direct", "call2_dynamic", "call2_native", "clean_call2", "create_array", "create_hash",
      "array_get", "array_set", "array_append", "hash_get", "hash_set", "const_p8", "const_n8",
      "const_p16", "const_n16", "const_i32", "const_f32"};
  if (op < sizeof names / sizeof names[0]) return names[op];
  switch (op) {
    case OP_BRANCH_LONG: return "branch_long";
    case OP_JUMP_LONG: return "jump_long";
    case OP_LOOP_I8: return "loop_i8";
    case OP_LOOP_I16: return "loop_i16";
    case OP_LOOP_I32: return "loop_i32";
    case OP_LOAD_LOCAL: return "load_local";
    case OP_STORE_LOCAL: return "store_local";
    case OP_SWITCH: return "switch";
    case OP_LENGTH: return "length";
    case OP_CONST_STRING: return "const_string";
    case OP_STRING_CONCAT: return "string_concat";
    default: break;
  }
  if (op >= OP_CONST_SMALL && op <= OP_CONST_SMALL_LAST) return "const";
  if (op == OP_CONST_63 || op == OP_CONST_64) return "const";
  if (op >= OP_BRANCH && op <= OP_BRANCH_LAST) return "branch";
  if (op >= OP_JUMP && op <= OP_JUMP_LAST) return "jump";
  if (op >= OP_STORE && op <= OP_STORE_LAST) return "store";
  if (op >= OP_LOAD) return "load";
  return nullptr;
}

inline const char* extended_mnemonic(uint8_t sub) {
  static const char* const names[EXTENDED_OPCODE_COUNT] = {
      "min", "max", "abs", "add32", "sub32", "mul64", "umul64", "mul64_long", "div64", "udiv64",
      "rem64", "urem64", "float", "int", "fabs", "fmin", "fmax", "floor", "ceil", "round",
      "pow", "sqrt", "cbrt", "exp", "ln", "log2", "log10", "sin", "cos", "asin",
      "acos", "tan", "atan", "atan2", "dbl_float", "dbl_int", "dbl_conv_down", "dbl_conv_up", "dbl_add",
      "dbl_sub", "dbl_mul", "dbl_div", "dbl_lt", "dbl_le", "dbl_gt", "dbl_ge", "dbl_eq", "dbl_ne",
      "dbl_fabs", "dbl_fmin", "dbl_fmax", "dbl_floor", "dbl_ceil", "dbl_round", "dbl_pow", "dbl_sqrt",
      "dbl_cbrt", "dbl_exp", "dbl_ln", "dbl_log2", "dbl_log10", "dbl_sin", "dbl_cos", "dbl_asin",
      "dbl_acos", "dbl_tan", "dbl_atan", "dbl_atan2", "is_int", "is_float", "is_array", "is_string",
      "is_hash", "is_shared", "is_funcref", "is_handle"};
  return sub < EXTENDED_OPCODE_COUNT ? names[sub] : nullptr;
}

// The length of an instruction from its opcode alone (a switch table after its skip jump is data).
inline int32_t instruction_length(uint8_t op) {
  switch (op) {
    case OP_INC: case OP_DEC: case OP_CONST_P8: case OP_CONST_N8: case OP_LOOP_I8: case OP_EXTENDED:
      return 2;
    case OP_CONST_P16: case OP_CONST_N16: case OP_LOOP_I16:
      return 3;
    case OP_CONST_I32: case OP_CONST_F32: case OP_BRANCH_LONG: case OP_JUMP_LONG: case OP_LOOP_I32:
    case OP_LOAD_LOCAL: case OP_STORE_LOCAL: case OP_SWITCH:
      return 5;
    default:
      return op >= OP_BRANCH && op <= OP_JUMP_LAST ? 2 : 1;
  }
}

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
  if (is_small_const(op)) *value = small_const_value(op);
  else if (op == OP_CONST_P8) *value = code[1] + 1;
  else if (op == OP_CONST_N8) *value = -1 - code[1];
  else if (op == OP_CONST_P16) *value = static_cast<int32_t>(read_u16(code + 1)) + 1;
  else if (op == OP_CONST_N16) *value = -1 - static_cast<int32_t>(read_u16(code + 1));
  else if (op == OP_CONST_I32) *value = read_i32(code + 1);
  else return false;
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

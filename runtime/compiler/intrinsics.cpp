// Intrinsics: names that compile to instructions instead of calls (min, sqrt, add32, fcmp_lt, ...),
// as tables of their argument counts and code sequences; one table for the usual one-result forms and
// one for the two-result forms of (a, b) = f(...), where doubles and 64-bit integers are value pairs.
#include <cstring>

#include "runtime/compiler/compiler_internal.h"

namespace zel {

// A code sequence: MAIN + opcode, EXT + sub-opcode, PUSH_ZERO (a `const 0` argument) and LINE; unused
// entries are 0.
constexpr uint16_t EXT = 0x100, PUSH_ZERO = 0x200, LINE = 0x400, MAIN = 0x800, END = 0;
// One accepted argument count with the instructions emitted for it. The code array is read from
// the left until an END entry or its third slot, so the zero fill of a shorter initialiser ends
// the sequence, while a sequence of three entries is ended only by the array bound.
struct IntrinsicForm {
  int8_t args;  // 0 marks an unused form
  uint16_t code[3];
};
// A name with up to two accepted argument counts. A row that lists one form leaves the second
// zero-filled, and its args of 0 keeps compile_intrinsic from choosing it.
struct Intrinsic {
  const char* name;
  IntrinsicForm forms[2];
};

// The sub-opcode has to fit in the low byte: the flags start at bit 8, and compile_intrinsic masks
// with 0xFF before emitting.
#define X(n) uint16_t(EXT | (n))
// Rows here must leave exactly one value. With three arguments add32 therefore pops one of the two
// values that EX_ADD32 leaves; the two-result table uses the same instruction without the pop. The
// three-argument fcmp forms take a pair and a single value: EX_DBL_CONV_UP first widens the last
// argument to a pair, so the comparison finds the four values it also gets in the four-argument
// form.
static const Intrinsic SINGLE_INTRINSICS[] = {
    {"min", {{2, {X(EX_MIN)}}}},
    {"max", {{2, {X(EX_MAX)}}}},
    {"abs", {{1, {X(EX_ABS), LINE}}}},
    {"add32", {{2, {uint16_t(MAIN | OP_ADD_MOD)}}, {3, {X(EX_ADD32), uint16_t(MAIN | OP_POP)}}}},
    {"sub32", {{2, {uint16_t(MAIN | OP_SUB_MOD)}}, {3, {X(EX_SUB32), uint16_t(MAIN | OP_POP)}}}},
    {"mul32", {{2, {uint16_t(MAIN | OP_MUL_MOD)}}}},
    {"float", {{1, {X(EX_FLOAT)}}}},
    {"int", {{1, {X(EX_INT)}}}},
    {"fabs", {{1, {X(EX_FABS)}}}},
    {"fmin", {{2, {X(EX_FMIN)}}}},
    {"fmax", {{2, {X(EX_FMAX)}}}},
    {"floor", {{1, {X(EX_FLOOR)}}}},
    {"ceil", {{1, {X(EX_CEIL)}}}},
    {"round", {{1, {X(EX_ROUND)}}}},
    {"iround", {{1, {X(EX_ROUND), X(EX_INT)}}}},
    {"pow", {{2, {X(EX_POW)}}}},
    {"sqrt", {{1, {X(EX_SQRT)}}}},
    {"cbrt", {{1, {X(EX_CBRT)}}}},
    {"exp", {{1, {X(EX_EXP)}}}},
    {"ln", {{1, {X(EX_LN)}}}},
    {"log2", {{1, {X(EX_LOG2)}}}},
    {"log10", {{1, {X(EX_LOG10)}}}},
    {"sin", {{1, {X(EX_SIN)}}}},
    {"cos", {{1, {X(EX_COS)}}}},
    {"asin", {{1, {X(EX_ASIN)}}}},
    {"acos", {{1, {X(EX_ACOS)}}}},
    {"tan", {{1, {X(EX_TAN)}}}},
    {"atan", {{1, {X(EX_ATAN)}}}},
    {"atan2", {{2, {X(EX_ATAN2)}}}},
    {"fconv", {{2, {X(EX_DBL_CONV_DOWN)}}}},
    {"fcmp_lt", {{4, {X(EX_DBL_LT)}}, {3, {X(EX_DBL_CONV_UP), X(EX_DBL_LT)}}}},
    {"fcmp_le", {{4, {X(EX_DBL_LE)}}, {3, {X(EX_DBL_CONV_UP), X(EX_DBL_LE)}}}},
    {"fcmp_gt", {{4, {X(EX_DBL_GT)}}, {3, {X(EX_DBL_CONV_UP), X(EX_DBL_GT)}}}},
    {"fcmp_ge", {{4, {X(EX_DBL_GE)}}, {3, {X(EX_DBL_CONV_UP), X(EX_DBL_GE)}}}},
    {"fcmp_eq", {{4, {X(EX_DBL_EQ)}}, {3, {X(EX_DBL_CONV_UP), X(EX_DBL_EQ)}}}},
    {"fcmp_ne", {{4, {X(EX_DBL_NE)}}, {3, {X(EX_DBL_CONV_UP), X(EX_DBL_NE)}}}},
    {"length", {{1, {uint16_t(MAIN | OP_LENGTH), LINE}}}},
    {"is_int", {{1, {X(EX_IS_INT)}}}},
    {"is_float", {{1, {X(EX_IS_FLOAT)}}}},
    {"is_array", {{1, {X(EX_IS_ARRAY)}}}},
    {"is_string", {{1, {X(EX_IS_STRING)}}}},
    {"is_hash", {{1, {X(EX_IS_HASH)}}}},
    {"is_shared", {{1, {X(EX_IS_SHARED)}}}},
    {"is_funcref", {{1, {X(EX_IS_FUNCREF)}}}},
    {"is_handle", {{1, {X(EX_IS_HANDLE)}}}},
};

// Doubles and 64-bit integers are two values each; these leave two results.
static const Intrinsic TWO_RESULT_INTRINSICS[] = {
    {"add32", {{2, {PUSH_ZERO, X(EX_ADD32)}}, {3, {X(EX_ADD32)}}}},
    {"sub32", {{2, {PUSH_ZERO, X(EX_SUB32)}}, {3, {X(EX_SUB32)}}}},
    {"mul64", {{2, {X(EX_MUL64)}}, {4, {X(EX_MUL64_LONG)}}}},
    {"umul64", {{2, {X(EX_UMUL64)}}}},
    {"div64", {{4, {X(EX_DIV64), LINE}}}},
    {"rem64", {{4, {X(EX_REM64), LINE}}}},
    {"udiv64", {{4, {X(EX_UDIV64), LINE}}}},
    {"urem64", {{4, {X(EX_UREM64), LINE}}}},
    {"float", {{2, {X(EX_DBL_FLOAT)}}}},
    {"int", {{2, {X(EX_DBL_INT)}}}},
    {"fconv", {{1, {X(EX_DBL_CONV_UP)}}}},
    {"fadd", {{4, {X(EX_DBL_ADD)}}, {3, {X(EX_DBL_CONV_UP), X(EX_DBL_ADD)}}}},
    {"fsub", {{4, {X(EX_DBL_SUB)}}, {3, {X(EX_DBL_CONV_UP), X(EX_DBL_SUB)}}}},
    {"fmul", {{4, {X(EX_DBL_MUL)}}, {3, {X(EX_DBL_CONV_UP), X(EX_DBL_MUL)}}}},
    {"fdiv", {{4, {X(EX_DBL_DIV)}}, {3, {X(EX_DBL_CONV_UP), X(EX_DBL_DIV)}}}},
    {"fmin", {{4, {X(EX_DBL_FMIN)}}, {3, {X(EX_DBL_CONV_UP), X(EX_DBL_FMIN)}}}},
    {"fmax", {{4, {X(EX_DBL_FMAX)}}, {3, {X(EX_DBL_CONV_UP), X(EX_DBL_FMAX)}}}},
    {"pow", {{4, {X(EX_DBL_POW)}}, {3, {X(EX_DBL_CONV_UP), X(EX_DBL_POW)}}}},
    {"fabs", {{2, {X(EX_DBL_FABS)}}}},
    {"floor", {{2, {X(EX_DBL_FLOOR)}}}},
    {"ceil", {{2, {X(EX_DBL_CEIL)}}}},
    {"round", {{2, {X(EX_DBL_ROUND)}}}},
    {"sqrt", {{2, {X(EX_DBL_SQRT)}}}},
    {"cbrt", {{2, {X(EX_DBL_CBRT)}}}},
    {"exp", {{2, {X(EX_DBL_EXP)}}}},
    {"ln", {{2, {X(EX_DBL_LN)}}}},
    {"log2", {{2, {X(EX_DBL_LOG2)}}}},
    {"log10", {{2, {X(EX_DBL_LOG10)}}}},
    {"sin", {{2, {X(EX_DBL_SIN)}}}},
    {"cos", {{2, {X(EX_DBL_COS)}}}},
    {"asin", {{2, {X(EX_DBL_ASIN)}}}},
    {"acos", {{2, {X(EX_DBL_ACOS)}}}},
    {"tan", {{2, {X(EX_DBL_TAN)}}}},
    {"atan", {{2, {X(EX_DBL_ATAN)}}}},
    {"atan2", {{4, {X(EX_DBL_ATAN2)}}}},
    {"iround", {{2, {X(EX_DBL_ROUND), X(EX_DBL_INT)}}}},
};
#undef X

// The table length is deduced from the array reference, so one linear search serves both tables.
// The first row with the name wins, which means that a second row of the same name would never be
// reached; further argument counts belong in the row's forms.
template <size_t N>
static const Intrinsic* find_in(const Intrinsic (&table)[N], const char* name) {
  for (const Intrinsic& i : table)
    if (strcmp(i.name, name) == 0) return &i;
  return nullptr;
}

// The number of wanted results picks the table, since one name can mean different code in each:
// fmin takes 2 arguments for one result but 4 or 3 for two. Any count other than 2 searches the
// one-result table. The result points into static storage and must not be freed; it is null when
// the name has no row for that count, as with mul32 and two results.
const Intrinsic* find_intrinsic(const char* name, int32_t results) {
  return results == 2 ? find_in(TWO_RESULT_INTRINSICS, name) : find_in(SINGLE_INTRINSICS, name);
}

// intrinsic name read: "(" [expression {"," expression}] ")"; `results` is 1 or 2.
bool compile_intrinsic(CompilerState* cs, const Intrinsic* intrinsic, int32_t results) {
  if (!expect_symbol(&cs->tok, '(', "expected '('")) return false;
  // The depth is saved before any argument is compiled, because the final depth is worked out from
  // it and not from the argument count.
  int32_t before = cs->depth, count;
  if (!compile_arguments(cs, &count)) return false;
  const IntrinsicForm* form = nullptr;
  // The test for 0 matters for a call without arguments: its count of 0 would otherwise match a
  // zero-filled form and emit nothing. There is no early exit, so if both forms of a row had the
  // same count, the second would be used.
  for (const IntrinsicForm& f : intrinsic->forms)
    if (f.args != 0 && f.args == count) form = &f;
  if (!form) return fail(cs, "improper number of function parameters");
  // LINE and PUSH_ZERO are complete entries and are compared whole, while EXT and MAIN carry an
  // opcode in the low byte. Entries are emitted in table order, so PUSH_ZERO in the two-argument
  // add32 supplies the third operand before EX_ADD32 runs, and LINE follows the instruction it
  // belongs to.
  for (uint16_t code : form->code) {
    if (code == END) break;
    if (code == LINE)
      emit_line(cs);
    else if (code == PUSH_ZERO)
      emit_int(&cs->code, 0);
    else if (code & EXT)
      emit_extended(&cs->code, static_cast<uint8_t>(code & 0xFF));
    else
      emit_op(&cs->code, static_cast<uint8_t>(code & 0xFF));
  }
  // The depth is set outright, whatever was pushed or popped in between. Starting at depth 5,
  // add32 ends at 6 for one result and at 7 for two, with either two or three arguments. A new
  // table row must really leave that many values, or the compiler's depth no longer matches the
  // stack.
  cs->depth = before + results;
  return true;
}

}  // namespace zel

// The extended operations on a hand-built value stack: integer and multi-word arithmetic with their
// errors, conversions at the range bounds, float flushing, rounding, math results, double comparisons
// with NaN and the type tests over every kind of value. Each run also checks the slots below the operands.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "runtime/compiler/compiler.h"
#include "runtime/interpreter/extended.h"

namespace zel {
namespace {

// Drives execute_extended directly on operands placed by hand in a payload array and a parallel
// flag array. A case resets the height to just above the filler slots, pushes its operands, runs
// one sub-opcode through run_ok or run_failing, and then reads the result with a helper that also
// checks the flag. The height carries over between these steps, so start comes before the pushes
// unless a test means to reuse what is on the stack. Floating results are mostly compared as raw
// bits, which tells -0 from +0, while NaN results are tested with isnan.
constexpr float NaN_F = std::numeric_limits<float>::quiet_NaN();
constexpr float INF_F = std::numeric_limits<float>::infinity();
constexpr double NaN_D = std::numeric_limits<double>::quiet_NaN();
constexpr double INF_D = std::numeric_limits<double>::infinity();
constexpr int32_t INT_MIN32 = std::numeric_limits<int32_t>::min();
constexpr int32_t INT_MAX32 = std::numeric_limits<int32_t>::max();
constexpr int64_t INT_MIN64 = std::numeric_limits<int64_t>::min();
constexpr int64_t INT_MAX64 = std::numeric_limits<int64_t>::max();
// Kept in long double so that the float and the double cases each round their arguments from one
// more precise value.
constexpr long double PI = 3.14159265358979323846264338327950288L;

// Comparing bits is stricter than ==, which treats the two zeros as equal and finds NaN unequal to
// itself.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

// Holds one hand-made stack per test. Slot i is the pair payload[i] and flags[i]; slots below
// BELOW belong to the filler, and operands and results start at slot BELOW.
struct ExtendedTest : ::testing::Test {
  // Filler slots under the operands, which must come through every operation unchanged.
  static constexpr int32_t BELOW = 31;
  // With 31 filler slots this leaves 33 for operands, far more than the four words that two
  // doubles take.
  static constexpr int32_t CAPACITY = 64;

  Heap* heap = create_heap();
  uint32_t payload[CAPACITY] = {};
  uint8_t flags[CAPACITY] = {};
  int32_t height = BELOW;
  // A field and not the constant, so that a test can lower it and make the stack look full while
  // the arrays keep their real size.
  int32_t capacity = CAPACITY;

  ExtendedTest() {
    for (int32_t i = 0; i < BELOW; i++) put(i, filler(i));
  }
  ~ExtendedTest() override { destroy_heap(heap); }

  // The payload contains the slot number and the flag alternates, so a slot that was overwritten,
  // shifted or swapped with its neighbour shows up.
  static Value filler(int32_t i) { return Value{0xA5A50000u + static_cast<uint32_t>(i), static_cast<uint32_t>(i & 1)}; }
  // The flag is reduced to 0 or 1, which lets the readers compare it with exact values.
  void put(int32_t i, Value v) {
    payload[i] = v.payload;
    flags[i] = v.flag ? 1 : 0;
  }
  Value at(int32_t i) const { return Value{payload[i], flags[i]}; }

  // Only the height is reset. Words from earlier cases stay above it until new pushes or results
  // overwrite them.
  void start() { height = BELOW; }
  void push(Value v) { put(height++, v); }
  // Integer operands carry a set flag on purpose: the operations must ignore it and clear it on results.
  void push_int(int32_t v) { push(Value{static_cast<uint32_t>(v), 1}); }
  void push_float(float f) { push(make_float(f)); }
  // For exact words that need not be normal floats, such as 5 or 0x80000005, stored with the flag
  // set.
  void push_bits(uint32_t b) { push(Value{b, 1}); }
  // A 64-bit value takes two slots, low word first: 2^32 is pushed as 0 and then 1. Doubles use
  // the same layout through their bits.
  void push_long(uint64_t v) {
    push(Value{static_cast<uint32_t>(v), 1});
    push(Value{static_cast<uint32_t>(v >> 32), 1});
  }
  void push_double(double d) { push_long(bits(d)); }

  ExtendedStatus run(uint8_t sub) {
    // The view gets a copy of the height, so the operation's change has to be copied back
    // afterwards. The arrays are passed by pointer and are modified in place.
    StackView view{payload, flags, height, capacity};
    ExtendedStatus status = execute_extended(heap, &view, sub);
    height = view.height;
    // An operation must neither replace the stack storage nor change its capacity; it has to
    // report a full stack instead.
    EXPECT_EQ(view.payload, payload);
    EXPECT_EQ(view.capacity, capacity);
    for (int32_t i = 0; i < BELOW; i++) {
      EXPECT_EQ(at(i).payload, filler(i).payload) << "filler slot " << i;
      EXPECT_EQ(at(i).flag, filler(i).flag) << "filler slot " << i;
    }
    return status;
  }
  // Runs an operation that must succeed and leave `slots` result slots above the filler.
  void run_ok(uint8_t sub, int32_t slots) {
    ASSERT_EQ(run(sub), EXTENDED_OK) << extended_mnemonic(sub);
    // Measured from BELOW, so the check fails both when operands are left behind and when too many
    // slots are popped.
    ASSERT_EQ(height, BELOW + slots) << extended_mnemonic(sub);
  }
  // Runs an operation that must fail and leave every slot and the height as they were.
  void run_failing(uint8_t sub, ExtendedStatus expected) {
    // The copy covers the slots above the height too, so a failing operation may not even use free
    // slots as scratch space.
    std::vector<Value> before;
    for (int32_t i = 0; i < CAPACITY; i++) before.push_back(at(i));
    // Saved first because run overwrites the field with whatever height the operation left.
    int32_t old_height = height;
    EXPECT_EQ(run(sub), expected) << extended_mnemonic(sub);
    EXPECT_EQ(height, old_height);
    for (int32_t i = 0; i < CAPACITY; i++) {
      EXPECT_EQ(at(i).payload, before[static_cast<size_t>(i)].payload) << "slot " << i;
      EXPECT_EQ(at(i).flag, before[static_cast<size_t>(i)].flag) << "slot " << i;
    }
  }

  // Result readers by slot number above the filler; they check the result's flag.
  uint32_t int_bits(int32_t k = 0) {
    // A set flag would make the word read as a float or a reference, so integer results need it
    // clear even though the operands had it set.
    EXPECT_EQ(at(BELOW + k).flag, 0u) << "integer result with its flag set";
    return at(BELOW + k).payload;
  }
  int32_t int_result(int32_t k = 0) { return static_cast<int32_t>(int_bits(k)); }
  uint32_t float_bits() {
    // Floats share the set flag with references and are told apart by payload, so a result without
    // it would be read as an integer.
    EXPECT_EQ(at(BELOW).flag, 1u) << "float result without its flag";
    return at(BELOW).payload;
  }
  float float_result() { return std::bit_cast<float>(float_bits()); }
  // Joins the low word in the first slot with the high word in the second: words 1 and 2 give
  // 0x200000001. The cast before the shift keeps it from being done in 32 bits.
  uint64_t long_result() { return int_bits(0) | uint64_t{int_bits(1)} << 32; }
  double double_result() { return std::bit_cast<double>(long_result()); }
};

// ---- Integer operations -------------------------------------------------------------------------------

TEST_F(ExtendedTest, MinMaxCompareAsSignedIntegers) {
  struct Row {
    int32_t a, b, min, max;
  };
  // The pair -1, 1 tells signed from unsigned comparison: read as unsigned, -1 would be 0xFFFFFFFF
  // and the larger of the two.
  const Row rows[] = {
      {1, 2, 1, 2},     {2, 1, 1, 2},   {-1, 1, -1, 1}, {INT_MIN32, INT_MAX32, INT_MIN32, INT_MAX32},
      {-5, -5, -5, -5}, {0, -1, -1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.a << ", " << r.b);
    // The comma operator runs its parts from left to right, so the reset, the pushes and the
    // operation happen in the written order. The operand pushed last is on top.
    start(), push_int(r.a), push_int(r.b), run_ok(EX_MIN, 1);
    EXPECT_EQ(int_result(), r.min);
    start(), push_int(r.a), push_int(r.b), run_ok(EX_MAX, 1);
    EXPECT_EQ(int_result(), r.max);
  }
}

TEST_F(ExtendedTest, AbsOverflowsOnlyForTheSmallestInteger) {
  struct Row {
    int32_t a, abs;
  };
  // -2147483647 is the most negative input whose absolute value still fits.
  const Row rows[] = {{0, 0}, {5, 5}, {-5, 5}, {INT_MAX32, INT_MAX32}, {-INT_MAX32, INT_MAX32}};
  for (const Row& r : rows) {
    start(), push_int(r.a), run_ok(EX_ABS, 1);
    EXPECT_EQ(int_result(), r.abs) << r.a;
  }
  // The negation of -2147483648 would be 2147483648, one above the largest integer. The 7
  // underneath must survive the failure together with the operand.
  start(), push_int(7), push_int(INT_MIN32);
  run_failing(EX_ABS, EXTENDED_INTEGER_OVERFLOW);
}

TEST_F(ExtendedTest, AddAndSubtractWithCarryTreatOperandsAsUnsigned) {
  struct Row {
    uint8_t sub;
    uint32_t a, b, carry_in, low, carry;
  };
  // For addition the second result is the carry: 0xFFFFFFFF + 0xFFFFFFFF + 1 is 0x1FFFFFFFF, so
  // low 0xFFFFFFFF and carry 1. For subtraction it is the borrow: 3 - 3 - 1 gives 0xFFFFFFFF and
  // 1.
  const Row rows[] = {
      {EX_ADD32, 1, 2, 0, 3, 0},
      {EX_ADD32, 0xFFFFFFFF, 1, 0, 0, 1},
      {EX_ADD32, 0xFFFFFFFF, 0xFFFFFFFF, 1, 0xFFFFFFFF, 1},
      {EX_ADD32, 0xFFFFFFFF, 0, 1, 0, 1},
      {EX_ADD32, 0x80000000, 0x80000000, 0, 0, 1},
      {EX_ADD32, 5, 5, 0xFFFFFFFE, 10, 0},  // only bit 0 of the carry-in counts
      {EX_ADD32, 5, 5, 0xFFFFFFFF, 11, 0},
      {EX_SUB32, 5, 3, 0, 2, 0},
      {EX_SUB32, 0, 0, 1, 0xFFFFFFFF, 1},
      {EX_SUB32, 3, 3, 1, 0xFFFFFFFF, 1},
      {EX_SUB32, 3, 4, 0, 0xFFFFFFFF, 1},
      {EX_SUB32, 0x80000000, 1, 0, 0x7FFFFFFF, 0},  // unsigned: no borrow
      {EX_SUB32, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 1},
      {EX_SUB32, 0, 0xFFFFFFFF, 0x80000000, 1, 1},
      {EX_SUB32, 9, 2, 6, 7, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << extended_mnemonic(r.sub) << " " << r.a << ", " << r.b << ", " << r.carry_in);
    start(), push_int(static_cast<int32_t>(r.a)), push_int(static_cast<int32_t>(r.b));
    // The carry-in goes on top of both operands. The result has the low word below and the
    // outgoing carry above it, so three slots become two.
    push_int(static_cast<int32_t>(r.carry_in));
    run_ok(r.sub, 2);
    EXPECT_EQ(int_bits(0), r.low);
    EXPECT_EQ(int_bits(1), r.carry);
  }
}

TEST_F(ExtendedTest, WideningMultiplicationsKeepTheWholeProduct) {
  struct Row {
    uint8_t sub;
    uint32_t a, b;
    uint64_t product;
  };
  // Equal bit patterns give different products by signedness: 0xFFFFFFFF times 2 is -2 when signed
  // and 0x1FFFFFFFE when unsigned. For 0x80000000 squared both readings give 2^62.
  const Row rows[] = {
      {EX_MUL64, 0xFFFFFFFF, 0xFFFFFFFF, 1},
      {EX_UMUL64, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE00000001},
      {EX_MUL64, 0xFFFFFFFF, 2, 0xFFFFFFFFFFFFFFFE},
      {EX_UMUL64, 0xFFFFFFFF, 2, 0x1FFFFFFFE},
      {EX_MUL64, 0x80000000, 0x80000000, 0x4000000000000000},
      {EX_MUL64, 0x80000000, 0xFFFFFFFF, 0x80000000},
      {EX_MUL64, 0x7FFFFFFF, 0x80000000, 0xC000000080000000},
      {EX_UMUL64, 0x80000000, 0x80000000, 0x4000000000000000},
      {EX_MUL64, 123456, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << extended_mnemonic(r.sub) << std::hex << " 0x" << r.a << ", 0x" << r.b);
    start(), push_int(static_cast<int32_t>(r.a)), push_int(static_cast<int32_t>(r.b));
    run_ok(r.sub, 2);
    EXPECT_EQ(long_result(), r.product);
  }
}

TEST_F(ExtendedTest, LongMultiplicationWrapsToSixtyFourBits) {
  struct Row {
    uint64_t a, b, product;
  };
  // Overflow is dropped without an error, unlike in division: 2^32 times 2^32 is 2^64 and leaves
  // 0, and the smallest long times -1 gives itself. The last row is (2^32 + 1)(2^32 - 1) = 2^64 -
  // 1, all bits set.
  const Row rows[] = {
      {uint64_t{1} << 32, uint64_t{1} << 32, 0},
      {static_cast<uint64_t>(INT_MIN64), static_cast<uint64_t>(-1), static_cast<uint64_t>(INT_MIN64)},
      {static_cast<uint64_t>(INT_MAX64), 2, static_cast<uint64_t>(-2)},
      {static_cast<uint64_t>(-3), 7, static_cast<uint64_t>(-21)},
      {0x100000001, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF},
  };
  for (const Row& r : rows) {
    start(), push_long(r.a), push_long(r.b), run_ok(EX_MUL64_LONG, 2);
    EXPECT_EQ(long_result(), r.product) << std::hex << r.a << " * " << r.b;
  }
}

TEST_F(ExtendedTest, LongDivisionTruncatesAndReportsItsErrors) {
  struct Row {
    uint8_t sub;
    int64_t a, b;
    ExtendedStatus status;
    int64_t result;
  };
  // Signed quotients truncate toward zero and remainders take the sign of the dividend: -7 by 2
  // gives -3 and -1. The smallest long by -1 counts as overflow for the remainder too, although
  // its mathematical value is 0. The unsigned forms read the same bits as unsigned, so -1 is 2^64
  // - 1 and its remainder by 10 is 5.
  const Row rows[] = {
      {EX_DIV64, 7, 2, EXTENDED_OK, 3},
      {EX_DIV64, -7, 2, EXTENDED_OK, -3},
      {EX_DIV64, 7, -2, EXTENDED_OK, -3},
      {EX_DIV64, -7, -2, EXTENDED_OK, 3},
      {EX_DIV64, INT_MIN64, 1, EXTENDED_OK, INT_MIN64},
      {EX_DIV64, INT_MIN64, 2, EXTENDED_OK, INT_MIN64 / 2},
      {EX_DIV64, 0x123456789AB000, 0x1000, EXTENDED_OK, 0x123456789AB},
      {EX_DIV64, INT_MIN64, -1, EXTENDED_INTEGER_OVERFLOW, 0},
      {EX_DIV64, 5, 0, EXTENDED_DIVISION_BY_ZERO, 0},
      {EX_DIV64, INT_MIN64, 0, EXTENDED_DIVISION_BY_ZERO, 0},
      {EX_REM64, 7, 2, EXTENDED_OK, 1},
      {EX_REM64, -7, 2, EXTENDED_OK, -1},
      {EX_REM64, 7, -2, EXTENDED_OK, 1},
      {EX_REM64, -7, -2, EXTENDED_OK, -1},
      {EX_REM64, INT_MIN64, INT_MAX64, EXTENDED_OK, -1},
      {EX_REM64, INT_MIN64, -1, EXTENDED_INTEGER_OVERFLOW, 0},
      {EX_REM64, 1, 0, EXTENDED_DIVISION_BY_ZERO, 0},
      {EX_UDIV64, -1, 2, EXTENDED_OK, INT_MAX64},
      {EX_UDIV64, -7, -1, EXTENDED_OK, 0},  // 2^64 - 7 below 2^64 - 1
      {EX_UDIV64, INT_MIN64, -1, EXTENDED_OK, 0},
      {EX_UDIV64, 5, 0, EXTENDED_DIVISION_BY_ZERO, 0},
      {EX_UREM64, -1, 10, EXTENDED_OK, 5},
      {EX_UREM64, -7, 2, EXTENDED_OK, 1},
      {EX_UREM64, INT_MIN64, -1, EXTENDED_OK, INT_MIN64},
      {EX_UREM64, 5, 0, EXTENDED_DIVISION_BY_ZERO, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << extended_mnemonic(r.sub) << " " << r.a << ", " << r.b);
    start(), push_long(static_cast<uint64_t>(r.a)), push_long(static_cast<uint64_t>(r.b));
    // The result column of an error row is a placeholder. What counts is the status and that all
    // four operand words stay in place.
    if (r.status != EXTENDED_OK) {
      run_failing(r.sub, r.status);
      continue;
    }
    run_ok(r.sub, 2);
    EXPECT_EQ(static_cast<int64_t>(long_result()), r.result);
  }
}

TEST_F(ExtendedTest, ErrorStatusesCarryTheEngineMessages) {
  EXPECT_STREQ(extended_error_message(EXTENDED_INTEGER_OVERFLOW), "integer overflow");
  EXPECT_STREQ(extended_error_message(EXTENDED_DIVISION_BY_ZERO), "division by zero");
  // A null pointer, not an empty string, marks the statuses that have no message.
  for (ExtendedStatus s : {EXTENDED_OK, EXTENDED_STACK_FULL, EXTENDED_UNDEFINED})
    EXPECT_EQ(extended_error_message(s), nullptr);
}

TEST_F(ExtendedTest, UndefinedSubOpcodesChangeNothing) {
  for (int sub : {76, 77, 128, 200, 255}) {
    // Three words are on the stack, so a sub-opcode treated by mistake as a unary or binary
    // operation would have operands to disturb.
    start(), push_int(1), push_long(2);
    run_failing(static_cast<uint8_t>(sub), EXTENDED_UNDEFINED);
  }
}

// ---- Conversions ------------------------------------------------------------------------------------

TEST_F(ExtendedTest, IntToFloatRoundsToNearestEven) {
  struct Row {
    int32_t a;
    float f;
  };
  // Above 2^24 floats are 2 apart. 16777217 lies halfway between 16777216 and 16777218 and takes
  // the even neighbour below, while 16777219 goes up to 16777220. The largest integer has no exact
  // float and rounds up to 2^31.
  const Row rows[] = {
      {0, 0.0f},
      {-1, -1.0f},
      {16777216, 16777216.0f},
      {16777217, 16777216.0f},
      {16777219, 16777220.0f},
      {INT_MAX32, 2147483648.0f},
      {INT_MIN32, -2147483648.0f},
  };
  for (const Row& r : rows) {
    start(), push_int(r.a), run_ok(EX_FLOAT, 1);
    EXPECT_EQ(float_bits(), bits(r.f)) << r.a;
  }
}

TEST_F(ExtendedTest, FloatToIntTruncatesAndGivesTheSmallestIntOutsideTheRange) {
  struct Row {
    float f;
    int32_t i;
  };
  // 2147483520 is the largest float below 2^31, and -2^31 itself is still in range. The next
  // floats outward, 2147483648 and -2147483904, are the first that give the out-of-range result,
  // as NaN and the infinities do.
  const Row rows[] = {
      {3.99f, 3},
      {-3.99f, -3},
      {0.5f, 0},
      {-0.0f, 0},
      {2147483520.0f, 2147483520},
      {-2147483648.0f, INT_MIN32},
      {2147483648.0f, INT_MIN32},
      {-2147483904.0f, INT_MIN32},
      {1e10f, INT_MIN32},
      {NaN_F, INT_MIN32},
      {-NaN_F, INT_MIN32},
      {INF_F, INT_MIN32},
      {-INF_F, INT_MIN32},
  };
  for (const Row& r : rows) {
    start(), push_float(r.f), run_ok(EX_INT, 1);
    EXPECT_EQ(int_result(), r.i) << r.f;
  }
}

TEST_F(ExtendedTest, LongToDoubleRoundsToNearestEven) {
  struct Row {
    int64_t a;
    double d;
  };
  // The same ties one precision up: above 2^53 doubles are 2 apart, so 2^53 + 1 goes down to 2^53
  // and 2^53 + 3 goes up to 2^53 + 4.
  const Row rows[] = {
      {0, 0.0},
      {-1, -1.0},
      {(int64_t{1} << 53) + 1, 9007199254740992.0},
      {(int64_t{1} << 53) + 3, 9007199254740996.0},
      {INT_MAX64, 9223372036854775808.0},
      {INT_MIN64, -9223372036854775808.0},
  };
  for (const Row& r : rows) {
    start(), push_long(static_cast<uint64_t>(r.a)), run_ok(EX_DBL_FLOAT, 2);
    EXPECT_EQ(long_result(), bits(r.d)) << r.a;
  }
}

TEST_F(ExtendedTest, DoubleToLongTruncatesAndGivesTheSmallestLongOutsideTheRange) {
  struct Row {
    double d;
    int64_t l;
  };
  // 9223372036854774784 is the largest double below 2^63. The row 4294967296.5 needs a result with
  // a nonzero high word, which a conversion through 32 bits would lose.
  const Row rows[] = {
      {3.99, 3},
      {-3.99, -3},
      {-0.0, 0},
      {4294967296.5, 4294967296},
      {9223372036854774784.0, 9223372036854774784},
      {-9223372036854775808.0, INT_MIN64},
      {9223372036854775808.0, INT_MIN64},
      {-9223372036854777856.0, INT_MIN64},
      {1e300, INT_MIN64},
      {NaN_D, INT_MIN64},
      {INF_D, INT_MIN64},
      {-INF_D, INT_MIN64},
  };
  for (const Row& r : rows) {
    start(), push_double(r.d), run_ok(EX_DBL_INT, 2);
    EXPECT_EQ(static_cast<int64_t>(long_result()), r.l) << r.d;
  }
  // The out-of-range result is checked word by word as well, which pins down that the sign bit
  // sits in the second slot.
  start(), push_double(NaN_D), run_ok(EX_DBL_INT, 2);
  EXPECT_EQ(int_bits(0), 0u);
  EXPECT_EQ(int_bits(1), 0x80000000u);
}

TEST_F(ExtendedTest, DoubleToFloatRoundsThenFlushes) {
  struct Row {
    double d;
    uint32_t f;
  };
  // Two limits meet here: values too large for a float become infinity, and those below FLT_MIN
  // become zero but keep their sign. The ties are rounded as in the integer conversion.
  const Row rows[] = {
      {1e-40, 0},                // subnormal as a float: +0
      {-1e-40, 0x80000000},      // -0
      {FLT_MIN, bits(FLT_MIN)},  // smallest normal float stays
      {1.0 / 3.0, bits(1.0f / 3.0f)},
      {16777217.0, bits(16777216.0f)},  // a tie goes to even
      {16777219.0, bits(16777220.0f)},
      {1e300, bits(INF_F)},
      {-1e300, bits(-INF_F)},
      {-INF_D, bits(-INF_F)},
  };
  for (const Row& r : rows) {
    start(), push_double(r.d), run_ok(EX_DBL_CONV_DOWN, 1);
    EXPECT_EQ(float_bits(), r.f) << r.d;
  }
  // The bits of a converted NaN are not fixed by this test; it just has to remain a NaN.
  start(), push_double(NaN_D), run_ok(EX_DBL_CONV_DOWN, 1);
  EXPECT_TRUE(std::isnan(float_result()));
}

TEST_F(ExtendedTest, FloatToDoubleIsExactAndRoundTrips) {
  // The inputs are zero, normal or infinite, so flushing does not touch them on the way back and
  // the round trip can be exact.
  for (float f : {1.5f, -0.0f, 1.0f / 3.0f, FLT_MAX, -FLT_MIN, INF_F, 16777215.0f, -1e-30f}) {
    SCOPED_TRACE(f);
    start(), push_float(f), run_ok(EX_DBL_CONV_UP, 2);
    EXPECT_EQ(long_result(), bits(static_cast<double>(f)));
    // There is no start here on purpose: the double left by the first conversion is the operand of
    // the second.
    run_ok(EX_DBL_CONV_DOWN, 1);
    EXPECT_EQ(float_bits(), bits(f));
  }
}

TEST_F(ExtendedTest, FloatToDoubleNeedsOneFreeSlot) {
  start(), push_float(2.5f);
  // One float slot has to become two double slots. With the capacity equal to the height there is
  // no room for the second, and the operation must report this before it writes.
  capacity = height;
  run_failing(EX_DBL_CONV_UP, EXTENDED_STACK_FULL);
  // The failed run left the float in place, so the same operand is tried again with exactly one
  // free slot.
  capacity = height + 1;
  run_ok(EX_DBL_CONV_UP, 2);
  EXPECT_EQ(double_result(), 2.5);
}

// ---- Single- and double-precision math --------------------------------------------------------------

TEST_F(ExtendedTest, MinimumAndMaximumLetTheOtherOperandWinOverNaN) {
  struct Row {
    double a, b, min, max;
  };
  // The two zeros are ordered here although == calls them equal: the minimum of -0 and +0 is -0
  // and the maximum is +0, in either operand order.
  const Row rows[] = {
      {1, 2, 1, 2},
      {2, 1, 1, 2},
      {NaN_D, 3, 3, 3},
      {3, NaN_D, 3, 3},
      {-INF_D, INF_D, -INF_D, INF_D},
      {-0.0, 0.0, -0.0, 0.0},
      {0.0, -0.0, -0.0, 0.0},
      {-2.5, -2.5, -2.5, -2.5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.a << ", " << r.b);
    // The values in the table are exact in float, so one row serves both precisions.
    const float af = static_cast<float>(r.a), bf = static_cast<float>(r.b);
    start(), push_float(af), push_float(bf), run_ok(EX_FMIN, 1);
    EXPECT_EQ(float_bits(), bits(static_cast<float>(r.min)));
    start(), push_float(af), push_float(bf), run_ok(EX_FMAX, 1);
    EXPECT_EQ(float_bits(), bits(static_cast<float>(r.max)));
    start(), push_double(r.a), push_double(r.b), run_ok(EX_DBL_FMIN, 2);
    EXPECT_EQ(long_result(), bits(r.min));
    start(), push_double(r.a), push_double(r.b), run_ok(EX_DBL_FMAX, 2);
    EXPECT_EQ(long_result(), bits(r.max));
  }
  // When both operands are NaN there is no other value to win, and the result is NaN.
  start(), push_float(NaN_F), push_float(NaN_F), run_ok(EX_FMIN, 1);
  EXPECT_TRUE(std::isnan(float_result()));
  start(), push_double(NaN_D), push_double(NaN_D), run_ok(EX_DBL_FMAX, 2);
  EXPECT_TRUE(std::isnan(double_result()));
}

TEST_F(ExtendedTest, FloorCeilRoundAndAbsoluteValue) {
  // round takes halfway cases away from zero; 0.49999997 is the float just below one half.
  struct Row {
    float x, floor, ceil, round, abs;
  };
  // For 0.49999997, adding one half in float would already round to 1, so round cannot be done as
  // floor(x + 0.5). 8388609 is 2^23 + 1, where floats have no fraction left and must come through
  // unchanged. The ceiling of -0.5 is -0, not +0.
  const Row rows[] = {
      {2.5f, 2, 3, 3, 2.5f},
      {-2.5f, -3, -2, -3, 2.5f},
      {0.5f, 0, 1, 1, 0.5f},
      {-0.5f, -1, -0.0f, -1, 0.5f},
      {0.49999997f, 0, 1, 0, 0.49999997f},
      {1.4999999f, 1, 2, 1, 1.4999999f},
      {-7.0f, -7, -7, -7, 7},
      {-0.0f, -0.0f, -0.0f, -0.0f, 0.0f},
      {8388609.0f, 8388609.0f, 8388609.0f, 8388609.0f, 8388609.0f},
      {-INF_F, -INF_F, -INF_F, -INF_F, INF_F},
  };
  // Ties the float and double sub-opcodes of a function to the column with their expected value,
  // so that one loop checks four functions in two precisions.
  struct Op {
    uint8_t single, dbl;
    float Row::*expected;
  };
  const Op ops[] = {{EX_FLOOR, EX_DBL_FLOOR, &Row::floor},
                    {EX_CEIL, EX_DBL_CEIL, &Row::ceil},
                    {EX_ROUND, EX_DBL_ROUND, &Row::round},
                    {EX_FABS, EX_DBL_FABS, &Row::abs}};
  for (const Row& r : rows) {
    for (const Op& op : ops) {
      SCOPED_TRACE(testing::Message() << extended_mnemonic(op.single) << " " << r.x);
      start(), push_float(r.x), run_ok(op.single, 1);
      EXPECT_EQ(float_bits(), bits(r.*op.expected));
      // Widening x to double is exact, so the expected column also holds for the double operation.
      start(), push_double(r.x), run_ok(op.dbl, 2);
      EXPECT_EQ(long_result(), bits(static_cast<double>(r.*op.expected)));
    }
  }
}

// Each function on a few arguments against its mathematical value, in both precisions.
TEST_F(ExtendedTest, MathFunctionsGiveTheirMathematicalValues) {
  struct Row {
    uint8_t single, dbl;
    long double a, b, expected;
  };
  const long double nan = NaN_D, inf = INF_D;
  // In rows of one-argument functions b is an unused 0. Some rows test domain and range limits:
  // the logarithm of 0 is minus infinity, and a negative base with a fractional exponent gives
  // NaN.
  const Row rows[] = {
      {EX_SQRT, EX_DBL_SQRT, 2, 0, 1.41421356237309504880L},
      {EX_SQRT, EX_DBL_SQRT, -1, 0, nan},
      {EX_CBRT, EX_DBL_CBRT, -27, 0, -3},
      {EX_EXP, EX_DBL_EXP, 1, 0, 2.71828182845904523536L},
      {EX_EXP, EX_DBL_EXP, 0, 0, 1},
      {EX_EXP, EX_DBL_EXP, 1000, 0, inf},
      {EX_LN, EX_DBL_LN, 1, 0, 0},
      {EX_LN, EX_DBL_LN, 0.5L, 0, -0.69314718055994530942L},
      {EX_LN, EX_DBL_LN, 0, 0, -inf},
      {EX_LN, EX_DBL_LN, -1, 0, nan},
      {EX_LOG2, EX_DBL_LOG2, 1024, 0, 10},
      {EX_LOG10, EX_DBL_LOG10, 1e-3L, 0, -3},
      {EX_SIN, EX_DBL_SIN, PI / 6, 0, 0.5L},
      {EX_COS, EX_DBL_COS, PI / 3, 0, 0.5L},
      {EX_TAN, EX_DBL_TAN, PI / 4, 0, 1},
      {EX_ASIN, EX_DBL_ASIN, 1, 0, PI / 2},
      {EX_ASIN, EX_DBL_ASIN, 2, 0, nan},
      {EX_ACOS, EX_DBL_ACOS, -1, 0, PI},
      {EX_ATAN, EX_DBL_ATAN, 1, 0, PI / 4},
      {EX_ATAN, EX_DBL_ATAN, -inf, 0, -PI / 2},
      {EX_ATAN2, EX_DBL_ATAN2, 1, -1, 3 * PI / 4},  // a is y, b is x
      {EX_ATAN2, EX_DBL_ATAN2, -1, -1, -3 * PI / 4},
      {EX_ATAN2, EX_DBL_ATAN2, 0, -1, PI},
      {EX_ATAN2, EX_DBL_ATAN2, 1, 0, PI / 2},
      {EX_POW, EX_DBL_POW, 2, 10, 1024},
      {EX_POW, EX_DBL_POW, 2, 0.5L, 1.41421356237309504880L},
      {EX_POW, EX_DBL_POW, -8, 1.0L / 3, nan},
      {EX_POW, EX_DBL_POW, 0, -1, inf},
      {EX_POW, EX_DBL_POW, -2, 3, -8},
  };
  for (const Row& r : rows) {
    // The second operand is pushed for these two functions alone. For the others it would stay on
    // the stack and fail the height check in run_ok.
    const bool binary = r.single == EX_POW || r.single == EX_ATAN2;
    SCOPED_TRACE(testing::Message() << extended_mnemonic(r.single) << " " << static_cast<double>(r.a));
    start(), push_float(static_cast<float>(r.a));
    if (binary) push_float(static_cast<float>(r.b));
    run_ok(r.single, 1);
    const float f = float_result();
    start(), push_double(static_cast<double>(r.a));
    if (binary) push_double(static_cast<double>(r.b));
    run_ok(r.dbl, 2);
    const double d = double_result();
    // NaN and infinity are handled first because a distance to them is not usable in EXPECT_NEAR;
    // infinities must match exactly, sign included.
    if (std::isnan(r.expected)) {
      EXPECT_TRUE(std::isnan(f));
      EXPECT_TRUE(std::isnan(d));
    } else if (std::isinf(r.expected)) {
      EXPECT_EQ(f, static_cast<float>(r.expected));
      EXPECT_EQ(d, static_cast<double>(r.expected));
    } else {
      // The tolerance is relative for results above 1 and absolute below. For 1024 it is 4096
      // epsilons, while for sin(PI / 6) = 0.5 it stays at 4, which leaves room for the rounding of
      // the argument too.
      const double scale = std::fmax(1.0, std::fabs(static_cast<double>(r.expected)));
      EXPECT_NEAR(f, static_cast<double>(r.expected), 4 * FLT_EPSILON * scale);
      EXPECT_NEAR(d, static_cast<double>(r.expected), 4 * DBL_EPSILON * scale);
    }
  }
}

// Float results in the subnormal range would read as references: they become zeros of their sign.
// Double results keep their subnormals.
TEST_F(ExtendedTest, SubnormalFloatResultsAreFlushed) {
  struct Row {
    uint8_t sub;
    uint32_t a, b;
    uint32_t expected;
  };
  // FMIN picks 0x80000005 because a tiny negative value is below 1, and then flushes it to -0;
  // FMAX picks 0x00400000 over -1 and gives +0. So the flush applies to the chosen operand as well
  // as to computed values.
  const Row rows[] = {
      {EX_EXP, bits(-100.0f), 0, 0},                     // e^-100 is below the normal floats
      {EX_POW, bits(-2.0f), bits(-135.0f), 0x80000000},  // -2^-135
      {EX_ATAN2, bits(1e-30f), bits(1e10f), 0},          // 1e-40
      {EX_FABS, 5, 0, 0},                                // a reference payload read as a float
      {EX_FMIN, 0x80000005, bits(1.0f), 0x80000000},
      {EX_FMAX, 0x00400000, bits(-1.0f), 0},
      {EX_ROUND, 0x007FFFFF, 0, 0},
      {EX_SQRT, bits(1e-30f), 0, bits(std::sqrt(1e-30f))},  // normal results stay
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(extended_mnemonic(r.sub));
    start(), push_bits(r.a);
    // The four two-operand functions in the table; the rest run with one operand on the stack.
    if (r.sub == EX_POW || r.sub == EX_ATAN2 || r.sub == EX_FMIN || r.sub == EX_FMAX) push_bits(r.b);
    run_ok(r.sub, 1);
    EXPECT_EQ(float_bits(), r.expected);
  }
  // Half of DBL_MIN is 2^-1023, a subnormal with a single fraction bit set. A flushed result would
  // be 0.
  start(), push_double(DBL_MIN), push_double(0.5), run_ok(EX_DBL_MUL, 2);
  EXPECT_EQ(long_result(), 0x0008000000000000u);
  // e^-745 is close to the smallest subnormal double, so it is checked by its bounds and not by an
  // exact value.
  start(), push_double(-745.0), run_ok(EX_DBL_EXP, 2);
  EXPECT_GT(double_result(), 0.0);
  EXPECT_LT(double_result(), DBL_MIN);
}

TEST_F(ExtendedTest, DoubleArithmeticFollowsIeee) {
  struct Row {
    uint8_t sub;
    double a, b, result;
  };
  // Division by zero gives a signed infinity with status OK, unlike the integer divisions. The
  // zeros are compared by bits: 1 - 1 is +0, but -0 - 0 remains -0.
  const Row rows[] = {
      {EX_DBL_ADD, 0.1, 0.2, 0.30000000000000004},
      {EX_DBL_ADD, 1e308, 1e308, INF_D},
      {EX_DBL_SUB, 1.0, 1.0, 0.0},
      {EX_DBL_SUB, -0.0, 0.0, -0.0},
      {EX_DBL_SUB, 1.0, 3.0, -2.0},
      {EX_DBL_MUL, 1e200, -1e200, -INF_D},
      {EX_DBL_MUL, 3.0, 0.5, 1.5},
      {EX_DBL_DIV, 1.0, 0.0, INF_D},
      {EX_DBL_DIV, -1.0, 0.0, -INF_D},
      {EX_DBL_DIV, 1.0, -0.0, -INF_D},
      {EX_DBL_DIV, 1.0, 3.0, 1.0 / 3.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << extended_mnemonic(r.sub) << " " << r.a << ", " << r.b);
    start(), push_double(r.a), push_double(r.b), run_ok(r.sub, 2);
    EXPECT_EQ(long_result(), bits(r.result));
  }
  start(), push_double(0.0), push_double(0.0), run_ok(EX_DBL_DIV, 2);
  EXPECT_TRUE(std::isnan(double_result()));
  start(), push_double(INF_D), push_double(INF_D), run_ok(EX_DBL_SUB, 2);
  EXPECT_TRUE(std::isnan(double_result()));
}

TEST_F(ExtendedTest, DoubleComparisonsAreFalseWithNaNExceptNotEqual) {
  struct Row {
    double a, b;
    int32_t lt, le, gt, ge, eq, ne;
  };
  // With a NaN on either side lt and ge are both 0, so one comparison cannot be derived by
  // negating the other. 1.0000000000000002 is the next double after 1, which shows that the
  // comparison uses full precision.
  const Row rows[] = {
      {1, 2, 1, 1, 0, 0, 0, 1},         {2, 1, 0, 0, 1, 1, 0, 1},          {1, 1, 0, 1, 0, 1, 1, 0},
      {-0.0, 0.0, 0, 1, 0, 1, 1, 0},    {NaN_D, 1, 0, 0, 0, 0, 0, 1},      {1, NaN_D, 0, 0, 0, 0, 0, 1},
      {NaN_D, NaN_D, 0, 0, 0, 0, 0, 1}, {-INF_D, INF_D, 1, 1, 0, 0, 0, 1}, {1.0, 1.0000000000000002, 1, 1, 0, 0, 0, 1},
  };
  struct Op {
    uint8_t sub;
    int32_t Row::*expected;
  };
  const Op ops[] = {{EX_DBL_LT, &Row::lt}, {EX_DBL_LE, &Row::le}, {EX_DBL_GT, &Row::gt},
                    {EX_DBL_GE, &Row::ge}, {EX_DBL_EQ, &Row::eq}, {EX_DBL_NE, &Row::ne}};
  for (const Row& r : rows) {
    for (const Op& op : ops) {
      SCOPED_TRACE(testing::Message() << extended_mnemonic(op.sub) << " " << r.a << ", " << r.b);
      // Four operand words shrink to one integer slot holding 0 or 1.
      start(), push_double(r.a), push_double(r.b), run_ok(op.sub, 1);
      EXPECT_EQ(int_result(), r.*op.expected);
    }
  }
}

// ---- Type tests -----------------------------------------------------------------------------------------

TEST_F(ExtendedTest, TypeTestsTellEveryKindOfValue) {
  char* error = nullptr;
  Script* script = compile_script(heap, "t.zel", "function f() {}", &error, nullptr, nullptr);
  ASSERT_NE(script, nullptr) << (error ? error : "");
  // A valid function reference needs an entry in the heap's function table, which is why a script
  // is compiled here.
  const Value function = get_function_reference(heap, script, "f#0");
  ASSERT_TRUE(is_function_ref(function));

  // Only the address is used, as a native object for the handles to point to.
  static int host_object;
  const Value array = create_array(heap, 3);
  const Value string = create_string(heap, "text", -1);
  const Value hash = create_hash(heap);
  const Value shared = create_shared_array(heap, 4, 1);
  const Value handle = create_handle(heap, 12, &host_object, nullptr);
  // Made with create_handle like the one above, but with this type number the table below expects
  // it to count as a function reference and not as a handle.
  const Value unresolved = create_handle(heap, 0x7FFFFFFF, &host_object, nullptr);
  // With the flag clear these values would be plain integers, and the table would test nothing
  // about references.
  for (Value v : {array, string, hash, shared, handle, unresolved}) ASSERT_EQ(v.flag, 1u);
  // Looks for the first unused heap slot so that a reference to it can be built. 0 stands for not
  // found and also stops the loop once a slot is set, so the assertion below guards the free slot
  // row.
  uint32_t free_index = 0;
  for (uint32_t i = 3; i < static_cast<uint32_t>(heap->capacity) && !free_index; i++)
    if (heap->slots[i].length == FREE_SLOT) free_index = i;
  ASSERT_NE(free_index, 0u);
  // The first payload past the function table. Together with number 0 it brackets the valid
  // references, and both must fail the function test.
  const uint32_t past_functions = FUNCTION_REFERENCE_BASE + static_cast<uint32_t>(heap->function_count);

  struct Row {
    const char* what;
    Value v;
    int32_t is_int, is_float, is_array, is_string, is_hash, is_shared, is_funcref, is_handle;
  };
  // The kinds are not exclusive: a string and a shared array also count as arrays. The second row
  // has the payload of a live array but a clear flag, so it is an integer. Flagged payloads that
  // point to a free slot or past the heap table belong to no kind, and the tests must answer 0 for
  // them.
  const Row rows[] = {
      {"integer 5", make_int(5), 1, 0, 0, 0, 0, 0, 0, 0},
      {"integer equal to an object index", make_int(static_cast<int32_t>(array.payload)), 1, 0, 0, 0, 0, 0, 0, 0},
      {"float 1.5", make_float(1.5f), 0, 1, 0, 0, 0, 0, 0, 0},
      {"float +0", Value{0, 1}, 0, 1, 0, 0, 0, 0, 0, 0},
      {"float -0", Value{0x80000000, 1}, 0, 1, 0, 0, 0, 0, 0, 0},
      {"float NaN", make_float(NaN_F), 0, 1, 0, 0, 0, 0, 0, 0},
      // Every flagged payload outside 1..0x7FFFFF passes as a float, frame marker patterns included.
      {"frame marker pattern", Value{FRAME_MARKER_BIT + 5, 1}, 0, 1, 0, 0, 0, 0, 0, 0},
      {"array", array, 0, 0, 1, 0, 0, 0, 0, 0},
      {"string", string, 0, 0, 1, 1, 0, 0, 0, 0},
      {"hash", hash, 0, 0, 0, 0, 1, 0, 0, 0},
      {"shared array", shared, 0, 0, 1, 0, 0, 1, 0, 0},
      {"function reference", function, 0, 0, 0, 0, 0, 0, 1, 0},
      {"function reference past the table", Value{past_functions, 1}, 0, 0, 0, 0, 0, 0, 0, 0},
      {"function number 0", Value{FUNCTION_REFERENCE_BASE, 1}, 0, 0, 0, 0, 0, 0, 0, 0},
      {"native handle", handle, 0, 0, 0, 0, 0, 0, 0, 1},
      {"unresolved function reference", unresolved, 0, 0, 0, 0, 0, 0, 1, 0},
      {"free slot", Value{free_index, 1}, 0, 0, 0, 0, 0, 0, 0, 0},
      {"reference beyond the table", Value{static_cast<uint32_t>(heap->capacity) + 5, 1}, 0, 0, 0, 0, 0, 0, 0, 0},
      {"largest reference payload", Value{MAX_REFERENCE_PAYLOAD, 1}, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  struct Op {
    uint8_t sub;
    int32_t Row::*expected;
  };
  const Op ops[] = {{EX_IS_INT, &Row::is_int},         {EX_IS_FLOAT, &Row::is_float},  {EX_IS_ARRAY, &Row::is_array},
                    {EX_IS_STRING, &Row::is_string},   {EX_IS_HASH, &Row::is_hash},    {EX_IS_SHARED, &Row::is_shared},
                    {EX_IS_FUNCREF, &Row::is_funcref}, {EX_IS_HANDLE, &Row::is_handle}};
  for (const Row& r : rows) {
    for (const Op& op : ops) {
      SCOPED_TRACE(testing::Message() << extended_mnemonic(op.sub) << " of " << r.what);
      // The tested value is replaced by a 0 or 1 in the same slot, so the value is pushed again
      // for each of the eight tests.
      start(), push(r.v), run_ok(op.sub, 1);
      EXPECT_EQ(int_result(), r.*op.expected);
    }
  }
  free(error);
}

}  // namespace
}  // namespace zel

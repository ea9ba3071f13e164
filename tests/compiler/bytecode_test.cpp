// The code form and its emission: instruction lengths, every constant and jump form at its bounds,
// forward jump patching with the switch to long jumps, loops, drops, and the switch table layout.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/compiler/emit.h"

namespace zel {
namespace {

// The destructor frees the buffer at the end of the scope, also when a failed ASSERT leaves the
// test early, so the tests need no cleanup of their own.
struct Emitted {
  CodeBuffer c;
  // `base` is the heap position of the buffer's first byte. Line entries and the code limit count
  // from it, while `length` and the offsets returned for jumps count from 0.
  Emitted(int32_t base = 1, bool long_jumps = false) { init_code_buffer(&c, base, long_jumps); }
  ~Emitted() { free_code_buffer(&c); }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(c.bytes, c.bytes + c.length); }
};

TEST(Bytecode, InstructionLengthFromOpcode) {
  // `op` is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int op = 0; op < 256; op++) {
    int32_t expected = 1;
    if (op == 28 || op == 29 || op == 56 || op == 57 || (op >= 96 && op <= 111) || op == 114 || op == 125)
      expected = 2;
    else if (op == 58 || op == 59 || op == 115)
      expected = 3;
    else if (op == 60 || op == 61 || op == 112 || op == 113 || (op >= 116 && op <= 119))
      expected = 5;
    EXPECT_EQ(instruction_length(static_cast<uint8_t>(op)), expected) << op;
  }
}

TEST(Bytecode, Mnemonics) {
  struct {
    uint8_t op;
    const char* name;
  } cases[] = {{0, "pop"},      {24, "eq_value"},       {39, "float_ne"}, {47, "call2_native"}, {61, "const_f32"},
               {62, "const"},   {126, "const"},         {100, "branch"},  {110, "jump"},        {116, "loop_i32"},
               {119, "switch"}, {122, "string_concat"}, {128, "store"},   {255, "load"}};
  for (auto c : cases) EXPECT_STREQ(opcode_mnemonic(c.op), c.name) << int(c.op);
  EXPECT_EQ(opcode_mnemonic(123), nullptr);
  EXPECT_EQ(opcode_mnemonic(125), nullptr);
  EXPECT_STREQ(extended_mnemonic(EX_MIN), "min");
  EXPECT_STREQ(extended_mnemonic(EX_DBL_ATAN2), "dbl_atan2");
  EXPECT_STREQ(extended_mnemonic(EX_IS_HANDLE), "is_handle");
  EXPECT_EQ(EXTENDED_OPCODE_COUNT, 76);
  EXPECT_EQ(extended_mnemonic(76), nullptr);
}

TEST(Bytecode, ConstantsTakeTheShortestForm) {
  struct {
    int32_t value;
    // A one-byte constant is the opcode 63 + value: -1 to 32 give 62 to 95, and 63 and 64 give 126
    // and 127, but 33 would give 96, which is a branch. The 8- and 16-bit forms store value - 1
    // or, for negative values, -1 - value, low byte first: 257 and -257 are both stored as 256,
    // bytes 0 and 1, and differ only in the opcode.
    std::vector<uint8_t> code;
  } cases[] = {
      {-1, {62}},
      {0, {63}},
      {32, {95}},
      {33, {56, 32}},
      {63, {126}},
      {64, {127}},
      {65, {56, 64}},
      {256, {56, 255}},
      {257, {58, 0, 1}},
      {65536, {58, 255, 255}},
      {65537, {60, 1, 0, 1, 0}},
      {-2, {57, 1}},
      {-256, {57, 255}},
      {-257, {59, 0, 1}},
      {-65536, {59, 255, 255}},
      {-65537, {60, 0xFF, 0xFF, 0xFE, 0xFF}},
      {INT32_MAX, {60, 0xFF, 0xFF, 0xFF, 0x7F}},
      {INT32_MIN, {60, 0, 0, 0, 0x80}},
  };
  for (auto& c : cases) {
    Emitted e;
    emit_int(&e.c, c.value);
    EXPECT_EQ(e.bytes(), c.code) << c.value;
    int32_t decoded = 0;
    ASSERT_TRUE(decode_int_const(e.c.bytes, &decoded));
    EXPECT_EQ(decoded, c.value);
    EXPECT_EQ(instruction_length(e.c.bytes[0]), e.c.length);
  }
  // The operand extremes of each form.
  const uint8_t n8_0[] = {57, 0}, n16_max[] = {59, 255, 255}, p16_max[] = {58, 255, 255};
  int32_t v;
  // The decoder also takes forms longer than needed: {57, 0} means -1 - 0 = -1, which emit_int
  // writes as the single byte 62.
  ASSERT_TRUE(decode_int_const(n8_0, &v));
  EXPECT_EQ(v, -1);
  ASSERT_TRUE(decode_int_const(n16_max, &v));
  EXPECT_EQ(v, -65536);
  ASSERT_TRUE(decode_int_const(p16_max, &v));
  EXPECT_EQ(v, 65536);
  // A float constant is five bytes long like const_i32, so the decoder must tell them apart by the
  // opcode, not by the length.
  const uint8_t not_const[] = {OP_CONST_F32, 0, 0, 0, 0};
  EXPECT_FALSE(decode_int_const(not_const, &v));
}

TEST(Bytecode, LoadsStoresAndDrops) {
  struct {
    void (*emit)(CodeBuffer*, int32_t);
    // A slot offset below the stack top for loads and stores, but a number of values for
    // emit_drop.
    int32_t k;
    // The one-byte forms hold the offset in the opcode: 256 + k for a load and 192 + k for a
    // store, so -64 gives 192 and 128. Dropping three values pushes 3 (opcode 63 + 3 = 66) and
    // runs popn.
    std::vector<uint8_t> code;
  } cases[] = {
      // Offsets beyond -64 push k - 1 (here -66) for the offset slot itself.
      {emit_load, -1, {255}},
      {emit_load, -64, {192}},
      {emit_load, -65, {57, 65, OP_LOADN}},
      {emit_store, -1, {191}},
      {emit_store, -64, {128}},
      {emit_store, -65, {57, 65, OP_STOREN}},
      {emit_drop, 0, {}},
      {emit_drop, 1, {0}},
      {emit_drop, 2, {0, 0}},
      {emit_drop, 3, {66, OP_POPN}},
  };
  for (auto& c : cases) {
    Emitted e;
    c.emit(&e.c, c.k);
    EXPECT_EQ(e.bytes(), c.code) << c.k;
  }
  EXPECT_EQ(load_offset(255), -1);
  EXPECT_EQ(store_offset(128), -64);
}

TEST(Bytecode, ForwardJumpsPatchUpTo2047) {
  // The distance counts from the end of the two-byte jump and has 11 bits: the top three are added
  // to the opcode, the low eight are the operand. 255 still leaves the opcode alone, 256 is the
  // first to change it, and 2047 fills both, giving opcode 103 and operand 255.
  for (int32_t d : {0, 255, 256, 2047}) {
    Emitted e;
    int32_t at = emit_forward_jump(&e.c, true);
    for (int32_t i = 0; i < d; i++) emit_op(&e.c, OP_POP);
    ASSERT_EQ(patch_forward_jump(&e.c, at), PATCH_OK);
    EXPECT_EQ(jump_target(e.c.bytes + at, at), at + 2 + d);
    EXPECT_EQ(e.c.bytes[at], OP_BRANCH + (d >> 8));
  }
  const uint8_t far[] = {103, 255};
  EXPECT_EQ(jump_target(far, 10), 10 + 2 + 2047);
  Emitted e;
  int32_t at = emit_forward_jump(&e.c, false);
  // 2048 would need a twelfth bit, so the patch is refused, and the flag in the buffer tells the
  // caller that short jumps do not suffice.
  for (int32_t i = 0; i < 2048; i++) emit_op(&e.c, OP_POP);
  EXPECT_EQ(patch_forward_jump(&e.c, at), PATCH_TOO_FAR);
  EXPECT_TRUE(e.c.needs_long_jumps);
}

TEST(Bytecode, LongJumpsAndNegativeTargets) {
  Emitted e(1, true);
  // The width is settled here, before the distance is known, so long mode takes five bytes even
  // for a jump that turns out short.
  int32_t at = emit_forward_jump(&e.c, false);
  EXPECT_EQ(e.c.bytes[at], OP_JUMP_LONG);
  for (int32_t i = 0; i < 5000; i++) emit_op(&e.c, OP_POP);
  ASSERT_EQ(patch_forward_jump(&e.c, at), PATCH_OK);
  EXPECT_EQ(jump_target(e.c.bytes + at, at), at + 5 + 5000);
  Emitted short_form;
  int32_t early = emit_forward_jump(&short_form.c, true);
  short_form.c.length = early + 1;  // code taken back before the jump's end
  // The code now ends one byte before the end of the two-byte jump, a distance of -1, which the
  // operand cannot express.
  EXPECT_EQ(patch_forward_jump(&short_form.c, early), PATCH_NEGATIVE);
}

TEST(Bytecode, LoopsChooseTheirWidth) {
  struct {
    int32_t distance;  // bytes of body between the target and the loop instruction
    // The operand is the distance plus one, so that 1 means a loop to itself. A distance of 254 is
    // stored as 255 and still fits one byte, while 255 becomes 256 and needs two; 65535 needs four
    // in the same way.
    uint8_t op;
  } cases[] = {{0, OP_LOOP_I8}, {254, OP_LOOP_I8}, {255, OP_LOOP_I16}, {65534, OP_LOOP_I16}, {65535, OP_LOOP_I32}};
  for (auto c : cases) {
    Emitted e;
    int32_t target = e.c.length;
    for (int32_t i = 0; i < c.distance; i++) emit_op(&e.c, OP_POP);
    int32_t at = e.c.length;
    emit_loop(&e.c, target);
    EXPECT_EQ(e.c.bytes[at], c.op) << c.distance;
    EXPECT_EQ(jump_target(e.c.bytes + at, at), target) << c.distance;
  }
  const uint8_t self[] = {OP_LOOP_I8, 1};
  EXPECT_EQ(jump_target(self, 40), 40);
}

TEST(Bytecode, LineEntriesRecordHeapPositions) {
  Emitted e(100);
  emit_op(&e.c, OP_ADD);
  emit_line_entry(&e.c, 3);
  for (int i = 0; i < 20; i++) {
    emit_op(&e.c, OP_DIV);
    emit_line_entry(&e.c, 4 + i);
  }
  ASSERT_EQ(e.c.line_count, 21);
  // Entries lie flat as position, line, position, line. The position is the base plus the length
  // when the entry is made, after the instruction: 100 + 1 here, and 100 + 21 for entry 20 at
  // index 40.
  EXPECT_EQ(e.c.lines[0], 101);
  EXPECT_EQ(e.c.lines[1], 3);
  EXPECT_EQ(e.c.lines[40], 121);
  EXPECT_EQ(e.c.lines[41], 23);
}

TEST(Bytecode, CodeLimitStopsEmission) {
  Emitted e(MAX_CODE_LENGTH - 3);
  // Five bytes from MAX_CODE_LENGTH - 3 would end two past the limit. The instruction is refused
  // whole, so no partial one is left in the buffer.
  emit_op_u32(&e.c, OP_CONST_I32, 1);
  EXPECT_TRUE(e.c.over_limit);
  EXPECT_EQ(e.c.length, 0);
}

TEST(Bytecode, SwitchTableLayout) {
  // A table over 1, 3..5 and 10: entries (1, t1), (3, -t2), (5, 0), (10, t3) after the header.
  std::vector<uint8_t> code(64, 0);
  // The first two words are the entry count and the default target; value and target pairs follow.
  // A negative target opens a range and the entry after it, with target 0, closes it, so 3, 4 and
  // 5 all go to 30.
  const int32_t words[] = {4, 99, 1, 20, 3, -30, 5, 0, 10, 40};
  for (int i = 0; i < 10; i++) write_u32(code.data() + 8 + 4 * i, static_cast<uint32_t>(words[i]));
  SwitchTable t = switch_table(code.data(), 4);
  EXPECT_EQ(t.count, 4);
  EXPECT_EQ(t.default_target, 99);
  EXPECT_EQ(t.value(1), 3);
  EXPECT_EQ(t.target(1), -30);
  EXPECT_EQ(t.target(2), 0);
  EXPECT_EQ(t.value(3), 10);
}

}  // namespace
}  // namespace zel

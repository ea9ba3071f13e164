// Translation of loaded code into the dispatch loop's entries: each code byte gets the tag of the
// handler that runs the instruction starting there, a fused one where a fusable sequence starts.
// Every byte is matched on its own, so jumps into the middle of a fused sequence, return positions
// and bytes that are data rather than instructions all keep an entry of their own.
#include "runtime/interpreter/threaded.h"

#include "runtime/interpreter/bytecode.h"

namespace zel {

namespace {

// The code bytes from `at` to the end of the loaded code, as the matchers see them.
struct Cursor {
  const uint8_t* code;
  int32_t at;
  int32_t end;
  int32_t room() const { return end - at; }
  uint8_t op() const { return code[at]; }
  int32_t length() const { return instruction_length(code[at]); }
  // The next instruction; false when it would reach past the end.
  bool next() {
    if (room() < 1 || length() > room()) return false;
    at += length();
    return room() >= 1 && length() <= room();
  }
};

bool is_load(uint8_t op) { return op >= OP_LOAD; }
bool is_store(uint8_t op) { return op >= OP_STORE && op <= OP_STORE_LAST; }
bool is_short_branch(uint8_t op) { return op >= OP_BRANCH && op <= OP_BRANCH_LAST; }

// The payload an integer constant or const_f32 pushes; false for other instructions.
bool constant_payload(const Cursor& c, bool integer_only, int32_t* payload) {
  if (c.op() == OP_CONST_F32) {
    if (integer_only) return false;
    *payload = read_i32(c.code + c.at + 1);
    return true;
  }
  return decode_int_const(c.code + c.at, payload);
}

// The index of an integer comparison among lt, le, gt, ge, eq, ne; -1 for other opcodes.
int32_t compare_index(uint8_t op) { return op >= OP_LT && op <= OP_NE ? op - OP_LT : -1; }

// The fused tags of the operators after a load or a constant, by opcode; 0 where none.
struct OperatorTags {
  uint16_t local[256];
  uint16_t constant[256];
  uint16_t local_local[256];
  uint16_t to_local[256];
  uint16_t const_to_local[256];
  uint16_t load_local_local[256];
};
constexpr OperatorTags make_operator_tags() {
  OperatorTags t{};
#define ZEL_LOCAL_TAG(kind, op) t.local[OP_##op] = FUSED_local_##op;
#define ZEL_CONST_TAG(kind, op) t.constant[OP_##op] = FUSED_const_##op;
#define ZEL_LOCAL_LOCAL_TAG(kind, op) t.local_local[OP_##op] = FUSED_local_local_##op;
#define ZEL_TO_LOCAL_TAG(kind, op) t.to_local[OP_##op] = FUSED_to_local_##op;
#define ZEL_CONST_TO_LOCAL_TAG(kind, op) t.const_to_local[OP_##op] = FUSED_const_to_local_##op;
#define ZEL_LOAD_LOCAL_LOCAL_TAG(kind, op) t.load_local_local[OP_##op] = FUSED_load_local_local_##op;
  // The opcode enum spells the operators in capitals; these name them as the handlers do.
  constexpr uint8_t OP_add = OP_ADD, OP_sub = OP_SUB, OP_mul = OP_MUL, OP_add_mod = OP_ADD_MOD, OP_sub_mod = OP_SUB_MOD,
                    OP_mul_mod = OP_MUL_MOD, OP_div = OP_DIV, OP_rem = OP_REM, OP_shl = OP_SHL, OP_shr = OP_SHR,
                    OP_ushr = OP_USHR, OP_bit_and = OP_AND, OP_bit_or = OP_OR, OP_bit_xor = OP_XOR, OP_lt = OP_LT,
                    OP_le = OP_LE, OP_gt = OP_GT, OP_ge = OP_GE, OP_eq = OP_EQ, OP_ne = OP_NE,
                    OP_float_add = OP_FLOAT_ADD, OP_float_sub = OP_FLOAT_SUB, OP_float_mul = OP_FLOAT_MUL,
                    OP_float_div = OP_FLOAT_DIV, OP_array_get = OP_ARRAY_GET, OP_hash_get = OP_HASH_GET;
  ZEL_INT_OPERATORS(ZEL_LOCAL_TAG, local)
  ZEL_FLOAT_OPERATORS(ZEL_LOCAL_TAG, local)
  ZEL_LOCAL_TAG(local, array_get)
  ZEL_LOCAL_TAG(local, hash_get)
  ZEL_INT_OPERATORS(ZEL_CONST_TAG, const)
  ZEL_FLOAT_OPERATORS(ZEL_CONST_TAG, const)
  ZEL_CONST_TAG(const, array_get)
  ZEL_CONST_TAG(const, hash_get)
  ZEL_INT_OPERATORS(ZEL_LOCAL_LOCAL_TAG, local_local)
  ZEL_FLOAT_OPERATORS(ZEL_LOCAL_LOCAL_TAG, local_local)
  ZEL_LOCAL_LOCAL_TAG(local_local, array_get)
  ZEL_LOCAL_LOCAL_TAG(local_local, hash_get)
  ZEL_INT_OPERATORS(ZEL_TO_LOCAL_TAG, to_local)
  ZEL_FLOAT_OPERATORS(ZEL_TO_LOCAL_TAG, to_local)
  ZEL_INT_OPERATORS(ZEL_CONST_TO_LOCAL_TAG, const_to_local)
  ZEL_INT_OPERATORS(ZEL_LOAD_LOCAL_LOCAL_TAG, load_local_local)
  ZEL_FLOAT_OPERATORS(ZEL_LOAD_LOCAL_LOCAL_TAG, load_local_local)
#undef ZEL_LOAD_LOCAL_LOCAL_TAG
#undef ZEL_LOCAL_TAG
#undef ZEL_CONST_TAG
#undef ZEL_LOCAL_LOCAL_TAG
#undef ZEL_TO_LOCAL_TAG
#undef ZEL_CONST_TO_LOCAL_TAG
  return t;
}
constexpr OperatorTags OPERATOR_TAGS = make_operator_tags();

ThreadedOp fused(uint16_t tag, const Cursor& first, const Cursor& last, int32_t local, int32_t operand) {
  int32_t length = last.at + last.length() - first.at;
  return ThreadedOp{tag, static_cast<int8_t>(local), static_cast<uint8_t>(length), operand};
}

// `cmp; branch` at c, with the tag of the compare form's first member; false where it is not there.
bool compare_and_branch(Cursor c, uint16_t first_tag, const Cursor& start, int32_t local, int32_t operand,
                        ThreadedOp* out) {
  int32_t k = compare_index(c.op());
  if (k < 0 || !c.next() || !is_short_branch(c.op())) return false;
  *out = fused(static_cast<uint16_t>(first_tag + k), start, c, local, operand);
  return true;
}

// The sequences that start with a load: with a second load, a constant or an operator after it.
bool match_after_load(const Cursor& start, ThreadedOp* out) {
  int32_t local = load_offset(start.op());
  Cursor c = start;
  if (!c.next()) return false;
  int32_t constant = 0;
  if (is_load(c.op())) {
    int32_t second = load_offset(c.op());
    Cursor after = c;
    // The fused handlers read the second load's slot without the push; -1 is the first load's copy.
    int32_t unpushed = second == -1 ? local - 1 : second;
    if (after.next()) {
      if (compare_and_branch(after, FUSED_local_local_branch_if_lt, start, local, unpushed, out)) return true;
      if (uint16_t tag = OPERATOR_TAGS.local_local[after.op()]) {
        *out = fused(tag, start, after, local, unpushed);
        return true;
      }
      // Three loads before an operator: all at once where the last two read slots below the
      // first push, else the last two go with the operator.
      Cursor fourth = after;
      if (is_load(after.op()) && fourth.next() && OPERATOR_TAGS.local_local[fourth.op()]) {
        int32_t third = load_offset(after.op());
        uint16_t tag = OPERATOR_TAGS.load_local_local[fourth.op()];
        if (!tag || second > -2 || third > -3) return false;
        int32_t slots = static_cast<int32_t>(static_cast<uint32_t>(1 + second) & 0xFFFF) |
                        static_cast<int32_t>(static_cast<uint32_t>(2 + third) << 16);
        *out = fused(tag, start, fourth, local, slots);
        return true;
      }
    }
    *out = fused(FUSED_load_load, start, c, local, second);
    return true;
  }
  if (constant_payload(c, true, &constant)) {
    Cursor after = c;
    return after.next() && compare_and_branch(after, FUSED_local_const_branch_if_lt, start, local, constant, out);
  }
  if (compare_and_branch(c, FUSED_local_branch_if_lt, start, local, 0, out)) return true;
  if (uint16_t tag = OPERATOR_TAGS.local[c.op()]) {
    *out = fused(tag, start, c, local, 0);
    return true;
  }
  return false;
}

// The sequences that start with a constant: a comparison and branch, or an operator.
bool match_after_constant(const Cursor& start, ThreadedOp* out) {
  int32_t constant = 0;
  bool integer = constant_payload(start, true, &constant);
  if (!integer && !constant_payload(start, false, &constant)) return false;
  Cursor c = start;
  if (!c.next()) return false;
  if (integer && compare_and_branch(c, FUSED_const_branch_if_lt, start, 0, constant, out)) return true;
  uint16_t tag = OPERATOR_TAGS.constant[c.op()];
  if (!tag || (tag == FUSED_const_hash_get && !integer)) return false;
  Cursor store = c;
  if (uint16_t stored = OPERATOR_TAGS.const_to_local[c.op()]; stored && store.next() && is_store(store.op())) {
    *out = fused(stored, start, store, store_offset(store.op()), constant);
    return true;
  }
  *out = fused(tag, start, c, 0, constant);
  return true;
}

// An operator on the two values on top and a store of its result.
bool match_operator_store(const Cursor& start, ThreadedOp* out) {
  Cursor c = start;
  uint16_t tag = OPERATOR_TAGS.to_local[start.op()];
  if (!tag || !c.next() || !is_store(c.op())) return false;
  *out = fused(tag, start, c, store_offset(c.op()), 0);
  return true;
}

ThreadedOp translate_at(const uint8_t* code, int32_t at, int32_t end);

// `inc L; loop_i8`: the loop target is kept as its distance from the inc. Where the target is a
// local's comparison with a constant and its branch, the handler runs that too, from its entry.
bool match_increment_loop(const Cursor& start, ThreadedOp* out) {
  Cursor c = start;
  if (!c.next() || c.op() != OP_LOOP_I8) return false;
  int32_t target = jump_target(c.code + c.at, c.at);
  if (start.op() == OP_DEC) {
    *out = fused(FUSED_dec_loop, start, c, static_cast<int8_t>(c.code[start.at + 1]), target - start.at);
    return true;
  }
  uint16_t tag = FUSED_inc_loop;
  if (target >= 0 && target < c.end && is_load(c.code[target])) {  // (a load: no loops back here)
    uint16_t test = translate_at(c.code, target, c.end).tag;
    if (test >= FUSED_local_const_branch_if_lt && test <= FUSED_local_const_branch_if_ne)
      tag = static_cast<uint16_t>(FUSED_inc_loop_lt + (test - FUSED_local_const_branch_if_lt));
  }
  *out = fused(tag, start, c, static_cast<int8_t>(c.code[start.at + 1]), target - start.at);
  return true;
}

ThreadedOp translate_at(const uint8_t* code, int32_t at, int32_t end) {
  Cursor c{code, at, end};
  ThreadedOp op{code[at], 0, 0, 0};
  if (c.length() > c.room()) return op;
  uint8_t first = c.op();
  bool matched = false;
  if (is_load(first))
    matched = match_after_load(c, &op);
  else if (first == OP_INC || first == OP_DEC)
    matched = match_increment_loop(c, &op);
  else if (compare_index(first) >= 0)
    matched = compare_and_branch(c, FUSED_branch_if_lt, c, 0, 0, &op) || match_operator_store(c, &op);
  else if (OPERATOR_TAGS.to_local[first])
    matched = match_operator_store(c, &op);
  else
    matched = match_after_constant(c, &op);
  return matched ? op : ThreadedOp{code[at], 0, 0, 0};
}

}  // namespace

bool translate_code(Heap* heap, int32_t from, bool fuse) {
  int32_t end = heap->code_length;
  if (from > heap->threaded_length) from = heap->threaded_length;
  if (grow_items(&heap->threaded, &heap->threaded_capacity, end, Growth{64, MAX_CODE_LENGTH, false}) != 0) return false;
  for (int32_t at = from; at < end; at++)
    heap->threaded[at] = fuse ? translate_at(heap->code, at, end) : ThreadedOp{heap->code[at], 0, 0, 0};
  heap->threaded_length = end;
  return true;
}

}  // namespace zel

// Bytecode emission into a script's code buffer; see emit.h. Failures (memory, the code limit) are
// sticky flags checked once by the compiler, so emitting never needs an error path of its own.
#include "runtime/compiler/emit.h"

#include <cstring>

#include "runtime/heap/heap_internal.h"

namespace zel {

// If one of the two allocations fails, the other block stays in the buffer for free_code_buffer to
// release, and the sticky flag is already set.
bool init_code_buffer(CodeBuffer* c, int32_t base, bool long_jumps) {
  *c = CodeBuffer{};
  c->base = base;
  c->long_jumps = long_jumps;
  c->bytes = static_cast<uint8_t*>(heap_malloc(1024));
  c->lines = static_cast<int32_t*>(heap_malloc(8 * sizeof(int32_t)));
  c->capacity = 1024;
  // Capacity counts pairs, so the 8 integers allocated above hold 4 entries.
  c->line_capacity = 4;
  c->out_of_memory = !c->bytes || !c->lines;
  return !c->out_of_memory;
}

// Copes with a half-built buffer, since freeing null does nothing. The reset leaves null pointers,
// so a second call frees nothing.
void free_code_buffer(CodeBuffer* c) {
  free(c->bytes);
  free(c->lines);
  *c = CodeBuffer{};
}

// Makes room for n more bytes; false (with a flag set) when there is none.
static bool reserve(CodeBuffer* c, int32_t n) {
  if (!code_ok(c)) return false;
  // The limit applies to the position in the heap, so base is included. The sum is made in 64 bits
  // so that it can't overflow before the comparison.
  if (int64_t{c->base} + c->length + n > MAX_CODE_LENGTH) {
    c->over_limit = true;
    return false;
  }
  if (grow_items(&c->bytes, &c->capacity, int64_t{c->length} + n, Growth{1024, MAX_STORAGE_BYTES, false}) == 0)
    return true;
  c->out_of_memory = true;
  return false;
}

// The two start positions move only once room is reserved. Expression code uses them to find,
// rewrite or cut off the newest instruction, so every instruction has to pass through here.
static void emit_instruction(CodeBuffer* c, const uint8_t* bytes, int32_t count) {
  if (!reserve(c, count)) return;
  c->previous_start = c->last_start;
  c->last_start = c->length;
  memcpy(c->bytes + c->length, bytes, static_cast<size_t>(count));
  c->length += count;
}

void emit_op(CodeBuffer* c, uint8_t op) { emit_instruction(c, &op, 1); }

void emit_op_u8(CodeBuffer* c, uint8_t op, uint8_t operand) {
  const uint8_t bytes[2] = {op, operand};
  emit_instruction(c, bytes, 2);
}

void emit_op_u16(CodeBuffer* c, uint8_t op, uint32_t operand) {
  uint8_t bytes[3] = {op};
  write_u16(bytes + 1, operand);
  emit_instruction(c, bytes, 3);
}

void emit_op_u32(CodeBuffer* c, uint8_t op, uint32_t operand) {
  uint8_t bytes[5] = {op};
  write_u32(bytes + 1, operand);
  emit_instruction(c, bytes, 5);
}

void emit_extended(CodeBuffer* c, uint8_t sub) { emit_op_u8(c, OP_EXTENDED, sub); }

// Leaves last_start alone: it still names the last real instruction, not the data after it.
void emit_data(CodeBuffer* c, const uint8_t* bytes, int32_t count) {
  if (!reserve(c, count)) return;
  memcpy(c->bytes + c->length, bytes, static_cast<size_t>(count));
  c->length += count;
}

// Tries the shortest form first, so the later, overlapping ranges see only what is left. One-byte
// constants are the value plus 63: -1 gives 62 and 64 gives 127. Wider forms store the distance
// from the first value of their sign: 256 is stored as 255, and -256 also as 255 under the
// negative opcode.
void emit_int(CodeBuffer* c, int32_t v) {
  if ((v >= -1 && v <= 32) || v == 63 || v == 64) {
    emit_op(c, static_cast<uint8_t>(v + 63));
  } else if (v >= 1 && v <= 256) {
    emit_op_u8(c, OP_CONST_P8, static_cast<uint8_t>(v - 1));
  } else if (v >= -256 && v <= -2) {
    emit_op_u8(c, OP_CONST_N8, static_cast<uint8_t>(-1 - v));
  } else if (v >= 1 && v <= 65536) {
    emit_op_u16(c, OP_CONST_P16, static_cast<uint32_t>(v - 1));
  } else if (v >= -65536 && v < 0) {
    emit_op_u16(c, OP_CONST_N16, static_cast<uint32_t>(-1 - v));
  } else {
    emit_op_u32(c, OP_CONST_I32, static_cast<uint32_t>(v));
  }
}

void emit_load(CodeBuffer* c, int32_t offset) {
  if (offset >= -64 && offset <= -1) return emit_op(c, static_cast<uint8_t>(256 + offset));
  // Pushing the constant moves the top up by one slot, so the offset is lowered by one: -65 is
  // pushed as -66. last_destination adds the one back.
  emit_int(c, offset - 1);
  emit_op(c, OP_LOADN);
}

void emit_store(CodeBuffer* c, int32_t offset) {
  // Near stores take the 64 opcodes just below the near loads: -1 gives 191 and -64 gives 128.
  if (offset >= -64 && offset <= -1) return emit_op(c, static_cast<uint8_t>(192 + offset));
  emit_int(c, offset - 1);
  emit_op(c, OP_STOREN);
}

void emit_drop(CodeBuffer* c, int32_t count) {
  if (count <= 0) return;
  // Two pops take two bytes, no more than a constant followed by popn.
  if (count <= 2) {
    for (int32_t i = 0; i < count; i++) emit_op(c, OP_POP);
    return;
  }
  emit_int(c, count);
  emit_op(c, OP_POPN);
}

// Call this right after emitting the instruction, because the current end of code is what gets
// recorded.
void emit_line_entry(CodeBuffer* c, int32_t line) {
  if (!code_ok(c)) return;
  if (c->line_count == c->line_capacity) {
    void* lines = c->lines;  // pairs (code position, line number)
    if (grow_buffer(&lines, &c->line_capacity, int64_t{c->line_count} + 1, 2 * sizeof(int32_t),
                    Growth{4, 0x10000000, false}) != 0) {
      c->out_of_memory = true;
      return;
    }
    c->lines = static_cast<int32_t*>(lines);
  }
  c->lines[2 * c->line_count] = heap_position(c, c->length);
  c->lines[2 * c->line_count + 1] = line;
  c->line_count++;
}

int32_t emit_forward_jump(CodeBuffer* c, bool conditional) {
  int32_t position = c->length;
  if (c->long_jumps)
    emit_op_u32(c, conditional ? OP_BRANCH_LONG : OP_JUMP_LONG, 0);
  else
    emit_op_u8(c, conditional ? OP_BRANCH : OP_JUMP, 0);
  return position;
}

// The distance counts from the end of the jump instruction. A short jump adds the high bits to its
// opcode and keeps the low byte as operand: from position 10 to length 312 the distance is 300, so
// the opcode rises by 1 and the operand is 44. Because of that addition, a placeholder can be
// patched only once.
JumpPatch patch_forward_jump(CodeBuffer* c, int32_t position) {
  if (!code_ok(c)) return PATCH_OK;  // nothing was written; the failure is reported elsewhere
  uint8_t* at = c->bytes + position;
  if (at[0] == OP_BRANCH_LONG || at[0] == OP_JUMP_LONG) {
    int32_t d = c->length - (position + 5);
    if (d < 0) return PATCH_NEGATIVE;
    write_u32(at + 1, static_cast<uint32_t>(d));
    return PATCH_OK;
  }
  int32_t d = c->length - (position + 2);
  if (d < 0) return PATCH_NEGATIVE;
  if (d > MAX_SHORT_JUMP) {
    c->needs_long_jumps = true;
    return PATCH_TOO_FAR;
  }
  at[0] = static_cast<uint8_t>(at[0] + (d >> 8));
  at[1] = static_cast<uint8_t>(d & 255);
  return PATCH_OK;
}

void emit_loop(CodeBuffer* c, int32_t target) {
  // Measured from the byte after the opcode, whatever the operand's width: at length 100 with
  // target 40 it is 61.
  int32_t b = c->length + 1 - target;
  if (b < 256)
    emit_op_u8(c, OP_LOOP_I8, static_cast<uint8_t>(b));
  else if (b <= 65535)
    emit_op_u16(c, OP_LOOP_I16, static_cast<uint32_t>(b));
  else
    emit_op_u32(c, OP_LOOP_I32, static_cast<uint32_t>(b));
}

}  // namespace zel

// Emission of bytecode into a script's own code buffer: instructions with the shortest integer
// constants, loads, stores and drops, line entries, forward jumps with their patching and the
// long-jump mode, and backward loops. The compiler's statements and expressions share these.
#pragma once

#include <cstdint>

#include "runtime/interpreter/bytecode.h"

namespace zel {

struct CodeBuffer {
  uint8_t* bytes;
  int32_t length;
  int32_t capacity;
  int32_t last_start;      // where the most recently emitted instruction begins
  int32_t previous_start;  // where the instruction before it begins
  int32_t base;            // heap code length when the compile began: local p is heap position base + p
  int32_t* lines;          // pairs (heap code position just after an instruction, source line)
  int32_t line_count;      // number of pairs
  int32_t line_capacity;
  bool long_jumps;        // long-jump mode: forward jumps use the 5-byte forms
  bool needs_long_jumps;  // a short forward jump overflowed; the script must be compiled again
  bool out_of_memory;     // an allocation failed; nothing more is written
  bool over_limit;        // the code would pass the heap's code limit; nothing more is written
};

bool init_code_buffer(CodeBuffer* c, int32_t base, bool long_jumps);
void free_code_buffer(CodeBuffer* c);
// False once emission has failed (memory or code limit).
inline bool code_ok(const CodeBuffer* c) { return !c->out_of_memory && !c->over_limit; }
inline int32_t heap_position(const CodeBuffer* c, int32_t local) { return c->base + local; }

void emit_op(CodeBuffer* c, uint8_t op);
void emit_op_u8(CodeBuffer* c, uint8_t op, uint8_t operand);
void emit_op_u16(CodeBuffer* c, uint8_t op, uint32_t operand);
void emit_op_u32(CodeBuffer* c, uint8_t op, uint32_t operand);
void emit_extended(CodeBuffer* c, uint8_t sub);
// Appends raw bytes (switch tables, alignment) that are not an instruction.
void emit_data(CodeBuffer* c, const uint8_t* bytes, int32_t count);

void emit_int(CodeBuffer* c, int32_t value);
void emit_load(CodeBuffer* c, int32_t offset);
void emit_store(CodeBuffer* c, int32_t offset);
void emit_drop(CodeBuffer* c, int32_t count);
void emit_line_entry(CodeBuffer* c, int32_t line);

// Emits a forward `branch` (conditional) or `jump` placeholder and returns its local position.
int32_t emit_forward_jump(CodeBuffer* c, bool conditional);
enum JumpPatch { PATCH_OK, PATCH_NEGATIVE, PATCH_TOO_FAR };
// Points the placeholder at `position` to the current end of code. PATCH_TOO_FAR also sets
// needs_long_jumps: the attempt fails quietly and the script is compiled again in long-jump mode.
JumpPatch patch_forward_jump(CodeBuffer* c, int32_t position);
// Emits the shortest backward loop to local position `target`.
void emit_loop(CodeBuffer* c, int32_t target);

}  // namespace zel

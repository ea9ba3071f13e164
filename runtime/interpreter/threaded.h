// The dispatch loop's own form of the code: one entry per code byte, made once when code is loaded.
// An entry names the handler that runs the instruction starting at that byte: the opcode's own, or
// a fused handler that runs a short common sequence (a comparison with its branch, a load with the
// operator after it, ...) at once, with the sequence's operands decoded beforehand.
#pragma once

#include <cstdint>

#include "runtime/heap/heap_internal.h"

namespace zel {

// The fused sequences, each as FUSED(kind, op): handler op_<kind>_<op>, tag FUSED_<kind>_<op>.
//   branch_if_<cmp>               cmp; branch
//   local_branch_if_<cmp>         load L; cmp; branch
//   const_branch_if_<cmp>         const K; cmp; branch
//   local_const_branch_if_<cmp>   load L; const K; cmp; branch
//   local_local_branch_if_<cmp>   load L; load M; cmp; branch
//   local_<op>, const_<op>        load L; op and const K; op, for the integer and float operators,
//                                 array_get and hash_get (a constant key is an integer)
//   local_local_<op>              load L; load M; op, for the same operators
//   load_local_local_<op>         load L; load M; load N; op, for the integer and float operators,
//                                 where M and N name slots below the first push
//   to_local_<op>                 op; store S, for the integer and float operators
//   const_to_local_<op>           const K; op; store S, for the integer operators
//   inc_loop, dec_loop            inc L; loop_i8 and dec L; loop_i8
//   inc_loop_<cmp>                inc L; loop_i8 back to load M; const K; cmp; branch (the step and
//                                 the test of a counting loop)
//   load_load                     load L; load M
// A fused handler keeps every effect of the sequence; where any of its instructions would raise,
// grow the stack or stop, it runs the sequence's first instruction by its own handler instead.
// clang-format off
#define ZEL_INT_COMPARES(M, kind) M(kind, lt) M(kind, le) M(kind, gt) M(kind, ge) M(kind, eq) M(kind, ne)
#define ZEL_INT_OPERATORS(M, kind)                                                                      \
  M(kind, add) M(kind, sub) M(kind, mul) M(kind, add_mod) M(kind, sub_mod) M(kind, mul_mod) M(kind, div) \
  M(kind, rem) M(kind, shl) M(kind, shr) M(kind, ushr) M(kind, bit_and) M(kind, bit_or) M(kind, bit_xor) \
  ZEL_INT_COMPARES(M, kind)
#define ZEL_FLOAT_OPERATORS(M, kind) M(kind, float_add) M(kind, float_sub) M(kind, float_mul) M(kind, float_div)
#define ZEL_FUSED_OPS(M)                                                                        \
  ZEL_INT_COMPARES(M, branch_if)                                                                \
  ZEL_INT_COMPARES(M, local_branch_if)                                                          \
  ZEL_INT_COMPARES(M, const_branch_if)                                                          \
  ZEL_INT_COMPARES(M, local_const_branch_if)                                                    \
  ZEL_INT_COMPARES(M, local_local_branch_if)                                                    \
  ZEL_INT_OPERATORS(M, local) ZEL_FLOAT_OPERATORS(M, local)                                     \
  M(local, array_get) M(local, hash_get)                                                        \
  ZEL_INT_OPERATORS(M, const) ZEL_FLOAT_OPERATORS(M, const)                                     \
  M(const, array_get) M(const, hash_get)                                                        \
  M(inc, loop) M(dec, loop) M(load, load)                                                       \
  ZEL_INT_OPERATORS(M, local_local) ZEL_FLOAT_OPERATORS(M, local_local)                         \
  M(local_local, array_get) M(local_local, hash_get)                                            \
  ZEL_INT_OPERATORS(M, to_local) ZEL_FLOAT_OPERATORS(M, to_local)                               \
  ZEL_INT_OPERATORS(M, const_to_local)                                                          \
  ZEL_INT_COMPARES(M, inc_loop)                                                                 \
  ZEL_INT_OPERATORS(M, load_local_local) ZEL_FLOAT_OPERATORS(M, load_local_local)
// clang-format on

// Tags 0..255 are the opcodes' own handlers; the fused ones follow.
#define ZEL_FUSED_TAG(kind, op) FUSED_##kind##_##op,
enum FusedTag : uint16_t { FUSED_FIRST = 255, ZEL_FUSED_OPS(ZEL_FUSED_TAG) FUSED_END };
#undef ZEL_FUSED_TAG
constexpr int32_t THREADED_TAG_COUNT = FUSED_END;

// An entry: the handler's tag, the fused sequence's length in bytes, and its operands: `local`, the
// offset of its (first) load or of its store; `operand`, the constant, the second load's offset,
// the loop target's distance from the entry, or the second and third loads' slots from the height
// before the sequence as two 16-bit halves. Entries that are not the start of a fused sequence hold the opcode.
struct ThreadedOp {
  uint16_t tag;
  int8_t local;
  uint8_t length;
  int32_t operand;
};
static_assert(sizeof(ThreadedOp) == 8);

// Brings the entries of code positions `from` and beyond up to date with the code buffer; with
// `fuse` false every entry names its opcode's own handler (the tests run both forms). False
// without memory, the entries before `from` kept.
bool translate_code(Heap* heap, int32_t from, bool fuse);

}  // namespace zel

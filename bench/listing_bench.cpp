// Listing benchmark: the whole-heap listing of about 100 KB of generated code in one script, functions
// with constants of every width, loads and stores, jumps, loops, a switch table and line entries.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/compiler/emit.h"
#include "runtime/heap/heap_internal.h"
#include "runtime/interpreter/listing.h"

namespace zel {
namespace {

// Times list_bytecode over a heap filled with hand-emitted code, without going through the
// compiler. For each function a body is emitted into a CodeBuffer placed at the heap's current end
// of code, then its code, line entries and name are added to the heap. Jump and table positions
// are heap positions, so a buffer must be appended before the next one is started.
void emit_body(CodeBuffer* c, int32_t n) {
  int32_t top = c->length;
  for (int32_t i = 0; i < 12; i++) {
    emit_int(c, i * 977 - 4000);
    emit_load(c, -1 - (i & 7));
    emit_op(c, OP_ADD);
    emit_line_entry(c, n + i);
    emit_store(c, -2);
    emit_extended(c, static_cast<uint8_t>(i * 5));
  }
  int32_t skip = emit_forward_jump(c, true);
  emit_op_u32(c, OP_CONST_F32, 0x3FC00000u);
  emit_op_u32(c, OP_LOAD_LOCAL, static_cast<uint32_t>(n));
  patch_forward_jump(c, skip);
  emit_loop(c, top);
  // A switch over 1, 3..5 and 10 whose table sits after a skip jump, aligned with zero bytes.
  int32_t at_switch = c->length;
  // The operand 0 is a placeholder, overwritten below once the table's position is known.
  emit_op_u32(c, OP_SWITCH, 0);
  // Carries execution over the table, which is data and must not be run as code.
  int32_t over = emit_forward_jump(c, false);
  const uint8_t zero = 0;
  while (heap_position(c, c->length) % 4 != 0) emit_data(c, &zero, 1);
  // The table takes 40 bytes, so this is the position just after it, where the closing emit_int
  // goes.
  int32_t target = heap_position(c, c->length) + 40;
  // Five pairs of words: the first holds 4, the number of pairs that follow. The pairs with 3 and
  // 5 are the two ends of the range 3..5, marked by the negated target and the 0.
  int32_t table[10] = {4, target, 1, target, 3, -target, 5, 0, 10, target};
  uint8_t bytes[40];
  for (int32_t i = 0; i < 10; i++) write_u32(bytes + 4 * i, static_cast<uint32_t>(table[i]));
  emit_data(c, bytes, 40);
  // The table starts at length - 40, so length - 32 is its second pair. Dividing by 4 is exact
  // only because of the zero-byte alignment above. The + 1 steps over the opcode to its operand.
  write_u32(c->bytes + at_switch + 1, static_cast<uint32_t>(heap_position(c, c->length - 32) / 4));
  patch_forward_jump(c, over);
  emit_int(c, 0);
  emit_op(c, OP_RETURN);
}

// Appends functions to one script until the code reaches `bytes`.
void fill_heap(Heap* heap, int32_t bytes) {
  Script* script = static_cast<Script*>(heap_calloc(1, sizeof(Script)));
  name_table_set_copy(&heap->scripts, "bench", script);
  for (int32_t n = 0; heap->code_length < bytes; n++) {
    CodeBuffer c;
    init_code_buffer(&c, heap->code_length, false);
    emit_body(&c, n);
    if (heap->function_count == heap->function_capacity) {
      heap->function_capacity *= 2;
      heap->functions = static_cast<Function**>(
          heap_realloc(heap->functions, sizeof(Function*) * static_cast<size_t>(heap->function_capacity)));
    }
    // Capacity counts entries, and an entry is two int32 values, hence 8 bytes each here and the
    // factor 2 in the copy below.
    if (heap->line_count + c.line_count > heap->line_capacity) {
      heap->line_capacity = 2 * (heap->line_count + c.line_count);
      heap->lines = static_cast<int32_t*>(heap_realloc(heap->lines, 8 * static_cast<size_t>(heap->line_capacity)));
    }
    // Filled in before the code and lines are appended, while code_length and line_count still
    // give this function's start.
    Function* f = static_cast<Function*>(heap_calloc(1, sizeof(Function)));
    *f = Function{static_cast<uint32_t>(heap->function_count),
                  heap->code_length,
                  0,
                  0,
                  script,
                  heap->line_count,
                  heap->line_count + c.line_count};
    heap->functions[heap->function_count++] = f;
    append_code(heap, c.bytes, c.length);
    for (int32_t i = 0; i < 2 * c.line_count; i++) heap->lines[2 * heap->line_count + i] = c.lines[i];
    // Raised only after the copy, which uses the old count as its destination.
    heap->line_count += c.line_count;
    char key[32];
    snprintf(key, sizeof key, "f%d#0", n);
    name_table_set_copy(&script->functions, key, f);
    free_code_buffer(&c);
  }
}

void BM_ListWholeHeap(benchmark::State& state) {
  Heap* heap = create_heap();
  fill_heap(heap, static_cast<int32_t>(state.range(0)));
  for (auto _ : state) {
    char* text = list_bytecode(heap, nullptr, nullptr);
    benchmark::DoNotOptimize(text);
    free(text);
  }
  // The rate counts bytes of code listed, not bytes of text produced.
  state.SetBytesProcessed(state.iterations() * heap->code_length);
  state.counters["functions"] = heap->function_count - 1;
  destroy_heap(heap);
}
BENCHMARK(BM_ListWholeHeap)->Arg(100 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zel

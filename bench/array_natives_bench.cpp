// Array native benchmarks: inserting and removing at the front of a 10000-element array (every call
// moves the whole array by one place or by a block), and array_copy of large ranges between arrays
// and overlapping within one array, both directions.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "runtime/heap/heap.h"
#include "runtime/natives/natives.h"

namespace zel {
namespace {

// A heap with the built-in natives, whose natives the benchmarks call as the interpreter calls them.
struct NativeBench {
  Heap* heap = create_heap();
  bool ready = false;

  explicit NativeBench(benchmark::State& state) {
    ready = register_builtin_natives(heap);
    if (!ready) state.SkipWithError("out of memory");
  }
  ~NativeBench() { destroy_heap(heap); }

  NativeFunction* native(const char* name) { return find_native(heap, name); }
  void call(NativeFunction* f, std::vector<Value>& params) {
    Value error{0, 0};
    benchmark::DoNotOptimize(f->callback(heap, &error, f->arity, params.data(), f->user_data));
    if (error.payload != 0) std::abort();
  }
  // An array of n elements 0, 1, 2, ... (two bytes each from 256 on).
  Value counting_array(int32_t n) {
    Value a = create_array(heap, n);
    for (int32_t i = 0; i < n; i++) set_array_element(heap, a, i, make_int(i));
    return a;
  }
};

constexpr int32_t FRONT_LENGTH = 10000;

// One insert at the front and one removal from it: each moves all 10000 elements by one place.
void BM_ArrayInsertRemoveFront(benchmark::State& state) {
  NativeBench b(state);
  if (!b.ready) return;
  NativeFunction* insert = b.native("array_insert#3");
  NativeFunction* remove = b.native("array_remove#2");
  Value a = b.counting_array(FRONT_LENGTH);
  std::vector<Value> insert_params = {a, make_int(0), make_int(7)};
  std::vector<Value> remove_params = {a, make_int(0)};
  for (auto _ : state) {
    b.call(insert, insert_params);
    b.call(remove, remove_params);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ArrayInsertRemoveFront);

// Inserts a block of state.range(0) elements at the front, then removes it again.
void BM_ArrayInsertArrayRemoveRangeFront(benchmark::State& state) {
  NativeBench b(state);
  if (!b.ready) return;
  NativeFunction* insert = b.native("array_insert_array#3");
  NativeFunction* remove = b.native("array_remove#3");
  int32_t block = static_cast<int32_t>(state.range(0));
  Value a = b.counting_array(FRONT_LENGTH);
  std::vector<Value> insert_params = {a, make_int(0), b.counting_array(block)};
  std::vector<Value> remove_params = {a, make_int(0), make_int(block)};
  for (auto _ : state) {
    b.call(insert, insert_params);
    b.call(remove, remove_params);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ArrayInsertArrayRemoveRangeFront)->Arg(100)->Arg(5000);

// Copies state.range(0) elements from one 2-byte array into another.
void BM_ArrayCopyBetweenArrays(benchmark::State& state) {
  NativeBench b(state);
  if (!b.ready) return;
  NativeFunction* copy = b.native("array_copy#5");
  int32_t n = static_cast<int32_t>(state.range(0));
  std::vector<Value> params = {b.counting_array(n), make_int(0), b.counting_array(n), make_int(0), make_int(n)};
  for (auto _ : state) b.call(copy, params);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ArrayCopyBetweenArrays)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);

// Shifts state.range(0) - 1 elements of one array up by one place (copied from the end backwards)
// and back down again.
void BM_ArrayCopyOverlapping(benchmark::State& state) {
  NativeBench b(state);
  if (!b.ready) return;
  NativeFunction* copy = b.native("array_copy#5");
  int32_t n = static_cast<int32_t>(state.range(0));
  Value a = b.counting_array(n);
  std::vector<Value> up = {a, make_int(1), a, make_int(0), make_int(n - 1)};
  std::vector<Value> down = {a, make_int(0), a, make_int(1), make_int(n - 1)};
  for (auto _ : state) {
    b.call(copy, up);
    b.call(copy, down);
  }
  state.SetItemsProcessed(state.iterations() * 2 * (n - 1));
}
BENCHMARK(BM_ArrayCopyOverlapping)->Arg(1 << 16)->Arg(1 << 20);

}  // namespace
}  // namespace zel

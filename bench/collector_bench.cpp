// Collector benchmarks: one full collection of a heap holding a million live objects (the pause),
// and one that frees a million unreachable ones.
#include <benchmark/benchmark.h>

#include "runtime/heap/heap_internal.h"

namespace zel {
namespace {

// A heap with `count` small arrays, each held by a big root array (object 3).
Heap* heap_with_objects(int32_t count) {
  Heap* heap = create_heap();
  Value root = create_array(heap, count);
  add_external_ref(heap, root);
  for (int32_t i = 0; i < count; i++) {
    set_array_element(heap, root, i, create_array(heap, 2));
    clear_temporary_roots(heap);
  }
  return heap;
}

void BM_CollectMillionLiveObjects(benchmark::State& state) {
  Heap* heap = heap_with_objects(1000000);
  for (auto _ : state) benchmark::DoNotOptimize(collect(heap));
  state.SetItemsProcessed(state.iterations() * 1000000);
  destroy_heap(heap);
}
BENCHMARK(BM_CollectMillionLiveObjects)->Unit(benchmark::kMillisecond);

void BM_CollectMillionDeadObjects(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Heap* heap = heap_with_objects(1000000);
    set_array_length(heap, make_ref(3), 0);  // drop them all
    state.ResumeTiming();
    benchmark::DoNotOptimize(collect(heap));
    state.PauseTiming();
    destroy_heap(heap);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_CollectMillionDeadObjects)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zel

// Heap benchmarks: array stores (narrow, and widening as they go), hash insert/lookup/remove, and
// string creation from UTF-8.
#include <benchmark/benchmark.h>

#include <string>

#include "runtime/heap/heap.h"

namespace zel {
namespace {

// Stores n small integers into a byte array: no widening.
void BM_ArrayStoreNarrow(benchmark::State& state) {
  Heap* heap = create_heap();
  int32_t n = static_cast<int32_t>(state.range(0));
  Value a = create_array(heap, n);
  for (auto _ : state) {
    // The mask keeps the values in 0..127, so they still fit one byte on every pass over the same
    // array.
    for (int32_t i = 0; i < n; i++) set_array_element(heap, a, i, make_int(i & 0x7F));
  }
  state.SetItemsProcessed(state.iterations() * n);
  destroy_heap(heap);
}
BENCHMARK(BM_ArrayStoreNarrow)->Arg(1 << 16);

// Fills a fresh byte array whose values grow past 255 and then 65535: it widens twice on the way.
void BM_ArrayStoreWidening(benchmark::State& state) {
  Heap* heap = create_heap();
  int32_t n = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    Value a = create_array(heap, n);
    // With n = 65536 the value first passes 255 at i = 64 (256) and first passes 65535 at i =
    // 16384 (65536). The remaining three quarters of the stores go to the widest form.
    for (int32_t i = 0; i < n; i++) set_array_element(heap, a, i, make_int(i * 4));
    // A new heap per iteration makes the next array start narrow again and keeps old arrays from
    // piling up. The swap stays outside the timing.
    state.PauseTiming();
    destroy_heap(heap);
    heap = create_heap();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  destroy_heap(heap);
}
BENCHMARK(BM_ArrayStoreWidening)->Arg(1 << 16);

void BM_ArrayAppend(benchmark::State& state) {
  Heap* heap = create_heap();
  int32_t n = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    // Starts at length 0, so growing the array is part of what is timed. The values end at 65535
    // for n = 65536.
    Value a = create_array(heap, 0);
    for (int32_t i = 0; i < n; i++) append_array_element(heap, a, make_int(i));
    state.PauseTiming();
    destroy_heap(heap);
    heap = create_heap();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  destroy_heap(heap);
}
BENCHMARK(BM_ArrayAppend)->Arg(1 << 16);

// Inserts n integer keys, looks each up, then removes each.
void BM_HashIntegerKeys(benchmark::State& state) {
  int32_t n = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    // Only the three loops below are timed; building and destroying the heap and its hash are not.
    state.PauseTiming();
    Heap* heap = create_heap();
    Value h = create_hash(heap);
    state.ResumeTiming();
    for (int32_t i = 0; i < n; i++) set_hash_value(heap, h, make_int(i), make_int(i));
    Value out;
    for (int32_t i = 0; i < n; i++) get_hash_value(heap, h, make_int(i), &out);
    // The keys are the same 0..n-1 that were inserted, so the hash is empty again at the end.
    for (int32_t i = 0; i < n; i++) remove_hash_value(heap, h, make_int(i), nullptr);
    state.PauseTiming();
    destroy_heap(heap);
    state.ResumeTiming();
  }
  // Three operations per key: 16384 keys count as 49152 items an iteration.
  state.SetItemsProcessed(state.iterations() * n * 3);
}
BENCHMARK(BM_HashIntegerKeys)->Arg(1 << 14);

void BM_HashLookupStringKeys(benchmark::State& state) {
  Heap* heap = create_heap();
  Value h = create_hash(heap);
  const int32_t n = 1024;
  Value keys[n];
  for (int32_t i = 0; i < n; i++) {
    std::string k = "key_" + std::to_string(i);
    // The key strings are made once here and the same Values are used for the lookups, so the
    // timed loop creates no strings.
    keys[i] = create_string(heap, k.c_str(), -1);
    set_hash_value(heap, h, keys[i], make_int(i));
  }
  for (auto _ : state) {
    Value out;
    for (int32_t i = 0; i < n; i++) get_hash_value(heap, h, keys[i], &out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * n);
  destroy_heap(heap);
}
BENCHMARK(BM_HashLookupStringKeys);

// range(1): 0 for ASCII text, 1 for text with two- and three-byte sequences.
void BM_CreateStringUtf8(benchmark::State& state) {
  std::string text;
  // Whole pieces are appended until the requested size is reached, so the text can be longer: for
  // 16 bytes, two ASCII pieces give 28 and one mixed piece gives 19. The byte rate uses the real
  // size.
  const char* piece = state.range(1) ? "Hello, w\xC3\xB6rld! \xE2\x82\xAC " : "Hello, world! ";
  while (text.size() < static_cast<size_t>(state.range(0))) text += piece;
  Heap* heap = create_heap();
  int64_t made = 0;
  for (auto _ : state) {
    Value s = create_string(heap, text.data(), static_cast<int32_t>(text.size()));
    benchmark::DoNotOptimize(s);
    // Every 256th string the heap is replaced with the clock stopped, which bounds the memory the
    // created strings take up.
    if (++made % 256 == 0) {
      state.PauseTiming();
      destroy_heap(heap);
      heap = create_heap();
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  destroy_heap(heap);
}
BENCHMARK(BM_CreateStringUtf8)->Args({16, 0})->Args({4096, 0})->Args({16, 1})->Args({4096, 1});

}  // namespace
}  // namespace zel

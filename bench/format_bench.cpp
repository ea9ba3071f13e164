// Text form benchmarks: a record list of a few thousand values (hashes with string keys, integers,
// floats, strings and small arrays) formatted compactly and pretty.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/heap/heap.h"

namespace zel {
namespace {

// 200 records of 5 entries each, one of them a 6-element array: 17 values a record, 3401 in all.
constexpr int64_t RECORD_VALUES = 3401;
Value make_records(Heap* heap) {
  Value list = create_array(heap, 0);
  for (int32_t i = 0; i < 200; i++) {
    char name[32];
    snprintf(name, sizeof name, "record %d", i);
    Value record = create_hash(heap);
    set_hash_value(heap, record, create_string(heap, "id", -1), make_int(i * 7919));
    set_hash_value(heap, record, create_string(heap, "name", -1), create_string(heap, name, -1));
    set_hash_value(heap, record, create_string(heap, "weight", -1), make_float(static_cast<float>(i) * 0.37f));
    set_hash_value(heap, record, create_string(heap, "visible", -1), make_int(i & 1));
    Value points = create_array(heap, 0);
    for (int32_t k = 0; k < 6; k++) append_array_element(heap, points, make_int(i * k - 300));
    set_hash_value(heap, record, create_string(heap, "points", -1), points);
    append_array_element(heap, list, record);
  }
  return list;
}

void format_records(benchmark::State& state, bool pretty) {
  Heap* heap = create_heap();
  Value records = make_records(heap);
  int64_t bytes = 0;
  for (auto _ : state) {
    char* text = nullptr;
    int32_t length = 0;
    if (value_to_string(heap, records, pretty, &text, &length) != 0) state.SkipWithError("formatting failed");
    bytes += length;
    free(text);
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations() * RECORD_VALUES);
  destroy_heap(heap);
}

void BM_FormatCompact(benchmark::State& state) { format_records(state, false); }
BENCHMARK(BM_FormatCompact);

void BM_FormatPretty(benchmark::State& state) { format_records(state, true); }
BENCHMARK(BM_FormatPretty);

}  // namespace
}  // namespace zel

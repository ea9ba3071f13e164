// Compiler benchmark: compiling a generated script of many functions with loops, calls, arrays,
// hashes, strings and switches into a fresh heap.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "runtime/compiler/compiler.h"

namespace zel {
namespace {

// Times compile_script on one large generated source. The text is built once, before timing, as a
// chain in which each function after f0 calls the one before it, so names must resolve across the
// whole script. Each iteration then compiles that same text into a new heap, and creating and
// destroying that heap counts towards the time.
std::string generated_script(int functions) {
  std::string s = "const { RED, GREEN, BLUE }; var total;\n";
  for (int i = 0; i < functions; i++) {
    std::string n = std::to_string(i);
    s += "function f" + n +
         "(a, b) {\n"
         "  var h = {\"k\": a, 2: [b, 3.5]}, s = {\"f" +
         n +
         "\", a};\n"
         "  for (var i = 0; i < a; i++) { total += i * b - (i & 7); if (i > 100) { break; } }\n"
         "  switch (b) { case RED: return 1; case 5 .. 9: return h{2}[0]; default: break; }\n"
         "  return " +
         (i ? "f" + std::to_string(i - 1) + "(a - 1, b)" : std::string("a")) +
         " + length(s);\n"
         "}\n";
  }
  return s;
}

void BM_CompileScript(benchmark::State& state) {
  std::string text = generated_script(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Heap* heap = create_heap();
    char* error = nullptr;
    benchmark::DoNotOptimize(compile_script(heap, "bench.zel", text.c_str(), &error, nullptr, nullptr));
    // error starts as null, so this free does nothing when the compiler left no message.
    free(error);
    destroy_heap(heap);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_CompileScript)->Arg(1000);

}  // namespace
}  // namespace zel

// Tokenizer benchmark: scans a generated script of about 1 MB (functions, loops, numbers, strings with
// escapes, comments) to its end, as the compiler's single pass does, and reports bytes per second.
#include <benchmark/benchmark.h>

#include <string>

#include "runtime/compiler/tokenizer.h"

namespace zel {
namespace {

// Appends one script function of ordinary code; `n` varies its names and numbers.
void append_function(std::string* text, int32_t n) {
  std::string i = std::to_string(n);
  *text +=
      "// Sums the scaled entries of a table and logs the progress.\n"
      "function sum_table_" +
      i +
      "(table, scale) {\n"
      "  var total = 0, count = length#1(table);\n"
      "  /* entries below the threshold are skipped;\n"
      "     the rest are weighted */\n"
      "  for (var k = 0; k < count; k++) {\n"
      "    if (table[k] >= 0x7F" +
      std::to_string(n % 10) + " && table[k] != -" + i +
      ") {\n"
      "      total += table[k] * scale + " +
      i +
      ".25e-3;\n"
      "    } else if (k % 3 == 0) {\n"
      "      continue;\n"
      "    }\n"
      "  }\n"
      "  while (total > 1.5e6) total = total >>> 1;\n"
      "  log#1(\"table \\\"" +
      i +
      "\\\": total\\t\" + total + \"\\n\\u00e9\");\n"
      "  switch (count) { case 0: return 'x'; default: break; }\n"
      "  return total;\n"
      "}\n\n";
}

std::string generated_script(size_t size) {
  std::string text = "import util;\nconst LIMIT = 1000, NAME = \"bench\";\n\n";
  for (int32_t n = 0; text.size() < size; n++) append_function(&text, n);
  return text;
}

void BM_TokenizeScript(benchmark::State& state) {
  const std::string script = generated_script(1 << 20);
  int64_t tokens = 0;
  for (auto _ : state) {
    Tokenizer t;
    init_tokenizer(&t, script.c_str());
    while (next_token(&t)) tokens++;
    if (t.error) state.SkipWithError(t.error);
    benchmark::DoNotOptimize(t.kind);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(script.size()));
  state.counters["tokens"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TokenizeScript)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zel

// Every example of docs/language.md runs and prints exactly what the guide shows after it, under zel
// and under the collecting-at-every-allocation build, so the guide cannot drift from the runtime.
#include <gtest/gtest.h>

#include "tests/host/doc_examples.h"

namespace zel {
namespace {

void run_guide(const std::string& guide, const std::string& program, const std::string& tag) {
  std::vector<int> stray;
  std::vector<DocExample> examples =
      read_doc_examples(read_text_file(std::string(ZEL_SOURCE_DIR) + "/" + guide), &stray);
  EXPECT_GT(examples.size(), 0u) << guide << " has no examples";
  for (int line : stray)
    ADD_FAILURE() << guide << ":" << line << ": a ```zel block without an ```output block after it";
  for (size_t i = 0; i < examples.size(); i++) {
    const DocExample& e = examples[i];
    std::string folder = std::string(ZEL_BINARY_DIR) + "/doc_examples/" + tag + "_" + std::to_string(i);
    RunResult r = run_doc_example(e, folder, program);
    EXPECT_EQ(r.status, e.fails ? 1 : 0) << guide << ":" << e.line << ": exit status (example in " << folder << ")";
    EXPECT_EQ(r.error_text, e.expected) << guide << ":" << e.line << ": printed text differs (example in " << folder
                                        << ")";
  }
}

TEST(LanguageGuide, EveryExampleRunsAsShown) { run_guide("docs/language.md", ZEL_PROGRAM, "language"); }

TEST(LanguageGuide, EveryExampleRunsAsShownWhileCollectingAtEveryAllocation) {
  run_guide("docs/language.md", ZEL_GC_STRESS_PROGRAM, "language_gc");
}

TEST(NativesReference, EveryExampleRunsAsShown) { run_guide("docs/natives.md", ZEL_PROGRAM, "natives"); }

}  // namespace
}  // namespace zel

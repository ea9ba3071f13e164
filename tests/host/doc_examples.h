// Runs the examples of a markdown guide through the zel program. An example is one or more ```zel
// blocks (the first line of the fence may name the file, as in ```zel game/util.zel; unnamed blocks are
// game/main.zel) followed by the block that gives what it must print on the standard error stream:
// ```output for a run, ```check for `zel check`; "fails" after the word means it must exit with 1.
#pragma once

#include <string>
#include <vector>

namespace zel {

struct DocFile {
  std::string name;
  std::string text;
};

struct DocExample {
  int line;  // of the fence that opens its expected output
  std::vector<DocFile> files;
  bool check;  // run `zel check` instead of the application
  bool fails;
  std::string expected;
};

// The examples of a guide in order; a ```zel block that no expected block follows is reported in
// `stray` by its line.
std::vector<DocExample> read_doc_examples(const std::string& markdown, std::vector<int>* stray);

struct RunResult {
  int status;
  std::string error_text;
};

// Writes the example's files into `folder` (emptied first) and runs `program` there.
RunResult run_doc_example(const DocExample& example, const std::string& folder, const std::string& program);

std::string read_text_file(const std::string& path);

}  // namespace zel

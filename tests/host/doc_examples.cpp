// Reading the examples out of a markdown guide and running them with the zel program in a folder of
// their own; see doc_examples.h.
#include "tests/host/doc_examples.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zel {

// The guide's text is split into fenced blocks: zel blocks gather in one pending example, and the
// output or check block after them completes it. Each example is then written to disk and run in a
// child process, whose standard error comes back through a pipe together with its exit status. A
// file that can't be opened reads as an empty string, and so yields no examples.
std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The words after the backquotes of a fence line.
static std::vector<std::string> fence_words(const std::string& line) {
  std::istringstream in(line.substr(3));
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::vector<DocExample> read_doc_examples(const std::string& markdown, std::vector<int>* stray) {
  std::vector<DocExample> examples;
  std::istringstream in(markdown);
  std::string line;
  int number = 0;
  DocExample pending{};
  int pending_line = 0;
  while (std::getline(in, line)) {
    number++;
    // With position 0, rfind looks only at the start of the line, so backquotes further in don't
    // open a block.
    if (line.rfind("```", 0) != 0) continue;
    std::vector<std::string> words = fence_words(line);
    int fence_line = number;
    std::string body;
    // This loop also consumes the closing fence, so the outer loop takes the next fence as an
    // opening one. An unclosed block runs to the end of the text.
    while (std::getline(in, line)) {
      number++;
      if (line.rfind("```", 0) == 0) break;
      body += line + "\n";
    }
    if (words.empty()) continue;
    if (words[0] == "zel") {
      if (pending.files.empty()) pending_line = fence_line;
      pending.files.push_back({words.size() > 1 ? words[1] : "game/main.zel", body});
    } else if ((words[0] == "output" || words[0] == "check") && !pending.files.empty()) {
      pending.line = fence_line;
      pending.check = words[0] == "check";
      pending.fails = words.size() > 1 && words[1] == "fails";
      pending.expected = body;
      examples.push_back(pending);
      // Starting afresh keeps these files out of the next example.
      pending = DocExample{};
    }
  }
  if (!pending.files.empty() && stray) stray->push_back(pending_line);
  return examples;
}

RunResult run_doc_example(const DocExample& example, const std::string& folder, const std::string& program) {
  namespace fs = std::filesystem;
  fs::remove_all(folder);
  for (const DocFile& f : example.files) {
    fs::path path = fs::path(folder) / f.name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << f.text;
  }
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {-1, "pipe failed"};
  pid_t child = fork();
  if (child == 0) {
    dup2(pipe_ends[1], 2);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    // A relative program path would be looked up from the example's folder, since the exec comes
    // after this.
    if (chdir(folder.c_str()) != 0) _exit(127);
    if (example.check)
      execl(program.c_str(), program.c_str(), "check", static_cast<char*>(nullptr));
    else
      execl(program.c_str(), program.c_str(), "--headless", static_cast<char*>(nullptr));
    _exit(127);
  }
  // While the parent holds a write end, the read loop below would never see the end of the pipe.
  close(pipe_ends[1]);
  RunResult result{-1, ""};
  char buffer[4096];
  // Drained before waiting, because a child that fills the pipe blocks until someone reads it.
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) result.error_text.append(buffer, n);
  close(pipe_ends[0]);
  int status = 0;
  // The status stays -1 when the fork failed or a signal ended the child.
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

}  // namespace zel

// Runs a fuzz target over files and folders of inputs once each, for builds without libFuzzer: every
// argument is an input file or a folder of them (taken in name order). Fails when nothing was run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool run_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return true;
}

// The files to run for one argument, or an empty list after printing why.
std::vector<std::filesystem::path> inputs_of(const char* argument) {
  std::error_code ec;
  std::filesystem::path path(argument);
  if (!std::filesystem::is_directory(path, ec)) return {path};
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) files.push_back(it->path());
  if (ec) fprintf(stderr, "cannot list %s: %s\n", argument, ec.message().c_str());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  int ran = 0;
  for (int i = 1; i < argc; i++)
    for (const std::filesystem::path& file : inputs_of(argv[i])) {
      if (!run_file(file)) return 1;
      ran++;
    }
  printf("ran %d inputs\n", ran);
  return ran > 0 ? 0 : 1;
}

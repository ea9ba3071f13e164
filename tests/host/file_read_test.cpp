// The host's "file_read#1" as scripts see it: regular files are read whole; anything else, a named
// pipe without a writer included, fails at once with the file's message. `zel check` of an application
// whose main script is a pipe fails at once as well.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/check.h"
#include "host/host.h"
#include "runtime/compiler/compiler.h"
#include "runtime/interpreter/interpreter.h"
#include "tests/fifo.h"
#include "tests/temp_dir.h"
#include "tests/test_values.h"

namespace zel {
namespace {

struct FileReadTest : ::testing::Test {
  Heap* heap = make_script_heap();
  Script* script = nullptr;
  std::filesystem::path dir = make_temp_dir("zel_file_read_");
  FileReadTest() {
    std::filesystem::create_directories(dir);
    script = compile_script(heap, "t.zel",
                            "function read(name) { var (bytes, e) = file_read(name); return e ? e[0] : bytes; }",
                            nullptr, nullptr, nullptr);
  }
  ~FileReadTest() override {
    destroy_heap(heap);
    std::filesystem::remove_all(dir);
  }
  std::string read(const std::filesystem::path& path) {
    Value name = create_string(heap, path.string().c_str(), -1);
    Value error = make_int(0);
    Value result = call_function_by_name_array(heap, script, "read#1", &error, &name);
    return error.payload ? "error " + value_text(heap, error) : value_text(heap, result);
  }
};

TEST_F(FileReadTest, ReadsRegularFilesOnly) {
  ASSERT_NE(script, nullptr);
  std::ofstream(dir / "two.txt") << "hi";
  EXPECT_EQ(read(dir / "two.txt"), "[104, 105]");
  FifoGuard fifo((dir / "pipe").string());
  ASSERT_TRUE(fifo.made());
  EXPECT_EQ(read(dir / "pipe"), "\"can't read from file: " + (dir / "pipe").string() + "\"");
  EXPECT_TRUE(fifo.finished_alone()) << "file_read waited for a writer";
  EXPECT_EQ(read("/dev/null"), "\"can't read from file: /dev/null\"");
}

TEST(CheckTest, APipeAsMainScriptFailsAtOnce) {
  std::filesystem::path dir = make_temp_dir("zel_check_pipe_");
  std::filesystem::create_directories(dir / "game");
  std::filesystem::path previous = std::filesystem::current_path();
  {
    FifoGuard fifo((dir / "game/main.zel").string());
    ASSERT_TRUE(fifo.made());
    std::filesystem::current_path(dir);
    EXPECT_EQ(check_application(), 1);
    std::filesystem::current_path(previous);
    EXPECT_TRUE(fifo.finished_alone()) << "zel check waited for a writer";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zel

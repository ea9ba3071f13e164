// Loading scripts: name checks of the directory loader, files that are missing or unreadable, pipes and
// devices refused without waiting, import chains through the table loader with aliases, private names
// and the nesting limit, relinking after imports, and the host's lookups of scripts and function
// references.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/compiler/compiler.h"
#include "runtime/heap/heap_internal.h"
#include "runtime/interpreter/listing.h"
#include "tests/fifo.h"
#include "tests/temp_dir.h"

namespace zel {
namespace {

// A name is judged one slash-separated part at a time: "a/NUL" and "Lpt1/x" fail on a single part.
// Device names match in any letter case and with an extension, as "aux.txt" shows, but "comet" and
// "lpt" pass because a shared prefix is not enough.
TEST(ScriptNames, DirectoryLoaderVerdicts) {
  struct {
    const char* name;
    bool valid;
  } cases[] = {
      {"game/main", true}, {"my lib/x-y_z", true}, {"lib/ver1.2", true}, {"comet", true},   {"lpt", true},
      {"", false},         {"/x", false},          {"a//b", false},      {"../x", false},   {"a/.hidden", false},
      {"x.", false},       {"a./b", false},        {"con", false},       {"Lpt1/x", false}, {"aux.txt", false},
      {"a/NUL", false},    {"com9", false},        {"a\\b", false},      {"c:x", false},    {"a\tb", false},
  };
  for (auto c : cases) EXPECT_EQ(is_valid_script_name(c.name), c.valid) << '"' << c.name << '"';
}

// Each test gets its own heap and directory, so a script loaded by one test can't satisfy a lookup
// in another. Script pointers handed out by load() belong to the heap and end with it.
struct LoaderTest : ::testing::Test {
  Heap* heap = create_heap();
  std::filesystem::path dir = make_temp_dir("zel_loader_");
  // Output streams don't create parent directories, so without this a write to "game/..." would
  // produce no file and report nothing.
  LoaderTest() { std::filesystem::create_directories(dir / "game"); }
  ~LoaderTest() override {
    destroy_heap(heap);
    std::filesystem::remove_all(dir);
  }
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next load. Names here carry ".zel"; load() takes them without it.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }

  // Loads `name` from the directory; returns "" or the error text.
  std::string load(const char* name, Script** out = nullptr) {
    char* error = nullptr;
    // A named string keeps the characters behind c_str() alive for the whole call.
    std::string d = dir.string();
    Script* s = load_script_from_directory(heap, name, &error, const_cast<char*>(d.c_str()));
    if (out) *out = s;
    // An error text takes precedence over a returned script, and a null script without a text gets
    // a marker, so neither can pass for the "" that means success.
    std::string text = error ? error : (s ? "" : "(no message)");
    free(error);
    return text;
  }
};

TEST_F(LoaderTest, LoadsOnceFromTheDirectory) {
  write("game/main.zel", "import \"game/util\";\nfunction init() { return twice(2); }\n");
  write("game/util.zel", "function twice(x) { return x * 2; }\n");
  Script* first = nullptr;
  ASSERT_EQ(load("game/main", &first), "");
  EXPECT_EQ(find_script(heap, "game/main.zel"), first);
  EXPECT_NE(find_script(heap, "game/util.zel"), nullptr);
  // The second load reads no file.
  std::filesystem::remove(dir / "game/main.zel");
  Script* second = nullptr;
  ASSERT_EQ(load("game/main", &second), "");
  EXPECT_EQ(second, first);
}

TEST_F(LoaderTest, LoaderMessages) {
  // A directory carrying a script's file name is found but can't be read as a file, which
  // separates "reading failed" from "not found".
  std::filesystem::create_directories(dir / "folder.zel");
  write("blank.zel", " \n\t\r\n");
  write("bad.zel", "function f() {\n  return x;\n}\n");
  write("imports_bad.zel", "import \"bad\";\nfunction g() {}\n");
  EXPECT_EQ(load("../secret"), "invalid script file name ../secret given");
  EXPECT_EQ(load("missing"), "script missing not found");
  EXPECT_EQ(load("folder"), "reading of script folder failed");
  EXPECT_EQ(load("blank"), "");
  // Compile errors start with the file and line and end in a newline; the loader's own messages
  // above have neither.
  EXPECT_EQ(load("bad"), "bad.zel(2): undefined variable name\n");
  // A nested failure's text is what the host sees: the first error wins.
  EXPECT_EQ(load("imports_bad"), "bad.zel(2): undefined variable name\n");
  // An importer that fails must not stay registered, or a later lookup would return a script that
  // never compiled.
  EXPECT_EQ(find_script(heap, "imports_bad.zel"), nullptr);
}

// A pipe without a writer or a device in place of a script is refused at once, before anything reads.
TEST_F(LoaderTest, PipesAndDevicesAreNotRead) {
  // Opening a pipe for reading normally blocks until a writer appears, so a loader that simply
  // opened the path would hang here.
  FifoGuard fifo((dir / "game/main.zel").string());
  ASSERT_TRUE(fifo.made());
  EXPECT_EQ(load("game/main"), "reading of script game/main failed");
  EXPECT_TRUE(fifo.finished_alone()) << "the loader waited for a writer";
  std::error_code failed;
  // Reading the null device yields no bytes, and a blank script loads without error, so only an
  // explicit refusal gives the message expected below. Where the link can't be created, the error
  // code is set instead of an exception and the check is skipped.
  std::filesystem::create_symlink("/dev/null", dir / "device.zel", failed);
  if (!failed) {
    EXPECT_EQ(load("device"), "reading of script device failed");
  }
  // An import of a pipe fails the same way.
  write("imports_pipe.zel", "import \"game/main\";\n");
  EXPECT_EQ(load("imports_pipe"), "reading of script game/main failed");
}

struct TableTest : ::testing::Test {
  Heap* heap = create_heap();
  ~TableTest() override { destroy_heap(heap); }
  std::string load(const ScriptSource* sources, const char* name, Script** out = nullptr) {
    char* error = nullptr;
    Script* s = load_script_from_table(heap, name, &error, const_cast<ScriptSource*>(sources));
    if (out) *out = s;
    std::string text = error ? error : (s ? "" : "(no message)");
    free(error);
    return text;
  }
  // The key is a function name, '#' and its parameter count. A null listing becomes "", so the
  // searches in the tests fail normally instead of crashing.
  std::string listing(const char* script, const char* key) {
    char* text = list_bytecode(heap, find_script(heap, script), key);
    std::string s = text ? text : "";
    free(text);
    return s;
  }
};

TEST_F(TableTest, AliasesReachPublicNamesOnly) {
  const ScriptSource sources[] = {
      {"lib.zel",
       "const K = 7; const @HIDDEN = 1; var v, @w;\n"
       "function pub(x) { return x; } function @priv() {}\n"},
      {"main.zel",
       "import \"lib\": l;\n"
       "function f() { return [l:K, l:v, l:pub(1), l:pub#1, K, pub(2)]; }\n"},
      {"private_call.zel", "import \"lib\";\nfunction f() { return priv(); }\n"},
      {"private_constant.zel", "import \"lib\": l;\nfunction f() { return l:HIDDEN; }\n"},
      {"private_variable.zel", "import \"lib\";\nfunction f() { return w; }\n"},
      {"private_reference.zel", "import \"lib\": l;\nfunction f() { return l:priv#0; }\n"},
      {nullptr, nullptr},
  };
  ASSERT_EQ(load(sources, "main"), "");
  std::string s = listing("main.zel", "f#0");
  // The imported constant appears as its value, not as a lookup. The newline in the pattern keeps
  // a longer number such as 70 from matching.
  EXPECT_NE(s.find("const 7\n"), std::string::npos) << s;
  EXPECT_NE(s.find("load_local 1\n"), std::string::npos) << s;
  EXPECT_NE(s.find("call_direct"), std::string::npos) << s;
  EXPECT_EQ(load(sources, "private_call"), "private_call.zel(2): undefined function\n");
  // The hidden constant isn't found under the alias, so the name is taken for the start of a call
  // and the error is about the parenthesis, not an undefined name.
  EXPECT_EQ(load(sources, "private_constant"), "private_constant.zel(2): expected '('\n");
  EXPECT_EQ(load(sources, "private_variable"), "private_variable.zel(2): undefined variable name\n");
  EXPECT_EQ(load(sources, "private_reference"), "private_reference.zel(2): undefined function name\n");
}

TEST_F(TableTest, ImportRules) {
  const ScriptSource sources[] = {
      {"a.zel", "const C = 1; var v; function f() {}"},
      {"b.zel", "const C = 2; var v; function f() {}"},
      {"both_f.zel", "import \"a\"; import \"b\";\nfunction g() { f(); }"},
      {"both_c.zel", "import \"a\"; import \"b\";\nfunction g() { return C; }"},
      {"both_v.zel", "import \"a\"; import \"b\";\nfunction g() { return v; }"},
      {"twice.zel", "import \"a\"; import \"a\";"},
      {"self.zel", "import \"self\";"},
      {"missing.zel", "import \"nowhere\";"},
      {"nul.zel", "import \"a\\u0000b\";"},
      {nullptr, nullptr},
  };
  EXPECT_EQ(load(sources, "both_f"), "both_f.zel(2): declaration of function in multiple imports\n");
  EXPECT_EQ(load(sources, "both_c"), "both_c.zel(2): declaration of constant in multiple imports\n");
  EXPECT_EQ(load(sources, "both_v"), "both_v.zel(2): declaration of local variable in multiple imports\n");
  EXPECT_EQ(load(sources, "twice"), "twice.zel(1): duplicate import\n");
  EXPECT_EQ(load(sources, "self"), "self.zel(1): maximum import recursion limit reached\n");
  // The depth counter must be back at zero after the failed chain, since the same heap serves the
  // loads that follow.
  EXPECT_EQ(heap->compile_depth, 0);
  EXPECT_EQ(load(sources, "missing"), "script nowhere not found");
  // The table text holds the escape sequence, not a real zero byte, so the C string isn't cut
  // short and the compiler meets the zero only when it decodes the name.
  EXPECT_EQ(load(sources, "nul"), "nul.zel(1): invalid import script name\n");
}

// When f is first compiled, only the imported g is known. The call and the reference must both end
// up at the script's own g, whose index is read back through the host lookup and compared with the
// listing.
TEST_F(TableTest, OwnFunctionDefinedAfterAnImportedOneWinsInSecondPass) {
  const ScriptSource sources[] = {
      {"lib.zel", "function g() { return 1; }"},
      {"main.zel", "import \"lib\";\nfunction f() { return [g(), g#0]; }\nfunction g() { return 2; }"},
      {nullptr, nullptr},
  };
  ASSERT_EQ(load(sources, "main"), "");
  Script* main = find_script(heap, "main.zel");
  Value own = get_function_reference(heap, main, "g#0");
  ASSERT_TRUE(is_function_ref(own));
  // A reference's payload is the function's index plus a fixed base; the call site lists the bare
  // index, so the base comes off first.
  uint32_t index = own.payload - FUNCTION_REFERENCE_BASE;
  std::string s = listing("main.zel", "f#0");
  EXPECT_NE(s.find("const_i32 " + std::to_string(index) + "\n"), std::string::npos) << s;
  char bits[32];
  // The reference is listed as a float constant, so the expected text is made by reading the same
  // value as a float and printing it with %f.
  snprintf(bits, sizeof bits, "const_f32 %f", static_cast<double>(value_as_float(own)));
  EXPECT_NE(s.find(bits), std::string::npos) << s;
}

TEST_F(TableTest, FunctionReferenceLookups) {
  const ScriptSource sources[] = {{"m.zel", "function @f(a, b) {}"}, {nullptr, nullptr}};
  Script* m = nullptr;
  ASSERT_EQ(load(sources, "m", &m), "");
  // The host finds a private function too, by its name without '@'. The parameter count has to
  // match: "f#1" misses and yields the plain integer 0.
  Value f = get_function_reference(heap, m, "f#2");
  ASSERT_TRUE(is_function_ref(f));
  Value none = get_function_reference(heap, m, "f#1");
  EXPECT_TRUE(none.flag == 0 && none.payload == 0);
  char *script = nullptr, *key = nullptr;
  // On success the result is the parameter count, and both strings are the caller's to free.
  EXPECT_EQ(describe_function_reference(heap, f, &script, &key), 2);
  EXPECT_STREQ(script, "m.zel");
  EXPECT_STREQ(key, "f#2");
  free(script);
  free(key);
  // An index beyond the heap's functions and a value that is no reference both give -1.
  EXPECT_EQ(describe_function_reference(heap, make_function_ref(99), &script, &key), -1);
  EXPECT_EQ(describe_function_reference(heap, make_int(5), &script, &key), -1);
  char* name = get_script_name(heap, m);
  EXPECT_STREQ(name, "m.zel");
  free(name);
  char* error = nullptr;
  EXPECT_EQ(refuse_script_loading(heap, "x", &error, nullptr), nullptr);
  EXPECT_STREQ(error, "tried to load script x.zel during resolving of function references with loading disabled");
  free(error);
}

}  // namespace
}  // namespace zel

// Error values: traces read off hand-built value stacks with natives and script functions, display
// names from function_<name>_<n> constants, exact line lookup, and degradation without memory.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/heap/heap_fixture.h"

namespace zel {
namespace {

Value fail_native(Heap*, Value*, int32_t, const Value*, uintptr_t) { return make_int(0); }

// Makes the records the compiler leaves behind: scripts in the script table, functions in the function
// table with their code range reserved in the code buffer and their line entries in the line table.
struct ErrorTest : HeapTest {
  Script* add_script(const char* name) {
    Script* script = static_cast<Script*>(heap_calloc(1, sizeof(Script)));
    name_table_set_copy(&heap->scripts, name, script);
    return script;
  }

  // A function of `size` code bytes starting at the end of the code buffer, with (offset, line)
  // entries relative to its start. Returns its code start.
  int32_t add_function(Script* script, const char* name, int32_t size, std::vector<std::pair<int32_t, int32_t>> lines) {
    Function* f = static_cast<Function*>(heap_calloc(1, sizeof(Function)));
    f->index = static_cast<uint32_t>(heap->function_count);
    f->code_start = heap->code_length;
    f->script = script;
    f->first_line_entry = heap->line_count;
    std::vector<uint8_t> code(static_cast<size_t>(size), 0);
    EXPECT_EQ(append_code(heap, code.data(), size), 0);
    for (auto [offset, line] : lines) add_line(f->code_start + offset, line);
    f->end_line_entry = heap->line_count;
    if (heap->function_count == heap->function_capacity) {
      heap->function_capacity *= 2;
      heap->functions = static_cast<Function**>(
          heap_realloc(heap->functions, sizeof(Function*) * static_cast<size_t>(heap->function_capacity)));
    }
    heap->functions[heap->function_count++] = f;
    if (script && name) name_table_set_copy(&script->functions, name, f);
    return f->code_start;
  }

  void add_line(int32_t position, int32_t line) {
    if (heap->line_count == heap->line_capacity) {
      heap->line_capacity = heap->line_capacity ? 2 * heap->line_capacity : 16;
      heap->lines = static_cast<int32_t*>(heap_realloc(heap->lines, 8 * static_cast<size_t>(heap->line_capacity)));
    }
    heap->lines[2 * heap->line_count] = position;
    heap->lines[2 * heap->line_count + 1] = line;
    heap->line_count++;
  }

  void add_constant(Script* script, const char* name, Value value) {
    Constant* c = static_cast<Constant*>(heap_calloc(1, sizeof(Constant)));
    c->payload = value.payload;
    c->is_reference = value.flag;
    if (is_string(heap, value)) heap->slots[value.payload].bits |= STATIC_BIT;
    name_table_set_copy(&script->constants, name, c);
  }

  void push(Value v) { ASSERT_EQ(append_array_element(heap, make_ref(VALUE_STACK_INDEX), v), 0); }
  int32_t stack_height() { return get_array_length(heap, make_ref(VALUE_STACK_INDEX)); }

  std::vector<std::string> lines_of(Value trace) {
    std::vector<std::string> lines;
    for (int32_t i = 0; i < get_array_length(heap, trace); i++) lines.push_back(text_of(element(trace, i)));
    return lines;
  }
  std::string text_of(Value s) {
    char* text = nullptr;
    EXPECT_EQ(get_string_utf8(heap, s, 0, -1, &text, nullptr), 0);
    std::string result = text ? text : "";
    free(text);
    return result;
  }
  std::vector<std::string> trace_at(int32_t position) {
    Value trace = create_array(heap, 0);
    append_trace_line(heap, trace, position);
    return lines_of(trace);
  }
};

// A call chain as the interpreter lays it out: init#0 (called from the host) calls f#0, which calls
// the native fail#0.
struct CallChain : ErrorTest {
  int32_t native_position = register_native(heap, "fail#0", fail_native)->code_position;
  Script* script = add_script("s.zel");
  int32_t init = add_function(script, "init#0", 40, {{12, 9}});
  int32_t f = add_function(script, "f#0", 40, {{5, 3}, {17, 4}});

  CallChain() {
    push(make_frame_marker(0));          // the host's bottom frame: resumes at position 0
    push(make_int(7));                   // a local of init#0
    push(make_frame_marker(init + 12));  // f#0 returns into init#0 at line 9
    push(make_float(-0.0f));             // a local of f#0: the same bits as a marker of position 0
    push(make_float(1.5f));
    push(string("not a marker"));
    push(make_frame_marker(f + 5));  // the native returns into f#0 at line 3
    push(make_int(-1));              // the native's argument
    push(make_frame_marker(native_position));
  }
};

TEST_F(CallChain, NativeErrorListsTheNativeThenTheCallers) {
  Value error = create_error(heap, "out of memory");
  ASSERT_EQ(get_array_length(heap, error), 2);
  EXPECT_EQ(text_of(element(error, 0)), "out of memory");
  EXPECT_EQ(lines_of(element(error, 1)), (std::vector<std::string>{"fail#0", "f#0 (s.zel:3)", "init#0 (s.zel:9)"}));
  char* text = nullptr;
  ASSERT_EQ(value_to_string(heap, error, false, &text, nullptr), 0);
  EXPECT_STREQ(text, "[\"out of memory\", [\"fail#0\", \"f#0 (s.zel:3)\", \"init#0 (s.zel:9)\"]]");
  free(text);
}

TEST_F(CallChain, RaisedErrorStartsWithTheFailingInstruction) {
  // An instruction of f#0 fails before the native call: the stack holds the frames up to f#0's locals.
  Value error = create_error_at(heap, "division by zero", f + 17, stack_height() - 3);
  EXPECT_EQ(text_of(element(error, 0)), "division by zero");
  EXPECT_EQ(lines_of(element(error, 1)), (std::vector<std::string>{"f#0 (s.zel:4)", "init#0 (s.zel:9)"}));
}

TEST_F(CallChain, ScriptMadeErrorSkipsTheTopEntryAndKeepsAnyMessage) {
  Value error = create_error_value(heap, make_int(5), NO_CODE_POSITION, stack_height() - 1);
  EXPECT_EQ(element(error, 0), make_int(5));
  EXPECT_EQ(lines_of(element(error, 1)), (std::vector<std::string>{"f#0 (s.zel:3)", "init#0 (s.zel:9)"}));
}

TEST_F(CallChain, ErrorCodesBecomeTheirMessages) {
  struct {
    int32_t code;
    const char* message;  // null: no message, the error is the integer 1
  } cases[] = {
      {-7, "out of memory"}, {-1, "invalid array access"}, {-13, error_message(-13)}, {0, nullptr}, {-14, nullptr},
      {3, nullptr}};
  for (auto c : cases) {
    Value error = make_int(99);
    EXPECT_EQ(create_error_from_code(heap, &error, c.code), 0);
    if (!c.message) {
      EXPECT_EQ(error, make_int(1)) << c.code;
      continue;
    }
    EXPECT_EQ(text_of(element(error, 0)), c.message);
    EXPECT_EQ(lines_of(element(error, 1)).size(), 3u) << c.code;
  }
  EXPECT_EQ(create_error(heap, nullptr), make_int(1));
  EXPECT_EQ(create_error_at(heap, nullptr, f + 5, stack_height()), make_int(1));
}

TEST_F(ErrorTest, EmptyStackGivesAnEmptyTrace) {
  Value error = create_error(heap, "bad format");
  EXPECT_EQ(text_of(element(error, 0)), "bad format");
  EXPECT_EQ(get_array_length(heap, element(error, 1)), 0);
}

TEST_F(ErrorTest, LinesNeedAnExactEntryOfTheFunction) {
  Script* script = add_script("game/main.zel");
  int32_t a = add_function(script, "a#0", 30, {{4, 10}, {9, 11}});
  int32_t b = add_function(script, "b#2", 30, {{3, 20}});
  struct {
    int32_t position;
    const char* line;
  } cases[] = {
      {a, "a#0 (game/main.zel:0)"},      {a + 4, "a#0 (game/main.zel:10)"},   {a + 5, "a#0 (game/main.zel:0)"},
      {a + 9, "a#0 (game/main.zel:11)"}, {b + 3, "b#2 (game/main.zel:20)"},   {b + 4, "b#2 (game/main.zel:0)"},
      {b + 29, "b#2 (game/main.zel:0)"}, {b + 1000, "b#2 (game/main.zel:0)"},  // the last function holds every later
                                                                               // position
  };
  for (auto c : cases) EXPECT_EQ(trace_at(c.position), std::vector<std::string>{c.line}) << c.position;
  // An entry outside the function's own range of line entries does not count.
  add_line(a + 20, 99);
  EXPECT_EQ(trace_at(a + 20), std::vector<std::string>{"a#0 (game/main.zel:0)"});
  EXPECT_EQ(trace_at(0), std::vector<std::string>{});  // before every function
}

TEST_F(ErrorTest, DisplayNamesComeFromStringConstants) {
  Script* script = add_script("lib.zel");
  Value nul = string("x");
  ASSERT_EQ(set_array_element(heap, nul, 0, make_int(0)), 0);
  add_constant(script, "function_f_1", string("lib.helper"));
  add_constant(script, "function_g_0", make_int(12));
  add_constant(script, "function_h#0", string("wrong key"));
  add_constant(script, "function_k_0", nul);
  add_constant(script, "function_a#b_2", string("last hash only"));
  add_constant(script, "function_e_0", string(""));
  add_constant(script, "function_u_0", string("\xC3\xA9t\xC3\xA9"));
  struct {
    const char* name;
    std::vector<std::string> lines;
  } cases[] = {
      {"f#1", {"lib.helper (lib.zel:0)"}},
      {"g#0", {"g#0 (lib.zel:0)"}},  // not a string
      {"h#0", {"h#0 (lib.zel:0)"}},
      {"k#0", {"k#0 (lib.zel:0)"}},  // a code point 0 does not convert
      {"a#b#2", {"last hash only (lib.zel:0)"}},
      {"e#0", {}},  // an empty display name gives no line
      {"u#0", {"\xC3\xA9t\xC3\xA9 (lib.zel:0)"}},
  };
  for (auto& c : cases) {
    int32_t start = add_function(script, c.name, 4, {});
    EXPECT_EQ(trace_at(start + 1), c.lines) << c.name;
  }
}

TEST_F(ErrorTest, NativesAndFunctionsWithoutNames) {
  NativeFunction* old = register_native(heap, "old#1", fail_native);
  NativeFunction* kept = register_native(heap, "kept#2", fail_native);
  name_table_set_copy(&heap->native_names, "old#1", nullptr);
  EXPECT_EQ(trace_at(old->code_position), std::vector<std::string>{"(replaced native function)"});
  EXPECT_EQ(trace_at(kept->code_position), std::vector<std::string>{"kept#2"});
  Script* unlisted = static_cast<Script*>(heap_calloc(1, sizeof(Script)));
  int32_t orphan = add_function(unlisted, "o#0", 4, {});  // its script is in no script table
  EXPECT_EQ(trace_at(orphan + 1), std::vector<std::string>{});
  int32_t anonymous = add_function(add_script("x.zel"), nullptr, 4, {});  // in no function table
  EXPECT_EQ(trace_at(anonymous + 1), std::vector<std::string>{});
  add_function(nullptr, nullptr, 4, {});
  EXPECT_EQ(trace_at(heap->code_length - 1), std::vector<std::string>{});
  free_script(unlisted);
}

// Every allocation of create_error fails in turn: the result degrades to the integer 1, to the bare
// message, or to an error whose trace lacks some lines, and nothing leaks.
TEST_F(CallChain, OutOfMemoryDegrades) {
  const std::vector<std::string> full{"fail#0", "f#0 (s.zel:3)", "init#0 (s.zel:9)"};
  std::vector<std::string> lines;
  for (int64_t n = 0; n < 150; n++) {
    fail_allocation_after(n);
    Value error = create_error(heap, "out of memory");
    fail_allocation_after(-1);
    if (error == make_int(1)) continue;
    ASSERT_NE(error.flag, 0u);
    if (is_string(heap, error)) {
      EXPECT_EQ(text_of(error), "out of memory");
      continue;
    }
    ASSERT_EQ(get_array_length(heap, error), 2);
    EXPECT_EQ(text_of(element(error, 0)), "out of memory");
    lines = lines_of(element(error, 1));
    size_t next = 0;  // the lines are the full trace with some left out
    for (auto& line : lines) {
      while (next < full.size() && full[next] != line) next++;
      ASSERT_LT(next++, full.size()) << line;
    }
  }
  EXPECT_EQ(lines, full);  // the last rounds fail no allocation
}

// Near the object table's limit an error value may not be made at all; a spare "out of memory"
// error is then kept ready. Every allocation of create_error fails in turn: each result is an error
// value, and the spare is handed out once and made again.
TEST_F(ErrorTest, AtTheTableLimitASpareErrorIsReported) {
  heap->spare_error_wanted = true;  // as when the table grows to its largest size
  create_array(heap, 0);
  ASSERT_NE(heap->spare_error, 0u);
  int handed_out = 0;
  for (int64_t n = 0; n < 8; n++) {
    uint32_t spare = heap->spare_error;
    fail_allocation_after(n);
    Value error = create_error(heap, "array out of bounds access");
    fail_allocation_after(-1);
    ASSERT_TRUE(is_live_object(heap, error)) << n;
    ASSERT_EQ(get_array_length(heap, error), 2);
    if (error.payload != spare) continue;
    handed_out++;
    EXPECT_EQ(text_of(element(error, 0)), "out of memory");
    EXPECT_EQ(heap->spare_error, 0u);
    create_array(heap, 0);  // the next allocation makes a new spare
    EXPECT_NE(heap->spare_error, 0u);
  }
  EXPECT_GT(handed_out, 0);
  clear_temporary_roots(heap);
  collect(heap);
  EXPECT_TRUE(is_live_object(heap, make_ref(heap->spare_error)));  // held until the table empties
}

}  // namespace
}  // namespace zel

// Diagnostic natives called as the interpreter calls them: what each prints or returns, the messages
// they raise, "dump#1" and "perf_log#1" following a replaced "log#1", the timing formats, error values
// made from scripts, the collector and size natives, and clean failure at every allocation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "runtime/compiler/compiler.h"
#include "runtime/heap/heap_internal.h"
#include "runtime/interpreter/interpreter.h"
#include "runtime/natives/natives.h"
#include "tests/natives/natives_fixture.h"

namespace zel {
namespace {

// What a replaced "log#1" receives.
struct Captured {
  // Texts in the order the calls arrived, so a test can pick out one call by its index.
  std::vector<std::string> lines;
  uintptr_t user_data = 0;
  // Kept only to compare addresses. It points at a variable of whoever made the call, so it must
  // not be read once that call has returned.
  Value* error_slot = nullptr;
};
// Shared state outside the fixture, because a native is a plain function that gets no pointer to
// the running test. The fixture's constructor empties it before each test.
Captured captured;

// Stands in for "log#1" and records instead of printing. It expects one argument that is already a
// string, so "dump#1" and "perf_log#1" must have turned their value into text before they call it.
Value capturing_log(Heap* heap, Value* error, int32_t count, const Value* params, uintptr_t user_data) {
  char* text = nullptr;
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(is_string(heap, params[0]));
  // The conversion can fail while allocations are made to fail. The line is then skipped and no
  // error is raised, so the native that called the log still counts as successful.
  if (get_string_utf8(heap, params[0], 0, -1, &text, nullptr) == 0) captured.lines.push_back(text);
  free(text);
  captured.user_data = user_data;
  captured.error_slot = error;
  // The built-in natives tested here return 0, so a 99 coming out of "dump#1" or "perf_log#1"
  // shows that they hand on the result of the replaced log.
  return make_int(99);
}

struct DiagnosticsTest : NativesTest {
  DiagnosticsTest() { captured = Captured{}; }

  std::string text(Value v) { return value_text(heap, v); }
  // Gives the characters of a string as they are, while text() gives the printed form with quotes:
  // for the string s this returns s and text() returns "s" in quotes. A value of another kind
  // gives a marker that no expected text matches.
  std::string string_text(Value v) {
    char* out = nullptr;
    if (!is_string(heap, v) || get_string_utf8(heap, v, 0, -1, &out, nullptr) != 0) return "(not a string)";
    std::string s = out;
    free(out);
    return s;
  }
  // The message an outcome raised, or "" when it raised nothing.
  std::string raised(const NativeCall& o) {
    // An empty error slot has payload 0. A raised error is an array whose element 0 is the
    // message, which is why the message is read with get_array_element.
    if (o.error.payload == 0) return "";
    Value message{};
    if (get_array_element(heap, o.error, 0, &message) != 0) return "(not an error value)";
    return string_text(message);
  }
  // A failed read is recorded as a test failure and yields a zeroed value, so the test goes on.
  Value at(Value array, int32_t i) {
    Value out{};
    EXPECT_EQ(get_array_element(heap, array, i, &out), 0);
    return out;
  }
  Value list(std::initializer_list<Value> items) { return make_list(heap, items); }
  Value str(const char* s) { return create_string(heap, s, -1); }
  // The length 3 is passed explicitly because the text has a zero byte in the middle. Natives that
  // need null-terminated text refuse this string.
  Value nul_string() { return create_string(heap, "a\0b", 3); }
  // Wraps from the inside out: 0 levels give the plain 1, 2 levels give [[1]]. The tests use 49
  // and 50 levels to sit on both sides of the deep clone's limit.
  Value nested(int32_t levels) {
    Value v = make_int(1);
    for (int32_t i = 0; i < levels; i++) v = list({v});
    return v;
  }
  // Runs `name` with `args` and returns the outcome together with what it wrote on stderr.
  std::pair<NativeCall, std::string> printed(const char* name, std::vector<Value> args) {
    ::testing::internal::CaptureStderr();
    // The call has to run between the start of the capture and the fetch of its text. GoogleTest
    // allows one stderr capture at a time, so printed() must not be nested.
    NativeCall o = call(name, std::move(args));
    return {o, ::testing::internal::GetCapturedStderr()};
  }
};

TEST_F(DiagnosticsTest, LogAndDumpPrintStringsRawAndValuesAsText) {
  struct Case {
    const char* native;
    // Built by a function that takes the fixture, so that the table can describe values which live
    // in the test's heap.
    std::function<Value(DiagnosticsTest*)> value;
    const char* output;
  };
  const Case cases[] = {
      {"log#1", [](DiagnosticsTest* t) { return t->str("abc"); }, "abc\n"},
      {"log#1", [](DiagnosticsTest* t) { return t->list({t->str("abc")}); }, "[\"abc\"]\n"},
      {"log#1", [](DiagnosticsTest*) { return make_float(1.5f); }, "1.5\n"},
      {"log#1", [](DiagnosticsTest* t) { return t->str(""); }, "\n"},
      {"dump#1", [](DiagnosticsTest*) { return make_int(-7); }, "-7\n"},
      {"dump#1", [](DiagnosticsTest* t) { return t->str("abc"); }, "\"abc\"\n"},
      {"dump#1",
       [](DiagnosticsTest* t) {
         // Each nesting level indents by two spaces, so the inner 2 stands four spaces in. The
         // newline after the last bracket is added by "log#1": a replaced log receives the dump
         // text without it.
         return t->list({make_int(1), t->list({make_int(2)})});
       },
       "[\n  1,\n  [\n    2\n  ]\n]\n"},
      {"dump#1", [](DiagnosticsTest*) { return make_int(0); }, "0\n"},
      {"dump#1", [](DiagnosticsTest* t) { return create_hash(t->heap); }, "{}\n"},
  };
  for (const Case& c : cases) {
    // The value is built before printed() starts capturing, so only the output of the native
    // itself is compared.
    auto [outcome, output] = printed(c.native, {c.value(this)});
    EXPECT_EQ(output, c.output) << c.native;
    EXPECT_EQ(outcome.result, make_int(0));
    EXPECT_EQ(raised(outcome), "");
  }
}

TEST_F(DiagnosticsTest, TextFormsAreNewStrings) {
  struct Case {
    const char* native;
    std::function<std::vector<Value>(DiagnosticsTest*)> args;
    const char* result;
  };
  // One list with an int and a string, used with different flags so that only the layout differs
  // between the expected texts.
  auto pair = [](DiagnosticsTest* t) { return t->list({make_int(1), t->str("x")}); };
  const Case cases[] = {
      {"to_string#1", [](DiagnosticsTest*) { return std::vector<Value>{make_float(1.5f)}; }, "1.5"},
      {"to_string#1", [](DiagnosticsTest* t) { return std::vector<Value>{t->str("s")}; }, "\"s\""},
      {"to_string#1", [&](DiagnosticsTest* t) { return std::vector<Value>{pair(t)}; }, "[1, \"x\"]"},
      {"to_string#2",
       [&](DiagnosticsTest* t) {
         return std::vector<Value>{pair(t), make_int(0)};
       },
       "[1, \"x\"]"},
      {"to_string#2",
       [&](DiagnosticsTest* t) {
         // A flag other than 0 or 1 also selects the layout with one element per line. Here the
         // returned string itself ends in a newline, unlike the text "dump#1" hands to the log.
         return std::vector<Value>{pair(t), make_int(2)};
       },
       "[\n  1,\n  \"x\"\n]\n"},
      // The flag's payload decides: +0.0 is payload 0, -0.0 is not.
      {"to_string#2",
       [&](DiagnosticsTest* t) {
         return std::vector<Value>{pair(t), make_float(0.0f)};
       },
       "[1, \"x\"]"},
      {"to_string#2",
       [&](DiagnosticsTest* t) {
         // The sign bit alone makes the payload non-zero, although -0.0f compares equal to 0.0f as
         // a number. The flag is therefore not tested by its numeric value.
         return std::vector<Value>{pair(t), make_float(-0.0f)};
       },
       "[\n  1,\n  \"x\"\n]\n"},
      {"to_string#2",
       [](DiagnosticsTest*) {
         // The closing newline belongs to the layout and not to lists, so a single int gets it
         // too.
         return std::vector<Value>{make_int(5), make_int(1)};
       },
       "5\n"},
  };
  for (const Case& c : cases) {
    NativeCall o = call(c.native, c.args(this));
    EXPECT_EQ(raised(o), "");
    EXPECT_EQ(string_text(o.result), c.result) << c.native;
  }
}

// A failing native must do three things together: raise the message, return 0 and print nothing,
// not even the part of the text before the bad string.
TEST_F(DiagnosticsTest, FailuresRaiseTheirCodesMessage) {
  // A handle wraps a host pointer, which a clone cannot copy. Its callback is empty because the
  // pointee is a global that the heap does not own.
  Value simple = create_handle(heap, 3, &captured, [](void*) {});
  struct Case {
    const char* native;
    std::function<std::vector<Value>(DiagnosticsTest*)> args;
    const char* message;
  };
  // The string with the inner zero byte is refused both on its own and inside a list. The
  // reference 200 names no object in this heap, and cloning it raises the same message as cloning
  // a handle.
  const Case cases[] = {
      {"log#1", [](DiagnosticsTest* t) { return std::vector<Value>{t->nul_string()}; },
       "invalid null-terminated string"},
      {"log#1", [](DiagnosticsTest* t) { return std::vector<Value>{t->list({t->nul_string()})}; },
       "invalid null-terminated string"},
      {"dump#1", [](DiagnosticsTest* t) { return std::vector<Value>{t->nul_string()}; },
       "invalid null-terminated string"},
      {"to_string#1", [](DiagnosticsTest* t) { return std::vector<Value>{t->nul_string()}; },
       "invalid null-terminated string"},
      {"to_string#2",
       [](DiagnosticsTest* t) {
         return std::vector<Value>{t->nul_string(), make_int(1)};
       },
       "invalid null-terminated string"},
      {"perf_log#1", [](DiagnosticsTest* t) { return std::vector<Value>{t->nul_string()}; },
       "invalid null-terminated string"},
      {"clone#1", [&](DiagnosticsTest*) { return std::vector<Value>{simple}; }, "unserializable reference occurred"},
      {"clone_deep#1", [&](DiagnosticsTest* t) { return std::vector<Value>{t->list({simple})}; },
       "unserializable reference occurred"},
      {"clone#1", [](DiagnosticsTest*) { return std::vector<Value>{make_ref(200)}; },
       "unserializable reference occurred"},
      {"clone_deep#1", [](DiagnosticsTest* t) { return std::vector<Value>{t->nested(50)}; },
       "recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    auto [outcome, output] = printed(c.native, c.args(this));
    EXPECT_EQ(raised(outcome), c.message) << c.native;
    EXPECT_EQ(outcome.result, make_int(0));
    EXPECT_EQ(output, "") << c.native;
  }
  // The nesting limit binds the deep clone only.
  EXPECT_EQ(raised(call("clone#1", {nested(50)})), "");
  // With the 50 levels in the table above, this fixes the limit from both sides: 49 lists around
  // an int are the deepest value accepted.
  EXPECT_EQ(raised(call("clone_deep#1", {nested(49)})), "");
}

TEST_F(DiagnosticsTest, ClonesInTheSameHeap) {
  Value inner = list({make_int(1)});
  // The same list twice, so that the test can tell whether a deep clone keeps shared references
  // shared.
  Value outer = list({inner, inner});
  Value shallow = call("clone#1", {outer}).result;
  Value deep = call("clone_deep#1", {outer}).result;
  EXPECT_NE(shallow, outer);
  // Comparing references checks identity: the shallow clone still points at the original inner
  // list, whereas the deep clone must not.
  EXPECT_EQ(at(shallow, 0), inner);
  EXPECT_NE(at(deep, 0), inner);
  // The inner list is copied once and both elements refer to that copy. Two separate copies would
  // print the same text, so only this comparison notices them.
  EXPECT_EQ(at(deep, 0), at(deep, 1));
  EXPECT_EQ(text(deep), "[[1], [1]]");
  Value constant = str("text");
  // Marks the string as static by hand, as a constant would be. The clone must not inherit the
  // write protection, otherwise the write to the copy below would fail.
  heap->slots[constant.payload].bits |= STATIC_BIT;
  Value copy = call("clone#1", {constant}).result;
  // Replacing the first code point turns text into next in the copy, while the constant keeps its
  // content.
  EXPECT_EQ(set_array_element(heap, copy, 0, make_int('n')), 0);
  EXPECT_EQ(string_text(copy), "next");
  EXPECT_EQ(string_text(constant), "text");
  EXPECT_EQ(call("clone_deep#1", {make_float(2.5f)}).result, make_float(2.5f));
}

TEST_F(DiagnosticsTest, AReplacedLogReceivesDumpAndPerfLog) {
  // Registering an existing name replaces its function and user data. The 77 must reach the
  // replacement even though the call goes through "dump#1".
  ASSERT_NE(register_native(heap, "log#1", capturing_log, 77), nullptr);
  NativeCall dumped = call("dump#1", {list({make_int(1)})});
  EXPECT_EQ(dumped.result, make_int(99));
  EXPECT_EQ(captured.user_data, 77u);
  NativeCall logged = call("perf_log#1", {str("step")});
  EXPECT_EQ(logged.result, make_int(99));
  // Stops the test here if a line is missing, because the next checks index into the list.
  ASSERT_EQ(captured.lines.size(), 2u);
  EXPECT_EQ(captured.lines[0], "[\n  1\n]");
  EXPECT_EQ(captured.lines[1], "step [0.000 ms]");  // the first report of a heap that was never reset
  // The same error slot is passed on.
  const NativeFunction* dump = find_native(heap, "dump#1");
  Value error = make_int(0);
  Value value = make_int(3);
  // Calls the native directly, because the address of the error slot has to be known to the test
  // in order to compare it.
  dump->callback(heap, &error, 1, &value, dump->user_data);
  EXPECT_EQ(captured.error_slot, &error);
}

TEST_F(DiagnosticsTest, PerfLogReportsSinceTheLastReportAndSinceTheReset) {
  ASSERT_NE(register_native(heap, "log#1", capturing_log, 0), nullptr);
  const std::string number = "([0-9]+\\.[0-9]{3}) ms";
  // The two patterns exclude each other: a first report has one time in the brackets, later ones
  // have two separated by a comma.
  const std::regex one("^(.*) \\[" + number + "\\]$");
  const std::regex two("^(.*) \\[" + number + ", " + number + "\\]$");
  EXPECT_EQ(call("perf_reset#0", {}).result, make_int(0));
  // The checks ask for only 2.0 ms after a sleep of 3, which leaves room for coarse timers.
  sleep_milliseconds(3);
  call("perf_log#1", {str("first")});
  sleep_milliseconds(3);
  call("perf_log#1", {make_int(5)});
  call("perf_log#1", {list({str("x")})});
  ASSERT_EQ(captured.lines.size(), 3u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(captured.lines[0], m, one)) << captured.lines[0];
  EXPECT_EQ(m[1], "first");
  double first = std::stod(m[2]);
  EXPECT_GE(first, 2.0);
  ASSERT_TRUE(std::regex_match(captured.lines[1], m, two)) << captured.lines[1];
  EXPECT_EQ(m[1], "5");
  double since_last = std::stod(m[2]), since_reset = std::stod(m[3]);
  EXPECT_GE(since_last, 2.0);
  // The second time must be the sum of the intervals. Three decimals allow a rounding error of
  // 0.0005 in each of the three printed numbers, together 0.0015.
  EXPECT_NEAR(since_reset, first + since_last, 0.0015);
  ASSERT_TRUE(std::regex_match(captured.lines[2], m, two)) << captured.lines[2];
  EXPECT_EQ(m[1], "[\"x\"]");
  EXPECT_GE(std::stod(m[3]), since_reset);
  // A reset starts over with one time; each heap keeps its own times.
  call("perf_reset#0", {});
  call("perf_log#1", {str("again")});
  EXPECT_TRUE(std::regex_match(captured.lines[3], m, one)) << captured.lines[3];
  // This heap is not the fixture's, so its natives are registered, called and destroyed by hand.
  // Its zero time shows that the reset and the reports of the first heap did not reach it.
  Heap* second = create_heap();
  ASSERT_TRUE(register_builtin_natives(second));
  ASSERT_NE(register_native(second, "log#1", capturing_log, 0), nullptr);
  Value label = create_string(second, "other", -1);
  const NativeFunction* perf_log = find_native(second, "perf_log#1");
  Value error = make_int(0);
  perf_log->callback(second, &error, 1, &label, 0);
  EXPECT_EQ(captured.lines[4], "other [0.000 ms]");
  destroy_heap(second);
}

TEST_F(DiagnosticsTest, ErrorValuesStartAtTheCallingFunction) {
  char* message = nullptr;
  Script* script = compile_script(heap, "t.zel",
                                  "function make(m) { return error(m); }\n"
                                  "function outer() {\n"
                                  "  return make(5);\n"
                                  "}\n"
                                  "function raise() { return 0, error(\"boom\"); }\n",
                                  &message, nullptr, nullptr);
  ASSERT_NE(script, nullptr) << message;
  Value error = make_int(0);
  Value made = call_function_by_name(heap, script, "outer#0", &error);
  // "error#1" only builds a value. Returned as the first result it raises nothing, and the slot
  // stays 0.
  EXPECT_EQ(error, make_int(0));
  EXPECT_EQ(text(made), "[5, [\"make#1 (t.zel:1)\", \"outer#0 (t.zel:3)\"]]");
  // The second return value goes into the error slot, which is how a script raises an error.
  call_function_by_name(heap, script, "raise#0", &error);
  EXPECT_EQ(text(error), "[\"boom\", [\"raise#0 (t.zel:5)\"]]");
  // Called from the host with nothing on the stack: an empty trace; the message is kept as it is.
  Value any = list({make_int(1)});
  NativeCall o = call("error#1", {any});
  // The message stays the same list by reference and is not turned into text.
  EXPECT_EQ(at(o.result, 0), any);
  EXPECT_EQ(text(o.result), "[[1], []]");
  EXPECT_EQ(raised(o), "");
}

TEST_F(DiagnosticsTest, CollectAndSize) {
  NativeCall size = call("heap_size#0", {});
  EXPECT_GE(value_as_int(size.result), 6344);
  EXPECT_EQ(static_cast<uint64_t>(value_as_int(size.result)), get_heap_size(heap));
  Value garbage = list({make_int(1)});
  // Checks that the slot is in use first, so that finding it free after the collection proves
  // something.
  ASSERT_NE(heap->slots[garbage.payload].length, FREE_SLOT);
  EXPECT_EQ(call("heap_collect#0", {}).result, make_int(0));
  // The collection drops the temporary roots, so the list, which nothing else holds, is freed.
  EXPECT_EQ(heap->temporary_roots.count, 0);
  EXPECT_EQ(heap->slots[garbage.payload].length, FREE_SLOT);
  uint64_t real = heap->size;
  // One more than the largest int32_t. The result must stop at 0x7FFFFFFF and not wrap to a
  // negative number. The real size is put back afterwards because the heap goes on using it.
  heap->size = 0x80000000ull;
  EXPECT_EQ(call("heap_size#0", {}).result, make_int(0x7FFFFFFF));
  heap->size = real;
}

TEST_F(DiagnosticsTest, OutOfMemoryAtEveryAllocationRaisesOrSucceeds) {
  ASSERT_NE(register_native(heap, "log#1", capturing_log, 0), nullptr);
  Value value = list({str("abc"), list({make_int(1), make_float(2.0f)}), create_hash(heap)});
  // Adds a second reference to the inner list, so cloning also meets a shared object. The value
  // now has four elements, which keeps it distinct from an error value of length 2 in the check on
  // "error#1".
  ASSERT_EQ(append_array_element(heap, value, at(value, 1)), 0);
  // The value is reused in all rounds, so it needs a root that outlasts the clearing of the
  // temporary roots at the end of each round.
  ASSERT_EQ(add_external_ref(heap, value), 0);
  const char* natives[] = {"dump#1", "to_string#1", "to_string#2", "perf_log#1", "clone#1", "clone_deep#1", "error#1"};
  for (const char* name : natives) {
    bool succeeded = false;
    // Lets n allocations succeed and fails the one after, with n growing until the native
    // finishes. The bound of 200 ends the loop if that does not happen.
    for (int64_t n = 0; n < 200 && !succeeded; n++) {
      std::vector<Value> args = {value};
      if (std::string(name) == "to_string#2") args.push_back(make_int(1));
      fail_allocation_after(n);
      NativeCall o = call(name, args);
      // Must be switched off before the outcome is examined, because reading the message allocates
      // as well.
      fail_allocation_after(-1);
      bool is_error = std::string(name) == "error#1";
      // Without memory "error#1" degrades to its bare message instead of raising.
      succeeded = o.error.payload == 0 && (!is_error || get_array_length(heap, o.result) == 2);
      if (!succeeded && !is_error) {
        std::string message = raised(o);
        // Payload 1 is accepted for the case where memory did not even suffice for an error value.
        // There is then no message to read.
        EXPECT_TRUE(message == "out of memory" || o.error.payload == 1) << name << " " << n << ": " << message;
      }
      // Drops what the failed attempt left rooted, so that objects do not pile up from round to
      // round.
      clear_temporary_roots(heap);
    }
    EXPECT_TRUE(succeeded) << name;
  }
}

}  // namespace
}  // namespace zel

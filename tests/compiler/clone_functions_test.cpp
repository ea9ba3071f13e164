// Function references cloned between heaps: found again by script and function name in a heap that has
// the script, loaded through the callback when it has not, refused by the refusing loader, kept as
// unresolved references without a callback and resolved by a later clone; the resolved reference runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/compiler/compiler.h"
#include "runtime/heap/heap_internal.h"
#include "runtime/interpreter/interpreter.h"
#include "tests/test_values.h"

namespace zel {
namespace {

const char* const LIB = "function f(x) { return x + 1; }\nfunction g() { return 7; }\n";
// The loader gets no count, so the null entry has to stay last to end the table.
const ScriptSource SOURCES[] = {{"game/lib.zel", LIB}, {nullptr, nullptr}};

struct LoadCount {
  int calls = 0;
};
// The callback pointer given to clone_value arrives here as `count`. It must not be handed on,
// because load_script_from_table expects its own last argument to be the source table.
Script* counting_table_loader(Heap* heap, const char* name, char** error, void* count) {
  static_cast<LoadCount*>(count)->calls++;
  return load_script_from_table(heap, name, error, const_cast<ScriptSource*>(SOURCES));
}

// Two heaps with different contents: `source` holds the library and `target` an unrelated script.
// The tests carry `f` and `g`, which are valid only in `source`, from one to the other.
struct CloneFunctionsTest : ::testing::Test {
  Heap* source = create_heap();
  Heap* target = create_heap();
  Value f{}, g{};
  ~CloneFunctionsTest() override {
    destroy_heap(source);
    destroy_heap(target);
  }
  void SetUp() override {
    Script* lib = compile(source, "game/lib.zel", LIB);
    ASSERT_NE(lib, nullptr);
    // A function is looked up by name and parameter count, so f(x) is "f#1" and g() is "g#0". They
    // are functions 1 and 2 here, the numbers that h and i take in the target.
    f = get_function_reference(source, lib, "f#1");
    g = get_function_reference(source, lib, "g#0");
    ASSERT_TRUE(is_function_ref(f));
    // The target compiles something else first, so that its function numbers differ.
    ASSERT_NE(compile(target, "other.zel", "function h() {}\nfunction i() {}\n"), nullptr);
  }
  Script* compile(Heap* heap, const char* name, const char* text) {
    char* error = nullptr;
    Script* script = compile_script(heap, name, text, &error, nullptr, nullptr);
    // This check does not stop the test, and a failed compile still returns null, so callers have
    // to assert on the result.
    EXPECT_EQ(error, nullptr) << error;
    free(error);
    return script;
  }
  std::string text(Heap* heap, Value v) { return value_text(heap, v); }
  // A failed read is reported and yields the zeroed value, so the caller goes on with a harmless
  // integer-like default rather than an uninitialized one.
  Value at(Heap* heap, Value array, int32_t i) {
    Value out{};
    EXPECT_EQ(get_array_element(heap, array, i, &out), 0);
    return out;
  }
  // Both elements must already belong to `heap`, as they are stored without being cloned.
  Value pair(Heap* heap, Value a, Value b) {
    Value array = create_array(heap, 2);
    EXPECT_EQ(set_array_element(heap, array, 0, a), 0);
    EXPECT_EQ(set_array_element(heap, array, 1, b), 0);
    return array;
  }
  int32_t call_f(Heap* heap, Value reference, int32_t argument) {
    Value error = make_int(0);
    Value result = call_function_reference(heap, reference, 1, &error, argument, 0);
    // The error value starts as integer 0 and must still be 0 after the call, which is how a run
    // without an error looks.
    EXPECT_EQ(error, make_int(0));
    return value_as_int(result);
  }
};

TEST_F(CloneFunctionsTest, WithinOneHeapAReferenceIsItself) {
  Value out{};
  // The refusing loader shows that no script lookup by loading takes place: a resolved reference
  // is returned as it is when both heaps are the same.
  ASSERT_EQ(clone_value(source, source, f, &out, refuse_script_loading, nullptr, nullptr), 0);
  EXPECT_EQ(out, f);
  EXPECT_EQ(clone_value(source, source, f, false), f);
}

TEST_F(CloneFunctionsTest, ALoaderBringsTheScriptAndTheReferenceRuns) {
  LoadCount count;
  Value out{};
  ASSERT_EQ(clone_value(target, source, pair(source, f, f), &out, counting_table_loader, &count, nullptr), 0);
  // The array holds the reference twice, but the first one brings the script into the target and
  // the second finds it there.
  EXPECT_EQ(count.calls, 1);
  Value resolved = at(target, out, 0);
  EXPECT_EQ(at(target, out, 1), resolved);
  ASSERT_TRUE(is_function_ref(resolved));
  EXPECT_NE(resolved, f);  // the heaps number their functions differently
  Script* lib = find_script(target, "game/lib.zel");
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(resolved, get_function_reference(target, lib, "f#1"));
  EXPECT_EQ(text(target, resolved), "<game/lib.zel:f#1>");
  EXPECT_EQ(call_f(target, resolved, 41), 42);
  // Now that the target has the script, no load is needed, not even with the refusing loader.
  ASSERT_EQ(clone_value(target, source, g, &out, refuse_script_loading, nullptr, nullptr), 0);
  EXPECT_EQ(out, get_function_reference(target, lib, "g#0"));
  EXPECT_EQ(count.calls, 1);
}

TEST_F(CloneFunctionsTest, TheRefusingLoaderNamesTheScript) {
  // Starting from 3 shows that a failure overwrites the result with integer 0 instead of leaving
  // it alone.
  Value out = make_int(3);
  char* error = nullptr;
  EXPECT_EQ(clone_value(target, source, f, &out, refuse_script_loading, nullptr, &error), ERROR_SCRIPT_LOAD_IN_RESOLVE);
  EXPECT_EQ(out, make_int(0));
  EXPECT_STREQ(error,
               "tried to load script game/lib.zel during resolving of function references with loading disabled");
  free(error);
  EXPECT_EQ(find_script(target, "game/lib.zel"), nullptr);
}

TEST_F(CloneFunctionsTest, AFailedCompileReportsItsMessageWithoutTheNewline) {
  static const ScriptSource broken[] = {{"game/lib.zel", "function f(x) { return x +; }"}, {nullptr, nullptr}};
  Value out{};
  char* error = nullptr;
  EXPECT_EQ(clone_value(target, source, f, &out, load_script_from_table, const_cast<ScriptSource*>(broken), &error),
            ERROR_SCRIPT_LOAD_IN_RESOLVE);
  ASSERT_NE(error, nullptr);
  std::string message = error;
  free(error);
  // With a start position of 0, rfind can match only at the beginning, so this tests the prefix.
  // The text after it is left open.
  EXPECT_EQ(message.rfind("game/lib.zel(1): ", 0), 0u) << message;
  EXPECT_NE(message.back(), '\n');
}

TEST_F(CloneFunctionsTest, AFunctionMissingFromTheTargetsScriptCannotBeCarried) {
  // The target's script of the same name has only f#2. Since the script is found, the loader is
  // not asked, and the result is the error for a reference that cannot be carried rather than the
  // one for a refused load.
  ASSERT_NE(compile(target, "game/lib.zel", "function f(a, b) { return 0; }\n"), nullptr);
  // The reference fails alike on its own, inside an array and as an unresolved handle; in the
  // array case too the result is plain 0, not a partly filled array.
  for (Value v : {f, pair(source, make_int(1), f), create_unresolved_reference(source, "game/lib.zel", "f#1")}) {
    Value out = make_int(3);
    EXPECT_EQ(clone_value(target, source, v, &out, refuse_script_loading, nullptr, nullptr),
              ERROR_UNSERIALIZABLE_REFERENCE);
    EXPECT_EQ(out, make_int(0));
  }
}

TEST_F(CloneFunctionsTest, WithoutALoaderReferencesStayUnresolvedUntilALaterClone) {
  Value out{};
  // A null loader is not the same as a refusing one: it turns a reference whose script is absent
  // into an unresolved one that keeps both names, and the clone succeeds.
  ASSERT_EQ(clone_value(target, source, pair(source, f, pair(source, f, g)), &out, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(text(target, out),
            "[<game/lib.zel:f#1> [unresolved], [<game/lib.zel:f#1> [unresolved], <game/lib.zel:g#0> [unresolved]]]");
  Value unresolved = at(target, out, 0);
  EXPECT_EQ(at(target, at(target, out, 1), 0), unresolved);  // one reference, one handle
  const char* script_name = nullptr;
  const char* function_name = nullptr;
  ASSERT_TRUE(get_unresolved_reference(target, unresolved, &script_name, &function_name));
  EXPECT_STREQ(script_name, "game/lib.zel");
  EXPECT_STREQ(function_name, "f#1");
  EXPECT_EQ(find_script(target, "game/lib.zel"), nullptr);
  // This form of clone_value takes the heaps the other way round, the heap that owns the value
  // first and the destination second.
  EXPECT_EQ(text(target, clone_value(source, target, f, false)), "<game/lib.zel:f#1> [unresolved]");

  // Through a third heap (a mailbox), still unresolved, then resolved by a clone with a loader.
  Heap* mailbox = create_heap();
  Value carried{};
  ASSERT_EQ(clone_value(mailbox, target, out, &carried, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(text(mailbox, carried), text(target, out));
  Value resolved{};
  // The source has the script, so names alone are enough to get back the very references the test
  // started from, and the refusing loader is not called.
  ASSERT_EQ(clone_value(source, mailbox, carried, &resolved, refuse_script_loading, nullptr, nullptr), 0);
  EXPECT_EQ(at(source, resolved, 0), f);
  EXPECT_EQ(at(source, at(source, resolved, 1), 1), g);
  // In its own heap an unresolved reference resolves as well.
  LoadCount count;
  // Unlike a resolved reference, an unresolved one is not simply returned when both heaps are the
  // same: the loader runs and a callable reference comes out.
  ASSERT_EQ(clone_value(target, target, unresolved, &resolved, counting_table_loader, &count, nullptr), 0);
  EXPECT_EQ(count.calls, 1);
  EXPECT_EQ(call_f(target, resolved, 1), 2);
  destroy_heap(mailbox);
}

}  // namespace
}  // namespace zel

// Calling script functions from native code: results and error slots, every failure string, stacks
// left as they were found, errors raised deep in a run, nested native-to-script calls, and natives
// with more parameters than the loop's argument buffer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/compiler/compiler.h"
#include "runtime/interpreter/interpreter_internal.h"
#include "tests/test_values.h"

namespace zel {
namespace {

// Compiles small scripts on a new heap for each test, calls their functions by name or by
// reference, and compares results and errors in printed form. Tests that use natives register them
// before compile, which stores the script that calls by name then use. The error slot passed to a
// call receives a raised error or a second return value, so its text is "0" after a plain success.
// Several tests end by checking that the value stack is empty and no handler remains, because a
// failed run must unwind as fully as a successful one.
struct CallTest : ::testing::Test {
  Heap* heap = create_heap();
  Script* script = nullptr;
  ~CallTest() override { destroy_heap(heap); }

  void compile(const char* source) {
    // The pointer starts as null so that the assertion message and the free are both well defined
    // when no error text was set.
    char* error = nullptr;
    script = compile_script(heap, "t.zel", source, &error, nullptr, nullptr);
    ASSERT_NE(script, nullptr) << (error ? error : "");
    free(error);
  }
  // Printed form lets one string comparison cover nested arrays. Strings print inside quotes, so
  // the integer 0 and a string "0" stay distinct.
  std::string text(Value v) { return value_text(heap, v); }
  // The value stack occupies a fixed slot of the heap's own table, and that slot's length is the
  // current height.
  int32_t stack_height() { return heap->slots[VALUE_STACK_INDEX].length; }
};

TEST_F(CallTest, ResultsAndErrorSlots) {
  compile(
      "function add(a, b) { return a + b; }\n"
      "function both(a) { return a, 7; }\n"
      "function fails(a) { return [a][a]; }\n"
      "function nothing() {}\n");
  // Starting from 5 instead of 0 makes the check below prove that a successful call clears the
  // slot.
  Value error = make_int(5);
  // Variadic arguments are pairs of payload and flag, with flag 0 for an integer: 2, 0, 40, 0
  // passes 2 and 40, giving 42.
  Value result = call_function_by_name(heap, script, "add#2", &error, 2, 0, 40, 0);
  EXPECT_EQ(text(result), "42");
  EXPECT_EQ(text(error), "0");
  Value args[] = {make_int(3)};
  result = call_function_by_name_array(heap, script, "both#1", &error, args);
  EXPECT_EQ(text(result), "3");
  // The second value of "return a, 7" arrives in the error slot, the same place a raised error
  // uses.
  EXPECT_EQ(text(error), "7");
  result = call_function_by_name_array(heap, script, "fails#1", &error, args);
  EXPECT_EQ(text(result), "0");
  EXPECT_EQ(text(error), "[\"array out of bounds access\", [\"fails#1 (t.zel:3)\"]]");
  EXPECT_EQ(text(call_function_by_name_array(heap, script, "nothing#0", &error, nullptr)), "0");
  EXPECT_EQ(stack_height(), 0);
  EXPECT_EQ(heap->handler_count, 0);
}

TEST_F(CallTest, FailureStrings) {
  compile("function one(a) { return a; }");
  Value error;
  // The six calls run in order while the array is being initialised and share one error slot, so
  // the table can only vouch for the results. With one function compiled, number 1 is valid, and 0
  // and 2 lie on either side of it.
  struct {
    Value result;
    const char* message;
  } cases[] = {
      {call_function_by_name(heap, nullptr, "one#1", &error, 1, 0), "\"script not provided\""},
      {call_function_by_name(heap, script, "two#2", &error), "\"function two#2 not found\""},
      {call_function_reference(heap, make_int(1), 0, &error), "\"invalid function reference\""},
      {call_function_reference(heap, make_function_ref(0), 0, &error), "\"invalid function reference\""},
      {call_function_reference(heap, make_function_ref(2), 0, &error), "\"invalid function reference\""},
      {call_function_reference(heap, make_function_ref(1), 2, &error, 1, 0, 2, 0),
       "\"improper number of function parameters\""},
  };
  for (auto& c : cases) {
    // Each failure is checked right after its call, before the next one empties the root list.
    EXPECT_EQ(text(c.result), "0");
  }
  Value last;
  call_function_reference(heap, make_function_ref(1), 2, &last, 1, 0, 2, 0);
  EXPECT_EQ(text(last), cases[5].message);
  call_function_by_name(heap, nullptr, "one#1", &last, 1, 0);
  EXPECT_EQ(text(last), cases[0].message);
  call_function_by_name(heap, script, "two#2", &last);
  EXPECT_EQ(text(last), cases[1].message);
  // A good call after all these failures shows that none of them left the heap unable to run
  // scripts.
  Value ok = call_function_reference(heap, get_function_reference(heap, script, "one#1"), 1, &last, 9, 0);
  EXPECT_EQ(text(ok), "9");
  EXPECT_EQ(stack_height(), 0);
}

TEST_F(CallTest, StackOverflowLeavesTheStacksAsTheyWere) {
  compile("function deep(n) { return deep(n + 1); }");
  Value error;
  Value result = call_function_by_name(heap, script, "deep#1", &error, 0, 0);
  EXPECT_EQ(text(result), "0");
  // This error is a bare string, without the message and trace pair that an out of bounds access
  // gives.
  EXPECT_EQ(text(error), "\"stack overflow\"");
  EXPECT_EQ(stack_height(), 0);
  EXPECT_EQ(heap->handler_count, 0);
  // The stack grows during the recursion, and its capacity must stop at the limit even when the
  // run fails there.
  EXPECT_LE(heap->slots[VALUE_STACK_INDEX].capacity, MAX_STACK_CAPACITY);
}

// A native that calls the script function given as its argument and returns what it returned, or
// raises the inner error as its own.
Value call_back(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  Value inner_error;
  Value result = call_function_reference(heap, params[0], 1, &inner_error, 10, 0);
  // A zero payload means that no error was raised. Writing to the native's own error slot is how
  // it raises one.
  if (inner_error.payload != 0) *error = inner_error;
  return result;
}

TEST_F(CallTest, NestedRunsDeliverInnerErrorsToTheInnerCaller) {
  register_native(heap, "call_back#1", call_back);
  compile(
      "function good(x) { return x + 1; }\n"
      "function bad(x) { return x / 0; }\n"
      "function outer() {\n"
      "  var a = call_back(good#1);\n"
      "  var (b, e) = call_back(bad#1);\n"
      "  return [a, b, e[0], e[1]];\n"
      "}\n");
  Value error;
  Value result = call_function_by_name(heap, script, "outer#0", &error);
  // The script takes the inner error into e through its two-variable assignment, so nothing is
  // left to reach the native caller.
  EXPECT_EQ(text(error), "0");
  EXPECT_EQ(text(result),
            "[11, 0, \"division by zero\", [\"bad#1 (t.zel:2)\", \"call_back#1\", \"outer#0 (t.zel:5)\"]]");
  EXPECT_EQ(stack_height(), 0);
  EXPECT_EQ(heap->handler_count, 0);
}

Value collect_now(Heap* heap, Value*, int32_t, const Value*, uintptr_t) {
  collect_garbage(heap);
  return make_int(0);
}

// The loop keeps stack flags apart from the stack's bitmap; whatever looks at the stack from outside
// must see them as they are: the collector through a native, and the next run after a native call
// that wrote over slots holding references.
TEST_F(CallTest, StackFlagsAreCurrentOutsideTheLoop) {
  register_native(heap, "collect_now#0", collect_now);
  register_native(heap, "call_back#1", call_back);
  compile(
      "function kinds(x) { var a = [x], b = [a], c = 2; return [is_array(x), is_array(a), is_array(c)]; }\n"
      "function f() {\n"
      "  var a = 0, b = 1.5, c = \"s\";\n"
      "  a = [1, 2]; b = 3; c = 4;\n"
      "  collect_now();\n"
      "  var first = call_back(kinds#1), second = call_back(kinds#1);\n"
      "  return [a[1], b, c, first, second];\n"
      "}\n"
      "// Every level holds an array in a slot that held an integer: the flags span many bitmap words.\n"
      "function deep(n) {\n"
      "  var a = n, b = 0;\n"
      "  a = [n]; b = {n: n};\n"
      "  if (n == 0) { collect_now(); } else { deep(n - 1); }\n"
      "  return a[0] == n && b{n} == n;\n"
      "}\n");
  Value error;
  Value result = call_function_by_name(heap, script, "f#0", &error);
  EXPECT_EQ(text(error), "0");
  // The slots of b and c held a float and a string before their integers, while a went from
  // integer to array. In kinds, x is the integer 10, so the three tests give 0, 1, 0; the second
  // call repeats them on reused slots.
  EXPECT_EQ(text(result), "[2, 3, 4, [0, 1, 0], [0, 1, 0]]");
  // The collection happens at the deepest level, while the callers' arrays and hashes are still
  // live. The value checked is that of the outermost level, since inner results are discarded.
  for (int32_t depth : {0, 7, 8, 9, 31, 32, 33, 150}) {
    result = call_function_by_name(heap, script, "deep#1", &error, depth, 0);
    EXPECT_EQ(text(error), "0") << depth;
    EXPECT_EQ(text(result), "1") << depth;
  }
  EXPECT_EQ(stack_height(), 0);
}

Value sum_all(Heap*, Value*, int32_t count, const Value* params, uintptr_t) {
  int32_t sum = 0;
  // Folding in base 3 makes the sum depend on order: 1, 2, 3 gives (1 * 3 + 2) * 3 + 3 = 18.
  for (int32_t i = 0; i < count; i++) sum = sum * 3 + value_as_int(params[i]);
  return make_int(sum);
}

TEST_F(CallTest, NativesWithManyParametersGetThemAllInOrder) {
  register_native(heap, "sum_all#17", sum_all);
  register_native(heap, "sum_all#3", sum_all);
  compile(
      "function many() { return sum_all(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2); }\n"
      "function few() { return sum_all(1, 2, 3); }\n");
  Value error;
  // The leading 1 is multiplied by 3 sixteen times, giving 43046721, and the final 2 is added. A
  // lost or shifted argument changes the number.
  EXPECT_EQ(text(call_function_by_name(heap, script, "many#0", &error)), std::to_string(43046721 + 2));
  EXPECT_EQ(text(call_function_by_name(heap, script, "few#0", &error)), "18");
}

TEST_F(CallTest, SwitchTargets) {
  compile(
      "function pick(v) { switch (v) { case 2: return 1; case 4 .. 6: return 2; case 9: return 3; }"
      " return 0; }");
  // The range 4 .. 6 includes both ends, so 3 and 7 must miss it, as must values outside the span
  // of the cases.
  struct {
    int32_t value, expected;
  } cases[] = {{1, 0}, {2, 1}, {3, 0}, {4, 2}, {5, 2}, {6, 2}, {7, 0}, {9, 3}, {10, 0}, {-5, 0}};
  for (auto c : cases) {
    Value error;
    Value v = call_function_by_name(heap, script, "pick#1", &error, c.value, 0);
    EXPECT_EQ(value_as_int(v), c.expected) << c.value;
  }
}

TEST_F(CallTest, ValueEqualityAndIdentity) {
  compile(
      "function f() {\n"
      "  var nan = {0.0 / 0.0}, a = [1, [2]], b = [1, [2]];\n"
      "  return [nan == nan, {nan == nan}, a == b, a === b, a === a, 1 == 1.0, 0.0 == -0.0, {0.0 == -0.0}];\n"
      "}\n");
  Value error;
  // Plain == finds NaN equal to itself, compares arrays by content and keeps 1 apart from 1.0.
  // Inside braces NaN differs from itself, and === on arrays asks for the same object.
  EXPECT_EQ(text(call_function_by_name(heap, script, "f#0", &error)), "[1, 0, 1, 0, 1, 0, 1, 1]");
}

}  // namespace
}  // namespace zel

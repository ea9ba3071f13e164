// The fused handlers of the threaded form against the opcodes' own handlers: every fused sequence
// is made by the translation of a small script, and each of its edge cases (overflow, division by
// zero, values of the wrong type, missing keys, both ways of each branch, a full value stack) gives
// the same result, error and stack trace with and without fusing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "runtime/compiler/compiler.h"
#include "runtime/interpreter/interpreter_internal.h"
#include "runtime/interpreter/threaded.h"
#include "tests/test_values.h"

namespace zel {
namespace {

struct Operator {
  const char* name;
  const char* pattern;  // with A and B for the operands
};

const Operator INT_OPERATORS[] = {
    {"add", "A + B"},           {"sub", "A - B"},
    {"mul", "A * B"},           {"div", "A / B"},
    {"rem", "A % B"},           {"shl", "A << B"},
    {"shr", "A >> B"},          {"ushr", "A >>> B"},
    {"and", "A & B"},           {"or", "A | B"},
    {"xor", "A ^ B"},           {"lt", "A < B"},
    {"le", "A <= B"},           {"gt", "A > B"},
    {"ge", "A >= B"},           {"eq", "A === B"},
    {"ne", "A !== B"},          {"add_mod", "add32(A, B)"},
    {"sub_mod", "sub32(A, B)"}, {"mul_mod", "mul32(A, B)"},
};
const Operator COMPARES[] = {{"lt", "A < B"},  {"le", "A <= B"},  {"gt", "A > B"},
                             {"ge", "A >= B"}, {"eq", "A === B"}, {"ne", "A !== B"}};
const Operator FLOAT_OPERATORS[] = {{"fadd", "{A + B}"}, {"fsub", "{A - B}"}, {"fmul", "{A * B}"}, {"fdiv", "{A / B}"}};

std::string substitute(const char* pattern, const std::string& a, const std::string& b) {
  std::string out;
  for (const char* p = pattern; *p; p++) out += *p == 'A' ? a : *p == 'B' ? b : std::string(1, *p);
  return out;
}

// The constants of the const forms: one of each encoding (small, 8, 16 and 32 bits, negative).
const char* const CONSTANTS[] = {"0", "1", "31", "-1", "200", "-200", "40000", "-40000", "2147483647", "-2147483648"};
// References as operands would make results depend on object numbers: the element and hash cases
// below give the operators values of the wrong type.
const char* const INT_ARGUMENTS[] = {"0", "1", "-1", "5", "31", "32", "-7", "40000", "2147483647", "-2147483648"};

struct Call {
  std::string function;
  std::vector<std::string> arguments;
};

// The script: for each operator a function per fused form, and the calls that run them. Each call
// is a function of its own (c0, c1, ...) that passes its arguments to the function under test.
struct Program {
  std::string source;
  std::vector<Call> calls;
  int32_t next = 0;

  std::string callers() const {
    std::string text;
    for (size_t i = 0; i < calls.size(); i++) {
      std::string arguments;
      for (const std::string& a : calls[i].arguments) arguments += (arguments.empty() ? "" : ", ") + a;
      text += "function c" + std::to_string(i) + "() { return " + calls[i].function + "(" + arguments + "); }\n";
    }
    return text;
  }

  std::string add(const std::string& parameters, const std::string& body) {
    std::string name = "f" + std::to_string(next++);
    source += "function " + name + "(" + parameters + ") { " + body + " }\n";
    return name;
  }
  void call_with_pairs(const std::string& name, const char* const* values, size_t count) {
    for (size_t i = 0; i < count; i++)
      for (size_t j = 0; j < count; j++) calls.push_back({name, {values[i], values[j]}});
  }
  void call_with_each(const std::string& name, const char* const* values, size_t count) {
    for (size_t i = 0; i < count; i++) calls.push_back({name, {values[i]}});
  }
};

Program make_program() {
  Program p;
  size_t n = std::size(INT_ARGUMENTS);
  for (const Operator& op : INT_OPERATORS) {
    // load L; op (the left operand computed, so that it is on the stack)
    p.call_with_pairs(p.add("a, b", "return " + substitute(op.pattern, "(a | 0)", "b") + ";"), INT_ARGUMENTS, n);
    // load L; load M; op, also with both loads of one slot
    p.call_with_pairs(p.add("a, b", "return " + substitute(op.pattern, "a", "b") + ";"), INT_ARGUMENTS, n);
    p.call_with_each(p.add("a", "return " + substitute(op.pattern, "a", "a") + ";"), INT_ARGUMENTS, n);
    // load L; load M; load N; op
    p.call_with_pairs(p.add("a, b", "var x = 3; return x + (" + substitute(op.pattern, "a", "b") + ");"), INT_ARGUMENTS,
                      n);
    // op; store S
    p.call_with_pairs(p.add("a, b", "var c = 0; c = " + substitute(op.pattern, "(a | 0)", "(b | 0)") + "; return c;"),
                      INT_ARGUMENTS, n);
    // const K; op and const K; op; store S
    for (const char* k : CONSTANTS) {
      p.call_with_each(p.add("a", "return " + substitute(op.pattern, "(a | 0)", k) + ";"), INT_ARGUMENTS, n);
      p.call_with_each(p.add("a", "var c = 0; c = " + substitute(op.pattern, "(a | 0)", k) + "; return c;"),
                       INT_ARGUMENTS, n);
    }
  }
  for (const Operator& op : COMPARES) {
    auto with = [&](const std::string& a, const std::string& b) {
      return "if (" + substitute(op.pattern, a, b) + ") { return 1; } return 2;";
    };
    p.call_with_pairs(p.add("a, b", with("(a | 0)", "(b | 0)")), INT_ARGUMENTS, n);  // cmp; branch
    p.call_with_pairs(p.add("a, b", with("(a | 0)", "b")), INT_ARGUMENTS, n);        // load; cmp; branch
    p.call_with_pairs(p.add("a, b", with("a", "b")), INT_ARGUMENTS, n);              // load; load; cmp
    p.call_with_pairs(p.add("a, b", with("b", "b")), INT_ARGUMENTS, n);              // the same slot twice
    // the step and test of a counting loop, run up to 7 times
    p.call_with_each(p.add("a", "var c = 0; for (var i = a; " + substitute(op.pattern, "i", "5") +
                                    "; i++) { c++; if (c > 6) { return c + 100; } } return c;"),
                     INT_ARGUMENTS, n);
    for (const char* k : CONSTANTS) {
      p.call_with_each(p.add("a", with("(a | 0)", k)), INT_ARGUMENTS, n);  // const; cmp; branch
      p.call_with_each(p.add("a", with("a", k)), INT_ARGUMENTS, n);        // load; const; cmp; branch
    }
  }
  const char* const floats[] = {"0.0", "1.5", "-2.0", "1e30", "1e-30", "0"};
  for (const Operator& op : FLOAT_OPERATORS) {
    p.call_with_pairs(p.add("a, b", "return " + substitute(op.pattern, "{a + 0.0}", "b") + ";"), floats,
                      std::size(floats));
    p.call_with_pairs(p.add("a, b", "return " + substitute(op.pattern, "a", "b") + ";"), floats, std::size(floats));
    p.call_with_pairs(p.add("a, b", "var x = 0.5; return {x + " + substitute(op.pattern, "a", "b") + "};"), floats,
                      std::size(floats));
    p.call_with_pairs(
        p.add("a, b", "var c = 0.0; c = " + substitute(op.pattern, "{a + 0.0}", "{b + 0.0}") + "; return c;"), floats,
        std::size(floats));
    p.call_with_each(p.add("a", "return " + substitute(op.pattern, "{a + 0.0}", "0.25") + ";"), floats,
                     std::size(floats));
    p.call_with_each(p.add("a", "return " + substitute(op.pattern, "{a + 0.0}", "1e-38") + ";"), floats,
                     std::size(floats));
  }
  // Elements: the index in a local or a constant, in range and not, of arrays, hashes and others.
  const char* const containers[] = {"[10, 20, 30]", "[]", "\"abc\"", "{1: 2}", "7"};
  const char* const indexes[] = {"0", "2", "3", "-1", "\"x\""};
  // The array made on the stack by [a][0], or loaded.
  for (const char* body : {"return [a][0][i];", "return a[i];"}) {
    std::string get = p.add("a, i", body);
    for (const char* a : containers)
      for (const char* i : indexes) p.calls.push_back({get, {a, i}});
  }
  for (const char* k : {"0", "2", "3", "-1", "40000"})
    p.call_with_each(p.add("a", std::string("return (a)[") + k + "];"), containers, std::size(containers));
  const char* const hashes[] = {"{1: 10, 3: 30, \"k\": 40, 1.5: 50, -40000: 60}", "{}", "[1, 2]", "7"};
  const char* const keys[] = {"1", "3", "2", "\"k\"", "1.5", "-40000", "[1]"};
  for (const char* body : {"return [h][0]{k};", "return h{k};"}) {
    std::string lookup = p.add("h, k", body);
    for (const char* h : hashes)
      for (const char* k : keys) p.calls.push_back({lookup, {h, k}});
  }
  for (const char* k : {"1", "3", "2", "-40000"})
    p.call_with_each(p.add("h", std::string("return (h){") + k + "};"), hashes, std::size(hashes));
  // inc; loop_i8 past the largest integer, and a plain counting loop.
  std::string count = p.add("a, b", "var c = 0; for (var i = a; i <= b; i++) { c++; } return c;");
  for (const char* from : {"2147483640", "2147483646", "2147483647"}) p.calls.push_back({count, {from, "2147483647"}});
  p.calls.push_back({count, {"-3", "4"}});
  std::string down = p.add("a, b", "var c = 0; for (var i = a; i >= b; i--) { c++; } return c;");
  for (const char* from : {"-2147483640", "-2147483647", "-2147483648"})
    p.calls.push_back({down, {from, "-2147483648"}});
  p.calls.push_back({down, {"4", "-3"}});
  // Recursion to the value stack's limit, with frames of each size up to 8 slots more, so that the
  // limit falls on each instruction of the fused sequences in turn.
  for (const char* shape : {"return F(n + 1) + n;", "var t = n; if (t < 1000000) { return F(t + 1) + t; } return 0;",
                            "var t = n; var u = t; if (t <= u) { return F(u + 1) * 0 + (t ^ u); } return 0;",
                            "var a = [n]; var h = {1: n}; return F(a[0] + 1) + a[0] + h{1} + {0.5 * 2.0} * 0;"}) {
    for (int32_t padding = 0; padding < 8; padding++) {
      std::string name = "f" + std::to_string(p.next);
      std::string body;
      for (int32_t i = 0; i < padding; i++) body += "var p" + std::to_string(i) + " = 0; ";
      body += shape;
      for (size_t at; (at = body.find('F')) != std::string::npos;) body.replace(at, 1, name);
      p.calls.push_back({p.add("n", body), {"0"}});
    }
  }
  return p;
}

struct ThreadedTest : ::testing::Test {
  Heap* heap = create_heap();
  Script* script = nullptr;
  ~ThreadedTest() override { destroy_heap(heap); }

  void compile(const std::string& source) {
    char* error = nullptr;
    script = compile_script(heap, "t.zel", source.c_str(), &error, nullptr, nullptr);
    ASSERT_NE(script, nullptr) << (error ? error : "");
    free(error);
  }
  std::string run(size_t call) {
    Value error;
    std::string name = "c" + std::to_string(call) + "#0";
    Value result = call_function_by_name_array(heap, script, name.c_str(), &error, nullptr);
    return value_text(heap, result) + " / " + value_text(heap, error);
  }
};

TEST_F(ThreadedTest, FusedSequencesActAsTheirInstructions) {
  Program program = make_program();
  compile(program.source + program.callers());
  std::set<uint16_t> tags;
  for (int32_t at = 0; at < heap->threaded_length; at++) tags.insert(heap->threaded[at].tag);
  for (uint16_t tag = FUSED_FIRST + 1; tag < FUSED_END; tag++)
    EXPECT_TRUE(tags.count(tag)) << "no sequence fused to tag " << tag;

  std::vector<std::string> fused, plain;
  for (size_t i = 0; i < program.calls.size(); i++) fused.push_back(run(i));
  ASSERT_TRUE(translate_code(heap, 1, false));
  for (int32_t at = 0; at < heap->threaded_length; at++) ASSERT_LE(heap->threaded[at].tag, 255);
  for (size_t i = 0; i < program.calls.size(); i++) plain.push_back(run(i));
  std::set<std::string> distinct;
  for (size_t i = 0; i < program.calls.size(); i++) {
    const Call& call = program.calls[i];
    std::string arguments;
    for (const std::string& a : call.arguments) arguments += a + " ";
    EXPECT_EQ(fused[i], plain[i]) << call.function << " " << arguments;
    distinct.insert(fused[i]);
  }
  // The cases reach the errors as well as the results.
  for (const char* message : {"integer overflow", "division by zero", "invalid array access",
                              "array out of bounds access", "invalid hash access", "stack overflow"}) {
    bool seen = false;
    for (const std::string& outcome : distinct) seen = seen || outcome.find(message) != std::string::npos;
    EXPECT_TRUE(seen) << message;
  }
}

// At the value stack's limit: the deepest recursion that fits without fusing fits fused, and one
// more level fails fused too.
TEST_F(ThreadedTest, FusedSequencesMeetAFullStackAsTheirInstructions) {
  const char* const bases[] = {
      "return (a | 0) + 1;",
      "return (a | 0) + b;",
      "return a + b;",
      "if (a < 5) { return 1; } return 2;",
      "if (a <= b) { return 1; } return 2;",
      "if ((a | 0) < b) { return 1; } return 2;",
      "if ((a | 0) < 5) { return 1; } return 2;",
      "if ((a | 0) < (b | 0)) { return 1; } return 2;",
      "return {{a + 0.0} * 2.0} + {{a + 0.0} * b};",
      "var c = 0; for (var i = a; i < b; i++) { c++; } return c;",
  };
  std::string source;
  std::vector<std::string> names;
  for (const char* base : bases) {
    for (int32_t padding = 0; padding < 8; padding++) {
      // The base case runs in a frame of its own with 6..13 leading parameters, so that it needs
      // the most stack and the limit falls on each of its instructions in turn.
      std::string name = "g" + std::to_string(names.size());
      std::string zeros, parameters;
      for (int32_t i = 0; i < 6 + padding; i++) {
        zeros += "0, ";
        parameters += "x" + std::to_string(i) + ", ";
      }
      source += "function " + name + "(n, a, b) { if (n > 0) { return " + name + "(n - 1, a, b); } return k" + name +
                "(" + zeros + "a, b); }\n";
      source += "function k" + name + "(" + parameters + "a, b) { " + base + " }\n";
      names.push_back(name + "#3");
    }
  }
  compile(source);
  auto fits = [&](const std::string& name, int32_t depth, bool fuse) {
    EXPECT_TRUE(translate_code(heap, 1, fuse));
    Value error;
    call_function_by_name(heap, script, name.c_str(), &error, depth, 0, 3, 0, 4, 0);
    return error.payload == 0 && error.flag == 0;
  };
  for (const std::string& name : names) {
    int32_t low = 0, high = VALUE_STACK_LIMIT;  // fits at low, not at high
    ASSERT_TRUE(fits(name, low, false));
    ASSERT_FALSE(fits(name, high, false));
    while (high - low > 1) {
      int32_t mid = (low + high) / 2;
      (fits(name, mid, false) ? low : high) = mid;
    }
    EXPECT_TRUE(fits(name, low, true)) << name;
    EXPECT_FALSE(fits(name, high, true)) << name;
  }
}

// Code added after the last compile (each native registered adds a byte) gets its entries when a
// run starts; without memory for them the run fails with "out of memory", and the next run works.
TEST_F(ThreadedTest, EntriesMadeWhenARunStartsFailCleanlyWithoutMemory) {
  bool reported = false;
  for (int64_t n = 0; n < 16 && !reported; n++) {
    destroy_heap(heap);
    heap = create_heap();
    compile("function f(a) { return a + 1; }");
    // Natives until the entries must grow.
    for (int32_t k = 0; heap->code_length <= heap->threaded_capacity; k++) {
      std::string name = "later" + std::to_string(k) + "#0";
      ASSERT_NE(register_native(heap, name.c_str(),
                                [](Heap*, Value*, int32_t, const Value*, uintptr_t) { return make_int(0); }),
                nullptr);
    }
    Value error;
    Value args[] = {make_int(41)};
    fail_allocation_after(n);
    Value result = call_function_by_name_array(heap, script, "f#1", &error, args);
    fail_allocation_after(-1);
    reported = value_text(heap, error).find("out of memory") != std::string::npos;
    if (reported) {
      EXPECT_EQ(value_text(heap, result), "0");
    }
    EXPECT_EQ(heap->slots[VALUE_STACK_INDEX].length, 0);
    EXPECT_EQ(heap->handler_count, 0);
    result = call_function_by_name_array(heap, script, "f#1", &error, args);
    EXPECT_EQ(value_text(heap, result), "42");
    EXPECT_EQ(value_text(heap, error), "0");
    EXPECT_EQ(heap->threaded_length, heap->code_length);
  }
  EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace zel

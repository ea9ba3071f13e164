// The nesting bound: every form that nests (parentheses, brackets, brace forms, calls, prefix
// operators, assignment and conditional chains, blocks, statements, else-if chains) fails with one
// compile error far past the bound instead of running the native stack out, and compiles just under
// it on a thread with a small stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <string>

#include "runtime/compiler/compiler.h"
#include "runtime/compiler/compiler_internal.h"

namespace zel {
namespace {

struct NestingForm {
  const char* name;
  bool statement;     // the form is a statement; otherwise an expression returned by the function
  const char* open;   // repeated once per level
  const char* inner;  // once, innermost
  const char* close;  // repeated once per level
  int32_t per_level;  // nesting levels counted for each repetition
};

const NestingForm FORMS[] = {
    {"parentheses", false, "(", "a", ")", 1},
    {"brackets", false, "[", "a", "]", 1},
    {"concatenation braces", false, "{", "a", "}", 2},
    {"hash braces", false, "{1: ", "a", "}", 2},
    {"extended operator braces", false, "{", "a", " + a}", 1},
    {"statement expressions", false, "{= ", "a", "}", 3},
    {"calls", false, "g(", "a", ")", 1},
    {"indexes", false, "a[", "0", "]", 1},
    {"hash lookups", false, "a{", "0", "}", 1},
    {"unary minus", false, "- ", "a", "", 1},
    {"logical not", false, "!", "a", "", 1},
    {"conditionals", false, "a ? a : ", "a", "", 1},
    {"assignments", true, "a = ", "a;", "", 1},
    {"blocks", true, "{", "", "}", 1},
    {"if statements", true, "if (a) ", "a = 1;", "", 1},
    {"else-if chains", true, "if (a) { a = 1; } else ", "{ }", "", 1},
    {"while loops", true, "while (a) ", "a = 1;", "", 1},
    {"for loops", true, "for (;; a++) ", "a = 1;", "", 2},
    {"do-while loops", true, "do { ", "", "} while (a);", 2},
    {"switches", true, "switch (a) { case 1: ", "", "}", 1},
};

std::string repeat(const char* text, int32_t n) {
  std::string s;
  for (int32_t i = 0; i < n; i++) s += text;
  return s;
}

std::string nested(const NestingForm& form, int32_t levels) {
  std::string inner = repeat(form.open, levels) + form.inner + repeat(form.close, levels);
  if (!form.statement) inner = "return " + inner + ";";
  return "function g(x) { return x; }\nfunction f(a) { " + inner + " }\n";
}

// "" on success, else the error text.
std::string compile(const std::string& source) {
  Heap* heap = create_heap();
  char* error = nullptr;
  Script* script = compile_script(heap, "t.zel", source.c_str(), &error, nullptr, nullptr);
  std::string text = error ? error : script ? "" : "(failed without a message)";
  free(error);
  destroy_heap(heap);
  return text;
}

TEST(NestingTest, FarPastTheBoundIsACompileError) {
  for (const NestingForm& form : FORMS)
    EXPECT_EQ(compile(nested(form, 100000)), "t.zel(2): maximum nesting depth reached\n") << form.name;
}

TEST(NestingTest, TheBoundCountsEachParenthesis) {
  // The function body, its return statement and the returned expression take three levels.
  EXPECT_EQ(compile(nested(FORMS[0], MAX_NESTING - 3)), "");
  EXPECT_EQ(compile(nested(FORMS[0], MAX_NESTING - 2)), "t.zel(2): maximum nesting depth reached\n");
}

TEST(NestingTest, BracketsDeepInABraceFormOrAForStepFailAlike) {
  // Scans ahead over a brace form and a for step find the depth before compiling reaches it.
  EXPECT_EQ(compile("function f(a) { return {a, " + repeat("(", 100000) + "}; }"),
            "t.zel(1): maximum nesting depth reached\n");
  EXPECT_EQ(compile("function f(a) { for (;; a = " + repeat("[", 100000) + ") {} }"),
            "t.zel(1): maximum nesting depth reached\n");
  // An empty call at the bound is no deeper than the brace form that holds it.
  std::string at_bound = "function g() { return 1; } function f(a) { return " + repeat("[", MAX_NESTING - 4) +
                         "{g() + g()}" + repeat("]", MAX_NESTING - 4) + "; }";
  EXPECT_EQ(compile(at_bound), "");
  std::string past_bound = at_bound.replace(at_bound.find("{g()"), 11, "[{g() + g()}]");
  EXPECT_EQ(compile(past_bound), "t.zel(1): maximum nesting depth reached\n");
}

// Just under the bound every form compiles, on a thread whose stack is far smaller than any thread
// the runtime runs scripts on gets by default.
#ifdef ZEL_SANITIZED
constexpr size_t SMALL_STACK = 2u << 20;
#else
constexpr size_t SMALL_STACK = 512u << 10;
#endif

void* compile_forms_just_under_the_bound(void*) {
  for (const NestingForm& form : FORMS) {
    int32_t levels = (MAX_NESTING - 8) / form.per_level;
    EXPECT_EQ(compile(nested(form, levels)), "") << form.name << " at " << levels << " levels";
  }
  return nullptr;
}

TEST(NestingTest, JustUnderTheBoundCompilesOnASmallStack) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, SMALL_STACK), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, compile_forms_just_under_the_bound, nullptr), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

}  // namespace
}  // namespace zel

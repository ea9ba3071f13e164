// Statements compiled and run: break and continue taken from inside switches, in every kind of loop,
// through nested switches and out of blocks whose locals they drop. Each case returns the trace of
// the iterations it saw, so a continue that falls through the switch shows as an extra element.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/compiler/compiler.h"
#include "runtime/interpreter/interpreter.h"
#include "tests/test_values.h"

namespace zel {
namespace {

struct RunCase {
  const char* body;  // the body of f(), which returns its trace
  const char* result;
};

std::string run(const char* body) {
  Heap* heap = create_heap();
  std::string source = std::string("function f() {\n") + body + "\n}\n";
  char* error = nullptr;
  Script* script = compile_script(heap, "t.zel", source.c_str(), &error, nullptr, nullptr);
  std::string text = error ? std::string("compile error: ") + error : "";
  free(error);
  if (script) {
    Value failure = make_int(0);
    Value result = call_function_by_name(heap, script, "f#0", &failure);
    text = failure.payload ? "run error: " + value_text(heap, failure) : value_text(heap, result);
  }
  destroy_heap(heap);
  return text;
}

TEST(ControlFlowTest, ContinueInsideSwitchContinuesTheLoop) {
  const RunCase cases[] = {
      // A for with a step: continue goes forward to the step.
      {"var t = []; for (var i = 0; i < 5; i++) { switch (i) { case 1, 3: continue; } t[] = i; } return t;",
       "[0, 2, 4]"},
      // A for without a step, a while and a do-while.
      {"var t = []; for (var i = 0; i < 5;) { i++; switch (i) { case 2: continue; } t[] = i; } return t;",
       "[1, 3, 4, 5]"},
      {"var t = [], i = 0; while (i < 5) { i++; switch (i) { case 2: continue; } t[] = i; } return t;", "[1, 3, 4, 5]"},
      {"var t = [], i = 0; do { i++; switch (i) { case 2, 5: continue; } t[] = i; } while (i < 5); return t;",
       "[1, 3, 4]"},
      // From a switch inside a switch, and from a range case and a default.
      {"var t = []; for (var i = 0; i < 5; i++) {\n"
       "  switch (i & 1) { case 1: switch (i) { case 3: continue; } t[] = -i; } t[] = i; }\nreturn t;",
       "[0, -1, 1, 2, 4]"},
      {"var t = []; for (var i = 0; i < 6; i++) {\n"
       "  switch (i) { case 1 .. 2: continue; case 4: break; default: continue; } t[] = i; }\nreturn t;",
       "[4]"},
      // Dropping the locals of the loop body and of a block inside the switch; the trace and the
      // value after the loop are read from their slots, so a stack left uneven shows.
      {"var t = []; for (var i = 0; i < 4; i++) { var a = i * 2;\n"
       "  switch (i) { case 1: { var b = 7, c = 8; continue; } } t[] = a; }\nvar after = 9; return [t, after];",
       "[[0, 4, 6], 9]"},
      {"var t = [], i = 0; do { var a = i; i++;\n"
       "  switch (a) { case 0, 2: { var b = a; continue; } } t[] = a; } while (i < 4);\n"
       "var after = 9; return [t, after];",
       "[[1, 3], 9]"},
      // A break in the switch leaves only the switch; a loop inside the switch keeps its own continue.
      {"var t = []; for (var i = 0; i < 3; i++) { switch (i) { case 1: break; } t[] = i; } return t;", "[0, 1, 2]"},
      {"var t = []; for (var i = 0; i < 3; i++) {\n"
       "  switch (i) { case 1: for (var j = 0; j < 3; j++) { if (j == 1) { continue; } t[] = 10 + j; } continue; }\n"
       "  t[] = i; }\nreturn t;",
       "[0, 10, 12, 2]"},
  };
  for (const RunCase& c : cases) EXPECT_EQ(run(c.body), c.result) << c.body;
}

}  // namespace
}  // namespace zel

// The compiler, seen through the code it emits (as listing texts) and the messages it reports:
// expressions, assignments and increments, statements, switch tables, declarations, calls and their
// linking, the long-jump and second-pass retries, and failures that must leave the heap as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>

#include "runtime/compiler/compiler.h"
#include "runtime/heap/heap_internal.h"
#include "runtime/interpreter/listing.h"

namespace zel {
namespace {

// The tests only compile and list code, so this is never run; it gives the registered names
// something to point to.
Value native_stub(Heap*, Value*, int32_t, const Value*, uintptr_t) { return make_int(0); }

// Holds one heap per test. The pointer may be replaced during a test, as the table-driven tests do
// after each case, and the destructor frees whichever heap is current.
struct CompilerTest : ::testing::Test {
  Heap* heap = create_heap();
  ~CompilerTest() override { destroy_heap(heap); }

  // Compiles `source` as t.zel; returns "" on success or the error text.
  std::string compile(const std::string& source, const char* name = "t.zel") {
    // This must start as null, because the compiler leaves a message that is already there in
    // place.
    char* error = nullptr;
    Script* s = compile_script(heap, name, source.c_str(), &error, nullptr, nullptr);
    std::string text = error ? error : "";
    free(error);
    // A failure without a message gets a text of its own, since an empty string would read as
    // success.
    if (!s && text.empty()) text = "(failed without a message)";
    return text;
  }

  // The instructions of every function as "text | text | ...", without positions or line markers.
  std::string code(const std::string& source) {
    std::string error = compile(source);
    if (!error.empty()) return "error: " + error;
    // Null for script and function lists everything in the heap, so functions from an earlier
    // compile would show up too. Comparing a whole listing needs a heap without other scripts.
    char* listing = list_bytecode(heap, nullptr, nullptr);
    if (!listing) return "(nothing)";
    std::istringstream lines(listing);
    free(listing);
    std::string line, out;
    while (std::getline(lines, line)) {
      // An instruction line looks like "     1: load -1", and the text after ": " is kept.
      // Function headers, line markers and blank lines are skipped, and so are the "| case 1 => 7"
      // lines under a switch, which have no ": ".
      size_t colon = line.find(": ");
      if (line.rfind("line=", 0) == 0 || line.rfind("function ", 0) == 0 || colon == std::string::npos) continue;
      if (!out.empty()) out += " | ";
      out += line.substr(colon + 2);
    }
    return out;
  }
};

// ---- Messages -------------------------------------------------------------------------------------
struct ErrorCase {
  // One failing source and the message it must give. Sources are compiled under the name t.zel.
  const char* source;
  const char* message;  // "t.zel(line): message\n" without the name
};

TEST_F(CompilerTest, Messages) {
  register_native(heap, "present#1", native_stub);
  const ErrorCase cases[] = {
      {"function f() { ; }", "(1): expected value"},
      {"function f() { return 1 }", "(1): expected ';'"},
      {"var x; function f() { if (1) x = 1; else x = 2; }", "(1): expected statement or '}'"},
      {"function f(v) { switch (v) { case 1 .. 3: break; case 3: break; } }", "(1): duplicate case value"},
      {"function f(v) { switch (v) { case 1 .. 5: break; case 2: break; } }", "(1): intersection of ranges"},
      {"function f(v) { switch (v) { case 5 .. 5: break; } }", "(1): invalid range"},
      {"function f(v) { switch (v) { } }", "(1): empty switch"},
      {"function f(v) { switch (v) { default: default: } }", "(1): duplicate default case"},
      {"function f(v) { switch (v) { case 1.5: } }", "(1): expected integer constant"},
      {"const { A = 2147483647, B };", "(1): integer overflow in autoincrement constant"},
      {"const A = 1; const A = 2;", "(1): duplicate constant"},
      {"const A = x;", "(1): unknown constant name"},
      {"const A = [1];", "(1): expected integer, float or string constant"},
      {"function f() {} var x;", "(1): expected 'function' keyword"},
      {"var x; const y = 1;", "(1): expected 'function' or 'import' keyword"},
      {"var x = 1;", "(1): expected ';'"},
      {"var x, x;", "(1): duplicate local variable"},
      {"function f(a, a) {}", "(1): duplicate parameter name"},
      {"function f(a b) {}", "(1): expected ')', ',' or parameter name"},
      {"function f(a,) {}", "(1): expected parameter name"},
      {"function f(1) {}", "(1): expected ')' or parameter name"},
      {"function g(x);", "(1): native function not present"},
      {"function f() {} function f() {}", "(1): duplicate function name"},
      {"function f() return", "(1): expected '{' or ';'"},
      {"function f() {\n\n return h();\n}", "(3): undefined function"},
      {"function f(a) { return {a * a + a}; }",
       "(1): can't mix additive and multiplicative operations in a single extended operator"},
      {"function f(a) { return {a + a a}; }", "(1): expected '+' or '-'"},
      {"function f(a) { return {a 1 + 2}; }", "(1): expected '+', '-', '*', '/', '<', '<=', '>', '>=', '==' or '!='"},
      {"function f() { return sqrt; }", "(1): expected '('"},
      {"function f() { return sqrt(1, 2); }", "(1): improper number of function parameters"},
      {"function f() { 1 = 2; }", "(1): invalid assignment destination"},
      {"function f(a, b) { (a ? b : a) = 1; }", "(1): invalid assignment destination"},
      {"function f(a, b) { (a || b) = 1; }", "(1): invalid assignment destination"},
      {"function f() { break; }", "(1): no loop or switch in current scope"},
      {"function f(v) { switch (v) { case 1: continue; } }", "(1): no loop in current scope"},
      {"function f() { var a; { var a; } }", "(1): duplicate variable name in current scope"},
      {"function f() { var (a, b) = 1 + 2; }", "(1): last expression must be function call"},
      {"function f() { var (a, b) = 1 ? present(1) : present(2); }", "(1): last expression must be function call"},
      {"function f() { (a, b) = present(1); }", "(1): undefined variable name"},
      {"function f() { return x; }", "(1): undefined variable name"},
      {"function f(a) { return a->K; }", "(1): unknown constant name"},
      {"const K = 1.5; function f(a) { return a->K; }", "(1): constant must be integer"},
      {"function f(a) { return a->1; }", "(1): expected named constant"},
      {"function f() { return [1 2]; }", "(1): expected ','"},
      {"function f() { return {1: 2 3}; }", "(1): expected ','"},
      {"function f() { return (1; }", "(1): expected ')'"},
      {"function f() { return present(1; }", "(1): expected ')' or ','"},
      {"function f(a) { return a[1; }", "(1): expected ']'"},
      {"function f(a) { return 1 ? 2 3; }", "(1): expected ':'"},
      {"function f() { while 1 {} }", "(1): expected '('"},
      {"function f() { do {} (1); }", "(1): expected 'while'"},
      {"function f() { do return; while (1); }", "(1): expected '{'"},
      {"function f(a) { a[] 1; }", "(1): expected '='"},
      {"function f() { return 2147483648; }", "(1): integer constant out of range"},
      {"import \"x\";", "(1): can't import scripts with no load script callback defined"},
      {"import x;", "(1): expected script name"},
      {"use \"x\";", "(1): can't import scripts with no load script callback defined"},
      {"x", "(1): expected 'function' or 'import' keyword"},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(compile(c.source), std::string("t.zel") + c.message + "\n") << c.source;
    // A new heap keeps one case from affecting the next, and natives belong to the heap, so
    // present#1 has to be registered again.
    destroy_heap(heap);
    heap = create_heap();
    register_native(heap, "present#1", native_stub);
  }
}

TEST_F(CompilerTest, TwoHundredFiftyFiveParametersAndNoMore) {
  std::string params;
  for (int i = 0; i < 256; i++) params += (i ? ",p" : "p") + std::to_string(i);
  // Cutting at the last comma removes p255 and leaves p0 to p254, which is 255 names.
  std::string with_255 = params.substr(0, params.rfind(','));
  EXPECT_EQ(compile("function f(" + with_255 + ") {}"), "");
  // This needs another script name: t.zel is already compiled, and compiling that name again would
  // return the existing script without reading the text.
  EXPECT_EQ(compile("function g(" + params + ") {}", "u.zel"), "u.zel(1): more than 255 parameters\n");
}

// Function references carry indices up to 262143; the function that would pass them is refused, and
// the refused compile leaves the function table as it was. The table is filled with records of
// bodiless functions first, as a script of that many functions would leave it, only faster.
TEST_F(CompilerTest, FunctionsBeyondTheReferenceRangeAreRefused) {
  ASSERT_EQ(compile("function first() {}", "first.zel"), "");
  // Slot 0 holds no compiled function, so the first one is at index 1. The pointer is to the
  // record, not into the table, and stays valid when the table is moved by the realloc below.
  const Function* first = heap->functions[1];
  void* grown = heap_realloc(heap->functions, sizeof(Function*) * 262142);
  ASSERT_NE(grown, nullptr);
  heap->functions = static_cast<Function**>(grown);
  heap->function_capacity = 262142;
  while (heap->function_count < 262142) {
    Function* f = static_cast<Function*>(heap_malloc(sizeof(Function)));
    ASSERT_NE(f, nullptr);
    *f = *first;
    // Each copy needs its own index, equal to its slot, as the rest of the record is the same for
    // all of them.
    f->index = static_cast<uint32_t>(heap->function_count);
    heap->functions[heap->function_count++] = f;
  }
  // Up to the limit a native declaration still passes: it makes no function.
  register_native(heap, "twin#1", native_stub);
  // `a` takes index 262142, twin is native and takes none, `b` takes 262143, the last one allowed,
  // and `c` is one too many. The count must then be back at 262142, without `a` and `b`.
  ASSERT_EQ(compile("function a() {} function twin(x); function b() {} function c() {}", "u.zel"),
            "u.zel(1): more than 262143 functions\n");
  EXPECT_EQ(heap->function_count, 262142);
  ASSERT_EQ(compile("function a() {} function twin(x); function b() { return b#0; }", "v.zel"), "");
  Value reference = get_function_reference(heap, find_script(heap, "v.zel"), "b#0");
  EXPECT_TRUE(is_function_ref(reference));
  // Function `b` has index 262143, so the highest index just fills the payload of a reference.
  EXPECT_EQ(reference.payload, MAX_REFERENCE_PAYLOAD);
}

// ---- Expressions ----------------------------------------------------------------------------------
struct CodeCase {
  // One source and the listing of all its functions in the form that code() returns.
  const char* source;
  const char* code;
};

// Runs each case in a heap of its own, since the listing covers the whole heap. The native nat#1
// is registered only after a case has run, so the first case of a table sees just what the calling
// test set up, and a case that calls nat must not come first.
void expect_code(CompilerTest& t, const CodeCase* cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    EXPECT_EQ(t.code(cases[i].source), cases[i].code) << cases[i].source;
    destroy_heap(t.heap);
    t.heap = create_heap();
    register_native(t.heap, "nat#1", native_stub);
  }
}

TEST_F(CompilerTest, Expressions) {
  // Load offsets count down from the stack top and shift with each value pushed. In a < b < a, `a`
  // is first at -2; with `a` pushed, `b` is at -2 as well; after lt has left one result, `a` is at
  // -3. The constant before a plain return is the number of parameters and live locals plus one,
  // so 3 for two parameters. The code of a function ends with a return of 0, even after an
  // explicit return.
  const CodeCase cases[] = {
      {"function f() {}", "const 0 | const 1 | return"},
      // Precedence: comparisons bind looser than bit operators; left associativity.
      {"function f(a, d) { return a & 1 == 1; }",
       "load -2 | const 1 | and | const 1 | eq_value | const 3 | return | const 0 | const 3 | return"},
      {"function f(a, b) { return a < b < a; }",
       "load -2 | load -2 | lt | load -3 | lt | const 3 | return | const 0 | const 3 | return"},
      // A negative literal after an operand adds: x -1 and a -2*b.
      {"function f(x) { return x -1; }", "load -1 | const -1 | add | const 2 | return | const 0 | const 2 | return"},
      {"function f(a, b) { return a -2*b; }",
       "load -2 | const_n8 -2 | load -3 | mul | add | const 3 | return | const 0 | const 3 | return"},
      {"function f(a) { return -a; }", "const 0 | load -2 | sub | const 2 | return | const 0 | const 2 | return"},
      {"function f(a) { return ~!+a; }", "load -1 | lognot | bitnot | const 2 | return | const 0 | const 2 | return"},
      // Short-circuit operators leave the deciding operand.
      {"function f(a, b) { return a || b; }",
       "load -2 | load -1 | lognot | branch 2 => 9 | pop | load -1 | const 3 | return | const 0 | const 3 | return"},
      {"function f(a, b) { return a ? 1 : 2; }",
       "load -2 | branch 3 => 8 | const 1 | jump 1 => 9 | const 2 | const 3 | return | const 0 | const 3 | return"},
      // Constants in their shortest forms, floats and named constants.
      {"function f() { return [33, 63, 64, 65, 256, 257, 65536, 65537, -2, -256, -257, -65536, -65537]; }",
       "const_p8 33 | const 63 | const 64 | const_p8 65 | const_p8 256 | const_p16 257 | const_p16 65536 | "
       "const_i32 65537 | const_n8 -2 | const_n8 -256 | const_n16 -257 | const_n16 -65536 | const_i32 -65537 | "
       "const 13 | create_array | const 1 | return | const 0 | const 1 | return"},
      {"const { X, Y = 10, Z }; const F = 1.5; function f() { return [X, Y, Z, F, true, null, 0x10, 'a']; }",
       "const 0 | const 10 | const 11 | const_f32 1.500000 | const 1 | const 0 | const 16 | const_p8 97 | "
       "const 8 | create_array | const 1 | return | const 0 | const 1 | return"},
      // Brace forms.
      {"function f() { return {}; }", "const 0 | create_hash | const 1 | return | const 0 | const 1 | return"},
      {"function f(a) { return {a: 1, 2: a}; }",
       "load -1 | const 1 | const 2 | load -4 | const 2 | create_hash | const 2 | return | const 0 | const 2 | return"},
      {"function f(a) { return {a, 1}; }",
       "load -1 | const 1 | const 2 | string_concat | const 2 | return | const 0 | const 2 | return"},
      {"function f(a) { return {a + a, 1}; }",
       "load -1 | load -2 | add | const 1 | const 2 | string_concat | const 2 | return | const 0 | const 2 | return"},
      {"function f(a) { return {a - a -1.5}; }",
       "load -1 | load -2 | float_sub | const_f32 -1.500000 | float_add | const 2 | return | const 0 | const 2 | "
       "return"},
      {"function f(a) { return {a <= a}; }",
       "load -1 | load -2 | float_le | const 2 | return | const 0 | const 2 | return"},
      {"function f() { return {var t = 2; = t * 2}; }",
       "const 2 | load -1 | const 2 | mul | store -2 | const 1 | return | const 0 | const 1 | return"},
      // Trailing operators.
      {"const K = 3; function f(a) { return a->K + a{1} + a[2](4); }",
       "load -1 | const 3 | array_get | load -2 | const 1 | hash_get | add | load -2 | const 2 | array_get | "
       "const 4 | const 1 | call_dynamic | add | const 2 | return | const 0 | const 2 | return"},
      // Intrinsics, single and two-result.
      {"function f(a) { return [abs(a), min(a, a), add32(a, a, a), iround(a), fcmp_lt(a, a, a), length(a)]; }",
       "load -1 | abs | load -2 | load -3 | min | load -3 | load -4 | load -5 | add32 | pop | load -4 | round | "
       "int | load -5 | load -6 | load -7 | dbl_conv_up | (unknown_extended=42) | load -6 | length | const 6 | "
       "create_array | const 2 | return | const 0 | const 2 | return"},
      {"function f(a) { var (h, l) = add32(a, a); return h; }",
       "load -1 | load -2 | const 0 | add32 | load -2 | const 4 | return | pop | pop | const 0 | const 2 | return"},
  };
  expect_code(*this, cases, sizeof cases / sizeof cases[0]);
}

TEST_F(CompilerTest, StringLiteralsAreInternedStaticStrings) {
  // Three distinct strings, objects 3, 4 and 5 after the globals and the value stack: "abc" twice is
  // one object.
  EXPECT_EQ(code("function f() { return [\"abc\", \"abc\", \"a\\u0000b\", \"a\"]; }"),
            "const 3 | const_string | const 3 | const_string | const 4 | const_string | const 5 | const_string | "
            "const 4 | create_array | const 1 | return | const 0 | const 1 | return");
  // Both bits are needed: one marks the object as a string, the other as static, and the write
  // below is refused because of the latter.
  for (uint32_t index : {3u, 4u, 5u}) {
    EXPECT_TRUE(heap->slots[index].bits & STATIC_BIT);
    EXPECT_TRUE(heap->slots[index].bits & STRING_BIT);
  }
  EXPECT_EQ(get_array_length(heap, make_ref(4)), 3);  // the escaped NUL is a character
  EXPECT_EQ(set_array_element(heap, make_ref(3), 0, make_int('x')), ERROR_STATIC_STRING_WRITE);
}

TEST_F(CompilerTest, Assignments) {
  // A store offset counts the value being stored, which is still on the stack. In a = b = 3 the 3
  // is copied, so `b` is at -3 under two values; after that store `a` is at -3 under one. In a{3}
  // = 4 the set pops array, key and value, and the pushed 1 lands in the array's old slot. loadn
  // then reaches two slots above it, where the value still lies.
  const CodeCase cases[] = {
      // Locals: statement form stores and consumes; expression form keeps the value.
      {"function f(a) { a = 5; }", "const 5 | store -2 | const 0 | const 2 | return"},
      {"function f(a) { return a = 5; }",
       "const 5 | load -1 | store -3 | const 2 | return | const 0 | const 2 | return"},
      {"function f(a) { a += 5; a <<= 1; }",
       "load -1 | const 5 | add | store -2 | load -1 | const 1 | shl | store -2 | const 0 | const 2 | return"},
      // Script-level variables.
      {"var g; function f() { g = 1; return g *= 2; }",
       "const 1 | store_local 1 | load_local 1 | const 2 | mul | load -1 | store_local 1 | const 1 | return | "
       "const 0 | const 1 | return"},
      // Elements and hash entries, with the re-read after the store in expression form.
      {"function f(a) { a[1] = 2; return a{3} = 4; }",
       "load -1 | const 1 | const 2 | array_set | load -1 | const 3 | const 4 | hash_set | const 1 | loadn | "
       "const 2 | return | const 0 | const 2 | return"},
      {"function f(a) { a[1] -= 2; }",
       "load -1 | const 1 | load -2 | load -2 | array_get | const 2 | sub | array_set | const 0 | const 2 | return"},
      {"function f(a) { a[] = 7; }", "load -1 | const 7 | array_append | const 0 | const 2 | return"},
      // Chains run right to left.
      {"function f(a, b) { a = b = 3; }", "const 3 | load -1 | store -3 | store -3 | const 0 | const 3 | return"},
  };
  expect_code(*this, cases, sizeof cases / sizeof cases[0]);
}

TEST_F(CompilerTest, Increments) {
  // With these 128 locals above it, the parameter `a` is 129 slots below the stack top.
  std::string far_locals;
  for (int i = 0; i < 128; i++) far_locals += "var v" + std::to_string(i) + "; ";
  // In return a-- the old value is pushed first, which moves `a` from -1 to -2, hence dec -2. A
  // script-level variable has no such short form: g++ as a statement still builds the old value,
  // stores the sum and then pops what it kept.
  const CodeCase cases[] = {
      // Statement forms of a near local: one inc or dec.
      {"function f(a) { a++; --a; }", "inc -1 | dec -1 | const 0 | const 2 | return"},
      {"function f(a) { return ++a; }", "inc -1 | load -1 | const 2 | return | const 0 | const 2 | return"},
      {"function f(a) { return a--; }", "load -1 | dec -2 | const 2 | return | const 0 | const 2 | return"},
      {"var g; function f() { g++; return ++g; }",
       "load_local 1 | load -1 | const 1 | add | store_local 1 | pop | load_local 1 | const 1 | add | load -1 | "
       "store_local 1 | const 1 | return | const 0 | const 1 | return"},
      {"function f(a) { return ++a[0]; }",
       "load -1 | const 0 | load -2 | load -2 | array_get | const 1 | add | array_set | const 1 | loadn | "
       "const 2 | return | const 0 | const 2 | return"},
  };
  expect_code(*this, cases, sizeof cases / sizeof cases[0]);
  // A local 129 slots away is beyond inc's reach: it is changed with add and store.
  std::string far = code("function f(a) { " + far_locals + "a++; }");
  // loadn gets one less than the offset, because the offset itself takes a slot: -129 becomes
  // -130. At the store the old value and the sum lie above `a`, which puts it at -131, so -132 is
  // pushed. The final pop removes the old value. A search is used because the code for 128 locals
  // comes first.
  EXPECT_NE(far.find("const_n8 -130 | loadn | load -1 | const 1 | add | const_n8 -132 | storen | pop"),
            std::string::npos)
      << far;
}

// ---- Statements -----------------------------------------------------------------------------------
TEST_F(CompilerTest, Statements) {
  // Jumps are listed as distance => target. With nat#1 registered the code starts at position 2,
  // not at 1, and the targets here depend on that. In the while case the branch takes bytes 3 and
  // 4, and 5 + 6 is 11; the first loop_i8 is at 7, and 7 - 6 + 1 is 2. In (x, y) = a(1) the second
  // result is on top and goes to `y` at -3; with it gone, `x` is at -3 for the first result.
  const CodeCase cases[] = {
      {"function f() { var a, b, c; }", "const 0 | const 0 | const 0 | const 3 | popn | const 0 | const 1 | return"},
      {"function f() { { var a; } { } }", "const 0 | pop | const 0 | const 1 | return"},
      {"function f(a) { if (a) { a = 1; } else if (a) a = 2; }",
       "load -1 | branch 4 => 9 | const 1 | store -2 | jump 5 => 14 | load -1 | branch 2 => 14 | const 2 | "
       "store -2 | const 0 | const 2 | return"},
      {"function f(a) { while (a) { a--; continue; } }",
       "load -1 | branch 6 => 11 | dec -1 | loop_i8 6 => 2 | loop_i8 8 => 2 | const 0 | const 2 | return"},
      {"function f(a) { do { break; } while (a); }",
       "jump 5 => 9 | load -1 | branch 2 => 9 | loop_i8 6 => 2 | const 0 | const 2 | return"},
      // A for without a step continues backwards; with a step, forwards to the step.
      {"function f() { for (var i = 0; i; ) { continue; } }",
       "const 0 | load -1 | branch 4 => 10 | loop_i8 4 => 3 | loop_i8 6 => 3 | pop | const 0 | const 1 | return"},
      {"function f() { for (var i = 0; i; i++) { continue; } }",
       "const 0 | load -1 | branch 6 => 12 | jump 0 => 8 | inc -1 | loop_i8 8 => 3 | pop | const 0 | const 1 | return"},
      {"function f() { return; }", "const 0 | const 1 | return | const 0 | const 1 | return"},
      {"function f(a) { return a, 2; }", "load -1 | const 2 | return2 | const 0 | const 2 | return"},
      // Two-variable forms turn the last call into its two-result form.
      {"function f(a) { var (x, y) = nat(a); (x, y) = a(1); }",
       "const 0 | load -2 | const 0 | call2_native | clean_call2 | load -3 | const 1 | const 1 | call2_dynamic | "
       "clean_call2 | store -3 | store -3 | pop | pop | const 0 | const 2 | return"},
  };
  expect_code(*this, cases, sizeof cases / sizeof cases[0]);
}

TEST_F(CompilerTest, BreakAndContinueDropTheirLocals) {
  // Both break and continue drop x, y and z with const 3 and popn before they jump, as the jump
  // passes by the drop at the end of the block. That drop is still emitted after continue, though
  // nothing reaches it, so three drops appear. No native is registered here, so the loop starts at
  // position 1.
  EXPECT_EQ(code("function f(a) { while (a) { var x, y, z; if (x) { break; } continue; } }"),
            "load -1 | branch 18 => 22 | const 0 | const 0 | const 0 | load -3 | branch 4 => 14 | const 3 | popn | "
            "jump 8 => 22 | const 3 | popn | loop_i8 16 => 1 | const 3 | popn | loop_i8 20 => 1 | const 0 | const 2 | "
            "return");
}

// Lists a single function, so that tests with several scripts in one heap can look at one alone. A
// missing listing comes back as an empty string and fails the comparison rather than crashing.
std::string list_function(Heap* heap, const char* script, const char* key) {
  char* text = list_bytecode(heap, find_script(heap, script), key);
  std::string s = text ? text : "";
  free(text);
  return s;
}

TEST_F(CompilerTest, SwitchTables) {
  // Entries sorted by value, a range as two entries, breaks and the end of the last case jumping over
  // the table, which is aligned to 4 with never-run pops.
  ASSERT_EQ(compile("function f(v) { switch (v) { case 10: case 3 .. 5, 1: return 1; default: break; } }"), "");
  // The switch takes bytes 2 to 6, so the first case body is at 7. The jump at 10 is the break and
  // the one at 12 ends the last case: 12 + 44 and 14 + 42 are both 56. Code stops at 14, and two
  // pops pad it to 16. The table has 8 bytes of header and four entries of 8, since 3..5 takes
  // two, which makes 40 and ends it at 56.
  EXPECT_EQ(list_function(heap, "t.zel", "f#1"),
            "\nfunction f#1 [t.zel]\n"
            "     1: load -1\n"
            "     2: switch table_start=16 table_end=56 default=10\n"
            "        | case 1 => 7\n"
            "        | case 3..5 => 7\n"
            "        | case 10 => 7\n"
            "     7: const 1\n"
            "     8: const 2\n"
            "     9: return\n"
            "    10: jump 44 => 56\n"
            "    12: jump 42 => 56\n"
            "    14: pop\n"
            "    15: pop\n"
            "    56: const 0\n"
            "    57: const 2\n"
            "    58: return\n");
  // Without a default label the default target is the position after the table.
  ASSERT_EQ(compile("function g(v) { switch (v) { case 2: break; } }", "u.zel"), "");
  // Here `g` follows `f` in the same heap and starts at 59, so these positions depend on the
  // length of `f`. Its code ends at 69 and is padded to 72; a header and one entry take 16 bytes,
  // so the table ends at 88, which is also the default target.
  std::string s = list_function(heap, "u.zel", "g#1");
  EXPECT_NE(s.find("switch table_start=72 table_end=88 default=88\n"), std::string::npos) << s;
  EXPECT_NE(s.find("    88: const 0"), std::string::npos) << s;
}

TEST_F(CompilerTest, LongBodiesCompileInLongJumpMode) {
  std::string body;
  // 300 needs the three-byte const_p16 and the store is one byte. 700 times 4 is 2800, beyond the
  // 2047 that a short branch can skip.
  for (int i = 0; i < 700; i++) body += "a = 300;";  // 4 bytes each
  std::string listing = code("function f(a) { if (a) { " + body + " } }");
  // The five-byte branch starts at 2 and ends at 7, and 7 + 2800 is 2807. Only the start is
  // compared, as the rest repeats.
  EXPECT_EQ(listing.rfind("load -1 | branch_long 2800 => 2807", 0), 0u) << listing.substr(0, 80);
  // The attempt that failed left nothing behind: one function, one script.
  EXPECT_EQ(heap->function_count, 2);
}

// ---- Declarations and linking -----------------------------------------------------------------------
TEST_F(CompilerTest, DeclarationsFillTheScript) {
  ASSERT_EQ(compile("const { A, B = 10, C }; const @P = \"text\"; const Q = B; var x, @y;\n"
                    "function f(a) {} function f(a, b) {} function @g() {}"),
            "");
  Script* s = find_script(heap, "t.zel");
  ASSERT_NE(s, nullptr);
  // Names are looked up without the @, which is kept as the is_private flag instead.
  auto constant = [&](const char* name) { return static_cast<Constant*>(name_table_get(&s->constants, name)); };
  EXPECT_EQ(constant("A")->payload, 0u);
  // Counting restarts from an explicit value: `A` is 0, `B` is 10 and so `C` is 11.
  EXPECT_EQ(constant("C")->payload, 11u);
  // A constant defined by another one's name keeps a pointer to that constant.
  EXPECT_EQ(constant("Q")->source, constant("B"));
  EXPECT_TRUE(constant("P")->is_private);
  EXPECT_TRUE(is_string(heap, make_ref(constant("P")->payload)));
  // The table stores the slot number itself in place of a pointer, negated for a private variable:
  // `x` is 1 and @y is -2. Slot 0 of the globals array is not given to either, which is why two
  // variables make a length of 3.
  EXPECT_EQ(reinterpret_cast<intptr_t>(name_table_get(&s->variables, "x")), 1);
  EXPECT_EQ(reinterpret_cast<intptr_t>(name_table_get(&s->variables, "y")), -2);
  EXPECT_EQ(get_array_length(heap, make_ref(GLOBALS_INDEX)), 3);
  Function* f1 = static_cast<Function*>(name_table_get(&s->functions, "f#1"));
  Function* f2 = static_cast<Function*>(name_table_get(&s->functions, "f#2"));
  Function* g = static_cast<Function*>(name_table_get(&s->functions, "g#0"));
  ASSERT_TRUE(f1 && f2 && g);
  EXPECT_EQ(f1->index, 1u);
  EXPECT_EQ(f2->parameter_count, 2);
  EXPECT_TRUE(g->is_private);
  EXPECT_EQ(f1->code_start, 1);
  // The empty f#1 is three one-byte instructions, const 0, const 2 and return, at 1 to 3, so f#2
  // starts at 4.
  EXPECT_EQ(f2->code_start, 4);
  // Compiling the same name again returns the script unchanged.
  char* error = nullptr;
  // The text could not compile, so getting the script back without an error shows that it is not
  // even read.
  EXPECT_EQ(compile_script(heap, "t.zel", "garbage", &error, nullptr, nullptr), s);
  EXPECT_EQ(error, nullptr);
}

TEST_F(CompilerTest, CallsLinkToFunctionsDefinedLater) {
  register_native(heap, "nat#1", native_stub);
  register_native(heap, "late#0", native_stub);
  // A call before the definition is a patched const_i32; natives are called by index.
  EXPECT_EQ(code("function f() { g(); nat(1); @nat(2); return g#0; } function g() {}"),
            "const 0 | const_i32 2 | call_direct | pop | const 0 | const 1 | const 0 | call_native | pop | "
            "const 0 | const 2 | const 0 | call_native | pop | const_f32 0.000000 | const 1 | return | const 0 | "
            "const 1 | return | const 0 | const 1 | return");
}

TEST_F(CompilerTest, NativeShadowedByALaterFunctionCompilesInSecondPass) {
  register_native(heap, "late#0", native_stub);
  // When the call is read, only the native is known under late#0. The script's own function must
  // win, so the expected code has call_direct and no call_native.
  EXPECT_EQ(code("function f() { late(); } function late() {}"),
            "const 0 | const_i32 2 | call_direct | pop | const 0 | const 1 | return | const 0 | const 1 | return");
  // Slot 0, f and late make 3. A higher count would mean that the first pass had left its
  // functions behind.
  EXPECT_EQ(heap->function_count, 3);
}

TEST_F(CompilerTest, MissingAtNativeReturnsAnError) {
  // An undefined function called without @ stops the compile, but with @ the compile succeeds and
  // the failure comes when the call is reached. The slot and the argument already pushed are
  // popped, and return2 gives back 0 with the message as the error. The const 1 and return after
  // it finish the enclosing statement and are not reached.
  EXPECT_EQ(code("function f() { return @gone(1); }"),
            "const 0 | const 1 | pop | pop | const 0 | const 3 | const_string | return2 | const 1 | return | "
            "const 0 | const 1 | return");
  char* text = nullptr;
  int32_t length;
  // Object 3 is the first one after the globals and the value stack. The message is put together
  // at compile time, so it can name the script and the line of the call.
  ASSERT_EQ(get_string_utf8(heap, make_ref(3), 0, -1, &text, &length), 0);
  EXPECT_STREQ(text, "native function gone#1 is not present (t.zel:1)");
  free(text);
}

TEST_F(CompilerTest, FailedCompileLeavesTheHeapAsItWas) {
  // A script that compiled comes first, so that the checks compare with a heap in use and would
  // also notice if too much were taken back.
  ASSERT_EQ(compile("var a; function ok() {}", "first.zel"), "");
  int32_t functions = heap->function_count, globals = get_array_length(heap, make_ref(GLOBALS_INDEX));
  int32_t code_length = heap->code_length;
  // The error comes late on purpose: `b` and `c` are declared, `f` is complete and its string is
  // interned before `g` fails on `x`, so there is something of each kind to undo.
  EXPECT_NE(compile("var b, c; function f() { return \"s\"; } function g() { return x; }"), "");
  EXPECT_EQ(heap->function_count, functions);
  EXPECT_EQ(get_array_length(heap, make_ref(GLOBALS_INDEX)), globals);
  EXPECT_EQ(heap->code_length, code_length);
  EXPECT_EQ(find_script(heap, "t.zel"), nullptr);
  for (int32_t i = 1; i < heap->capacity; i++) {
    const ObjectSlot& o = heap->slots[i];
    // Free slots are ruled out first, so the other tests apply only to slots in use. The string
    // object may still exist; it must only have lost its static mark.
    bool string = o.length != FREE_SLOT && slot_is_array(&o) && (o.bits & STRING_BIT);
    EXPECT_FALSE(string && (o.bits & STATIC_BIT)) << "the failed attempt's string stays static";
  }
}

TEST_F(CompilerTest, FirstErrorWins) {
  // The message is on the C heap because the test frees it with free(). The compile must fail as
  // usual, yet neither replace nor extend it.
  char* error = strdup("earlier\n");
  EXPECT_EQ(compile_script(heap, "t.zel", "function f() { return x; }", &error, nullptr, nullptr), nullptr);
  EXPECT_STREQ(error, "earlier\n");
  free(error);
  // The error pointer itself may be null when the caller does not want a message.
  EXPECT_EQ(compile_script(heap, "t.zel", "function f() { return x; }", nullptr, nullptr, nullptr), nullptr);
}

// ---- Robustness -----------------------------------------------------------------------------------
const char* const SAMPLE =
    "const { A, B = 5 }; var g;\n"
    "function f(a, b) { var s = \"x\"; for (var i = 0; i < a; i++) { s = {s, i}; if (i == B) { break; } }\n"
    "  switch (a) { case 1 .. 3: g = [1, 2]; case A: g{1} = s; default: g[0]++; }\n"
    "  var (h, l) = mul64(a, b); return {h + 1.0} ? f#2 : h(l); }\n";

TEST_F(CompilerTest, OutOfMemoryAtEveryAllocation) {
  // Each round lets one more allocation through than the last, until a compile gets all it needs
  // and ends the loop. The bound of 400 is only a cap: if SAMPLE ever needed more, the later
  // allocations would go untested.
  for (int64_t n = 0; n < 400; n++) {
    Heap* h = create_heap();
    char* error = nullptr;
    // Armed only after the heap exists and switched off with -1 before cleanup, so that the
    // failure can hit nothing but the compile.
    fail_allocation_after(n);
    Script* s = compile_script(h, "t.zel", SAMPLE, &error, nullptr, nullptr);
    fail_allocation_after(-1);
    // A failed compile may have no message, as there may be no memory for one, but a message that
    // is there has to be about memory and not about the source.
    EXPECT_TRUE(s || !error || strstr(error, "memory")) << n << ": " << error;
    free(error);
    destroy_heap(h);
    if (s) break;
  }
}

TEST_F(CompilerTest, RandomTokenSoupNeverCrashes) {
  static const char* const pieces[] = {
      "function", "f",        "(",      ")",    "{",     "}",   "[",     "]",      "var",  "a",       "=",  "+=",
      ";",        ",",        "if",     "else", "while", "for", "do",    "switch", "case", "default", ":",  "..",
      "break",    "continue", "return", "1",    "-2",    "1.5", "\"s\"", "'c'",    "?",    "&&",      "||", "++",
      "--",       "[]",       "->",     "@",    "x#1",   "g",   "const", "import", "{}",   "<",       "*",  "/",
      "sqrt",     "add32",    "0x7f",   "!",    "~",     "==",  "===",   ">>>=",   "\n"};
  // The fixed seed makes a failing round repeatable, and mt19937 yields the same numbers with
  // every standard library. Changing the pieces or their order changes the texts of all rounds.
  std::mt19937 random(1234);
  for (int round = 0; round < 3000; round++) {
    // The fixed start takes the compiler into a function body, so the random tokens reach the
    // statement and expression code instead of failing at the first declaration.
    std::string text = "function f(a, b) {";
    int n = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < n; i++) {
      text += pieces[random() % (sizeof pieces / sizeof pieces[0])];
      text += ' ';
    }
    // Without a new heap, a round that happened to compile would make later rounds return the
    // stored t.zel without reading their text.
    Heap* h = create_heap();
    char* error = nullptr;
    // The result is ignored, because either outcome is fine for random input; the test fails only
    // if the process crashes.
    compile_script(h, "t.zel", text.c_str(), &error, nullptr, nullptr);
    free(error);
    destroy_heap(h);
  }
}

}  // namespace
}  // namespace zel

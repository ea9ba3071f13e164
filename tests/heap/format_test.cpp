// Text forms: scalars, floats, strings of every width, arrays and hashes in both layouts, cycles, the
// nesting limit, handles and function references, containers changed by a handle's text callback,
// dump_value on stderr, and out-of-memory at every allocation.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "tests/heap/heap_fixture.h"
#include "tests/test_values.h"

namespace zel {
namespace {

// Every helper builds its objects in the fixture's heap and leaves them on the temporary root
// list, so a value made in one statement stays alive while later ones allocate. text() folds
// success and failure into one string, which lets a table of cases expect either.
struct FormatTest : HeapTest {
  // The text of `v`, or "error <code>".
  std::string text(Value v, bool pretty = false) {
    char* out = nullptr;
    int32_t length = -1;
    int32_t rc = value_to_string(heap, v, pretty, &out, &length);
    // On failure nothing is handed out: the pointer is still null, so this path has no text to
    // free.
    if (rc != 0) {
      EXPECT_EQ(out, nullptr);
      return "error " + std::to_string(rc);
    }
    // The reported length leaves out the terminator. Comparing it with strlen also shows that no
    // zero byte sits inside the text.
    EXPECT_EQ(length, static_cast<int32_t>(strlen(out)));
    std::string result(out);
    free(out);
    return result;
  }
  // Pairs go in one by one in the order listed, and the expected texts depend on that order
  // because a hash prints in insertion order.
  Value hash_of(std::initializer_list<std::pair<Value, Value>> entries) {
    Value h = create_hash(heap);
    for (auto [k, v] : entries) EXPECT_EQ(set_hash_value(heap, h, k, v), 0);
    return h;
  }
  Value list(std::initializer_list<Value> items) { return make_list(heap, items); }
  // Builds a float from its exact bits. The NaN cases need this, since the sign of a NaN must
  // reach the formatter unchanged: 0x7FC00000 prints nan.0 and 0xFFC00000 prints -nan.0.
  Value from_bits(uint32_t bits) { return Value{bits, 1}; }
};

struct TextCase {
  const char* name;
  // A function rather than a ready value, so that each object is created in the running test's
  // heap and only when its case comes up.
  std::function<Value(FormatTest&)> make;
  const char* compact;
  // Null skips the pretty check for that case.
  const char* pretty;  // without the final newline that pretty mode adds
};

TEST_F(FormatTest, TextForms) {
  // Floats show nine significant digits, so 0.1f gives 0.100000001 and 123456789.0f, rounded to
  // the nearest float, gives 123456792. Text without a point or an exponent gets ".0" to tell it
  // from an integer, which is also how inf becomes inf.0. A positive exponent has no plus sign:
  // 1e10.
  const TextCase cases[] = {
      {"int", [](FormatTest&) { return make_int(5); }, "5", "5"},
      {"negative int", [](FormatTest&) { return make_int(INT32_MIN); }, "-2147483648", "-2147483648"},
      {"integral float", [](FormatTest&) { return make_float(5.0f); }, "5.0", "5.0"},
      {"float 0.1", [](FormatTest&) { return make_float(0.1f); }, "0.100000001", "0.100000001"},
      {"float 0.5", [](FormatTest&) { return make_float(0.5f); }, "0.5", "0.5"},
      {"zero", [](FormatTest&) { return make_float(0.0f); }, "0.0", "0.0"},
      {"negative zero", [](FormatTest&) { return make_float(-0.0f); }, "-0.0", "-0.0"},
      {"1e8", [](FormatTest&) { return make_float(1e8f); }, "100000000.0", "100000000.0"},
      {"rounded", [](FormatTest&) { return make_float(123456789.0f); }, "123456792.0", "123456792.0"},
      {"1e10", [](FormatTest&) { return make_float(1e10f); }, "1e10", "1e10"},
      {"1e20", [](FormatTest&) { return make_float(1e20f); }, "1.00000002e20", "1.00000002e20"},
      {"small", [](FormatTest&) { return make_float(1e-5f); }, "9.99999975e-06", "9.99999975e-06"},
      {"negative small", [](FormatTest&) { return make_float(-2.5e-10f); }, "-2.49999993e-10", "-2.49999993e-10"},
      {"infinity", [](FormatTest&) { return make_float(INFINITY); }, "inf.0", "inf.0"},
      {"minus infinity", [](FormatTest&) { return make_float(-INFINITY); }, "-inf.0", "-inf.0"},
      {"nan", [](FormatTest& t) { return t.from_bits(0x7FC00000); }, "nan.0", "nan.0"},
      {"negative nan", [](FormatTest& t) { return t.from_bits(0xFFC00000); }, "-nan.0", "-nan.0"},
      {"string", [](FormatTest& t) { return t.string("abc"); }, "\"abc\"", "\"abc\""},
      {"empty string", [](FormatTest& t) { return t.string(""); }, "\"\"", "\"\""},
      {"unescaped", [](FormatTest& t) { return t.string("a\"b\\\n"); }, "\"a\"b\\\n\"", "\"a\"b\\\n\""},
      {"1-byte string", [](FormatTest& t) { return t.string("caf\xC3\xA9"); }, "\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
      {"2-byte string",
       [](FormatTest& t) {
         // The literal is split because a hex escape takes in every hex digit that follows:
         // written together, \xAC5 would be read as one escape. The euro sign is above 255, so the
         // string needs elements wider than one byte.
         return t.string(
             "\xE2\x82\xAC"
             "5");
       },
       "\"\xE2\x82\xAC"
       "5\"",
       nullptr},
      {"4-byte string", [](FormatTest& t) { return t.string("\xF0\x9F\x98\x80!"); }, "\"\xF0\x9F\x98\x80!\"", nullptr},
      {"surrogate element",
       [](FormatTest& t) {
         // A lone surrogate has no UTF-8 form. The text holds U+FFFD, the bytes EF BF BD, in its
         // place and the call still succeeds, unlike for a code point 0.
         Value s = t.string("ab");
         EXPECT_EQ(set_array_element(t.heap, s, 1, make_int(0xD800)), 0);
         return s;
       },
       "\"a\xEF\xBF\xBD\"", nullptr},
      {"code points without string mark",
       [](FormatTest& t) {
         // The same elements as the string "ab", but without the string mark they print as
         // numbers.
         return t.array_of({97, 98});
       },
       "[97, 98]", nullptr},
      {"array",
       [](FormatTest& t) {
         return t.array_of({1, 2, 3});
       },
       "[1, 2, 3]", "[\n  1,\n  2,\n  3\n]"},
      {"empty array", [](FormatTest& t) { return t.array_of({}); }, "[]", "[]"},
      {"hash",
       [](FormatTest& t) {
         return t.hash_of({{t.string("a"), make_int(1)}, {t.string("b"), make_int(2)}});
       },
       "{ \"a\": 1, \"b\": 2 }", "{\n  \"a\": 1,\n  \"b\": 2\n}"},
      {"empty hash", [](FormatTest& t) { return t.hash_of({}); }, "{}", "{}"},
      {"emptied hash",
       [](FormatTest& t) {
         // Adding and removing a pair must leave the same text as a hash that never held one: {}
         // without the inner spaces.
         Value h = t.hash_of({{make_int(1), make_int(2)}});
         EXPECT_EQ(remove_hash_value(t.heap, h, make_int(1), nullptr), 0);
         return h;
       },
       "{}", "{}"},
      {"insertion order after removal",
       [](FormatTest& t) {
         // Removing y and setting it again puts it behind z instead of back in its old place, so
         // the order is x, z, y.
         Value h =
             t.hash_of({{t.string("x"), make_int(1)}, {t.string("y"), make_int(2)}, {t.string("z"), make_int(3)}});
         EXPECT_EQ(remove_hash_value(t.heap, h, t.string("y"), nullptr), 0);
         EXPECT_EQ(set_hash_value(t.heap, h, t.string("y"), make_float(2.0f)), 0);
         return h;
       },
       "{ \"x\": 1, \"z\": 3, \"y\": 2.0 }", nullptr},
      {"keys of any kind",
       [](FormatTest& t) {
         // Keys go through the same formatting as values. In the pretty layout an array key
         // spreads over several lines, and the colon follows its closing bracket.
         return t.hash_of({{make_int(1), t.string("one")}, {t.array_of({1}), t.hash_of({})}});
       },
       "{ 1: \"one\", [1]: {} }", "{\n  1: \"one\",\n  [\n    1\n  ]: {}\n}"},
      {"nested",
       [](FormatTest& t) {
         // Indentation is two spaces for each open container. The innermost string sits inside an
         // array, an array, a hash and an array, hence its eight spaces; the empty array stays on
         // its key's line.
         Value inner = t.hash_of({{t.string("x"), t.array_of({})}, {t.string("y"), t.list({t.string("\xC3\xA9")})}});
         return t.list({make_int(1), t.list({make_float(2.5f), inner}), t.string("s")});
       },
       "[1, [2.5, { \"x\": [], \"y\": [\"\xC3\xA9\"] }], \"s\"]",
       "[\n  1,\n  [\n    2.5,\n    {\n      \"x\": [],\n      \"y\": [\n        \"\xC3\xA9\"\n"
       "      ]\n    }\n  ],\n  \"s\"\n]"},
      {"shared twice, no cycle",
       [](FormatTest& t) {
         // Only a container that is still being printed counts as a cycle. The first x is closed
         // before the second begins, so both are written out in full.
         Value x = t.array_of({1});
         return t.list({x, x});
       },
       "[[1], [1]]", nullptr},
      {"error value",
       [](FormatTest& t) {
         return t.list({t.string("out of memory"), t.list({t.string("f#0 (s.zel:3)")})});
       },
       "[\"out of memory\", [\"f#0 (s.zel:3)\"]]", "[\n  \"out of memory\",\n  [\n    \"f#0 (s.zel:3)\"\n  ]\n]"},
      {"shared array", [](FormatTest& t) { return create_shared_array(t.heap, 3, 2); }, "[0, 0, 0]", nullptr},
      {"free slot",
       [](FormatTest& t) {
         // The reference outlives its object: the index is still inside the table but the slot is
         // free. That prints as (invalid) and is not reported as an error.
         Value a = t.array_of({1});
         free_object(t.heap, a.payload);
         return a;
       },
       "(invalid)", "(invalid)"},
      {"beyond the table", [](FormatTest&) { return make_ref(MAX_OBJECT_INDEX); }, "(invalid)", nullptr},
      {"function number beyond the table", [](FormatTest&) { return make_function_ref(5); }, "(invalid)", nullptr},
      {"function number 0",
       [](FormatTest&) {
         // Function numbers start at 1, so the base value itself refers to no function.
         return Value{FUNCTION_REFERENCE_BASE, 1};
       },
       "(invalid)", nullptr},
      {"any non-zero flag",
       [](FormatTest& t) {
         // A reference is recognised by a flag other than zero, not by the value 1.
         return Value{t.array_of({4}).payload, 2};
       },
       "[4]", nullptr},
  };
  for (const TextCase& c : cases) {
    // One value serves both layouts, so the second text also shows that printing the first left
    // the value unchanged.
    Value v = c.make(*this);
    EXPECT_EQ(text(v), c.compact) << c.name;
    if (c.pretty) {
      EXPECT_EQ(text(v, true), std::string(c.pretty) + "\n") << c.name;
    }
  }
}

// The number in a reference counts outwards through the open containers: -1 is the one that
// directly holds the reference, -2 the one around it. The word array or hash names the container
// referred to, not the one holding the reference.
TEST_F(FormatTest, Cycles) {
  Value self = array_of({1});
  ASSERT_EQ(append_array_element(heap, self, self), 0);
  EXPECT_EQ(text(self), "[1, (array reference -1)]");
  EXPECT_EQ(text(self, true), "[\n  1,\n  (array reference -1)\n]\n");

  Value h = create_hash(heap);
  ASSERT_EQ(set_hash_value(heap, h, string("me"), h), 0);
  EXPECT_EQ(text(h), "{ \"me\": (hash reference -1) }");
  EXPECT_EQ(text(h, true), "{\n  \"me\": (hash reference -1)\n}\n");

  // An array holding a hash that holds the array.
  Value a = create_array(heap, 0), inner = create_hash(heap);
  ASSERT_EQ(append_array_element(heap, a, inner), 0);
  ASSERT_EQ(set_hash_value(heap, inner, string("a"), a), 0);
  // Printing a opens the array and then the hash, so the way back to a is two steps out. Starting
  // from inner swaps the roles, and the same cycle reads as a hash reference.
  EXPECT_EQ(text(a), "[{ \"a\": (array reference -2) }]");
  EXPECT_EQ(text(inner), "{ \"a\": [(hash reference -2)] }");

  // Mutual arrays, and a hash used as its own key.
  Value x = create_array(heap, 0), y = list({x});
  ASSERT_EQ(append_array_element(heap, x, y), 0);
  EXPECT_EQ(text(x), "[[(array reference -2)]]");
  Value k = create_hash(heap);
  // The cycle check covers keys as well as values.
  ASSERT_EQ(set_hash_value(heap, k, k, make_int(1)), 0);
  EXPECT_EQ(text(k), "{ (hash reference -1): 1 }");
}

// A chain of `levels` arrays, each holding the next; the innermost holds `last`.
Value chain(Heap* heap, int32_t levels, Value last) {
  // Built from the inside out: each pass wraps the value so far in a new array, so the last array
  // made is the outermost one. With zero levels the result is `last` itself.
  Value v = last;
  for (int32_t i = 0; i < levels; i++) {
    Value a = create_array(heap, 0);
    EXPECT_EQ(append_array_element(heap, a, v), 0);
    v = a;
  }
  return v;
}

TEST_F(FormatTest, NestingStopsAtTheLimit) {
  std::string open(NESTING_LIMIT, '['), close(NESTING_LIMIT, ']');
  // The limit is 50 open containers. Under 49 arrays the number still prints; under 50 even a
  // plain integer is replaced by the message, while all 50 brackets are still closed properly.
  EXPECT_EQ(text(chain(heap, 49, make_int(7))), std::string(49, '[') + "7" + std::string(49, ']'));
  EXPECT_EQ(text(chain(heap, 50, make_int(7))), open + "(recursion limit reached)" + close);
  EXPECT_EQ(text(chain(heap, 5000, make_int(7))), open + "(recursion limit reached)" + close);
  // The message is indented like any element at that depth, 2 * 50 = 100 spaces.
  std::string pretty = text(chain(heap, 60, make_int(7)), true);
  EXPECT_NE(pretty.find("\n" + std::string(2 * NESTING_LIMIT, ' ') + "(recursion limit reached)\n"), std::string::npos);

  // A cycle longer than the limit is cut by the limit, not found as a cycle.
  Value head = create_array(heap, 0);
  // The 59 arrays lead back to head, which makes a ring of 60. The limit of 50 is reached before
  // head comes round again, so no reference is printed.
  Value ring = chain(heap, 59, head);
  ASSERT_EQ(append_array_element(heap, head, ring), 0);
  EXPECT_EQ(text(head), open + "(recursion limit reached)" + close);

  // Hashes count as levels too: 25 hashes in 25 arrays.
  Value v = make_int(1);
  // Each pass adds an array and a hash, two levels, so 25 passes reach the limit exactly at the
  // contents of the innermost hash. Its key and its value are each replaced by the message.
  for (int32_t i = 0; i < 25; i++) v = list({hash_of({{make_int(i), v}})});
  std::string mixed = text(v);
  EXPECT_NE(mixed.find("[{ (recursion limit reached): (recursion limit reached) }]"), std::string::npos);
}

intptr_t text_callback(int32_t operation, void* pointer, void*) {
  if (operation != HANDLE_TEXT) return 0;
  const char* text = static_cast<const char*>(pointer);
  // Returns a fresh copy, since the label is a local array of the test. A null pointer returns 0,
  // meaning no text, and the formatter falls back to the numbered form.
  return text ? reinterpret_cast<intptr_t>(strdup(text)) : 0;
}

TEST_F(FormatTest, HandlesAndFunctionReferences) {
  static int host_object;
  Value simple = create_handle(heap, 1, &host_object, nullptr);
  EXPECT_EQ(text(simple), "(native handle #" + std::to_string(simple.payload) + ")");
  char label[] = "<window \xC3\xA9>";
  Value described = create_extended_handle(heap, 2, label, text_callback);
  // The callback's text is inserted as it is, without the quotes a string would get.
  EXPECT_EQ(text(list({described, make_int(1)})), "[<window \xC3\xA9>, 1]");
  Value silent = create_extended_handle(heap, 2, nullptr, text_callback);
  EXPECT_EQ(text(silent), "(native handle #" + std::to_string(silent.payload) + ")");

  Script* script = static_cast<Script*>(heap_calloc(1, sizeof(Script)));
  name_table_set_copy(&heap->scripts, "game/main.zel", script);
  Function* init = static_cast<Function*>(heap_calloc(1, sizeof(Function)));
  Function* unnamed = static_cast<Function*>(heap_calloc(1, sizeof(Function)));
  init->script = unnamed->script = script;
  // Only init is entered in the script's function table. The other function has a script but no
  // name to be found under, which is what its reference tests.
  name_table_set_copy(&script->functions, "init#0", init);
  // The position in this table decides the number: the entry at index 0 is function 1. Numbers 2
  // and 3 are inside the table but lead to a nameless and a null entry; number 4 is beyond it and
  // gives the plain (invalid).
  heap->functions[heap->function_count++] = init;
  heap->functions[heap->function_count++] = unnamed;
  heap->functions[heap->function_count++] = nullptr;
  EXPECT_EQ(text(make_function_ref(1)), "<game/main.zel:init#0>");
  EXPECT_EQ(text(make_function_ref(2)), "(invalid function reference)");
  EXPECT_EQ(text(make_function_ref(3)), "(invalid function reference)");
  EXPECT_EQ(text(make_function_ref(4)), "(invalid)");
}

// A handle whose text callback changes the array that holds it, the way script code run from a
// callback could.
struct Meddler {
  Heap* heap;
  Value target;
  int32_t action;
};
// The first four act on an array and the last two on a hash. The target is the container being
// printed when the callback runs.
enum : int32_t { SHORTEN, FREE, WIDEN, GROW_TABLE, CLEAR_HASH, FREE_HASH };

intptr_t meddle(int32_t operation, void* pointer, void*) {
  // This test comes before the pointer is used: the Meddler is a local of one loop pass, while its
  // handle stays in the heap after that pass ends.
  if (operation != HANDLE_TEXT) return 0;
  Meddler* m = static_cast<Meddler*>(pointer);
  switch (m->action) {
    case SHORTEN: set_array_length(m->heap, m->target, 1); break;
    case FREE: free_object(m->heap, m->target.payload); break;
    // The value 70000 does not fit 16 bits. It replaces the 3 that the printer has not reached
    // yet, so the text must show the new element.
    case WIDEN: set_array_element(m->heap, m->target, 2, make_int(70000)); break;
    case GROW_TABLE:
      // The new objects are there to make the object table grow while the array is half printed. A
      // slot pointer kept across the callback would then be stale, and the -5 written afterwards
      // would be missed.
      for (int32_t i = 0; i < 600; i++) create_array(m->heap, 1);
      set_array_element(m->heap, m->target, 2, make_int(-5));
      break;
    case CLEAR_HASH: clear_hash(m->heap, m->target); break;
    case FREE_HASH: free_object(m->heap, m->target.payload); break;
  }
  return reinterpret_cast<intptr_t>(strdup("H"));
}

TEST_F(FormatTest, ContainersChangedWhilePrinting) {
  struct {
    int32_t action;
    // The callback runs at element 1 of 3. An array that became shorter or was freed ends the text
    // with an error, whereas changed elements are simply read as they are now.
    const char* text;
  } array_cases[] = {{SHORTEN, "error -6"}, {FREE, "error -1"}, {WIDEN, "[1, H, 70000]"}, {GROW_TABLE, "[1, H, -5]"}};
  for (auto c : array_cases) {
    // The handle needs the address of m and the array needs the handle, so m is made first around
    // an empty array that is filled afterwards.
    Meddler m{heap, create_array(heap, 0), c.action};
    Value handle = create_extended_handle(heap, 3, &m, meddle);
    ASSERT_EQ(append_array_element(heap, m.target, make_int(1)), 0);
    ASSERT_EQ(append_array_element(heap, m.target, handle), 0);
    ASSERT_EQ(append_array_element(heap, m.target, make_int(3)), 0);
    EXPECT_EQ(text(m.target), c.text) << c.action;
  }
  struct {
    int32_t action;
    // Clearing the hash is no error: the pair being printed is finished, no further pair is found
    // and the brace is closed. Freeing it is an error, as for an array.
    const char* text;
  } hash_cases[] = {{CLEAR_HASH, "{ 1: H }"}, {FREE_HASH, "error -1"}};
  for (auto c : hash_cases) {
    Meddler m{heap, create_hash(heap), c.action};
    Value handle = create_extended_handle(heap, 3, &m, meddle);
    ASSERT_EQ(set_hash_value(heap, m.target, make_int(1), handle), 0);
    ASSERT_EQ(set_hash_value(heap, m.target, make_int(2), make_int(3)), 0);
    EXPECT_EQ(text(m.target), c.text) << c.action;
  }
}

TEST_F(FormatTest, StringsWithCodePointZeroFail) {
  Value s = string("ab");
  ASSERT_EQ(set_array_element(heap, s, 1, make_int(0)), 0);
  // The result is a C string, which a zero inside would cut short, so the whole call fails. The
  // next check shows the error coming out of a nested string too, with nothing of the text already
  // built.
  EXPECT_EQ(text(s), "error -4");
  EXPECT_EQ(text(list({make_int(1), s}), true), "error -4");
}

TEST_F(FormatTest, DumpWritesToStandardError) {
  Value a = array_of({1, 2, 3});
  Value bad = string("x");
  ASSERT_EQ(set_array_element(heap, bad, 0, make_int(0)), 0);
  struct {
    Value value;
    // Also selects the layout: true gives the pretty text with its final newline, false the
    // compact text with none.
    bool newline;
    int32_t rc;
    const char* output;
  } cases[] = {
      {a, true, 0, "[\n  1,\n  2,\n  3\n]\n"},
      {a, false, 0, "[1, 2, 3]"},
      {string("hi"), false, 0, "\"hi\""},
      {bad, true, ERROR_INVALID_NUL_STRING, "error while dumping value (invalid null-terminated string)\n"},
  };
  for (auto c : cases) {
    ::testing::internal::CaptureStderr();
    int32_t rc = dump_value(heap, c.value, c.newline);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.output);
    EXPECT_EQ(rc, c.rc);
  }
}

TEST(TextBufferLimit, NeverGrowsBeyondItsLimit) {
  char storage[16] = "";
  // The length claims a nearly full buffer while the storage is 16 bytes on the stack. Both
  // appends must therefore be refused on the length alone, before anything is written or
  // reallocated; the last two checks confirm that length and pointer are untouched.
  TextBuffer buffer{storage, MAX_TEXT_CAPACITY - 1, 16, false};  // as if full: only the length is looked at
  EXPECT_EQ(append_bytes(&buffer, "x", 1), ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(append_text(&buffer, "%d", 12), ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(buffer.length, MAX_TEXT_CAPACITY - 1);
  EXPECT_EQ(buffer.text, storage);
}

// Formatted appends that fit the room left and those that must grow the buffer give the same text.
TEST(TextBufferLimit, FormattedAppendsFitOrGrow) {
  // The formatted text is 8 characters and needs 9 bytes with its terminator. The starting lengths
  // vary the room left for it, and 0 starts with nothing in the buffer.
  for (int32_t before : {0, 1, 9, 10, 11, 14, 15, 16, 17, 40}) {
    TextBuffer buffer{};
    std::string expected(static_cast<size_t>(before), 'a');
    ASSERT_EQ(append_bytes(&buffer, expected.data(), before), 0);
    ASSERT_EQ(append_text(&buffer, "<%d:%s>", 42, "xyz"), 0);
    expected += "<42:xyz>";
    EXPECT_EQ(std::string(buffer.text), expected) << before;
    EXPECT_EQ(buffer.length, static_cast<int32_t>(expected.size())) << before;
    // Strictly less, because the terminator needs a byte beyond the length.
    EXPECT_LT(buffer.length, buffer.capacity) << before;
    free_text_buffer(&buffer);
  }
}

// After one failed append every later one fails too, so that a writer can check once at the end.
TEST(TextBufferLimit, AFailureIsSticky) {
  TextBuffer buffer{};
  ASSERT_EQ(append_bytes(&buffer, "abc", 3), 0);
  // Zero makes the very next allocation fail, and -1 switches failing off again. The 64 bytes are
  // there to force the buffer to grow.
  fail_allocation_after(0);
  EXPECT_EQ(append_bytes(&buffer, std::string(64, 'x').c_str(), 64), ERROR_OUT_OF_MEMORY);
  fail_allocation_after(-1);
  EXPECT_TRUE(buffer.failed);
  // Allocation works again here, so only the failed flag can refuse this single byte. The text
  // from before the failure stays intact and terminated.
  EXPECT_EQ(append_bytes(&buffer, "d", 1), ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(append_text(&buffer, "%d", 5), ERROR_OUT_OF_MEMORY);
  EXPECT_STREQ(buffer.text, "abc");
  free_text_buffer(&buffer);
  EXPECT_FALSE(buffer.failed);
}

// Every allocation of the formatter fails in turn: each attempt either gives the whole text or -7,
// and nothing leaks.
TEST_F(FormatTest, OutOfMemoryAbortsTheText) {
  // The value mixes a wide string key, an array, a float, a long string, a nested chain and,
  // through the append below, a reference to itself, so failures fall at many different points of
  // the formatter.
  Value h = hash_of({{string("key \xE2\x82\xAC"), array_of({1, 2, 300})}, {make_int(4), make_float(0.25f)}});
  Value v = list({string(std::string(40, 'x').c_str()), h, chain(heap, 8, string("deep"))});
  ASSERT_EQ(append_array_element(heap, v, v), 0);
  for (bool pretty : {false, true}) {
    std::string full = text(v, pretty);
    // Makes sure the text to compare with is a real one and not itself an error.
    ASSERT_EQ(full.find("error"), std::string::npos);
    for (int64_t n = 0; n < 100; n++) {
      fail_allocation_after(n);
      std::string got = text(v, pretty);
      fail_allocation_after(-1);
      // A round may still give the full text, for instance when n is beyond the last allocation.
      // What must not appear is a partial text.
      if (got != full) {
        EXPECT_EQ(got, "error -7") << n;
      }
    }
    for (int64_t n = 0; n < 10; n++) {
      ::testing::internal::CaptureStderr();
      fail_allocation_after(n);
      int32_t rc = dump_value(heap, v, pretty);
      fail_allocation_after(-1);
      std::string output = ::testing::internal::GetCapturedStderr();
      if (rc != 0) {
        // The message has to come out even though memory has just run out.
        EXPECT_EQ(output, "error while dumping value (out of memory)\n");
      }
      EXPECT_EQ(rc == 0 ? output : full, full);
    }
  }
}

// The count made before a text is built: exact for integers, arrays and hashes, with shared
// structure, cycles (references to containers being printed) and the nesting limit, in both layouts.
TEST_F(FormatTest, TheCountBeforeATextMatchesIt) {
  for (uint32_t seed = 1; seed <= 200; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Two leaves of different text length. They take indexes 0 and 1, so containers start at index
    // 2, which the choice of an earlier node below relies on.
    std::vector<Value> nodes{make_int(-7), make_int(123456)};
    Value last = make_int(0);
    for (uint32_t n = 3 + rng() % 60; n > 0; n--) {
      bool hash = rng() % 3 == 0;
      Value node = hash ? create_hash(heap) : create_array(heap, 0);
      for (uint32_t k = rng() % 4; k > 0; k--) {
        // Children come only from nodes made before, so these links share structure but cannot
        // form a cycle; only the step after this loop can.
        Value child = nodes[rng() % nodes.size()];
        if (hash) {
          // Keys are drawn from 0 to 99 and may repeat. A repeated key replaces its value, so the
          // hash can end up with fewer pairs than passes.
          EXPECT_EQ(set_hash_value(heap, node, make_int(static_cast<int32_t>(rng() % 100)), child), 0);
        } else {
          EXPECT_EQ(append_array_element(heap, node, child), 0);
        }
      }
      if (rng() % 5 == 0 && nodes.size() > 2) {  // a cycle through an earlier array
        Value earlier = nodes[2 + rng() % (nodes.size() - 2)];
        // Null for a hash, so the link back is added only when the earlier node is an array.
        if (array_slot(heap, earlier)) {
          EXPECT_EQ(append_array_element(heap, earlier, node), 0);
        }
      }
      nodes.push_back(node);
      last = node;
    }
    for (bool pretty : {false, true}) {
      std::string t = text(last, pretty);
      // The count leaves out the final newline of the pretty layout. An empty array counts 2 in
      // both layouts, while its pretty text is 3 characters long.
      EXPECT_EQ(text_size_at_least(heap, last, pretty) + (pretty ? 1 : 0), static_cast<int64_t>(t.size())) << pretty;
    }
    clear_temporary_roots(heap);
    collect(heap);
  }
}

// Shared structure whose text passes the limit fails at once, without building it.
TEST_F(FormatTest, TextsPastTheLimitFailBeforeTheyAreBuilt) {
  Value a = list({make_int(1)});
  // Each pass doubles the text but adds one array: 41 small arrays stand for 2^40 ones. The count
  // has to use this sharing, as visiting every path would not finish in reasonable time.
  for (int i = 0; i < 40; i++) a = list({a, a});
  EXPECT_GE(text_size_at_least(heap, a, false), int64_t{MAX_TEXT_CAPACITY});
  fail_allocation_after(1);  // building would need the text buffer: it is never asked for
  EXPECT_EQ(text(a), "error " + std::to_string(ERROR_OUT_OF_MEMORY));
  fail_allocation_after(-1);
  Value small = list({make_int(1)});
  // Each pass turns a text of n characters into 2n + 4, for two brackets and a comma with a space.
  // From the 3 of "[1]", ten passes give 3 * 1024 + 4 * 1023 = 7164, well within reach of
  // building.
  for (int i = 0; i < 10; i++) small = list({small, small});
  EXPECT_EQ(text(small).size(), static_cast<size_t>(text_size_at_least(heap, small, false)));
}

// Shared structure deeper than the nesting limit, plain and with a cycle hung below every level and a
// hash on every fifth level: the count is exact, the text past the limit fails without being built.
TEST_F(FormatTest, DeepSharedStructureFailsAtOnce) {
  for (int levels : {60, 100}) {
    for (bool decorated : {false, true}) {
      SCOPED_TRACE(std::to_string(levels) + (decorated ? " decorated" : ""));
      Value a = list({make_int(1)});
      for (int i = 0; i < levels; i++) {
        // Both layouts of the container hold the same child twice, so the number of paths doubles
        // at every level.
        a = decorated && i % 5 == 0 ? hash_of({{make_int(1), a}, {make_int(2), a}}) : list({a, a});
        if (!decorated) continue;
        // This array holds a and itself. Once it is also appended to a, there are two cycles: loop
        // to itself, and a through loop back to a. A hash level gets no such link, and its loop
        // array is left unreferenced.
        Value loop = list({a});
        ASSERT_EQ(append_array_element(heap, loop, loop), 0);
        if (array_slot(heap, a)) {
          ASSERT_EQ(append_array_element(heap, a, loop), 0);
        }
      }
      for (bool pretty : {false, true}) {
        EXPECT_GE(text_size_at_least(heap, a, pretty), int64_t{MAX_TEXT_CAPACITY});
        EXPECT_EQ(text(a, pretty), "error " + std::to_string(ERROR_OUT_OF_MEMORY));
      }
      clear_temporary_roots(heap);
      collect(heap);
    }
  }
}

// The count of random shared structure deeper than the nesting limit, cycles included: exact when
// the text fits, and past the limit exactly when building the text fails.
TEST_F(FormatTest, TheCountOfDeepStructureMatchesItsText) {
  for (uint32_t seed = 1; seed <= 40; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<Value> nodes{make_int(-7), make_int(123456)};
    for (uint32_t n = 50 + rng() % 40; n > 0; n--) {
      bool hash = rng() % 4 == 0;
      Value node = hash ? create_hash(heap) : create_array(heap, 0);
      // At least one child each, so that every new container goes at least one level deeper than
      // something before it.
      for (uint32_t k = 1 + rng() % 3; k > 0; k--) {
        // Mostly the newest nodes, so that the structure grows deep.
        size_t back = std::min<size_t>(nodes.size(), 1 + (rng() % 4 == 0 ? rng() % nodes.size() : rng() % 2));
        // A distance of 1 is the newest node. Three times in four the distance is 1 or 2;
        // otherwise it reaches anywhere back to the first leaf, and the minimum keeps the index
        // from going below zero.
        Value child = nodes[nodes.size() - back];
        if (hash) {
          EXPECT_EQ(set_hash_value(heap, node, make_int(static_cast<int32_t>(rng() % 100)), child), 0);
        } else {
          EXPECT_EQ(append_array_element(heap, node, child), 0);
        }
      }
      if (rng() % 6 == 0 && nodes.size() > 2) {  // a cycle through an earlier array
        Value earlier = nodes[2 + rng() % (nodes.size() - 2)];
        if (array_slot(heap, earlier)) {
          EXPECT_EQ(append_array_element(heap, earlier, node), 0);
        }
      }
      nodes.push_back(node);
    }
    for (bool pretty : {false, true}) {
      int64_t count = text_size_at_least(heap, nodes.back(), pretty);
      // Sizes can double at each level, so a sum that wrapped around would show up here as a
      // negative count.
      ASSERT_GE(count, 0);
      // Counts above 2^20 but below the limit are left unchecked. At or past the limit the text is
      // asked for again, because it then has to fail.
      if (count > (int64_t{1} << 20) && count < MAX_TEXT_CAPACITY) continue;  // too slow to build
      std::string t = text(nodes.back(), pretty);
      if (count >= MAX_TEXT_CAPACITY) {
        EXPECT_EQ(t, "error " + std::to_string(ERROR_OUT_OF_MEMORY)) << pretty;
      } else {
        EXPECT_EQ(count + (pretty ? 1 : 0), static_cast<int64_t>(t.size())) << pretty;
      }
    }
    clear_temporary_roots(heap);
    collect(heap);
  }
}

}  // namespace
}  // namespace zel

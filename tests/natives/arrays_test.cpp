// Array natives called as the interpreter calls them: main paths, every message in the order the
// parameters are checked, strings and static strings, shared arrays, widening, overlapping moves over
// more than one copy block, and clean failure at every allocation of the natives that grow arrays.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "runtime/compiler/compiler.h"
#include "runtime/heap/heap_internal.h"
#include "runtime/interpreter/interpreter.h"
#include "runtime/natives/natives.h"

#include "tests/natives/natives_fixture.h"
#include "tests/test_values.h"

namespace zel {
namespace {

// A parameter as a case describes it; the fixture makes the value.
enum class Kind { INT, FLOAT, ARRAY, STRING, STATIC_STRING, SHARED, HASH, FIRST, FREE_SLOT };
// One parameter in tabular form. `kind` selects which field make() reads: INT and SHARED use
// `number` (the value or the length), FLOAT uses `real`, ARRAY uses `items` and both string kinds
// use `text`. An Arg holds plain data and no Value, so one table row can be made into new heap
// objects many times over.
struct Arg {
  Kind kind;
  int32_t number = 0;
  float real = 0;
  std::vector<int32_t> items = {};
  const char* text = "";
};
// The braces of these helpers fill Arg by position, so the order of its fields matters: a new
// field belongs at the end, or each helper below needs changing with it.
Arg I(int32_t i) { return {Kind::INT, i}; }
Arg F(float f) { return {Kind::FLOAT, 0, f}; }
Arg A(std::vector<int32_t> items) { return {Kind::ARRAY, 0, 0, std::move(items)}; }
Arg S(const char* text) { return {Kind::STRING, 0, 0, {}, text}; }
// Differs from S in the kind alone; the static mark is put on the string later, in make().
Arg STATIC(const char* text) { return {Kind::STATIC_STRING, 0, 0, {}, text}; }
Arg SHARED(int32_t length) { return {Kind::SHARED, length}; }  // 1-byte, zeroed
Arg H() { return {Kind::HASH}; }
// Makes source and destination one object, not two equal ones. It has meaning from the second
// parameter on, since make_all() has no earlier value to hand over for the first.
Arg FIRST() { return {Kind::FIRST}; }  // the same value as the first parameter
Arg DEAD() { return {Kind::FREE_SLOT}; }

// One call: the native, its parameters, the outcome (the result's text form, or "raised: " and the
// message) and the text form of the first parameter afterwards (null: not checked).
struct Case {
  // The registered name with its arity after the #, so `args` must have that many entries:
  // array_copy#5 takes five.
  const char* native;
  std::vector<Arg> args;
  const char* outcome;
  // Worth setting on raising cases too, because some natives change part of the array before they
  // raise. array_copy#5 of three elements to offset 1 of [1, 2] raises, yet leaves [1, 5].
  const char* first_after = nullptr;
};

// Counts up from `from`: iota(3, 100000) gives 100000, 100001, 100002. `n` must not be negative,
// as the cast to size_t would turn it into a huge length.
std::vector<int32_t> iota(int32_t n, int32_t from = 0) {
  std::vector<int32_t> v(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; i++) v[static_cast<size_t>(i)] = from + i;
  return v;
}

// Takes a table row through its whole life: make_all() builds the parameters in the test heap,
// call() runs the native on them, and outcome() folds the result and the error slot into one text
// that check() compares. The text of the first parameter is read after the call, which is how
// natives that return 0 show their work.
struct ArrayNativesTest : NativesTest {
  // The payload of a reference is its index in the heap's slot table. The flag is not looked at,
  // so the caller must know that `v` is a reference; an integer would pick out some unrelated
  // slot.
  ObjectSlot* slot(Value v) { return &heap->slots[v.payload]; }
  // Bytes per element (1, 2 or 4), taken from the object's code.
  int32_t width(Value v) { return width_of_code(slot(v)->code); }

  // Appends to an empty array one element at a time, so the element width follows from the values:
  // numbers from 0 to 255 keep it at one byte. CreatedWidthsAndWidening relies on that as its
  // starting point.
  Value array_of(const std::vector<int32_t>& items) {
    Value a = create_array(heap, 0);
    for (int32_t i : items) EXPECT_EQ(append_array_element(heap, a, make_int(i)), 0);
    return a;
  }
  // `first` is the value already made for parameter 0 and matters for FIRST alone. Returning that
  // same Value, and not a copy of the array, is what makes a native meet its destination again as
  // its source.
  Value make(const Arg& arg, Value first) {
    switch (arg.kind) {
      case Kind::INT: return make_int(arg.number);
      case Kind::FLOAT: return make_float(arg.real);
      case Kind::ARRAY: return array_of(arg.items);
      case Kind::STRING: return create_string(heap, arg.text, -1);
      case Kind::STATIC_STRING: {
        Value s = create_string(heap, arg.text, -1);
        // The bit is set by hand after an ordinary creation, which gives a static string without
        // compiling a script. CompiledStringConstantsAreStatic covers the strings that get the
        // mark from the compiler.
        slot(s)->bits |= STATIC_BIT;
        return s;
      }
      // One byte per element, which the refusal cases count on: 300 does not fit, and shared
      // memory cannot be widened to take it.
      case Kind::SHARED: return create_shared_array(heap, arg.number, 1);
      case Kind::HASH: return create_hash(heap);
      case Kind::FIRST: return first;
      // A reference for which no object was made. The cases with it expect "invalid array access",
      // so they depend on slot 200 not holding a live array when the native runs.
      case Kind::FREE_SLOT: return make_ref(200);
    }
    // Each enumerator returns inside the switch. This line serves a value outside the enum and
    // gives the function a return on every path.
    return make_int(0);
  }
  // Builds from left to right, so values[0] exists by the time a later FIRST asks for it. For
  // {A({1, 2}), I(1), FIRST()} the third Value equals the first and both name one array.
  std::vector<Value> make_all(const std::vector<Arg>& args) {
    std::vector<Value> values;
    for (const Arg& a : args) values.push_back(make(a, values.empty() ? make_int(0) : values[0]));
    return values;
  }

  using Call = NativeCall;

  std::string text(Value v) { return value_text(heap, v); }
  // An error value is an array with its message as element 0. When that does not hold, the text
  // returned says so, and the failed comparison then shows what the native put in the error slot.
  // The UTF-8 buffer belongs to the caller, hence the copy into a std::string before free().
  std::string message(Value error) {
    Value m;
    if (get_array_element(heap, error, 0, &m) != 0) return "(not an error value: " + text(error) + ")";
    char* utf8 = nullptr;
    if (get_string_utf8(heap, m, 0, -1, &utf8, nullptr) != 0) return "(no message)";
    std::string s = utf8;
    free(utf8);
    return s;
  }
  std::string outcome(const Call& c) {
    // A raised error is a reference, and its slot index is not 0, so a zero payload means that
    // nothing was raised. A native that raises must also return integer 0, which is checked here
    // for each case that goes through this method.
    if (c.error.payload != 0) {
      EXPECT_EQ(c.result, make_int(0));
      return "raised: " + message(c.error);
    }
    return text(c.result);
  }
  // Runs a case on fresh values; the first parameter's text afterwards goes to *first_after.
  std::string run(const Case& c, std::string* first_after = nullptr) {
    std::vector<Value> params = make_all(c.args);
    std::string out = outcome(call(c.native, params));
    // Read whether or not the call raised, so that a case can state what a failing native left
    // behind.
    if (first_after && !params.empty()) *first_after = text(params[0]);
    return out;
  }
  void check(const std::vector<Case>& cases) {
    // The checks are EXPECTs, so a wrong row is reported and the rows after it still run. The
    // trace names the native and the outcome wanted, since the failing line would be the same for
    // all rows.
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.native) + " -> " + c.outcome);
      std::string after;
      EXPECT_EQ(run(c, &after), c.outcome);
      if (c.first_after) {
        EXPECT_EQ(after, c.first_after);
      }
    }
  }

  // Gives the elements as Values and not as text, so a comparison also tells a reference from an
  // integer with the same payload. The vector is sized from the array's length first, and the read
  // must then succeed for all of it.
  std::vector<Value> elements(Value array) {
    std::vector<Value> out(static_cast<size_t>(get_array_length(heap, array)));
    EXPECT_EQ(get_array_elements(heap, array, 0, static_cast<int32_t>(out.size()), out.data()), 0);
    return out;
  }
};

// The rows also record the parameter order. array_copy#5 takes destination, offset, source,
// offset, count: [1, 2, 3, 4] at 1 from [7, 8, 9] at 1 for 2 gives [1, 8, 9, 4].
// array_replace_range takes a start and an exclusive end, so 1 to 3 replaced by [7] gives [1, 7,
// 4].
TEST_F(ArrayNativesTest, MainPaths) {
  // An offset equal to the length is valid where no existing element is touched. Inserting 9 at 2
  // in [1, 2] appends it, replacing the range 3 to 3 of three elements adds at the end, and
  // copying or removing 0 elements at the end succeeds without a change.
  check({
      {"array_create#1", {I(3)}, "[0, 0, 0]"},
      {"array_create#1", {I(0)}, "[]"},
      {"array_create#2", {I(2), I(4)}, "[0, 0]"},
      {"array_create_shared#2", {I(3), I(2)}, "[0, 0, 0]"},
      {"array_get_shared_count#1", {SHARED(4)}, "1"},
      {"array_set_length#2", {A({1, 2, 3}), I(1)}, "0", "[1]"},
      {"array_set_length#2", {A({1}), I(3)}, "0", "[1, 0, 0]"},
      {"object_create#1", {I(2)}, "[0, 0]"},
      {"object_extend#2", {A({1}), I(3)}, "[1, 0, 0]", "[1, 0, 0]"},
      {"array_copy#5", {A({1, 2, 3, 4}), I(1), A({7, 8, 9}), I(1), I(2)}, "0", "[1, 8, 9, 4]"},
      {"array_copy#5", {A({1, 2, 3, 4}), I(1), FIRST(), I(0), I(3)}, "0", "[1, 1, 2, 3]"},
      {"array_copy#5", {A({1, 2, 3, 4}), I(0), FIRST(), I(1), I(3)}, "0", "[2, 3, 4, 4]"},
      {"array_copy#5", {A({1, 2}), I(2), A({}), I(0), I(0)}, "0", "[1, 2]"},
      {"array_fill#4", {A({1, 2, 3, 4}), I(1), I(2), I(9)}, "0", "[1, 9, 9, 4]"},
      {"array_fill#4", {A({1, 2}), I(0), I(2), S("x")}, "0", "[\"x\", \"x\"]"},
      {"array_extract#3", {A({1, 2, 3, 4}), I(1), I(2)}, "[2, 3]"},
      {"array_extract#3", {A({1, 2}), I(2), I(0)}, "[]"},
      {"array_insert#3", {A({1, 2}), I(2), I(9)}, "0", "[1, 2, 9]"},
      {"array_insert#3", {A({1, 2}), I(0), I(9)}, "0", "[9, 1, 2]"},
      {"array_insert#3", {A({}), I(0), F(1.5f)}, "0", "[1.5]"},
      {"array_insert_array#3", {A({1, 2}), I(1), A({7, 8})}, "0", "[1, 7, 8, 2]"},
      {"array_insert_array#3", {A({1, 2}), I(2), A({})}, "0", "[1, 2]"},
      {"array_insert_array#5", {A({1, 2}), I(1), A({7, 8, 9}), I(1), I(2)}, "0", "[1, 8, 9, 2]"},
      {"array_append#2", {A({1}), A({2, 3})}, "0", "[1, 2, 3]"},
      {"array_append#4", {A({1}), A({2, 3, 4}), I(1), I(2)}, "0", "[1, 3, 4]"},
      {"array_replace_range#4", {A({1, 2, 3, 4}), I(1), I(3), A({7})}, "0", "[1, 7, 4]"},
      {"array_replace_range#4", {A({1, 2, 3, 4}), I(1), I(3), A({7, 8, 9})}, "0", "[1, 7, 8, 9, 4]"},
      {"array_replace_range#4", {A({1, 2, 3, 4}), I(1), I(3), A({7, 8})}, "0", "[1, 7, 8, 4]"},
      {"array_replace_range#4", {A({1, 2, 3}), I(0), I(3), A({})}, "0", "[]"},
      {"array_replace_range#4", {A({1, 2, 3}), I(3), I(3), A({4})}, "0", "[1, 2, 3, 4]"},
      {"array_replace_range#6", {A({1, 2, 3, 4}), I(1), I(3), A({7, 8, 9}), I(1), I(1)}, "0", "[1, 8, 4]"},
      {"array_replace_range#6", {A({1, 2, 3, 4}), I(0), I(1), A({7, 8, 9}), I(0), I(3)}, "0", "[7, 8, 9, 2, 3, 4]"},
      {"array_remove#2", {A({1, 2, 3}), I(1)}, "0", "[1, 3]"},
      {"array_remove#2", {A({1, 2, 3}), I(2)}, "0", "[1, 2]"},
      {"array_remove#3", {A({1, 2, 3, 4}), I(1), I(2)}, "0", "[1, 4]"},
      {"array_remove#3", {A({1, 2, 3, 4}), I(0), I(4)}, "0", "[]"},
      {"array_remove#3", {A({1, 2}), I(2), I(0)}, "0", "[1, 2]"},
  });
}

// Moves whose source is the array they change read the source as it was before the call.
TEST_F(ArrayNativesTest, SourceIsTheArrayItself) {
  // In the row over 0 .. 9, elements 0 to 4 give way to the two at index 6. The tail 5 .. 9 then
  // moves down to indexes 2 to 6, so index 6 would already hold 9 if the source were read after
  // that move. The expected 6, 7, 5, 6, 7, 8, 9 needs the source taken first.
  check({
      {"array_append#2", {A({1, 2}), FIRST()}, "0", "[1, 2, 1, 2]"},
      {"array_append#4", {A({1, 2, 3}), FIRST(), I(1), I(2)}, "0", "[1, 2, 3, 2, 3]"},
      {"array_append#4", {A({1, 2, 3}), FIRST(), I(2), I(3)}, "raised: array out of bounds access", "[1, 2, 3]"},
      {"array_insert_array#3", {A({1, 2}), I(1), FIRST()}, "0", "[1, 1, 2, 2]"},
      {"array_insert_array#5", {A({0, 1, 2, 3, 4}), I(1), FIRST(), I(2), I(3)}, "0", "[0, 2, 3, 4, 1, 2, 3, 4]"},
      {"array_replace_range#4", {A({1, 2, 3}), I(1), I(2), FIRST()}, "0", "[1, 1, 2, 3, 3]"},
      {"array_replace_range#6", {A(iota(10)), I(0), I(5), FIRST(), I(6), I(2)}, "0", "[6, 7, 5, 6, 7, 8, 9]"},
      {"array_replace_range#6", {A(iota(5)), I(4), I(5), FIRST(), I(0), I(3)}, "0", "[0, 1, 2, 3, 0, 1, 2]"},
  });
}

// Many rows have several bad parameters at once, and the message tells which check comes first.
// array_set_length#2 on (3, 1.0) has neither an array nor an integer length and must complain
// about the length. Reordering the checks in a native therefore breaks rows here even though it
// still raises.
TEST_F(ArrayNativesTest, MessagesInCheckingOrder) {
  // What a bounds error leaves behind differs by native, and the last column fixes it.
  // array_fill#4 with 5 elements at 1 of [1, 2, 3] writes the two that fit and leaves [1, 9, 9],
  // whereas array_remove#3 and the natives that insert, append or replace arrays leave the array
  // as it was.
  const char* bounds = "raised: array out of bounds access";
  const char* invalid = "raised: invalid array access";
  // The rows with 0x7FFFFFFF guard the bounds arithmetic. Offset 1 plus that count is 2147483648,
  // one more than an int32_t holds; a sum that wrapped to a negative number would pass a plain
  // comparison with the length.
  check({
      {"array_create#1", {F(2.0f)}, "raised: length must be positive integer"},
      {"array_create#1", {I(-1)}, "raised: length must be positive integer"},
      {"array_create#2", {I(-1), I(3)}, "raised: length must be positive integer"},
      {"array_create#2", {F(1.0f), F(1.0f)}, "raised: length must be positive integer"},
      {"array_create#2", {I(2), F(1.0f)}, "raised: element size must be integer"},
      {"array_create#2", {I(2), I(3)}, "raised: element size must be 1, 2 or 4"},
      {"array_create#2", {I(2), I(0)}, "raised: element size must be 1, 2 or 4"},
      {"array_create_shared#2", {I(-1), F(1.0f)}, "raised: length must be positive integer"},
      {"array_create_shared#2", {F(1.0f), I(1)}, "raised: length must be positive integer"},
      {"array_create_shared#2", {I(1), F(1.0f)}, "raised: element size must be integer"},
      {"array_create_shared#2", {I(1), I(8)}, "raised: element size must be 1, 2 or 4"},
      {"array_create_shared#2", {I(0x7FFFFFFF), I(2)}, "raised: out of memory"},
      {"array_get_shared_count#1", {A({1})}, "raised: invalid value (not a shared array)"},
      {"array_get_shared_count#1", {I(5)}, "raised: invalid value (not a shared array)"},
      {"array_get_shared_count#1", {H()}, "raised: invalid value (not a shared array)"},
      {"array_set_length#2", {I(3), F(1.0f)}, "raised: length must be an integer"},
      {"array_set_length#2", {I(3), I(-1)}, "raised: length must not be negative"},
      {"array_set_length#2", {I(3), I(1)}, invalid},
      {"array_set_length#2", {H(), I(1)}, invalid},
      {"array_set_length#2", {DEAD(), I(1)}, invalid},
      {"array_set_length#2", {A({}), I(0x7FFFFFFF)}, "raised: out of memory"},
      {"object_create#1", {F(1.0f)}, "raised: length must be an integer"},
      {"object_create#1", {I(-5)}, "raised: length must not be negative"},
      {"object_extend#2", {I(3), F(1.0f)}, "raised: length must be an integer"},
      {"object_extend#2", {I(3), I(-1)}, "raised: length must not be negative"},
      {"object_extend#2", {H(), I(1)}, invalid},
      // The integer tests of array_copy#5 all run; the last one that fails is reported.
      {"array_copy#5", {A({1}), F(0.0f), A({1}), F(0.0f), F(1.0f)}, "raised: count must be an integer"},
      {"array_copy#5", {A({1}), F(0.0f), A({1}), F(0.0f), I(-1)}, "raised: src_off must be an integer"},
      {"array_copy#5", {A({1}), F(0.0f), A({1}), I(-1), I(-1)}, "raised: dest_off must be an integer"},
      {"array_copy#5", {I(0), I(-1), I(0), I(-1), I(-1)}, "raised: negative dest_off"},
      {"array_copy#5", {I(0), I(0), I(0), I(-1), I(-1)}, "raised: negative src_off"},
      {"array_copy#5", {I(0), I(0), I(0), I(0), I(-1)}, "raised: negative count"},
      {"array_copy#5", {H(), I(0), A({1}), I(0), I(1)}, invalid},
      {"array_copy#5", {A({1}), I(0), I(7), I(0), I(0)}, invalid},
      {"array_copy#5", {A({1, 2}), I(0), A({1, 2, 3}), I(1), I(3)}, bounds, "[1, 2]"},
      {"array_copy#5", {A({1, 2}), I(1), A({5, 6, 7}), I(0), I(3)}, bounds, "[1, 5]"},
      {"array_copy#5", {A({1, 2}), I(0x7FFFFFFF), FIRST(), I(0), I(2000)}, bounds, "[1, 2]"},
      {"array_fill#4", {A({1}), F(0.0f), F(1.0f), I(0)}, "raised: off must be an integer"},
      {"array_fill#4", {A({1}), I(-1), F(1.0f), I(0)}, "raised: count must be an integer"},
      {"array_fill#4", {I(0), I(-1), I(-1), I(0)}, "raised: negative off"},
      {"array_fill#4", {I(0), I(0), I(-1), I(0)}, "raised: negative count"},
      {"array_fill#4", {I(0), I(0), I(0), I(0)}, invalid},
      {"array_fill#4", {H(), I(0), I(1), I(0)}, invalid},
      {"array_fill#4", {A({1, 2, 3}), I(1), I(5), I(9)}, bounds, "[1, 9, 9]"},
      {"array_fill#4", {A({1, 2, 3}), I(4), I(1), I(9)}, bounds, "[1, 2, 3]"},
      {"array_extract#3", {A({1}), F(0.0f), F(1.0f)}, "raised: off must be an integer"},
      {"array_extract#3", {A({1}), I(-1), F(1.0f)}, "raised: count must be an integer"},
      {"array_extract#3", {I(0), I(-1), I(-1)}, "raised: negative off"},
      {"array_extract#3", {I(0), I(0), I(-1)}, "raised: negative count"},
      {"array_extract#3", {H(), I(0), I(0)}, invalid},
      {"array_extract#3", {A({1, 2}), I(1), I(2)}, bounds},
      {"array_extract#3", {A({1, 2}), I(1), I(0x7FFFFFFF)}, bounds},
      {"array_insert#3", {I(0), F(0.0f), I(0)}, "raised: off must be an integer"},
      {"array_insert#3", {I(0), I(-1), I(0)}, "raised: negative off"},
      {"array_insert#3", {I(0), I(0), I(0)}, invalid},
      {"array_insert#3", {H(), I(0), I(0)}, invalid},
      {"array_insert#3", {A({1, 2}), I(3), I(9)}, bounds, "[1, 2, 0]"},  // the length has grown
      {"array_insert#3", {A({1, 2}), I(0x7FFFFFFF), I(9)}, bounds, "[1, 2, 0]"},
      {"array_insert_array#3", {H(), I(-1), H()}, "raised: negative start or end"},
      {"array_insert_array#3", {A({1}), I(0), H()}, invalid},
      {"array_insert_array#3", {H(), I(0), A({1})}, invalid},
      {"array_insert_array#3", {A({1}), I(2), A({5})}, bounds, "[1]"},  // a failing call changes nothing
      {"array_insert_array#5", {H(), I(-1), H(), I(-1), I(-1)}, "raised: negative start or end"},
      {"array_insert_array#5", {H(), I(0), H(), I(-1), I(0)}, "raised: negative offset or length"},
      {"array_insert_array#5", {H(), I(0), H(), I(0), I(-1)}, "raised: negative offset or length"},
      {"array_insert_array#5", {A({1}), I(0), H(), I(0), I(0)}, invalid},
      {"array_insert_array#5", {A({1}), I(0), A({5}), I(1), I(1)}, bounds, "[1]"},
      {"array_append#2", {H(), H()}, invalid},
      {"array_append#2", {A({1}), H()}, invalid, "[1]"},
      {"array_append#2", {A({1}), DEAD()}, invalid, "[1]"},
      {"array_append#4", {H(), A({1}), I(-1), I(-1)}, invalid},
      {"array_append#4", {A({1}), A({2}), I(-1), I(0)}, "raised: negative offset or count"},
      {"array_append#4", {A({1}), A({2}), I(0), I(-1)}, "raised: negative offset or count"},
      {"array_append#4", {A({1}), A({2, 3}), I(1), I(2)}, bounds, "[1]"},  // the source is checked first
      {"array_append#4", {A({1}), A({2}), I(0), I(0x7FFFFFFF)}, bounds, "[1]"},
      {"array_replace_range#4", {H(), I(-1), I(0), H()}, "raised: negative start or end"},
      {"array_replace_range#4", {H(), I(0), I(-1), H()}, "raised: negative start or end"},
      {"array_replace_range#4", {H(), I(2), I(1), H()}, "raised: invalid range"},
      {"array_replace_range#4", {A({1}), I(0), I(0), H()}, invalid},
      {"array_replace_range#4", {I(1), I(0), I(0), A({1})}, invalid},
      {"array_replace_range#4", {A({1, 2}), I(1), I(5), A({7})}, bounds, "[1, 2]"},        // shrinks: tail first
      {"array_replace_range#4", {A({1, 2}), I(1), I(3), A({7, 8, 9})}, bounds, "[1, 2]"},  // the end too
      {"array_replace_range#6", {H(), I(-1), I(0), H(), I(-1), I(-1)}, "raised: negative start or end"},
      {"array_replace_range#6", {H(), I(2), I(1), H(), I(-1), I(-1)}, "raised: invalid range"},
      {"array_replace_range#6", {H(), I(0), I(0), H(), I(-1), I(0)}, "raised: negative offset or length"},
      {"array_replace_range#6", {H(), I(0), I(0), H(), I(0), I(-1)}, "raised: negative offset or length"},
      {"array_replace_range#6", {A({1}), I(0), I(0), H(), I(0), I(0)}, invalid},
      {"array_replace_range#6", {H(), I(0), I(0), A({1}), I(0), I(0)}, invalid},
      {"array_replace_range#6", {A({1, 2}), I(0), I(1), A({7}), I(0), I(2)}, bounds, "[1, 2]"},
      {"array_remove#2", {I(0), F(0.0f)}, "raised: off must be an integer"},
      {"array_remove#2", {I(0), I(-1)}, "raised: negative off"},
      {"array_remove#2", {I(0), I(0)}, invalid},
      {"array_remove#2", {H(), I(0)}, invalid},
      {"array_remove#2", {A({1, 2, 3}), I(3)}, bounds, "[1, 2, 3]"},
      {"array_remove#2", {A({}), I(0)}, bounds, "[]"},
      {"array_remove#3", {I(0), F(0.0f), F(1.0f)}, "raised: off must be an integer"},
      {"array_remove#3", {I(0), I(-1), F(1.0f)}, "raised: count must be an integer"},
      {"array_remove#3", {I(0), I(-1), I(-1)}, "raised: negative off"},
      {"array_remove#3", {I(0), I(0), I(-1)}, "raised: negative count"},
      {"array_remove#3", {I(0), I(0), I(0)}, invalid},
      {"array_remove#3", {A({1, 2}), I(0), I(3)}, bounds, "[1, 2]"},
      {"array_remove#3", {A({1, 2, 3}), I(2), I(2)}, bounds, "[1, 2, 3]"},
      {"array_remove#3", {A({1, 2, 3}), I(0x7FFFFFFF), I(1)}, bounds, "[1, 2, 3]"},
  });
}

TEST_F(ArrayNativesTest, ObjectsAreArraysOfFields) {
  Value object = call("object_create#1", {make_int(2)}).result;
  ASSERT_EQ(text(object), "[0, 0]");
  // The second parameter is the new total number of fields, not the number to add: 2 extended to 4
  // gives four.
  Call c = call("object_extend#2", {object, make_int(4)});
  // The object grows in place and comes back as the same reference, so other holders of it see the
  // new fields as well. array_set_length#2 returns 0 instead.
  EXPECT_EQ(c.result, object);
  EXPECT_EQ(text(object), "[0, 0, 0, 0]");
  EXPECT_FALSE(is_string(heap, object));
}

TEST_F(ArrayNativesTest, CreatedWidthsAndWidening) {
  for (int32_t size : {1, 2, 4}) {
    Value a = call("array_create#2", {make_int(5), make_int(size)}).result;
    // A failed creation returns integer 0, whose flag is not set. Stopping here keeps width() from
    // reading slot 0 as if it were the new array.
    ASSERT_TRUE(a.flag) << size;
    EXPECT_EQ(width(a), size);
    EXPECT_EQ(text(a), "[0, 0, 0, 0, 0]");
  }
  // With no elements to judge by, the width can come from the parameter alone.
  Value empty = call("array_create#2", {make_int(0), make_int(4)}).result;
  EXPECT_EQ(width(empty), 4);
  // `width` is the element width after the call. The rows sit on both sides of the limits: 65535
  // still fits two bytes, 70000 and 1 << 20 need four, and so does any negative number, as -1
  // shows. Widening must also keep the elements that were not written, such as the 1 in [1, 300].
  struct {
    const char* native;
    std::vector<Arg> args;
    int32_t width;
    const char* after;
  } cases[] = {
      {"array_fill#4", {A({1, 2}), I(1), I(1), I(300)}, 2, "[1, 300]"},
      {"array_fill#4", {A({1, 2}), I(0), I(2), I(-1)}, 4, "[-1, -1]"},
      {"array_insert#3", {A({1, 2}), I(1), I(70000)}, 4, "[1, 70000, 2]"},
      {"array_copy#5", {A({1, 2}), I(0), A({65535}), I(0), I(1)}, 2, "[65535, 2]"},
      {"array_append#2", {A({1}), A({1 << 20})}, 4, "[1, 1048576]"},
      {"array_replace_range#4", {A({1, 2}), I(0), I(1), A({256, 257})}, 2, "[256, 257, 2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.native);
    std::vector<Value> params = make_all(c.args);
    // A row proves widening only if the array starts at one byte; one that was already wide enough
    // would pass without any conversion.
    ASSERT_EQ(width(params[0]), 1);
    EXPECT_EQ(outcome(call(c.native, params)), "0");
    EXPECT_EQ(width(params[0]), c.width);
    EXPECT_EQ(text(params[0]), c.after);
  }
}

TEST_F(ArrayNativesTest, StringsStayStringsWhenExtracted) {
  // Each source has elements 1 to 3 extracted. Offsets and counts are in characters, not UTF-8
  // bytes: the second string has 4 characters in 10 bytes, and three from offset 1 are all but the
  // "h". The third source holds the codes of "hell" and still comes out as numbers, because being
  // a string is a mark on the object and not a matter of its contents.
  struct {
    Value source;
    const char* extracted;
    bool is_string;
  } cases[] = {
      {create_string(heap, "hello", -1), "\"ell\"", true},
      {create_string(heap, "h\u00e9\u20ac\U0001F600", -1), "\"\u00e9\u20ac\U0001F600\"", true},
      {array_of({104, 101, 108, 108}), "[101, 108, 108]", false},
      {create_shared_array(heap, 4, 2), "[0, 0, 0]", false},
  };
  for (const auto& c : cases) {
    Value part = call("array_extract#3", {c.source, make_int(1), make_int(3)}).result;
    EXPECT_EQ(text(part), c.extracted);
    EXPECT_EQ(is_string(heap, part), c.is_string);
    // The part is an ordinary object of its own. If it took over the shared bit of the last
    // source, for instance, it could not change its length.
    EXPECT_FALSE(slot(part)->bits & (STATIC_BIT | SHARED_BIT));
  }
  // Strings change in place like any array.
  check({
      {"array_insert#3", {S("ac"), I(1), I('b')}, "0", "\"abc\""},
      {"array_append#2", {S("ab"), S("\u00e9")}, "0", "\"ab\u00e9\""},
      {"array_replace_range#4", {S("a-c"), I(1), I(2), S("bb")}, "0", "\"abbc\""},
      {"array_remove#2", {S("abc"), I(0)}, "0", "\"bc\""},
      {"array_fill#4", {S("abc"), I(0), I(2), I('z')}, "0", "\"zzc\""},
      {"array_set_length#2", {S("abc"), I(1)}, "0", "\"a\""},
  });
}

TEST_F(ArrayNativesTest, StaticStringsAreReadOnly) {
  const char* refused = "raised: write access to static string";
  // The refusal does not depend on how much would be written: array_fill#4 with count 0 is refused
  // like the others. The last column shows that the text is unchanged in each refused case.
  check({
      {"array_set_length#2", {STATIC("abc"), I(1)}, refused, "\"abc\""},
      {"object_extend#2", {STATIC("abc"), I(5)}, refused, "\"abc\""},
      {"array_copy#5", {STATIC("abc"), I(0), S("x"), I(0), I(1)}, refused, "\"abc\""},
      {"array_fill#4", {STATIC("abc"), I(0), I(1), I('x')}, refused, "\"abc\""},
      {"array_fill#4", {STATIC("abc"), I(0), I(0), I('x')}, refused, "\"abc\""},
      {"array_insert#3", {STATIC("abc"), I(0), I('x')}, refused, "\"abc\""},
      {"array_insert_array#3", {STATIC("abc"), I(0), S("x")}, refused, "\"abc\""},
      {"array_insert_array#5", {STATIC("abc"), I(0), S("x"), I(0), I(1)}, refused, "\"abc\""},
      {"array_append#2", {STATIC("abc"), S("x")}, refused, "\"abc\""},
      {"array_append#4", {STATIC("abc"), S("x"), I(0), I(1)}, refused, "\"abc\""},
      {"array_replace_range#4", {STATIC("abc"), I(0), I(1), S("xy")}, refused, "\"abc\""},
      {"array_replace_range#6", {STATIC("abc"), I(0), I(2), S("x"), I(0), I(1)}, refused, "\"abc\""},
      {"array_remove#2", {STATIC("abc"), I(0)}, refused, "\"abc\""},
      {"array_remove#2", {STATIC("abc"), I(2)}, refused, "\"abc\""},
      {"array_remove#3", {STATIC("abc"), I(0), I(2)}, refused, "\"abc\""},
      // Reading is allowed, and what is read is an ordinary string.
      {"array_extract#3", {STATIC("abc"), I(1), I(2)}, "\"bc\""},
      {"array_copy#5", {S("xyz"), I(0), STATIC("abc"), I(1), I(2)}, "0", "\"bcz\""},
      {"array_append#2", {S("x"), STATIC("abc")}, "0", "\"xabc\""},
  });
}

// The other static cases set the bit themselves. This one takes a literal through compile_script()
// and a call, to show that the constant a script returns carries the mark without help.
TEST_F(ArrayNativesTest, CompiledStringConstantsAreStatic) {
  char* error_text = nullptr;
  Script* script = compile_script(heap, "t.zel", "function text() { return \"abc\"; }", &error_text, nullptr, nullptr);
  ASSERT_NE(script, nullptr) << (error_text ? error_text : "");
  Value error;
  Value constant = call_function_by_name(heap, script, "text#0", &error);
  ASSERT_TRUE(constant.flag);
  EXPECT_EQ(outcome(call("array_set_length#2", {constant, make_int(1)})), "raised: write access to static string");
  EXPECT_EQ(outcome(call("array_insert#3", {constant, make_int(0), make_int('x')})),
            "raised: write access to static string");
  // Extracting the whole string is the way to get a changeable copy. The last check reads the
  // constant again, which would show "xabc" if both objects used the same storage.
  Value copy = call("array_extract#3", {constant, make_int(0), make_int(3)}).result;
  EXPECT_EQ(outcome(call("array_insert#3", {copy, make_int(0), make_int('x')})), "0");
  EXPECT_EQ(text(copy), "\"xabc\"");
  EXPECT_EQ(text(constant), "\"abc\"");
}

// Gives `other` an object for the memory of a shared array of this heap, as cloning into it does.
Value share_into(Heap* other, const ObjectSlot* source) {
  // Index 0 stands for a failed allocation, which is why it is checked before the slot is filled
  // in. The new object takes its element code from the source, and its data, capacity and length
  // are then set to those of the source, so that both describe the same memory.
  uint32_t index = allocate_object(other, source->code, 0);
  EXPECT_NE(index, 0u);
  ObjectSlot* s = &other->slots[index];
  s->bitmap = source->bitmap;
  s->data = source->data;
  s->capacity = source->capacity;
  s->length = source->length;
  s->bits = SHARED_BIT;
  // The count is kept with the memory itself, where the objects of both heaps reach it. Each
  // object gives up one count when it is freed; without this addition the first to go would bring
  // it to zero while the other still pointed at the memory.
  shared_header(source)->count.fetch_add(1);
  // The storage was not allocated through this heap, so its size has to be added by hand. The next
  // line records that the heap now has an object that needs work when freed, here giving up its
  // count.
  other->size += array_storage_bytes(s->capacity, width_of_code(s->code));
  other->finalizable_objects = true;
  EXPECT_TRUE(push_temporary_root(other, index));
  return make_ref(index);
}

TEST_F(ArrayNativesTest, SharedArrays) {
  for (int32_t size : {1, 2, 4}) {
    Value shared = call("array_create_shared#2", {make_int(6), make_int(size)}).result;
    // Read through the host's view of the array, which gives the length and width as created and
    // the tag that script-made shared arrays carry.
    SharedArrayInfo info{};
    ASSERT_NE(get_shared_array_info(heap, shared, -1, &info), nullptr);
    EXPECT_EQ(info.length, 6);
    EXPECT_EQ(info.width, size);
    EXPECT_EQ(info.tag, SCRIPT_SHARED_TAG);
    EXPECT_EQ(text(shared), "[0, 0, 0, 0, 0, 0]");
  }
  // An array without elements still has a count, so its header must exist even when there is
  // nothing to store.
  Value empty = call("array_create_shared#2", {make_int(0), make_int(1)}).result;
  EXPECT_EQ(text(call("array_get_shared_count#1", {empty}).result), "1");

  // A second heap's object for the same memory counts until it is freed.
  Value shared = call("array_create_shared#2", {make_int(4), make_int(1)}).result;
  Heap* other = create_heap();
  Value there = share_into(other, slot(shared));
  EXPECT_EQ(text(call("array_get_shared_count#1", {shared}).result), "2");
  EXPECT_EQ(get_shared_array_count(other, there), 2);
  // Nothing on the other heap refers to the object but the temporary root from share_into(), and
  // the collection is expected to free it all the same, taking the count from 2 back to 1.
  collect_garbage(other);
  EXPECT_EQ(text(call("array_get_shared_count#1", {shared}).result), "1");
  // The second way for a count to go: the object is still alive when its heap is destroyed, and
  // destroy_heap() must give the count back too.
  share_into(other, slot(shared));
  destroy_heap(other);
  EXPECT_EQ(text(call("array_get_shared_count#1", {shared}).result), "1");

  // Shared memory has a constant length and holds no references; within that it is an array.
  const char* refused = "raised: invalid shared array operation";
  // The refusals hold even where nothing would change, as with array_set_length#2 to the present
  // length of 3. Filling with 300 fails because one-byte shared elements cannot be widened, and
  // filling with a hash because that would store a reference. Reading a shared array into an
  // ordinary one is allowed, and the result can grow.
  check({
      {"array_fill#4", {SHARED(3), I(1), I(2), I(7)}, "0", "[0, 7, 7]"},
      {"array_copy#5", {SHARED(3), I(0), A({4, 5}), I(0), I(2)}, "0", "[4, 5, 0]"},
      {"array_copy#5", {SHARED(3), I(0), FIRST(), I(1), I(2)}, "0", "[0, 0, 0]"},
      {"array_extract#3", {SHARED(3), I(0), I(2)}, "[0, 0]"},
      {"array_append#2", {A({1}), SHARED(2)}, "0", "[1, 0, 0]"},
      {"array_fill#4", {SHARED(3), I(0), I(1), I(300)}, refused, "[0, 0, 0]"},
      {"array_fill#4", {SHARED(3), I(0), I(1), H()}, refused, "[0, 0, 0]"},
      {"array_set_length#2", {SHARED(3), I(3)}, refused, "[0, 0, 0]"},
      {"object_extend#2", {SHARED(3), I(4)}, refused, "[0, 0, 0]"},
      {"array_insert#3", {SHARED(3), I(0), I(1)}, refused, "[0, 0, 0]"},
      {"array_append#2", {SHARED(3), A({1})}, refused, "[0, 0, 0]"},
      {"array_remove#2", {SHARED(3), I(0)}, refused, "[0, 0, 0]"},
      {"array_replace_range#4", {SHARED(3), I(0), I(1), A({1})}, refused, "[0, 0, 0]"},
  });
}

// The length check of array_insert#3 comes before any growth. No real array can be that long, so the
// test lends a small shared array that length (the collector never reads a shared array's elements).
TEST_F(ArrayNativesTest, InsertIntoTheLongestArray) {
  Value a = create_shared_array(heap, 2, 1);
  // At INT32_MAX the length after one insertion no longer fits an int32_t. A shared array also
  // refuses insertion, so the bounds message expected below shows that the length is checked
  // before the kind of array.
  slot(a)->length = INT32_MAX;
  Call c = call("array_insert#3", {a, make_int(0), make_int(9)});
  // Must come before anything reads the elements: text(a) with the lent length would run far past
  // the two bytes that exist.
  slot(a)->length = 2;
  EXPECT_EQ(outcome(c), "raised: array out of bounds access");
  EXPECT_EQ(text(a), "[0, 0]");
}

// Moves within one array over more than the 1024 elements of one copy block, checked against a
// vector model of the same edit.
TEST_F(ArrayNativesTest, OverlappingMovesBeyondOneBlock) {
  // 3000 elements take two full blocks of 1024 and a partial one of 952, so both the step between
  // blocks and the short last block are exercised.
  constexpr int32_t N = 3000;
  using Model = std::vector<Value>;
  // Replaces [start, end) with `part`; an empty range inserts and an empty part removes. Both
  // vectors are taken by value, which matters for splice(a, 0, 0, a): std::vector does not allow
  // inserting a range of its own elements.
  auto splice = [](Model m, size_t start, size_t end, Model part) {
    m.erase(m.begin() + static_cast<ptrdiff_t>(start), m.begin() + static_cast<ptrdiff_t>(end));
    m.insert(m.begin() + static_cast<ptrdiff_t>(start), part.begin(), part.end());
    return m;
  };
  // Takes a start and a count, unlike splice(), which takes a start and an end. range(a, 1500,
  // 1000) is elements 1500 to 2499.
  auto range = [](const Model& m, size_t start, size_t count) {
    return Model(m.begin() + static_cast<ptrdiff_t>(start), m.begin() + static_cast<ptrdiff_t>(start + count));
  };
  // `expected` gets the contents before the call: `a` is the array to be changed and `b` a
  // separate source, empty when the source is FIRST.
  struct MoveCase {
    const char* native;
    std::vector<Arg> args;  // the array changed holds 0 .. N - 1, other sources 100000 + i
    std::function<Model(const Model& a, const Model& b)> expected;
  };
  // The first two rows shift by one in each direction. Moving up by one from the low end would
  // overwrite element 1 before it is read and spread the 0 along, so the order of blocks must
  // depend on the direction. Sources from 100000 need four bytes against two for 0 .. 2999, so
  // those rows widen the array during the same edit.
  const MoveCase cases[] = {
      {"array_copy#5",
       {A(iota(N)), I(1), FIRST(), I(0), I(N - 1)},
       [&](const Model& a, const Model&) { return splice(a, 1, N, range(a, 0, N - 1)); }},
      {"array_copy#5",
       {A(iota(N)), I(0), FIRST(), I(1), I(N - 1)},
       [&](const Model& a, const Model&) { return splice(a, 0, N - 1, range(a, 1, N - 1)); }},
      {"array_copy#5",
       {A(iota(N)), I(1100), FIRST(), I(0), I(1900)},
       [&](const Model& a, const Model&) { return splice(a, 1100, N, range(a, 0, 1900)); }},
      {"array_insert#3",
       {A(iota(N)), I(0), I(-7)},
       [&](const Model& a, const Model&) { return splice(a, 0, 0, {make_int(-7)}); }},
      {"array_remove#2", {A(iota(N)), I(0)}, [&](const Model& a, const Model&) { return splice(a, 0, 1, {}); }},
      {"array_remove#3",
       {A(iota(N)), I(5), I(1500)},
       [&](const Model& a, const Model&) { return splice(a, 5, 1505, {}); }},
      {"array_insert_array#3",
       {A(iota(N)), I(0), FIRST()},
       [&](const Model& a, const Model&) { return splice(a, 0, 0, a); }},
      {"array_insert_array#5",
       {A(iota(N)), I(10), A(iota(2500, 100000)), I(100), I(2000)},
       [&](const Model& a, const Model& b) { return splice(a, 10, 10, range(b, 100, 2000)); }},
      {"array_replace_range#4",
       {A(iota(N)), I(100), I(1400), A(iota(10, 100000))},
       [&](const Model& a, const Model& b) { return splice(a, 100, 1400, b); }},
      {"array_replace_range#6",
       {A(iota(N)), I(0), I(2000), FIRST(), I(1500), I(1000)},
       [&](const Model& a, const Model&) { return splice(a, 0, 2000, range(a, 1500, 1000)); }},
      {"array_replace_range#6",
       {A(iota(N)), I(2500), I(2600), FIRST(), I(0), I(2000)},
       [&](const Model& a, const Model&) { return splice(a, 2500, 2600, range(a, 0, 2000)); }},
      {"array_append#4",
       {A(iota(N)), FIRST(), I(500), I(2500)},
       [&](const Model& a, const Model&) { return splice(a, N, N, range(a, 500, 2500)); }},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.native);
    std::vector<Value> params = make_all(c.args);
    // The model has to be read before the call, which changes params[0] in place.
    Model a = elements(params[0]);
    // A separate source is parameter 2 for the array_insert_array natives and parameter 3 for
    // array_replace_range#4, where parameter 2 is the end of the range.
    Model b = c.args.size() > 2 && c.args[2].kind == Kind::ARRAY ? elements(params[2]) : Model{};
    if (c.args.size() > 3 && c.args[3].kind == Kind::ARRAY) b = elements(params[3]);
    Model expected = c.expected(a, b);
    ASSERT_EQ(outcome(call(c.native, params)), "0");
    Model actual = elements(params[0]);
    ASSERT_EQ(actual.size(), expected.size());
    // An ASSERT, because one misplaced block would otherwise report a thousand elements or more.
    for (size_t i = 0; i < actual.size(); i++) ASSERT_EQ(actual[i], expected[i]) << "element " << i;
  }
}

TEST_F(ArrayNativesTest, FillsInBlocks) {
  Value a = call("array_create#1", {make_int(2500)}).result;
  // Fills indexes 1 to 2498 and leaves one element untouched at each end, so a fill that is off by
  // one at either side shows. The value is a reference, so each block must mark its elements as
  // references too; integer 1 would compare as different.
  ASSERT_EQ(outcome(call("array_fill#4", {a, make_int(1), make_int(2498), make_ref(1)})), "0");
  std::vector<Value> v = elements(a);
  EXPECT_EQ(v[0], make_int(0));
  EXPECT_EQ(v[2499], make_int(0));
  for (size_t i = 1; i < 2499; i++) ASSERT_EQ(v[i], make_ref(1)) << i;
  // Past the end it fills what fits, across blocks, then raises.
  ASSERT_EQ(outcome(call("array_fill#4", {a, make_int(100), make_int(5000), make_int(3)})),
            "raised: array out of bounds access");
  v = elements(a);
  // Of the 5000 elements asked for at offset 100, 2400 fit. Element 99 keeps its reference, and
  // the rest up to the end are integers again, so the overwrite must clear the reference marks as
  // well.
  EXPECT_EQ(v[99], make_ref(1));
  for (size_t i = 100; i < 2500; i++) ASSERT_EQ(v[i], make_int(3)) << i;
}

// Every allocation of a growing native may fail: each failure raises "out of memory" and leaves the
// heap sound, and once enough allocations succeed the result is the ordinary one.
TEST_F(ArrayNativesTest, OutOfMemoryAtEveryAllocation) {
  // Each row has to make its native allocate, by creating, growing, widening or holding a copy of
  // the source. array_copy#5 keeps the length of 2 but brings in 300, which does not fit the
  // one-byte elements of [1, 2].
  const std::vector<Case> cases = {
      {"array_create#1", {I(3)}, "[0, 0, 0]"},
      {"array_create#2", {I(3), I(4)}, "[0, 0, 0]"},
      {"array_create_shared#2", {I(3), I(2)}, "[0, 0, 0]"},
      {"object_create#1", {I(2)}, "[0, 0]"},
      {"array_set_length#2", {A({1, 2, 3, 4}), I(6)}, "0", "[1, 2, 3, 4, 0, 0]"},
      {"object_extend#2", {A({1, 2, 3, 4}), I(5)}, "[1, 2, 3, 4, 0]", "[1, 2, 3, 4, 0]"},
      {"array_copy#5", {A({1, 2}), I(0), A({300, 4}), I(0), I(2)}, "0", "[300, 4]"},
      {"array_fill#4", {A({1, 2}), I(0), I(2), I(70000)}, "0", "[70000, 70000]"},
      {"array_extract#3", {S("abc"), I(1), I(2)}, "\"bc\""},
      {"array_insert#3", {A({1, 2, 3, 4}), I(1), I(300)}, "0", "[1, 300, 2, 3, 4]"},
      {"array_insert_array#3", {A({1, 2, 3, 4}), I(1), FIRST()}, "0", "[1, 1, 2, 3, 4, 2, 3, 4]"},
      {"array_insert_array#5", {A({1, 2, 3, 4}), I(1), A({5, 6, 7}), I(1), I(2)}, "0", "[1, 6, 7, 2, 3, 4]"},
      {"array_append#2", {A({1, 2, 3, 4}), A({5})}, "0", "[1, 2, 3, 4, 5]"},
      {"array_append#4", {A({1, 2, 3, 4}), FIRST(), I(1), I(2)}, "0", "[1, 2, 3, 4, 2, 3]"},
      {"array_replace_range#4", {A({1, 2, 3, 4}), I(1), I(2), A({7, 8})}, "0", "[1, 7, 8, 3, 4]"},
      {"array_replace_range#6", {A({1, 2, 3, 4}), I(0), I(3), FIRST(), I(2), I(2)}, "0", "[3, 4, 4]"},
      {"array_remove#3", {A({1, 2, 3, 4}), I(0), I(1)}, "0", "[2, 3, 4]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.native);
    int32_t failures = 0;
    // `n` is how many allocations succeed before one fails, so 0 fails the first. The loop goes on
    // until the native finishes without an error; one that needs two allocations fails at 0 and 1
    // and leaves the loop at 2.
    for (int64_t n = 0;; n++) {
      // New parameters for each attempt, since a failed call may have changed the earlier ones.
      // They are made before failures are switched on, so that a failure falls inside the native
      // and not in the setup.
      std::vector<Value> params = make_all(c.args);
      fail_allocation_after(n);
      Call result = call(c.native, params);
      // Switched off straight after the call, because the checks below may allocate themselves,
      // for example to turn a message into UTF-8.
      fail_allocation_after(-1);
      if (result.error.payload == 0) {
        EXPECT_EQ(text(result.result), c.outcome);
        if (c.first_after) {
          EXPECT_EQ(text(params[0]), c.first_after);
        }
        break;
      }
      failures++;
      ASSERT_EQ(message(result.error), "out of memory") << "allocation " << n;
      // The loop has no bound of its own, so a native that reported "out of memory" whatever `n`
      // is would run forever; this ends the test instead.
      ASSERT_LT(n, 50);
    }
    // With no failure at all the row would have tested nothing but the ordinary result.
    EXPECT_GT(failures, 0);
    // Goes over the heap after the failed attempts, when an object left half built would come to
    // light, and clears away the row's values before the next one.
    collect_garbage(heap);
  }
}

}  // namespace
}  // namespace zel

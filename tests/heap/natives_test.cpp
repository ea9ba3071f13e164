// Native registration: the replace rule, code positions, arity parsing, ordered tables, the raise
// helpers; and the error messages.
#include <cstdlib>

#include "runtime/heap/native.h"
#include "tests/heap/heap_fixture.h"

namespace zel {
namespace {

// Checks how natives are registered, singly and from tables, and how they report errors. A name
// maps to one record, whose code position and index follow from the order of registration, so the
// tests note the heap's counters first and count up from them. The two callbacks return different
// numbers and serve mainly as distinct pointers to compare. The raise helpers and the message
// table are tested at the end.
Value first_native(Heap*, Value*, int32_t, const Value*, uintptr_t) { return make_int(1); }
Value second_native(Heap*, Value*, int32_t, const Value*, uintptr_t) { return make_int(2); }

TEST_F(HeapTest, RegisteringTwiceKeepsOneRecord) {
  int32_t code_length = heap->code_length;
  NativeFunction* a = register_native(heap, "probe#2", first_native, 5);
  ASSERT_NE(a, nullptr);
  // A new native takes the next free code position, so its position equals the code length from
  // before the call, and the code grows by one entry holding 0.
  EXPECT_EQ(a->code_position, code_length);
  EXPECT_EQ(a->arity, 2);
  EXPECT_EQ(heap->code_length, code_length + 1);
  EXPECT_EQ(heap->code[a->code_position], 0);
  // The same name again overwrites callback and user data in the existing record. The position
  // must stay, since code may already refer to it.
  NativeFunction* b = register_native(heap, "probe#2", second_native, 6);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b->callback, second_native);
  EXPECT_EQ(b->user_data, 6u);
  EXPECT_EQ(b->code_position, code_length);
  EXPECT_EQ(heap->code_length, code_length + 1);
  EXPECT_EQ(find_native(heap, "probe#2"), a);
  // The arity is part of the name looked up, so "probe#1" does not find "probe#2".
  EXPECT_EQ(find_native(heap, "probe#1"), nullptr);
}

TEST_F(HeapTest, NativeNamesAndPositions) {
  // A name without '#' is refused, while an empty or non-numeric arity below counts as 0.
  EXPECT_EQ(register_native(heap, "no_arity", first_native), nullptr);
  struct {
    const char* name;
    // The arity is read after the last '#' and ends at the first non-digit: "e#3x" gives 3,
    // "f#1#4" gives 4 and "d#" gives 0.
    int32_t arity;
  } cases[] = {{"a#0", 0}, {"b#12", 12}, {"c#x", 0}, {"d#", 0}, {"e#3x", 3}, {"f#1#4", 4}};
  // Each registration must move both counters by exactly one, so the expected values are counted
  // up from here.
  int32_t position = heap->code_length;
  int32_t index = heap->native_count;
  for (auto c : cases) {
    NativeFunction* n = register_native(heap, c.name, first_native);
    ASSERT_NE(n, nullptr) << c.name;
    EXPECT_EQ(n->arity, c.arity) << c.name;
    EXPECT_EQ(n->code_position, position++) << c.name;
    EXPECT_EQ(n->index, index++) << c.name;
    EXPECT_EQ(n->user_data, 0u);
    EXPECT_EQ(heap->natives[n->index], n);
  }
}

TEST_F(HeapTest, TablesRegisterInTheirOrder) {
  // The entry with user data 9 sits between two without any, so a value carried over to a
  // neighbour would show.
  const NativeEntry table[] = {
      {"t_first#1", first_native}, {"t_second#0", second_native, 9}, {"t_third#2", first_native}};
  int32_t position = heap->code_length;
  int32_t index = heap->native_count;
  ASSERT_TRUE(register_natives(heap, table));
  for (const NativeEntry& entry : table) {
    NativeFunction* n = find_native(heap, entry.name);
    ASSERT_NE(n, nullptr) << entry.name;
    EXPECT_EQ(n->callback, entry.callback) << entry.name;
    EXPECT_EQ(n->user_data, entry.user_data) << entry.name;
    EXPECT_EQ(n->code_position, position++) << entry.name;
    EXPECT_EQ(n->index, index++) << entry.name;
  }
}

// A faulty entry stops the registration there instead of being skipped, which would move every later
// native's code position.
TEST_F(HeapTest, TablesStopAtAFaultyEntry) {
  const NativeEntry no_callback[] = {{"u_kept#0", first_native}, {"u_empty#0", nullptr}, {"u_after#0", first_native}};
  const NativeEntry no_arity[] = {{"v_bare", first_native}, {"v_after#0", first_native}};
  const NativeEntry no_name[] = {{nullptr, first_native}, {"w_after#0", first_native}};
  EXPECT_FALSE(register_natives(heap, no_callback));
  // Entries before the faulty one stay registered; the failure does not undo them.
  EXPECT_NE(find_native(heap, "u_kept#0"), nullptr);
  EXPECT_EQ(find_native(heap, "u_empty#0"), nullptr);
  EXPECT_EQ(find_native(heap, "u_after#0"), nullptr);
  EXPECT_FALSE(register_natives(heap, no_arity));
  EXPECT_EQ(find_native(heap, "v_after#0"), nullptr);
  EXPECT_FALSE(register_natives(heap, no_name));
  EXPECT_EQ(find_native(heap, "w_after#0"), nullptr);
}

TEST_F(HeapTest, TablesFailCleanlyWithoutMemory) {
  const NativeEntry table[] = {{"x_one#0", first_native}, {"x_two#0", first_native}};
  // Makes the very first allocation fail, so not even the first entry may be left behind.
  fail_allocation_after(0);
  EXPECT_FALSE(register_natives(heap, table));
  fail_allocation_after(-1);
  EXPECT_EQ(find_native(heap, "x_one#0"), nullptr);
  // The same table registers in full afterwards, so the failed attempt left nothing that blocks a
  // retry.
  EXPECT_TRUE(register_natives(heap, table));
}

TEST_F(HeapTest, RaiseHelpersFillTheErrorSlotAndReturnZero) {
  // Reset to integer 0 before each raise, so the value read afterwards comes from that call.
  Value error = make_int(0);
  EXPECT_EQ(raise_code(heap, &error, ERROR_OUT_OF_BOUNDS), make_int(0));
  Value message{};
  // The message is element 0 of the error array.
  ASSERT_EQ(get_array_element(heap, error, 0, &message), 0);
  char* text = nullptr;
  ASSERT_EQ(get_string_utf8(heap, message, 0, -1, &text, nullptr), 0);
  EXPECT_STREQ(text, "array out of bounds access");
  // The caller owns the text returned by get_string_utf8 and frees it before the pointer is
  // reused.
  free(text);
  error = make_int(0);
  EXPECT_EQ(raise_message(heap, &error, "my own message"), make_int(0));
  ASSERT_EQ(get_array_element(heap, error, 0, &message), 0);
  ASSERT_EQ(get_string_utf8(heap, message, 0, -1, &text, nullptr), 0);
  EXPECT_STREQ(text, "my own message");
  free(text);
  error = make_int(0);
  raise_code(heap, &error, 5);  // a code without a message
  // With no message to wrap, the slot gets the plain integer 1 instead of an array, which still
  // differs from the 0 it started with.
  EXPECT_EQ(error, make_int(1));
}

TEST(ErrorMessages, TableRunsFromMinus13ToMinus1) {
  struct {
    int32_t code;
    const char* message;
  } cases[] = {
      {-1, "invalid array access"},
      {-2, "invalid byte array"},
      {-3, "invalid short array"},
      {-4, "invalid null-terminated string"},
      {-5, "write access to static string"},
      {-6, "array out of bounds access"},
      {-7, "out of memory"},
      {-8, "invalid shared array operation"},
      {-9, "hash key not found"},
      {-10, "recursion limit exceeded"},
      {-11, "unserializable reference occurred"},
      {-12, "bad format"},
      {-13, "script load error during resolving of function reference"},
  };
  for (auto c : cases) EXPECT_STREQ(error_message(c.code), c.message) << c.code;
  // The codes just outside the range on both sides, 0 and -14, and a positive one have no message
  // and give null.
  EXPECT_EQ(error_message(0), nullptr);
  EXPECT_EQ(error_message(-14), nullptr);
  EXPECT_EQ(error_message(1), nullptr);
}

}  // namespace
}  // namespace zel

// Native registration: the replace rule, code positions, arity parsing; and the error messages.
#include "tests/heap/heap_fixture.h"

namespace zel {
namespace {

Value first_native(Heap*, Value*, int32_t, const Value*, uintptr_t) { return make_int(1); }
Value second_native(Heap*, Value*, int32_t, const Value*, uintptr_t) { return make_int(2); }

TEST_F(HeapTest, RegisteringTwiceKeepsOneRecord) {
  int32_t code_length = heap->code_length;
  NativeFunction* a = register_native(heap, "probe#2", first_native, 5);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->code_position, code_length);
  EXPECT_EQ(a->arity, 2);
  EXPECT_EQ(heap->code_length, code_length + 1);
  EXPECT_EQ(heap->code[a->code_position], 0);
  NativeFunction* b = register_native(heap, "probe#2", second_native, 6);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b->callback, second_native);
  EXPECT_EQ(b->user_data, 6u);
  EXPECT_EQ(b->code_position, code_length);
  EXPECT_EQ(heap->code_length, code_length + 1);
  EXPECT_EQ(find_native(heap, "probe#2"), a);
  EXPECT_EQ(find_native(heap, "probe#1"), nullptr);
}

TEST_F(HeapTest, NativeNamesAndPositions) {
  EXPECT_EQ(register_native(heap, "no_arity", first_native), nullptr);
  struct {
    const char* name;
    int32_t arity;
  } cases[] = {{"a#0", 0}, {"b#12", 12}, {"c#x", 0}, {"d#", 0}, {"e#3x", 3}, {"f#1#4", 4}};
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
  EXPECT_EQ(error_message(0), nullptr);
  EXPECT_EQ(error_message(-14), nullptr);
  EXPECT_EQ(error_message(1), nullptr);
}

}  // namespace
}  // namespace zel

// The built-in natives' one table: every name registered with its own callback, in the fixed order
// that gives the natives their code positions.
#include <cstring>
#include <set>
#include <string>

#include "tests/natives/natives_fixture.h"

namespace zel {
namespace {

// The registration order the natives have always had; a native's code position depends on it.
const char* const KNOWN_ORDER[] = {
    "log#1",
    "dump#1",
    "to_string#1",
    "to_string#2",
    "error#1",
    "clone#1",
    "clone_deep#1",
    "array_create#1",
    "array_create#2",
    "array_create_shared#2",
    "array_get_shared_count#1",
    "array_set_length#2",
    "array_copy#5",
    "array_fill#4",
    "array_extract#3",
    "array_insert#3",
    "array_insert_array#3",
    "array_insert_array#5",
    "array_append#2",
    "array_append#4",
    "array_replace_range#4",
    "array_replace_range#6",
    "array_remove#2",
    "array_remove#3",
    "string_parse_int#1",
    "string_parse_int#2",
    "string_parse_int#3",
    "string_parse_int#4",
    "string_parse_float#1",
    "string_parse_float#2",
    "string_parse_float#3",
    "string_parse_float#4",
    "string_parse_long#1",
    "string_parse_long#3",
    "string_parse_long#5",
    "string_parse_double#1",
    "string_parse_double#3",
    "string_parse_double#5",
    "string_from_long#2",
    "string_from_long#3",
    "string_from_double#2",
    "string_from_double#3",
    "object_create#1",
    "object_extend#2",
    "hash_get#3",
    "hash_entry#2",
    "hash_contains#2",
    "hash_remove#2",
    "hash_keys#1",
    "hash_values#1",
    "hash_pairs#1",
    "hash_clear#1",
    "heap_collect#0",
    "heap_size#0",
    "perf_reset#0",
    "perf_log#1",
    "serialize#1",
    "serialize#2",
    "unserialize#1",
    "unserialize#2",
    "unserialize#3",
    "script_query#5",
    "tokens_parse#4",
    "tokens_parse#6",
    "token_parse_string#1",
    "token_parse_string#3",
    "token_escape_string#1",
};

// Comparison is by position, so a native inserted in the middle of the table fails here for itself
// and for each entry after it.
TEST_F(NativesTest, TheTableKeepsTheKnownOrder) {
  std::span<const NativeEntry> table = builtin_natives();
  // The sizes must match before the loop runs, because it indexes KNOWN_ORDER with the table's own
  // range and a longer table would read past the end.
  ASSERT_EQ(table.size(), std::size(KNOWN_ORDER));
  for (size_t i = 0; i < table.size(); i++) EXPECT_STREQ(table[i].name, KNOWN_ORDER[i]) << i;
}

TEST_F(NativesTest, EveryNameIsRegisteredOnceWithItsCallback) {
  std::set<std::string> seen;
  // Positions are checked relative to the first native, so the test holds wherever the natives'
  // code positions start, as long as they are consecutive.
  int32_t first_position = find_native(heap, builtin_natives()[0].name)->code_position;
  for (size_t i = 0; i < builtin_natives().size(); i++) {
    const NativeEntry& entry = builtin_natives()[i];
    EXPECT_NE(entry.callback, nullptr) << entry.name;
    // insert() reports false in second when the name is already in the set, which is how a
    // duplicate table entry shows up.
    EXPECT_TRUE(seen.insert(entry.name).second) << "registered twice: " << entry.name;
    NativeFunction* native = find_native(heap, entry.name);
    ASSERT_NE(native, nullptr) << entry.name;
    EXPECT_EQ(native->callback, entry.callback) << entry.name;
    EXPECT_EQ(native->index, static_cast<int32_t>(i)) << entry.name;
    EXPECT_EQ(native->code_position, first_position + static_cast<int32_t>(i)) << entry.name;
    // The expected arity is read from the name itself: strrchr finds the last '#', the + 1 steps
    // over it, and "array_copy#5" gives 5. A name without '#' would break this line.
    EXPECT_EQ(native->arity, atoi(strrchr(entry.name, '#') + 1)) << entry.name;
  }
  // The loop proves that each table entry is registered; the count adds that the heap holds no
  // further natives beyond the table.
  EXPECT_EQ(heap->native_count, static_cast<int32_t>(builtin_natives().size()));
}

}  // namespace
}  // namespace zel

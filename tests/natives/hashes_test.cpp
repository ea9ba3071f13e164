// Hash natives called as the interpreter calls them: lookups and their defaults, removal, listings in
// insertion order, indexed entries with their second result in the error slot, clearing, the
// messages raised for values that are not hashes, and clean failure when memory runs out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/heap/heap_internal.h"
#include "runtime/natives/natives.h"

#include "tests/natives/natives_fixture.h"

namespace zel {
namespace {

using Call = NativeCall;

// Builds hashes and reads arrays through the heap functions and not through the natives under
// test, so a faulty native cannot hide behind a matching fault in the helpers.
struct HashNativesTest : NativesTest {
  Value string(const char* text) { return create_string(heap, text, -1); }
  // Inserts in the order given, which is also the order the listings are expected to follow.
  Value hash_of(std::vector<std::pair<Value, Value>> entries) {
    Value h = create_hash(heap);
    for (auto [k, v] : entries) EXPECT_EQ(set_hash_value(heap, h, k, v), 0);
    return h;
  }
  // Stores ten times the key as its value, so {3, 1, 2} holds 30, 10 and 20 and a mixed-up key and
  // value is easy to see.
  Value int_hash(std::initializer_list<int32_t> keys) {
    Value h = create_hash(heap);
    for (int32_t k : keys) EXPECT_EQ(set_hash_value(heap, h, make_int(k), make_int(10 * k)), 0);
    return h;
  }
  std::vector<Value> elements(Value array) {
    std::vector<Value> out;
    for (int32_t i = 0; i < get_array_length(heap, array); i++) {
      // A place is added before the read so that the element can be written straight into the
      // vector. Its address is taken anew each time, because growing the vector may move it.
      out.push_back(make_int(0));
      EXPECT_EQ(get_array_element(heap, array, i, &out.back()), 0);
    }
    return out;
  }
  std::vector<int32_t> ints(Value array) {
    std::vector<int32_t> out;
    for (Value v : elements(array)) {
      // Without this check a float or a reference would pass for a number through its payload.
      EXPECT_TRUE(is_int(v));
      out.push_back(value_as_int(v));
    }
    return out;
  }
  // For calls expected to succeed: it fails the test with the raised message if the error slot is
  // set.
  std::vector<int32_t> listed(const char* name, Value h) {
    Call c = call(name, {h});
    EXPECT_EQ(c.error.payload, 0u) << name << ": " << message(c.error);
    return ints(c.result);
  }
  // Gives access to the raw fields. For a hash, length is the number of live entries, code the
  // number of places in the insertion-order list including gaps left by removals, and capacity the
  // table size.
  ObjectSlot* slot(Value v) { return &heap->slots[v.payload]; }
};

// The handles in these tests point at local ints, so there is nothing to free.
static void release_nothing(void*) {}

// ---- Lookups --------------------------------------------------------------------------------------
TEST_F(HashNativesTest, GetContainsAndRemoveFindKeysByContent) {
  Value text = string("ab");
  // The int 1 and the float 1.0 are different keys with their own values. The string key is later
  // looked up through other objects with the same content.
  Value h = hash_of({{make_int(1), make_int(100)}, {make_float(1.0f), make_int(200)}, {text, make_float(2.5f)}});
  // A plain array of the same code points finds the string's entry.
  Value plain = create_array(heap, 0);
  ASSERT_EQ(append_array_element(heap, plain, make_int('a')), 0);
  ASSERT_EQ(append_array_element(heap, plain, make_int('b')), 0);
  // Used as a default that is a reference: it must come back as the same object.
  Value other = create_hash(heap);
  struct Case {
    Value key;
    Value stored;  // (0, 0) with present = false: absent
    bool present;
  } cases[] = {
      {make_int(1), make_int(100), true},     {make_float(1.0f), make_int(200), true},
      {string("ab"), make_float(2.5f), true}, {plain, make_float(2.5f), true},
      {make_int(2), make_int(0), false},      {string("abc"), make_int(0), false},
  };
  // An absent key gives the default exactly as given, whatever its kind.
  Value defaults[] = {make_int(-7), make_float(0.5f), other};
  for (const Case& c : cases) {
    for (Value fallback : defaults) {
      Call got = call("hash_get#3", {h, c.key, fallback});
      EXPECT_EQ(got.error.payload, 0u);
      // For a present key the default must be ignored, for an absent one it must come back with
      // its kind unchanged.
      EXPECT_EQ(got.result, c.present ? c.stored : fallback) << c.key.payload;
    }
    Call has = call("hash_contains#2", {h, c.key});
    EXPECT_EQ(has.error.payload, 0u);
    EXPECT_EQ(has.result, make_int(c.present ? 1 : 0));
  }
}

TEST_F(HashNativesTest, RemoveReturnsTheValueThenTheKeyIsGone) {
  Value h = hash_of({{string("k"), string("v")}, {make_int(5), make_int(50)}});
  // The key is a new string object, so the removal has to find the entry by content.
  Call removed = call("hash_remove#2", {h, string("k")});
  EXPECT_EQ(removed.error.payload, 0u);
  char* text = nullptr;
  ASSERT_EQ(get_string_utf8(heap, removed.result, 0, -1, &text, nullptr), 0);
  EXPECT_STREQ(text, "v");
  free(text);
  EXPECT_EQ(call("hash_contains#2", {h, string("k")}).result, make_int(0));
  EXPECT_EQ(get_array_length(heap, h), 1);
  // Removing an absent key raises, whereas "hash_get#3" answers an absent key with the default.
  Call again = call("hash_remove#2", {h, string("k")});
  EXPECT_EQ(message(again.error), "hash key not found");
  EXPECT_EQ(again.result, make_int(0));
  // The other entry is still there after the removal and the failed second attempt.
  EXPECT_EQ(call("hash_remove#2", {h, make_int(5)}).result, make_int(50));
}

// ---- Values that are not hashes -------------------------------------------------------------------
TEST_F(HashNativesTest, NonHashesRaiseOrGiveZero) {
  int32_t pointee = 0;
  Value not_hashes[] = {
      make_int(0),           make_int(3),    make_float(1.5f),
      create_array(heap, 2), string("text"), create_handle(heap, 7, &pointee, release_nothing),
      make_ref(0x7000),      // beyond the object table
      make_function_ref(1),  // not an object
  };
  for (Value v : not_hashes) {
    SCOPED_TRACE(testing::Message() << "payload " << v.payload << " flag " << v.flag);
    EXPECT_EQ(message(call("hash_get#3", {v, make_int(1), make_int(2)}).error), "invalid array access");
    EXPECT_EQ(message(call("hash_contains#2", {v, make_int(1)}).error), "invalid array access");
    EXPECT_EQ(message(call("hash_remove#2", {v, make_int(1)}).error), "invalid array access");
    EXPECT_EQ(message(call("hash_clear#1", {v}).error), "invalid array access");
    // This native uses the error slot for the value of the entry, so a raised message could not be
    // told from a value. It answers 0 in both places for anything that is not a hash.
    Call entry = call("hash_entry#2", {v, make_int(0)});
    EXPECT_EQ(entry.result, make_int(0));
    EXPECT_EQ(entry.error, make_int(0));
  }
}

TEST_F(HashNativesTest, ListingsOfOtherObjectsAreZerosOfTheirLength) {
  int32_t pointee = 0;
  Value array = create_array(heap, 3);
  // A non-zero element, so that a listing which copied the content of the array would not pass for
  // zeros.
  ASSERT_EQ(set_array_element(heap, array, 1, make_int(99)), 0);
  Value handle = create_handle(heap, 7, &pointee, release_nothing);
  struct Case {
    Value object;
    // The pairs listing has two places per element: 3 elements give 6 zeros. A handle has length 0
    // and gives empty listings.
    size_t keys, pairs;
  } cases[] = {{array, 3, 6}, {string("ab"), 2, 4}, {handle, 0, 0}, {create_array(heap, 0), 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(listed("hash_keys#1", c.object), std::vector<int32_t>(c.keys, 0));
    EXPECT_EQ(listed("hash_values#1", c.object), std::vector<int32_t>(c.keys, 0));
    EXPECT_EQ(listed("hash_pairs#1", c.object), std::vector<int32_t>(c.pairs, 0));
  }
  // None of these refers to an existing object, so there is no length to list and the natives
  // raise.
  Value not_objects[] = {make_int(4), make_float(2.0f), make_ref(0x7000), make_function_ref(1)};
  for (Value v : not_objects)
    for (const char* name : {"hash_keys#1", "hash_values#1", "hash_pairs#1"})
      EXPECT_EQ(message(call(name, {v}).error), "invalid array access") << name;
}

// ---- Listings -------------------------------------------------------------------------------------
TEST_F(HashNativesTest, ListingsFollowInsertionOrderThroughRemovalAndReinsertion) {
  Value h = int_hash({3, 1, 2});
  EXPECT_EQ(listed("hash_keys#1", h), (std::vector<int32_t>{3, 1, 2}));
  ASSERT_EQ(call("hash_remove#2", {h, make_int(1)}).error.payload, 0u);
  // Removed and inserted again, the key 1 loses its place in the middle and moves to the end.
  ASSERT_EQ(set_hash_value(heap, h, make_int(1), make_int(11)), 0);
  // Replacing a value keeps its place.
  ASSERT_EQ(set_hash_value(heap, h, make_int(3), make_int(33)), 0);
  // From 3, 1, 2 the removal leaves 3, 2, and the new insertion makes it 3, 2, 1. The new value
  // for 3 changes 30 to 33 without moving the key.
  EXPECT_EQ(listed("hash_keys#1", h), (std::vector<int32_t>{3, 2, 1}));
  EXPECT_EQ(listed("hash_values#1", h), (std::vector<int32_t>{33, 20, 11}));
  EXPECT_EQ(listed("hash_pairs#1", h), (std::vector<int32_t>{3, 33, 2, 20, 1, 11}));
  for (const char* name : {"hash_keys#1", "hash_values#1", "hash_pairs#1"})
    EXPECT_EQ(listed(name, create_hash(heap)), std::vector<int32_t>{}) << name;
}

TEST_F(HashNativesTest, ListingsWidenForLargeKeysAndKeepReferences) {
  Value name = string("name");
  // 70000 is above 65535, so it does not fit in two bytes and the listing has to widen its
  // elements to four. The entries around it must survive the change.
  Value h = hash_of({{make_int(1), make_int(2)}, {make_int(70000), name}, {name, make_float(-1.5f)}});
  Call keys = call("hash_keys#1", {h});
  ASSERT_EQ(keys.error.payload, 0u);
  EXPECT_EQ(width_of_code(slot(keys.result)->code), 4);
  std::vector<Value> k = elements(keys.result);
  ASSERT_EQ(k.size(), 3u);
  EXPECT_TRUE(k[0] == make_int(1) && k[1] == make_int(70000) && k[2] == name);
  std::vector<Value> pairs = elements(call("hash_pairs#1", {h}).result);
  ASSERT_EQ(pairs.size(), 6u);
  // Entry i occupies places 2i and 2i + 1. Place 3 is thus the value of 70000, and places 4 and 5
  // hold the last key and its float.
  EXPECT_TRUE(pairs[3] == name && pairs[4] == name && pairs[5] == make_float(-1.5f));
}

TEST_F(HashNativesTest, ListingsOfManyEntriesSurviveRehashes) {
  Value h = create_hash(heap);
  std::vector<int32_t> expected;
  // 300 insertions make the table grow several times, and each growth has to keep the insertion
  // order.
  for (int32_t i = 0; i < 300; i++) ASSERT_EQ(set_hash_value(heap, h, make_int(i * 7), make_int(i)), 0);
  for (int32_t i = 0; i < 300; i++) {
    // Removes a third of the entries, spread over the whole list, so the listing has to skip 100
    // gaps and return the other 200 values in order.
    if (i % 3 == 0)
      ASSERT_EQ(call("hash_remove#2", {h, make_int(i * 7)}).error.payload, 0u);
    else
      expected.push_back(i);
  }
  EXPECT_EQ(listed("hash_values#1", h), expected);
}

// ---- Indexed entries ------------------------------------------------------------------------------
TEST_F(HashNativesTest, EntryGivesKeyAndValueOrZeroForInvalidIndices) {
  Value h = int_hash({4, 8, 6});
  struct Case {
    Value index;
    // An invalid index gives 0 for both. The index must be an int: the float 1.0 is not converted
    // to 1, and neither is the string.
    Value key, value;
  } cases[] = {
      {make_int(0), make_int(4), make_int(40)},     {make_int(2), make_int(6), make_int(60)},
      {make_int(3), make_int(0), make_int(0)},  // the live count
      {make_int(-1), make_int(0), make_int(0)},     {make_int(1000), make_int(0), make_int(0)},
      {make_float(1.0f), make_int(0), make_int(0)}, {string("1"), make_int(0), make_int(0)},
  };
  for (const Case& c : cases) {
    Call got = call("hash_entry#2", {h, c.index});
    EXPECT_EQ(got.result, c.key) << c.index.payload;
    // The slot holds the value of the entry here and does not signal a failure.
    EXPECT_EQ(got.error, c.value) << c.index.payload;
  }
}

TEST_F(HashNativesTest, EntryCountsLiveEntriesAndClosesTheGaps) {
  Value h = int_hash({1, 2, 3, 4, 5, 6});
  for (int32_t k : {1, 4}) ASSERT_EQ(call("hash_remove#2", {h, make_int(k)}).error.payload, 0u);
  // The key comes back at the end, so the live order is 2, 3, 5, 6, 1 and live index 2 is the key
  // 5.
  ASSERT_EQ(set_hash_value(heap, h, make_int(1), make_int(111)), 0);
  // Makes sure that there still are gaps, without which the check after the read would prove
  // nothing.
  ASSERT_NE(slot(h)->code, slot(h)->length);
  Call third = call("hash_entry#2", {h, make_int(2)});
  EXPECT_EQ(third.result, make_int(5));
  EXPECT_EQ(third.error, make_int(50));
  // Reading across the gaps rehashed the table in place: the insertion-order list has none left.
  EXPECT_EQ(slot(h)->code, slot(h)->length);
  EXPECT_EQ(listed("hash_keys#1", h), (std::vector<int32_t>{2, 3, 5, 6, 1}));
  Call last = call("hash_entry#2", {h, make_int(4)});
  EXPECT_TRUE(last.result == make_int(1) && last.error == make_int(111));
  // Five entries are live, so index 5 is the first one past the end.
  EXPECT_EQ(call("hash_entry#2", {h, make_int(5)}).result, make_int(0));
}

TEST_F(HashNativesTest, EntryWalksLiveEntriesWhenTheRehashFails) {
  Value h = int_hash({1, 2, 3, 4, 5});
  ASSERT_EQ(call("hash_remove#2", {h, make_int(2)}).error.payload, 0u);
  // Remembers the table size and the length of the insertion-order list with its gap, to show
  // later that the failed rehashes changed neither.
  int32_t w = slot(h)->capacity, insertions = slot(h)->code;
  uint64_t size = get_heap_size(heap);
  for (int32_t i = 0; i < 4; i++) {
    // Fails the very first allocation, so the native cannot close the gap and has to count past
    // it.
    fail_allocation_after(0);
    Call got = call("hash_entry#2", {h, make_int(i)});
    fail_allocation_after(-1);
    // The live keys are 1, 3, 4, 5: index 0 gives 1, index 1 skips the gap and gives 3, index 3
    // gives 5.
    int32_t key = i == 0 ? 1 : i + 2;
    EXPECT_EQ(got.result, make_int(key));
    EXPECT_EQ(got.error, make_int(10 * key));
  }
  // A rehash that fails must leave the hash as it was, including the memory counted for it.
  EXPECT_EQ(slot(h)->capacity, w);
  EXPECT_EQ(slot(h)->code, insertions);
  EXPECT_EQ(get_heap_size(heap), size);
}

TEST_F(HashNativesTest, EntryWalksAHashWhileEntriesAreRemoved) {
  // Visit by index and remove every entry whose value is odd: the index stays put after a removal,
  // so every entry is seen exactly once.
  Value h = create_hash(heap);
  // The keys run from 100 down to 81, so none is 0. That matters because the loop ends when key
  // and value are both 0, and the first entry has the value 0.
  for (int32_t k = 0; k < 20; k++) ASSERT_EQ(set_hash_value(heap, h, make_int(100 - k), make_int(k)), 0);
  std::vector<int32_t> seen;
  for (int32_t i = 0;;) {
    Call entry = call("hash_entry#2", {h, make_int(i)});
    if (entry.result.payload == 0 && entry.error.payload == 0) break;
    seen.push_back(value_as_int(entry.error));
    // After a removal the following entry moves to the current index, so the index advances only
    // past entries that stay. Advancing in both cases would skip the entry after each removed one.
    if (value_as_int(entry.error) % 2)
      ASSERT_EQ(call("hash_remove#2", {h, entry.result}).error.payload, 0u);
    else
      i++;
  }
  std::vector<int32_t> all(20), evens;
  for (int32_t k = 0; k < 20; k++) all[static_cast<size_t>(k)] = k;
  for (int32_t k = 0; k < 20; k += 2) evens.push_back(k);
  // A skipped entry or one visited twice would make this list differ from 0 to 19.
  EXPECT_EQ(seen, all);
  EXPECT_EQ(listed("hash_values#1", h), evens);
}

// ---- Clearing -------------------------------------------------------------------------------------
TEST_F(HashNativesTest, ClearEmptiesAndKeepsTheTableSize) {
  Value h = create_hash(heap);
  for (int32_t k = 0; k < 40; k++) ASSERT_EQ(set_hash_value(heap, h, make_int(k), string("v")), 0);
  // Taken after the 40 insertions, when the table has grown.
  int32_t w = slot(h)->capacity;
  uint64_t size = get_heap_size(heap);
  Call cleared = call("hash_clear#1", {h});
  EXPECT_EQ(cleared.error.payload, 0u);
  EXPECT_EQ(cleared.result, make_int(0));
  EXPECT_EQ(get_array_length(heap, h), 0);
  EXPECT_EQ(slot(h)->capacity, w);
  // Clearing alone gives no memory back: the table stays as large as it was.
  EXPECT_EQ(get_heap_size(heap), size);
  EXPECT_EQ(listed("hash_pairs#1", h), std::vector<int32_t>{});
  EXPECT_EQ(call("hash_contains#2", {h, make_int(3)}).result, make_int(0));
  ASSERT_EQ(set_hash_value(heap, h, make_int(9), make_int(1)), 0);
  // The key 3 was in the hash before the clear. It must now come after 9, which shows that the old
  // order is gone too.
  ASSERT_EQ(set_hash_value(heap, h, make_int(3), make_int(2)), 0);
  EXPECT_EQ(listed("hash_pairs#1", h), (std::vector<int32_t>{9, 1, 3, 2}));
}

// ---- Running out of memory ------------------------------------------------------------------------
TEST_F(HashNativesTest, ListingsReportOutOfMemory) {
  Value h = hash_of({{make_int(1), make_int(2)}, {make_int(70000), make_int(3)}});
  // Fail each allocation in turn (the result array, then its widening for the key 70000) until the
  // listing needs no more than succeed.
  for (const char* name : {"hash_keys#1", "hash_values#1", "hash_pairs#1"}) {
    int32_t failures = 0;
    // Has no upper bound of its own; it ends with the first call that raises nothing.
    for (int32_t after = 0;; after++) {
      fail_allocation_after(after);
      Call c = call(name, {h});
      // Allocations must work again before the message is read for the check.
      fail_allocation_after(-1);
      if (c.error.payload == 0) break;
      failures++;
      EXPECT_EQ(message(c.error), "out of memory") << name << " " << after;
      EXPECT_EQ(c.result, make_int(0));
    }
    // At least one attempt must have failed, otherwise the loop would pass without having tested a
    // failure.
    EXPECT_GT(failures, 0) << name;
  }
  // The failed listings left the hash itself unchanged.
  EXPECT_EQ(listed("hash_pairs#1", h), (std::vector<int32_t>{1, 2, 70000, 3}));
}

TEST_F(HashNativesTest, PairsLongerThanAnArrayCanBeReportOutOfMemory) {
  // Host memory of 0x20000001 elements: its pairs listing would need twice that many. The listing
  // only reads the length, never the elements.
  static uint8_t memory[1];
  // Only one byte really exists behind the claimed length, so reading the elements would run past
  // it. Twice 0x20000001 is 0x40000002, and the native has to refuse that length.
  Value huge = wrap_shared_memory(heap, 3, memory, 0x20000001, 1, nullptr, nullptr);
  // Checks that a reference was made, so that the message below comes from the listing and not
  // from a failed wrap.
  ASSERT_TRUE(huge.flag);
  EXPECT_EQ(message(call("hash_pairs#1", {huge}).error), "out of memory");
}

}  // namespace
}  // namespace zel

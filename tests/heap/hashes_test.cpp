// Hashes: insertion order through removal and rehash, growth points, key identity rules, and the
// content hash and deep equality that keys rely on.
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tests/heap/heap_fixture.h"

namespace zel {
namespace {

struct HashTest : HeapTest {
  std::vector<Value> keys(Value h) {
    std::vector<Value> out;
    int32_t cursor = 0;
    Value k, v;
    while (next_hash_entry(heap, h, &cursor, &k, &v)) out.push_back(k);
    return out;
  }
  Value get(Value h, Value k) {
    Value out;
    EXPECT_EQ(get_hash_value(heap, h, k, &out), 0);
    return out;
  }
};

TEST_F(HashTest, NewHashTakesTwoInsertionsThenRehashes) {
  Value h = create_hash(heap);
  EXPECT_EQ(slot(h)->capacity, 3);
  ASSERT_EQ(set_hash_value(heap, h, make_int(1), make_int(10)), 0);
  ASSERT_EQ(set_hash_value(heap, h, make_int(2), make_int(20)), 0);
  EXPECT_EQ(slot(h)->capacity, 3);
  uint64_t before = heap->size;
  ASSERT_EQ(set_hash_value(heap, h, make_int(3), make_int(30)), 0);
  EXPECT_EQ(slot(h)->capacity, 4);
  EXPECT_EQ(heap->size - before, hash_storage_bytes(4) - hash_storage_bytes(3));
  EXPECT_EQ(hash_storage_bytes(3), 44u);  // 8 data words, 1 + 1 + 1 bitmap words
  EXPECT_EQ(get_array_length(heap, h), 3);
}

TEST_F(HashTest, OrderSurvivesRemovalReinsertionAndRehash) {
  Value h = create_hash(heap);
  Value x = string("x"), y = string("y"), z = string("z");
  for (Value k : {x, y, z}) ASSERT_EQ(set_hash_value(heap, h, k, make_int(1)), 0);
  Value removed;
  ASSERT_EQ(remove_hash_value(heap, h, y, &removed), 0);
  EXPECT_EQ(removed, make_int(1));
  ASSERT_EQ(set_hash_value(heap, h, y, make_int(2)), 0);
  EXPECT_EQ(keys(h), (std::vector<Value>{x, z, y}));
  // Replacing keeps the place; many more keys force rehashes that keep the order.
  ASSERT_EQ(set_hash_value(heap, h, x, make_int(5)), 0);
  for (int32_t i = 0; i < 200; i++) ASSERT_EQ(set_hash_value(heap, h, make_int(i), make_int(i)), 0);
  auto order = keys(h);
  ASSERT_EQ(order.size(), 203u);
  EXPECT_EQ(order[0], x);
  EXPECT_EQ(order[2], y);
  EXPECT_EQ(order[202], make_int(199));
  EXPECT_EQ(get(h, x), make_int(5));
}

TEST_F(HashTest, ManyKeysKeepTheirOrderValuesAndCountsThroughRemovalsAndRehashes) {
  // Enough keys of both kinds to fill many groups of pairs and to wrap probes around the end of the
  // table; every third key is removed along the way.
  Value h = create_hash(heap);
  std::vector<Value> live;
  for (int32_t i = 0; i < 3000; i++) {
    Value key = i % 2 ? make_int(i * 7919) : string(("k" + std::to_string(i)).c_str());
    ASSERT_EQ(set_hash_value(heap, h, key, make_int(i)), 0);
    if (i % 3 == 0) {
      ASSERT_EQ(remove_hash_value(heap, h, key, nullptr), 0);
    } else {
      live.push_back(key);
    }
  }
  EXPECT_EQ(keys(h).size(), live.size());
  EXPECT_EQ(get_array_length(heap, h), static_cast<int32_t>(live.size()));
  auto order = keys(h);
  for (size_t i = 0; i < live.size(); i++) {
    ASSERT_TRUE(values_equal(heap, order[i], live[i], NESTING_LIMIT)) << i;
    Value out;
    ASSERT_EQ(get_hash_value(heap, h, live[i], &out), 0) << i;
  }
  Value out;
  EXPECT_EQ(get_hash_value(heap, h, make_int(3 * 7919), &out), ERROR_HASH_KEY_NOT_FOUND);  // removed
  EXPECT_EQ(get_hash_value(heap, h, make_int(2), &out), ERROR_HASH_KEY_NOT_FOUND);         // never there
}

TEST_F(HashTest, IntegerKeysSharingHomesOrFillingRunsAreAllFound) {
  // Integers start at their low bits: a run of consecutive keys fills a run of pairs, and keys that
  // differ only above the table's bits share one home. Keys landing in the run and keys sharing a
  // home must still be found (or not) in a few probes each; a walk along the run would take 10^5.
  Value h = create_hash(heap);
  const int32_t run = 100000;
  for (int32_t i = 0; i < run; i++) ASSERT_EQ(set_hash_value(heap, h, make_int(i), make_int(i)), 0);
  for (int32_t i = 1; i <= 2000; i++) ASSERT_EQ(set_hash_value(heap, h, make_int(i << 20), make_int(-i)), 0);
  Value out;
  int32_t pairs = 1 << (slot(h)->capacity - 1);
  ASSERT_GT(pairs, run);
  for (int32_t i = 0; i < run; i++) {
    ASSERT_EQ(get_hash_value(heap, h, make_int(i), &out), 0);
    ASSERT_EQ(out, make_int(i));
    int32_t absent = i + pairs;  // its home is key i's pair
    if (absent % (1 << 20) != 0) {
      ASSERT_EQ(get_hash_value(heap, h, make_int(absent), &out), ERROR_HASH_KEY_NOT_FOUND) << absent;
    }
  }
  for (int32_t i = 1; i <= 2000; i++) {
    ASSERT_EQ(get_hash_value(heap, h, make_int(i << 20), &out), 0);
    ASSERT_EQ(out, make_int(-i));
  }
  EXPECT_EQ(get_array_length(heap, h), run + 2000);
}

// Rehashing places integer keys at their home apart from the keys it probes for (keys past their
// home, flagged keys); the order and the values must come out as a plain list of the live entries
// would keep them, through growth and through compaction after many removals.
TEST_F(HashTest, RehashKeepsOrderAndValuesOfKeysAtAndPastTheirHomes) {
  Value h = create_hash(heap);
  std::vector<std::pair<Value, Value>> model;  // the live entries in insertion order
  auto check = [&](const char* phase) {
    ASSERT_EQ(get_array_length(heap, h), static_cast<int32_t>(model.size())) << phase;
    int32_t cursor = 0;
    Value k, v;
    for (const auto& [key, value] : model) {
      ASSERT_TRUE(next_hash_entry(heap, h, &cursor, &k, &v)) << phase;
      ASSERT_TRUE(values_equal(heap, k, key, NESTING_LIMIT)) << phase;
      ASSERT_EQ(v, value) << phase;
      Value out;
      ASSERT_EQ(get_hash_value(heap, h, key, &out), 0) << phase;
      ASSERT_EQ(out, value) << phase;
    }
    EXPECT_FALSE(next_hash_entry(heap, h, &cursor, &k, &v)) << phase;
  };
  auto insert = [&](Value key, Value value) {
    ASSERT_EQ(set_hash_value(heap, h, key, value), 0);
    for (auto& entry : model) {
      if (values_equal(heap, entry.first, key, NESTING_LIMIT)) {
        entry.second = value;
        return;
      }
    }
    model.emplace_back(key, value);
  };
  auto remove = [&](size_t i) {
    ASSERT_EQ(remove_hash_value(heap, h, model[i].first, nullptr), 0);
    model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
  };
  // Kinds of keys: consecutive integers (at their home), integers sharing one home (past it),
  // negative integers, strings; values alternate between integers and floats.
  auto key_of = [&](int32_t i) {
    switch (i % 4) {
      case 0: return make_int(i);
      case 1: return make_int((i % 64) << 22 | 5);
      case 2: return make_int(-i);
      default: return string(("s" + std::to_string(i)).c_str());
    }
  };
  for (int32_t i = 0; i < 4000; i++) {
    insert(key_of(i), i % 3 ? make_int(i) : Value{0x3FC00000u + static_cast<uint32_t>(i), 1});
    if (i % 5 == 4) remove(model.size() / 2);
  }
  check("grown");
  int32_t grown_exponent = slot(h)->capacity;
  // Churn with few live entries: the insertion count reaches the rehash point again and again.
  while (model.size() > 40) remove(model.size() - 1 - model.size() % 7);
  for (int32_t i = 4000; i < 8000; i++) {
    insert(key_of(i), make_int(i));
    remove(model.size() - 2);
  }
  EXPECT_EQ(slot(h)->capacity, grown_exponent);
  check("compacted");
}

// A hash holding only the keys 0 .. n - 1 grows by copying its pairs where they are; the order of
// insertion (here scrambled) and every value and flag must survive that, and a key that sits past
// its home must send the next growth back to placing every key.
TEST_F(HashTest, ConsecutiveIntegerKeysGrowInPlaceKeepingOrderAndValues) {
  Value h = create_hash(heap);
  std::vector<int32_t> order;
  auto value_of = [](int32_t key) {
    return key % 2 ? make_int(-key) : Value{0x3FC00000u + static_cast<uint32_t>(key), 1};
  };
  auto check = [&](const char* phase) {
    ASSERT_EQ(get_array_length(heap, h), static_cast<int32_t>(order.size())) << phase;
    int32_t cursor = 0;
    Value k, v;
    for (int32_t key : order) {
      ASSERT_TRUE(next_hash_entry(heap, h, &cursor, &k, &v)) << phase;
      ASSERT_EQ(k, make_int(key)) << phase;
      ASSERT_EQ(v, value_of(key)) << phase;
      ASSERT_EQ(get(h, k), value_of(key)) << phase;
    }
    EXPECT_FALSE(next_hash_entry(heap, h, &cursor, &k, &v)) << phase;
  };
  const int32_t n = 5000;
  for (int32_t i = 0; i < n; i++) {
    int32_t key = i * 7919 % n;  // every key of 0 .. n - 1 once, out of order
    ASSERT_EQ(set_hash_value(heap, h, make_int(key), value_of(key)), 0);
    order.push_back(key);
  }
  check("grown in place");
  int32_t exponent = slot(h)->capacity;
  int32_t pairs = 1 << (exponent - 1);
  // pairs + 1 shares its home with key 1; the keys after it push the hash to grow once more.
  for (int32_t key = pairs + 1; slot(h)->capacity == exponent; key++) {
    ASSERT_EQ(set_hash_value(heap, h, make_int(key), value_of(key)), 0);
    order.push_back(key);
  }
  check("grown past a key away from its home");
}

TEST_F(HashTest, RemovalsCompactWithoutGrowing) {
  Value h = create_hash(heap);
  for (int32_t i = 0; i < 2; i++) ASSERT_EQ(set_hash_value(heap, h, make_int(i), make_int(i)), 0);
  // Insert and remove over and over: the insertion count reaches the rehash point while few entries
  // live, so the hash compacts at the same exponent.
  for (int32_t i = 2; i < 100; i++) {
    ASSERT_EQ(set_hash_value(heap, h, make_int(i), make_int(i)), 0);
    ASSERT_EQ(remove_hash_value(heap, h, make_int(i), nullptr), 0);
  }
  EXPECT_EQ(slot(h)->capacity, 4);
  EXPECT_EQ(keys(h), (std::vector<Value>{make_int(0), make_int(1)}));
}

TEST_F(HashTest, KeyIdentity) {
  Value h = create_hash(heap);
  ASSERT_EQ(set_hash_value(heap, h, make_int(1), make_int(1)), 0);
  ASSERT_EQ(set_hash_value(heap, h, make_float(1.0f), make_int(2)), 0);
  EXPECT_EQ(get(h, make_int(1)), make_int(1));
  EXPECT_EQ(get(h, make_float(1.0f)), make_int(2));
  // +0.0 and -0.0 are one key.
  ASSERT_EQ(set_hash_value(heap, h, make_float(0.0f), make_int(3)), 0);
  EXPECT_EQ(get(h, make_float(-0.0f)), make_int(3));
  // Strings are found by content, also through arrays of other widths.
  ASSERT_EQ(set_hash_value(heap, h, string("k\xC4\x80"), make_int(4)), 0);
  Value plain = create_array(heap, 2);
  ASSERT_EQ(set_array_element(heap, plain, 0, make_int('k')), 0);
  ASSERT_EQ(set_array_element(heap, plain, 1, make_int(0x100)), 0);
  Value wide = create_array(heap, 2);
  ASSERT_EQ(set_array_element(heap, wide, 0, make_int('k')), 0);
  ASSERT_EQ(set_array_element(heap, wide, 1, make_int(0x100)), 0);
  ASSERT_EQ(set_array_element(heap, wide, 1, make_int(-1)), 0);
  ASSERT_EQ(set_array_element(heap, wide, 1, make_int(0x100)), 0);  // 4-byte now
  EXPECT_EQ(get(h, plain), make_int(4));
  EXPECT_EQ(get(h, wide), make_int(4));
  EXPECT_EQ(get_array_length(heap, h), 4);
}

TEST_F(HashTest, NanKeysAreFoundOnlyByTheSamePattern) {
  Value h = create_hash(heap);
  Value nan{0x7FC00000, 1}, other_nan{0x7FC00001, 1};
  ASSERT_EQ(set_hash_value(heap, h, nan, make_int(1)), 0);
  EXPECT_EQ(get(h, nan), make_int(1));
  Value out;
  EXPECT_EQ(get_hash_value(heap, h, other_nan, &out), ERROR_HASH_KEY_NOT_FOUND);
  EXPECT_FALSE(values_equal(heap, nan, other_nan, NESTING_LIMIT));
}

TEST_F(HashTest, Errors) {
  Value h = create_hash(heap);
  Value a = create_array(heap, 1);
  Value out{7, 1};
  EXPECT_EQ(get_hash_value(heap, h, make_int(1), &out), ERROR_HASH_KEY_NOT_FOUND);
  EXPECT_EQ(out, make_int(0));
  EXPECT_EQ(remove_hash_value(heap, h, make_int(1), &out), ERROR_HASH_KEY_NOT_FOUND);
  EXPECT_EQ(get_hash_value(heap, a, make_int(1), &out), ERROR_INVALID_ARRAY_ACCESS);
  EXPECT_EQ(set_hash_value(heap, a, make_int(1), make_int(1)), ERROR_INVALID_ARRAY_ACCESS);
  EXPECT_EQ(set_hash_value(heap, make_int(9), make_int(1), make_int(1)), ERROR_INVALID_ARRAY_ACCESS);
  EXPECT_EQ(clear_hash(heap, a), ERROR_INVALID_ARRAY_ACCESS);
  int32_t cursor = 0;
  EXPECT_EQ(next_hash_entry(heap, a, &cursor, &out, &out), 0);
}

TEST_F(HashTest, ClearKeepsExponent) {
  Value h = create_hash(heap);
  for (int32_t i = 0; i < 20; i++) ASSERT_EQ(set_hash_value(heap, h, make_int(i), make_ref(1)), 0);
  int32_t w = slot(h)->capacity;
  ASSERT_EQ(clear_hash(heap, h), 0);
  EXPECT_EQ(slot(h)->capacity, w);
  EXPECT_TRUE(keys(h).empty());
  EXPECT_EQ(get_array_length(heap, h), 0);
  ASSERT_EQ(set_hash_value(heap, h, make_int(3), make_int(4)), 0);
  EXPECT_EQ(get(h, make_int(3)), make_int(4));
}

TEST_F(HashTest, ExponentLimitReportsOutOfMemory) {
  Value h = create_hash(heap);
  // Pretend the hash is at the largest exponent with its rehash due.
  ObjectSlot* s = slot(h);
  ASSERT_EQ(set_hash_value(heap, h, make_int(1), make_int(1)), 0);
  int32_t w = s->capacity;
  s->capacity = 29;
  s->code = 1 << 27;
  s->length = 1 << 27;
  EXPECT_EQ(set_hash_value(heap, h, make_int(2), make_int(2)), ERROR_OUT_OF_MEMORY);
  s->capacity = w;
  s->code = 1;
  s->length = 1;
  EXPECT_EQ(get(h, make_int(1)), make_int(1));
}

TEST_F(HashTest, DeepEqualityAndHash) {
  Value a = array_of({1, 2, 3});
  Value b = create_array(heap, 3);
  for (int32_t i = 0; i < 3; i++) ASSERT_EQ(set_array_element(heap, b, i, make_int(i + 1)), 0);
  ASSERT_EQ(set_array_element(heap, b, 0, make_int(70000)), 0);
  ASSERT_EQ(set_array_element(heap, b, 0, make_int(1)), 0);  // 4-byte array, same elements
  EXPECT_TRUE(values_equal(heap, a, b, NESTING_LIMIT));
  EXPECT_EQ(hash_value(heap, a, NESTING_LIMIT), hash_value(heap, b, NESTING_LIMIT));
  EXPECT_EQ(hash_value(heap, a, NESTING_LIMIT), (1u * 31 + 2) * 31 + 3);
  EXPECT_FALSE(values_equal(heap, a, array_of({1, 2}), NESTING_LIMIT));
  EXPECT_FALSE(values_equal(heap, a, create_hash(heap), NESTING_LIMIT));
  EXPECT_TRUE(values_equal(heap, make_float(0.0f), make_float(-0.0f), NESTING_LIMIT));
  EXPECT_FALSE(values_equal(heap, make_int(1), make_float(1.0f), NESTING_LIMIT));
  EXPECT_FALSE(values_equal(heap, make_function_ref(1), make_function_ref(2), NESTING_LIMIT));
  EXPECT_TRUE(values_equal(heap, make_function_ref(1), make_function_ref(1), NESTING_LIMIT));
  EXPECT_FALSE(values_equal(heap, make_ref(1), make_float(1.0f), NESTING_LIMIT));

  // Hashes compare by content, independent of insertion order.
  Value h1 = create_hash(heap), h2 = create_hash(heap);
  for (int32_t i = 0; i < 10; i++) ASSERT_EQ(set_hash_value(heap, h1, make_int(i), a), 0);
  for (int32_t i = 9; i >= 0; i--) ASSERT_EQ(set_hash_value(heap, h2, make_int(i), b), 0);
  EXPECT_TRUE(values_equal(heap, h1, h2, NESTING_LIMIT));
  EXPECT_EQ(hash_value(heap, h1, NESTING_LIMIT), hash_value(heap, h2, NESTING_LIMIT));
  ASSERT_EQ(set_hash_value(heap, h2, make_int(0), make_int(0)), 0);
  EXPECT_FALSE(values_equal(heap, h1, h2, NESTING_LIMIT));
}

TEST_F(HashTest, NestingStopsAtTheDepthLimit) {
  // Chains of nested one-element arrays around an integer: the integer itself is compared one level
  // below the innermost array, so 49 arrays fit in the limit of 50 and 50 do not.
  auto chain = [&](int depth) {
    Value inner = array_of({7});
    for (int i = 1; i < depth; i++) {
      Value outer = create_array(heap, 1);
      EXPECT_EQ(set_array_element(heap, outer, 0, inner), 0);
      inner = outer;
    }
    return inner;
  };
  EXPECT_TRUE(values_equal(heap, chain(49), chain(49), NESTING_LIMIT));
  EXPECT_FALSE(values_equal(heap, chain(50), chain(50), NESTING_LIMIT));
  // A cycle terminates.
  Value cyclic = create_array(heap, 1);
  ASSERT_EQ(set_array_element(heap, cyclic, 0, cyclic), 0);
  EXPECT_FALSE(values_equal(heap, cyclic, chain(60), NESTING_LIMIT));
  hash_value(heap, cyclic, NESTING_LIMIT);
  EXPECT_EQ(hash_value(heap, make_int(5), 0), 0u);
}

}  // namespace
}  // namespace zel

namespace zel {
namespace {

TEST_F(HashTest, SharedStructureCannotMakeHashingOrComparisonRunAway) {
  // Each level refers to the level below twice: 2^50 paths at the depth limit.
  Value level = array_of({1});
  for (int i = 0; i < 60; i++) {
    Value up = create_array(heap, 2);
    ASSERT_EQ(set_array_element(heap, up, 0, level), 0);
    ASSERT_EQ(set_array_element(heap, up, 1, level), 0);
    level = up;
  }
  Value other = create_array(heap, 2);
  ASSERT_EQ(set_array_element(heap, other, 0, level), 0);
  ASSERT_EQ(set_array_element(heap, other, 1, level), 0);
  hash_value(heap, level, NESTING_LIMIT);
  EXPECT_FALSE(values_equal(heap, other, level, NESTING_LIMIT));
  Value h = create_hash(heap);
  ASSERT_EQ(set_hash_value(heap, h, level, make_int(1)), 0);
  Value out;
  EXPECT_EQ(get_hash_value(heap, h, level, &out), 0);  // the same object is still found
  EXPECT_EQ(heap->comparison_run, nullptr);
}

// Shared structure built twice, apart: the same answers as for copies, without a walk of every path.
TEST_F(HashTest, SharedStructureComparesAndHashesExactly) {
  auto doubling = [&](int levels) {
    Value a = array_of({1});
    for (int i = 0; i < levels; i++) {
      Value up = create_array(heap, 2);
      EXPECT_EQ(set_array_element(heap, up, 0, a), 0);
      EXPECT_EQ(set_array_element(heap, up, 1, a), 0);
      a = up;
    }
    return a;
  };
  Value a = doubling(22), b = doubling(22), c = doubling(21);
  EXPECT_TRUE(values_equal(heap, a, b, NESTING_LIMIT));
  EXPECT_EQ(hash_value(heap, a, NESTING_LIMIT), hash_value(heap, b, NESTING_LIMIT));
  EXPECT_FALSE(values_equal(heap, a, c, NESTING_LIMIT));
  Value h = create_hash(heap);
  ASSERT_EQ(set_hash_value(heap, h, a, make_int(1)), 0);
  ASSERT_EQ(set_hash_value(heap, h, b, make_int(2)), 0);
  EXPECT_EQ(keys(h).size(), 1u);  // equal keys are one key
  EXPECT_EQ(get(h, doubling(22)), make_int(2));
  // 48 levels still compare equal (the innermost integer sits at depth 50), 49 do not.
  EXPECT_TRUE(values_equal(heap, doubling(48), doubling(48), NESTING_LIMIT));
  EXPECT_FALSE(values_equal(heap, doubling(49), doubling(49), NESTING_LIMIT));
  EXPECT_EQ(heap->comparison_run, nullptr);
}

// The plain walks, as the rules state them: what the remembering walks must always answer.
struct PlainWalks {
  Heap* heap;
  bool equal(Value a, Value b, int32_t depth) {
    if (depth <= 0 || a.flag != b.flag) return false;
    if (!a.flag || a.payload == b.payload) return a.payload == b.payload;
    ObjectSlot* sa = object_slot(heap, a);
    ObjectSlot* sb = object_slot(heap, b);
    if (!sa || !sb || sa->length != sb->length || slot_is_array(sa) != slot_is_array(sb)) return false;
    if (slot_is_array(sa)) {
      for (int32_t i = 0; i < sa->length; i++) {
        Value ea = load_element(&heap->slots[a.payload], i), eb = load_element(&heap->slots[b.payload], i);
        if (ea.flag != eb.flag || !equal(ea, eb, depth - 1)) return false;
      }
      return true;
    }
    int32_t cursor = 0;
    Value key, value, other;
    while (next_hash_entry(heap, a, &cursor, &key, &value)) {  // integer keys: the lookup compares nothing
      if (get_hash_value(heap, b, key, &other) != 0 || !equal(value, other, depth - 1)) return false;
    }
    return true;
  }
  uint32_t hash(Value v, int32_t depth) {
    if (depth <= 0) return 0;
    ObjectSlot* s = object_slot(heap, v);
    if (!s) return v.payload;
    uint32_t h = 0;
    if (slot_is_array(s)) {
      for (int32_t i = 0; i < s->length; i++) {
        Value e = load_element(&heap->slots[v.payload], i);
        h = (e.flag ? hash(e, depth - 1) : e.payload) + 31 * h;
      }
      return h;
    }
    int32_t cursor = 0;
    Value key, value;
    while (next_hash_entry(heap, v, &cursor, &key, &value))
      h ^= 31 * key.payload + (value.flag ? hash(value, depth - 1) : value.payload);
    return h;
  }
};

// Random values with much sharing (and, at small depths, cycles), built twice from one seed with an
// occasional difference: every depth gives the plain walks' answers.
TEST_F(HashTest, RememberingWalksAnswerAsThePlainWalks) {
  auto build = [&](uint32_t seed, bool cycles, uint32_t differ_at) {
    std::mt19937 rng(seed);
    std::vector<Value> nodes{array_of({1}), array_of({2, 3})};
    for (uint32_t level = 0; level < 16; level++) {
      bool hash = rng() % 3 == 0;
      Value node = hash ? create_hash(heap) : create_array(heap, 0);
      for (uint32_t n = 2 + rng() % 2, k = 0; k < n; k++) {
        Value child = nodes[nodes.size() - 1 - rng() % std::min<size_t>(nodes.size(), 3)];
        if (level == differ_at && k == 0) child = make_int(9);
        if (hash) {
          EXPECT_EQ(set_hash_value(heap, node, make_int(static_cast<int32_t>(k)), child), 0);
        } else {
          EXPECT_EQ(append_array_element(heap, node, child), 0);
        }
      }
      nodes.push_back(node);
      if (cycles && !hash && rng() % 4 == 0) {
        EXPECT_EQ(append_array_element(heap, node, node), 0);
      }
    }
    return nodes.back();
  };
  PlainWalks plain{heap};
  for (uint32_t seed = 1; seed <= 40; seed++) {
    SCOPED_TRACE(seed);
    bool cycles = seed % 2 == 0;
    uint32_t differ_at = seed % 5 == 0 ? seed % 16 : 99;
    Value a = build(seed, cycles, 99), b = build(seed, cycles, differ_at);
    for (int32_t depth : {1, 2, 5, 9, cycles ? 12 : 50}) {
      EXPECT_EQ(values_equal(heap, a, b, depth), plain.equal(a, b, depth)) << depth;
      EXPECT_EQ(hash_value(heap, b, depth), plain.hash(b, depth)) << depth;
    }
    clear_temporary_roots(heap);
    collect(heap);
  }
}

}  // namespace
}  // namespace zel

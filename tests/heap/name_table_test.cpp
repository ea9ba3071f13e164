// Name tables: growth and rebuild points, removal keeping probe chains, slot order of collisions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/heap/heap.h"

namespace zel {
namespace {

void* ptr(uintptr_t i) { return reinterpret_cast<void*>(i); }

std::vector<std::string> keys_in_slot_order(const NameTable& t) {
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < t.slot_count; i += 2)
    if (t.slots[i] && t.slots[i + 1]) keys.push_back(static_cast<const char*>(t.slots[i]));
  return keys;
}

// Finds a key other than `base` whose first probed pair in a table of `slots` equals base's.
std::string colliding_key(const char* base, uint32_t slots, int skip = 0) {
  uint32_t want = (2 * name_table_hash(base)) & (slots - 1);
  for (int i = 0;; i++) {
    std::string k = "k" + std::to_string(i);
    if (k != base && ((2 * name_table_hash(k.c_str())) & (slots - 1)) == want && skip-- == 0) return k;
  }
}

TEST(NameTable, HashIsDjb2) {
  EXPECT_EQ(name_table_hash(""), 5381u);
  EXPECT_EQ(name_table_hash("a"), 5381u * 33 + 'a');
  EXPECT_EQ(name_table_hash("ab"), (5381u * 33 + 'a') * 33 + 'b');
}

TEST(NameTable, GrowsToEightThenRebuildsAtAQuarter) {
  NameTable t{};
  EXPECT_EQ(name_table_get(&t, "x"), nullptr);
  name_table_set_copy(&t, "a", ptr(1));
  EXPECT_EQ(t.slot_count, 8u);
  name_table_set_copy(&t, "b", ptr(2));
  EXPECT_EQ(t.slot_count, 8u);
  EXPECT_EQ(t.used, 2u);
  name_table_set_copy(&t, "c", ptr(3));
  EXPECT_EQ(t.slot_count, 16u);
  EXPECT_EQ(t.live, 3u);
  for (const char* k : {"a", "b", "c"}) EXPECT_NE(name_table_get(&t, k), nullptr) << k;
  name_table_free(&t);
}

TEST(NameTable, ReplacingKeepsUsedAndPlace) {
  NameTable t{};
  name_table_set_copy(&t, "a", ptr(1));
  name_table_set_copy(&t, "b", ptr(2));
  auto order = keys_in_slot_order(t);
  EXPECT_EQ(name_table_set_copy(&t, "a", ptr(7)), ptr(1));
  EXPECT_EQ(t.used, 2u);
  EXPECT_EQ(t.live, 2u);
  EXPECT_EQ(keys_in_slot_order(t), order);
  EXPECT_EQ(name_table_get(&t, "a"), ptr(7));
  name_table_free(&t);
}

TEST(NameTable, RemovedKeyKeepsChainUntilRebuild) {
  NameTable t{};
  std::string other = colliding_key("start", 16);
  name_table_set_copy(&t, "pad", ptr(9));
  name_table_set_copy(&t, "start", ptr(1));
  name_table_set_copy(&t, other.c_str(), ptr(2));  // rebuilt to 16 slots first
  ASSERT_EQ(t.slot_count, 16u);
  ASSERT_EQ(t.used, 3u);
  EXPECT_EQ(name_table_set_copy(&t, "start", nullptr), ptr(1));
  EXPECT_EQ(t.live, 2u);
  EXPECT_EQ(t.used, 3u);
  EXPECT_EQ(name_table_get(&t, "start"), nullptr);
  EXPECT_EQ(name_table_get(&t, other.c_str()), ptr(2));            // found past the removed key
  EXPECT_EQ(name_table_set_copy(&t, "absent", nullptr), nullptr);  // stores nothing
  EXPECT_EQ(t.used, 3u);
  name_table_set_copy(&t, "new", ptr(3));
  EXPECT_EQ(t.used, 4u);
  // The next setting rebuilds at the same size (live 3 < 4) and drops the removed key.
  name_table_set_copy(&t, "new2", ptr(4));
  EXPECT_EQ(t.slot_count, 16u);
  EXPECT_EQ(t.used, 4u);
  EXPECT_EQ(t.live, 4u);
  for (uint32_t i = 0; i < t.slot_count; i += 2)
    EXPECT_TRUE(!t.slots[i] || strcmp(static_cast<const char*>(t.slots[i]), "start") != 0);
  EXPECT_EQ(name_table_get(&t, other.c_str()), ptr(2));
  name_table_free(&t);
}

TEST(NameTable, CollidingKeysListInInsertionOrder) {
  NameTable t{};
  // Fill a 64-slot table with keys sharing one first pair; they must list in insertion order.
  std::vector<std::string> keys{"seed"};
  for (int i = 0; i < 4; i++) keys.push_back(colliding_key("seed", 64, i));
  int pads = 0;
  while (t.slot_count < 64) name_table_set_copy(&t, ("pad" + std::to_string(pads++)).c_str(), ptr(9));
  for (int i = 0; i < pads; i++) name_table_set_copy(&t, ("pad" + std::to_string(i)).c_str(), nullptr);
  ASSERT_EQ(t.slot_count, 64u);
  for (auto& k : keys) name_table_set_copy(&t, k.c_str(), ptr(1));
  std::vector<std::string> listed;
  for (auto& k : keys_in_slot_order(t))
    if (k.rfind("pad", 0) != 0) listed.push_back(k);
  // Slot order wraps modulo the table, so rotate the listing to start at the seed.
  auto seed = std::find(listed.begin(), listed.end(), "seed");
  std::rotate(listed.begin(), seed, listed.end());
  EXPECT_EQ(listed, keys);
  name_table_free(&t);
}

TEST(NameTable, ManyKeys) {
  NameTable t{};
  for (uintptr_t i = 1; i <= 5000; i++) name_table_set_copy(&t, std::to_string(i).c_str(), ptr(i));
  for (uintptr_t i = 1; i <= 5000; i += 2) name_table_set_copy(&t, std::to_string(i).c_str(), nullptr);
  EXPECT_EQ(t.live, 2500u);
  EXPECT_LE(t.used * 2, t.slot_count / 2);  // never more than half of the pairs in use
  for (uintptr_t i = 1; i <= 5000; i++)
    EXPECT_EQ(name_table_get(&t, std::to_string(i).c_str()), i % 2 ? nullptr : ptr(i));
  name_table_free(&t);
}

}  // namespace
}  // namespace zel

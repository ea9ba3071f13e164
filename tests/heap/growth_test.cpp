// The byte limit of heap storage and the one capacity-growth rule every buffer follows: sizes checked
// in 64 bits, growth by doubling within a limit, and failures that leave storage as it was.
#include <cstdlib>

#include "tests/heap/heap_fixture.h"

namespace zel {
namespace {

TEST(StorageBytes, RefusesWhatExceedsTheByteLimit) {
  struct {
    int64_t count, item_bytes, expected;
  } cases[] = {
      {0, 4, 0},
      {0x7FFFFFFF, 1, 0x7FFFFFFF},
      {0x80000000LL, 1, -1},
      {0x1FFFFFFF, 4, 0x7FFFFFFC},
      {0x20000000, 4, -1},
      {0x40000000, 4, -1},
      {2147483647, 4, -1},
      {-1, 1, -1},
      {int64_t{1} << 40, 8, -1},  // a product that would overflow 64 bits is refused too
  };
  for (auto c : cases) EXPECT_EQ(storage_bytes(c.count, c.item_bytes), c.expected) << c.count << " x " << c.item_bytes;
}

TEST(GrownCapacity, StartsAtFirstAndDoublesWithinTheLimit) {
  struct {
    int64_t capacity, needed;
    Growth growth;
    int64_t expected;
  } cases[] = {
      {0, 5, ARRAY_GROWTH, 8},  // 4, doubled once
      {0, 3, ARRAY_GROWTH, 4},
      {8, 8, ARRAY_GROWTH, 8},  // enough already
      {3, 7, ARRAY_GROWTH, 12},
      {0x20000000, 0x20000001, ARRAY_GROWTH, -1},  // doubling passes 0x3FFFFFFF
      {4, 0x40000000, ARRAY_GROWTH, -1},
      {16, 0x30000000, Growth{16, 0x3FFFFFFF, true}, 0x3FFFFFFF},  // clamped to the limit
      {16, 0x40000000, Growth{16, 0x3FFFFFFF, true}, -1},
  };
  for (auto c : cases) EXPECT_EQ(grown_capacity(c.capacity, c.needed, c.growth), c.expected) << c.needed;
}

TEST(GrowBuffer, FailsWithoutChangingTheBuffer) {
  int32_t* items = nullptr;
  int32_t capacity = 0;
  ASSERT_EQ(grow_items(&items, &capacity, 3, LIST_GROWTH), 0);
  EXPECT_EQ(capacity, 8);
  items[7] = 42;
  int32_t* before = items;
  fail_allocation_after(0);
  EXPECT_EQ(grow_items(&items, &capacity, 9, LIST_GROWTH), ERROR_OUT_OF_MEMORY);
  fail_allocation_after(-1);
  EXPECT_EQ(items, before);
  EXPECT_EQ(capacity, 8);
  // Items of 4 bytes: a capacity whose byte count passes the limit is refused before allocating.
  EXPECT_EQ(grow_items(&items, &capacity, 0x20000000, Growth{8, 0x3FFFFFFF, false}), ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(capacity, 8);
  ASSERT_EQ(grow_items(&items, &capacity, 17, LIST_GROWTH), 0);
  EXPECT_EQ(capacity, 32);
  EXPECT_EQ(items[7], 42);
  free(items);
}

// Widening and length changes size their storage in 64 bits: an array whose elements would pass the
// byte limit at the new width or capacity fails with -7 and stays as it was.
TEST_F(HeapTest, WideningAndGrowthStopAtTheByteLimit) {
  Value a = create_array(heap, 4);
  ObjectSlot* s = slot(a);
  int32_t real_capacity = s->capacity;
  uint64_t size = heap->size;
  s->capacity = 0x40000000;  // as if it held 1 GB; no element is copied, since the length is 4
  EXPECT_EQ(widen_array_to(heap, s, WIDTH_CODE_2), ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(s->code, WIDTH_CODE_1);
  s->capacity = real_capacity;
  EXPECT_EQ(heap->size, size);

  Value wide = create_array(heap, 1);
  ASSERT_EQ(widen_array_to(heap, slot(wide), WIDTH_CODE_4), 0);
  EXPECT_EQ(set_array_length(heap, wide, 0x10000001), ERROR_OUT_OF_MEMORY);  // 2^29 x 4 bytes
  EXPECT_EQ(get_array_length(heap, wide), 1);
  EXPECT_EQ(slot(wide)->capacity, 1);
  EXPECT_EQ(create_shared_array(heap, 0x20000000, 4), make_int(0));
}

}  // namespace
}  // namespace zel

// The heap as a whole: its initial state, the size accounting, slot allocation and table growth,
// and out-of-memory at every allocation of the operations a script can size.
#include <vector>

#include "tests/heap/heap_fixture.h"

namespace zel {
namespace {

TEST_F(HeapTest, NewHeap) {
  EXPECT_EQ(heap->size, 6344u);
  EXPECT_EQ(heap->threshold, 16384u);
  EXPECT_EQ(heap->capacity, 256);
  EXPECT_EQ(get_array_length(heap, make_ref(GLOBALS_INDEX)), 1);
  EXPECT_EQ(heap->slots[GLOBALS_INDEX].capacity, 8);
  EXPECT_EQ(width(make_ref(GLOBALS_INDEX)), 4);
  EXPECT_EQ(get_array_length(heap, make_ref(VALUE_STACK_INDEX)), 0);
  EXPECT_EQ(heap->slots[VALUE_STACK_INDEX].capacity, 8);
  EXPECT_EQ(heap->code_length, 1);
  EXPECT_EQ(heap->code[0], 0);
  EXPECT_EQ(heap->function_count, 1);
  EXPECT_EQ(heap->cursor, 3);
  EXPECT_EQ(heap->slots[0].length, FREE_SLOT);
}

TEST_F(HeapTest, SizeAccountingFollowsStorage) {
  uint64_t size = heap->size;
  Value a = create_array(heap, 40);  // 2 bitmap words + 40 bytes; the root list takes 8 entries
  size += 8 + 40 + 8 * 4;
  EXPECT_EQ(heap->size, size);
  ASSERT_EQ(set_array_element(heap, a, 0, make_int(1000)), 0);
  size += 40;
  EXPECT_EQ(heap->size, size);
  ASSERT_EQ(set_array_length(heap, a, 41), 0);  // capacity 80 at 2 bytes: 3 words + 160 bytes
  size += (12 + 160) - (8 + 80);
  EXPECT_EQ(heap->size, size);
  create_hash(heap);
  size += 44;
  EXPECT_EQ(heap->size, size);
  create_shared_array(heap, 10, 2);
  size += 4 + 20;
  EXPECT_EQ(heap->size, size);
  free_object(heap, a.payload);
  size -= 12 + 160;
  EXPECT_EQ(heap->size, size);
}

TEST_F(HeapTest, SlotsComeFromTheCursorForward) {
  Value a = create_array(heap, 1), b = create_array(heap, 1), c = create_array(heap, 1);
  EXPECT_EQ(a.payload, 3u);
  EXPECT_EQ(b.payload, 4u);
  EXPECT_EQ(c.payload, 5u);
  free_object(heap, b.payload);
  EXPECT_EQ(get_array_length(heap, b), ERROR_INVALID_ARRAY_ACCESS);
  // Slots behind the cursor wait for a collection to move the cursor back.
  EXPECT_EQ(create_array(heap, 1).payload, 6u);
  // A freed object leaves the temporary root list.
  for (int32_t i = 0; i < heap->temporary_roots.count; i++) EXPECT_NE(heap->temporary_roots.items[i], b.payload);
}

TEST_F(HeapTest, TableGrowsByDoublingThenBy4096ThenByHalf) {
  // Up to 65536 slots by the fixed steps; beyond, by half the capacity (in steps of 4096), so that a
  // large live heap is not collected every 4096 allocations.
  std::vector<int32_t> capacities;
  int32_t last = heap->capacity;
  while (heap->capacity < 221184) {
    ASSERT_TRUE(create_array(heap, 0).flag);
    if (heap->capacity != last) {
      capacities.push_back(heap->capacity);
      EXPECT_EQ(heap->slots[heap->capacity - 1].length, FREE_SLOT);
      last = heap->capacity;
    }
  }
  std::vector<int32_t> expected{512, 1024, 2048};
  for (int32_t c = 4096; c <= 65536; c += 4096) expected.push_back(c);
  expected.insert(expected.end(), {98304, 147456, 221184});
  EXPECT_EQ(capacities, expected);
}

TEST_F(HeapTest, TableStopsAtTheObjectLimit) {
  // Grow the table by hand to one step below its limit, filled with live objects (static, so that the
  // collections of a full table keep them), then allocate until nothing is left.
  const int32_t near_limit = 0x7C0000 - 4096;
  void* slots = realloc(heap->slots, sizeof(ObjectSlot) * near_limit);
  ASSERT_NE(slots, nullptr);
  heap->slots = static_cast<ObjectSlot*>(slots);
  for (int32_t i = heap->capacity; i < near_limit; i++)
    heap->slots[i] = ObjectSlot{{nullptr}, nullptr, 0, 0, WIDTH_CODE_1, STATIC_BIT};
  heap->capacity = near_limit;
  heap->cursor = near_limit;
  int32_t made = 0;
  for (uint32_t index; (index = allocate_object(heap, WIDTH_CODE_1, 0)) != 0; made++)
    ASSERT_TRUE(push_temporary_root(heap, index));  // held, so no collection can free them
  EXPECT_EQ(heap->capacity, 0x7C0000);
  // The last step, slots up to 0x7BFFFF, less the three objects of the spare "out of memory" error
  // made when the table reached its largest size; the free slots 3..255 lie behind the cursor, which
  // only a collection that frees something moves back.
  EXPECT_EQ(made, 4096 - 3);
  EXPECT_EQ(create_array(heap, 1), make_int(0));
  EXPECT_EQ(create_hash(heap), make_int(0));
  // No error value can be made now, yet "out of memory" is reported as one.
  Value error = create_error(heap, "out of memory");
  ASSERT_TRUE(is_live_object(heap, error));
  ASSERT_EQ(get_array_length(heap, error), 2);
  char* text = nullptr;
  ASSERT_EQ(get_string_utf8(heap, element(error, 0), 0, -1, &text, nullptr), 0);
  EXPECT_STREQ(text, "out of memory");
  free(text);
}

TEST_F(HeapTest, ThresholdAdaptsToTheSizeLeft) {
  struct {
    uint64_t threshold, size, expected;
  } cases[] = {{16384, 20000, 32768}, {65536, 7000, 16384}, {16384, 6344, 16384}, {16384, 3000, 8192}};
  for (auto c : cases) {
    heap->threshold = c.threshold;
    uint64_t size = heap->size;
    heap->size = c.size;
    adjust_threshold(heap);
    EXPECT_EQ(heap->threshold, c.expected) << c.threshold << " " << c.size;
    heap->size = size;
  }
}

// Runs `operation` with the n-th allocation failing, for every n until it succeeds untouched.
// `check` sees the result code and must find the heap consistent either way.
template <typename Operation, typename Check>
void with_failing_allocations(Operation operation, Check check) {
  for (int64_t n = 0;; n++) {
    fail_allocation_after(n);
    int32_t rc = operation();
    fail_allocation_after(-1);
    check(rc);
    if (rc == 0) break;
    ASSERT_LT(n, 100) << "the operation never succeeds";
  }
  fail_allocation_after(-1);
}

// Every failing allocation of create_heap gives null (the sanitizer build checks that nothing leaks);
// once enough allocations succeed the heap is whole and works.
TEST(OutOfMemory, CreateHeapFailsCleanly) {
  int64_t failures = 0;
  Heap* heap = nullptr;
  for (int64_t n = 0; !heap; n++) {
    ASSERT_LT(n, 100) << "create_heap never succeeds";
    fail_allocation_after(n);
    heap = create_heap();
    fail_allocation_after(-1);
    if (!heap) failures++;
  }
  EXPECT_GT(failures, 0);
  EXPECT_EQ(heap->slots[GLOBALS_INDEX].length, 1);
  EXPECT_EQ(heap->slots[VALUE_STACK_INDEX].length, 0);
  EXPECT_EQ(heap->code_length, 1);
  EXPECT_EQ(heap->function_count, 1);
  Value a = create_array(heap, 3);
  EXPECT_EQ(set_array_element(heap, a, 2, make_int(7)), 0);
  Value out{};
  EXPECT_EQ(get_array_element(heap, a, 2, &out), 0);
  EXPECT_EQ(out, make_int(7));
  destroy_heap(heap);
}

TEST_F(HeapTest, GrowthWideningAndRehashLeaveObjectsUnchanged) {
  Value a = array_of({1, 2, 3, 4});
  with_failing_allocations([&] { return set_array_length(heap, a, 1000); },
                           [&](int32_t rc) {
                             EXPECT_TRUE(rc == 0 || rc == ERROR_OUT_OF_MEMORY);
                             if (rc) {
                               EXPECT_EQ(get_array_length(heap, a), 4);
                             }
                             EXPECT_EQ(element(a, 3), make_int(4));
                           });
  Value b = array_of({1, 2, 3});
  with_failing_allocations([&] { return set_array_element(heap, b, 1, make_int(-5)); },
                           [&](int32_t rc) {
                             EXPECT_EQ(element(b, 1), rc ? make_int(2) : make_int(-5));
                             EXPECT_EQ(width(b), rc ? 1 : 4);
                           });
  Value h = create_hash(heap);
  ASSERT_EQ(set_hash_value(heap, h, make_int(1), make_int(10)), 0);
  ASSERT_EQ(set_hash_value(heap, h, make_int(2), make_int(20)), 0);
  with_failing_allocations([&] { return set_hash_value(heap, h, make_int(3), make_int(30)); },
                           [&](int32_t rc) {
                             Value out;
                             EXPECT_EQ(get_hash_value(heap, h, make_int(2), &out), 0);
                             EXPECT_EQ(out, make_int(20));
                             EXPECT_EQ(get_array_length(heap, h), rc ? 2 : 3);
                           });
}

TEST_F(HeapTest, CreationsFailCleanly) {
  auto made = [](Value v) { return v.flag ? 0 : ERROR_OUT_OF_MEMORY; };
  auto accept = [](int32_t) {};
  with_failing_allocations([&] { return made(create_array(heap, 100)); }, accept);
  with_failing_allocations([&] { return made(string("a long enough string \xE2\x82\xAC")); }, accept);
  with_failing_allocations([&] { return made(create_hash(heap)); }, accept);
  with_failing_allocations([&] { return made(create_shared_array(heap, 16, 4)); }, accept);
  with_failing_allocations([&] { return register_native(heap, "oom#1", nullptr) ? 0 : ERROR_OUT_OF_MEMORY; }, accept);
  char* text = nullptr;
  Value s = string("text");
  with_failing_allocations([&] { return get_string_utf8(heap, s, 0, -1, &text, nullptr); },
                           [&](int32_t rc) { EXPECT_TRUE(rc == 0 || rc == ERROR_OUT_OF_MEMORY); });
  free(text);
}

struct ReleaseCount {
  static inline int count = 0;
  static void release(void*) { count++; }
  static void release_shared(void*, void*) { count++; }
};

TEST_F(HeapTest, FailedWrapsAndHandlesReleaseExactlyOnce) {
  static int memory[4];
  for (int64_t n = 0; n < 10; n++) {
    ReleaseCount::count = 0;
    fail_allocation_after(n);
    Value h = create_handle(heap, 1, memory, ReleaseCount::release);
    fail_allocation_after(-1);
    EXPECT_EQ(ReleaseCount::count, h.flag ? 0 : 1) << n;
    ReleaseCount::count = 0;
    fail_allocation_after(n);
    Value w = wrap_shared_memory(heap, 1, memory + 1, 3, 4, ReleaseCount::release_shared, &memory[n % 4]);
    fail_allocation_after(-1);
    EXPECT_EQ(ReleaseCount::count, w.flag ? 0 : 1) << n;
  }
}

}  // namespace
}  // namespace zel

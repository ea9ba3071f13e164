// The collector: what roots keep alive, what the sweep frees and finalizes, the allocation cursor,
// table shrinking, the threshold, and deep or cyclic data.
#include <vector>

#include "tests/heap/heap_fixture.h"

namespace zel {
namespace {

int releases = 0;
void count_release(void*) { releases++; }
void count_shared_release(void* elements, void*) {
  releases++;
  free(elements);
}

struct CollectorTest : HeapTest {
  CollectorTest() { releases = 0; }
  bool live(Value v) { return is_live_object(heap, v); }
};

TEST_F(CollectorTest, RootsKeepObjectsAlive) {
  Value temporary = create_array(heap, 1);
  Value external = create_array(heap, 1);
  Value inside_global = create_array(heap, 1);
  Value inside_stack = create_hash(heap);
  Value unreachable = create_array(heap, 1);
  ASSERT_EQ(add_external_ref(heap, external), 0);
  ASSERT_EQ(set_array_element(heap, make_ref(GLOBALS_INDEX), 0, inside_global), 0);
  ASSERT_EQ(append_array_element(heap, make_ref(VALUE_STACK_INDEX), inside_stack), 0);
  EXPECT_EQ(collect(heap), 0);  // everything is still on the temporary root list
  clear_temporary_roots(heap);
  EXPECT_EQ(collect(heap), 2);  // the unreachable array and the temporary one
  EXPECT_FALSE(live(temporary));
  EXPECT_FALSE(live(unreachable));
  EXPECT_TRUE(live(external));
  EXPECT_TRUE(live(inside_global));
  EXPECT_TRUE(live(inside_stack));
  ASSERT_EQ(remove_external_ref(heap, external), 0);
  EXPECT_EQ(collect_garbage(heap), 1);
  EXPECT_FALSE(live(external));
  // The first slot freed by a sweep becomes the allocation cursor.
  EXPECT_EQ(heap->cursor, static_cast<int32_t>(external.payload));
}

TEST_F(CollectorTest, ReachabilityFollowsArraysAndHashesButNotFloatsOrFunctionReferences) {
  Value outer = create_array(heap, 3);
  Value inner = create_array(heap, 1);
  Value key = create_array(heap, 1);
  Value value = create_array(heap, 1);
  Value hash = create_hash(heap);
  Value lost = create_array(heap, 1);
  ASSERT_EQ(set_array_element(heap, outer, 0, inner), 0);
  ASSERT_EQ(set_array_element(heap, outer, 1, hash), 0);
  ASSERT_EQ(set_array_element(heap, outer, 2, make_function_ref(lost.payload)), 0);
  ASSERT_EQ(set_hash_value(heap, hash, key, value), 0);
  ASSERT_EQ(add_external_ref(heap, outer), 0);
  clear_temporary_roots(heap);
  // A float whose bits equal an index is not a reference: only flagged payloads in range are.
  ASSERT_EQ(set_array_element(heap, inner, 0, make_int(static_cast<int32_t>(lost.payload))), 0);
  EXPECT_EQ(collect(heap), 1);
  EXPECT_FALSE(live(lost));
  for (Value v : {outer, inner, key, value, hash}) EXPECT_TRUE(live(v));
}

TEST_F(CollectorTest, KeysAndValuesOfALargeHashAreMarked) {
  // Objects held only as keys or values, spread over many groups of pairs; integers and floats beside
  // them are not references.
  Value h = create_hash(heap);
  ASSERT_EQ(add_external_ref(heap, h), 0);
  std::vector<Value> held;
  for (int32_t i = 0; i < 500; i++) {
    Value key = create_array(heap, 1), value = create_array(heap, 1);
    ASSERT_EQ(set_array_element(heap, key, 0, make_int(i)), 0);  // keys are compared by content
    ASSERT_EQ(set_hash_value(heap, h, key, i % 2 ? value : make_float(1.5f)), 0);
    ASSERT_EQ(set_hash_value(heap, h, make_int(i), value), 0);
    held.insert(held.end(), {key, value});
  }
  Value garbage = create_array(heap, 1);
  clear_temporary_roots(heap);
  EXPECT_EQ(collect(heap), 1);
  EXPECT_FALSE(live(garbage));
  for (Value v : held) EXPECT_TRUE(live(v));
}

TEST_F(CollectorTest, StaticStringsAreNeverFreed) {
  Value s = string("constant");
  slot(s)->bits |= STATIC_BIT;
  clear_temporary_roots(heap);
  EXPECT_EQ(collect(heap), 0);
  EXPECT_TRUE(live(s));
}

TEST_F(CollectorTest, SweepsRunReleaseCallbacks) {
  int x = 0;
  create_handle(heap, 1, &x, count_release);
  Value kept = create_handle(heap, 1, &x, count_release);
  void* memory = calloc(4, 1);
  wrap_shared_memory(heap, 1, memory, 4, 1, count_shared_release, nullptr);
  ASSERT_EQ(add_external_ref(heap, kept), 0);
  clear_temporary_roots(heap);
  EXPECT_EQ(collect(heap), 2);
  EXPECT_EQ(releases, 2);
  // The shared array's key left the table: wrapping the same memory again makes a new object.
  EXPECT_EQ(heap->shared_arrays.live, 0u);
}

TEST_F(CollectorTest, SharedMemoryLivesWhileAnyHeapRefersToIt) {
  Heap* other = create_heap();
  void* memory = calloc(8, 1);
  Value mine = wrap_shared_memory(heap, 1, memory, 8, 1, count_shared_release, nullptr);
  SharedHeader* header = shared_header(slot(mine));
  // A second heap takes a reference to the same memory, as cloning does.
  header->count.fetch_add(1);
  ObjectSlot copy = *slot(mine);
  uint32_t index = allocate_object(other, WIDTH_CODE_1, 0);
  other->slots[index] = copy;
  other->slots[index].bits = SHARED_BIT;
  clear_temporary_roots(heap);
  EXPECT_EQ(collect(heap), 1);
  EXPECT_EQ(releases, 0);
  EXPECT_EQ(header->count.load(), 1);
  EXPECT_EQ(collect(other), 1);
  EXPECT_EQ(releases, 1);
  destroy_heap(other);
}

TEST_F(CollectorTest, ALongChainCollectsWithoutDeepRecursion) {
  Value head = create_array(heap, 1);
  ASSERT_EQ(add_external_ref(heap, head), 0);
  Value last = head;
#ifdef ZEL_SANITIZED
  const int32_t links = 100000;  // building the chain collects at every table growth: slow here
#else
  const int32_t links = 1000000;
#endif
  for (int32_t i = 0; i < links; i++) {
    Value next = create_array(heap, 1);
    ASSERT_TRUE(next.flag);
    ASSERT_EQ(set_array_element(heap, last, 0, next), 0);
    last = next;
    if (i % 4096 == 0) clear_temporary_roots(heap);
  }
  clear_temporary_roots(heap);
  EXPECT_EQ(collect(heap), 0);
  ASSERT_EQ(remove_external_ref(heap, head), 0);
  EXPECT_EQ(collect(heap), links + 1);
}

TEST_F(CollectorTest, CyclesAreCollected) {
  Value a = create_array(heap, 1), b = create_hash(heap);
  ASSERT_EQ(set_array_element(heap, a, 0, b), 0);
  ASSERT_EQ(set_hash_value(heap, b, a, a), 0);
  clear_temporary_roots(heap);
  EXPECT_EQ(collect(heap), 2);
}

TEST_F(CollectorTest, TablesShrinkByTheirLastLiveObject) {
  struct {
    int32_t live_until;  // objects up to this index stay
    int32_t expected_capacity;
  } cases[] = {{4000, 4096}, {5000, 8192}, {16000, 16384}};
  for (auto c : cases) {
    destroy_heap(heap);
    heap = create_heap();
    Value keep = create_array(heap, 0);  // low in the table, holding the survivors
    ASSERT_EQ(add_external_ref(heap, keep), 0);
    while (heap->capacity < 16384) {
      Value v = create_array(heap, 0);
      bool survives = static_cast<int32_t>(v.payload) <= c.live_until;
      ASSERT_EQ(survives ? append_array_element(heap, keep, v) : 0, 0);  // the rest stays temporarily rooted
    }
    clear_temporary_roots(heap);
    collect(heap);
    EXPECT_EQ(heap->capacity, c.expected_capacity) << c.live_until;
  }
}

// Holes below the cursor are normal (objects freed explicitly); a collection whose first freed slot
// lies beyond the shrunk table resets the cursor to 1, and the next slot must still be a free one.
TEST_F(CollectorTest, AllocationAfterAShrinkTakesOnlyFreeSlots) {
  Value globals = make_ref(GLOBALS_INDEX);
  ASSERT_EQ(set_array_element(heap, globals, 0, make_int(77)), 0);
  while (heap->capacity < 8192 || heap->cursor < heap->capacity) create_array(heap, 0);  // all rooted
  ASSERT_EQ(heap->capacity, 8192);
  for (uint32_t i = 3; i <= 5004; i++) free_object(heap, i);
  clear_temporary_roots(heap);  // the rest, 5005 and above, is garbage now
  Value fresh = create_array(heap, 1);
  EXPECT_GT(fresh.payload, VALUE_STACK_INDEX);
  EXPECT_EQ(get_array_length(heap, globals), 1);
  EXPECT_EQ(element(globals, 0), make_int(77));
  EXPECT_EQ(get_array_length(heap, make_ref(VALUE_STACK_INDEX)), 0);
  EXPECT_LE(heap->cursor, heap->capacity);
}

TEST_F(CollectorTest, LargeTablesKeepRoomInProportionToTheLiveObjects) {
  // A table grown beyond 65536 slots shrinks by its last live object as small ones do, but keeps
  // room for half as many objects again as are live (rounded up to a step of 4096).
  struct {
    int32_t live_until;
    int32_t expected_capacity;
  } cases[] = {{4000, 8192}, {50000, 77824}, {100000, 147456}};
  for (auto c : cases) {
    destroy_heap(heap);
    heap = create_heap();
    Value keep = create_array(heap, 0);
    ASSERT_EQ(add_external_ref(heap, keep), 0);
    while (heap->capacity < 147456) {
      Value v = create_array(heap, 0);
      bool survives = static_cast<int32_t>(v.payload) <= c.live_until;
      ASSERT_EQ(survives ? append_array_element(heap, keep, v) : 0, 0);
    }
    clear_temporary_roots(heap);
    collect(heap);
    EXPECT_EQ(heap->capacity, c.expected_capacity) << c.live_until;
  }
}

TEST_F(CollectorTest, ThresholdCollectionsAdaptTheThreshold) {
  // Allocate until the size passes the threshold: the collection then adapts it to the size left.
  uint64_t threshold = heap->threshold;
  Value keep = create_array(heap, 0);
  ASSERT_EQ(add_external_ref(heap, keep), 0);
  while (heap->threshold == threshold) ASSERT_EQ(append_array_element(heap, keep, create_array(heap, 100)), 0);
  EXPECT_GE(heap->threshold, heap->size + heap->size / 4);
  EXPECT_LE(heap->size, heap->threshold);
}

TEST_F(CollectorTest, ReleaseCallbacksMayAllocateDuringTheSweep) {
  static Heap* dying;
  dying = heap;
  struct Callback {
    static void make_more(void*) {
      releases++;
      create_array(dying, 10);
    }
  };
  int x = 0;
  for (int i = 0; i < 100; i++) create_handle(heap, 1, &x, Callback::make_more);
  clear_temporary_roots(heap);
  collect(heap);
  EXPECT_EQ(releases, 100);
  clear_temporary_roots(heap);
  collect(heap);  // the arrays made by the callbacks survived that sweep and go now
  EXPECT_EQ(releases, 100);
}

}  // namespace
}  // namespace zel

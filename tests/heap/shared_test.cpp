// Shared arrays, native handles, host data and type ids: identity per heap, release callbacks run
// exactly once (on failure, on heap destruction), and the rules against references in shared memory.
#include <thread>
#include <vector>

#include "tests/heap/heap_fixture.h"

namespace zel {
namespace {

// The record the release callbacks share. int_box and release_and_make_another add to count but
// leave last alone, so last means something only after count_release or count_shared_release.
struct Released {
  int count = 0;
  void* last = nullptr;
};
Released released;

void count_release(void* pointer) {
  released.count++;
  released.last = pointer;
}
void count_shared_release(void* elements, void* data) {
  released.count++;
  released.last = elements;
}

struct SharedTest : HeapTest {
  // GoogleTest builds a new fixture object for each test, so counts from an earlier test in the
  // same process do not carry over.
  SharedTest() { released = Released{}; }
};

TEST_F(SharedTest, SharedArrayRefusesReferencesAndWidening) {
  Value s = create_shared_array(heap, 4, 1);
  ASSERT_TRUE(s.flag);
  EXPECT_EQ(get_array_length(heap, s), 4);
  EXPECT_EQ(get_shared_array_count(heap, s), 1);
  // One byte holds 0 to 255: 255 fits, and 256 is refused instead of widening the elements to two
  // bytes.
  EXPECT_EQ(set_array_element(heap, s, 0, make_int(255)), 0);
  EXPECT_EQ(set_array_element(heap, s, 1, make_int(256)), ERROR_INVALID_SHARED_ARRAY);
  EXPECT_EQ(set_array_element(heap, s, 1, make_ref(1)), ERROR_INVALID_SHARED_ARRAY);
  EXPECT_EQ(set_array_element(heap, s, 1, make_function_ref(3)), ERROR_INVALID_SHARED_ARRAY);
  // The first value alone would be accepted. Element 0 still reads 255 below, not 1, so a refused
  // range writes nothing, not even its valid start.
  Value range[] = {make_int(1), make_ref(1)};
  EXPECT_EQ(set_array_elements(heap, s, 0, 2, range), ERROR_INVALID_SHARED_ARRAY);
  EXPECT_EQ(set_array_length(heap, s, 2), ERROR_INVALID_SHARED_ARRAY);
  EXPECT_EQ(append_array_element(heap, s, make_int(1)), ERROR_INVALID_SHARED_ARRAY);
  EXPECT_EQ(width(s), 1);
  EXPECT_EQ(element(s, 0), make_int(255));
  EXPECT_EQ(element(s, 1), make_int(0));
  EXPECT_EQ(create_shared_array(heap, -1, 1), make_int(0));
  EXPECT_EQ(create_shared_array(heap, 4, 3), make_int(0));
}

TEST_F(SharedTest, SharedArrayInfoAndDirectBuffer) {
  Value s = create_shared_array(heap, 3, 2);
  SharedArrayInfo info{};
  // Type id -1 asks for no particular tag. A specific id has to match, so 5 gives null, and an
  // ordinary array gives null even for -1.
  void* elements = get_shared_array_info(heap, s, -1, &info);
  ASSERT_NE(elements, nullptr);
  EXPECT_EQ(info.length, 3);
  EXPECT_EQ(info.width, 2);
  EXPECT_EQ(info.tag, SCRIPT_SHARED_TAG);
  EXPECT_EQ(get_shared_array_info(heap, s, 5, &info), nullptr);
  EXPECT_EQ(get_shared_array_info(heap, create_array(heap, 3), -1, &info), nullptr);
  void* p = nullptr;
  // Offset 1, count 2, width 2. The view has the array's own width, so p points straight into the
  // shared memory and the 4000 stored through it is element 1.
  ASSERT_EQ(acquire_array_buffer(heap, s, 1, 2, 2, true, &p), 0);
  EXPECT_EQ(p, static_cast<uint16_t*>(elements) + 1);
  static_cast<uint16_t*>(p)[0] = 4000;
  ASSERT_EQ(release_array_buffer(heap, s, 1, 2, p, 2, true), 0);
  EXPECT_EQ(element(s, 1), make_int(4000));
  // A wider view cannot widen shared memory.
  EXPECT_EQ(acquire_array_buffer(heap, s, 0, 1, 4, true, &p), ERROR_INVALID_SHARED_ARRAY);
}

TEST_F(SharedTest, WrappingTheSameMemoryTwiceGivesOneObject) {
  static uint32_t memory[8];
  // The first two calls agree in id, address, length and width and share one object. The third
  // differs only in length and gets its own.
  Value a = wrap_shared_memory(heap, 42, memory, 8, 4, count_shared_release, &released);
  Value b = wrap_shared_memory(heap, 42, memory, 8, 4, count_shared_release, &released);
  EXPECT_EQ(a, b);
  Value c = wrap_shared_memory(heap, 42, memory, 4, 4, count_shared_release, &released);
  EXPECT_NE(a.payload, c.payload);
  EXPECT_EQ(get_shared_array_count(heap, a), 1);
  EXPECT_EQ(released.count, 0);
  // Bad arguments release the memory at once.
  EXPECT_EQ(wrap_shared_memory(heap, 42, memory, 8, 3, count_shared_release, &released), make_int(0));
  EXPECT_EQ(released.count, 1);
  // The refused wrap has counted 1. Destruction adds one for the object behind a and b and one for
  // c.
  destroy_heap(heap);
  heap = nullptr;
  EXPECT_EQ(released.count, 3);  // each object's memory once
}

TEST_F(SharedTest, HandlesAndReleaseOnDestroy) {
  int a = 0, b = 0;
  Value h = create_handle(heap, 7, &a, count_release);
  ASSERT_TRUE(h.flag);
  int32_t type = -1;
  EXPECT_EQ(get_handle(heap, h, 7, &type), &a);
  EXPECT_EQ(type, 7);
  EXPECT_EQ(get_handle(heap, h, -1, nullptr), &a);
  EXPECT_EQ(get_handle(heap, h, 8, nullptr), nullptr);
  EXPECT_EQ(get_handle(heap, create_array(heap, 1), -1, nullptr), nullptr);
  EXPECT_EQ(get_array_length(heap, h), 0);
  // A null pointer makes nothing and calls nothing; a negative type id releases at once.
  EXPECT_EQ(create_handle(heap, 7, nullptr, count_release), make_int(0));
  EXPECT_EQ(released.count, 0);
  EXPECT_EQ(create_handle(heap, -2, &b, count_release), make_int(0));
  EXPECT_EQ(released.count, 1);
  EXPECT_EQ(released.last, &b);
  // Simple handles compare and hash by identity.
  Value h2 = create_handle(heap, 7, &a, count_release);
  EXPECT_FALSE(values_equal(heap, h, h2, NESTING_LIMIT));
  EXPECT_EQ(hash_value(heap, h, NESTING_LIMIT), h.payload);
  destroy_heap(heap);
  heap = nullptr;
  EXPECT_EQ(released.count, 3);
}

// An extended handle around an int: equal and hashed by the int; its release counts.
intptr_t int_box(int32_t op, void* pointer, void* other) {
  switch (op) {
    case HANDLE_RELEASE: released.count++; return 0;
    case HANDLE_EQUAL: return *static_cast<int*>(pointer) == *static_cast<int*>(other);
    case HANDLE_HASH: return *static_cast<int*>(pointer);
    default: return 0;
  }
}

TEST_F(SharedTest, ExtendedHandlesCompareThroughTheirCallback) {
  // one and also_one are equal ints at different addresses, so a and b can match only through
  // int_box. A different type id makes handles unequal even over the same int.
  int one = 1, also_one = 1, two = 2;
  Value a = create_extended_handle(heap, 3, &one, int_box);
  Value b = create_extended_handle(heap, 3, &also_one, int_box);
  Value c = create_extended_handle(heap, 3, &two, int_box);
  Value other_type = create_extended_handle(heap, 4, &also_one, int_box);
  EXPECT_TRUE(values_equal(heap, a, b, NESTING_LIMIT));
  EXPECT_FALSE(values_equal(heap, a, c, NESTING_LIMIT));
  EXPECT_FALSE(values_equal(heap, a, other_type, NESTING_LIMIT));
  EXPECT_EQ(hash_value(heap, a, NESTING_LIMIT), 1u);
  // Finding the entry of a through b needs both callbacks to agree: equal hashes and then a true
  // comparison.
  Value hash = create_hash(heap);
  ASSERT_EQ(set_hash_value(heap, hash, a, make_int(9)), 0);
  Value out;
  EXPECT_EQ(get_hash_value(heap, hash, b, &out), 0);
  EXPECT_EQ(out, make_int(9));
  EXPECT_EQ(create_extended_handle(heap, -1, &two, int_box), make_int(0));
  EXPECT_EQ(released.count, 1);
  // The refused handle has counted 1; a, b, c and other_type add 4.
  destroy_heap(heap);
  heap = nullptr;
  EXPECT_EQ(released.count, 5);
}

// A release callback that makes another handle in the dying heap: destruction runs another pass.
Heap* dying_heap;
int chained = 0;
void release_and_make_another(void* pointer) {
  released.count++;
  // Successive calls see chained as 0, 1, 2 and 3: three make a handle and the fourth stops,
  // giving 4 releases. Without the limit, each release would leave another to run.
  if (chained++ < 3) create_handle(dying_heap, 1, pointer, release_and_make_another);
}

TEST_F(SharedTest, DestroyRunsFinalizersMadeByFinalizers) {
  int x = 0;
  dying_heap = heap;
  // The fixture's constructor resets released but not this counter.
  chained = 0;
  create_handle(heap, 1, &x, release_and_make_another);
  destroy_heap(heap);
  heap = nullptr;
  EXPECT_EQ(released.count, 4);
}

TEST_F(SharedTest, HostDataIsReleasedWithTheHeapOnce) {
  int data = 0;
  Value a = attach_host_data(heap, count_release, &data);
  // The same callback and data give the same object with its external count raised to 2. The count
  // does not multiply the release.
  Value b = attach_host_data(heap, count_release, &data);
  EXPECT_EQ(a, b);
  EXPECT_EQ(slot(a)->bits & EXTERNAL_COUNT_MASK, 2u);
  EXPECT_EQ(released.count, 0);
  destroy_heap(heap);
  heap = nullptr;
  EXPECT_EQ(released.count, 1);
  EXPECT_EQ(released.last, &data);
}

TEST_F(SharedTest, ExternalReferencesJoinAndLeaveTheRootList) {
  Value a = create_array(heap, 1), b = create_array(heap, 1);
  ASSERT_EQ(add_external_ref(heap, a), 0);
  // A second reference to a raises its count without adding a list entry. Only the removal that
  // matches the last reference takes a out, which leaves b at index 0.
  ASSERT_EQ(add_external_ref(heap, a), 0);
  ASSERT_EQ(add_external_ref(heap, b), 0);
  EXPECT_EQ(heap->external_roots.count, 2);
  ASSERT_EQ(remove_external_ref(heap, a), 0);
  EXPECT_EQ(heap->external_roots.count, 2);
  ASSERT_EQ(remove_external_ref(heap, a), 0);
  EXPECT_EQ(heap->external_roots.count, 1);
  EXPECT_EQ(heap->external_roots.items[0], b.payload);
  EXPECT_EQ(add_external_ref(heap, make_int(3)), ERROR_INVALID_ARRAY_ACCESS);
}

TEST(TypeIds, BlocksCountDownFromTheTopOnce) {
  static int32_t first = 0, second = 0;
  // The first block of 5 is 0x7FFFFFFA..0x7FFFFFFE; 0x7FFFFFFF is never handed out.
  int32_t a = allocate_type_ids(&first, 5);
  EXPECT_EQ(a, 0x7FFFFFFA);
  EXPECT_EQ(first, a);
  EXPECT_EQ(allocate_type_ids(&first, 5), a);  // a second registration keeps the block
  // The next block lies directly below the first: 0x7FFFFFFA - 3 = 0x7FFFFFF7. These exact values
  // need a process in which no ids were taken earlier.
  EXPECT_EQ(allocate_type_ids(&second, 3), 0x7FFFFFF7);
  std::vector<int32_t> seen(8, 0);
  std::vector<std::thread> threads;
  static int32_t contested = 0;
  // The threads race to register one variable. Each writes its own element of seen, sized
  // beforehand, so contested is all they compete for.
  for (int i = 0; i < 8; i++) threads.emplace_back([&seen, i] { seen[i] = allocate_type_ids(&contested, 2); });
  for (auto& t : threads) t.join();
  for (int32_t id : seen) EXPECT_EQ(id, contested);
}

}  // namespace
}  // namespace zel

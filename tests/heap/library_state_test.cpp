// Per-heap library state: slots keyed by type ids, replaced and emptied with their releases, released
// with the heap (after its handles, newest first), and released at once when a slot cannot be made.
#include <string>
#include <vector>

#include "tests/heap/heap_fixture.h"

namespace zel {
namespace {

// Checks when a heap calls the release function stored with a library's state. The release
// callbacks append a name to one shared list, so a test can compare both which states were
// released and in what order. Each test starts with that list emptied and reaches its slots
// through ids drawn from static variables.
std::vector<std::string> released;

struct Record {
  const char* name;
};
void release_record(void* state) { released.push_back(static_cast<Record*>(state)->name); }

struct LibraryStateTest : HeapTest {
  // Needed because the base destructor destroys the heap after the test body, so states still held
  // then add their names for the next test to find.
  LibraryStateTest() { released.clear(); }
  static int32_t id(int32_t* variable) { return allocate_type_ids(variable, 1); }
};

int32_t first_library, second_library, unused_library;

TEST_F(LibraryStateTest, SlotsAreKeptApartByTheirIds) {
  static Record a{"a"}, b{"b"};  // static: the fixture's heap releases them after the test body ends
  EXPECT_EQ(get_library_state(heap, id(&first_library)), nullptr);
  EXPECT_EQ(set_library_state(heap, id(&first_library), &a, release_record), 0);
  EXPECT_EQ(set_library_state(heap, id(&second_library), &b, release_record), 0);
  EXPECT_EQ(get_library_state(heap, id(&first_library)), &a);
  EXPECT_EQ(get_library_state(heap, id(&second_library)), &b);
  EXPECT_EQ(get_library_state(heap, id(&unused_library)), nullptr);
  // The same id in a second heap finds nothing: the id is shared, the state belongs to one heap.
  Heap* other = create_heap();
  EXPECT_EQ(get_library_state(other, id(&first_library)), nullptr);
  destroy_heap(other);
  EXPECT_TRUE(released.empty());
}

TEST_F(LibraryStateTest, ReplacingOrEmptyingReleasesTheOldState) {
  Record a{"a"}, b{"b"};
  int32_t slot = id(&first_library);
  ASSERT_EQ(set_library_state(heap, slot, &a, release_record), 0);
  // Setting the pointer already held must not release it, or the slot would keep a released state.
  ASSERT_EQ(set_library_state(heap, slot, &a, release_record), 0);  // the same state again
  EXPECT_TRUE(released.empty());
  ASSERT_EQ(set_library_state(heap, slot, &b, release_record), 0);
  EXPECT_EQ(released, std::vector<std::string>{"a"});
  // Also leaves no pointer to the local records for the fixture's later destroy_heap.
  ASSERT_EQ(set_library_state(heap, slot, nullptr, nullptr), 0);
  EXPECT_EQ(released, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(get_library_state(heap, slot), nullptr);
}

void note_handle(void*) { released.push_back("handle"); }

TEST_F(LibraryStateTest, TheHeapReleasesItsStatesAfterItsHandles) {
  Record a{"a"}, b{"b"};
  ASSERT_EQ(set_library_state(heap, id(&first_library), &a, release_record), 0);
  ASSERT_EQ(set_library_state(heap, id(&second_library), &b, release_record), 0);
  Value handle = create_handle(heap, 7, &a, note_handle);
  ASSERT_EQ(add_external_ref(heap, handle), 0);
  destroy_heap(heap);
  // Stops the fixture's destructor from destroying the same heap again.
  heap = nullptr;
  EXPECT_EQ(released, (std::vector<std::string>{"handle", "b", "a"}));
}

TEST_F(LibraryStateTest, AStateThatCannotBeKeptIsReleasedAtOnce) {
  Record a{"a"};
  // An id of 0 is refused without a release, so the caller still owns the state; after the
  // out-of-memory failure below it does not.
  EXPECT_EQ(set_library_state(heap, 0, &a, release_record), ERROR_INVALID_ARRAY_ACCESS);
  EXPECT_TRUE(released.empty());
  fail_allocation_after(0);
  EXPECT_EQ(set_library_state(heap, id(&first_library), &a, release_record), ERROR_OUT_OF_MEMORY);
  fail_allocation_after(-1);
  EXPECT_EQ(released, std::vector<std::string>{"a"});
  EXPECT_EQ(get_library_state(heap, id(&first_library)), nullptr);
}

}  // namespace
}  // namespace zel

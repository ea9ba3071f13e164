// Arrays: widening on store, length changes, ranges, byte views, overlapping copies, direct buffers.
#include <string>
#include <vector>

#include "tests/heap/heap_fixture.h"

namespace zel {
namespace {

// One store into a three-element array, with the element width in bytes before and after it. The
// test can only start from width 1 or 2: it has no step that prepares a 4-byte array, so a case
// with start_width 4 would fail at the first width check.
struct WideningCase {
  int32_t start_width;
  Value stored;
  int32_t expected_width;
};

// A readable name for a case, such as "width1_stores_int_256_becomes_width2"; CTest names the case by
// this text too, through PrintTo.
std::string case_name(const WideningCase& c) {
  // A set flag covers both references and floats, so the payload tells them apart: make_ref(300)
  // stays below 0x800000, while 1.0f has the bits 0x3F800000 and lands above it.
  std::string stored = c.stored.flag ? (c.stored.payload < 0x800000 ? "ref_" : "float_bits_")
                                     : (static_cast<int32_t>(c.stored.payload) < 0 ? "int_minus_" : "int_");
  // The sign goes into the word "minus" because test names may hold only letters, digits and
  // underscores. Negating in unsigned arithmetic also avoids overflow for the lowest integer: -1
  // has payload 0xFFFFFFFF, and 0 minus that wraps to 1, giving "int_minus_1".
  uint32_t magnitude =
      !c.stored.flag && static_cast<int32_t>(c.stored.payload) < 0 ? 0u - c.stored.payload : c.stored.payload;
  return "width" + std::to_string(c.start_width) + "_stores_" + stored + std::to_string(magnitude) + "_becomes_width" +
         std::to_string(c.expected_width);
}
void PrintTo(const WideningCase& c, std::ostream* out) { *out << case_name(c); }

class Widening : public HeapTest, public ::testing::WithParamInterface<WideningCase> {};

TEST_P(Widening, StoreWidensInPlaceAndKeepsOldElements) {
  auto c = GetParam();
  Value a = create_array(heap, 3);
  // 200 still fits one unsigned byte but has its top bit set, so a widening that sign-extended old
  // elements would change it.
  ASSERT_EQ(set_array_element(heap, a, 0, make_int(200)), 0);
  // 40000 is above 255 and below 65536, so it brings the array to width 2. It is also above 32767,
  // which would expose sign extension from 16 bits.
  if (c.start_width == 2) {
    ASSERT_EQ(set_array_element(heap, a, 1, make_int(40000)), 0);
  }
  ASSERT_EQ(width(a), c.start_width);
  // Taken after the preparing stores, so that the difference below holds only what the store under
  // test adds.
  uint64_t before = heap->size;
  ASSERT_EQ(set_array_element(heap, a, 2, c.stored), 0);
  EXPECT_EQ(width(a), c.expected_width);
  EXPECT_EQ(element(a, 2), c.stored);
  EXPECT_EQ(element(a, 0), make_int(200));
  if (c.start_width == 2) {
    EXPECT_EQ(element(a, 1), make_int(40000));
  }
  // The heap is charged for the extra bytes of all three elements: width 1 to 4 adds 3 * 3 = 9,
  // and a store that fits adds 0.
  EXPECT_EQ(heap->size - before, uint64_t(3 * (c.expected_width - c.start_width)));
}

// The integers sit on both sides of the unsigned limits 255 and 65535. Negative numbers go
// straight to 4 bytes because their payload is 0xFFFFFFFF for -1. References widen by payload like
// integers, so 300 needs 2 bytes.
INSTANTIATE_TEST_SUITE_P(Heap, Widening,
                         ::testing::Values(WideningCase{1, make_int(255), 1}, WideningCase{1, make_int(256), 2},
                                           WideningCase{1, make_int(0xFFFF), 2}, WideningCase{1, make_int(65536), 4},
                                           WideningCase{1, make_int(-1), 4}, WideningCase{2, make_int(65535), 2},
                                           WideningCase{2, make_int(-1), 4}, WideningCase{2, make_int(65536), 4},
                                           WideningCase{1, make_ref(300), 2}, WideningCase{1, make_float(1.0f), 4}),
                         [](const auto& param) { return case_name(param.param); });

TEST_F(HeapTest, ArrayLengthDoublesCapacity) {
  // Growth from empty ends at a power of two that holds the length: 5 gives 8 and 100 gives 128.
  // Length 4 fits exactly and must not double again.
  struct {
    int32_t length, capacity;
  } cases[] = {{0, 0}, {3, 4}, {4, 4}, {5, 8}, {9, 16}, {100, 128}};
  for (auto c : cases) {
    // Each case needs a new array, since a larger capacity left by an earlier case would be kept.
    Value a = create_array(heap, 0);
    ASSERT_EQ(slot(a)->capacity, 0);
    ASSERT_EQ(set_array_length(heap, a, c.length), 0);
    EXPECT_EQ(slot(a)->capacity, c.capacity) << c.length;
    EXPECT_EQ(get_array_length(heap, a), c.length);
  }
}

TEST_F(HeapTest, ArrayLengthZeroesNewElementsAndShrinksInPlace) {
  Value a = array_of({1, 2, 3});
  // Gives the last element a flag as well as a payload, so that the later checks cover both.
  ASSERT_EQ(set_array_element(heap, a, 2, make_ref(1)), 0);
  int32_t capacity = slot(a)->capacity;
  ASSERT_EQ(set_array_length(heap, a, 1), 0);
  EXPECT_EQ(slot(a)->capacity, capacity);
  // Growing back to 3 stays within the old capacity and reuses the same storage, where the old 2
  // and the reference would show up again if nothing cleared them.
  ASSERT_EQ(set_array_length(heap, a, 3), 0);
  EXPECT_EQ(element(a, 1), make_int(0));
  EXPECT_EQ(element(a, 2), make_int(0));  // the old reference flag is cleared too
}

TEST_F(HeapTest, ArrayErrors) {
  Value a = create_array(heap, 2);
  Value h = create_hash(heap);
  Value s = create_shared_array(heap, 4, 1);
  Value out;
  EXPECT_EQ(set_array_length(heap, a, -1), ERROR_OUT_OF_BOUNDS);
  EXPECT_EQ(set_array_length(heap, h, 1), ERROR_INVALID_ARRAY_ACCESS);
  EXPECT_EQ(set_array_length(heap, make_int(5), 1), ERROR_INVALID_ARRAY_ACCESS);
  EXPECT_EQ(set_array_length(heap, make_ref(200), 1), ERROR_INVALID_ARRAY_ACCESS);   // free slot
  EXPECT_EQ(set_array_length(heap, make_ref(5000), 1), ERROR_INVALID_ARRAY_ACCESS);  // beyond the table
  EXPECT_EQ(set_array_length(heap, s, 5), ERROR_INVALID_SHARED_ARRAY);
  EXPECT_EQ(get_array_element(heap, a, 2, &out), ERROR_OUT_OF_BOUNDS);
  EXPECT_EQ(get_array_element(heap, a, -1, &out), ERROR_OUT_OF_BOUNDS);
  EXPECT_EQ(get_array_element(heap, h, 0, &out), ERROR_INVALID_ARRAY_ACCESS);
  EXPECT_EQ(set_array_element(heap, a, 2, make_int(1)), ERROR_OUT_OF_BOUNDS);
  // One more than the largest allowed capacity, 0x3FFFFFFF. The check after it shows that neither
  // this nor the negative length changed the array.
  EXPECT_EQ(set_array_length(heap, a, 0x40000000), ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(get_array_length(heap, a), 2);
  EXPECT_EQ(get_array_length(heap, make_int(3)), ERROR_INVALID_ARRAY_ACCESS);
  // create_array returns a Value and not a code, so its failure shows as the integer 0.
  EXPECT_EQ(create_array(heap, -1), make_int(0));
}

TEST_F(HeapTest, HugeArraysReportOutOfMemory) {
  Value a = create_array(heap, 1);
  ASSERT_EQ(set_array_element(heap, a, 0, make_int(-1)), 0);  // 4-byte elements
  // Doubling from 1 passes the capacity limit of 0x3FFFFFFF elements.
  EXPECT_EQ(set_array_length(heap, a, 0x3FFFFFFF), ERROR_OUT_OF_MEMORY);
  // A refused growth leaves both length and capacity as they were. The requested length was within
  // the limit; it is the doubled capacity, 0x40000000, that went past it.
  EXPECT_EQ(get_array_length(heap, a), 1);
  EXPECT_EQ(slot(a)->capacity, 1);
}

TEST_F(HeapTest, RangeStoreWidensOnceAndStoresThePrefixBeforeTheEnd) {
  Value a = create_array(heap, 3);
  // Written from index 1 of a three-element array, only 1 and 70000 find a place; 3 and 4 fall
  // past the end.
  Value values[] = {make_int(1), make_int(70000), make_int(3), make_int(4)};
  // An error code here does not mean that nothing happened: the elements before the end are stored
  // and the widening for 70000 stays.
  EXPECT_EQ(set_array_elements(heap, a, 1, 4, values), ERROR_OUT_OF_BOUNDS);
  EXPECT_EQ(width(a), 4);
  EXPECT_EQ(element(a, 1), make_int(1));
  EXPECT_EQ(element(a, 2), make_int(70000));
  Value out[4] = {};
  EXPECT_EQ(get_array_elements(heap, a, 1, 4, out), ERROR_OUT_OF_BOUNDS);
  EXPECT_EQ(out[1], make_int(70000));
  // Start 4 is already past the length of 3. That is an error for one element but not for an empty
  // range, which succeeds wherever it starts.
  EXPECT_EQ(get_array_elements(heap, a, 4, 1, out), ERROR_OUT_OF_BOUNDS);
  EXPECT_EQ(get_array_elements(heap, a, 4, 0, out), 0);
}

TEST_F(HeapTest, AppendGrowsByOne) {
  Value a = create_array(heap, 0);
  // The values force widening in the middle of growth: 1000 needs 2 bytes at i = 1, and 66000
  // needs 4 bytes at i = 66.
  for (int32_t i = 0; i < 100; i++) ASSERT_EQ(append_array_element(heap, a, make_int(i * 1000)), 0);
  EXPECT_EQ(get_array_length(heap, a), 100);
  EXPECT_EQ(element(a, 99), make_int(99000));
}

TEST_F(HeapTest, ArrayBytes) {
  const uint8_t bytes[] = {1, 2, 250};
  Value a = create_array_from_bytes(heap, bytes, 3);
  EXPECT_FALSE(is_string(heap, a));
  uint8_t out[3] = {};
  EXPECT_EQ(get_array_bytes(heap, a, 0, 3, out), 0);
  EXPECT_EQ(out[2], 250);
  EXPECT_EQ(get_array_bytes(heap, a, 1, 3, out), ERROR_OUT_OF_BOUNDS);
  EXPECT_EQ(get_array_bytes(heap, a, -1, 1, out), ERROR_OUT_OF_BOUNDS);
  // A reference anywhere in the range fails the whole read.
  for (int32_t at = 0; at < 3; at++) {
    // A new array for each position, so that exactly one element is a reference: the first, the
    // middle or the last.
    Value b = create_array_from_bytes(heap, bytes, 3);
    ASSERT_EQ(set_array_element(heap, b, at, make_ref(1)), 0);
    EXPECT_EQ(get_array_bytes(heap, b, 0, 3, out), ERROR_INVALID_BYTE_ARRAY) << at;
  }
  // 256 is one more than a byte can hold. It also widens the array to 2, which the byte store
  // below relies on.
  ASSERT_EQ(set_array_element(heap, a, 1, make_int(256)), 0);
  EXPECT_EQ(get_array_bytes(heap, a, 0, 3, out), ERROR_INVALID_BYTE_ARRAY);
  // Byte stores keep the width and clear the flags.
  ASSERT_EQ(set_array_element(heap, a, 0, make_ref(1)), 0);
  const uint8_t seven[] = {7, 7};
  EXPECT_EQ(set_array_bytes(heap, a, 0, 2, seven), 0);
  EXPECT_EQ(width(a), 2);
  EXPECT_EQ(element(a, 0), make_int(7));
  EXPECT_EQ(set_array_bytes(heap, a, 2, 2, seven), ERROR_OUT_OF_BOUNDS);
}

TEST_F(HeapTest, CopyRangeWithinOneArrayShiftsSafely) {
  const int32_t n = 3000;
  // Shifting up by 1 ruins the source if copied front to back, and shifting down by 1 ruins it if
  // copied back to front. With 1500 the two ranges overlap by half.
  for (int32_t shift : {1, -1, 1500}) {
    Value a = create_array(heap, n + 1500);
    for (int32_t i = 0; i < n + 1500; i++) ASSERT_EQ(set_array_element(heap, a, i, make_int(i)), 0);
    // A downward shift starts at 1 so that the target begins at 0 and not at -1. The largest
    // upward shift ends at 1500 + 3000 = 4500, exactly the array's length.
    int32_t from = shift > 0 ? 0 : 1, to = from + shift;
    ASSERT_EQ(copy_array_range(heap, a, to, a, from, n), 0);
    for (int32_t i = 0; i < n; i++) ASSERT_EQ(element(a, to + i), make_int(from + i)) << shift << " " << i;
  }
}

TEST_F(HeapTest, CopyRangeErrorsPassThrough) {
  Value a = array_of({1, 2, 3});
  Value b = create_array(heap, 2);
  EXPECT_EQ(copy_array_range(heap, b, 0, a, 0, -1), ERROR_OUT_OF_BOUNDS);
  EXPECT_EQ(copy_array_range(heap, b, -1, a, 0, 1), ERROR_OUT_OF_BOUNDS);
  // Three elements do not fit into two. As with a range store, the part that fits is copied before
  // the error, which the next check confirms.
  EXPECT_EQ(copy_array_range(heap, b, 0, a, 0, 3), ERROR_OUT_OF_BOUNDS);
  EXPECT_EQ(element(b, 1), make_int(2));
  EXPECT_EQ(copy_array_range(heap, b, 0, create_hash(heap), 0, 1), ERROR_INVALID_ARRAY_ACCESS);
  EXPECT_EQ(copy_array_range(heap, b, 0, a, 0, 0), 0);
}

TEST_F(HeapTest, AcquireBufferNarrowerFailsWhenElementsDoNotFit) {
  Value a = create_array(heap, 3);
  ASSERT_EQ(set_array_element(heap, a, 1, make_int(300)), 0);
  // A non-null start value, so that the null check below proves that a failed acquire clears the
  // pointer.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(acquire_array_buffer(heap, a, 0, 3, 1, true, &p), ERROR_INVALID_BYTE_ARRAY);
  EXPECT_EQ(p, nullptr);
  // -1 takes 4 bytes, so even a 2-byte buffer cannot hold it, and the error now names the short
  // width.
  ASSERT_EQ(set_array_element(heap, a, 1, make_int(-1)), 0);
  EXPECT_EQ(acquire_array_buffer(heap, a, 0, 3, 2, true, &p), ERROR_INVALID_SHORT_ARRAY);
  EXPECT_EQ(acquire_array_buffer(heap, a, 0, 3, 3, true, &p), ERROR_INVALID_ARRAY_ACCESS);
  EXPECT_EQ(acquire_array_buffer(heap, a, 2, 2, 1, true, &p), ERROR_OUT_OF_BOUNDS);
  // An empty range does not excuse the wrong kind of object: the hash is refused even with a count
  // of 0.
  EXPECT_EQ(acquire_array_buffer(heap, create_hash(heap), 0, 0, 1, true, &p), ERROR_INVALID_ARRAY_ACCESS);
}

TEST_F(HeapTest, AcquireBufferWiderWithFillWidensAndWritesBack) {
  Value a = array_of({5, 6, 7});
  void* p = nullptr;
  // The buffer covers elements 1 and 2 only, so words[0] is element 1 and words[1] is element 2.
  // The array itself is widened to 4 here, not at release.
  ASSERT_EQ(acquire_array_buffer(heap, a, 1, 2, 4, true, &p), 0);
  EXPECT_EQ(width(a), 4);
  uint32_t* words = static_cast<uint32_t*>(p);
  EXPECT_EQ(words[0], 6u);
  words[1] = 0x12345678;
  ASSERT_EQ(release_array_buffer(heap, a, 1, 2, p, 4, true), 0);
  EXPECT_EQ(element(a, 2), make_int(0x12345678));
  EXPECT_EQ(element(a, 0), make_int(5));
}

TEST_F(HeapTest, AcquireBufferWithoutFillWritesBackWidening) {
  Value a = array_of({5, 6});
  ASSERT_EQ(set_array_element(heap, a, 0, make_ref(1)), 0);
  void* p = nullptr;
  // Without fill the old contents are not read: the reference in element 0 is no obstacle and the
  // array stays at width 1. Both buffer elements must then be written before release, which widens
  // the array to hold 1000.
  ASSERT_EQ(acquire_array_buffer(heap, a, 0, 2, 2, false, &p), 0);
  EXPECT_EQ(width(a), 1);
  static_cast<uint16_t*>(p)[0] = 1000;
  static_cast<uint16_t*>(p)[1] = 9;
  ASSERT_EQ(release_array_buffer(heap, a, 0, 2, p, 2, true), 0);
  EXPECT_EQ(element(a, 0), make_int(1000));  // flag cleared by the write-back
  EXPECT_EQ(element(a, 1), make_int(9));
  // Without write-back the buffer is dropped and nothing changes.
  ASSERT_EQ(acquire_array_buffer(heap, a, 0, 2, 2, true, &p), 0);
  static_cast<uint16_t*>(p)[1] = 77;
  // The release is still needed to give up the buffer; only its last argument decides whether the
  // 77 reaches the array.
  ASSERT_EQ(release_array_buffer(heap, a, 0, 2, p, 2, false), 0);
  EXPECT_EQ(element(a, 1), make_int(9));
}

}  // namespace
}  // namespace zel

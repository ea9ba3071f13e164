// Images: dimensions and their messages in order, the image value's layout, sub-images sharing and
// outliving their parents across collections and heaps, cloning, the argument errors, and the host
// operations' ownership of wrapped memory.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/image/image_fixture.h"
#include "tests/test_values.h"

namespace zel {
namespace {

// The tests drive the image natives and the host functions against a heap that the fixture makes
// anew for each test. A native's outcome comes back as an error and a result, where an error
// payload of 0 means success; the tests then read the image value's elements, or the buffer record
// behind its data element. A value survives collect_garbage only while something holds it, so the
// lifetime tests pair add_external_ref with remove_external_ref around each collection. Buffers
// shared by several values are followed through their reference count and through callbacks that
// count releases. The failure tests arm fail_allocation_after just before a call and disarm it
// with -1 before checking anything.
struct DimensionCase {
  int32_t width, height;
  const char* message;  // null: the image is made
};

TEST_F(ImageTest, CreateChecksDimensionsInOrder) {
  const DimensionCase cases[] = {
      {1, 1, nullptr},
      {32768, 1, nullptr},
      {1, 32768, nullptr},
      {32769, 1, "image dimensions are too big"},
      {1, 32769, "image dimensions are too big"},
      {0, 5, "zero image dimensions"},
      {5, 0, "zero image dimensions"},
      {-1, 5, "negative image dimensions"},
      {5, -1, "negative image dimensions"},
      {-1, 0, "negative image dimensions"},      // negative is tested before zero
      {0, 40000, "zero image dimensions"},       // zero before too big
      {40000, -2, "negative image dimensions"},  // negative before too big
      {INT32_MIN, INT32_MAX, "negative image dimensions"},
  };
  // Rows that break two rules at once fix which check runs first: -1 x 0 must report the negative
  // size, and 0 x 40000 the zero one.
  for (const DimensionCase& c : cases) {
    NativeCall r = call("image_create#2", {make_int(c.width), make_int(c.height)});
    if (c.message) {
      EXPECT_EQ(message(r.error), c.message) << c.width << " x " << c.height;
      EXPECT_EQ(r.result.payload, 0u);
    } else {
      EXPECT_EQ(r.error.payload, 0u) << c.width << " x " << c.height << ": " << message(r.error);
      EXPECT_EQ(element_int(heap, r.result, IMAGE_WIDTH), c.width);
    }
    // Nothing holds the image or error of this round, so collecting here frees it before the next
    // size is tried.
    collect_garbage(heap);
  }
}

TEST_F(ImageTest, CreatedImageIsTransparentWithStrideEqualToWidth) {
  Value one = image(1, 1);
  // The text form starts like a list because an image is an ordinary array to scripts, not a type
  // of its own.
  EXPECT_EQ(value_text(heap, one).substr(0, 1), "[");
  EXPECT_EQ(get_array_length(heap, one), 4);
  Value data = data_of(one);
  EXPECT_EQ(get_array_length(heap, data), 1);
  EXPECT_EQ(element_int(heap, data, 0), 0);

  Value wide = image(7, 3);
  EXPECT_EQ(element_int(heap, wide, IMAGE_WIDTH), 7);
  EXPECT_EQ(element_int(heap, wide, IMAGE_HEIGHT), 3);
  EXPECT_EQ(element_int(heap, wide, IMAGE_STRIDE), 7);
  // The data length is (height - 1) * stride + width, here 2 * 7 + 7 = 21. It equals width *
  // height only because the stride equals the width.
  EXPECT_EQ(get_array_length(heap, data_of(wide)), 21);
  for (int32_t i = 0; i < 21; i++) EXPECT_EQ(element_int(heap, data_of(wide), i), 0);
}

TEST_F(ImageTest, DataArrayIsTaggedSharedMemoryThatRefusesReferencesAndNewLengths) {
  Value data = data_of(image(2, 2));
  SharedArrayInfo info;
  ASSERT_NE(get_shared_array_info(heap, data, image_data_tag(), &info), nullptr);
  // This width is the size of one element in bytes, not the image's width, which is 2 here.
  EXPECT_EQ(info.width, 4);
  EXPECT_EQ(info.tag, image_data_tag());
  EXPECT_EQ(set_array_element(heap, data, 0, make_int(-1)), 0);  // opaque white
  // The 32 bits are stored as they are, so opaque white, 0xFFFFFFFF, reads back as the signed
  // integer -1.
  EXPECT_EQ(element_int(heap, data, 0), -1);
  // The memory holds raw 32-bit pixels, which cannot carry a reference to a heap object; the new
  // length on the next line is refused because the array only views memory of a fixed size.
  EXPECT_EQ(set_array_element(heap, data, 1, create_array(heap, 0)), ERROR_INVALID_SHARED_ARRAY);
  EXPECT_EQ(set_array_length(heap, data, 9), ERROR_INVALID_SHARED_ARRAY);
}

TEST_F(ImageTest, ImageDataTagIsOneProcessWideId) {
  int32_t tag = image_data_tag();
  EXPECT_GT(tag, 0);
  Heap* other = create_heap();
  ASSERT_TRUE(register_image_natives(other));
  // The tag function takes no heap, so registering the natives in a second heap must not change
  // the id. Otherwise data arrays made earlier would stop being recognised as images.
  EXPECT_EQ(image_data_tag(), tag);
  destroy_heap(other);
}

TEST_F(ImageTest, NativesAreRegisteredInTheirFixedOrder) {
  const char* order[] = {"image_create#2", "image_clone#1", "image_get_subimage#5"};
  int32_t previous = -1;
  for (const char* name : order) {
    NativeFunction* native = find_native(heap, name);
    ASSERT_NE(native, nullptr) << name;
    // Only the order is checked: gaps between indices are allowed, and starting from -1 lets the
    // first native have index 0.
    EXPECT_GT(native->index, previous) << name;
    EXPECT_EQ(native->user_data, 0u);
    previous = native->index;
  }
}

// ---- Arguments that are not images ----------------------------------------------------------------

TEST_F(ImageTest, NonImagesGiveTheArrayErrorOrInvalidImageHandle) {
  // Four elements of four bytes is just the shape of a 2 x 2 image's data, so only the missing
  // image tag can make this array be refused.
  Value script_shared = create_shared_array(heap, 4, 4);
  struct Case {
    Value argument;
    const char* message;
  } cases[] = {
      {make_int(7), "invalid array access"},
      {make_float(1.5f), "invalid array access"},
      {create_array(heap, 0), "array out of bounds access"},
      {make_list(heap, {make_int(1), make_int(1), make_int(1), make_int(1)}), "invalid image handle"},
      {make_list(heap, {script_shared, make_int(2), make_int(2), make_int(2)}), "invalid image handle"},
      {make_list(heap, {create_hash(heap)}), "invalid image handle"},
  };
  // The expected message depends on how far reading element 0 gets: a number is no array, an empty
  // array has no element 0, and the other arrays have one that is not image data. Both natives
  // must agree, while the host functions answer with false or null.
  for (const Case& c : cases) {
    EXPECT_EQ(message(call("image_clone#1", {c.argument}).error), c.message) << value_text(heap, c.argument);
    NativeCall sub = call("image_get_subimage#5", {c.argument, make_int(0), make_int(0), make_int(1), make_int(1)});
    EXPECT_EQ(message(sub.error), c.message);
    EXPECT_FALSE(image_get_info(heap, c.argument, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(get_image_buffer(heap, c.argument), nullptr);
  }
}

TEST_F(ImageTest, OnlyElementZeroIdentifiesTheImage) {
  Value picture = image(4, 3);
  // Scripts can overwrite the size elements, so the natives must take the size from the buffer
  // record. If clone trusted this 1000, it would read far past the 12 pixels.
  ASSERT_EQ(set_array_element(heap, picture, IMAGE_WIDTH, make_int(1000)), 0);
  NativeCall copy = call("image_clone#1", {picture});
  ASSERT_EQ(copy.error.payload, 0u);
  EXPECT_EQ(element_int(heap, copy.result, IMAGE_WIDTH), 4);
  // An image value with element 0 of another image is that other image.
  Value borrowed = make_list(heap, {data_of(picture)});
  EXPECT_EQ(get_image_buffer(heap, borrowed), get_image_buffer(heap, picture));
}

// ---- Sub-images -----------------------------------------------------------------------------------

TEST_F(ImageTest, SubImageSharesTheRectangleWithTheSourceStride) {
  Value source = image(10, 5);
  NativeCall sub = call("image_get_subimage#5", {source, make_int(2), make_int(1), make_int(3), make_int(4)});
  ASSERT_EQ(sub.error.payload, 0u) << message(sub.error);
  EXPECT_EQ(element_int(heap, sub.result, IMAGE_WIDTH), 3);
  EXPECT_EQ(element_int(heap, sub.result, IMAGE_HEIGHT), 4);
  EXPECT_EQ(element_int(heap, sub.result, IMAGE_STRIDE), 10);
  // The last row counts only its 3 visible pixels, not a full stride, which gives 33. Starting at
  // source index 12, the view ends at index 44, the rectangle's last pixel (4, 4), and stays
  // inside the source's 50.
  EXPECT_EQ(get_array_length(heap, data_of(sub.result)), 3 + 10 * 3);

  ImageBuffer* parent = get_image_buffer(heap, source);
  ImageBuffer* child = get_image_buffer(heap, sub.result);
  EXPECT_EQ(child->parent, parent);
  EXPECT_FALSE(child->owns_pixels);
  // The first pixel is source index 12. As the stride is the same, every index into the sub-image
  // is the source index minus 12: 21 in the child is 33 in the source.
  EXPECT_EQ(child->pixels, parent->pixels + 2 + 1 * 10);
  // One reference belongs to the source's own data array and one to the sub-image's record.
  EXPECT_EQ(parent->reference_count.load(), 2);

  // Drawing into either is visible in the other: sub (1, 2) is source (3, 3).
  ASSERT_EQ(set_array_element(heap, data_of(sub.result), 2 * 10 + 1, make_int(0x11223344)), 0);
  EXPECT_EQ(element_int(heap, data_of(source), 3 * 10 + 3), 0x11223344);
  ASSERT_EQ(set_array_element(heap, data_of(source), 1 * 10 + 2, make_int(-1)), 0);
  EXPECT_EQ(element_int(heap, data_of(sub.result), 0), -1);
}

TEST_F(ImageTest, SubImageRectangleChecks) {
  Value source = image(10, 6);
  struct Case {
    int32_t x, y, width, height;
    const char* message;
  } cases[] = {
      {0, 0, 10, 6, nullptr},
      {9, 5, 1, 1, nullptr},
      {8, 0, 3, 1, "invalid size"},  // x + width one past the source width
      {0, 4, 1, 3, "invalid size"},
      {-1, 0, 1, 1, "invalid size"},
      {0, -1, 1, 1, "invalid size"},
      {0, 0, 11, 1, "invalid size"},
      {0, 0, 1, 7, "invalid size"},
      {INT32_MAX, 0, 1, 1, "invalid size"},  // x + width overflows 32 bits
      {1, 1, INT32_MIN, 1, "negative image dimensions"},
      {0, 0, 0, 1, "zero image dimensions"},
      {0, 0, 1, 0, "zero image dimensions"},
      {3, 3, -2, 2, "negative image dimensions"},
      {3, 3, 0, -2, "negative image dimensions"},
  };
  // Width and height are checked before the rectangle is compared with the source, so a row with a
  // negative or zero size gets the dimension message and not "invalid size".
  for (const Case& c : cases) {
    NativeCall r =
        call("image_get_subimage#5", {source, make_int(c.x), make_int(c.y), make_int(c.width), make_int(c.height)});
    // A successful call has an error whose text is empty, so one comparison covers both outcomes.
    EXPECT_EQ(message(r.error), c.message ? c.message : "") << c.x << "," << c.y << " " << c.width << "x" << c.height;
  }
  // Without this reference the source would be collected together with the sub-images, and the
  // count below would be read from a dead value.
  add_external_ref(heap, source);
  collect_garbage(heap);  // the sub-images made and dropped must not have kept their references
  EXPECT_EQ(get_image_buffer(heap, source)->reference_count.load(), 1);
  remove_external_ref(heap, source);
}

TEST_F(ImageTest, CloneCopiesOnlyTheVisibleRectangle) {
  Value source = image(5, 4);
  Value data = data_of(source);
  // Each pixel holds 100 plus its own index, so a copied value tells which source pixel it came
  // from.
  for (int32_t i = 0; i < 20; i++) ASSERT_EQ(set_array_element(heap, data, i, make_int(100 + i)), 0);
  NativeCall sub = call("image_get_subimage#5", {source, make_int(1), make_int(1), make_int(3), make_int(2)});
  ASSERT_EQ(sub.error.payload, 0u);
  NativeCall copy = call("image_clone#1", {sub.result});
  ASSERT_EQ(copy.error.payload, 0u) << message(copy.error);
  // The clone is packed: it takes the rectangle's width as its stride, not the 5 it was cut from.
  EXPECT_EQ(element_int(heap, copy.result, IMAGE_STRIDE), 3);
  Value copied = data_of(copy.result);
  ASSERT_EQ(get_array_length(heap, copied), 6);
  // The rectangle starts at index 1 + 1 * 5 = 6, so its rows are indices 6 to 8 and 11 to 13;
  // index 9, 10 and the rest must not be copied.
  const int32_t expected[] = {106, 107, 108, 111, 112, 113};
  for (int32_t i = 0; i < 6; i++) EXPECT_EQ(element_int(heap, copied, i), expected[i]) << i;
  ImageBuffer* buffer = get_image_buffer(heap, copy.result);
  EXPECT_TRUE(buffer->owns_pixels);
  EXPECT_EQ(buffer->parent, nullptr);
  // The copy is independent of its source.
  ASSERT_EQ(set_array_element(heap, copied, 0, make_int(1)), 0);
  EXPECT_EQ(element_int(heap, data, 6), 106);
}

// ---- Lifetime -------------------------------------------------------------------------------------

// Wrapped memory that counts its releases.
struct Wrapped {
  // Enough for an 8 x 8 image; smaller images use the front part. A test has to drop its images
  // before it returns, because the fixture destroys the heap after the test's locals are gone and
  // a late release would write into a dead object.
  uint32_t pixels[64];
  int32_t releases = 0;
};

// The argument is the release data given last to image_wrap_pixels, so each Wrapped counts only
// its own releases.
void count_release(void* data) { static_cast<Wrapped*>(data)->releases++; }

TEST_F(ImageTest, SubImageKeepsItsParentAliveAcrossCollections) {
  Wrapped memory{};
  memory.pixels[2 * 8 + 3] = 0xFF0000FFu;  // the grandchild's pixel (0, 0)
  Value parent = image_wrap_pixels(heap, 8, 8, 8, memory.pixels, count_release, &memory);
  ASSERT_TRUE(parent.flag);
  NativeCall sub = call("image_get_subimage#5", {parent, make_int(2), make_int(1), make_int(4), make_int(4)});
  ASSERT_EQ(sub.error.payload, 0u);
  // Offsets add up through both levels: (2, 1) plus (1, 1) is parent pixel (3, 2), index 3 + 2 * 8
  // = 19.
  Value grandchild =
      call("image_get_subimage#5", {sub.result, make_int(1), make_int(1), make_int(2), make_int(2)}).result;
  ASSERT_TRUE(grandchild.flag);
  // Only the grandchild is held, so the wrapped memory can stay alive only through the references
  // that the buffers hold.
  add_external_ref(heap, grandchild);
  collect_garbage(heap);  // the parent's and the sub-image's values die; their buffers stay
  EXPECT_EQ(memory.releases, 0);
  uint32_t* pixels = nullptr;
  ASSERT_TRUE(image_get_info(heap, grandchild, nullptr, nullptr, nullptr, &pixels, nullptr));
  EXPECT_EQ(pixels, memory.pixels + 3 + 2 * 8);
  EXPECT_EQ(element_int(heap, data_of(grandchild), 0), static_cast<int32_t>(0xFF0000FFu));
  remove_external_ref(heap, grandchild);
  // Dropping the grandchild ends the last use of the buffers above it, so one collection must
  // carry the release all the way to the wrapped memory.
  collect_garbage(heap);
  EXPECT_EQ(memory.releases, 1);
}

TEST_F(ImageTest, ALongChainOfSubImagesIsReleasedOnce) {
  Wrapped memory{};
  Value current = image_wrap_pixels(heap, 8, 8, 8, memory.pixels, count_release, &memory);
  ASSERT_TRUE(current.flag);
  add_external_ref(heap, current);
  // Each round cuts a full-size sub-image from the previous one. A release that called itself once
  // per ancestor could need 20000 nested calls here and exhaust the stack.
  for (int32_t i = 0; i < 20000; i++) {
    Value next = call("image_get_subimage#5", {current, make_int(0), make_int(0), make_int(8), make_int(8)}).result;
    ASSERT_TRUE(next.flag);
    // The new image is held before the old one is let go, so the newest end of the chain has a
    // reference whenever a collection runs.
    add_external_ref(heap, next);
    remove_external_ref(heap, current);
    current = next;
    if (i % 1000 == 0) collect_garbage(heap);
  }
  collect_garbage(heap);
  EXPECT_EQ(memory.releases, 0);
  remove_external_ref(heap, current);
  collect_garbage(heap);
  EXPECT_EQ(memory.releases, 1);
}

TEST_F(ImageTest, ImagesClonedIntoAnotherHeapShareThePixelsUntilTheLastHeapDropsThem) {
  Wrapped memory{};
  Value original = image_wrap_pixels(heap, 4, 4, 4, memory.pixels, count_release, &memory);
  ASSERT_TRUE(original.flag);
  Value sub = call("image_get_subimage#5", {original, make_int(1), make_int(1), make_int(2), make_int(2)}).result;
  ASSERT_TRUE(sub.flag);
  Heap* other = create_heap();
  ASSERT_TRUE(register_image_natives(other));
  // Both images travel in one list, so a single external reference to the copied list keeps the
  // two alive in the other heap.
  Value copy = clone_value(heap, other, make_list(heap, {original, sub}), true);
  ASSERT_TRUE(copy.flag);
  add_external_ref(other, copy);
  Value other_original, other_sub;
  ASSERT_EQ(get_array_element(other, copy, 0, &other_original), 0);
  ASSERT_EQ(get_array_element(other, copy, 1, &other_sub), 0);
  // The clone points at the very same buffer record; only the array around it is new.
  EXPECT_EQ(get_image_buffer(other, other_original), get_image_buffer(heap, original));

  // A write in one heap shows in the other, through both images.
  Value other_data;
  ASSERT_EQ(get_array_element(other, other_original, IMAGE_DATA, &other_data), 0);
  // Index 1 * 4 + 1 = 5 is pixel (1, 1) of the original, where the sub-image begins, so it shows
  // up there as element 0.
  ASSERT_EQ(set_array_element(other, other_data, 1 * 4 + 1, make_int(0x7F7F7F7F)), 0);
  EXPECT_EQ(element_int(heap, data_of(sub), 0), 0x7F7F7F7F);
  // The fixture's call() works on its own heap, so the native is called directly with the other
  // heap.
  NativeCall clone_there = call_native(other, "image_clone#1", {other_sub});
  ASSERT_EQ(clone_there.error.payload, 0u) << error_text(other, clone_there.error);

  destroy_heap(heap);
  // The fixture's destructor destroys whatever heap points to, so a live heap must replace the one
  // just destroyed.
  heap = create_heap();
  EXPECT_EQ(memory.releases, 0);
  remove_external_ref(other, copy);
  collect_garbage(other);
  EXPECT_EQ(memory.releases, 1);
  destroy_heap(other);
  // The collection above already released the memory; destroying the heap must not do it a second
  // time.
  EXPECT_EQ(memory.releases, 1);
}

// Heaps on their own threads drop copies and sub-images of one image at the same time: the counts
// change atomically and the memory is released once, by whichever thread drops it last.
std::atomic<int32_t> threaded_releases{0};
// The images that use this pass null as release data, so the count is kept in the global. It is
// atomic because the last drop can happen on any of the threads.
void count_threaded_release(void*) { threaded_releases++; }

// Takes over the heap: it runs on one thread, is the heap's only user there, and destroys it at
// the end, so the caller must not touch the heap afterwards.
void use_and_drop(Heap* heap, Value copy) {
  for (int32_t i = 0; i < 200; i++) {
    // x goes from 0 to 3, so the right edge is at most 3 + 4 = 7 and always fits the 8 x 8 image.
    NativeCall sub =
        call_native(heap, "image_get_subimage#5", {copy, make_int(i % 4), make_int(0), make_int(4), make_int(4)});
    EXPECT_EQ(sub.error.payload, 0u);
    if (i % 16 == 0) collect_garbage(heap);  // the copy has an external reference; its sub-images die
  }
  // This drops the held copy along with the sub-images made since the last collection, and so may
  // be the call that releases the pixels.
  destroy_heap(heap);
}

TEST_F(ImageTest, HeapsOnSeveralThreadsReleaseASharedImageOnce) {
  static uint32_t pixels[8 * 8];
  threaded_releases = 0;
  Value original = image_wrap_pixels(heap, 8, 8, 8, pixels, count_threaded_release, nullptr);
  ASSERT_TRUE(original.flag);
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < 6; t++) {
    Heap* other = create_heap();
    ASSERT_TRUE(register_image_natives(other));
    // Cloning is done on the main thread before the new thread starts, so no heap is used by two
    // threads at once. Threads started earlier may already be changing the shared image's counts
    // meanwhile.
    Value copy = clone_value(heap, other, original, true);
    ASSERT_TRUE(copy.flag);
    // The reference must exist before the hand-over, because the thread collects in its first
    // round and would otherwise lose the copy.
    add_external_ref(other, copy);
    threads.emplace_back(use_and_drop, other, copy);
  }
  collect_garbage(heap);  // this heap drops its own value while the others work
  // The count is final only once every thread has destroyed its heap, so all are joined before it
  // is read.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(threaded_releases.load(), 1);
}

TEST_F(ImageTest, ParentBufferIsFreedOnlyWithItsLastSubImage) {
  Value parent = image(16, 16);
  NativeCall sub = call("image_get_subimage#5", {parent, make_int(4), make_int(4), make_int(8), make_int(8)});
  ASSERT_EQ(sub.error.payload, 0u);
  add_external_ref(heap, sub.result);
  collect_garbage(heap);
  // The parent's pixels (owned by its record) are still there to read and write; ASan would see a
  // use after free.
  Value data = data_of(sub.result);
  // Index 7 * 16 + 7 = 119 is the last one in the sub-image's data, whose length is 7 * 16 + 8 =
  // 120, so this reaches the far corner of the parent's memory that is still needed.
  ASSERT_EQ(set_array_element(heap, data, 7 * 16 + 7, make_int(5)), 0);
  EXPECT_EQ(element_int(heap, data, 7 * 16 + 7), 5);
  // The parent's own value was collected and gave up its reference; the one left is the
  // sub-image's.
  EXPECT_EQ(get_image_buffer(heap, sub.result)->parent->reference_count.load(), 1);
  remove_external_ref(heap, sub.result);
}

// ---- Host operations ------------------------------------------------------------------------------

TEST_F(ImageTest, WrapPixelsGivesAnImageOverTheCallersMemory) {
  Wrapped memory{};
  Value wrapped = image_wrap_pixels(heap, 6, 3, 8, memory.pixels, count_release, &memory);
  ASSERT_TRUE(wrapped.flag);
  EXPECT_EQ(element_int(heap, wrapped, IMAGE_STRIDE), 8);
  EXPECT_EQ(get_array_length(heap, data_of(wrapped)), 6 + 8 * 2);
  int32_t width = 0, height = 0, stride = 0;
  uint32_t* pixels = nullptr;
  void* release_data = nullptr;
  ASSERT_TRUE(image_get_info(heap, wrapped, &width, &height, &stride, &pixels, &release_data));
  EXPECT_EQ(width, 6);
  EXPECT_EQ(height, 3);
  EXPECT_EQ(stride, 8);
  EXPECT_EQ(pixels, memory.pixels);
  EXPECT_EQ(release_data, &memory);
  // Each output pointer may be null on its own, so a caller can ask for just the height.
  EXPECT_TRUE(image_get_info(heap, wrapped, nullptr, &height, nullptr, nullptr, nullptr));
  ImageBuffer* buffer = get_image_buffer(heap, wrapped);
  // Neither owned nor a sub-image: the buffer gives such memory back through the release callback
  // instead of freeing it.
  EXPECT_FALSE(buffer->owns_pixels);
  EXPECT_EQ(buffer->parent, nullptr);
  // With a stride of 8, index 9 is pixel (1, 1). The write lands directly in the caller's array,
  // as there is no copy.
  ASSERT_EQ(set_array_element(heap, data_of(wrapped), 9, make_int(42)), 0);
  EXPECT_EQ(memory.pixels[9], 42u);
  collect_garbage(heap);
  EXPECT_EQ(memory.releases, 1);
}

TEST_F(ImageTest, WrapPixelsReleasesExactlyOnceWhenItFails) {
  struct Case {
    int32_t width, height, stride;
    bool null_pixels;
  } cases[] = {
      {0, 4, 4, false},         {4, 0, 4, false}, {-1, 4, 4, false}, {4, -1, 4, false},
      {40000, 1, 40000, false}, {4, 4, 3, false}, {4, 4, 4, true},   {1, 32768, 0x7FFFFFFF, false},
  };
  // The rows cover bad dimensions, a stride smaller than the width, null pixels, and a stride so
  // large that 32767 rows of it do not fit in a 32-bit length.
  for (const Case& c : cases) {
    Wrapped memory{};
    Value v = image_wrap_pixels(heap, c.width, c.height, c.stride, c.null_pixels ? nullptr : memory.pixels,
                                count_release, &memory);
    EXPECT_EQ(v.payload, 0u);
    EXPECT_EQ(v.flag, 0u);
    // The memory is handed over even when wrapping fails: the callback has run by the time the
    // call returns, so a caller that also released it would do so twice.
    EXPECT_EQ(memory.releases, 1) << c.width << " x " << c.height << " stride " << c.stride;
  }
}

TEST_F(ImageTest, WrapPixelsReleasesExactlyOnceUnderEveryAllocationFailure) {
  // Each round moves the failure one allocation further along, so every step of wrapping gets its
  // turn to fail.
  for (int64_t failing = 0; failing < 40; failing++) {
    Wrapped memory{};
    // A heap of its own lets the round destroy it and check the final count, which has to be
    // exactly 1 whether wrapping worked or not.
    Heap* h = create_heap();
    ASSERT_TRUE(register_image_natives(h));
    fail_allocation_after(failing);
    Value v = image_wrap_pixels(h, 8, 8, 8, memory.pixels, count_release, &memory);
    fail_allocation_after(-1);
    EXPECT_LE(memory.releases, v.flag ? 0 : 1) << failing;  // a failure may leave it to the collector
    destroy_heap(h);
    EXPECT_EQ(memory.releases, 1) << failing;
  }
}

TEST_F(ImageTest, NativesReportOutOfMemoryUnderEveryAllocationFailure) {
  Value source = image(4, 4);
  // The source is used in every round, and each call is followed by a collection that would free
  // it without this reference.
  add_external_ref(heap, source);
  for (int64_t failing = 0; failing < 40; failing++) {
    const std::vector<std::pair<std::string, std::vector<Value>>> calls = {
        {"image_create#2", {make_int(3), make_int(3)}},
        {"image_clone#1", {source}},
        {"image_get_subimage#5", {source, make_int(1), make_int(1), make_int(2), make_int(2)}},
    };
    for (const auto& [name, params] : calls) {
      fail_allocation_after(failing);
      NativeCall r = call(name, params);
      fail_allocation_after(-1);
      if (r.error.payload != 0) {
        std::string text = message(r.error);
        // An error may come back without any text, so an empty message is accepted beside the
        // usual one.
        EXPECT_TRUE(text == "out of memory" || text.empty()) << name << " " << failing << ": " << text;
        EXPECT_EQ(r.result.payload, 0u);
      } else {
        // When the failure point lies beyond the call's last allocation the call succeeds, and the
        // image must then be complete with its four elements.
        EXPECT_EQ(get_array_length(heap, r.result), 4) << name << " " << failing;
      }
      collect_garbage(heap);
    }
  }
  // A failed sub-image call must give back any reference it took on the source; one leak in any
  // round would leave this above 1.
  EXPECT_EQ(get_image_buffer(heap, source)->reference_count.load(), 1);
  remove_external_ref(heap, source);
}

TEST_F(ImageTest, SizesBeyondWhatASharedArrayHoldsAreOutOfMemoryBeforeAllocating) {
  // 32768 x 32768 passes the dimension checks; its 2^32 bytes are more than one data array holds.
  NativeCall r = call("image_create#2", {make_int(32768), make_int(32768)});
  EXPECT_EQ(message(r.error), "out of memory");
  // The allocator refuses such sizes by itself with null, and the next line shows that it gives
  // null for an empty image too, not a zero-length block.
  EXPECT_EQ(allocate_image_pixels(32768, 32768, true), nullptr);
  EXPECT_EQ(allocate_image_pixels(0, 1, true), nullptr);
}

TEST_F(ImageTest, OwnedImagesTakeTheirPixelsOnEveryPath) {
  Value error = make_int(0);
  Value made = make_owned_image(heap, &error, allocate_image_pixels(3, 2, true), 3, 2);
  ASSERT_TRUE(made.flag);
  EXPECT_EQ(error.payload, 0u);
  EXPECT_TRUE(get_image_buffer(heap, made)->owns_pixels);
  // A failed dimension check frees the pixels (ASan's leak check sees it otherwise).
  uint32_t* pixels = static_cast<uint32_t*>(malloc(16));
  // The call takes over the pixels even though it fails, so they must not be freed here; they come
  // from malloc so that they can be freed like the allocator's own.
  Value bad = make_owned_image(heap, &error, pixels, 0, 4);
  EXPECT_EQ(bad.payload, 0u);
  EXPECT_EQ(message(error), "zero image dimensions");
}

}  // namespace
}  // namespace zel

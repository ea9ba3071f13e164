// The host's script heaps: make_script_heap, and through it the worker heap factory, register the
// image natives after the built-ins and "file_read#1", in the image library's order.
#include <gtest/gtest.h>

#include <cstdlib>

#include "host/host.h"
#include "runtime/heap/heap.h"

namespace zel {
namespace {

void expect_image_natives_in_order(Heap* heap) {
  NativeFunction* file_read = find_native(heap, "file_read#1");
  ASSERT_NE(file_read, nullptr);
  int32_t previous = file_read->index;
  for (const char* name : {"image_create#2", "image_clone#1", "image_get_subimage#5", "painter_clear_rect#6",
                           "painter_fill_rect#6", "painter_fill_rect#7", "painter_fill_shape#3", "painter_fill_shape#4",
                           "shape_hit_test#3", "shape_offset_subdivide#3", "shape_reverse#3", "image_to_png#1",
                           "image_load#1", "image_blur_box#4", "image_remap_color_ramps#2"}) {
    NativeFunction* native = find_native(heap, name);
    ASSERT_NE(native, nullptr) << name;
    EXPECT_GT(native->index, previous) << name;
    previous = native->index;
  }
}

TEST(ScriptHeap, RegistersTheImageNatives) {
  Heap* heap = make_script_heap();
  ASSERT_NE(heap, nullptr);
  expect_image_natives_in_order(heap);
  destroy_heap(heap);
}

TEST(ScriptHeap, WorkerHeapsHaveTheImageNativesEvenWhenTheirScriptIsMissing) {
  Heap* heap = nullptr;
  char* error = nullptr;
  EXPECT_EQ(worker_heap_factory(&heap, "no_such_script_here", &error, nullptr), nullptr);
  ASSERT_NE(heap, nullptr);  // stored before loading, so the caller owns it
  expect_image_natives_in_order(heap);
  free(error);
  destroy_heap(heap);
}

}  // namespace
}  // namespace zel

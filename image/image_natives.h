// The image library's natives as its registration table sees them: each family's file defines its
// callbacks, and natives.cpp registers them in the one fixed order.
#pragma once

#include "runtime/heap/heap.h"

namespace zel {

// images.cpp
Value native_image_create(Heap* heap, Value* error, int32_t count, const Value* params, uintptr_t user_data);
Value native_image_clone(Heap* heap, Value* error, int32_t count, const Value* params, uintptr_t user_data);
Value native_image_get_subimage(Heap* heap, Value* error, int32_t count, const Value* params, uintptr_t user_data);

// png_natives.cpp
Value native_image_to_png(Heap* heap, Value* error, int32_t count, const Value* params, uintptr_t user_data);
Value native_image_load(Heap* heap, Value* error, int32_t count, const Value* params, uintptr_t user_data);

// filter_natives.cpp
Value native_image_blur_box(Heap* heap, Value* error, int32_t count, const Value* params, uintptr_t user_data);
Value native_image_remap_color_ramps(Heap* heap, Value* error, int32_t count, const Value* params, uintptr_t user_data);

// painter.cpp: the rectangle natives tell clear (user data 0), color fill (1) and shader fill (2)
// apart, the shape natives their color and shader forms by the number of arguments.
Value native_painter_rect(Heap* heap, Value* error, int32_t count, const Value* params, uintptr_t user_data);
Value native_painter_fill_shape(Heap* heap, Value* error, int32_t count, const Value* params, uintptr_t user_data);

// shapes.cpp
Value native_shape_hit_test(Heap* heap, Value* error, int32_t count, const Value* params, uintptr_t user_data);
Value native_shape_offset_subdivide(Heap* heap, Value* error, int32_t count, const Value* params, uintptr_t user_data);
Value native_shape_reverse(Heap* heap, Value* error, int32_t count, const Value* params, uintptr_t user_data);

}  // namespace zel

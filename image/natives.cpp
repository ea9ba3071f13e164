// Registration of the image library's natives, in the one fixed order that every heap shares (the
// order fixes their code positions). Each family adds its entries at its place in the table.
#include "image/image.h"
#include "image/image_natives.h"
#include "runtime/heap/native.h"

namespace zel {

static const NativeEntry IMAGE_NATIVES[] = {
    {"image_create#2", native_image_create, 0},
    {"image_clone#1", native_image_clone, 0},
    {"image_get_subimage#5", native_image_get_subimage, 0},
    {"painter_clear_rect#6", native_painter_rect, 0},
    {"painter_fill_rect#6", native_painter_rect, 1},
    {"painter_fill_rect#7", native_painter_rect, 2},
    {"painter_fill_shape#3", native_painter_fill_shape, 0},
    {"painter_fill_shape#4", native_painter_fill_shape, 0},
    {"shape_hit_test#3", native_shape_hit_test, 0},
    {"shape_offset_subdivide#3", native_shape_offset_subdivide, 0},
    {"shape_reverse#3", native_shape_reverse, 0},
    {"image_to_png#1", native_image_to_png, 0},
    {"image_load#1", native_image_load, 0},
    // Filters.
    {"image_blur_box#4", native_image_blur_box, 0},
    {"image_remap_color_ramps#2", native_image_remap_color_ramps, 0},
};

bool register_image_natives(Heap* heap) {
  image_data_tag();
  return register_natives(heap, IMAGE_NATIVES);
}

}  // namespace zel

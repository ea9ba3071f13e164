// Images: the ImageBuffer record and its release, image values (a 4-element array whose element 0 is
// a tagged shared array over the pixels), the natives that create, clone and crop images, and the
// host operations the GUI uses. Written against the runtime's public host API only.
#include <cstdlib>
#include <cstring>
#include <new>

#include "image/image.h"
#include "image/image_natives.h"
#include "runtime/heap/native.h"

namespace zel {

// The image data tag: one process-wide shared array type tag, taken on first registration.
static int32_t image_tag;

int32_t image_data_tag() { return allocate_type_ids(&image_tag, 1); }

// ---- Sizes ----------------------------------------------------------------------------------------
// Every size and offset is computed in 64 bits: 32768 x 32768 pixels are 2^32 bytes.

const char* image_dimension_error(int32_t width, int32_t height) {
  if (width < 0 || height < 0) return "negative image dimensions";
  if (width == 0 || height == 0) return "zero image dimensions";
  if (width > MAX_IMAGE_DIMENSION || height > MAX_IMAGE_DIMENSION) return "image dimensions are too big";
  return nullptr;
}

// Elements of the image data array: the first row's width plus stride for each further row.
static int64_t data_length(int32_t width, int32_t height, int32_t stride) {
  return int64_t{width} + int64_t{stride} * (int64_t{height} - 1);
}

// A shared array of 4-byte elements holds at most 0x7FFFFFFF bytes.
static bool data_length_fits(int64_t length) { return length * 4 <= 0x7FFFFFFF; }

uint32_t* allocate_image_pixels(int32_t width, int32_t height, bool zeroed) {
  if (image_dimension_error(width, height)) return nullptr;
  uint64_t count = uint64_t(width) * uint64_t(height);
  if (!data_length_fits(static_cast<int64_t>(count))) return nullptr;
  void* pixels = zeroed ? calloc(count, 4) : malloc(count * 4);
  return static_cast<uint32_t*>(pixels);
}

// ---- ImageBuffer ----------------------------------------------------------------------------------

static ImageBuffer* new_image_buffer() {
  void* block = calloc(1, sizeof(ImageBuffer));
  if (!block) return nullptr;
  ImageBuffer* buffer = new (block) ImageBuffer{};
  buffer->reference_count.store(1, std::memory_order_relaxed);
  return buffer;
}

// Drops one reference; the record that reaches 0 frees its own pixels, runs its release callback,
// dies and drops its reference to its parent in turn. A loop rather than recursion, so that a long
// chain of sub-images of sub-images cannot exhaust the stack. Safe on any thread.
static void release_image_buffer(ImageBuffer* buffer) {
  while (buffer && buffer->reference_count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    ImageBuffer* parent = buffer->parent;
    if (buffer->owns_pixels) free(buffer->pixels);
    if (buffer->release) buffer->release(buffer->release_data);
    buffer->~ImageBuffer();
    free(buffer);
    buffer = parent;
  }
}

// The image data array's release callback, run when the last heap frees the array.
static void release_image_data(void*, void* release_data) {
  release_image_buffer(static_cast<ImageBuffer*>(release_data));
}

// ---- Image values ---------------------------------------------------------------------------------

// What an image value is made from; a parent, if any, gains a reference once the record exists.
struct ImageParts {
  uint32_t* pixels;
  int32_t width;
  int32_t height;
  int32_t stride;
  bool owns_pixels;
  ImageBuffer* parent;
  ImageRelease release;
  void* release_data;
};

// Gives up what the parts own when no record was made for it.
static void drop_parts(const ImageParts& parts) {
  if (parts.owns_pixels) free(parts.pixels);
  if (parts.release) parts.release(parts.release_data);
}

// The 4-element array of data array, width, height and stride; integer 0 without memory.
static Value image_array(Heap* heap, Value data, const ImageParts& parts) {
  Value image = create_array(heap, 4);
  if (!image.flag) return make_int(0);
  const Value elements[4] = {data, make_int(parts.width), make_int(parts.height), make_int(parts.stride)};
  if (set_array_elements(heap, image, 0, 4, elements) != 0) return make_int(0);
  return image;
}

// Makes an image value from `parts`, which it takes over on every path. On failure *message is the
// reason and the integer 0 is returned; whatever the image would have owned is released once.
static Value make_image(Heap* heap, const ImageParts& parts, const char** message) {
  *message = image_dimension_error(parts.width, parts.height);
  if (*message) {
    drop_parts(parts);
    return make_int(0);
  }
  int64_t length = data_length(parts.width, parts.height, parts.stride);
  ImageBuffer* buffer = data_length_fits(length) ? new_image_buffer() : nullptr;
  *message = "out of memory";
  if (!buffer) {
    drop_parts(parts);
    return make_int(0);
  }
  buffer->parent = parts.parent;
  buffer->pixels = parts.pixels;
  buffer->width = parts.width;
  buffer->height = parts.height;
  buffer->stride = parts.stride;
  buffer->owns_pixels = parts.owns_pixels;
  buffer->release = parts.release;
  buffer->release_data = parts.release_data;
  if (parts.parent) parts.parent->reference_count.fetch_add(1, std::memory_order_relaxed);
  // From here the record owns everything: a failed wrap runs release_image_data at once, and a data
  // array left without its image array is released when the collector frees it.
  Value data = wrap_shared_memory(heap, image_data_tag(), parts.pixels, static_cast<int32_t>(length), 4,
                                  release_image_data, buffer);
  if (!data.flag) return make_int(0);
  Value image = image_array(heap, data, parts);
  if (image.flag) *message = nullptr;
  return image;
}

static Value make_image_or_raise(Heap* heap, Value* error, const ImageParts& parts) {
  const char* message = nullptr;
  Value image = make_image(heap, parts, &message);
  if (message) return raise_message(heap, error, message);
  return image;
}

Value make_owned_image(Heap* heap, Value* error, uint32_t* pixels, int32_t width, int32_t height) {
  ImageParts parts{pixels, width, height, width, true, nullptr, nullptr, nullptr};
  return make_image_or_raise(heap, error, parts);
}

// The buffer behind an image data array, or null.
static ImageBuffer* buffer_of_data(Heap* heap, Value data) {
  SharedArrayInfo info;
  if (!get_shared_array_info(heap, data, image_data_tag(), &info)) return nullptr;
  return static_cast<ImageBuffer*>(info.release_data);
}

ImageBuffer* get_image_buffer(Heap* heap, Value image) {
  Value data;
  if (get_array_element(heap, image, IMAGE_DATA, &data) != 0) return nullptr;
  return buffer_of_data(heap, data);
}

ImageBuffer* read_image_argument(Heap* heap, Value* error, Value image) {
  Value data;
  if (int32_t rc = get_array_element(heap, image, IMAGE_DATA, &data)) {
    raise_code(heap, error, rc);
    return nullptr;
  }
  ImageBuffer* buffer = buffer_of_data(heap, data);
  if (!buffer) raise_message(heap, error, "invalid image handle");
  return buffer;
}

// ---- Natives --------------------------------------------------------------------------------------
// Integer arguments are read from their payloads.

// "image_create#2" (width, height): a transparent image with its own pixels.
Value native_image_create(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  int32_t width = value_as_int(params[0]), height = value_as_int(params[1]);
  if (const char* message = image_dimension_error(width, height)) return raise_message(heap, error, message);
  uint32_t* pixels = allocate_image_pixels(width, height, true);
  if (!pixels) return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  return make_owned_image(heap, error, pixels, width, height);
}

// "image_clone#1" (image): a copy of the visible rectangle with stride = width.
Value native_image_clone(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  ImageBuffer* source = read_image_argument(heap, error, params[0]);
  if (!source) return make_int(0);
  uint32_t* pixels = allocate_image_pixels(source->width, source->height, false);
  if (!pixels) return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  size_t row_bytes = size_t(source->width) * 4;
  for (int32_t y = 0; y < source->height; y++)
    memcpy(pixels + size_t(y) * size_t(source->width), source->pixels + size_t(y) * size_t(source->stride), row_bytes);
  return make_owned_image(heap, error, pixels, source->width, source->height);
}

// The sub-image rectangle lies inside the source (it may still be empty or inverted).
static bool inside_source(const ImageBuffer* source, int32_t x, int32_t y, int32_t width, int32_t height) {
  return x >= 0 && y >= 0 && width <= source->width && height <= source->height &&
         int64_t{x} + width <= source->width && int64_t{y} + height <= source->height;
}

// "image_get_subimage#5" (image, x, y, width, height): an image sharing the rectangle's pixels.
Value native_image_get_subimage(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  ImageBuffer* source = read_image_argument(heap, error, params[0]);
  if (!source) return make_int(0);
  int32_t x = value_as_int(params[1]), y = value_as_int(params[2]);
  int32_t width = value_as_int(params[3]), height = value_as_int(params[4]);
  if (!inside_source(source, x, y, width, height)) return raise_message(heap, error, "invalid size");
  uint32_t* pixels = source->pixels + (size_t(x) + size_t(y) * size_t(source->stride));
  ImageParts parts{pixels, width, height, source->stride, false, source, nullptr, nullptr};
  return make_image_or_raise(heap, error, parts);
}

// ---- Host operations ------------------------------------------------------------------------------

Value image_wrap_pixels(Heap* heap, int32_t width, int32_t height, int32_t stride, uint32_t* pixels,
                        ImageRelease release, void* release_data) {
  if (!pixels || stride < width) {
    if (release) release(release_data);
    return make_int(0);
  }
  ImageParts parts{pixels, width, height, stride, false, nullptr, release, release_data};
  const char* message = nullptr;
  return make_image(heap, parts, &message);
}

bool image_get_info(Heap* heap, Value image, int32_t* width, int32_t* height, int32_t* stride, uint32_t** pixels,
                    void** release_data) {
  ImageBuffer* buffer = get_image_buffer(heap, image);
  if (!buffer) return false;
  if (width) *width = buffer->width;
  if (height) *height = buffer->height;
  if (stride) *stride = buffer->stride;
  if (pixels) *pixels = buffer->pixels;
  if (release_data) *release_data = buffer->release_data;
  return true;
}

}  // namespace zel

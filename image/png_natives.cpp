// The PNG natives: "image_load#1" decodes the bytes of a PNG file into a new image, and
// "image_to_png#1" encodes an image into a shared byte array that owns the file's memory.
#include <cstdlib>

#include "image/image.h"
#include "image/image_natives.h"
#include "image/png.h"
#include "runtime/heap/native.h"

namespace zel {

namespace {

constexpr const char* CANNOT_READ_IMAGE = "cannot read image";

void release_file(void* elements, void*) { free(elements); }

}  // namespace

Value native_image_load(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  int32_t length = get_array_length(heap, params[0]);
  if (length < 0) return raise_code(heap, error, length);
  uint8_t* bytes = static_cast<uint8_t*>(malloc(length > 0 ? static_cast<size_t>(length) : 1));
  if (!bytes) return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  if (int32_t rc = get_array_bytes(heap, params[0], 0, length, bytes)) {
    free(bytes);
    return raise_code(heap, error, rc);
  }
  DecodedPng png{};
  PngDecodeResult result = png_decode(bytes, static_cast<size_t>(length), &png);
  free(bytes);
  if (result == PNG_TOO_BIG) return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  if (result != PNG_DECODED) return raise_message(heap, error, CANNOT_READ_IMAGE);
  return make_owned_image(heap, error, png.pixels, png.width, png.height);
}

Value native_image_to_png(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  ImageBuffer* image = read_image_argument(heap, error, params[0]);
  if (!image) return make_int(0);
  size_t size = 0;
  uint8_t* file = png_encode(image->pixels, image->width, image->height, image->stride, &size);
  if (!file) return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  // The array owns the file from here: a failed wrap frees it at once.
  Value array = wrap_shared_memory(heap, SCRIPT_SHARED_TAG, file, static_cast<int32_t>(size), 1, release_file, nullptr);
  if (!array.flag) return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  return array;
}

}  // namespace zel

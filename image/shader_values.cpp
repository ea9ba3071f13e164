// Reading a script's shader program and data values for the compiler: the program's elements as
// bytes, and the data values as payloads, images and texture transforms through the heap's API.
#include <cstdlib>

#include "image/image.h"
#include "image/shader.h"

namespace zel {

struct DataValues {
  Heap* heap;
  Value array;
};

static Value data_value(void* context, int32_t index) {
  const DataValues* d = static_cast<const DataValues*>(context);
  Value v = make_int(0);
  get_array_element(d->heap, d->array, index, &v);  // index < the length, checked by the compiler
  return v;
}

static uint32_t data_payload(void* context, int32_t index) { return data_value(context, index).payload; }

static bool data_image(void* context, int32_t index, ShaderTexture* texture) {
  const ImageBuffer* buffer = get_image_buffer(static_cast<DataValues*>(context)->heap, data_value(context, index));
  if (!buffer) return false;
  *texture = {buffer->pixels, buffer->width, buffer->height, buffer->stride};
  return true;
}

static bool data_transform(void* context, int32_t index, float transform[6]) {
  Heap* heap = static_cast<DataValues*>(context)->heap;
  const Value array = data_value(context, index);
  const int32_t length = get_array_length(heap, array);
  if (length < 6) return false;  // also not an array (a negative code)
  for (int32_t i = 0; i < 6; i++) {
    Value element;
    if (get_array_element(heap, array, i, &element) != 0 || !is_float(element)) return false;
    transform[i] = value_as_float(element);
  }
  return true;
}

// The program's elements as bytes in memory the caller frees; INVALID for an element that is not an
// integer 0..255 or a value that is not an array.
static ShaderStatus read_program(Heap* heap, Value program, uint8_t** bytes, int32_t* length) {
  *bytes = nullptr;
  *length = get_array_length(heap, program);
  if (*length < 0) return ShaderStatus::INVALID;
  Value* values = static_cast<Value*>(malloc(sizeof(Value) * (*length > 0 ? *length : 1)));
  *bytes = static_cast<uint8_t*>(malloc(*length > 0 ? *length : 1));
  ShaderStatus status = ShaderStatus::OK;
  if (!values || !*bytes)
    status = ShaderStatus::OUT_OF_MEMORY;
  else if (get_array_elements(heap, program, 0, *length, values) != 0)
    status = ShaderStatus::INVALID;
  for (int32_t i = 0; status == ShaderStatus::OK && i < *length; i++) {
    if (!is_int(values[i]) || values[i].payload > 255)
      status = ShaderStatus::INVALID;
    else
      (*bytes)[i] = static_cast<uint8_t>(values[i].payload);
  }
  free(values);
  return status;
}

ShaderStatus compile_shader_values(Heap* heap, Value program, Value data, const float painter[6], bool subpixel,
                                   CompiledShader* shader) {
  *shader = {};
  const int32_t count = get_array_length(heap, data);
  if (count < 0) return ShaderStatus::INVALID;
  uint8_t* bytes;
  int32_t length;
  ShaderStatus status = read_program(heap, program, &bytes, &length);
  if (status == ShaderStatus::OK) {
    DataValues values = {heap, data};
    const ShaderDataSource source = {count, &values, data_payload, data_image, data_transform};
    status = compile_shader(bytes, length, source, painter, subpixel, shader);
  }
  free(bytes);
  return status;
}

}  // namespace zel

// Serialization natives: values to byte arrays and back, over a whole array, from a moving offset kept
// in an array, or over a given range. The byte form itself lives in runtime/heap/serialize.cpp.
#include "runtime/natives/natives_internal.h"

namespace zel {

// "serialize#1" (value): a new 1-byte array holding the serialized value.
Value native_serialize(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  Value target = create_array(heap, 0);
  if (!target.flag) return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  if (int32_t rc = serialize_value(heap, target, params[0])) return raise_code(heap, error, rc);
  return target;
}

// "serialize#2" (target, value): appends to the target and returns it; a target of payload 0 makes a
// new array.
Value native_serialize_into(Heap* heap, Value* error, int32_t count, const Value* params, uintptr_t data) {
  if (params[0].payload == 0) return native_serialize(heap, error, count, params + 1, data);
  if (int32_t rc = serialize_value(heap, params[0], params[1])) return raise_code(heap, error, rc);
  return params[0];
}

// The data of every unserialize native: a live array of 1-byte elements.
static int32_t check_data(Heap* heap, Value data) {
  ObjectSlot* s = array_slot(heap, data);
  if (!s) return ERROR_INVALID_ARRAY_ACCESS;
  return s->code == WIDTH_CODE_1 ? 0 : ERROR_INVALID_BYTE_ARRAY;
}

// "unserialize#1" (data): the value that fills the whole data array.
Value native_unserialize(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  Value out;
  if (int32_t rc = unserialize_value(heap, params[0], 0, -1, &out, nullptr)) return raise_code(heap, error, rc);
  return out;
}

// "unserialize#2" (data, off_ref): reads from the offset in element 0 of off_ref and stores the offset
// past the value back there.
Value native_unserialize_from(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  if (int32_t rc = check_data(heap, params[0])) return raise_code(heap, error, rc);
  ObjectSlot* off_ref = array_slot(heap, params[1]);
  if (!off_ref) return raise_message(heap, error, "off_ref must be an array");
  if (off_ref->length < 1 || load_element(off_ref, 0).flag)
    return raise_message(heap, error, "off_ref must have at least one integer element");
  int32_t offset = static_cast<int32_t>(load_payload(off_ref, 0)), end = 0;
  Value out;
  if (int32_t rc = unserialize_value(heap, params[0], offset, -1, &out, &end)) return raise_code(heap, error, rc);
  if (int32_t rc = set_array_element(heap, params[1], 0, make_int(end))) return raise_code(heap, error, rc);
  return out;
}

// "unserialize#3" (data, off, len): the value that fills the range exactly; a negative length reads up
// to the end of the data and allows bytes after the value.
Value native_unserialize_range(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  if (int32_t rc = check_data(heap, params[0])) return raise_code(heap, error, rc);
  if (!is_int(params[1])) return raise_message(heap, error, "off must be an integer");
  if (!is_int(params[2])) return raise_message(heap, error, "len must be an integer");
  int32_t length = value_as_int(params[2]), end = 0;
  Value out;
  int32_t rc = unserialize_value(heap, params[0], value_as_int(params[1]), length, &out, length < 0 ? &end : nullptr);
  return rc ? raise_code(heap, error, rc) : out;
}

}  // namespace zel

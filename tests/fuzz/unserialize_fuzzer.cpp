// Fuzz target for reading serialized values: any bytes go through unserialize_value in a fresh heap.
// Whatever reads must write again, and the written form must be a fixed point of reading and writing;
// everything else must fail with a read error. The heap is destroyed after each input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/heap/heap_internal.h"

namespace {

std::vector<uint8_t> bytes_of(zel::Heap* heap, zel::Value array) {
  std::vector<uint8_t> out(static_cast<size_t>(zel::get_array_length(heap, array)));
  if (zel::get_array_bytes(heap, array, 0, static_cast<int32_t>(out.size()), out.data()) != 0) abort();
  return out;
}

bool is_read_error(int32_t rc) {
  return rc == zel::ERROR_BAD_FORMAT || rc == zel::ERROR_OUT_OF_BOUNDS || rc == zel::ERROR_OUT_OF_MEMORY ||
         rc == zel::ERROR_RECURSION_LIMIT;
}

// Serializes `value`, which must succeed, and returns the bytes.
std::vector<uint8_t> written(zel::Heap* heap, zel::Value value) {
  zel::Value target = zel::create_array(heap, 0);
  if (!target.flag || zel::serialize_value(heap, target, value) != 0) abort();
  return bytes_of(heap, target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  zel::Heap* heap = zel::create_heap();
  if (!heap) return 0;
  zel::Value input = zel::create_array_from_bytes(heap, data, static_cast<int32_t>(size));
  zel::Value value;
  int32_t rc = zel::unserialize_value(heap, input, 0, -1, &value, nullptr);
  if (rc != 0 && !is_read_error(rc)) abort();
  if (rc == 0) {
    std::vector<uint8_t> once = written(heap, value);
    zel::Value again_input = zel::create_array_from_bytes(heap, once.data(), static_cast<int32_t>(once.size()));
    zel::Value again;
    int32_t again_rc = zel::unserialize_value(heap, again_input, 0, -1, &again, nullptr);
    // The written form can be shorter than the input, and so allow less work for hashing keys.
    if (again_rc == 0) {
      if (written(heap, again) != once) abort();
    } else if (again_rc != zel::ERROR_RECURSION_LIMIT) {
      abort();
    }
  }
  zel::destroy_heap(heap);
  return 0;
}

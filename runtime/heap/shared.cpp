// Shared arrays (element memory that several heaps may refer to, counted atomically), the per-heap
// table that maps one piece of memory to one object, native handles and process-wide type ids.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/heap/heap_internal.h"

namespace zel {

// The shared array table's key for a piece of memory: "%p,%d,%d,%p".
struct SharedKey {
  // Room for the longest key: with 64-bit pointers printed as 0x and 16 digits, 18 + 11 + 11 + 18
  // characters, three commas and the NUL make 62.
  char text[80];
};

// The count is part of the key, so drop_shared_storage can rebuild it from the slot only while
// capacity is still what attach_shared stored.
static SharedKey shared_key(const void* elements, int32_t count, int32_t width, const void* release_data) {
  SharedKey key;
  snprintf(key.text, sizeof key.text, "%p,%d,%d,%p", elements, count, width, release_data);
  return key;
}

static void release_with_free(void* elements, void*) { free(elements); }

// Removes a key without a rebuild, so that freeing objects never needs memory.
static void forget_shared_key(Heap* heap, const char* key) {
  NameTable* t = &heap->shared_arrays;
  if (!t->slots) return;
  // Keys sit at even positions with their values one after, so probing moves by two and wraps with
  // the mask. With 16 slots and hash 5 it visits 10, 12, 14, 0. The mask needs a power of two, and
  // an empty key ends the search.
  uint32_t mask = t->slot_count - 1;
  for (uint32_t i = (2 * name_table_hash(key)) & mask; t->slots[i]; i = (i + 2) & mask) {
    if (strcmp(static_cast<const char*>(t->slots[i]), key) == 0) {
      if (t->slots[i + 1]) t->live--;
      // The key itself stays: clearing it would cut the probe chain for keys stored beyond it. A
      // null value marks it as forgotten, and testing the value first keeps live from being
      // lowered twice.
      t->slots[i + 1] = nullptr;
      return;
    }
  }
}

// Gives up this heap's reference. The cleared bitmap pointer makes a second call do nothing. The
// key and width must be worked out before the count drops, since release_data lives in the header,
// which may then be freed.
void drop_shared_storage(Heap* heap, ObjectSlot* s) {
  if (!s->bitmap) return;
  SharedHeader* header = shared_header(s);
  int32_t width = width_of_code(s->code);
  forget_shared_key(heap, shared_key(s->data, s->capacity, width, header->release_data).text);
  heap->size -= array_storage_bytes(s->capacity, width);
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order makes writes done by other threads before they dropped theirs visible to
  // the release function.
  if (header->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    if (header->release) header->release(s->data, header->release_data);
    header->~SharedHeader();
    free(header);
  }
  s->bitmap = nullptr;
  s->data = nullptr;
}

// Header and flag bitmap share one zeroed block, so no element starts out flagged as a reference.
// The count starts at 1, for the object about to be made. On null nothing was released, and the
// elements are still the caller's to deal with.
static SharedHeader* new_shared_header(int32_t count, int32_t tag, SharedRelease release, void* release_data) {
  // At least one bitmap word, so that the slot's bitmap pointer always points into the block.
  size_t bytes = sizeof(SharedHeader) + 4ull * (count > 0 ? bitmap_words(count) : 1);
  void* block = heap_calloc(1, bytes);
  if (!block) return nullptr;
  return new (block) SharedHeader{{1}, tag, release, release_data};
}

// Makes this heap's object for shared memory whose header already counts this reference.
// On failure the reference is dropped again (releasing the memory if it was the last one).
Value attach_shared(Heap* heap, SharedHeader* header, void* elements, int32_t count, int32_t width) {
  SharedKey key = shared_key(elements, count, width, header->release_data);
  uint32_t index = allocate_object(heap, code_of_width(width), 0);
  bool out_of_memory = false;
  if (index) {
    ObjectSlot* s = &heap->slots[index];
    // The bitmap starts right behind the header, so freeing the header frees it too; it must not
    // be freed by itself.
    s->bitmap = reinterpret_cast<uint32_t*>(header + 1);
    s->data = elements;
    s->capacity = count;
    s->length = count;
    s->bits = SHARED_BIT;
    heap->size += array_storage_bytes(count, width);
    heap->finalizable_objects = true;
    name_table_set_copy(&heap->shared_arrays, key.text, reinterpret_cast<void*>(uintptr_t{index}), &out_of_memory);
    if (!out_of_memory && root_new_object(heap, index)) return make_ref(index);
    if (out_of_memory) free_object(heap, index);
    return make_int(0);
  }
  // No object was made, so neither a key nor a size has to be undone, only the count.
  if (header->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    if (header->release) header->release(elements, header->release_data);
    header->~SharedHeader();
    free(header);
  }
  return make_int(0);
}

// The object this heap already has for the memory, or 0.
uint32_t known_shared(Heap* heap, const void* elements, int32_t count, int32_t width, const void* data) {
  // A missing key and a forgotten one both give index 0. Other indexes are checked against the
  // slot table, and the slot must be in use and shared, before the object is handed out.
  uintptr_t index =
      reinterpret_cast<uintptr_t>(name_table_get(&heap->shared_arrays, shared_key(elements, count, width, data).text));
  if (index == 0 || index >= static_cast<uintptr_t>(heap->capacity)) return 0;
  ObjectSlot* s = &heap->slots[index];
  return s->length != FREE_SLOT && slot_is_shared(s) ? static_cast<uint32_t>(index) : 0;
}

static bool valid_width(int32_t width) { return width == 1 || width == 2 || width == 4; }

// Takes over the memory: bad arguments or a failed header allocation call release at once. If this
// heap already has an object for the memory, release is not called, because that object's header
// will do it. The 64-bit product matters: 0x40000000 elements of width 4 would wrap to 0 in 32
// bits.
Value wrap_shared_memory(Heap* heap, int32_t tag, void* elements, int32_t count, int32_t width, SharedRelease release,
                         void* release_data) {
  if (count < 0 || !valid_width(width) || (count > 0 && !elements) || int64_t{count} * width > 0x7FFFFFFF) {
    if (release) release(elements, release_data);
    return make_int(0);
  }
  if (uint32_t index = known_shared(heap, elements, count, width, release_data)) {
    if (push_temporary_root(heap, index)) return make_ref(index);
    return make_int(0);
  }
  SharedHeader* header = new_shared_header(count, tag, release, release_data);
  if (!header) {
    if (release) release(elements, release_data);
    return make_int(0);
  }
  return attach_shared(heap, header, elements, count, width);
}

Value create_shared_array(Heap* heap, int32_t count, int32_t width) {
  if (!valid_width(width) || storage_bytes(count, width) < 0) return make_int(0);
  // A count of 0 still allocates one element, so live empty arrays have different addresses and
  // therefore different keys.
  void* elements = heap_calloc(count > 0 ? static_cast<size_t>(count) : 1, static_cast<size_t>(width));
  if (!elements) return make_int(0);
  return wrap_shared_memory(heap, SCRIPT_SHARED_TAG, elements, count, width, release_with_free, nullptr);
}

// The bitmap test leaves out a slot whose storage drop_shared_storage has already given up.
static ObjectSlot* shared_slot(Heap* heap, Value value) {
  ObjectSlot* s = array_slot(heap, value);
  return s && slot_is_shared(s) && s->bitmap ? s : nullptr;
}

// A negative tag accepts any tag. On a mismatch info is left untouched.
void* get_shared_array_info(Heap* heap, Value value, int32_t tag, SharedArrayInfo* info) {
  ObjectSlot* s = shared_slot(heap, value);
  if (!s) return nullptr;
  SharedHeader* header = shared_header(s);
  if (tag >= 0 && header->tag != tag) return nullptr;
  if (info) *info = SharedArrayInfo{s->data, s->capacity, width_of_code(s->code), header->release_data, header->tag};
  return s->data;
}

int32_t get_shared_array_count(Heap* heap, Value value) {
  ObjectSlot* s = shared_slot(heap, value);
  // Only a snapshot: another heap may change the count right after the load.
  return s ? shared_header(s)->count.load(std::memory_order_acquire) : -1;
}

// ---- Host data ------------------------------------------------------------------------------------
static void call_host_release(void* data, void* release) { reinterpret_cast<HandleRelease>(release)(data); }

// Host data is a shared array of no elements whose element pointer is the data and whose
// release_data is the release function. The same pair therefore finds the same object again, and
// each successful call adds one external reference. release is called unchecked, so it must not be
// null.
Value attach_host_data(Heap* heap, HandleRelease release, void* data) {
  void* release_data = reinterpret_cast<void*>(release);
  Value v;
  if (uint32_t index = known_shared(heap, data, 0, 1, release_data)) {
    v = make_ref(index);
  } else {
    SharedHeader* header = new_shared_header(0, SCRIPT_SHARED_TAG, call_host_release, release_data);
    if (!header) {
      release(data);
      return make_int(0);
    }
    v = attach_shared(heap, header, data, 0, 1);
    if (!v.flag) return v;
  }
  add_external_ref(heap, v);
  return v;
}

// ---- Native handles -------------------------------------------------------------------------------
static Value new_handle(Heap* heap, int32_t type_id, void* pointer, uint32_t kind, HandleRelease release,
                        HandleCallback callback) {
  uint32_t index = type_id >= 0 ? allocate_object(heap, type_id, 0) : 0;
  // Until the kind bits are set below, the slot does not hold the pointer. On failure the slot is
  // freed first and the pointer then released here, once, in the way its kind asks.
  if (index && push_temporary_root(heap, index)) {
    ObjectSlot* s = &heap->slots[index];
    if (kind == EXTENDED_HANDLE)
      s->callback = callback;
    else
      s->release = release;
    s->data = pointer;
    s->bits = kind;
    heap->finalizable_objects = true;
    return make_ref(index);
  }
  if (index) free_object(heap, index);
  if (kind == EXTENDED_HANDLE && callback) callback(HANDLE_RELEASE, pointer, heap);
  if (kind == SIMPLE_HANDLE && release) release(pointer);
  return make_int(0);
}

Value create_handle(Heap* heap, int32_t type_id, void* pointer, HandleRelease release) {
  // A null pointer is refused without calling release; create_extended_handle does accept one.
  if (!pointer) return make_int(0);
  return new_handle(heap, type_id, pointer, SIMPLE_HANDLE, release, nullptr);
}

Value create_extended_handle(Heap* heap, int32_t type_id, void* pointer, HandleCallback callback) {
  return new_handle(heap, type_id, pointer, EXTENDED_HANDLE, nullptr, callback);
}

// A negative type_id accepts any handle. An extended handle made with a null pointer also returns
// null, but out_type_id is then written.
void* get_handle(Heap* heap, Value value, int32_t type_id, int32_t* out_type_id) {
  ObjectSlot* s = object_slot(heap, value);
  if (!s || !slot_is_handle(s) || (type_id >= 0 && s->code != type_id)) return nullptr;
  if (out_type_id) *out_type_id = s->code;
  return s->data;
}

int32_t allocate_type_ids(int32_t* first_id, int32_t n) {
  // Blocks are handed out downwards from just below UNRESOLVED_REFERENCE_TYPE, which stays reserved.
  static std::atomic<int32_t> next_free{UNRESOLVED_REFERENCE_TYPE};
  std::atomic_ref<int32_t> first(*first_id);
  if (first.load() != 0 || n <= 0) return first.load();
  // With next_free at 1000 and n at 3, top is 1000 and the block is 997 to 999.
  int32_t top = next_free.fetch_sub(n);
  int32_t expected = 0;
  // Zero means "not assigned yet". If threads race on the same variable, the first exchange wins
  // and the others return its value; their own blocks stay unused.
  first.compare_exchange_strong(expected, top - n);
  return first.load();
}

}  // namespace zel

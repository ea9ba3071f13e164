// The object table: heap creation and destruction, slot allocation with reuse from the cursor and
// stepwise growth, object storage and its size accounting, and the temporary and external root lists.
#include <cstdlib>
#include <cstring>

#include "runtime/heap/hash_table.h"
#include "runtime/heap/heap_internal.h"

namespace zel {

Value make_float(float f) {
  Value v{0, 1};
  memcpy(&v.payload, &f, 4);
  return v;
}

float value_as_float(Value v) {
  float f;
  memcpy(&f, &v.payload, 4);
  return f;
}

uint64_t get_heap_size(Heap* heap) { return heap->size; }

// ---- Root lists -----------------------------------------------------------------------------------
static bool push_index(Heap* heap, IndexList* list, uint32_t index) {
  int32_t old_capacity = list->capacity;
  if (grow_items(&list->items, &list->capacity, int64_t{list->count} + 1, LIST_GROWTH) != 0) return false;
  heap->size += 4ull * static_cast<uint64_t>(list->capacity - old_capacity);
  list->items[list->count++] = index;
  return true;
}

// Removes one occurrence of `index` by moving the last entry into its place.
static void remove_index(IndexList* list, uint32_t index) {
  for (int32_t i = 0; i < list->count; i++) {
    if (list->items[i] == index) {
      list->items[i] = list->items[--list->count];
      return;
    }
  }
}

bool push_temporary_root(Heap* heap, uint32_t index) { return push_index(heap, &heap->temporary_roots, index); }

bool root_new_object(Heap* heap, uint32_t index) {
  if (push_temporary_root(heap, index)) return true;
  free_object(heap, index);
  return false;
}

void clear_temporary_roots(Heap* heap) { heap->temporary_roots.count = 0; }

int32_t add_external_ref(Heap* heap, Value value) {
  ObjectSlot* s = object_slot(heap, value);
  if (!s) return ERROR_INVALID_ARRAY_ACCESS;
  uint32_t count = s->bits & EXTERNAL_COUNT_MASK;
  if (count == EXTERNAL_COUNT_MASK) return ERROR_OUT_OF_MEMORY;
  if (count == 0 && !push_index(heap, &heap->external_roots, value.payload)) return ERROR_OUT_OF_MEMORY;
  s->bits++;
  return 0;
}

int32_t remove_external_ref(Heap* heap, Value value) {
  ObjectSlot* s = object_slot(heap, value);
  if (!s) return ERROR_INVALID_ARRAY_ACCESS;
  if ((s->bits & EXTERNAL_COUNT_MASK) == 0) return 0;
  s->bits--;
  if ((s->bits & EXTERNAL_COUNT_MASK) == 0) remove_index(&heap->external_roots, value.payload);
  return 0;
}

// ---- Slot allocation ------------------------------------------------------------------------------
constexpr int32_t LARGEST_TABLE_CAPACITY = static_cast<int32_t>(MAX_OBJECT_INDEX) + 1;

static bool grow_table(Heap* heap) {
  if (heap->capacity > static_cast<int32_t>(MAX_OBJECT_INDEX)) return false;
  int32_t capacity = grown_table_capacity(heap->capacity);
  if (capacity >= LARGEST_TABLE_CAPACITY) heap->spare_error_wanted = true;
  void* slots = heap_realloc(heap->slots, sizeof(ObjectSlot) * static_cast<size_t>(capacity));
  if (!slots) return false;
  heap->slots = static_cast<ObjectSlot*>(slots);
  for (int32_t i = heap->capacity; i < capacity; i++)
    heap->slots[i] = ObjectSlot{{nullptr}, nullptr, 0, FREE_SLOT, 0, 0};
  heap->size += SLOT_BYTES * static_cast<uint64_t>(capacity - heap->capacity);
  heap->capacity = capacity;
  return true;
}

// The allocation cursor is only where the search for a free slot starts: slots below it may be free
// (objects freed explicitly, such as the memos of serialization and cloning, and the cursor reset to 1
// by a shrinking table) and slots at or above it may be taken (made during a sweep). So a slot is
// never taken without checking that it is free, and the cursor always lies in 1 .. capacity.
static uint32_t scan_for_free_slot(Heap* heap) {
  for (int32_t i = heap->cursor; i < heap->capacity; i++) {
    if (heap->slots[i].length == FREE_SLOT) {
      heap->cursor = i + 1;
      return static_cast<uint32_t>(i);
    }
  }
  return 0;
}

// Finds a slot by the cursor, by collecting, or by growing the table; 0 if there is none.
static uint32_t take_slot(Heap* heap) {
  if (uint32_t index = scan_for_free_slot(heap)) return index;
  int32_t capacity = heap->capacity;
  int32_t freed = collect(heap);  // the cursor is now the first slot freed, or 1 after a shrink
  // Most of the table came free: the spare error value may go, so that the table can shrink.
  if (freed > capacity / 2) drop_spare_error(heap);
  uint32_t taken = freed > 0 ? scan_for_free_slot(heap) : 0;
  if (taken && capacity - freed < capacity - capacity / 4) return taken;
  int32_t old_capacity = heap->capacity;
  if (!grow_table(heap)) return taken;
  return taken ? taken : static_cast<uint32_t>(old_capacity);
}

uint32_t hash_bitmap_words(int32_t w) {
  int64_t n = int64_t{1} << w;
  return bitmap_words(2 * n) + bitmap_words(n * (w - 1)) + 1;
}

uint64_t hash_storage_bytes(int32_t w) { return 4ull * ((uint64_t{1} << w) + hash_bitmap_words(w)); }

// Gives a taken slot its storage; false (slot left free) when a size limit or memory stops it.
static bool init_storage(Heap* heap, ObjectSlot* s, int32_t code, int32_t size) {
  *s = ObjectSlot{{nullptr}, nullptr, 0, FREE_SLOT, code, 0};
  if (size > 0 && code < 0) {
    int64_t data_bytes = storage_bytes(size, width_of_code(code));
    if (data_bytes < 0) return false;
    s->bitmap = static_cast<uint32_t*>(heap_malloc(4ull * bitmap_words(size)));
    s->data = heap_malloc(static_cast<size_t>(data_bytes));
    if (!s->bitmap || !s->data) {
      free(s->bitmap);
      free(s->data);
      s->bitmap = nullptr;
      s->data = nullptr;
      return false;
    }
    s->capacity = size;
    heap->size += array_storage_bytes(size, width_of_code(code));
  } else if (size > 0) {
    if (size >= MAX_HASH_EXPONENT || storage_bytes(static_cast<int64_t>(hash_data_bytes(size)), 1) < 0) return false;
    allocate_hash_storage(size, &s->bitmap, &s->data);
    if (!s->data) return false;
    s->capacity = size;
    s->code = 0;
    heap->size += hash_storage_bytes(size);
  }
  s->length = 0;
  return true;
}

uint32_t allocate_object(Heap* heap, int32_t code, int32_t size) {
  if (heap->spare_error_wanted && !heap->collecting) make_spare_error(heap);
  if (heap->size > heap->threshold && !heap->collecting) {
    collect(heap);
    adjust_threshold(heap);
  } else if (collects_always()) {
    collect(heap);
  }
  uint32_t index = take_slot(heap);
  if (index == 0) return 0;
  if (!init_storage(heap, &heap->slots[index], code, size)) return 0;
  // Made by a release callback during a sweep: the part of the table still to sweep must keep it.
  if (heap->collecting && static_cast<int32_t>(index) > heap->sweep_position) heap->slots[index].bits |= MARK_BIT;
  return index;
}

void adjust_threshold(Heap* heap) {
  uint64_t s = heap->size;
  while (heap->threshold < s + s / 4) heap->threshold *= 2;
  while (heap->threshold > 1 && s < heap->threshold / 4) heap->threshold /= 2;
}

void free_object(Heap* heap, uint32_t index) {
  ObjectSlot* s = &heap->slots[index];
  if (slot_is_shared(s)) {
    drop_shared_storage(heap, s);
  } else if (slot_is_handle(s)) {
    // A handle's pointer belongs to its release callback; undoing a half-built handle frees nothing.
  } else if (slot_is_array(s)) {
    heap->size -= array_storage_bytes(s->capacity, width_of_code(s->code));
    free(s->bitmap);
    free(s->data);
  } else if (s->bitmap) {
    heap->size -= hash_storage_bytes(s->capacity);
    free_hash_storage(s->capacity, s->bitmap, s->data);
  }
  *s = ObjectSlot{{nullptr}, nullptr, 0, FREE_SLOT, 0, 0};
  remove_index(&heap->temporary_roots, index);
}

// ---- Code buffer ----------------------------------------------------------------------------------
int32_t append_code(Heap* heap, const uint8_t* bytes, int32_t count) {
  if (int32_t rc = grow_items(&heap->code, &heap->code_capacity, int64_t{heap->code_length} + count,
                              Growth{64, MAX_STORAGE_BYTES, false}))
    return rc;
  memcpy(heap->code + heap->code_length, bytes, static_cast<size_t>(count));
  heap->code_length += count;
  return 0;
}

// ---- Creation and destruction ---------------------------------------------------------------------
void free_script(Script* script) {
  if (!script) return;
  for (uint32_t i = 0; i < script->constants.slot_count; i += 2) free(script->constants.slots[i + 1]);
  name_table_free(&script->constants);
  name_table_free(&script->variables);
  name_table_free(&script->functions);
  free(script->imports);
  free(script);
}

static uint32_t create_int_array(Heap* heap, int32_t length) {
  uint32_t index = allocate_object(heap, WIDTH_CODE_4, 8);
  if (!index) return 0;
  ObjectSlot* s = &heap->slots[index];
  memset(s->bitmap, 0, 4);
  memset(s->data, 0, 32);
  s->length = length;
  return index;
}

Heap* create_heap() {
  Heap* heap = static_cast<Heap*>(heap_calloc(1, sizeof(Heap)));
  if (!heap) return nullptr;
  heap->threshold = INITIAL_THRESHOLD;
  heap->cursor = 1;
  heap->slots = static_cast<ObjectSlot*>(heap_malloc(sizeof(ObjectSlot) * INITIAL_TABLE_CAPACITY));
  const uint8_t zero = 0;
  Function* no_function = nullptr;
  heap->functions = static_cast<Function**>(heap_malloc(sizeof(Function*) * 8));
  if (!heap->slots || !heap->functions || append_code(heap, &zero, 1) != 0) {
    destroy_heap(heap);
    return nullptr;
  }
  heap->capacity = INITIAL_TABLE_CAPACITY;
  for (int32_t i = 0; i < heap->capacity; i++) heap->slots[i] = ObjectSlot{{nullptr}, nullptr, 0, FREE_SLOT, 0, 0};
  heap->function_capacity = 8;
  heap->functions[heap->function_count++] = no_function;
  if (create_int_array(heap, 1) != GLOBALS_INDEX || create_int_array(heap, 0) != VALUE_STACK_INDEX) {
    destroy_heap(heap);
    return nullptr;
  }
  // A new heap counts its record and its object table only.
  heap->size = HEAP_RECORD_BYTES + SLOT_BYTES * INITIAL_TABLE_CAPACITY;
  return heap;
}

// Runs the release callbacks of handles and shared arrays until none are left; callbacks may make new
// ones in the dying heap, which sets the flag again.
static void finalize_all(Heap* heap) {
  while (heap->finalizable_objects) {
    heap->finalizable_objects = false;
    for (int32_t i = 1; i < heap->capacity; i++) {
      ObjectSlot* s = &heap->slots[i];
      if (s->length == FREE_SLOT) continue;
      if (slot_is_handle(s)) {
        uint32_t kind = s->bits & HANDLE_KIND_MASK;
        void* pointer = s->data;
        HandleRelease release = s->release;
        HandleCallback callback = s->callback;
        s->bits = (s->bits & ~HANDLE_KIND_MASK) | SIMPLE_HANDLE;
        s->release = nullptr;
        s->data = nullptr;
        if (kind == EXTENDED_HANDLE) {
          if (callback) callback(HANDLE_RELEASE, pointer, heap);
        } else if (release) {
          release(pointer);
        }
      } else if (slot_is_shared(s) && s->bitmap) {
        drop_shared_storage(heap, s);
        s->capacity = 0;
        s->length = 0;
      }
    }
  }
}

void destroy_heap(Heap* heap) {
  if (!heap) return;
  finalize_all(heap);
  release_library_states(heap);
  finalize_all(heap);  // for what the releases may have made
  for (int32_t i = 1; i < heap->capacity; i++) {
    ObjectSlot* s = &heap->slots[i];
    if (s->length == FREE_SLOT || slot_is_handle(s) || slot_is_shared(s)) continue;
    if (slot_is_hash(s)) {
      free_hash_storage(s->capacity, s->bitmap, s->data);
    } else {
      free(s->bitmap);
      free(s->data);
    }
  }
  free(heap->slots);
  for (uint32_t i = 0; i < heap->scripts.slot_count; i += 2)
    free_script(static_cast<Script*>(heap->scripts.slots[i + 1]));
  for (int32_t i = 0; i < heap->function_count; i++) free(heap->functions[i]);
  free(heap->temporary_roots.items);
  free(heap->external_roots.items);
  free(heap->code);
  free(heap->threaded);
  free(heap->lines);
  name_table_free(&heap->scripts);
  free(heap->functions);
  for (int32_t i = 0; i < heap->native_count; i++) free(heap->natives[i]);
  free(heap->natives);
  name_table_free(&heap->native_names);
  free(heap->handlers);
  name_table_free(&heap->shared_arrays);
  free(heap);
}

}  // namespace zel

// Per-heap library state: a small table of (id, state, release) slots, so that every library keeps
// its own record for each heap without a field in the heap record. Few libraries use it, so the table
// is searched from the start.
#include <cstdlib>

#include "runtime/heap/heap_internal.h"

namespace zel {

static LibraryState* find_state(Heap* heap, int32_t id) {
  for (int32_t i = 0; i < heap->library_state_count; i++)
    if (heap->library_states[i].id == id) return &heap->library_states[i];
  return nullptr;
}

static bool grow_states(Heap* heap) {
  return grow_items(&heap->library_states, &heap->library_state_capacity, int64_t{heap->library_state_count} + 1,
                    Growth{4, MAX_ARRAY_CAPACITY, false}) == 0;
}

static void release_state(const LibraryState& slot) {
  if (slot.release && slot.state) slot.release(slot.state);
}

int32_t set_library_state(Heap* heap, int32_t id, void* state, StateRelease release) {
  if (id <= 0) return ERROR_INVALID_ARRAY_ACCESS;
  if (LibraryState* known = find_state(heap, id)) {
    LibraryState old = *known;
    known->state = state;
    known->release = release;
    if (old.state != state) release_state(old);
    return 0;
  }
  if (!state) return 0;
  if (!grow_states(heap)) {
    release_state(LibraryState{id, state, release});
    return ERROR_OUT_OF_MEMORY;
  }
  heap->library_states[heap->library_state_count++] = LibraryState{id, state, release};
  return 0;
}

void* get_library_state(Heap* heap, int32_t id) {
  LibraryState* slot = id > 0 ? find_state(heap, id) : nullptr;
  return slot ? slot->state : nullptr;
}

// Each slot leaves the table before its release runs, so a release that looks up its own state (or
// sets it again) finds the table consistent.
void release_library_states(Heap* heap) {
  while (heap->library_state_count > 0) {
    LibraryState slot = heap->library_states[--heap->library_state_count];
    release_state(slot);
  }
  free(heap->library_states);
  heap->library_states = nullptr;
  heap->library_state_capacity = 0;
}

}  // namespace zel

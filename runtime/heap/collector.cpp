// The mark-and-sweep collector. Marking starts from the globals array, the value stack, the temporary
// roots and the external roots; marks live in the slots' flag bits. Traversal uses a small explicit
// stack of object indices; when that stack cannot grow, marking continues by rescanning the table for
// marked objects whose children may be unmarked, so deep data never exhausts the native stack and a
// lack of memory never loses a live object. Sweeping frees unmarked objects (running the release
// callbacks of handles and shared arrays) and shrinks large tables.
#include <cstdlib>

#include "runtime/heap/hash_table.h"
#include "runtime/heap/heap_internal.h"

namespace zel {

namespace {

// Collect at every allocation: a test mode that finds objects held without a root.
bool collect_always = false;

struct MarkStack {
  uint32_t* items;
  int32_t count;
  int32_t capacity;
  bool overflowed;  // an object was marked but could not be pushed: its children need a rescan
};

bool has_children(const ObjectSlot* s) { return !slot_is_handle(s) && !slot_is_shared(s); }

// Marks the object `index` refers to, if it is a live slot not marked yet, and queues its children.
void mark(Heap* heap, MarkStack* stack, uint32_t index) {
  if (index == 0 || index >= static_cast<uint32_t>(heap->capacity)) return;
  ObjectSlot* s = &heap->slots[index];
  if (s->length == FREE_SLOT || (s->bits & (MARK_BIT | STATIC_BIT))) return;
  s->bits |= MARK_BIT;
  if (!has_children(s)) return;
  if (stack->count == stack->capacity && grow_items(&stack->items, &stack->capacity, int64_t{stack->count} + 1,
                                                    Growth{256, MAX_ARRAY_CAPACITY, false}) != 0) {
    stack->overflowed = true;
    return;
  }
  stack->items[stack->count++] = index;
}

// Marks what an array's elements refer to. Only flagged elements can, so the flag bitmap is read a
// word at a time and runs of unflagged elements cost one test per 32.
void mark_array_children(Heap* heap, MarkStack* stack, const ObjectSlot* s) {
  uint32_t length = static_cast<uint32_t>(s->length);
  const uint32_t* flags = s->bitmap;
  for (uint32_t word = 0; word < bitmap_words(length); word++) {
    uint32_t bits = flags[word];
    if (word == length / 32) bits &= (1u << (length & 31)) - 1;  // the flags beyond the length
    for (; bits; bits &= bits - 1) {
      int32_t i = static_cast<int32_t>(32 * word + static_cast<uint32_t>(__builtin_ctz(bits)));
      mark(heap, stack, load_payload(s, i));
    }
  }
}

// Marks what a hash's keys and values refer to. A group's first word holds the key and value flags
// of its 7 pairs (bits 4j and 4j + 1); empty pairs have neither, so they cost nothing but the word.
void mark_hash_children(Heap* heap, MarkStack* stack, const ObjectSlot* s) {
  const uint32_t* g = view_of(s).groups;
  for (uint32_t n = hash_group_count(s->capacity); n > 0; n--, g += GROUP_WORDS) {
    for (uint32_t bits = g[0] & GROUP_FLAG_MASK; bits; bits &= bits - 1) {
      uint32_t bit = static_cast<uint32_t>(__builtin_ctz(bits));
      mark(heap, stack, g[(bit & 1 ? GROUP_VALUES : GROUP_KEYS) + (bit >> 2)]);
    }
  }
}

// Marks every object an array's elements or a hash's keys and values refer to.
void mark_children(Heap* heap, MarkStack* stack, uint32_t index) {
  const ObjectSlot* s = &heap->slots[index];
  if (slot_is_array(s)) {
    mark_array_children(heap, stack, s);
  } else if (s->bitmap) {
    mark_hash_children(heap, stack, s);
  }
}

// Objects come off the stack in a known order, so the slots and flag words a few entries down are
// fetched ahead: in a large heap each of them is a cache miss otherwise.
constexpr int32_t PREFETCH_SLOTS_AHEAD = 8;
constexpr int32_t PREFETCH_STORAGE_AHEAD = 4;

void drain(Heap* heap, MarkStack* stack) {
  while (stack->count > 0) {
    int32_t top = --stack->count;
    if (top >= PREFETCH_SLOTS_AHEAD) __builtin_prefetch(&heap->slots[stack->items[top - PREFETCH_SLOTS_AHEAD]]);
    if (top >= PREFETCH_STORAGE_AHEAD) {
      const ObjectSlot* ahead = &heap->slots[stack->items[top - PREFETCH_STORAGE_AHEAD]];
      __builtin_prefetch(ahead->bitmap);
      __builtin_prefetch(ahead->data);
    }
    mark_children(heap, stack, stack->items[top]);
  }
}

void mark_from(Heap* heap, MarkStack* stack, uint32_t root) {
  mark(heap, stack, root);
  drain(heap, stack);
}

void mark_all(Heap* heap) {
  MarkStack stack{nullptr, 0, 0, false};
  mark_from(heap, &stack, GLOBALS_INDEX);
  mark_from(heap, &stack, VALUE_STACK_INDEX);
  for (int32_t i = 0; i < heap->temporary_roots.count; i++) mark_from(heap, &stack, heap->temporary_roots.items[i]);
  for (int32_t i = 0; i < heap->external_roots.count; i++) mark_from(heap, &stack, heap->external_roots.items[i]);
  while (stack.overflowed) {
    stack.overflowed = false;
    for (int32_t i = 1; i < heap->capacity; i++) {
      const ObjectSlot* s = &heap->slots[i];
      if (s->length != FREE_SLOT && (s->bits & MARK_BIT) && has_children(s)) {
        mark_children(heap, &stack, static_cast<uint32_t>(i));
        drain(heap, &stack);
      }
    }
  }
  free(stack.items);
}

// Frees one unmarked object, running its release callback first.
void finalize_and_free(Heap* heap, uint32_t index) {
  ObjectSlot* s = &heap->slots[index];
  uint32_t kind = s->bits & HANDLE_KIND_MASK;
  if (kind == SIMPLE_HANDLE && s->release) {
    HandleRelease release = s->release;
    void* pointer = s->data;
    s->release = nullptr;
    release(pointer);
  } else if (kind == EXTENDED_HANDLE && s->callback) {
    HandleCallback callback = s->callback;
    void* pointer = s->data;
    s->callback = nullptr;
    callback(HANDLE_RELEASE, pointer, heap);
  }
  free_object(heap, index);
}

// Rounds a slot count up to the table's step of 4096.
int32_t whole_steps(int64_t slots) { return static_cast<int32_t>((slots + 4095) / 4096 * 4096); }

// Room a large table keeps beyond its live objects: half as many free slots again, so that the next
// collection of a full table comes after allocations in proportion to what is live.
int32_t room_for(int32_t live) { return whole_steps(int64_t{live} + live / 2); }

// Gives the table a smaller capacity after a sweep when most of its end is free. Tables up to
// LARGE_TABLE_CAPACITY keep only their last live object's step and one or two more; larger ones
// keep room for half as many objects again as are live.
void shrink_table(Heap* heap, int32_t live, int32_t last_live) {
  if (heap->capacity <= 4096) return;
  int32_t capacity = (last_live / 4096) * 4096 + (heap->capacity - live < 4096 ? 8192 : 4096);
  if (heap->capacity > LARGE_TABLE_CAPACITY && capacity < room_for(live)) capacity = room_for(live);
  if (capacity >= heap->capacity) return;
  void* slots = heap_realloc(heap->slots, sizeof(ObjectSlot) * static_cast<size_t>(capacity));
  if (!slots) return;
  heap->slots = static_cast<ObjectSlot*>(slots);
  heap->size -= SLOT_BYTES * static_cast<uint64_t>(heap->capacity - capacity);
  heap->capacity = capacity;
  if (heap->cursor >= capacity) heap->cursor = 1;
}

int32_t sweep(Heap* heap) {
  int32_t live = 0, last_live = 0, freed = 0;
  for (int32_t i = 1; i < heap->capacity; i++) {
    heap->sweep_position = i;
    ObjectSlot* s = &heap->slots[i];  // release callbacks may allocate and move the table
    if (s->length == FREE_SLOT) continue;
    if (s->bits & (MARK_BIT | STATIC_BIT)) {
      s->bits &= ~MARK_BIT;
      live++;
      last_live = i;
      continue;
    }
    finalize_and_free(heap, static_cast<uint32_t>(i));
    if (freed++ == 0) heap->cursor = i;
  }
  heap->sweep_position = 0;
  shrink_table(heap, live, last_live);
  return freed;
}

}  // namespace

int32_t grown_table_capacity(int32_t capacity) {
  if (capacity < 4096) return capacity * 2;
  if (capacity < LARGE_TABLE_CAPACITY) return capacity + 4096;
  int32_t grown = whole_steps(int64_t{capacity} + capacity / 2);
  return grown < static_cast<int32_t>(MAX_OBJECT_INDEX) + 1 ? grown : static_cast<int32_t>(MAX_OBJECT_INDEX) + 1;
}

void set_collect_always(bool on) { collect_always = on; }
bool collects_always() { return collect_always; }

int32_t collect(Heap* heap) {
  if (heap->collecting) return 0;  // a release callback allocating during a sweep
  heap->collecting = true;
  mark_all(heap);
  int32_t freed = sweep(heap);
  heap->collecting = false;
  return freed;
}

int32_t collect_garbage(Heap* heap) {
  clear_temporary_roots(heap);
  return collect(heap);
}

}  // namespace zel

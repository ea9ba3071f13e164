// Name tables: texts to host pointers, open addressing over pairs of pointer slots with djb2.
// Removed entries keep their key (value null) so that probe chains stay intact until a rebuild.
#include <cstdlib>
#include <cstring>

#include "runtime/heap/heap_internal.h"

namespace zel {

uint32_t name_table_hash(const char* key) {
  uint32_t h = 5381;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p; ++p) h = h * 33 + *p;
  return h;
}

// The key slot at which `key` lives or would go; the table has at least one empty pair.
static uint32_t probe(const NameTable* table, const char* key) {
  uint32_t mask = table->slot_count - 1;
  uint32_t i = (2 * name_table_hash(key)) & mask;
  while (table->slots[i] && strcmp(static_cast<const char*>(table->slots[i]), key) != 0) i = (i + 2) & mask;
  return i;
}

// Rebuilds into a new slot array, keeping live entries in the old slot order and freeing removed keys.
static bool rebuild(NameTable* table) {
  uint32_t count = table->slot_count;
  if (table->live >= count / 4) count *= 2;
  if (count == 0) count = 8;
  void** fresh = static_cast<void**>(heap_calloc(count, sizeof(void*)));
  if (!fresh) return false;
  NameTable next{fresh, count, 0, 0};
  for (uint32_t i = 0; i < table->slot_count; i += 2) {
    if (!table->slots[i]) continue;
    if (!table->slots[i + 1]) {
      free(table->slots[i]);
      continue;
    }
    uint32_t at = probe(&next, static_cast<const char*>(table->slots[i]));
    next.slots[at] = table->slots[i];
    next.slots[at + 1] = table->slots[i + 1];
    next.live++;
    next.used++;
  }
  free(table->slots);
  *table = next;
  return true;
}

void* name_table_set(NameTable* table, char* key, void* value, bool* out_of_memory) {
  if (table->used >= table->slot_count / 4 && !rebuild(table)) {
    // Without a new array, go on in the old one while an empty pair stays after this insertion.
    if (table->used + 1 >= table->slot_count / 2) {
      free(key);
      if (out_of_memory) *out_of_memory = true;
      return nullptr;
    }
  }
  uint32_t at = probe(table, key);
  if (table->slots[at]) {
    void* old = table->slots[at + 1];
    free(table->slots[at]);
    table->slots[at] = key;
    table->slots[at + 1] = value;
    table->live += (value != nullptr) - (old != nullptr);
    return old;
  }
  if (!value) {
    free(key);
    return nullptr;
  }
  table->slots[at] = key;
  table->slots[at + 1] = value;
  table->live++;
  table->used++;
  return nullptr;
}

void* name_table_set_copy(NameTable* table, const char* key, void* value, bool* out_of_memory) {
  char* copy = heap_strdup(key);
  if (!copy) {
    if (out_of_memory) *out_of_memory = true;
    return nullptr;
  }
  return name_table_set(table, copy, value, out_of_memory);
}

void* name_table_get(const NameTable* table, const char* key) {
  if (!table->slots) return nullptr;
  return table->slots[probe(table, key) + 1];
}

void name_table_free(NameTable* table) {
  for (uint32_t i = 0; i < table->slot_count; i += 2) free(table->slots[i]);
  free(table->slots);
  *table = NameTable{};
}

}  // namespace zel

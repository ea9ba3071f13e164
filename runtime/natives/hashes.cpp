// Hash natives: lookups with a default, membership, removal, indexed entries, clearing, and the
// listings of keys, values and pairs in insertion order. Keys compare by deep equality, so equal
// strings, arrays and numbers find the same entry.
#include "runtime/heap/heap_internal.h"
#include "runtime/natives/natives_internal.h"

namespace zel {

// ---- Lookups --------------------------------------------------------------------------------------
// "hash_get#3": the value under the key, or the default (as given) when the key is absent.
Value native_hash_get(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  Value found;
  int32_t rc = get_hash_value(heap, params[0], params[1], &found);
  if (rc == ERROR_HASH_KEY_NOT_FOUND) return params[2];
  return rc ? raise_code(heap, error, rc) : found;
}

// "hash_contains#2": 1 if the key is present, else 0.
Value native_hash_contains(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  Value found;
  int32_t rc = get_hash_value(heap, params[0], params[1], &found);
  if (rc == ERROR_HASH_KEY_NOT_FOUND) return make_int(0);
  return rc ? raise_code(heap, error, rc) : make_int(1);
}

// "hash_remove#2": removes the entry and returns its value; an absent key raises.
Value native_hash_remove(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  Value removed;
  int32_t rc = remove_hash_value(heap, params[0], params[1], &removed);
  return rc ? raise_code(heap, error, rc) : removed;
}

// "hash_clear#1": removes every entry, keeping the table size; returns 0.
Value native_hash_clear(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  int32_t rc = clear_hash(heap, params[0]);
  return rc ? raise_code(heap, error, rc) : make_int(0);
}

// ---- Indexed entries ------------------------------------------------------------------------------
// The index-th live entry in insertion order. Without removed entries the insertion-order list has
// no gaps, so a cursor at the index lands on the entry at once; otherwise the hash is rehashed to
// close the gaps, and if that fails the live entries are walked from the start.
static bool find_live_entry(Heap* heap, Value hash, ObjectSlot* slot, int32_t index, Value* key, Value* value) {
  int32_t cursor = index;
  if (slot->length == slot->code || rehash_hash_in_place(heap, slot) == 0)
    return next_hash_entry(heap, hash, &cursor, key, value) == 1;
  cursor = 0;
  for (int32_t seen = 0; next_hash_entry(heap, hash, &cursor, key, value) == 1; seen++)
    if (seen == index) return true;
  return false;
}

// "hash_entry#2": the key of the index-th live entry as result and its value as the second result,
// which travels in the error slot (a value with payload 0 reads as a plain return there). Anything
// invalid gives the integer 0 without raising.
Value native_hash_entry(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  Value hash = params[0], index = params[1];
  ObjectSlot* slot = hash_slot(heap, hash);
  if (!slot || !is_int(index) || value_as_int(index) < 0 || value_as_int(index) >= slot->length) return make_int(0);
  Value key, value;
  if (!find_live_entry(heap, hash, slot, value_as_int(index), &key, &value)) return make_int(0);
  *error = value;
  return key;
}

// ---- Listings -------------------------------------------------------------------------------------
enum ListingPart : uintptr_t { LIST_KEYS = 0, LIST_VALUES = 1, LIST_PAIRS = 2 };

// Stores the listed parts of every live entry at the next indices of `result`; a non-hash lists
// nothing, leaving the result's zeros.
static int32_t fill_listing(Heap* heap, Value source, Value result, int32_t length, uintptr_t part) {
  int32_t cursor = 0, next = 0;
  Value key, value;
  while (next < length && next_hash_entry(heap, source, &cursor, &key, &value) == 1) {
    if (part != LIST_VALUES) {
      if (int32_t rc = set_array_element(heap, result, next++, key)) return rc;
    }
    if (part != LIST_KEYS && next < length) {
      if (int32_t rc = set_array_element(heap, result, next++, value)) return rc;
    }
  }
  return 0;
}

// The shared body of the three listing natives: a new zeroed array as long as the object's length
// word (twice that for pairs), filled from the hash in insertion order.
static Value list_hash(Heap* heap, Value* error, Value source, uintptr_t part) {
  int32_t count = get_array_length(heap, source);
  if (count < 0) return raise_code(heap, error, ERROR_INVALID_ARRAY_ACCESS);
  int64_t length = part == LIST_PAIRS ? 2 * int64_t{count} : count;
  if (length > MAX_ARRAY_CAPACITY) return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  Value result = create_array(heap, static_cast<int32_t>(length));
  if (!is_live_object(heap, result)) return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  if (int32_t rc = fill_listing(heap, source, result, static_cast<int32_t>(length), part))
    return raise_code(heap, error, rc);
  return result;
}

// "hash_keys#1", "hash_values#1", "hash_pairs#1".
Value native_hash_keys(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  return list_hash(heap, error, params[0], LIST_KEYS);
}
Value native_hash_values(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  return list_hash(heap, error, params[0], LIST_VALUES);
}
Value native_hash_pairs(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  return list_hash(heap, error, params[0], LIST_PAIRS);
}

}  // namespace zel

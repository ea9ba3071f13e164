// Copying values within one heap or from one heap into another: arrays and hashes are rebuilt (with a
// memo from source object to copy, so shared parts and cycles keep their shape), shared arrays attach
// to the same memory, extended handles copy themselves and function references are found again by name.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/heap/heap_internal.h"

namespace zel {

namespace {

constexpr int32_t ELEMENT_BLOCK = 1024;

// What one clone carries along: the heaps, the memo (a hash in the target from source payload to copy,
// or the integer 0 in a shallow clone), the load callback and the text of its failure.
struct Cloner {
  Heap* target;
  Heap* source;
  Value memo;
  LoadScriptCallback load_script;
  void* user_data;
  char* load_error;
};

int32_t clone_one(Cloner* c, Value value, int32_t depth, Value* out);

// ---- Unresolved function references -----------------------------------------------------------------
struct UnresolvedReference {
  char* script_name;
  char* function_name;
};

UnresolvedReference* new_unresolved(const char* script_name, const char* function_name) {
  UnresolvedReference* r = static_cast<UnresolvedReference*>(heap_malloc(sizeof(UnresolvedReference)));
  if (!r) return nullptr;
  r->script_name = heap_strdup(script_name);
  r->function_name = heap_strdup(function_name);
  if (r->script_name && r->function_name) return r;
  free(r->script_name);
  free(r->function_name);
  free(r);
  return nullptr;
}

char* unresolved_text(const UnresolvedReference* r) {
  int size = snprintf(nullptr, 0, "<%s:%s> [unresolved]", r->script_name, r->function_name);
  char* text = size < 0 ? nullptr : static_cast<char*>(heap_malloc(static_cast<size_t>(size) + 1));
  if (text) snprintf(text, static_cast<size_t>(size) + 1, "<%s:%s> [unresolved]", r->script_name, r->function_name);
  return text;
}

// Release, copy and text; every other operation answers 0.
intptr_t unresolved_callback(int32_t operation, void* pointer, void*) {
  UnresolvedReference* r = static_cast<UnresolvedReference*>(pointer);
  switch (operation) {
    case HANDLE_RELEASE:
      free(r->script_name);
      free(r->function_name);
      free(r);
      return 0;
    case HANDLE_COPY: return reinterpret_cast<intptr_t>(new_unresolved(r->script_name, r->function_name));
    case HANDLE_TEXT: return reinterpret_cast<intptr_t>(unresolved_text(r));
    default: return 0;
  }
}

// The record of a live unresolved reference in `heap`, or null.
const UnresolvedReference* unresolved_of(Heap* heap, Value value) {
  const ObjectSlot* s = object_slot(heap, value);
  if (!s || (s->bits & HANDLE_KIND_MASK) != EXTENDED_HANDLE || s->code != UNRESOLVED_REFERENCE_TYPE ||
      s->callback != unresolved_callback)
    return nullptr;
  return static_cast<const UnresolvedReference*>(s->data);
}

// ---- The memo -----------------------------------------------------------------------------------------
bool recall(Cloner* c, uint32_t payload, Value* out) {
  return c->memo.flag && get_hash_value(c->target, c->memo, make_int(static_cast<int32_t>(payload)), out) == 0;
}

int32_t remember(Cloner* c, uint32_t payload, Value made) {
  if (!c->memo.flag) return 0;
  return set_hash_value(c->target, c->memo, make_int(static_cast<int32_t>(payload)), made);
}

// ---- Function references ------------------------------------------------------------------------------
// The part of a script name before its last '.', malloc'd.
char* name_without_extension(const char* name) {
  const char* dot = strrchr(name, '.');
  size_t n = dot ? static_cast<size_t>(dot - name) : strlen(name);
  char* base = static_cast<char*>(heap_malloc(n + 1));
  if (!base) return nullptr;
  memcpy(base, name, n);
  base[n] = 0;
  return base;
}

// Keeps the load callback's message, less one trailing newline.
void keep_load_error(Cloner* c, char* text) {
  if (!text) return;
  size_t n = strlen(text);
  if (n > 0 && text[n - 1] == '\n') text[n - 1] = 0;
  free(c->load_error);
  c->load_error = text;
}

// The target's script `script_name` (as registered, with its extension), loaded if it has none yet.
int32_t find_or_load_script(Cloner* c, const char* script_name, Script** out) {
  *out = static_cast<Script*>(name_table_get(&c->target->scripts, script_name));
  if (*out) return 0;
  char* base = name_without_extension(script_name);
  if (!base) return ERROR_OUT_OF_MEMORY;
  char* text = nullptr;
  *out = c->load_script(c->target, base, &text, c->user_data);
  free(base);
  if (*out) {
    free(text);
    return 0;
  }
  keep_load_error(c, text);
  return ERROR_SCRIPT_LOAD_IN_RESOLVE;
}

// The function reference of `function_name` in the target's script `script_name`.
int32_t resolve_function(Cloner* c, const char* script_name, const char* function_name, Value* out) {
  Script* script = nullptr;
  if (int32_t rc = find_or_load_script(c, script_name, &script)) return rc;
  const Function* f = static_cast<const Function*>(name_table_get(&script->functions, function_name));
  if (!f) return ERROR_UNSERIALIZABLE_REFERENCE;
  *out = make_function_ref(f->index);
  return 0;
}

bool is_source_function(const Heap* heap, Value value) {
  uint32_t index = value.payload - FUNCTION_REFERENCE_BASE;
  return is_function_ref(value) && index < static_cast<uint32_t>(heap->function_count) && heap->functions[index];
}

// In another heap a function reference is its script's and its own name: resolved there with a load
// callback, an unresolved reference without one.
int32_t clone_function_reference(Cloner* c, Value reference, Value* out) {
  if (c->source == c->target) {
    *out = reference;
    return 0;
  }
  const Function* f = c->source->functions[reference.payload - FUNCTION_REFERENCE_BASE];
  const char* script_name = f->script ? name_table_key_of(&c->source->scripts, f->script) : nullptr;
  const char* function_name = script_name ? name_table_key_of(&f->script->functions, f) : nullptr;
  if (!function_name) return ERROR_UNSERIALIZABLE_REFERENCE;
  Value made = make_int(0);
  if (c->load_script) {
    if (int32_t rc = resolve_function(c, script_name, function_name, &made)) return rc;
  } else {
    made = create_unresolved_reference(c->target, script_name, function_name);
    if (!made.flag) return ERROR_OUT_OF_MEMORY;
  }
  *out = made;
  return remember(c, reference.payload, made);
}

// ---- Handles ------------------------------------------------------------------------------------------
// An unresolved reference turns back into a function reference when a load callback is given, and is
// copied otherwise (made here rather than by its callback, so that a lack of memory is told as such).
int32_t clone_unresolved(Cloner* c, const UnresolvedReference* r, Value* out) {
  if (c->load_script) return resolve_function(c, r->script_name, r->function_name, out);
  *out = create_unresolved_reference(c->target, r->script_name, r->function_name);
  return out->flag ? 0 : ERROR_OUT_OF_MEMORY;
}

// An extended handle asks its callback for a copy for the target heap. Simple handles cannot be copied.
int32_t clone_handle(Cloner* c, Value handle, Value* out) {
  const ObjectSlot* s = &c->source->slots[handle.payload];
  if ((s->bits & HANDLE_KIND_MASK) != EXTENDED_HANDLE || !s->callback) return ERROR_UNSERIALIZABLE_REFERENCE;
  HandleCallback callback = s->callback;
  void* pointer = s->data;
  int32_t type_id = s->code;
  Value made = make_int(0);
  if (callback == unresolved_callback && type_id == UNRESOLVED_REFERENCE_TYPE) {
    if (int32_t rc = clone_unresolved(c, static_cast<const UnresolvedReference*>(pointer), &made)) return rc;
  } else {
    void* copy = reinterpret_cast<void*>(callback(HANDLE_COPY, pointer, c->target));
    if (!copy) return ERROR_UNSERIALIZABLE_REFERENCE;
    made = create_extended_handle(c->target, type_id, copy, callback);
    if (!made.flag) return ERROR_OUT_OF_MEMORY;
  }
  *out = made;
  return remember(c, handle.payload, made);
}

// ---- Shared arrays ------------------------------------------------------------------------------------
// The target's object for the shared memory of a source slot, made if it has none: one per heap, each
// holding one count of the memory.
int32_t attach_shared_copy(Heap* target, const ObjectSlot* source_slot, Value* out) {
  SharedHeader* header = shared_header(source_slot);
  void* elements = source_slot->data;
  int32_t count = source_slot->capacity;
  int32_t width = width_of_code(source_slot->code);
  if (uint32_t known = known_shared(target, elements, count, width, header->release_data)) {
    if (!push_temporary_root(target, known)) return ERROR_OUT_OF_MEMORY;
    *out = make_ref(known);
    return 0;
  }
  header->count.fetch_add(1, std::memory_order_acq_rel);  // the source still holds its own count
  *out = attach_shared(target, header, elements, count, width);
  return out->flag ? 0 : ERROR_OUT_OF_MEMORY;
}

// In its own heap a shared array is itself. It is kept in the memo as well, although the shared array
// table finds it again: a load callback may run scripts, which empties the temporary roots, and the
// memo is what keeps every copy made so far alive.
int32_t clone_shared_array(Cloner* c, Value array, Value* out) {
  if (c->source == c->target) {
    *out = array;
    return 0;
  }
  const ObjectSlot* s = &c->source->slots[array.payload];
  if (!s->bitmap) return ERROR_UNSERIALIZABLE_REFERENCE;
  if (int32_t rc = attach_shared_copy(c->target, s, out)) return rc;
  return remember(c, array.payload, *out);
}

// ---- Arrays and hashes --------------------------------------------------------------------------------
// An element of a container being copied: cloned one level down in a deep clone, kept as it is in a
// shallow one, where a reference may not leave its own heap.
int32_t carry(Cloner* c, Value element, int32_t depth, Value* out) {
  if (c->memo.flag) return clone_one(c, element, depth - 1, out);
  if (c->source != c->target && is_reference_payload(element)) return ERROR_UNSERIALIZABLE_REFERENCE;
  *out = element;
  return 0;
}

// Copies `length` elements block by block, each block read from the source, carried and stored.
int32_t copy_elements(Cloner* c, Value from, Value to, int32_t length, int32_t depth) {
  if (length <= 0) return 0;
  int32_t block_size = std::min(length, ELEMENT_BLOCK);
  Value* block = static_cast<Value*>(heap_malloc(sizeof(Value) * static_cast<size_t>(block_size)));
  if (!block) return ERROR_OUT_OF_MEMORY;
  int32_t rc = 0;
  for (int32_t start = 0; rc == 0 && start < length; start += block_size) {
    int32_t n = std::min(block_size, length - start);
    rc = get_array_elements(c->source, from, start, n, block);
    for (int32_t i = 0; rc == 0 && i < n; i++) rc = carry(c, block[i], depth, &block[i]);
    if (rc == 0) rc = set_array_elements(c->target, to, start, n, block);
  }
  free(block);
  return rc;
}

// A new array (a string if the source is one, never static) of the source's length. It enters the
// memo before its elements are copied, so that an element referring back to it finds it.
int32_t clone_array(Cloner* c, Value array, int32_t depth, Value* out) {
  const ObjectSlot* s = &c->source->slots[array.payload];
  bool is_text = (s->bits & STRING_BIT) != 0;
  int32_t length = s->length;
  Value copy = is_text ? create_string(c->target, "", 0) : create_array(c->target, 0);
  if (!copy.flag) return ERROR_OUT_OF_MEMORY;
  int32_t rc = set_array_length(c->target, copy, length);
  if (rc == 0) rc = remember(c, array.payload, copy);
  if (rc == 0) rc = copy_elements(c, array, copy, length, depth);
  *out = copy;
  return rc;
}

// A new hash with the source's entries added in insertion order, so it iterates in the same order.
int32_t clone_hash(Cloner* c, Value hash, int32_t depth, Value* out) {
  Value copy = create_hash(c->target);
  if (!copy.flag) return ERROR_OUT_OF_MEMORY;
  int32_t rc = remember(c, hash.payload, copy);
  int32_t cursor = 0;
  Value key, value;
  while (rc == 0 && next_hash_entry(c->source, hash, &cursor, &key, &value)) {
    Value key_copy, value_copy;
    rc = carry(c, key, depth, &key_copy);
    if (rc == 0) rc = carry(c, value, depth, &value_copy);
    if (rc == 0) rc = set_hash_value(c->target, copy, key_copy, value_copy);
  }
  *out = copy;
  return rc;
}

int32_t clone_one(Cloner* c, Value value, int32_t depth, Value* out) {
  if (depth < 1) return ERROR_RECURSION_LIMIT;
  value = normalize(value);
  if (!is_reference_payload(value)) {
    *out = value;
    return 0;
  }
  if (recall(c, value.payload, out)) return 0;
  if (const ObjectSlot* s = object_slot(c->source, value)) {
    if (slot_is_handle(s)) return clone_handle(c, value, out);
    if (slot_is_hash(s)) return clone_hash(c, value, depth, out);
    if (slot_is_shared(s)) return clone_shared_array(c, value, out);
    return clone_array(c, value, depth, out);
  }
  if (is_source_function(c->source, value)) return clone_function_reference(c, value, out);
  return ERROR_UNSERIALIZABLE_REFERENCE;
}

// The memo of a deep clone: a hash in the target held by an external reference while the clone runs.
int32_t open_memo(Cloner* c) {
  c->memo = create_hash(c->target);
  if (!c->memo.flag) return ERROR_OUT_OF_MEMORY;
  if (add_external_ref(c->target, c->memo) == 0) return 0;
  free_object(c->target, c->memo.payload);
  c->memo = make_int(0);
  return ERROR_OUT_OF_MEMORY;
}

void close_memo(Cloner* c) {
  if (!c->memo.flag) return;
  remove_external_ref(c->target, c->memo);
  free_object(c->target, c->memo.payload);
  c->memo = make_int(0);
}

}  // namespace

// ---- Internal and host interfaces -----------------------------------------------------------------------
Value create_unresolved_reference(Heap* heap, const char* script_name, const char* function_name) {
  UnresolvedReference* r = new_unresolved(script_name, function_name);
  if (!r) return make_int(0);
  return create_extended_handle(heap, UNRESOLVED_REFERENCE_TYPE, r, unresolved_callback);
}

bool get_unresolved_reference(Heap* heap, Value value, const char** script_name, const char** function_name) {
  const UnresolvedReference* r = unresolved_of(heap, value);
  if (!r) return false;
  *script_name = r->script_name;
  *function_name = r->function_name;
  return true;
}

int32_t clone_between(Heap* target, Heap* source, Value value, bool deep, LoadScriptCallback load_script,
                      void* user_data, char** error_text, Value* out) {
  *out = make_int(0);
  if (error_text) *error_text = nullptr;
  Cloner c{target, source, make_int(0), load_script, user_data, nullptr};
  int32_t rc = deep ? open_memo(&c) : 0;
  Value made = make_int(0);
  if (rc == 0) rc = clone_one(&c, value, NESTING_LIMIT, &made);
  close_memo(&c);
  if (rc == 0) *out = made;
  if (error_text && rc == ERROR_SCRIPT_LOAD_IN_RESOLVE)
    *error_text = c.load_error;
  else
    free(c.load_error);
  return rc;
}

int32_t clone_value(Heap* target, Heap* source, Value value, Value* out, LoadScriptCallback load_script,
                    void* user_data, char** error_text) {
  return clone_between(target, source, value, true, load_script, user_data, error_text, out);
}

Value clone_value(Heap* heap, Heap* target, Value value, bool deep) {
  Value out;
  clone_between(target, heap, value, deep, nullptr, nullptr, nullptr, &out);
  return out;
}

}  // namespace zel

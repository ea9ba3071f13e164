// The registry of built-in natives: every family's natives, registered in the one fixed order (which
// fixes their code positions). Names not yet provided by a family are skipped.
#include "runtime/natives/natives.h"

#include <cstring>

#include "runtime/natives/natives_internal.h"

namespace zel {

static const char* const REGISTRATION_ORDER[] = {
    "log#1", "dump#1", "to_string#1", "to_string#2", "error#1", "clone#1", "clone_deep#1",
    "array_create#1", "array_create#2", "array_create_shared#2", "array_get_shared_count#1",
    "array_set_length#2", "array_copy#5", "array_fill#4", "array_extract#3", "array_insert#3",
    "array_insert_array#3", "array_insert_array#5", "array_append#2", "array_append#4",
    "array_replace_range#4", "array_replace_range#6", "array_remove#2", "array_remove#3",
    "string_parse_int#1", "string_parse_int#2", "string_parse_int#3", "string_parse_int#4",
    "string_parse_float#1", "string_parse_float#2", "string_parse_float#3", "string_parse_float#4",
    "string_parse_long#1", "string_parse_long#3", "string_parse_long#5", "string_parse_double#1",
    "string_parse_double#3", "string_parse_double#5", "string_from_long#2", "string_from_long#3",
    "string_from_double#2", "string_from_double#3",
    "object_create#1", "object_extend#2",
    "hash_get#3", "hash_entry#2", "hash_contains#2", "hash_remove#2", "hash_keys#1", "hash_values#1",
    "hash_pairs#1", "hash_clear#1",
    "heap_collect#0", "heap_size#0", "perf_reset#0", "perf_log#1",
    "serialize#1", "serialize#2", "unserialize#1", "unserialize#2", "unserialize#3",
    "script_query#5", "tokens_parse#4", "tokens_parse#6", "token_parse_string#1", "token_parse_string#3",
    "token_escape_string#1",
};

static const NativeEntry* const FAMILIES[] = {DIAGNOSTIC_NATIVES, ARRAY_NATIVES,         CONVERSION_NATIVES,
                                              HASH_NATIVES,       SERIALIZATION_NATIVES, TOKEN_NATIVES};

static NativeCallback find_callback(const char* name) {
  for (const NativeEntry* family : FAMILIES)
    for (const NativeEntry* e = family; e->name; e++)
      if (strcmp(e->name, name) == 0) return e->callback;
  return nullptr;
}

bool register_builtin_natives(Heap* heap) {
  for (const char* name : REGISTRATION_ORDER) {
    NativeCallback callback = find_callback(name);
    if (callback && !register_native(heap, name, callback)) return false;
  }
  return true;
}

Value raise_code(Heap* heap, Value* error, int32_t code) {
  create_error_from_code(heap, error, code);
  return make_int(0);
}

Value raise_message(Heap* heap, Value* error, const char* message) {
  *error = create_error(heap, message);
  return make_int(0);
}

}  // namespace zel

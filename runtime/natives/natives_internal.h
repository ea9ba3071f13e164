// The callbacks of the built-in native families, as natives.cpp's one ordered table sees them. Each
// family file defines its callbacks; the table in natives.cpp gives them their names and their order.
#pragma once

#include "runtime/heap/heap_internal.h"
#include "runtime/heap/native.h"

namespace zel {

// The one signature of every native (NativeCallback without the pointer).
using NativeSignature = Value(Heap* heap, Value* error, int32_t count, const Value* params, uintptr_t user_data);

// diagnostics.cpp
NativeSignature native_log, native_dump, native_to_string, native_to_string_pretty, native_error, native_clone,
    native_clone_deep, native_heap_collect, native_heap_size, native_perf_reset, native_perf_log;
// arrays.cpp
NativeSignature native_array_create, native_array_create_shared, native_array_get_shared_count, native_array_set_length,
    native_array_copy, native_array_fill, native_array_extract, native_array_insert, native_array_insert_array,
    native_array_append, native_array_replace_range, native_array_remove, native_object_create, native_object_extend;
// conversions.cpp
NativeSignature native_parse_int, native_parse_float, native_parse_long, native_parse_double, native_from_long,
    native_from_double;
// hashes.cpp
NativeSignature native_hash_get, native_hash_entry, native_hash_contains, native_hash_remove, native_hash_keys,
    native_hash_values, native_hash_pairs, native_hash_clear;
// serialization.cpp
NativeSignature native_serialize, native_serialize_into, native_unserialize, native_unserialize_from,
    native_unserialize_range;
// tokens.cpp
NativeSignature native_script_query, native_tokens_parse, native_token_parse_string, native_token_escape_string;

}  // namespace zel

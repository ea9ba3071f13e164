// The registry of built-in natives: one table of every family's natives in the fixed registration
// order, which gives each native its code position (so an entry must never move).
#include "runtime/natives/natives.h"

#include "runtime/natives/natives_internal.h"

namespace zel {

// Ties each script-visible name and parameter count to the C++ callback that runs it. The number
// after "#" is the count of parameters a script passes, so one name can have several entries.
// Forms that share a callback are told apart inside it by its count argument, as tokens_parse#4
// and tokens_parse#6 are in native_tokens_parse, while to_string#2 needs a callback of its own
// because it reads params[1], which a one-parameter call does not have. Both functions below hand
// out this same array, so a reader of the table sees the order used for registration. A new entry
// belongs at the end, since one placed earlier would shift the position of those after it.
static const NativeEntry BUILTIN_NATIVES[] = {
    {"log#1", native_log},
    {"dump#1", native_dump},
    {"to_string#1", native_to_string},
    {"to_string#2", native_to_string_pretty},
    {"error#1", native_error},
    {"clone#1", native_clone},
    {"clone_deep#1", native_clone_deep},
    {"array_create#1", native_array_create},
    {"array_create#2", native_array_create},
    {"array_create_shared#2", native_array_create_shared},
    {"array_get_shared_count#1", native_array_get_shared_count},
    {"array_set_length#2", native_array_set_length},
    {"array_copy#5", native_array_copy},
    {"array_fill#4", native_array_fill},
    {"array_extract#3", native_array_extract},
    {"array_insert#3", native_array_insert},
    {"array_insert_array#3", native_array_insert_array},
    {"array_insert_array#5", native_array_insert_array},
    {"array_append#2", native_array_append},
    {"array_append#4", native_array_append},
    {"array_replace_range#4", native_array_replace_range},
    {"array_replace_range#6", native_array_replace_range},
    {"array_remove#2", native_array_remove},
    {"array_remove#3", native_array_remove},
    {"string_parse_int#1", native_parse_int},
    {"string_parse_int#2", native_parse_int},
    {"string_parse_int#3", native_parse_int},
    {"string_parse_int#4", native_parse_int},
    {"string_parse_float#1", native_parse_float},
    {"string_parse_float#2", native_parse_float},
    {"string_parse_float#3", native_parse_float},
    {"string_parse_float#4", native_parse_float},
    {"string_parse_long#1", native_parse_long},
    {"string_parse_long#3", native_parse_long},
    {"string_parse_long#5", native_parse_long},
    {"string_parse_double#1", native_parse_double},
    {"string_parse_double#3", native_parse_double},
    {"string_parse_double#5", native_parse_double},
    {"string_from_long#2", native_from_long},
    {"string_from_long#3", native_from_long},
    {"string_from_double#2", native_from_double},
    {"string_from_double#3", native_from_double},
    {"object_create#1", native_object_create},
    {"object_extend#2", native_object_extend},
    {"hash_get#3", native_hash_get},
    {"hash_entry#2", native_hash_entry},
    {"hash_contains#2", native_hash_contains},
    {"hash_remove#2", native_hash_remove},
    {"hash_keys#1", native_hash_keys},
    {"hash_values#1", native_hash_values},
    {"hash_pairs#1", native_hash_pairs},
    {"hash_clear#1", native_hash_clear},
    {"heap_collect#0", native_heap_collect},
    {"heap_size#0", native_heap_size},
    {"perf_reset#0", native_perf_reset},
    {"perf_log#1", native_perf_log},
    {"serialize#1", native_serialize},
    {"serialize#2", native_serialize_into},
    {"unserialize#1", native_unserialize},
    {"unserialize#2", native_unserialize_from},
    {"unserialize#3", native_unserialize_range},
    {"script_query#5", native_script_query},
    {"tokens_parse#4", native_tokens_parse},
    {"tokens_parse#6", native_tokens_parse},
    {"token_parse_string#1", native_token_parse_string},
    {"token_parse_string#3", native_token_parse_string},
    {"token_escape_string#1", native_token_escape_string},
};

// The span only views the static array, so it stays valid for the whole run and the caller frees
// nothing. Its length comes from the array's own bound, so an added entry is counted without a
// separate constant to update.
std::span<const NativeEntry> builtin_natives() { return BUILTIN_NATIVES; }

// Hands over the whole table in one call, and passes the result of register_natives on unchanged,
// so a caller has to test it before relying on the natives.
bool register_builtin_natives(Heap* heap) { return register_natives(heap, BUILTIN_NATIVES); }

}  // namespace zel

// Loading scripts by name: from a directory ("<directory>/<name>.zel", with strict name checks so
// that a name can never leave the directory or reach a device, and only regular files read), from an
// in-memory table, or not at all; and the host's lookups of scripts and function references.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "runtime/compiler/compiler_internal.h"

namespace zel {

// Turns script names into compiled scripts and translates between function references and their
// names. Both working loaders append ".zel" to form the key, return a script already registered
// under it, and otherwise compile the source, passing themselves on so that nested loads take the
// same route. A loader reports failure by returning null, with a heap-allocated message if one
// could be made; an error already stored is kept, so the first cause survives. The lookups at the
// end go the other way, searching the name tables by value and handing out copies that the caller
// frees.
static void set_error(char** error, const char* format, const char* name) {
  if (!error || *error) return;
  // The first call only measures: with no buffer, snprintf returns the length without the
  // terminator, hence the extra byte below.
  int n = snprintf(nullptr, 0, format, name);
  if (n < 0) return;
  char* text = static_cast<char*>(heap_malloc(static_cast<size_t>(n) + 1));
  if (!text) return;
  snprintf(text, static_cast<size_t>(n) + 1, format, name);
  *error = text;
}

// ---- Names ----------------------------------------------------------------------------------------
static bool allowed_character(char c) {
  // The cast is needed because isalnum is undefined for negative values, which a plain char can
  // hold for bytes above 127. Backslash and colon are not in the list, so they are refused as
  // well.
  return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ' ' || c == '.' || c == '/';
}

// CON, PRN, AUX, NUL, or COM / LPT and one digit, before the component's first ".", in any case.
static bool is_device_name(const char* component, size_t length) {
  const char* dot = static_cast<const char*>(memchr(component, '.', length));
  // Only the part before the first dot counts: "com1.old" has a stem of 4 and is refused like
  // "com1".
  size_t stem = dot ? static_cast<size_t>(dot - component) : length;
  char upper[5] = {0};
  // This check must come before the copy: upper holds four characters and the terminator that
  // strcmp relies on.
  if (stem < 3 || stem > 4) return false;
  for (size_t i = 0; i < stem; i++) upper[i] = static_cast<char>(toupper(static_cast<unsigned char>(component[i])));
  if (stem == 3)
    return !strcmp(upper, "CON") || !strcmp(upper, "PRN") || !strcmp(upper, "AUX") || !strcmp(upper, "NUL");
  return (!strncmp(upper, "COM", 3) || !strncmp(upper, "LPT", 3)) && isdigit(static_cast<unsigned char>(upper[3]));
}

bool is_valid_script_name(const char* name) {
  size_t length = strlen(name);
  // The empty name is tested first because name[length - 1] would otherwise read before the
  // string. Searching for "./" catches a component that ends in a dot, and the last component,
  // which has no slash after it, is covered by the test of the final character.
  if (length == 0 || name[0] == '/' || name[length - 1] == '.' || strstr(name, "//") || strstr(name, "./"))
    return false;
  for (size_t i = 0; i < length; i++)
    if (!allowed_character(name[i])) return false;
  for (const char* component = name;;) {
    const char* slash = strchr(component, '/');
    size_t n = slash ? static_cast<size_t>(slash - component) : strlen(component);
    // Each component is checked, not just the last: "aux/util" fails on its directory part.
    // Refusing a leading dot also rules out "..".
    if (component[0] == '.' || is_device_name(component, n)) return false;
    if (!slash) return true;
    component = slash + 1;
  }
}

// ---- Directory loader -----------------------------------------------------------------------------
// Reads a whole file into a NUL-terminated buffer; false on a read error or without memory.
static bool read_file(FILE* file, char** out) {
  size_t length = 0, capacity = 4096 + 1;
  char* text = static_cast<char*>(heap_malloc(capacity));
  if (!text) return false;
  for (;;) {
    // Room for a full block and the terminator is ensured before each read. For a file of 5000
    // bytes, the first read leaves 1 byte free of 4097, the buffer doubles to 8194, and the second
    // read brings 904 bytes and ends the loop.
    if (capacity - length < 4096 + 1) {
      // Doubling stops once the capacity reaches 0x40000000, so a huge file fails here instead of
      // overflowing the size.
      void* grown = capacity < 0x40000000 ? heap_realloc(text, capacity * 2) : nullptr;
      if (!grown) {
        // A failed realloc leaves the old block allocated, so it is released here.
        free(text);
        return false;
      }
      text = static_cast<char*>(grown);
      capacity *= 2;
    }
    size_t n = fread(text + length, 1, 4096, file);
    length += n;
    // A short read means either end of file or an error, which ferror tells apart below. A file of
    // exactly 4096 bytes needs a second read that returns 0.
    if (n < 4096) break;
  }
  if (ferror(file)) {
    free(text);
    return false;
  }
  text[length] = 0;
  *out = text;
  return true;
}

// "%s%s%s" of up to three parts, malloc'd.
static char* join(const char* a, const char* b, const char* c) {
  size_t n = strlen(a) + strlen(b) + strlen(c);
  char* text = static_cast<char*>(heap_malloc(n + 1));
  if (text) snprintf(text, n + 1, "%s%s%s", a, b, c);
  return text;
}

Script* load_script_from_directory(Heap* heap, const char* name, char** error, void* directory) {
  if (!is_valid_script_name(name)) {
    set_error(error, "invalid script file name %s given", name);
    return nullptr;
  }
  char* key = join(name, ".zel", "");
  if (!key) return nullptr;
  // A registered script is returned without opening the file, so later changes on disk are not
  // picked up.
  if (Script* known = find_script(heap, key)) {
    free(key);
    return known;
  }
  const char* dir = directory ? static_cast<const char*>(directory) : ".";
  char* path = join(dir, "/", key);
  FILE* file = nullptr;
  // Without memory for the path, the load is reported as a failed read.
  FileOpenResult opened = path ? open_regular_file(path, &file) : FILE_UNREADABLE;
  free(path);
  Script* script = nullptr;
  char* text = nullptr;
  if (opened == FILE_MISSING) {
    set_error(error, "script %s not found", name);
  } else if (opened != FILE_OPENED || !read_file(file, &text)) {
    set_error(error, "reading of script %s failed", name);
  } else {
    // The source text is freed after this call, so the compiled script must not keep pointers into
    // it.
    script = compile_script(heap, key, text, error, load_script_from_directory, directory);
  }
  if (file) fclose(file);
  free(text);
  free(key);
  return script;
}

// ---- Table loader and refusal -----------------------------------------------------------------------
Script* load_script_from_table(Heap* heap, const char* name, char** error, void* sources) {
  // Table entries have to be named with the extension: a request for "util" looks for "util.zel".
  // The name is not validated here, as it never becomes a file path.
  char* key = join(name, ".zel", "");
  if (!key) return nullptr;
  Script* script = find_script(heap, key);
  if (!script) {
    // The table ends at an entry with a null name. An entry with a null text counts as not found,
    // and a null table as empty.
    const ScriptSource* source = static_cast<const ScriptSource*>(sources);
    while (source && source->name && strcmp(source->name, key) != 0) source++;
    if (!source || !source->name || !source->text)
      set_error(error, "script %s not found", name);
    else
      script = compile_script(heap, key, source->text, error, load_script_from_table, sources);
  }
  free(key);
  return script;
}

// It has the same parameters as the loaders above, so it can be passed wherever they can.
Script* refuse_script_loading(Heap* heap, const char* name, char** error, void* user_data) {
  set_error(error, "tried to load script %s.zel during resolving of function references with loading disabled", name);
  return nullptr;
}

// ---- Lookups --------------------------------------------------------------------------------------
static const char* registered_name(Heap* heap, const Script* script) {
  return name_table_key_of(&heap->scripts, script);
}

// The caller owns the returned copy. Null means no script, a script that is not registered, or no
// memory.
char* get_script_name(Heap* heap, Script* script) {
  const char* name = script ? registered_name(heap, script) : nullptr;
  return name ? heap_strdup(name) : nullptr;
}

// An unknown key or a null script gives the integer 0 instead of a reference. A reference carries
// only the function's index, which describe_function_reference uses to find it again in
// heap->functions.
Value get_function_reference(Heap* heap, Script* script, const char* key) {
  Function* f = script ? static_cast<Function*>(name_table_get(&script->functions, key)) : nullptr;
  return f ? make_function_ref(f->index) : make_int(0);
}

int32_t describe_function_reference(Heap* heap, Value value, char** script_name, char** key) {
  *script_name = *key = nullptr;
  if (!is_function_ref(value)) return -1;
  // The unsigned result lets one comparison check both ends: a payload below the base wraps to a
  // huge index and fails the range test.
  uint32_t index = value.payload - FUNCTION_REFERENCE_BASE;
  if (index >= static_cast<uint32_t>(heap->function_count) || !heap->functions[index]) return -1;
  Function* f = heap->functions[index];
  const char* name = registered_name(heap, f->script);
  const char* function_key = f->script ? name_table_key_of(&f->script->functions, f) : nullptr;
  if (!name || !function_key) return -1;
  *script_name = heap_strdup(name);
  *key = heap_strdup(function_key);
  // Either both names are returned or neither; if one copy fails, the other is freed, so the
  // caller has nothing to release after -1.
  if (!*script_name || !*key) {
    free(*script_name);
    free(*key);
    *script_name = *key = nullptr;
    return -1;
  }
  return f->parameter_count;
}

}  // namespace zel

// The host program: script heaps, the worker heap factory, the application's start and the host's
// own native, "file_read#1".
#include "host/host.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gui/gui.h"
#include "image/image.h"
#include "platform/platform.h"
#include "runtime/compiler/compiler.h"
#include "runtime/heap/native.h"
#include "runtime/interpreter/interpreter.h"
#include "runtime/natives/natives.h"

namespace zel {

// The size of a file that fits a byte array, or -1.
static int64_t readable_size(FILE* file) {
  struct stat info;
  if (fstat(fileno(file), &info) != 0) return -1;
  return info.st_size <= 0x7FFFFFFF ? static_cast<int64_t>(info.st_size) : -1;
}

// "file_read#1": the whole file as a byte array of shared memory.
static Value native_file_read(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  char* name = nullptr;
  if (int32_t rc = get_string_utf8(heap, params[0], 0, -1, &name, nullptr)) return raise_code(heap, error, rc);
  char message[256];
  snprintf(message, sizeof message, "can't read from file: %s", name);
  // Only regular files: a pipe or a device could block the call or never end.
  FILE* file = nullptr;
  FileOpenResult opened = open_regular_file(name, &file);
  free(name);
  if (opened != FILE_OPENED) return raise_message(heap, error, message);
  int64_t size = readable_size(file);
  if (size < 0) {
    fclose(file);
    return raise_message(heap, error, message);
  }
  Value array = create_shared_array(heap, static_cast<int32_t>(size), 1);
  if (!array.flag) {
    fclose(file);
    return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  }
  void* buffer = nullptr;
  if (int32_t rc = acquire_array_buffer(heap, array, 0, static_cast<int32_t>(size), 1, false, &buffer)) {
    fclose(file);
    return raise_code(heap, error, rc);
  }
  size_t read = size > 0 ? fread(buffer, 1, static_cast<size_t>(size), file) : 0;
  release_array_buffer(heap, array, 0, static_cast<int32_t>(size), buffer, 1, true);
  fclose(file);
  if (size == 0 || read != static_cast<size_t>(size)) return raise_message(heap, error, message);
  return array;
}

// The host's own natives, in registration order (after the built-ins).
static const NativeEntry HOST_NATIVES[] = {
    {"file_read#1", native_file_read},
};

Heap* make_script_heap() {
  Heap* heap = create_heap();
  if (!heap) return nullptr;
  if (!register_builtin_natives(heap) || !register_natives(heap, HOST_NATIVES) || !register_image_natives(heap)) {
    destroy_heap(heap);
    return nullptr;
  }
  return heap;
}

Heap* make_application_heap() {
  Heap* heap = make_script_heap();
  if (heap && !register_gui_natives(heap, worker_heap_factory, nullptr)) {
    destroy_heap(heap);
    return nullptr;
  }
  return heap;
}

Script* worker_heap_factory(Heap** heap, const char* name, char** error, void* factory_data) {
  *heap = make_script_heap();
  if (!*heap) return nullptr;
  return load_script_from_directory(*heap, name, error, const_cast<char*>("."));
}

Script* load_application(Heap* heap, char** error) {
  return load_script_from_directory(heap, "game/main", error, const_cast<char*>("."));
}

// The application's heap lives as long as the process once its init#0 has run.
static Heap* main_heap;

int32_t app_main() {
  Heap* heap = make_application_heap();
  if (!heap) {
    fprintf(stderr, "out of memory\n");
    return 0;
  }
  char* error = nullptr;
  Script* main = load_application(heap, &error);
  if (!main) {
    fprintf(stderr, "%s\n", error ? error : "");
    fflush(stderr);
    free(error);
    destroy_heap(heap);  // the program ends: nothing will call into this heap
    return 0;
  }
  Value failure = make_int(0);
  call_function_by_name(heap, main, "init#0", &failure);
  if (failure.payload == 0) {
    main_heap = heap;
    return 1;
  }
  dump_value(heap, failure, true);
  destroy_heap(heap);
  return 0;
}

}  // namespace zel

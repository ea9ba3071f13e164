// `zel check`: compiles the application without running its init and reports what stops it.
#include "host/check.h"

#include <cstdio>
#include <cstdlib>

#include "host/host.h"

namespace zel {

int32_t check_application() {
  Heap* heap = make_script_heap();
  if (!heap) {
    fprintf(stderr, "out of memory\n");
    return 1;
  }
  char* error = nullptr;
  Script* main = load_application(heap, &error);
  if (!main) fprintf(stderr, "%s", error ? error : "");
  free(error);
  destroy_heap(heap);
  return main ? 0 : 1;
}

}  // namespace zel

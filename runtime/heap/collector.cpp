// Garbage collection entry points. Marking and sweeping are not built yet: `collect` frees nothing,
// so allocation falls through to table growth and the threshold only adapts upwards.
#include "runtime/heap/heap_internal.h"

namespace zel {

int32_t collect(Heap* heap) { return 0; }

int32_t collect_garbage(Heap* heap) {
  clear_temporary_roots(heap);
  return collect(heap);
}

}  // namespace zel

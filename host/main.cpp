// The zel program: runs the application in the working directory (game/main.zel).
// Until the compiler and interpreter are in, it only checks that a heap can be made and says so.
#include <cstdio>

#include "runtime/heap/heap.h"

int main(int argc, char** argv) {
  zel::Heap* heap = zel::create_heap();
  if (!heap) {
    fprintf(stderr, "zel: out of memory\n");
    return 1;
  }
  zel::destroy_heap(heap);
  fprintf(stderr, "zel: cannot run scripts yet: the compiler and interpreter are not built\n");
  return 1;
}

// The zel program for tests, collecting garbage at every allocation: a script that runs the same
// here as under zel proves that everything it holds is reachable from a root.
#include "host/host.h"
#include "runtime/heap/heap_internal.h"

int main(int argc, char** argv) {
  zel::set_collect_always(true);
  return zel::run_program(argc, argv);
}

// The zel program's command line: runs the application in the working directory (or in the folder given), that is
// game/main.zel and its init function. Exits with 1 when loading or init fails, 0 otherwise.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "host/host.h"

namespace zel {

static void usage(FILE* out) {
  fprintf(out,
          "usage: zel [DIR]\n"
          "Runs the application in DIR (default: the working directory): compiles game/main.zel and\n"
          "the scripts it imports, then calls its function init(). Errors go to the standard error stream.\n");
}

int32_t run_program(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h")))) {
    usage(argc > 2 ? stderr : stdout);
    return argc > 2 ? 2 : 0;
  }
  if (argc == 2 && chdir(argv[1]) != 0) {
    fprintf(stderr, "zel: cannot enter %s\n", argv[1]);
    return 1;
  }
  // Without the GUI library nothing can deliver events, so the program ends after a successful init.
  return app_main() ? 0 : 1;
}

}  // namespace zel

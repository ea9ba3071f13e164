// The zel program's command line: runs the application in the working directory (or in the folder given),
// checks it without running it (`zel check`), or lists its bytecode (`zel --list`). Exit status: 0 on
// success, 1 when loading, init or the check fails, 2 for a wrong command line.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/check.h"
#include "host/host.h"
#include "runtime/compiler/compiler.h"
#include "runtime/interpreter/listing.h"

#ifndef ZEL_VERSION
#define ZEL_VERSION "0.1.0"
#endif
#ifndef ZEL_DOC_DIR
#define ZEL_DOC_DIR "/usr/local/share/doc/zel"
#endif

namespace zel {

static void usage(FILE* out) {
  fprintf(out,
          "usage: zel [DIR]                 run the application in DIR (default: the working directory)\n"
          "       zel check [DIR]           compile the application without running it and report problems\n"
          "       zel --list DIR [NAME#N]   print the bytecode of the application, or of one function of\n"
          "                                 game/main.zel, on the standard output\n"
          "       zel --version | --help\n"
          "An application is a folder holding game/main.zel; zel compiles it and the scripts it imports, then\n"
          "calls its function init(). Errors go to the standard error stream. A folder named like an option\n"
          "or like \"check\" is given with a path, as in ./check, or after \"--\".\n"
          "The language is described in language.md and the natives in natives.md, installed in\n"
          "%s (docs/ in the source tree).\n",
          ZEL_DOC_DIR);
}

static int32_t wrong_command_line(const char* message, const char* argument) {
  if (message) fprintf(stderr, "zel: %s%s\n", message, argument);
  usage(stderr);
  return 2;
}

// Enters the application's folder; false after reporting why it cannot be entered.
static bool enter_folder(const char* dir) {
  if (!dir || chdir(dir) == 0) return true;
  fprintf(stderr, "zel: cannot enter %s: %s\n", dir, strerror(errno));
  return false;
}

// `zel --list`: the listing of every function, or of one function of game/main, on standard output.
static int32_t list_application(const char* key) {
  Heap* heap = make_script_heap();
  if (!heap) {
    fprintf(stderr, "out of memory\n");
    return 1;
  }
  char* error = nullptr;
  Script* main = load_application(heap, &error);
  if (!main) {
    fprintf(stderr, "%s\n", error ? error : "");
    free(error);
    destroy_heap(heap);
    return 1;
  }
  char* text = list_bytecode(heap, main, key);
  int32_t status = 0;
  if (text && strncmp(text, "error: ", 7) == 0) {
    fputs(text, stderr);
    status = 1;
  } else if (text) {
    fputs(text, stdout);
    fflush(stdout);
  }
  free(text);
  destroy_heap(heap);
  return status;
}

int32_t run_program(int argc, char** argv) {
  enum Mode { RUN, CHECK, LIST } mode = RUN;
  const char* operands[2] = {nullptr, nullptr};
  int32_t operand_count = 0;
  bool options_done = false;
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (!options_done && arg[0] == '-' && arg[1]) {
      if (!strcmp(arg, "--")) {
        options_done = true;
      } else if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) {
        usage(stdout);
        return 0;
      } else if (!strcmp(arg, "--version")) {
        printf("zel %s\n", ZEL_VERSION);
        return 0;
      } else if (!strcmp(arg, "--list") && mode == RUN && operand_count == 0) {
        mode = LIST;
      } else {
        return wrong_command_line("unknown option ", arg);
      }
      continue;
    }
    if (!options_done && mode == RUN && operand_count == 0 && !strcmp(arg, "check")) {
      mode = CHECK;
      continue;
    }
    if (operand_count == (mode == LIST ? 2 : 1)) return wrong_command_line("too many arguments", "");
    operands[operand_count++] = arg;
  }
  if (!enter_folder(operands[0])) return 1;
  switch (mode) {
    case CHECK:
      return check_application();
    case LIST:
      return list_application(operands[1]);
    case RUN:
      break;
  }
  // Without the GUI library nothing can deliver events, so the program ends after a successful init.
  return app_main() ? 0 : 1;
}

}  // namespace zel

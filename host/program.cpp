// The zel program's command line: runs the application in the working directory (or in the folder given),
// checks it without running it (`zel check`), or lists its bytecode (`zel --list`). Exit status: 0 on
// success, 1 when loading, init or the check fails, 2 for a wrong command line.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gui/gui.h"
#include "host/check.h"
#include "host/desktop.h"
#include "host/host.h"
#include "image/png.h"
#include "platform/headless/event_script.h"
#include "platform/headless/headless.h"
#include "platform/platform.h"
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
          "       zel --headless [--events FILE] [DIR]\n"
          "                                 run it without a display, through its message loop, until its\n"
          "                                 last window is destroyed (or FILE's input has been replayed)\n"
          "       zel check [DIR]           compile the application without running it and report problems\n"
          "       zel --list DIR [NAME#N]   print the bytecode of the application, or of one function of\n"
          "                                 game/main.zel, on the standard output\n"
          "       zel --version | --help\n"
          "An application is a folder holding game/main.zel; zel compiles it and the scripts it imports, then\n"
          "calls its function init(). Errors go to the standard error stream. A folder named like an option\n"
          "or like \"check\" is given with a path, as in ./check, or after \"--\".\n"
          "The language is described in language.md and the natives in natives.md, installed in\n"
          "%s (docs/ in the source tree).\n"
          "Without --headless, zel opens its windows on the desktop (X11 or Wayland, through GTK 3) and runs\n"
          "until the application ends; without a display it says so and exits with status 1.\n"
          "An event script (--events) holds one step per line; '#' starts a comment line. Windows are\n"
          "numbered 1, 2, ... in the order they are made (buttons and canvases too); x y are in the\n"
          "client area of W's top-level window; MODS are any of ctrl shift alt:\n"
          "  wait MS                          let the application run for MS milliseconds\n"
          "  move W X Y [MODS]                press W X Y left|middle|right [MODS]   release W X Y BUTTON [MODS]\n"
          "  wheel W DELTA [horizontal] [MODS] (120 per notch)\n"
          "  key down|up NAME [MODS]          (Esc, F1, A, 1, Tab, Enter, Left, PageDown, Numpad0, ...)\n"
          "  type TEXT                        char CODE   focus W   activate W   resize W WIDTH HEIGHT\n"
          "  close W                          click W (a button)   answer ok|cancel|yes|no (message boxes)\n"
          "  menu W PATH                      popup PATH   dismiss   (PATH: item texts or #N, joined by >)\n"
          "  scroll W horizontal|vertical line-back|line-forward|page-back|page-forward|start|end|track POS\n"
          "  snapshot W FILE.png              end (the program ends with status 0, as after the last step)\n",
          ZEL_DOC_DIR);
}

// 0 once what went to the standard output has reached it; 1, after saying why, when it could not.
static int32_t written_out() {
  if (fflush(stdout) == 0 && !ferror(stdout)) return 0;
  fprintf(stderr, "zel: cannot write to the standard output: %s\n", strerror(errno));
  return 1;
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
  Heap* heap = make_application_heap();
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
    // A listing that did not reach its file (a full disk, a closed pipe) is a failure.
    if (fputs(text, stdout) < 0 || fflush(stdout) != 0) {
      fprintf(stderr, "zel: cannot write the listing: %s\n", strerror(errno));
      status = 1;
    }
  }
  free(text);
  destroy_heap(heap);
  return status;
}

// Reads and parses an event script; null after reporting why it cannot be used.
static EventScript* read_event_script(const char* path) {
  FILE* file = nullptr;
  if (open_regular_file(path, &file) != FILE_OPENED) {
    fprintf(stderr, "zel: cannot read the event script %s\n", path);
    return nullptr;
  }
  char* text = nullptr;
  size_t length = 0, capacity = 0;
  for (int c; (c = fgetc(file)) != EOF;) {
    if (length + 1 >= capacity) {
      size_t grown = capacity ? capacity * 2 : 4096;
      char* bigger = static_cast<char*>(realloc(text, grown));
      if (!bigger) {
        free(text);
        fclose(file);
        fprintf(stderr, "out of memory\n");
        return nullptr;
      }
      text = bigger;
      capacity = grown;
    }
    text[length++] = static_cast<char>(c);
  }
  fclose(file);
  if (!text) text = static_cast<char*>(calloc(1, 1));
  if (!text) return nullptr;
  text[length] = 0;
  char* error = nullptr;
  EventScript* script = parse_event_script(text, &error);
  free(text);
  if (!script) fprintf(stderr, "zel: %s:%s\n", path, error ? error : " out of memory");
  free(error);
  return script;
}

// Writes a headless window's surface as a PNG file.
static bool write_snapshot(PlatformWindow* window, const char* path, void*) {
  int32_t width, height;
  const uint32_t* pixels = headless_surface(window, &width, &height);
  if (!pixels) return false;
  size_t size = 0;
  uint8_t* png = png_encode(pixels, width, height, width, &size);
  if (!png) return false;
  FILE* file = fopen(path, "wb");
  bool written = file && fwrite(png, 1, size, file) == size;
  if (file && fclose(file) != 0) written = false;
  free(png);
  return written;
}

// Runs the application: the GUI library starts on the desktop's window system (or the headless one),
// init#0 runs, and the message loop runs until the program ends. Without a display a desktop run ends
// at once with one line saying so.
static int32_t run_application(bool headless, EventScript* script) {
  const WindowSystem* system = headless ? headless_window_system() : open_desktop_window_system();
  if (!system || !gui_start(system)) return 1;
  if (!app_main()) {
    free_event_script(script);
    return 1;
  }
  if (script) replay_event_script(script, write_snapshot, nullptr);
  return gui_run_loop();
}

int32_t run_program(int argc, char** argv) {
  enum Mode { RUN, CHECK, LIST } mode = RUN;
  const char* operands[2] = {nullptr, nullptr};
  int32_t operand_count = 0;
  bool options_done = false, headless = false;
  const char* events = nullptr;
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (!options_done && arg[0] == '-' && arg[1]) {
      if (!strcmp(arg, "--")) {
        options_done = true;
      } else if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) {
        usage(stdout);
        return written_out();
      } else if (!strcmp(arg, "--version")) {
        printf("zel %s\n", ZEL_VERSION);
        return written_out();
      } else if (!strcmp(arg, "--list") && mode == RUN && operand_count == 0 && !headless) {
        mode = LIST;
      } else if (!strcmp(arg, "--headless") && mode == RUN && operand_count == 0) {
        headless = true;
      } else if (!strcmp(arg, "--events") && headless && !events && operand_count == 0) {
        if (i + 1 >= argc) return wrong_command_line("--events needs a file", "");
        events = argv[++i];
      } else {
        return wrong_command_line("unknown option ", arg);
      }
      continue;
    }
    if (!options_done && mode == RUN && operand_count == 0 && !headless && !strcmp(arg, "check")) {
      mode = CHECK;
      continue;
    }
    if (operand_count == (mode == LIST ? 2 : 1)) return wrong_command_line("too many arguments", "");
    operands[operand_count++] = arg;
  }
  EventScript* script = nullptr;
  if (events && !(script = read_event_script(events))) return 2;
  if (!enter_folder(operands[0])) return 1;
  if (mode == RUN) return run_application(headless, script);
  switch (mode) {
    case CHECK: return check_application();
    case LIST: return list_application(operands[1]);
    case RUN: break;
  }
  return 0;
}

}  // namespace zel

// Loading the GTK backend: its module lies at a path fixed by the build, relative to the folder of the
// zel program's own file (never the working directory, never a path from the environment), and is
// opened only once a display is named, so that runs without one never pay for loading GTK.
#include "host/desktop.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/gtk/gtk_backend.h"

#ifndef ZEL_GTK_MODULE
#define ZEL_GTK_MODULE "../lib/zel/libzel_gtk.so"
#endif

namespace zel {

static bool display_named() {
  const char* x11 = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

// Drops the last component of `path` (a folder's path without a trailing slash); false at the root.
static bool drop_last_component(char* path) {
  char* slash = strrchr(path, '/');
  if (!slash) return false;
  *slash = 0;
  return true;
}

// The module's absolute path: ZEL_GTK_MODULE (each leading "../" one folder up) from the folder that
// holds this program's file. False when that file's path cannot be read or the result does not fit.
static bool gtk_module_path(char* path, size_t size) {
  ssize_t length = readlink("/proc/self/exe", path, size - 1);
  if (length <= 0 || static_cast<size_t>(length) >= size - 1) return false;
  path[length] = 0;
  if (!drop_last_component(path)) return false;
  const char* relative = ZEL_GTK_MODULE;
  for (; strncmp(relative, "../", 3) == 0; relative += 3)
    if (!drop_last_component(path)) return false;
  size_t folder = strlen(path);
  int written = snprintf(path + folder, size - folder, "/%s", relative);
  return written > 0 && static_cast<size_t>(written) < size - folder;
}

// dlerror's text without the module's path in front, which the caller's line names already.
static const char* load_problem(const char* path) {
  const char* problem = dlerror();
  if (!problem) return "unknown error";
  size_t length = strlen(path);
  if (strncmp(problem, path, length) == 0 && strncmp(problem + length, ": ", 2) == 0) return problem + length + 2;
  return problem;
}

// The module's entry, or null after saying why it cannot be had. The module stays loaded until the
// process exits (GTK cannot be unloaded, and leak reports need its symbols).
static GtkModuleEntry load_gtk_module() {
  char path[PATH_MAX];
  if (!gtk_module_path(path, sizeof path)) {
    fprintf(stderr, "zel: cannot load the GTK backend: the zel program's own path cannot be read\n");
    return nullptr;
  }
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  void* entry = module ? dlsym(module, GTK_MODULE_ENTRY) : nullptr;
  if (!entry) {
    fprintf(stderr, "zel: cannot load the GTK backend %s: %s\n", path, load_problem(path));
    return nullptr;
  }
  return reinterpret_cast<GtkModuleEntry>(entry);
}

const WindowSystem* open_desktop_window_system() {
  char problem[256];
  if (!display_named()) {
    fprintf(stderr,
            "zel: no display to open windows on (DISPLAY and WAYLAND_DISPLAY are unset); run zel --headless "
            "to go without one\n");
    return nullptr;
  }
  GtkModuleEntry open_gtk = load_gtk_module();
  if (!open_gtk) return nullptr;
  const WindowSystem* system = open_gtk(problem, sizeof problem);
  if (!system) fprintf(stderr, "zel: %s; run zel --headless to go without one\n", problem);
  return system;
}

}  // namespace zel

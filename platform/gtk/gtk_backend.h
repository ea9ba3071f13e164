// The GTK 3 window system: top-level windows, buttons, canvases and scroll bars as GTK widgets, input
// from GDK events, the loop as GLib's main loop. It is built as the module libzel_gtk.so, which the
// host loads only for runs that open windows; this header is the module's whole public face.
// Scripts see device pixels: every position and size crosses the layer multiplied by the display's
// scale factor, and canvases present at that scale.
#pragma once

#include <cstddef>

#include "platform/window_system.h"

// Opens the display GTK would use, without letting GTK print anything, and gives the backend's table.
// Null with a one-line description of the problem in `problem` (no display named, or the named one
// cannot be opened). The module's only exported symbol.
extern "C" const zel::WindowSystem* zel_gtk_window_system(char* problem, size_t size);

namespace zel {

// What the host looks up in the module, and its type.
inline constexpr const char GTK_MODULE_ENTRY[] = "zel_gtk_window_system";
using GtkModuleEntry = const WindowSystem* (*)(char* problem, size_t size);

}  // namespace zel

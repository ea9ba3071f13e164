// The GTK 3 window system: top-level windows, buttons, canvases and scroll bars as GTK widgets, input
// from GDK events, the loop as GLib's main loop. Scripts see device pixels: every position and size
// crosses the layer multiplied by the display's scale factor, and canvases present at that scale.
#pragma once

#include <cstddef>

#include "platform/window_system.h"

namespace zel {

// Opens the display GTK would use, without letting GTK print anything. False with a one-line
// description of the problem in `problem` (no display named, or the named one cannot be opened).
bool gtk_open_display(char* problem, size_t size);

// The backend's table; gtk_open_display must have succeeded first.
const WindowSystem* gtk_window_system();

}  // namespace zel

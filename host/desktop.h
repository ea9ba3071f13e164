// The desktop's window system for plain runs: the GTK backend, loaded from its module only then, so
// that headless runs, checks and listings never load GTK.
#pragma once

#include "platform/window_system.h"

namespace zel {

// Loads the GTK module and opens the display; null after one line on the standard error stream saying
// why not (no display named, the module cannot be loaded, the display cannot be opened).
const WindowSystem* open_desktop_window_system();

}  // namespace zel

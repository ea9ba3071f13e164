// The GUI library's public face: registering its natives in a heap, starting it on a window system,
// and running the message loop. Views, event dispatch, painting and the tick machinery live behind
// this header; the window system is reached only through platform/window_system.h.
#pragma once

#include <cstdint>

#include "platform/window_system.h"
#include "runtime/heap/heap.h"

namespace zel {

// The host's maker of worker heaps (see the host): stores the new heap in *heap first, loads the
// script `name` and returns it, or null with *error set.
using WorkerHeapFactory = Script* (*)(Heap** heap, const char* name, char** error, void* factory_data);

// Registers the natives of views and windows in the heap (the GUI thread's heap), keeping the factory
// and its value for workers. False when memory runs out.
bool register_gui_natives(Heap* heap, WorkerHeapFactory factory, void* factory_data);

// Start-up: takes the window system, reads its measurements, makes the GUI lock and the two events
// and starts the event thread. On failure writes the message ("Thread Creation Failed!", ...) to the
// standard error stream and returns false.
bool gui_start(const WindowSystem* window_system);
// Runs the message loop until it ends: the last window destroyed, or nothing left that could ever
// deliver an event (no window, timer, worker or pending posted call). The loop's exit status.
int32_t gui_run_loop();

// Makes the painter scripts paint with, for an image, with the painter's origin moved by (dx, dy);
// the integer 0 on failure. The image library's painter_create_for_image unless tests give their
// own (null gives it back).
using PainterFactory = Value (*)(Heap* heap, Value image, int32_t dx, int32_t dy, Value* error);
void set_painter_factory(PainterFactory factory);

}  // namespace zel

// The host program's pieces: script heaps with every native library registered, the heap factory of
// worker threads, and the application's start (load game/main, run its init#0).
#pragma once

#include "runtime/heap/heap.h"

namespace zel {

// A heap with the built-in natives, the host's "file_read#1" and the image natives; null without memory.
Heap* make_script_heap();
// The application's heap: a script heap with the GUI natives too (they reach the window system only
// once the GUI library has been started); null without memory.
Heap* make_application_heap();
// Makes a worker's heap (stored in *heap first, so the caller owns it even on failure) and loads the
// script `name` from the working directory; null with *error set when loading fails.
Script* worker_heap_factory(Heap** heap, const char* name, char** error, void* factory_data);
// Compiles game/main from the working directory (and what it imports) into the heap without running
// anything of it; null with *error set when that fails.
Script* load_application(Heap* heap, char** error);
// Loads game/main from the working directory and runs its init#0, reporting failures on the standard
// error stream. 1 when the application is running (its heap stays alive), 0 when it must end.
int32_t app_main();
// The zel command line: `zel [DIR]` runs the application in DIR, `zel --headless [--events FILE] DIR`
// runs it on the headless window system through its message loop, `zel check [DIR]` checks it and
// `zel --list DIR [NAME#N]` lists its bytecode; 0 on success (or the loop's status), 1 when loading,
// init or the check fails, 2 for a wrong command line or event script.
int32_t run_program(int argc, char** argv);

}  // namespace zel

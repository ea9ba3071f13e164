// Event scripts for the headless window system: a small line format of user input (pointer, wheel,
// keys, typed text, focus, resizing, close requests, scroll bars, button clicks, menu commands,
// message box answers, pauses, snapshots) parsed once and replayed by the loop's driver. The format
// is described in docs/gui.md and in `zel --help`.
#pragma once

#include <cstdint>

#include "platform/headless/headless.h"

namespace zel {

// The key names of event scripts, one per key code that exists ("Esc", "F1", ..., "Numpad9").
struct KeyName {
  int32_t code;
  const char* name;
};
extern const KeyName KEY_NAMES[];
extern const int32_t KEY_NAME_COUNT;
// The key code of a name (compared without case), or 0.
int32_t key_code_of(const char* name);

struct EventScript;

// Writes a window's surface to a file; false when it could not (reported by the replay).
using SnapshotWriter = bool (*)(PlatformWindow* window, const char* path, void* data);

// Parses the whole text. Null on a fault, with *error a malloc'd "LINE: message" text (null when
// memory ran out).
EventScript* parse_event_script(const char* text, char** error);
void free_event_script(EventScript* script);
int32_t event_script_length(const EventScript* script);

// Replays the script through the headless driver, from its first step; when the last step has run
// the loop is asked to end with status 0. Problems (a window number that names no window, a failed
// snapshot) are written to the standard error stream as "events:LINE: message" and the step skipped.
void replay_event_script(EventScript* script, SnapshotWriter snapshot, void* snapshot_data);

}  // namespace zel

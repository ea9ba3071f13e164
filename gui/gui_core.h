// What the GUI library's files share: the ViewRecord behind every view value, the library's one state
// record (the GUI thread's heap, the window system, the focused and entered views, the GUI lock and
// the tick lists), event numbers and value slots, and the operations the files call on each other.
#pragma once

#include <cstdint>

#include "gui/gui.h"
#include "platform/platform.h"
#include "platform/window_system.h"
#include "runtime/heap/heap.h"

namespace zel {

// Script coordinates may lie anywhere in 32 bits: sums are taken in 64 bits and clamped back.
inline int32_t clamp_to_int32(int64_t v) {
  return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

enum ViewKind : int32_t { VIEW_WINDOW = 0, VIEW_BUTTON = 1, VIEW_CANVAS = 2 };

// View value lengths and the slots the library reads.
constexpr int32_t WINDOW_VALUE_LENGTH = 11, CANVAS_VALUE_LENGTH = 10, BUTTON_VALUE_LENGTH = 9;
enum ViewSlot : int32_t {
  SLOT_HANDLE = 0,
  SLOT_MOUSE = 4,
  SLOT_KEY = 5,
  SLOT_FOCUS = 6,
  SLOT_DESTROYED = 7,
  SLOT_WINDOW_CLOSE = 8,
  SLOT_WINDOW_RESIZED = 9,
  SLOT_WINDOW_ACTIVATED = 10,
  SLOT_CANVAS_RESIZED = 8,
  SLOT_CANVAS_PAINT = 9,
  SLOT_ACTION = 7,
  SLOT_ACTION_DATA = 8,
};

// Event type numbers scripts see.
enum EventType : int32_t {
  EVENT_WINDOW_DESTROYED = 0,
  EVENT_WINDOW_CLOSE = 1,
  EVENT_WINDOW_RESIZED = 2,
  EVENT_WINDOW_ACTIVATED = 3,
  EVENT_CANVAS_DESTROYED = 4,
  EVENT_CANVAS_RESIZED = 5,
  EVENT_CANVAS_PAINT = 6,
  MOUSE_MOVE = 1,
  MOUSE_DRAG = 2,
  MOUSE_DOWN = 3,
  MOUSE_UP = 4,
  MOUSE_ENTER = 5,
  MOUSE_LEAVE = 6,
  EVENT_KEY_DOWN = 7,
  EVENT_KEY_UP = 8,
  EVENT_KEY_TYPED = 9,
  EVENT_FOCUS_GAINED = 10,
  EVENT_FOCUS_LOST = 11,
};

constexpr int32_t CURSOR_CODE_COUNT = 16;
// The pointer shape of each script cursor code.
extern const int32_t CURSOR_TABLE[CURSOR_CODE_COUNT];

struct ScrollState {
  int32_t position, maximum, page;
  bool always_show;
};

// One per view, zero-filled at creation; freed by the view handle's release when the value is
// collected. Invariants: `window` is null before realization and after destruction (`destroyed`
// set); a linked child holds an external reference on its value taken by view_add#2, dropped when
// it is unlinked; `heap` and `value` never change.
struct ViewRecord {
  Heap* heap;
  Value value;
  ViewKind kind;
  PlatformWindow* window;
  bool destroyed;
  int32_t rect[4];  // as last set by view_set_rect#2
  int32_t cursor;
  ViewRecord* parent;
  ViewRecord* previous_sibling;
  ViewRecord* next_sibling;
  ViewRecord* first_child;
  ViewRecord* last_child;
  uint32_t last_press_time;
  int32_t last_press_x, last_press_y, click_count;
  // Windows.
  char* title;    // also a button's label
  int32_t flags;  // window_create#4, button_create#2 or canvas_create#1 flags
  int32_t minimum_width, minimum_height;
  bool maximized;
  ViewRecord* saved_focus;
  // Canvases.
  ScrollState scroll[2];
  int32_t applied_scroll[2];
  bool active_rendering;
  ViewRecord* next_active;
  Value active_image;  // externally referenced while non-zero
  int32_t overdraw;
  bool focusable;
};

struct GuiState {
  const WindowSystem* ws;
  WindowMetrics metrics;
  Heap* heap;                    // the GUI thread's heap (the first heap the natives were registered in)
  int32_t view_type, menu_type;  // the first two of the library's five handle type ids
  int32_t open_windows;
  int32_t notify_icons;
  int32_t running_workers;
  ViewRecord* focused_view;
  ViewRecord* entered_view;
  int32_t focus_direction;
  int32_t collection_timer;
  Lock* gui_lock;
  Event* wake_event;
  Event* tick_done_event;
  bool tick_running;
  ViewRecord* active_list;  // canvases in active rendering, guarded by the GUI lock
  PainterFactory painter_factory;
};
extern GuiState gui;

// views.cpp
ViewRecord* view_of_value(Heap* heap, Value value);
void unlink_view(ViewRecord* view);
void clear_view_references(ViewRecord* view);
// True while the library tears windows down itself: their reports are ignored.
bool gui_reports_ignored();
// dispatch.cpp
void schedule_collection(Heap* heap);
void dispatch_view_event(ViewRecord* view, int32_t type);
bool dispatch_mouse_event(ViewRecord* view, int32_t type, int32_t x, int32_t y, int32_t button, int32_t modifiers,
                          int32_t clicks);
bool dispatch_key_event(ViewRecord* view, int32_t type, int32_t key_code, int32_t modifiers);
bool dispatch_key_typed(ViewRecord* view, uint32_t code_point, int32_t modifiers);
void dispatch_focus_event(ViewRecord* view, int32_t type, int32_t direction);
void dispatch_action(ViewRecord* button);
void dispatch_paint(ViewRecord* view, Value painter);
void move_child_views(ViewRecord* canvas);
void repaint_rectangle(ViewRecord* canvas, int64_t left, int64_t top, int64_t right, int64_t bottom);
extern const WindowHandlers GUI_HANDLERS;
// timers.cpp (the GUI lock held for all but registration)
bool register_timer_natives(Heap* heap);
bool timers_pending_now();  // a timer with interval 0 runs on every tick
bool timers_running();
int32_t milliseconds_to_next_timer();  // -1 without timers
void run_due_timers();
// loop.cpp
void set_active_rendering(ViewRecord* canvas, bool on);
void leave_active_rendering(ViewRecord* canvas);
void render_active_canvas(ViewRecord* canvas);
void gui_idle();

}  // namespace zel

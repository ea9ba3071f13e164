// The headless window system: windows and controls as plain records in memory, canvases painting
// into pixel surfaces a test can read back, and a driver that injects input as a user would (the
// pointer is routed to the deepest child under it, keys to the focused window, menu commands chosen
// by item path). Used by tests, by `zel --headless` and wherever no display is wanted.
#pragma once

#include <cstdint>

#include "platform/window_system.h"

namespace zel {

// The backend's table. Its metrics are fixed: dialog unit 6 (scale 1.0), line height 16, a 1920 x 1080
// screen, 500 ms and 2 pixels for double clicks.
const WindowSystem* headless_window_system();

// ---- The driver -----------------------------------------------------------------------------------
// Windows are addressed by number: 1 for the first window made, in creation order (children too).
PlatformWindow* headless_window(int32_t number);
int32_t headless_window_number(PlatformWindow* window);
int32_t headless_open_windows();  // every window not yet destroyed

// Pointer input at (x, y) in the client area of `window`'s top-level window; the report goes to the
// window holding the capture, else to the deepest shown child under the point. `modifiers` are the
// keyboard bits (Ctrl, Shift, Alt); the backend adds the button bits.
void headless_pointer(PlatformWindow* window, int32_t action, int32_t x, int32_t y, int32_t button, int32_t modifiers);
void headless_wheel(PlatformWindow* window, int32_t delta, bool horizontal, int32_t modifiers);
// Keys and typed text go to the focused window, or to the active top-level window without one.
void headless_key(bool down, int32_t key_code, int32_t modifiers);
void headless_type(uint32_t code_point, int32_t modifiers);
void headless_focus(PlatformWindow* window);
void headless_activate(PlatformWindow* window);
void headless_resize(PlatformWindow* window, int32_t client_width, int32_t client_height);
void headless_close(PlatformWindow* window);
void headless_scroll(PlatformWindow* window, int32_t bar, int32_t request, int32_t track_position);
void headless_click(PlatformWindow* window);
// Answers the next message boxes will give, in order; without one a box answers its first button.
bool headless_queue_answer(int32_t answer);

// ---- Menus ----------------------------------------------------------------------------------------
// A menu handle is never reused, so a stale handle names no menu. One popup is open at a time:
// showing another replaces it, and it stays open until an item of it is chosen, it is dismissed, or
// its menu or window goes.

// One step of a path through menus: the first item with this text (compared exactly), or, when
// `text` is null, the item at `position`.
struct MenuPathStep {
  const char* text;
  int32_t position;
};
enum MenuChoice : int32_t {
  MENU_CHOSEN,        // reported as menu_command
  MENU_NO_MENU,       // the window has no menu bar, or no popup is open
  MENU_NO_ITEM,       // the path names no item (or goes through an item that is no submenu)
  MENU_IS_SEPARATOR,  // separators and submenu headers are not commands: nothing is reported
  MENU_IS_SUBMENU,
};
// Chooses the item at the end of `path`, as a user would: in the menu bar of `window`'s top-level
// window, or in the open popup when `window` is null. A chosen item closes the open popup (a choice
// in a menu bar too, as a click outside the popup would) before it is reported.
MenuChoice headless_menu_command(PlatformWindow* window, const MenuPathStep* path, int32_t length);
// Closes the open popup without a choice; false when none is open.
bool headless_dismiss_popup();

struct HeadlessPopup {
  PlatformMenu* menu;  // null when no popup is open
  PlatformWindow* window;
  int32_t x, y;  // as given to show_popup_menu
};
HeadlessPopup headless_popup();
PlatformMenu* headless_menu_bar(PlatformWindow* window);
int32_t headless_open_menus();                     // every menu not yet destroyed
int32_t headless_menu_length(PlatformMenu* menu);  // -1 for a handle that names no menu
// An item: its text (null for a separator) and the submenu under it (null for others).
struct HeadlessMenuItem {
  const char* text;
  PlatformMenu* submenu;
};
bool headless_menu_item(PlatformMenu* menu, int32_t position, HeadlessMenuItem* item);

// What the window shows: its surface (client-sized, top-down, stride = width; null before any
// present), its title, status text, state and scroll bars.
const uint32_t* headless_surface(PlatformWindow* window, int32_t* width, int32_t* height);
const char* headless_title(PlatformWindow* window);
const char* headless_status_text(PlatformWindow* window);
bool headless_is_shown(PlatformWindow* window);
int32_t headless_cursor(PlatformWindow* window);
PlatformWindow* headless_focused();
struct HeadlessScrollBar {
  int32_t position, maximum, page;
  bool always_show;
};
HeadlessScrollBar headless_scroll_bar(PlatformWindow* window, int32_t bar);

// A driver the loop calls on the GUI thread whenever nothing else is waiting: it injects its next
// input and returns how many milliseconds to wait before it is called again, or -1 once it is done.
using HeadlessDrive = int32_t (*)(void* data);
void headless_set_driver(HeadlessDrive drive, void* data);

// Runs posted calls, due timers and pending paints until none is left (for tests driving by hand).
void headless_run_pending();

}  // namespace zel

// The window-system layer: what the GUI library needs from a desktop, as one plain struct of function
// pointers chosen at run time (a backend fills it; the GUI library sees only this header). Windows are
// opaque; each carries the GUI's own pointer, and the backend reports input and requests through the
// handler table the GUI gives at start. Everything here runs on the GUI thread except post_call.
#pragma once

#include <cstdint>

namespace zel {

struct PlatformWindow;  // a top-level window, a push button or a canvas
struct PlatformMenu;    // slot: menus (menu bars and popups)
struct PlatformFont;    // slot: system fonts for glyph rendering

enum PlatformWindowKind : int32_t { PLATFORM_TOP_LEVEL = 0, PLATFORM_BUTTON = 1, PLATFORM_CANVAS = 2 };

// The library's key codes: the values scripts see in key events (0 for keys outside this list; 69,
// 74, 77 and 93 are never produced). Backends translate their own key symbols into these.
enum KeyCode : int32_t {
  KEY_NONE = 0,
  KEY_ESCAPE = 1,
  KEY_F1 = 2,
  KEY_F12 = 13,
  KEY_PRINT_SCREEN = 14,
  KEY_SCROLL_LOCK = 15,
  KEY_PAUSE = 16,
  KEY_GRAVE = 17,
  KEY_1 = 18,
  KEY_9 = 26,
  KEY_0 = 27,
  KEY_MINUS = 28,
  KEY_EQUALS = 29,
  KEY_BACKSPACE = 30,
  KEY_TAB = 31,
  KEY_Q = 32,
  KEY_P = 41,
  KEY_LEFT_BRACKET = 42,
  KEY_RIGHT_BRACKET = 43,
  KEY_BACKSLASH = 44,
  KEY_CAPS_LOCK = 45,
  KEY_A = 46,
  KEY_L = 54,
  KEY_SEMICOLON = 55,
  KEY_APOSTROPHE = 56,
  KEY_ENTER = 57,
  KEY_SHIFT = 58,
  KEY_Z = 59,
  KEY_M = 65,
  KEY_COMMA = 66,
  KEY_PERIOD = 67,
  KEY_SLASH = 68,
  KEY_CTRL = 70,
  KEY_LEFT_SUPER = 71,
  KEY_ALT = 72,
  KEY_SPACE = 73,
  KEY_RIGHT_SUPER = 75,
  KEY_MENU = 76,
  KEY_INSERT = 78,
  KEY_DELETE = 79,
  KEY_HOME = 80,
  KEY_END = 81,
  KEY_PAGE_UP = 82,
  KEY_PAGE_DOWN = 83,
  KEY_LEFT = 84,
  KEY_UP = 85,
  KEY_RIGHT = 86,
  KEY_DOWN = 87,
  KEY_NUM_LOCK = 88,
  KEY_NUMPAD_DIVIDE = 89,
  KEY_NUMPAD_MULTIPLY = 90,
  KEY_NUMPAD_SUBTRACT = 91,
  KEY_NUMPAD_ADD = 92,
  KEY_NUMPAD_DECIMAL = 94,
  KEY_NUMPAD_0 = 95,
  KEY_NUMPAD_9 = 104,
  KEY_CODE_COUNT = 105,
};

// Modifier bits as scripts see them. Ctrl sets two bits (the command-key mask is 9).
enum ModifierBits : int32_t {
  MODIFIER_CTRL = 9,
  MODIFIER_SHIFT = 2,
  MODIFIER_ALT = 4,
  MODIFIER_LEFT_BUTTON = 0x10,
  MODIFIER_MIDDLE_BUTTON = 0x20,
  MODIFIER_RIGHT_BUTTON = 0x40,
};

// What the pointer did, in the mouse report.
enum PointerAction : int32_t { POINTER_MOVE = 0, POINTER_PRESS = 1, POINTER_RELEASE = 2 };

// Mouse buttons as scripts see them; -1 for moves.
enum MouseButton : int32_t { MOUSE_NO_BUTTON = -1, MOUSE_LEFT = 0, MOUSE_MIDDLE = 1, MOUSE_RIGHT = 2 };

// Pointer shapes a backend can show. The GUI maps script cursor codes onto these.
enum CursorShape : int32_t {
  CURSOR_DEFAULT = 0,  // leave the pointer to the system
  CURSOR_ARROW,
  CURSOR_HIDDEN,
  CURSOR_TEXT,
  CURSOR_CROSS,
  CURSOR_HAND,
  CURSOR_MOVE,
  CURSOR_SIZE_NS,
  CURSOR_SIZE_NESW,
  CURSOR_SIZE_WE,
  CURSOR_SIZE_NWSE,
  CURSOR_WAIT,
  CURSOR_SHAPE_COUNT,
};

enum ScrollBar : int32_t { SCROLL_HORIZONTAL = 0, SCROLL_VERTICAL = 1 };
// What a click or drag on a scroll bar asks for.
enum ScrollRequest : int32_t {
  SCROLL_LINE_BACK,
  SCROLL_LINE_FORWARD,
  SCROLL_PAGE_BACK,
  SCROLL_PAGE_FORWARD,
  SCROLL_TRACK,
  SCROLL_TO_START,
  SCROLL_TO_END,
};

enum ShowMode : int32_t { SHOW_NORMAL = 0, SHOW_MAXIMIZED = 1, SHOW_MINIMIZED = 2 };

struct PlatformRect {
  int32_t left, top, right, bottom;
};

// What a new window is. Top-level windows use title..status_bar, buttons label and default_button,
// canvases the canvas fields; children are placed at `rect` in the parent's client area.
struct WindowRequest {
  PlatformWindowKind kind;
  PlatformWindow* parent;  // null for top-level windows
  void* user;              // handed back with every report about this window
  const char* title;       // UTF-8; also a button's label
  int32_t client_width, client_height;
  bool resizable, centered, menu_bar, status_bar;
  bool default_button;
  bool scroll_bars, sunken_edge, focusable;
  PlatformRect rect;
};

// Fixed measurements of the desktop, read once at start.
struct WindowMetrics {
  int32_t dialog_unit;  // average character width of the GUI font, halved and rounded
  int32_t line_height;  // the GUI font's height
  int32_t screen_width, screen_height;
  uint32_t double_click_milliseconds;
  int32_t double_click_distance;  // presses within this many pixels on each axis count together
  // Device pixels per logical pixel of the desktop (what "view_get_scale#1" reports); 0 lets the GUI
  // derive its scale from the dialog unit.
  float scale_factor;
};

// Slots for message boxes: the buttons and icon asked for, and the answers a backend returns.
enum MessageBoxButtons : int32_t {
  MESSAGE_OK = 0,
  MESSAGE_OK_CANCEL = 1,
  MESSAGE_YES_NO = 2,
  MESSAGE_YES_NO_CANCEL = 3
};
enum MessageBoxIcon : int32_t { MESSAGE_INFORMATION = 1, MESSAGE_QUESTION = 2, MESSAGE_ERROR = 3, MESSAGE_WARNING = 4 };
enum MessageBoxAnswer : int32_t { ANSWER_OK = 0, ANSWER_CANCEL = 1, ANSWER_YES = 2, ANSWER_NO = 3 };

// A rendered glyph (slot for system fonts): offsets from the pen on the baseline, size, advance and,
// when asked for, width x height words of coverage (red bits 16-23, green 8-15, blue 0-7).
struct GlyphMetrics {
  int32_t x_offset, y_offset, width, height, advance_x, advance_y;
};

// Reports from the backend to the GUI, all on the GUI thread. `user` is the window's WindowRequest user.
struct WindowHandlers {
  void (*destroyed)(void* user);  // the window is going; children report after it
  void (*close_requested)(void* user);
  void (*resized)(void* user, bool maximized);
  void (*activated)(void* user, bool active);
  void (*focus)(void* user, bool gained);
  void (*key)(void* user, bool down, int32_t key_code, int32_t modifiers);
  void (*typed)(void* user, uint32_t code_point, int32_t modifiers);
  // A PointerAction at (x, y) in the window's client area; the modifier bits hold the buttons still
  // down after it (a press includes its own button, a release no longer does).
  void (*mouse)(void* user, int32_t action, int32_t x, int32_t y, int32_t button, int32_t modifiers);
  void (*mouse_left)(void* user);                                                // the pointer left the window
  void (*wheel)(void* user, int32_t delta, bool horizontal, int32_t modifiers);  // 120 per notch
  void (*paint)(void* user, PlatformRect damage);                                // client coordinates
  void (*scroll)(void* user, int32_t bar, int32_t request, int32_t track_position);
  void (*clicked)(void* user);  // a button was pressed
  // An item of a menu was chosen: `menu` is the menu holding it (a submenu for nested items) and
  // `position` its index there (separators and submenu headers count). `user` is the window's: the
  // one whose menu bar it is, or the one a popup was shown over (null for a popup shown over none).
  void (*menu_command)(void* user, PlatformMenu* menu, int32_t position);
  void (*idle)();  // the queue is empty and the loop is about to wait
};

// The layer. A backend returns a filled table; the GUI calls `start` once before anything else.
struct WindowSystem {
  const char* name;
  bool (*start)(const WindowHandlers* handlers);
  WindowMetrics (*metrics)();

  // Windows.
  PlatformWindow* (*create_window)(const WindowRequest* request);
  void (*destroy_window)(PlatformWindow* window);               // reports destroyed for it and its children
  void (*set_title)(PlatformWindow* window, const char* text);  // title or button label, UTF-8
  void (*set_status_text)(PlatformWindow* window, const char* text);
  void (*set_minimum_size)(PlatformWindow* window, int32_t width, int32_t height);
  void (*show)(PlatformWindow* window, int32_t mode);
  // Outer rectangle: screen coordinates for top-level windows, the parent's client area for children.
  PlatformRect (*get_rect)(PlatformWindow* window);
  void (*set_rect)(PlatformWindow* window, PlatformRect rect);
  // The content area (the client area above a status bar), in the same coordinates as get_rect.
  PlatformRect (*get_client_rect)(PlatformWindow* window);
  // The frame around the content area of a top-level window style: how far the outer rectangle
  // reaches beyond it on each side (all 0 for children).
  PlatformRect (*frame_margins)(bool resizable, bool menu_bar);
  bool (*is_maximized)(PlatformWindow* window);

  // Focus, pointer and cursor.
  void (*set_focus)(PlatformWindow* window);
  bool (*has_focus)(PlatformWindow* window);
  void (*set_focusable)(PlatformWindow* window, bool on);
  // Moves the focus to the next (or previous) focusable control of the window's top-level window.
  void (*move_focus)(PlatformWindow* window, bool backward);
  void (*capture_pointer)(PlatformWindow* window);
  void (*release_pointer)();
  PlatformWindow* (*captured)();
  bool (*pointer_over)(PlatformWindow* window);
  // The pointer's shape over the window: shown at once while the pointer is over it, and whenever it
  // comes over it again.
  void (*set_cursor)(PlatformWindow* window, int32_t shape);

  // Painting: damage asks for a paint report; present copies premultiplied ARGB pixels to the window.
  void (*invalidate)(PlatformWindow* window, const PlatformRect* rect);  // null: all of it
  void (*present)(PlatformWindow* window, int32_t x, int32_t y, int32_t width, int32_t height, const uint32_t* pixels,
                  int32_t stride);

  // Scroll bars of canvases.
  void (*set_scroll_state)(PlatformWindow* window, int32_t bar, int32_t position, int32_t maximum, int32_t page,
                           bool always_show);
  void (*set_scroll_position)(PlatformWindow* window, int32_t bar, int32_t position);  // clamps
  int32_t (*get_scroll_position)(PlatformWindow* window, int32_t bar);
  // Moves the content by (dx, dy) pixels and damages what comes into view.
  void (*scroll_content)(PlatformWindow* window, int32_t dx, int32_t dy);

  // The loop, calls posted from any thread (run in order on the GUI thread) and one-shot timers.
  int32_t (*run_loop)();  // until quit_loop; the status given to it
  void (*quit_loop)(int32_t status);
  bool (*post_call)(void (*call)(void* data), void* data);
  int32_t (*start_timer)(uint32_t milliseconds, void (*call)(void* data), void* data);  // 0 on failure
  void (*cancel_timer)(int32_t timer);

  // Menus: a menu bar or a popup menu (submenus are popups). A menu is owned by whoever holds it: a
  // window holding it as its menu bar destroys it with itself, a menu holding it as a submenu with
  // itself; destroy_menu destroys only menus nobody holds. Handles of destroyed menus stay safe to
  // pass: every slot ignores them (insertions fail), as a desktop refuses a stale handle.
  // insert_menu_item inserts a text item, or with `submenu` that submenu under the text. Insertions
  // at position -1 or past the end append; below -1 they fail. A submenu must be a popup that nobody
  // holds yet (else insert_menu_item fails and inserts nothing). set_menu_bar takes a menu bar for
  // a top-level window made with the menu bar slot (null removes it; a replaced bar is held by
  // nobody again). show_popup_menu shows a popup at (x, y) relative to the window's outer rectangle
  // (the screen without a window); a choice arrives as menu_command, and a backend may return
  // before it is made. A backend may leave the menu slots, and those below, null.
  PlatformMenu* (*create_menu)(bool menu_bar);
  void (*destroy_menu)(PlatformMenu* menu);
  bool (*insert_menu_item)(PlatformMenu* menu, int32_t position, const char* text, PlatformMenu* submenu);
  bool (*insert_menu_separator)(PlatformMenu* menu, int32_t position);
  void (*set_menu_bar)(PlatformWindow* window, PlatformMenu* menu);
  void (*show_popup_menu)(PlatformMenu* menu, PlatformWindow* window, int32_t x, int32_t y);
  // Slots filled by later work; a backend may leave them null.
  int32_t (*message_box)(PlatformWindow* owner, int32_t buttons, int32_t icon, const char* title, const char* text);
  bool (*add_notify_icon)(int32_t id);
  void (*remove_notify_icon)(int32_t id);
  bool (*set_clipboard_text)(const char* text);
  char* (*get_clipboard_text)();  // malloc'd UTF-8, or null when there is none
  PlatformFont* (*create_font)(const char* face, float size, bool bold, bool italic);
  void (*destroy_font)(PlatformFont* font);
  bool (*render_glyph)(PlatformFont* font, uint32_t code_point, GlyphMetrics* metrics, uint32_t* coverage);
};

}  // namespace zel

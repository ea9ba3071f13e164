// What the GUI suite's input driver does to an X display: find top-level windows by title, inject
// pointer, wheel and key input through XTest, resize and ask to close as a window manager would, and
// read a window's pixels back. Coordinates are in the window's client area (its X window).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zel {

struct XSession;

// Opens the display named by DISPLAY and checks it has XTest; null after saying why on stderr.
XSession* open_x_session();
void close_x_session(XSession* session);  // also gives back the key codes typing borrowed

// The first viewable top-level window whose title (_NET_WM_NAME, else WM_NAME) is `title`; 0 if none.
unsigned long find_window(XSession* session, const std::string& title);
bool window_exists(XSession* session, unsigned long window);
bool window_size(XSession* session, unsigned long window, int32_t* width, int32_t* height);
std::string window_title(XSession* session, unsigned long window);

enum PointerButton : int32_t { BUTTON_LEFT = 1, BUTTON_MIDDLE = 2, BUTTON_RIGHT = 3 };
enum WheelDirection : int32_t { WHEEL_UP = 4, WHEEL_DOWN = 5, WHEEL_LEFT = 6, WHEEL_RIGHT = 7 };

// Moves the pointer to (x, y) of the window unless it is there already.
bool move_pointer(XSession* session, unsigned long window, int32_t x, int32_t y);
void press_button(XSession* session, int32_t button, bool down);
void turn_wheel(XSession* session, int32_t direction, int32_t notches);

// Key symbols by their X names ("Return", "a", "F5", "KP_0", "Shift_L"); 0 for an unknown name.
unsigned long keysym_named(const std::string& name);
// Presses or releases the key that carries `keysym`, as it is: modifiers are keys of their own.
bool send_key(XSession* session, unsigned long keysym, bool down);
// Makes every character of `texts` typable: characters no key carries get a key code of their own.
// Typing holds Shift for characters on the shifted level of their key.
bool prepare_typing(XSession* session, const std::vector<std::u32string>& texts);
bool type_text(XSession* session, const std::u32string& text);

void focus_window(XSession* session, unsigned long window);
void resize_window(XSession* session, unsigned long window, int32_t width, int32_t height);
void request_close(XSession* session, unsigned long window);

// The name of the cursor the pointer shows now (as the cursor theme calls it; "" for unnamed ones).
std::string cursor_name(XSession* session);

// The client area's pixels as opaque ARGB words, row after row; empty when the region cannot be read.
std::vector<uint32_t> capture_window(XSession* session, unsigned long window, int32_t x, int32_t y, int32_t width,
                                     int32_t height);

}  // namespace zel

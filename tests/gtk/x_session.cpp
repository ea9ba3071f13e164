// The input driver's X side: window lookup by title, XTest input (pointer, wheel, keys, text),
// resizing and close requests as a window manager would send them, and reading pixels back with
// XGetImage. Characters no key carries are typed through spare key codes, given back at the end.
#include "tests/gtk/x_session.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>

#include <unistd.h>
#include <algorithm>

#include <cstdio>
#include <cstring>

namespace zel {

struct XSession {
  Display* display;
  Window root;
  // Spare key codes given a character for typing, with the symbol each carries now (Xlib's own
  // copy of the keyboard map only learns of them when events are read, which the driver never does).
  std::vector<KeyCode> borrowed;
  std::vector<KeySym> borrowed_keysyms;
};

// X errors (a window gone between lookup and use) are expected here; the caller sees the failure
// in the result it gets and reports it.
static int ignore_x_error(Display*, XErrorEvent*) { return 0; }

XSession* open_x_session() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    fprintf(stderr, "zel_gtk_driver: cannot open the display \"%s\"\n", XDisplayName(nullptr));
    return nullptr;
  }
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    fprintf(stderr, "zel_gtk_driver: the display has no XTest extension\n");
    XCloseDisplay(display);
    return nullptr;
  }
  int fixes_major = 2, fixes_minor = 0;
  if (!XFixesQueryExtension(display, &event_base, &error_base) ||
      !XFixesQueryVersion(display, &fixes_major, &fixes_minor) || fixes_major < 2) {
    fprintf(stderr, "zel_gtk_driver: the display has no XFixes 2 extension\n");
    XCloseDisplay(display);
    return nullptr;
  }
  XSetErrorHandler(ignore_x_error);
  return new XSession{display, DefaultRootWindow(display), {}, {}};
}

void close_x_session(XSession* session) {
  for (KeyCode code : session->borrowed) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(session->display, code, 2, none, 1);
  }
  XSync(session->display, False);
  XCloseDisplay(session->display);
  delete session;
}

// ---- Windows ---------------------------------------------------------------------------------------

static std::string utf8_property(Display* display, Window window, const char* name) {
  Atom property = XInternAtom(display, name, False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string text;
  if (XGetWindowProperty(display, window, property, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data && type == utf8 && format == 8)
    text.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  return text;
}

std::string window_title(XSession* session, unsigned long window) {
  std::string title = utf8_property(session->display, window, "_NET_WM_NAME");
  if (!title.empty()) return title;
  XTextProperty property;
  if (!XGetWMName(session->display, window, &property)) return title;
  char** list = nullptr;
  int count = 0;
  if (Xutf8TextPropertyToTextList(session->display, &property, &list, &count) >= Success && count > 0 && list)
    title = list[0];
  if (list) XFreeStringList(list);
  XFree(property.value);
  return title;
}

static bool is_viewable(Display* display, Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// Searches the children of `parent` (and, below a window manager's frames, their children).
static Window find_below(XSession* session, Window parent, const std::string& title, int32_t depth) {
  Window root_return, parent_return, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(session->display, parent, &root_return, &parent_return, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && !found; i++) {
    if (is_viewable(session->display, children[i]) && window_title(session, children[i]) == title)
      found = children[i];
    else if (depth > 1)
      found = find_below(session, children[i], title, depth - 1);
  }
  if (children) XFree(children);
  return found;
}

unsigned long find_window(XSession* session, const std::string& title) {
  return find_below(session, session->root, title, 2);
}

bool window_exists(XSession* session, unsigned long window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(session->display, window, &attributes) != 0;
}

bool window_size(XSession* session, unsigned long window, int32_t* width, int32_t* height) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(session->display, window, &attributes)) return false;
  *width = attributes.width;
  *height = attributes.height;
  return true;
}

// ---- Pointer and wheel -------------------------------------------------------------------------------

bool move_pointer(XSession* session, unsigned long window, int32_t x, int32_t y) {
  int root_x, root_y;
  Window child;
  if (!XTranslateCoordinates(session->display, window, session->root, x, y, &root_x, &root_y, &child)) return false;
  // The pointer stays on the screen; a move to where it already is would still be reported, so only
  // real moves are made.
  root_x = std::clamp(root_x, 0, DisplayWidth(session->display, DefaultScreen(session->display)) - 1);
  root_y = std::clamp(root_y, 0, DisplayHeight(session->display, DefaultScreen(session->display)) - 1);
  Window root_return, child_return;
  int now_x, now_y, window_x, window_y;
  unsigned int mask;
  if (XQueryPointer(session->display, session->root, &root_return, &child_return, &now_x, &now_y, &window_x, &window_y,
                    &mask) &&
      now_x == root_x && now_y == root_y)
    return true;
  XTestFakeMotionEvent(session->display, -1, root_x, root_y, CurrentTime);
  XSync(session->display, False);
  return true;
}

void press_button(XSession* session, int32_t button, bool down) {
  XTestFakeButtonEvent(session->display, static_cast<unsigned int>(button), down, CurrentTime);
  XSync(session->display, False);
}

void turn_wheel(XSession* session, int32_t direction, int32_t notches) {
  for (int32_t i = 0; i < notches; i++) {
    XTestFakeButtonEvent(session->display, static_cast<unsigned int>(direction), True, CurrentTime);
    XTestFakeButtonEvent(session->display, static_cast<unsigned int>(direction), False, CurrentTime);
  }
  XSync(session->display, False);
}

// ---- Keys and text -------------------------------------------------------------------------------------

unsigned long keysym_named(const std::string& name) {
  KeySym keysym = XStringToKeysym(name.c_str());
  return keysym == NoSymbol ? 0 : keysym;
}

// The key symbol of a character: Latin-1 characters are their own symbols, others the Unicode ones.
static KeySym keysym_of(char32_t c) {
  if (c == U'\n') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x1000000 | c;
}

// Where a symbol sits: its key code and whether Shift reaches it (level 1 of group 0); false if no
// key carries it on those two levels.
static bool locate_keysym(XSession* session, KeySym keysym, KeyCode* code, bool* shifted) {
  for (size_t i = 0; i < session->borrowed.size(); i++) {
    if (session->borrowed_keysyms[i] != keysym) continue;
    *code = session->borrowed[i];
    *shifted = false;
    return true;
  }
  int first, last;
  XDisplayKeycodes(session->display, &first, &last);
  for (int c = first; c <= last; c++) {
    for (int level = 0; level < 2; level++) {
      if (XkbKeycodeToKeysym(session->display, static_cast<KeyCode>(c), 0, level) == keysym) {
        *code = static_cast<KeyCode>(c);
        *shifted = level == 1;
        return true;
      }
    }
  }
  return false;
}

bool send_key(XSession* session, unsigned long keysym, bool down) {
  KeyCode code = XKeysymToKeycode(session->display, keysym);
  bool shifted;
  if (!code && !locate_keysym(session, keysym, &code, &shifted)) return false;
  XTestFakeKeyEvent(session->display, code, down, CurrentTime);
  XSync(session->display, False);
  return true;
}

// Presses and releases the key of one character, holding Shift around the press when the character
// sits on the shifted level.
static bool type_character(XSession* session, KeySym keysym) {
  KeyCode code, shift = XKeysymToKeycode(session->display, XK_Shift_L);
  bool shifted;
  if (!locate_keysym(session, keysym, &code, &shifted)) return false;
  if (shifted) XTestFakeKeyEvent(session->display, shift, True, CurrentTime);
  XTestFakeKeyEvent(session->display, code, True, CurrentTime);
  if (shifted) XTestFakeKeyEvent(session->display, shift, False, CurrentTime);
  XTestFakeKeyEvent(session->display, code, False, CurrentTime);
  XSync(session->display, False);
  return true;
}

// Key codes that carry no symbol at all, free for borrowing.
static std::vector<KeyCode> spare_key_codes(XSession* session) {
  int first, last, per_code;
  XDisplayKeycodes(session->display, &first, &last);
  KeySym* map = XGetKeyboardMapping(session->display, static_cast<KeyCode>(first), last - first + 1, &per_code);
  std::vector<KeyCode> spare;
  for (int c = first; map && c <= last; c++) {
    bool empty = true;
    for (int i = 0; i < per_code; i++) empty = empty && map[(c - first) * per_code + i] == NoSymbol;
    if (empty) spare.push_back(static_cast<KeyCode>(c));
  }
  if (map) XFree(map);
  return spare;
}

// Every mapping change happens here, before any typing, so that a client reading the keyboard map
// late never sees a key code change meaning between a key event and its translation.
bool prepare_typing(XSession* session, const std::vector<std::u32string>& texts) {
  std::vector<KeyCode> spare = spare_key_codes(session);
  for (const std::u32string& text : texts) {
    for (char32_t c : text) {
      KeySym keysym = keysym_of(c);
      KeyCode code;
      bool shifted;
      if (locate_keysym(session, keysym, &code, &shifted)) continue;
      if (session->borrowed.size() == spare.size()) {
        fprintf(stderr, "zel_gtk_driver: no spare key code left for U+%04X\n", static_cast<unsigned>(c));
        return false;
      }
      KeyCode borrowed = spare[session->borrowed.size()];
      KeySym both[2] = {keysym, keysym};
      XChangeKeyboardMapping(session->display, borrowed, 2, both, 1);
      session->borrowed.push_back(borrowed);
      session->borrowed_keysyms.push_back(keysym);
    }
  }
  XSync(session->display, False);
  return true;
}

bool type_text(XSession* session, const std::u32string& text) {
  for (char32_t c : text) {
    if (!type_character(session, keysym_of(c))) return false;
  }
  return true;
}

// ---- What a window manager would do --------------------------------------------------------------------

// Whether `window` is `ancestor` or lies inside it.
static bool is_inside(Display* display, Window window, Window ancestor) {
  while (window && window != ancestor) {
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return false;
    if (children) XFree(children);
    if (window == root) return false;
    window = parent;
  }
  return window == ancestor;
}

static bool has_focus_inside(XSession* session, Window window) {
  Window focused;
  int revert;
  XGetInputFocus(session->display, &focused, &revert);
  return focused > PointerRoot && is_inside(session->display, focused, window);
}

// Like a window manager, leaves the focus alone when it is in the window already: toolkits move it
// to a child window of their own, and taking it back from there reports a loss and a gain. Without
// a window manager a toolkit may focus a window it has just shown; that is waited for a little
// first, so that the two never cross.
void focus_window(XSession* session, unsigned long window) {
  for (int32_t waited = 0; waited < 300; waited += 20) {
    if (has_focus_inside(session, window)) return;
    usleep(20000);
  }
  XSetInputFocus(session->display, window, RevertToPointerRoot, CurrentTime);
  XSync(session->display, False);
}

void resize_window(XSession* session, unsigned long window, int32_t width, int32_t height) {
  XResizeWindow(session->display, window, static_cast<unsigned int>(width), static_cast<unsigned int>(height));
  XSync(session->display, False);
}

void request_close(XSession* session, unsigned long window) {
  XEvent event;
  memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(session->display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(session->display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(session->display, window, False, NoEventMask, &event);
  XSync(session->display, False);
}

std::string cursor_name(XSession* session) {
  XFixesCursorImage* image = XFixesGetCursorImage(session->display);
  std::string name = image && image->name ? image->name : "";
  if (image) XFree(image);
  return name;
}

// ---- Pixels --------------------------------------------------------------------------------------------

// The 8 bits of a channel under `mask` (masks of 8 bits or fewer, as every TrueColor visual has).
static uint32_t channel(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  int shift = __builtin_ctzl(mask);
  unsigned long bits = mask >> shift, value = (pixel & mask) >> shift;
  return static_cast<uint32_t>(value * 255 / bits);
}

std::vector<uint32_t> capture_window(XSession* session, unsigned long window, int32_t x, int32_t y, int32_t width,
                                     int32_t height) {
  std::vector<uint32_t> pixels;
  XImage* image = XGetImage(session->display, window, x, y, static_cast<unsigned int>(width),
                            static_cast<unsigned int>(height), AllPlanes, ZPixmap);
  if (!image) return pixels;
  pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int32_t row = 0; row < height; row++) {
    for (int32_t column = 0; column < width; column++) {
      unsigned long pixel = XGetPixel(image, column, row);
      pixels[static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(column)] =
          0xFF000000u | channel(pixel, image->red_mask) << 16 | channel(pixel, image->green_mask) << 8 |
          channel(pixel, image->blue_mask);
    }
  }
  XDestroyImage(image);
  return pixels;
}

}  // namespace zel

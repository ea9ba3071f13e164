// Views and windows: making view values and their ViewRecords, the view tree, realization of
// children, and the natives that create, arrange, query and change views. Every native validates its
// view parameter first ("invalid native handle") and does nothing for kinds it does not apply to.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gui/gui_core.h"
#include "runtime/heap/native.h"

namespace zel {

// Script natives here resolve a view value to its ViewRecord through the handle stored in the
// value, change the record, and pass the change on to gui.ws when the view has a platform window.
// The record thus holds the state of a view that has no window yet, and realize_child hands it
// over once the view hangs under a parent that has one. The handle owns the record, so
// release_view frees it when the value is collected. External references keep values alive while
// they are linked or shown. register_gui_natives has to run first, because it sets the handle type
// that making and resolving views rely on.
GuiState gui;

// Script cursor code -> pointer shape (codes 11 to 14 repeat 7 to 10).
const int32_t CURSOR_TABLE[CURSOR_CODE_COUNT] = {
    CURSOR_DEFAULT,   CURSOR_ARROW,   CURSOR_HIDDEN,    CURSOR_TEXT,    CURSOR_CROSS,     CURSOR_HAND,
    CURSOR_MOVE,      CURSOR_SIZE_NS, CURSOR_SIZE_NESW, CURSOR_SIZE_WE, CURSOR_SIZE_NWSE, CURSOR_SIZE_NS,
    CURSOR_SIZE_NESW, CURSOR_SIZE_WE, CURSOR_SIZE_NWSE, CURSOR_WAIT,
};

// Window flags of window_create#4, button flags and canvas flags.
enum : int32_t {
  // Scripts pass these bits as plain numbers, so the values are part of the script interface. The
  // three groups overlap: 1 means resizable, default button or scrollable depending on the view's
  // kind, so the kind has to be tested before a bit, as is_scrollable does. A window made with
  // 0x13 is resizable (1), centered (2) and has a menu bar (0x10).
  WINDOW_RESIZABLE = 1,
  WINDOW_CENTERED = 2,
  WINDOW_MAXIMIZED = 4,
  WINDOW_MINIMIZED = 8,
  WINDOW_MENU = 0x10,
  WINDOW_STATUS_BAR = 0x20,
  BUTTON_DEFAULT = 1,
  CANVAS_SCROLLABLE = 1,
  CANVAS_SUNKEN = 2,
};

// ---- Records and values ---------------------------------------------------------------------------

ViewRecord* view_of_value(Heap* heap, Value value) {
  // Raises no error: null simply means that the value is not a reference, has no readable handle
  // slot, or holds no view handle. Natives that want the script to see an error go through
  // read_view instead.
  Value handle;
  if (!value.flag || get_array_element(heap, value, SLOT_HANDLE, &handle) != 0) return nullptr;
  return static_cast<ViewRecord*>(get_handle(heap, handle, gui.view_type, nullptr));
}

// On null the error slot is already filled, so callers only have to return a dummy integer 0 and
// must not raise again.
static ViewRecord* read_view(Heap* heap, Value* error, Value value) {
  ViewRecord* view = view_of_value(heap, value);
  if (!view) raise_message(heap, error, "invalid native handle");
  return view;
}

// The kind test comes first because bit 1 in a button's or window's flags means something else.
static bool is_scrollable(const ViewRecord* v) { return v->kind == VIEW_CANVAS && (v->flags & CANVAS_SCROLLABLE); }

// Takes a linked view out of its parent's list of children.
static void detach_from_siblings(ViewRecord* view) {
  // The parent must not be null, since the first or last child is unlinked by writing to the
  // parent's own ends of the list. The reference held by the tree is left alone here, which lets
  // release_view use this for a view whose value is already gone.
  ViewRecord* parent = view->parent;
  if (view->previous_sibling)
    view->previous_sibling->next_sibling = view->next_sibling;
  else
    parent->first_child = view->next_sibling;
  if (view->next_sibling)
    view->next_sibling->previous_sibling = view->previous_sibling;
  else
    parent->last_child = view->previous_sibling;
  view->parent = view->previous_sibling = view->next_sibling = nullptr;
}

// Unlinks a child from its parent and drops the reference view_add#2 took.
void unlink_view(ViewRecord* view) {
  if (!view->parent) return;
  detach_from_siblings(view);
  // Dropped last, after the record's final use here, because this may have been the reference that
  // kept the value, and with it the record, alive.
  remove_external_ref(view->heap, view->value);
}

// Forgets a view wherever the library remembers it: as the focused or entered view, and as the
// saved focus of its top-level window.
void clear_view_references(ViewRecord* view) {
  if (gui.focused_view == view) gui.focused_view = nullptr;
  if (gui.entered_view == view) gui.entered_view = nullptr;
  // The saved focus lives in the root of the tree, which is found by climbing the parent links.
  // Callers therefore have to run this before they unlink the view; afterwards the climb would end
  // at the view itself and the old window would keep a dangling pointer.
  ViewRecord* top = view;
  while (top->parent) top = top->parent;
  if (top->kind == VIEW_WINDOW && top->saved_focus == view) top->saved_focus = nullptr;
}

// True only during a destroy_window call whose reports must not reach the normal handling, because
// the view's value is being collected or was never handed to a script. It covers reports about any
// window, so it is reset as soon as the call returns.
static bool releasing_window;

// The view handle's release: the value is gone, so the record goes too.
static void release_view(void* pointer) {
  ViewRecord* view = static_cast<ViewRecord*>(pointer);
  // This and the next call remove the pointers that outlive the record: the global focus and
  // entered views, the root window's saved focus, and the active rendering list that tick work
  // walks. They must come before the record is freed, and this one before the parent link is cut.
  clear_view_references(view);
  leave_active_rendering(view);
  if (view->window) {  // only when a heap goes with views still shown: reports about them are ignored
    view->destroyed = true;
    releasing_window = true;
    gui.ws->destroy_window(view->window);
    releasing_window = false;
  }
  // Gives back the reference that fit_active_image took on the canvas's current image.
  if (view->active_image.flag) remove_external_ref(view->heap, view->active_image);
  // Each pass unlinks the first child, so the list shrinks until it is empty. A child loses only
  // the tree's reference and lives on if a script or its own canvas window still holds it; its
  // parent pointer is cleared, so it never points at the freed record.
  while (view->first_child) {
    ViewRecord* child = view->first_child;
    child->saved_focus = nullptr;
    unlink_view(child);
  }
  if (view->parent) detach_from_siblings(view);  // cannot be linked while collected, but keep the tree sound
  free(view->title);
  free(view);
}

bool gui_reports_ignored() { return releasing_window; }

// A new record and its view value of `length` elements; null with the error raised.
static ViewRecord* make_view(Heap* heap, Value* error, ViewKind kind, int32_t length) {
  // Zeroed memory is relied on: the links, window, title and image start out empty, and the scroll
  // positions and cursor code start at 0.
  ViewRecord* view = static_cast<ViewRecord*>(calloc(1, sizeof(ViewRecord)));
  if (!view) {
    raise_code(heap, error, ERROR_OUT_OF_MEMORY);
    return nullptr;
  }
  view->heap = heap;
  view->kind = kind;
  Value handle = create_handle(heap, gui.view_type, view, release_view);
  // Until the handle exists nobody else owns the record, so it is freed by hand. After this point
  // the release function owns it, and a second free on a later failure would be a double free.
  if (!handle.flag) {
    free(view);
    raise_code(heap, error, ERROR_OUT_OF_MEMORY);
    return nullptr;
  }
  Value value = create_array(heap, length);
  if (!value.flag || set_array_element(heap, value, SLOT_HANDLE, handle) != 0) {
    raise_code(heap, error, ERROR_OUT_OF_MEMORY);  // the handle's release frees the record
    return nullptr;
  }
  // The record stores its value without taking a reference, as otherwise the two would keep each
  // other alive forever. What keeps a view alive is a script, its link to a parent, or the
  // reference taken for an open window.
  view->value = value;
  return view;
}

static char* read_text(Heap* heap, Value* error, Value text) {
  // The returned buffer belongs to the caller, which either frees it or stores it as a view's
  // title, where release_view frees it. Null means that the error has been raised.
  char* out = nullptr;
  if (int32_t rc = get_string_utf8(heap, text, 0, -1, &out, nullptr)) {
    raise_code(heap, error, rc);
    return nullptr;
  }
  return out;
}

static Value make_text(Heap* heap, Value* error, const char* text) {
  Value s = create_string(heap, text ? text : "", -1);
  if (!s.flag) return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  return s;
}

// The largest position a bar takes (maximum - page + 1), computed in 64 bits.
static int32_t clamp_scroll(const ScrollState& s, int32_t position) {
  // The page covers part of the range, so the last position is the one where the page's end meets
  // the maximum. With maximum 100 and page 30 it is 100 - 29 = 71, so a request for 90 gives 71.
  // With maximum 10 and page 50 the result would be -39 and is raised to 0. A page of 0 leaves the
  // whole range up to the maximum.
  int64_t highest = static_cast<int64_t>(s.maximum) - (s.page > 0 ? s.page - 1 : 0);
  if (highest < 0) highest = 0;
  if (position > highest) return static_cast<int32_t>(highest);
  return position < 0 ? 0 : position;
}

static void scroll_offset(const ViewRecord* parent, int32_t* sx, int32_t* sy) {
  // Child rectangles are stored in the parent's unscrolled coordinates, and this offset turns them
  // into window positions. Only canvases scroll, so under a window, or without a parent, the
  // offset is 0.
  bool canvas = parent && parent->kind == VIEW_CANVAS;
  *sx = canvas ? parent->scroll[0].position : 0;
  *sy = canvas ? parent->scroll[1].position : 0;
}

static Value make_rect(Heap* heap, Value* error, PlatformRect r) {
  // The last two elements are the right and bottom edges, not a width and height.
  Value a = create_array(heap, 4);
  Value parts[4] = {make_int(r.left), make_int(r.top), make_int(r.right), make_int(r.bottom)};
  if (!a.flag || set_array_elements(heap, a, 0, 4, parts) != 0) return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  return a;
}

// ---- Creating views -------------------------------------------------------------------------------

static Value native_window_create(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  if (!gui.ws) return raise_message(heap, error, "window creation failed");
  char* title = read_text(heap, error, p[0]);
  if (!title) return make_int(0);
  int32_t flags = value_as_int(p[3]);
  ViewRecord* view = make_view(heap, error, VIEW_WINDOW, WINDOW_VALUE_LENGTH);
  if (!view) {
    free(title);
    return make_int(0);
  }
  view->title = title;
  view->flags = flags;
  // Value initialization leaves the fields not set below at zero, among them the parent, which a
  // top-level window does not have.
  WindowRequest request{};
  request.kind = PLATFORM_TOP_LEVEL;
  request.user = view;
  request.title = title;
  request.client_width = value_as_int(p[1]);
  request.client_height = value_as_int(p[2]);
  request.resizable = flags & WINDOW_RESIZABLE;
  request.centered = flags & WINDOW_CENTERED;
  request.menu_bar = flags & WINDOW_MENU;
  request.status_bar = flags & WINDOW_STATUS_BAR;
  view->window = gui.ws->create_window(&request);
  // Neither the record nor the title is freed here: the view value is unreachable now, and its
  // handle's release frees both.
  if (!view->window) return raise_message(heap, error, "window creation failed");
  // gui_idle keeps the loop running while this count is above zero, so it has to be taken back on
  // the failure path below. Child views are not counted.
  gui.open_windows++;
  // Holds the value for the open window, so that the view survives even when the script keeps no
  // reference to it.
  if (add_external_ref(heap, view->value) != 0) {
    view->destroyed = true;  // a window scripts could never reach would keep the loop alive
    releasing_window = true;
    gui.ws->destroy_window(view->window);
    releasing_window = false;
    view->window = nullptr;
    gui.open_windows--;
    return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  }
  return view->value;
}

static Value native_button_create(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  char* label = read_text(heap, error, p[0]);
  if (!label) return make_int(0);
  ViewRecord* view = make_view(heap, error, VIEW_BUTTON, BUTTON_VALUE_LENGTH);
  if (!view) {
    free(label);
    return make_int(0);
  }
  // From here on the record owns the label. No platform window is made yet, since a button needs a
  // parent window; text and flags wait in the record for realize_child.
  view->title = label;
  view->flags = value_as_int(p[1]);
  return view->value;
}

static Value native_canvas_create(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  ViewRecord* view = make_view(heap, error, VIEW_CANVAS, CANVAS_VALUE_LENGTH);
  if (!view) return make_int(0);
  view->flags = value_as_int(p[0]);
  return view->value;
}

// Makes the platform window of a linked child whose parent has one.
static void realize_child(ViewRecord* child) {
  // The child must already be linked. If its parent has no window this does nothing, and the child
  // stays a plain record.
  ViewRecord* parent = child->parent;
  if (!parent->window) return;
  int32_t sx, sy;
  scroll_offset(parent, &sx, &sy);
  WindowRequest request{};
  request.kind = child->kind == VIEW_BUTTON ? PLATFORM_BUTTON : PLATFORM_CANVAS;
  request.parent = parent->window;
  request.user = child;
  request.title = child->title ? child->title : "";
  request.default_button = child->kind == VIEW_BUTTON && (child->flags & BUTTON_DEFAULT);
  request.scroll_bars = is_scrollable(child);
  request.sunken_edge = child->kind == VIEW_CANVAS && (child->flags & CANVAS_SUNKEN);
  request.focusable = child->focusable;
  // Moves the stored rectangle by the parent's scroll position: a left edge of 10 under a canvas
  // scrolled by 30 is placed at -20. The subtraction is done in 64 bits and clamped, because
  // scripts may store edges near the limits of int32.
  request.rect = PlatformRect{clamp_to_int32(static_cast<int64_t>(child->rect[0]) - sx),
                              clamp_to_int32(static_cast<int64_t>(child->rect[1]) - sy),
                              clamp_to_int32(static_cast<int64_t>(child->rect[2]) - sx),
                              clamp_to_int32(static_cast<int64_t>(child->rect[3]) - sy)};
  child->window = gui.ws->create_window(&request);
  // A failed creation raises nothing: the child stays linked without a window. Buttons are done at
  // this point, as the rest concerns canvases.
  if (!child->window || child->kind != VIEW_CANVAS) return;
  add_external_ref(child->heap, child->value);  // held while the canvas window exists
  for (int32_t bar = 0; bar < 2; bar++) {
    // Scroll values set before the window existed are handed over now. applied_scroll starts equal
    // to the position for both bars, scrollable or not, so that a new window begins with no
    // scrolling left to apply.
    const ScrollState& s = child->scroll[bar];
    if (is_scrollable(child))
      gui.ws->set_scroll_state(child->window, bar, s.position, s.maximum, s.page, s.always_show);
    child->applied_scroll[bar] = s.position;
  }
  // Active rendering switched on earlier was only remembered in the flag, because a canvas without
  // a window is not put on the active list. Repeating the call after the window is made adds it
  // and wakes the event thread.
  if (child->active_rendering) set_active_rendering(child, true);
}

static Value native_view_add(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  ViewRecord* parent = read_view(heap, error, p[0]);
  if (!parent) return make_int(0);
  ViewRecord* child = read_view(heap, error, p[1]);
  if (!child) return make_int(0);
  // Requests that make no sense are ignored without an error: a child already linked, shown or
  // destroyed, a top-level window as child, or a button or destroyed view as parent. To move a
  // view, a script has to take it out of its old parent first.
  if (child->parent || child->window || child->destroyed || child->kind == VIEW_WINDOW || parent->kind == VIEW_BUTTON ||
      parent->destroyed || child == parent)
    return make_int(0);
  // If an outer canvas holds an inner one and the outer is added to the inner, the walk goes from
  // the inner up to the outer and finds the child there. Linking it would close a cycle, and the
  // loops that climb to the root would never end.
  for (ViewRecord* a = parent; a; a = a->parent)  // a view never goes inside itself
    if (a == child) return make_int(0);
  // Taken before any link changes, so that a failure leaves the tree as it was.
  if (add_external_ref(heap, child->value) != 0) return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  child->parent = parent;
  child->previous_sibling = parent->last_child;
  if (parent->last_child)
    parent->last_child->next_sibling = child;
  else
    parent->first_child = child;
  parent->last_child = child;
  // Has to follow the linking, because realize_child finds the parent window and scroll offset
  // through child->parent.
  realize_child(child);
  return make_int(0);
}

static Value native_view_destroy(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  ViewRecord* view = read_view(heap, error, p[0]);
  if (!view) return make_int(0);
  // The window goes while the view is still linked, then remembered focus is cleared, which needs
  // the parent links to find the root, and only then is the view unlinked. The caller's parameter
  // still names the value, and the record itself is freed later by the handle's release.
  if (view->window) gui.ws->destroy_window(view->window);  // reports destroyed for it and its children
  clear_view_references(view);
  unlink_view(view);
  return make_int(0);
}

// ---- Titles, labels, status -----------------------------------------------------------------------

static Value native_window_get_title(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  ViewRecord* view = read_view(heap, error, p[0]);
  if (!view) return make_int(0);
  return make_text(heap, error, view->kind == VIEW_WINDOW ? view->title : "");
}

static Value native_button_get_label(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  ViewRecord* view = read_view(heap, error, p[0]);
  if (!view) return make_int(0);
  return make_text(heap, error, view->kind == VIEW_BUTTON ? view->title : "");
}

// window_set_title#2 (user data VIEW_WINDOW) and button_set_label#2 (VIEW_BUTTON).
static Value native_set_text(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t kind) {
  ViewRecord* view = read_view(heap, error, p[0]);
  if (!view) return make_int(0);
  if (view->kind != static_cast<ViewKind>(kind)) return make_int(0);
  // Read before the old title is freed, so a failed conversion leaves the view with its previous
  // text.
  char* text = read_text(heap, error, p[1]);
  if (!text) return make_int(0);
  free(view->title);
  view->title = text;
  if (view->window) gui.ws->set_title(view->window, text);
  return make_int(0);
}

static Value native_window_set_status_text(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  ViewRecord* view = read_view(heap, error, p[0]);
  if (!view || view->kind != VIEW_WINDOW || !(view->flags & WINDOW_STATUS_BAR) || !view->window) return make_int(0);
  char* text = read_text(heap, error, p[1]);
  if (!text) return make_int(0);
  // The text is not kept in the record, so there is nothing to show later if the window does not
  // exist yet. The buffer lives only for this call.
  gui.ws->set_status_text(view->window, text);
  free(text);
  return make_int(0);
}

static Value native_window_set_minimum_size(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  ViewRecord* view = read_view(heap, error, p[0]);
  if (!view || view->kind != VIEW_WINDOW) return make_int(0);
  view->minimum_width = value_as_int(p[1]);
  view->minimum_height = value_as_int(p[2]);
  if (view->window) gui.ws->set_minimum_size(view->window, view->minimum_width, view->minimum_height);
  return make_int(0);
}

static Value native_window_is_maximized(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  ViewRecord* view = read_view(heap, error, p[0]);
  if (!view) return make_int(0);
  return make_int(view->kind == VIEW_WINDOW && view->maximized ? 1 : 0);
}

// ---- Rectangles, showing and focus ----------------------------------------------------------------

static Value native_view_get_rect(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  ViewRecord* view = read_view(heap, error, p[0]);
  if (!view) return make_int(0);
  // A top-level window can be moved and resized by the user, so its rectangle is asked from the
  // window system. For a child the stored rectangle is returned, in the parent's unscrolled
  // coordinates, just as the script set it.
  if (view->kind == VIEW_WINDOW && view->window) return make_rect(heap, error, gui.ws->get_rect(view->window));
  return make_rect(heap, error, PlatformRect{view->rect[0], view->rect[1], view->rect[2], view->rect[3]});
}

static Value native_view_set_rect(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  ViewRecord* view = read_view(heap, error, p[0]);
  if (!view) return make_int(0);
  Value parts[4];
  if (int32_t rc = get_array_elements(heap, p[1], 0, 4, parts)) return raise_code(heap, error, rc);
  // All four elements are checked before the first is stored, so a bad array leaves the old
  // rectangle whole.
  for (const Value& part : parts)
    if (!is_int(part)) return raise_code(heap, error, ERROR_INVALID_ARRAY_ACCESS);
  for (int32_t i = 0; i < 4; i++) view->rect[i] = value_as_int(parts[i]);
  if (view->window) {
    int32_t sx, sy;
    scroll_offset(view->parent, &sx, &sy);
    // The corner is shifted by the scroll offset and the size is added back to it. With left 10,
    // right 110 and a scroll position of 30, left becomes -20, width is 100 and right becomes 80.
    // Sums stay in 64 bits until fit clamps each edge on its own.
    int64_t left = static_cast<int64_t>(view->rect[0]) - sx, top = static_cast<int64_t>(view->rect[1]) - sy;
    int64_t width = static_cast<int64_t>(view->rect[2]) - view->rect[0];
    int64_t height = static_cast<int64_t>(view->rect[3]) - view->rect[1];
    auto fit = [](int64_t v) {
      return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
    };
    gui.ws->set_rect(view->window, PlatformRect{fit(left), fit(top), fit(left + width), fit(top + height)});
  }
  return make_int(0);
}

static Value native_view_get_content_rect(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  ViewRecord* view = read_view(heap, error, p[0]);
  if (!view) return make_int(0);
  PlatformRect r{0, 0, 0, 0};
  if (view->window) {
    PlatformRect c = gui.ws->get_client_rect(view->window);
    // The client area is reported with its origin at (0, 0), so right and bottom are its width and
    // height.
    r = PlatformRect{0, 0, clamp_to_int32(static_cast<int64_t>(c.right) - c.left),
                     clamp_to_int32(static_cast<int64_t>(c.bottom) - c.top)};
  }
  return make_rect(heap, error, r);
}

static Value native_view_get_inner_rect(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  ViewRecord* view = read_view(heap, error, p[0]);
  if (!view) return make_int(0);
  if (!view->window) return make_rect(heap, error, PlatformRect{0, 0, 0, 0});
  PlatformRect r = gui.ws->get_rect(view->window);
  if (view->kind == VIEW_WINDOW) {  // the outer rectangle without the frame (the menu bar stays in)
    // For example, margins of 8, 31, 8 and 8 turn an outer rectangle of (100, 100, 500, 400) into
    // (108, 131, 492, 392).
    PlatformRect m = gui.ws->frame_margins(view->flags & WINDOW_RESIZABLE, false);
    r = PlatformRect{clamp_to_int32(static_cast<int64_t>(r.left) + m.left),
                     clamp_to_int32(static_cast<int64_t>(r.top) + m.top),
                     clamp_to_int32(static_cast<int64_t>(r.right) - m.right),
                     clamp_to_int32(static_cast<int64_t>(r.bottom) - m.bottom)};
  }
  return make_rect(heap, error, r);
}

static Value native_view_set_visible(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  ViewRecord* view = read_view(heap, error, p[0]);
  if (!view || !view->window) return make_int(0);
  int32_t mode = SHOW_NORMAL;
  // The maximized and minimized flags are not part of the creation request and take effect only
  // here. A window that carries both is shown maximized, as that flag is tested first.
  if (view->kind == VIEW_WINDOW && (view->flags & WINDOW_MAXIMIZED))
    mode = SHOW_MAXIMIZED;
  else if (view->kind == VIEW_WINDOW && (view->flags & WINDOW_MINIMIZED))
    mode = SHOW_MINIMIZED;
  gui.ws->show(view->window, mode);
  return make_int(0);
}

static Value native_view_focus(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  ViewRecord* view = read_view(heap, error, p[0]);
  // Canvases take the focus only when made focusable; buttons and windows need no such flag.
  if (!view || !view->window || (view->kind == VIEW_CANVAS && !view->focusable)) return make_int(0);
  gui.ws->set_focus(view->window);
  return make_int(0);
}

static Value native_view_has_focus(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  ViewRecord* view = read_view(heap, error, p[0]);
  if (!view) return make_int(0);
  return make_int(view->window && gui.ws->has_focus(view->window) ? 1 : 0);
}

// ---- Sizing and cursors ---------------------------------------------------------------------------

// Nearest integer, halfway cases away from zero.
static int32_t round_half_away(double v) { return static_cast<int32_t>(std::lround(v)); }

// The desktop's scale factor where the window system gives one, else (u / 4) / 1.5.
static float gui_scale() {
  // Without a scale factor, a dialog unit of 6 gives 6 / 4 / 1.5 = 1.0, and one of 9 gives 1.5.
  if (gui.metrics.scale_factor > 0) return gui.metrics.scale_factor;
  return static_cast<float>(gui.metrics.dialog_unit) / 4.0f / 1.5f;
}

// The view parameter may be the integer 0; anything else must be a view.
static bool optional_view(Heap* heap, Value* error, Value v) {
  // The integer 0 short-circuits before read_view, so no error is raised for it. Callers use the
  // view only for this check, since their results come from desktop-wide metrics.
  return (is_int(v) && value_as_int(v) == 0) || read_view(heap, error, v);
}

static Value native_view_get_scale(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  if (!optional_view(heap, error, p[0])) return make_int(0);
  return make_float(gui_scale());
}

static Value native_view_get_sizing(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  if (!optional_view(heap, error, p[0])) return make_int(0);
  // Held as a double so that the divisions by 4 keep their fractions. For a unit of 6 and no given
  // scale factor the first two parts are 4.0, followed by 6, 10.5 rounded to 11, and 21, and those
  // three once more.
  double u = gui.metrics.dialog_unit;
  float four_s = 4.0f * gui_scale();
  Value parts[8] = {make_float(four_s),
                    make_float(four_s),
                    make_int(round_half_away(u)),
                    make_int(round_half_away(7 * u / 4)),
                    make_int(round_half_away(14 * u / 4)),
                    make_int(round_half_away(u)),
                    make_int(round_half_away(7 * u / 4)),
                    make_int(round_half_away(14 * u / 4))};
  Value a = create_array(heap, 8);
  if (!a.flag || set_array_elements(heap, a, 0, 8, parts) != 0) return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  return a;
}

// The width as result, the height as the second result (through the error slot).
static Value native_view_get_default_size(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  ViewRecord* view = read_view(heap, error, p[0]);
  if (!view) return make_int(0);
  if (view->kind != VIEW_BUTTON) return make_int(0);
  *error = make_int(round_half_away(14.0 * gui.metrics.line_height / 8));
  // With a dialog unit of 6 the width is 50 * 6 / 4 = 75, and with a line height of 16 the height
  // above is 14 * 16 / 8 = 28. For other kinds of view the height slot is left untouched.
  return make_int(round_half_away(50.0 * gui.metrics.dialog_unit / 4));
}

static Value native_view_set_cursor(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  ViewRecord* view = read_view(heap, error, p[0]);
  if (!view) return make_int(0);
  int32_t code = value_as_int(p[1]);
  // Unknown codes are ignored rather than reported, and the range check also guards the index into
  // CURSOR_TABLE. The record keeps the script's code, not the shape, so code 13 reads back as 13
  // although it shows the same pointer as 9.
  if (!is_int(p[1]) || code < 0 || code >= CURSOR_CODE_COUNT || code == view->cursor) return make_int(0);
  view->cursor = code;
  // A child view's shape stays with its window (its top-level window shows it whenever the pointer
  // comes over the child); a top-level window's shape changes only under the pointer.
  if (view->window && (view->parent || gui.ws->pointer_over(view->window) || gui.ws->captured() == view->window))
    gui.ws->set_cursor(view->window, CURSOR_TABLE[code]);
  return make_int(0);
}

static Value native_view_get_cursor(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  ViewRecord* view = read_view(heap, error, p[0]);
  return make_int(view ? view->cursor : 0);
}

// ---- Canvases -------------------------------------------------------------------------------------

// The bar parameter; false with "invalid scroll type" raised.
static bool read_bar(Heap* heap, Value* error, Value bar) {
  // A bar that passes is a valid index into the scroll array: 0 is horizontal, 1 vertical.
  if (is_int(bar) && (value_as_int(bar) == 0 || value_as_int(bar) == 1)) return true;
  raise_message(heap, error, "invalid scroll type");
  return false;
}

static Value native_canvas_set_scroll_state(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  ViewRecord* view = read_view(heap, error, p[0]);
  if (!view || !read_bar(heap, error, p[1])) return make_int(0);
  if (!is_scrollable(view)) return make_int(0);
  int32_t bar = value_as_int(p[1]);
  ScrollState& s = view->scroll[bar];
  // Maximum and page are stored before the position, because clamp_scroll limits the position by
  // them. Negative values count as 0.
  s.maximum = value_as_int(p[3]) < 0 ? 0 : value_as_int(p[3]);
  s.page = value_as_int(p[4]) < 0 ? 0 : value_as_int(p[4]);
  s.always_show = value_as_int(p[5]) != 0;
  s.position = clamp_scroll(s, value_as_int(p[2]));
  if (view->window) {
    gui.ws->set_scroll_state(view->window, bar, s.position, s.maximum, s.page, s.always_show);
    // The window system has the last word on the position, so it is read back before the children
    // are moved to match it.
    s.position = gui.ws->get_scroll_position(view->window, bar);
    move_child_views(view);
  }
  return make_int(0);
}

static Value native_canvas_set_scroll_position(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  ViewRecord* view = read_view(heap, error, p[0]);
  if (!view || !read_bar(heap, error, p[1])) return make_int(0);
  if (!is_scrollable(view)) return make_int(0);
  int32_t bar = value_as_int(p[1]);
  view->scroll[bar].position = clamp_scroll(view->scroll[bar], value_as_int(p[2]));
  if (view->window) gui.ws->set_scroll_position(view->window, bar, view->scroll[bar].position);
  return make_int(0);
}

static Value native_canvas_get_scroll_position(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  ViewRecord* view = read_view(heap, error, p[0]);
  if (!view || !read_bar(heap, error, p[1])) return make_int(0);
  if (!is_scrollable(view)) return make_int(0);
  int32_t bar = value_as_int(p[1]);
  // The user may have dragged the bar since the last call, so the record is refreshed from the
  // window first.
  if (view->window) view->scroll[bar].position = gui.ws->get_scroll_position(view->window, bar);
  return make_int(view->scroll[bar].position);
}

static Value native_canvas_set_active_rendering(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  ViewRecord* view = read_view(heap, error, p[0]);
  if (!view || view->kind != VIEW_CANVAS) return make_int(0);
  // Only the integer 0 switches it off. A value that is not an integer counts as on, even a float
  // 0.0.
  set_active_rendering(view, value_as_int(p[1]) != 0 || !is_int(p[1]));
  return make_int(0);
}

static Value native_canvas_get_active_rendering(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  ViewRecord* view = read_view(heap, error, p[0]);
  return make_int(view && view->kind == VIEW_CANVAS && view->active_rendering ? 1 : 0);
}

static Value native_canvas_set_overdraw_size(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  ViewRecord* view = read_view(heap, error, p[0]);
  if (!view || view->kind != VIEW_CANVAS) return make_int(0);
  if (value_as_int(p[1]) < 0) return raise_message(heap, error, "negative value");
  view->overdraw = value_as_int(p[1]);
  return make_int(0);
}

static Value native_canvas_get_overdraw_size(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  ViewRecord* view = read_view(heap, error, p[0]);
  return make_int(view && view->kind == VIEW_CANVAS ? view->overdraw : 0);
}

static Value native_canvas_set_focusable(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  ViewRecord* view = read_view(heap, error, p[0]);
  if (!view || view->kind != VIEW_CANVAS) return make_int(0);
  // Kept in the record as well, so that a canvas made focusable before it is added passes the flag
  // on in realize_child.
  view->focusable = value_as_int(p[1]) != 0 || !is_int(p[1]);
  if (view->window) gui.ws->set_focusable(view->window, view->focusable);
  return make_int(0);
}

static Value native_canvas_is_focusable(Heap* heap, Value* error, int32_t, const Value* p, uintptr_t) {
  ViewRecord* view = read_view(heap, error, p[0]);
  return make_int(view && view->kind == VIEW_CANVAS && view->focusable ? 1 : 0);
}

static Value native_canvas_repaint(Heap* heap, Value* error, int32_t count, const Value* p, uintptr_t) {
  ViewRecord* view = read_view(heap, error, p[0]);
  // An actively rendered canvas is painted again on every tick, so a separate request would be
  // wasted.
  if (!view || view->kind != VIEW_CANVAS || !view->window || view->active_rendering) return make_int(0);
  // Two natives share this function, and the argument count tells them apart: one argument
  // repaints the whole canvas, five repaint a rectangle.
  if (count == 1) {
    gui.ws->invalidate(view->window, nullptr);
    return make_int(0);
  }
  int64_t x = value_as_int(p[1]), y = value_as_int(p[2]);
  int64_t o = view->overdraw, sx = view->scroll[0].position, sy = view->scroll[1].position;
  // The rectangle is widened by the overdraw on each side and then moved into window coordinates.
  // With x 10, width 50, overdraw 2 and scroll position 5, it runs from 10 - 2 - 5 = 3 to 10 + 50
  // + 2 - 5 = 57. The 64-bit operands keep extreme script values from overflowing.
  repaint_rectangle(view, x - o - sx, y - o - sy, x + value_as_int(p[3]) + o - sx, y + value_as_int(p[4]) + o - sy);
  return make_int(0);
}

static Value native_modifiers_cmd_mask(Heap*, Value*, int32_t, const Value*, uintptr_t) {
  return make_int(MODIFIER_CTRL);
}
static Value native_windows_is_present(Heap*, Value*, int32_t, const Value*, uintptr_t) { return make_int(1); }

// ---- Registration ---------------------------------------------------------------------------------

static const NativeEntry VIEW_NATIVES[] = {
    {"window_create#4", native_window_create},
    {"window_get_title#1", native_window_get_title},
    {"window_set_title#2", native_set_text, VIEW_WINDOW},
    {"window_set_minimum_size#3", native_window_set_minimum_size},
    {"window_is_maximized#1", native_window_is_maximized},
    {"window_set_status_text#2", native_window_set_status_text},
    {"button_create#2", native_button_create},
    {"button_get_label#1", native_button_get_label},
    {"button_set_label#2", native_set_text, VIEW_BUTTON},
    {"canvas_create#1", native_canvas_create},
    {"view_destroy#1", native_view_destroy},
    {"view_add#2", native_view_add},
    {"view_get_rect#1", native_view_get_rect},
    {"view_set_rect#2", native_view_set_rect},
    {"view_get_content_rect#1", native_view_get_content_rect},
    {"view_get_inner_rect#1", native_view_get_inner_rect},
    {"view_set_visible#2", native_view_set_visible},
    {"view_focus#1", native_view_focus},
    {"view_has_focus#1", native_view_has_focus},
    {"view_get_sizing#1", native_view_get_sizing},
    {"view_get_default_size#1", native_view_get_default_size},
    {"view_get_scale#1", native_view_get_scale},
    {"view_set_cursor#2", native_view_set_cursor},
    {"view_get_cursor#1", native_view_get_cursor},
    {"canvas_set_scroll_state#6", native_canvas_set_scroll_state},
    {"canvas_set_scroll_position#3", native_canvas_set_scroll_position},
    {"canvas_get_scroll_position#2", native_canvas_get_scroll_position},
    {"canvas_set_active_rendering#2", native_canvas_set_active_rendering},
    {"canvas_get_active_rendering#1", native_canvas_get_active_rendering},
    {"canvas_set_overdraw_size#2", native_canvas_set_overdraw_size},
    {"canvas_get_overdraw_size#1", native_canvas_get_overdraw_size},
    {"canvas_set_focusable#2", native_canvas_set_focusable},
    {"canvas_is_focusable#1", native_canvas_is_focusable},
    {"canvas_repaint#1", native_canvas_repaint},
    {"canvas_repaint#5", native_canvas_repaint},
    {"modifiers_cmd_mask#0", native_modifiers_cmd_mask},
};

// Registered after every other GUI native, as scripts may test for the library with it.
static const NativeEntry LAST_NATIVES[] = {
    {"windows_is_present#0", native_windows_is_present},
};

// The host's factory for worker heaps, tied to the heap it was registered in.
struct GuiHeapData {
  WorkerHeapFactory factory;
  void* factory_data;
};

static int32_t first_type_id, state_id;

bool register_gui_natives(Heap* heap, WorkerHeapFactory factory, void* factory_data) {
  int32_t first = allocate_type_ids(&first_type_id, 5);
  if (first <= 0 || allocate_type_ids(&state_id, 1) <= 0) return false;
  // These are global while natives may be registered in several heaps, and view_of_value checks
  // handles of any heap against this one type. The ids therefore have to be the same for each
  // registration.
  gui.view_type = first;
  gui.menu_type = first + 1;
  GuiHeapData* data = static_cast<GuiHeapData*>(malloc(sizeof(GuiHeapData)));
  if (!data) return false;
  *data = GuiHeapData{factory, factory_data};
  if (set_library_state(heap, state_id, data, free) != 0) return false;
  // The first heap registered stays the library's own; heaps registered later do not replace it.
  if (!gui.heap) gui.heap = heap;
  return register_natives(heap, VIEW_NATIVES) && register_timer_natives(heap) && register_natives(heap, LAST_NATIVES);
}

}  // namespace zel

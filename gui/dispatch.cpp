// Event dispatch: the window system's reports turned into script events (enter and leave, capture,
// click counts, Tab with focus directions, keys, typed text, focus, resizing, close requests, button
// actions), scrolling by keys, bars and wheel with child views following, painting damaged
// rectangles with overdraw margins, and the collection 500 ms after the last event. Every report
// pins its view value for the whole handling, so that a callback that drops its view cannot free
// the record under it.
#include <cstdio>
#include <cstdlib>

#include "gui/gui_core.h"
#include "image/image.h"
#include "runtime/interpreter/interpreter.h"

namespace zel {

// ---- Collection -----------------------------------------------------------------------------------

static void collect_now(void* data) {
  // Zero means no timer is pending. Clearing the id first keeps a later schedule_collection from
  // cancelling a timer that has already fired.
  gui.collection_timer = 0;
  collect_garbage(static_cast<Heap*>(data));
}

// Restarts the wait each time, so steady input postpones the collection: events at 0, 300 and 600
// ms give one collection at about 1100 ms. read_callback calls this for every event, even when the
// view has no callback in that slot.
void schedule_collection(Heap* heap) {
  if (gui.collection_timer) gui.ws->cancel_timer(gui.collection_timer);
  gui.collection_timer = gui.ws->start_timer(500, collect_now, heap);
}

// ---- Delivering -----------------------------------------------------------------------------------

static void report_error(Heap* heap, const char* header, int32_t type, Value error) {
  // The header serves as the printf format, so it must be one of the constants below. TYPED_HEADER
  // has no %d; printf ignores the surplus argument.
  fprintf(stderr, header, type);
  dump_value(heap, error, true);
}

// Reads the callback in `slot`; false when there is none (the integer 0) or reading failed (reported).
static bool read_callback(ViewRecord* view, int32_t slot, const char* header, int32_t type, Value* callback) {
  schedule_collection(view->heap);
  if (int32_t rc = get_array_element(view->heap, view->value, slot, callback)) {
    Value error = make_int(0);
    create_error_from_code(view->heap, &error, rc);
    report_error(view->heap, header, type, error);
    return false;
  }
  // Scripts mark an empty slot with the integer 0, so both the kind and the value are tested. Any
  // other value goes on to the call.
  return !(is_int(*callback) && value_as_int(*callback) == 0);
}

// Calls the callback; true when it returned a nonzero payload without an error.
static bool call_and_report(ViewRecord* view, Value callback, int32_t count, const Value* args, const char* header,
                            int32_t type) {
  // A nonzero payload in `error` after the call means the script failed. The result is then
  // dropped and the event counts as not consumed, so default handling such as key scrolling still
  // happens.
  Value error = make_int(0);
  Value result = call_function_reference_array(view->heap, callback, count, &error, const_cast<Value*>(args));
  if (error.payload != 0) {
    report_error(view->heap, header, type, error);
    return false;
  }
  return result.payload != 0;
}

static const char VIEW_HEADER[] = "error while running view callback (type=%d):\n";
static const char ACTION_HEADER[] = "error while running action callback (type=%d):\n";
static const char MOUSE_HEADER[] = "error while running mouse event callback (type=%d):\n";
static const char KEY_HEADER[] = "error while running key event callback (type=%d):\n";
static const char TYPED_HEADER[] = "error while running key typed event callback:\n";
static const char FOCUS_HEADER[] = "error while running focus event callback (type=%d):\n";

// The slot of each view callback type (0 to 6).
static const int32_t VIEW_EVENT_SLOTS[7] = {SLOT_DESTROYED,        SLOT_WINDOW_CLOSE, SLOT_WINDOW_RESIZED,
                                            SLOT_WINDOW_ACTIVATED, SLOT_DESTROYED,    SLOT_CANVAS_RESIZED,
                                            SLOT_CANVAS_PAINT};

// `type` indexes the slot table directly and must be 0 to 6. Slot numbers are reused between view
// kinds: type 2 (window resized) and type 6 (canvas paint) both read slot 9, so the type has to
// suit the view's kind. Paint events go through dispatch_paint instead, because their callback
// takes a painter as second argument.
void dispatch_view_event(ViewRecord* view, int32_t type) {
  Value callback;
  if (!read_callback(view, VIEW_EVENT_SLOTS[type], VIEW_HEADER, type, &callback)) return;
  call_and_report(view, callback, 1, &view->value, VIEW_HEADER, type);
}

void dispatch_paint(ViewRecord* view, Value painter) {
  Value callback;
  if (!read_callback(view, SLOT_CANVAS_PAINT, VIEW_HEADER, EVENT_CANVAS_PAINT, &callback)) return;
  Value args[2] = {view->value, painter};
  call_and_report(view, callback, 2, args, VIEW_HEADER, EVENT_CANVAS_PAINT);
}

// Builds an event array of integers with the view at index 1; false with "out of memory" reported.
static bool make_event_array(ViewRecord* view, Value* array, const Value* elements, int32_t count, const char* header,
                             int32_t type) {
  *array = create_array(view->heap, count);
  // A zero flag on the new array means that creation failed. The elements are copied in only after
  // that test, and either failure ends in the same report.
  if (array->flag && set_array_elements(view->heap, *array, 0, count, elements) == 0) return true;
  Value error = make_int(0);
  create_error_from_code(view->heap, &error, ERROR_OUT_OF_MEMORY);
  report_error(view->heap, header, type, error);
  return false;
}

// Shared path of the mouse, key and focus events: the callback receives the view and one array.
// The callback is read first, so a view without one costs no array. False means no callback, a
// failure or an event not consumed; callers treat these alike.
static bool dispatch_with_array(ViewRecord* view, int32_t slot, const Value* elements, int32_t count,
                                const char* header, int32_t type) {
  Value callback, array;
  if (!read_callback(view, slot, header, type, &callback)) return false;
  if (!make_event_array(view, &array, elements, count, header, type)) return false;
  Value args[2] = {view->value, array};
  return call_and_report(view, callback, 2, args, header, type);
}

// The array holds type, view, x, y, button, modifiers and clicks, in that order. Mouse type
// numbers overlap the view event numbers (MOUSE_MOVE and EVENT_WINDOW_CLOSE are both 1); the
// separate callback slot keeps them apart.
bool dispatch_mouse_event(ViewRecord* view, int32_t type, int32_t x, int32_t y, int32_t button, int32_t modifiers,
                          int32_t clicks) {
  Value e[7] = {make_int(type),   view->value,         make_int(x),     make_int(y),
                make_int(button), make_int(modifiers), make_int(clicks)};
  return dispatch_with_array(view, SLOT_MOUSE, e, 7, MOUSE_HEADER, type);
}

// Key and typed events share one layout of five: type, view, key code, text, modifiers. The text
// place holds the integer 0 here, while dispatch_key_typed puts 0 in the key code's place.
bool dispatch_key_event(ViewRecord* view, int32_t type, int32_t key_code, int32_t modifiers) {
  Value e[5] = {make_int(type), view->value, make_int(key_code), make_int(0), make_int(modifiers)};
  return dispatch_with_array(view, SLOT_KEY, e, 5, KEY_HEADER, type);
}

// `code_point` must fit one UTF-16 unit, since the cast keeps only the low 16 bits. on_typed
// filters out larger values and surrogates before calling.
bool dispatch_key_typed(ViewRecord* view, uint32_t code_point, int32_t modifiers) {
  Value callback, array;
  if (!read_callback(view, SLOT_KEY, TYPED_HEADER, EVENT_KEY_TYPED, &callback)) return false;
  uint16_t unit = static_cast<uint16_t>(code_point);
  Value text = create_string_utf16(view->heap, &unit, 1);
  Value e[5] = {make_int(EVENT_KEY_TYPED), view->value, make_int(0), text, make_int(modifiers)};
  if (!text.flag) {
    Value error = make_int(0);
    create_error_from_code(view->heap, &error, ERROR_OUT_OF_MEMORY);
    report_error(view->heap, TYPED_HEADER, EVENT_KEY_TYPED, error);
    return false;
  }
  if (!make_event_array(view, &array, e, 5, TYPED_HEADER, EVENT_KEY_TYPED)) return false;
  Value args[2] = {view->value, array};
  return call_and_report(view, callback, 2, args, TYPED_HEADER, EVENT_KEY_TYPED);
}

// `direction` is 0 for none, 1 for forward and 2 for backward, as handle_tab sets it. Focus events
// have no default handling to suppress, so the callback's result is dropped.
void dispatch_focus_event(ViewRecord* view, int32_t type, int32_t direction) {
  Value e[3] = {make_int(type), view->value, make_int(direction)};
  dispatch_with_array(view, SLOT_FOCUS, e, 3, FOCUS_HEADER, type);
}

// Unlike the other events, the callback gets the script's own data first and the button second.
// The data slot is read at each click, so the callback sees its current content.
void dispatch_action(ViewRecord* button) {
  Value callback, data;
  if (!read_callback(button, SLOT_ACTION, ACTION_HEADER, 0, &callback)) return;
  if (int32_t rc = get_array_element(button->heap, button->value, SLOT_ACTION_DATA, &data)) {
    Value error = make_int(0);
    create_error_from_code(button->heap, &error, rc);
    report_error(button->heap, ACTION_HEADER, 0, error);
    return;
  }
  Value args[2] = {data, button->value};
  call_and_report(button, callback, 2, args, ACTION_HEADER, 0);
}

// ---- Pinning --------------------------------------------------------------------------------------

// The view of a report, pinned (externally referenced) until unpin; null when the report must be
// ignored: the library is tearing windows down, or the view is already destroyed.
static ViewRecord* pin(void* user) {
  // The null test has to come before the record is read, and a view marked destroyed gets no
  // further reports. Every non-null result needs exactly one unpin. Pins may nest: handle_tab pins
  // the focused view, which can be the very view that on_key has already pinned.
  ViewRecord* view = static_cast<ViewRecord*>(user);
  if (!view || gui_reports_ignored() || view->destroyed) return nullptr;
  if (add_external_ref(view->heap, view->value) != 0) return nullptr;
  return view;
}

// This may drop the last reference to the value, after which a collection can free the record.
// Callers therefore do it last and don't touch the view afterwards.
static void unpin(ViewRecord* view) { remove_external_ref(view->heap, view->value); }

// Buttons are left out: they get no mouse, key, typed or focus events here, only the action from
// on_clicked.
static bool has_shared_input(const ViewRecord* v) { return v->kind == VIEW_WINDOW || v->kind == VIEW_CANVAS; }

// ---- Scrolling ------------------------------------------------------------------------------------

constexpr int32_t SCROLL_LINE = 40;

// `flags` has a different meaning for each kind of view, so bit 0 counts only after the kind is
// known to be a canvas.
static bool is_scrollable(const ViewRecord* v) { return v->kind == VIEW_CANVAS && (v->flags & 1); }

// Children keep their rectangles in content coordinates; only the platform windows move. A child
// with left edge 100 on a canvas scrolled by 40 is placed at 60. `applied_scroll` remembers the
// last positions used, so an unchanged scroll costs nothing; on_resized overwrites it to force a
// new placement.
void move_child_views(ViewRecord* canvas) {
  int32_t sx = canvas->scroll[0].position, sy = canvas->scroll[1].position;
  if (sx == canvas->applied_scroll[0] && sy == canvas->applied_scroll[1]) return;
  canvas->applied_scroll[0] = sx;
  canvas->applied_scroll[1] = sy;
  for (ViewRecord* c = canvas->first_child; c; c = c->next_sibling) {
    if (!c->window) continue;
    // Script coordinates may lie near the 32-bit limits, so the subtraction is done in 64 bits and
    // each edge is clamped separately afterwards.
    int64_t left = static_cast<int64_t>(c->rect[0]) - sx, top = static_cast<int64_t>(c->rect[1]) - sy;
    int64_t width = static_cast<int64_t>(c->rect[2]) - c->rect[0],
            height = static_cast<int64_t>(c->rect[3]) - c->rect[1];
    auto fit = [](int64_t v) {
      return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
    };
    gui.ws->set_rect(c->window, PlatformRect{fit(left), fit(top), fit(left + width), fit(top + height)});
    if (!canvas->window) return;  // a resize callback destroyed the canvas
  }
}

// Moves a bar to `position` (the bar clamps), scrolls the content by the change and moves the
// child views.
static void scroll_to(ViewRecord* canvas, int32_t bar, int64_t position) {
  if (!canvas->window) return;
  int32_t clamped = static_cast<int32_t>(position < INT32_MIN   ? INT32_MIN
                                         : position > INT32_MAX ? INT32_MAX
                                                                : position);
  // The change is measured by reading the bar back, not taken from the request. From position 100,
  // a request for 140 on a bar that stops at 120 gives old - now = -20, so the content moves 20
  // pixels back, not 40.
  int32_t old = canvas->scroll[bar].position;
  gui.ws->set_scroll_position(canvas->window, bar, clamped);
  int32_t now = gui.ws->get_scroll_position(canvas->window, bar);
  canvas->scroll[bar].position = now;
  if (now == old) return;
  gui.ws->scroll_content(canvas->window, bar == 0 ? old - now : 0, bar == 1 ? old - now : 0);
  move_child_views(canvas);
}

// `track` matters only for SCROLL_TRACK. Steps are added in 64 bits, so a large page cannot
// overflow, and targets outside the range are left to scroll_to and the bar. Unknown requests do
// nothing.
static void apply_scroll_request(ViewRecord* canvas, int32_t bar, int32_t request, int32_t track) {
  const ScrollState& s = canvas->scroll[bar];
  int64_t p = s.position;
  switch (request) {
    case SCROLL_LINE_BACK: p -= SCROLL_LINE; break;
    case SCROLL_LINE_FORWARD: p += SCROLL_LINE; break;
    case SCROLL_PAGE_BACK: p -= s.page; break;
    case SCROLL_PAGE_FORWARD: p += s.page; break;
    case SCROLL_TRACK: p = track; break;
    case SCROLL_TO_START: p = 0; break;
    case SCROLL_TO_END: p = s.maximum; break;
    default: return;
  }
  scroll_to(canvas, bar, p);
}

// Keys a scrollable canvas's key callback did not consume.
static void scroll_by_key(ViewRecord* canvas, int32_t key) {
  switch (key) {
    case KEY_PAGE_UP: apply_scroll_request(canvas, 1, SCROLL_PAGE_BACK, 0); break;
    case KEY_PAGE_DOWN: apply_scroll_request(canvas, 1, SCROLL_PAGE_FORWARD, 0); break;
    case KEY_HOME: apply_scroll_request(canvas, 1, SCROLL_TO_START, 0); break;
    case KEY_END: apply_scroll_request(canvas, 1, SCROLL_TO_END, 0); break;
    case KEY_LEFT: apply_scroll_request(canvas, 0, SCROLL_LINE_BACK, 0); break;
    case KEY_RIGHT: apply_scroll_request(canvas, 0, SCROLL_LINE_FORWARD, 0); break;
    case KEY_UP: apply_scroll_request(canvas, 1, SCROLL_LINE_BACK, 0); break;
    case KEY_DOWN: apply_scroll_request(canvas, 1, SCROLL_LINE_FORWARD, 0); break;
    default: break;
  }
}

// ---- Painting -------------------------------------------------------------------------------------

void repaint_rectangle(ViewRecord* canvas, int64_t left, int64_t top, int64_t right, int64_t bottom) {
  auto fit = [](int64_t v) { return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v); };
  PlatformRect r{fit(left), fit(top), fit(right), fit(bottom)};
  // Testing after the clamp also drops rectangles that lie wholly beyond 32 bits: edges at
  // 3,000,000,000 and 4,000,000,000 both become INT32_MAX and leave no width.
  if (r.right <= r.left || r.bottom <= r.top) return;
  gui.ws->invalidate(canvas->window, &r);
}

static void release_pixels(void* pixels) { free(pixels); }

// Limits a margin to the content available on that side: with an overdraw of 20, a distance of 10
// to the content's edge gives 10, a distance of 60 gives 20 and a negative one gives 0.
static int64_t clamp_margin(int64_t margin, int64_t overdraw) {
  return margin < 0 ? 0 : margin > overdraw ? overdraw : margin;
}

// Paints a damaged rectangle: an image with up to `overdraw` pixels of margin on each side (none
// beyond the content), a painter in content coordinates, the paint event, then the inner part copied
// to the window. Sizes are computed in 64 bits and checked before anything is allocated.
static void paint_damage(ViewRecord* canvas, PlatformRect d) {
  if (!gui.painter_factory) return;
  Heap* heap = canvas->heap;
  int64_t o = canvas->overdraw, sx = canvas->scroll[0].position, sy = canvas->scroll[1].position;
  PlatformRect client = gui.ws->get_client_rect(canvas->window);
  // The content size is the client size plus the farthest scroll position: a client 300 wide with
  // a maximum of 200 shows content 500 wide.
  int64_t W = static_cast<int64_t>(client.right) - client.left + canvas->scroll[0].maximum;
  int64_t H = static_cast<int64_t>(client.bottom) - client.top + canvas->scroll[1].maximum;
  // Damage comes in window coordinates, so the scroll position is added to find the distance to
  // the content's edge. For damage from 10 to 110, scroll 50, content width 500 and overdraw 20,
  // both side margins are 20 (from distances 60 and 340) and the image is 140 wide.
  int64_t lm = clamp_margin(d.left + sx, o), tm = clamp_margin(d.top + sy, o);
  int64_t rm = clamp_margin(W - d.right - sx, o), bm = clamp_margin(H - d.bottom - sy, o);
  int64_t width = static_cast<int64_t>(d.right) - d.left + lm + rm;
  int64_t height = static_cast<int64_t>(d.bottom) - d.top + tm + bm;
  if (width <= 0 || height <= 0) return;
  Value image = make_int(0), painter = make_int(0), error = make_int(0);
  uint32_t* pixels = nullptr;
  if (width <= MAX_IMAGE_DIMENSION && height <= MAX_IMAGE_DIMENSION)
    pixels = allocate_image_pixels(static_cast<int32_t>(width), static_cast<int32_t>(height), true);
  if (pixels) {
    image = image_wrap_pixels(heap, static_cast<int32_t>(width), static_cast<int32_t>(height),
                              static_cast<int32_t>(width), pixels, release_pixels, pixels);
  }
  // The external reference keeps the image, and with it `pixels`, alive through the paint
  // callback, since the pixels are read again when presenting.
  if (image.flag && add_external_ref(heap, image) == 0) {
    // The offset maps content coordinates to image coordinates. With margin 20, damage at 10 and
    // scroll 50 it is -40, so content x = 60, the damage's left edge, lands in image column 20,
    // just after the margin.
    painter = gui.painter_factory(heap, image, static_cast<int32_t>(lm - d.left - sx),
                                  static_cast<int32_t>(tm - d.top - sy), &error);
    if (!painter.flag) remove_external_ref(heap, image);
  }
  if (!painter.flag) {
    fputs("error while painting:\n", stderr);
    Value oom = make_int(0);
    create_error_from_code(heap, &oom, ERROR_OUT_OF_MEMORY);
    dump_value(heap, oom, true);
    return;
  }
  dispatch_paint(canvas, painter);
  // The callback may have destroyed the canvas, so the window is tested again. The source pointer
  // skips `tm` rows and `lm` columns; the row stride stays the full image width.
  if (canvas->window)
    gui.ws->present(canvas->window, d.left, d.top, d.right - d.left, d.bottom - d.top, pixels + tm * width + lm,
                    static_cast<int32_t>(width));
  remove_external_ref(heap, image);
}

// ---- Reports --------------------------------------------------------------------------------------

static void on_destroyed(void* user) {
  ViewRecord* v = pin(user);
  if (!v) return;
  // Set before any callback runs, so that further reports for this view are refused by pin. This
  // report's own pin keeps the record valid while the reference taken at creation is dropped
  // below.
  v->destroyed = true;
  clear_view_references(v);
  if (v->kind == VIEW_WINDOW) {
    dispatch_view_event(v, EVENT_WINDOW_DESTROYED);
    v->window = nullptr;
    gui.open_windows--;
    remove_external_ref(v->heap, v->value);  // taken at creation
    // The loop ends only when neither windows nor notification icons remain, and the test comes
    // after the destroyed callback has run.
    if (gui.open_windows == 0 && gui.notify_icons == 0) gui.ws->quit_loop(0);
  } else if (v->kind == VIEW_CANVAS) {
    dispatch_view_event(v, EVENT_CANVAS_DESTROYED);
    leave_active_rendering(v);
    v->window = nullptr;
    remove_external_ref(v->heap, v->value);  // taken when the canvas window was made
  } else {
    // A button gets no destroyed event: its slot 7, which holds that callback in other views,
    // holds the action callback.
    v->window = nullptr;
  }
  unpin(v);
}

static void on_close_requested(void* user) {
  ViewRecord* v = pin(user);
  if (!v) return;
  // Only tells the script. Nothing here destroys the window.
  if (v->kind == VIEW_WINDOW) dispatch_view_event(v, EVENT_WINDOW_CLOSE);
  unpin(v);
}

static void on_resized(void* user, bool maximized) {
  ViewRecord* v = pin(user);
  if (!v) return;
  if (v->kind == VIEW_WINDOW) {
    v->maximized = maximized;
    dispatch_view_event(v, EVENT_WINDOW_RESIZED);
  } else if (v->kind == VIEW_CANVAS) {
    v->applied_scroll[0] = v->applied_scroll[1] = INT32_MIN;  // place the children again
    move_child_views(v);
    // Moving the children can run their resize callbacks, which may destroy this canvas, so its
    // state is checked again before the event.
    if (!v->destroyed) dispatch_view_event(v, EVENT_CANVAS_RESIZED);
  }
  unpin(v);
}

static void on_activated(void* user, bool active) {
  ViewRecord* v = pin(user);
  if (!v) return;
  if (v->kind == VIEW_WINDOW && active) {
    // The saved view may have lost its window since. Setting the focus can run focus callbacks
    // that destroy this window, hence the test on the next line.
    if (v->saved_focus && v->saved_focus->window) gui.ws->set_focus(v->saved_focus->window);
    if (!v->destroyed) dispatch_view_event(v, EVENT_WINDOW_ACTIVATED);
  } else if (v->kind == VIEW_WINDOW) {
    // on_focus does not clear `focused_view` on a loss, so it still names the view to return to
    // when the window is activated again.
    v->saved_focus = gui.focused_view;
  }
  unpin(v);
}

static void on_focus(void* user, bool gained) {
  ViewRecord* v = pin(user);
  if (!v) return;
  if (has_shared_input(v)) {
    if (gained) gui.focused_view = v;
    // A loss is reported with direction 0. A gain carries the direction that handle_tab has set
    // while it moves the focus, or 0 at other times.
    dispatch_focus_event(v, gained ? EVENT_FOCUS_GAINED : EVENT_FOCUS_LOST, gained ? gui.focus_direction : 0);
  }
  unpin(v);
}

// Tab: offered first to the focused view as key code 31; when not consumed the focus moves to the
// next (Shift: previous) control, and the focus events carry the direction.
static void handle_tab(ViewRecord* v, int32_t modifiers) {
  bool backward = modifiers & MODIFIER_SHIFT;
  // Set before the key callback as well as the move, so a focus change made by either one reports
  // the direction. It must return to 0 at the end, or later focus changes by mouse would carry it
  // too.
  gui.focus_direction = backward ? 2 : 1;
  ViewRecord* focused = gui.focused_view;
  bool consumed = false;
  // pin stands last in the condition, so it is taken only when the body runs and the unpin there
  // matches it. The mask below passes on only Ctrl, Shift and Alt.
  if (focused && focused->window && gui.ws->has_focus(focused->window) && pin(focused)) {
    consumed = dispatch_key_event(focused, EVENT_KEY_DOWN, KEY_TAB,
                                  modifiers & (MODIFIER_CTRL | MODIFIER_SHIFT | MODIFIER_ALT));
    unpin(focused);
  }
  // The callback may have destroyed the view that received the key, so its window is tested before
  // the focus moves.
  if (!consumed && v->window) gui.ws->move_focus(v->window, backward);
  gui.focus_direction = 0;
}

static void on_key(void* user, bool down, int32_t key_code, int32_t modifiers) {
  ViewRecord* v = pin(user);
  if (!v) return;
  // Tab presses are handled for every kind of view, so the focus can also leave a button. Tab
  // releases take the ordinary path.
  if (down && key_code == KEY_TAB) {
    handle_tab(v, modifiers);
  } else if (has_shared_input(v)) {
    bool consumed = dispatch_key_event(v, down ? EVENT_KEY_DOWN : EVENT_KEY_UP, key_code, modifiers);
    if (!consumed && down && is_scrollable(v) && v->window) scroll_by_key(v, key_code);
  }
  unpin(v);
}

static void on_typed(void* user, uint32_t code_point, int32_t modifiers) {
  ViewRecord* v = pin(user);
  if (!v) return;
  // Passes exactly what fits one printable UTF-16 unit: U+00E9 is delivered, while control codes
  // below 32, surrogates and code points such as U+1F600 are dropped.
  bool deliverable = code_point >= 32 && code_point <= 0xFFFF && (code_point < 0xD800 || code_point > 0xDFFF);
  if (has_shared_input(v) && deliverable) dispatch_key_typed(v, code_point, modifiers);
  unpin(v);
}

constexpr int32_t BUTTON_BITS = MODIFIER_LEFT_BUTTON | MODIFIER_MIDDLE_BUTTON | MODIFIER_RIGHT_BUTTON;

// Each press is compared with the one before it, not with the first of the series, so three quick
// presses count 1, 2, 3. A press too far away or too late starts again at 1.
static int32_t next_click_count(ViewRecord* v, int32_t x, int32_t y) {
  uint32_t now = millisecond_clock();
  int32_t distance = gui.metrics.double_click_distance;
  int64_t dx = static_cast<int64_t>(x) - v->last_press_x, dy = static_cast<int64_t>(y) - v->last_press_y;
  // The unsigned difference stays right when the millisecond clock wraps: from 0xFFFFFFF0 to 0x10
  // it is 32 ms.
  bool close = v->click_count > 0 && dx >= -distance && dx <= distance && dy >= -distance && dy <= distance &&
               now - v->last_press_time <= gui.metrics.double_click_milliseconds;
  v->click_count = close ? v->click_count + 1 : 1;
  v->last_press_time = now;
  v->last_press_x = x;
  v->last_press_y = y;
  return v->click_count;
}

// True when (x, y) of a top-level window's client area lies outside it or over one of its children.
static bool outside_own_area(ViewRecord* v, int32_t x, int32_t y) {
  PlatformRect c = gui.ws->get_client_rect(v->window);
  // Right and bottom edges are exclusive here and for the children below: a child from 10 to 50
  // covers x = 10 to 49.
  if (x < 0 || y < 0 || x >= static_cast<int64_t>(c.right) - c.left || y >= static_cast<int64_t>(c.bottom) - c.top)
    return true;
  for (ViewRecord* child = v->first_child; child; child = child->next_sibling) {
    if (!child->window) continue;
    PlatformRect r = gui.ws->get_rect(child->window);
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return true;
  }
  return false;
}

static void on_mouse(void* user, int32_t action, int32_t x, int32_t y, int32_t button, int32_t modifiers) {
  ViewRecord* v = pin(user);
  if (!v) return;
  if (!has_shared_input(v)) {
    unpin(v);
    return;
  }
  // Positions in content coordinates: plus the canvas's own scroll positions.
  int32_t cx = x, cy = y;
  if (v->kind == VIEW_CANVAS) {
    // `cx` and `cy` go to scripts. The raw `x` and `y` are still needed for click counting and the
    // outside test, which work in window coordinates.
    cx = static_cast<int32_t>(static_cast<int64_t>(x) + v->scroll[0].position);
    cy = static_cast<int32_t>(static_cast<int64_t>(y) + v->scroll[1].position);
  }
  if (action == POINTER_MOVE) {
    // The entered view is recorded before the callback, so moves reported during it do not repeat
    // the enter event. Top-level windows have no parent and get no enter event here.
    if (v->parent && gui.entered_view != v) {
      gui.entered_view = v;
      dispatch_mouse_event(v, MOUSE_ENTER, cx, cy, MOUSE_NO_BUTTON, modifiers, 0);
    }
    // A move is a drag only while this view holds the capture and a button is down. A button
    // pressed elsewhere and moved over this view gives plain moves.
    bool drag = v->window && gui.ws->captured() == v->window && (modifiers & BUTTON_BITS);
    if (!v->destroyed) dispatch_mouse_event(v, drag ? MOUSE_DRAG : MOUSE_MOVE, cx, cy, MOUSE_NO_BUTTON, modifiers, 0);
  } else if (action == POINTER_PRESS) {
    int32_t clicks = next_click_count(v, x, y);
    // Captured before the callback, so the view still receives the release when the pointer leaves
    // it during a drag.
    if (v->window) gui.ws->capture_pointer(v->window);
    bool consumed = dispatch_mouse_event(v, MOUSE_DOWN, cx, cy, button, modifiers, clicks);
    if (!consumed && v->kind == VIEW_CANVAS && v->focusable && v->window) gui.ws->set_focus(v->window);
  } else {
    dispatch_mouse_event(v, MOUSE_UP, cx, cy, button, modifiers, 0);
    // With several buttons down, the capture lasts until the last one is released. Only then is a
    // window told that the pointer has left its own area.
    if (!(modifiers & BUTTON_BITS)) {
      if (v->window && gui.ws->captured() == v->window) gui.ws->release_pointer();
      if (v->kind == VIEW_WINDOW && v->window && !v->destroyed && outside_own_area(v, x, y)) {
        gui.entered_view = nullptr;
        dispatch_mouse_event(v, MOUSE_LEAVE, cx, cy, MOUSE_NO_BUTTON, modifiers, 0);
      }
    }
  }
  unpin(v);
}

static void on_mouse_left(void* user) {
  ViewRecord* v = pin(user);
  if (!v) return;
  if (v->kind == VIEW_CANVAS) {
    // Cleared only when it still names this canvas, because another view may have been entered
    // already.
    if (gui.entered_view == v) gui.entered_view = nullptr;
    dispatch_mouse_event(v, MOUSE_LEAVE, 0, 0, MOUSE_NO_BUTTON, 0, 0);
  }
  unpin(v);
}

static void on_wheel(void* user, int32_t delta, bool horizontal, int32_t) {
  ViewRecord* v = pin(user);
  if (!v) return;
  if (v->kind == VIEW_CANVAS) {
    if (v->focusable && v->window) gui.ws->set_focus(v->window);
    if (is_scrollable(v) && !v->destroyed) {
      // A delta of 120 moves 40 pixels, the same as SCROLL_LINE. Vertical deltas are subtracted,
      // so a positive one scrolls towards the start; horizontal ones are added.
      int64_t amount = static_cast<int64_t>(delta) * 40 / 120;
      if (horizontal)
        scroll_to(v, 0, v->scroll[0].position + amount);
      else
        scroll_to(v, 1, v->scroll[1].position - amount);
    }
  }
  unpin(v);
}

static void on_paint(void* user, PlatformRect damage) {
  ViewRecord* v = pin(user);
  if (!v) return;
  // Canvases in active rendering are skipped here, as are empty damage rectangles.
  if (v->kind == VIEW_CANVAS && !v->active_rendering && v->window && damage.right > damage.left &&
      damage.bottom > damage.top)
    paint_damage(v, damage);
  unpin(v);
}

static void on_scroll(void* user, int32_t bar, int32_t request, int32_t track) {
  ViewRecord* v = pin(user);
  if (!v) return;
  if (is_scrollable(v) && (bar == 0 || bar == 1)) apply_scroll_request(v, bar, request, track);
  unpin(v);
}

static void on_clicked(void* user) {
  ViewRecord* v = pin(user);
  if (!v) return;
  if (v->kind == VIEW_BUTTON) dispatch_action(v);
  unpin(v);
}

// C++20 requires designated initializers to follow the member order of WindowHandlers, so a new
// handler has to go in its declared place.
const WindowHandlers GUI_HANDLERS = {
    .destroyed = on_destroyed,
    .close_requested = on_close_requested,
    .resized = on_resized,
    .activated = on_activated,
    .focus = on_focus,
    .key = on_key,
    .typed = on_typed,
    .mouse = on_mouse,
    .mouse_left = on_mouse_left,
    .wheel = on_wheel,
    .paint = on_paint,
    .scroll = on_scroll,
    .clicked = on_clicked,
    .menu_command = nullptr,  // menus come with their own work
    .idle = gui_idle,
};

}  // namespace zel

// The headless window system: window records in a table indexed by creation number, the loop with its
// queue of posted calls (the only state other threads touch, under `queue_mutex`), one-shot timers,
// damage and paint reports, focus, capture and pointer routing, and the driver's entry points (menus
// live in menus.cpp).
// All state is plain data with static storage and no destructors, so nothing is torn down at exit
// under threads that still run.
#include "platform/headless/headless.h"

#include <pthread.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "platform/headless/headless_internal.h"
#include "platform/platform.h"

namespace zel {

// clamp_position keeps position between 0 and the last place where a full page still fits.
struct ScrollBarState {
  int32_t position, maximum, page;
  bool always_show;
};

// A window record. Children hang on first_child and next_sibling in creation order, which is also
// the order of focus traversal and hit testing. Numbers are never used twice, because the table
// only grows and a destroyed window leaves a null entry.
struct PlatformWindow {
  int32_t number;
  PlatformWindowKind kind;
  void* user;
  PlatformWindow* parent;
  PlatformWindow* first_child;
  PlatformWindow* next_sibling;
  char* title;
  char* status_text;
  PlatformRect rect;  // outer: screen for top-level windows, parent's client area for children
  bool resizable, menu_bar, status_bar, focusable;
  bool shown, maximized;
  bool dying;  // being destroyed: reports are under way, the record is freed after them
  int32_t minimum_width, minimum_height;
  int32_t cursor;
  ScrollBarState bars[2];
  bool damaged;
  PlatformRect damage;
  uint32_t* surface;  // client-sized, allocated at the first present
  int32_t surface_width, surface_height;
};

// Frame sizes of top-level windows and the status bar.
constexpr int32_t FRAME_SIDE = 4, FRAME_TITLE = 24, FRAME_MENU = 20, STATUS_BAR_HEIGHT = 20;

// Kept as a pointer, not copied, so the table must outlive the loop. Any entry may be null, and
// each call tests for that first.
static const WindowHandlers* handlers;
static PlatformWindow** windows;  // by number - 1; null once destroyed
static int32_t window_count, window_capacity;
// These four point into the window records without owning them. report_destroyed clears each one
// that names the dying window, and any further pointer of this kind needs the same treatment
// there.
static PlatformWindow* focused;
static PlatformWindow* capture;
static PlatformWindow* under_pointer;
static PlatformWindow* active;
static int32_t buttons_down;  // modifier bits of the buttons held

static bool quitting;
static int32_t quit_status;

struct PostedCall {
  void (*call)(void*);
  void* data;
  PostedCall* next;
};
static pthread_mutex_t queue_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t queue_signal = PTHREAD_COND_INITIALIZER;
// Head and tail are null together when the queue is empty; run_posted_call resets the tail when it
// takes the last node.
static PostedCall* queue_head;
static PostedCall* queue_tail;

// Timers form an unsorted list, newest first. Deadlines are 32-bit clock values that wrap around,
// so compare them through is_due, not with "<".
struct OneShotTimer {
  int32_t id;
  uint32_t deadline;
  void (*call)(void*);
  void* data;
  OneShotTimer* next;
};
static OneShotTimer* timers;
static int32_t last_timer_id;

static HeadlessDrive driver;
static void* driver_data;
static uint32_t driver_due;

// Answers for coming message boxes, oldest first.
static int32_t answers[64];
static int32_t answer_count;
static char* clipboard;

// ---- Records --------------------------------------------------------------------------------------

static PlatformRect frame_margins(bool resizable, bool menu_bar) {
  (void)resizable;
  // Left 4, top 24 or 44 with a menu bar, right 4, bottom 4. The frame is the same whether or not
  // the window can be resized.
  return PlatformRect{FRAME_SIDE, FRAME_TITLE + (menu_bar ? FRAME_MENU : 0), FRAME_SIDE, FRAME_SIDE};
}

// Coordinates come from scripts and may lie anywhere in 32 bits: sums and differences are taken in
// 64 bits and clamped back.
static int32_t fit32(int64_t v) {
  return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}
// Can be negative for a reversed rectangle, so callers compare with 0 instead of assuming a size.
static int32_t width_of(PlatformRect r) { return fit32(static_cast<int64_t>(r.right) - r.left); }
static int32_t height_of(PlatformRect r) { return fit32(static_cast<int64_t>(r.bottom) - r.top); }

// The client area in the window's own coordinates (status bar included).
static PlatformRect client_area(const PlatformWindow* w) {
  // Children have no frame: their client area is the whole rectangle.
  if (w->kind != PLATFORM_TOP_LEVEL) {
    int32_t width = width_of(w->rect), height = height_of(w->rect);
    return PlatformRect{0, 0, width > 0 ? width : 0, height > 0 ? height : 0};
  }
  PlatformRect m = frame_margins(w->resizable, w->menu_bar);
  // An outer rectangle of 808 x 628 without a menu bar leaves 800 x 600. A window smaller than its
  // frame has an empty client area, not a negative one.
  int64_t width = static_cast<int64_t>(width_of(w->rect)) - m.left - m.right;
  int64_t height = static_cast<int64_t>(height_of(w->rect)) - m.top - m.bottom;
  return PlatformRect{0, 0, width > 0 ? fit32(width) : 0, height > 0 ? fit32(height) : 0};
}

static PlatformRect content_area(const PlatformWindow* w) {
  PlatformRect c = client_area(w);
  // The status bar takes the bottom 20 rows. Painting and surfaces use client_area, which still
  // includes them.
  if (w->status_bar) c.bottom = c.bottom > STATUS_BAR_HEIGHT ? c.bottom - STATUS_BAR_HEIGHT : 0;
  return c;
}

// A malloc'd copy of a UTF-8 text (null counts as empty), or null when memory runs out.
char* headless_copy_text(const char* text) {
  // The caller owns the copy and frees it with free.
  size_t length = text ? strlen(text) : 0;
  char* copy = static_cast<char*>(malloc(length + 1));
  if (!copy) return nullptr;
  if (length) memcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

static bool grow_window_table() {
  // Doubles the table from 16 entries. Only the array of pointers can move; the records are
  // allocated one by one, so a PlatformWindow* stays valid when the table grows.
  if (window_count < window_capacity) return true;
  int32_t capacity = window_capacity ? window_capacity * 2 : 16;
  void* grown = realloc(windows, sizeof(PlatformWindow*) * static_cast<size_t>(capacity));
  if (!grown) return false;
  windows = static_cast<PlatformWindow**>(grown);
  window_capacity = capacity;
  return true;
}

static PlatformWindow* top_level_of(PlatformWindow* w) {
  while (w && w->parent) w = w->parent;
  return w;
}

// A child is on screen when it and every ancestor are shown.
static bool on_screen(const PlatformWindow* w) {
  for (; w; w = w->parent)
    if (!w->shown) return false;
  return true;
}

// The offset of a window's client origin from its top-level window's client origin.
static void client_origin(const PlatformWindow* w, int32_t* x, int32_t* y) {
  // Stops at the top-level window, whose own rect is a screen position and must not be added in.
  int64_t sx = 0, sy = 0;
  for (; w && w->parent; w = w->parent) {
    sx += w->rect.left;
    sy += w->rect.top;
  }
  *x = fit32(sx);
  *y = fit32(sy);
}

static void damage_all(PlatformWindow* w) {
  PlatformRect c = client_area(w);
  // Replaces earlier damage instead of adding to it, since the whole client area covers it. An
  // empty window is marked undamaged, so the loop does not paint it.
  w->damaged = width_of(c) > 0 && height_of(c) > 0;
  w->damage = c;
}

static PlatformWindow* create_window(const WindowRequest* request) {
  // A child needs a living parent. Refusing a dying one keeps a destroyed callback from adding
  // windows to a tree that is about to be freed.
  if (request->kind != PLATFORM_TOP_LEVEL && (!request->parent || request->parent->dying)) return nullptr;
  // Room is made before the record exists, so storing the window at the end cannot fail and
  // nothing has to be undone there.
  if (!grow_window_table()) return nullptr;
  PlatformWindow* w = static_cast<PlatformWindow*>(calloc(1, sizeof(PlatformWindow)));
  if (!w) return nullptr;
  w->title = headless_copy_text(request->title);
  w->status_text = headless_copy_text("");
  if (!w->title || !w->status_text) {
    free(w->title);
    free(w->status_text);
    free(w);
    return nullptr;
  }
  w->kind = request->kind;
  w->user = request->user;
  w->resizable = request->resizable;
  w->menu_bar = request->menu_bar;
  w->status_bar = request->status_bar;
  // Buttons can take the focus regardless of the request, canvases only when asked for, and
  // top-level windows not at all.
  w->focusable = request->kind == PLATFORM_BUTTON || (request->kind == PLATFORM_CANVAS && request->focusable);
  if (request->kind == PLATFORM_TOP_LEVEL) {
    PlatformRect m = frame_margins(request->resizable, request->menu_bar);
    // The request gives the client size and the record stores the outer one: 400 x 300 with menu
    // and status bars becomes 408 x 368. Centred on the 1920 x 1080 screen, that window starts at
    // 756, 356.
    int64_t width = static_cast<int64_t>(request->client_width < 0 ? 0 : request->client_width) + m.left + m.right;
    int64_t height = static_cast<int64_t>(request->client_height < 0 ? 0 : request->client_height) +
                     (request->status_bar ? STATUS_BAR_HEIGHT : 0) + m.top + m.bottom;
    int64_t x = request->centered ? (1920 - width) / 2 : 40, y = request->centered ? (1080 - height) / 2 : 40;
    w->rect = PlatformRect{fit32(x), fit32(y), fit32(x + width), fit32(y + height)};
  } else {
    w->rect = request->rect;
    w->shown = true;  // children are made visible
    w->parent = request->parent;
    // Appended at the end of the list, so siblings keep their creation order.
    PlatformWindow** link = &request->parent->first_child;
    while (*link) link = &(*link)->next_sibling;
    *link = w;
  }
  damage_all(w);
  windows[window_count++] = w;
  // Taken after the increment, so a window's number is its table index plus 1 and the first window
  // is 1.
  w->number = window_count;
  return w;
}

static void unlink_from_parent(PlatformWindow* w) {
  if (!w->parent) return;
  for (PlatformWindow** link = &w->parent->first_child; *link; link = &(*link)->next_sibling) {
    // Only the parent's list changes. The window keeps its own next_sibling and its children, so
    // the tree below it stays whole.
    if (*link == w) {
      *link = w->next_sibling;
      break;
    }
  }
  w->parent = nullptr;
}

// Reports the window's end, then its children's, then frees them all.
static void report_destroyed(PlatformWindow* w) {
  // The shared pointers are cleared before the handler is called, so a handler that asks for the
  // focus or the capture does not get the dying window. No focus, activation or mouse-left report
  // is sent for it.
  if (focused == w) focused = nullptr;
  if (capture == w) capture = nullptr;
  if (under_pointer == w) under_pointer = nullptr;
  if (active == w) active = nullptr;
  if (handlers && handlers->destroyed) handlers->destroyed(w->user);
  for (PlatformWindow* child = w->first_child; child; child = child->next_sibling) report_destroyed(child);
}

// Frees children before their parent and reads each sibling link before the child that holds it is
// gone.
static void free_tree(PlatformWindow* w) {
  PlatformWindow* child = w->first_child;
  while (child) {
    PlatformWindow* next = child->next_sibling;
    free_tree(child);
    child = next;
  }
  // From here on the number finds no window, so scripts that still name it get "no such window".
  windows[w->number - 1] = nullptr;
  headless_window_freed_menus(w);
  free(w->title);
  free(w->status_text);
  free(w->surface);
  free(w);
}

static void mark_dying(PlatformWindow* w) {
  // The whole tree is marked before the first report, so that destroy_window ignores its windows
  // and create_window takes none of them as a parent.
  w->dying = true;
  headless_window_dying_menus(w);
  for (PlatformWindow* child = w->first_child; child; child = child->next_sibling) mark_dying(child);
}

// A destroyed callback may destroy windows of the same tree again: they go with the tree, so the
// tree stays whole while its reports run.
static void destroy_window(PlatformWindow* w) {
  // The dying test ends the recursion when a callback destroys the same tree again. The order
  // below matters: mark, unlink, so that the parent no longer reaches the window, report while the
  // records still exist, and free last.
  if (!w || w->dying) return;
  mark_dying(w);
  unlink_from_parent(w);
  report_destroyed(w);
  free_tree(w);
}

static void set_title(PlatformWindow* w, const char* text) {
  // The copy is made before the old title is freed, so the text may be the title itself, and a
  // failed allocation leaves the old title in place.
  char* copy = headless_copy_text(text);
  if (!copy) return;
  free(w->title);
  w->title = copy;
}

static void set_status_text(PlatformWindow* w, const char* text) {
  if (!w->status_bar) return;
  char* copy = headless_copy_text(text);
  if (!copy) return;
  free(w->status_text);
  w->status_text = copy;
}

static void set_minimum_size(PlatformWindow* w, int32_t width, int32_t height) {
  // Client sizes. Only headless_resize, the user's way of resizing, enforces them; set_rect can go
  // below.
  w->minimum_width = width;
  w->minimum_height = height;
}

static void report_resized(PlatformWindow* w) {
  damage_all(w);
  if (handlers && handlers->resized) handlers->resized(w->user, w->maximized);
}

static void set_outer_rect(PlatformWindow* w, PlatformRect rect) {
  // A pure move neither repaints nor reports. The new rect is stored first, so the resized handler
  // already reads the new size.
  bool resized = width_of(rect) != width_of(w->rect) || height_of(rect) != height_of(w->rect);
  w->rect = rect;
  if (resized) report_resized(w);
}

static void show(PlatformWindow* w, int32_t mode) {
  w->shown = true;
  if (w->kind == PLATFORM_TOP_LEVEL) headless_activate(w);  // showing a window activates it
  if (mode == SHOW_MAXIMIZED && w->kind == PLATFORM_TOP_LEVEL && !w->maximized) {
    w->maximized = true;
    // The frame is pushed off the screen so that the client area fills it: without a menu bar the
    // outer rectangle is -4, -24 to 1924, 1084, which leaves 1920 x 1080. `maximized` is set first
    // because the resize report passes it on.
    PlatformRect m = frame_margins(w->resizable, w->menu_bar);
    set_outer_rect(w, PlatformRect{-m.left, -m.top, 1920 + m.right, 1080 + m.bottom});
  }
  damage_all(w);
}

static PlatformRect get_rect(PlatformWindow* w) { return w->rect; }

static void set_rect(PlatformWindow* w, PlatformRect rect) {
  // A reversed rectangle collapses to an empty one at its left or top edge, so stored sizes are
  // not negative.
  if (rect.right < rect.left) rect.right = rect.left;
  if (rect.bottom < rect.top) rect.bottom = rect.top;
  set_outer_rect(w, rect);
}

static PlatformRect get_client_rect(PlatformWindow* w) {
  // The result excludes the status bar and uses the coordinates of w->rect: the screen for
  // top-level windows, the parent's client area for children. A top-level window at 40, 40 without
  // a menu bar has its client origin at 44, 64.
  PlatformRect c = content_area(w);
  int64_t x = w->rect.left, y = w->rect.top;
  if (w->kind == PLATFORM_TOP_LEVEL) {
    PlatformRect m = frame_margins(w->resizable, w->menu_bar);
    x += m.left;
    y += m.top;
  }
  return PlatformRect{fit32(x), fit32(y), fit32(x + c.right), fit32(y + c.bottom)};
}

static bool is_maximized(PlatformWindow* w) { return w->maximized; }

// ---- Focus, pointer and cursor --------------------------------------------------------------------

static void set_focus(PlatformWindow* w) {
  if (w == focused) return;
  PlatformWindow* old = focused;
  // Changed before either report, so has_focus already gives the new answer inside the handlers.
  focused = w;
  if (old && handlers && handlers->focus) handlers->focus(old->user, false);
  // The handler of the old window may have moved the focus again or destroyed w; then w is no
  // longer focused and gets no report. A null w just clears the focus.
  if (w && focused == w && handlers && handlers->focus) handlers->focus(w->user, true);
}

static bool has_focus(PlatformWindow* w) { return w && w == focused; }
static void set_focusable(PlatformWindow* w, bool on) {
  if (w->kind == PLATFORM_CANVAS) w->focusable = on;
}

// Focusable windows of a tree in tree order (parents before children, siblings in order).
static int32_t collect_focusable(PlatformWindow* w, PlatformWindow** out, int32_t count, int32_t limit) {
  for (PlatformWindow* c = w->first_child; c; c = c->next_sibling) {
    // A hidden window is skipped with everything inside it. The starting window itself is not
    // collected.
    if (!c->shown) continue;
    if (c->focusable && count < limit) out[count++] = c;
    count = collect_focusable(c, out, count, limit);
  }
  return count;
}

static void move_focus(PlatformWindow* w, bool backward) {
  PlatformWindow* top = top_level_of(w);
  if (!top) return;
  // Windows past the first 256 focusable ones take no part in the traversal.
  PlatformWindow* order[256];
  int32_t count = collect_focusable(top, order, 0, 256);
  if (count == 0) return;
  int32_t at = -1;
  for (int32_t i = 0; i < count; i++)
    if (order[i] == focused) at = i;
  // Wraps at both ends. With three windows, going back from index 0 gives (0 + 2) % 3 = 2, and
  // going forward from 2 gives 0. When the focus is outside the list, the first window is taken,
  // or the last when going backward.
  int32_t next = at < 0 ? (backward ? count - 1 : 0) : (at + (backward ? count - 1 : 1)) % count;
  set_focus(order[next]);
}

static void capture_pointer(PlatformWindow* w) { capture = w; }
static void release_pointer() { capture = nullptr; }
static PlatformWindow* captured() { return capture; }
// Uses the window last found by headless_pointer, which is not updated while a window holds the
// capture.
static bool pointer_over(PlatformWindow* w) { return w && w == under_pointer; }
static void set_cursor(PlatformWindow* w, int32_t shape) {
  if (w && shape >= 0 && shape < CURSOR_SHAPE_COUNT) w->cursor = shape;
}

// ---- Painting -------------------------------------------------------------------------------------

static PlatformRect unite(PlatformRect a, PlatformRect b) {
  // The bounding box of both, so two distant small areas can repaint much of what lies between
  // them.
  return PlatformRect{a.left < b.left ? a.left : b.left, a.top < b.top ? a.top : b.top,
                      a.right > b.right ? a.right : b.right, a.bottom > b.bottom ? a.bottom : b.bottom};
}

static PlatformRect intersect(PlatformRect a, PlatformRect b) {
  PlatformRect r{a.left > b.left ? a.left : b.left, a.top > b.top ? a.top : b.top,
                 a.right < b.right ? a.right : b.right, a.bottom < b.bottom ? a.bottom : b.bottom};
  // Rectangles that do not meet give an empty result instead of a reversed one, so the copy loop
  // in present does nothing for them.
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

static void invalidate(PlatformWindow* w, const PlatformRect* rect) {
  PlatformRect r = rect ? intersect(*rect, client_area(w)) : client_area(w);
  if (width_of(r) <= 0 || height_of(r) <= 0) return;
  // The stored rectangle counts only while `damaged` is set; after a paint it still holds old
  // values and must be replaced, not united.
  w->damage = w->damaged ? unite(w->damage, r) : r;
  w->damaged = true;
}

static bool fit_surface(PlatformWindow* w) {
  PlatformRect c = client_area(w);
  // The surface is reused while the client size stays the same. After a resize a new one filled
  // with zeros takes its place, and the earlier pixels are gone until the next present.
  if (w->surface && w->surface_width == c.right && w->surface_height == c.bottom) return true;
  free(w->surface);
  w->surface = nullptr;
  w->surface_width = w->surface_height = 0;
  if (c.right <= 0 || c.bottom <= 0) return false;
  w->surface = static_cast<uint32_t*>(calloc(static_cast<size_t>(c.right) * static_cast<size_t>(c.bottom), 4));
  if (!w->surface) return false;
  w->surface_width = c.right;
  w->surface_height = c.bottom;
  return true;
}

static void present(PlatformWindow* w, int32_t x, int32_t y, int32_t width, int32_t height, const uint32_t* pixels,
                    int32_t stride) {
  if (!pixels || width <= 0 || height <= 0 || !fit_surface(w)) return;
  PlatformRect area =
      intersect(PlatformRect{x, y, x + width, y + height}, PlatformRect{0, 0, w->surface_width, w->surface_height});
  for (int32_t row = area.top; row < area.bottom; row++) {
    // `pixels` holds the image whose top-left corner belongs at x, y, and stride counts pixels,
    // not bytes. Clipping moves the start inward: with x = -2 copying begins at column 0 of the
    // surface and column 2 of the source.
    const uint32_t* from = pixels + static_cast<int64_t>(row - y) * stride + (area.left - x);
    memcpy(w->surface + static_cast<int64_t>(row) * w->surface_width + area.left, from,
           static_cast<size_t>(area.right - area.left) * 4);
  }
}

// Paints the first damaged window on screen; false when none is damaged.
static bool paint_one() {
  for (int32_t i = 0; i < window_count; i++) {
    PlatformWindow* w = windows[i];
    if (!w || !w->damaged || !on_screen(w)) continue;
    // Cleared before the handler runs, so an invalidate from inside it asks for another paint
    // instead of being lost.
    w->damaged = false;
    if (w->kind == PLATFORM_CANVAS && handlers && handlers->paint) handlers->paint(w->user, w->damage);
    // Also true for windows without a paint handler: their damage is used up here, and the loop
    // goes on to look for more work.
    return true;
  }
  return false;
}

// ---- Scroll bars ----------------------------------------------------------------------------------

// The largest position a bar takes: maximum - page + 1 (the page covers the last positions).
static int32_t clamp_position(const ScrollBarState& bar, int32_t position) {
  // With maximum 99 and page 10 the highest position is 90, where the page shows 90 to 99. A page
  // of 0 allows 99, and a page larger than the range allows only 0.
  int64_t highest = static_cast<int64_t>(bar.maximum) - (bar.page > 0 ? bar.page - 1 : 0);
  if (highest < 0) highest = 0;
  if (position > highest) return static_cast<int32_t>(highest);
  return position < 0 ? 0 : position;
}

static void set_scroll_state(PlatformWindow* w, int32_t bar, int32_t position, int32_t maximum, int32_t page,
                             bool always_show) {
  if (bar < 0 || bar > 1) return;
  ScrollBarState& b = w->bars[bar];
  b.maximum = maximum < 0 ? 0 : maximum;
  b.page = page < 0 ? 0 : page;
  b.always_show = always_show;
  // Clamped last because the limit depends on the maximum and page stored just above. The scroll
  // handler is not called for changes made by the program.
  b.position = clamp_position(b, position);
}

static void set_scroll_position(PlatformWindow* w, int32_t bar, int32_t position) {
  if (bar >= 0 && bar <= 1) w->bars[bar].position = clamp_position(w->bars[bar], position);
}

static int32_t get_scroll_position(PlatformWindow* w, int32_t bar) {
  return bar >= 0 && bar <= 1 ? w->bars[bar].position : 0;
}

static void scroll_content(PlatformWindow* w, int32_t dx, int32_t dy) {
  // No pixels are shifted: any scroll marks the whole window for repainting.
  if (dx || dy) damage_all(w);
}

// ---- Loop, posted calls and timers ----------------------------------------------------------------

static bool post_call(void (*call)(void*), void* data) {
  // May be called from any thread. The node is allocated before the lock is taken, to keep the
  // lock short. On false nothing was queued, and the call will not run.
  PostedCall* node = static_cast<PostedCall*>(malloc(sizeof(PostedCall)));
  if (!node) return false;
  *node = PostedCall{call, data, nullptr};
  pthread_mutex_lock(&queue_mutex);
  if (queue_tail)
    queue_tail->next = node;
  else
    queue_head = node;
  queue_tail = node;
  pthread_cond_signal(&queue_signal);
  pthread_mutex_unlock(&queue_mutex);
  return true;
}

static bool run_posted_call() {
  pthread_mutex_lock(&queue_mutex);
  PostedCall* node = queue_head;
  if (node) {
    queue_head = node->next;
    if (!queue_head) queue_tail = nullptr;
  }
  pthread_mutex_unlock(&queue_mutex);
  if (!node) return false;
  // Copied and freed before the call, and run without the lock, so the called function may post
  // again without a deadlock.
  PostedCall call = *node;
  free(node);
  call.call(call.data);
  return true;
}

// The difference is read as signed, which stays right when the clock wraps: with now = 0xFFFFFFFB
// and deadline = 5 it is 10, so not yet due. This holds for spans under 2^31 milliseconds, about
// 24 days.
static bool is_due(uint32_t deadline, uint32_t now) { return static_cast<int32_t>(deadline - now) <= 0; }

static int32_t start_timer(uint32_t milliseconds, void (*call)(void*), void* data) {
  OneShotTimer* t = static_cast<OneShotTimer*>(malloc(sizeof(OneShotTimer)));
  if (!t) return 0;
  // Ids start at 1, because a return value of 0 means that the timer could not be created.
  if (++last_timer_id <= 0) last_timer_id = 1;
  *t = OneShotTimer{last_timer_id, millisecond_clock() + milliseconds, call, data, timers};
  timers = t;
  return t->id;
}

static void cancel_timer(int32_t id) {
  for (OneShotTimer** link = &timers; *link; link = &(*link)->next) {
    // An unknown id, or that of a timer that has already fired, matches nothing and is ignored.
    if ((*link)->id == id) {
      OneShotTimer* t = *link;
      *link = t->next;
      free(t);
      return;
    }
  }
}

static bool run_due_timer() {
  uint32_t now = millisecond_clock();
  for (OneShotTimer** link = &timers; *link; link = &(*link)->next) {
    if (is_due((*link)->deadline, now)) {
      // The timer is copied and unlinked before its function runs, so that function may start or
      // cancel timers freely. Returning right after it also matters, since the list may have
      // changed. Among several due timers the one started last runs first.
      OneShotTimer t = **link;
      free(*link);
      *link = t.next;
      t.call(t.data);
      return true;
    }
  }
  return false;
}

static bool run_driver() {
  if (!driver || !is_due(driver_due, millisecond_clock())) return false;
  int32_t wait = driver(driver_data);
  if (wait < 0)
    driver = nullptr;
  else
    driver_due = millisecond_clock() + static_cast<uint32_t>(wait);
  return true;
}

// Milliseconds until a timer or the driver is due, or -1 when nothing is scheduled.
static int64_t time_to_next() {
  uint32_t now = millisecond_clock();
  int64_t wait = -1;
  for (OneShotTimer* t = timers; t; t = t->next) {
    int64_t left = static_cast<int32_t>(t->deadline - now);
    // Overdue entries count as 0, because a negative value would be taken for "nothing scheduled"
    // and the loop would wait without a limit.
    if (left < 0) left = 0;
    if (wait < 0 || left < wait) wait = left;
  }
  if (driver) {
    int64_t left = static_cast<int32_t>(driver_due - now);
    if (left < 0) left = 0;
    if (wait < 0 || left < wait) wait = left;
  }
  return wait;
}

static void wait_for_input(int64_t milliseconds) {
  pthread_mutex_lock(&queue_mutex);
  // Tested again under the lock: a call posted since the loop last looked would otherwise go
  // unnoticed until the timeout, or for ever without one. An early wake-up does no harm, since
  // run_loop checks everything again.
  if (!queue_head) {
    if (milliseconds < 0) {
      pthread_cond_wait(&queue_signal, &queue_mutex);
    } else if (milliseconds > 0) {
      timespec until;
      // pthread_cond_timedwait takes an absolute time, on the realtime clock for a condition
      // variable with default attributes.
      clock_gettime(CLOCK_REALTIME, &until);
      // Carries whole seconds over, as tv_nsec must stay below one thousand million: 900 ms plus a
      // wait of 250 ms gives one more second and 150 ms.
      int64_t nanoseconds = until.tv_nsec + milliseconds % 1000 * 1000000;
      until.tv_sec += static_cast<time_t>(milliseconds / 1000 + nanoseconds / 1000000000);
      until.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
      pthread_cond_timedwait(&queue_signal, &queue_mutex, &until);
    }
  }
  pthread_mutex_unlock(&queue_mutex);
}

// One step of the loop, in the order a desktop queue gives: posted calls, timers, paints (only when
// nothing else waits), then the driver's next input. False when nothing was ready.
static bool run_one() { return run_posted_call() || run_due_timer() || paint_one() || run_driver(); }

// Drains what is ready without running the driver, so no new input arrives. Work that keeps
// posting more work keeps this going.
void headless_run_pending() {
  while (run_posted_call() || run_due_timer() || paint_one()) {
  }
}

static int32_t run_loop() {
  // A quit asked for before the loop starts does not count.
  quitting = false;
  while (!quitting) {
    if (run_one()) continue;
    if (handlers && handlers->idle) handlers->idle();
    if (quitting) break;
    // The idle handler may have posted a call or damaged a window, so the loop looks once more
    // before it sleeps.
    if (run_one()) continue;
    wait_for_input(time_to_next());
  }
  return quit_status;
}

static void quit_loop(int32_t status) {
  // Only sets the flag; the loop ends when the current call has returned, and calls still in the
  // queue stay there.
  quitting = true;
  quit_status = status;
}

static bool start(const WindowHandlers* h) {
  handlers = h;
  return true;
}

// Fixed values, so that runs give the same layout on every machine. The 1920 x 1080 here must
// agree with the sizes written out in create_window and show.
static WindowMetrics metrics() { return WindowMetrics{6, 16, 1920, 1080, 500, 2, 1.0f}; }

// ---- Slots: message boxes, clipboard, glyphs ------------------------------------------------------

static int32_t message_box(PlatformWindow*, int32_t buttons, int32_t, const char*, const char*) {
  // Returns at once instead of opening anything. The oldest queued answer is used without checking
  // that the box offers such a button; with none queued, boxes with a Yes button get yes and the
  // others ok.
  if (answer_count > 0) {
    int32_t answer = answers[0];
    memmove(answers, answers + 1, sizeof(int32_t) * static_cast<size_t>(--answer_count));
    return answer;
  }
  return buttons == MESSAGE_YES_NO || buttons == MESSAGE_YES_NO_CANCEL ? ANSWER_YES : ANSWER_OK;
}

static bool set_clipboard_text(const char* text) {
  char* copy = headless_copy_text(text);
  if (!copy) return false;
  free(clipboard);
  clipboard = copy;
  return true;
}

// The caller owns the returned copy. Null means that nothing was set yet or that memory ran out.
static char* get_clipboard_text() { return clipboard ? headless_copy_text(clipboard) : nullptr; }

// Every glyph is a 5 x 9 box on the baseline with an advance of 6; spaces are empty.
static bool render_glyph(PlatformFont*, uint32_t code_point, GlyphMetrics* m, uint32_t* coverage) {
  *m = GlyphMetrics{0, -9, 5, 9, 6, 0};
  // A null coverage asks for the metrics alone; otherwise it must have room for 45 values, 5 x 9.
  // A space has the same metrics as other glyphs and differs only in its coverage.
  if (coverage)
    for (int32_t i = 0; i < 45; i++) coverage[i] = code_point == ' ' ? 0 : 0xFFFFFF;
  return true;
}

static PlatformFont* create_font(const char*, float, bool, bool) {
  // One static byte serves as every font: its address only has to be different from null, and
  // destroy_font has nothing to free.
  static char font;
  return reinterpret_cast<PlatformFont*>(&font);
}
static void destroy_font(PlatformFont*) {}

// The two notify icon entries are null, so callers have to test them before use.
static const WindowSystem HEADLESS = {
    .name = "headless",
    .start = start,
    .metrics = metrics,
    .create_window = create_window,
    .destroy_window = destroy_window,
    .set_title = set_title,
    .set_status_text = set_status_text,
    .set_minimum_size = set_minimum_size,
    .show = show,
    .get_rect = get_rect,
    .set_rect = set_rect,
    .get_client_rect = get_client_rect,
    .frame_margins = frame_margins,
    .is_maximized = is_maximized,
    .set_focus = set_focus,
    .has_focus = has_focus,
    .set_focusable = set_focusable,
    .move_focus = move_focus,
    .capture_pointer = capture_pointer,
    .release_pointer = release_pointer,
    .captured = captured,
    .pointer_over = pointer_over,
    .set_cursor = set_cursor,
    .invalidate = invalidate,
    .present = present,
    .set_scroll_state = set_scroll_state,
    .set_scroll_position = set_scroll_position,
    .get_scroll_position = get_scroll_position,
    .scroll_content = scroll_content,
    .run_loop = run_loop,
    .quit_loop = quit_loop,
    .post_call = post_call,
    .start_timer = start_timer,
    .cancel_timer = cancel_timer,
    .create_menu = headless_create_menu,
    .destroy_menu = headless_destroy_menu,
    .insert_menu_item = headless_insert_menu_item,
    .insert_menu_separator = headless_insert_menu_separator,
    .set_menu_bar = headless_set_menu_bar,
    .show_popup_menu = headless_show_popup_menu,
    .message_box = message_box,
    .add_notify_icon = nullptr,
    .remove_notify_icon = nullptr,
    .set_clipboard_text = set_clipboard_text,
    .get_clipboard_text = get_clipboard_text,
    .create_font = create_font,
    .destroy_font = destroy_font,
    .render_glyph = render_glyph,
};

const WindowSystem* headless_window_system() { return &HEADLESS; }

const WindowHandlers* headless_handlers() { return handlers; }
void* headless_window_user(PlatformWindow* w) { return w ? w->user : nullptr; }
PlatformWindow* headless_top_level(PlatformWindow* w) { return top_level_of(w); }
// A null window counts as dying, so callers need only this one test.
bool headless_window_dying(PlatformWindow* w) { return !w || w->dying; }
bool headless_takes_menu_bar(PlatformWindow* w) {
  return w && w->kind == PLATFORM_TOP_LEVEL && w->menu_bar && !w->dying;
}

// ---- Driver ---------------------------------------------------------------------------------------

PlatformWindow* headless_window(int32_t number) {
  // Gives null for numbers never handed out as well as for destroyed windows.
  return number >= 1 && number <= window_count ? windows[number - 1] : nullptr;
}
int32_t headless_window_number(PlatformWindow* w) { return w ? w->number : 0; }
int32_t headless_open_windows() {
  int32_t open = 0;
  for (int32_t i = 0; i < window_count; i++) open += windows[i] != nullptr;
  return open;
}

// The deepest shown child of `w` under (x, y) in w's client coordinates; the point is moved into
// the found window's client coordinates.
static PlatformWindow* hit_test(PlatformWindow* w, int32_t* x, int32_t* y) {
  for (PlatformWindow* c = w->first_child; c; c = c->next_sibling) {
    if (!c->shown) continue;
    // Right and bottom edges lie outside. Where siblings overlap, the one created first is found.
    // The point is moved at each level: 30, 40 in a child at 10, 20 becomes 20, 20.
    if (*x >= c->rect.left && *x < c->rect.right && *y >= c->rect.top && *y < c->rect.bottom) {
      *x = fit32(static_cast<int64_t>(*x) - c->rect.left);
      *y = fit32(static_cast<int64_t>(*y) - c->rect.top);
      return hit_test(c, x, y);
    }
  }
  return w;
}

static int32_t button_bit(int32_t button) {
  return button == MOUSE_LEFT     ? MODIFIER_LEFT_BUTTON
         : button == MOUSE_MIDDLE ? MODIFIER_MIDDLE_BUTTON
         : button == MOUSE_RIGHT  ? MODIFIER_RIGHT_BUTTON
                                  : 0;
}

void headless_pointer(PlatformWindow* window, int32_t action, int32_t x, int32_t y, int32_t button, int32_t modifiers) {
  // x and y are client coordinates of the top-level window, even when `window` is one of its
  // children.
  PlatformWindow* top = top_level_of(window);
  if (!top) return;
  int32_t hx = x, hy = y;
  PlatformWindow* hovered = hit_test(top, &hx, &hy);
  PlatformWindow* target = hovered;
  int32_t tx = hx, ty = hy;
  if (capture) {  // the capture gets every report, in its own client coordinates
    int32_t ox, oy;
    client_origin(capture, &ox, &oy);
    target = capture;
    tx = fit32(static_cast<int64_t>(x) - ox);
    ty = fit32(static_cast<int64_t>(y) - oy);
  } else if (hovered != under_pointer) {
    PlatformWindow* left = under_pointer;
    // Updated before the report, so pointer_over is already false for the window that was left.
    under_pointer = hovered;
    if (left && handlers && handlers->mouse_left) handlers->mouse_left(left->user);
  }
  if (!target || !handlers || !handlers->mouse) return;
  // The held buttons change before the report, so a press includes its own button among the
  // modifiers and a release no longer does.
  if (action == POINTER_PRESS) buttons_down |= button_bit(button);
  if (action == POINTER_RELEASE) buttons_down &= ~button_bit(button);
  if (action == POINTER_MOVE) button = MOUSE_NO_BUTTON;
  // Button bits in the caller's modifiers are masked out; only the presses and releases seen here
  // count as held.
  handlers->mouse(target->user, action, tx, ty, button,
                  (modifiers & (MODIFIER_CTRL | MODIFIER_SHIFT | MODIFIER_ALT)) | buttons_down);
}

void headless_wheel(PlatformWindow* w, int32_t delta, bool horizontal, int32_t modifiers) {
  if (w && handlers && handlers->wheel) handlers->wheel(w->user, delta, horizontal, modifiers | buttons_down);
}

// Without a focused window, keys and typed text go to the active top-level window; with neither
// they are dropped.
static PlatformWindow* key_target() { return focused ? focused : active; }

void headless_key(bool down, int32_t key_code, int32_t modifiers) {
  PlatformWindow* w = key_target();
  if (w && handlers && handlers->key) handlers->key(w->user, down, key_code, modifiers);
}

void headless_type(uint32_t code_point, int32_t modifiers) {
  PlatformWindow* w = key_target();
  if (w && handlers && handlers->typed) handlers->typed(w->user, code_point, modifiers);
}

void headless_focus(PlatformWindow* w) { set_focus(w); }

void headless_activate(PlatformWindow* w) {
  w = top_level_of(w);
  if (!w || w == active) return;
  PlatformWindow* old = active;
  // Set before the reports, as in set_focus. The check below skips the second report if the first
  // handler activated another window or destroyed this one.
  active = w;
  if (old && handlers && handlers->activated) handlers->activated(old->user, false);
  if (active == w && handlers && handlers->activated) handlers->activated(w->user, true);
}

void headless_resize(PlatformWindow* w, int32_t width, int32_t height) {
  if (!w) return;
  if (w->kind != PLATFORM_TOP_LEVEL) {
    // A child has no frame and no minimum here, so the size applies to its rectangle directly;
    // set_rect turns a negative size into an empty one.
    set_rect(w, PlatformRect{w->rect.left, w->rect.top, fit32(static_cast<int64_t>(w->rect.left) + width),
                             fit32(static_cast<int64_t>(w->rect.top) + height)});
    return;
  }
  if (width < w->minimum_width) width = w->minimum_width;
  if (height < w->minimum_height) height = w->minimum_height;
  PlatformRect m = frame_margins(w->resizable, w->menu_bar);
  // The size is meant without the status bar, so bar and frame are added back: 400 x 300 with both
  // bars gives 408 x 368 outside.
  int64_t outer_width = static_cast<int64_t>(width) + m.left + m.right;
  int64_t outer_height = static_cast<int64_t>(height) + (w->status_bar ? STATUS_BAR_HEIGHT : 0) + m.top + m.bottom;
  // Cleared before the rectangle changes, since the resize report carries this flag.
  w->maximized = false;
  set_outer_rect(
      w, PlatformRect{w->rect.left, w->rect.top, fit32(w->rect.left + outer_width), fit32(w->rect.top + outer_height)});
}

void headless_close(PlatformWindow* w) {
  w = top_level_of(w);
  // Only asks; the window stays open unless the handler destroys it.
  if (w && handlers && handlers->close_requested) handlers->close_requested(w->user);
}

void headless_scroll(PlatformWindow* w, int32_t bar, int32_t request, int32_t track) {
  // The stored bar position is not changed here; a handler that accepts the request sets it
  // through set_scroll_position or set_scroll_state.
  if (w && handlers && handlers->scroll) handlers->scroll(w->user, bar, request, track);
}

void headless_click(PlatformWindow* w) {
  if (w && w->kind == PLATFORM_BUTTON && handlers && handlers->clicked) handlers->clicked(w->user);
}

bool headless_queue_answer(int32_t answer) {
  // The limit is the size of the answers array, and the two must change together.
  if (answer_count == 64) return false;
  answers[answer_count++] = answer;
  return true;
}

const uint32_t* headless_surface(PlatformWindow* w, int32_t* width, int32_t* height) {
  *width = w ? w->surface_width : 0;
  *height = w ? w->surface_height : 0;
  // The pixels still belong to the window, and the pointer is good only until it is presented at
  // another size or destroyed. It is null before the first present.
  return w ? w->surface : nullptr;
}
const char* headless_title(PlatformWindow* w) { return w ? w->title : nullptr; }
const char* headless_status_text(PlatformWindow* w) { return w ? w->status_text : nullptr; }
bool headless_is_shown(PlatformWindow* w) { return w && w->shown; }
int32_t headless_cursor(PlatformWindow* w) { return w ? w->cursor : 0; }
PlatformWindow* headless_focused() { return focused; }
HeadlessScrollBar headless_scroll_bar(PlatformWindow* w, int32_t bar) {
  if (!w || bar < 0 || bar > 1) return HeadlessScrollBar{0, 0, 0, false};
  const ScrollBarState& b = w->bars[bar];
  return HeadlessScrollBar{b.position, b.maximum, b.page, b.always_show};
}

void headless_set_driver(HeadlessDrive drive, void* data) {
  driver = drive;
  driver_data = data;
  // Due at once, so the first step runs as soon as the loop has no calls, timers or paints left. A
  // null drive removes the driver.
  driver_due = millisecond_clock();
}

}  // namespace zel

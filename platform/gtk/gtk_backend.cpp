// The GTK 3 window system. A top-level window is a GtkWindow holding a box with the menu bar slot,
// the content (a GtkLayout, where children stand at absolute positions) and the status bar. A canvas
// is a GtkLayout (in a grid with its scroll bars, in a frame for the sunken edge) whose pixels live in
// a backing Cairo surface: present wraps the GUI's premultiplied ARGB pixels as a Cairo image (the
// same format) and copies them in, the draw handler paints the surface at the widget's scale, and
// GtkLayout then draws the child buttons over it. Records are plain data, freed only after the
// dispatch that destroyed them has unwound, so handlers may look at `dying` after any report.
#include "platform/gtk/gtk_backend.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/gtk/gtk_geometry.h"
#include "platform/gtk/gtk_keys.h"

namespace zel {

struct ScrollBarState {
  int32_t position, maximum, page;
  bool always_show;
};

struct PlatformWindow {
  PlatformWindowKind kind;
  void* user;
  PlatformWindow* parent;
  PlatformWindow* first_child;
  PlatformWindow* next_sibling;
  PlatformWindow* next_record;          // every record not yet freed (the live ones and the graveyard)
  bool dying;                           // destroyed: no more reports, no more widget calls; freed after the dispatch
  GtkWidget* widget;                    // the GtkWindow, the GtkButton, or a canvas's outermost widget
  GtkWidget* content;                   // the GtkLayout of top-level windows and canvases; null for buttons
  GtkWidget* status;                    // top-level windows with a status bar
  GtkWidget* menu_slot;                 // top-level windows: the box above the content for a menu bar
  GtkWidget* bars[2];                   // scroll bars of canvases made with them
  GtkIMContext* input_method;           // top-level windows
  PlatformRect rect;                    // device pixels: screen for top-level windows, parent's client area else
  PlatformRect frame;                   // top-level: how far the outer rectangle reaches beyond the GtkWindow
  int32_t client_width, client_height;  // the content's size in device pixels
  bool resizable, status_bar, sunken, scroll_bars;
  bool maximized, resize_pending;
  ScrollBarState bar_state[2];
  bool bar_shown[2];
  bool setting_bar;  // the backend moves a bar itself: its change reports are not requests
  int32_t minimum_width, minimum_height;
  int32_t cursor;
  cairo_surface_t* backing;  // canvases: client-sized, device pixels, made at the first present
  bool damaged;
  PlatformRect damage;
  double wheel_x, wheel_y;  // smooth wheel motion not yet handed on
};

static const WindowHandlers* handlers;
static int32_t scale = 1;  // device pixels per logical pixel, the same for every window
static WindowMetrics measured;
static PlatformRect known_frame;  // the last frame a window manager gave (logical pixels)
static int32_t status_bar_height, scroll_bar_width, edge_width;  // logical pixels
static PlatformWindow* records;
static PlatformWindow* capture;
static PlatformWindow* under_pointer;
static GMainLoop* main_loop;
static int32_t quit_status;
static guint paint_source, resize_source, free_source;
static GdkCursor* cursors[CURSOR_SHAPE_COUNT];

constexpr int32_t LARGEST_LOGICAL = 32767;  // widget sizes and positions are kept within X11's range
// Paints run after input and posted calls, but before GTK lays out and draws the next frame.
constexpr int PAINT_PRIORITY = G_PRIORITY_HIGH_IDLE + 10;
constexpr int RESIZE_PRIORITY = GDK_PRIORITY_REDRAW + 10;  // after the layout of the frame

static int32_t fit32(int64_t v) {
  return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}
static int32_t width_of(PlatformRect r) { return fit32(static_cast<int64_t>(r.right) - r.left); }
static int32_t height_of(PlatformRect r) { return fit32(static_cast<int64_t>(r.bottom) - r.top); }
static int32_t clamp_logical(int32_t v) {
  return v < -LARGEST_LOGICAL ? -LARGEST_LOGICAL : v > LARGEST_LOGICAL ? LARGEST_LOGICAL : v;
}
static int32_t device(int32_t logical) { return fit32(static_cast<int64_t>(logical) * scale); }

template <typename F>
static void connect(gpointer instance, const char* signal, F handler, PlatformWindow* w) {
  g_signal_connect(instance, signal, reinterpret_cast<GCallback>(handler), w);
}

// ---- Records --------------------------------------------------------------------------------------

static PlatformWindow* window_of_widget(GtkWidget* widget) {
  return widget ? static_cast<PlatformWindow*>(g_object_get_data(G_OBJECT(widget), "zel-window")) : nullptr;
}

static PlatformWindow* top_level_of(PlatformWindow* w) {
  while (w && w->parent) w = w->parent;
  return w;
}

static GdkWindow* bin_window(const PlatformWindow* w) {
  return w->content ? gtk_layout_get_bin_window(GTK_LAYOUT(w->content)) : nullptr;
}

// The window whose widget holds the keyboard focus inside top-level window `top` (null for none).
static PlatformWindow* focus_inside(PlatformWindow* top) {
  if (!top || top->dying) return nullptr;
  PlatformWindow* w = window_of_widget(gtk_window_get_focus(GTK_WINDOW(top->widget)));
  return w && !w->dying ? w : nullptr;
}

static GtkWidget* focus_widget_of(PlatformWindow* w) { return w->content ? w->content : w->widget; }

// ---- Canvas client size and backing ---------------------------------------------------------------

static void update_canvas_client(PlatformWindow* w, int32_t* width, int32_t* height) {
  int64_t edges = w->sunken ? 2 * edge_width : 0;
  int64_t cw = static_cast<int64_t>(width_of(w->rect)) - (edges + (w->bar_shown[1] ? scroll_bar_width : 0)) * scale;
  int64_t ch = static_cast<int64_t>(height_of(w->rect)) - (edges + (w->bar_shown[0] ? scroll_bar_width : 0)) * scale;
  *width = cw > 0 ? fit32(cw) : 0;
  *height = ch > 0 ? fit32(ch) : 0;
}

static void drop_backing(PlatformWindow* w) {
  if (w->backing) cairo_surface_destroy(w->backing);
  w->backing = nullptr;
}

static void schedule_paint();

static void damage_all(PlatformWindow* w) {
  if (w->kind != PLATFORM_CANVAS) {
    if (!w->dying) gtk_widget_queue_draw(w->widget);
    return;
  }
  w->damaged = w->client_width > 0 && w->client_height > 0;
  w->damage = PlatformRect{0, 0, w->client_width, w->client_height};
  if (w->damaged) schedule_paint();
}

// A canvas's client size follows its rectangle, edge and shown bars at once (as the GUI expects of
// a window system that resizes synchronously); a change is reported and damages everything.
static void refresh_canvas_size(PlatformWindow* w) {
  int32_t width, height;
  update_canvas_client(w, &width, &height);
  if (width == w->client_width && height == w->client_height) return;
  w->client_width = width;
  w->client_height = height;
  drop_backing(w);
  damage_all(w);
  if (handlers && handlers->resized) handlers->resized(w->user, false);
}

// ---- Creating windows -----------------------------------------------------------------------------

constexpr GdkEventMask CONTENT_EVENTS =
    static_cast<GdkEventMask>(GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                              GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK |
                              GDK_FOCUS_CHANGE_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK);

static void keep(GtkWidget* widget, PlatformWindow* w) {
  g_object_ref(widget);
  g_object_set_data(G_OBJECT(widget), "zel-window", w);
}

static gboolean on_content_draw(GtkWidget* widget, cairo_t* cr, PlatformWindow* w);
static gboolean on_button_event(GtkWidget*, GdkEventButton* e, PlatformWindow* w);
static gboolean on_motion(GtkWidget*, GdkEventMotion* e, PlatformWindow* w);
static gboolean on_crossing(GtkWidget*, GdkEventCrossing* e, PlatformWindow* w);
static gboolean on_scroll_event(GtkWidget*, GdkEventScroll* e, PlatformWindow* w);
static gboolean on_focus_change(GtkWidget*, GdkEventFocus* e, PlatformWindow* w);
static void on_content_allocate(GtkWidget*, GdkRectangle* allocation, PlatformWindow* w);
static void on_content_map(GtkWidget*, PlatformWindow* w);
static void on_content_realize(GtkWidget*, PlatformWindow* w);
static gboolean on_delete(GtkWidget*, GdkEvent*, PlatformWindow* w);
static gboolean on_key_event(GtkWidget*, GdkEventKey* e, PlatformWindow* w);
static void on_active_changed(GObject*, GParamSpec*, PlatformWindow* w);
static gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, PlatformWindow* w);
static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, PlatformWindow* w);
static void on_top_realize(GtkWidget*, PlatformWindow* w);
static void on_commit(GtkIMContext*, const char* text, PlatformWindow* w);
static void on_clicked(GtkButton*, PlatformWindow* w);
static gboolean on_change_value(GtkRange* range, GtkScrollType type, gdouble value, PlatformWindow* w);

static GtkWidget* make_content(PlatformWindow* w) {
  GtkWidget* layout = gtk_layout_new(nullptr, nullptr);
  gtk_widget_add_events(layout, CONTENT_EVENTS);
  gtk_widget_set_hexpand(layout, TRUE);
  gtk_widget_set_vexpand(layout, TRUE);
  keep(layout, w);
  connect(layout, "draw", on_content_draw, w);
  connect(layout, "button-press-event", on_button_event, w);
  connect(layout, "button-release-event", on_button_event, w);
  connect(layout, "motion-notify-event", on_motion, w);
  connect(layout, "enter-notify-event", on_crossing, w);
  connect(layout, "leave-notify-event", on_crossing, w);
  connect(layout, "scroll-event", on_scroll_event, w);
  connect(layout, "focus-in-event", on_focus_change, w);
  connect(layout, "focus-out-event", on_focus_change, w);
  connect(layout, "size-allocate", on_content_allocate, w);
  connect(layout, "map", on_content_map, w);
  connect(layout, "realize", on_content_realize, w);
  gtk_widget_show(layout);
  return layout;
}

static int32_t preferred_height(GtkWidget* widget) {
  int minimum = 0, natural = 0;
  gtk_widget_get_preferred_height(widget, &minimum, &natural);
  return natural;
}

static void size_top_level(PlatformWindow* w) {
  int32_t width = clamp_logical(to_logical(w->client_width, scale));
  int32_t height = clamp_logical(to_logical(w->client_height, scale));
  if (w->resizable) {
    int32_t min_w = clamp_logical(to_logical(w->minimum_width, scale));
    int32_t min_h = clamp_logical(to_logical(w->minimum_height, scale));
    if (min_h > LARGEST_LOGICAL - status_bar_height) min_h = LARGEST_LOGICAL - status_bar_height;
    gtk_widget_set_size_request(w->content, min_w > 0 ? min_w : -1, min_h > 0 ? min_h : -1);
    int32_t total = height + (w->status_bar ? status_bar_height : 0);
    if (total > LARGEST_LOGICAL) total = LARGEST_LOGICAL;
    if (gtk_widget_get_realized(w->widget))
      gtk_window_resize(GTK_WINDOW(w->widget), width > 0 ? width : 1, total > 0 ? total : 1);
    else
      gtk_window_set_default_size(GTK_WINDOW(w->widget), width > 0 ? width : 1, total > 0 ? total : 1);
  } else {
    int32_t room = LARGEST_LOGICAL - (w->status_bar ? status_bar_height : 0);
    gtk_widget_set_size_request(w->content, width, height < room ? height : room);
  }
}

static void create_top_level(PlatformWindow* w, const WindowRequest* request) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->widget = window;
  keep(window, w);
  gtk_window_set_title(GTK_WINDOW(window), request->title ? request->title : "");
  gtk_window_set_resizable(GTK_WINDOW(window), request->resizable);
  if (request->centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  w->menu_slot = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);  // empty until a menu bar is set
  gtk_box_pack_start(GTK_BOX(box), w->menu_slot, FALSE, FALSE, 0);
  w->content = make_content(w);
  gtk_widget_set_can_focus(w->content, TRUE);
  gtk_box_pack_start(GTK_BOX(box), w->content, TRUE, TRUE, 0);
  if (request->status_bar) {
    w->status = gtk_statusbar_new();
    keep(w->status, w);
    gtk_box_pack_end(GTK_BOX(box), w->status, FALSE, FALSE, 0);
    gtk_widget_show(w->status);
  }
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show(box);
  w->input_method = gtk_im_multicontext_new();
  connect(w->input_method, "commit", on_commit, w);
  connect(window, "delete-event", on_delete, w);
  connect(window, "key-press-event", on_key_event, w);
  connect(window, "key-release-event", on_key_event, w);
  connect(window, "notify::is-active", on_active_changed, w);
  connect(window, "window-state-event", on_window_state, w);
  connect(window, "configure-event", on_configure, w);
  connect(window, "realize", on_top_realize, w);
  w->client_width = request->client_width > 0 ? request->client_width : 0;
  w->client_height = request->client_height > 0 ? request->client_height : 0;
  w->frame = known_frame;
  size_top_level(w);
  int64_t outer_w = static_cast<int64_t>(w->client_width) + device(known_frame.left + known_frame.right);
  int64_t outer_h = static_cast<int64_t>(w->client_height) +
                    device(known_frame.top + known_frame.bottom + (w->status_bar ? status_bar_height : 0));
  int64_t x = request->centered ? (measured.screen_width - outer_w) / 2 : 0;
  int64_t y = request->centered ? (measured.screen_height - outer_h) / 2 : 0;
  w->rect = PlatformRect{fit32(x), fit32(y), fit32(x + outer_w), fit32(y + outer_h)};
}

static void place_child(PlatformWindow* w) {
  int32_t x, y, width, height;
  logical_box(w->rect, scale, &x, &y, &width, &height);
  gtk_widget_set_size_request(w->widget, clamp_logical(width), clamp_logical(height));
  gtk_layout_move(GTK_LAYOUT(w->parent->content), w->widget, clamp_logical(x), clamp_logical(y));
}

static void create_button(PlatformWindow* w, const WindowRequest* request) {
  w->widget = gtk_button_new_with_label(request->title ? request->title : "");
  keep(w->widget, w);
  connect(w->widget, "clicked", on_clicked, w);
  g_signal_connect_after(w->widget, "realize", reinterpret_cast<GCallback>(on_content_realize), w);
  connect(w->widget, "focus-in-event", on_focus_change, w);
  connect(w->widget, "focus-out-event", on_focus_change, w);
  if (request->default_button) gtk_widget_set_can_default(w->widget, TRUE);
}

static void create_canvas(PlatformWindow* w, const WindowRequest* request) {
  w->content = make_content(w);
  gtk_widget_set_can_focus(w->content, request->focusable);
  GtkWidget* outer = w->content;
  if (request->scroll_bars) {
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_attach(GTK_GRID(grid), w->content, 0, 0, 1, 1);
    for (int32_t bar = 0; bar < 2; bar++) {
      GtkOrientation o = bar == SCROLL_HORIZONTAL ? GTK_ORIENTATION_HORIZONTAL : GTK_ORIENTATION_VERTICAL;
      w->bars[bar] = gtk_scrollbar_new(o, gtk_adjustment_new(0, 0, 1, 1, 1, 1));
      gtk_widget_set_can_focus(w->bars[bar], FALSE);  // bars belong to the canvas's frame, never take the focus
      keep(w->bars[bar], w);
      g_object_set_data(G_OBJECT(w->bars[bar]), "zel-bar", GINT_TO_POINTER(bar));
      connect(w->bars[bar], "change-value", on_change_value, w);
      if (bar == SCROLL_HORIZONTAL)
        gtk_grid_attach(GTK_GRID(grid), w->bars[bar], 0, 1, 1, 1);
      else
        gtk_grid_attach(GTK_GRID(grid), w->bars[bar], 1, 0, 1, 1);
    }
    gtk_widget_show(grid);
    outer = grid;
  }
  if (request->sunken_edge) {
    GtkWidget* frame = gtk_frame_new(nullptr);
    gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_IN);
    gtk_container_add(GTK_CONTAINER(frame), outer);
    gtk_widget_show(frame);
    outer = frame;
  }
  w->widget = outer;
  if (outer != w->content) keep(outer, w);
}

static PlatformWindow* create_window(const WindowRequest* request) {
  if (request->kind != PLATFORM_TOP_LEVEL && (!request->parent || request->parent->dying || !request->parent->content))
    return nullptr;
  PlatformWindow* w = static_cast<PlatformWindow*>(calloc(1, sizeof(PlatformWindow)));
  if (!w) return nullptr;
  w->kind = request->kind;
  w->user = request->user;
  w->resizable = request->resizable;
  w->status_bar = request->status_bar;
  w->sunken = request->kind == PLATFORM_CANVAS && request->sunken_edge;
  w->scroll_bars = request->kind == PLATFORM_CANVAS && request->scroll_bars;
  if (request->kind == PLATFORM_TOP_LEVEL) {
    create_top_level(w, request);
  } else {
    if (request->kind == PLATFORM_BUTTON)
      create_button(w, request);
    else
      create_canvas(w, request);
    w->parent = request->parent;
    PlatformWindow** link = &request->parent->first_child;
    while (*link) link = &(*link)->next_sibling;
    *link = w;
    w->rect = request->rect;
    if (w->rect.right < w->rect.left) w->rect.right = w->rect.left;
    if (w->rect.bottom < w->rect.top) w->rect.bottom = w->rect.top;
    gtk_layout_put(GTK_LAYOUT(w->parent->content), w->widget, 0, 0);
    place_child(w);
    gtk_widget_show(w->widget);
    if (request->kind == PLATFORM_BUTTON && request->default_button) gtk_widget_grab_default(w->widget);
    if (request->kind == PLATFORM_CANVAS) update_canvas_client(w, &w->client_width, &w->client_height);
  }
  w->next_record = records;
  records = w;
  damage_all(w);
  return w;
}

// ---- Destroying windows ---------------------------------------------------------------------------

static void unlink_from_parent(PlatformWindow* w) {
  if (!w->parent) return;
  for (PlatformWindow** link = &w->parent->first_child; *link; link = &(*link)->next_sibling) {
    if (*link == w) {
      *link = w->next_sibling;
      break;
    }
  }
}

static void mark_dying(PlatformWindow* w) {
  w->dying = true;
  for (PlatformWindow* c = w->first_child; c; c = c->next_sibling) mark_dying(c);
}

static void report_destroyed(PlatformWindow* w) {
  if (capture == w) capture = nullptr;
  if (under_pointer == w) under_pointer = nullptr;
  if (handlers && handlers->destroyed) handlers->destroyed(w->user);
  for (PlatformWindow* c = w->first_child; c; c = c->next_sibling) report_destroyed(c);
}

static void release_object(gpointer object, PlatformWindow* w) {
  if (!object) return;
  g_signal_handlers_disconnect_matched(object, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, w);
  if (GTK_IS_WIDGET(object)) g_object_set_data(G_OBJECT(object), "zel-window", nullptr);
  g_object_unref(object);
}

static void free_record(PlatformWindow* w) {
  GtkWidget* objects[5] = {w->widget, w->content != w->widget ? w->content : nullptr, w->status, w->bars[0],
                           w->bars[1]};
  for (GtkWidget* o : objects) release_object(o, w);
  release_object(w->input_method, w);
  drop_backing(w);
  free(w);
}

// Frees the records of destroyed windows, once nothing on the stack can still hold them.
static gboolean free_dead_records(gpointer) {
  free_source = 0;
  for (PlatformWindow** link = &records; *link;) {
    PlatformWindow* w = *link;
    if (!w->dying) {
      link = &w->next_record;
      continue;
    }
    *link = w->next_record;
    free_record(w);
  }
  return G_SOURCE_REMOVE;
}

static void destroy_window(PlatformWindow* w) {
  if (!w || w->dying) return;
  mark_dying(w);
  unlink_from_parent(w);
  report_destroyed(w);
  if (w->input_method) gtk_im_context_set_client_window(w->input_method, nullptr);
  gtk_widget_destroy(w->widget);
  if (!free_source) free_source = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, free_dead_records, nullptr, nullptr);
}

// ---- Titles, sizes and rectangles -----------------------------------------------------------------

static void set_title(PlatformWindow* w, const char* text) {
  if (w->dying) return;
  if (w->kind == PLATFORM_TOP_LEVEL) gtk_window_set_title(GTK_WINDOW(w->widget), text ? text : "");
  if (w->kind == PLATFORM_BUTTON) gtk_button_set_label(GTK_BUTTON(w->widget), text ? text : "");
}

static void set_status_text(PlatformWindow* w, const char* text) {
  if (w->dying || !w->status) return;
  GtkStatusbar* bar = GTK_STATUSBAR(w->status);
  guint context = gtk_statusbar_get_context_id(bar, "zel");
  gtk_statusbar_remove_all(bar, context);
  gtk_statusbar_push(bar, context, text ? text : "");
}

static void set_minimum_size(PlatformWindow* w, int32_t width, int32_t height) {
  if (w->dying || w->kind != PLATFORM_TOP_LEVEL) return;
  w->minimum_width = width;
  w->minimum_height = height;
  if (w->resizable) size_top_level(w);
}

static void show(PlatformWindow* w, int32_t mode) {
  if (w->dying) return;
  gtk_widget_show(w->widget);
  if (w->kind != PLATFORM_TOP_LEVEL) return;
  GtkWindow* window = GTK_WINDOW(w->widget);
  if (mode == SHOW_MAXIMIZED) gtk_window_maximize(window);
  if (mode == SHOW_MINIMIZED) gtk_window_iconify(window);
  if (mode != SHOW_MINIMIZED) gtk_window_present(window);
}

static PlatformRect get_rect(PlatformWindow* w) { return w->rect; }

static PlatformRect frame_margins(bool, bool) {
  return PlatformRect{device(known_frame.left), device(known_frame.top), device(known_frame.right),
                      device(known_frame.bottom)};
}

// The content's offset inside a top-level GtkWindow (below the menu bar slot), in device pixels.
static void content_offset(PlatformWindow* w, int32_t* x, int32_t* y) {
  int tx = 0, ty = 0;
  if (gtk_widget_get_realized(w->content)) gtk_widget_translate_coordinates(w->content, w->widget, 0, 0, &tx, &ty);
  *x = device(tx);
  *y = device(ty);
}

static PlatformRect get_client_rect(PlatformWindow* w) {
  if (w->kind != PLATFORM_TOP_LEVEL) {
    int64_t edge = w->sunken ? static_cast<int64_t>(edge_width) * scale : 0;
    int64_t x = w->rect.left + edge, y = w->rect.top + edge;
    return PlatformRect{fit32(x), fit32(y), fit32(x + w->client_width), fit32(y + w->client_height)};
  }
  int32_t ox, oy;
  content_offset(w, &ox, &oy);
  int64_t x = static_cast<int64_t>(w->rect.left) + device(w->frame.left) + ox;
  int64_t y = static_cast<int64_t>(w->rect.top) + device(w->frame.top) + oy;
  return PlatformRect{fit32(x), fit32(y), fit32(x + w->client_width), fit32(y + w->client_height)};
}

static void report_resized(PlatformWindow* w) {
  if (handlers && handlers->resized && !w->dying) handlers->resized(w->user, w->maximized);
}

static void set_rect(PlatformWindow* w, PlatformRect rect) {
  if (w->dying) return;
  if (rect.right < rect.left) rect.right = rect.left;
  if (rect.bottom < rect.top) rect.bottom = rect.top;
  if (w->kind != PLATFORM_TOP_LEVEL) {
    w->rect = rect;
    place_child(w);
    if (w->kind == PLATFORM_CANVAS) refresh_canvas_size(w);
    return;
  }
  w->rect = rect;
  if (w->maximized) gtk_window_unmaximize(GTK_WINDOW(w->widget));  // a placed window is no longer maximized
  gtk_window_move(GTK_WINDOW(w->widget), clamp_logical(to_logical(rect.left, scale)),
                  clamp_logical(to_logical(rect.top, scale)));
  int32_t ox, oy;
  content_offset(w, &ox, &oy);
  int64_t width = static_cast<int64_t>(width_of(rect)) - device(w->frame.left + w->frame.right);
  int64_t height = static_cast<int64_t>(height_of(rect)) - device(w->frame.top + w->frame.bottom) - oy -
                   (w->status_bar ? device(status_bar_height) : 0);
  int32_t cw = width > 0 ? fit32(width) : 0, ch = height > 0 ? fit32(height) : 0;
  bool changed = cw != w->client_width || ch != w->client_height;
  w->client_width = cw;
  w->client_height = ch;
  size_top_level(w);
  if (changed) report_resized(w);
}

static bool is_maximized(PlatformWindow* w) { return w->maximized; }

// ---- Focus, pointer and cursor --------------------------------------------------------------------

static void set_focus(PlatformWindow* w) {
  if (!w || w->dying) return;
  gtk_widget_grab_focus(focus_widget_of(w));
}

static bool has_focus(PlatformWindow* w) { return w && !w->dying && gtk_widget_has_focus(focus_widget_of(w)); }

static void set_focusable(PlatformWindow* w, bool on) {
  if (!w->dying && w->kind == PLATFORM_CANVAS) gtk_widget_set_can_focus(w->content, on);
}

static bool takes_tab_focus(PlatformWindow* w) {
  GtkWidget* widget = focus_widget_of(w);
  return !w->dying && gtk_widget_get_visible(w->widget) && gtk_widget_get_can_focus(widget) &&
         gtk_widget_is_sensitive(widget);
}

// Focusable controls of a tree in tree order (parents before children, siblings in order).
static int32_t collect_focusable(PlatformWindow* w, PlatformWindow** out, int32_t count, int32_t limit) {
  for (PlatformWindow* c = w->first_child; c; c = c->next_sibling) {
    if (c->dying || !gtk_widget_get_visible(c->widget)) continue;
    if (takes_tab_focus(c) && count < limit) out[count++] = c;
    count = collect_focusable(c, out, count, limit);
  }
  return count;
}

static void move_focus(PlatformWindow* w, bool backward) {
  PlatformWindow* top = top_level_of(w);
  if (!top || top->dying) return;
  PlatformWindow* order[256];
  int32_t count = collect_focusable(top, order, 0, 256);
  if (count == 0) return;
  PlatformWindow* current = focus_inside(top);
  int32_t at = -1;
  for (int32_t i = 0; i < count; i++)
    if (order[i] == current) at = i;
  int32_t next = at < 0 ? (backward ? count - 1 : 0) : (at + (backward ? count - 1 : 1)) % count;
  set_focus(order[next]);
}

// The implicit grab GDK takes at a button press sends every pointer event to the pressed window until
// the last button is released; the capture is that window as the GUI sees it.
static void capture_pointer(PlatformWindow* w) { capture = w; }
static void release_pointer() { capture = nullptr; }
static PlatformWindow* captured() { return capture; }
static bool pointer_over(PlatformWindow* w) { return w && w == under_pointer; }

static const char* const CURSOR_NAMES[CURSOR_SHAPE_COUNT] = {
    nullptr, "default",   "none",        "text",      "crosshair",   "pointer",
    "move",  "ns-resize", "nesw-resize", "ew-resize", "nwse-resize", "wait",
};

// The GDK window a pointer shape goes on: a layout's own, or the input window a button keeps inside
// its parent's window (null before the widget is realized).
static GdkWindow* pointer_window(PlatformWindow* w) {
  if (w->content) return bin_window(w);
  GdkWindow* parent = gtk_widget_get_window(w->widget);
  if (!parent || !gtk_widget_get_realized(w->widget)) return nullptr;
  GdkWindow* found = nullptr;
  GList* children = gdk_window_get_children(parent);
  for (GList* c = children; c && !found; c = c->next) {
    gpointer owner = nullptr;
    gdk_window_get_user_data(GDK_WINDOW(c->data), &owner);
    if (owner == w->widget) found = GDK_WINDOW(c->data);
  }
  g_list_free(children);
  return found;
}

static void apply_cursor(PlatformWindow* w) {
  GdkWindow* window = pointer_window(w);
  if (!window) return;
  int32_t shape = w->cursor;
  if (shape > 0 && !cursors[shape])
    cursors[shape] = gdk_cursor_new_from_name(gdk_display_get_default(), CURSOR_NAMES[shape]);
  gdk_window_set_cursor(window, shape > 0 ? cursors[shape] : nullptr);
}

static void set_cursor(PlatformWindow* w, int32_t shape) {
  if (!w || w->dying || shape < 0 || shape >= CURSOR_SHAPE_COUNT) return;
  w->cursor = shape;
  apply_cursor(w);
}

// ---- Painting -------------------------------------------------------------------------------------

static PlatformRect intersect(PlatformRect a, PlatformRect b) {
  PlatformRect r{a.left > b.left ? a.left : b.left, a.top > b.top ? a.top : b.top,
                 a.right < b.right ? a.right : b.right, a.bottom < b.bottom ? a.bottom : b.bottom};
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

static PlatformRect unite(PlatformRect a, PlatformRect b) {
  return PlatformRect{a.left < b.left ? a.left : b.left, a.top < b.top ? a.top : b.top,
                      a.right > b.right ? a.right : b.right, a.bottom > b.bottom ? a.bottom : b.bottom};
}

static bool paint_one() {
  for (PlatformWindow* w = records; w; w = w->next_record) {
    if (w->dying || !w->damaged || !gtk_widget_get_mapped(w->content)) continue;
    w->damaged = false;
    if (handlers && handlers->paint) handlers->paint(w->user, w->damage);
    return true;
  }
  return false;
}

static gboolean run_paints(gpointer) {
  if (paint_one()) return G_SOURCE_CONTINUE;
  paint_source = 0;
  return G_SOURCE_REMOVE;
}

static void schedule_paint() {
  if (!paint_source) paint_source = g_idle_add_full(PAINT_PRIORITY, run_paints, nullptr, nullptr);
}

static void invalidate(PlatformWindow* w, const PlatformRect* rect) {
  if (w->dying) return;
  if (w->kind != PLATFORM_CANVAS) {
    gtk_widget_queue_draw(w->widget);
    return;
  }
  PlatformRect client{0, 0, w->client_width, w->client_height};
  PlatformRect r = rect ? intersect(*rect, client) : client;
  if (width_of(r) <= 0 || height_of(r) <= 0) return;
  w->damage = w->damaged ? unite(w->damage, r) : r;
  w->damaged = true;
  schedule_paint();
}

// The canvas's backing surface at its client size; false when it cannot be made (a size past
// Cairo's limits, no memory).
static bool fit_backing(PlatformWindow* w) {
  if (w->backing && cairo_image_surface_get_width(w->backing) == w->client_width &&
      cairo_image_surface_get_height(w->backing) == w->client_height)
    return true;
  drop_backing(w);
  if (w->client_width <= 0 || w->client_height <= 0) return false;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w->client_width, w->client_height);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return false;
  }
  cairo_surface_set_device_scale(s, scale, scale);
  w->backing = s;
  return true;
}

static void present(PlatformWindow* w, int32_t x, int32_t y, int32_t width, int32_t height, const uint32_t* pixels,
                    int32_t stride) {
  if (w->dying || w->kind != PLATFORM_CANVAS || !pixels || width <= 0 || height <= 0 || stride < width ||
      stride > INT32_MAX / 4)
    return;
  if (!fit_backing(w)) return;
  // The GUI's pixels are premultiplied ARGB words, which is CAIRO_FORMAT_ARGB32: wrapped, not converted.
  cairo_surface_t* source = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(pixels)), CAIRO_FORMAT_ARGB32, width, height, stride * 4);
  if (cairo_surface_status(source) == CAIRO_STATUS_SUCCESS) {
    cairo_t* cr = cairo_create(w->backing);
    cairo_scale(cr, 1.0 / scale, 1.0 / scale);  // back to device pixels
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, source, x, y);
    cairo_rectangle(cr, x, y, width, height);
    cairo_fill(cr);
    cairo_destroy(cr);
  }
  cairo_surface_destroy(source);
  int32_t lx, ly, lw, lh;
  logical_box(PlatformRect{x, y, fit32(static_cast<int64_t>(x) + width), fit32(static_cast<int64_t>(y) + height)},
              scale, &lx, &ly, &lw, &lh);
  gtk_widget_queue_draw_area(w->content, clamp_logical(lx), clamp_logical(ly), clamp_logical(lw), clamp_logical(lh));
}

static gboolean on_content_draw(GtkWidget* widget, cairo_t* cr, PlatformWindow* w) {
  if (w->dying || !w->backing || !gtk_cairo_should_draw_window(cr, gtk_layout_get_bin_window(GTK_LAYOUT(widget))))
    return FALSE;
  cairo_save(cr);
  cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
  cairo_clip(cr);
  cairo_set_source_surface(cr, w->backing, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;  // GtkLayout goes on to draw the children over the content
}

static void on_content_map(GtkWidget*, PlatformWindow* w) {
  if (!w->dying && w->damaged) schedule_paint();
}

static void on_content_realize(GtkWidget*, PlatformWindow* w) {
  if (!w->dying && w->cursor) apply_cursor(w);
}

// ---- Scroll bars ----------------------------------------------------------------------------------

static int32_t clamp_position(const ScrollBarState& bar, int32_t position) {
  int64_t highest = static_cast<int64_t>(bar.maximum) - (bar.page > 0 ? bar.page - 1 : 0);
  if (highest < 0) highest = 0;
  if (position > highest) return static_cast<int32_t>(highest);
  return position < 0 ? 0 : position;
}

// A bar is shown while its range exceeds a page, or always when asked; its adjustment runs from 0 to
// maximum + 1 with the page as its page size, so that GTK's highest value is the bar's highest position.
static void apply_bar(PlatformWindow* w, int32_t bar) {
  GtkWidget* widget = w->bars[bar];
  if (!widget) return;
  const ScrollBarState& s = w->bar_state[bar];
  bool useful = s.maximum > 0 && s.page <= s.maximum;
  w->setting_bar = true;
  GtkAdjustment* a = gtk_range_get_adjustment(GTK_RANGE(widget));
  double page = s.page > 0 ? s.page : 1;
  gtk_adjustment_configure(a, s.position, 0, static_cast<double>(s.maximum) + 1, 40, page, page);
  w->setting_bar = false;
  gtk_widget_set_sensitive(widget, useful);
  w->bar_shown[bar] = useful || s.always_show;
  gtk_widget_set_visible(widget, w->bar_shown[bar]);
}

static void set_scroll_state(PlatformWindow* w, int32_t bar, int32_t position, int32_t maximum, int32_t page,
                             bool always_show) {
  if (w->dying || bar < 0 || bar > 1) return;
  ScrollBarState& b = w->bar_state[bar];
  b.maximum = maximum < 0 ? 0 : maximum;
  b.page = page < 0 ? 0 : page;
  b.always_show = always_show;
  b.position = clamp_position(b, position);
  if (!w->scroll_bars) return;
  apply_bar(w, bar);
  refresh_canvas_size(w);
}

static void set_scroll_position(PlatformWindow* w, int32_t bar, int32_t position) {
  if (w->dying || bar < 0 || bar > 1) return;
  w->bar_state[bar].position = clamp_position(w->bar_state[bar], position);
  if (!w->bars[bar]) return;
  w->setting_bar = true;
  gtk_range_set_value(GTK_RANGE(w->bars[bar]), w->bar_state[bar].position);
  w->setting_bar = false;
}

static int32_t get_scroll_position(PlatformWindow* w, int32_t bar) {
  return bar >= 0 && bar <= 1 ? w->bar_state[bar].position : 0;
}

// Moves the backing's pixels by (dx, dy) in place (rows in the order that never reads a moved one).
static void shift_backing(PlatformWindow* w, int32_t dx, int32_t dy) {
  cairo_surface_flush(w->backing);
  unsigned char* data = cairo_image_surface_get_data(w->backing);
  int32_t stride = cairo_image_surface_get_stride(w->backing);
  int32_t width = w->client_width, height = w->client_height;
  int32_t span = width - (dx < 0 ? -dx : dx);
  for (int32_t i = 0; i < height - (dy < 0 ? -dy : dy); i++) {
    int32_t to = dy > 0 ? height - 1 - i : i;
    int32_t from = to - dy;
    memmove(data + static_cast<ptrdiff_t>(to) * stride + (dx > 0 ? dx : 0) * 4,
            data + static_cast<ptrdiff_t>(from) * stride + (dx < 0 ? -dx : 0) * 4, static_cast<size_t>(span) * 4);
  }
  cairo_surface_mark_dirty(w->backing);
}

// Scrolling keeps what stays in view and damages only the strips that come into view (everything
// when the move reaches past the canvas or nothing was painted yet).
static void scroll_content(PlatformWindow* w, int32_t dx, int32_t dy) {
  if (w->dying || w->kind != PLATFORM_CANVAS || (!dx && !dy)) return;
  int64_t ax = dx < 0 ? -static_cast<int64_t>(dx) : dx, ay = dy < 0 ? -static_cast<int64_t>(dy) : dy;
  if (!w->backing || w->damaged || ax >= w->client_width || ay >= w->client_height) {
    damage_all(w);
    return;
  }
  shift_backing(w, dx, dy);
  int32_t cw = w->client_width, ch = w->client_height;
  PlatformRect strips[2] = {dx > 0 ? PlatformRect{0, 0, dx, ch} : PlatformRect{cw + dx, 0, cw, ch},
                            dy > 0 ? PlatformRect{0, 0, cw, dy} : PlatformRect{0, ch + dy, cw, ch}};
  if (dx) invalidate(w, &strips[0]);
  if (dy) invalidate(w, &strips[1]);
  gtk_widget_queue_draw(w->content);
}

static int32_t scroll_request(GtkScrollType type) {
  switch (type) {
    case GTK_SCROLL_STEP_BACKWARD:
    case GTK_SCROLL_STEP_UP:
    case GTK_SCROLL_STEP_LEFT: return SCROLL_LINE_BACK;
    case GTK_SCROLL_STEP_FORWARD:
    case GTK_SCROLL_STEP_DOWN:
    case GTK_SCROLL_STEP_RIGHT: return SCROLL_LINE_FORWARD;
    case GTK_SCROLL_PAGE_BACKWARD:
    case GTK_SCROLL_PAGE_UP:
    case GTK_SCROLL_PAGE_LEFT: return SCROLL_PAGE_BACK;
    case GTK_SCROLL_PAGE_FORWARD:
    case GTK_SCROLL_PAGE_DOWN:
    case GTK_SCROLL_PAGE_RIGHT: return SCROLL_PAGE_FORWARD;
    case GTK_SCROLL_START: return SCROLL_TO_START;
    case GTK_SCROLL_END: return SCROLL_TO_END;
    default: return SCROLL_TRACK;
  }
}

// Every change the user asks of a bar goes to the GUI as a request; the bar moves only when the GUI
// sets its position.
static gboolean on_change_value(GtkRange* range, GtkScrollType type, gdouble value, PlatformWindow* w) {
  if (w->dying || w->setting_bar) return TRUE;
  int32_t bar = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(range), "zel-bar"));
  double v = std::floor(value + 0.5);
  int32_t track = v < 0 ? 0 : v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
  if (handlers && handlers->scroll) handlers->scroll(w->user, bar, scroll_request(type), track);
  return TRUE;
}

// ---- Input ----------------------------------------------------------------------------------------

static int32_t keyboard_bits(guint state) {
  return ((state & GDK_CONTROL_MASK) ? MODIFIER_CTRL : 0) | ((state & GDK_SHIFT_MASK) ? MODIFIER_SHIFT : 0) |
         ((state & GDK_MOD1_MASK) ? MODIFIER_ALT : 0);
}

static int32_t button_bits(guint state) {
  return ((state & GDK_BUTTON1_MASK) ? MODIFIER_LEFT_BUTTON : 0) |
         ((state & GDK_BUTTON2_MASK) ? MODIFIER_MIDDLE_BUTTON : 0) |
         ((state & GDK_BUTTON3_MASK) ? MODIFIER_RIGHT_BUTTON : 0);
}

static int32_t button_bit(int32_t button) {
  return button == MOUSE_LEFT     ? MODIFIER_LEFT_BUTTON
         : button == MOUSE_MIDDLE ? MODIFIER_MIDDLE_BUTTON
         : button == MOUSE_RIGHT  ? MODIFIER_RIGHT_BUTTON
                                  : 0;
}

// GDK's state is the one before the event; a modifier key's own event already counts itself (down) or
// no longer does (up).
static int32_t key_modifiers(guint state, int32_t key_code, bool down) {
  int32_t bits = keyboard_bits(state);
  int32_t own = key_code == KEY_SHIFT  ? MODIFIER_SHIFT
                : key_code == KEY_CTRL ? MODIFIER_CTRL
                : key_code == KEY_ALT  ? MODIFIER_ALT
                                       : 0;
  return down ? bits | own : bits & ~own;
}

static bool from_own_window(PlatformWindow* w, GdkWindow* window) { return window && window == bin_window(w); }

static gboolean on_button_event(GtkWidget*, GdkEventButton* e, PlatformWindow* w) {
  if (w->dying || !from_own_window(w, e->window)) return FALSE;
  if (e->type != GDK_BUTTON_PRESS && e->type != GDK_BUTTON_RELEASE) return TRUE;  // GUI counts clicks itself
  int32_t button = e->button == 1 ? MOUSE_LEFT : e->button == 2 ? MOUSE_MIDDLE : e->button == 3 ? MOUSE_RIGHT : -1;
  if (button < 0) return FALSE;
  bool press = e->type == GDK_BUTTON_PRESS;
  int32_t bits = button_bits(e->state);
  bits = press ? bits | button_bit(button) : bits & ~button_bit(button);
  if (handlers && handlers->mouse)
    handlers->mouse(w->user, press ? POINTER_PRESS : POINTER_RELEASE, to_device(e->x, scale), to_device(e->y, scale),
                    button, keyboard_bits(e->state) | bits);
  return TRUE;
}

static gboolean on_motion(GtkWidget*, GdkEventMotion* e, PlatformWindow* w) {
  if (w->dying || !from_own_window(w, e->window)) return FALSE;
  if (!capture) under_pointer = w;
  if (handlers && handlers->mouse)
    handlers->mouse(w->user, POINTER_MOVE, to_device(e->x, scale), to_device(e->y, scale), MOUSE_NO_BUTTON,
                    keyboard_bits(e->state) | button_bits(e->state));
  return TRUE;
}

// Leaving reports the pointer gone, also onto a child window; while the pointer is captured by the
// window the leave waits for the release (GDK then sends it again as an ungrab crossing).
static gboolean on_crossing(GtkWidget*, GdkEventCrossing* e, PlatformWindow* w) {
  if (w->dying || !from_own_window(w, e->window)) return FALSE;
  if (e->type == GDK_ENTER_NOTIFY) {
    if (!capture) under_pointer = w;
    return FALSE;
  }
  if (capture == w && e->mode != GDK_CROSSING_UNGRAB) return FALSE;
  if (under_pointer != w && e->mode != GDK_CROSSING_UNGRAB) return FALSE;
  if (under_pointer == w) under_pointer = nullptr;
  if (handlers && handlers->mouse_left) handlers->mouse_left(w->user);
  return FALSE;
}

// The wheel turns the window under the pointer, and only while its top-level window is the active
// one; other windows drop it.
static gboolean on_scroll_event(GtkWidget*, GdkEventScroll* e, PlatformWindow* w) {
  if (w->dying) return FALSE;
  PlatformWindow* top = top_level_of(w);
  if (!gtk_window_is_active(GTK_WINDOW(top->widget))) return TRUE;
  int32_t vertical = 0, horizontal = 0;
  switch (e->direction) {
    case GDK_SCROLL_UP: vertical = 120; break;
    case GDK_SCROLL_DOWN: vertical = -120; break;
    case GDK_SCROLL_LEFT: horizontal = -120; break;
    case GDK_SCROLL_RIGHT: horizontal = 120; break;
    case GDK_SCROLL_SMOOTH:
      vertical = -take_smooth_wheel(&w->wheel_y, e->delta_y);
      horizontal = take_smooth_wheel(&w->wheel_x, e->delta_x);
      break;
  }
  int32_t bits = keyboard_bits(e->state) | button_bits(e->state);
  if (vertical && handlers && handlers->wheel) handlers->wheel(w->user, vertical, false, bits);
  if (horizontal && !w->dying && handlers && handlers->wheel) handlers->wheel(w->user, horizontal, true, bits);
  return TRUE;
}

static gboolean on_focus_change(GtkWidget*, GdkEventFocus* e, PlatformWindow* w) {
  if (!w->dying && handlers && handlers->focus) handlers->focus(w->user, e->in != 0);
  return FALSE;
}

// Keys arrive at the top-level window and go to the control with the focus (or the window). A focused
// button keeps its own keys (Space and Enter press it) except Tab, which the GUI handles. After the
// key report the input method turns the key into typed characters.
static gboolean on_key_event(GtkWidget*, GdkEventKey* e, PlatformWindow* top) {
  if (top->dying || !handlers) return FALSE;
  PlatformWindow* target = focus_inside(top);
  if (!target) target = top;
  bool down = e->type == GDK_KEY_PRESS;
  int32_t code = gtk_key_code(e->keyval, e->hardware_keycode);
  if (target->kind == PLATFORM_BUTTON && code != KEY_TAB) return FALSE;
  // An input method that works apart from the application (IBus) hands back the keys it does not
  // take, marked with this bit: they were reported already.
  bool handed_back = e->state & GDK_MODIFIER_RESERVED_25_MASK;
  if (handlers->key && !handed_back) handlers->key(target->user, down, code, key_modifiers(e->state, code, down));
  if (!top->dying) gtk_im_context_filter_keypress(top->input_method, e);
  return TRUE;
}

static void on_commit(GtkIMContext*, const char* text, PlatformWindow* top) {
  GdkModifierType state = static_cast<GdkModifierType>(0);
  gtk_get_current_event_state(&state);
  for (const char* p = text; p && *p && !top->dying; p = g_utf8_next_char(p)) {
    PlatformWindow* target = focus_inside(top);
    if (!target) target = top;
    if (handlers && handlers->typed) handlers->typed(target->user, g_utf8_get_char(p), keyboard_bits(state));
  }
}

static void on_clicked(GtkButton*, PlatformWindow* w) {
  if (!w->dying && handlers && handlers->clicked) handlers->clicked(w->user);
}

// ---- Top-level window reports ---------------------------------------------------------------------

static gboolean on_delete(GtkWidget*, GdkEvent*, PlatformWindow* w) {
  if (!w->dying && handlers && handlers->close_requested) handlers->close_requested(w->user);
  return TRUE;  // the window stays until the application destroys it
}

static void on_active_changed(GObject*, GParamSpec*, PlatformWindow* w) {
  if (w->dying) return;
  bool active = gtk_window_is_active(GTK_WINDOW(w->widget));
  if (active)
    gtk_im_context_focus_in(w->input_method);
  else
    gtk_im_context_focus_out(w->input_method);
  if (handlers && handlers->activated) handlers->activated(w->user, active);
}

static gboolean run_resize_reports(gpointer) {
  resize_source = 0;
  for (PlatformWindow* w = records; w; w = w->next_record) {
    if (!w->resize_pending || w->dying) continue;
    w->resize_pending = false;
    report_resized(w);
    if (!resize_source) resize_source = g_idle_add_full(RESIZE_PRIORITY, run_resize_reports, nullptr, nullptr);
    break;
  }
  return G_SOURCE_REMOVE;
}

static void schedule_resize_report(PlatformWindow* w) {
  w->resize_pending = true;
  if (!resize_source) resize_source = g_idle_add_full(RESIZE_PRIORITY, run_resize_reports, nullptr, nullptr);
}

// A top-level content's new allocation is its client size; the report waits until GTK has finished
// laying out, so that the application's resize callback may place its children again.
static void on_content_allocate(GtkWidget*, GdkRectangle* allocation, PlatformWindow* w) {
  if (w->dying || w->kind != PLATFORM_TOP_LEVEL) return;
  int32_t width = device(allocation->width), height = device(allocation->height);
  if (width == w->client_width && height == w->client_height) return;
  w->client_width = width;
  w->client_height = height;
  schedule_resize_report(w);
}

static gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, PlatformWindow* w) {
  if (w->dying || !(e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)) return FALSE;
  w->maximized = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  schedule_resize_report(w);
  return FALSE;
}

// Where the window system puts the window: the frame's extents on the screen (X11 gives real screen
// coordinates; Wayland gives none, and the window then reports its own origin as 0, 0).
static void refresh_top_rect(PlatformWindow* w) {
  GdkWindow* window = gtk_widget_get_window(w->widget);
  if (!window) return;
  GdkRectangle extents;
  gdk_window_get_frame_extents(window, &extents);
  int x = 0, y = 0;
  gdk_window_get_origin(window, &x, &y);
  int width = gdk_window_get_width(window), height = gdk_window_get_height(window);
  PlatformRect frame{x - extents.x, y - extents.y, extents.x + extents.width - x - width,
                     extents.y + extents.height - y - height};
  if (frame.left < 0 || frame.top < 0 || frame.right < 0 || frame.bottom < 0) frame = PlatformRect{0, 0, 0, 0};
  w->frame = frame;
  known_frame = frame;
  w->rect = PlatformRect{device(extents.x), device(extents.y), device(extents.x + extents.width),
                         device(extents.y + extents.height)};
}

static gboolean on_configure(GtkWidget*, GdkEventConfigure*, PlatformWindow* w) {
  if (!w->dying) refresh_top_rect(w);
  return FALSE;
}

static void on_top_realize(GtkWidget* widget, PlatformWindow* w) {
  if (!w->dying) gtk_im_context_set_client_window(w->input_method, gtk_widget_get_window(widget));
}

// ---- The loop, posted calls and timers ------------------------------------------------------------

struct PostedCall {
  void (*call)(void*);
  void* data;
  PostedCall* next;
};
static pthread_mutex_t queue_mutex = PTHREAD_MUTEX_INITIALIZER;
static PostedCall* queue_head;
static PostedCall* queue_tail;
static bool queue_armed;  // an idle source will run the queue (guarded by queue_mutex)

// One posted call per dispatch, in order; the source stays while calls wait.
static gboolean run_posted_call(gpointer) {
  pthread_mutex_lock(&queue_mutex);
  PostedCall* node = queue_head;
  if (node) {
    queue_head = node->next;
    if (!queue_head) queue_tail = nullptr;
  }
  bool more = queue_head != nullptr;
  if (!more) queue_armed = false;
  pthread_mutex_unlock(&queue_mutex);
  if (node) {
    PostedCall call = *node;
    free(node);
    call.call(call.data);
  }
  return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

static bool post_call(void (*call)(void*), void* data) {
  PostedCall* node = static_cast<PostedCall*>(malloc(sizeof(PostedCall)));
  if (!node) return false;
  *node = PostedCall{call, data, nullptr};
  pthread_mutex_lock(&queue_mutex);
  if (queue_tail)
    queue_tail->next = node;
  else
    queue_head = node;
  queue_tail = node;
  bool arm = !queue_armed;
  queue_armed = true;
  // g_idle_add is safe from any thread and wakes the GUI thread's loop.
  if (arm) g_idle_add_full(G_PRIORITY_DEFAULT, run_posted_call, nullptr, nullptr);
  pthread_mutex_unlock(&queue_mutex);
  return true;
}

static bool calls_waiting() {
  pthread_mutex_lock(&queue_mutex);
  bool waiting = queue_head != nullptr;
  pthread_mutex_unlock(&queue_mutex);
  return waiting;
}

struct OneShotTimer {
  int32_t id;
  guint source;
  void (*call)(void*);
  void* data;
  OneShotTimer* next;
};
static OneShotTimer* timers;
static int32_t last_timer_id;

static void unlink_timer(OneShotTimer* t) {
  for (OneShotTimer** link = &timers; *link; link = &(*link)->next) {
    if (*link == t) {
      *link = t->next;
      return;
    }
  }
}

static gboolean fire_timer(gpointer data) {
  OneShotTimer* t = static_cast<OneShotTimer*>(data);
  unlink_timer(t);
  OneShotTimer copy = *t;
  free(t);
  copy.call(copy.data);
  return G_SOURCE_REMOVE;
}

static int32_t start_timer(uint32_t milliseconds, void (*call)(void*), void* data) {
  OneShotTimer* t = static_cast<OneShotTimer*>(malloc(sizeof(OneShotTimer)));
  if (!t) return 0;
  if (++last_timer_id <= 0) last_timer_id = 1;
  *t = OneShotTimer{last_timer_id, 0, call, data, timers};
  t->source = g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds, fire_timer, t, nullptr);
  timers = t;
  return t->id;
}

static void cancel_timer(int32_t id) {
  for (OneShotTimer* t = timers; t; t = t->next) {
    if (t->id == id) {
      g_source_remove(t->source);
      unlink_timer(t);
      free(t);
      return;
    }
  }
}

// A source that never fires: before GLib waits it asks the GUI whether anything could still deliver
// an event (the GUI ends the loop when nothing can).
static gboolean watch_prepare(GSource*, gint* timeout) {
  *timeout = -1;
  if (main_loop && g_main_loop_is_running(main_loop) && !paint_source && !resize_source && !calls_waiting() &&
      handlers && handlers->idle)
    handlers->idle();
  return FALSE;
}
static gboolean watch_check(GSource*) { return FALSE; }
static gboolean watch_dispatch(GSource*, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }
static GSourceFuncs WATCH_FUNCS = {watch_prepare, watch_check, watch_dispatch, nullptr, nullptr, nullptr};

static int32_t run_loop() {
  if (!main_loop) main_loop = g_main_loop_new(nullptr, FALSE);
  GSource* watch = g_source_new(&WATCH_FUNCS, sizeof(GSource));
  g_source_set_priority(watch, G_PRIORITY_LOW);
  g_source_attach(watch, nullptr);
  quit_status = 0;
  g_main_loop_run(main_loop);
  g_source_destroy(watch);
  g_source_unref(watch);
  return quit_status;
}

static void quit_loop(int32_t status) {
  quit_status = status;
  if (main_loop) g_main_loop_quit(main_loop);
}

// ---- Start and measurements -----------------------------------------------------------------------

static int32_t preferred_width(GtkWidget* widget) {
  int minimum = 0, natural = 0;
  gtk_widget_get_preferred_width(widget, &minimum, &natural);
  return minimum;
}

// Sizes of the stock pieces in logical pixels, measured once in a window that is never shown (styles
// apply only to widgets inside a window).
static void measure_widgets() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* frame = gtk_frame_new(nullptr);
  gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_IN);
  GtkWidget* bar = gtk_scrollbar_new(GTK_ORIENTATION_VERTICAL, nullptr);
  GtkWidget* status = gtk_statusbar_new();
  gtk_statusbar_push(GTK_STATUSBAR(status), 1, "Mg");
  gtk_box_pack_start(GTK_BOX(box), frame, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), status, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(box);  // hidden widgets measure 0
  edge_width = preferred_width(frame) / 2;
  scroll_bar_width = preferred_width(bar);
  status_bar_height = preferred_height(status);
  gtk_widget_destroy(window);
}

// The GUI font's dialog unit and line height (from its 52 letters, as the GUI library defines them),
// the primary monitor's size, and the double-click rules, all in device pixels.
static void measure_desktop() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle geometry{0, 0, 1024, 768};
  if (monitor) {
    scale = gdk_monitor_get_scale_factor(monitor);
    gdk_monitor_get_geometry(monitor, &geometry);
  }
  if (scale < 1) scale = 1;
  PangoContext* context = gdk_pango_context_get();
  char* font_name = nullptr;
  GtkSettings* settings = gtk_settings_get_default();
  g_object_get(settings, "gtk-font-name", &font_name, nullptr);
  PangoFontDescription* font = pango_font_description_from_string(font_name ? font_name : "Sans 10");
  PangoLayout* layout = pango_layout_new(context);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", -1);
  int width = 0, height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  g_object_unref(layout);
  pango_font_description_free(font);
  g_free(font_name);
  g_object_unref(context);
  int click_time = 400, click_distance = 5;
  g_object_get(settings, "gtk-double-click-time", &click_time, "gtk-double-click-distance", &click_distance, nullptr);
  int32_t cx = device(width);
  measured.dialog_unit = (cx / 26 + 1) / 2;
  measured.line_height = device(height);
  measured.screen_width = device(geometry.width);
  measured.screen_height = device(geometry.height);
  measured.double_click_milliseconds = click_time > 0 ? static_cast<uint32_t>(click_time) : 0;
  measured.double_click_distance = device(click_distance);
  measured.scale_factor = static_cast<float>(scale);
}

static bool start(const WindowHandlers* h) {
  handlers = h;
  measure_desktop();
  measure_widgets();
  return true;
}

static WindowMetrics metrics() { return measured; }

static bool open_display(char* problem, size_t size) {
  const char* x11 = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) {
    snprintf(problem, size, "no display to open windows on (DISPLAY and WAYLAND_DISPLAY are unset)");
    return false;
  }
  g_set_prgname("zel");
  // GTK reports a display it cannot open on the standard error stream itself: silenced here, so that
  // the caller's one line is all the user sees.
  fflush(stderr);
  int saved = dup(2), quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && quiet >= 0) dup2(quiet, 2);
  gboolean opened = gtk_init_check(nullptr, nullptr);
  if (saved >= 0 && quiet >= 0) dup2(saved, 2);
  if (saved >= 0) close(saved);
  if (quiet >= 0) close(quiet);
  if (opened) return true;
  snprintf(problem, size, "cannot open the display %s", x11 && *x11 ? x11 : wayland);
  return false;
}

static const WindowSystem GTK_SYSTEM = {
    .name = "gtk",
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
    .create_menu = nullptr,  // menus, message boxes, notify icons, clipboard and fonts come later
    .destroy_menu = nullptr,
    .insert_menu_item = nullptr,
    .insert_menu_separator = nullptr,
    .set_menu_bar = nullptr,
    .show_popup_menu = nullptr,
    .message_box = nullptr,
    .add_notify_icon = nullptr,
    .remove_notify_icon = nullptr,
    .set_clipboard_text = nullptr,
    .get_clipboard_text = nullptr,
    .create_font = nullptr,
    .destroy_font = nullptr,
    .render_glyph = nullptr,
};

}  // namespace zel

// The one symbol the module exports (the build hides every other one).
extern "C" __attribute__((visibility("default"))) const zel::WindowSystem* zel_gtk_window_system(char* problem,
                                                                                                 size_t size) {
  return zel::open_display(problem, size) ? &zel::GTK_SYSTEM : nullptr;
}

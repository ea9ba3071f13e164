// The GUI library's start-up and loop: the GUI lock and the wake and tick done events, the event
// thread that posts ticks while tick work is pending, tick work (active rendering), and the end of
// the program when nothing could ever deliver an event again. Everything is plain static data that
// is never torn down, so that threads still running at exit find it intact.
#include <cstdio>
#include <cstdlib>

#include "gui/gui_core.h"
#include "image/image.h"

namespace zel {

// The image library's painter, with its origin moved by (dx, dy).
static Value image_painter(Heap* heap, Value image, int32_t dx, int32_t dy, Value*) {
  return painter_create_for_image(heap, image, dx, dy);
}

void set_painter_factory(PainterFactory factory) { gui.painter_factory = factory ? factory : image_painter; }

// Tick work is pending while some canvas renders actively or a timer runs on every tick.
static bool tick_work_pending() { return gui.active_list != nullptr || timers_pending_now(); }

// ---- Active rendering -----------------------------------------------------------------------------

void set_active_rendering(ViewRecord* canvas, bool on) {
  if (!gui.gui_lock) {  // the library has not started: remembered for when the canvas is realized
    canvas->active_rendering = on;
    return;
  }
  take_lock(gui.gui_lock);
  bool listed = false;
  for (ViewRecord* v = gui.active_list; v; v = v->next_active) listed |= v == canvas;
  canvas->active_rendering = on;
  if (on && canvas->window && !listed) {
    canvas->next_active = gui.active_list;
    gui.active_list = canvas;
    set_event(gui.wake_event);
  } else if (!on && listed) {
    leave_active_rendering(canvas);
    canvas->active_rendering = false;
  }
  release_lock(gui.gui_lock);
}

// Takes the canvas out of the active rendering list (its flag stays as the script set it).
void leave_active_rendering(ViewRecord* canvas) {
  if (!gui.gui_lock) return;
  take_lock(gui.gui_lock);
  for (ViewRecord** link = &gui.active_list; *link; link = &(*link)->next_active) {
    if (*link == canvas) {
      *link = canvas->next_active;
      canvas->next_active = nullptr;
      break;
    }
  }
  release_lock(gui.gui_lock);
}

static void release_pixels(void* pixels) { free(pixels); }

// The canvas's image, made again when the client size changed (each side at least 1 pixel).
static bool fit_active_image(ViewRecord* canvas, int32_t width, int32_t height) {
  int32_t w = 0, h = 0;
  if (canvas->active_image.flag &&
      image_get_info(canvas->heap, canvas->active_image, &w, &h, nullptr, nullptr, nullptr) && w == width &&
      h == height)
    return true;
  uint32_t* pixels = allocate_image_pixels(width, height, true);
  if (!pixels) return false;
  Value image = image_wrap_pixels(canvas->heap, width, height, width, pixels, release_pixels, pixels);
  if (!image.flag || add_external_ref(canvas->heap, image) != 0) return false;
  if (canvas->active_image.flag) remove_external_ref(canvas->heap, canvas->active_image);
  canvas->active_image = image;
  return true;
}

void render_active_canvas(ViewRecord* canvas) {
  if (!canvas->window || !gui.painter_factory) return;
  PlatformRect c = gui.ws->get_client_rect(canvas->window);
  int64_t w = static_cast<int64_t>(c.right) - c.left, h = static_cast<int64_t>(c.bottom) - c.top;
  if (w > MAX_IMAGE_DIMENSION || h > MAX_IMAGE_DIMENSION) return;
  int32_t width = w > 1 ? static_cast<int32_t>(w) : 1, height = h > 1 ? static_cast<int32_t>(h) : 1;
  if (!fit_active_image(canvas, width, height)) return;
  Value error = make_int(0);
  Value painter = gui.painter_factory(canvas->heap, canvas->active_image, -canvas->scroll[0].position,
                                      -canvas->scroll[1].position, &error);
  if (!painter.flag) return;
  dispatch_paint(canvas, painter);
  uint32_t* pixels = nullptr;
  if (canvas->window && image_get_info(canvas->heap, canvas->active_image, nullptr, nullptr, nullptr, &pixels, nullptr))
    gui.ws->present(canvas->window, 0, 0, width, height, pixels, width);
  schedule_collection(canvas->heap);
}

// ---- Ticks ----------------------------------------------------------------------------------------

// Tick work on the GUI thread with the GUI lock held. The list may change under the callbacks, so
// each canvas is pinned and the walk starts again after one whose successor might be gone.
static void run_tick_work() {
  ViewRecord* seen[256];
  int32_t count = 0;
  for (ViewRecord* v = gui.active_list; v && count < 256; v = v->next_active) seen[count++] = v;
  for (int32_t i = 0; i < count; i++) {
    bool still_listed = false;  // a callback may have destroyed or stopped a later canvas
    for (ViewRecord* v = gui.active_list; v; v = v->next_active) still_listed |= v == seen[i];
    if (!still_listed || add_external_ref(seen[i]->heap, seen[i]->value) != 0) continue;
    render_active_canvas(seen[i]);
    remove_external_ref(seen[i]->heap, seen[i]->value);
  }
  run_due_timers();
}

// The tick posted by the event thread. A tick arriving while tick work runs (a callback inside a
// modal loop) only acknowledges.
static void on_tick(void*) {
  if (gui.tick_running) {
    set_event(gui.tick_done_event);
    return;
  }
  take_lock(gui.gui_lock);
  gui.tick_running = true;
  run_tick_work();
  gui.tick_running = false;
  set_event(gui.tick_done_event);
  release_lock(gui.gui_lock);
}

// Sleeps until tick work is pending or a timer is due, then posts one tick and waits for it to be
// done.
static void event_thread(void*) {
  for (;;) {
    take_lock(gui.gui_lock);
    int32_t wait = tick_work_pending() ? 0 : milliseconds_to_next_timer();
    release_lock(gui.gui_lock);
    if (wait != 0) {
      wait_event(gui.wake_event, wait < 0 ? WAIT_FOREVER : wait);
      continue;
    }
    if (!gui.ws->post_call(on_tick, nullptr)) {
      sleep_milliseconds(1);
      continue;
    }
    wait_event(gui.tick_done_event, WAIT_FOREVER);
    sleep_milliseconds(1);
  }
}

// ---- Start and end --------------------------------------------------------------------------------

void gui_idle() {
  take_lock(gui.gui_lock);
  bool alive = gui.open_windows > 0 || gui.notify_icons > 0 || gui.running_workers > 0 || tick_work_pending() ||
               timers_running();
  release_lock(gui.gui_lock);
  if (!alive) gui.ws->quit_loop(0);
}

bool gui_start(const WindowSystem* window_system) {
  if (gui.ws) return gui.ws == window_system;
  if (!window_system->start(&GUI_HANDLERS)) {
    fprintf(stderr, "Window Registration Failed!\n");
    return false;
  }
  gui.ws = window_system;
  gui.metrics = window_system->metrics();
  if (!gui.painter_factory) gui.painter_factory = image_painter;
  gui.gui_lock = create_lock();
  gui.wake_event = create_event();
  gui.tick_done_event = create_event();
  if (!gui.gui_lock || !gui.wake_event || !gui.tick_done_event || !start_thread(event_thread, nullptr)) {
    fprintf(stderr, "Thread Creation Failed!\n");
    return false;
  }
  return true;
}

int32_t gui_run_loop() { return gui.ws ? gui.ws->run_loop() : 0; }

}  // namespace zel

// GUI benchmarks on the headless window system: mouse moves delivered to a script callback (the
// whole path from the window system's report through the event array to the call and back), and a
// full repaint of a 1920 x 1080 canvas whose paint callback fills it through the painter (image,
// painter, callback, fill and presenting the pixels). There is no peer to compare with; the figures
// are events per second and repaints per second.
#include <benchmark/benchmark.h>

#include "gui/gui.h"
#include "host/host.h"
#include "platform/headless/headless.h"
#include "runtime/compiler/compiler.h"
#include "runtime/interpreter/interpreter.h"

namespace zel {
namespace {

const char* SCRIPT = R"(
var moves;
function on_mouse(view, e) { moves++; return 0; }
function on_paint(view, painter) { painter_fill_rect(painter, 0, 0, 1920, 1080, 0x7F102030); }
function make(width, height) {
	var win = window_create("bench", width, height, 0);
	var canvas = canvas_create(0);
	canvas[4] = on_mouse#2;
	canvas[9] = on_paint#2;
	view_set_rect(canvas, [0, 0, width, height]);
	view_add(win, canvas);
	view_set_visible(win, 1);
	return win;
}
function count() { return moves; }
)";

struct Application {
  Heap* heap;
  Script* script;
  PlatformWindow* top;
  PlatformWindow* canvas;
};

// One window with one canvas filling it; the heap stays for the process.
Application make_application(int32_t width, int32_t height) {
  static Heap* heap;
  static Script* script;
  Application app{};
  if (!gui_start(headless_window_system())) return app;
  if (!heap) {
    heap = make_application_heap();
    char* error = nullptr;
    script = heap ? compile_script(heap, "bench", SCRIPT, &error, nullptr, nullptr) : nullptr;
    if (!script) return app;
  }
  Value failure = make_int(0);
  Value window = call_function_by_name(heap, script, "make#2", &failure, width, 0, height, 0);
  if (failure.payload) return app;
  add_external_ref(heap, window);
  for (int32_t n = 1; n < 65536; n++)
    if (headless_window(n)) app.canvas = headless_window(n);
  app.top = headless_window(headless_window_number(app.canvas) - 1);
  app.heap = heap;
  app.script = script;
  headless_run_pending();
  return app;
}

void BM_MouseMovesToAScriptCallback(benchmark::State& state) {
  Application app = make_application(400, 300);
  if (!app.canvas) {
    state.SkipWithError("no application");
    return;
  }
  int32_t x = 0;
  for (auto _ : state) {
    headless_pointer(app.top, POINTER_MOVE, 10 + (x & 63), 10, MOUSE_NO_BUTTON, 0);
    x++;
  }
  state.SetItemsProcessed(state.iterations());
  headless_window_system()->destroy_window(app.top);
}
BENCHMARK(BM_MouseMovesToAScriptCallback);

void BM_FullHdCanvasRepaint(benchmark::State& state) {
  Application app = make_application(1920, 1080);
  if (!app.canvas) {
    state.SkipWithError("no application");
    return;
  }
  for (auto _ : state) {
    headless_window_system()->invalidate(app.canvas, nullptr);
    headless_run_pending();
  }
  state.SetItemsProcessed(state.iterations());
  headless_window_system()->destroy_window(app.top);
}
BENCHMARK(BM_FullHdCanvasRepaint)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zel

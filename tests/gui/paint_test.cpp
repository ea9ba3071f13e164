// Painting canvases on the headless window system: the margins of damaged rectangles (clamped to the
// overdraw and to the content), the painter's origin in content coordinates, sizes from script-set
// overdraw and scroll maxima computed without overflow, and the painted pixels reaching the window.
#include <gtest/gtest.h>

#include <string>

#include "gui/gui.h"
#include "host/host.h"
#include "image/image.h"
#include "platform/headless/headless.h"
#include "runtime/compiler/compiler.h"
#include "runtime/interpreter/interpreter.h"

namespace zel {
namespace {

struct PaintSeen {
  int32_t width, height, dx, dy, paints;
  uint32_t color;
};
PaintSeen seen;
uint32_t painted;  // every paint fills with a color of its own

// Stands in for the painter: records what it is given and fills the image, so that presenting can
// be checked. The image itself serves as the "painter" value.
Value recording_factory(Heap* heap, Value image, int32_t dx, int32_t dy, Value*) {
  uint32_t* pixels = nullptr;
  int32_t stride = 0;
  image_get_info(heap, image, &seen.width, &seen.height, &stride, &pixels, nullptr);
  seen.color = 0xFF000000u + ++painted;
  for (int64_t i = 0; i < static_cast<int64_t>(seen.height) * stride; i++) pixels[i] = seen.color;
  seen.dx = dx;
  seen.dy = dy;
  seen.paints++;
  return image;
}

const char* SCRIPT = R"(
var canvas;
function make(overdraw) {
	var win = window_create("paint", 200, 100, 0);
	canvas = canvas_create(1);
	view_set_rect(canvas, [0, 0, 100, 80]);
	canvas_set_overdraw_size(canvas, overdraw);
	view_add(win, canvas);
	view_set_visible(win, 1);
	return win;
}
function scroll(maximum, position) {
	canvas_set_scroll_state(canvas, 1, position, maximum, 0, 0);
}
)";

struct PaintTest : ::testing::Test {
  static Heap* heap;
  static Script* script;
  Value window{0, 0};
  PlatformWindow* top = nullptr;
  static void SetUpTestSuite() {
    ASSERT_TRUE(gui_start(headless_window_system()));
    set_painter_factory(recording_factory);
    heap = make_application_heap();
    ASSERT_NE(heap, nullptr);
    char* error = nullptr;
    script = compile_script(heap, "paint", SCRIPT, &error, nullptr, nullptr);
    ASSERT_NE(script, nullptr) << error;
  }
  PlatformWindow* make(int32_t overdraw) {
    Value failure = make_int(0);
    window = call_function_by_name(heap, script, "make#1", &failure, overdraw, 0);
    EXPECT_EQ(failure.payload, 0u);
    add_external_ref(heap, window);
    // The canvas is the newest window of the headless system, its window the one before.
    PlatformWindow* canvas = nullptr;
    for (int32_t n = 1; n < 4096; n++)
      if (headless_window(n)) canvas = headless_window(n);
    top = headless_window(headless_window_number(canvas) - 1);
    headless_run_pending();  // the first, whole paint
    seen = PaintSeen{};
    return canvas;
  }
  void scroll(int32_t maximum, int32_t position) {
    Value failure = make_int(0);
    call_function_by_name(heap, script, "scroll#2", &failure, maximum, 0, position, 0);
    EXPECT_EQ(failure.payload, 0u);
    headless_run_pending();
    seen = PaintSeen{};
  }
  void TearDown() override {
    if (top) headless_window_system()->destroy_window(top);
    if (window.flag) remove_external_ref(heap, window);
  }
};
Heap* PaintTest::heap;
Script* PaintTest::script;

TEST_F(PaintTest, ADamageAtTheContentOriginGetsMarginsOnlyWhereContentLies) {
  PlatformWindow* canvas = make(4);
  PlatformRect damage{0, 0, 10, 10};
  headless_window_system()->invalidate(canvas, &damage);
  headless_run_pending();
  EXPECT_EQ(seen.paints, 1);
  EXPECT_EQ(seen.width, 14);
  EXPECT_EQ(seen.height, 14);
  EXPECT_EQ(seen.dx, 0);
  EXPECT_EQ(seen.dy, 0);
  int32_t width, height;
  const uint32_t* surface = headless_surface(canvas, &width, &height);
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(surface[9 * width + 9], seen.color);    // the inner part is presented ...
  EXPECT_NE(surface[10 * width + 10], seen.color);  // ... the margins are not
}

TEST_F(PaintTest, ScrolledContentGivesMarginsAboveAndMovesThePainterOrigin) {
  PlatformWindow* canvas = make(4);
  scroll(1000, 100);
  PlatformRect damage{20, 0, 30, 10};
  headless_window_system()->invalidate(canvas, &damage);
  headless_run_pending();
  EXPECT_EQ(seen.width, 18);
  EXPECT_EQ(seen.height, 18);
  EXPECT_EQ(seen.dx, 4 - 20);
  EXPECT_EQ(seen.dy, 4 - 0 - 100);
}

TEST_F(PaintTest, HugeOverdrawAndScrollMaximaNeitherOverflowNorAllocate) {
  PlatformWindow* canvas = make(0x7FFFFFFF);
  PlatformRect damage{0, 0, 10, 10};
  headless_window_system()->invalidate(canvas, &damage);
  headless_run_pending();
  EXPECT_EQ(seen.width, 100);  // the margins stop at the content's edges
  EXPECT_EQ(seen.height, 80);
  scroll(0x7FFFFFFF, 0);
  headless_window_system()->invalidate(canvas, &damage);
  testing::internal::CaptureStderr();
  headless_run_pending();
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen.paints, 0);  // far beyond the largest image: nothing is allocated
  EXPECT_EQ(errors.rfind("error while painting:\n", 0), 0u) << errors;
  EXPECT_NE(errors.find("out of memory"), std::string::npos);
}

}  // namespace
}  // namespace zel

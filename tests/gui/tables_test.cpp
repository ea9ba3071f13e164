// The event model's tables as scripts see them: cursor codes and the pointer shape each one shows,
// and the modifier bits of mouse and key events for every key and button.
#include <gtest/gtest.h>

#include "gui/gui.h"
#include "host/host.h"
#include "platform/headless/headless.h"
#include "runtime/compiler/compiler.h"
#include "runtime/interpreter/interpreter.h"

namespace zel {
namespace {

const char* SCRIPT = R"(
var canvas;
var last;
function on_mouse(view, e) { if (e[0] == 3) { last = e[5]; } return 0; }
function on_key(view, e) { last = e[4]; return 0; }
function make() {
	var win = window_create("tables", 200, 100, 0);
	canvas = canvas_create(0);
	canvas[4] = on_mouse#2;
	canvas[5] = on_key#2;
	view_set_rect(canvas, [0, 0, 100, 80]);
	canvas_set_focusable(canvas, 1);
	view_add(win, canvas);
	view_set_visible(win, 1);
	view_focus(canvas);
	return win;
}
function cursor(code) { view_set_cursor(canvas, code); return view_get_cursor(canvas); }
function last_modifiers() { return last; }
)";

// One heap for the process, reachable to the end: the GUI keeps pointers to the records of views.
Heap* heap;
Script* script;

struct TablesTest : ::testing::Test {
  Value window{0, 0};
  PlatformWindow* top = nullptr;
  PlatformWindow* canvas = nullptr;
  void SetUp() override {
    ASSERT_TRUE(gui_start(headless_window_system()));
    if (!heap) {
      heap = make_application_heap();
      ASSERT_NE(heap, nullptr);
      char* error = nullptr;
      script = compile_script(heap, "tables", SCRIPT, &error, nullptr, nullptr);
      ASSERT_NE(script, nullptr) << error;
    }
    window = call("make#0");
    add_external_ref(heap, window);
    for (int32_t n = 1; n < 4096; n++)
      if (headless_window(n)) canvas = headless_window(n);
    top = headless_window(headless_window_number(canvas) - 1);
  }
  void TearDown() override {
    if (top) headless_window_system()->destroy_window(top);
    remove_external_ref(heap, window);
  }
  Value call(const char* name) {
    Value failure = make_int(0);
    Value result = call_function_by_name(heap, script, name, &failure);
    EXPECT_EQ(failure.payload, 0u) << name;
    return result;
  }
  int32_t call_int(const char* name, int32_t argument) {
    Value failure = make_int(0);
    Value result = call_function_by_name(heap, script, name, &failure, argument, 0);
    EXPECT_EQ(failure.payload, 0u) << name;
    return value_as_int(result);
  }
};

TEST_F(TablesTest, CursorCodesShowTheirShapes) {
  const int32_t expected[16] = {CURSOR_DEFAULT,   CURSOR_ARROW,   CURSOR_HIDDEN,    CURSOR_TEXT,
                                CURSOR_CROSS,     CURSOR_HAND,    CURSOR_MOVE,      CURSOR_SIZE_NS,
                                CURSOR_SIZE_NESW, CURSOR_SIZE_WE, CURSOR_SIZE_NWSE, CURSOR_SIZE_NS,
                                CURSOR_SIZE_NESW, CURSOR_SIZE_WE, CURSOR_SIZE_NWSE, CURSOR_WAIT};
  headless_pointer(top, POINTER_MOVE, 10, 10, MOUSE_NO_BUTTON, 0);  // the shape shows at once under the pointer
  for (int32_t code = 15; code >= 0; code--) {
    EXPECT_EQ(call_int("cursor#1", code), code);
    EXPECT_EQ(headless_cursor(canvas), expected[code]) << code;
  }
  EXPECT_EQ(call_int("cursor#1", 16), 0);  // outside the table: nothing changes
  EXPECT_EQ(call_int("cursor#1", -1), 0);
}

// A child's shape reaches its window even while the pointer is elsewhere: the desktop shows it when
// the pointer comes over the child later.
TEST_F(TablesTest, AChildKeepsItsCursorForWhenThePointerComes) {
  headless_pointer(top, POINTER_MOVE, 150, 90, MOUSE_NO_BUTTON, 0);  // over the window, beside the canvas
  EXPECT_EQ(call_int("cursor#1", 5), 5);
  EXPECT_EQ(headless_cursor(canvas), CURSOR_HAND);
}

TEST_F(TablesTest, ModifierBitsOfMouseAndKeyEvents) {
  struct Case {
    int32_t keys, button, mouse_bits;
  } mouse[] = {
      {0, MOUSE_LEFT, 0x10},
      {MODIFIER_SHIFT, MOUSE_LEFT, 0x12},
      {MODIFIER_CTRL, MOUSE_RIGHT, 0x49},
      {MODIFIER_ALT, MOUSE_MIDDLE, 0x24},
      {MODIFIER_CTRL | MODIFIER_SHIFT | MODIFIER_ALT, MOUSE_LEFT, 0x1F},
  };
  for (const Case& k : mouse) {
    headless_pointer(top, POINTER_PRESS, 10, 10, k.button, k.keys);
    EXPECT_EQ(value_as_int(call("last_modifiers#0")), k.mouse_bits) << k.keys << " " << k.button;
    headless_pointer(top, POINTER_RELEASE, 10, 10, k.button, k.keys);
  }
  headless_pointer(top, POINTER_PRESS, 10, 10, MOUSE_LEFT, 0);
  headless_pointer(top, POINTER_PRESS, 10, 10, MOUSE_RIGHT, 0);  // buttons held together add up
  EXPECT_EQ(value_as_int(call("last_modifiers#0")), 0x50);
  headless_pointer(top, POINTER_RELEASE, 10, 10, MOUSE_RIGHT, 0);
  headless_pointer(top, POINTER_RELEASE, 10, 10, MOUSE_LEFT, 0);
  const int32_t keys[] = {0, MODIFIER_CTRL, MODIFIER_SHIFT, MODIFIER_ALT, MODIFIER_CTRL | MODIFIER_ALT};
  for (int32_t bits : keys) {
    headless_key(true, KEY_A, bits);
    EXPECT_EQ(value_as_int(call("last_modifiers#0")), bits);
  }
}

}  // namespace
}  // namespace zel

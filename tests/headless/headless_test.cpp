// The headless window system: pointer routing and capture, focus order, damage and paint reports,
// surfaces, destruction order, posted calls from other threads, one-shot timers, scroll bar clamping,
// the key name table and event scripts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/headless/event_script.h"
#include "platform/headless/headless.h"
#include "platform/platform.h"

namespace zel {
namespace {

const WindowSystem* ws = headless_window_system();
std::vector<std::string> reports;

std::string name_of(void* user) { return static_cast<const char*>(user); }
void add(const std::string& text) { reports.push_back(text); }

const WindowHandlers RECORDER = {
    .destroyed = [](void* u) { add("destroyed " + name_of(u)); },
    .close_requested = [](void* u) { add("close " + name_of(u)); },
    .resized = [](void* u, bool maximized) { add("resized " + name_of(u) + (maximized ? " max" : "")); },
    .activated = [](void* u, bool on) { add("activated " + name_of(u) + (on ? " on" : " off")); },
    .focus = [](void* u, bool gained) { add((gained ? "focus+ " : "focus- ") + name_of(u)); },
    .key =
        [](void* u, bool down, int32_t code, int32_t mods) {
          add("key " + name_of(u) + (down ? " down " : " up ") + std::to_string(code) + " " + std::to_string(mods));
        },
    .typed = [](void* u, uint32_t c, int32_t) { add("typed " + name_of(u) + " " + std::to_string(c)); },
    .mouse =
        [](void* u, int32_t action, int32_t x, int32_t y, int32_t button, int32_t mods) {
          add("mouse " + name_of(u) + " " + std::to_string(action) + " " + std::to_string(x) + "," + std::to_string(y) +
              " " + std::to_string(button) + " " + std::to_string(mods));
        },
    .mouse_left = [](void* u) { add("left " + name_of(u)); },
    .wheel = [](void* u, int32_t delta, bool horizontal,
                int32_t) { add("wheel " + name_of(u) + " " + std::to_string(delta) + (horizontal ? " h" : "")); },
    .paint =
        [](void* u, PlatformRect r) {
          add("paint " + name_of(u) + " " + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
              std::to_string(r.right) + "," + std::to_string(r.bottom));
        },
    .scroll =
        [](void* u, int32_t bar, int32_t request, int32_t track) {
          add("scroll " + name_of(u) + " " + std::to_string(bar) + " " + std::to_string(request) + " " +
              std::to_string(track));
        },
    .clicked = [](void* u) { add("clicked " + name_of(u)); },
    .menu_command = nullptr,
    .idle = nullptr,
};

struct HeadlessTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(ws->start(&RECORDER));
    reports.clear();
  }
  PlatformWindow* top(const char* name, int32_t width = 200, int32_t height = 100) {
    WindowRequest request{};
    request.kind = PLATFORM_TOP_LEVEL;
    request.user = const_cast<char*>(name);
    request.title = name;
    request.client_width = width;
    request.client_height = height;
    return ws->create_window(&request);
  }
  PlatformWindow* child(PlatformWindow* parent, PlatformWindowKind kind, const char* name, PlatformRect rect,
                        bool focusable = false) {
    WindowRequest request{};
    request.kind = kind;
    request.parent = parent;
    request.user = const_cast<char*>(name);
    request.title = name;
    request.rect = rect;
    request.focusable = focusable;
    return ws->create_window(&request);
  }
};

TEST_F(HeadlessTest, PointerGoesToTheDeepestChildAndTheCaptureAndReportsLeaving) {
  PlatformWindow* w = top("w");
  PlatformWindow* outer = child(w, PLATFORM_CANVAS, "outer", {10, 10, 110, 90});
  child(outer, PLATFORM_CANVAS, "inner", {20, 20, 40, 40});
  headless_pointer(w, POINTER_MOVE, 5, 5, MOUSE_NO_BUTTON, 0);
  headless_pointer(w, POINTER_MOVE, 15, 15, MOUSE_NO_BUTTON, MODIFIER_SHIFT);
  headless_pointer(w, POINTER_MOVE, 35, 35, MOUSE_NO_BUTTON, 0);
  headless_pointer(w, POINTER_PRESS, 35, 35, MOUSE_LEFT, 0);
  ws->capture_pointer(headless_window(headless_window_number(w) + 2));
  headless_pointer(w, POINTER_MOVE, 0, 0, MOUSE_NO_BUTTON, 0);  // outside, but captured
  ws->release_pointer();
  headless_pointer(w, POINTER_RELEASE, 0, 0, MOUSE_LEFT, 0);
  std::vector<std::string> expected = {"mouse w 0 5,5 -1 0",
                                       "left w",
                                       "mouse outer 0 5,5 -1 2",
                                       "left outer",
                                       "mouse inner 0 5,5 -1 0",
                                       "mouse inner 1 5,5 0 16",
                                       "mouse inner 0 -30,-30 -1 16",
                                       "left inner",
                                       "mouse w 2 0,0 0 0"};
  EXPECT_EQ(reports, expected);
  ws->destroy_window(w);
}

TEST_F(HeadlessTest, TabOrderFollowsTheTreeAndWraps) {
  PlatformWindow* w = top("w");
  PlatformWindow* a = child(w, PLATFORM_BUTTON, "a", {0, 0, 10, 10});
  child(w, PLATFORM_CANVAS, "plain", {10, 0, 20, 10});  // not focusable: skipped
  PlatformWindow* b = child(w, PLATFORM_CANVAS, "b", {20, 0, 30, 10}, true);
  ws->move_focus(w, false);
  EXPECT_EQ(headless_focused(), a);
  ws->move_focus(w, false);
  EXPECT_EQ(headless_focused(), b);
  ws->move_focus(w, false);
  EXPECT_EQ(headless_focused(), a);
  ws->move_focus(w, true);
  EXPECT_EQ(headless_focused(), b);
  std::vector<std::string> expected = {"focus+ a", "focus- a", "focus+ b", "focus- b",
                                       "focus+ a", "focus- a", "focus+ b"};
  EXPECT_EQ(reports, expected);
  ws->destroy_window(w);
  EXPECT_EQ(headless_focused(), nullptr);
}

TEST_F(HeadlessTest, DamageIsUnitedAndPaintedOnceShownAndPresentedPixelsCanBeReadBack) {
  PlatformWindow* w = top("w");
  PlatformWindow* c = child(w, PLATFORM_CANVAS, "c", {0, 0, 50, 40});
  headless_run_pending();
  EXPECT_TRUE(reports.empty());  // nothing is painted before the window is shown
  ws->show(w, SHOW_NORMAL);
  headless_run_pending();
  EXPECT_EQ(reports, (std::vector<std::string>{"activated w on", "paint c 0,0,50,40"}));
  reports.clear();
  PlatformRect a{5, 5, 10, 10}, b{20, 2, 60, 8};
  ws->invalidate(c, &a);
  ws->invalidate(c, &b);  // clipped to the client area
  headless_run_pending();
  EXPECT_EQ(reports, std::vector<std::string>{"paint c 5,2,50,10"});
  uint32_t pixels[4] = {1, 2, 3, 4};
  ws->present(c, 48, 39, 2, 2, pixels, 2);  // the part outside the surface is cut
  int32_t width, height;
  const uint32_t* surface = headless_surface(c, &width, &height);
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(width, 50);
  EXPECT_EQ(height, 40);
  EXPECT_EQ(surface[39 * 50 + 48], 1u);
  EXPECT_EQ(surface[39 * 50 + 49], 2u);
  EXPECT_EQ(surface[0], 0u);
  ws->destroy_window(w);
}

TEST_F(HeadlessTest, DestroyReportsTheWindowBeforeItsChildrenAndFreesThem) {
  PlatformWindow* w = top("w");
  int32_t first = headless_window_number(w);
  PlatformWindow* c = child(w, PLATFORM_CANVAS, "c", {0, 0, 5, 5});
  child(c, PLATFORM_BUTTON, "b", {0, 0, 5, 5});
  int32_t open = headless_open_windows();
  ws->destroy_window(w);
  EXPECT_EQ(reports, (std::vector<std::string>{"destroyed w", "destroyed c", "destroyed b"}));
  EXPECT_EQ(headless_open_windows(), open - 3);
  EXPECT_EQ(headless_window(first), nullptr);
  EXPECT_EQ(headless_window(first + 2), nullptr);
}

TEST_F(HeadlessTest, ResizingReportsOnlyRealChangesAndKeepsTheMinimumSize) {
  PlatformWindow* w = top("w");
  ws->set_minimum_size(w, 150, 50);
  headless_resize(w, 100, 60);
  PlatformRect client = ws->get_client_rect(w);
  EXPECT_EQ(client.right - client.left, 150);
  EXPECT_EQ(client.bottom - client.top, 60);
  PlatformWindow* c = child(w, PLATFORM_CANVAS, "c", {0, 0, 5, 5});
  ws->set_rect(c, {1, 1, 6, 6});  // moved only
  ws->set_rect(c, {1, 1, 9, 6});
  EXPECT_EQ(reports, (std::vector<std::string>{"resized w", "resized c"}));
  ws->destroy_window(w);
}

struct Counter {
  Lock* lock;
  std::vector<int> seen;
};

TEST_F(HeadlessTest, CallsPostedFromOtherThreadsRunInOrderOnTheLoop) {
  static Counter counter;
  counter.seen.clear();
  auto producer = [](void*) {
    for (intptr_t i = 0; i < 100; i++)
      ASSERT_TRUE(
          ws->post_call([](void* d) { counter.seen.push_back(static_cast<int>(reinterpret_cast<intptr_t>(d))); },
                        reinterpret_cast<void*>(i)));
    ws->post_call([](void*) { ws->quit_loop(7); }, nullptr);
  };
  ASSERT_TRUE(start_thread(producer, nullptr));
  EXPECT_EQ(ws->run_loop(), 7);
  ASSERT_EQ(counter.seen.size(), 100u);
  for (int i = 0; i < 100; i++) EXPECT_EQ(counter.seen[static_cast<size_t>(i)], i);
}

TEST_F(HeadlessTest, OneShotTimersFireOnceAndCancelledOnesNever) {
  static int fired;
  fired = 0;
  int32_t cancelled = ws->start_timer(
      1, [](void*) { fired += 100; }, nullptr);
  ASSERT_NE(ws->start_timer(
                5, [](void*) { fired++; }, nullptr),
            0);
  ASSERT_NE(ws->start_timer(
                30, [](void*) { ws->quit_loop(0); }, nullptr),
            0);
  ws->cancel_timer(cancelled);
  EXPECT_EQ(ws->run_loop(), 0);
  EXPECT_EQ(fired, 1);
}

TEST_F(HeadlessTest, ScrollPositionsAreClampedLikeABar) {
  PlatformWindow* w = top("w");
  PlatformWindow* c = child(w, PLATFORM_CANVAS, "c", {0, 0, 50, 50});
  struct Case {
    int32_t position, maximum, page, expected;
  } cases[] = {{10, 100, 20, 10}, {95, 100, 20, 81}, {-5, 100, 20, 0}, {5, 0, 0, 0}, {200, 100, 0, 100}};
  for (const Case& k : cases) {
    ws->set_scroll_state(c, SCROLL_VERTICAL, k.position, k.maximum, k.page, false);
    EXPECT_EQ(ws->get_scroll_position(c, SCROLL_VERTICAL), k.expected) << k.position << " " << k.maximum;
  }
  ws->set_scroll_position(c, SCROLL_VERTICAL, 1000);
  EXPECT_EQ(ws->get_scroll_position(c, SCROLL_VERTICAL), 100);
  ws->destroy_window(w);
}

TEST_F(HeadlessTest, MessageBoxesAnswerAsScriptedAndTheClipboardKeepsText) {
  EXPECT_EQ(ws->message_box(nullptr, MESSAGE_OK_CANCEL, MESSAGE_QUESTION, "t", "x"), ANSWER_OK);
  EXPECT_EQ(ws->message_box(nullptr, MESSAGE_YES_NO, MESSAGE_QUESTION, "t", "x"), ANSWER_YES);
  ASSERT_TRUE(headless_queue_answer(ANSWER_CANCEL));
  ASSERT_TRUE(headless_queue_answer(ANSWER_NO));
  EXPECT_EQ(ws->message_box(nullptr, MESSAGE_OK_CANCEL, MESSAGE_QUESTION, "t", "x"), ANSWER_CANCEL);
  EXPECT_EQ(ws->message_box(nullptr, MESSAGE_YES_NO, MESSAGE_QUESTION, "t", "x"), ANSWER_NO);
  ASSERT_TRUE(ws->set_clipboard_text("h\xC3\xA9"));
  char* text = ws->get_clipboard_text();
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "h\xC3\xA9");
  free(text);
}

// Every key code the library produces has exactly one name, and the four unused codes have none.
TEST(KeyNames, NameEveryProducedKeyCodeOnce) {
  for (int32_t code = 1; code < KEY_CODE_COUNT; code++) {
    int32_t names = 0;
    for (int32_t i = 0; i < KEY_NAME_COUNT; i++) names += KEY_NAMES[i].code == code;
    bool unused = code == 69 || code == 74 || code == 77 || code == 93;
    EXPECT_EQ(names, unused ? 0 : 1) << code;
  }
  for (int32_t i = 0; i < KEY_NAME_COUNT; i++) EXPECT_EQ(key_code_of(KEY_NAMES[i].name), KEY_NAMES[i].code);
  EXPECT_EQ(key_code_of("tab"), KEY_TAB);
  EXPECT_EQ(key_code_of("PageDown"), KEY_PAGE_DOWN);
  EXPECT_EQ(key_code_of("Numpad9"), KEY_NUMPAD_9);
  EXPECT_EQ(key_code_of("Q"), KEY_Q);
  EXPECT_EQ(key_code_of("nosuchkey"), 0);
}

TEST(EventScripts, FaultsNameTheirLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"wait\n", "1: wait takes milliseconds"},
      {"# comment\n\nmove 1 x 2\n", "3: expected a window number and x y"},
      {"press 1 2 3 up\n", "1: expected left, middle or right"},
      {"press 1 2 3 left meta\n", "1: unknown modifier"},
      {"key down Nope\n", "1: unknown key name"},
      {"key sideways Tab\n", "1: expected key down NAME or key up NAME"},
      {"scroll 1 diagonal start\n", "1: expected a window number, horizontal or vertical, and a request"},
      {"scroll 1 vertical track\n", "1: track takes a position"},
      {"answer maybe\n", "1: expected ok, cancel, yes or no"},
      {"resize 0 10 10\n", "1: expected a window number, width and height"},
      {"jump 1\n", "1: unknown step"},
  };
  for (const Case& k : cases) {
    char* error = nullptr;
    EXPECT_EQ(parse_event_script(k.text, &error), nullptr) << k.text;
    ASSERT_NE(error, nullptr) << k.text;
    EXPECT_STREQ(error, k.error);
    free(error);
  }
}

TEST_F(HeadlessTest, EventScriptsReplayInOrderAndEndTheLoop) {
  PlatformWindow* w = top("w");
  PlatformWindow* b = child(w, PLATFORM_BUTTON, "b", {0, 0, 10, 10});
  int32_t n = headless_window_number(w), nb = headless_window_number(b);
  std::string text = "# a session\nactivate " + std::to_string(n) + "\nfocus " + std::to_string(nb) +
                     "\nkey down Tab shift\ntype a\xC3\xA9\nchar 0xD800\nwait 5\nclick " + std::to_string(nb) +
                     "\nwheel " + std::to_string(n) + " -120 horizontal\nscroll " + std::to_string(n) +
                     " vertical track 30\nclose " + std::to_string(n) + "\nclick 9999\n";
  char* error = nullptr;
  EventScript* script = parse_event_script(text.c_str(), &error);
  ASSERT_NE(script, nullptr) << error;
  EXPECT_EQ(event_script_length(script), 11);
  replay_event_script(script, nullptr, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ws->run_loop(), 0);
  std::string errors = testing::internal::GetCapturedStderr();
  std::vector<std::string> expected = {"activated w on",  "focus+ b",      "key b down 31 2", "typed b 97",
                                       "typed b 233",     "typed b 55296", "clicked b",       "wheel w -120 h",
                                       "scroll w 1 4 30", "close w"};
  EXPECT_EQ(reports, expected);
  EXPECT_EQ(errors, "events:12: no such window\n");
  free_event_script(script);
  ws->destroy_window(w);
}

}  // namespace
}  // namespace zel

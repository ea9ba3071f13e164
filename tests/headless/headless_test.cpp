// The headless window system: pointer routing and capture, focus order, damage and paint reports,
// surfaces, destruction order, posted calls from other threads, one-shot timers, scroll bar clamping,
// menus and menu commands, the key name table and event scripts.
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

// The HeadlessTest cases call the library through this function table and play the user through
// the headless_ functions. What the library reports back reaches the handlers in RECORDER, which
// turn it into lines of text in reports. Tests compare these lines with a complete list, so a
// missing, extra or misplaced report fails.
const WindowSystem* ws = headless_window_system();
// Lives at namespace scope because the handlers capture nothing. Tests in one process share it, so
// SetUp empties it.
std::vector<std::string> reports;

// The user value of a window is the C string it was created with. Null arrives when a popup is
// shown over no window, which gives lines such as "menu none q 0".
std::string name_of(void* user) { return user ? static_cast<const char*>(user) : "none"; }
void add(const std::string& text) { reports.push_back(text); }

// Menus named by the test, for the reports of menu commands.
std::vector<std::pair<PlatformMenu*, std::string>> menu_names;
// Takes the first entry with this handle, or "?" for a menu that was never named. SetUp empties
// the list, so a handle value from an earlier test cannot lend its name to a new menu.
std::string menu_name(PlatformMenu* menu) {
  for (const auto& [handle, name] : menu_names)
    if (handle == menu) return name;
  return "?";
}
// Both hooks are plain function pointers, so a test that needs its own data inside one keeps that
// data in static variables. Null means no reaction.
void (*after_menu_command)();  // a test's reaction to a command, run after it is recorded
void (*after_destroyed)();     // and to a destroyed report

// Checks with EXPECT because a fatal gtest assertion can only be used in a function returning
// void.
PlatformMenu* named_menu(const char* name, bool bar = false) {
  PlatformMenu* m = ws->create_menu(bar);
  EXPECT_NE(m, nullptr);
  menu_names.emplace_back(m, name);
  return m;
}

// The menu bar of several tests: File (Open, a separator, Recent (one, two), Quit) and Edit (Copy).
struct TestBar {
  // Once the bar is set on a window, destroying that window frees all four menus. Otherwise the
  // test has to destroy the bar itself.
  PlatformMenu *bar, *file, *recent, *edit;
};
TestBar build_test_bar() {
  TestBar m{named_menu("bar", true), named_menu("file"), named_menu("recent"), named_menu("edit")};
  // Position -1 appends, so this order fixes the positions the tests use: in File, Open is 0, the
  // separator 1, Recent 2 and Quit 3. A separator takes up a position like an item. In the bar,
  // File is 0 and Edit is 1.
  EXPECT_TRUE(ws->insert_menu_item(m.file, -1, "Open", nullptr));
  EXPECT_TRUE(ws->insert_menu_separator(m.file, -1));
  EXPECT_TRUE(ws->insert_menu_item(m.recent, -1, "one", nullptr));
  EXPECT_TRUE(ws->insert_menu_item(m.recent, -1, "two", nullptr));
  EXPECT_TRUE(ws->insert_menu_item(m.file, -1, "Recent", m.recent));
  EXPECT_TRUE(ws->insert_menu_item(m.file, -1, "Quit", nullptr));
  EXPECT_TRUE(ws->insert_menu_item(m.edit, -1, "Copy", nullptr));
  EXPECT_TRUE(ws->insert_menu_item(m.bar, -1, "File", m.file));
  EXPECT_TRUE(ws->insert_menu_item(m.bar, -1, "Edit", m.edit));
  return m;
}

// Each handler writes one line: a word for the event, the name of the window, then the arguments
// in the order they came. The expected lists depend on this exact format, so changing a separator
// here breaks them.
const WindowHandlers RECORDER = {
    .destroyed =
        [](void* u) {
          // The line is recorded before the hook runs, so anything the hook causes to be reported
          // comes after it.
          add("destroyed " + name_of(u));
          if (after_destroyed) after_destroyed();
        },
    .close_requested = [](void* u) { add("close " + name_of(u)); },
    .resized = [](void* u, bool maximized) { add("resized " + name_of(u) + (maximized ? " max" : "")); },
    .activated = [](void* u, bool on) { add("activated " + name_of(u) + (on ? " on" : " off")); },
    .focus = [](void* u, bool gained) { add((gained ? "focus+ " : "focus- ") + name_of(u)); },
    .key =
        [](void* u, bool down, int32_t code, int32_t mods) {
          // Example: Tab pressed with shift on the button b gives "key b down 31 2".
          add("key " + name_of(u) + (down ? " down " : " up ") + std::to_string(code) + " " + std::to_string(mods));
        },
    .typed = [](void* u, uint32_t c, int32_t) { add("typed " + name_of(u) + " " + std::to_string(c)); },
    .mouse =
        [](void* u, int32_t action, int32_t x, int32_t y, int32_t button, int32_t mods) {
          // The fields are action, x,y, button and modifiers, with the point relative to the
          // receiving window. "mouse inner 1 5,5 0 16" is a left press at 5,5 inside inner; an
          // action of 0 is a move and 2 a release, and button -1 means none.
          add("mouse " + name_of(u) + " " + std::to_string(action) + " " + std::to_string(x) + "," + std::to_string(y) +
              " " + std::to_string(button) + " " + std::to_string(mods));
        },
    .mouse_left = [](void* u) { add("left " + name_of(u)); },
    .wheel = [](void* u, int32_t delta, bool horizontal,
                int32_t) { add("wheel " + name_of(u) + " " + std::to_string(delta) + (horizontal ? " h" : "")); },
    .paint =
        [](void* u, PlatformRect r) {
          // The four numbers are edges, not a size: "5,2,50,10" covers x from 5 to 50 and y from 2
          // to 10.
          add("paint " + name_of(u) + " " + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
              std::to_string(r.right) + "," + std::to_string(r.bottom));
        },
    .scroll =
        [](void* u, int32_t bar, int32_t request, int32_t track) {
          // Bar, request and track position. A vertical track to 30 on w is written as "scroll w 1
          // 4 30".
          add("scroll " + name_of(u) + " " + std::to_string(bar) + " " + std::to_string(request) + " " +
              std::to_string(track));
        },
    .clicked = [](void* u) { add("clicked " + name_of(u)); },
    .menu_command =
        [](void* u, PlatformMenu* menu, int32_t position) {
          // The menu is the one that directly holds the chosen item, and the position counts
          // within that menu, not along the path from the bar.
          add("menu " + name_of(u) + " " + menu_name(menu) + " " + std::to_string(position));
          // Runs inside the handler, so a test can call back into the window system while the
          // command is still being reported.
          if (after_menu_command) after_menu_command();
        },
    .idle = nullptr,
};

// There is one window system for the process and no TearDown, so a test destroys the windows and
// menus it creates. Checks on the number of open ones compare with a count taken in the same test.
struct HeadlessTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(ws->start(&RECORDER));
    // Windows destroyed at the end of the previous test have left their "destroyed" lines here.
    reports.clear();
    menu_names.clear();
    after_menu_command = nullptr;
    after_destroyed = nullptr;
  }
  // The name becomes both the title and the user pointer. The pointer is kept for the reports, so
  // the string must outlive the window; string literals do. Whether a window can take a menu bar
  // is decided here, at creation.
  PlatformWindow* top(const char* name, int32_t width = 200, int32_t height = 100, bool menu_bar = false) {
    WindowRequest request{};
    request.kind = PLATFORM_TOP_LEVEL;
    // The user field is not const, but the handlers only read the name.
    request.user = const_cast<char*>(name);
    request.title = name;
    request.client_width = width;
    request.client_height = height;
    request.menu_bar = menu_bar;
    return ws->create_window(&request);
  }
  PlatformMenu* menu(const char* name, bool bar = false) { return named_menu(name, bar); }
  // The rectangle is in the parent's client coordinates. A button takes the focus even without the
  // focusable flag, while a canvas needs it, as the tab order test shows.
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

// Outer starts at 10,10 in w and inner at 20,20 in outer, so inner starts at 30,30 in w. The
// pointer at 35,35 in w is therefore reported as 5,5 in inner. Leaving a window is reported before
// the first event of the next one.
TEST_F(HeadlessTest, PointerGoesToTheDeepestChildAndTheCaptureAndReportsLeaving) {
  PlatformWindow* w = top("w");
  PlatformWindow* outer = child(w, PLATFORM_CANVAS, "outer", {10, 10, 110, 90});
  child(outer, PLATFORM_CANVAS, "inner", {20, 20, 40, 40});
  headless_pointer(w, POINTER_MOVE, 5, 5, MOUSE_NO_BUTTON, 0);
  headless_pointer(w, POINTER_MOVE, 15, 15, MOUSE_NO_BUTTON, MODIFIER_SHIFT);
  headless_pointer(w, POINTER_MOVE, 35, 35, MOUSE_NO_BUTTON, 0);
  headless_pointer(w, POINTER_PRESS, 35, 35, MOUSE_LEFT, 0);
  // Windows are numbered in the order of creation, so w + 2 is inner, whose handle was not kept.
  ws->capture_pointer(headless_window(headless_window_number(w) + 2));
  headless_pointer(w, POINTER_MOVE, 0, 0, MOUSE_NO_BUTTON, 0);  // outside, but captured
  ws->release_pointer();
  headless_pointer(w, POINTER_RELEASE, 0, 0, MOUSE_LEFT, 0);
  // The held left button adds 16 to the modifiers of the press and of the captured move, but is
  // gone again in the release. The captured move to 0,0 arrives as -30,-30, and inner is left only
  // once the capture has ended.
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
  // With nothing focused yet, moving forward takes the first focusable window.
  ws->move_focus(w, false);
  EXPECT_EQ(headless_focused(), a);
  ws->move_focus(w, false);
  EXPECT_EQ(headless_focused(), b);
  ws->move_focus(w, false);
  EXPECT_EQ(headless_focused(), a);
  // The second argument asks for the backward direction. From a, the first in the order, this
  // wraps round to the last one, b.
  ws->move_focus(w, true);
  EXPECT_EQ(headless_focused(), b);
  // The old window loses the focus before the new one gains it. The list is compared before w is
  // destroyed, because destroying adds reports.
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
  // The bounding box of the two is 5,2,60,10, and the canvas is 50 wide, so one paint of 5,2,50,10
  // is due. It also covers the gap between them, from x 10 to 20.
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
  // The paint handler only records, so pixels that were never presented keep their zero.
  EXPECT_EQ(surface[0], 0u);
  ws->destroy_window(w);
}

TEST_F(HeadlessTest, DestroyReportsTheWindowBeforeItsChildrenAndFreesThem) {
  PlatformWindow* w = top("w");
  // Taken while w is alive, since the handle is of no use afterwards. The three windows get
  // consecutive numbers, so first + 2 is b.
  int32_t first = headless_window_number(w);
  PlatformWindow* c = child(w, PLATFORM_CANVAS, "c", {0, 0, 5, 5});
  child(c, PLATFORM_BUTTON, "b", {0, 0, 5, 5});
  // Counted after all three windows exist, so exactly three fewer must remain, whatever else the
  // process has open.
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
  // The width of 100 is below the minimum and becomes 150; the height of 60 is above its minimum
  // of 50 and is kept.
  headless_resize(w, 100, 60);
  PlatformRect client = ws->get_client_rect(w);
  EXPECT_EQ(client.right - client.left, 150);
  EXPECT_EQ(client.bottom - client.top, 60);
  PlatformWindow* c = child(w, PLATFORM_CANVAS, "c", {0, 0, 5, 5});
  // Still 5 by 5, so no report is due. The next call makes it 8 by 5 and gives the single "resized
  // c".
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
  // Static, so that the lambdas can reach it without capturing. It is cleared before the thread
  // starts, filled only by calls that run on the loop and read after the loop has ended, so the
  // two threads never touch it at the same time.
  static Counter counter;
  counter.seen.clear();
  auto producer = [](void*) {
    // The number travels inside the pointer value itself, so there is nothing to allocate or free.
    for (intptr_t i = 0; i < 100; i++)
      ASSERT_TRUE(
          ws->post_call([](void* d) { counter.seen.push_back(static_cast<int>(reinterpret_cast<intptr_t>(d))); },
                        reinterpret_cast<void*>(i)));
    // Posted last, so the loop ends only after the hundred calls if the order is kept. Its 7 comes
    // back as the result of run_loop. The thread may post before run_loop is entered, and those
    // calls have to wait in the queue.
    ws->post_call([](void*) { ws->quit_loop(7); }, nullptr);
  };
  ASSERT_TRUE(start_thread(producer, nullptr));
  EXPECT_EQ(ws->run_loop(), 7);
  ASSERT_EQ(counter.seen.size(), 100u);
  for (int i = 0; i < 100; i++) EXPECT_EQ(counter.seen[static_cast<size_t>(i)], i);
}

TEST_F(HeadlessTest, OneShotTimersFireOnceAndCancelledOnesNever) {
  static int fired;
  // Reset here because the variable is static. The timers add different amounts: a cancelled one
  // that fired would leave at least 100, and one that fired twice would leave 2.
  fired = 0;
  int32_t cancelled = ws->start_timer(
      1, [](void*) { fired += 100; }, nullptr);
  // A timer number of 0 means that the timer could not be started.
  ASSERT_NE(ws->start_timer(
                5, [](void*) { fired++; }, nullptr),
            0);
  // Due well after the other two, so both have had their chance to fire before the loop ends.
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
    // With a page, the largest position is maximum - page + 1, as the last page must still fit: 95
    // of 100 with a page of 20 becomes 100 - 20 + 1 = 81. Without a page the maximum itself can be
    // reached, so 200 becomes 100. Negative positions become 0.
    int32_t position, maximum, page, expected;
  } cases[] = {{10, 100, 20, 10}, {95, 100, 20, 81}, {-5, 100, 20, 0}, {5, 0, 0, 0}, {200, 100, 0, 100}};
  for (const Case& k : cases) {
    ws->set_scroll_state(c, SCROLL_VERTICAL, k.position, k.maximum, k.page, false);
    EXPECT_EQ(ws->get_scroll_position(c, SCROLL_VERTICAL), k.expected) << k.position << " " << k.maximum;
  }
  // The limits are those of the last case, a maximum of 100 with no page, so 1000 is cut to 100.
  ws->set_scroll_position(c, SCROLL_VERTICAL, 1000);
  EXPECT_EQ(ws->get_scroll_position(c, SCROLL_VERTICAL), 100);
  ws->destroy_window(w);
}

TEST_F(HeadlessTest, MessageBoxesAnswerAsScriptedAndTheClipboardKeepsText) {
  // With no answer queued, a box returns its agreeing answer, OK or Yes. Queued answers are used
  // up first, in the order they were queued, one for each box.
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
  // The clipboard text is handed over as an allocated copy that the caller frees.
  free(text);
}

// A menu's items as text: "-" for a separator, a submenu header followed by ">".
std::string items_of(PlatformMenu* m) {
  std::string text;
  HeadlessMenuItem item;
  // Ends at the first position without an item. A null text marks a separator, while an item with
  // an empty text adds nothing after its comma, which is why a list can end in ",".
  for (int32_t i = 0; headless_menu_item(m, i, &item); i++) {
    if (i) text += ",";
    text += item.text ? std::string(item.text) + (item.submenu ? ">" : "") : "-";
  }
  return text;
}

TEST_F(HeadlessTest, MenuItemsGoBeforeTheirPositionOrLastAndKeepTheirOwnText) {
  PlatformMenu* m = menu("m");
  char text[] = "b";
  // The list grows from "b" to "a,b" and "a,-,b", then to "a,-,b,c" and finally gets the empty
  // item at position 4. Only -1 means append; other negative positions are refused and change
  // nothing.
  ASSERT_TRUE(ws->insert_menu_item(m, -1, text, nullptr));
  text[0] = 'x';  // the menu keeps its own copy
  ASSERT_TRUE(ws->insert_menu_item(m, 0, "a", nullptr));
  ASSERT_TRUE(ws->insert_menu_separator(m, 1));
  ASSERT_TRUE(ws->insert_menu_item(m, 99, "c", nullptr));  // past the end: appended
  ASSERT_TRUE(ws->insert_menu_item(m, 4, "", nullptr));    // at the end
  EXPECT_FALSE(ws->insert_menu_item(m, -2, "no", nullptr));
  EXPECT_FALSE(ws->insert_menu_separator(m, -5));
  EXPECT_EQ(items_of(m), "a,-,b,c,");
  EXPECT_EQ(headless_menu_length(m), 5);
  ws->destroy_menu(m);
  // A length of -1 tells a destroyed menu from an empty one, whose length is 0.
  EXPECT_EQ(headless_menu_length(m), -1);
}

TEST_F(HeadlessTest, ASubmenuIsAPopupThatNobodyHoldsYetAndNeverItsOwnHolder) {
  PlatformMenu* bar = menu("bar", true);
  PlatformMenu* top = menu("top");
  PlatformMenu* inner = menu("inner");
  PlatformMenu* other_bar = menu("other bar", true);
  PlatformMenu* gone = menu("gone");
  // Destroyed at once, so that the cases below have a stale handle to try as a submenu and as a
  // target.
  ws->destroy_menu(gone);
  ASSERT_TRUE(ws->insert_menu_item(top, -1, "Inner", inner));
  ASSERT_TRUE(ws->insert_menu_item(bar, -1, "Top", top));
  struct Case {
    PlatformMenu* into;
    PlatformMenu* submenu;
    const char* why;
  } refused[] = {
      {bar, inner, "already held by top"},    {top, top, "itself"},
      {inner, top, "a loop through inner"},   {inner, bar, "a menu bar"},
      {bar, other_bar, "a menu bar"},         {top, gone, "a destroyed menu"},
      {gone, inner, "into a destroyed menu"},
  };
  // Position 0 is valid in each living menu, so the position cannot be the cause of a refusal. The
  // item lists checked afterwards show that no refused call left an item behind.
  for (const Case& k : refused) EXPECT_FALSE(ws->insert_menu_item(k.into, 0, "x", k.submenu)) << k.why;
  EXPECT_EQ(items_of(bar), "Top>");
  EXPECT_EQ(items_of(top), "Inner>");
  EXPECT_EQ(items_of(inner), "");
  int32_t open = headless_open_menus();
  ws->destroy_menu(inner);  // held: goes with its holder only
  EXPECT_EQ(headless_open_menus(), open);
  ws->destroy_menu(bar);
  // Bar, top and inner go together, because each holder takes its submenus with it. The other bar
  // is held by nobody and is destroyed on its own.
  EXPECT_EQ(headless_open_menus(), open - 3);
  EXPECT_EQ(headless_menu_length(inner), -1);
  ws->destroy_menu(other_bar);
}

TEST_F(HeadlessTest, MenuCommandsReportTheMenuHoldingTheItemAndItsPosition) {
  PlatformWindow* w = top("w", 200, 100, true);
  PlatformWindow* c = child(w, PLATFORM_CANVAS, "c", {0, 0, 50, 50});
  PlatformWindow* plain = top("plain");
  TestBar m = build_test_bar();
  ws->set_menu_bar(w, m.bar);
  ASSERT_EQ(headless_menu_bar(w), m.bar);
  struct Case {
    PlatformWindow* window;
    // A step goes by its text if it has one, and its number is then ignored: {"two", 0} finds the
    // item at position 1. With a null text the number is the position. The steps before the last
    // must lead through submenus.
    std::vector<MenuPathStep> path;
    MenuChoice choice;
    const char* report;
  } cases[] = {
      {w, {{"File", 0}, {"Open", 0}}, MENU_CHOSEN, "menu w file 0"},
      {w, {{"File", 0}, {nullptr, 3}}, MENU_CHOSEN, "menu w file 3"},
      {w, {{"File", 0}, {"Recent", 0}, {"two", 0}}, MENU_CHOSEN, "menu w recent 1"},
      {c, {{nullptr, 1}, {"Copy", 0}}, MENU_CHOSEN, "menu w edit 0"},  // a child: its window's bar
      {w, {{"File", 0}}, MENU_IS_SUBMENU, nullptr},
      {w, {{"File", 0}, {nullptr, 1}}, MENU_IS_SEPARATOR, nullptr},
      {w, {{"File", 0}, {"Nope", 0}}, MENU_NO_ITEM, nullptr},
      {w, {{"File", 0}, {"Open", 0}, {"more", 0}}, MENU_NO_ITEM, nullptr},
      {w, {{"File", 0}, {nullptr, 1}, {"x", 0}}, MENU_NO_ITEM, nullptr},
      {w, {{nullptr, 2}}, MENU_NO_ITEM, nullptr},
      {w, {{nullptr, -1}}, MENU_NO_ITEM, nullptr},
      {w, {{"file", 0}}, MENU_NO_ITEM, nullptr},  // texts compare exactly
      {w, {}, MENU_NO_ITEM, nullptr},
      {plain, {{"File", 0}}, MENU_NO_MENU, nullptr},
  };
  for (const Case& k : cases) {
    reports.clear();
    EXPECT_EQ(headless_menu_command(k.window, k.path.data(), static_cast<int32_t>(k.path.size())), k.choice)
        << (k.path.empty() || !k.path[0].text ? "" : k.path[0].text) << " " << k.path.size();
    // A case without a report demands that nothing at all was reported, so a refused choice must
    // not reach the handler.
    EXPECT_EQ(reports, k.report ? std::vector<std::string>{k.report} : std::vector<std::string>{});
  }
  ws->destroy_window(w);
  ws->destroy_window(plain);
}

TEST_F(HeadlessTest, AMenuBarBelongsToOneTopLevelWindowMadeWithTheSlot) {
  PlatformWindow* w = top("w", 200, 100, true);
  PlatformWindow* v = top("v", 200, 100, true);
  PlatformWindow* plain = top("plain");
  PlatformWindow* c = child(w, PLATFORM_CANVAS, "c", {0, 0, 50, 50});
  PlatformMenu* a = menu("a", true);
  PlatformMenu* b = menu("b", true);
  PlatformMenu* popup = menu("popup");
  // Unsuitable calls are ignored without an error, so reading the menu bar back is the way to see
  // the refusal.
  ws->set_menu_bar(plain, a);  // no menu bar slot
  ws->set_menu_bar(c, a);      // not a top-level window
  ws->set_menu_bar(w, popup);  // not a menu bar
  EXPECT_EQ(headless_menu_bar(plain), nullptr);
  EXPECT_EQ(headless_menu_bar(c), nullptr);
  EXPECT_EQ(headless_menu_bar(w), nullptr);
  ws->set_menu_bar(w, a);
  ws->set_menu_bar(v, a);  // held by w
  EXPECT_EQ(headless_menu_bar(v), nullptr);
  ASSERT_FALSE(ws->insert_menu_item(b, -1, "A", a));
  int32_t open = headless_open_menus();
  ws->destroy_menu(a);  // held by w: stays
  EXPECT_EQ(headless_open_menus(), open);
  // Replacing a bar releases the old one but does not destroy it. The destroy_menu that had no
  // effect on a while w held it now works.
  ws->set_menu_bar(w, b);  // a is held by nobody again
  EXPECT_EQ(headless_menu_bar(w), b);
  ws->destroy_menu(a);
  EXPECT_EQ(headless_open_menus(), open - 1);
  // Null takes the bar off the window. Without this, b would still be held and destroy_menu would
  // leave it alone.
  ws->set_menu_bar(w, nullptr);
  EXPECT_EQ(headless_menu_bar(w), nullptr);
  ws->destroy_menu(b);
  ws->destroy_menu(popup);
  EXPECT_EQ(headless_open_menus(), open - 3);
  ws->destroy_window(w);
  ws->destroy_window(v);
  ws->destroy_window(plain);
}

TEST_F(HeadlessTest, APopupStaysOpenUntilAChoiceOrADismissalAndOnlyOneIsOpen) {
  PlatformWindow* w = top("w", 200, 100, true);
  PlatformWindow* c = child(w, PLATFORM_CANVAS, "c", {0, 0, 50, 50});
  PlatformMenu* p = menu("p");
  PlatformMenu* q = menu("q");
  PlatformMenu* bar = menu("bar", true);
  ASSERT_TRUE(ws->insert_menu_item(p, -1, "Cut", nullptr));
  ASSERT_TRUE(ws->insert_menu_separator(p, -1));
  ASSERT_TRUE(ws->insert_menu_item(q, -1, "Paste", nullptr));
  ASSERT_TRUE(ws->insert_menu_item(bar, -1, "Go", nullptr));
  ws->set_menu_bar(w, bar);
  MenuPathStep cut{"Cut", 0}, separator{nullptr, 1}, paste{"Paste", 0}, go{"Go", 0};
  // A null window addresses the open popup instead of a menu bar; none is open yet.
  EXPECT_EQ(headless_menu_command(nullptr, &cut, 1), MENU_NO_MENU);
  ws->show_popup_menu(bar, c, 1, 1);  // a menu bar is no popup
  EXPECT_EQ(headless_popup().menu, nullptr);
  ws->show_popup_menu(p, c, 7, 9);
  HeadlessPopup open = headless_popup();
  EXPECT_EQ(open.menu, p);
  EXPECT_EQ(open.window, c);
  EXPECT_EQ(open.x, 7);
  EXPECT_EQ(open.y, 9);
  EXPECT_EQ(headless_menu_command(nullptr, &separator, 1), MENU_IS_SEPARATOR);  // stays open
  EXPECT_EQ(headless_menu_command(nullptr, &cut, 1), MENU_CHOSEN);
  EXPECT_EQ(headless_popup().menu, nullptr);
  EXPECT_EQ(headless_menu_command(nullptr, &cut, 1), MENU_NO_MENU);
  ws->show_popup_menu(p, c, 0, 0);
  ws->show_popup_menu(q, nullptr, 3, 4);  // replaces p; over no window
  // The path is looked up in q, which has no "Cut". A failed choice leaves the popup open, so
  // Paste can be chosen next.
  EXPECT_EQ(headless_menu_command(nullptr, &cut, 1), MENU_NO_ITEM);
  EXPECT_EQ(headless_menu_command(nullptr, &paste, 1), MENU_CHOSEN);
  ws->show_popup_menu(p, c, 0, 0);
  EXPECT_EQ(headless_menu_command(w, &go, 1), MENU_CHOSEN);  // a choice in the bar closes the popup
  EXPECT_EQ(headless_popup().menu, nullptr);
  ws->show_popup_menu(p, c, 0, 0);
  // The result tells whether a popup was open to dismiss, so the second call returns false.
  EXPECT_TRUE(headless_dismiss_popup());
  EXPECT_FALSE(headless_dismiss_popup());
  ws->show_popup_menu(q, c, 0, 0);
  ws->destroy_menu(q);  // the popup goes with its menu
  EXPECT_EQ(headless_popup().menu, nullptr);
  ws->show_popup_menu(q, c, 0, 0);  // a stale handle shows nothing
  EXPECT_EQ(headless_popup().menu, nullptr);
  // The popup closes before the report, so a command's callback may show the next one.
  static PlatformMenu* next;
  // Static because the hook cannot capture. The popup seen after the choice is at x 5 and not 0,
  // which proves that it is the one shown by the hook.
  next = p;
  after_menu_command = [] { ws->show_popup_menu(next, nullptr, 5, 6); };
  ws->show_popup_menu(p, c, 0, 0);
  EXPECT_EQ(headless_menu_command(nullptr, &cut, 1), MENU_CHOSEN);
  EXPECT_EQ(headless_popup().menu, p);
  EXPECT_EQ(headless_popup().x, 5);
  // Four choices give four lines; separators, misses and dismissals are not reported. The name is
  // that of the window the popup was shown over, and "none" stands for no window.
  std::vector<std::string> expected = {"menu c p 0", "menu none q 0", "menu w bar 0", "menu c p 0"};
  EXPECT_EQ(reports, expected);
  ws->destroy_window(w);  // a popup over no window stays
  EXPECT_EQ(headless_popup().menu, p);
  ws->destroy_menu(p);
  EXPECT_EQ(headless_popup().menu, nullptr);
}

TEST_F(HeadlessTest, DestroyingAWindowTakesItsMenusAndPopupsAndLeavesTheirHandlesHarmless) {
  PlatformWindow* w = top("w", 200, 100, true);
  PlatformWindow* c = child(w, PLATFORM_CANVAS, "c", {0, 0, 50, 50});
  // Taken before the bar and the loose popup are created, so that open + 1 later means that the
  // bar's four menus are gone and only loose is left.
  int32_t open = headless_open_menus();
  TestBar m = build_test_bar();
  PlatformMenu* loose = menu("loose");
  ws->set_menu_bar(w, m.bar);
  ws->show_popup_menu(loose, c, 1, 1);
  // While the window's end is reported, the popup over its child is closed already and its menu
  // bar takes no choices.
  static MenuChoice in_popup, in_bar;
  static PlatformWindow* dying;
  dying = w;
  // Runs for both destroyed reports, w and then c, so the results checked below are those of the
  // second call.
  after_destroyed = [] {
    MenuPathStep open_step{"Open", 0}, file_step{"File", 0};
    MenuPathStep path[] = {file_step, open_step};
    in_popup = headless_menu_command(nullptr, &open_step, 1);
    in_bar = headless_menu_command(dying, path, 2);
  };
  // Gives the popup an item that the hook's path would match. If the popup were still open, the
  // answer would be MENU_CHOSEN and not MENU_NO_MENU.
  ASSERT_TRUE(ws->insert_menu_item(loose, -1, "Open", nullptr));
  ws->destroy_window(w);
  // Other windows are destroyed further down, and the hook must not run for them.
  after_destroyed = nullptr;
  EXPECT_EQ(in_popup, MENU_NO_MENU);
  EXPECT_EQ(in_bar, MENU_NO_MENU);
  EXPECT_EQ(reports, (std::vector<std::string>{"destroyed w", "destroyed c"}));
  EXPECT_EQ(headless_popup().menu, nullptr);
  EXPECT_EQ(headless_open_menus(), open + 1);  // the loose popup stays
  // Each call on a stale handle has to be refused or do nothing, also when the handle is passed as
  // a submenu. The later check that loose still holds just "Open" covers the refused inserts.
  for (PlatformMenu* stale : {m.bar, m.file, m.recent}) {
    EXPECT_EQ(headless_menu_length(stale), -1);
    EXPECT_FALSE(ws->insert_menu_item(stale, -1, "x", nullptr));
    EXPECT_FALSE(ws->insert_menu_separator(stale, -1));
    EXPECT_FALSE(ws->insert_menu_item(loose, -1, "x", stale));
    ws->destroy_menu(stale);
    ws->show_popup_menu(stale, nullptr, 0, 0);
    EXPECT_EQ(headless_popup().menu, nullptr);
  }
  PlatformWindow* v = top("v", 200, 100, true);
  ws->set_menu_bar(v, m.bar);
  EXPECT_EQ(headless_menu_bar(v), nullptr);
  EXPECT_EQ(items_of(loose), "Open");
  ws->destroy_menu(loose);
  EXPECT_EQ(headless_open_menus(), open);
  ws->destroy_window(v);
}

TEST_F(HeadlessTest, DeeplyNestedSubmenusAreChosenAndFreedWithTheirWindow) {
  // Deep enough that a function calling itself once for each level would be likely to run out of
  // stack while choosing or freeing.
  constexpr int32_t depth = 200000;
  PlatformWindow* w = top("w", 200, 100, true);
  int32_t open = headless_open_menus();
  PlatformMenu* inner = ws->create_menu(false);
  ASSERT_TRUE(ws->insert_menu_item(inner, -1, "leaf", nullptr));
  menu_names.emplace_back(inner, "innermost");
  for (int32_t i = 1; i < depth; i++) {  // each new menu holds the last: no chain is walked
    // Built from the inside out; only the last and outermost menu is a menu bar. These menus are
    // not named, because the one report expected comes from the innermost.
    PlatformMenu* outer = ws->create_menu(i == depth - 1);
    ASSERT_TRUE(ws->insert_menu_item(outer, -1, "deeper", inner));
    inner = outer;
  }
  ws->set_menu_bar(w, inner);
  // One step for each menu, all at position 0: depth - 1 submenu headers and then the leaf.
  std::vector<MenuPathStep> path(depth, MenuPathStep{nullptr, 0});
  EXPECT_EQ(headless_menu_command(w, path.data(), depth), MENU_CHOSEN);
  EXPECT_EQ(reports, std::vector<std::string>{"menu w innermost 0"});
  EXPECT_EQ(headless_open_menus(), open + depth);
  ws->destroy_window(w);
  EXPECT_EQ(headless_open_menus(), open);
}

// Every key code the library produces has exactly one name, and the four unused codes have none.
TEST(KeyNames, NameEveryProducedKeyCodeOnce) {
  for (int32_t code = 1; code < KEY_CODE_COUNT; code++) {
    int32_t names = 0;
    // Adds one for each table entry with this code, so duplicates show up as well as gaps.
    for (int32_t i = 0; i < KEY_NAME_COUNT; i++) names += KEY_NAMES[i].code == code;
    bool unused = code == 69 || code == 74 || code == 77 || code == 93;
    EXPECT_EQ(names, unused ? 0 : 1) << code;
  }
  for (int32_t i = 0; i < KEY_NAME_COUNT; i++) EXPECT_EQ(key_code_of(KEY_NAMES[i].name), KEY_NAMES[i].code);
  // A name is found in lower case too, although others are written with capitals. An unknown name
  // gives 0; the codes checked above start at 1.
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
      {"type \n", "1: type takes text"},
      {"menu 1\n", "1: expected a window number and a menu path"},
      {"menu 0 File\n", "1: expected a window number and a menu path"},
      {"menu 1 File >\n", "1: empty item in the menu path"},
      {"popup\n", "1: expected a menu path"},
      {"wait 1\r\npopup File >  > Open\r\n", "2: empty item in the menu path"},
      {"dismiss now\n", "1: dismiss takes nothing"},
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
  // The text has twelve lines, but the comment is no step, which leaves eleven. The é of the type
  // step arrives as one character, 233. The char step sends 0xD800, 55296, a lone surrogate that
  // valid UTF-8 text cannot contain.
  std::string text = "# a session\nactivate " + std::to_string(n) + "\nfocus " + std::to_string(nb) +
                     "\nkey down Tab shift\ntype a\xC3\xA9\nchar 0xD800\nwait 5\nclick " + std::to_string(nb) +
                     "\nwheel " + std::to_string(n) + " -120 horizontal\nscroll " + std::to_string(n) +
                     " vertical track 30\nclose " + std::to_string(n) + "\nclick 9999\n";
  char* error = nullptr;
  EventScript* script = parse_event_script(text.c_str(), &error);
  ASSERT_NE(script, nullptr) << error;
  EXPECT_EQ(event_script_length(script), 11);
  replay_event_script(script, nullptr, nullptr);
  // The steps run on the loop and not during replay_event_script, so capturing from here on
  // catches their messages. The loop ends by itself with 0 after the last step.
  testing::internal::CaptureStderr();
  EXPECT_EQ(ws->run_loop(), 0);
  std::string errors = testing::internal::GetCapturedStderr();
  std::vector<std::string> expected = {"activated w on",  "focus+ b",      "key b down 31 2", "typed b 97",
                                       "typed b 233",     "typed b 55296", "clicked b",       "wheel w -120 h",
                                       "scroll w 1 4 30", "close w"};
  EXPECT_EQ(reports, expected);
  // The number is the line in the script, comment included, and not the number of the step.
  EXPECT_EQ(errors, "events:12: no such window\n");
  free_event_script(script);
  ws->destroy_window(w);
}

TEST_F(HeadlessTest, EventScriptsChooseMenuItemsByPathAndReportRefusals) {
  PlatformWindow* w = top("w", 200, 100, true);
  PlatformWindow* b = child(w, PLATFORM_BUTTON, "b", {0, 0, 10, 10});
  PlatformWindow* plain = top("plain");
  TestBar m = build_test_bar();
  PlatformMenu* p = menu("p");
  ASSERT_TRUE(ws->insert_menu_item(p, -1, "#1", nullptr));
  ASSERT_TRUE(ws->insert_menu_item(p, -1, "Cut > Paste", nullptr));  // named by its position only
  ws->set_menu_bar(w, m.bar);
  ws->show_popup_menu(p, b, 2, 3);
  std::string n = std::to_string(headless_window_number(w)), nb = std::to_string(headless_window_number(b));
  // All of these lines parse; whether a window or an item exists is found out only when the step
  // runs. A refused step writes its message and the replay goes on, so one script covers both
  // kinds. Blanks around ">" and at the end of the line do not count. "Edit Copy" without ">" is
  // the text of a single item, and a position too large for the number type is simply no such
  // item.
  std::string text =
      "popup #1\n"  // 1: a position, not the text "#1"
      "popup #0\n"  // 2: closed by the choice before
      "dismiss\n"   // 3
      "menu " +
      n + " File > Open\n" +                                                        // 4
      "menu " + n + "   File>#3  \t\n" +                                            // 5
      "menu " + n + " File > Recent > two\n" +                                      // 6
      "menu " + n + " File\n" +                                                     // 7
      "menu " + n + " File > #1\n" +                                                // 8
      "menu " + n + " File > #99999999999\n" +                                      // 9
      "menu " + n + " Edit Copy\n" +                                                // 10
      "menu " + nb + " Edit > Copy\n" +                                             // 11: a child names its window
      "menu " + std::to_string(headless_window_number(plain)) + " File > Open\n" +  // 12
      "menu 9999 File > Open\n";                                                    // 13
  char* error = nullptr;
  EventScript* script = parse_event_script(text.c_str(), &error);
  ASSERT_NE(script, nullptr) << error;
  replay_event_script(script, nullptr, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ws->run_loop(), 0);
  std::string errors = testing::internal::GetCapturedStderr();
  std::vector<std::string> expected = {"menu b p 1", "menu w file 0", "menu w file 3", "menu w recent 1",
                                       "menu w edit 0"};
  EXPECT_EQ(reports, expected);
  EXPECT_EQ(errors,
            "events:2: no popup menu is open\n"
            "events:3: no popup menu is open\n"
            "events:7: a submenu is not a command\n"
            "events:8: a separator is not a command\n"
            "events:9: no such menu item\n"
            "events:10: no such menu item\n"
            "events:12: the window has no menu bar\n"
            "events:13: no such window\n");
  free_event_script(script);
  // No window holds p, so it is destroyed here. The menus of the bar go with w.
  ws->destroy_menu(p);
  ws->destroy_window(w);
  ws->destroy_window(plain);
}

TEST_F(HeadlessTest, TypeStepsTypeTheWholeRestOfTheLine) {
  PlatformWindow* w = top("w");
  // Typed characters go to the active window when no child has the focus. The "activated" line
  // this causes is cleared before the replay.
  headless_activate(w);
  reports.clear();
  char* error = nullptr;
  // One blank separates the step's name from its text, so the second blank is typed as 32. The CR
  // of the line end is not typed.
  EventScript* script = parse_event_script("type  a b\r\n", &error);
  ASSERT_NE(script, nullptr) << error;
  replay_event_script(script, nullptr, nullptr);
  EXPECT_EQ(ws->run_loop(), 0);
  std::vector<std::string> expected = {"typed w 32", "typed w 97", "typed w 32", "typed w 98"};
  EXPECT_EQ(reports, expected);
  free_event_script(script);
  ws->destroy_window(w);
}

}  // namespace
}  // namespace zel

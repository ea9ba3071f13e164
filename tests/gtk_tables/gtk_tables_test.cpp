// The GTK backend's tables and arithmetic, without a display: the key table covers every key code
// the library produces, once per key, and maps key values, their shifted forms and hardware codes;
// device and logical pixels convert without blurring a rectangle; smooth wheel motion accumulates.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <set>

#include "platform/gtk/gtk_geometry.h"
#include "platform/gtk/gtk_keys.h"

namespace zel {
namespace {

TEST(GtkKeyTable, CoversEveryKeyCodeAndNoKeyTwice) {
  std::set<int32_t> codes;
  std::set<uint32_t> keyvals;
  std::set<uint16_t> hardware;
  for (int32_t i = 0; i < GTK_KEY_TABLE_SIZE; i++) {
    const GtkKeyRow& row = GTK_KEY_TABLE[i];
    codes.insert(row.key_code);
    EXPECT_TRUE(keyvals.insert(row.keyval).second) << "key value " << row.keyval << " twice";
    if (row.other_keyval) {
      EXPECT_TRUE(keyvals.insert(row.other_keyval).second) << "key value " << row.other_keyval;
    }
    EXPECT_TRUE(hardware.insert(row.hardware_code).second) << "hardware code " << row.hardware_code << " twice";
  }
  for (int32_t code = 1; code < KEY_CODE_COUNT; code++) {
    bool never = code == 69 || code == 74 || code == 77 || code == 93;
    EXPECT_EQ(codes.count(code), never ? 0u : 1u) << "key code " << code;
  }
  EXPECT_EQ(codes.count(0), 0u);
}

TEST(GtkKeyTable, MapsKeyValuesShiftedFormsAndHardwareCodes) {
  struct Case {
    uint32_t keyval;
    uint16_t hardware;
    int32_t code;
  };
  const Case cases[] = {
      {GDK_KEY_Escape, 9, KEY_ESCAPE},
      {GDK_KEY_F1, 67, KEY_F1},
      {GDK_KEY_F12, 96, KEY_F12},
      {GDK_KEY_a, 38, KEY_A},
      {GDK_KEY_A, 38, KEY_A},               // Shift held
      {GDK_KEY_q, 24, KEY_Q},               // the key value wins: layouts that move letters move codes
      {GDK_KEY_exclam, 10, KEY_1},          // Shift+1
      {GDK_KEY_ISO_Left_Tab, 23, KEY_TAB},  // Shift+Tab
      {GDK_KEY_Cyrillic_ef, 38, KEY_A},     // a layout without Latin letters: the hardware code
      {GDK_KEY_KP_0, 90, KEY_NUMPAD_0},     // Num Lock on
      {GDK_KEY_KP_Insert, 90, KEY_INSERT},  // Num Lock off
      {GDK_KEY_KP_Enter, 104, KEY_ENTER},   // the keypad's Enter is Enter
      {GDK_KEY_Shift_R, 62, KEY_SHIFT},     // both Shift keys, both Ctrl keys, both Alt keys
      {GDK_KEY_Control_R, 105, KEY_CTRL},
      {GDK_KEY_ISO_Level3_Shift, 108, KEY_ALT},
      {GDK_KEY_Super_R, 134, KEY_RIGHT_SUPER},
      {GDK_KEY_Page_Down, 117, KEY_PAGE_DOWN},
      {GDK_KEY_KP_Divide, 106, KEY_NUMPAD_DIVIDE},
      {GDK_KEY_KP_Begin, 84, KEY_NONE},    // the keypad's middle key without Num Lock
      {GDK_KEY_AudioMute, 121, KEY_NONE},  // outside the table
  };
  for (const Case& c : cases) EXPECT_EQ(gtk_key_code(c.keyval, c.hardware), c.code) << "key value " << c.keyval;
}

TEST(GtkGeometry, DeviceAndLogicalPixels) {
  EXPECT_EQ(to_device(10.75, 1), 10);
  EXPECT_EQ(to_device(10.75, 2), 21);
  EXPECT_EQ(to_device(-0.5, 2), -1);
  EXPECT_EQ(to_device(3e12, 2), INT32_MAX);
  EXPECT_EQ(to_logical(21, 2), 10);
  EXPECT_EQ(to_logical(-1, 2), -1);
  EXPECT_EQ(to_logical(INT32_MIN, 2), INT32_MIN / 2);
  int32_t x, y, w, h;
  logical_box(PlatformRect{3, 4, 9, 10}, 2, &x, &y, &w, &h);  // covers every device pixel of the rectangle
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 2);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 3);
  logical_box(PlatformRect{10, 10, 5, 5}, 1, &x, &y, &w, &h);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  logical_box(PlatformRect{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, 1, &x, &y, &w, &h);
  EXPECT_EQ(w, INT32_MAX);
}

TEST(GtkGeometry, SmoothWheelMotionAccumulates) {
  double accumulated = 0;
  EXPECT_EQ(take_smooth_wheel(&accumulated, 1.0), 120);  // one notch
  EXPECT_EQ(take_smooth_wheel(&accumulated, 0.1), 0);    // 12: kept
  EXPECT_EQ(take_smooth_wheel(&accumulated, 0.1), 0);    // 24: kept
  EXPECT_EQ(take_smooth_wheel(&accumulated, 0.1), 30);   // 36: a quarter notch goes, 6 stays
  EXPECT_EQ(take_smooth_wheel(&accumulated, -0.3), -30);
  EXPECT_EQ(take_smooth_wheel(&accumulated, 1e300), 0);  // nonsense from a device is dropped
}

}  // namespace
}  // namespace zel

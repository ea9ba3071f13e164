// The key table of the GTK backend and its lookups (see gtk_keys.h). Rows for the same key code (left
// and right Shift, Ctrl and Alt) may repeat it; every key value and hardware code appears once. The
// Num Lock forms of the keypad keys give the keypad digits, their other forms the cursor keys.
#include "platform/gtk/gtk_keys.h"

#include <gdk/gdkkeysyms.h>

#include "platform/window_system.h"

namespace zel {

// gtk_key_code scans the rows from the top and takes the first match, so a value entered twice
// would hide the later row. A 0 in the third column is a filler, not a key value. KP_Enter shares
// the row of Return, so both Enter keys report KEY_ENTER by value, although the row holds the
// hardware code of the main one only.
const GtkKeyRow GTK_KEY_TABLE[] = {
    {KEY_ESCAPE, GDK_KEY_Escape, 0, 9},
    {2, GDK_KEY_F1, 0, 67},
    {3, GDK_KEY_F2, 0, 68},
    {4, GDK_KEY_F3, 0, 69},
    {5, GDK_KEY_F4, 0, 70},
    {6, GDK_KEY_F5, 0, 71},
    {7, GDK_KEY_F6, 0, 72},
    {8, GDK_KEY_F7, 0, 73},
    {9, GDK_KEY_F8, 0, 74},
    {10, GDK_KEY_F9, 0, 75},
    {11, GDK_KEY_F10, 0, 76},
    {12, GDK_KEY_F11, 0, 95},
    {13, GDK_KEY_F12, 0, 96},
    {KEY_PRINT_SCREEN, GDK_KEY_Print, GDK_KEY_Sys_Req, 107},
    {KEY_SCROLL_LOCK, GDK_KEY_Scroll_Lock, 0, 78},
    {KEY_PAUSE, GDK_KEY_Pause, GDK_KEY_Break, 127},
    {KEY_GRAVE, GDK_KEY_grave, GDK_KEY_asciitilde, 49},
    {18, GDK_KEY_1, GDK_KEY_exclam, 10},
    {19, GDK_KEY_2, GDK_KEY_at, 11},
    {20, GDK_KEY_3, GDK_KEY_numbersign, 12},
    {21, GDK_KEY_4, GDK_KEY_dollar, 13},
    {22, GDK_KEY_5, GDK_KEY_percent, 14},
    {23, GDK_KEY_6, GDK_KEY_asciicircum, 15},
    {24, GDK_KEY_7, GDK_KEY_ampersand, 16},
    {25, GDK_KEY_8, GDK_KEY_asterisk, 17},
    {26, GDK_KEY_9, GDK_KEY_parenleft, 18},
    {KEY_0, GDK_KEY_0, GDK_KEY_parenright, 19},
    {KEY_MINUS, GDK_KEY_minus, GDK_KEY_underscore, 20},
    {KEY_EQUALS, GDK_KEY_equal, GDK_KEY_plus, 21},
    {KEY_BACKSPACE, GDK_KEY_BackSpace, 0, 22},
    {KEY_TAB, GDK_KEY_Tab, GDK_KEY_ISO_Left_Tab, 23},
    {32, GDK_KEY_q, GDK_KEY_Q, 24},
    {33, GDK_KEY_w, GDK_KEY_W, 25},
    {34, GDK_KEY_e, GDK_KEY_E, 26},
    {35, GDK_KEY_r, GDK_KEY_R, 27},
    {36, GDK_KEY_t, GDK_KEY_T, 28},
    {37, GDK_KEY_y, GDK_KEY_Y, 29},
    {38, GDK_KEY_u, GDK_KEY_U, 30},
    {39, GDK_KEY_i, GDK_KEY_I, 31},
    {40, GDK_KEY_o, GDK_KEY_O, 32},
    {41, GDK_KEY_p, GDK_KEY_P, 33},
    {KEY_LEFT_BRACKET, GDK_KEY_bracketleft, GDK_KEY_braceleft, 34},
    {KEY_RIGHT_BRACKET, GDK_KEY_bracketright, GDK_KEY_braceright, 35},
    {KEY_BACKSLASH, GDK_KEY_backslash, GDK_KEY_bar, 51},
    {KEY_CAPS_LOCK, GDK_KEY_Caps_Lock, 0, 66},
    {46, GDK_KEY_a, GDK_KEY_A, 38},
    {47, GDK_KEY_s, GDK_KEY_S, 39},
    {48, GDK_KEY_d, GDK_KEY_D, 40},
    {49, GDK_KEY_f, GDK_KEY_F, 41},
    {50, GDK_KEY_g, GDK_KEY_G, 42},
    {51, GDK_KEY_h, GDK_KEY_H, 43},
    {52, GDK_KEY_j, GDK_KEY_J, 44},
    {53, GDK_KEY_k, GDK_KEY_K, 45},
    {54, GDK_KEY_l, GDK_KEY_L, 46},
    {KEY_SEMICOLON, GDK_KEY_semicolon, GDK_KEY_colon, 47},
    {KEY_APOSTROPHE, GDK_KEY_apostrophe, GDK_KEY_quotedbl, 48},
    {KEY_ENTER, GDK_KEY_Return, GDK_KEY_KP_Enter, 36},
    {KEY_SHIFT, GDK_KEY_Shift_L, 0, 50},
    {KEY_SHIFT, GDK_KEY_Shift_R, 0, 62},
    {59, GDK_KEY_z, GDK_KEY_Z, 52},
    {60, GDK_KEY_x, GDK_KEY_X, 53},
    {61, GDK_KEY_c, GDK_KEY_C, 54},
    {62, GDK_KEY_v, GDK_KEY_V, 55},
    {63, GDK_KEY_b, GDK_KEY_B, 56},
    {64, GDK_KEY_n, GDK_KEY_N, 57},
    {65, GDK_KEY_m, GDK_KEY_M, 58},
    {KEY_COMMA, GDK_KEY_comma, GDK_KEY_less, 59},
    {KEY_PERIOD, GDK_KEY_period, GDK_KEY_greater, 60},
    {KEY_SLASH, GDK_KEY_slash, GDK_KEY_question, 61},
    {KEY_CTRL, GDK_KEY_Control_L, 0, 37},
    {KEY_CTRL, GDK_KEY_Control_R, 0, 105},
    {KEY_LEFT_SUPER, GDK_KEY_Super_L, 0, 133},
    {KEY_ALT, GDK_KEY_Alt_L, GDK_KEY_Meta_L, 64},
    {KEY_ALT, GDK_KEY_Alt_R, GDK_KEY_ISO_Level3_Shift, 108},
    {KEY_SPACE, GDK_KEY_space, 0, 65},
    {KEY_RIGHT_SUPER, GDK_KEY_Super_R, 0, 134},
    {KEY_MENU, GDK_KEY_Menu, 0, 135},
    {KEY_INSERT, GDK_KEY_Insert, GDK_KEY_KP_Insert, 118},
    {KEY_DELETE, GDK_KEY_Delete, GDK_KEY_KP_Delete, 119},
    {KEY_HOME, GDK_KEY_Home, GDK_KEY_KP_Home, 110},
    {KEY_END, GDK_KEY_End, GDK_KEY_KP_End, 115},
    {KEY_PAGE_UP, GDK_KEY_Page_Up, GDK_KEY_KP_Page_Up, 112},
    {KEY_PAGE_DOWN, GDK_KEY_Page_Down, GDK_KEY_KP_Page_Down, 117},
    {KEY_LEFT, GDK_KEY_Left, GDK_KEY_KP_Left, 113},
    {KEY_UP, GDK_KEY_Up, GDK_KEY_KP_Up, 111},
    {KEY_RIGHT, GDK_KEY_Right, GDK_KEY_KP_Right, 114},
    {KEY_DOWN, GDK_KEY_Down, GDK_KEY_KP_Down, 116},
    {KEY_NUM_LOCK, GDK_KEY_Num_Lock, 0, 77},
    {KEY_NUMPAD_DIVIDE, GDK_KEY_KP_Divide, 0, 106},
    {KEY_NUMPAD_MULTIPLY, GDK_KEY_KP_Multiply, 0, 63},
    {KEY_NUMPAD_SUBTRACT, GDK_KEY_KP_Subtract, 0, 82},
    {KEY_NUMPAD_ADD, GDK_KEY_KP_Add, 0, 86},
    {KEY_NUMPAD_DECIMAL, GDK_KEY_KP_Decimal, GDK_KEY_KP_Separator, 91},
    {95, GDK_KEY_KP_0, 0, 90},
    {96, GDK_KEY_KP_1, 0, 87},
    {97, GDK_KEY_KP_2, 0, 88},
    {98, GDK_KEY_KP_3, 0, 89},
    {99, GDK_KEY_KP_4, 0, 83},
    {100, GDK_KEY_KP_5, 0, 84},
    {101, GDK_KEY_KP_6, 0, 85},
    {102, GDK_KEY_KP_7, 0, 79},
    {103, GDK_KEY_KP_8, 0, 80},
    {104, GDK_KEY_KP_9, 0, 81},
};
// Computed from the array, so a row can be added or removed without a count to keep in step.
const int32_t GTK_KEY_TABLE_SIZE = static_cast<int32_t>(sizeof GTK_KEY_TABLE / sizeof GTK_KEY_TABLE[0]);

// The symbol decides before the position does, so a rearranged layout keeps its letters: on a
// French keyboard the key with hardware code 24 sends GDK_KEY_a and gives 46, not the 32 of the
// row that lists 24.
int32_t gtk_key_code(uint32_t keyval, uint16_t hardware_code) {
  // A key value of 0 goes straight to the hardware code. Searched for here, it would match the
  // filler in the first row and report KEY_ESCAPE.
  if (keyval != 0) {
    // Both value columns are compared, so the state of Shift or Caps Lock does not change the
    // result: GDK_KEY_a and GDK_KEY_A both give 46.
    for (int32_t i = 0; i < GTK_KEY_TABLE_SIZE; i++)
      if (GTK_KEY_TABLE[i].keyval == keyval || GTK_KEY_TABLE[i].other_keyval == keyval)
        return GTK_KEY_TABLE[i].key_code;
  }
  // Keypad keys outside the table (the middle key without Num Lock) have no code of their own.
  if (keyval >= GDK_KEY_KP_Space && keyval <= GDK_KEY_KP_9) return KEY_NONE;
  // Symbols missing from the table are placed by position: a Cyrillic letter on the key with
  // hardware code 38 finds the row of A and gives 46. The keypad test has to come before this
  // loop, because the middle keypad key has hardware code 84 and would otherwise be reported as
  // 100, the digit 5, even without Num Lock.
  for (int32_t i = 0; i < GTK_KEY_TABLE_SIZE; i++)
    if (GTK_KEY_TABLE[i].hardware_code == hardware_code) return GTK_KEY_TABLE[i].key_code;
  // Neither the symbol nor the position is known. Callers must expect this result, for instance
  // from extra multimedia keys.
  return KEY_NONE;
}

}  // namespace zel

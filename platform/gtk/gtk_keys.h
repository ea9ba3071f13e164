// The GTK backend's key table: GDK key values and X11 hardware key codes to the library's key codes,
// one row per key, and the lookups over it. Needs only GDK's key symbol header, no display.
#pragma once

#include <cstdint>

namespace zel {

struct GtkKeyRow {
  int32_t key_code;
  uint32_t keyval, other_keyval;  // the key's values without and with Shift (or Num Lock); 0 for none
  uint16_t hardware_code;         // the X11 key code of the key on a standard keyboard
};

extern const GtkKeyRow GTK_KEY_TABLE[];
extern const int32_t GTK_KEY_TABLE_SIZE;

// The library's key code of a key event: by key value first (letters in either case), then by the
// hardware code (layouts whose symbols are not in the table); 0 for keys outside the table.
int32_t gtk_key_code(uint32_t keyval, uint16_t hardware_code);

}  // namespace zel

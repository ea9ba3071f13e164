// What the files of the headless backend share: the handler table, a few questions about window
// records (headless.cpp) and the menu slots with the hooks by which a window's menus go with it
// (menus.cpp).
#pragma once

#include <cstdint>

#include "platform/window_system.h"

namespace zel {

const WindowHandlers* headless_handlers();
void* headless_window_user(PlatformWindow* window);
PlatformWindow* headless_top_level(PlatformWindow* window);
// A top-level window made with the menu bar slot and not being destroyed.
bool headless_takes_menu_bar(PlatformWindow* window);
bool headless_window_dying(PlatformWindow* window);
// A malloc'd copy of a UTF-8 text (null counts as empty), or null when memory runs out.
char* headless_copy_text(const char* text);

PlatformMenu* headless_create_menu(bool menu_bar);
void headless_destroy_menu(PlatformMenu* menu);
bool headless_insert_menu_item(PlatformMenu* menu, int32_t position, const char* text, PlatformMenu* submenu);
bool headless_insert_menu_separator(PlatformMenu* menu, int32_t position);
void headless_set_menu_bar(PlatformWindow* window, PlatformMenu* menu);
void headless_show_popup_menu(PlatformMenu* menu, PlatformWindow* window, int32_t x, int32_t y);

// A window starts being destroyed: a popup shown over it closes, so that no choice is reported for
// a window whose end has been reported.
void headless_window_dying_menus(PlatformWindow* window);
// A window record is freed: its menu bar goes with it.
void headless_window_freed_menus(PlatformWindow* window);

}  // namespace zel

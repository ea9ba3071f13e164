// Menus of the headless window system: menu records in a table indexed by creation number (a handle
// is that number, never reused, so stale handles are refused), their items, the menu bars held by
// windows, the one open popup, and the driver's choice of an item by its path.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/headless/headless.h"
#include "platform/headless/headless_internal.h"

namespace zel {

struct Menu;

// A text item (text set, submenu null), a submenu header (both set) or a separator (both null).
struct MenuItem {
  char* text;
  Menu* submenu;  // owned by the menu holding this item
};

// Invariants: a menu is held by at most one owner (`parent` or `window`); following submenus from
// any menu never comes back to it; every submenu of a live menu is live; `menus[number - 1]` is
// the record until it is freed, then null for good.
struct Menu {
  int32_t number;
  bool bar;                // made as a menu bar (else a popup)
  Menu* parent;            // the menu holding this one as a submenu
  PlatformWindow* window;  // the window holding this one as its menu bar
  MenuItem* items;
  int32_t count, capacity;
  Menu* next_to_free;  // the work list while a tree of menus is freed
};

static Menu** menus;  // by number - 1; null once destroyed
static int32_t menu_count, menu_capacity;

struct OpenPopup {
  Menu* menu;  // null when none is open
  PlatformWindow* window;
  int32_t x, y;
};
static OpenPopup popup;

// ---- Records --------------------------------------------------------------------------------------

static PlatformMenu* handle_of(const Menu* m) {
  return m ? reinterpret_cast<PlatformMenu*>(static_cast<uintptr_t>(m->number)) : nullptr;
}

static Menu* menu_of(PlatformMenu* handle) {
  uintptr_t number = reinterpret_cast<uintptr_t>(handle);
  return number >= 1 && number <= static_cast<uintptr_t>(menu_count) ? menus[number - 1] : nullptr;
}

static bool grow_menu_table() {
  if (menu_count < menu_capacity) return true;
  if (menu_capacity > INT32_MAX / 2) return false;
  int32_t capacity = menu_capacity ? menu_capacity * 2 : 16;
  void* grown = realloc(menus, sizeof(Menu*) * static_cast<size_t>(capacity));
  if (!grown) return false;
  menus = static_cast<Menu**>(grown);
  menu_capacity = capacity;
  return true;
}

PlatformMenu* headless_create_menu(bool menu_bar) {
  if (!grow_menu_table()) return nullptr;
  Menu* m = static_cast<Menu*>(calloc(1, sizeof(Menu)));
  if (!m) return nullptr;
  m->bar = menu_bar;
  menus[menu_count++] = m;
  m->number = menu_count;
  return handle_of(m);
}

// Frees a menu and every submenu under it, without recursion (submenus may nest deeply).
static void free_menu_tree(Menu* root) {
  root->next_to_free = nullptr;
  for (Menu* pending = root; pending;) {
    Menu* m = pending;
    pending = m->next_to_free;
    for (int32_t i = 0; i < m->count; i++) {
      if (Menu* sub = m->items[i].submenu) {
        sub->next_to_free = pending;
        pending = sub;
      }
      free(m->items[i].text);
    }
    if (popup.menu == m) popup = OpenPopup{};
    menus[m->number - 1] = nullptr;
    free(m->items);
    free(m);
  }
}

// Menus held by a window or a parent menu go with their holder.
void headless_destroy_menu(PlatformMenu* handle) {
  Menu* m = menu_of(handle);
  if (m && !m->parent && !m->window) free_menu_tree(m);
}

static bool grow_items(Menu* m) {
  if (m->count < m->capacity) return true;
  if (m->capacity > INT32_MAX / 2) return false;
  int32_t capacity = m->capacity ? m->capacity * 2 : 8;
  void* grown = realloc(m->items, sizeof(MenuItem) * static_cast<size_t>(capacity));
  if (!grown) return false;
  m->items = static_cast<MenuItem*>(grown);
  m->capacity = capacity;
  return true;
}

// Puts the item before the one at `position`, or last for -1 and positions past the end.
static bool insert_item(Menu* m, int32_t position, MenuItem item) {
  if (position < -1 || !grow_items(m)) return false;
  int32_t at = position == -1 || position > m->count ? m->count : position;
  memmove(m->items + at + 1, m->items + at, sizeof(MenuItem) * static_cast<size_t>(m->count - at));
  m->items[at] = item;
  m->count++;
  return true;
}

// A submenu is a popup nobody holds, and holding it must not close a loop (it is not `parent` or
// one of the menus holding `parent`).
static bool can_hold(const Menu* parent, const Menu* sub) {
  if (sub->bar || sub->parent || sub->window) return false;
  for (const Menu* p = parent; p; p = p->parent)
    if (p == sub) return false;
  return true;
}

bool headless_insert_menu_item(PlatformMenu* handle, int32_t position, const char* text, PlatformMenu* submenu) {
  Menu* m = menu_of(handle);
  if (!m || position < -1) return false;
  Menu* sub = nullptr;
  if (submenu && (!(sub = menu_of(submenu)) || !can_hold(m, sub))) return false;
  char* copy = headless_copy_text(text);
  if (!copy) return false;
  if (!insert_item(m, position, MenuItem{copy, sub})) {
    free(copy);
    return false;
  }
  if (sub) sub->parent = m;
  return true;
}

bool headless_insert_menu_separator(PlatformMenu* handle, int32_t position) {
  Menu* m = menu_of(handle);
  return m && insert_item(m, position, MenuItem{nullptr, nullptr});
}

static Menu* bar_of(PlatformWindow* window) {
  for (int32_t i = 0; window && i < menu_count; i++)
    if (menus[i] && menus[i]->window == window) return menus[i];
  return nullptr;
}

void headless_set_menu_bar(PlatformWindow* window, PlatformMenu* handle) {
  if (!headless_takes_menu_bar(window)) return;
  Menu* m = menu_of(handle);
  if (handle && (!m || !m->bar || m->parent || (m->window && m->window != window))) return;
  Menu* old = bar_of(window);
  if (old) old->window = nullptr;
  if (m) m->window = window;
}

void headless_show_popup_menu(PlatformMenu* handle, PlatformWindow* window, int32_t x, int32_t y) {
  Menu* m = menu_of(handle);
  if (!m || m->bar || (window && headless_window_dying(window))) return;
  popup = OpenPopup{m, window, x, y};
}

void headless_window_dying_menus(PlatformWindow* window) {
  if (popup.menu && popup.window == window) popup = OpenPopup{};
}

void headless_window_freed_menus(PlatformWindow* window) {
  headless_window_dying_menus(window);
  if (Menu* bar = bar_of(window)) {
    bar->window = nullptr;
    free_menu_tree(bar);
  }
}

// ---- Driver ---------------------------------------------------------------------------------------

// The position of the item a step names in `m`, or -1.
static int32_t find_item(const Menu* m, const MenuPathStep& step) {
  if (!step.text) return step.position >= 0 && step.position < m->count ? step.position : -1;
  for (int32_t i = 0; i < m->count; i++)
    if (m->items[i].text && !strcmp(m->items[i].text, step.text)) return i;
  return -1;
}

MenuChoice headless_menu_command(PlatformWindow* window, const MenuPathStep* path, int32_t length) {
  PlatformWindow* top = window ? headless_top_level(window) : nullptr;
  if (window && headless_window_dying(top)) return MENU_NO_MENU;
  Menu* m = window ? bar_of(top) : popup.menu;
  void* user = window ? headless_window_user(top) : popup.window ? headless_window_user(popup.window) : nullptr;
  if (!m) return MENU_NO_MENU;
  if (length <= 0) return MENU_NO_ITEM;
  int32_t position = find_item(m, path[0]);
  for (int32_t i = 1; i < length && position >= 0; i++) {
    m = m->items[position].submenu;
    position = m ? find_item(m, path[i]) : -1;
  }
  if (position < 0) return MENU_NO_ITEM;
  const MenuItem& item = m->items[position];
  if (!item.text) return MENU_IS_SEPARATOR;
  if (item.submenu) return MENU_IS_SUBMENU;
  popup = OpenPopup{};  // closed before the report, whose callback may show another
  const WindowHandlers* handlers = headless_handlers();
  if (handlers && handlers->menu_command) handlers->menu_command(user, handle_of(m), position);
  return MENU_CHOSEN;
}

bool headless_dismiss_popup() {
  bool open = popup.menu != nullptr;
  popup = OpenPopup{};
  return open;
}

HeadlessPopup headless_popup() {
  return popup.menu ? HeadlessPopup{handle_of(popup.menu), popup.window, popup.x, popup.y}
                    : HeadlessPopup{nullptr, nullptr, 0, 0};
}

PlatformMenu* headless_menu_bar(PlatformWindow* window) { return handle_of(bar_of(window)); }

int32_t headless_open_menus() {
  int32_t open = 0;
  for (int32_t i = 0; i < menu_count; i++) open += menus[i] != nullptr;
  return open;
}

int32_t headless_menu_length(PlatformMenu* handle) {
  Menu* m = menu_of(handle);
  return m ? m->count : -1;
}

bool headless_menu_item(PlatformMenu* handle, int32_t position, HeadlessMenuItem* item) {
  Menu* m = menu_of(handle);
  if (!m || position < 0 || position >= m->count) return false;
  *item = HeadlessMenuItem{m->items[position].text, handle_of(m->items[position].submenu)};
  return true;
}

}  // namespace zel

// Event scripts: the key name table, the line parser (one step per line, words separated by spaces,
// '#' starts a comment line) and the replay driver that injects one step per call of the loop.
#include "platform/headless/event_script.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zel {

// The codes are the ones that the key column of the GTK table uses, with gaps where no key exists
// (69, 74, 77 and 93). No entry may have code 0, because key_code_of returns 0 for an unknown
// name.
const KeyName KEY_NAMES[] = {
    {1, "Esc"},
    {2, "F1"},
    {3, "F2"},
    {4, "F3"},
    {5, "F4"},
    {6, "F5"},
    {7, "F6"},
    {8, "F7"},
    {9, "F8"},
    {10, "F9"},
    {11, "F10"},
    {12, "F11"},
    {13, "F12"},
    {14, "PrintScreen"},
    {15, "ScrollLock"},
    {16, "Pause"},
    {17, "Grave"},
    {18, "1"},
    {19, "2"},
    {20, "3"},
    {21, "4"},
    {22, "5"},
    {23, "6"},
    {24, "7"},
    {25, "8"},
    {26, "9"},
    {27, "0"},
    {28, "Minus"},
    {29, "Equals"},
    {30, "Backspace"},
    {31, "Tab"},
    {32, "Q"},
    {33, "W"},
    {34, "E"},
    {35, "R"},
    {36, "T"},
    {37, "Y"},
    {38, "U"},
    {39, "I"},
    {40, "O"},
    {41, "P"},
    {42, "LeftBracket"},
    {43, "RightBracket"},
    {44, "Backslash"},
    {45, "CapsLock"},
    {46, "A"},
    {47, "S"},
    {48, "D"},
    {49, "F"},
    {50, "G"},
    {51, "H"},
    {52, "J"},
    {53, "K"},
    {54, "L"},
    {55, "Semicolon"},
    {56, "Apostrophe"},
    {57, "Enter"},
    {58, "Shift"},
    {59, "Z"},
    {60, "X"},
    {61, "C"},
    {62, "V"},
    {63, "B"},
    {64, "N"},
    {65, "M"},
    {66, "Comma"},
    {67, "Period"},
    {68, "Slash"},
    {70, "Ctrl"},
    {71, "LeftSuper"},
    {72, "Alt"},
    {73, "Space"},
    {75, "RightSuper"},
    {76, "Menu"},
    {78, "Insert"},
    {79, "Delete"},
    {80, "Home"},
    {81, "End"},
    {82, "PageUp"},
    {83, "PageDown"},
    {84, "Left"},
    {85, "Up"},
    {86, "Right"},
    {87, "Down"},
    {88, "NumLock"},
    {89, "NumpadDivide"},
    {90, "NumpadMultiply"},
    {91, "NumpadSubtract"},
    {92, "NumpadAdd"},
    {94, "NumpadDecimal"},
    {95, "Numpad0"},
    {96, "Numpad1"},
    {97, "Numpad2"},
    {98, "Numpad3"},
    {99, "Numpad4"},
    {100, "Numpad5"},
    {101, "Numpad6"},
    {102, "Numpad7"},
    {103, "Numpad8"},
    {104, "Numpad9"},
};
// Both the lookup below and users of the header depend on this count, since the extern declaration
// of the array has no size.
const int32_t KEY_NAME_COUNT = sizeof KEY_NAMES / sizeof KEY_NAMES[0];

// A linear search that ignores case, so "esc" and "ESC" both give 1. The name must not be null;
// parse_step checks the word count before it calls this.
int32_t key_code_of(const char* name) {
  for (int32_t i = 0; i < KEY_NAME_COUNT; i++)
    if (!strcasecmp(KEY_NAMES[i].name, name)) return KEY_NAMES[i].code;
  return 0;
}

// The kind decides what the number fields of a Step mean. A new kind needs a branch in parse_step
// and a case in run_step, and, if it works without a window, an entry in the needs_window test
// there.
enum StepKind : int32_t {
  STEP_WAIT,
  STEP_MOVE,
  STEP_PRESS,
  STEP_RELEASE,
  STEP_WHEEL,
  STEP_KEY_DOWN,
  STEP_KEY_UP,
  STEP_TYPE,
  STEP_CHAR,
  STEP_FOCUS,
  STEP_ACTIVATE,
  STEP_RESIZE,
  STEP_CLOSE,
  STEP_CLICK,
  STEP_SCROLL,
  STEP_ANSWER,
  STEP_SNAPSHOT,
  STEP_MENU,
  STEP_POPUP,
  STEP_DISMISS,
  STEP_END,
};

// One parsed line. A press keeps x, y and the button in a, b and c; a wheel step keeps the delta
// in a and 1 in b for horizontal; a scroll step keeps the bar, the request and the track position.
// The step owns text and path, and the item texts in path point into text, so the two must be
// freed together.
struct Step {
  StepKind kind;
  int32_t line;
  int32_t window;
  int32_t a, b, c;  // coordinates, sizes, codes, as the kind says
  int32_t modifiers;
  char* text;          // typed text, snapshot path, or the menu path's texts one after another
  MenuPathStep* path;  // a menu path of `a` steps, its texts in `text`
};

// The parsed steps with the replay's place in them. `next` is the index of the step to run, and
// the snapshot fields stay null until replay_event_script sets them.
struct EventScript {
  Step* steps;
  int32_t count;
  int32_t next;
  SnapshotWriter snapshot;
  void* snapshot_data;
};

// ---- Parsing --------------------------------------------------------------------------------------

struct Words {
  // The words point into the caller's buffer and are valid only until that line is freed. Eight
  // entries hold the longest fixed form, "press 1 10 20 left ctrl shift alt".
  char* word[8];
  int32_t count;
  const char* line;  // the whole line, unsplit
};

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Splits `words` (a copy of `line`) in place.
static Words split_words(char* words, const char* line) {
  // The zeroed entries matter: a missing word is a null pointer, which parse_int and lookup turn
  // down, so parse_step can test some words without checking the count first.
  Words w{};
  w.line = line;
  char* p = words;
  while (is_blank(*p)) p++;
  while (*p && w.count < 8) {
    w.word[w.count++] = p;
    while (*p && !is_blank(*p)) p++;
    // Ends the word in place and steps past the blank. At the end of the line the pointer stays on
    // the terminator, which stops the loop.
    if (*p) *p++ = 0;
    while (is_blank(*p)) p++;
  }
  return w;
}

// The line's text after its first `n` words and the blank after the last of them.
static const char* text_after(const Words& w, int32_t n) {
  // Works on the unsplit line, so inner spacing survives and the eight-word limit does not apply.
  const char* p = w.line;
  for (int32_t i = 0; i < n; i++) {
    while (is_blank(*p)) p++;
    while (*p && !is_blank(*p)) p++;
  }
  // Exactly one blank is dropped, so typed text can start with a space: "type  ab" with two blanks
  // gives " ab".
  return *p ? p + 1 : p;
}

// Base 0 lets strtoll read prefixes: "0x10" is 16 and "010" is 8. The whole word must be a number,
// so "12x" fails. Values beyond 64 bits saturate in strtoll and then fail the 32-bit range test.
// On failure *out is left as it was.
static bool parse_int(const char* word, int32_t* out) {
  if (!word || !*word) return false;
  char* end = nullptr;
  long long v = strtoll(word, &end, 0);
  if (*end || v < -2147483647LL - 1 || v > 2147483647LL) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

struct NamedValue {
  const char* name;
  int32_t value;
};

// Matches with case, unlike the key names. A null word finds nothing, and *out is written only on
// a match.
static bool lookup(const NamedValue* table, int32_t n, const char* word, int32_t* out) {
  for (int32_t i = 0; word && i < n; i++) {
    if (!strcmp(table[i].name, word)) {
      *out = table[i].value;
      return true;
    }
  }
  return false;
}

static const NamedValue BUTTONS[] = {{"left", MOUSE_LEFT}, {"middle", MOUSE_MIDDLE}, {"right", MOUSE_RIGHT}};
static const NamedValue MODIFIERS[] = {{"ctrl", MODIFIER_CTRL}, {"shift", MODIFIER_SHIFT}, {"alt", MODIFIER_ALT}};
static const NamedValue BARS[] = {{"horizontal", SCROLL_HORIZONTAL}, {"vertical", SCROLL_VERTICAL}};
static const NamedValue REQUESTS[] = {{"line-back", SCROLL_LINE_BACK}, {"line-forward", SCROLL_LINE_FORWARD},
                                      {"page-back", SCROLL_PAGE_BACK}, {"page-forward", SCROLL_PAGE_FORWARD},
                                      {"track", SCROLL_TRACK},         {"start", SCROLL_TO_START},
                                      {"end", SCROLL_TO_END}};
static const NamedValue ANSWERS[] = {
    {"ok", ANSWER_OK}, {"cancel", ANSWER_CANCEL}, {"yes", ANSWER_YES}, {"no", ANSWER_NO}};
// Works only on true arrays; with a pointer the division would give a meaningless count.
#define COUNT(table) static_cast<int32_t>(sizeof table / sizeof table[0])

// Modifier words from words[first] on; false at a word that is none.
static bool parse_modifiers(const Words& w, int32_t first, int32_t* out) {
  *out = 0;
  // With `first` at or past the count there is nothing to read and the result is 0. A repeated
  // word sets the same bit again and changes nothing.
  for (int32_t i = first; i < w.count; i++) {
    int32_t bit;
    if (!lookup(MODIFIERS, COUNT(MODIFIERS), w.word[i], &bit)) return false;
    *out |= bit;
  }
  return true;
}

static char* copy_string(const char* text) {
  size_t n = strlen(text);
  char* copy = static_cast<char*>(malloc(n + 1));
  if (copy) memcpy(copy, text, n + 1);
  return copy;
}

// "#N" with decimal digits only names a position (past INT32_MAX it names none); other parts are texts.
static bool parse_position(const char* part, int32_t* position) {
  // A lone "#" has no digits and is taken as an item text, as is "#12a" further down.
  if (part[0] != '#' || !part[1]) return false;
  int64_t value = 0;
  for (const char* p = part + 1; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    // Clamped after each digit, so the 64-bit value never exceeds ten times INT32_MAX plus 9,
    // however many digits follow.
    if (value > INT32_MAX) value = INT32_MAX;
  }
  *position = static_cast<int32_t>(value);
  return true;
}

// A menu path: item texts or "#N" positions separated by '>', each without the blanks around it.
// Fills step->text (the parts, each ended by a 0) and step->path with step->a steps.
static const char* parse_menu_path(const char* text, Step* step) {
  // On any fault what was allocated stays in the step, and free_event_script releases it, so the
  // error returns below free nothing.
  if (!(step->text = copy_string(text))) return "out of memory";
  int32_t parts = 1;
  // Each '>' separates two parts, so "File > Open" has one separator and two parts.
  for (const char* p = text; *p; p++) parts += *p == '>';
  step->path = static_cast<MenuPathStep*>(calloc(static_cast<size_t>(parts), sizeof(MenuPathStep)));
  if (!step->path) return "out of memory";
  step->a = parts;
  char* part = step->text;
  for (int32_t i = 0; i < parts; i++) {
    char* end = strchr(part, '>');
    // The start of the next part is found before the separator is overwritten. For the last part
    // it is the terminator of the text.
    char* next = end ? end + 1 : part + strlen(part);
    // Must precede the trimming: strlen below would otherwise run on into the following parts.
    if (end) *end = 0;
    while (is_blank(*part)) part++;
    for (char* tail = part + strlen(part); tail > part && is_blank(tail[-1]);) *--tail = 0;
    // Catches "File >", "> Open" and a path made of blanks alone.
    if (!*part) return "empty item in the menu path";
    int32_t position;
    // A step has either a text or a position: "File > #2" becomes {"File", 0} and {null, 2}. The
    // null text marks a position, since 0 is also a valid one.
    step->path[i] = parse_position(part, &position) ? MenuPathStep{nullptr, position} : MenuPathStep{part, 0};
    part = next;
  }
  return nullptr;
}

// Fills `step` from one line's words; the message of the fault, or null.
static const char* parse_step(const Words& w, Step* step) {
  // The line must have at least one word, and the step must arrive zeroed, because fields that a
  // verb leaves out keep their 0. The caller sees to both.
  const char* verb = w.word[0];
  int32_t n = w.count;
  // Window numbers start at 1, so 0 and negative numbers are refused here, before the replay.
  auto window = [&](int32_t at) { return parse_int(w.word[at], &step->window) && step->window > 0; };
  if (!strcmp(verb, "wait")) {
    step->kind = STEP_WAIT;
    return n == 2 && parse_int(w.word[1], &step->a) && step->a >= 0 ? nullptr : "wait takes milliseconds";
  }
  if (!strcmp(verb, "move") || !strcmp(verb, "press") || !strcmp(verb, "release")) {
    // The first letter is enough to tell the three verbs apart, since the test above let only them
    // through.
    step->kind = verb[0] == 'm' ? STEP_MOVE : verb[0] == 'p' ? STEP_PRESS : STEP_RELEASE;
    if (n < 4 || !window(1) || !parse_int(w.word[2], &step->a) || !parse_int(w.word[3], &step->b))
      return "expected a window number and x y";
    int32_t first_modifier = 4;
    step->c = MOUSE_NO_BUTTON;
    if (step->kind != STEP_MOVE) {
      // With only four words, word[4] is null, the lookup fails and the missing button is
      // reported.
      if (!lookup(BUTTONS, COUNT(BUTTONS), w.word[4], &step->c)) return "expected left, middle or right";
      first_modifier = 5;
    }
    return parse_modifiers(w, first_modifier, &step->modifiers) ? nullptr : "unknown modifier";
  }
  if (!strcmp(verb, "wheel")) {
    step->kind = STEP_WHEEL;
    if (n < 3 || !window(1) || !parse_int(w.word[2], &step->a)) return "expected a window number and a delta";
    int32_t first_modifier = 3;
    // The direction is optional and comes before the modifiers: "wheel 1 -120 horizontal shift"
    // gives a = -120 and b = 1, and reading modifiers starts at word 4.
    if (n > 3 && !strcmp(w.word[3], "horizontal")) {
      step->b = 1;
      first_modifier = 4;
    }
    return parse_modifiers(w, first_modifier, &step->modifiers) ? nullptr : "unknown modifier";
  }
  if (!strcmp(verb, "key")) {
    if (n < 3 || (strcmp(w.word[1], "down") && strcmp(w.word[1], "up"))) return "expected key down NAME or key up NAME";
    step->kind = w.word[1][0] == 'd' ? STEP_KEY_DOWN : STEP_KEY_UP;
    step->a = key_code_of(w.word[2]);
    // No key has code 0, so 0 can only mean that the name was not found.
    if (!step->a) return "unknown key name";
    return parse_modifiers(w, 3, &step->modifiers) ? nullptr : "unknown modifier";
  }
  if (!strcmp(verb, "type")) {
    step->kind = STEP_TYPE;
    // The raw rest of the line is taken instead of the split words, so "type a  b" keeps both
    // blanks.
    const char* text = text_after(w, 1);
    if (!*text) return "type takes text";
    step->text = copy_string(text);
    return step->text ? nullptr : "out of memory";
  }
  if (!strcmp(verb, "char")) {
    step->kind = STEP_CHAR;
    return n == 2 && parse_int(w.word[1], &step->a) && step->a >= 0 ? nullptr : "char takes a code unit";
  }
  // Verbs whose only argument is a window number share one check, so another verb of that form
  // needs just a row here and its case in run_step.
  static const NamedValue ONE_WINDOW[] = {
      {"focus", STEP_FOCUS}, {"activate", STEP_ACTIVATE}, {"close", STEP_CLOSE}, {"click", STEP_CLICK}};
  int32_t kind;
  if (lookup(ONE_WINDOW, COUNT(ONE_WINDOW), verb, &kind)) {
    step->kind = static_cast<StepKind>(kind);
    return n == 2 && window(1) ? nullptr : "expected a window number";
  }
  if (!strcmp(verb, "resize")) {
    step->kind = STEP_RESIZE;
    return n == 4 && window(1) && parse_int(w.word[2], &step->a) && parse_int(w.word[3], &step->b) && step->a >= 0 &&
                   step->b >= 0
               ? nullptr
               : "expected a window number, width and height";
  }
  if (!strcmp(verb, "scroll")) {
    step->kind = STEP_SCROLL;
    if (n < 4 || !window(1) || !lookup(BARS, COUNT(BARS), w.word[2], &step->a) ||
        !lookup(REQUESTS, COUNT(REQUESTS), w.word[3], &step->b))
      return "expected a window number, horizontal or vertical, and a request";
    // Only "track" carries a position; the other requests must end after the fourth word.
    if (step->b == SCROLL_TRACK) return n == 5 && parse_int(w.word[4], &step->c) ? nullptr : "track takes a position";
    return n == 4 ? nullptr : "too many words";
  }
  if (!strcmp(verb, "answer")) {
    step->kind = STEP_ANSWER;
    return n == 2 && lookup(ANSWERS, COUNT(ANSWERS), w.word[1], &step->a) ? nullptr : "expected ok, cancel, yes or no";
  }
  if (!strcmp(verb, "snapshot")) {
    step->kind = STEP_SNAPSHOT;
    if (n != 3 || !window(1)) return "expected a window number and a file name";
    step->text = copy_string(w.word[2]);
    return step->text ? nullptr : "out of memory";
  }
  if (!strcmp(verb, "menu")) {
    step->kind = STEP_MENU;
    if (n < 3 || !window(1)) return "expected a window number and a menu path";
    return parse_menu_path(text_after(w, 2), step);
  }
  if (!strcmp(verb, "popup")) {
    step->kind = STEP_POPUP;
    // No window number is read, so step->window stays 0 and the choice goes to the open popup.
    if (n < 2) return "expected a menu path";
    return parse_menu_path(text_after(w, 1), step);
  }
  if (!strcmp(verb, "dismiss")) {
    step->kind = STEP_DISMISS;
    return n == 1 ? nullptr : "dismiss takes nothing";
  }
  if (!strcmp(verb, "end")) {
    step->kind = STEP_END;
    return n == 1 ? nullptr : "end takes nothing";
  }
  return "unknown step";
}

static char* format_error(int32_t line, const char* message) {
  // 24 spare bytes cover the longest number (11 characters), the colon and blank, and the
  // terminator. The caller frees the text.
  char* text = static_cast<char*>(malloc(strlen(message) + 24));
  if (text) snprintf(text, strlen(message) + 24, "%d: %s", line, message);
  return text;
}

// Accepts null and half-built scripts, since free ignores the null pointers of steps that have no
// text or path. A script installed by replay_event_script must not be freed while the loop can
// still call the driver.
void free_event_script(EventScript* script) {
  if (!script) return;
  for (int32_t i = 0; i < script->count; i++) {
    free(script->steps[i].text);
    free(script->steps[i].path);
  }
  free(script->steps);
  free(script);
}

EventScript* parse_event_script(const char* text, char** error) {
  *error = nullptr;
  EventScript* script = static_cast<EventScript*>(calloc(1, sizeof(EventScript)));
  // Returning null with *error still null is how callers recognise exhausted memory.
  if (!script) return nullptr;
  int32_t capacity = 0, line_number = 0;
  const char* p = text;
  while (*p) {
    const char* end = strchr(p, '\n');
    size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
    line_number++;
    // The line twice: as read, and split into words.
    char* line = static_cast<char*>(malloc(2 * (length + 1)));
    if (!line) {
      free_event_script(script);
      return nullptr;
    }
    memcpy(line, p, length);
    p = end ? end + 1 : p + length;
    line[length] = 0;
    // Lines that end in CR LF lose the CR, which would otherwise stick to the last word and make a
    // name such as "left" unknown.
    if (length && line[length - 1] == '\r') line[--length] = 0;
    // The copy starts after the terminator of the first one. Splitting writes zeros into it, while
    // text_after needs the first copy whole.
    memcpy(line + length + 1, line, length + 1);
    Words words = split_words(line + length + 1, line);
    // Only a '#' that starts the first word makes a comment, so "type #1" still types text.
    // Skipped lines were already counted, which keeps the numbers in messages right.
    if (words.count == 0 || words.word[0][0] == '#') {
      free(line);
      continue;
    }
    // Room for 16 steps at first, then doubled. The result of realloc goes to a separate variable,
    // so that on failure the old array still belongs to the script and is freed with it.
    if (script->count == capacity) {
      int32_t grown = capacity ? capacity * 2 : 16;
      void* steps = realloc(script->steps, sizeof(Step) * static_cast<size_t>(grown));
      if (!steps) {
        free(line);
        free_event_script(script);
        return nullptr;
      }
      script->steps = static_cast<Step*>(steps);
      capacity = grown;
    }
    Step* step = &script->steps[script->count];
    *step = Step{};
    step->line = line_number;
    const char* fault = parse_step(words, step);
    script->count++;  // counted even on a fault, so that its text is freed
    // Nothing in the step points into the line: texts were copied and the words were only compared
    // or converted.
    free(line);
    if (fault) {
      *error = format_error(line_number, fault);
      free_event_script(script);
      return nullptr;
    }
  }
  return script;
}

int32_t event_script_length(const EventScript* script) { return script ? script->count : 0; }

// ---- Replay ---------------------------------------------------------------------------------------

// The next code point of UTF-8 text (U+FFFD for a malformed sequence), advancing *p.
static uint32_t next_code_point(const unsigned char** p) {
  // The text must end with a 0. For the bytes C3 A9 the mask 0x1F leaves 3, and 3 << 6 | 0x29
  // gives 0xE9.
  const unsigned char* s = *p;
  uint32_t c = *s++;
  int32_t extra = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (c >= 0x80 && extra == 0) {
    *p = s;
    return 0xFFFD;
  }
  if (extra) c &= 0x3F >> extra;
  for (int32_t i = 0; i < extra; i++, s++) {
    // The offending byte is not consumed, so decoding resumes with it. The terminator fails this
    // test too, which keeps a sequence cut short from reading past the end.
    if ((*s & 0xC0) != 0x80) {
      *p = s;
      return 0xFFFD;
    }
    c = c << 6 | (*s & 0x3F);
  }
  *p = s;
  return c;
}

static void report(const Step& step, const char* message) {
  fprintf(stderr, "events:%d: %s\n", step.line, message);
  fflush(stderr);
}

// What a refused menu choice is reported as; null for a chosen item.
static const char* refusal(MenuChoice choice, bool in_bar) {
  switch (choice) {
    case MENU_CHOSEN: return nullptr;
    case MENU_NO_MENU: return in_bar ? "the window has no menu bar" : "no popup menu is open";
    case MENU_NO_ITEM: return "no such menu item";
    case MENU_IS_SEPARATOR: return "a separator is not a command";
    case MENU_IS_SUBMENU: return "a submenu is not a command";
  }
  return nullptr;
}

// Chooses a menu item: in W's menu bar, or in the open popup without W.
static void choose_menu_item(const Step& step, PlatformWindow* w) {
  if (const char* message = refusal(headless_menu_command(w, step.path, step.a), w != nullptr)) report(step, message);
}

// Runs one step; the milliseconds to wait before the next.
static int32_t run_step(EventScript* script, const Step& step) {
  PlatformWindow* w = headless_window(step.window);
  // The kinds listed work without a window: keys and typing go to the focused or active one, and a
  // popup choice goes to the open popup. Other kinds may rely on w not being null after the check
  // below.
  bool needs_window = step.kind != STEP_WAIT && step.kind != STEP_KEY_DOWN && step.kind != STEP_KEY_UP &&
                      step.kind != STEP_TYPE && step.kind != STEP_CHAR && step.kind != STEP_ANSWER &&
                      step.kind != STEP_POPUP && step.kind != STEP_DISMISS && step.kind != STEP_END;
  if (needs_window && !w) {
    report(step, "no such window");
    return 0;
  }
  switch (step.kind) {
    // The pause is not slept here. The loop calls the driver again once it has passed, and serves
    // timers, posted calls and paints meanwhile.
    case STEP_WAIT: return step.a;
    case STEP_MOVE: headless_pointer(w, POINTER_MOVE, step.a, step.b, MOUSE_NO_BUTTON, step.modifiers); break;
    case STEP_PRESS: headless_pointer(w, POINTER_PRESS, step.a, step.b, step.c, step.modifiers); break;
    case STEP_RELEASE: headless_pointer(w, POINTER_RELEASE, step.a, step.b, step.c, step.modifiers); break;
    case STEP_WHEEL: headless_wheel(w, step.a, step.b != 0, step.modifiers); break;
    case STEP_KEY_DOWN: headless_key(true, step.a, step.modifiers); break;
    case STEP_KEY_UP: headless_key(false, step.a, step.modifiers); break;
    case STEP_TYPE: {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(step.text);
      while (*p) headless_type(next_code_point(&p), 0);
      break;
    }
    // Passes the number on as it stands, without decoding, so a script can send values that text
    // in UTF-8 cannot express.
    case STEP_CHAR: headless_type(static_cast<uint32_t>(step.a), 0); break;
    case STEP_FOCUS: headless_focus(w); break;
    case STEP_ACTIVATE: headless_activate(w); break;
    case STEP_RESIZE: headless_resize(w, step.a, step.b); break;
    case STEP_CLOSE: headless_close(w); break;
    case STEP_CLICK: headless_click(w); break;
    case STEP_SCROLL: headless_scroll(w, step.a, step.b, step.c); break;
    case STEP_ANSWER:
      if (!headless_queue_answer(step.a)) report(step, "too many answers waiting");
      break;
    case STEP_SNAPSHOT:
      // A replay started without a writer reports each snapshot as failed and carries on.
      if (!script->snapshot || !script->snapshot(w, step.text, script->snapshot_data))
        report(step, "cannot write the snapshot");
      break;
    case STEP_MENU: choose_menu_item(step, w); break;
    case STEP_POPUP: choose_menu_item(step, nullptr); break;
    case STEP_DISMISS:
      if (!headless_dismiss_popup()) report(step, "no popup menu is open");
      break;
    // A negative wait tells drive to stop, whatever steps follow.
    case STEP_END: return -1;
  }
  return 0;
}

static int32_t drive(void* data) {
  EventScript* script = static_cast<EventScript*>(data);
  // Reached one call after the last step, so the work that this step caused has its turn in the
  // loop before the quit.
  if (script->next >= script->count) {
    headless_window_system()->quit_loop(0);
    return -1;
  }
  // `next` moves on before the step runs. If a handler starts a loop of its own, the driver called
  // from there takes the following step, not the same one again.
  const Step& step = script->steps[script->next++];
  int32_t wait = run_step(script, step);
  if (wait < 0) {
    // Skips the remaining steps, so that any further call of the driver can only quit.
    script->next = script->count;
    headless_window_system()->quit_loop(0);
  }
  return wait;
}

// Only installs the driver; steps run once the loop does. The script and snapshot_data are kept by
// pointer and must stay alive until then. Calling it again starts from the first step.
void replay_event_script(EventScript* script, SnapshotWriter snapshot, void* snapshot_data) {
  script->next = 0;
  script->snapshot = snapshot;
  script->snapshot_data = snapshot_data;
  headless_set_driver(drive, script);
}

}  // namespace zel

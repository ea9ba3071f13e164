// Event scripts: the key name table, the line parser (one step per line, words separated by spaces,
// '#' starts a comment line) and the replay driver that injects one step per call of the loop.
#include "platform/headless/event_script.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zel {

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
const int32_t KEY_NAME_COUNT = sizeof KEY_NAMES / sizeof KEY_NAMES[0];

int32_t key_code_of(const char* name) {
  for (int32_t i = 0; i < KEY_NAME_COUNT; i++)
    if (!strcasecmp(KEY_NAMES[i].name, name)) return KEY_NAMES[i].code;
  return 0;
}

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
  STEP_END,
};

struct Step {
  StepKind kind;
  int32_t line;
  int32_t window;
  int32_t a, b, c;  // coordinates, sizes, codes, as the kind says
  int32_t modifiers;
  char* text;  // typed text or snapshot path
};

struct EventScript {
  Step* steps;
  int32_t count;
  int32_t next;
  SnapshotWriter snapshot;
  void* snapshot_data;
};

// ---- Parsing --------------------------------------------------------------------------------------

struct Words {
  char* word[8];
  int32_t count;
  const char* rest;  // the text after the first word and one space
};

static Words split_words(char* line) {
  Words w{};
  char* p = line;
  while (*p == ' ' || *p == '\t') p++;
  char* after_first = nullptr;
  while (*p && w.count < 8) {
    w.word[w.count++] = p;
    while (*p && *p != ' ' && *p != '\t') p++;
    if (!after_first) after_first = *p ? p + 1 : p;
    if (*p) *p++ = 0;
    while (*p == ' ' || *p == '\t') p++;
  }
  w.rest = after_first;
  return w;
}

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
#define COUNT(table) static_cast<int32_t>(sizeof table / sizeof table[0])

// Modifier words from words[first] on; false at a word that is none.
static bool parse_modifiers(const Words& w, int32_t first, int32_t* out) {
  *out = 0;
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

// Fills `step` from one line's words; the message of the fault, or null.
static const char* parse_step(const Words& w, Step* step) {
  const char* verb = w.word[0];
  int32_t n = w.count;
  auto window = [&](int32_t at) { return parse_int(w.word[at], &step->window) && step->window > 0; };
  if (!strcmp(verb, "wait")) {
    step->kind = STEP_WAIT;
    return n == 2 && parse_int(w.word[1], &step->a) && step->a >= 0 ? nullptr : "wait takes milliseconds";
  }
  if (!strcmp(verb, "move") || !strcmp(verb, "press") || !strcmp(verb, "release")) {
    step->kind = verb[0] == 'm' ? STEP_MOVE : verb[0] == 'p' ? STEP_PRESS : STEP_RELEASE;
    if (n < 4 || !window(1) || !parse_int(w.word[2], &step->a) || !parse_int(w.word[3], &step->b))
      return "expected a window number and x y";
    int32_t first_modifier = 4;
    step->c = MOUSE_NO_BUTTON;
    if (step->kind != STEP_MOVE) {
      if (!lookup(BUTTONS, COUNT(BUTTONS), w.word[4], &step->c)) return "expected left, middle or right";
      first_modifier = 5;
    }
    return parse_modifiers(w, first_modifier, &step->modifiers) ? nullptr : "unknown modifier";
  }
  if (!strcmp(verb, "wheel")) {
    step->kind = STEP_WHEEL;
    if (n < 3 || !window(1) || !parse_int(w.word[2], &step->a)) return "expected a window number and a delta";
    int32_t first_modifier = 3;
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
    if (!step->a) return "unknown key name";
    return parse_modifiers(w, 3, &step->modifiers) ? nullptr : "unknown modifier";
  }
  if (!strcmp(verb, "type")) {
    step->kind = STEP_TYPE;
    if (!*w.rest) return "type takes text";
    step->text = copy_string(w.rest);
    return step->text ? nullptr : "out of memory";
  }
  if (!strcmp(verb, "char")) {
    step->kind = STEP_CHAR;
    return n == 2 && parse_int(w.word[1], &step->a) && step->a >= 0 ? nullptr : "char takes a code unit";
  }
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
  if (!strcmp(verb, "end")) {
    step->kind = STEP_END;
    return n == 1 ? nullptr : "end takes nothing";
  }
  return "unknown step";
}

static char* format_error(int32_t line, const char* message) {
  char* text = static_cast<char*>(malloc(strlen(message) + 24));
  if (text) snprintf(text, strlen(message) + 24, "%d: %s", line, message);
  return text;
}

void free_event_script(EventScript* script) {
  if (!script) return;
  for (int32_t i = 0; i < script->count; i++) free(script->steps[i].text);
  free(script->steps);
  free(script);
}

EventScript* parse_event_script(const char* text, char** error) {
  *error = nullptr;
  EventScript* script = static_cast<EventScript*>(calloc(1, sizeof(EventScript)));
  if (!script) return nullptr;
  int32_t capacity = 0, line_number = 0;
  const char* p = text;
  while (*p) {
    const char* end = strchr(p, '\n');
    size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
    line_number++;
    char* line = static_cast<char*>(malloc(length + 1));
    if (!line) {
      free_event_script(script);
      return nullptr;
    }
    memcpy(line, p, length);
    line[length] = 0;
    if (length && line[length - 1] == '\r') line[length - 1] = 0;
    p = end ? end + 1 : p + length;
    Words words = split_words(line);
    if (words.count == 0 || words.word[0][0] == '#') {
      free(line);
      continue;
    }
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
  const unsigned char* s = *p;
  uint32_t c = *s++;
  int32_t extra = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (c >= 0x80 && extra == 0) {
    *p = s;
    return 0xFFFD;
  }
  if (extra) c &= 0x3F >> extra;
  for (int32_t i = 0; i < extra; i++, s++) {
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

// Runs one step; the milliseconds to wait before the next.
static int32_t run_step(EventScript* script, const Step& step) {
  PlatformWindow* w = headless_window(step.window);
  bool needs_window = step.kind != STEP_WAIT && step.kind != STEP_KEY_DOWN && step.kind != STEP_KEY_UP &&
                      step.kind != STEP_TYPE && step.kind != STEP_CHAR && step.kind != STEP_ANSWER &&
                      step.kind != STEP_END;
  if (needs_window && !w) {
    report(step, "no such window");
    return 0;
  }
  switch (step.kind) {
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
      if (!script->snapshot || !script->snapshot(w, step.text, script->snapshot_data))
        report(step, "cannot write the snapshot");
      break;
    case STEP_END: return -1;
  }
  return 0;
}

static int32_t drive(void* data) {
  EventScript* script = static_cast<EventScript*>(data);
  if (script->next >= script->count) {
    headless_window_system()->quit_loop(0);
    return -1;
  }
  const Step& step = script->steps[script->next++];
  int32_t wait = run_step(script, step);
  if (wait < 0) {
    script->next = script->count;
    headless_window_system()->quit_loop(0);
  }
  return wait;
}

void replay_event_script(EventScript* script, SnapshotWriter snapshot, void* snapshot_data) {
  script->next = 0;
  script->snapshot = snapshot;
  script->snapshot_data = snapshot_data;
  headless_set_driver(drive, script);
}

}  // namespace zel

// zel_gtk_driver ACTIONS [TIMEOUT_SECONDS]: plays a small action file against windows on the X
// display named by DISPLAY, as a user would (pointer, wheel, keys, text, resizing, closing), and
// captures or checks pixels. Exit status 0 when every action ran, 1 when one failed, 2 for a faulty
// file or no usable display. Failures are written as "actions:LINE: message" on the standard error.
// One action a line ('#' starts a comment); X and Y are in the client area of the current window:
//   window TITLE          wait for a shown top-level window with that title; it becomes current
//   wait-title TITLE      wait until the current window's title is TITLE    gone: until it is destroyed
//   focus                 give it the keyboard focus, as a window manager would
//   move X Y              press|release|click X Y left|middle|right     wheel up|down|left|right N
//   key NAME              key-down NAME   key-up NAME   (X key symbol names: Return, a, F5, Shift_L)
//   type TEXT             every character of the rest of the line (Shift where the character needs it)
//   resize WIDTH HEIGHT   close (asks the window to close)   wait MS
//   capture X Y WIDTH HEIGHT FILE.png (0: to the edge)   expect-image X Y FILE.png (opaque pixels, exactly)
//   expect-count X Y WIDTH HEIGHT RRGGBB N   exactly N pixels of the region show that color
//   expect-cursor NAME    the pointer shows the cursor theme's cursor of that name ("pointer", "text")
// Waiting steps give up after TIMEOUT_SECONDS (10).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image/png.h"
#include "tests/gtk/x_session.h"

namespace zel {
namespace {

enum ActionKind {
  ACT_WINDOW,
  ACT_WAIT_TITLE,
  ACT_GONE,
  ACT_FOCUS,
  ACT_MOVE,
  ACT_PRESS,
  ACT_RELEASE,
  ACT_CLICK,
  ACT_KEY,
  ACT_KEY_DOWN,
  ACT_KEY_UP,
  ACT_TYPE,
  ACT_WHEEL,
  ACT_RESIZE,
  ACT_CLOSE,
  ACT_WAIT,
  ACT_CAPTURE,
  ACT_EXPECT_IMAGE,
  ACT_EXPECT_COUNT,
  ACT_EXPECT_CURSOR,
};

// Operand letters: n a number, b a button name, w a wheel direction, k a key symbol name, c a color
// (RRGGBB in hex), f a file name, t the rest of the line (spaces kept).
struct ActionShape {
  const char* name;
  ActionKind kind;
  const char* operands;
};

const ActionShape ACTION_SHAPES[] = {
    {"window", ACT_WINDOW, "t"},
    {"wait-title", ACT_WAIT_TITLE, "t"},
    {"gone", ACT_GONE, ""},
    {"focus", ACT_FOCUS, ""},
    {"move", ACT_MOVE, "nn"},
    {"press", ACT_PRESS, "nnb"},
    {"release", ACT_RELEASE, "nnb"},
    {"click", ACT_CLICK, "nnb"},
    {"key", ACT_KEY, "k"},
    {"key-down", ACT_KEY_DOWN, "k"},
    {"key-up", ACT_KEY_UP, "k"},
    {"type", ACT_TYPE, "t"},
    {"wheel", ACT_WHEEL, "wn"},
    {"resize", ACT_RESIZE, "nn"},
    {"close", ACT_CLOSE, ""},
    {"wait", ACT_WAIT, "n"},
    {"capture", ACT_CAPTURE, "nnnnf"},
    {"expect-image", ACT_EXPECT_IMAGE, "nnf"},
    {"expect-count", ACT_EXPECT_COUNT, "nnnncn"},
    {"expect-cursor", ACT_EXPECT_CURSOR, "t"},
};

struct NamedValue {
  const char* name;
  int32_t value;
};
const NamedValue BUTTON_NAMES[] = {{"left", BUTTON_LEFT}, {"middle", BUTTON_MIDDLE}, {"right", BUTTON_RIGHT}};
const NamedValue WHEEL_NAMES[] = {{"up", WHEEL_UP}, {"down", WHEEL_DOWN}, {"left", WHEEL_LEFT}, {"right", WHEEL_RIGHT}};

struct Action {
  ActionKind kind;
  int32_t line;
  std::vector<int32_t> numbers;  // numbers, button and wheel values, key symbols, in operand order
  std::string text;              // the file name or the rest of the line
};

template <size_t N>
bool find_named(const NamedValue (&table)[N], const std::string& word, int32_t* value) {
  for (const NamedValue& entry : table) {
    if (word == entry.name) {
      *value = entry.value;
      return true;
    }
  }
  return false;
}

bool parse_number(const std::string& word, int32_t* value) {
  char* end = nullptr;
  long number = strtol(word.c_str(), &end, 10);
  if (word.empty() || *end || number < -100000 || number > 100000) return false;
  *value = static_cast<int32_t>(number);
  return true;
}

bool parse_color(const std::string& word, int32_t* value) {
  char* end = nullptr;
  unsigned long color = strtoul(word.c_str(), &end, 16);
  if (word.size() != 6 || *end) return false;
  *value = static_cast<int32_t>(0xFF000000u | color);
  return true;
}

// One operand; false with *error set when the word does not fit its letter.
bool parse_operand(char letter, const std::string& word, Action* action, std::string* error) {
  int32_t value = 0;
  bool ok = true;
  switch (letter) {
    case 'n': ok = parse_number(word, &value); break;
    case 'b': ok = find_named(BUTTON_NAMES, word, &value); break;
    case 'w': ok = find_named(WHEEL_NAMES, word, &value); break;
    case 'k': ok = (value = static_cast<int32_t>(keysym_named(word))) != 0; break;
    case 'c': ok = parse_color(word, &value); break;
    case 'f': action->text = word; return true;
  }
  if (!ok) *error = "unknown operand \"" + word + "\"";
  action->numbers.push_back(value);
  return ok;
}

bool parse_action(const std::string& line, Action* action, std::string* error) {
  std::istringstream words(line);
  std::string name;
  words >> name;
  const ActionShape* shape = nullptr;
  for (const ActionShape& entry : ACTION_SHAPES) {
    if (name == entry.name) shape = &entry;
  }
  if (!shape) {
    *error = "unknown action \"" + name + "\"";
    return false;
  }
  action->kind = shape->kind;
  for (const char* letter = shape->operands; *letter; letter++) {
    if (*letter == 't') {
      size_t start = line.find_first_not_of(' ', line.find(name) + name.size());
      action->text = start == std::string::npos ? "" : line.substr(start);
      if (action->text.empty()) *error = "\"" + name + "\" needs a text";
      return !action->text.empty();
    }
    std::string word;
    if (!(words >> word)) {
      *error = "\"" + name + "\" needs " + std::to_string(strlen(shape->operands)) + " operands";
      return false;
    }
    if (!parse_operand(*letter, word, action, error)) return false;
  }
  std::string extra;
  if (words >> extra) {
    *error = "too many operands";
    return false;
  }
  return true;
}

// The whole file; false after reporting the first faulty line.
bool parse_actions(const char* path, std::vector<Action>* actions) {
  std::ifstream file(path);
  if (!file) {
    fprintf(stderr, "zel_gtk_driver: cannot read %s\n", path);
    return false;
  }
  std::string line;
  for (int32_t number = 1; std::getline(file, line); number++) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(' ') == std::string::npos || line[line.find_first_not_of(' ')] == '#') continue;
    Action action{ACT_WAIT, number, {}, {}};
    std::string error;
    if (!parse_action(line, &action, &error)) {
      fprintf(stderr, "actions:%d: %s\n", number, error.c_str());
      return false;
    }
    actions->push_back(action);
  }
  return true;
}

// UTF-8 to code points (the action files are ours: a broken sequence becomes U+FFFD).
std::u32string decode_utf8(const std::string& text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int32_t length = c < 0x80 ? 1 : c >> 5 == 6 ? 2 : c >> 4 == 14 ? 3 : c >> 3 == 30 ? 4 : 0;
    if (length == 0 || i + static_cast<size_t>(length) > text.size()) {
      out.push_back(0xFFFD);
      i++;
      continue;
    }
    char32_t code = length == 1 ? c : c & (0x7F >> length);
    for (int32_t k = 1; k < length; k++) code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(code);
    i += static_cast<size_t>(length);
  }
  return out;
}

// ---- Running -----------------------------------------------------------------------------------------

double now_seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void sleep_milliseconds(int32_t milliseconds) {
  timespec t = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

// Toolkits merge the motion events that wait in their queue into the last one; a pause after each
// move lets the application read it first, so that every move is reported.
constexpr int32_t MOTION_PAUSE_MILLISECONDS = 80;

struct Run {
  XSession* session;
  unsigned long window;  // the window the actions act on, from the last "window" step
  double timeout;        // seconds any waiting step may take
};

// Polls `done` every 20 ms until it holds or the timeout passes.
template <typename Condition>
bool wait_until(const Run& run, Condition done) {
  double deadline = now_seconds() + run.timeout;
  while (!done()) {
    if (now_seconds() > deadline) return false;
    sleep_milliseconds(20);
  }
  return true;
}

bool write_png(const char* path, const std::vector<uint32_t>& pixels, int32_t width, int32_t height) {
  size_t size = 0;
  uint8_t* png = png_encode(pixels.data(), width, height, width, &size);
  if (!png) return false;
  FILE* file = fopen(path, "wb");
  bool written = file && fwrite(png, 1, size, file) == size;
  if (file && fclose(file) != 0) written = false;
  free(png);
  return written;
}

bool read_png(const std::string& path, DecodedPng* image) {
  std::ifstream file(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return file.good() || file.eof()
             ? png_decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), image) == PNG_DECODED
             : false;
}

// Compares a capture with the reference: only opaque reference pixels can be shown exactly, so
// any other is a fault of the reference. Returns the number of differing pixels; the first one
// is described in *first.
int64_t count_differences(const DecodedPng& reference, const std::vector<uint32_t>& actual, std::string* first) {
  int64_t differing = 0;
  for (int32_t y = 0; y < reference.height; y++) {
    for (int32_t x = 0; x < reference.width; x++) {
      size_t at = static_cast<size_t>(y) * static_cast<size_t>(reference.width) + static_cast<size_t>(x);
      uint32_t want = reference.pixels[at];
      if (want >> 24 == 0xFF && want == actual[at]) continue;
      if (differing++ == 0) {
        char text[96];
        snprintf(text, sizeof text, "(%d, %d): expected %08X, shown %08X%s", x, y, want, actual[at],
                 want >> 24 == 0xFF ? "" : " (the reference is not opaque there)");
        *first = text;
      }
    }
  }
  return differing;
}

// Captures until the region equals the reference or the timeout passes; the last capture is kept
// beside the reference as NAME.shown.png.
bool expect_image(const Run& run, const Action& action, std::string* error) {
  DecodedPng reference;
  if (!read_png(action.text, &reference)) {
    *error = "cannot read " + action.text;
    return false;
  }
  std::vector<uint32_t> shown;
  std::string first;
  int64_t differing = -1;
  wait_until(run, [&] {
    shown = capture_window(run.session, run.window, action.numbers[0], action.numbers[1], reference.width,
                           reference.height);
    differing = shown.empty() ? -1 : count_differences(reference, shown, &first);
    return differing == 0;
  });
  if (differing > 0) {
    std::string kept = action.text + ".shown.png";
    write_png(kept.c_str(), shown, reference.width, reference.height);
    *error = std::to_string(differing) + " pixels differ from " + action.text + ", first at " + first +
             " (the capture is in " + kept + ")";
  } else if (differing < 0) {
    *error = "cannot read the window's pixels";
  }
  free(reference.pixels);
  return differing == 0;
}

// A width or height of 0 captures up to the window's right or bottom edge.
// Waits until exactly N pixels of the region show the color (a canvas's whole content in one color
// is all on the screen when N is its width times its height).
bool expect_count(const Run& run, const Action& action, std::string* error) {
  const std::vector<int32_t>& n = action.numbers;
  uint32_t color = static_cast<uint32_t>(n[4]);
  int64_t shown = -1;
  bool equal = wait_until(run, [&] {
    std::vector<uint32_t> pixels = capture_window(run.session, run.window, n[0], n[1], n[2], n[3]);
    shown = pixels.empty() ? -1 : static_cast<int64_t>(std::count(pixels.begin(), pixels.end(), color));
    return shown == n[5];
  });
  if (!equal) *error = std::to_string(shown) + " pixels show the color, not " + std::to_string(n[5]);
  return equal;
}

bool capture(const Run& run, const Action& action, std::string* error) {
  int32_t x = action.numbers[0], y = action.numbers[1], width = action.numbers[2], height = action.numbers[3];
  int32_t window_width = 0, window_height = 0;
  window_size(run.session, run.window, &window_width, &window_height);
  if (width == 0) width = window_width - x;
  if (height == 0) height = window_height - y;
  std::vector<uint32_t> pixels;
  if (width > 0 && height > 0) pixels = capture_window(run.session, run.window, x, y, width, height);
  if (pixels.empty())
    *error = "cannot read the window's pixels";
  else if (!write_png(action.text.c_str(), pixels, width, height))
    *error = "cannot write " + action.text;
  return error->empty();
}

bool find_current_window(Run* run, const Action& action, std::string* error) {
  bool found = wait_until(*run, [&] { return (run->window = find_window(run->session, action.text)) != 0; });
  if (!found) *error = "no window titled \"" + action.text + "\" appeared";
  return found;
}

bool run_action(Run* run, const Action& action, std::string* error) {
  const std::vector<int32_t>& n = action.numbers;
  if (action.kind != ACT_WINDOW && action.kind != ACT_WAIT && !run->window) {
    *error = "no window yet: start with \"window TITLE\"";
    return false;
  }
  auto pointer_at = [&](int32_t x, int32_t y) {
    bool moved = move_pointer(run->session, run->window, x, y);
    if (!moved) *error = "the window is gone";
    sleep_milliseconds(MOTION_PAUSE_MILLISECONDS);
    return moved;
  };
  switch (action.kind) {
    case ACT_WINDOW: return find_current_window(run, action, error);
    case ACT_WAIT_TITLE:
      if (wait_until(*run, [&] { return window_title(run->session, run->window) == action.text; })) return true;
      *error = "the title stayed \"" + window_title(run->session, run->window) + "\"";
      return false;
    case ACT_GONE:
      if (wait_until(*run, [&] { return !window_exists(run->session, run->window); })) return true;
      *error = "the window is still there";
      return false;
    case ACT_FOCUS: focus_window(run->session, run->window); return true;
    case ACT_MOVE: return pointer_at(n[0], n[1]);
    case ACT_PRESS:
    case ACT_RELEASE:
    case ACT_CLICK:
      if (!pointer_at(n[0], n[1])) return false;
      if (action.kind != ACT_RELEASE) press_button(run->session, n[2], true);
      if (action.kind != ACT_PRESS) press_button(run->session, n[2], false);
      return true;
    case ACT_KEY:
    case ACT_KEY_DOWN:
    case ACT_KEY_UP: {
      unsigned long keysym = static_cast<unsigned long>(n[0]);
      bool sent = (action.kind == ACT_KEY_UP || send_key(run->session, keysym, true)) &&
                  (action.kind == ACT_KEY_DOWN || send_key(run->session, keysym, false));
      if (!sent) *error = "no key carries that symbol";
      return sent;
    }
    case ACT_TYPE:
      if (type_text(run->session, decode_utf8(action.text))) return true;
      *error = "a character could not be typed";
      return false;
    case ACT_WHEEL: turn_wheel(run->session, n[0], n[1]); return true;
    case ACT_RESIZE: resize_window(run->session, run->window, n[0], n[1]); return true;
    case ACT_CLOSE: request_close(run->session, run->window); return true;
    case ACT_WAIT: sleep_milliseconds(n[0]); return true;
    case ACT_CAPTURE: return capture(*run, action, error);
    case ACT_EXPECT_IMAGE: return expect_image(*run, action, error);
    case ACT_EXPECT_COUNT: return expect_count(*run, action, error);
    case ACT_EXPECT_CURSOR:
      if (wait_until(*run, [&] { return cursor_name(run->session) == action.text; })) return true;
      *error = "the pointer shows the cursor \"" + cursor_name(run->session) + "\"";
      return false;
  }
  return false;
}

int32_t run_actions(const std::vector<Action>& actions, double timeout) {
  XSession* session = open_x_session();
  if (!session) return 2;
  std::vector<std::u32string> texts;
  for (const Action& action : actions) {
    if (action.kind == ACT_TYPE) texts.push_back(decode_utf8(action.text));
  }
  int32_t status = prepare_typing(session, texts) ? 0 : 2;
  Run run{session, 0, timeout};
  for (const Action& action : actions) {
    std::string error;
    if (status != 0) break;
    if (!run_action(&run, action, &error)) {
      fprintf(stderr, "actions:%d: %s\n", action.line, error.c_str());
      status = 1;
    }
  }
  close_x_session(session);
  return status;
}

}  // namespace
}  // namespace zel

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: zel_gtk_driver ACTIONS [TIMEOUT_SECONDS]\n");
    return 2;
  }
  std::vector<zel::Action> actions;
  if (!zel::parse_actions(argv[1], &actions)) return 2;
  double timeout = argc == 3 ? atof(argv[2]) : 10.0;
  return zel::run_actions(actions, timeout > 0 ? timeout : 10.0);
}

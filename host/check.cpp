// `zel check`: compiles the application without running its init, reports the first compile error as
// "file:line:column: error: message" with the source line and a caret (naming the identifier, or the
// function and its arity, that the plain message leaves out), then warns, script by script, about
// code that compiles but does not do what it seems to: float and string operands of the integer
// operators, locals that are assigned but never read, and code after a return in the same block.
// The warnings come from the scripts' tokens alone; scripts rewritten by token processors get none.
#include "host/check.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "platform/platform.h"
#include "runtime/compiler/compile_diagnostic.h"
#include "runtime/compiler/compiler.h"
#include "runtime/compiler/tokenizer.h"

namespace zel {

// ---- Growing arrays (checked: a failed allocation is reported, never thrown) -----------------------
template <typename T>
struct List {
  T* items = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;
  bool failed = false;
};

template <typename T>
static bool push(List<T>* list, const T& item) {
  if (list->count == list->capacity) {
    int32_t capacity = list->capacity ? list->capacity * 2 : 16;
    void* grown = capacity < (1 << 26) ? realloc(list->items, sizeof(T) * static_cast<size_t>(capacity)) : nullptr;
    if (!grown) {
      list->failed = true;
      return false;
    }
    list->items = static_cast<T*>(grown);
    list->capacity = capacity;
  }
  list->items[list->count++] = item;
  return true;
}

template <typename T>
static void release(List<T>* list) {
  free(list->items);
  *list = List<T>{};
}

// ---- Source files and their tokens -------------------------------------------------------------------
struct Token {
  TokenKind kind;
  int32_t offset;
  int32_t length;
  int32_t line;
};

struct Source {
  char* name;  // as registered, "game/main.zel"
  char* text;  // NUL-terminated
  int32_t length;
  List<Token> tokens;
  List<int32_t> line_starts;  // offset of the first byte of each line, in order
  bool complete;              // the whole text scanned without a tokenizer error
};

// Regular files only: a pipe without a writer would block the check. Read whole in one block of
// the file's size (what the compiler reads too), NUL-terminated.
static char* read_file(const char* path, int32_t* length) {
  FILE* file = nullptr;
  if (open_regular_file(path, &file) != FILE_OPENED) return nullptr;
  struct stat info;
  char* text = nullptr;
  if (fstat(fileno(file), &info) == 0 && info.st_size >= 0 && info.st_size < 0x7FFFFFFF) {
    const size_t size = static_cast<size_t>(info.st_size);
    text = static_cast<char*>(malloc(size + 1));
    if (text && fread(text, 1, size, file) == size) {
      text[size] = '\0';
      *length = static_cast<int32_t>(size);
    } else {
      free(text);
      text = nullptr;
    }
  }
  fclose(file);
  return text;
}

static bool load_source(Source* s, const char* name) {
  *s = Source{};
  s->name = strdup(name);
  s->text = s->name ? read_file(name, &s->length) : nullptr;
  if (!s->text) return false;
  push(&s->line_starts, 0);
  for (int32_t i = 0; i < s->length; i++)
    if (s->text[i] == '\n') push(&s->line_starts, i + 1);
  Tokenizer t;
  init_tokenizer(&t, s->text);
  while (next_token(&t)) push(&s->tokens, Token{t.kind, static_cast<int32_t>(t.start - s->text), t.length, t.line});
  s->complete = t.error == nullptr && !s->tokens.failed;
  return true;
}

static void free_source(Source* s) {
  free(s->name);
  free(s->text);
  release(&s->tokens);
  release(&s->line_starts);
}

// The 1-based line of `offset`: a search of the line starts, so that many reports stay linear; a
// walk from the start when they could not all be kept.
static int32_t line_of_offset(const Source* s, int32_t offset) {
  if (s->line_starts.failed) {
    int32_t line = 1;
    for (int32_t i = 0; i < offset; i++) line += s->text[i] == '\n';
    return line;
  }
  int32_t low = 0, high = s->line_starts.count;  // line_starts[low] <= offset < line_starts[high]
  while (high - low > 1) {
    int32_t middle = low + (high - low) / 2;
    if (s->line_starts.items[middle] <= offset)
      low = middle;
    else
      high = middle;
  }
  return low + 1;
}

static bool is_symbol(const Source* s, int32_t i, const char* symbol) {
  if (i < 0 || i >= s->tokens.count) return false;
  const Token& t = s->tokens.items[i];
  if (t.kind < TOKEN_SYMBOL1 || t.kind > TOKEN_SYMBOL4) return false;
  return static_cast<size_t>(t.length) == strlen(symbol) && memcmp(s->text + t.offset, symbol, t.length) == 0;
}

static TokenKind kind_at(const Source* s, int32_t i) {
  return i >= 0 && i < s->tokens.count ? s->tokens.items[i].kind : TOKEN_NONE;
}

static bool same_text(const Source* s, int32_t i, int32_t j) {
  const Token &a = s->tokens.items[i], &b = s->tokens.items[j];
  return a.length == b.length && memcmp(s->text + a.offset, s->text + b.offset, a.length) == 0;
}

static bool is_open(const Source* s, int32_t i) {
  return is_symbol(s, i, "(") || is_symbol(s, i, "[") || is_symbol(s, i, "{");
}
static bool is_close(const Source* s, int32_t i) {
  return is_symbol(s, i, ")") || is_symbol(s, i, "]") || is_symbol(s, i, "}");
}

// The token that begins at `offset`, or the first one after it; -1 past the end.
static int32_t token_at(const Source* s, int32_t offset) {
  for (int32_t i = 0; i < s->tokens.count; i++)
    if (s->tokens.items[i].offset >= offset) return i;
  return -1;
}

// ---- Reports ------------------------------------------------------------------------------------------
// Prints "file:line:column: severity: message", the source line and a caret under the offset (tabs
// of the line are kept, so the caret lines up in any tab width). A negative offset has no column.
static void report(FILE* out, const Source* s, const char* name, int32_t line, int32_t offset, const char* severity,
                   const char* format, ...) {
  const char* text = s ? s->text : nullptr;
  const char* line_start = nullptr;
  if (text && offset >= 0 && offset <= s->length) {
    line_start = text + offset;
    while (line_start > text && line_start[-1] != '\n') line_start--;
    line = line_of_offset(s, offset);  // the offset's own (a call over several lines is recorded at its end)
  } else if (text && line > 0) {
    line_start = text;
    for (int32_t l = 1; l < line && line_start; l++) {
      line_start = strchr(line_start, '\n');
      if (line_start) line_start++;
    }
  }
  int32_t column = 0;
  if (line_start && offset >= 0)
    for (const char* p = line_start; p < text + offset; p++)
      if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) column++;
  if (offset >= 0)
    fprintf(out, "%s:%d:%d: %s: ", name, line, column + 1, severity);
  else
    fprintf(out, "%s:%d: %s: ", name, line, severity);
  va_list args;
  va_start(args, format);
  vfprintf(out, format, args);
  va_end(args);
  fputc('\n', out);
  if (!line_start) return;
  const char* line_end = line_start;
  while (*line_end && *line_end != '\n' && *line_end != '\r') line_end++;
  fprintf(out, "%.*s\n", static_cast<int>(line_end - line_start), line_start);
  if (offset < 0) return;
  for (const char* p = line_start; p < text + offset; p++) {
    if (*p == '\t')
      fputc('\t', out);
    else if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80)
      fputc(' ', out);
  }
  fputs("^\n", out);
}

// ---- The compile error ----------------------------------------------------------------------------------
// The script functions of a source named `name` with another number of parameters, and natives of
// that name, as "name#1, name#3".
static void other_arities(const Source* s, Heap* heap, const char* key, char* out, size_t size) {
  out[0] = '\0';
  const char* hash = strrchr(key, '#');
  if (!hash) return;
  size_t name_length = static_cast<size_t>(hash - key);
  int32_t arity = atoi(hash + 1);
  size_t used = 0;
  int32_t found = 0;
  auto add = [&](int32_t n) {
    int written =
        snprintf(out + used, size - used, "%s%.*s#%d", found ? ", " : "", static_cast<int>(name_length), key, n);
    if (written > 0 && used + static_cast<size_t>(written) < size) {
      used += static_cast<size_t>(written);
      found++;
    }
  };
  bool seen[256] = {};
  for (int32_t i = 0; s && i + 2 < s->tokens.count; i++) {
    if (kind_at(s, i) != TOKEN_KW_FUNCTION) continue;
    int32_t n = i + (is_symbol(s, i + 1, "@") ? 2 : 1);
    const Token& t = s->tokens.items[n];
    if (t.kind != TOKEN_IDENTIFIER || static_cast<size_t>(t.length) != name_length ||
        memcmp(s->text + t.offset, key, name_length) != 0 || !is_symbol(s, n + 1, "("))
      continue;
    int32_t params = 0;
    for (int32_t j = n + 2; j < s->tokens.count && !is_symbol(s, j, ")"); j++)
      if (kind_at(s, j) == TOKEN_IDENTIFIER) params++;
    if (params != arity && params < 256 && !seen[params]) {
      seen[params] = true;
      add(params);
    }
  }
  char native[300];
  for (int32_t n = 0; n < 32; n++) {
    if (n == arity || (n < 256 && seen[n])) continue;
    snprintf(native, sizeof native, "%.*s#%d", static_cast<int>(name_length), key, n);
    if (find_native(heap, native)) add(n);
  }
}

// The position of a call or reference of `key` on `line`: its name followed by "(", or "name#N".
static int32_t find_use_of_key_on(const Source* s, const char* key, int32_t line) {
  const char* hash = strrchr(key, '#');
  if (!hash) return -1;
  size_t name_length = static_cast<size_t>(hash - key);
  for (int32_t i = 0; i < s->tokens.count; i++) {
    const Token& t = s->tokens.items[i];
    if (t.line != line) continue;
    const char* text = s->text + t.offset;
    if (t.kind == TOKEN_ARITY_NAME && static_cast<size_t>(t.length) == strlen(key) && memcmp(text, key, t.length) == 0)
      return t.offset;
    if (t.kind == TOKEN_IDENTIFIER && static_cast<size_t>(t.length) == name_length &&
        memcmp(text, key, name_length) == 0 && is_symbol(s, i + 1, "(") && kind_at(s, i - 1) != TOKEN_KW_FUNCTION)
      return t.offset;
  }
  return -1;
}

// Messages that leave out the name they are about, and where that name stands relative to the
// token the compiler had reached.
enum Locator {
  NAME_HERE,          // the token itself
  NAME_BEFORE,        // the token before it
  DECLARED_BEFORE,    // the latest name declared by the var statement it is in
  FUNCTION_DECLARED,  // the function whose declaration it is in, with its arity
  INTRINSIC_CALLED,   // the name before the parentheses that close here
  FUNCTION_CALLED,    // the same with the number of arguments, or the function reference here
};
struct NamedMessage {
  const char* message;
  Locator locator;
  const char* format;  // the message with the name
};
static const NamedMessage NAMED_MESSAGES[] = {
    {"undefined variable name", NAME_BEFORE, "undefined variable name '%.*s'"},
    {"undefined function name", FUNCTION_CALLED, "undefined function name '%.*s'"},
    {"unknown constant name", NAME_HERE, "unknown constant name '%.*s'"},
    {"duplicate variable name in current scope", DECLARED_BEFORE, "duplicate variable name '%.*s' in current scope"},
    {"duplicate parameter name", NAME_HERE, "duplicate parameter name '%.*s'"},
    {"duplicate local variable", NAME_HERE, "duplicate local variable '%.*s'"},
    {"duplicate constant", DECLARED_BEFORE, "duplicate constant '%.*s'"},
    {"duplicate function name", FUNCTION_DECLARED, "duplicate function name '%.*s'"},
    {"native function not present", FUNCTION_DECLARED, "native function '%.*s' not present"},
    {"declaration of constant in multiple imports", NAME_HERE, "declaration of constant '%.*s' in multiple imports"},
    {"declaration of function in multiple imports", FUNCTION_CALLED,
     "declaration of function '%.*s' in multiple imports"},
    {"declaration of local variable in multiple imports", NAME_HERE,
     "declaration of local variable '%.*s' in multiple imports"},
    {"improper number of function parameters", INTRINSIC_CALLED, "improper number of function parameters for '%.*s'"},
};

// Statements end at these tokens; a search backwards for a name stops there.
static bool ends_statement(const Source* s, int32_t i) {
  return is_symbol(s, i, ";") || is_symbol(s, i, "{") || is_symbol(s, i, "}");
}

// The token of the name a message is about, or -1.
static int32_t locate_name(const Source* s, int32_t at, Locator locator) {
  switch (locator) {
    case NAME_HERE: return at;
    case NAME_BEFORE: return at - 1;
    case DECLARED_BEFORE:
      for (int32_t j = at - 1; j > 0 && !(ends_statement(s, j) && j < at - 1); j--)
        if (kind_at(s, j) == TOKEN_IDENTIFIER &&
            (kind_at(s, j - 1) == TOKEN_KW_VAR || kind_at(s, j - 1) == TOKEN_KW_CONST || is_symbol(s, j - 1, ",") ||
             is_symbol(s, j - 1, "(") || is_symbol(s, j - 1, "{") || is_symbol(s, j - 1, "@")))
          return j;
      return -1;
    case FUNCTION_DECLARED:
      for (int32_t j = at; j >= 0; j--)
        if (kind_at(s, j) == TOKEN_KW_FUNCTION) return j + (is_symbol(s, j + 1, "@") ? 2 : 1);
      return -1;
    case FUNCTION_CALLED:
      if (kind_at(s, at) == TOKEN_ARITY_NAME) return at;
      [[fallthrough]];
    case INTRINSIC_CALLED: {
      int32_t depth = 0;
      for (int32_t j = at; j >= 0; j--) {
        if (is_close(s, j))
          depth++;
        else if (is_open(s, j) && --depth == 0)
          return j - 1;
      }
      return -1;
    }
  }
  return -1;
}

// The number of arguments of the call whose name is at `name`.
static int32_t call_arity(const Source* s, int32_t name) {
  int32_t depth = 0, arguments = 0;
  for (int32_t j = name + 1; j < s->tokens.count; j++) {
    if (is_open(s, j))
      depth++;
    else if (is_close(s, j) && --depth == 0)
      break;
    else if (depth == 1 && arguments == 0)
      arguments = 1;
    if (depth == 1 && is_symbol(s, j, ",")) arguments++;
  }
  return arguments;
}

// The parameter count of the function declared with its name at `name`.
static int32_t declared_arity(const Source* s, int32_t name) {
  int32_t params = 0;
  for (int32_t j = name + 2; j < s->tokens.count && !is_symbol(s, j, ")"); j++)
    if (kind_at(s, j) == TOKEN_IDENTIFIER) params++;
  return params;
}

// A hint for messages whose usual cause the message does not say.
static const char* hint_for(const Source* s, int32_t at, int32_t offset, const char* message) {
  if (!s || offset < 0 || offset >= s->length) return "";
  const char* p = s->text + offset;
  if (strcmp(message, "invalid float constant") == 0) {
    if (*p == '-') p++;
    while (*p >= '0' && *p <= '9') p++;
    if (p[0] == '.' && p[1] == '.') return " (a range needs spaces around '..', as in 1 .. 5)";
  }
  if (strcmp(message, "expected statement or '}'") == 0 && kind_at(s, at) == TOKEN_KW_ELSE)
    return " ('else' follows only a braced block: if (c) { ... } else ...)";
  return "";
}

// A call spread over several lines is recorded at a later line than its name: look upwards.
static int32_t find_use_of_key(const Source* s, const char* key, int32_t line) {
  for (int32_t l = line; l >= 1 && l > line - 50; l--) {
    int32_t offset = find_use_of_key_on(s, key, l);
    if (offset >= 0) return offset;
  }
  return -1;
}

static void report_compile_error(FILE* out, Heap* heap, const CompileDiagnostic* d, const char* error_text) {
  Source source;
  bool have_source = d->script && load_source(&source, d->script);
  const Source* s = have_source ? &source : nullptr;
  const char* message = d->message;
  if (d->key) {
    int32_t offset = s ? find_use_of_key(s, d->key, d->line) : -1;
    char others[512];
    other_arities(s, heap, d->key, others, sizeof others);
    if (others[0])
      report(out, s, d->script, d->line, offset, "error", "%s '%s' (%s %s)", message, d->key, others,
             strchr(others, ',') ? "exist" : "exists");
    else
      report(out, s, d->script, d->line, offset, "error", "%s '%s'", message, d->key);
  } else {
    int32_t offset = d->offset;
    int32_t at = s && offset >= 0 ? token_at(s, offset) : -1;
    if (s && offset >= 0 && at < 0) at = s->tokens.count;  // the compiler stood at the end of the text
    const NamedMessage* named = nullptr;
    int32_t name = -1;
    for (const NamedMessage& m : NAMED_MESSAGES) {
      if (!s || at < 0 || strcmp(m.message, message) != 0) continue;
      int32_t i = locate_name(s, at, m.locator);
      TokenKind k = kind_at(s, i);
      if (k == TOKEN_IDENTIFIER || k == TOKEN_ARITY_NAME) {
        named = &m;
        name = i;
        offset = s->tokens.items[i].offset;
      }
    }
    // A loader's message (a missing or unreadable import) stands in the error text alone.
    if (error_text && !strstr(error_text, message)) message = error_text;
    bool call = named && named->locator == FUNCTION_CALLED && kind_at(s, name) == TOKEN_IDENTIFIER;
    if (named && (named->locator == FUNCTION_DECLARED || call)) {
      const Token& t = s->tokens.items[name];
      char key[300];
      snprintf(key, sizeof key, "%.*s#%d", t.length < 256 ? t.length : 256, s->text + t.offset,
               call ? call_arity(s, name) : declared_arity(s, name));
      report(out, s, d->script, d->line, offset, "error", named->format, static_cast<int>(strlen(key)), key);
    } else if (named) {
      const Token& t = s->tokens.items[name];
      report(out, s, d->script, d->line, offset, "error", named->format, t.length, s->text + t.offset);
    } else {
      report(out, s, d->script, d->line, offset, "error", "%s%s", message, hint_for(s, at, offset, message));
    }
  }
  if (have_source) free_source(&source);
}

// ---- Warnings -------------------------------------------------------------------------------------------
enum Holds { HOLDS_NOTHING_YET, HOLDS_FLOAT, HOLDS_STRING, HOLDS_OTHER };

struct Local {
  int32_t name;   // token of its declaration
  int32_t scope;  // depth of the block it belongs to
  bool parameter;
  bool two_result;  // declared by var (a, b) = ...: one of the two is often not needed
  bool read;
  Holds holds;
  bool closed;
};

// An operand of an integer operator that is a variable: the warning depends on what it holds.
struct Suspect {
  int32_t op;
  int32_t operand;
  int32_t local;
};

struct Warning {
  int32_t token;
  char text[200];
};

static const char* const INTEGER_OPERATORS[] = {
    "+", "-", "*",  "/",  "%",  "<",  "<=", ">",  ">=", "<<", ">>",  ">>>", "&",
    "|", "^", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>=", ">>>="};
static const char* const ASSIGNMENTS[] = {"=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>=", ">>>="};
// What makes a brace an extended (float) operator when met at its top level.
static const char* const FLOAT_MARKERS[] = {"+", "-", "*", "/", "<", ">", "!=", "<=", "==", ">="};

static bool is_one_of(const Source* s, int32_t i, const char* const* symbols, size_t count) {
  for (size_t k = 0; k < count; k++)
    if (is_symbol(s, i, symbols[k])) return true;
  return false;
}
#define IS_ONE_OF(s, i, table) is_one_of(s, i, table, sizeof table / sizeof table[0])

// The token that closes the bracket opened at `i`, or the end.
static int32_t matching(const Source* s, int32_t i) {
  int32_t depth = 0;
  for (int32_t j = i; j < s->tokens.count; j++) {
    if (is_open(s, j))
      depth++;
    else if (is_close(s, j) && --depth == 0)
      return j;
  }
  return s->tokens.count;
}

enum Bracket { BRACKET_PAREN, BRACKET_BLOCK, BRACKET_FLOAT, BRACKET_VALUES };

// A brace that stands where a value is expected is a value form: a hash, a concatenation, a
// statement expression (all holding ordinary expressions) or an extended float operator.
static Bracket classify_value_brace(const Source* s, int32_t open) {
  int32_t close = matching(s, open);
  if (close == open + 1) return BRACKET_VALUES;
  bool floating = false;
  int32_t depth = 0;
  for (int32_t j = open + 1; j < close; j++) {
    if (is_open(s, j)) {
      depth++;
      continue;
    }
    if (is_close(s, j)) {
      depth--;
      continue;
    }
    if (depth != 0) continue;
    if (is_symbol(s, j, "=") && (j == open + 1 || is_symbol(s, j - 1, ";") || is_symbol(s, j - 1, "}")))
      return BRACKET_BLOCK;
    if (is_symbol(s, j, ",")) return BRACKET_VALUES;
    if (!floating && is_symbol(s, j, ":")) return BRACKET_VALUES;
    bool negative_number =
        (kind_at(s, j) == TOKEN_INTEGER || kind_at(s, j) == TOKEN_FLOAT) && s->text[s->tokens.items[j].offset] == '-';
    if (IS_ONE_OF(s, j, FLOAT_MARKERS) || (negative_number && j > open + 1)) floating = true;
  }
  return floating ? BRACKET_FLOAT : BRACKET_VALUES;
}

// A brace after one of these tokens opens a value form; after anything else, a block.
static bool brace_is_value(const Source* s, int32_t i, const List<Bracket>* open) {
  int32_t p = i - 1;
  if (p < 0) return false;
  if (is_symbol(s, p, "{")) return open->count > 0 && open->items[open->count - 1] != BRACKET_BLOCK;
  if (is_symbol(s, p, ")") || is_symbol(s, p, ";") || is_symbol(s, p, "}")) return false;
  if (kind_at(s, p) == TOKEN_KW_ELSE || kind_at(s, p) == TOKEN_KW_DO) return false;
  if (is_symbol(s, p, ":")) {
    // After a case label a block; inside a hash or parentheses a value.
    if (open->count > 0 && open->items[open->count - 1] != BRACKET_BLOCK) return true;
    for (int32_t j = p - 1; j >= 0; j--) {
      if (is_symbol(s, j, ";") || is_symbol(s, j, "{") || is_symbol(s, j, "}")) break;
      if (kind_at(s, j) == TOKEN_KW_CASE || kind_at(s, j) == TOKEN_KW_DEFAULT) return false;
    }
  }
  return true;
}

struct FunctionCheck {
  const Source* s;
  List<Local> locals;
  List<Suspect> suspects;
  List<Warning>* warnings;
  List<int32_t> aliases;  // tokens naming import aliases
  int32_t scope;
  uint8_t* warned;  // one flag per token of the source that has a warning; null: look through the list
  // The open locals of the function being checked: at most one per name, since declaring a name
  // again closes the old one. `names` maps a name (by the text of a token) to its open local, an
  // open-addressing table of name_capacity slots (a power of two, at most half full); `open` holds
  // the open locals in the order they were declared, so that a block's own are the last ones. With
  // no memory for them (null names) the locals are searched one by one.
  struct NameSlot {
    int32_t token;  // a token with the name's text, or -1 for an empty slot
    int32_t local;  // its open local, or -1
  } * names;
  int32_t name_capacity;
  List<int32_t> open;
};

static void warn(FunctionCheck* f, int32_t token, const char* format, ...) {
  Warning w;
  w.token = token;
  va_list args;
  va_start(args, format);
  vsnprintf(w.text, sizeof w.text, format, args);
  va_end(args);
  if (push(f->warnings, w) && f->warned) f->warned[token] = 1;
}

// The slot of the name of `token`: the one holding that text, or the empty one where it would go.
static FunctionCheck::NameSlot* name_slot(FunctionCheck* f, int32_t token) {
  const Token& t = f->s->tokens.items[token];
  uint32_t hash = 2166136261u;
  for (int32_t k = 0; k < t.length; k++) hash = (hash ^ static_cast<uint8_t>(f->s->text[t.offset + k])) * 16777619u;
  const uint32_t mask = static_cast<uint32_t>(f->name_capacity) - 1;
  for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
    FunctionCheck::NameSlot* slot = &f->names[i];
    if (slot->token < 0 || same_text(f->s, slot->token, token)) return slot;
  }
}

static int32_t find_visible_local(FunctionCheck* f, int32_t token) {
  if (f->names) {
    int32_t k = name_slot(f, token)->local;
    return k >= 0 && !f->locals.items[k].closed ? k : -1;
  }
  for (int32_t k = f->locals.count - 1; k >= 0; k--)
    if (!f->locals.items[k].closed && same_text(f->s, f->locals.items[k].name, token)) return k;
  return -1;
}

// A new open local; a name declared again in a block closes the old one. Null without memory.
static Local* declare(FunctionCheck* f, int32_t token, bool parameter, bool two_result) {
  int32_t old = find_visible_local(f, token);
  if (old >= 0) f->locals.items[old].closed = true;
  Local local{token, f->scope, parameter, two_result, false, parameter || two_result ? HOLDS_OTHER : HOLDS_NOTHING_YET,
              false};
  if (!push(&f->locals, local)) return nullptr;
  const int32_t k = f->locals.count - 1;
  if (f->names) {
    if (!push(&f->open, k)) {
      f->locals.count--;
      return nullptr;
    }
    FunctionCheck::NameSlot* slot = name_slot(f, token);
    slot->token = token;
    slot->local = k;
  }
  return &f->locals.items[k];
}

// What the expression starting at `i` puts into a variable: a lone float or string literal, or
// anything else.
static Holds value_kind(const Source* s, int32_t i) {
  bool ends = is_symbol(s, i + 1, ";") || is_symbol(s, i + 1, ",") || is_symbol(s, i + 1, ")");
  if (ends && kind_at(s, i) == TOKEN_FLOAT) return HOLDS_FLOAT;
  if (ends && kind_at(s, i) == TOKEN_STRING) return HOLDS_STRING;
  return HOLDS_OTHER;
}

static void assign(Local* l, Holds holds) {
  if (l->holds == HOLDS_NOTHING_YET)
    l->holds = holds;
  else if (l->holds != holds)
    l->holds = HOLDS_OTHER;
}

static void close_scope(FunctionCheck* f) {
  if (f->names) {
    // The block's own locals are the last ones opened: those of deeper blocks closed before it.
    while (f->open.count > 0 && f->locals.items[f->open.items[f->open.count - 1]].scope >= f->scope) {
      Local& l = f->locals.items[f->open.items[--f->open.count]];
      l.closed = true;
    }
    f->scope--;
    return;
  }
  for (int32_t k = 0; k < f->locals.count; k++) {
    Local& l = f->locals.items[k];
    if (l.scope == f->scope) l.closed = true;
  }
  f->scope--;
}

// A statement starts after these tokens.
static bool at_statement_start(const Source* s, int32_t i) {
  return i == 0 || is_symbol(s, i - 1, ";") || is_symbol(s, i - 1, "{") || is_symbol(s, i - 1, "}") ||
         is_symbol(s, i - 1, ":") || is_symbol(s, i - 1, ")") || kind_at(s, i - 1) == TOKEN_KW_ELSE ||
         kind_at(s, i - 1) == TOKEN_KW_DO;
}

// An operand token that ends a value (so that a following signed number is a subtraction).
static bool ends_operand(const Source* s, int32_t i) {
  TokenKind k = kind_at(s, i);
  return k == TOKEN_IDENTIFIER || (k >= TOKEN_INTEGER && k <= TOKEN_STRING) || is_symbol(s, i, ")") ||
         is_symbol(s, i, "]");
}

// The operand token next to an integer operator, when it is the whole operand: a literal or a name
// without trailing forms.
static bool whole_operand(const Source* s, int32_t i, bool left) {
  if (left)
    return kind_at(s, i) != TOKEN_IDENTIFIER ||
           (!is_symbol(s, i - 1, "->") && !is_symbol(s, i - 1, ":") && !is_symbol(s, i - 1, "@"));
  return !is_symbol(s, i + 1, "[") && !is_symbol(s, i + 1, "(") && !is_symbol(s, i + 1, "{") &&
         !is_symbol(s, i + 1, "->") && !is_symbol(s, i + 1, ":");
}

static void operator_text(const Source* s, int32_t op, char* out, size_t size) {
  const Token& t = s->tokens.items[op];
  if (t.kind == TOKEN_INTEGER || t.kind == TOKEN_FLOAT)
    snprintf(out, size, "-");  // a signed literal adds
  else
    snprintf(out, size, "%.*s", t.length, s->text + t.offset);
}

static void warn_literal_operand(FunctionCheck* f, int32_t op, int32_t operand) {
  const Source* s = f->s;
  char name[8];
  operator_text(s, op, name, sizeof name);
  const Token& t = s->tokens.items[operand];
  if (t.kind == TOKEN_FLOAT)
    warn(f, op, "'%s' works on integers, but %.*s is a float: write float arithmetic in braces, as in {a %s b}", name,
         t.length, s->text + t.offset, name);
  else if (strcmp(name, "+") == 0 || strcmp(name, "+=") == 0)
    warn(f, op, "'%s' works on integers, but %.*s is a string: join strings in braces, as in {a, b}", name, t.length,
         s->text + t.offset);
  else
    warn(f, op, "'%s' works on integers, but %.*s is a string", name, t.length, s->text + t.offset);
}

static void look_at_operand(FunctionCheck* f, int32_t op, int32_t operand, bool left) {
  const Source* s = f->s;
  if (operand < 0 || operand >= s->tokens.count || !whole_operand(s, operand, left)) return;
  TokenKind k = kind_at(s, operand);
  if (k == TOKEN_FLOAT || k == TOKEN_STRING) {
    warn_literal_operand(f, op, operand);
  } else if (k == TOKEN_IDENTIFIER) {
    int32_t local = find_visible_local(f, operand);
    if (local >= 0) push(&f->suspects, Suspect{op, operand, local});
  }
}

static bool seen_warning_at(const FunctionCheck* f, int32_t token) {
  if (f->warned) return f->warned[token] != 0;
  for (int32_t k = 0; k < f->warnings->count; k++)
    if (f->warnings->items[k].token == token) return true;
  return false;
}

static void warn_suspects(FunctionCheck* f) {
  const Source* s = f->s;
  for (int32_t k = 0; k < f->suspects.count; k++) {
    const Suspect& x = f->suspects.items[k];
    Holds holds = f->locals.items[x.local].holds;
    if ((holds != HOLDS_FLOAT && holds != HOLDS_STRING) || seen_warning_at(f, x.op)) continue;
    char name[8];
    operator_text(s, x.op, name, sizeof name);
    const Token& t = s->tokens.items[x.operand];
    if (holds == HOLDS_FLOAT)
      warn(f, x.op,
           "'%s' works on integers, but '%.*s' only ever holds a float: write float arithmetic in braces, as in {a %s "
           "b}",
           name, t.length, s->text + t.offset, name);
    else if (strcmp(name, "+") == 0 || strcmp(name, "+=") == 0)
      warn(f, x.op, "'%s' works on integers, but '%.*s' only ever holds a string: join strings in braces, as in {a, b}",
           name, t.length, s->text + t.offset);
    else
      warn(f, x.op, "'%s' works on integers, but '%.*s' only ever holds a string", name, t.length, s->text + t.offset);
  }
}

// A return statement directly in a block followed by more of the block.
static void look_after_return(FunctionCheck* f, int32_t i) {
  const Source* s = f->s;
  if (is_symbol(s, i - 1, ")") || kind_at(s, i - 1) == TOKEN_KW_ELSE) return;  // the body of if, while or for
  int32_t depth = 0, j = i + 1;
  for (; j < s->tokens.count; j++) {
    if (is_open(s, j))
      depth++;
    else if (is_close(s, j))
      depth--;
    else if (depth == 0 && is_symbol(s, j, ";"))
      break;
    if (depth < 0) return;
  }
  int32_t next = j + 1;
  if (next >= s->tokens.count || is_symbol(s, next, "}") || kind_at(s, next) == TOKEN_KW_CASE ||
      kind_at(s, next) == TOKEN_KW_DEFAULT)
    return;
  warn(f, next, "unreachable code after return");
}

// An identifier that names a local variable: a read, or a write when it is the target of an
// assignment or of a statement ++/--.
static void look_at_name(FunctionCheck* f, int32_t i) {
  const Source* s = f->s;
  if (is_symbol(s, i - 1, "->") || is_symbol(s, i - 1, "@") || kind_at(s, i - 1) == TOKEN_KW_FUNCTION) return;
  if (is_symbol(s, i + 1, ":"))
    for (int32_t k = 0; k < f->aliases.count; k++)
      if (same_text(s, f->aliases.items[k], i)) return;  // alias:name
  if (is_symbol(s, i - 1, ":") && kind_at(s, i - 2) == TOKEN_IDENTIFIER)
    for (int32_t k = 0; k < f->aliases.count; k++)
      if (same_text(s, f->aliases.items[k], i - 2)) return;
  int32_t k = find_visible_local(f, i);
  if (k < 0) return;
  Local* l = &f->locals.items[k];
  if (is_symbol(s, i + 1, "=")) {
    assign(l, value_kind(s, i + 2));
    return;
  }
  if (IS_ONE_OF(s, i + 1, ASSIGNMENTS)) {
    l->holds = HOLDS_OTHER;
    return;
  }
  bool step = is_symbol(s, i + 1, "++") || is_symbol(s, i + 1, "--");
  bool ends = is_symbol(s, i + 2, ";") || is_symbol(s, i + 2, ",") || is_symbol(s, i + 2, ")");
  if (step && ends && (at_statement_start(s, i) || is_symbol(s, i - 1, ",") || is_symbol(s, i - 1, ";"))) {
    l->holds = HOLDS_OTHER;
    return;
  }
  bool pre_step = (is_symbol(s, i - 1, "++") || is_symbol(s, i - 1, "--")) && at_statement_start(s, i - 1) &&
                  (is_symbol(s, i + 1, ";") || is_symbol(s, i + 1, ",") || is_symbol(s, i + 1, ")"));
  if (pre_step) {
    l->holds = HOLDS_OTHER;
    return;
  }
  l->read = true;
}

// var a = 1, b; declares from `i` (the token after var); returns the last token it looked at.
static int32_t look_at_declaration(FunctionCheck* f, int32_t i) {
  const Source* s = f->s;
  if (is_symbol(s, i, "(")) {  // var (a, b) = f(...)
    if (kind_at(s, i + 1) == TOKEN_IDENTIFIER) declare(f, i + 1, false, true);
    if (kind_at(s, i + 3) == TOKEN_IDENTIFIER) declare(f, i + 3, false, true);
    return i + 4;
  }
  if (kind_at(s, i) != TOKEN_IDENTIFIER) return i;
  Local* local = declare(f, i, false, false);
  if (!is_symbol(s, i + 1, "=")) {
    if (local) assign(local, HOLDS_OTHER);  // starts as the integer 0
    return i;
  }
  if (local) assign(local, value_kind(s, i + 2));
  return i + 1;
}

static void check_body(FunctionCheck* f, int32_t open, int32_t close) {
  const Source* s = f->s;
  List<Bracket> brackets;
  List<int32_t> declarations;  // bracket depths of the var statements being read
  for (int32_t i = open; i <= close && i < s->tokens.count; i++) {
    if (is_symbol(s, i, "{")) {
      Bracket b = i == open || !brace_is_value(s, i, &brackets) ? BRACKET_BLOCK : classify_value_brace(s, i);
      push(&brackets, b);
      f->scope++;
      continue;
    }
    if (is_symbol(s, i, "(") || is_symbol(s, i, "[")) {
      push(&brackets, BRACKET_PAREN);
      // (a, b) = f(...): both are written.
      if (is_symbol(s, i, "(") && at_statement_start(s, i) && kind_at(s, i + 1) == TOKEN_IDENTIFIER &&
          is_symbol(s, i + 2, ",") && kind_at(s, i + 3) == TOKEN_IDENTIFIER && is_symbol(s, i + 4, ")") &&
          is_symbol(s, i + 5, "=")) {
        for (int32_t n = i + 1; n <= i + 3; n += 2) {
          int32_t k = find_visible_local(f, n);
          if (k >= 0) f->locals.items[k].holds = HOLDS_OTHER;
        }
        i += 4;
      }
      continue;
    }
    if (is_close(s, i)) {
      if (is_symbol(s, i, "}")) close_scope(f);
      if (brackets.count > 0) brackets.count--;
      continue;
    }
    bool in_float = brackets.count > 0 && brackets.items[brackets.count - 1] == BRACKET_FLOAT;
    TokenKind k = kind_at(s, i);
    bool in_declaration = declarations.count > 0 && declarations.items[declarations.count - 1] == brackets.count;
    if (k == TOKEN_KW_VAR) {
      push(&declarations, brackets.count);
      i = look_at_declaration(f, i + 1);
    } else if (in_declaration && is_symbol(s, i, ",")) {
      i = look_at_declaration(f, i + 1);
    } else if (in_declaration && is_symbol(s, i, ";")) {
      declarations.count--;
    } else if (k == TOKEN_KW_RETURN) {
      look_after_return(f, i);
    } else if (k == TOKEN_IDENTIFIER) {
      look_at_name(f, i);
    } else if (!in_float && IS_ONE_OF(s, i, INTEGER_OPERATORS) && ends_operand(s, i - 1)) {
      look_at_operand(f, i, i - 1, true);
      if (!seen_warning_at(f, i)) look_at_operand(f, i, i + 1, false);
    } else if (!in_float && is_symbol(s, i, "-") && !ends_operand(s, i - 1)) {
      look_at_operand(f, i, i + 1, false);  // unary minus subtracts from the integer 0
    } else if (!in_float && (k == TOKEN_FLOAT || k == TOKEN_INTEGER) && s->text[s->tokens.items[i].offset] == '-' &&
               ends_operand(s, i - 1)) {
      // a -1.5 adds the signed literal
      look_at_operand(f, i, i - 1, true);
      if (k == TOKEN_FLOAT && !seen_warning_at(f, i)) warn_literal_operand(f, i, i);
    }
  }
  release(&brackets);
  release(&declarations);
}

// Room in the name table for every identifier of the function's tokens [first, end), at most half full.
static void make_name_table(FunctionCheck* f, int32_t first, int32_t end) {
  int64_t identifiers = 1;
  for (int32_t i = first; i < end && i < f->s->tokens.count; i++) identifiers += kind_at(f->s, i) == TOKEN_IDENTIFIER;
  int64_t capacity = 16;
  while (capacity < 2 * identifiers) capacity *= 2;
  f->names = capacity <= (1 << 28)
                 ? static_cast<FunctionCheck::NameSlot*>(malloc(sizeof(FunctionCheck::NameSlot) * capacity))
                 : nullptr;
  f->name_capacity = f->names ? static_cast<int32_t>(capacity) : 0;
  for (int32_t k = 0; k < f->name_capacity; k++) f->names[k] = FunctionCheck::NameSlot{-1, -1};
  f->open.count = 0;
}

static void check_function(FunctionCheck* f, int32_t params_open, int32_t body_open, int32_t body_close) {
  f->locals.count = 0;
  f->suspects.count = 0;
  f->scope = 1;
  make_name_table(f, params_open, body_close + 1);
  for (int32_t i = params_open + 1; i < body_open; i++)
    if (kind_at(f->s, i) == TOKEN_IDENTIFIER) declare(f, i, true, false);
  check_body(f, body_open, body_close);
  for (int32_t k = 0; k < f->locals.count; k++) {
    const Local& l = f->locals.items[k];
    if (!l.parameter && !l.two_result && !l.read) {
      const Token& t = f->s->tokens.items[l.name];
      warn(f, l.name, "local variable '%.*s' is assigned but never read", t.length, f->s->text + t.offset);
    }
  }
  warn_suspects(f);
  free(f->names);
  f->names = nullptr;
}

static int compare_warnings(const void* a, const void* b) {
  return static_cast<const Warning*>(a)->token - static_cast<const Warning*>(b)->token;
}

static int32_t warn_about_source(FILE* out, const Source* s) {
  if (!s->complete || kind_at(s, 0) == TOKEN_KW_USE) return 0;  // processed scripts compile other tokens
  List<Warning> warnings;
  // The flags keep a source with many warnings linear; without memory for them the list is searched.
  FunctionCheck f{
      s,       {}, {}, &warnings, {}, 0, static_cast<uint8_t*>(calloc(static_cast<size_t>(s->tokens.count) + 1, 1)),
      nullptr, 0,  {}};
  for (int32_t i = 0; i + 3 < s->tokens.count; i++)  // import "x": alias;
    if (kind_at(s, i) == TOKEN_KW_IMPORT && is_symbol(s, i + 2, ":") && kind_at(s, i + 3) == TOKEN_IDENTIFIER)
      push(&f.aliases, i + 3);
  for (int32_t i = 0; i < s->tokens.count; i++) {
    if (kind_at(s, i) != TOKEN_KW_FUNCTION) continue;
    int32_t open = i + 1;
    while (open < s->tokens.count && !is_symbol(s, open, "(")) open++;
    int32_t params_close = matching(s, open);
    if (!is_symbol(s, params_close + 1, "{")) continue;
    int32_t body_close = matching(s, params_close + 1);
    check_function(&f, open, params_close + 1, body_close);
    i = body_close;
  }
  if (warnings.count > 1) qsort(warnings.items, static_cast<size_t>(warnings.count), sizeof(Warning), compare_warnings);
  for (int32_t k = 0; k < warnings.count; k++) {
    const Token& t = s->tokens.items[warnings.items[k].token];
    report(out, s, s->name, t.line, t.offset, "warning", "%s", warnings.items[k].text);
  }
  int32_t count = warnings.count;
  release(&warnings);
  release(&f.locals);
  release(&f.suspects);
  release(&f.aliases);
  free(f.warned);
  release(&f.open);
  return count;
}

// ---- The application's scripts ---------------------------------------------------------------------------
struct Scripts {
  List<Source> sources;
};

static bool known(const Scripts* all, const char* name) {
  for (int32_t k = 0; k < all->sources.count; k++)
    if (strcmp(all->sources.items[k].name, name) == 0) return true;
  return false;
}

// game/main.zel and every script it imports or uses, found from the import and use statements.
static void gather_scripts(Scripts* all, const char* name) {
  if (known(all, name) || all->sources.count >= 1000) return;
  Source s;
  if (!load_source(&s, name)) {
    free_source(&s);
    return;
  }
  if (!push(&all->sources, s)) {
    free_source(&s);
    return;
  }
  const Source* added = &all->sources.items[all->sources.count - 1];
  List<char*> imports;
  for (int32_t i = 0; i + 1 < added->tokens.count; i++) {
    TokenKind k = kind_at(added, i);
    if ((k != TOKEN_KW_IMPORT && k != TOKEN_KW_USE) || kind_at(added, i + 1) != TOKEN_STRING) continue;
    const Token& t = added->tokens.items[i + 1];
    char path[1100];
    if (t.length < 2 || t.length > 1000) continue;
    snprintf(path, sizeof path, "%.*s.zel", t.length - 2, added->text + t.offset + 1);
    if (is_valid_script_name(path)) push(&imports, strdup(path));
  }
  for (int32_t k = 0; k < imports.count; k++) {
    if (imports.items[k]) gather_scripts(all, imports.items[k]);
    free(imports.items[k]);
  }
  release(&imports);
}

// The application starts by calling init() of game/main: without it the program cannot run, which
// is an error of the check, named with the arities of init that do exist.
static bool has_init(Heap* heap, Script* main, const Source* s) {
  if (get_function_reference(heap, main, "init#0").flag) return true;
  char others[512];
  other_arities(s, heap, "init#0", others, sizeof others);
  if (others[0])
    fprintf(stderr,
            "game/main.zel: error: function 'init#0' not found (%s %s): the application starts by calling init()\n",
            others, strchr(others, ',') ? "exist" : "exists");
  else
    fprintf(stderr, "game/main.zel: error: function 'init#0' not found: the application starts by calling init()\n");
  return false;
}

int32_t check_application() {
  // Reports are written a character at a time; an unbuffered stream would make that a write each.
  static char report_buffer[1 << 14];
  setvbuf(stderr, report_buffer, _IOLBF, sizeof report_buffer);
  Heap* heap = make_application_heap();
  if (!heap) {
    fprintf(stderr, "out of memory\n");
    return 1;
  }
  CompileDiagnostic diagnostic{};
  set_compile_diagnostic(&diagnostic);
  char* error = nullptr;
  Script* main = load_application(heap, &error);
  set_compile_diagnostic(nullptr);
  if (!main) {
    if (diagnostic.recorded && diagnostic.message) {
      report_compile_error(stderr, heap, &diagnostic, error);
    } else {
      // A loader's message (a missing or unreadable script) ends without a line feed.
      const char* text = error ? error : "out of memory";
      size_t length = strlen(text);
      fprintf(stderr, "%s%s", text, length > 0 && text[length - 1] == '\n' ? "" : "\n");
    }
  }
  free(error);
  clear_compile_diagnostic(&diagnostic);
  Scripts all;
  gather_scripts(&all, "game/main.zel");
  bool startable = !main || has_init(heap, main, all.sources.count > 0 ? &all.sources.items[0] : nullptr);
  for (int32_t k = 0; k < all.sources.count; k++) {
    if (main) warn_about_source(stderr, &all.sources.items[k]);
    free_source(&all.sources.items[k]);
  }
  release(&all.sources);
  fflush(stderr);
  destroy_heap(heap);
  return main && startable ? 0 : 1;
}

}  // namespace zel

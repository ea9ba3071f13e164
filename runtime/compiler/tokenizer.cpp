// The script tokenizer: whitespace and comments, identifiers and keywords, numbers, char and string
// literals (escapes, UTF-8 checks), symbols by longest match and other-runs, in normal mode and in
// token mode; the accept/expect requests over them; the conversion of literal tokens to values; and
// the token arrays made from texts for token processors.
#include "runtime/compiler/tokenizer.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "runtime/heap/heap_internal.h"

namespace zel {

// ---- Messages -------------------------------------------------------------------------------------
constexpr const char* INVALID_HEX = "invalid hexadecimal constant";
constexpr const char* INVALID_FLOAT = "invalid float constant";
constexpr const char* UNCLOSED_CHAR = "unclosed char literal";
constexpr const char* UNCLOSED_STRING = "unclosed string literal";
constexpr const char* BAD_ESCAPE = "bad escape sequence";
constexpr const char* ILLEGAL_CODE_POINT = "illegal code point";
constexpr const char* ILLEGAL_UTF8 = "illegal UTF-8 sequence";
constexpr const char* EMPTY_CHAR = "empty char literal";
constexpr const char* MULTIPLE_CHARS = "multiple characters in char literal";
constexpr const char* TYPE_MISMATCH = "token type mismatch";
constexpr const char* LENGTH_MISMATCH = "token length mismatch";
constexpr const char* INTEGER_RANGE = "integer constant out of range";
constexpr const char* HEX_RANGE = "hexadecimal constant out of range";
constexpr const char* CHAR_INTERNAL = "internal error while parsing char";
constexpr const char* STRING_INTERNAL = "internal error while parsing string";

// Texts longer than this are cut here, so that lengths, offsets and line numbers all fit in int32.
constexpr size_t MAX_TEXT_LENGTH = std::numeric_limits<int32_t>::max() - 1;

// ---- Character tables -----------------------------------------------------------------------------
// Symbol class of the bytes "!" (0x21) to "~" (0x7E): 1 is always a one-character symbol, 2 may start
// a two-character symbol, 3 also a three-character one, 4 also ">>>="; 0 is no symbol character.
constexpr uint8_t SYMBOL_CLASS[94] = {
    3, 0, 0, 0, 2, 2, 0, 1, 1, 2, 2, 1, 2, 2, 2,                                   // ! " # $ % & ' ( ) * + , - . /
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                                  // 0-9
    1, 1, 3, 3, 4, 1, 1,                                                           // : ; < = > ? @
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // A-Z
    2, 0, 1, 2, 0, 0,                                                              // [ \ ] ^ _ `
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // a-z
    1, 2, 1, 1,                                                                    // { | } ~
};

constexpr int32_t symbol_class(uint8_t c) { return c >= 0x21 && c <= 0x7E ? SYMBOL_CLASS[c - 0x21] : 0; }

constexpr std::string_view TWO_CHARACTER_SYMBOLS[] = {"!=", "%=", "*=", "/=", "==", "^=", "&&", "&=", "++", "+=", "--",
                                                      "-=", "->", "..", "<<", "<=", ">=", ">>", "[]", "|=", "||"};
constexpr std::string_view THREE_CHARACTER_SYMBOLS[] = {"===", "!==", "<<=", ">>=", ">>>"};
constexpr std::string_view FOUR_CHARACTER_SYMBOL = ">>>=";

// For each first byte "!" to "~", the bytes that complete a two-character symbol (NUL-padded).
constexpr std::array<std::array<char, 4>, 94> make_completions() {
  std::array<std::array<char, 4>, 94> completions{};
  for (std::string_view s : TWO_CHARACTER_SYMBOLS) {
    std::array<char, 4>& slot = completions[static_cast<uint8_t>(s[0]) - 0x21];
    size_t used = 0;
    while (slot[used]) used++;
    slot[used] = s[1];
  }
  return completions;
}
constexpr auto COMPLETIONS = make_completions();

// Properties of every byte value, so that the scanning loops test one table entry per byte.
enum ByteFlag : uint8_t {
  IDENT_START = 1,  // letter or "_"
  IDENT_PART = 2,   // letter, digit or "_"
  DIGIT = 4,
  HEX_DIGIT = 8,
  ENDS_OTHER_RUN = 16,       // identifier bytes, whitespace, symbol characters, quotes and NUL
  ENDS_LINE_COMMENT = 32,    // line feed, carriage return, NUL
  STOPS_BLOCK_COMMENT = 64,  // "*", line feed, NUL
  SKIPPABLE = 128,           // whitespace and "/": skipping may have to go on
};

constexpr std::array<uint8_t, 256> make_byte_flags() {
  std::array<uint8_t, 256> flags{};
  for (int32_t c = 0; c < 256; c++) {
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    bool digit = c >= '0' && c <= '9';
    bool hex = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    bool word = letter || digit || c == '_';
    bool quote = c == '"' || c == '\'';
    uint8_t f = 0;
    if (letter || c == '_') f |= IDENT_START;
    if (word) f |= IDENT_PART;
    if (digit) f |= DIGIT;
    if (hex) f |= HEX_DIGIT;
    if (word || space || symbol_class(static_cast<uint8_t>(c)) || quote || c == 0) f |= ENDS_OTHER_RUN;
    if (c == '\n' || c == '\r' || c == 0) f |= ENDS_LINE_COMMENT;
    if (c == '*' || c == '\n' || c == 0) f |= STOPS_BLOCK_COMMENT;
    if (space || c == '/') f |= SKIPPABLE;
    flags[c] = f;
  }
  return flags;
}
constexpr auto BYTE_FLAGS = make_byte_flags();

struct Keyword {
  std::string_view text;
  TokenKind kind;
};

// Sorted by length: an identifier is compared only with the keywords of its own length.
constexpr Keyword KEYWORDS[] = {
    {"do", TOKEN_KW_DO},
    {"if", TOKEN_KW_IF},
    {"for", TOKEN_KW_FOR},
    {"var", TOKEN_KW_VAR},
    {"use", TOKEN_KW_USE},
    {"else", TOKEN_KW_ELSE},
    {"case", TOKEN_KW_CASE},
    {"while", TOKEN_KW_WHILE},
    {"break", TOKEN_KW_BREAK},
    {"const", TOKEN_KW_CONST},
    {"return", TOKEN_KW_RETURN},
    {"import", TOKEN_KW_IMPORT},
    {"switch", TOKEN_KW_SWITCH},
    {"default", TOKEN_KW_DEFAULT},
    {"function", TOKEN_KW_FUNCTION},
    {"continue", TOKEN_KW_CONTINUE},
};
constexpr size_t KEYWORD_COUNT = std::size(KEYWORDS);
constexpr size_t LONGEST_KEYWORD = 8;

// KEYWORD_FIRST[n] up to KEYWORD_FIRST[n + 1]: the indices of the keywords of n bytes.
constexpr std::array<uint8_t, LONGEST_KEYWORD + 2> make_keyword_first() {
  std::array<uint8_t, LONGEST_KEYWORD + 2> first{};
  for (size_t n = 0; n < first.size(); n++) {
    uint8_t i = 0;
    while (i < KEYWORD_COUNT && KEYWORDS[i].text.size() < n) i++;
    first[n] = i;
  }
  return first;
}
constexpr auto KEYWORD_FIRST = make_keyword_first();

constexpr bool keywords_sorted_by_length() {
  for (size_t i = 1; i < KEYWORD_COUNT; i++)
    if (KEYWORDS[i - 1].text.size() > KEYWORDS[i].text.size()) return false;
  return KEYWORDS[KEYWORD_COUNT - 1].text.size() == LONGEST_KEYWORD;
}
static_assert(keywords_sorted_by_length());
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

// ---- Byte access ----------------------------------------------------------------------------------
// The byte at p, or 0 at and past the limit: scanning sees the limit as the end of input.
static inline uint8_t byte_at(const char* p, const char* limit) { return p < limit ? static_cast<uint8_t>(*p) : 0; }
static inline bool has_flag(uint8_t c, uint8_t flag) { return BYTE_FLAGS[c] & flag; }
static inline bool is_digit(uint8_t c) { return has_flag(c, DIGIT); }
static inline bool is_hex_digit(uint8_t c) { return has_flag(c, HEX_DIGIT); }
static inline uint32_t hex_digit_value(uint8_t c) { return c <= '9' ? c - '0' : (c | 0x20u) - 'a' + 10; }
static inline bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
static inline bool is_surrogate(uint32_t cp) { return cp - 0xD800 < 0x800; }

static const char* skip_digits(const char* p, const char* limit) {
  while (is_digit(byte_at(p, limit))) p++;
  return p;
}

// ---- Whitespace and comments ----------------------------------------------------------------------
// A "//" comment ends at the next line feed or carriage return, which is left for the caller.
static const char* skip_line_comment(const char* p, const char* limit) {
  while (!has_flag(byte_at(p, limit), ENDS_LINE_COMMENT)) p++;
  return p;
}

// A "/*" comment ends after the next "*/"; an unclosed one runs to the end of the text.
static const char* skip_block_comment(const char* p, const char* limit, int32_t* line) {
  for (;;) {
    while (!has_flag(byte_at(p, limit), STOPS_BLOCK_COMMENT)) p++;
    uint8_t c = byte_at(p, limit);
    if (c == 0) return p;
    if (c == '*' && byte_at(p + 1, limit) == '/') return p + 2;
    if (c == '\n') (*line)++;
    p++;
  }
}

// The line count is kept in a local: stores through t could alias the text and slow the loop down.
static const char* skip_space_and_comments(Tokenizer* t, const char* p) {
  const char* limit = t->limit;
  int32_t line = t->line;
  for (uint8_t c = byte_at(p, limit); has_flag(c, SKIPPABLE); c = byte_at(p, limit)) {
    if (c == '\n') {
      line++;
    } else if (c == '/') {
      uint8_t next = byte_at(p + 1, limit);
      if (next == '/') {
        p = skip_line_comment(p + 2, limit);
        continue;
      }
      if (next != '*') break;  // a symbol
      p = skip_block_comment(p + 2, limit, &line);
      continue;
    }
    p++;
  }
  t->line = line;
  return p;
}

// ---- Token scanners -------------------------------------------------------------------------------
// What a scanner found: the kind, the byte after the token, and an error message or null.
struct Scanned {
  TokenKind kind;
  const char* end;
  const char* error;
};

// Keywords are at most 8 bytes: a plain loop beats a call to memcmp.
static TokenKind keyword_kind(const char* p, size_t n) {
  if (n > LONGEST_KEYWORD) return TOKEN_IDENTIFIER;
  for (size_t i = KEYWORD_FIRST[n]; i < KEYWORD_FIRST[n + 1]; i++) {
    const char* keyword = KEYWORDS[i].text.data();
    size_t k = 0;
    while (k < n && keyword[k] == p[k]) k++;
    if (k == n) return KEYWORDS[i].kind;
  }
  return TOKEN_IDENTIFIER;
}

// An identifier, a keyword, or an identifier with "#" and digits (an arity name).
static Scanned scan_word(const char* p, const char* limit) {
  const char* start = p;
  while (has_flag(byte_at(p, limit), IDENT_PART)) p++;
  if (byte_at(p, limit) == '#' && is_digit(byte_at(p + 1, limit)))
    return {TOKEN_ARITY_NAME, skip_digits(p + 2, limit), nullptr};
  return {keyword_kind(start, static_cast<size_t>(p - start)), p, nullptr};
}

// p holds "0x".
static Scanned scan_hex(const char* p, const char* limit) {
  p += 2;
  if (!is_hex_digit(byte_at(p, limit))) return {TOKEN_HEX_INTEGER, p, INVALID_HEX};
  while (is_hex_digit(byte_at(p, limit))) p++;
  return {TOKEN_HEX_INTEGER, p, nullptr};
}

// p holds a digit, or a "-" before a digit. Only "-" may sign the exponent.
static Scanned scan_number(const char* p, const char* limit) {
  if (*p == '-') p++;
  p = skip_digits(p, limit);
  TokenKind kind = TOKEN_INTEGER;
  if (byte_at(p, limit) == '.') {
    kind = TOKEN_FLOAT;
    p++;
    if (!is_digit(byte_at(p, limit))) return {kind, p, INVALID_FLOAT};
    p = skip_digits(p, limit);
  }
  uint8_t c = byte_at(p, limit);
  if (c == 'e' || c == 'E') {
    kind = TOKEN_FLOAT;
    p++;
    if (byte_at(p, limit) == '-') p++;
    if (!is_digit(byte_at(p, limit))) return {kind, p, INVALID_FLOAT};
    p = skip_digits(p, limit);
  }
  return {kind, p, nullptr};
}

// The length of the longest symbol at p that the symbol tables allow (1 to 4).
static int32_t symbol_length(const char* p, const char* limit, int32_t klass) {
  ptrdiff_t available = limit - p;
  if (klass == 4 && available >= 4 && memcmp(p, FOUR_CHARACTER_SYMBOL.data(), 4) == 0) return 4;
  if (klass >= 3 && available >= 3) {
    for (std::string_view s : THREE_CHARACTER_SYMBOLS)
      if (memcmp(p, s.data(), 3) == 0) return 3;
  }
  if (klass >= 2 && available >= 2 && p[1]) {
    for (char second : COMPLETIONS[static_cast<uint8_t>(p[0]) - 0x21])
      if (second == p[1]) return 2;
  }
  return 1;
}

// A run of bytes that start no other token: the first byte and all following that end no run.
static const char* skip_other_run(const char* p, const char* limit) {
  p++;
  while (!has_flag(byte_at(p, limit), ENDS_OTHER_RUN)) p++;
  return p;
}

// ---- Literal characters ---------------------------------------------------------------------------
// One character of a literal's content: its code point and the byte after it, or an error message.
struct LiteralCharacter {
  uint32_t code_point;
  const char* end;
  const char* error;
};

static int32_t utf8_length(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Exactly `digits` hexadecimal digits from p, naming a code point outside the surrogates.
static LiteralCharacter decode_hex_escape(const char* p, const char* limit, int32_t digits) {
  uint32_t cp = 0;
  for (int32_t i = 0; i < digits; i++, p++) {
    uint8_t c = byte_at(p, limit);
    if (!is_hex_digit(c)) return {0, p, BAD_ESCAPE};
    cp = cp * 16 + hex_digit_value(c);
  }
  if (is_surrogate(cp) || cp > 0x10FFFF) return {0, p, ILLEGAL_CODE_POINT};
  return {cp, p, nullptr};
}

// p follows a backslash. A line end or the end of input there leaves the literal unclosed.
static LiteralCharacter decode_escape(const char* p, const char* limit, const char* unclosed) {
  uint8_t c = byte_at(p, limit);
  switch (c) {
    case '\\':
    case '\'':
    case '"': return {c, p + 1, nullptr};
    case 'n': return {'\n', p + 1, nullptr};
    case 'r': return {'\r', p + 1, nullptr};
    case 't': return {'\t', p + 1, nullptr};
    case 'u': return decode_hex_escape(p + 1, limit, 4);
    case 'U': return decode_hex_escape(p + 1, limit, 6);
    case 0:
    case '\n':
    case '\r': return {0, p, unclosed};
    default: return {0, p, BAD_ESCAPE};
  }
}

// p holds a byte of 0x80 or above: a well-formed, shortest-form sequence of 2 to 4 bytes for a code
// point up to 0x10FFFF outside the surrogates.
static LiteralCharacter decode_utf8(const char* p, const char* limit) {
  uint8_t lead = static_cast<uint8_t>(*p);
  int32_t count;
  uint32_t cp, smallest;
  if (lead >= 0xC0 && lead <= 0xDF) {
    count = 2, cp = lead & 0x1Fu, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 3, cp = lead & 0x0Fu, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF7) {
    count = 4, cp = lead & 0x07u, smallest = 0x10000;
  } else {
    return {0, p, ILLEGAL_UTF8};
  }
  const char* q = p + 1;
  for (int32_t i = 1; i < count; i++, q++) {
    uint8_t c = byte_at(q, limit);
    if ((c & 0xC0) != 0x80) return {0, p, ILLEGAL_UTF8};
    cp = (cp << 6) | (c & 0x3Fu);
  }
  if (cp < smallest || cp > 0x10FFFF || is_surrogate(cp)) return {0, p, ILLEGAL_UTF8};
  return {cp, q, nullptr};
}

// The character at p; the caller has checked that p is not the closing quote.
static inline LiteralCharacter decode_literal_character(const char* p, const char* limit, const char* unclosed) {
  uint8_t c = byte_at(p, limit);
  if (c == 0 || c == '\n' || c == '\r') return {0, p, unclosed};
  if (c == '\\') return decode_escape(p + 1, limit, unclosed);
  if (c < 0x80) return {c, p + 1, nullptr};
  return decode_utf8(p, limit);
}

// A char or string literal from its opening quote at p; fills the literal fields of t.
static Scanned scan_literal(Tokenizer* t, const char* p, const char* limit) {
  const uint8_t quote = static_cast<uint8_t>(*p);
  const bool is_char = quote == '\'';
  const TokenKind kind = is_char ? TOKEN_CHAR : TOKEN_STRING;
  const char* unclosed = is_char ? UNCLOSED_CHAR : UNCLOSED_STRING;
  int32_t count = 0, decoded = 0;
  uint32_t largest = 255;
  const char* error = nullptr;
  p++;
  for (uint8_t c = byte_at(p, limit); c != quote; c = byte_at(p, limit)) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {  // plain ASCII: one byte, one character
      count++, decoded++, p++;
    } else {
      LiteralCharacter ch = decode_literal_character(p, limit, unclosed);
      if (ch.error) {
        error = ch.error, p = ch.end;
        break;
      }
      count++, decoded += utf8_length(ch.code_point), p = ch.end;
      if (ch.code_point > largest) largest = ch.code_point;
    }
    if (is_char && count > 1) {
      error = MULTIPLE_CHARS;
      break;
    }
  }
  if (!error && is_char && count == 0) error = EMPTY_CHAR;
  if (!error) p++;  // the closing quote
  t->char_count = count;
  t->decoded_length = decoded;
  t->largest_code_point = static_cast<int32_t>(largest);
  return {kind, p, error};
}

// Scans the token that starts at p (p < limit, no whitespace). A lone "." is an other-run.
static Scanned scan_token_at(Tokenizer* t, const char* p, const char* limit) {
  uint8_t c = static_cast<uint8_t>(*p);
  if (has_flag(c, IDENT_START)) return scan_word(p, limit);
  if (c == '0' && byte_at(p + 1, limit) == 'x') return scan_hex(p, limit);
  if (is_digit(c) || (c == '-' && is_digit(byte_at(p + 1, limit)))) return scan_number(p, limit);
  if (c == '"' || c == '\'') return scan_literal(t, p, limit);
  if (int32_t klass = symbol_class(c)) {
    int32_t n = klass == 1 ? 1 : symbol_length(p, limit, klass);
    if (c != '.' || n > 1) return {static_cast<TokenKind>(TOKEN_SYMBOL1 + n - 1), p + n, nullptr};
  }
  return {TOKEN_OTHER, skip_other_run(p, limit), nullptr};
}

// ---- Scanning the next token ----------------------------------------------------------------------
static void reach_end(Tokenizer* t) {
  t->kind = TOKEN_NONE;
  t->start = t->position;
  t->length = 0;
  t->status = TOKEN_STATUS_END;
}

// Makes the scanned token current and pending; a scanning error is stored with it.
static void set_token(Tokenizer* t, const char* p, Scanned s) {
  t->kind = s.kind;
  t->start = p;
  t->length = static_cast<int32_t>(s.end - p);
  t->position = s.end;
  t->status = TOKEN_STATUS_PENDING;
  t->error = s.error;
}

static void scan_text(Tokenizer* t) {
  const char* p = skip_space_and_comments(t, t->position);
  t->position = p;
  if (p >= t->limit) return reach_end(t);
  set_token(t, p, scan_token_at(t, p, t->limit));
}

// Token mode: the record's range must lie in the text, and scanning it (never past its end) must
// give exactly its kind and length. The cursor moves on only when it does.
static void scan_record(Tokenizer* t) {
  if (t->token_end - t->token_cursor < TOKEN_RECORD_SIZE) return reach_end(t);
  const int32_t* record = t->token_cursor;
  int32_t kind = record[0], offset = record[1], length = record[2];
  t->line = record[3];
  if (offset < 0 || length < 1 || static_cast<int64_t>(offset) + length > t->text_length) {
    t->limit = t->position = t->text_base;
    return set_token(t, t->text_base, Scanned{TOKEN_NONE, t->text_base, LENGTH_MISMATCH});
  }
  const char* p = t->text_base + offset;
  t->limit = p + length;
  Scanned s =
      *p && !is_space(static_cast<uint8_t>(*p)) ? scan_token_at(t, p, t->limit) : Scanned{TOKEN_NONE, p, TYPE_MISMATCH};
  if (!s.error && s.kind != kind) s.error = TYPE_MISMATCH;
  if (!s.error && s.end != t->limit) s.error = LENGTH_MISMATCH;
  set_token(t, p, s);
  if (!s.error) t->token_cursor += TOKEN_RECORD_SIZE;
}

// Scans a token unless one is pending; true when a token is pending and no error is stored.
static inline bool have_token(Tokenizer* t) {
  if (t->error || t->status == TOKEN_STATUS_END) return false;
  if (t->status == TOKEN_STATUS_NONE) {
    if (t->token_cursor)
      scan_record(t);
    else
      scan_text(t);
  }
  return t->status == TOKEN_STATUS_PENDING && !t->error;
}

// ---- Set-up ---------------------------------------------------------------------------------------
void init_tokenizer(Tokenizer* t, const char* text) {
  if (!text) text = "";
  const void* nul = memchr(text, 0, MAX_TEXT_LENGTH);
  size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : MAX_TEXT_LENGTH;
  *t = Tokenizer{};
  t->position = t->start = t->text_base = text;
  t->line = 1;
  t->kind = TOKEN_NONE;
  t->largest_code_point = 255;
  t->status = TOKEN_STATUS_NONE;
  t->text_length = static_cast<int32_t>(length);
  t->limit = text + length;
}

// Stands for an empty token array, since a null cursor means normal mode.
static const int32_t NO_TOKENS[TOKEN_RECORD_SIZE] = {};

void enter_token_mode(Tokenizer* t, const char* text_base, int32_t text_length, const int32_t* tokens,
                      const int32_t* tokens_end) {
  if (!tokens || !tokens_end || tokens_end < tokens) tokens = tokens_end = NO_TOKENS;
  ptrdiff_t whole_records = (tokens_end - tokens) / TOKEN_RECORD_SIZE;
  t->text_base = text_base;
  t->text_length = text_base && text_length > 0 ? text_length : 0;
  t->limit = text_base;
  t->token_cursor = tokens;
  t->token_end = tokens + whole_records * TOKEN_RECORD_SIZE;
  t->status = TOKEN_STATUS_NONE;
}

// ---- Requests -------------------------------------------------------------------------------------
static int32_t consume(Tokenizer* t) {
  t->status = TOKEN_STATUS_NONE;
  return 1;
}

// The pending token is consumed if it matches; otherwise it stays pending and `message` replaces the
// (empty) message: null when accepting, the caller's message when expecting.
static int32_t take_if(Tokenizer* t, bool matches, const char* message) {
  if (matches) return consume(t);
  t->error = message;
  return 0;
}

// An expectation that meets the end of input stores its message unless one is stored.
static int32_t fail_at_end(Tokenizer* t, const char* message) {
  if (t->status == TOKEN_STATUS_END && !t->error) t->error = message;
  return 0;
}

static bool is_symbol(const Tokenizer* t, const char* text, size_t n) {
  return t->kind == TOKEN_SYMBOL1 + static_cast<int32_t>(n) - 1 && t->length == static_cast<int32_t>(n) &&
         memcmp(t->start, text, n) == 0;
}

int32_t next_token(Tokenizer* t) { return have_token(t) ? consume(t) : 0; }

int32_t accept_token(Tokenizer* t, TokenKind kind) { return have_token(t) ? take_if(t, t->kind == kind, nullptr) : 0; }

int32_t expect_token(Tokenizer* t, TokenKind kind, const char* message) {
  return have_token(t) ? take_if(t, t->kind == kind, message) : fail_at_end(t, message);
}

int32_t expect_identifier(Tokenizer* t) { return expect_token(t, TOKEN_IDENTIFIER, "expected identifier"); }

int32_t expect_variable_name(Tokenizer* t) { return expect_token(t, TOKEN_IDENTIFIER, "expected variable name"); }

int32_t accept_symbol(Tokenizer* t, char symbol) {
  return have_token(t) ? take_if(t, is_symbol(t, &symbol, 1), nullptr) : 0;
}

int32_t expect_symbol(Tokenizer* t, char symbol, const char* message) {
  return have_token(t) ? take_if(t, is_symbol(t, &symbol, 1), message) : fail_at_end(t, message);
}

int32_t accept_symbols(Tokenizer* t, const char* text) {
  size_t n = text ? strnlen(text, 5) : 0;
  if (n < 1 || n > 4) return 0;
  return have_token(t) ? take_if(t, is_symbol(t, text, n), nullptr) : 0;
}

int32_t unread(Tokenizer* t) {
  if (t->status != TOKEN_STATUS_NONE || t->kind == TOKEN_NONE || t->error) return 0;
  t->status = TOKEN_STATUS_PENDING;
  return 1;
}

int32_t save_tokenizer(const Tokenizer* t, Tokenizer* saved) {
  *saved = *t;
  return 1;
}

int32_t restore_tokenizer(Tokenizer* t, const Tokenizer* saved) {
  *t = *saved;
  return 1;
}

int32_t record_error(Tokenizer* t, const char* message) {
  if (!message || t->error) return 0;
  t->error = message;
  if (t->status == TOKEN_STATUS_NONE) t->status = TOKEN_STATUS_PENDING;
  return 0;
}

// ---- Literal values -------------------------------------------------------------------------------
int32_t integer_literal_value(Tokenizer* t, int32_t* out) {
  const char* p = t->start;
  const char* end = p + t->length;
  bool negative = p < end && *p == '-';
  if (negative) p++;
  if (p == end) return record_error(t, INTEGER_RANGE);
  int64_t value = 0;
  for (; p < end; p++) {
    if (!is_digit(static_cast<uint8_t>(*p))) return record_error(t, INTEGER_RANGE);
    value = value * 10 + (*p - '0');
    if (value > int64_t{1} << 31) return record_error(t, INTEGER_RANGE);
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) return record_error(t, INTEGER_RANGE);
  *out = static_cast<int32_t>(value);
  return 1;
}

int32_t hex_literal_value(Tokenizer* t, int32_t* out) {
  const char* p = t->start;
  const char* end = p + t->length;
  if (t->length < 3 || p[0] != '0' || p[1] != 'x') return record_error(t, HEX_RANGE);
  uint64_t value = 0;
  for (p += 2; p < end; p++) {
    if (!is_hex_digit(static_cast<uint8_t>(*p))) return record_error(t, HEX_RANGE);
    value = value * 16 + hex_digit_value(static_cast<uint8_t>(*p));
    if (value > 0xFFFFFFFFu) return record_error(t, HEX_RANGE);
  }
  *out = static_cast<int32_t>(static_cast<uint32_t>(value));
  return 1;
}

// For a decimal text too large or too small for a double: whether it is too large, that is whether
// its first significant digit stands at a positive power of ten.
static bool exceeds_double(const char* p, const char* end) {
  if (*p == '-') p++;
  while (p < end && *p == '0') p++;
  int64_t scale = 0;
  for (; p < end && is_digit(static_cast<uint8_t>(*p)); p++) scale++;
  if (p < end && *p == '.') {
    for (p++; scale == 0 && p < end && *p == '0'; p++) scale--;
    p = skip_digits(p, end);
  }
  int64_t exponent = 0;
  bool negative_exponent = false;
  if (p < end) p++;  // "e" or "E"
  if (p < end && *p == '-') negative_exponent = true, p++;
  for (; p < end; p++)
    if (exponent < (int64_t{1} << 40)) exponent = exponent * 10 + (*p - '0');
  return scale + (negative_exponent ? -exponent : exponent) > 0;
}

int32_t float_literal_value(Tokenizer* t, float* out) {
  const char* p = t->start;
  const char* end = p + t->length;
  bool number_start = p < end && (is_digit(static_cast<uint8_t>(*p)) ||
                                  (*p == '-' && end - p > 1 && is_digit(static_cast<uint8_t>(p[1]))));
  if (!number_start) return record_error(t, INVALID_FLOAT);
  Scanned s = scan_number(p, end);
  if (s.error || s.end != end) return record_error(t, INVALID_FLOAT);
  double d = 0;
  std::from_chars_result r = std::from_chars(p, end, d);
  if (r.ec == std::errc::result_out_of_range) {
    d = exceeds_double(p, end) ? std::numeric_limits<double>::infinity() : 0.0;
    if (*p == '-') d = -d;
  } else if (r.ec != std::errc() || r.ptr != end) {
    return record_error(t, INVALID_FLOAT);
  }
  *out = flush_subnormal(static_cast<float>(d));
  return 1;
}

int32_t char_literal_value(Tokenizer* t, int32_t* out) {
  const char* p = t->start;
  if (t->kind != TOKEN_CHAR || t->length < 3 || p[0] != '\'' || p[t->length - 1] != '\'')
    return record_error(t, CHAR_INTERNAL);
  const char* closing = p + t->length - 1;
  LiteralCharacter ch = decode_literal_character(p + 1, closing, CHAR_INTERNAL);
  if (ch.error || ch.end != closing) return record_error(t, CHAR_INTERNAL);
  *out = static_cast<int32_t>(ch.code_point);
  return 1;
}

static char* encode_utf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Never writes more than decoded_length + 1 bytes, whatever the token's text holds.
int32_t string_literal_value(Tokenizer* t, char* out) {
  const char* p = t->start;
  if (t->kind != TOKEN_STRING || t->length < 2 || p[0] != '"' || p[t->length - 1] != '"' || t->decoded_length < 0)
    return record_error(t, STRING_INTERNAL);
  const char* closing = p + t->length - 1;
  int32_t written = 0;
  for (p++; p < closing;) {
    LiteralCharacter ch = decode_literal_character(p, closing, STRING_INTERNAL);
    if (ch.error || utf8_length(ch.code_point) > t->decoded_length - written) return record_error(t, STRING_INTERNAL);
    written = static_cast<int32_t>(encode_utf8(ch.code_point, out + written) - out);
    p = ch.end;
  }
  if (written != t->decoded_length) return record_error(t, STRING_INTERNAL);
  out[written] = 0;
  return 1;
}

// ---- Token arrays ---------------------------------------------------------------------------------
int32_t tokenize_bytes(Heap* heap, Value tokens, int32_t offset_base, const char* bytes, int32_t length, int32_t line) {
  char* text = static_cast<char*>(heap_malloc(static_cast<size_t>(length) + 1));
  if (!text) return ERROR_OUT_OF_MEMORY;
  memcpy(text, bytes, static_cast<size_t>(length));
  text[length] = 0;
  Tokenizer t;
  init_tokenizer(&t, text);
  t.line = line;
  int32_t rc = 0;
  while (rc == 0 && next_token(&t)) {
    const int32_t record[4] = {t.kind, offset_base + static_cast<int32_t>(t.start - text), t.length, t.line};
    for (int32_t value : record)
      if ((rc = append_array_element(heap, tokens, make_int(value))) != 0) break;
  }
  if (rc == 0 && (t.error || t.status != TOKEN_STATUS_END)) rc = TOKENIZE_SYNTAX_ERROR;
  free(text);
  return rc;
}

}  // namespace zel

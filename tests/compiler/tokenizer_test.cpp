// Tokenizer tests: token streams of tricky texts and their errors, line counting, the request rules
// (accept, expect, unread, save and restore), literal values, token mode over token records, and
// random texts and records in both modes (run under the sanitizers in CI).
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runtime/compiler/tokenizer.h"

namespace zel {
namespace {

// Runs the tokenizer over small case tables and compares its tokens, errors, lines and decoded
// values with the expected ones. lex() scans a NUL-terminated text in normal mode, lex_records()
// rescans ranges of a text named by integer records in token mode, and both leave the collecting
// to drain(). The request tests call the accept, expect, unread and save functions directly on a
// Tokenizer, since they check its state between calls. The random tests turn the tokens of a
// normal-mode run into records and replay them in token mode, so that the two modes check each
// other. The short constants keep the tables readable.
constexpr TokenKind ID = TOKEN_IDENTIFIER, ARITY = TOKEN_ARITY_NAME, INT = TOKEN_INTEGER, HEX = TOKEN_HEX_INTEGER,
                    FLOAT = TOKEN_FLOAT, CHAR = TOKEN_CHAR, STR = TOKEN_STRING, S1 = TOKEN_SYMBOL1, S2 = TOKEN_SYMBOL2,
                    S3 = TOKEN_SYMBOL3, S4 = TOKEN_SYMBOL4, OTHER = TOKEN_OTHER;

// Owns a copy of the token's bytes, so comparison looks at content instead of pointers and the
// result outlives the scanned buffer, which lex_records() frees when it returns.
struct Token {
  int32_t kind;
  std::string text;
  bool operator==(const Token&) const = default;
};

// gtest finds this operator by argument-dependent lookup and uses it to print tokens in failed
// comparisons; other bytes than printable ASCII come out as hex escapes.
std::ostream& operator<<(std::ostream& os, const Token& token) {
  os << "(" << token.kind << ", \"";
  // Iterating as unsigned char matters where char is signed: byte 0x80 would otherwise be
  // negative, pass no range test and print as ffffff80.
  for (unsigned char c : token.text) {
    if (c >= 0x20 && c < 0x7F)
      os << c;
    else
      os << "\\x" << std::hex << static_cast<int>(c) << std::dec;
  }
  return os << "\")";
}

// Every token up to the end of input or the first error, and that error.
struct Lexed {
  std::vector<Token> tokens;
  std::string error;
};

// Takes the caller's Tokenizer by pointer so that its line, status and error can still be examined
// after the run.
Lexed drain(Tokenizer* t) {
  Lexed out;
  while (next_token(t)) out.tokens.push_back({t->kind, std::string(t->start, static_cast<size_t>(t->length))});
  // The error pointer is null when the input just ended, and a std::string must not be assigned
  // from null.
  if (t->error) out.error = t->error;
  return out;
}

// The text only has to live until drain() returns, because the tokens are copied out.
Lexed lex(const std::string& text) {
  Tokenizer t;
  init_tokenizer(&t, text.c_str());
  return drain(&t);
}

struct StreamCase {
  std::string text;
  std::vector<Token> tokens;
  std::string error;  // empty: the text ends without one
};

// Compares the tokens even when an error is expected, which pins how far scanning got: "a 0xg"
// must deliver the identifier before the hexadecimal constant fails.
void expect_streams(const std::vector<StreamCase>& cases) {
  for (const StreamCase& c : cases) {
    SCOPED_TRACE("text: " + c.text);
    Lexed lexed = lex(c.text);
    EXPECT_EQ(lexed.tokens, c.tokens);
    EXPECT_EQ(lexed.error, c.error);
  }
}

// ---- Token streams --------------------------------------------------------------------------------
TEST(Tokenizer, SignsAndLongestSymbols) {
  // A minus directly before a digit belongs to the number even after an operand, so "a-1" is two
  // tokens and subtraction needs a space. The longest symbol wins at each position: "--1" gives
  // "--" and "1", while ">>>>=" gives ">>>" and then ">=", as no symbol starts with four ">". "=>"
  // is no symbol and falls apart into two.
  expect_streams({
      {"a-1", {{ID, "a"}, {INT, "-1"}}, ""},
      {"a - 1", {{ID, "a"}, {S1, "-"}, {INT, "1"}}, ""},
      {"+-1", {{S1, "+"}, {INT, "-1"}}, ""},
      {"-x --1", {{S1, "-"}, {ID, "x"}, {S2, "--"}, {INT, "1"}}, ""},
      {"x>>>=y", {{ID, "x"}, {S4, ">>>="}, {ID, "y"}}, ""},
      {"x>>>y", {{ID, "x"}, {S3, ">>>"}, {ID, "y"}}, ""},
      {"a!==b===c", {{ID, "a"}, {S3, "!=="}, {ID, "b"}, {S3, "==="}, {ID, "c"}}, ""},
      {">>>>=", {{S3, ">>>"}, {S2, ">="}}, ""},
      {"<<=<<<", {{S3, "<<="}, {S2, "<<"}, {S1, "<"}}, ""},
      {"=>&&&->-", {{S1, "="}, {S1, ">"}, {S2, "&&"}, {S1, "&"}, {S2, "->"}, {S1, "-"}}, ""},
      {"a[]||=", {{ID, "a"}, {S2, "[]"}, {S2, "||"}, {S1, "="}}, ""},
      {"++--%=*=/=^=|=", {{S2, "++"}, {S2, "--"}, {S2, "%="}, {S2, "*="}, {S2, "/="}, {S2, "^="}, {S2, "|="}}, ""},
      {"...", {{S2, ".."}, {OTHER, "."}}, ""},
      {"(){},:;?@]~!",
       {{S1, "("},
        {S1, ")"},
        {S1, "{"},
        {S1, "}"},
        {S1, ","},
        {S1, ":"},
        {S1, ";"},
        {S1, "?"},
        {S1, "@"},
        {S1, "]"},
        {S1, "~"},
        {S1, "!"}},
       ""},
      {"!!=", {{S1, "!"}, {S2, "!="}}, ""},
  });
}

TEST(Tokenizer, ArityNames) {
  // The "#" joins a name only when it follows directly and a digit comes next; otherwise the name
  // stands alone and "#" becomes an other-run. The suffix also beats keyword lookup, so "if#2" is
  // an arity name, and only one suffix is taken: "a#1#2" leaves "#" and "2" behind.
  expect_streams({
      {"clone#1", {{ARITY, "clone#1"}}, ""},
      {"f#12(", {{ARITY, "f#12"}, {S1, "("}}, ""},
      {"if#2", {{ARITY, "if#2"}}, ""},
      {"a#1#2", {{ARITY, "a#1"}, {OTHER, "#"}, {INT, "2"}}, ""},
      {"name#", {{ID, "name"}, {OTHER, "#"}}, ""},
      {"name#x", {{ID, "name"}, {OTHER, "#"}, {ID, "x"}}, ""},
      {"name #1", {{ID, "name"}, {OTHER, "#"}, {INT, "1"}}, ""},
  });
}

TEST(Tokenizer, Numbers) {
  // A dot right after the integer digits commits the scan to a float, so "1..2" fails and a range
  // needs spaces. A second dot after a complete fraction does not: "1.5.3" continues with "." and
  // "3". An exponent takes "-" but no "+". The hexadecimal prefix is exactly "0x" at the start of
  // the token, so "00x1" and "-0x1" split before the "x".
  expect_streams({
      {"1..2", {}, "invalid float constant"},
      {"1 .. 2", {{INT, "1"}, {S2, ".."}, {INT, "2"}}, ""},
      {"0X1", {{INT, "0"}, {ID, "X1"}}, ""},
      {"0x", {}, "invalid hexadecimal constant"},
      {"a 0xg", {{ID, "a"}}, "invalid hexadecimal constant"},
      {"0x1fA9 0x0", {{HEX, "0x1fA9"}, {HEX, "0x0"}}, ""},
      {"00x1", {{INT, "00"}, {ID, "x1"}}, ""},
      {"-0x1", {{INT, "-0"}, {ID, "x1"}}, ""},
      {"1e-5 2E10 1.5e-3 -1.5 7e0",
       {{FLOAT, "1e-5"}, {FLOAT, "2E10"}, {FLOAT, "1.5e-3"}, {FLOAT, "-1.5"}, {FLOAT, "7e0"}},
       ""},
      {"1e+5", {}, "invalid float constant"},
      {"1e", {}, "invalid float constant"},
      {"1e-", {}, "invalid float constant"},
      {"1.", {}, "invalid float constant"},
      {"1.e5", {}, "invalid float constant"},
      {"1.5.3", {{FLOAT, "1.5"}, {OTHER, "."}, {INT, "3"}}, ""},
      {"12ab 3x", {{INT, "12"}, {ID, "ab"}, {INT, "3"}, {ID, "x"}}, ""},
  });
}

TEST(Tokenizer, Literals) {
  expect_streams({
      {"'a' '\\u00e9' '\\'' '\"' '\\\\'",
       {{CHAR, "'a'"}, {CHAR, "'\\u00e9'"}, {CHAR, "'\\''"}, {CHAR, "'\"'"}, {CHAR, "'\\\\'"}},
       ""},
      {"\"\" \"a\\\"'\\n\\r\\t\" \"\\U10FFFF\"",
       {{STR, "\"\""}, {STR, "\"a\\\"'\\n\\r\\t\""}, {STR, "\"\\U10FFFF\""}},
       ""},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", {{STR, "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""}}, ""},
      {"''", {}, "empty char literal"},
      {"'ab'", {}, "multiple characters in char literal"},
      {"'\\u00e9\\u00e9'", {}, "multiple characters in char literal"},
      {"'a\\q'", {}, "bad escape sequence"},
      {"'\\q'", {}, "bad escape sequence"},
      {"\"\\u12\"", {}, "bad escape sequence"},
      {"\"\\u12g4\"", {}, "bad escape sequence"},
      {"\"\\U1234\"", {}, "bad escape sequence"},
      {"'\\uD800'", {}, "illegal code point"},
      {"\"\\uDFFF\"", {}, "illegal code point"},
      {"\"\\U110000\"", {}, "illegal code point"},
      {"'\xED\xA0\x80'", {}, "illegal UTF-8 sequence"},        // a surrogate as raw bytes
      {"\"\xC0\xAF\"", {}, "illegal UTF-8 sequence"},          // overlong, two bytes
      {"\"\xE0\x80\xAF\"", {}, "illegal UTF-8 sequence"},      // overlong, three bytes
      {"\"\xF0\x80\x80\xAF\"", {}, "illegal UTF-8 sequence"},  // overlong, four bytes
      {"\"\xF4\x90\x80\x80\"", {}, "illegal UTF-8 sequence"},  // above U+10FFFF
      {"\"\xF8\x88\x80\x80\x80\"", {}, "illegal UTF-8 sequence"},
      {"\"\x80\"", {}, "illegal UTF-8 sequence"},
      {"\"\xC3(\"", {}, "illegal UTF-8 sequence"},
      {"\"\xE2\x82\"", {}, "illegal UTF-8 sequence"},
      {"x 'a\n'", {{ID, "x"}}, "unclosed char literal"},
      {"'", {}, "unclosed char literal"},
      {"\"ab\ncd\"", {}, "unclosed string literal"},
      {"\"ab\rcd\"", {}, "unclosed string literal"},
      {"\"abc", {}, "unclosed string literal"},
      {"\"a\\", {}, "unclosed string literal"},
      {"\"a\\\n\"", {}, "unclosed string literal"},
      {"\"\\u00", {}, "bad escape sequence"},
  });
}

TEST(Tokenizer, OtherRuns) {
  // Neighbouring bytes that start no other token are gathered into one run, which stops at the
  // first byte that does: "#$%.#" is cut in three by the symbol "%". Bytes above 0x7F are not
  // identifier characters outside literals, so an accented letter splits a name.
  expect_streams({
      {".a", {{OTHER, "."}, {ID, "a"}}, ""},
      {"# $x \\n `", {{OTHER, "#"}, {OTHER, "$"}, {ID, "x"}, {OTHER, "\\"}, {ID, "n"}, {OTHER, "`"}}, ""},
      {"#$%.#", {{OTHER, "#$"}, {S1, "%"}, {OTHER, ".#"}}, ""},
      {"\x80\xFF abc", {{OTHER, "\x80\xFF"}, {ID, "abc"}}, ""},
      {"a\xC3\xA9_b", {{ID, "a"}, {OTHER, "\xC3\xA9"}, {ID, "_b"}}, ""},
      {"\x01\x7F\x1B(", {{OTHER, "\x01\x7F\x1B"}, {S1, "("}}, ""},
      {"x#\"s\"", {{ID, "x"}, {OTHER, "#"}, {STR, "\"s\""}}, ""},
  });
}

TEST(Tokenizer, Comments) {
  expect_streams({
      {"a // c ( \"\nb", {{ID, "a"}, {ID, "b"}}, ""},
      {"a//c\rb", {{ID, "a"}, {ID, "b"}}, ""},
      {"a/* x \n ' */b", {{ID, "a"}, {ID, "b"}}, ""},
      {"a/**/b/***/c", {{ID, "a"}, {ID, "b"}, {ID, "c"}}, ""},
      {"a/*/b", {{ID, "a"}}, ""},
      {"/* unclosed", {}, ""},
      {"// only", {}, ""},
      {"a/ /b/=c", {{ID, "a"}, {S1, "/"}, {S1, "/"}, {ID, "b"}, {S2, "/="}, {ID, "c"}}, ""},
      {"", {}, ""},
      {" \t\r\n", {}, ""},
  });
}

TEST(Tokenizer, KeywordsAndIdentifiers) {
  // The order must match the keyword kinds counted up from TOKEN_KW_DO, since the loop below
  // derives each expected kind from the index: "for" at index 2 must be TOKEN_KW_DO + 2.
  const char* keywords[] = {"do",    "if",    "for",    "var",    "use",    "else",    "case",     "while",
                            "break", "const", "return", "import", "switch", "default", "function", "continue"};
  for (int32_t i = 0; i < 16; i++) {
    SCOPED_TRACE(keywords[i]);
    EXPECT_EQ(lex(keywords[i]).tokens, (std::vector<Token>{{TOKEN_KW_DO + i, keywords[i]}}));
  }
  // Near misses: other letter case, a keyword's prefix or extension, and words such as "null" and
  // "true", which are plain identifiers at this level.
  for (const char* name :
       {"Do", "IF", "iff", "fo", "functions", "continu", "null", "true", "false", "_if", "if_", "do1", "x"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(lex(name).tokens, (std::vector<Token>{{ID, name}}));
  }
}

TEST(Tokenizer, CountsLinesOfWhitespaceAndComments) {
  const char* text = "a\nb\r\nc // x\nd /* \n\n */ e\r f\n\n\"g\"";
  Tokenizer t;
  init_tokenizer(&t, text);
  std::vector<std::pair<std::string, int32_t>> seen;
  while (next_token(&t)) seen.emplace_back(std::string(t.start, static_cast<size_t>(t.length)), t.line);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int32_t>>{
                      {"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 6}, {"f", 6}, {"\"g\"", 8}}));

  init_tokenizer(&t, "a\n/*\n*/\n\"abc\n");
  EXPECT_EQ(drain(&t).error, "unclosed string literal");
  EXPECT_EQ(t.line, 4);
}

// ---- Requests -------------------------------------------------------------------------------------
TEST(Tokenizer, AcceptLeavesOtherKindsPending) {
  Tokenizer t;
  init_tokenizer(&t, "a (");
  // Forces the scan of "a", which is then kept for the next request because its kind does not
  // match.
  EXPECT_EQ(accept_token(&t, INT), 0);
  EXPECT_EQ(t.status, TOKEN_STATUS_PENDING);
  EXPECT_EQ(t.error, nullptr);
  // An identifier of one character is not a symbol, even when the character is the same.
  EXPECT_EQ(accept_symbol(&t, 'a'), 0);
  EXPECT_EQ(accept_token(&t, ID), 1);
  EXPECT_EQ(accept_symbol(&t, '('), 1);
  EXPECT_EQ(accept_token(&t, ID), 0);  // end of input records nothing
  EXPECT_EQ(t.status, TOKEN_STATUS_END);
  EXPECT_EQ(t.error, nullptr);
  EXPECT_EQ(expect_token(&t, ID, "expected name"), 0);  // but an expectation does
  // Fails as well, but must not replace the message recorded by the expectation before it.
  EXPECT_EQ(expect_identifier(&t), 0);
  EXPECT_STREQ(t.error, "expected name");
}

TEST(Tokenizer, FirstErrorWins) {
  Tokenizer t;
  init_tokenizer(&t, "a b");
  EXPECT_EQ(expect_token(&t, INT, "expected integer constant"), 0);
  // The refused token stays pending, yet the recorded error blocks its delivery: the requests
  // below fail although "a" would match an identifier.
  EXPECT_EQ(t.status, TOKEN_STATUS_PENDING);
  EXPECT_EQ(next_token(&t), 0);
  EXPECT_EQ(accept_token(&t, ID), 0);
  EXPECT_EQ(expect_symbol(&t, ';', "expected ';'"), 0);
  // record_error() itself keeps the first message too, and returns 0 in any case.
  EXPECT_EQ(record_error(&t, "undefined variable name"), 0);
  EXPECT_STREQ(t.error, "expected integer constant");

  init_tokenizer(&t, "0x");  // a scanning error is not replaced by the expectation's message
  EXPECT_EQ(expect_identifier(&t), 0);
  EXPECT_STREQ(t.error, "invalid hexadecimal constant");

  init_tokenizer(&t, "a b");  // an error recorded after a consumed token still stops every request
  ASSERT_EQ(next_token(&t), 1);
  EXPECT_EQ(record_error(&t, "undefined variable name"), 0);
  EXPECT_EQ(next_token(&t), 0);
  // Going back is also refused once an error is set, although "a" was consumed just before.
  EXPECT_EQ(unread(&t), 0);
  EXPECT_STREQ(t.error, "undefined variable name");
}

TEST(Tokenizer, ExpectWithoutMessageKeepsGoing) {
  Tokenizer t;
  init_tokenizer(&t, "a");
  // A null message turns the expectation into a plain test: nothing is recorded, so the same token
  // can be tried again as another kind.
  EXPECT_EQ(expect_token(&t, INT, nullptr), 0);
  EXPECT_EQ(t.error, nullptr);
  EXPECT_EQ(expect_token(&t, ID, nullptr), 1);
}

TEST(Tokenizer, BuiltInMessages) {
  struct Case {
    int32_t (*expect)(Tokenizer*);
    const char* text;
    const char* message;
  };
  // Each function is tried on a token of the wrong kind and at the end of input; " " reaches the
  // end only after skipping whitespace. A keyword is no variable name.
  for (Case c :
       {Case{expect_identifier, "1", "expected identifier"}, Case{expect_identifier, "", "expected identifier"},
        Case{expect_variable_name, "if", "expected variable name"},
        Case{expect_variable_name, " ", "expected variable name"}}) {
    SCOPED_TRACE(c.message + std::string(" on \"") + c.text + "\"");
    Tokenizer t;
    init_tokenizer(&t, c.text);
    EXPECT_EQ(c.expect(&t), 0);
    EXPECT_STREQ(t.error, c.message);
  }
  Tokenizer t;
  init_tokenizer(&t, "name");
  EXPECT_EQ(expect_variable_name(&t), 1);
}

TEST(Tokenizer, MultiCharacterSymbols) {
  Tokenizer t;
  init_tokenizer(&t, "== = >>>= .");
  EXPECT_EQ(accept_symbol(&t, '='), 0);  // "==" is one two-character token
  // The lengths agree here, so this must fail on the characters, while the three-character request
  // below must fail on the length.
  EXPECT_EQ(accept_symbols(&t, "!="), 0);
  EXPECT_EQ(t.error, nullptr);
  EXPECT_EQ(accept_symbols(&t, "==="), 0);
  EXPECT_EQ(accept_symbols(&t, "=="), 1);
  EXPECT_EQ(accept_symbols(&t, "="), 1);
  // Neither a prefix of the pending ">>>=" nor a longer string may match, and an empty string
  // matches nothing. Since failed requests consume nothing, the exact symbol is still there
  // afterwards.
  EXPECT_EQ(accept_symbols(&t, ">>>"), 0);
  EXPECT_EQ(accept_symbols(&t, ">>>=="), 0);
  EXPECT_EQ(accept_symbols(&t, ""), 0);
  EXPECT_EQ(accept_symbols(&t, ">>>="), 1);
  EXPECT_EQ(expect_symbol(&t, '.', "expected '.'"), 0);  // a lone "." is an other-run
  EXPECT_STREQ(t.error, "expected '.'");
}

TEST(Tokenizer, UnreadPendsOnlyTheTokenJustConsumed) {
  Tokenizer t;
  init_tokenizer(&t, "a b");
  EXPECT_EQ(unread(&t), 0);  // nothing consumed yet
  ASSERT_EQ(next_token(&t), 1);
  // Moves "a" from consumed back to pending. With nothing consumed any more, a second call has
  // nothing to return, so only one token can be taken back.
  EXPECT_EQ(unread(&t), 1);
  EXPECT_EQ(unread(&t), 0);
  EXPECT_EQ(accept_token(&t, ID), 1);
  EXPECT_EQ(std::string(t.start, 1), "a");
  // The failed accept scans "b" ahead and leaves it pending, which takes away the chance to unread
  // "a".
  EXPECT_EQ(accept_token(&t, INT), 0);
  EXPECT_EQ(unread(&t), 0);  // "b" is pending already
  EXPECT_EQ(next_token(&t), 1);
  EXPECT_EQ(std::string(t.start, 1), "b");
  EXPECT_EQ(next_token(&t), 0);
  EXPECT_EQ(unread(&t), 0);  // end of input is final
}

TEST(Tokenizer, RestoreReturnsToTheSavedPoint) {
  Tokenizer t, saved;
  init_tokenizer(&t, "f(x, y)\n0x z");
  ASSERT_EQ(next_token(&t), 1);
  // Saves with "f" consumed and nothing pending, the state that the unread() after the restore
  // depends on.
  ASSERT_EQ(save_tokenizer(&t, &saved), 1);
  Lexed ahead = drain(&t);
  EXPECT_EQ(ahead.tokens.size(), 5u);
  EXPECT_EQ(ahead.error, "invalid hexadecimal constant");
  EXPECT_EQ(t.line, 2);
  ASSERT_EQ(restore_tokenizer(&t, &saved), 1);
  // Restoring drops an error recorded after the save, which is what makes speculative parsing
  // possible: without it the error would stop every later request.
  EXPECT_EQ(t.error, nullptr);
  EXPECT_EQ(t.line, 1);
  EXPECT_EQ(unread(&t), 1);  // the consumed "f" is restored too
  EXPECT_EQ(accept_token(&t, ID), 1);
  EXPECT_EQ(accept_symbol(&t, '('), 1);
}

// ---- Literal values -------------------------------------------------------------------------------
// The tokenizer over `text` with its first token consumed.
Tokenizer first_token(const char* text) {
  Tokenizer t;
  init_tokenizer(&t, text);
  // EXPECT and not ASSERT, because gtest's fatal assertions work only in functions returning void.
  EXPECT_EQ(next_token(&t), 1) << text;
  // The copy still points into the text, so the caller must keep the text alive while using it;
  // the tests pass string literals.
  return t;
}

struct IntegerCase {
  const char* text;
  int32_t value;
  const char* error;  // null: converts to value
};

// Shared by the integer, hex and char conversions, which have the same signature: they return 1
// and store the value, or return 0 and record an error.
void expect_integers(int32_t (*convert)(Tokenizer*, int32_t*), const std::vector<IntegerCase>& cases) {
  for (const IntegerCase& c : cases) {
    SCOPED_TRACE(c.text);
    Tokenizer t = first_token(c.text);
    // No case expects this number, so a conversion that reports success without storing anything
    // is noticed.
    int32_t value = 12345;
    EXPECT_EQ(convert(&t, &value), c.error ? 0 : 1);
    if (c.error) {
      EXPECT_STREQ(t.error, c.error);
      EXPECT_EQ(next_token(&t), 0);  // the failure stops the tokenizer
    } else {
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(t.error, nullptr);
    }
  }
}

TEST(Tokenizer, IntegerValues) {
  const char* range = "integer constant out of range";
  // The minimum has no positive counterpart in 32 bits, so the sign must be taken into account
  // before the range is checked. Leading zeros do not count towards the range, and a token that is
  // no integer gets the same message.
  expect_integers(integer_literal_value, {{"2147483647", 2147483647, nullptr},
                                          {"-2147483648", std::numeric_limits<int32_t>::min(), nullptr},
                                          {"-0", 0, nullptr},
                                          {"000000000000000000012", 12, nullptr},
                                          {"2147483648", 0, range},
                                          {"-2147483649", 0, range},
                                          {"99999999999999999999999", 0, range},
                                          {"abc", 0, range}});
}

TEST(Tokenizer, HexValues) {
  const char* range = "hexadecimal constant out of range";
  // Hex constants are 32-bit patterns and not magnitudes: eight significant digits fit, with
  // 0xFFFFFFFF becoming -1, and a ninth is out of range unless the leading ones are zeros. A token
  // without the prefix is refused as well.
  expect_integers(hex_literal_value, {{"0xFFFFFFFF", -1, nullptr},
                                      {"0x80000000", std::numeric_limits<int32_t>::min(), nullptr},
                                      {"0x7fffffff", 2147483647, nullptr},
                                      {"0x00000000000000001", 1, nullptr},
                                      {"0x100000000", 0, range},
                                      {"0xffffffff0", 0, range},
                                      {"12", 0, range}});
}

TEST(Tokenizer, FloatValues) {
  struct Case {
    const char* text;
    // The expected value as IEEE 754 bits, since comparing floats would not tell -0.0 from 0.0.
    uint32_t bits;
  };
  // Overflow gives infinity and underflow gives zero, both keeping the sign and neither being an
  // error. A zero mantissa stays zero under a huge exponent, as in "0.0000e99999". An integer
  // token such as "123" converts too.
  for (Case c :
       {Case{"1.5", 0x3FC00000}, Case{"0.1", 0x3DCCCCCD}, Case{"-0.0", 0x80000000}, Case{"123", 0x42F60000},
        Case{"3.4028235e38", 0x7F7FFFFF},  // the largest float
        Case{"3.5e38", 0x7F800000},        // beyond it: infinity
        Case{"-1e39", 0xFF800000}, Case{"1e400", 0x7F800000}, Case{"-1e400", 0xFF800000},
        Case{"1e99999999999999999999", 0x7F800000}, Case{"1.17549435e-38", 0x00800000},  // the smallest normal float
        Case{"1e-40", 0x00000000},                                                       // denormal: flushed, sign kept
        Case{"-1e-40", 0x80000000}, Case{"1e-400", 0x00000000}, Case{"-1e-400", 0x80000000},
        Case{"0.0000e99999", 0x00000000}, Case{"-0.00001e-330", 0x80000000}}) {
    SCOPED_TRACE(c.text);
    Tokenizer t = first_token(c.text);
    float value = 0;
    ASSERT_EQ(float_literal_value(&t, &value), 1);
    EXPECT_EQ(std::bit_cast<uint32_t>(value), c.bits);
  }
  for (const char* text : {"0x1", "abc", "1e"}) {  // texts that are no decimal number
    SCOPED_TRACE(text);
    Tokenizer t;
    init_tokenizer(&t, text);
    next_token(&t);
    // For "1e" the scan itself has already failed with the message expected below. Clearing error
    // and status makes sure that the message comes from the conversion.
    t.error = nullptr, t.status = TOKEN_STATUS_NONE;
    float value = 0;
    EXPECT_EQ(float_literal_value(&t, &value), 0);
    EXPECT_STREQ(t.error, "invalid float constant");
  }
}

TEST(Tokenizer, CharValues) {
  // The value is the code point, however it is written: the escape for U+00E9 and the bytes C3 A9
  // both give 3 * 64 + 41 = 233. A string token is refused even if it holds a single character.
  expect_integers(char_literal_value, {{"'a'", 'a', nullptr},
                                       {"'\\u00e9'", 233, nullptr},
                                       {"'\xC3\xA9'", 233, nullptr},
                                       {"'\\n'", '\n', nullptr},
                                       {"'\\t'", '\t', nullptr},
                                       {"'\\\\'", '\\', nullptr},
                                       {"'\\''", '\'', nullptr},
                                       {"'\"'", '"', nullptr},
                                       {"'\\U01F600'", 0x1F600, nullptr},
                                       {"'\xF0\x9F\x98\x80'", 0x1F600, nullptr},
                                       {"\"a\"", 0, "internal error while parsing char"}});
}

TEST(Tokenizer, StringValues) {
  struct Case {
    const char* text;
    // A std::string with an explicit length, because a decoded string may contain NUL bytes.
    std::string bytes;
    // Counts code points and not bytes: the last case decodes to 3 + 2 = 5 bytes but 2 characters.
    int32_t char_count;
    // Never reported below 255, so "abc" and the empty string give 255 as well; above that it is
    // the real maximum, such as 0x20AC.
    int32_t largest;
  };
  for (const Case& c :
       {Case{"\"\"", "", 0, 255}, Case{"\"abc\"", "abc", 3, 255}, Case{"\"a\\u0000b\"", std::string("a\0b", 3), 3, 255},
        Case{"\"\\u00e9\\t\"", "\xC3\xA9\t", 2, 255}, Case{"\"\\U01F600x\"", "\xF0\x9F\x98\x80x", 2, 0x1F600},
        Case{"\"\\\"'\\\\\\r\\n\"", "\"'\\\r\n", 5, 255},
        Case{"\"\xE2\x82\xAC\\u0100\"", "\xE2\x82\xAC\xC4\x80", 2, 0x20AC}}) {
    SCOPED_TRACE(c.text);
    Tokenizer t = first_token(c.text);
    EXPECT_EQ(t.char_count, c.char_count);
    EXPECT_EQ(t.largest_code_point, c.largest);
    // Fatal on a mismatch, because the buffer below is sized from the expected bytes and a longer
    // decoded text would overrun it.
    ASSERT_EQ(t.decoded_length, static_cast<int32_t>(c.bytes.size()));
    // One byte for the terminator and one as a marker that must survive.
    std::vector<char> out(c.bytes.size() + 2, '@');
    ASSERT_EQ(string_literal_value(&t, out.data()), 1);
    EXPECT_EQ(std::string(out.data(), c.bytes.size()), c.bytes);
    EXPECT_EQ(out[c.bytes.size()], '\0');
    EXPECT_EQ(out[c.bytes.size() + 1], '@');  // nothing written past the terminator
  }
  Tokenizer t = first_token("'a'");
  char out[4] = {};
  EXPECT_EQ(string_literal_value(&t, out), 0);
  EXPECT_STREQ(t.error, "internal error while parsing string");
}

// ---- Token mode -----------------------------------------------------------------------------------
struct Record {
  // The order of these fields is the layout of a token record; offset and length count bytes of
  // the text.
  int32_t kind, offset, length, line;
};

std::vector<int32_t> flatten(const std::vector<Record>& records) {
  std::vector<int32_t> ints;
  // Appends four integers per record, with no header or separator between records.
  for (const Record& r : records) ints.insert(ints.end(), {r.kind, r.offset, r.length, r.line});
  return ints;
}

// Records over an exactly sized copy of `text` with no NUL after it, so that the sanitizers catch any
// read outside the text.
Lexed lex_records(const std::string& text, const std::vector<Record>& records, int32_t* line = nullptr) {
  // Both buffers live only in this function, which works because drain() copies the tokens and the
  // last line is handed out separately.
  std::vector<char> bytes(text.begin(), text.end());
  std::vector<int32_t> ints = flatten(records);
  Tokenizer t;
  init_tokenizer(&t, "");
  // The records are passed as a begin and an end pointer, the end lying one past the last integer.
  enter_token_mode(&t, bytes.data(), static_cast<int32_t>(bytes.size()), ints.data(), ints.data() + ints.size());
  Lexed lexed = drain(&t);
  if (line) *line = t.line;
  return lexed;
}

struct RecordCase {
  std::string text;
  std::vector<Record> records;
  std::vector<Token> tokens;
  std::string error;
};

// Added to any positive offset or length this overflows int32_t, so the range check must not rely
// on the plain sum.
constexpr int32_t MAX = std::numeric_limits<int32_t>::max();

TEST(Tokenizer, TokenModeRescansEachRecord) {
  // The record's end acts as the end of input: "0x1" cut to one byte scans as the integer "0", and
  // "do" can be split into two identifiers. The result must then agree in kind, which is checked
  // first, and in length: "a b" as a three-byte identifier scans only "a" and fails on the length.
  // Scanning errors inside the range keep their own messages. A NUL byte does not end the input
  // here but is a token of the wrong kind.
  const std::vector<RecordCase> cases = {
      {"==", {{S1, 0, 1, 1}}, {{S1, "="}}, ""},
      {"==", {{S2, 0, 1, 1}}, {}, "token type mismatch"},
      {"==", {{S2, 0, 2, 1}}, {{S2, "=="}}, ""},
      {">>>=", {{S3, 0, 3, 1}, {S1, 3, 1, 1}}, {{S3, ">>>"}, {S1, "="}}, ""},
      {"abc", {{INT, 0, 3, 1}}, {}, "token type mismatch"},
      {"abc", {{ID, 0, 2, 1}}, {{ID, "ab"}}, ""},
      {"a b", {{ID, 0, 3, 1}}, {}, "token length mismatch"},
      {"a#1", {{ARITY, 0, 2, 1}}, {}, "token type mismatch"},
      {"a#1", {{ID, 0, 2, 1}}, {}, "token length mismatch"},
      {"a#1", {{ARITY, 0, 3, 1}}, {{ARITY, "a#1"}}, ""},
      {"do", {{ID, 0, 1, 1}, {ID, 1, 1, 1}}, {{ID, "d"}, {ID, "o"}}, ""},
      {"do", {{TOKEN_KW_DO, 0, 2, 1}}, {{TOKEN_KW_DO, "do"}}, ""},
      {"0x1", {{INT, 0, 1, 1}}, {{INT, "0"}}, ""},
      {"0x1", {{HEX, 0, 3, 1}}, {{HEX, "0x1"}}, ""},
      {"0x1", {{HEX, 0, 2, 1}}, {}, "invalid hexadecimal constant"},
      {"-1", {{S1, 0, 1, 1}, {INT, 1, 1, 1}}, {{S1, "-"}, {INT, "1"}}, ""},
      {"1.5", {{INT, 0, 1, 1}}, {{INT, "1"}}, ""},
      {"1.5", {{FLOAT, 0, 2, 1}}, {}, "invalid float constant"},
      {"1e5", {{FLOAT, 0, 2, 1}}, {}, "invalid float constant"},
      {"\"ab\"", {{STR, 0, 3, 1}}, {}, "unclosed string literal"},
      {"'a'", {{CHAR, 0, 2, 1}}, {}, "unclosed char literal"},
      {"\"a\\\"", {{STR, 0, 3, 1}}, {}, "unclosed string literal"},
      {"\"\\u00e9\"", {{STR, 0, 5, 1}}, {}, "bad escape sequence"},
      {"\"\xC3\xA9\"", {{STR, 0, 2, 1}}, {}, "illegal UTF-8 sequence"},
      {"\"ab\" x", {{STR, 0, 4, 1}, {ID, 5, 1, 1}}, {{STR, "\"ab\""}, {ID, "x"}}, ""},
      {"/*", {{S1, 0, 1, 1}}, {{S1, "/"}}, ""},  // no comments in token mode
      {" a", {{ID, 0, 2, 1}}, {}, "token type mismatch"},
      {std::string("a\0b", 3), {{ID, 0, 1, 1}, {ID, 1, 1, 1}}, {{ID, "a"}}, "token type mismatch"},
      {"#$", {{OTHER, 0, 1, 1}, {OTHER, 1, 1, 1}}, {{OTHER, "#"}, {OTHER, "$"}}, ""},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE("text: " + c.text);
    Lexed lexed = lex_records(c.text, c.records);
    EXPECT_EQ(lexed.tokens, c.tokens);
    EXPECT_EQ(lexed.error, c.error);
  }
}

TEST(Tokenizer, TokenModeRefusesRecordsOutsideTheText) {
  // Covers a negative offset, empty and negative lengths, a range crossing the end (2 + 2 > 3), a
  // start exactly at the end, and sums that overflow, such as 1 + MAX.
  for (Record r :
       {Record{ID, -1, 1, 1}, Record{ID, 0, 0, 1}, Record{ID, 0, -3, 1}, Record{ID, 2, 2, 1}, Record{ID, 3, 1, 1},
        Record{ID, MAX, 1, 1}, Record{ID, 1, MAX, 1}, Record{ID, std::numeric_limits<int32_t>::min(), 4, 1}}) {
    SCOPED_TRACE(testing::Message() << "offset " << r.offset << ", length " << r.length);
    EXPECT_EQ(lex_records("abc", {r}).error, "token length mismatch");
  }
  // With an empty text no record can be valid, not even one at offset 0.
  EXPECT_EQ(lex_records("", {{ID, 0, 1, 1}}).error, "token length mismatch");
}

TEST(Tokenizer, TokenModeTakesLinesFromRecordsAndEnds) {
  std::string text = "a\n\n\"x";
  int32_t line = 0;
  Lexed lexed = lex_records(text, {{ID, 0, 1, 7}, {STR, 3, 2, 9}}, &line);
  EXPECT_EQ(lexed.tokens, (std::vector<Token>{{ID, "a"}}));
  EXPECT_EQ(lexed.error, "unclosed string literal");
  EXPECT_EQ(line, 9);

  // A partial last record is ignored; then the input ends, without an error.
  std::vector<int32_t> ints = {ID, 0, 1, 5, ID, 0};
  Tokenizer t;
  init_tokenizer(&t, "use x;");
  ASSERT_EQ(accept_token(&t, TOKEN_KW_USE), 1);
  // Switches modes in the middle of a normal text; the unread " x;" is abandoned and the next
  // token comes from the first record.
  enter_token_mode(&t, text.data(), static_cast<int32_t>(text.size()), ints.data(), ints.data() + ints.size());
  EXPECT_EQ(accept_token(&t, ID), 1);
  EXPECT_EQ(t.line, 5);
  EXPECT_EQ(next_token(&t), 0);
  EXPECT_EQ(t.status, TOKEN_STATUS_END);
  EXPECT_EQ(t.error, nullptr);

  // Entering token mode again clears the end status, and null pointers are a valid empty list of
  // records: the input ends at the first request.
  enter_token_mode(&t, text.data(), static_cast<int32_t>(text.size()), nullptr, nullptr);
  EXPECT_EQ(t.status, TOKEN_STATUS_NONE);
  EXPECT_EQ(next_token(&t), 0);
  EXPECT_EQ(t.status, TOKEN_STATUS_END);
}

// ---- Random input ---------------------------------------------------------------------------------
// Bytes that build tokens most often, mixed with arbitrary bytes.
std::string random_text(std::mt19937& random, size_t max_length) {
  static const char bytes[] = "az_Z09xXeE#$.-+=<>!&|'\"\\/*\n\r\t ()uU";
  static const char* pieces[] = {"0x1F",  "1.5e-3",  "-7",    ">>>=",  "!==",          "'\\u00e9'",   "\"a\\tb\"",
                                 "while", "clone#1", "//c\n", "/*x*/", "\"\xC3\xA9\"", "'\\U01F600'", " "};
  std::string text;
  // The target length is checked only between additions, so a multi-byte piece can carry the text
  // a few bytes past it.
  for (size_t n = random() % (max_length + 1); text.size() < n;) {
    switch (random() % 3) {
      // Leaves out the array's terminating NUL; the arbitrary bytes of the next case can still
      // produce one.
      case 0: text += bytes[random() % (sizeof bytes - 1)]; break;
      case 1: text += static_cast<char>(random() % 256); break;
      default: text += pieces[random() % std::size(pieces)]; break;
    }
  }
  return text;
}

// Checks a normal-mode run over random text: tokens lie in order inside the text, literals convert,
// the run ends, and the tokens read back unchanged as token records.
void check_random_text(std::mt19937& random, const std::string& generated) {
  // Normal mode takes a NUL-terminated text, so bytes behind the first NUL would make the bounds
  // below too generous.
  std::string text(generated.c_str());  // up to the first NUL
  // A heap copy ending exactly at its NUL lets the sanitizers catch a read past the terminator.
  std::vector<char> bytes(text.begin(), text.end());
  bytes.push_back('\0');
  const char* base = bytes.data();
  Tokenizer t;
  init_tokenizer(&t, base);
  std::vector<int32_t> records;
  const char* previous_end = base;
  size_t scans = 0;
  while (next_token(&t)) {
    // Each token takes at least one byte, so more tokens than bytes means that the scan no longer
    // advances; this keeps the loop finite.
    ASSERT_LE(++scans, text.size());
    ASSERT_GE(t.length, 1);
    // Tokens may touch but not overlap; the gap between them is skipped whitespace or comments.
    ASSERT_GE(t.start, previous_end);
    ASSERT_LE(t.start + t.length, base + text.size());
    ASSERT_GE(t.kind, TOKEN_IDENTIFIER);
    ASSERT_LE(t.kind, TOKEN_KW_CONTINUE);
    previous_end = t.start + t.length;
    records.insert(records.end(), {t.kind, static_cast<int32_t>(t.start - base), t.length, t.line});
    // A failing conversion, such as an integer out of range, records an error that would end the
    // loop. Saving before and restoring after keeps the conversions from affecting the run.
    Tokenizer saved;
    save_tokenizer(&t, &saved);
    int32_t value;
    float real;
    std::vector<char> out;
    switch (t.kind) {
      case TOKEN_CHAR: EXPECT_EQ(char_literal_value(&t, &value), 1); break;
      case TOKEN_STRING:
        out.resize(static_cast<size_t>(t.decoded_length) + 1);  // exactly what the value needs
        EXPECT_EQ(string_literal_value(&t, out.data()), 1);
        break;
      case TOKEN_FLOAT: EXPECT_EQ(float_literal_value(&t, &real), 1); break;
      case TOKEN_INTEGER: integer_literal_value(&t, &value); break;  // may be out of range
      case TOKEN_HEX_INTEGER: hex_literal_value(&t, &value); break;
      default: break;
    }
    restore_tokenizer(&t, &saved);
    // For about a quarter of the tokens, taking the token back and reading it again must leave the
    // run unchanged; the repeated token is not recorded twice.
    if (random() % 4 == 0) {
      ASSERT_EQ(unread(&t), 1);
      ASSERT_EQ(next_token(&t), 1);
    }
  }
  // A run ends in one of two ways: at the end of input, or with an error whose offending token
  // stays pending. The tokens before the error are replayed in either case.
  ASSERT_TRUE(t.status == TOKEN_STATUS_END || (t.error && t.status == TOKEN_STATUS_PENDING));

  // This copy has no NUL behind it, because token mode must rely on the size it is given.
  std::vector<char> exact(text.begin(), text.end());
  Tokenizer replay;
  init_tokenizer(&replay, "");
  enter_token_mode(&replay, exact.data(), static_cast<int32_t>(exact.size()), records.data(),
                   records.data() + records.size());
  size_t count = 0;
  while (next_token(&replay)) count++;
  // Token mode itself refuses a record whose kind or length does not match the rescan, so the
  // absence of an error together with the full count proves the tokens equal.
  EXPECT_EQ(replay.error, nullptr);
  EXPECT_EQ(count * TOKEN_RECORD_SIZE, records.size());
}

// Random records over random text: each one either scans inside its range or fails, never reading
// outside the text.
void check_random_records(std::mt19937& random, const std::string& text) {
  std::vector<char> exact(text.begin(), text.end());
  int32_t n = static_cast<int32_t>(exact.size());
  std::vector<int32_t> records;
  for (uint32_t i = random() % 8; i > 0; i--) {
    // Kinds run from -2 to 28, offsets from two before the text to two past its end, and lengths
    // from -1 to 10, so valid and invalid records both occur.
    int32_t kind = static_cast<int32_t>(random() % 31) - 2;
    int32_t offset = static_cast<int32_t>(random() % static_cast<uint32_t>(n + 5)) - 2;
    int32_t length = static_cast<int32_t>(random() % 12) - 1;
    // Now and then uses the extreme values, so that offset plus length would overflow.
    if (random() % 16 == 0) offset = random() % 2 ? MAX : std::numeric_limits<int32_t>::min();
    if (random() % 16 == 0) length = MAX;
    records.insert(records.end(), {kind, offset, length, static_cast<int32_t>(random() % 100)});
  }
  // An error stops the run for good, so starting again at each record lets those behind a bad one
  // be scanned too. The last round starts at the end and has no records.
  for (size_t first = 0; first <= records.size(); first += TOKEN_RECORD_SIZE) {
    Tokenizer t;
    init_tokenizer(&t, "");
    enter_token_mode(&t, exact.data(), n, records.data() + first, records.data() + records.size());
    size_t scans = 0;
    while (next_token(&t)) {
      ASSERT_LE(++scans, records.size() / TOKEN_RECORD_SIZE);
      ASSERT_GE(t.start, exact.data());
      ASSERT_LE(t.start + t.length, exact.data() + n);
      if (t.kind == TOKEN_STRING) {
        // Exactly the decoded bytes and the terminator, so the sanitizers catch a string that
        // decodes to more than the scan announced.
        std::vector<char> out(static_cast<size_t>(t.decoded_length) + 1);
        EXPECT_EQ(string_literal_value(&t, out.data()), 1);
      }
    }
  }
}

TEST(Tokenizer, RandomTextInNormalMode) {
  for (uint32_t seed = 1; seed <= 3000; seed++) {
    // A fresh generator for each seed makes a failure repeatable from the seed in the trace alone.
    // The check goes on drawing from the same generator, so the text must be built first.
    std::mt19937 random(seed);
    std::string text = random_text(random, 80);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    check_random_text(random, text);
    // A fatal assertion leaves only the helper it stands in, so the loop has to stop by itself
    // instead of repeating the failure for later seeds.
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST(Tokenizer, RandomRecordsInTokenMode) {
  for (uint32_t seed = 1; seed <= 3000; seed++) {
    std::mt19937 random(seed);
    // Shorter than in normal mode, so that the small random ranges cover a good part of the text.
    std::string text = random_text(random, 40);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    check_random_records(random, text);
    if (testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace zel

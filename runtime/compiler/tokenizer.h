// The script tokenizer: scans script text on demand, one token at a time with one token of push-back,
// either from UTF-8 source text or, in token mode, from a token array over a text. Also converts the
// text of literal tokens to their values, and makes token arrays of texts. Every operation of the
// scanning interface returns 1 for success and 0 otherwise.
#pragma once

#include <cstdint>

#include "runtime/heap/heap.h"

namespace zel {

// Token kinds. The codes are visible to scripts through token arrays, so they never change.
enum TokenKind : int32_t {
  TOKEN_NONE = -1,  // no current token: nothing scanned yet, end of input, or a record outside its text
  TOKEN_IDENTIFIER = 0,
  TOKEN_ARITY_NAME = 1,   // identifier, "#" and decimal digits, as in clone#1
  TOKEN_INTEGER = 2,      // decimal, optionally with a leading "-"
  TOKEN_HEX_INTEGER = 3,  // "0x" and hexadecimal digits
  TOKEN_FLOAT = 4,        // decimal with a fraction and/or an exponent, optionally with a leading "-"
  TOKEN_CHAR = 5,
  TOKEN_STRING = 6,
  TOKEN_SYMBOL1 = 7,
  TOKEN_SYMBOL2 = 8,
  TOKEN_SYMBOL3 = 9,
  TOKEN_SYMBOL4 = 10,  // only ">>>="
  TOKEN_OTHER = 11,    // run of bytes that start no other kind of token
  TOKEN_KW_DO = 12,
  TOKEN_KW_IF = 13,
  TOKEN_KW_FOR = 14,
  TOKEN_KW_VAR = 15,
  TOKEN_KW_USE = 16,
  TOKEN_KW_ELSE = 17,
  TOKEN_KW_CASE = 18,
  TOKEN_KW_WHILE = 19,
  TOKEN_KW_BREAK = 20,
  TOKEN_KW_CONST = 21,
  TOKEN_KW_RETURN = 22,
  TOKEN_KW_IMPORT = 23,
  TOKEN_KW_SWITCH = 24,
  TOKEN_KW_DEFAULT = 25,
  TOKEN_KW_FUNCTION = 26,
  TOKEN_KW_CONTINUE = 27,
};

// Values of Tokenizer::status.
enum TokenStatus : int32_t {
  TOKEN_STATUS_NONE = 0,     // no token pending: the next request scans
  TOKEN_STATUS_PENDING = 1,  // the current token is scanned but not consumed
  TOKEN_STATUS_END = 2,      // end of input reached; final
};

// A token record of a token array is 4 ints: kind, byte offset into the text, byte length (>= 1), line.
constexpr int32_t TOKEN_RECORD_SIZE = 4;

// Plain data: the compiler embeds it and copies it whole to scan ahead and come back.
struct Tokenizer {
  const char* position;  // next byte to scan
  int32_t line;          // current line, from 1
  TokenKind kind;        // the current token
  const char* start;
  int32_t length;
  // Char and string literals only: characters between the quotes, byte length of the content once
  // escapes are decoded (as UTF-8), and the largest code point seen (at least 255).
  int32_t char_count;
  int32_t decoded_length;
  int32_t largest_code_point;
  const char* error;  // the first error recorded, null when none; while set, every request fails
  int32_t status;     // a TokenStatus
  // Token mode: the text the records' offsets refer to, the next record and the end of the records.
  // token_cursor is null in normal mode.
  const char* text_base;
  const int32_t* token_cursor;
  const int32_t* token_end;
  // Bytes from text_base that may be read: up to the NUL in normal mode, the given length in token
  // mode. Scanning never reads at or past `limit`: the text's end, or the end of the current record.
  int32_t text_length;
  const char* limit;
};

// Normal mode over a NUL-terminated text (null is taken as the empty text): line 1, nothing pending.
void init_tokenizer(Tokenizer* t, const char* text);
// Token mode: the following tokens are the records [tokens, tokens_end) over the first text_length
// bytes of text_base (which need not be NUL-terminated); a trailing partial record is ignored.
void enter_token_mode(Tokenizer* t, const char* text_base, int32_t text_length, const int32_t* tokens,
                      const int32_t* tokens_end);

// Consumes the next token whatever its kind; 0 at end of input or on an error.
int32_t next_token(Tokenizer* t);
// Consumes the next token if it has `kind`; otherwise it stays pending. Records nothing.
int32_t accept_token(Tokenizer* t, TokenKind kind);
// Like accept_token, but a token of another kind stores `message` (null clears the message), and so
// does the end of input when no message is stored yet.
int32_t expect_token(Tokenizer* t, TokenKind kind, const char* message);
int32_t expect_identifier(Tokenizer* t);     // "expected identifier"
int32_t expect_variable_name(Tokenizer* t);  // "expected variable name"
// The same for a one-character symbol.
int32_t accept_symbol(Tokenizer* t, char symbol);
int32_t expect_symbol(Tokenizer* t, char symbol, const char* message);
// Consumes the next token if it is the symbol `text` (1 to 4 characters, as "==" or ">>>=").
int32_t accept_symbols(Tokenizer* t, const char* text);
// Makes the token just consumed pending again; only one token can be pending.
int32_t unread(Tokenizer* t);
int32_t save_tokenizer(const Tokenizer* t, Tokenizer* saved);
int32_t restore_tokenizer(Tokenizer* t, const Tokenizer* saved);
// Stores `message` unless a message is stored already, and leaves the current token pending so that
// every later request fails. Returns 0, so that callers can `return record_error(t, "...")`.
int32_t record_error(Tokenizer* t, const char* message);

// Values of the current token, read from its text only. On failure each records its message (first
// error wins) and returns 0.
int32_t integer_literal_value(Tokenizer* t, int32_t* out);  // TOKEN_INTEGER, signed 32 bits
int32_t hex_literal_value(Tokenizer* t, int32_t* out);      // TOKEN_HEX_INTEGER, 32 bits as a pattern
int32_t float_literal_value(Tokenizer* t, float* out);      // TOKEN_FLOAT; denormals become signed zero
int32_t char_literal_value(Tokenizer* t, int32_t* out);     // TOKEN_CHAR: its code point
// TOKEN_STRING: writes the decoded_length bytes of the content (a \u0000 escape gives a NUL byte) and
// a terminating NUL, so `out` must hold decoded_length + 1 bytes.
int32_t string_literal_value(Tokenizer* t, char* out);

// Tokenizes `length` bytes (no NUL among them) and appends a (kind, offset_base + offset, length,
// line) record per token to the array `tokens`, lines counted from `line`. 0, an error code, or
// TOKENIZE_SYNTAX_ERROR when the bytes do not scan to the end; records before the error remain.
constexpr int32_t TOKENIZE_SYNTAX_ERROR = 1;
int32_t tokenize_bytes(Heap* heap, Value tokens, int32_t offset_base, const char* bytes, int32_t length, int32_t line);

}  // namespace zel

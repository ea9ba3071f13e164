// The token natives: the guard outside token processing, tokenizing into token arrays, reading and
// escaping literals, and querying scripts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/compiler/compiler.h"
#include "runtime/heap/heap_internal.h"
#include "runtime/natives/natives.h"
#include "tests/natives/natives_fixture.h"

namespace zel {
namespace {

struct TokenNativesTest : NativesTest {
  // Constants, variables and functions each include a name with and without '@', so a query shows
  // how it treats both.
  ScriptSource sources[3] = {
      {"lib.zel", "const { A = 1, @B }; const C = A; var v, @w;\nfunction f(x) {} function @g() {}"},
      {nullptr, nullptr},
  };
  TokenNativesTest() {
    // As while a compile runs a token processor.
    heap->compile_depth = 1;
    heap->load_script_callback = load_script_from_table;
    heap->load_script_data = sources;
  }

  // The result of `name`; the raised message (or "") goes to *error_text when given.
  Value call(const char* name, std::initializer_list<Value> params, std::string* error_text = nullptr) {
    // The qualified name is needed because this overload hides the fixture's own call().
    NativeCall c = NativesTest::call(name, params);
    // Success stores "", so a string reused over several calls does not keep an earlier message.
    if (error_text) *error_text = c.error.payload ? text(error_message_of(c.error)) : "";
    return c.result;
  }
  // The message is element 0 of an error array. When that read fails, the value itself stands in
  // for the message.
  Value error_message_of(Value error) {
    Value message;
    return get_array_element(heap, error, 0, &message) == 0 ? message : error;
  }
  // Strings come back as their plain characters, other values in their printed form. A failed
  // conversion gives "(error)" without touching the buffer.
  std::string text(Value v) {
    char* out = nullptr;
    int32_t length = 0;
    int32_t rc = is_string(heap, v) ? get_string_utf8(heap, v, 0, -1, &out, &length)
                                    : value_to_string(heap, v, false, &out, &length);
    std::string s = rc == 0 ? std::string(out, static_cast<size_t>(length)) : "(error)";
    // The buffer belongs to the caller and is released after the copy; if it is still null, free
    // does nothing.
    free(out);
    return s;
  }
  Value bytes(const char* s) { return create_string(heap, s, -1); }
  // The elements of a byte array as raw bytes.
  std::string byte_text(Value v) {
    int32_t n = get_array_length(heap, v);
    // A negative length means that v is not a readable array; it is clamped here so that it does
    // not become a huge size, and reported below.
    std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
    return n >= 0 && get_array_bytes(heap, v, 0, n, reinterpret_cast<uint8_t*>(s.data())) == 0 ? s : "(error)";
  }
};

TEST_F(TokenNativesTest, RefusedOutsideTokenProcessing) {
  // Undoes the depth set by the constructor, which the other tests rely on.
  heap->compile_depth = 0;
  ASSERT_FALSE(compile_in_progress(heap));
  std::string error;
  call("token_escape_string#1", {bytes("x")}, &error);
  EXPECT_EQ(error, "cannot be called outside token processing");
}

TEST_F(TokenNativesTest, TokensParseAppendsTextAndRecords) {
  Value tokens = create_array(heap, 0), source_text = bytes("ab ");
  std::string error;
  call("tokens_parse#4", {tokens, source_text, bytes("x = 1;"), make_int(7)}, &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(text(source_text), "ab x = 1;");
  // Four numbers per token: type, offset, length and the caller's value 7. Offsets count from the
  // start of the extended source text, so x is at 3, after "ab ", and spaces leave no record.
  EXPECT_EQ(text(tokens), "[0, 3, 1, 7, 7, 5, 1, 7, 2, 7, 1, 7, 7, 8, 1, 7]");
  // A range of the source: "q#" scans as the identifier q and a one-byte other-run.
  call("tokens_parse#6", {tokens, source_text, bytes("zzq#"), make_int(2), make_int(2), make_int(9)}, &error);
  std::string all = text(tokens);
  // The source already held 9 characters, so q lands at 9 and # at 10. The 25 characters compared
  // are exactly these two records.
  EXPECT_EQ(all.substr(all.size() - 25), "0, 9, 1, 9, 11, 10, 1, 9]") << all;
  call("tokens_parse#4", {tokens, source_text, bytes("\"open"), make_int(1)}, &error);
  EXPECT_EQ(error, "syntax error");
  call("tokens_parse#4", {bytes("s"), source_text, bytes("x"), make_int(1)}, &error);
  EXPECT_EQ(error, "tokens must be an array");
  call("tokens_parse#4", {tokens, make_int(1), bytes("x"), make_int(1)}, &error);
  EXPECT_EQ(error, "invalid array access");
}

TEST_F(TokenNativesTest, LiteralsReadAndWritten) {
  // Blanks around a literal are accepted, but a second literal, a bare word or empty text is not.
  struct {
    const char* literal;
    const char* value;  // or the error
  } cases[] = {{"  \"a\\tb\"  ", "a\tb"},
               {"'\\u00e9'", "\xC3\xA9"},
               {"\"a\" \"b\"", "syntax error"},
               {"x", "syntax error"},
               {"", "syntax error"}};
  for (auto c : cases) {
    std::string error;
    Value v = call("token_parse_string#1", {bytes(c.literal)}, &error);
    // A raised message takes the place of the value, so one expected column serves both outcomes.
    EXPECT_EQ(error.empty() ? text(v) : error, c.value) << c.literal;
  }
  std::string error;
  // Start 2 and length 3 cut out 'q' with its quotes.
  EXPECT_EQ(text(call("token_parse_string#3", {bytes("xx'q'yy"), make_int(2), make_int(3)}, &error)), "q");
  // Control characters and both kinds of quote are escaped, while the bytes C3 A9 appear
  // unescaped, so the result is read as raw bytes.
  EXPECT_EQ(byte_text(call("token_escape_string#1", {bytes("a\nb\x01\"'\\\t\xC3\xA9")}, &error)),
            "\"a\\nb\\u0001\\\"\\'\\\\\\t\xC3\xA9\"");
}

TEST_F(TokenNativesTest, ScriptQueryListsPublicNames) {
  Value name = create_array(heap, 0), constants = create_hash(heap);
  Value variables = create_array(heap, 0), functions = create_array(heap, 0);
  std::string error;
  call("script_query#5", {bytes("lib"), name, constants, variables, functions}, &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(byte_text(name), "lib.zel");
  std::string c = text(constants);
  // Searched piecewise, so the order of the hash entries does not matter. C, defined through
  // another constant, carries its value with the script and name it came from.
  EXPECT_NE(c.find("\"A\": 1"), std::string::npos) << c;
  EXPECT_NE(c.find("\"@B\": 2"), std::string::npos) << c;
  EXPECT_NE(c.find("\"C\": [1, \"lib.zel\", \"A\"]"), std::string::npos) << c;
  EXPECT_EQ(text(variables), "[\"v\"]");
  EXPECT_EQ(text(functions), "[\"f#1\"]");
  // Integers stand where the output arrays belong, yet the script's own error is the one raised.
  call("script_query#5", {bytes("missing"), make_int(0), make_int(0), make_int(0), make_int(0)}, &error);
  EXPECT_EQ(error, "script missing not found");
  // A compile without a load callback has nothing to query scripts with.
  heap->load_script_callback = nullptr;
  call("script_query#5", {bytes("lib"), make_int(0), make_int(0), make_int(0), make_int(0)}, &error);
  EXPECT_EQ(error, "can't import scripts with no load script callback defined");
  // The load callback is still null here, so the expected message also shows that the depth limit
  // is checked before the callback.
  heap->compile_depth = MAX_COMPILE_NESTING;
  call("script_query#5", {bytes("lib"), make_int(0), make_int(0), make_int(0), make_int(0)}, &error);
  EXPECT_EQ(error, "maximum import recursion limit reached");
}

}  // namespace
}  // namespace zel

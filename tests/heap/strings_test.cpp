// Strings: UTF-8 and UTF-16 decoding with every replacement rule, widths, and conversion back.
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/heap/heap_fixture.h"

namespace zel {
namespace {

// Reads the string back element by element, so expectations are plain code points whatever element
// width the heap chose.
std::vector<uint32_t> code_points(HeapTest& t, Value s) {
  std::vector<uint32_t> cps;
  for (int32_t i = 0; i < get_array_length(t.heap, s); i++) cps.push_back(t.element(s, i).payload);
  return cps;
}

struct Utf8Case {
  std::string bytes;
  std::vector<uint32_t> expected;
};

// A readable name for a case: its bytes in hexadecimal ("bytes_C3_A9"), "empty" for none. CTest
// names the case by this text too, through PrintTo.
std::string case_name(const Utf8Case& c) {
  if (c.bytes.empty()) return "empty";
  std::string name = "bytes";
  static const char digits[] = "0123456789ABCDEF";
  // The bytes must be unsigned: a negative char would index before the table. For 0xC3, the high
  // half 12 gives 'C' and the low half 3 gives '3'.
  for (unsigned char b : c.bytes) {
    name += '_';
    name += digits[b >> 4];
    name += digits[b & 15];
  }
  return name;
}
void PrintTo(const Utf8Case& c, std::ostream* out) { *out << case_name(c); }

class Utf8Decoding : public HeapTest, public ::testing::WithParamInterface<Utf8Case> {};

TEST_P(Utf8Decoding, CountedInput) {
  auto c = GetParam();
  // The explicit size lets a case contain NUL bytes; input that ends at a NUL has its own test
  // below.
  Value s = create_string(heap, c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
  ASSERT_TRUE(is_string(heap, s));
  EXPECT_EQ(code_points(*this, s), c.expected);
}

const uint32_t R = 0xFFFD;
// A bad sequence of full length gives one R, while one cut short gives an R for each byte present.
// 0xF8 starts no sequence, so its five bytes give five. Since the trailing pattern is not checked,
// C3 followed by 'A' (0x41) becomes (3 << 6) | 1 = 0xC1, and C3 followed by NUL becomes 0xC0.
// Literals such as "\x80" "a" are split because a hex escape would otherwise take in the following
// letter.
INSTANTIATE_TEST_SUITE_P(
    Heap, Utf8Decoding,
    ::testing::Values(Utf8Case{"", {}}, Utf8Case{"abc", {'a', 'b', 'c'}}, Utf8Case{"\xC3\xA9", {0xE9}},
                      Utf8Case{"\xE2\x82\xAC", {0x20AC}}, Utf8Case{"\xF0\x9F\x98\x80", {0x1F600}},
                      Utf8Case{"\xC0\x80", {R}},          // overlong, two bytes consumed
                      Utf8Case{"\xE0\x80", {R, R}},       // cut off by the end
                      Utf8Case{"\xF4\x90\x80\x80", {R}},  // above U+10FFFF
                      Utf8Case{"\xF0\x8F\xBF\xBF", {R}},  // overlong four bytes
                      Utf8Case{"\xED\xA0\x80", {R}},      // surrogate
                      Utf8Case{"\x80"
                               "a",
                               {R, 'a'}},  // continuation in lead position
                      Utf8Case{"\xF8\x88\x80\x80\x80", {R, R, R, R, R}},
                      Utf8Case{"\xC3"
                               "A",
                               {0xC1}},  // trailing pattern is not checked
                      Utf8Case{std::string("a\0b", 3), {'a', 0, 'b'}},
                      Utf8Case{std::string("\xC3\0", 2), {0xC0}}),  // a counted NUL is a byte like any
    [](const auto& param) { return case_name(param.param); });

// With length -1 the terminator is not taken as a trailing byte: C3 before it gives R here, while
// the counted input C3 00 above gives 0xC0.
TEST_F(HeapTest, Utf8NulTerminatedStopsAtNulInsideSequences) {
  EXPECT_EQ(code_points(*this, create_string(heap, "\xE2\x82", -1)), (std::vector<uint32_t>{R, R}));
  EXPECT_EQ(code_points(*this, create_string(heap, "x\xC3", -1)), (std::vector<uint32_t>{'x', R}));
}

// The cases sit on both sides of the limits 0xFF and 0xFFFF. A lone 0x80 needs width 2 because its
// replacement U+FFFD is what gets stored.
TEST_F(HeapTest, StringWidthFollowsLargestCodePoint) {
  EXPECT_EQ(width(string("\xC3\xBF")), 1);          // U+00FF
  EXPECT_EQ(width(string("a\xC4\x80")), 2);         // U+0100
  EXPECT_EQ(width(string("\xEF\xBF\xBF")), 2);      // U+FFFF
  EXPECT_EQ(width(string("\xF0\x90\x80\x80")), 4);  // U+10000
  EXPECT_EQ(width(string("\x80")), 2);              // U+FFFD
}

TEST_F(HeapTest, Utf16Decoding) {
  // A high and a low surrogate in that order combine: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  // Alone or reversed, each becomes R, and an ordinary unit after a lone high surrogate is kept.
  struct {
    std::vector<uint16_t> units;
    std::vector<uint32_t> expected;
  } cases[] = {
      {{0xD83D, 0xDE00}, {0x1F600}},
      {{0xDC00}, {R}},
      {{0xD83D}, {R}},
      {{0xD83D, 'a'}, {R, 'a'}},
      {{0xDE00, 0xD83D}, {R, R}},
      {{'h', 0xE9}, {'h', 0xE9}},
  };
  for (auto& c : cases) {
    Value s = create_string_utf16(heap, c.units.data(), static_cast<int32_t>(c.units.size()));
    EXPECT_EQ(code_points(*this, s), c.expected);
  }
  // The temporary vector lives until the end of the full expression, so its data is still valid
  // during the call.
  EXPECT_EQ(width(create_string_utf16(heap, std::vector<uint16_t>{0xD83D, 0xDE00}.data(), 2)), 4);
  // Decoding ends at the 0, so the high surrogate before it counts as unpaired and the DE00 after
  // it is left out.
  const uint16_t terminated[] = {0xD83D, 0, 0xDE00};
  EXPECT_EQ(code_points(*this, create_string_utf16(heap, terminated, -1)), (std::vector<uint32_t>{R}));
  EXPECT_EQ(create_string_utf16(heap, nullptr, 3), make_int(0));
}

TEST_F(HeapTest, ToUtf8) {
  Value a = create_array(heap, 0);
  // An array of integers can hold values that are no valid code points. The last two, a surrogate
  // and one above 0x10FFFF, come out as EF BF BD.
  for (uint32_t cp : {0x41u, 0xE9u, 0x20ACu, 0x1F600u, 0xD800u, 0x110000u})
    ASSERT_EQ(append_array_element(heap, a, make_int(static_cast<int32_t>(cp))), 0);
  char* text = nullptr;
  int32_t length = -1;
  ASSERT_EQ(get_string_utf8(heap, a, 0, -1, &text, &length), 0);
  EXPECT_EQ(std::string(text, static_cast<size_t>(length)),
            "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
  free(text);
  ASSERT_EQ(get_string_utf8(heap, a, 1, 2, &text, nullptr), 0);
  EXPECT_STREQ(text, "\xC3\xA9\xE2\x82\xAC");
  free(text);
  // The array has 6 elements: 5 + 2 runs past the end, and a start of 7 is out of bounds even with
  // -1 for the rest.
  EXPECT_EQ(get_string_utf8(heap, a, 5, 2, &text, nullptr), ERROR_OUT_OF_BOUNDS);
  EXPECT_EQ(get_string_utf8(heap, a, 7, -1, &text, nullptr), ERROR_OUT_OF_BOUNDS);
  EXPECT_EQ(get_string_utf8(heap, create_hash(heap), 0, -1, &text, nullptr), ERROR_INVALID_ARRAY_ACCESS);
}

TEST_F(HeapTest, CodePointZeroNeedsALengthOutput) {
  Value s = create_string(heap, "a\0b", 3);
  char* text = nullptr;
  // Without a length the caller could not tell an inner zero from the terminator, so the
  // conversion fails and leaves text null.
  EXPECT_EQ(get_string_utf8(heap, s, 0, -1, &text, nullptr), ERROR_INVALID_NUL_STRING);
  EXPECT_EQ(text, nullptr);
  int32_t length = 0;
  ASSERT_EQ(get_string_utf8(heap, s, 0, -1, &text, &length), 0);
  EXPECT_EQ(length, 3);
  free(text);
  uint16_t* units = nullptr;
  EXPECT_EQ(get_string_utf16(heap, s, 0, -1, &units, nullptr), ERROR_INVALID_NUL_STRING);
  ASSERT_EQ(get_string_utf16(heap, s, 0, -1, &units, &length), 0);
  EXPECT_EQ(length, 3);
  free(units);
}

TEST_F(HeapTest, ToUtf16) {
  Value wide = create_array(heap, 0);
  for (uint32_t cp : {0x41u, 0x1F600u, 0xDC00u, 0x110000u})
    ASSERT_EQ(append_array_element(heap, wide, make_int(static_cast<int32_t>(cp))), 0);
  uint16_t* units = nullptr;
  int32_t count = 0;
  ASSERT_EQ(get_string_utf16(heap, wide, 0, -1, &units, &count), 0);
  // count is in units, not code points: the pair makes it 5 for 4 elements. The extra unit read
  // here is the terminating 0, which count leaves out.
  EXPECT_EQ(std::vector<uint16_t>(units, units + count + 1),
            (std::vector<uint16_t>{0x41, 0xD83D, 0xDE00, 0xFFFD, 0xFFFD, 0}));
  free(units);
  // No element here exceeds 0xFFFF, so the surrogate would fit a unit unchanged; it must still be
  // replaced.
  Value narrow = create_array(heap, 0);
  ASSERT_EQ(append_array_element(heap, narrow, make_int(0xD800)), 0);
  ASSERT_EQ(get_string_utf16(heap, narrow, 0, -1, &units, &count), 0);
  EXPECT_EQ(units[0], 0xFFFD);
  free(units);
}

TEST_F(HeapTest, RoundTripAllPlanes) {
  std::string text;
  // The first and last code points of the one- to four-byte UTF-8 forms, without the 0 and the
  // surrogates, which would not survive the trip through terminated text.
  for (uint32_t cp : {0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    Value a = create_array(heap, 1);
    ASSERT_EQ(set_array_element(heap, a, 0, make_int(static_cast<int32_t>(cp))), 0);
    char* utf8 = nullptr;
    ASSERT_EQ(get_string_utf8(heap, a, 0, -1, &utf8, nullptr), 0);
    EXPECT_EQ(code_points(*this, string(utf8)), std::vector<uint32_t>{cp});
    free(utf8);
    uint16_t* utf16 = nullptr;
    ASSERT_EQ(get_string_utf16(heap, a, 0, -1, &utf16, nullptr), 0);
    EXPECT_EQ(code_points(*this, create_string_utf16(heap, utf16, -1)), std::vector<uint32_t>{cp});
    free(utf16);
  }
}

TEST_F(HeapTest, StaticStringsAreReadOnly) {
  Value s = string("abc");
  // Setting the bit on the slot by hand makes an ordinary string static. The writes below then
  // each fail with the same error and change nothing.
  slot(s)->bits |= STATIC_BIT;
  EXPECT_EQ(set_array_element(heap, s, 0, make_int('x')), ERROR_STATIC_STRING_WRITE);
  EXPECT_EQ(set_array_length(heap, s, 1), ERROR_STATIC_STRING_WRITE);
  EXPECT_EQ(append_array_element(heap, s, make_int('x')), ERROR_STATIC_STRING_WRITE);
  const uint8_t b = 1;
  EXPECT_EQ(set_array_bytes(heap, s, 0, 1, &b), ERROR_STATIC_STRING_WRITE);
  EXPECT_EQ(set_array_elements(heap, s, 0, 1, &s), ERROR_STATIC_STRING_WRITE);
  EXPECT_EQ(element(s, 0), make_int('a'));
}

}  // namespace
}  // namespace zel

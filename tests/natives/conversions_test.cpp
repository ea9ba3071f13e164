// Conversion natives called as the interpreter calls them: every parse variant over tables of texts
// (signs, white space, limits and one past them, exponents, infinities and NaNs), the long and double
// two-word results, defaults, argument checks and their messages, formatting, appending and round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "runtime/heap/heap_internal.h"
#include "runtime/natives/natives.h"

#include "tests/natives/natives_fixture.h"

namespace zel {
namespace {

std::string show(Value v) {
  char text[40];
  snprintf(text, sizeof text, "(0x%x, %u)", v.payload, v.flag);
  return text;
}

Value float_bits(uint32_t bits) { return Value{bits, 1}; }
uint64_t double_bits(double d) {
  uint64_t bits;
  memcpy(&bits, &d, 8);
  return bits;
}
Value low_word(uint64_t bits) { return make_int(static_cast<int32_t>(static_cast<uint32_t>(bits))); }
Value high_word(uint64_t bits) { return make_int(static_cast<int32_t>(static_cast<uint32_t>(bits >> 32))); }

using Call = NativeCall;

// Text parameters of the argument checks.
enum TextParameter { GOOD_TEXT, NOT_AN_OBJECT, FREED_OBJECT, A_HASH, TEXT_WITH_NUL };

struct ConversionNativesTest : NativesTest {
  // The message of an error value, or "" when the value is not one.
  std::string message(Value error) {
    Value text;
    if (error.flag == 0 || get_array_element(heap, error, 0, &text) != 0) return "";
    return text_of(text);
  }
  std::string text_of(Value string) {
    char* utf8 = nullptr;
    if (get_string_utf8(heap, string, 0, -1, &utf8, nullptr) != 0) return "<no text>";
    std::string out = utf8;
    free(utf8);
    return out;
  }
  Value string(const std::string& text) { return create_string(heap, text.data(), static_cast<int32_t>(text.size())); }
  // The text between two characters of padding on each side, for the range variants.
  Value padded(const std::string& text) { return string("#(" + text + ")#"); }
  // The number of code points of a UTF-8 text: the bytes that are no continuation bytes.
  Value range_length(const std::string& text) {
    int32_t count = 0;
    for (char c : text) count += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
    return make_int(count);
  }

  Value text_parameter(int32_t kind) {
    switch (kind) {
      case GOOD_TEXT: return string("123");
      case NOT_AN_OBJECT: return make_int(5);
      case FREED_OBJECT: {
        Value freed = create_array(heap, 1);
        free_object(heap, freed.payload);
        return freed;
      }
      case A_HASH: return create_hash(heap);
      default:
        return string(
            std::string("1\0"
                        "2",
                        3));
    }
  }
  // What an error raises: the message of an error value, or the bare message string it degrades to
  // when memory for the error value runs out; "" for anything else.
  std::string raised(Value error) {
    if (is_string(heap, error)) return text_of(error);
    return message(error);
  }

  // Runs every variant of a single-value parser ("string_parse_int" or "string_parse_float") on a text
  // and checks the result: `expected` on success, else "parse error" or the default.
  void expect_single(const std::string& family, const std::string& text, bool ok, Value expected) {
    Value fallback = make_ref(999999);  // any value comes back unchanged, valid or not
    Value range[] = {padded(text), make_int(2), range_length(text)};
    Call calls[] = {call(family + "#1", {string(text)}), call(family + "#2", {string(text), fallback}),
                    call(family + "#3", {range[0], range[1], range[2]}),
                    call(family + "#4", {range[0], range[1], range[2], fallback})};
    for (int32_t variant = 0; variant < 4; variant++) {
      const Call& c = calls[variant];
      bool with_default = variant % 2 == 1;
      std::string where = family + " variant " + std::to_string(variant + 1) + " of '" + text + "'";
      if (ok) {
        EXPECT_EQ(c.result, expected) << where << ": " << show(c.result) << " for " << show(expected);
        EXPECT_EQ(c.error, make_int(0)) << where;
      } else if (with_default) {
        EXPECT_EQ(c.result, fallback) << where;
        EXPECT_EQ(c.error, make_int(0)) << where;
      } else {
        EXPECT_EQ(message(c.error), "parse error") << where;
        EXPECT_EQ(c.result, make_int(0)) << where;
      }
    }
  }

  // Runs "#1", "#3" and "#5" of "string_parse_long" or "string_parse_double" on a text: (low, high) on
  // success, else "parse error" or the two defaults exactly.
  void expect_pair(const std::string& family, const std::string& text, bool ok, uint64_t bits) {
    Value default_low = make_float(2.5f), default_high = string("high");
    Value range[] = {padded(text), make_int(2), range_length(text)};
    Call calls[] = {call(family + "#1", {string(text)}), call(family + "#3", {range[0], range[1], range[2]}),
                    call(family + "#5", {range[0], range[1], range[2], default_low, default_high})};
    for (int32_t variant = 0; variant < 3; variant++) {
      const Call& c = calls[variant];
      std::string where = family + " variant " + std::to_string(2 * variant + 1) + " of '" + text + "'";
      if (ok) {
        EXPECT_EQ(c.result, low_word(bits)) << where << ": " << show(c.result);
        EXPECT_EQ(c.error, high_word(bits)) << where << ": " << show(c.error);
      } else if (variant == 2) {
        EXPECT_EQ(c.result, default_low) << where;
        EXPECT_EQ(c.error, default_high) << where;
      } else {
        EXPECT_EQ(message(c.error), "parse error") << where;
        EXPECT_EQ(c.result, make_int(0)) << where;
      }
    }
  }

  // The text a "string_from_*" native makes, through both "#2" and "#3" (appended after "x=").
  std::string formatted(const std::string& family, Value low, Value high) {
    Call made = call(family + "#2", {low, high});
    EXPECT_EQ(made.error, make_int(0)) << family;
    EXPECT_TRUE(is_string(heap, made.result)) << family;
    Value target = string("x=");
    Call appended = call(family + "#3", {target, low, high});
    EXPECT_EQ(appended.error, make_int(0)) << family;
    EXPECT_EQ(appended.result, target) << family;
    std::string text = text_of(made.result);
    EXPECT_EQ(text_of(target), "x=" + text);
    return text;
  }
};

struct IntCase {
  const char* text;
  bool ok;
  int32_t value;
};

TEST_F(ConversionNativesTest, ParsesIntsInBaseTenWithinTheirRange) {
  const IntCase cases[] = {
      {"42", true, 42},
      {" 42", true, 42},
      {"\t\n\v\f\r 42", true, 42},
      {"+42", true, 42},
      {"-42", true, -42},
      {"0", true, 0},
      {"-0", true, 0},
      {"007", true, 7},  // base ten, not octal
      {"000000000000000000002147483647", true, INT32_MAX},
      {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"4294967296", false, 0},
      {"99999999999999999999999999", false, 0},
      {"", false, 0},
      {" ", false, 0},
      {"-", false, 0},
      {"+", false, 0},
      {"42 ", false, 0},
      {"4x", false, 0},
      {"x4", false, 0},
      {"0x10", false, 0},
      {"1e3", false, 0},
      {"1.0", false, 0},
      {"+-1", false, 0},
      {"--1", false, 0},
      {"- 1", false, 0},
      {"\xc2\xa0"
       "1",
       false, 0},                              // a no-break space is no white space here
      {"\xef\xbc\x94\xef\xbc\x92", false, 0},  // full-width digits
  };
  for (const IntCase& c : cases) expect_single("string_parse_int", c.text, c.ok, make_int(c.value));
}

struct FloatCase {
  const char* text;
  bool ok;
  uint32_t bits;
};

TEST_F(ConversionNativesTest, ParsesFloatsRoundedAndFlushed) {
  const FloatCase cases[] = {
      {"1.5", true, 0x3FC00000},
      {"  -1.5", true, 0xBFC00000},
      {"+.5", true, 0x3F000000},
      {"5.", true, 0x40A00000},
      {"1E3", true, 0x447A0000},
      {"1e+3", true, 0x447A0000},
      {"250e-2", true, 0x40200000},
      {"0.1", true, 0x3DCCCCCD},
      {"42", true, 0x42280000},
      {"-0", true, 0x80000000},
      {"1e-50", true, 0x00000000},   // below the floats: flushed to zero
      {"-1e-50", true, 0x80000000},  // ... keeping the sign
      {"1e-40", true, 0x00000000},   // a float subnormal: flushed as well
      {"-1e-40", true, 0x80000000},
      {"1.17549435e-38", true, 0x00800000},  // the smallest normal float stays
      {"3.4028235e38", true, 0x7F7FFFFF},    // the largest float
      {"3.4028236e38", true, 0x7F800000},    // past the rounding midpoint: infinity
      {"1e50", true, 0x7F800000},
      {"-1e50", true, 0xFF800000},
      {"1e400", true, 0x7F800000},  // beyond the doubles too
      {"1e-400", true, 0x00000000},
      {"inf", true, 0x7F800000},
      {"-Infinity", true, 0xFF800000},
      {"nan", true, 0x7FC00000},
      {"-NaN", true, 0xFFC00000},
      {"0x1.8p1", true, 0x40400000},
      {"-0X10", true, 0xC1800000},
      {"", false, 0},
      {" ", false, 0},
      {".", false, 0},
      {"e5", false, 0},
      {"1e", false, 0},
      {"1e+", false, 0},
      {"1.5 ", false, 0},
      {"1,5", false, 0},
      {"--1", false, 0},
      {"+-1", false, 0},
      {"0x", false, 0},
      {"0x-1", false, 0},
      {"0x+1", false, 0},
      {"infin", false, 0},
      {"nan(", false, 0},
      {"1.5f", false, 0},
  };
  for (const FloatCase& c : cases) expect_single("string_parse_float", c.text, c.ok, float_bits(c.bits));
}

struct LongCase {
  const char* text;
  bool ok;
  uint64_t bits;
};

TEST_F(ConversionNativesTest, ParsesLongsIntoLowAndHighWords) {
  const LongCase cases[] = {
      {"4294967296", true, 0x100000000},
      {"-1", true, 0xFFFFFFFFFFFFFFFF},
      {"0", true, 0},
      {" +12", true, 12},
      {"2147483648", true, 0x80000000},
      {"-4294967296", true, 0xFFFFFFFF00000000},
      {"9223372036854775807", true, 0x7FFFFFFFFFFFFFFF},
      {"-9223372036854775808", true, 0x8000000000000000},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"18446744073709551616", false, 0},
      {"12 ", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"0x10", false, 0},
  };
  for (const LongCase& c : cases) expect_pair("string_parse_long", c.text, c.ok, c.bits);
}

TEST_F(ConversionNativesTest, ParsesDoublesIntoTheirBitPattern) {
  const LongCase cases[] = {
      {"2", true, double_bits(2.0)},
      {"0.1", true, double_bits(0.1)},
      {" -2.5e-3", true, double_bits(-2.5e-3)},
      {"-0.0", true, 0x8000000000000000},
      {"1.7976931348623157e308", true, 0x7FEFFFFFFFFFFFFF},
      {"1.7976931348623159e308", true, 0x7FF0000000000000},  // rounds past the largest double
      {"1e309", true, 0x7FF0000000000000},
      {"-1e309", true, 0xFFF0000000000000},
      {"1000000e303", true, 0x7FF0000000000000},
      {"1e99999999999999999999", true, 0x7FF0000000000000},
      {"2.2250738585072014e-308", true, 0x0010000000000000},
      {"1e-310", true, double_bits(1e-310)},  // doubles keep their subnormals
      {"4.9406564584124654e-324", true, 1},
      {"2e-324", true, 0},  // rounds to zero
      {"1e-400", true, 0},
      {"-1e-400", true, 0x8000000000000000},
      {"0.000001e-320", true, 0},
      {"1e-99999999999999999999", true, 0},
      {"0e999999999999", true, 0},
      {"inf", true, 0x7FF0000000000000},
      {"-INF", true, 0xFFF0000000000000},
      {"nan", true, 0x7FF8000000000000},
      {"0x1p-1074", true, 1},
      {"0x1p1024", true, 0x7FF0000000000000},
      {"0x100000p1010", true, 0x7FF0000000000000},
      {"0x1p-1080", true, 0},
      {"-0x0.0000001p-1070", true, 0x8000000000000000},
      {"", false, 0},
      {"2 ", false, 0},
      {"2..5", false, 0},
      {"1e", false, 0},
      {"0x", false, 0},
      {"0x1p", false, 0},
      {"--2", false, 0},
  };
  for (const LongCase& c : cases) expect_pair("string_parse_double", c.text, c.ok, c.bits);
}

TEST_F(ConversionNativesTest, ParsesAnyArrayOfCodePointsAndTheGivenRangeOnly) {
  Value digits = create_array(heap, 0);  // a plain array, not marked as a string
  for (int32_t cp : {'1', '2', '3', '4'}) ASSERT_EQ(append_array_element(heap, digits, make_int(cp)), 0);
  EXPECT_EQ(call("string_parse_int#1", {digits}).result, make_int(1234));
  EXPECT_EQ(call("string_parse_int#3", {digits, make_int(1), make_int(2)}).result, make_int(23));
  EXPECT_EQ(call("string_parse_float#3", {digits, make_int(3), make_int(1)}).result, make_float(4.0f));
  Call tail = call("string_parse_long#3", {digits, make_int(2), make_int(2)});
  EXPECT_TRUE(tail.result == make_int(34) && tail.error == make_int(0));
  Value wide = string(
      "\xe2\x82\xac"
      "15");  // a two-byte string with a euro sign in front
  EXPECT_EQ(call("string_parse_int#3", {wide, make_int(1), make_int(2)}).result, make_int(15));
  EXPECT_EQ(message(call("string_parse_int#1", {wide}).error), "parse error");
}

// ---- Argument checks ------------------------------------------------------------------------------
struct CheckCase {
  const char* native;
  int32_t text;  // which text parameter, see `text_parameter`
  int32_t start, length;
  const char* raised;  // the message raised, or null when the default comes back
};

TEST_F(ConversionNativesTest, ChecksArgumentsInOrder) {
  const CheckCase cases[] = {
      // Without a range the text must be a live object first; a default does not help.
      {"string_parse_int#1", NOT_AN_OBJECT, 0, 0, "invalid array access"},
      {"string_parse_int#2", NOT_AN_OBJECT, 0, 0, "invalid array access"},
      {"string_parse_int#2", FREED_OBJECT, 0, 0, "invalid array access"},
      {"string_parse_float#2", A_HASH, 0, 0, "invalid array access"},
      {"string_parse_long#1", NOT_AN_OBJECT, 0, 0, "invalid array access"},
      {"string_parse_double#1", FREED_OBJECT, 0, 0, "invalid array access"},
      // A live object that gives no text is a failed parse for longs and doubles.
      {"string_parse_long#1", A_HASH, 0, 0, "parse error"},
      {"string_parse_double#1", A_HASH, 0, 0, "parse error"},
      // A code point 0 inside: the default if there is one, else that message for ints and floats.
      {"string_parse_int#1", TEXT_WITH_NUL, 0, 0, "invalid null-terminated string"},
      {"string_parse_int#2", TEXT_WITH_NUL, 0, 0, nullptr},
      {"string_parse_float#3", TEXT_WITH_NUL, 0, 3, "invalid null-terminated string"},
      {"string_parse_float#4", TEXT_WITH_NUL, 0, 3, nullptr},
      {"string_parse_long#1", TEXT_WITH_NUL, 0, 0, "parse error"},
      {"string_parse_double#5", TEXT_WITH_NUL, 0, 3, nullptr},
      // Ranges: a negative length first, whatever the text; then the range against the text.
      {"string_parse_int#3", NOT_AN_OBJECT, 0, -1, "negative length"},
      {"string_parse_int#4", GOOD_TEXT, 0, -1, "negative length"},
      {"string_parse_float#4", GOOD_TEXT, 99, INT32_MIN, "negative length"},
      {"string_parse_long#5", GOOD_TEXT, 0, -5, "negative length"},
      {"string_parse_double#3", GOOD_TEXT, 0, -1, "negative length"},
      {"string_parse_int#3", NOT_AN_OBJECT, 0, 1, "invalid array access"},
      {"string_parse_int#4", A_HASH, 0, 1, "invalid array access"},
      {"string_parse_int#4", GOOD_TEXT, 3, 1, "array out of bounds access"},
      {"string_parse_float#4", GOOD_TEXT, -1, 1, "array out of bounds access"},
      {"string_parse_int#3", GOOD_TEXT, 1, INT32_MAX, "array out of bounds access"},
      {"string_parse_int#4", GOOD_TEXT, INT32_MAX, INT32_MAX, "array out of bounds access"},
      {"string_parse_int#3", GOOD_TEXT, 3, 0, "parse error"},  // an empty range at the very end
      {"string_parse_int#4", GOOD_TEXT, 0, 0, nullptr},
      {"string_parse_long#3", NOT_AN_OBJECT, 0, 1, "parse error"},
      {"string_parse_long#3", GOOD_TEXT, 3, 1, "parse error"},
      {"string_parse_double#3", GOOD_TEXT, -1, 2, "parse error"},
      {"string_parse_long#5", GOOD_TEXT, 1, INT32_MAX, nullptr},
      {"string_parse_double#5", A_HASH, 0, 1, nullptr},
  };
  Value fallback = make_float(-7.0f);
  for (const CheckCase& c : cases) {
    Value text = text_parameter(c.text);
    std::string native = c.native;
    int32_t arity = native.back() - '0';
    std::vector<Value> params = {text};
    if (arity >= 3) params.insert(params.end(), {make_int(c.start), make_int(c.length)});
    while (static_cast<int32_t>(params.size()) < arity) params.push_back(fallback);
    Call got = call(native, params);
    std::string where = native + " with text " + std::to_string(c.text) + " " + std::to_string(c.start) + "/" +
                        std::to_string(c.length);
    if (c.raised) {
      EXPECT_EQ(message(got.error), c.raised) << where;
      EXPECT_EQ(got.result, make_int(0)) << where;
    } else {
      EXPECT_EQ(got.result, fallback) << where;
      EXPECT_EQ(got.error, arity == 5 ? fallback : make_int(0)) << where;
    }
  }
}

// ---- Formatting -----------------------------------------------------------------------------------
struct LongText {
  uint64_t bits;
  const char* text;
};

TEST_F(ConversionNativesTest, FormatsLongsInDecimal) {
  const LongText cases[] = {
      {0, "0"},
      {123, "123"},
      {0xFFFFFFFFFFFFFFFF, "-1"},
      {0x80000000, "2147483648"},
      {0x100000000, "4294967296"},
      {0xFFFFFFFF00000000, "-4294967296"},
      {0x7FFFFFFFFFFFFFFF, "9223372036854775807"},
      {0x8000000000000000, "-9223372036854775808"},
  };
  for (const LongText& c : cases) EXPECT_EQ(formatted("string_from_long", low_word(c.bits), high_word(c.bits)), c.text);
}

struct DoubleText {
  double value;
  const char* text;
};

TEST_F(ConversionNativesTest, FormatsDoublesWithNineDigits) {
  const DoubleText cases[] = {
      {2.0, "2.0"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {-0.0, "-0.0"},
      {100000000.0, "100000000.0"},
      {1.0 / 3.0, "0.333333333"},
      {123456789012.0, "1.23456789e11"},
      {1e100, "1e100"},
      {1e-5, "1e-05"},
      {-2.5e-300, "-2.5e-300"},
      {1.7976931348623157e308, "1.79769313e308"},
      {4.9406564584124654e-324, "4.94065646e-324"},
      {std::numeric_limits<double>::infinity(), "inf.0"},
      {-std::numeric_limits<double>::infinity(), "-inf.0"},
      {std::numeric_limits<double>::quiet_NaN(), "nan.0"},
  };
  for (const DoubleText& c : cases) {
    uint64_t bits = double_bits(c.value);
    EXPECT_EQ(formatted("string_from_double", low_word(bits), high_word(bits)), c.text) << c.value;
  }
}

TEST_F(ConversionNativesTest, FormattedTextParsesBack) {
  const uint64_t longs[] = {0,
                            1,
                            0xFFFFFFFFFFFFFFFF,
                            0x7FFFFFFFFFFFFFFF,
                            0x8000000000000000,
                            0x123456789ABCDEF0,
                            0xFEDCBA9876543210,
                            1000000000000};
  for (uint64_t bits : longs) {
    std::string text = formatted("string_from_long", low_word(bits), high_word(bits));
    expect_pair("string_parse_long", text, true, bits);
  }
  // Nine significant digits are kept, so doubles that need no more survive the trip exactly.
  const double doubles[] = {0.0,         -0.0,  2.0,    0.1,           -3.25e-7,
                            123456789.0, 1e100, 1e-300, 6.02214076e23, std::numeric_limits<double>::min()};
  for (double d : doubles) {
    uint64_t bits = double_bits(d);
    std::string text = formatted("string_from_double", low_word(bits), high_word(bits));
    if (d == std::numeric_limits<double>::min()) {
      EXPECT_EQ(text, "2.22507386e-308");  // rounded: not the same double any more
      continue;
    }
    expect_pair("string_parse_double", text, true, bits);
  }
}

TEST_F(ConversionNativesTest, AppendsAtTheEndOfAnyArray) {
  Value wide = string("\xe2\x82\xac");  // a two-byte string
  Call got = call("string_from_long#3", {wide, make_int(-5), make_int(-1)});
  EXPECT_EQ(got.result, wide);
  EXPECT_EQ(text_of(wide), "\xe2\x82\xac-5");
  Value plain = create_array(heap, 0);
  ASSERT_EQ(append_array_element(heap, plain, make_ref(1)), 0);
  got = call("string_from_double#3", {plain, low_word(double_bits(0.25)), high_word(double_bits(0.25))});
  EXPECT_EQ(got.result, plain);
  ASSERT_EQ(get_array_length(heap, plain), 5);
  Value first, last;
  ASSERT_EQ(get_array_element(heap, plain, 0, &first), 0);
  ASSERT_EQ(get_array_element(heap, plain, 4, &last), 0);
  EXPECT_EQ(first, make_ref(1));   // what was there stays
  EXPECT_EQ(last, make_int('5'));  // the text's bytes come in as integers
}

TEST_F(ConversionNativesTest, AppendingRaisesForArraysThatCannotGrow) {
  Value static_string = string("const");
  heap->slots[static_string.payload].bits |= STATIC_BIT;
  struct {
    Value target;
    const char* raised;
  } cases[] = {
      {static_string, "write access to static string"},
      {create_shared_array(heap, 4, 1), "invalid shared array operation"},
      {create_hash(heap), "invalid array access"},
      {make_int(3), "invalid array access"},
      {make_float(1.0f), "invalid array access"},
      {make_ref(MAX_OBJECT_INDEX), "invalid array access"},  // beyond the object table
  };
  for (auto& c : cases) {
    int32_t length = get_array_length(heap, c.target);
    for (const char* native : {"string_from_long#3", "string_from_double#3"}) {
      Call got = call(native, {c.target, make_int(1), make_int(0)});
      EXPECT_EQ(message(got.error), c.raised) << native;
      EXPECT_EQ(got.result, make_int(0)) << native;
      EXPECT_EQ(get_array_length(heap, c.target), length) << native;
    }
  }
}

// ---- Running out of memory ------------------------------------------------------------------------
TEST_F(ConversionNativesTest, ReportsOutOfMemoryInsteadOfAParseResult) {
  Value text = string("12"), target = string("x");
  struct {
    const char* native;
    std::vector<Value> params;
  } cases[] = {
      {"string_parse_int#2", {text, make_int(9)}},
      {"string_parse_float#4", {text, make_int(0), make_int(2), make_int(9)}},
      {"string_parse_long#5", {text, make_int(0), make_int(2), make_int(9), make_int(9)}},
      {"string_parse_double#1", {text}},
      {"string_from_long#2", {make_int(1), make_int(2)}},
      {"string_from_double#3", {target, make_int(0), make_int(0x40000000)}},
  };
  for (auto& c : cases) {
    Call reference = call(c.native, c.params);
    for (int32_t after = 0;; after++) {
      fail_allocation_after(after);
      Call got = call(c.native, c.params);
      fail_allocation_after(-1);
      if (got.error == reference.error) break;  // every allocation succeeded
      // The error's own allocations may fail too, leaving the integer 1 as the error.
      if (got.error.flag)
        EXPECT_EQ(raised(got.error), "out of memory") << c.native << " " << after;
      else
        EXPECT_EQ(got.error, make_int(1)) << c.native << " " << after;
      EXPECT_EQ(got.result, make_int(0)) << c.native << " " << after;
      ASSERT_LT(after, 20) << c.native;
    }
  }
  EXPECT_EQ(text_of(target), "x2.02.0");  // appended once by the reference call, once at the end
}

}  // namespace
}  // namespace zel

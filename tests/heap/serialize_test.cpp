// The serialization byte form: exact bytes of each tag, round trips of random values (every width,
// strings, hashes in insertion order, floats, shared parts and cycles), every bad-format case, the
// nesting limit both ways, the guards on hash keys, and clean failure when memory runs out.
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "tests/heap/heap_fixture.h"
#include "tests/test_values.h"

namespace zel {
namespace {

using Bytes = std::vector<uint8_t>;

// Joins the pieces in order. Expected streams are built as headers from `word` followed by raw
// bytes: `cat({word(5, 1), {7}})` is 05 01 00 00 00 07, a one-byte array holding 7.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes repeat(const Bytes& part, int n) {
  Bytes out;
  for (int i = 0; i < n; i++) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// One tag byte and a 32-bit word, lowest byte first. The word is an integer, a float's bits, a
// count or an object number, depending on the tag: `word(2, 0x3FC00000)` gives 02 00 00 C0 3F, the
// float 1.5.
Bytes word(uint8_t tag, uint32_t w) { return {tag, uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)}; }
// Sets the payload directly with the flag at 1, so a NaN pattern reaches the serializer bit for
// bit; passing it through a C++ float could turn a signalling NaN into a quiet one.
Value float_bits(uint32_t bits) { return Value{bits, 1}; }

// The handles in these tests point at a local int, so there is nothing to free when one is
// released.
void ignore_release(void*) {}

struct SerializeTest : HeapTest {
  // A failed ASSERT leaves the test body at once and skips the line that would have switched these
  // off. Doing it here too means both are off before the HeapTest destructor runs.
  ~SerializeTest() override {
    fail_allocation_after(-1);
    set_collect_always(false);
  }

  // Copies the whole array out as bytes. A refused copy is reported by the EXPECT, and the
  // zero-filled buffer is still returned.
  Bytes bytes_of(Value array) {
    Bytes out(static_cast<size_t>(get_array_length(heap, array)));
    EXPECT_EQ(get_array_bytes(heap, array, 0, static_cast<int32_t>(out.size()), out.data()), 0);
    return out;
  }
  // Writes into a new empty array, so the result holds this one value and nothing else. On failure
  // `out` is emptied, so bytes from an earlier call cannot pass for a result.
  int32_t serialize(Value v, Bytes* out) {
    Value target = create_array(heap, 0);
    int32_t rc = serialize_value(heap, target, v);
    *out = rc ? Bytes{} : bytes_of(target);
    return rc;
  }
  Bytes serialized(Value v) {
    Bytes out;
    EXPECT_EQ(serialize(v, &out), 0);
    return out;
  }
  // Length -1 reads to the end of the data. With no end pointer the value must use up every byte,
  // so a stray trailing byte is an error here; reading a stream needs the five-argument call with
  // `&at`.
  int32_t unserialize(const Bytes& bytes, Value* out) {
    Value data = create_array_from_bytes(heap, bytes.data(), static_cast<int32_t>(bytes.size()));
    return unserialize_value(heap, data, 0, -1, out, nullptr);
  }
  Value unserialized(const Bytes& bytes) {
    Value out = make_int(-1);
    EXPECT_EQ(unserialize(bytes, &out), 0);
    return out;
  }
  Value list(std::initializer_list<Value> items) { return make_list(heap, items); }
  // Entries go in one by one in list order, which is also the order the serializer writes them, so
  // the order in the braces matters to the expected bytes.
  Value hash_of(std::initializer_list<std::pair<Value, Value>> entries) {
    Value h = create_hash(heap);
    for (auto [k, v] : entries) EXPECT_EQ(set_hash_value(heap, h, k, v), 0);
    return h;
  }
  // `levels` arrays each holding the next; the innermost holds `inner`.
  Value nested(int levels, Value inner) {
    // Builds from the inside out: `nested(2, x)` is [[x]], and zero levels gives `inner` itself.
    Value v = inner;
    for (int i = 0; i < levels; i++) v = list({v});
    return v;
  }
};

// ---- Exact bytes ----------------------------------------------------------------------------------

struct ExactCase {
  const char* name;
  // A function rather than a value, because the table is initialized before any test has a heap;
  // each maker builds its value in the fixture it is given.
  Value (*make)(SerializeTest& t);
  Bytes bytes;
  bool reads_back_alike;  // reading the bytes and writing again gives the same bytes
};

// The tags, as the cases show them: 1 integer, 2 float, 3 back reference, 4 array of tagged
// values, 5 to 7 arrays of 1, 2 and 4-byte elements, 8 to 10 strings of those widths, 11 hash.
// Strings, arrays and hashes are numbered from 0 in the order they start in the stream, and tag 3
// carries such a number. NaNs are written as 0x7FC00000 or 0xFFC00000, keeping only the sign.
const ExactCase EXACT_CASES[] = {
    {"int 1", [](SerializeTest&) { return make_int(1); }, {1, 1, 0, 0, 0}, true},
    {"int -1", [](SerializeTest&) { return make_int(-1); }, {1, 0xFF, 0xFF, 0xFF, 0xFF}, true},
    {"float 1.0", [](SerializeTest&) { return make_float(1.0f); }, {2, 0, 0, 0x80, 0x3F}, true},
    {"float +0.0", [](SerializeTest&) { return float_bits(0); }, {2, 0, 0, 0, 0}, true},
    {"float -0.0", [](SerializeTest&) { return float_bits(0x80000000); }, {2, 0, 0, 0, 0x80}, true},
    {"float -inf", [](SerializeTest&) { return float_bits(0xFF800000); }, {2, 0, 0, 0x80, 0xFF}, true},
    {"quiet NaN payload", [](SerializeTest&) { return float_bits(0x7FC00001); }, {2, 0, 0, 0xC0, 0x7F}, true},
    {"signalling NaN", [](SerializeTest&) { return float_bits(0x7F800001); }, {2, 0, 0, 0xC0, 0x7F}, true},
    {"negative NaN", [](SerializeTest&) { return float_bits(0xFFFFFFFF); }, {2, 0, 0, 0xC0, 0xFF}, true},
    {"string abc", [](SerializeTest& t) { return t.string("abc"); }, {8, 3, 0, 0, 0, 'a', 'b', 'c'}, true},
    {"string latin-1", [](SerializeTest& t) { return t.string("\xC3\xA9"); }, {8, 1, 0, 0, 0, 0xE9}, true},
    {"string 2-byte", [](SerializeTest& t) { return t.string("\xC4\x80"); }, {9, 1, 0, 0, 0, 0x00, 0x01}, true},
    {"string 4-byte",
     [](SerializeTest& t) { return t.string("\xF0\x9F\x98\x80"); },
     {10, 1, 0, 0, 0, 0x00, 0xF6, 0x01, 0x00},
     true},
    {"empty string", [](SerializeTest& t) { return t.string(""); }, {8, 0, 0, 0, 0}, true},
    {"empty array", [](SerializeTest& t) { return create_array(t.heap, 0); }, {5, 0, 0, 0, 0}, true},
    {"empty hash", [](SerializeTest& t) { return create_hash(t.heap); }, {11, 0, 0, 0, 0}, true},
    {"4-byte array of small ints",
     [](SerializeTest& t) {
       // 70000 does not fit in two bytes, so the array becomes 4 bytes wide and stays so when
       // emptied. The elements then fit in a byte, and the stream uses tag 5: the form follows the
       // contents, not the width in memory.
       Value a = t.array_of({70000, 2, 3});
       EXPECT_EQ(set_array_length(t.heap, a, 0), 0);
       for (int32_t i : {1, 2, 3}) EXPECT_EQ(append_array_element(t.heap, a, make_int(i)), 0);
       EXPECT_EQ(t.width(a), 4);
       return a;
     },
     {5, 3, 0, 0, 0, 1, 2, 3},
     true},
    {"2-byte elements",
     [](SerializeTest& t) {
       // 300 is 0x012C, written 2C 01. The widest element sets the width for the whole array, so 5
       // takes two bytes as well.
       return t.array_of({300, 5});
     },
     {6, 2, 0, 0, 0, 0x2C, 0x01, 5, 0},
     true},
    {"4-byte elements", [](SerializeTest& t) { return t.array_of({70000}); }, {7, 1, 0, 0, 0, 0x70, 0x11, 1, 0}, true},
    {"negative element",
     [](SerializeTest& t) { return t.array_of({-1}); },
     {7, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
     true},
    {"-1 and a reference",
     [](SerializeTest& t) {
       // A reference has no place in the plain element forms, so the whole array switches to tag 4
       // and the integer gets a tag of its own.
       return t.list({make_int(-1), create_array(t.heap, 0)});
     },
     cat({word(4, 2), word(1, 0xFFFFFFFF), word(5, 0)}), true},
    {"floats make an array of values",
     [](SerializeTest& t) {
       // One float is enough to need tag 4; without a tag, the bits 0x3FC00000 would read back as
       // an integer.
       return t.list({make_float(1.5f), make_int(2)});
     },
     cat({word(4, 2), word(2, 0x3FC00000), word(1, 2)}), true},
    {"NaN element", [](SerializeTest& t) { return t.list({float_bits(0xFFC00123)}); },
     cat({word(4, 1), word(2, 0xFFC00000)}), true},
    {"one array twice",
     [](SerializeTest& t) {
       // The list is object 0 and `a` is object 1, so the second use is written as `word(3, 1)`
       // and the array's bytes appear once.
       Value a = t.array_of({7});
       return t.list({a, a});
     },
     cat({word(4, 2), word(5, 1), {7}, word(3, 1)}), true},
    {"array holding itself",
     [](SerializeTest& t) {
       // The array gets its number before its elements are written. Its own element can therefore
       // refer to number 0, and the writer does not descend forever.
       Value a = create_array(t.heap, 1);
       EXPECT_EQ(set_array_element(t.heap, a, 0, a), 0);
       return a;
     },
     cat({word(4, 1), word(3, 0)}), true},
    {"hash in insertion order",
     [](SerializeTest& t) {
       // Each entry is its key followed by its value, both as full tagged values. 0.5 is
       // 0x3F000000 and -2 is 0xFFFFFFFE.
       return t.hash_of(
           {{t.string("x"), make_int(1)}, {make_int(2), t.array_of({3})}, {make_float(0.5f), make_int(-2)}});
     },
     cat({word(11, 3),
          word(8, 1),
          {'x'},
          word(1, 1),
          word(1, 2),
          word(5, 1),
          {3},
          word(2, 0x3F000000),
          word(1, 0xFFFFFFFE)}),
     true},
    {"hash with a removed entry",
     [](SerializeTest& t) {
       // The count must be that of the live entries, 2 after the removal, and the two left keep
       // their order.
       Value h = t.hash_of({{make_int(1), make_int(10)}, {make_int(2), make_int(20)}, {make_int(3), make_int(30)}});
       EXPECT_EQ(remove_hash_value(t.heap, h, make_int(2), nullptr), 0);
       return h;
     },
     cat({word(11, 2), word(1, 1), word(1, 10), word(1, 3), word(1, 30)}), true},
    {"string key shared by two hashes",
     [](SerializeTest& t) {
       // Keys take numbers like other objects: the list is 0, the first hash 1 and the string 2.
       // The second hash therefore writes its key as `word(3, 2)`.
       Value k = t.string("k");
       return t.list({t.hash_of({{k, make_int(1)}}), t.hash_of({{k, make_int(2)}})});
     },
     cat({word(4, 2), word(11, 1), word(8, 1), {'k'}, word(1, 1), word(11, 1), word(3, 2), word(1, 2)}), true},
    {"shared array as a plain one",
     [](SerializeTest& t) {
       // Two elements of two bytes each. Neither the shared mark nor the width survives: 1 and 2
       // fit in a byte, so the result is an ordinary tag 5 array.
       Value s = create_shared_array(t.heap, 2, 2);
       EXPECT_EQ(set_array_element(t.heap, s, 0, make_int(1)), 0);
       EXPECT_EQ(set_array_element(t.heap, s, 1, make_int(2)), 0);
       return s;
     },
     {5, 2, 0, 0, 0, 1, 2},
     true},
    {"byte array with a reference",
     [](SerializeTest& t) {
       // A reference's payload is its slot index, here small enough for one byte, so the array
       // stays 1 byte wide. Width alone therefore cannot tell the writer that tag 5 will do; it
       // has to notice the reference and use tag 4.
       Value inner = create_array(t.heap, 0);
       Value a = create_array(t.heap, 1);
       EXPECT_EQ(set_array_element(t.heap, a, 0, inner), 0);
       EXPECT_EQ(t.width(a), 1);
       return a;
     },
     cat({word(4, 1), word(5, 0)}), true},
};

TEST_F(SerializeTest, ExactBytesOfEachForm) {
  for (const ExactCase& c : EXACT_CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialized(c.make(*this)), c.bytes);
    // Reads the literal bytes from the table, not the writer's output, so the reader is held to
    // the same form independently.
    if (c.reads_back_alike) {
      EXPECT_EQ(serialized(unserialized(c.bytes)), c.bytes);
    }
  }
}

TEST_F(SerializeTest, ReadingKeepsKindsWidthsSharingAndCycles) {
  Value s = unserialized({8, 2, 0, 0, 0, 'h', 'i'});
  EXPECT_TRUE(is_string(heap, s));
  Value plain = unserialized({5, 2, 0, 0, 0, 'h', 'i'});
  EXPECT_FALSE(is_string(heap, plain));
  // Equality looks at the elements and not at the string mark: "hi" equals the plain array of the
  // same two bytes, though only one of them is a string.
  EXPECT_TRUE(values_equal(heap, s, plain, NESTING_LIMIT));
  EXPECT_EQ(width(unserialized({6, 1, 0, 0, 0, 0, 1})), 2);
  EXPECT_EQ(width(unserialized({10, 1, 0, 0, 0, 0, 0, 1, 0})), 4);
  // An array read from tag 4 is 4 bytes wide even if, as here, it holds only a small integer.
  EXPECT_EQ(width(unserialized(cat({word(4, 1), word(1, 5)}))), 4);

  Value pair = unserialized(cat({word(4, 2), word(5, 1), {7}, word(3, 1)}));
  // Compares the references themselves: both elements must be the very same object, not equal
  // copies.
  EXPECT_EQ(element(pair, 0), element(pair, 1));
  EXPECT_NE(element(pair, 0), pair);
  Value self = unserialized(cat({word(4, 1), word(3, 0)}));
  EXPECT_EQ(element(self, 0), self);

  // The keys 3, 1, 2 are out of numeric order on purpose of the check below: iteration must give
  // them as they stood in the stream.
  Value h = unserialized(cat({word(11, 3), word(1, 3), word(1, 0), word(1, 1), word(1, 0), word(1, 2), word(1, 0)}));
  std::vector<int32_t> order;
  Value k, v;
  for (int32_t cursor = 0; next_hash_entry(heap, h, &cursor, &k, &v);) order.push_back(value_as_int(k));
  EXPECT_EQ(order, (std::vector<int32_t>{3, 1, 2}));
}

TEST_F(SerializeTest, ValuesFollowOneAnotherInAStream) {
  Value data = create_array(heap, 0);
  ASSERT_EQ(serialize_value(heap, data, make_int(7)), 0);
  ASSERT_EQ(serialize_value(heap, data, string("xy")), 0);
  ASSERT_EQ(serialize_value(heap, data, make_float(2.0f)), 0);
  Value out;
  int32_t at = 0;
  std::vector<int32_t> ends;
  for (int i = 0; i < 3; i++) {
    // With an end pointer, bytes after the value are allowed and `at` receives the offset just
    // past it. `at` is passed by value as the start, so using it for both is fine.
    ASSERT_EQ(unserialize_value(heap, data, at, -1, &out, &at), 0);
    ends.push_back(at);
  }
  // The integer takes 5 bytes, the string 5 + 2 = 7 and the float 5, so the values end at 5, 12
  // and 17.
  EXPECT_EQ(ends, (std::vector<int32_t>{5, 12, 17}));
  EXPECT_EQ(out, make_float(2.0f));
  // Offset 5 and length 7 cover exactly the string, so the value may end there without an end
  // pointer.
  EXPECT_EQ(unserialize_value(heap, data, 5, 7, &out, nullptr), 0);
  EXPECT_TRUE(is_string(heap, out));
  EXPECT_EQ(unserialize_value(heap, data, 5, 8, &out, nullptr), ERROR_BAD_FORMAT);  // a byte left over
  EXPECT_EQ(unserialize_value(heap, data, 0, -1, &out, nullptr), ERROR_BAD_FORMAT);
  EXPECT_EQ(unserialize_value(heap, data, 17, -1, &out, &at), ERROR_BAD_FORMAT);  // nothing left
  // Offset 17 is the end of the data and still a valid start, with no tag to read; 18 lies beyond
  // it, which is a different error.
  EXPECT_EQ(unserialize_value(heap, data, 18, -1, &out, &at), ERROR_OUT_OF_BOUNDS);
  EXPECT_EQ(unserialize_value(heap, data, -1, 5, &out, nullptr), ERROR_OUT_OF_BOUNDS);
  EXPECT_EQ(unserialize_value(heap, data, 12, 6, &out, nullptr), ERROR_OUT_OF_BOUNDS);
  // Offset plus length does not fit in 32 signed bits, here and in the next line, so a bounds
  // check that simply added the two would wrap and could accept them.
  EXPECT_EQ(unserialize_value(heap, data, INT32_MAX, 1, &out, nullptr), ERROR_OUT_OF_BOUNDS);
  EXPECT_EQ(unserialize_value(heap, data, 1, INT32_MAX, &out, nullptr), ERROR_OUT_OF_BOUNDS);
  // `out` held a string after the last good read; each refused read sets it to integer 0.
  EXPECT_EQ(out, make_int(0));
}

// ---- Writing: targets and refusals ---------------------------------------------------------------

TEST_F(SerializeTest, AppendsToTheTargetAndRestoresItOnFailure) {
  Value target = array_of({9, 9});
  ASSERT_EQ(serialize_value(heap, target, make_int(1)), 0);
  EXPECT_EQ(bytes_of(target), (Bytes{9, 9, 1, 1, 0, 0, 0}));
  int handle_data = 0;
  Value handle = create_handle(heap, 3, &handle_data, ignore_release);
  // The failure comes after the outer array and the first element are written.
  EXPECT_EQ(serialize_value(heap, target, list({array_of({1, 2}), handle})), ERROR_UNSERIALIZABLE_REFERENCE);
  EXPECT_EQ(bytes_of(target), (Bytes{9, 9, 1, 1, 0, 0, 0}));
  // The next value starts right after the last good one, so a failed write leaves no partial bytes
  // in the stream.
  ASSERT_EQ(serialize_value(heap, target, make_int(2)), 0);
  EXPECT_EQ(bytes_of(target), (Bytes{9, 9, 1, 1, 0, 0, 0, 1, 2, 0, 0, 0}));
}

TEST_F(SerializeTest, TargetMayBeTheValueItself) {
  Value target = array_of({1, 2, 3});
  // Writing makes the target grow while it is being read. The value must be the three elements
  // present at the call, not the header bytes appended since: the copy has count 3 and ends 1, 2,
  // 3.
  ASSERT_EQ(serialize_value(heap, target, target), 0);
  EXPECT_EQ(bytes_of(target), (Bytes{1, 2, 3, 5, 3, 0, 0, 0, 1, 2, 3}));
  Value out;
  ASSERT_EQ(unserialize_value(heap, target, 3, -1, &out, nullptr), 0);
  EXPECT_TRUE(values_equal(heap, out, array_of({1, 2, 3}), NESTING_LIMIT));
}

TEST_F(SerializeTest, RefusesTargetsAndValuesItCannotWrite) {
  int handle_data = 0;
  Value handle = create_handle(heap, 3, &handle_data, ignore_release);
  Value static_text = string("abc");
  // Sets the mark directly on the slot, which turns an ordinary string into one that refuses
  // writes.
  slot(static_text)->bits |= STATIC_BIT;
  Value wide = array_of({300});
  Value string_with_reference = string("ab");
  // The array still carries the string mark but now has a reference in it. The string forms have
  // no room for one and tag 4 would lose the mark, so the writer must refuse.
  ASSERT_EQ(set_array_element(heap, string_with_reference, 0, create_array(heap, 0)), 0);
  // The first six cases vary the target and keep a plain integer as the value; the rest give a
  // good empty target and a value with something unwritable in it, at the top or inside a
  // container.
  struct {
    const char* name;
    Value target, value;
    int32_t code;
  } cases[] = {
      {"integer target", make_int(0), make_int(1), ERROR_INVALID_ARRAY_ACCESS},
      {"hash target", create_hash(heap), make_int(1), ERROR_INVALID_ARRAY_ACCESS},
      {"dead target", make_ref(200), make_int(1), ERROR_INVALID_ARRAY_ACCESS},
      {"2-byte target", wide, make_int(1), ERROR_INVALID_BYTE_ARRAY},
      {"static target", static_text, make_int(1), ERROR_STATIC_STRING_WRITE},
      {"shared target", create_shared_array(heap, 4, 1), make_int(1), ERROR_INVALID_SHARED_ARRAY},
      {"native handle", create_array(heap, 0), handle, ERROR_UNSERIALIZABLE_REFERENCE},
      {"handle inside", create_array(heap, 0), list({make_int(1), handle}), ERROR_UNSERIALIZABLE_REFERENCE},
      {"function reference", create_array(heap, 0), make_function_ref(1), ERROR_UNSERIALIZABLE_REFERENCE},
      {"dead reference", create_array(heap, 0), list({make_ref(200)}), ERROR_UNSERIALIZABLE_REFERENCE},
      {"frame marker", create_array(heap, 0), Value{0x80000005, 1}, ERROR_UNSERIALIZABLE_REFERENCE},
      {"string with a reference", create_array(heap, 0), string_with_reference, ERROR_UNSERIALIZABLE_REFERENCE},
      {"hash value", create_array(heap, 0), hash_of({{make_int(1), make_function_ref(2)}}),
       ERROR_UNSERIALIZABLE_REFERENCE},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the call so that the length can be compared afterwards. This also covers the
    // cases whose target is not an array, where only the two answers need to agree.
    int32_t before = get_array_length(heap, c.target);
    EXPECT_EQ(serialize_value(heap, c.target, c.value), c.code);
    EXPECT_EQ(get_array_length(heap, c.target), before);
  }
}

// ---- Reading: every bad format --------------------------------------------------------------------

struct BadCase {
  const char* name;
  Bytes bytes;
  int32_t code;
};

// A negative array count is out of bounds, a count or byte size over the limit is out of memory,
// and a count the data cannot fill is a bad format: 0x30000000 words would be 0xC0000000 bytes,
// while 0x3FFFFFFF bytes are within the limit but absent. A hash count below zero is a bad format
// instead. Plain arrays and strings must use the narrowest width: FF 00 01 00 as shorts is 255 and
// 1, which fit in bytes. Keys repeat by content, so the string "a" and the byte array {'a'} clash,
// as do 0.0 and -0.0.
const BadCase BAD_CASES[] = {
    {"no byte", {}, ERROR_BAD_FORMAT},
    {"tag 0", {0, 0, 0, 0, 0}, ERROR_BAD_FORMAT},
    {"tag 12", {12, 0, 0, 0, 0}, ERROR_BAD_FORMAT},
    {"tag 255", {255}, ERROR_BAD_FORMAT},
    {"short integer", {1, 1, 0, 0}, ERROR_BAD_FORMAT},
    {"short float", {2, 0, 0}, ERROR_BAD_FORMAT},
    {"smallest subnormal", word(2, 1), ERROR_BAD_FORMAT},
    {"largest subnormal", word(2, 0x007FFFFF), ERROR_BAD_FORMAT},
    {"negative subnormal", word(2, 0x80000001), ERROR_BAD_FORMAT},
    {"signalling NaN", word(2, 0x7F800001), ERROR_BAD_FORMAT},
    {"NaN with payload", word(2, 0x7FC00001), ERROR_BAD_FORMAT},
    {"other quiet NaN", word(2, 0x7FE00000), ERROR_BAD_FORMAT},
    {"negative NaN with payload", word(2, 0xFFFFFFFF), ERROR_BAD_FORMAT},
    {"back reference, empty list", word(3, 0), ERROR_OUT_OF_BOUNDS},
    {"back reference past the list", cat({word(4, 1), word(3, 1)}), ERROR_OUT_OF_BOUNDS},
    {"negative back reference", cat({word(4, 1), word(3, 0xFFFFFFFF)}), ERROR_OUT_OF_BOUNDS},
    {"short back reference", {3, 0, 0}, ERROR_BAD_FORMAT},
    {"short count", {5, 1, 0, 0}, ERROR_BAD_FORMAT},
    {"missing bytes", {5, 2, 0, 0, 0, 1}, ERROR_BAD_FORMAT},
    {"missing shorts", {6, 2, 0, 0, 0, 0, 1, 0}, ERROR_BAD_FORMAT},
    {"missing words", {7, 1, 0, 0, 0, 0, 0, 1}, ERROR_BAD_FORMAT},
    {"missing string", {8, 4, 0, 0, 0, 'a', 'b', 'c'}, ERROR_BAD_FORMAT},
    {"negative count", word(5, 0xFFFFFFFF), ERROR_OUT_OF_BOUNDS},
    {"negative value count", word(4, 0x80000000), ERROR_OUT_OF_BOUNDS},
    {"count past the capacity limit", word(5, 0x40000000), ERROR_OUT_OF_MEMORY},
    {"byte count overflow", word(7, 0x30000000), ERROR_OUT_OF_MEMORY},
    {"huge count, few bytes", word(5, 0x3FFFFFFF), ERROR_BAD_FORMAT},
    {"huge value count, few bytes", cat({word(4, 0x3FFFFFFF), word(1, 1)}), ERROR_BAD_FORMAT},
    {"huge hash count, few bytes", cat({word(11, 0x7FFFFFFF), word(1, 1), word(1, 1)}), ERROR_BAD_FORMAT},
    {"negative hash count", word(11, 0xFFFFFFFF), ERROR_BAD_FORMAT},
    {"shorts that fit a byte", {6, 2, 0, 0, 0, 0xFF, 0, 1, 0}, ERROR_BAD_FORMAT},
    {"words that fit two bytes", {7, 1, 0, 0, 0, 0xFF, 0xFF, 0, 0}, ERROR_BAD_FORMAT},
    {"string shorts that fit a byte", {9, 1, 0, 0, 0, 'a', 0}, ERROR_BAD_FORMAT},
    {"string words that fit two bytes", {10, 1, 0, 0, 0, 0, 1, 0, 0}, ERROR_BAD_FORMAT},
    {"empty array of shorts", word(6, 0), ERROR_BAD_FORMAT},
    {"empty array of words", word(7, 0), ERROR_BAD_FORMAT},
    {"empty string of shorts", word(9, 0), ERROR_BAD_FORMAT},
    {"empty string of words", word(10, 0), ERROR_BAD_FORMAT},
    {"array missing a value", cat({word(4, 2), word(1, 1)}), ERROR_BAD_FORMAT},
    {"bad value inside an array", cat({word(4, 1), {0}}), ERROR_BAD_FORMAT},
    {"hash missing a value", cat({word(11, 1), word(1, 1)}), ERROR_BAD_FORMAT},
    {"repeated integer key", cat({word(11, 2), word(1, 1), word(1, 0), word(1, 1), word(1, 0)}), ERROR_BAD_FORMAT},
    {"repeated string key", cat({word(11, 2), word(8, 1), {'a'}, word(1, 0), word(5, 1), {'a'}, word(1, 0)}),
     ERROR_BAD_FORMAT},
    {"zeros of both signs", cat({word(11, 2), word(2, 0), word(1, 0), word(2, 0x80000000), word(1, 0)}),
     ERROR_BAD_FORMAT},
    {"one byte after the value", {1, 1, 0, 0, 0, 0}, ERROR_BAD_FORMAT},
};

TEST_F(SerializeTest, EveryBadFormatIsRefused) {
  for (const BadCase& c : BAD_CASES) {
    SCOPED_TRACE(c.name);
    // Starts at -1 so that the 0 checked below can only have come from the failed call.
    Value out = make_int(-1);
    EXPECT_EQ(unserialize(c.bytes, &out), c.code);
    EXPECT_EQ(out, make_int(0));
  }
}

TEST_F(SerializeTest, DataMustBeALiveByteArray) {
  Value out;
  EXPECT_EQ(unserialize_value(heap, make_int(0), 0, -1, &out, nullptr), ERROR_INVALID_ARRAY_ACCESS);
  EXPECT_EQ(unserialize_value(heap, create_hash(heap), 0, -1, &out, nullptr), ERROR_INVALID_ARRAY_ACCESS);
  // 0x100 makes the array two bytes wide, so it is refused as data although its first elements
  // look like a valid integer.
  EXPECT_EQ(unserialize_value(heap, array_of({1, 1, 0, 0, 0x100}), 0, -1, &out, nullptr), ERROR_INVALID_BYTE_ARRAY);
  // A shared byte array and a string are byte arrays too.
  Value shared = create_shared_array(heap, 5, 1);
  // Only the tag is set; the other four elements are still zero, so the data reads as integer 0.
  ASSERT_EQ(set_array_element(heap, shared, 0, make_int(1)), 0);
  ASSERT_EQ(unserialize_value(heap, shared, 0, -1, &out, nullptr), 0);
  EXPECT_EQ(out, make_int(0));
  // Tag 1, then 7F 01 01 01 with the lowest byte first, which is 0x0101017F. All the bytes are
  // below 0x80, so as UTF-8 text each one becomes a single 1-byte element.
  ASSERT_EQ(unserialize_value(heap, create_string(heap, "\x01\x7f\x01\x01\x01", 5), 0, -1, &out, nullptr), 0);
  EXPECT_EQ(out, make_int(0x0101017F));
}

// ---- Nesting limit --------------------------------------------------------------------------------

TEST_F(SerializeTest, FiftyLevelsAndNoMoreBothWays) {
  Bytes out;
  // Fifty arrays: 49 that hold a reference and use tag 4, and the innermost [1], which uses tag 5.
  EXPECT_EQ(serialize(nested(50, make_int(1)), &out), 0);
  EXPECT_EQ(out, cat({repeat(word(4, 1), 49), word(5, 1), {1}}));
  EXPECT_EQ(serialize(nested(51, make_int(1)), &out), ERROR_RECURSION_LIMIT);
  // A container at the fiftieth level may hold integers and floats of any kind, hashes included.
  Value deep_hash = nested(49, hash_of({{make_int(1), make_float(2.0f)}}));
  EXPECT_EQ(serialize(deep_hash, &out), 0);
  EXPECT_EQ(serialized(unserialized(out)), out);
  // Back references need a level of their own.
  Value shared = create_array(heap, 0);
  // The list is level 1 and the nested arrays are levels 2 to 50, so the second use of `shared`
  // falls on level 51. It would be written as a mere back reference, but it counts like a
  // container and is refused.
  EXPECT_EQ(serialize(list({shared, nested(49, shared)}), &out), ERROR_RECURSION_LIMIT);

  Value v;
  EXPECT_EQ(unserialize(cat({repeat(word(4, 1), 49), word(5, 0)}), &v), 0);
  // The limit counts containers: fifty arrays around an empty one make 51. Fifty around an integer
  // or a float are accepted in the next two checks, since scalars take no level.
  EXPECT_EQ(unserialize(cat({repeat(word(4, 1), 50), word(5, 0)}), &v), ERROR_RECURSION_LIMIT);
  EXPECT_EQ(unserialize(cat({repeat(word(4, 1), 50), word(1, 7)}), &v), 0);
  EXPECT_EQ(unserialize(cat({repeat(word(4, 1), 50), word(2, 0)}), &v), 0);
  // Number 0 is a valid object here, so it is the level, not the reference, that is refused.
  EXPECT_EQ(unserialize(cat({repeat(word(4, 1), 50), word(3, 0)}), &v), ERROR_RECURSION_LIMIT);
  EXPECT_EQ(unserialize(cat({repeat(word(4, 1), 49), word(11, 1), word(1, 1), word(1, 2)}), &v), 0);
  EXPECT_EQ(unserialize(cat({repeat(word(4, 1), 50), word(11, 0)}), &v), ERROR_RECURSION_LIMIT);
}

// ---- Hash keys -----------------------------------------------------------------------------------
// Keys are placed and compared once the whole value is read, when every container a key refers to is
// complete; hashing and comparing remember shared structure, so none of these takes long.

TEST_F(SerializeTest, KeysThatReachTheirOwnHashComeBack) {
  Value h = create_hash(heap);
  // The key [h] is inserted while `h` is still empty, and the insertion itself then changes what
  // the key contains. The stream has the same loop: the key refers back to a hash that is not
  // finished yet.
  ASSERT_EQ(set_hash_value(heap, h, list({h}), make_int(1)), 0);
  Value self = create_hash(heap);
  ASSERT_EQ(set_hash_value(heap, self, self, make_int(2)), 0);  // the hash is its own key
  // A key may reach an unfinished array around its hash.
  Value outer = create_array(heap, 1);
  ASSERT_EQ(set_array_element(heap, outer, 0, hash_of({{list({outer}), make_int(1)}})), 0);
  for (Value v : {h, self, outer}) {
    Bytes bytes = serialized(v);
    Value copy = unserialized(bytes);
    EXPECT_EQ(serialized(copy), bytes);
  }
  Value copy = unserialized(serialized(self));
  Value key, value;
  int32_t cursor = 0;
  ASSERT_EQ(next_hash_entry(heap, copy, &cursor, &key, &value), 1);
  // The key was written as a back reference to object 0, so it must come back as the new hash
  // itself and not as another hash like it.
  EXPECT_EQ(key, copy);
  EXPECT_EQ(value, make_int(2));
  // With the hash as a value as well: hashing the key meets the hash at every level below.
  Bytes doubled =
      cat({word(11, 3), word(4, 1), word(3, 0), word(3, 0), word(1, 1), word(1, 0), word(1, 2), word(1, 0)});
  Value v;
  EXPECT_EQ(unserialize(doubled, &v), 0);
}

TEST_F(SerializeTest, KeysThatLookEqualWhileReadIsIncompleteComeBack) {
  // [{[0]: 1, A: 2}] where A is the outer array: while the hash is read, A is [0] still.
  Value outer = create_array(heap, 1);
  ASSERT_EQ(set_array_element(heap, outer, 0, hash_of({{list({make_int(0)}), make_int(1)}, {outer, make_int(2)}})), 0);
  Bytes bytes = serialized(outer);
  EXPECT_EQ(serialized(unserialized(bytes)), bytes);
}

TEST_F(SerializeTest, KeysDeeperThanTheLimitComeBack) {
  // Chains built from back references: X(k) = [X(k-1)], every one at the second level of the stream.
  for (int height : {50, 51}) {
    SCOPED_TRACE(height);
    Value chain = create_array(heap, 0);
    Value all = create_array(heap, 0);
    // X(0) is the empty array and the last link is X(height - 1), which is `height` arrays deep:
    // 50 fits the nesting limit and 51 does not. Each link goes into `all`, so in the stream it is
    // just an array with a back reference to the one before, and the stream itself stays shallow.
    for (int i = 0; i < height - 1; i++) {
      chain = list({chain});
      ASSERT_EQ(append_array_element(heap, all, chain), 0);
    }
    // The key is the deepest link, written as a back reference. Placing it must work from the
    // content of the whole chain, even when that is deeper than the limit on the stream's nesting.
    ASSERT_EQ(append_array_element(heap, all, hash_of({{chain, make_int(0)}})), 0);
    Bytes bytes = serialized(all);
    EXPECT_EQ(serialized(unserialized(bytes)), bytes);
  }
}

TEST_F(SerializeTest, KeysOfHeavilySharedStructureComeBack) {
  // D(k) = [D(k-1), D(k-1)] has 2^k paths. The stream is [D(40), {D(40): 0}], the key a back reference.
  Value d = create_array(heap, 0);
  for (int i = 0; i < 40; i++) d = list({d, d});
  Bytes keyed = serialized(list({d, make_int(0)}));
  // Cuts off the last 5 bytes, the integer 0 that held the place of the second element. A hash is
  // put there instead, with key `word(3, 1)`: the outer list is object 0 and D(40) is object 1.
  // The outer count of 2 still holds, and the first code to hash D(40) as a key is the reader.
  keyed.resize(keyed.size() - 5);
  keyed = cat({keyed, word(11, 1), word(3, 1), word(1, 0)});
  Value v;
  EXPECT_EQ(unserialize(keyed, &v), 0);
  // A 20-level shared structure as a key and as a value, then a key equal to it built apart.
  Value a = create_array(heap, 0), b = create_array(heap, 0);
  // `a` and `b` have equal content at each level but share no object above the starting arrays, so
  // finding them equal means comparing two separate structures with 2^20 paths each.
  for (int i = 0; i < 20; i++) {
    a = list({a, a});
    b = list({b, b});
  }
  Value h = hash_of({{a, make_int(1)}});
  ASSERT_EQ(set_hash_value(heap, h, b, make_int(2)), 0);
  EXPECT_EQ(get_array_length(heap, h), 1);  // equal keys: one entry
  Bytes bytes = serialized(list({a, h}));
  EXPECT_EQ(serialized(unserialized(bytes)), bytes);
  // One long string as the key of many hashes.
  Bytes many = cat({word(4, 1 + 3000), word(8, 20000), Bytes(20000, 'a')});
  for (int i = 0; i < 3000; i++) {
    Bytes one = cat({word(11, 1), word(3, 1), word(1, 0)});
    many.insert(many.end(), one.begin(), one.end());
  }
  EXPECT_EQ(unserialize(many, &v), 0);
}

TEST_F(SerializeTest, AHashWhoseKeysBecameEqualIsRefusedWhenWritten) {
  Value k1 = array_of({1}), k2 = array_of({2});
  Value h = hash_of({{k1, make_int(1)}, {k2, make_int(2)}});
  Bytes fine = serialized(h);
  // Changes a key in place after it was inserted, which the hash does not see. It still has two
  // entries, but written out they would have the same key twice.
  ASSERT_EQ(set_array_element(heap, k2, 0, make_int(1)), 0);  // now both keys are [1]
  Bytes out;
  // The writer refuses with the same code the reader gives for a repeated key, so it does not
  // produce data that could not be read back.
  EXPECT_EQ(serialize(h, &out), ERROR_BAD_FORMAT);
  // A key changed without meeting another one is written and reads back under its new content.
  ASSERT_EQ(set_array_element(heap, k2, 0, make_int(3)), 0);
  Bytes bytes = serialized(h);
  Value copy = unserialized(bytes);
  Value out_value;
  // The reader places keys by the content they have in the stream, so a lookup with [3] finds the
  // entry that was inserted under [2].
  EXPECT_EQ(get_hash_value(heap, copy, array_of({3}), &out_value), 0);
  EXPECT_EQ(out_value, make_int(2));
  // Data with a repeated key stays refused.
  Value v;
  EXPECT_EQ(unserialize(cat({word(11, 2), word(1, 7), word(1, 0), word(1, 7), word(1, 1)}), &v), ERROR_BAD_FORMAT);
  // The two keys are separate arrays with equal content, which makes them one key just as two
  // equal integers are.
  EXPECT_EQ(unserialize(cat({word(11, 2), word(5, 1), Bytes{1}, word(1, 0), word(5, 1), Bytes{1}, word(1, 1)}), &v),
            ERROR_BAD_FORMAT);
}

// ---- Random round trips ---------------------------------------------------------------------------

// Random values over every form: scalars of all kinds, strings and arrays of each width, shared
// arrays, arrays of values, hashes with removed entries, and earlier objects used again (sharing and,
// through ancestors, cycles). Keys are scalars and strings.
struct Generator {
  Heap* heap;
  std::mt19937 rng;
  // Objects made so far, for reuse. Arrays of values and hashes enter before they are filled, so
  // something inside them can pick them again, and that is how cycles arise.
  std::vector<Value> pool;
  // The strings among the pool, kept apart so that `key` can use one again without drawing other
  // containers.
  std::vector<Value> strings;
  bool container_keys = false;  // keys may also be earlier containers: shared, and through ancestors cyclic

  // `n` must not be 0. The C++ standard fixes the output of mt19937 but not that of its
  // distributions, so a plain remainder gives the same draws for a seed with any standard library.
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng() % n); }
  Value pick(const std::vector<Value>& from) { return from[below(static_cast<uint32_t>(from.size()))]; }

  Value scalar() {
    static const int32_t ints[] = {0, 1, -1, 255, 256, 65535, 65536, INT32_MIN, INT32_MAX};
    static const uint32_t floats[] = {0,          0x80000000, 0x3F800000, 0x7F800000, 0xFF800000, 0x00800000,
                                      0x7FC00000, 0xFFC00000, 0x7F800001, 0xFFFFFFFF, 0x7FC12345};
    switch (below(4)) {
      case 0: return make_int(ints[below(9)]);
      case 1: return make_int(static_cast<int32_t>(rng()));
      case 2: return Value{floats[below(11)], 1};
      default: {
        uint32_t bits = rng();
        // With exponent bits of zero the pattern would be a zero or a subnormal, and the reader
        // refuses subnormals. Setting the lowest exponent bit makes it normal: 0x00000001 becomes
        // 0x00800001.
        if ((bits & 0x7F800000) == 0) bits |= 0x00800000;  // no subnormal patterns
        return Value{bits, 1};
      }
    }
  }
  uint32_t element(uint32_t width_class) {
    switch (width_class) {
      case 0: return below(0x100);
      case 1: return below(0x10000);
      default: return rng();
    }
  }
  // Makes a string or an array of plain integers, possibly empty. The width class bounds the
  // elements but does not force the width: class 1 may happen to draw only values below 256, and
  // then the narrower form is the one written.
  Value raw(bool string) {
    int32_t n = static_cast<int32_t>(below(string ? 12 : 20));
    uint32_t width_class = below(3);
    Value a;
    if (!string && below(6) == 0) {
      // A shared array's width is fixed when it is created, so it is chosen to fit the class; the
      // ordinary array below starts empty and widens as elements are appended.
      a = create_shared_array(heap, n, width_class == 0 ? 1 : width_class == 1 ? 2 : 4);
      for (int32_t i = 0; i < n; i++) EXPECT_EQ(set_array_element(heap, a, i, Value{element(width_class), 0}), 0);
    } else {
      a = create_array(heap, 0);
      for (int32_t i = 0; i < n; i++) EXPECT_EQ(append_array_element(heap, a, Value{element(width_class), 0}), 0);
    }
    if (string) {
      // An array becomes a string by its mark alone. The elements may thus be numbers that are no
      // character at all, and they must still come back unchanged.
      heap->slots[a.payload].bits |= STRING_BIT;
      strings.push_back(a);
    }
    pool.push_back(a);
    return a;
  }
  // NaN keys are kept to the canonical patterns: two keys that differ only in a NaN's payload would be
  // one key once written.
  Value key() {
    // Tests `container_keys` first, so with it off no random number is drawn here.
    if (container_keys && !pool.empty() && below(3) == 0) return pick(pool);
    if (below(3) == 0) return !strings.empty() && below(2) ? pick(strings) : raw(true);
    Value k = scalar();
    // All exponent bits set with a nonzero fraction means NaN; infinities have a zero fraction and
    // pass. 0x7FC12345 becomes 0x7FC00000 and 0xFFFFFFFF becomes 0xFFC00000.
    if (k.flag && (k.payload & 0x7F800000) == 0x7F800000 && (k.payload & 0x7FFFFF) != 0)
      k.payload = (k.payload & 0x80000000) | 0x7FC00000;
    return k;
  }
  Value values(int depth) {
    Value a = create_array(heap, 0);
    // Must come before the loop: elements drawn in it can then refer back to this array.
    pool.push_back(a);
    for (uint32_t n = 1 + below(6); n > 0; n--) EXPECT_EQ(append_array_element(heap, a, any(depth - 1)), 0);
    return a;
  }
  Value hash(int depth) {
    Value h = create_hash(heap);
    pool.push_back(h);
    std::vector<Value> keys;
    for (uint32_t n = below(7); n > 0; n--) {
      keys.push_back(key());
      EXPECT_EQ(set_hash_value(heap, h, keys.back(), any(depth - 1)), 0);
    }
    // Removes one entry at times, so that hashes with gaps are written too. The result is not
    // checked: with container keys, the key's content may have changed since it was inserted.
    if (!keys.empty() && below(3) == 0) remove_hash_value(heap, h, pick(keys), nullptr);
    return h;
  }
  // Gives an array of values two times in three and a hash otherwise, never a scalar, so the tests
  // start from an object.
  Value container(int depth) { return below(3) ? values(depth) : hash(depth); }
  Value any(int depth) {
    // Depth falls by one at each container, and at zero only scalars are left, which ends the
    // recursion.
    if (depth <= 0) return scalar();
    switch (below(10)) {
      case 0:
      case 1: return scalar();
      case 2: return container(depth);
      case 3: return raw(true);
      case 4: return raw(false);
      case 5:
      case 6: return values(depth);
      case 7: return hash(depth);
      // Two draws in ten use an earlier object again, which gives sharing, or a cycle when the
      // object is an ancestor.
      default: return pool.empty() ? scalar() : pick(pool);
    }
  }
};

// Whether two values have one shape: the same kinds, marks, elements and entry order, with objects
// matched one to one (so sharing and cycles correspond); floats compare after NaNs are made canonical.
struct ShapeMatch {
  Heap* heap;
  // Object pairs matched so far, kept both ways. `forward` alone would miss two objects of the
  // original that became one in the copy.
  std::map<uint32_t, uint32_t> forward, backward;

  // The sides are not interchangeable: `a` is the original and `b` the copy. A NaN in `a` may have
  // any payload, but `b` must hold the canonical pattern, and `b` may not be a shared array while
  // `a` may.
  bool same(Value a, Value b) {
    if (a.flag != b.flag) return false;
    if (!a.flag) return a.payload == b.payload;
    if (!is_reference_payload(a)) {
      uint32_t bits = a.payload;
      bool nan = (bits & 0x7F800000) == 0x7F800000 && (bits & 0x7FFFFF) != 0;
      return b.payload == (nan ? (bits & 0x80000000) | 0x7FC00000 : bits);
    }
    auto f = forward.find(a.payload);
    // A pair met before is settled without looking inside again, and this is what ends the walk on
    // cyclic values.
    if (f != forward.end()) return f->second == b.payload;
    if (backward.count(b.payload)) return false;
    // Recorded before the contents are compared, so a cycle back to this object finds the pair
    // instead of recursing again.
    forward[a.payload] = b.payload;
    backward[b.payload] = a.payload;
    const ObjectSlot* sa = &heap->slots[a.payload];
    const ObjectSlot* sb = &heap->slots[b.payload];
    if (slot_is_hash(sa) != slot_is_hash(sb) || sa->length != sb->length) return false;
    if ((sa->bits & STRING_BIT) != (sb->bits & STRING_BIT) || slot_is_shared(sb)) return false;
    if (slot_is_hash(sa)) {
      Value ka, va, kb, vb;
      int32_t ca = 0, cb = 0;
      // Walks both hashes in step, so the entries must match in order as well as in content. The
      // lengths were found equal above, so the copy cannot have entries left over.
      while (next_hash_entry(heap, a, &ca, &ka, &va)) {
        if (!next_hash_entry(heap, b, &cb, &kb, &vb) || !same(ka, kb) || !same(va, vb)) return false;
      }
      return true;
    }
    bool flags = false;
    uint32_t largest = 0;
    for (int32_t i = 0; i < sa->length; i++) {
      Value ea = load_element(&heap->slots[a.payload], i), eb = load_element(&heap->slots[b.payload], i);
      flags |= eb.flag != 0;
      // Collects the bits of all elements rather than the largest element. The highest set bit is
      // the same, so the width is too: 0x80 and 0x100 give 0x180, still two bytes.
      largest |= eb.payload;
      if (!same(ea, eb)) return false;
    }
    // Arrays without references come back at the narrowest width.
    return flags || width_of_code(heap->slots[b.payload].code) == width_of_code(code_for_payload(largest));
  }
};

// Keys that are containers met elsewhere in the value, even ones still being filled when they were
// inserted (so that they changed afterwards): whatever serialize writes reads back with its shape.
// Only a hash whose keys became equal is refused, when it is written.
TEST_F(SerializeTest, RandomValuesWithContainerKeysComeBack) {
  int written = 0;
  for (uint32_t seed = 1; seed <= 300; seed++) {
    SCOPED_TRACE(seed);
    Generator g{heap, std::mt19937(seed), {}, {}, true};
    Value v = g.container(6);
    Bytes bytes;
    int32_t rc = serialize(v, &bytes);
    // With container keys, two keys may have become equal after they were inserted, so a bad
    // format is a proper answer here; any other code is not.
    ASSERT_TRUE(rc == 0 || rc == ERROR_BAD_FORMAT) << rc;
    if (rc == 0) {
      written++;
      Value copy;
      ASSERT_EQ(unserialize(bytes, &copy), 0);
      ShapeMatch match{heap, {}, {}};
      EXPECT_TRUE(match.same(v, copy));
      EXPECT_EQ(serialized(copy), bytes);
    }
    // The value, the copy and the arrays used for both are no longer needed. Dropping them after
    // each seed keeps the heap from filling up over 300 rounds; the generator's pool is not used
    // after this.
    clear_temporary_roots(heap);
    collect_garbage(heap);
  }
  // Refused values skip the comparison, so this makes sure that more than 250 of the 300 were
  // really compared.
  EXPECT_GT(written, 250);
}

TEST_F(SerializeTest, RandomValuesComeBackWithTheirShape) {
  for (uint32_t seed = 1; seed <= 300; seed++) {
    SCOPED_TRACE(seed);
    Generator g{heap, std::mt19937(seed), {}, {}, false};
    // No refusal is allowed here: keys are scalars with canonical NaNs and strings that do not
    // change after insertion, so two keys cannot become equal later.
    Value v = g.container(6);
    Bytes bytes = serialized(v);
    Value copy = unserialized(bytes);
    ShapeMatch match{heap, {}, {}};
    EXPECT_TRUE(match.same(v, copy));
    EXPECT_EQ(serialized(copy), bytes);
    clear_temporary_roots(heap);
    collect_garbage(heap);
  }
}

TEST_F(SerializeTest, RoundTripsKeepEveryObjectRootedWhileCollectingAlways) {
  for (uint32_t seed = 1000; seed <= 1020; seed++) {
    SCOPED_TRACE(seed);
    Generator g{heap, std::mt19937(seed), {}, {}, false};
    Value v = g.container(5);
    bool object = is_reference_payload(v);
    if (object) {
      // The temporary roots are cleared below, but `v` is still needed for the comparison at the
      // end, and `data` is the input of the read; an external reference keeps each of them alive.
      ASSERT_EQ(add_external_ref(heap, v), 0);
    }
    Bytes bytes = serialized(v);
    Value data = create_array_from_bytes(heap, bytes.data(), static_cast<int32_t>(bytes.size()));
    ASSERT_EQ(add_external_ref(heap, data), 0);
    clear_temporary_roots(heap);
    // From here a collection may strike while a value is half read or half written, so the reader
    // and the writer must root each object they are still working on. One left unrooted would show
    // up as a wrong shape or wrong bytes.
    set_collect_always(true);
    Value copy;
    ASSERT_EQ(unserialize_value(heap, data, 0, -1, &copy, nullptr), 0);
    Value again = create_array(heap, 0);
    ASSERT_EQ(serialize_value(heap, again, copy), 0);
    set_collect_always(false);
    EXPECT_EQ(bytes_of(again), bytes);
    ShapeMatch match{heap, {}, {}};
    EXPECT_TRUE(match.same(v, copy));
    // Both external references are dropped before the collection, so one seed's objects do not
    // stay behind for the next.
    if (object) remove_external_ref(heap, v);
    remove_external_ref(heap, data);
    clear_temporary_roots(heap);
    collect_garbage(heap);
  }
}

// ---- Out of memory --------------------------------------------------------------------------------

TEST_F(SerializeTest, EveryFailedAllocationFailsCleanly) {
  Generator g{heap, std::mt19937(77), {}, {}, false};
  // The fixed string and hash make sure that a 4-byte string and a 2-byte array are present
  // whatever the seed produced.
  Value v = list(
      {g.container(5), g.container(5), string("\xF0\x9F\x98\x80 wide"), hash_of({{make_int(1), array_of({300})}})});
  Bytes expected = serialized(v);
  ASSERT_GT(expected.size(), 100u);
  Value target = array_of({4, 2});
  // Each round lets one more allocation through before the failure, so each allocation the call
  // makes gets its turn to fail. The loop ends at the first round where the call needs no more
  // than `n`.
  for (int64_t n = 0;; n++) {
    fail_allocation_after(n);
    int32_t rc = serialize_value(heap, target, v);
    // Switched off right after the call, so that the checks, which use the heap themselves, are
    // not hit by the failure.
    fail_allocation_after(-1);
    if (rc == 0) break;
    ASSERT_EQ(rc, ERROR_OUT_OF_MEMORY) << n;
    ASSERT_EQ(bytes_of(target), (Bytes{4, 2})) << n;
  }
  // One copy only after the first two bytes: the failed rounds added nothing, and the same target
  // was still usable after them.
  EXPECT_EQ(bytes_of(target), cat({{4, 2}, expected}));

  Value data = create_array_from_bytes(heap, expected.data(), static_cast<int32_t>(expected.size()));
  int32_t failures = 0;
  for (int64_t n = 0;; n++) {
    Value copy = make_int(-1);
    fail_allocation_after(n);
    int32_t rc = unserialize_value(heap, data, 0, -1, &copy, nullptr);
    fail_allocation_after(-1);
    if (rc == 0) {
      // The same data is read after all the failed attempts and must still give the complete
      // value.
      EXPECT_EQ(serialized(copy), expected);
      break;
    }
    ASSERT_EQ(rc, ERROR_OUT_OF_MEMORY) << n;
    ASSERT_EQ(copy, make_int(0));
    failures++;
  }
  // Guards against a loop that ends at once: reading this value must allocate more than ten times,
  // so failures at many stages were tried.
  EXPECT_GT(failures, 10);
}

}  // namespace
}  // namespace zel

// Serialization natives called as the interpreter calls them: results, targets, offsets and ranges,
// every argument check with its message, and a deterministic corpus of random and mutated byte arrays
// through "unserialize#1" in which every failure is a clean error value and nothing stays behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "runtime/heap/heap_internal.h"
#include "runtime/natives/natives.h"

#include "tests/natives/natives_fixture.h"
#include "tests/test_values.h"

namespace zel {
namespace {

using Bytes = std::vector<uint8_t>;

using Call = NativeCall;

// Release callback for a handle whose data is a local variable of the test, so there is nothing to
// free.
void ignore_release(void*) {}

struct SerializationNativesTest : NativesTest {
  Value bytes(const Bytes& b) { return create_array_from_bytes(heap, b.data(), static_cast<int32_t>(b.size())); }
  // Takes real arrays only, since the length is cast to unsigned before it sizes the vector. An
  // element that cannot be read as a byte fails the expectation instead of being truncated
  // unnoticed.
  Bytes bytes_of(Value array) {
    Bytes out(static_cast<size_t>(get_array_length(heap, array)));
    EXPECT_EQ(get_array_bytes(heap, array, 0, static_cast<int32_t>(out.size()), out.data()), 0);
    return out;
  }
  Value list(std::initializer_list<Value> items) { return make_list(heap, items); }
  Value string(const char* text) { return create_string(heap, text, -1); }
  Value element(Value array, int32_t i) {
    Value out{};
    EXPECT_EQ(get_array_element(heap, array, i, &out), 0);
    return out;
  }
  // The innermost empty array counts as the first level, hence the loop from 1: nested(1) is [],
  // nested(3) is [[[]]].
  Value nested(int levels) {
    Value v = create_array(heap, 0);
    for (int i = 1; i < levels; i++) v = list({v});
    return v;
  }
};

// ---- Results --------------------------------------------------------------------------------------

TEST_F(SerializationNativesTest, SerializeMakesOrExtendsAByteArray) {
  Call c = call("serialize#1", {list({make_int(1), string("a")})});
  ASSERT_EQ(c.error.payload, 0u) << message(c.error);
  // Tag 4 with the count 2, then tag 1 with the integer 1, then tag 8 with the length 1 and its
  // single character. Counts and integers are four bytes, lowest byte first.
  Bytes one = {4, 2, 0, 0, 0, 1, 1, 0, 0, 0, 8, 1, 0, 0, 0, 'a'};
  EXPECT_EQ(bytes_of(c.result), one);
  EXPECT_FALSE(is_string(heap, c.result));

  // An integer 0 in place of the target asks for a new array, while an array target is extended in
  // place and comes back as the result.
  Call fresh = call("serialize#2", {make_int(0), make_int(7)});
  EXPECT_EQ(bytes_of(fresh.result), (Bytes{1, 7, 0, 0, 0}));
  Value target = bytes({9});
  Call appended = call("serialize#2", {target, make_int(7)});
  EXPECT_EQ(appended.result, target);
  EXPECT_EQ(bytes_of(target), (Bytes{9, 1, 7, 0, 0, 0}));
  // A failed append must leave the target as it was before the call, with no partly written value
  // at its end.
  Call failed = call("serialize#2", {target, make_function_ref(1)});
  EXPECT_EQ(message(failed.error), "unserializable reference occurred");
  EXPECT_EQ(failed.result, make_int(0));
  EXPECT_EQ(bytes_of(target), (Bytes{9, 1, 7, 0, 0, 0}));
}

TEST_F(SerializationNativesTest, UnserializeReadsWholeArraysOffsetsAndRanges) {
  // Three values back to back: the integer 5 in bytes 0 to 4, the string "hi" in bytes 5 to 11,
  // and the float 1.0 (0x3F800000) in bytes 12 to 16. The offsets after each read are therefore 5,
  // 12 and 17.
  Value data = bytes({1, 5, 0, 0, 0, 8, 2, 0, 0, 0, 'h', 'i', 2, 0, 0, 0x80, 0x3F});
  Value off = list({make_int(0), string("kept")});
  std::vector<int32_t> offsets;
  Value last = make_int(0);
  // The same offset array goes into each call: the native moves element 0 past the value it read,
  // so the next call continues there.
  for (int i = 0; i < 3; i++) {
    Call c = call("unserialize#2", {data, off});
    ASSERT_EQ(c.error.payload, 0u) << message(c.error);
    offsets.push_back(value_as_int(element(off, 0)));
    last = c.result;
  }
  EXPECT_EQ(offsets, (std::vector<int32_t>{5, 12, 17}));
  EXPECT_EQ(last, make_float(1.0f));
  // Offset 17 equals the array length, so it is in bounds but no value starts there. The failed
  // read must not move the offset.
  Call end = call("unserialize#2", {data, off});
  EXPECT_EQ(message(end.error), "bad format");
  EXPECT_EQ(value_as_int(element(off, 0)), 17);

  // The string takes exactly 7 bytes, a five-byte header and two characters. With a length of 8
  // one byte is left over and the read is refused.
  Call range = call("unserialize#3", {data, make_int(5), make_int(7)});
  ASSERT_EQ(range.error.payload, 0u);
  EXPECT_TRUE(is_string(heap, range.result));
  EXPECT_EQ(message(call("unserialize#3", {data, make_int(5), make_int(8)}).error), "bad format");
  // A length of -1 drops the exact-fit rule: the float after the string does not make this call
  // fail, although the same bytes fail "unserialize#1" as trailing data.
  Call open = call("unserialize#3", {data, make_int(5), make_int(-1)});
  EXPECT_EQ(open.error.payload, 0u);
  EXPECT_TRUE(is_string(heap, open.result));
  EXPECT_EQ(message(call("unserialize#1", {data}).error), "bad format");
  Call whole = call("unserialize#1", {bytes({1, 5, 0, 0, 0})});
  EXPECT_EQ(whole.result, make_int(5));
}

// ---- Argument checks ------------------------------------------------------------------------------

TEST_F(SerializationNativesTest, EveryArgumentCheckRaisesItsMessage) {
  int handle_data = 0;
  Value handle = create_handle(heap, 4, &handle_data, ignore_release);
  Value static_text = string("abc");
  // Sets the flag directly in the string's heap slot, which the payload indexes, to get a static
  // string without compiling a script.
  heap->slots[static_text.payload].bits |= STATIC_BIT;
  // 300 does not fit in one byte, so this list has wider elements and cannot pass as a byte array.
  Value wide = list({make_int(300)});
  Value data = bytes({1, 5, 0, 0, 0});
  // A value of 300 bytes, and an offset array that cannot hold the offset past it.
  Call long_value = call("serialize#1", {string(std::string(295, 'x').c_str())});
  // The 295 characters and their five-byte header make 300 bytes. The read itself can succeed, but
  // the new offset 300 does not fit this array's one-byte element.
  Value one_byte_offset = create_shared_array(heap, 1, 1);
  // Rows with two bad arguments, such as "data checked first", pin the order of the checks through
  // the message that wins. The offset rows mark the boundary for five bytes of data: 5 is in
  // bounds but finds no value, 6 is out of bounds.
  struct {
    const char* name;
    const char* native;
    std::vector<Value> params;
    const char* message;
  } cases[] = {
      {"target not an array", "serialize#2", {make_int(5), make_int(1)}, "invalid array access"},
      {"target a hash", "serialize#2", {create_hash(heap), make_int(1)}, "invalid array access"},
      {"target of 2-byte elements", "serialize#2", {wide, make_int(1)}, "invalid byte array"},
      {"static target", "serialize#2", {static_text, make_int(1)}, "write access to static string"},
      {"shared target",
       "serialize#2",
       {create_shared_array(heap, 2, 1), make_int(1)},
       "invalid shared array operation"},
      {"native handle", "serialize#1", {handle}, "unserializable reference occurred"},
      {"function reference", "serialize#1", {make_function_ref(1)}, "unserializable reference occurred"},
      {"51 levels", "serialize#1", {nested(51)}, "recursion limit exceeded"},
      {"data not an array", "unserialize#1", {make_int(0)}, "invalid array access"},
      {"data of 2-byte elements", "unserialize#1", {wide}, "invalid byte array"},
      {"trailing byte", "unserialize#1", {bytes({1, 0, 0, 0, 0, 0})}, "bad format"},
      {"back reference outside", "unserialize#1", {bytes({3, 0, 0, 0, 0})}, "array out of bounds access"},
      {"huge count", "unserialize#1", {bytes({5, 0, 0, 0, 0x40})}, "out of memory"},
      {"data checked first", "unserialize#2", {make_int(0), make_int(0)}, "invalid array access"},
      {"off_ref an integer", "unserialize#2", {data, make_int(0)}, "off_ref must be an array"},
      {"off_ref a hash", "unserialize#2", {data, create_hash(heap)}, "off_ref must be an array"},
      {"off_ref empty",
       "unserialize#2",
       {data, create_array(heap, 0)},
       "off_ref must have at least one integer element"},
      {"off_ref of a float",
       "unserialize#2",
       {data, list({make_float(0.0f)})},
       "off_ref must have at least one integer element"},
      {"off_ref of a reference",
       "unserialize#2",
       {data, list({create_array(heap, 0)})},
       "off_ref must have at least one integer element"},
      {"negative offset", "unserialize#2", {data, list({make_int(-1)})}, "array out of bounds access"},
      {"offset past the end", "unserialize#2", {data, list({make_int(6)})}, "array out of bounds access"},
      {"offset at the end", "unserialize#2", {data, list({make_int(5)})}, "bad format"},
      {"offset that cannot be stored",
       "unserialize#2",
       {long_value.result, one_byte_offset},
       "invalid shared array operation"},
      {"data checked before off", "unserialize#3", {wide, make_float(1.5f), make_int(0)}, "invalid byte array"},
      {"off a float", "unserialize#3", {data, make_float(1.5f), make_int(0)}, "off must be an integer"},
      {"off a reference", "unserialize#3", {data, data, make_int(0)}, "off must be an integer"},
      {"len a float", "unserialize#3", {data, make_int(0), make_float(5.0f)}, "len must be an integer"},
      {"range before the data", "unserialize#3", {data, make_int(-1), make_int(1)}, "array out of bounds access"},
      {"range past the data", "unserialize#3", {data, make_int(1), make_int(5)}, "array out of bounds access"},
      {"empty range", "unserialize#3", {data, make_int(0), make_int(0)}, "bad format"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Call result = call(c.native, c.params);
    EXPECT_EQ(message(result.error), c.message);
    EXPECT_EQ(result.result, make_int(0));
  }
  // The refused store must leave the old offset in place, not a truncated one: 300 cut to a byte
  // would read 44.
  EXPECT_EQ(value_as_int(element(one_byte_offset, 0)), 0);
}

TEST_F(SerializationNativesTest, OutOfMemoryRaisesCleanly) {
  Value value = list({string("text"), list({make_int(300), make_float(2.5f)}), create_hash(heap)});
  // The hash refers back to the list that contains it, so the value is a cycle and can only be
  // written with a back reference.
  ASSERT_EQ(set_hash_value(heap, element(value, 2), string("k"), value), 0);
  Bytes expected = bytes_of(call("serialize#1", {value}).result);
  // Each pass moves the simulated allocation failure one step later, until the call gets through.
  // This exercises each point where memory can run out, without the test knowing how many there
  // are.
  for (int64_t n = 0;; n++) {
    fail_allocation_after(n);
    Call c = call("serialize#1", {value});
    // Failure is switched off before the checks, which may need memory themselves.
    fail_allocation_after(-1);
    if (c.error.payload == 0) {
      EXPECT_EQ(bytes_of(c.result), expected);
      break;
    }
    EXPECT_EQ(c.result, make_int(0));
    std::string m = message(c.error);
    EXPECT_TRUE(m == "out of memory" || m.empty()) << m;  // without memory the error may be bare
  }
  Value data = bytes(expected);
  for (int64_t n = 0;; n++) {
    fail_allocation_after(n);
    Call c = call("unserialize#1", {data});
    fail_allocation_after(-1);
    if (c.error.payload == 0) {
      // The value read back is a cyclic structure of new objects, so it is compared through its
      // serialized bytes rather than by reference.
      EXPECT_EQ(bytes_of(call("serialize#1", {c.result}).result), expected);
      break;
    }
    std::string m = message(c.error);
    EXPECT_TRUE(m == "out of memory" || m.empty()) << m;
  }
}

// ---- Corpus ---------------------------------------------------------------------------------------

// Valid streams to mutate: nested arrays of every width, strings, hashes, floats, back references.
struct Corpus {
  std::mt19937 rng;
  // A number from 0 to n - 1. n must not be 0, which would divide by zero, so callers guard the
  // empty cases first.
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng() % n); }

  // Appends the tag and w with its lowest byte first, five bytes in all: tag 2 with 0x3F800000
  // gives 2, 0, 0, 0x80, 0x3F.
  void word(Bytes& out, uint8_t tag, uint32_t w) {
    out.insert(out.end(), {tag, uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)});
  }
  // A random valid value; `objects` counts the arrays, strings and hashes so far (for back references).
  void value(Bytes& out, int depth, uint32_t& objects) {
    // At depth 1 only the leaf kinds 0 to 2 remain, which ends the recursion, as nested values are
    // generated with depth - 1.
    uint32_t kind = depth <= 1 ? below(3) : below(9);
    // Before the first object there is nothing to refer back to, and below(0) would be invalid, so
    // an integer is written instead.
    if (kind == 2 && objects == 0) kind = 0;
    switch (kind) {
      case 0: return word(out, 1, rng());
      // The mask clears the sign and the top exponent bit, and the OR sets the lowest exponent
      // bit. The exponent field stays between 1 and 127, so the float is positive, below 2, and
      // not zero, subnormal, infinite or NaN.
      case 1: return word(out, 2, (rng() & 0x3FFFFFFF) | 0x00800000);
      case 2: return word(out, 3, below(objects));
      case 3:
      case 4: {  // raw array or string of one width, with an element that needs the width
        uint32_t width_class = below(3);
        // Tags 5, 6 and 7 are raw arrays of 1, 2 and 4 bytes per element, and 8, 9 and 10 the
        // strings of the same widths. A string of width 4 gets 5 + 2 + 3 = 10.
        uint8_t tag = static_cast<uint8_t>(5 + width_class + (kind == 4 ? 3 : 0));
        uint32_t n = 1 + below(8);
        word(out, tag, n);
        objects++;
        int width = 1 << width_class;
        for (uint32_t i = 0; i < n; i++) {
          // 0x1234 needs two bytes and 0x10203 more than two, so the first element justifies the
          // declared width whatever the random ones are. This is also why n is at least 1.
          uint32_t e = i == 0 ? (width == 1 ? 0x41 : width == 2 ? 0x1234 : 0x10203) : rng();
          for (int b = 0; b < width; b++) out.push_back(static_cast<uint8_t>(e >> (8 * b)));
        }
        return;
      }
      case 5:
      case 6: {
        uint32_t n = below(5);
        word(out, 4, n);
        // Counted before the elements are written, so a nested back reference can name the array
        // that encloses it and form a cycle.
        objects++;
        for (uint32_t i = 0; i < n; i++) value(out, depth - 1, objects);
        return;
      }
      default: {
        uint32_t n = below(4);
        word(out, 11, n);
        objects++;
        for (uint32_t i = 0; i < n; i++) {
          // Each i has its own range of seven keys, 0 to 6 and then 7919 to 7925, so keys cannot
          // collide. Being integers, they do not add to the object count.
          word(out, 1, i * 7919 + below(7));  // distinct integer keys
          value(out, depth - 1, objects);
        }
        return;
      }
    }
  }
  Bytes valid() {
    Bytes out;
    uint32_t objects = 0;
    value(out, 1 + static_cast<int>(below(6)), objects);
    return out;
  }
  // Applies one to three random edits to its own copy. The result may be empty and may still be a
  // valid stream, so callers cannot assume that it fails.
  Bytes mutated(Bytes b) {
    static const uint32_t words[] = {0,          1,          2,          0x7F,       0xFF,       0x100,
                                     0xFFFF,     0x10000,    0x3FFFFFFF, 0x40000000, 0x7FFFFFFF, 0x80000000,
                                     0xFFFFFFFF, 0x7FC00000, 0x7FC00001, 0x00000001};
    for (uint32_t m = 1 + below(3); m > 0; m--) {
      // For an empty array the position is 0, which only the insertion and the resize can use; the
      // other edits check for enough bytes first.
      size_t at = b.empty() ? 0 : below(static_cast<uint32_t>(b.size()));
      switch (below(6)) {
        case 0:
          if (!b.empty()) b[at] ^= static_cast<uint8_t>(1u << below(8));
          break;
        // Values 0 to 12 cover the tags 1 to 11 written above and one value on either side.
        case 1:
          if (!b.empty()) b[at] = static_cast<uint8_t>(below(13));
          break;
        case 2: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng())); break;
        case 3:
          if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        case 4: b.resize(at); break;
        default:
          // Overwrites four bytes at any position, not just where a count or payload starts, and
          // does nothing when fewer than four are left.
          if (at + 4 <= b.size()) {
            // The bound must match the number of entries in words.
            uint32_t w = words[below(16)];
            for (int i = 0; i < 4; i++) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(w >> (8 * i));
          }
          break;
      }
    }
    return b;
  }
  Bytes random() {
    Bytes b(below(40));
    // Three bytes in four fall in 0 to 12, near the tags, so more inputs get past the first tag
    // than with uniformly random bytes.
    for (uint8_t& x : b) x = static_cast<uint8_t>(below(4) ? below(13) : rng());
    return b;
  }
};

// Counts occupied slots from index 1 on. Garbage still holds its slot, so collect before comparing
// two counts.
int32_t live_objects(const Heap* heap) {
  int32_t n = 0;
  for (int32_t i = 1; i < heap->capacity; i++) n += heap->slots[i].length != FREE_SLOT;
  return n;
}

TEST_F(SerializationNativesTest, CorpusOfRandomAndMutatedBytesFailsCleanly) {
  const std::set<std::string> read_errors = {"bad format", "array out of bounds access", "out of memory",
                                             "recursion limit exceeded"};
  collect_garbage(heap);
  int32_t before = live_objects(heap);
  // The fixed seed repeats the same inputs on each run, so the index i in a failure message
  // identifies the input.
  Corpus corpus{std::mt19937(2024)};
  std::map<std::string, int> outcomes;
  for (int i = 0; i < 4000; i++) {
    // Of each four rounds one is random, one valid and two mutated, which gives 1000, 1000 and
    // 2000 inputs.
    Bytes input = i % 4 == 0 ? corpus.random() : i % 4 == 1 ? corpus.valid() : corpus.mutated(corpus.valid());
    Value data = bytes(input);
    ASSERT_TRUE(data.flag);
    Call c = call("unserialize#1", {data});
    if (c.error.payload == 0) {
      outcomes["ok"]++;
      // Anything read can be written again, and reads back to the same bytes.
      Call written = call("serialize#1", {c.result});
      ASSERT_EQ(written.error.payload, 0u) << message(written.error);
      Bytes once = bytes_of(written.result);
      Call again = call("unserialize#1", {written.result});
      ASSERT_EQ(again.error.payload, 0u) << message(again.error);
      // Compared with the first rewriting, not with the input: the test asks for a stable written
      // form, not for the input's own encoding.
      EXPECT_EQ(bytes_of(call("serialize#1", {again.result}).result), once);
    } else {
      std::string m = message(c.error);
      EXPECT_TRUE(read_errors.count(m)) << i << ": " << m;
      EXPECT_EQ(c.result, make_int(0));
      outcomes[m]++;
    }
    // The objects of this round (kept by the temporary roots until now) become garbage.
    clear_temporary_roots(heap);
    if (i % 256 == 255) collect_garbage(heap);
  }
  collect_garbage(heap);
  // Equal counts show that neither successful nor failed reads left an object that the collector
  // cannot reclaim.
  EXPECT_EQ(live_objects(heap), before);
  // These minimums keep the corpus meaningful: the 1000 valid inputs alone do not exceed the
  // first, so some altered or random ones must also be readable.
  EXPECT_GT(outcomes["ok"], 1000);
  EXPECT_GT(outcomes["bad format"], 500);
  EXPECT_GT(outcomes["array out of bounds access"], 10);
}

}  // namespace
}  // namespace zel

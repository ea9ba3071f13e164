// The encoder's deflate: its output inflates (with zlib and with ours) to the data, and the tokens it
// chooses follow the match finder's rules: candidates from 3 bytes back, the longest and then the
// nearest match, and the bucket's replacement of the farthest candidate when all slots match.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>

#include "image/deflate.h"
#include "image/inflate.h"
#include "tests/png/oracle.h"

namespace zel {
namespace {

using oracle::Bytes;

Bytes deflated(const Bytes& data) {
  ByteBuffer b;
  EXPECT_TRUE(byte_buffer_init(&b, 4096, 1u << 30));
  EXPECT_TRUE(deflate_fixed(data.data(), data.size(), &b));
  Bytes out(b.data, b.data + b.size);
  free(b.data);
  return out;
}

Bytes zlib_inflate(const Bytes& raw, size_t size) {
  Bytes out(size + 1);
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = const_cast<uint8_t*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : Bytes{};
}

// ---- Reading the tokens of a fixed-code block -------------------------------------------------------
struct Token {
  uint32_t length;  // 0 for a literal
  uint32_t value;   // the literal, or the distance
  bool operator==(const Token& o) const { return length == o.length && value == o.value; }
};
std::ostream& operator<<(std::ostream& os, const Token& t) {
  return t.length ? os << "(" << t.length << "," << t.value << ")" : os << "'" << t.value << "'";
}
Token lit(uint32_t c) { return {0, c}; }
Token match(uint32_t length, uint32_t distance) { return {length, distance}; }

struct BitIn {
  const Bytes& b;
  size_t pos = 0;
  uint32_t bit() {
    uint32_t v = (b.at(pos / 8) >> (pos % 8)) & 1;
    pos++;
    return v;
  }
  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v |= bit() << i;
    return v;
  }
};

std::vector<Token> tokens(const Bytes& raw) {
  static const uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  static const uint16_t dist_base[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                         33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                         1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
  BitIn in{raw};
  EXPECT_EQ(in.bits(3), 3u);  // final, fixed
  std::vector<Token> out;
  for (;;) {
    uint32_t code = 0;
    for (int i = 0; i < 7; i++) code = code << 1 | in.bit();
    uint32_t symbol;
    if (code < 24) {
      symbol = 256 + code;
    } else {
      code = code << 1 | in.bit();
      if (code >= 0x30 && code < 0xC0) {
        symbol = code - 0x30;
      } else if (code >= 0xC0 && code < 0xC8) {
        symbol = 280 + code - 0xC0;
      } else {
        symbol = 144 + (code << 1 | in.bit()) - 0x190;
      }
    }
    if (symbol == 256) return out;
    if (symbol < 256) {
      out.push_back(lit(symbol));
      continue;
    }
    uint32_t s = symbol - 257;
    uint32_t extra = s < 8 || s == 28 ? 0 : (s - 4) / 4;
    uint32_t length = length_base[s] + in.bits(static_cast<int>(extra));
    uint32_t d = 0;
    for (int i = 0; i < 5; i++) d = d << 1 | in.bit();
    uint32_t dextra = d < 4 ? 0 : d / 2 - 1;
    out.push_back(match(length, dist_base[d] + in.bits(static_cast<int>(dextra))));
  }
}

Bytes text(const char* s) { return Bytes(s, s + strlen(s)); }

// ---- Round trips ------------------------------------------------------------------------------------
TEST(Deflate, OutputInflatesWithZlibAndOurs) {
  std::mt19937 rng(3);
  for (size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{259}, size_t{70000}, size_t{300000}}) {
    for (int kind = 0; kind < 3; kind++) {
      Bytes data(size);
      for (size_t i = 0; i < size; i++) {
        if (kind == 0) data[i] = static_cast<uint8_t>(rng());
        if (kind == 1) data[i] = static_cast<uint8_t>(rng() % 4);
        if (kind == 2) data[i] = i >= 33000 && rng() % 16 ? data[i - 32768 - rng() % 2] : static_cast<uint8_t>(rng());
      }
      SCOPED_TRACE(testing::Message() << size << " " << kind);
      Bytes raw = deflated(data);
      EXPECT_EQ(zlib_inflate(raw, size), data);
      uint8_t* out = nullptr;
      size_t n = 0;
      ASSERT_TRUE(inflate_raw(raw.data(), raw.size(), size, 16, &out, &n));
      EXPECT_EQ(Bytes(out, out + n), data);
      free(out);
    }
  }
}

TEST(Deflate, StopsAtTheBufferLimit) {
  Bytes noise(10000);
  std::mt19937 rng(5);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  ByteBuffer b;
  ASSERT_TRUE(byte_buffer_init(&b, 16, 5000));
  EXPECT_FALSE(deflate_fixed(noise.data(), noise.size(), &b));
  EXPECT_LE(b.capacity, 5000u);
  free(b.data);
}

// ---- Tokens -----------------------------------------------------------------------------------------
TEST(Deflate, RunsMatchFromThreeBytesBack) {
  EXPECT_EQ(tokens(deflated(text("aaaaaaaaaa"))), (std::vector<Token>{lit('a'), lit('a'), lit('a'), match(7, 3)}));
  EXPECT_EQ(tokens(deflated(text("ab"))), (std::vector<Token>{lit('a'), lit('b')}));
  EXPECT_TRUE(tokens(deflated({})).empty());
  // Matches stop at 258 bytes and at the end of the data; the last one is nearer from position 3
  // (entered at its match) than from the never-written slots, which stand for position 0.
  std::vector<Token> t = tokens(deflated(Bytes(3 + 258 + 10, 'x')));
  EXPECT_EQ(t, (std::vector<Token>{lit('x'), lit('x'), lit('x'), match(258, 3), match(10, 258)}));
}

TEST(Deflate, TakesTheLongestThenTheNearestCandidate) {
  EXPECT_EQ(tokens(deflated(text("abcd1abc2abcd3"))),
            (std::vector<Token>{lit('a'), lit('b'), lit('c'), lit('d'), lit('1'), match(3, 5), lit('2'), match(4, 9),
                                lit('3')}));
  EXPECT_EQ(tokens(deflated(text("abc1abc2abc3"))),
            (std::vector<Token>{lit('a'), lit('b'), lit('c'), lit('1'), match(3, 4), lit('2'), match(3, 4), lit('3')}));
}

// Eleven occurrences of "abc", six bytes apart, each followed by two bytes and a separator of its
// own; the second and the eleventh are followed by "zz". Eight occurrences fill the bucket; the ninth
// and tenth replace the farthest candidates (the first and the second), so the eleventh finds only
// three-byte matches, the nearest six bytes back.
TEST(Deflate, ReplacesTheFarthestCandidateWhenAllSlotsMatch) {
  Bytes data = {'Q'};
  for (uint8_t k = 0; k <= 10; k++) {
    data.insert(data.end(), {'a', 'b', 'c'});
    if (k == 1 || k == 10) {
      data.insert(data.end(), {'z', 'z'});
    } else {
      data.insert(data.end(), {static_cast<uint8_t>(0x80 + k), static_cast<uint8_t>(0x90 + k)});
    }
    data.push_back(static_cast<uint8_t>(0xA0 + k));
  }
  auto bucket = [&](size_t p) { return integer_hash(uint32_t{data[p]} << 16 | data[p + 1] << 8 | data[p + 2]) & 4095; };
  for (size_t p = 0; p + 2 < data.size(); p++)
    if (!(data[p] == 'a' && data[p + 1] == 'b')) {
      ASSERT_NE(bucket(p), bucket(1)) << "a key shares abc's bucket";
    }

  std::vector<Token> expected;
  for (uint8_t k = 0; k <= 10; k++) {
    if (k == 0) {
      expected.insert(expected.end(), {lit('Q'), lit('a'), lit('b'), lit('c')});
    } else {
      expected.push_back(match(3, 6));
    }
    size_t s = 1 + 6u * k + 3;
    expected.insert(expected.end(), {lit(data[s]), lit(data[s + 1]), lit(data[s + 2])});
  }
  EXPECT_EQ(tokens(deflated(data)), expected);
}

TEST(Deflate, FindsMatchesUpToTheWholeWindow) {
  // A block of noise repeated 32768 bytes later is found at that distance and no farther.
  std::mt19937 rng(11);
  Bytes data(32768 + 300);
  for (size_t i = 0; i < 32768; i++) data[i] = static_cast<uint8_t>(rng());
  for (size_t i = 32768; i < data.size(); i++) data[i] = data[i - 32768];
  std::vector<Token> t = tokens(deflated(data));
  std::set<uint32_t> distances;
  for (const Token& k : t)
    if (k.length) distances.insert(k.value);
  EXPECT_TRUE(distances.count(32768));
  EXPECT_LE(*distances.rbegin(), 32768u);
}

}  // namespace
}  // namespace zel

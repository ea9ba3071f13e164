// Inflate and the zlib wrapper: streams zlib makes at every level and strategy inflate to their data,
// hand-made streams exercise every block type and every rejection, and the output bound holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "image/checksums.h"
#include "image/inflate.h"
#include "tests/png/oracle.h"

namespace zel {
namespace {

using oracle::Bytes;

// ---- Making streams by hand -----------------------------------------------------------------------
struct BitStream {
  Bytes bytes;
  uint32_t acc = 0;
  int count = 0;

  // n bits of value, least significant first (header fields and extra bits).
  BitStream& bits(uint32_t value, int n) {
    for (int i = 0; i < n; i++) {
      acc |= ((value >> i) & 1) << count;
      if (++count == 8) {
        bytes.push_back(static_cast<uint8_t>(acc));
        acc = 0;
        count = 0;
      }
    }
    return *this;
  }
  // A Huffman code, most significant bit first.
  BitStream& code(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; i--) bits((code >> i) & 1, 1);
    return *this;
  }
  Bytes finish() {
    if (count) bits(0, 8 - count);
    return bytes;
  }
};

struct Code {
  uint32_t code;
  int length;
};

// The canonical codes of a set of lengths.
std::vector<Code> canonical(const std::vector<int>& lengths) {
  int count[16] = {};
  for (int len : lengths) count[len]++;
  count[0] = 0;
  uint32_t next[16] = {};
  for (int len = 1, code = 0; len < 16; len++) {
    code = (code + count[len - 1]) << 1;
    next[len] = static_cast<uint32_t>(code);
  }
  std::vector<Code> codes(lengths.size());
  for (size_t s = 0; s < lengths.size(); s++)
    if (lengths[s]) codes[s] = {next[lengths[s]]++, lengths[s]};
  return codes;
}

// The fixed literal/length code of symbol s.
Code fixed(uint32_t s) {
  if (s < 144) return {0x30 + s, 8};
  if (s < 256) return {0x190 + s - 144, 9};
  if (s < 280) return {s - 256, 7};
  return {0xC0 + s - 280, 8};
}

BitStream& put(BitStream& b, Code c) { return b.code(c.code, c.length); }

// Code length code used by the dynamic headers below: complete, symbols 0-12 four bits, 13-18 five.
const std::vector<int> CODELEN_LENGTHS = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5};
constexpr int CODELEN_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A dynamic block header: the code length code above, then `sequence` written with it, where each
// entry is a code length symbol and its extra bits.
struct LengthSymbol {
  int symbol;
  uint32_t extra = 0;
};

void dynamic_header(BitStream& b, bool final_block, int litlen_count, int dist_count,
                    const std::vector<LengthSymbol>& sequence, const std::vector<int>& codelen = CODELEN_LENGTHS) {
  b.bits(final_block, 1).bits(2, 2).bits(litlen_count - 257, 5).bits(dist_count - 1, 5).bits(19 - 4, 4);
  for (int i = 0; i < 19; i++) b.bits(codelen[CODELEN_ORDER[i]], 3);
  std::vector<Code> codes = canonical(codelen);
  for (const LengthSymbol& s : sequence) {
    put(b, codes[s.symbol]);
    if (s.symbol == 16) b.bits(s.extra, 2);
    if (s.symbol == 17) b.bits(s.extra, 3);
    if (s.symbol == 18) b.bits(s.extra, 7);
  }
}

// The sequence that gives each length of `lengths` one symbol.
std::vector<LengthSymbol> plain(const std::vector<int>& lengths) {
  std::vector<LengthSymbol> s;
  for (int len : lengths) s.push_back({len});
  return s;
}

std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Inflates raw deflate data with an output bound; nullopt-like: ok false on rejection.
struct Inflated {
  bool ok;
  Bytes data;
};

Inflated inflate(const Bytes& in, size_t limit = 1 << 20) {
  uint8_t* out = nullptr;
  size_t size = 0;
  if (!inflate_raw(in.data(), in.size(), limit, 16, &out, &size)) return {false, {}};
  Inflated r{true, Bytes(out, out + size)};
  free(out);
  return r;
}

Bytes text(const char* s) { return Bytes(s, s + strlen(s)); }

// ---- Streams made by zlib -------------------------------------------------------------------------
Bytes test_data(size_t size, int kind, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes data(size);
  for (size_t i = 0; i < size; i++) {
    switch (kind) {
      case 0:  // noise
        data[i] = static_cast<uint8_t>(rng());
        break;
      case 1:  // few symbols, short repeats
        data[i] = static_cast<uint8_t>("abcab"[rng() % 5] + (i / 997) % 3);
        break;
      default:  // long runs and copies from far back
        data[i] = i > 40000 && rng() % 8 ? data[i - 32768 + rng() % 3] : static_cast<uint8_t>((i / 300) % 7);
        break;
    }
  }
  return data;
}

TEST(Inflate, ZlibStreamsAtEveryLevelAndStrategyInflate) {
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  for (size_t size : {size_t{0}, size_t{1}, size_t{300}, size_t{70000}, size_t{200000}}) {
    for (int kind = 0; kind < 3; kind++) {
      Bytes data = test_data(size, kind, static_cast<uint32_t>(size + kind));
      for (int level = 0; level <= 9; level++) {
        for (int strategy : strategies) {
          SCOPED_TRACE(testing::Message()
                       << "size " << size << " kind " << kind << " level " << level << " strategy " << strategy);
          Bytes z = oracle::zlib_compress(data, level, strategy);
          uint8_t* out = nullptr;
          ASSERT_TRUE(zlib_decompress(z.data(), z.size(), data.size(), &out));
          EXPECT_TRUE(Bytes(out, out + data.size()) == data);
          free(out);
          if (strategy != Z_DEFAULT_STRATEGY && level % 3) break;
        }
      }
    }
  }
}

// A stream cut into segments of the given sizes in turn (0 makes an empty segment) reads as a whole:
// stored blocks, the bit buffer and the zlib header and checksum all cross segment boundaries.
TEST(Inflate, StreamsInSegmentsReadAsOne) {
  for (int level : {0, 1, 6}) {
    Bytes data = test_data(70000, level == 0 ? 0 : 1, 5);
    Bytes z = oracle::zlib_compress(data, level);
    for (std::vector<size_t> sizes : {std::vector<size_t>{1}, {3, 0, 7}, {8192}, {65539, 2}, {1, 1, 1, 100000}}) {
      std::vector<InputSegment> segments;
      for (size_t pos = 0, k = 0; pos < z.size(); k++) {
        size_t n = std::min(sizes[k % sizes.size()], z.size() - pos);
        segments.push_back({z.data() + pos, n});
        pos += n;
      }
      SCOPED_TRACE(testing::Message() << "level " << level << " segments " << segments.size());
      uint8_t* out = nullptr;
      std::vector<InputSegment> copy = segments;
      ASSERT_TRUE(zlib_decompress_segments(copy.data(), copy.size(), data.size(), &out));
      EXPECT_TRUE(Bytes(out, out + data.size()) == data);
      free(out);
      // Without its last segment the stream fails.
      copy.assign(segments.begin(), segments.end() - 1);
      EXPECT_FALSE(zlib_decompress_segments(copy.data(), copy.size(), data.size(), &out));
    }
  }
}

// ---- Blocks -----------------------------------------------------------------------------------------
TEST(Inflate, StoredBlocks) {
  EXPECT_EQ(inflate({0x01, 3, 0, 0xFC, 0xFF, 'a', 'b', 'c'}).data, text("abc"));
  EXPECT_EQ(inflate({0x01, 0, 0, 0xFF, 0xFF}).data, Bytes{});
  // A first block that is not final, then a final one; the header bits before alignment are dropped.
  EXPECT_EQ(inflate({0x00, 1, 0, 0xFE, 0xFF, 'x', 0x01, 1, 0, 0xFE, 0xFF, 'y'}).data, text("xy"));
  EXPECT_FALSE(inflate({0x01, 3, 0, 0xFD, 0xFF, 'a', 'b', 'c'}).ok);  // length and complement disagree
  EXPECT_FALSE(inflate({0x01, 4, 0, 0xFB, 0xFF, 'a', 'b', 'c'}).ok);  // longer than the input
  EXPECT_FALSE(inflate({0x01, 3, 0, 0xFC}).ok);                       // the lengths cut short
  EXPECT_FALSE(inflate({0x00, 1, 0, 0xFE, 0xFF, 'x'}).ok);            // no final block
}

TEST(Inflate, FixedBlocks) {
  BitStream b;
  b.bits(1, 1).bits(1, 2);
  put(b, fixed('a'));
  put(b, fixed(257 + 1)).code(0, 5);  // length 4, distance 1
  put(b, fixed(0xFF));
  put(b, fixed(256));
  EXPECT_EQ(inflate(b.finish()).data, text("aaaaa\xFF"));
}

TEST(Inflate, RejectsTypeThreeAndInvalidSymbols) {
  EXPECT_FALSE(inflate({0x07}).ok);  // block type 3
  for (uint32_t symbol : {286u, 287u}) {
    BitStream b;
    b.bits(1, 1).bits(1, 2);
    put(b, fixed('a'));
    put(b, fixed(symbol)).code(0, 5);
    put(b, fixed(256));
    EXPECT_FALSE(inflate(b.finish()).ok) << symbol;
  }
}

// Distance codes 30 and 31 and distances reaching before the output are rejected.
TEST(Inflate, RejectsDistancesOutsideTheOutput) {
  struct Case {
    uint32_t distance_code;
    uint32_t extra_bits, extra;
    bool ok;
  };
  const Case cases[] = {{0, 0, 0, true},  {1, 0, 0, true},   {2, 0, 0, false},
                        {4, 1, 0, false}, {30, 0, 0, false}, {31, 0, 0, false}};
  for (const Case& c : cases) {
    BitStream b;
    b.bits(1, 1).bits(1, 2);
    put(b, fixed('a'));
    put(b, fixed('b'));  // two bytes of output: distances 1 and 2 reach them
    put(b, fixed(257)).code(c.distance_code, 5).bits(c.extra, static_cast<int>(c.extra_bits));
    put(b, fixed(256));
    EXPECT_EQ(inflate(b.finish()).ok, c.ok) << c.distance_code;
  }
}

TEST(Inflate, RejectsRunningOutOfInput) {
  BitStream b;
  b.bits(1, 1).bits(1, 2);
  put(b, fixed('a'));
  put(b, fixed(256));
  Bytes whole = b.finish();
  EXPECT_TRUE(inflate(whole).ok);
  for (size_t n = 0; n < whole.size(); n++) EXPECT_FALSE(inflate(Bytes(whole.begin(), whole.begin() + n)).ok) << n;
}

TEST(Inflate, OutputStopsAtTheLimit) {
  Bytes z = oracle::zlib_compress(Bytes(100000, 7), 9);
  Bytes raw(z.begin() + 2, z.end() - 4);
  EXPECT_TRUE(inflate(raw, 100000).ok);
  EXPECT_FALSE(inflate(raw, 99999).ok);
  BitStream b;
  b.bits(1, 1).bits(1, 2);
  put(b, fixed('a'));
  put(b, fixed('b'));
  put(b, fixed(256));
  EXPECT_FALSE(inflate(b.finish(), 1).ok);  // a literal past the limit
}

// ---- Dynamic blocks ---------------------------------------------------------------------------------
// Literal/length lengths giving 'a' and 'b' two bits each, end of block two bits and symbol 258
// (length 4) two bits; distance code 0 one bit.
std::vector<int> small_litlen() {
  std::vector<int> l(259, 0);
  l['a'] = l['b'] = l[256] = l[258] = 2;
  return l;
}

Bytes small_dynamic_stream(const std::vector<int>& litlen, const std::vector<int>& dist, bool use_match) {
  BitStream b;
  dynamic_header(b, true, static_cast<int>(litlen.size()), static_cast<int>(dist.size()), plain(concat(litlen, dist)));
  std::vector<Code> lc = canonical(litlen), dc = canonical(dist);
  put(b, lc['a']);
  put(b, lc['b']);
  if (use_match) {
    put(b, lc[258]);
    put(b, dc[0]);
  }
  put(b, lc[256]);
  return b.finish();
}

TEST(Inflate, DynamicBlocks) {
  EXPECT_EQ(inflate(small_dynamic_stream(small_litlen(), {1}, true)).data, text("abbbbb"));
  EXPECT_EQ(inflate(small_dynamic_stream(small_litlen(), {1}, false)).data, text("ab"));
}

TEST(Inflate, IncompleteCodesFailOnlyWhenAMissingCodeIsMet) {
  // Distance code 0 is the only one (one bit): its other bit pattern matches nothing.
  EXPECT_TRUE(inflate(small_dynamic_stream(small_litlen(), {1, 0}, true)).ok);
  BitStream b;
  std::vector<int> litlen = small_litlen();
  dynamic_header(b, true, 259, 1, plain(concat(litlen, {1})));
  std::vector<Code> lc = canonical(litlen);
  put(b, lc['a']);
  put(b, lc[258]).code(1, 1);  // the missing distance code
  put(b, lc[256]);
  EXPECT_FALSE(inflate(b.finish()).ok);
  // An empty distance code is fine until a match needs it.
  EXPECT_TRUE(inflate(small_dynamic_stream(small_litlen(), {0}, false)).ok);
  EXPECT_FALSE(inflate(small_dynamic_stream(small_litlen(), {0}, true)).ok);
  // A literal/length code with a hole: 'a' one bit, end of block two bits; pattern 11 is missing.
  std::vector<int> holey(257, 0);
  holey['a'] = 1;
  holey[256] = 2;
  BitStream h;
  dynamic_header(h, true, 257, 1, plain(concat(holey, {0})));
  h.code(0, 1).code(2, 2);
  EXPECT_EQ(inflate(Bytes(h.finish())).data, text("a"));
  BitStream m;
  dynamic_header(m, true, 257, 1, plain(concat(holey, {0})));
  m.code(0, 1).code(3, 2);
  EXPECT_FALSE(inflate(m.finish()).ok);
}

TEST(Inflate, RejectsOverSubscribedLengths) {
  std::vector<int> litlen = small_litlen();
  litlen['c'] = 2;  // five codes of two bits
  EXPECT_FALSE(inflate(small_dynamic_stream(litlen, {1}, false)).ok);
  EXPECT_FALSE(inflate(small_dynamic_stream(small_litlen(), {1, 1, 1}, false)).ok);
  // An over-subscribed code length code.
  std::vector<int> codelen = CODELEN_LENGTHS;
  codelen[18] = 4;
  BitStream b;
  dynamic_header(b, true, 259, 1, {}, codelen);
  EXPECT_FALSE(inflate(b.finish()).ok);
}

TEST(Inflate, RepeatCodes) {
  // 97 zeros, 'a' three bits and three more of them ('b', 'c', 'd'), zeros up to 255, then 256, 257
  // and 258 three bits, the last repeat crossing into the single distance length.
  std::vector<LengthSymbol> seq = {{18, 97 - 11}, {3},         {16, 0}, {18, 138 - 11},
                                   {17, 10 - 3},  {17, 7 - 3}, {3},     {16, 0}};
  std::vector<int> litlen(259, 0);
  for (int s : {int{'a'}, int{'b'}, int{'c'}, int{'d'}, 256, 257, 258}) litlen[s] = 3;
  BitStream b;
  dynamic_header(b, true, 259, 1, seq);
  std::vector<Code> lc = canonical(litlen);
  put(b, lc['b']);
  put(b, lc['d']);
  put(b, lc[258]).code(0, 3);  // length 4 at distance 1: the distance code is three bits too
  put(b, lc[256]);
  EXPECT_EQ(inflate(b.finish()).data, text("bddddd"));

  // Repeating the previous length with nothing before it.
  BitStream first;
  dynamic_header(first, true, 259, 1, {{16, 0}});
  EXPECT_FALSE(inflate(first.finish()).ok);
  // Zeros running past the 259 + 1 lengths.
  BitStream past;
  dynamic_header(past, true, 259, 1, {{18, 127}, {18, 127}});
  EXPECT_FALSE(inflate(past.finish()).ok);
}

// The densest stream deflate allows still fits the expansion bound that zlib_decompress checks first.
TEST(Inflate, DensestStreamFitsTheExpansionBound) {
  std::vector<int> litlen(286, 0);
  litlen[0] = 2;
  litlen[256] = 2;
  litlen[285] = 1;  // length 258
  BitStream b;
  dynamic_header(b, true, 286, 1, plain(concat(litlen, {1})));
  std::vector<Code> lc = canonical(litlen);
  put(b, lc[0]);
  const int matches = 40000;
  for (int i = 0; i < matches; i++) put(b, lc[285]).code(0, 1);
  put(b, lc[256]);
  Bytes deflate = b.finish();
  size_t size = 1 + size_t{258} * matches;
  EXPECT_LT(size, deflate.size() * DEFLATE_MAX_EXPANSION);
  EXPECT_GT(size, deflate.size() * (DEFLATE_MAX_EXPANSION - 16));

  Bytes data(size, 0);
  Bytes z = {0x78, 0x9C};
  z.insert(z.end(), deflate.begin(), deflate.end());
  uint32_t adler = adler32_update(1, data.data(), data.size());
  for (int shift = 24; shift >= 0; shift -= 8) z.push_back(static_cast<uint8_t>(adler >> shift));
  uint8_t* out = nullptr;
  ASSERT_TRUE(zlib_decompress(z.data(), z.size(), size, &out));
  EXPECT_EQ(memcmp(out, data.data(), size), 0);
  free(out);
}

// ---- The zlib wrapper -------------------------------------------------------------------------------
TEST(ZlibDecompress, ChecksHeaderSizeAndAdler) {
  Bytes data = test_data(5000, 1, 9);
  Bytes good = oracle::zlib_compress(data, 6);
  auto accepts = [&](Bytes z, size_t expected) {
    uint8_t* out = nullptr;
    bool ok = zlib_decompress(z.data(), z.size(), expected, &out);
    free(out);
    return ok;
  };
  EXPECT_TRUE(accepts(good, data.size()));
  EXPECT_FALSE(accepts(good, data.size() - 1));  // one byte more than expected
  EXPECT_FALSE(accepts(good, data.size() + 1));  // one byte short
  Bytes z = good;
  z.back() ^= 1;
  EXPECT_FALSE(accepts(z, data.size()));  // Adler-32
  // Method 9; a window past 32 KiB (the top bit); a preset dictionary; wrong check bits. The smallest
  // window is fine.
  auto with_header = [&](uint32_t cmf, uint32_t flg) {
    Bytes h = good;
    h[0] = static_cast<uint8_t>(cmf);
    h[1] = static_cast<uint8_t>(flg + (31 - (cmf << 8 | flg) % 31) % 31);
    return h;
  };
  EXPECT_TRUE(accepts(with_header(0x78, 0x80), data.size()));
  EXPECT_FALSE(accepts(with_header(0x79, 0x80), data.size()));
  EXPECT_FALSE(accepts(with_header(0x88, 0x80), data.size()));
  EXPECT_FALSE(accepts(with_header(0x78, 0xA0), data.size()));
  EXPECT_TRUE(accepts(with_header(0x08, 0x00), data.size()));
  z = good;
  z[1] ^= 1;
  EXPECT_FALSE(accepts(z, data.size()));
  // At most five bytes is never a stream, even of nothing.
  Bytes empty = oracle::zlib_compress({}, 6);
  EXPECT_TRUE(accepts(empty, 0));
  EXPECT_FALSE(accepts(Bytes(empty.begin(), empty.begin() + 5), 0));
  // A size the stream cannot reach is refused.
  EXPECT_FALSE(accepts(good, (good.size() - 6) * DEFLATE_MAX_EXPANSION + 1));
}

}  // namespace
}  // namespace zel

// Running out of memory inside the codec: decoding and encoding with the n-th allocation failing, for
// every n, fail with the codec's failure result and leave nothing allocated (the sanitizer build
// checks the leaks); once no allocation fails they give what they give without failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/codec_memory.h"
#include "image/png.h"
#include "tests/png/oracle.h"

namespace zel {
namespace {

constexpr int64_t MOST_ALLOCATIONS = 1000;  // far more than any of these images needs

// One file per path through the decoder: RGBA, a palette, 16-bit RGB spread over many IDAT chunks.
const char* const DECODED_FILES[] = {"pngsuite/basn6a08.png", "pngsuite/basn3p04.png", "pngsuite/oi9n2c16.png"};

struct Decoded {
  PngDecodeResult result;
  std::vector<uint32_t> pixels;
};

Decoded decode(const oracle::Bytes& file) {
  DecodedPng png{};
  Decoded decoded{png_decode(file.data(), file.size(), &png), {}};
  if (decoded.result == PNG_DECODED) {
    decoded.pixels.assign(png.pixels, png.pixels + size_t(png.width) * size_t(png.height));
    free(png.pixels);
  }
  return decoded;
}

TEST(CodecOutOfMemory, DecodingFailsCleanlyAtEveryAllocation) {
  for (const char* name : DECODED_FILES) {
    oracle::Bytes file = oracle::read_file(std::string(ZEL_PNG_TESTDATA) + "/" + name);
    ASSERT_FALSE(file.empty()) << name;
    Decoded whole = decode(file);
    ASSERT_EQ(whole.result, PNG_DECODED) << name;
    int64_t failures = 0;
    for (int64_t n = 0;; n++) {
      ASSERT_LT(n, MOST_ALLOCATIONS) << name << " never decodes";
      fail_codec_allocation_after(n);
      Decoded decoded = decode(file);
      bool failed_on_the_way = codec_allocations_until_failure < 0;
      fail_codec_allocation_after(-1);
      if (!failed_on_the_way) {
        // No allocation failed: the run is the ordinary one.
        EXPECT_EQ(decoded.result, PNG_DECODED) << name;
        EXPECT_EQ(decoded.pixels, whole.pixels) << name;
        break;
      }
      failures++;
      // A failure may be absorbed (a buffer that could not shrink) but is never reported as success
      // with other pixels.
      if (decoded.result == PNG_DECODED) {
        EXPECT_EQ(decoded.pixels, whole.pixels) << name << " allocation " << n;
      } else {
        EXPECT_EQ(decoded.result, PNG_UNREADABLE) << name << " allocation " << n;
      }
    }
    EXPECT_GE(failures, 3) << name;
  }
}

// Images that take each of the encoder's color types, one big enough for the match table to matter.
std::vector<uint32_t> test_image(int32_t width, int32_t height, uint32_t alpha_mask, bool gray) {
  std::vector<uint32_t> pixels(size_t(width) * size_t(height));
  for (int32_t y = 0; y < height; y++) {
    for (int32_t x = 0; x < width; x++) {
      uint32_t v = uint32_t(x * 7 + y * 13) & 0xFF;
      uint32_t a = 0xFF & (alpha_mask | uint32_t(x + y));
      uint32_t rgb = gray ? (v << 16 | v << 8 | v) : (v << 16 | uint32_t(y & 0xFF) << 8 | uint32_t(x & 0xFF));
      // Premultiplied: no channel above alpha.
      uint32_t r = std::min((rgb >> 16) & 0xFF, a), g = std::min((rgb >> 8) & 0xFF, a), b = std::min(rgb & 0xFF, a);
      pixels[size_t(y) * size_t(width) + size_t(x)] = a << 24 | r << 16 | g << 8 | b;
    }
  }
  return pixels;
}

struct EncodeCase {
  int32_t width, height;
  uint32_t alpha_mask;
  bool gray;
};

TEST(CodecOutOfMemory, EncodingFailsCleanlyAtEveryAllocation) {
  const EncodeCase cases[] = {
      {16, 9, 0xFF, true}, {40, 30, 0x00, true}, {300, 200, 0xFF, false}, {64, 64, 0x80, false}};
  for (const EncodeCase& c : cases) {
    std::vector<uint32_t> pixels = test_image(c.width, c.height, c.alpha_mask, c.gray);
    size_t whole_size = 0;
    uint8_t* whole = png_encode(pixels.data(), c.width, c.height, c.width, &whole_size);
    ASSERT_NE(whole, nullptr);
    std::vector<uint8_t> expected(whole, whole + whole_size);
    free(whole);
    int64_t failures = 0;
    for (int64_t n = 0;; n++) {
      ASSERT_LT(n, MOST_ALLOCATIONS) << c.width << "x" << c.height << " never encodes";
      fail_codec_allocation_after(n);
      size_t size = 0;
      uint8_t* file = png_encode(pixels.data(), c.width, c.height, c.width, &size);
      bool failed_on_the_way = codec_allocations_until_failure < 0;
      fail_codec_allocation_after(-1);
      if (!failed_on_the_way) {
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(file, file + size), expected);
        free(file);
        break;
      }
      failures++;
      EXPECT_EQ(file, nullptr) << c.width << "x" << c.height << " allocation " << n;
      free(file);
    }
    EXPECT_GE(failures, 3) << c.width << "x" << c.height;
  }
}

}  // namespace
}  // namespace zel

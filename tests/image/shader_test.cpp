// The shader machine on plain memory: every invalid-program case, the worked examples (a constant
// blended like a solid fill, mix at 0.25, tiling a 2 x 2 image with repeat and clamp), nearest,
// bilinear and bicubic against a reference sampler written from the formulas (also in the far cases:
// huge textures, steps beyond a period, singular transforms), the outputs with coverage, gamma and
// subpixel triples, and the vector kernels against their scalar twins bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "image/shader.h"

namespace zel {
namespace {

// ---- Data values for the compiler ---------------------------------------------------------------
struct Datum {
  // The raw 32 bits of a constant: a color word, or the bit pattern of a float when added through
  // number(). It stays 0 for images and transforms.
  uint32_t payload = 0;
  bool is_image = false;
  ShaderTexture texture = {};
  bool is_transform = false;
  float transform[6] = {};
};

// The data array of a shader under test. The adding methods return the index of the new value,
// which is the number a program's bytes use to refer to it, so the order of the calls decides what
// a program means.
struct TestData {
  std::vector<Datum> values;

  int32_t constant(uint32_t payload) {
    Datum d;
    d.payload = payload;
    values.push_back(d);
    return static_cast<int32_t>(values.size() - 1);
  }
  int32_t number(float f) {
    uint32_t bits;
    // Copies the bits of the float instead of converting its value: 0.5f has to arrive as
    // 0x3F000000, not as 0.
    memcpy(&bits, &f, 4);
    return constant(bits);
  }
  int32_t image(const std::vector<uint32_t>& pixels, int32_t width, int32_t height) {
    Datum d;
    d.is_image = true;
    // Keeps a pointer into the caller's vector, with the width as stride. That vector has to
    // outlive the runs of the shader and must not reallocate in between.
    d.texture = {pixels.data(), width, height, width};
    values.push_back(d);
    return static_cast<int32_t>(values.size() - 1);
  }
  int32_t transform(float t0, float t1, float t2, float t3, float t4, float t5) {
    Datum d;
    d.is_transform = true;
    const float t[6] = {t0, t1, t2, t3, t4, t5};
    memcpy(d.transform, t, sizeof t);
    values.push_back(d);
    return static_cast<int32_t>(values.size() - 1);
  }

  // The callbacks capture nothing and reach the values through the context pointer, so this object
  // has to stay in place while the source is used. The image and transform callbacks report by
  // their result whether the value is of that kind and leave the output alone if not, which is how
  // the compiler learns of a wrong operand.
  ShaderDataSource source() {
    return {static_cast<int32_t>(values.size()), this,
            [](void* c, int32_t i) { return static_cast<TestData*>(c)->values[i].payload; },
            [](void* c, int32_t i, ShaderTexture* t) {
              const Datum& d = static_cast<TestData*>(c)->values[i];
              if (d.is_image) *t = d.texture;
              return d.is_image;
            },
            [](void* c, int32_t i, float* t) {
              const Datum& d = static_cast<TestData*>(c)->values[i];
              if (d.is_transform) memcpy(t, d.transform, sizeof d.transform);
              return d.is_transform;
            }};
  }
};

const float IDENTITY[6] = {1, 0, 0, 0, 1, 0};

ShaderStatus compile(const std::vector<uint8_t>& program, TestData& data, CompiledShader* shader,
                     const float* painter = IDENTITY, bool subpixel = false) {
  ShaderDataSource source = data.source();
  return compile_shader(program.data(), static_cast<int32_t>(program.size()), source, painter, subpixel, shader);
}

// Runs a compiled shader over a width x height destination filled with `background`, every row one
// span from x = 0 (with per-row coverage when given: `channels` bytes a pixel).
std::vector<uint32_t> shade(const CompiledShader& shader, int32_t width, int32_t height, uint32_t background,
                            const std::vector<uint8_t>* coverage = nullptr, int32_t channels = 1,
                            const uint8_t* gamma = nullptr, const ShaderKernels& kernels = best_shader_kernels()) {
  // The size is widened before the multiplication, so that large destinations do not overflow 32
  // bits.
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * height, background);
  // One set of registers serves all the rows in turn, so a row starts with whatever the row before
  // left in them.
  ShaderRegisters* registers = new ShaderRegisters;
  for (int32_t y = 0; y < height; y++) {
    const uint8_t* row = coverage ? coverage->data() + static_cast<size_t>(y) * width * channels : nullptr;
    run_shader(shader, kernels, registers, {0, y, width, row, gamma, pixels.data() + static_cast<size_t>(y) * width});
  }
  delete registers;
  return pixels;
}

// Byte 0 is blue, 1 green, 2 red and 3 alpha, counted from the low end of the word.
uint32_t byte_of(uint32_t w, int c) { return (w >> (8 * c)) & 255; }
// The product of two bytes divided by 255, without a division. 255 is neutral: p * 65535 + 255
// shifted by 16 gives p again, and 0 gives 0. In between the result is cut: 128 * 128 gives 64,
// where the quotient is 64.25. For bytes the largest sum is 16711680, well inside 32 bits.
uint32_t mul(uint32_t p, uint32_t q) { return (p * q * 257 + 255) >> 16; }

// ---- Invalid programs ---------------------------------------------------------------------------
TEST(ShaderCompile, EveryInvalidProgramIsRefused) {
  std::vector<uint32_t> texels(4, 0xFF000000u);
  TestData data;
  const int32_t color = data.constant(0xFF102030u);            // 0
  const int32_t image = data.image(texels, 2, 2);              // 1
  const int32_t transform = data.transform(1, 0, 0, 0, 1, 0);  // 2
  const int32_t weight = data.number(0.5f);                    // 3
  // The programs below name these values by literal bytes, so an inserted or reordered value would
  // change the fault that each case shows. The checks pin the indices.
  ASSERT_EQ(color, 0);
  ASSERT_EQ(image, 1);
  ASSERT_EQ(transform, 2);
  ASSERT_EQ(weight, 3);
  // Four values exist, so data index 4 is the first one past the end, and register 7 is written by
  // none of these programs. The faults therefore come from the operands or the program's shape,
  // not from the data.
  const struct {
    const char* what;
    std::vector<uint8_t> program;
  } cases[] = {
      {"empty program", {}},
      {"output alone reading an undefined register", {9, 1}},
      {"unknown opcode", {0, 1, 0, 13, 1, 9, 1}},
      {"subpixel output given by the script", {0, 1, 0, 11, 1}},
      {"opcode 12 given by the script", {0, 1, 0, 12, 1}},
      {"no output at the end", {0, 1, 0}},
      {"ends with a computation", {0, 1, 0, 4, 2, 1}},
      {"extra byte after the output", {0, 1, 0, 9, 1, 0}},
      {"instruction after the output", {0, 1, 0, 9, 1, 4, 2, 1}},
      {"truncated constant", {0, 1}},
      {"truncated output", {0, 1, 0, 9}},
      {"truncated sample", {2, 1, 1, 2}},
      {"constant index past the data", {0, 1, 4, 9, 1}},
      {"copy of an undefined register", {0, 1, 0, 4, 2, 3, 9, 2}},
      {"add with an undefined first source", {0, 1, 0, 5, 2, 7, 1, 9, 2}},
      {"add with an undefined second source", {0, 1, 0, 5, 2, 1, 7, 9, 2}},
      {"subtract with an undefined source", {0, 1, 0, 6, 2, 1, 7, 9, 2}},
      {"multiply with an undefined source", {0, 1, 0, 7, 2, 7, 1, 9, 2}},
      {"mix with an undefined source", {0, 1, 0, 8, 2, 1, 7, 3, 9, 2}},
      {"mix weight index past the data", {0, 1, 0, 8, 2, 1, 1, 4, 9, 2}},
      {"replace of an undefined register", {0, 1, 0, 10, 2}},
      {"sample of a constant instead of an image", {1, 1, 0, 2, 0, 9, 1}},
      {"sample through an image instead of a transform", {2, 1, 1, 1, 0, 9, 1}},
      {"sample of an image index past the data", {3, 1, 4, 2, 0, 9, 1}},
      {"sample through a transform index past the data", {1, 1, 1, 4, 0, 9, 1}},
  };
  for (const auto& c : cases) {
    CompiledShader shader;
    EXPECT_EQ(compile(c.program, data, &shader), ShaderStatus::INVALID) << c.what;
  }
  // Each refused program differs from an accepted one in its fault only.
  const std::vector<uint8_t> accepted[] = {
      {0, 1, 0, 9, 1},
      {0, 1, 0, 4, 2, 1, 10, 2},
      {0, 1, 0, 8, 2, 1, 1, 3, 9, 2},
      {1, 1, 1, 2, 0, 2, 2, 1, 2, 3, 3, 3, 1, 2, 1, 5, 4, 1, 2, 6, 4, 4, 3, 7, 4, 4, 4, 9, 4},
  };
  // The last program chains the three samplers into registers 1, 2 and 3, adds the first two into
  // 4, subtracts 3 from it and squares it. Registers may thus be read and written by the same
  // instruction.
  for (const auto& program : accepted) {
    CompiledShader shader;
    EXPECT_EQ(compile(program, data, &shader), ShaderStatus::OK);
    free_shader(&shader);
  }
}

TEST(ShaderCompile, SubpixelModeTurnsTheOutputsIntoTheirSubpixelForms) {
  TestData data;
  data.constant(0x80402010u);
  for (uint8_t op : {OP_BLEND, OP_REPLACE}) {
    CompiledShader normal, subpixel;
    ASSERT_EQ(compile({0, 7, 0, op, 7}, data, &normal), ShaderStatus::OK);
    ASSERT_EQ(compile({0, 7, 0, op, 7}, data, &subpixel, IDENTITY, true), ShaderStatus::OK);
    // Instruction 0 loads the constant, so the output is instruction 1. The same bytes are
    // compiled twice and differ just in the subpixel flag, which shows that the choice is made
    // while compiling.
    EXPECT_EQ(normal.code[1].op, op);
    EXPECT_EQ(subpixel.code[1].op, op == OP_BLEND ? OP_BLEND_SUBPIXEL : OP_REPLACE_SUBPIXEL);
    free_shader(&normal);
    free_shader(&subpixel);
  }
}

// The weight is the number times 256, cut to an integer and held within 0 to 256: 0.999 gives
// 255.744 and so 255, 0.0039 gives 0.998 and so 0. NaN needs a defined answer as well, since
// converting it to an integer is undefined in C++.
TEST(ShaderCompile, MixWeightsAreTruncatedAndClamped) {
  const struct {
    float t;
    int32_t weight;
  } cases[] = {{0.25f, 64},
               {0.0f, 0},
               {1.0f, 256},
               {-0.5f, 0},
               {7.0f, 256},
               {0.999f, 255},
               {0.0039f, 0},
               {std::numeric_limits<float>::quiet_NaN(), 0},
               {std::numeric_limits<float>::infinity(), 256}};
  for (const auto& c : cases) EXPECT_EQ(mix_weight(c.t), c.weight) << c.t;
}

// The composed transform's inverse maps image pixels back to texture pixels.
TEST(ShaderCompile, SamplersInvertThePainterComposedWithTheTextureTransform) {
  const float painter[6] = {2, 0.5f, 10, -0.25f, 1.5f, -3};
  const float texture[6] = {0.75f, 0.1f, 4, 0.2f, 1.25f, 7};
  std::vector<uint32_t> texels(16, 0);
  ShaderSampler s = make_sampler(painter, texture, {texels.data(), 4, 4, 4}, WRAP_CLAMP_X | WRAP_CLAMP_Y);
  ASSERT_TRUE(s.finite);
  for (float tx : {0.0f, 3.0f, -5.5f})
    for (float ty : {0.0f, 2.0f, 9.25f}) {
      // Texture pixels go through the texture's own transform first and the painter's second. With
      // the two swapped, the test would describe another composition, as both have shear and
      // translation.
      float ux = texture[0] * tx + texture[1] * ty + texture[2], uy = texture[3] * tx + texture[4] * ty + texture[5];
      float ix = painter[0] * ux + painter[1] * uy + painter[2], iy = painter[3] * ux + painter[4] * uy + painter[5];
      EXPECT_NEAR(s.inverse[0] * ix + s.inverse[1] * iy + s.inverse[2], tx, 1e-3);
      EXPECT_NEAR(s.inverse[3] * ix + s.inverse[4] * iy + s.inverse[5], ty, 1e-3);
    }
  // One pixel to the right moves u by inverse[0] and v by inverse[3], so these two become the
  // steps. The 16.16 form is cut toward zero, which matters for negative steps: -0.6 units becomes
  // 0, where flooring would give -1.
  EXPECT_EQ(s.du, static_cast<int64_t>(std::trunc(static_cast<double>(s.inverse[0]) * 65536)));
  EXPECT_EQ(s.dv, static_cast<int64_t>(std::trunc(static_cast<double>(s.inverse[3]) * 65536)));
}

// ---- The worked examples ------------------------------------------------------------------------
TEST(ShaderRun, AConstantBlendedDrawsWhatASolidFillDraws) {
  TestData data;
  const uint32_t color = 0x80402010u;
  data.constant(color);
  CompiledShader shader;
  ASSERT_EQ(compile({0, 1, 0, 9, 1}, data, &shader), ShaderStatus::OK);
  // Rows of 45 pixels need a full chunk of 32 and a rest of 13.
  const int32_t width = 45, height = 3;
  std::vector<uint8_t> coverage(width * height);
  std::mt19937 random(3);
  // About a third of the pixels are forced to full coverage, a value that plain random bytes would
  // hit once in 256 times.
  for (uint8_t& v : coverage) v = static_cast<uint8_t>(random() % 3 == 0 ? 255 : random());
  const uint32_t background = 0xFF7799BBu;
  std::vector<uint32_t> rect = shade(shader, width, height, background);
  std::vector<uint32_t> shape = shade(shader, width, height, background, &coverage);
  const uint32_t a = color >> 24;
  for (int32_t i = 0; i < width * height; i++) {
    uint32_t fill = 0, blended = 0, v = coverage[i], av = mul(a, v);
    for (int c = 0; c < 4; c++) {
      uint32_t s = byte_of(color, c), d = byte_of(background, c);
      // Without coverage, blue is 16 + mul(187, 255 - 128) = 16 + 93 = 109. The limit of 255 is
      // for sums that go over a byte.
      fill |= std::min(255u, s + mul(d, 255 - a)) << (8 * c);
      // Alpha needs no limit: mul(d, 255 - av) is at most 255 - av, so adding av stays within 255.
      // The color channels scale source and destination separately and are limited.
      uint32_t b = c == 3 ? mul(d, 255 - av) + av : std::min(255u, mul(d, 255 - av) + mul(s, v));
      blended |= b << (8 * c);
    }
    EXPECT_EQ(rect[i], fill);
    EXPECT_EQ(shape[i], v == 0 ? background : blended) << i;
  }
  free_shader(&shader);
}

TEST(ShaderRun, MixAtAQuarterGivesThreeQuartersOfTheFirst) {
  TestData data;
  data.constant(0xFF804020u);
  data.constant(0x10FF0008u);
  data.number(0.25f);
  CompiledShader shader;
  ASSERT_EQ(compile({0, 1, 0, 0, 2, 1, 8, 3, 1, 2, 2, 10, 3}, data, &shader), ShaderStatus::OK);
  std::vector<uint32_t> out = shade(shader, 40, 1, 0);
  uint32_t expected = 0;
  // Weight 64 of 256 is exactly a quarter, so the expected value can be written in quarters. Red:
  // (3 * 128 + 255) / 4 = 159.75, cut to 159.
  for (int c = 0; c < 4; c++) expected |= ((3 * byte_of(0xFF804020u, c) + byte_of(0x10FF0008u, c)) / 4) << (8 * c);
  for (uint32_t p : out) EXPECT_EQ(p, expected);
  free_shader(&shader);
}

TEST(ShaderRun, ByteWiseArithmeticSaturatesAndRounds) {
  TestData data;
  data.constant(0xF0801000u);
  data.constant(0x20907F01u);
  const struct {
    // The operands are picked so that the bytes behave differently within one word. In the sum,
    // 0xF0 + 0x20 and 0x80 + 0x90 stop at 0xFF while 0x10 + 0x7F gives 0x8F with no carry into its
    // neighbor; in the difference, 0x80 - 0x90 stops at 0.
    uint8_t op;
    uint32_t expected;
  } cases[] = {
      {OP_ADD, 0xFFFF8F01u},
      {OP_SUBTRACT, 0xD0000000u},
      {OP_MULTIPLY, (mul(0xF0, 0x20) << 24) | (mul(0x80, 0x90) << 16) | (mul(0x10, 0x7F) << 8) | mul(0, 1)},
  };
  for (const auto& c : cases) {
    CompiledShader shader;
    // Register 1 is both the first source and the target, so the operation has to work in place.
    // The width of 33 below leaves a single pixel after a full chunk.
    ASSERT_EQ(compile({0, 1, 0, 0, 2, 1, c.op, 1, 1, 2, 10, 1}, data, &shader), ShaderStatus::OK);
    for (uint32_t p : shade(shader, 33, 1, 0)) EXPECT_EQ(p, c.expected) << int(c.op);
    free_shader(&shader);
  }
}

TEST(ShaderRun, NearestTilesATwoByTwoImageWithRepeatAndTakesItsBordersWithClamp) {
  const std::vector<uint32_t> texels = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0x80808080u};
  const float painter[6] = {1, 0, -3, 0, 1, -2};  // the texture's origin lands 3 left, 2 up of the image's
  for (uint8_t wrap : {0, WRAP_CLAMP_X | WRAP_CLAMP_Y}) {
    TestData data;
    data.image(texels, 2, 2);
    data.transform(1, 0, 0, 0, 1, 0);
    CompiledShader shader;
    ASSERT_EQ(compile({1, 1, 0, 1, wrap, 10, 1}, data, &shader, painter), ShaderStatus::OK);
    std::vector<uint32_t> out = shade(shader, 70, 9, 0x12345678u);
    for (int32_t y = 0; y < 9; y++)
      for (int32_t x = 0; x < 70; x++) {
        // The painter moves the texture by -3 and -2, so pixel (0, 0) shows texel (3, 2).
        // Repeating turns that into (1, 0) and clamping into (1, 1). The coordinates are not
        // negative here, so a minimum is enough for the clamp and a plain remainder for the
        // repeat.
        int32_t tx = x + 3, ty = y + 2;
        if (wrap) tx = std::min(tx, 1), ty = std::min(ty, 1);
        EXPECT_EQ(out[y * 70 + x], texels[(ty % 2) * 2 + tx % 2]) << x << "," << y << " wrap " << int(wrap);
      }
    free_shader(&shader);
  }
}

// ---- The reference sampler, from the formulas ---------------------------------------------------
int64_t modulo(int64_t a, int64_t m) { return ((a % m) + m) % m; }

// One coordinate of a sample in 16.16 fixed point, with the texture's size on that axis and how it
// wraps. The fixed value is 64 bits wide, so that clamped axes can hold positions far outside the
// texture.
struct Axis {
  int64_t fixed;
  int32_t size;
  bool repeat;
  // The shift rounds down for negative positions too: -0.5 is -32768, which gives texel -1, and
  // the fraction below gives 128 of 256, so the two still add up to -0.5.
  int64_t texel() const { return fixed >> 16; }
  int32_t fraction() const { return static_cast<int32_t>((fixed >> 8) & 255); }
  int32_t index(int64_t t) const {
    // On a repeating axis of size 3, texel -1 becomes ((-1 % 3) + 3) % 3 = 2. The added period is
    // needed because % keeps the sign of its left operand. On a clamped axis texel -1 becomes 0.
    return static_cast<int32_t>(repeat ? modulo(t, size) : std::clamp<int64_t>(t, 0, size - 1));
  }
};

// The 16.16 coordinate of pixel x in a span from `span_x`: the float value at its chunk's first pixel,
// reduced on a repeating axis, then k whole steps of the unreduced step, then a true modulo.
Axis reference_axis(const float i[3], float step_source, int32_t span_x, int32_t x, int32_t y, bool filtered,
                    int32_t size, bool repeat) {
  // Chunks are counted from the start of the span, not from the image's edge: in a span from 3,
  // pixel 40 belongs to the chunk that begins at 35.
  const int32_t chunk_x = span_x + (x - span_x) / 32 * 32;
  // Stays in float and in this order of operations. The results are compared bit for bit, so a
  // double or a regrouped sum could round to another texel or fraction.
  float c = i[0] * (chunk_x + 0.5f) + i[1] * (y + 0.5f) + i[2];
  // Filters weigh texel centers, which lie at half positions. Moving by half a texel makes the
  // center of texel 0 the coordinate 0 with fraction 0.
  if (filtered) c -= 0.5f;
  if (repeat) c = c - std::floor(c / size) * size;
  int64_t fixed = static_cast<int64_t>(std::trunc(static_cast<double>(c) * 65536));
  int64_t du = static_cast<int64_t>(std::trunc(static_cast<double>(step_source) * 65536));
  // Inside a chunk the position advances in fixed point from the chunk's first pixel, so up to 31
  // steps carry the error of the cut step. Computing each pixel from the float formula would give
  // slightly different fractions.
  fixed += (x - chunk_x) * du;
  // Brings the stepped position back into the period: at size 3, 2.5 plus a step of 1 is 3.5 and
  // wraps to 0.5. Clamped axes keep the raw value and are limited when a texel index is taken.
  if (repeat) fixed = modulo(fixed, static_cast<int64_t>(size) << 16);
  return {fixed, size, repeat};
}

uint32_t tex(const ShaderTexture& t, int32_t x, int32_t y) { return t.pixels[y * t.stride + x]; }

// Two formulas, chosen by where the four taps lie, and they do not round alike. Between 0 and 255
// at fraction 255, the interior form gives 255 * 127 >> 7 = 253 and the border form 255 * 255 >> 8
// = 254, so merging them would break the exact comparison.
uint32_t reference_bilinear(const ShaderTexture& t, Axis u, Axis v) {
  const int64_t x0 = u.texel(), y0 = v.texel();
  const int32_t fx = u.fraction(), fy = v.fraction();
  uint32_t out = 0;
  if (x0 >= 0 && y0 >= 0 && x0 + 1 < t.width && y0 + 1 < t.height) {
    const int32_t x = static_cast<int32_t>(x0), y = static_cast<int32_t>(y0);
    for (int c = 0; c < 4; c++) {
      auto col = [&](int32_t cx) {
        int32_t a = byte_of(tex(t, cx, y), c), b = byte_of(tex(t, cx, y + 1), c);
        // The interior form blends down the columns first and then across, with fractions cut to 7
        // bits. Its shift rounds a negative difference down: from 10 to 5 at fraction 128 it is
        // -320 >> 7 = -3, which gives 7.
        return a + (((b - a) * (fy >> 1)) >> 7);
      };
      int32_t l = col(x), r = col(x + 1);
      out |= static_cast<uint32_t>(std::clamp(l + (((r - l) * (fx >> 1)) >> 7), 0, 255)) << (8 * c);
    }
    return out;
  }
  // The two taps of an axis may fall on the same texel: at clamped position -1 both become 0, as
  // they do on a texture one pixel wide. Repeating at size 3, position 2 pairs texel 2 with texel
  // 0.
  const int32_t xa = u.index(x0), xb = u.index(x0 + 1), ya = v.index(y0), yb = v.index(y0 + 1);
  for (int c = 0; c < 4; c++) {
    auto row = [&](int32_t y) {
      return (byte_of(tex(t, xa, y), c) * (256 - fx) + byte_of(tex(t, xb, y), c) * fx) >> 8;
    };
    out |= ((row(ya) * (256 - fy) + row(yb) * fy) >> 8) << (8 * c);
  }
  return out;
}

// The kernel is 1 at distance 0 and 0 at distances 1 and 2, so a sample on a texel's center takes
// that texel alone. Between 1 and 2 it is negative, -0.0625 at 1.5, which is why the sums need
// limits.
double catmull_rom(double x) {
  x = std::fabs(x);
  if (x <= 1) return 1.5 * x * x * x - 2.5 * x * x + 1;
  if (x < 2) return -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2;
  return 0;
}

int32_t cubic_weight(int32_t f, int32_t k) {
  // Distances from the sample to its four taps, from one texel before to two after. At fraction
  // 128 they are 1.5, 0.5, 0.5 and 1.5.
  const double t = f / 256.0, d[4] = {1 + t, t, 1 - t, 2 - t};
  return static_cast<int32_t>(std::trunc(catmull_rom(d[k]) * 16448));
}

uint32_t reference_bicubic(const ShaderTexture& t, Axis u, Axis v) {
  const int64_t x0 = u.texel(), y0 = v.texel();
  const int32_t fx = u.fraction(), fy = v.fraction();
  // The taps run from x0 - 1 to x0 + 2, so an interior sample needs a texture of at least 4 texels
  // on both axes. Smaller ones go entirely through the border formula.
  const bool interior = x0 >= 1 && y0 >= 1 && x0 + 2 < t.width && y0 + 2 < t.height;
  uint32_t out = 0;
  for (int c = 0; c < 4; c++) {
    int32_t total = 0;
    for (int j = 0; j < 4; j++) {
      int32_t sum = 0;
      for (int k = 0; k < 4; k++) {
        int32_t p = byte_of(tex(t, u.index(x0 - 1 + k), v.index(y0 - 1 + j)), c);
        // The interior form cuts the product of each tap by itself, while the border form adds the
        // full products and shifts once by 14 afterwards. The sums may differ in the last bits, so
        // the two have to stay apart.
        sum += interior ? ((4 * p + 5) * cubic_weight(fx, k)) >> 16 : p * cubic_weight(fx, k);
      }
      // Rows are limited to a byte before the vertical pass, because the negative weights can push
      // a row below 0 or above 255. Limiting the final total alone would let such an excess leak
      // into the result.
      const int32_t row = std::clamp(interior ? sum : sum >> 14, 0, 255);
      total += interior ? ((4 * row + 5) * cubic_weight(fy, j)) >> 16 : row * cubic_weight(fy, j);
    }
    out |= static_cast<uint32_t>(std::clamp(interior ? total : total >> 14, 0, 255)) << (8 * c);
  }
  return out;
}

uint32_t reference_nearest(const ShaderTexture& t, Axis u, Axis v) {
  return tex(t, u.index(u.texel()), v.index(v.texel()));
}

struct SampleCase {
  const char* what;
  int32_t width, height;
  float painter[6];
  float texture[6];
};

// Samples through every opcode and wrap mode with the given kernels and compares each pixel with the
// reference; spans start at `span_x` so that chunks begin off the image's left edge too.
void expect_reference_samples(const SampleCase& c, const ShaderKernels& kernels, int32_t fill_width,
                              int32_t fill_height, int32_t span_x = 3) {
  std::vector<uint32_t> texels(static_cast<size_t>(c.width) * c.height);
  // The seed comes from the texture's size, so the runs of one case with different kernels see the
  // same texels and their failures can be compared.
  std::mt19937 random(static_cast<uint32_t>(c.width * 31 + c.height));
  for (uint32_t& p : texels) p = random();
  for (uint8_t op : {OP_NEAREST, OP_BILINEAR, OP_BICUBIC})
    for (uint8_t wrap = 0; wrap < 4; wrap++) {
      TestData data;
      data.image(texels, c.width, c.height);
      data.transform(c.texture[0], c.texture[1], c.texture[2], c.texture[3], c.texture[4], c.texture[5]);
      CompiledShader shader;
      ASSERT_EQ(compile({op, 1, 0, 1, wrap, 10, 1}, data, &shader, c.painter), ShaderStatus::OK);
      // A reference into the compiled shader, so it must not be used after free_shader below. The
      // expected values use the compiler's own inverse: what is checked here is the sampling,
      // while the inverse has its own test.
      const ShaderSampler& s = shader.samplers[0];
      ShaderRegisters* registers = new ShaderRegisters;
      std::vector<uint32_t> row(fill_width);
      int32_t mismatches = 0;
      // Stops after five mismatches for a given opcode and wrap mode, so a broken kernel does not
      // bury the log under thousands of lines.
      for (int32_t y = 0; y < fill_height && mismatches < 5; y++) {
        run_shader(shader, kernels, registers, {span_x, y, fill_width, nullptr, nullptr, row.data()});
        for (int32_t i = 0; i < fill_width && mismatches < 5; i++) {
          const int32_t x = span_x + i;
          const bool filtered = op != OP_NEAREST;
          // A sampler whose transform has no usable inverse is expected to give transparent
          // pixels.
          uint32_t expected = 0;
          if (s.finite) {
            // Bit 0 of the wrap byte clamps x and bit 1 clamps y; a clear bit repeats. Both axes
            // step along x, so the v axis takes its step from inverse[3], not from inverse[4].
            Axis u = reference_axis(&s.inverse[0], s.inverse[0], span_x, x, y, filtered, c.width, !(wrap & 1));
            Axis v = reference_axis(&s.inverse[3], s.inverse[3], span_x, x, y, filtered, c.height, !(wrap & 2));
            expected = op == OP_NEAREST    ? reference_nearest(s.texture, u, v)
                       : op == OP_BILINEAR ? reference_bilinear(s.texture, u, v)
                                           : reference_bicubic(s.texture, u, v);
          }
          if (row[i] != expected) {
            ADD_FAILURE() << c.what << " with " << kernels.name << ": opcode " << int(op) << " wrap " << int(wrap)
                          << " at " << x << "," << y << ": " << std::hex << row[i] << " != " << expected;
            mismatches++;
          }
        }
      }
      delete registers;
      free_shader(&shader);
    }
}

// Small textures make borders and wraps frequent. The case far from the texture starts near u =
// 9000 / 1.1 = 8182 and v = -12000 / 0.9 = -13333, so repeating has to reduce a large positive and
// a large negative position, and clamping ends on opposite borders.
const SampleCase SAMPLE_CASES[] = {
    {"identity", 9, 7, {1, 0, 0, 0, 1, 0}, {1, 0, 0, 0, 1, 0}},
    {"scaled up and shifted", 13, 11, {1, 0, 0, 0, 1, 0}, {3.3f, 0, -4.5f, 0, 2.7f, -3.25f}},
    {"scaled down", 40, 33, {0.5f, 0, 2, 0, 0.5f, 1}, {0.37f, 0, 0, 0, 0.41f, 0}},
    {"rotated", 17, 12, {0.8f, -0.6f, 20, 0.6f, 0.8f, -5}, {1.5f, 0.2f, 3, -0.3f, 1.9f, 4}},
    {"mirrored", 8, 8, {-1, 0, 50, 0, -1.5f, 30}, {1.2f, 0, 0, 0, 1, 0}},
    {"one pixel wide", 1, 6, {1, 0, 0, 0, 1, 0}, {0.7f, 0, 0.3f, 0, 1.3f, 0}},
    {"one pixel tall", 5, 1, {1, 0, 0, 0, 1, 0}, {1.7f, 0, 0, 0, 0.6f, 0}},
    {"two by two", 2, 2, {1, 0, 0, 0, 1, 0}, {1.6f, 0.2f, 0, 0.1f, 1.4f, 0}},
    {"far from the texture", 6, 5, {1, 0, 0, 0, 1, 0}, {1.1f, 0, -9000, 0, 0.9f, 12000}},
    // Steps of several periods per pixel: one conditional wrap would leave them outside.
    {"steps beyond a period", 3, 4, {1, 0, 0, 0, 1, 0}, {0.13f, 0, 0, 0, 0.21f, 0}},
    {"negative steps beyond a period", 3, 2, {1, 0, 0, 0, 1, 0}, {-0.07f, 0.01f, 0, 0.02f, -0.3f, 0}},
};

TEST(ShaderSampling, MatchesTheReferenceSamplerWithEveryKernelTable) {
  const ShaderKernels* vectors;
  const int32_t count = get_vector_shader_kernels(&vectors);
  for (const SampleCase& c : SAMPLE_CASES) {
    // The scalar kernels are held to the reference as well, so a mistake shared by the scalar and
    // vector versions still shows. 75 pixels are two full chunks and a rest of 11.
    expect_reference_samples(c, scalar_shader_kernels(), 75, 20);
    for (int32_t k = 0; k < count; k++) expect_reference_samples(c, vectors[k], 75, 20);
  }
}

// The float reduction u - floor(u / w) w of a coordinate a hair below 0 gives w itself, one past the
// last texel; the coordinate must still wrap to the texture's start.
TEST(ShaderSampling, AReductionThatLandsOnTheWidthWrapsToTheStart) {
  const float offset = std::nextafter(0.5f, 1.0f);  // the inverse's translation is its negation
  // Spells out the coordinate formula for pixel (0, 0), whose center is (0.5, 0.5), in the same
  // float steps as the sampler's.
  const float u = 1.0f * 0.5f + 0.0f * 0.5f + -offset;
  ASSERT_LT(u, 0.0f);
  // u is about -6e-8, so the floor is -1 and 3 is added. Floats just below 3 are about 2.4e-7
  // apart, so the sum rounds to 3 itself.
  ASSERT_EQ(u - std::floor(u / 3.0f) * 3.0f, 3.0f);  // the case is real in float arithmetic
  const std::vector<uint32_t> texels = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u};
  TestData data;
  data.image(texels, 3, 1);
  data.transform(1, 0, offset, 0, 1, 0);
  CompiledShader shader;
  ASSERT_EQ(compile({1, 1, 0, 1, 0, 10, 1}, data, &shader), ShaderStatus::OK);
  std::vector<uint32_t> out = shade(shader, 4, 1, 0);
  EXPECT_EQ(out, (std::vector<uint32_t>{texels[0], texels[1], texels[2], texels[0]}));
  free_shader(&shader);
  // The span starts at 0 because the case arises at pixel 0; from the default start of 3 the
  // coordinate would not be below 0.
  expect_reference_samples({"a hair left of the origin", 3, 1, {1, 0, 0, 0, 1, 0}, {1, 0, offset, 0, 1, 0}},
                           best_shader_kernels(), 40, 2, 0);
}

// 32768 << 16 is 2^31: the 16.16 period of the widest texture overflows 32 bits.
TEST(ShaderSampling, TheWidestTextureRepeatsWithoutOverflow) {
  const SampleCase c = {"32768 wide", 32768, 1, {1, 0, 0, 0, 1, 0}, {1.25f, 0, -32700, 0, 1, 0}};
  expect_reference_samples(c, best_shader_kernels(), 200, 1);
  // About 1408 texels a pixel: the 31 steps within a chunk cover some 43,660 texels, more than the
  // period of 32768, so positions have to wrap in the middle of a chunk.
  const SampleCase step = {"32768 wide, big steps", 32768, 2, {1, 0, 0, 0, 1, 0}, {0.00071f, 0, 0, 0, 1, 0}};
  expect_reference_samples(step, best_shader_kernels(), 100, 2);
}

TEST(ShaderSampling, SingularTransformsSampleAsTransparent) {
  const std::vector<uint32_t> texels(16, 0xFFFFFFFFu);
  // The second matrix has determinant 1 * 4 - 2 * 2 = 0 with no zero in its linear part. The third
  // and fourth cannot be inverted to finite numbers, though their remaining entries are ordinary.
  const float singular[][6] = {
      {0, 0, 0, 0, 0, 0},
      {1, 2, 0, 2, 4, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0, 0, 0, 1, 0},
      {1, 0, std::numeric_limits<float>::infinity(), 0, 1, 0},
      {1e-30f, 0, 0, 0, 1e-30f, 0},  // the determinant underflows to 0
  };
  for (const auto& t : singular)
    for (uint8_t op : {OP_NEAREST, OP_BILINEAR, OP_BICUBIC})
      for (uint8_t wrap = 0; wrap < 4; wrap++) {
        TestData data;
        data.image(texels, 4, 4);
        data.transform(t[0], t[1], t[2], t[3], t[4], t[5]);
        CompiledShader shader;
        // A singular transform is not an invalid program: it compiles, and the sampler yields 0.
        // The nonzero background below tells pixels replaced by 0 from pixels that were not drawn.
        ASSERT_EQ(compile({op, 1, 0, 1, wrap, 10, 1}, data, &shader), ShaderStatus::OK);
        for (uint32_t p : shade(shader, 40, 2, 0x11223344u)) ASSERT_EQ(p, 0u) << int(op) << " " << t[0];
        free_shader(&shader);
      }
}

// Finite coordinates that a huge scale makes astronomically large still sample a border texel.
TEST(ShaderSampling, HugeCoordinatesClampToTheBorders) {
  const std::vector<uint32_t> texels = {1, 2, 3, 4};
  TestData data;
  data.image(texels, 2, 2);
  data.transform(1e-15f, 0, 0, 0, 1e-15f, 0);  // 1e15 texels a pixel: beyond any 64-bit 16.16 value
  CompiledShader shader;
  ASSERT_EQ(compile({1, 1, 0, 1, 3, 10, 1}, data, &shader), ShaderStatus::OK);
  // The determinant, 1e-30, is tiny but still a float, unlike the 1e-60 of the singular case, so
  // this sampler counts as finite and has to give a texel. The reference sampler is not used here,
  // as its conversion to 64 bits is undefined for values this large.
  ASSERT_TRUE(shader.samplers[0].finite);
  for (uint32_t p : shade(shader, 40, 2, 0)) EXPECT_EQ(p, 4u);  // far right and far down of the texture
  free_shader(&shader);
}

// ---- Outputs --------------------------------------------------------------------------------------
std::vector<uint32_t> random_words(size_t n, uint32_t seed, bool premultiplied) {
  std::mt19937 random(seed);
  std::vector<uint32_t> words(n);
  for (uint32_t& w : words) {
    w = random();
    if (premultiplied) {
      uint32_t a = w >> 24, out = a << 24;
      // The division cuts, so a color never exceeds its alpha: 200 at alpha 128 becomes 100.
      for (int c = 0; c < 3; c++) out |= (byte_of(w, c) * a / 255) << (8 * c);
      w = out;
    }
  }
  return words;
}

// Registers filled from a texture through nearest sampling at scale 1, so that every pixel of the
// source register differs.
struct SourceFixture {
  // The compiled shader's texture points into this vector. Tests may overwrite words in place
  // after compiling, but must not resize it.
  std::vector<uint32_t> source;
  TestData data;
  CompiledShader shader;
  SourceFixture(int32_t width, int32_t height, uint8_t output, bool subpixel, uint32_t seed) {
    source = random_words(static_cast<size_t>(width) * height, seed, true);
    data.image(source, width, height);
    data.transform(1, 0, 0, 0, 1, 0);
    // With the identity transform and both axes clamped, register 4 holds the source row
    // unchanged. EXPECT is used because a constructor cannot take an ASSERT.
    EXPECT_EQ(compile({1, 4, 0, 1, 3, output, 4}, data, &shader, IDENTITY, subpixel), ShaderStatus::OK);
  }
  // The shader is freed once, here, so a fixture must not be copied: the copy would free it again
  // and its texture would still point into the first one's pixels.
  ~SourceFixture() { free_shader(&shader); }
};

TEST(ShaderOutput, ReplaceCopiesWithoutCoverageAndMixesByCoverage) {
  const int32_t w = 37, h = 3;
  SourceFixture f(w, h, OP_REPLACE, false, 5);
  std::vector<uint8_t> coverage(w * h);
  std::mt19937 random(8);
  // About a quarter of the values are forced to 0 or 255, the two ends where the pixel is kept or
  // taken whole.
  for (uint8_t& v : coverage) v = static_cast<uint8_t>(random() % 4 == 0 ? (random() & 1) * 255 : random());
  std::vector<uint32_t> dst = random_words(w * h, 6, true);
  std::vector<uint32_t> copied = shade(f.shader, w, h, 0x01020304u);
  EXPECT_EQ(copied, f.source);
  std::vector<uint32_t> mixed(dst);
  ShaderRegisters* registers = new ShaderRegisters;
  for (int32_t y = 0; y < h; y++)
    run_shader(f.shader, registers, {0, y, w, coverage.data() + y * w, nullptr, mixed.data() + y * w});
  delete registers;
  for (int32_t i = 0; i < w * h; i++) {
    // Replace adds both weighted bytes before it rounds, so there is one rounding where blending
    // has two. Source 100 over 50 at coverage 128 is 12800 + 6350 = 19150, which gives 75.
    uint32_t v = coverage[i], expected = 0;
    for (int c = 0; c < 4; c++)
      expected |= (((byte_of(f.source[i], c) * v + byte_of(dst[i], c) * (255 - v)) * 257 + 255) >> 16) << (8 * c);
    EXPECT_EQ(mixed[i], v == 0 ? dst[i] : v == 255 ? f.source[i] : expected) << i;
  }
}

// The gamma rule for shader sources: each source pixel of alpha above 0 is unpremultiplied,
// decoded and premultiplied again; destination channels are decoded and the result encoded.
TEST(ShaderOutput, BlendWithGammaDecodesSourceAndDestination) {
  // Entries 0 to 255 decode and entries 256 to 511 encode, in one block, the layout in which the
  // table is passed to the shader.
  uint8_t gamma[512];
  for (int32_t i = 0; i < 256; i++) {
    gamma[i] = static_cast<uint8_t>(std::lround(std::pow(i / 255.0, 2.2) * 255));
    gamma[256 + i] = static_cast<uint8_t>(std::lround(std::pow(i / 255.0, 1 / 2.2) * 255));
  }
  const int32_t w = 40, h = 2;
  SourceFixture f(w, h, OP_BLEND, false, 9);
  f.source[3] = 0x00000000u;  // alpha 0 pixels are used as they are
  // Colors above an alpha of 0 are possible in a register. They cannot be unpremultiplied, as that
  // would divide by 0, so they are added undecoded.
  f.source[4] = 0x00202020u;
  std::vector<uint8_t> coverage(w * h);
  std::mt19937 random(10);
  for (uint8_t& v : coverage) v = static_cast<uint8_t>(random() % 5 == 0 ? 0 : random());
  std::vector<uint32_t> dst = random_words(w * h, 11, true);
  std::vector<uint32_t> out(dst);
  ShaderRegisters* registers = new ShaderRegisters;
  for (int32_t y = 0; y < h; y++)
    run_shader(f.shader, registers, {0, y, w, coverage.data() + y * w, gamma, out.data() + y * w});
  delete registers;
  for (int32_t i = 0; i < w * h; i++) {
    const uint32_t s = f.source[i], d = dst[i], v = coverage[i], a = s >> 24, av = mul(a, v);
    uint32_t expected = (mul(d >> 24, 255 - av) + av) << 24;
    for (int c = 0; c < 3; c++) {
      uint32_t sc = byte_of(s, c);
      // Color 64 at alpha 128: unpremultiplied 64 * 255 / 128 = 127, decoded 55, premultiplied
      // again 27. The limit to 255 keeps the index inside the decoding half when a color exceeds
      // its alpha.
      if (a > 0) sc = (gamma[std::min(255u, sc * 255 / a)] * a * 257 + 255) >> 16;
      uint32_t r = std::min(255u, mul(gamma[byte_of(d, c)], 255 - av) + mul(sc, v));
      expected |= static_cast<uint32_t>(gamma[256 + r]) << (8 * c);
    }
    // A pixel without coverage has to be left alone, not decoded and encoded: dark values do not
    // survive that trip, as 10 decodes to 0 and encodes to 0.
    EXPECT_EQ(out[i], v == 0 ? d : expected) << i;
  }
}

// Subpixel outputs: blend gives each color channel its own coverage (red, green, blue in the triple)
// and alpha the largest; replace uses the green coverage; all-zero triples leave the pixel.
TEST(ShaderOutput, SubpixelFormsUseTheCoverageTriples) {
  const int32_t w = 35, h = 2;
  std::vector<uint8_t> coverage(w * h * 3);
  std::mt19937 random(12);
  for (uint8_t& v : coverage) v = static_cast<uint8_t>(random() % 4 == 0 ? 0 : random());
  std::vector<uint32_t> dst = random_words(w * h, 13, true);
  for (uint8_t op : {OP_BLEND, OP_REPLACE}) {
    SourceFixture f(w, h, op, true, 14);
    std::vector<uint32_t> out(dst);
    ShaderRegisters* registers = new ShaderRegisters;
    for (int32_t y = 0; y < h; y++)
      run_shader(f.shader, registers, {0, y, w, coverage.data() + y * w * 3, nullptr, out.data() + y * w});
    delete registers;
    for (int32_t i = 0; i < w * h; i++) {
      const uint8_t* t = &coverage[3 * i];
      const uint32_t s = f.source[i], d = dst[i], a = s >> 24;
      uint32_t expected = 0;
      if (op == OP_BLEND) {
        const uint32_t vc[3] = {t[2], t[1], t[0]};  // blue, green, red: the word's byte order
        for (int c = 0; c < 3; c++)
          expected |= std::min(255u, mul(byte_of(d, c), 255 - mul(a, vc[c])) + mul(vc[c], byte_of(s, c))) << (8 * c);
        // Alpha has no coverage of its own, so it takes the largest of the three: the pixel
        // becomes as opaque as its most covered channel asks.
        const uint32_t m = mul(std::max({t[0], t[1], t[2]}), a);
        expected |= (mul(d >> 24, 255 - m) + m) << 24;
        if ((t[0] | t[1] | t[2]) == 0) expected = d;
      } else {
        // The red and blue coverage play no part in replacing: a triple of 200, 0, 50 leaves the
        // pixel as it was.
        const uint32_t v = t[1];
        for (int c = 0; c < 4; c++)
          expected |= (((byte_of(s, c) * v + byte_of(d, c) * (255 - v)) * 257 + 255) >> 16) << (8 * c);
      }
      EXPECT_EQ(out[i], expected) << "opcode " << int(op) << " pixel " << i;
    }
  }
}

// ---- Vector kernels against the scalar twins ----------------------------------------------------
TEST(ShaderKernels, VectorKernelsMatchTheScalarTwinsBitForBit) {
  const ShaderKernels* vectors;
  const int32_t count = get_vector_shader_kernels(&vectors);
  if (count == 0) GTEST_SKIP() << "no vector kernels in this build";
  const ShaderKernels& scalar = scalar_shader_kernels();
  std::mt19937 random(21);
  std::vector<uint32_t> texture = random_words(64 * 64, 22, false);
  for (int32_t k = 0; k < count; k++) {
    const ShaderKernels& v = vectors[k];
    // Bits 0 and 1 of the round choose premultiplied or arbitrary words for the two inputs
    // independently, so four rounds in a row go through all four combinations.
    for (int32_t round = 0; round < 400; round++) {
      // Lengths from 1 to 32 make the vector kernels handle partial vectors at the end as well as
      // full ones.
      const int32_t n = 1 + static_cast<int32_t>(random() % 32);
      // Premultiplied and arbitrary words both: the formulas hold for any bytes.
      std::vector<uint32_t> a = random_words(32, random(), round & 1), b = random_words(32, random(), round & 2);
      std::vector<uint8_t> coverage(32);
      for (uint8_t& c : coverage) c = static_cast<uint8_t>(random() % 3 == 0 ? (random() & 1) * 255 : random());
      // Up to 256 inclusive, as a mix weight of 256 takes the second source whole.
      const int32_t t = static_cast<int32_t>(random() % 257);
      using Binary = void (*)(uint32_t*, const uint32_t*, const uint32_t*, int32_t);
      const std::pair<Binary, Binary> binaries[] = {
          {scalar.add, v.add}, {scalar.subtract, v.subtract}, {scalar.multiply, v.multiply}};
      for (const auto& [s, x] : binaries) {
        // All 32 words are compared, not just the first n, so a vector kernel that writes past its
        // count changes one of the 7s and fails.
        std::vector<uint32_t> rs(32, 7), rx(32, 7);
        s(rs.data(), a.data(), b.data(), n);
        x(rx.data(), a.data(), b.data(), n);
        ASSERT_EQ(rs, rx) << v.name << " n " << n;
      }
      std::vector<uint32_t> ms(32, 7), mx(32, 7);
      scalar.mix(ms.data(), a.data(), b.data(), t, n);
      v.mix(mx.data(), a.data(), b.data(), t, n);
      ASSERT_EQ(ms, mx) << v.name << " mix " << t;
      // Both destinations start as copies of b, and have to be reset before each further kernel,
      // since these kernels change them in place.
      std::vector<uint32_t> ds(b), dx(b);
      scalar.blend(ds.data(), a.data(), n);
      v.blend(dx.data(), a.data(), n);
      ASSERT_EQ(ds, dx) << v.name << " blend";
      ds = b, dx = b;
      scalar.blend_coverage(ds.data(), a.data(), coverage.data(), n);
      v.blend_coverage(dx.data(), a.data(), coverage.data(), n);
      ASSERT_EQ(ds, dx) << v.name << " blend with coverage";
      ds = b, dx = b;
      scalar.replace_coverage(ds.data(), a.data(), coverage.data(), n);
      v.replace_coverage(dx.data(), a.data(), coverage.data(), n);
      ASSERT_EQ(ds, dx) << v.name << " replace with coverage";
      // Sampling plans over random interior taps, some pixels left to the border paths.
      SamplePlan plan;
      plan.stride = 64;
      plan.count = n;
      for (int32_t i = 0; i < n; i++) {
        // Taps stay within row and column 59, which leaves four more of the 64 after them for the
        // neighbors a filter reads.
        plan.tap[i] = random() % 5 == 0 ? nullptr : texture.data() + (random() % 60) * 64 + random() % 60;
        plan.fx[i] = static_cast<uint8_t>(random());
        plan.fy[i] = static_cast<uint8_t>(random());
      }
      // A span of interior pixels of the 64 x 64 texture: u from 0 to 61 texels, v from 0.5 to 55.5.
      const ShaderTexture span_texture = {texture.data(), 64, 64, 64};
      const uint32_t su = static_cast<uint32_t>(random() % (30 << 16));
      // Starts at 16 texels or more because the steps can be negative: 31 steps of half a texel go
      // back 15.5, so v stays at 0.5 or above.
      const uint32_t sv = static_cast<uint32_t>(random() % (24 << 16)) + (16u << 16);
      const uint32_t sdu = static_cast<uint32_t>(random() % (1 << 16));
      // Unsigned arithmetic wraps, so a negative step is stored in two's complement: 0x4000 -
      // 0x8000 is 0xFFFFC000, a quarter texel back. Adding it modulo 2^32 still gives the right
      // position.
      const uint32_t sdv = static_cast<uint32_t>(random() % (1 << 16)) - (1u << 15);
      std::vector<uint32_t> spans(32, 9), spanx(32, 9);
      scalar.bilinear_span(span_texture, su, sv, sdu, sdv, n, spans.data());
      v.bilinear_span(span_texture, su, sv, sdu, sdv, n, spanx.data());
      ASSERT_EQ(spans, spanx) << v.name << " bilinear span";
      scalar.nearest_span(span_texture, su, sv, sdu, sdv, n, spans.data());
      v.nearest_span(span_texture, su, sv, sdu, sdv, n, spanx.data());
      ASSERT_EQ(spans, spanx) << v.name << " nearest span";
      for (auto pick : {&ShaderKernels::bilinear, &ShaderKernels::bicubic}) {
        // Both outputs start as 9s, so a pixel with a null tap that one kernel writes and the
        // other skips shows up as a difference.
        std::vector<uint32_t> ss(32, 9), sx(32, 9);
        (scalar.*pick)(plan, ss.data());
        (v.*pick)(plan, sx.data());
        ASSERT_EQ(ss, sx) << v.name << (pick == &ShaderKernels::bilinear ? " bilinear" : " bicubic");
      }
    }
  }
}

// The bicubic table: weights of each fraction from the cubic convolution, summing to about 16448.
TEST(ShaderKernels, BicubicWeightsFollowTheCubicConvolution) {
  const BicubicWeights& w = bicubic_weights();
  for (int32_t f = 0; f < 256; f++) {
    int32_t sum = 0;
    for (int32_t k = 0; k < 4; k++) {
      EXPECT_EQ(w[f][k], cubic_weight(f, k));
      sum += w[f][k];
    }
    // The exact weights add up to 1, and cutting toward zero changes each of the four by less than
    // one unit, so the sum stays within 4 of the scale.
    EXPECT_NEAR(sum, 16448, 4) << f;
  }
  EXPECT_EQ(w[0][1], 16448);
  EXPECT_EQ(w[0][0], 0);
  // At the halfway fraction the first tap is 1.5 texels away, where the cubic is -0.0625. Scaled
  // this is -1028, so the table's entries have to be signed.
  EXPECT_EQ(w[128][0], static_cast<int16_t>(-0.0625 * 16448));
}

}  // namespace
}  // namespace zel

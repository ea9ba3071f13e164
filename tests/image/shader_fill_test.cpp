// The shader fills through their natives: a constant blended by a shader draws exactly what the
// solid fills draw (with coverage, clip shapes, gamma tables and subpixel mode), textures follow the
// painter's whole transform while rectangles only move, rows split over the pool match one-row
// runs of the machine, and invalid shaders draw nothing.
#include <random>

#include "image/painter.h"
#include "image/shader.h"
#include "tests/image/canvas_fixture.h"
#include "tests/image/shape_fixture.h"

namespace zel {
namespace {

struct ShaderFillTest : CanvasTest {
  std::vector<uint32_t> snapshot() { return std::vector<uint32_t>(pixels(target), pixels(target) + width * height); }
  void paint(const std::vector<uint32_t>& words) { std::copy(words.begin(), words.end(), pixels(target)); }
  Value bytes(std::initializer_list<int32_t> program) {
    std::vector<Value> values;
    for (int32_t b : program) values.push_back(make_int(b));
    return array_of(heap, values);
  }
  Value floats(std::initializer_list<float> fs) {
    std::vector<Value> values;
    for (float f : fs) values.push_back(make_float(f));
    return array_of(heap, values);
  }
  std::string result(const NativeCall& c) { return c.error.payload != 0 ? message(c.error) : ""; }
  std::string fill_shader(Value shape, Value program, Value data) {
    return result(call("painter_fill_shape#4", {painter, shape, program, data}));
  }
  std::string rect_shader(int32_t x, int32_t y, int32_t w, int32_t h, Value program, Value data) {
    return result(
        call("painter_fill_rect#7", {painter, make_int(x), make_int(y), make_int(w), make_int(h), program, data}));
  }
};

std::vector<uint32_t> random_premultiplied(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint32_t> words(n);
  for (uint32_t& w : words) {
    const uint32_t r = random(), a = r >> 24;
    w = a << 24;
    for (int c = 0; c < 3; c++) w |= (((r >> (8 * c)) & 255) * a / 255) << (8 * c);
  }
  return words;
}

// A star of two overlapping triangles with a curved side: partial coverage everywhere along it.
Value star(Heap* heap) {
  return make_shape(heap, {{SHAPE_MOVE, {1.3f, 0.7f}},
                           {SHAPE_LINE, {20.6f, 3.1f}},
                           {SHAPE_LINE, {6.2f, 13.8f}},
                           {SHAPE_CLOSE, {}},
                           {SHAPE_MOVE, {2.5f, 11.5f}},
                           {SHAPE_QUADRATIC, {12.0f, -4.0f, 19.4f, 12.9f}},
                           {SHAPE_CLOSE, {}}});
}

TEST_F(ShaderFillTest, AConstantBlendedByAShaderDrawsWhatTheSolidFillDraws) {
  canvas(23, 16);
  Value table = create_shared_array(heap, 512, 1);
  std::vector<uint8_t> entries(512);
  for (int32_t i = 0; i < 256; i++) {
    entries[i] = static_cast<uint8_t>(i * i / 255);
    entries[256 + i] = static_cast<uint8_t>(std::lround(std::sqrt(i * 255.0)));
  }
  ASSERT_EQ(set_array_bytes(heap, table, 0, 512, entries.data()), 0);
  const struct {
    const char* what;
    int32_t flags;
    bool gamma;
    bool clip;
    std::vector<float> transform;
  } cases[] = {
      {"plain", 0, false, false, {1, 0, 0, 0, 1, 0}},
      {"gamma", 0, true, false, {1, 0, 0, 0, 1, 0}},
      {"subpixel", PAINTER_SUBPIXEL, false, false, {1, 0, 0, 0, 1, 0}},
      {"subpixel bgr gamma", PAINTER_SUBPIXEL | PAINTER_BGR, true, false, {1, 0, 0, 0, 1, 0}},
      {"clip shape", 0, false, true, {1, 0, 0, 0, 1, 0}},
      {"transformed", 0, false, false, {0.9f, 0.2f, 1.5f, -0.1f, 1.1f, 0.5f}},
  };
  const std::vector<uint32_t> background = random_premultiplied(23 * 16, 4);
  Value shape = star(heap);
  for (const auto& c : cases) {
    set(PAINTER_FLAGS, make_int(c.flags));
    set(PAINTER_GAMMA, c.gamma ? table : make_int(0));
    set(PAINTER_CLIP_MODE, make_int(c.clip ? 1 : 0));
    set(PAINTER_CLIP_SHAPE, rectangle_shape(heap, 3.5f, 2.25f, 17.75f, 12.5f));
    for (int32_t i = 0; i < 6; i++) set(i, make_float(c.transform[i]));
    for (uint32_t color : {0x80402010u, 0xFFFFFFFFu, 0x00000000u, 0xC0C08040u}) {
      paint(background);
      ASSERT_EQ(result(call("painter_fill_shape#3", {painter, shape, make_int(static_cast<int32_t>(color))})), "");
      const std::vector<uint32_t> solid = snapshot();
      paint(background);
      ASSERT_EQ(fill_shader(shape, bytes({0, 1, 0, 9, 1}), array_of(heap, {make_int(static_cast<int32_t>(color))})),
                "");
      EXPECT_EQ(snapshot(), solid) << c.what << " color " << std::hex << color;
      if (color != 0) {
        EXPECT_NE(solid, background) << c.what;
      }
    }
  }
  set(PAINTER_FLAGS, make_int(0));
  paint(background);
  ASSERT_EQ(result(call("painter_fill_rect#6",
                        {painter, make_int(2), make_int(3), make_int(15), make_int(9), make_int(0x60302010)})),
            "");
  const std::vector<uint32_t> solid = snapshot();
  paint(background);
  ASSERT_EQ(rect_shader(2, 3, 15, 9, bytes({0, 1, 0, 9, 1}), array_of(heap, {make_int(0x60302010)})), "");
  EXPECT_EQ(snapshot(), solid);
}

// A painter of transform (2, 0, 10, 0, 2, 10): the rectangle moves by 10 at its size, the texture is
// sampled through the whole transform, so each texel of the 2 x 2 tile covers 2 x 2 pixels.
TEST_F(ShaderFillTest, RectanglesMoveButTheirTexturesFollowTheWholeTransform) {
  canvas(16, 16);
  Value tile = image(2, 2);
  const uint32_t texels[4] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0x80808080u};
  std::copy(texels, texels + 4, pixels(tile));
  set_transform({2, 0, 10, 0, 2, 10});
  ASSERT_EQ(rect_shader(0, 0, 4, 4, bytes({1, 1, 0, 1, 0, 10, 1}), array_of(heap, {tile, floats({1, 0, 0, 0, 1, 0})})),
            "");
  const std::vector<uint32_t> out = snapshot();
  for (int32_t y = 0; y < 16; y++)
    for (int32_t x = 0; x < 16; x++) {
      const bool inside = x >= 10 && x < 14 && y >= 10 && y < 14;
      const uint32_t expected = inside ? texels[((y - 10) / 2 % 2) * 2 + (x - 10) / 2 % 2] : 0u;
      EXPECT_EQ(out[y * 16 + x], expected) << x << "," << y;
    }
}

// In subpixel mode the edges are tripled but the texture is not: fully covered pixels of a
// replacing shader take the texels of a texture at scale 1.
TEST_F(ShaderFillTest, SubpixelShapesSampleTexturesInWholePixels) {
  canvas(8, 2);
  Value texture = image(8, 2);
  const std::vector<uint32_t> texels = random_premultiplied(16, 7);
  std::copy(texels.begin(), texels.end(), pixels(texture));
  set(PAINTER_FLAGS, make_int(PAINTER_SUBPIXEL));
  ASSERT_EQ(fill_shader(rectangle_shape(heap, 0, 0, 8, 2), bytes({1, 1, 0, 1, 3, 10, 1}),
                        array_of(heap, {texture, floats({1, 0, 0, 0, 1, 0})})),
            "");
  EXPECT_EQ(snapshot(), texels);
}

// The rows of a large fill go to several workers, each with its own registers; the result is the
// machine's, row by row.
TEST_F(ShaderFillTest, RowsSplitOverThePoolMatchTheMachineRowByRow) {
  canvas(700, 400);
  Value texture = image(37, 23);
  const std::vector<uint32_t> texels = random_premultiplied(37 * 23, 8);
  std::copy(texels.begin(), texels.end(), pixels(texture));
  const std::vector<uint32_t> background = random_premultiplied(700 * 400, 9);
  paint(background);
  Value program = bytes({2, 1, 0, 1, 0, 3, 2, 0, 1, 3, 8, 3, 1, 2, 2, 9, 3});
  Value data = array_of(heap, {texture, floats({2.3f, 0.4f, 5, -0.3f, 1.7f, 2}), make_float(0.375f)});
  set_transform({1.25f, 0, 7, 0, 0.8f, 3});
  ASSERT_EQ(rect_shader(-5, 2, 650, 395, program, data), "");
  const std::vector<uint32_t> pooled = snapshot();
  CompiledShader shader;
  const float transform[6] = {1.25f, 0, 7, 0, 0.8f, 3};
  ASSERT_EQ(compile_shader_values(heap, program, data, transform, false, &shader), ShaderStatus::OK);
  std::vector<uint32_t> expected = background;
  ShaderRegisters* registers = new ShaderRegisters;
  // Left = truncate(7) - 5 = 2, top = truncate(3) + 2 = 5, right = 652, bottom = 400 (the clip).
  for (int32_t y = 5; y < 400; y++)
    run_shader(shader, registers, {2, y, 650, nullptr, nullptr, expected.data() + y * 700 + 2});
  delete registers;
  free_shader(&shader);
  EXPECT_EQ(pooled, expected);
}

TEST_F(ShaderFillTest, InvalidShadersDrawNothingUnlessNothingIsToBeDrawn) {
  canvas(4, 4);
  Value bad = bytes({0, 1, 0, 9, 2});
  Value data = array_of(heap, {make_int(-1)});
  Value square = rectangle_shape(heap, 0, 0, 4, 4);
  EXPECT_EQ(rect_shader(0, 0, 4, 4, bad, data), "invalid shader");
  EXPECT_EQ(fill_shader(square, bad, data), "invalid shader");
  EXPECT_EQ(fill_shader(square, bytes({0, 1, 0, 9, 1}), make_int(3)), "invalid shader");
  EXPECT_EQ(snapshot(), std::vector<uint32_t>(16, 0u));
  // An empty rectangle, an empty clip or a gamma entry that is not a table: nothing is compiled.
  EXPECT_EQ(rect_shader(0, 0, 0, 4, bad, data), "");
  set(PAINTER_GAMMA, create_array(heap, 512));
  EXPECT_EQ(fill_shader(square, bad, data), "");
  set(PAINTER_GAMMA, make_int(0));
  set(PAINTER_CLIP_RIGHT, make_int(0));
  EXPECT_EQ(rect_shader(0, 0, 4, 4, bad, data), "");
  EXPECT_EQ(fill_shader(square, bad, data), "");
  EXPECT_EQ(snapshot(), std::vector<uint32_t>(16, 0u));
  // Shape errors come after the shader's.
  set(PAINTER_CLIP_RIGHT, make_int(4));
  EXPECT_EQ(fill_shader(array_of(heap, {make_int(1), make_float(1)}), bytes({0, 1, 0, 9, 1}), data),
            "garbled coordinate values");
  EXPECT_EQ(fill_shader(array_of(heap, {make_int(1), make_float(1)}), bad, data), "invalid shader");
}

}  // namespace
}  // namespace zel

// Painting through the natives: coverage tables of the rasterizer (opaque white over transparent
// pixels leaves the coverage in alpha), clip rectangles and clip shapes, subpixel filtering, solid
// and gamma blending, rectangles, random polygons against their exact area, the rows split over
// the pool, the guards against far-off or non-finite coordinates, and every failure row.
#include <atomic>
#include <cmath>
#include <random>

#include "image/painter.h"
#include "tests/image/canvas_fixture.h"
#include "tests/image/shape_fixture.h"

namespace zel {
namespace {

constexpr uint32_t WHITE = 0xFFFFFFFFu;

struct PainterTest : CanvasTest {
  uint32_t pixel(int32_t x, int32_t y) { return pixels()[y * width + x]; }
  std::string fill(Value shape, uint32_t color = WHITE) {
    NativeCall c = call("painter_fill_shape#3", {painter, shape, make_int(static_cast<int32_t>(color))});
    if (c.error.payload != 0) return message(c.error);
    EXPECT_EQ(c.result.payload, 0u);
    return "";
  }
  std::string rect(const char* name, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color) {
    NativeCall c = call(
        name, {painter, make_int(x), make_int(y), make_int(w), make_int(h), make_int(static_cast<int32_t>(color))});
    return c.error.payload != 0 ? message(c.error) : "";
  }
  // The alpha channel of every pixel, row by row.
  std::vector<std::vector<int32_t>> alphas() {
    std::vector<std::vector<int32_t>> rows(height, std::vector<int32_t>(width));
    for (int32_t y = 0; y < height; y++)
      for (int32_t x = 0; x < width; x++) rows[y][x] = static_cast<int32_t>(pixel(x, y) >> 24);
    return rows;
  }
  void clear() { std::fill(pixels(), pixels() + width * height, 0u); }
};

using Grid = std::vector<std::vector<int32_t>>;

// ---- Coverage ---------------------------------------------------------------------------------------

TEST_F(PainterTest, SquaresGiveTheirExactAreaCoverage) {
  canvas(4, 4);
  ASSERT_EQ(fill(rectangle_shape(heap, 1, 1, 3, 3)), "");
  EXPECT_EQ(alphas(), (Grid{{0, 0, 0, 0}, {0, 255, 255, 0}, {0, 255, 255, 0}, {0, 0, 0, 0}}));
  clear();
  ASSERT_EQ(fill(rectangle_shape(heap, 0.5f, 0.5f, 2.5f, 2.5f)), "");
  EXPECT_EQ(alphas(), (Grid{{64, 128, 64, 0}, {128, 255, 128, 0}, {64, 128, 64, 0}, {0, 0, 0, 0}}));
  clear();
  // A diagonal edge: the triangle (0,0), (4,0), (0,4) halves the cells it crosses.
  ASSERT_EQ(
      fill(make_shape(heap, {{SHAPE_MOVE, {0, 0}}, {SHAPE_LINE, {4, 0}}, {SHAPE_LINE, {0, 4}}, {SHAPE_CLOSE, {}}})),
      "");
  EXPECT_EQ(alphas(), (Grid{{255, 255, 255, 128}, {255, 255, 128, 0}, {255, 128, 0, 0}, {128, 0, 0, 0}}));
}

TEST_F(PainterTest, LinesWithoutHeightAddNothingAndOpenOutlinesStayOpen) {
  canvas(6, 3);
  ASSERT_EQ(fill(make_shape(
                heap, {{SHAPE_MOVE, {0, 1}}, {SHAPE_LINE, {5, 1}}, {SHAPE_LINE, {5, 1.0005f}}, {SHAPE_CLOSE, {}}})),
            "");
  EXPECT_EQ(alphas(), (Grid(3, std::vector<int32_t>(6, 0))));
  // Only the right edge of this outline exists: only the cells it touches are covered.
  ASSERT_EQ(fill(make_shape(heap, {{SHAPE_MOVE, {2.5f, 0}}, {SHAPE_LINE, {2.5f, 3}}})), "");
  EXPECT_EQ(alphas(), (Grid(3, {0, 0, 128, 0, 0, 0})));
}

TEST_F(PainterTest, OverlapsCountOnceOrCancelByDirection) {
  canvas(4, 1);
  std::vector<Value> same = shape_values({{SHAPE_MOVE, {0, 0}},
                                          {SHAPE_LINE, {3, 0}},
                                          {SHAPE_LINE, {3, 1}},
                                          {SHAPE_LINE, {0, 1}},
                                          {SHAPE_CLOSE, {}},
                                          {SHAPE_MOVE, {1, 0}},
                                          {SHAPE_LINE, {4, 0}},
                                          {SHAPE_LINE, {4, 1}},
                                          {SHAPE_LINE, {1, 1}},
                                          {SHAPE_CLOSE, {}}});
  ASSERT_EQ(fill(array_of(heap, same)), "");
  EXPECT_EQ(alphas(), (Grid{{255, 255, 255, 255}}));
  clear();
  std::vector<Value> opposite = shape_values({{SHAPE_MOVE, {0, 0}},
                                              {SHAPE_LINE, {3, 0}},
                                              {SHAPE_LINE, {3, 1}},
                                              {SHAPE_LINE, {0, 1}},
                                              {SHAPE_CLOSE, {}},
                                              {SHAPE_MOVE, {1, 0}},
                                              {SHAPE_LINE, {1, 1}},
                                              {SHAPE_LINE, {4, 1}},
                                              {SHAPE_LINE, {4, 0}},
                                              {SHAPE_CLOSE, {}}});
  ASSERT_EQ(fill(array_of(heap, opposite)), "");
  EXPECT_EQ(alphas(), (Grid{{255, 0, 0, 255}}));
}

TEST_F(PainterTest, EdgesLeftOfTheClipCountAndEdgesRightOfItDoNot) {
  canvas(6, 2);
  set(PAINTER_CLIP_LEFT, make_int(2));
  set(PAINTER_CLIP_RIGHT, make_int(4));
  // From x = -2e9 to the right of the clip: the clip's columns are inside, at no cost per cell.
  ASSERT_EQ(fill(rectangle_shape(heap, -2e9f, 0, 1e9f, 1)), "");
  // Left edge left of the clip, right edge inside it at 3.5.
  ASSERT_EQ(fill(make_shape(heap, {{SHAPE_MOVE, {-5, 1}},
                                   {SHAPE_LINE, {3.5f, 1}},
                                   {SHAPE_LINE, {3.5f, 2}},
                                   {SHAPE_LINE, {-5, 2}},
                                   {SHAPE_CLOSE, {}}})),
            "");
  EXPECT_EQ(alphas(), (Grid{{0, 0, 255, 255, 0, 0}, {0, 0, 255, 128, 0, 0}}));
  clear();
  // A slanted edge that starts far left walks no cells there.
  ASSERT_EQ(fill(make_shape(heap, {{SHAPE_MOVE, {-2e9f, 0}},
                                   {SHAPE_LINE, {3, 2}},
                                   {SHAPE_LINE, {6, 2}},
                                   {SHAPE_LINE, {6, 0}},
                                   {SHAPE_CLOSE, {}}})),
            "");
  EXPECT_EQ(alphas(), (Grid{{0, 0, 255, 255, 0, 0}, {0, 0, 255, 255, 0, 0}}));
}

// Edges wholly above or below the clip rows add nothing to the clip's edge rows.
TEST_F(PainterTest, EdgesOutsideTheClipRowsAddNothing) {
  canvas(4, 4);
  set(PAINTER_CLIP_TOP, make_int(1));
  set(PAINTER_CLIP_BOTTOM, make_int(3));
  ASSERT_EQ(fill(rectangle_shape(heap, 0, 0, 4, 0.5f)), "");
  ASSERT_EQ(fill(rectangle_shape(heap, 0, 3.5f, 4, 4)), "");
  EXPECT_EQ(alphas(), (Grid(4, std::vector<int32_t>(4, 0))));
  ASSERT_EQ(fill(rectangle_shape(heap, 0, 0.5f, 2, 3.5f)), "");
  EXPECT_EQ(alphas(), (Grid{{0, 0, 0, 0}, {255, 255, 0, 0}, {255, 255, 0, 0}, {0, 0, 0, 0}}));
}

TEST_F(PainterTest, ClipShapesKeepWhereTheyWindClockwiseEnoughTimes) {
  canvas(4, 1);
  set(PAINTER_CLIP_SHAPE, rectangle_shape(heap, 1, 0, 3, 1));
  Value square = rectangle_shape(heap, 0, 0, 4, 1);
  struct Case {
    int32_t mode;
    Value clip;
    std::vector<int32_t> alphas;
  } cases[] = {
      {1, rectangle_shape(heap, 1, 0, 3, 1), {0, 255, 255, 0}},
      {1, rectangle_shape(heap, 0.5f, 0, 3, 1), {127, 255, 255, 0}},
      {2, rectangle_shape(heap, 1, 0, 3, 1), {0, 0, 0, 0}},
      // Reversed (counter-clockwise): removes everything.
      {1,
       make_shape(
           heap,
           {{SHAPE_MOVE, {1, 0}}, {SHAPE_LINE, {1, 1}}, {SHAPE_LINE, {3, 1}}, {SHAPE_LINE, {3, 0}}, {SHAPE_CLOSE, {}}}),
       {0, 0, 0, 0}},
      // Wound twice over [2, 3): mode 2 keeps that.
      {2,
       array_of(heap,
                [&] {
                  std::vector<Value> v = shape_values({{SHAPE_MOVE, {1, 0}},
                                                       {SHAPE_LINE, {3, 0}},
                                                       {SHAPE_LINE, {3, 1}},
                                                       {SHAPE_LINE, {1, 1}},
                                                       {SHAPE_CLOSE, {}},
                                                       {SHAPE_MOVE, {2, 0}},
                                                       {SHAPE_LINE, {4, 0}},
                                                       {SHAPE_LINE, {4, 1}},
                                                       {SHAPE_LINE, {2, 1}},
                                                       {SHAPE_CLOSE, {}}});
                  return v;
                }()),
       {0, 0, 255, 0}},
      {0, create_array(heap, 0), {255, 255, 255, 255}},  // mode 0 reads no clip shape
  };
  for (const Case& c : cases) {
    clear();
    set(PAINTER_CLIP_MODE, make_int(c.mode));
    set(PAINTER_CLIP_SHAPE, c.clip);
    ASSERT_EQ(fill(square), "");
    EXPECT_EQ(alphas()[0], c.alphas) << c.mode;
  }
}

TEST_F(PainterTest, CurvesIncludingClosedLoopsAreFilled) {
  canvas(40, 40);
  // A closed loop: start and end are one point, so its chord is empty.
  ASSERT_EQ(fill(make_shape(heap, {{SHAPE_MOVE, {20, 2}}, {SHAPE_CUBIC, {50, 40, -10, 40, 20, 2}}, {SHAPE_CLOSE, {}}})),
            "");
  EXPECT_EQ(pixel(20, 20) >> 24, 255u);
  EXPECT_EQ(pixel(20, 1) >> 24, 0u);
  clear();
  ASSERT_EQ(fill(make_shape(heap, {{SHAPE_MOVE, {0, 0}}, {SHAPE_QUADRATIC, {20, 40, 40, 0}}, {SHAPE_CLOSE, {}}})), "");
  EXPECT_EQ(pixel(20, 18) >> 24, 255u);
  EXPECT_EQ(pixel(20, 21) >> 24, 0u);
}

// A painter's transform moves and scales shapes; the rectangle natives only move.
TEST_F(PainterTest, TransformsScaleShapesButOnlyMoveRectangles) {
  canvas(8, 8);
  set_transform({2, 0, 1, 0, 2, 1});
  ASSERT_EQ(fill(rectangle_shape(heap, 0, 0, 1, 1)), "");
  EXPECT_EQ(alphas()[1], (std::vector<int32_t>{0, 255, 255, 0, 0, 0, 0, 0}));
  EXPECT_EQ(alphas()[3], (std::vector<int32_t>(8, 0)));
  clear();
  ASSERT_EQ(rect("painter_fill_rect#6", 2, 2, 2, 1, WHITE), "");
  EXPECT_EQ(alphas()[3], (std::vector<int32_t>{0, 0, 0, 255, 255, 0, 0, 0}));
}

// ---- Random polygons --------------------------------------------------------------------------------

// Star-shaped polygons (vertices sorted by angle about a centre) are simple, so their coverage must
// add up to their exact area: a cell left uncleared or an area misplaced shows at once.
TEST_F(PainterTest, RandomPolygonsCoverTheirExactArea) {
  canvas(200, 150);
  std::mt19937 random(18);
  std::uniform_real_distribution<float> unit(0, 1);
  for (int32_t round = 0; round < 60; round++) {
    clear();
    const float cx = 30 + 140 * unit(random), cy = 20 + 110 * unit(random);
    const int32_t n = 3 + static_cast<int32_t>(unit(random) * 30);
    // Angles in order with gaps below a half turn: the centre sees every edge, so no two cross.
    std::vector<float> angles(n);
    for (int32_t i = 0; i < n; i++)
      angles[i] = (static_cast<float>(i) + 0.45f * unit(random)) * 6.2831853f / static_cast<float>(n);
    std::vector<Value> values;
    std::vector<Point> points;
    for (int32_t i = 0; i < n; i++) {
      // Some vertices far outside the image, to cross the clip on every side.
      const float radius = unit(random) < 0.1f ? 400 : 2 + 60 * unit(random);
      points.push_back({cx + radius * std::cos(angles[i]), cy + radius * std::sin(angles[i])});
      values.push_back(make_int(i == 0 ? SHAPE_MOVE : SHAPE_LINE));
      values.push_back(make_float(points.back().x));
      values.push_back(make_float(points.back().y));
    }
    values.push_back(make_int(SHAPE_CLOSE));
    ASSERT_EQ(fill(array_of(heap, values)), "");
    // The exact area inside the image: clip the polygon to the image rectangle, then the shoelace.
    auto clip_edge = [](const std::vector<Point>& in, auto inside, auto cross) {
      std::vector<Point> out;
      for (size_t i = 0; i < in.size(); i++) {
        const Point a = in[i], b = in[(i + 1) % in.size()];
        if (inside(a)) out.push_back(a);
        if (inside(a) != inside(b)) out.push_back(cross(a, b));
      }
      return out;
    };
    auto at_x = [](float x) {
      return [x](Point a, Point b) { return Point{x, a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x)}; };
    };
    auto at_y = [](float y) {
      return [y](Point a, Point b) { return Point{a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y), y}; };
    };
    std::vector<Point> p = points;
    p = clip_edge(
        p, [](Point q) { return q.x >= 0; }, at_x(0));
    p = clip_edge(
        p, [&](Point q) { return q.x <= width; }, at_x(static_cast<float>(width)));
    p = clip_edge(
        p, [](Point q) { return q.y >= 0; }, at_y(0));
    p = clip_edge(
        p, [&](Point q) { return q.y <= height; }, at_y(static_cast<float>(height)));
    double area = 0, perimeter = 0;
    for (size_t i = 0; i < p.size(); i++) {
      const Point a = p[i], b = p[(i + 1) % p.size()];
      area += double(a.x) * b.y - double(b.x) * a.y;
      perimeter += std::hypot(double(b.x) - a.x, double(b.y) - a.y);
    }
    area = std::fabs(area) / 2;
    double covered = 0;
    for (int32_t i = 0; i < width * height; i++) covered += (pixels()[i] >> 24) / 255.0;
    // Each pixel on the outline rounds its coverage by at most half a step.
    EXPECT_NEAR(covered, area, 0.01 * (perimeter + 4)) << "round " << round << ", " << n << " vertices";
  }
}

// ---- Rows over the pool -----------------------------------------------------------------------------

// Rows do not depend on each other: a fill split over the workers gives exactly the pixels of the
// same fill done one clip row at a time (each on the calling thread).
TEST_F(PainterTest, FillsSplitOverThePoolMatchRowByRowFills) {
  canvas(600, 500);
  const float k = 240 * 0.5523f;
  std::vector<Value> circle = shape_values({{SHAPE_MOVE, {540, 250}},
                                            {SHAPE_CUBIC, {540, 250 + k, 300 + k, 490, 300, 490}},
                                            {SHAPE_CUBIC, {300 - k, 490, 60, 250 + k, 60, 250}},
                                            {SHAPE_CUBIC, {60, 250 - k, 300 - k, 10, 300, 10}},
                                            {SHAPE_CUBIC, {300 + k, 10, 540, 250 - k, 540, 250}},
                                            {SHAPE_CLOSE, {}}});
  for (uint32_t color : {WHITE, 0x80402010u}) {
    for (int32_t flags : {0, PAINTER_SUBPIXEL}) {
      clear();
      set(PAINTER_FLAGS, make_int(flags));
      set(PAINTER_CLIP_TOP, make_int(0));
      set(PAINTER_CLIP_BOTTOM, make_int(height));
      ASSERT_EQ(fill(array_of(heap, circle), color), "");
      std::vector<uint32_t> whole(pixels(), pixels() + width * height);
      clear();
      for (int32_t y = 0; y < height; y++) {
        set(PAINTER_CLIP_TOP, make_int(y));
        set(PAINTER_CLIP_BOTTOM, make_int(y + 1));
        ASSERT_EQ(fill(array_of(heap, circle), color), "");
        clear_temporary_roots(heap);
      }
      std::vector<uint32_t> rows(pixels(), pixels() + width * height);
      EXPECT_EQ(whole, rows) << std::hex << color << " flags " << flags;
      EXPECT_EQ(whole[250 * width + 300] >> 24, color >> 24);
    }
  }
}

// ---- Subpixel mode ----------------------------------------------------------------------------------

TEST_F(PainterTest, SubpixelModeFiltersThirdsOfPixels) {
  canvas(5, 1);
  set(PAINTER_FLAGS, make_int(PAINTER_SUBPIXEL));
  // Covers from x = 1 + 1/3 to 3: cells 4 to 8 of the thirds.
  ASSERT_EQ(fill(rectangle_shape(heap, 1 + 1 / 3.0f, 0, 3, 1)), "");
  // Cell coverages 0 0 0 | 0 255 255 | 255 255 255 | 0 0 0 | 0 0 0; filtered: pixel 1 = (84, 170, 255),
  // pixel 2 = (255, 255, 170), pixel 3 = (84, 0, 0), pixel 0 = (0, 0, 0).
  auto channels = [&](int32_t x) {
    const uint32_t p = pixel(x, 0);
    return std::vector<uint32_t>{p >> 24, (p >> 16) & 255, (p >> 8) & 255, p & 255};
  };
  EXPECT_EQ(channels(0), (std::vector<uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(channels(1), (std::vector<uint32_t>{255, 84, 170, 255}));
  EXPECT_EQ(channels(2), (std::vector<uint32_t>{255, 255, 255, 170}));
  EXPECT_EQ(channels(3), (std::vector<uint32_t>{84, 84, 0, 0}));
  EXPECT_EQ(channels(4), (std::vector<uint32_t>{0, 0, 0, 0}));
  // Blue, green, red stripes swap the outer coverages.
  clear();
  set(PAINTER_FLAGS, make_int(PAINTER_SUBPIXEL | PAINTER_BGR));
  ASSERT_EQ(fill(rectangle_shape(heap, 1 + 1 / 3.0f, 0, 3, 1)), "");
  EXPECT_EQ(channels(1), (std::vector<uint32_t>{255, 255, 170, 84}));
  EXPECT_EQ(channels(3), (std::vector<uint32_t>{84, 0, 0, 84}));
}

// ---- Blending ---------------------------------------------------------------------------------------

TEST_F(PainterTest, RectanglesClearAndBlend) {
  canvas(3, 1);
  struct Case {
    const char* native;
    uint32_t before, color, after;
  } cases[] = {
      {"painter_fill_rect#6", 0x80402010u, 0xFFFF0000u, 0xFFFF0000u},
      {"painter_fill_rect#6", WHITE, 0x80000000u, 0xFF7F7F7Fu},
      {"painter_fill_rect#6", 0x80808080u, 0x40404040u, 0x9F9F9F9Fu},
      {"painter_fill_rect#6", 0x00000000u, 0x00000000u, 0x00000000u},
      {"painter_clear_rect#6", WHITE, 0u, 0u},
      {"painter_clear_rect#6", WHITE, 0x40302010u, 0x40302010u},
  };
  for (const Case& c : cases) {
    std::fill(pixels(), pixels() + 3, c.before);
    ASSERT_EQ(rect(c.native, 1, 0, 5, 1, c.color), "");
    EXPECT_EQ(pixel(0, 0), c.before) << c.native;
    EXPECT_EQ(pixel(1, 0), c.after) << c.native << std::hex << " " << c.color;
    EXPECT_EQ(pixel(2, 0), c.after) << c.native;
  }
}

TEST_F(PainterTest, SolidBlendingWithCoverage) {
  struct Case {
    uint32_t dst, color, v, result;
  } cases[] = {
      {0x00000000u, WHITE, 128, 0x80808080u},     {WHITE, 0xFF000000u, 128, 0xFF7F7F7Fu},
      {WHITE, 0x80000000u, 255, 0xFF7F7F7Fu},     {0xFF204060u, 0x80800000u, 64, 0xFF3B3753u},
      {0x80808080u, 0xFFFF0000u, 0, 0x80808080u},
  };
  for (const Case& c : cases) {
    const SolidColor color = solid_color(c.color, nullptr);
    if (c.v == 0) continue;  // pixels with coverage 0 are never blended
    EXPECT_EQ(blend_solid(c.dst, color, c.v), c.result) << std::hex << c.dst << " " << c.color << " " << c.v;
    // Equal coverages in subpixel mode blend like one coverage.
    EXPECT_EQ(blend_solid_subpixel(c.dst, color, c.v, c.v, c.v), c.result);
  }
  // Subpixel: each channel its own coverage, alpha the largest.
  EXPECT_EQ(blend_solid_subpixel(0, solid_color(WHITE, nullptr), 255, 128, 0), 0xFFFF8000u);
}

// A gamma table that squares on the way in and takes the square root on the way out blends in
// "linear" space: half white over black is brighter than 128.
TEST_F(PainterTest, GammaTablesDecodeAndEncodeColorChannels) {
  canvas(2, 1);
  Value table = create_shared_array(heap, 512, 1);
  std::vector<uint8_t> entries(512);
  for (int32_t i = 0; i < 256; i++) {
    entries[i] = static_cast<uint8_t>(i * i / 255);
    entries[256 + i] = static_cast<uint8_t>(std::lround(std::sqrt(i * 255.0)));
  }
  ASSERT_EQ(set_array_bytes(heap, table, 0, 512, entries.data()), 0);
  set(PAINTER_GAMMA, table);
  std::fill(pixels(), pixels() + 2, 0xFF000000u);
  ASSERT_EQ(fill(rectangle_shape(heap, 0, 0, 0.5f, 1)), "");
  const uint32_t p = pixel(0, 0);
  EXPECT_EQ(p >> 24, 255u);
  // v = 128: encode(mul(decode(0), 127) + mul(255, 128)) = T[256 + 128] = 181.
  EXPECT_EQ(p & 255, 181u);
  EXPECT_EQ(pixel(1, 0), 0xFF000000u);
  // A gamma entry that is not a 512-byte shared array draws nothing and reports nothing.
  for (Value bad :
       {create_array(heap, 512), create_shared_array(heap, 511, 1), create_shared_array(heap, 512, 4), make_float(0)}) {
    set(PAINTER_GAMMA, bad);
    std::fill(pixels(), pixels() + 2, 0u);
    EXPECT_EQ(fill(rectangle_shape(heap, 0, 0, 2, 1)), "");
    EXPECT_EQ(pixel(0, 0), 0u);
  }
}

// ---- Guards -----------------------------------------------------------------------------------------

TEST_F(PainterTest, FarAwayAndNonFiniteCoordinatesAreSafe) {
  canvas(4, 4);
  const float inf = INFINITY, nan = NAN;
  Value shapes[] = {
      create_array(heap, 0),
      rectangle_shape(heap, nan, nan, nan, nan),
      rectangle_shape(heap, -inf, -inf, inf, inf),
      rectangle_shape(heap, -3e38f, -3e38f, 3e38f, 3e38f),
      rectangle_shape(heap, 1e30f, 1e30f, 2e30f, 2e30f),
      make_shape(heap, {{SHAPE_MOVE, {0, 0}}, {SHAPE_LINE, {3e38f, 2}}, {SHAPE_LINE, {-3e38f, 3}}, {SHAPE_CLOSE, {}}}),
      make_shape(heap, {{SHAPE_MOVE, {0, 0}}, {SHAPE_CUBIC, {nan, 1, 2, inf, 3, 3}}, {SHAPE_CLOSE, {}}}),
  };
  for (Value s : shapes) EXPECT_EQ(fill(s), "");
  for (Value m : {make_float(nan), make_float(inf), make_float(-3e38f)}) {
    set(PAINTER_TRANSFORM + 2, m);
    set(PAINTER_TRANSFORM + 0, m);
    EXPECT_EQ(fill(rectangle_shape(heap, 0, 0, 2, 2)), "");
    EXPECT_EQ(rect("painter_fill_rect#6", 2147483000, -2147483000, 2147483647, 2147483647, WHITE), "");
  }
  // An empty shape, and one whose points are all NaN, draw nothing.
  clear();
  set_transform({1, 0, 0, 0, 1, 0});
  EXPECT_EQ(fill(create_array(heap, 0)), "");
  EXPECT_EQ(fill(rectangle_shape(heap, nan, 0, nan, 4)), "");
  EXPECT_EQ(alphas(), (Grid(4, std::vector<int32_t>(4, 0))));
  // A translation that overflows the clip computations in 32 bits draws nothing.
  set_transform({1, 0, 2.1e9f, 0, 1, 0});
  EXPECT_EQ(rect("painter_fill_rect#6", 2100000000, 0, 10, 10, WHITE), "");
  EXPECT_EQ(alphas(), (Grid(4, std::vector<int32_t>(4, 0))));
}

// A row walk that reaches the window's last cell ends there: with the buffer exactly as long as the
// window's cells plus one, the sanitizer build catches a write past it.
TEST(RowCoverage, WalksEndAtTheLastCell) {
  const int32_t c0 = 2, c1 = 6;
  std::vector<float> cells(c1 - c0 + 1);
  EdgeRecord slanted{1.0f, 10.0f, 1.0f, 1.0f, nullptr};
  EdgeRecord vertical{5.5f, 0.0f, 1.0f, -1.0f, &slanted};
  TouchedCells t = row_coverage(&vertical, cells.data(), c0, c1);
  EXPECT_EQ(t.lo, c0);
  EXPECT_EQ(t.hi, c1 - 1);
  EXPECT_LE(t.written_end, c1);
  float sum = 0;
  for (float c : cells) sum += c;
  // The slanted piece spends 0.1 of its height left of the window and leaves it after half.
  EXPECT_NEAR(sum, 0.5f - 1.0f, 1e-5);
}

// ---- Failures ---------------------------------------------------------------------------------------

TEST_F(PainterTest, FailuresFollowTheTable) {
  canvas(4, 4);
  Value square = rectangle_shape(heap, 0, 0, 2, 2);
  Value short_painter = create_array(heap, 16);
  Value no_image = create_array(heap, 17);
  EXPECT_EQ(message(call("painter_fill_shape#3", {short_painter, square, make_int(-1)}).error),
            "array out of bounds access");
  EXPECT_EQ(message(call("painter_fill_shape#3", {make_int(3), square, make_int(-1)}).error), "invalid array access");
  EXPECT_EQ(message(call("painter_fill_shape#3", {no_image, square, make_int(-1)}).error), "invalid image handle");
  EXPECT_EQ(
      message(call("painter_fill_rect#6", {no_image, make_int(0), make_int(0), make_int(1), make_int(1), make_int(-1)})
                  .error),
      "invalid image handle");
  EXPECT_EQ(message(call("painter_clear_rect#6",
                         {short_painter, make_int(0), make_int(0), make_int(1), make_int(1), make_int(-1)})
                        .error),
            "array out of bounds access");
  EXPECT_EQ(fill(array_of(heap, {make_int(1), make_float(1)})), "garbled coordinate values");
  EXPECT_EQ(fill(make_int(5)), "invalid array access");
  set(PAINTER_CLIP_MODE, make_int(1));
  set(PAINTER_CLIP_SHAPE, array_of(heap, {make_int(9)}));
  EXPECT_EQ(fill(square), "garbled coordinate values");
  set(PAINTER_CLIP_SHAPE, make_int(0));
  EXPECT_EQ(fill(square), "invalid array access");
  EXPECT_EQ(alphas(), (Grid(4, std::vector<int32_t>(4, 0))));
  // An empty clip draws nothing and reports nothing, even for a garbled shape.
  set(PAINTER_CLIP_MODE, make_int(0));
  set(PAINTER_CLIP_LEFT, make_int(3));
  set(PAINTER_CLIP_RIGHT, make_int(3));
  EXPECT_EQ(fill(array_of(heap, {make_int(9)})), "");
  EXPECT_EQ(rect("painter_fill_rect#6", 0, 0, 4, 4, WHITE), "");
  EXPECT_EQ(alphas(), (Grid(4, std::vector<int32_t>(4, 0))));
}

TEST_F(PainterTest, OutOfMemoryDrawsNothing) {
  canvas(64, 64);
  Value circle = make_shape(heap, {{SHAPE_MOVE, {60, 32}},
                                   {SHAPE_QUADRATIC, {60, 60, 32, 60}},
                                   {SHAPE_QUADRATIC, {4, 60, 4, 32}},
                                   {SHAPE_QUADRATIC, {4, 4, 32, 4}},
                                   {SHAPE_QUADRATIC, {60, 4, 60, 32}},
                                   {SHAPE_CLOSE, {}}});
  static std::atomic<int32_t> allowed{0};
  set_raster_allocator(
      [](size_t bytes, bool) -> void* { return allowed.fetch_sub(1) > 0 ? calloc(1, bytes) : nullptr; });
  bool failed_once = false;
  for (int32_t n = 0; n < 40; n++) {
    clear();
    allowed = n;
    std::string m = fill(circle);
    allowed = 1 << 30;
    if (m.empty()) break;
    failed_once = true;
    EXPECT_EQ(m, "out of memory");
    EXPECT_EQ(alphas(), (Grid(64, std::vector<int32_t>(64, 0)))) << n;
  }
  set_raster_allocator(nullptr);
  EXPECT_TRUE(failed_once);
  EXPECT_EQ(pixel(32, 32) >> 24, 255u);
}

// ---- Vector code and the sparse walk ----------------------------------------------------------------

// The vector blends of runs and spans give the scalar ones' bits, which are blend_solid's pixel by
// pixel.
TEST(SolidRuns, VectorBlendMatchesScalar) {
  std::mt19937 random(7);
  for (int32_t round = 0; round < 2000; round++) {
    const int32_t count = static_cast<int32_t>(random() % 23);
    std::vector<uint32_t> row(count);
    for (uint32_t& p : row) p = static_cast<uint32_t>(random());
    const uint32_t a = random() % 256, v = 1 + random() % 255;
    uint32_t color = a << 24;
    for (int32_t shift = 0; shift < 24; shift += 8) color |= (random() % (a + 1)) << shift;
    if (round % 7 == 0) color = static_cast<uint32_t>(random());  // not premultiplied: still the same bits
    const SolidColor c = solid_color(color, nullptr);
    std::vector<uint32_t> scalar = row;
    blend_solid_run_scalar(scalar.data(), count, c, v);
    for (int32_t i = 0; i < count; i++) ASSERT_EQ(scalar[i], blend_solid(row[i], c, v));
#if defined(__SSE2__)
    std::vector<uint32_t> vector = row;
    blend_solid_run_sse2(vector.data(), count, c, v);
    ASSERT_EQ(vector, scalar) << std::hex << color << " " << v;
#endif
    // Spans: a coverage per pixel, zeros among them.
    std::vector<uint8_t> coverage(count);
    for (uint8_t& b : coverage) b = static_cast<uint8_t>(random() % 3 == 0 ? 0 : random());
    std::vector<uint32_t> span = row;
    blend_solid_span_scalar(span.data(), count, c, coverage.data());
    for (int32_t i = 0; i < count; i++) ASSERT_EQ(span[i], coverage[i] ? blend_solid(row[i], c, coverage[i]) : row[i]);
#if defined(__SSE2__)
    std::vector<uint32_t> vector_span = row;
    blend_solid_span_sse2(vector_span.data(), count, c, coverage.data());
    ASSERT_EQ(vector_span, span) << std::hex << color;
#endif
  }
}

// Rows whose records are too many to list are read cell by cell; both ways give the same pixels, up
// to the rounding that the running sum carries along a row.
TEST_F(PainterTest, ManyRecordsPerRowGiveTheSamePixels) {
  canvas(700, 3);
  auto bars = [&](int32_t first, int32_t end) {
    std::vector<Value> v;
    for (int32_t i = first; i < end; i++) {
      // Two pixels apart between the halves, so that no pixel has a bar of each.
      const float x0 = 1.3f + 2.1f * static_cast<float>(i) + (i >= 160 ? 3.0f : 0.0f);
      const float x1 = x0 + 0.8f + 0.001f * static_cast<float>(i);
      std::vector<Value> bar = shape_values({{SHAPE_MOVE, {x0, 0.2f}},
                                             {SHAPE_LINE, {x1, 0.4f}},
                                             {SHAPE_LINE, {x1 + 0.3f, 2.7f}},
                                             {SHAPE_LINE, {x0 + 0.1f, 2.9f}},
                                             {SHAPE_CLOSE, {}}});
      v.insert(v.end(), bar.begin(), bar.end());
    }
    return array_of(heap, v);
  };
  ASSERT_EQ(fill(bars(0, 320), 0x80406080u), "");  // 640 records a row: read whole
  std::vector<uint32_t> whole(pixels(), pixels() + width * height);
  clear();
  ASSERT_EQ(fill(bars(0, 160), 0x80406080u), "");  // 320 records a row each: the listed walk
  ASSERT_EQ(fill(bars(160, 320), 0x80406080u), "");
  std::vector<uint32_t> halves(pixels(), pixels() + width * height);
  // The running sum carries the float rounding of the bars to its left, so a channel may differ by 1.
  int32_t equal = 0;
  for (size_t i = 0; i < whole.size(); i++) {
    for (int32_t shift = 0; shift < 32; shift += 8)
      ASSERT_LE(std::abs(int32_t((whole[i] >> shift) & 255) - int32_t((halves[i] >> shift) & 255)), 1) << i;
    equal += whole[i] == halves[i];
  }
  EXPECT_GT(equal, int32_t(whole.size()) * 99 / 100);
  EXPECT_NE(whole[width + 2], 0u);
}

// ---- Host operations --------------------------------------------------------------------------------

TEST_F(PainterTest, HostOperationsMakeAndReadPainters) {
  Value img = image(5, 4);
  Value p = painter_create_for_image(heap, img, -3, 7);
  ASSERT_TRUE(p.flag);
  EXPECT_EQ(get_array_length(heap, p), 17);
  float m[6];
  int32_t clip[4];
  Value back = make_int(0);
  ASSERT_TRUE(painter_get_info(heap, p, m, clip, &back));
  EXPECT_EQ(std::vector<float>(m, m + 6), (std::vector<float>{1, 0, -3, 0, 1, 7}));
  EXPECT_EQ(std::vector<int32_t>(clip, clip + 4), (std::vector<int32_t>{0, 0, 5, 4}));
  EXPECT_EQ(back.payload, img.payload);
  EXPECT_EQ(element_int(heap, p, 1), 0);
  EXPECT_EQ(element_int(heap, p, 6), 1);
  EXPECT_EQ(element_int(heap, p, 16), 0);
  // The clip comes back clamped, or all zero when empty.
  ASSERT_EQ(set_array_element(heap, p, PAINTER_CLIP_LEFT, make_int(-5)), 0);
  ASSERT_EQ(set_array_element(heap, p, PAINTER_CLIP_RIGHT, make_int(50)), 0);
  ASSERT_TRUE(painter_get_info(heap, p, nullptr, clip, nullptr));
  EXPECT_EQ(std::vector<int32_t>(clip, clip + 4), (std::vector<int32_t>{0, 0, 5, 4}));
  ASSERT_EQ(set_array_element(heap, p, PAINTER_CLIP_TOP, make_int(4)), 0);
  ASSERT_TRUE(painter_get_info(heap, p, nullptr, clip, nullptr));
  EXPECT_EQ(std::vector<int32_t>(clip, clip + 4), (std::vector<int32_t>{0, 0, 0, 0}));
  EXPECT_FALSE(painter_get_info(heap, create_array(heap, 17), nullptr, nullptr, nullptr));
  EXPECT_FALSE(painter_get_info(heap, create_array(heap, 3), nullptr, nullptr, nullptr));
  EXPECT_EQ(painter_create_for_image(heap, create_array(heap, 4), 0, 0).flag, 0u);
}

}  // namespace
}  // namespace zel

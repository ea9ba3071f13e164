// The shape natives: reversal (segment order, curve controls, implied moves, collapsed moves, the
// work area), hit tests by the nonzero rule (edges, nesting, curves, closed loops) and subdivision
// for offsets (pieces, tangents, closes, batching), with each native's failures.
#include <cmath>

#include "tests/image/shape_fixture.h"

namespace zel {
namespace {

// Runs the three shape natives through call() on arrays built from ShapeStep lists and compares
// what comes back value by value. The helpers reverse, hit and subdivide each wrap one native,
// supply an empty output array where it needs one and turn the result into plain C++ values.
// expect_shape compares commands and coordinates exactly, while expect_tangents allows a
// tolerance. Tests that need an output with earlier contents, or one that cannot grow, use call()
// directly.
struct ShapesTest : ImageTest {
  Value shape(std::initializer_list<ShapeStep> steps) { return make_shape(heap, steps); }

  // The reversed shape appended to a new array, or the error message.
  std::vector<Value> reverse(Value shape, bool skip, std::string* error_message = nullptr) {
    Value out = create_array(heap, 0);
    NativeCall c = call("shape_reverse#3", {shape, out, make_int(skip ? 1 : 0)});
    if (error_message) *error_message = message(c.error);
    if (c.error.payload != 0) return {};
    // The native returns the very array it was given, so the payloads must match and not just the
    // contents.
    EXPECT_EQ(c.result.payload, out.payload);
    return array_values(heap, out);
  }
  int32_t hit(Value shape, float x, float y) {
    NativeCall c = call("shape_hit_test#3", {shape, make_float(x), make_float(y)});
    EXPECT_EQ(c.error.payload, 0u) << message(c.error);
    return value_as_int(c.result);
  }
  // The native has two outputs: the new shape is its result, while the tangents go into the array
  // passed as its third argument.
  struct Subdivided {
    std::vector<Value> shape;
    std::vector<float> tangents;
    std::string error;
  };
  Subdivided subdivide(Value shape, float tolerance) {
    Value tangents = create_array(heap, 0);
    NativeCall c = call("shape_offset_subdivide#3", {shape, make_float(tolerance), tangents});
    Subdivided s;
    s.error = message(c.error);
    if (c.error.payload == 0) s.shape = array_values(heap, c.result);
    s.tangents = array_floats(heap, tangents);
    return s;
  }
};

// Values as the shape format writes them: commands integers, coordinates floats.
void expect_shape(const std::vector<Value>& actual, std::initializer_list<ShapeStep> steps) {
  std::vector<Value> expected = shape_values(steps);
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    // The flag tells a float from an integer, which the payload alone cannot: the integer 0 and
    // the float 0.0 share the payload 0.
    EXPECT_EQ(actual[i].flag, expected[i].flag) << i;
    EXPECT_EQ(actual[i].payload, expected[i].payload) << i << ": " << word_float(actual[i].payload);
  }
}

// ---- Reversing ------------------------------------------------------------------------------------

TEST_F(ShapesTest, ReversesEachSubpath) {
  // Each segment's end becomes its start. In the curve row the cubic runs from (5, 6) to (11, 12)
  // with controls (7, 8) and (9, 10); backwards it starts at (11, 12), takes (9, 10) before (7, 8)
  // and ends at (5, 6). The quadratic's single control (3, 4) stays.
  struct Case {
    const char* what;
    std::vector<Value> input;
    std::vector<Value> output;
  } cases[] = {
      {"triangle",
       shape_values({{SHAPE_MOVE, {0, 0}}, {SHAPE_LINE, {10, 0}}, {SHAPE_LINE, {0, 10}}, {SHAPE_CLOSE, {}}}),
       shape_values({{SHAPE_MOVE, {0, 10}}, {SHAPE_LINE, {10, 0}}, {SHAPE_LINE, {0, 0}}, {SHAPE_CLOSE, {}}})},
      {"no move: the subpath starts at (0, 0)", shape_values({{SHAPE_LINE, {5, 5}}, {SHAPE_LINE, {10, 0}}}),
       shape_values({{SHAPE_MOVE, {10, 0}}, {SHAPE_LINE, {5, 5}}, {SHAPE_LINE, {0, 0}}})},
      {"curves keep or swap their controls",
       shape_values({{SHAPE_MOVE, {1, 2}}, {SHAPE_QUADRATIC, {3, 4, 5, 6}}, {SHAPE_CUBIC, {7, 8, 9, 10, 11, 12}}}),
       shape_values({{SHAPE_MOVE, {11, 12}}, {SHAPE_CUBIC, {9, 10, 7, 8, 5, 6}}, {SHAPE_QUADRATIC, {3, 4, 1, 2}}})},
      {"repeated moves collapse, empty closes drop",
       shape_values({{SHAPE_MOVE, {1, 1}},
                     {SHAPE_MOVE, {2, 2}},
                     {SHAPE_LINE, {3, 3}},
                     {SHAPE_CLOSE, {}},
                     {SHAPE_CLOSE, {}},
                     {SHAPE_MOVE, {4, 4}},
                     {SHAPE_CLOSE, {}}}),
       shape_values({{SHAPE_MOVE, {3, 3}}, {SHAPE_LINE, {2, 2}}, {SHAPE_CLOSE, {}}})},
      {"two subpaths keep their order",
       shape_values(
           {{SHAPE_MOVE, {0, 0}}, {SHAPE_LINE, {1, 0}}, {SHAPE_MOVE, {5, 5}}, {SHAPE_LINE, {6, 6}}, {SHAPE_CLOSE, {}}}),
       shape_values({{SHAPE_MOVE, {1, 0}},
                     {SHAPE_LINE, {0, 0}},
                     {SHAPE_MOVE, {6, 6}},
                     {SHAPE_LINE, {5, 5}},
                     {SHAPE_CLOSE, {}}})},
      {"a segment after a close starts at the start point, when it fits",
       shape_values(
           {{SHAPE_MOVE, {9, 9}}, {SHAPE_MOVE, {0, 0}}, {SHAPE_LINE, {1, 0}}, {SHAPE_CLOSE, {}}, {SHAPE_LINE, {2, 2}}}),
       shape_values({{SHAPE_MOVE, {1, 0}},
                     {SHAPE_LINE, {0, 0}},
                     {SHAPE_CLOSE, {}},
                     {SHAPE_MOVE, {2, 2}},
                     {SHAPE_LINE, {0, 0}}})},
      {"denormals become zeros of their sign", shape_values({{SHAPE_MOVE, {1e-40f, -1e-40f}}, {SHAPE_LINE, {1, 1}}}),
       shape_values({{SHAPE_MOVE, {1, 1}}, {SHAPE_LINE, {0.0f, -0.0f}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Value> out = reverse(array_of(heap, c.input), false);
    ASSERT_EQ(out.size(), c.output.size());
    for (size_t i = 0; i < out.size(); i++) {
      EXPECT_EQ(out[i].flag, c.output[i].flag) << i;
      // Payloads are compared as bits, since 0.0 == -0.0 would hide a lost sign. The denormal row
      // needs this: 1e-40 and -1e-40 lie below the smallest normal float and must come out as 0.0
      // and -0.0.
      EXPECT_EQ(out[i].payload, c.output[i].payload) << i;
    }
  }
}

TEST_F(ShapesTest, ReverseAppendsAndCanSkipTheFirstMove) {
  Value triangle = shape({{SHAPE_MOVE, {0, 0}}, {SHAPE_LINE, {10, 0}}, {SHAPE_LINE, {0, 10}}, {SHAPE_CLOSE, {}}});
  expect_shape(reverse(triangle, true), {{SHAPE_LINE, {10, 0}}, {SHAPE_LINE, {0, 0}}, {SHAPE_CLOSE, {}}});
  Value out = array_of(heap, {make_int(7)});
  NativeCall c = call("shape_reverse#3", {triangle, out, make_int(0)});
  EXPECT_EQ(c.result.payload, out.payload);
  std::vector<Value> values = array_values(heap, out);
  // One value was there before, and the reversed triangle adds 3 + 3 + 3 + 1 = 10: a move and two
  // lines of three values each, and the bare close.
  ASSERT_EQ(values.size(), 11u);
  EXPECT_EQ(value_as_int(values[0]), 7);
  EXPECT_EQ(value_as_int(values[1]), 0);
}

TEST_F(ShapesTest, ReverseFailures) {
  // The input has 3 + 3 + 1 + 3 = 10 values, but its reversal would need 13, as the line after the
  // close wants a move of its own. The similar row in ReversesEachSubpath succeeds because its
  // first move, to (9, 9), collapses: 13 values go in and 13 come out.
  Value closed_then_line = shape({{SHAPE_MOVE, {0, 0}}, {SHAPE_LINE, {1, 0}}, {SHAPE_CLOSE, {}}, {SHAPE_LINE, {2, 2}}});
  // Skipping needs an opening move to drop. An empty shape, or a move whose empty close is
  // dropped, reverses to nothing, so both fail when skip is set.
  struct Case {
    Value shape;
    bool skip;
    const char* message;
  } cases[] = {
      {closed_then_line, false, "garbled coordinate values"},  // needs one move more than it has room for
      {create_array(heap, 0), true, "garbled coordinate values"},
      {shape({{SHAPE_MOVE, {0, 0}}, {SHAPE_CLOSE, {}}}), true, "garbled coordinate values"},
      {array_of(heap, {make_int(1), make_float(1)}), false, "garbled coordinate values"},
      {array_of(heap, {make_int(5)}), false, "garbled coordinate values"},
      {make_int(3), false, "invalid array access"},
  };
  for (const Case& c : cases) {
    std::string error;
    reverse(c.shape, c.skip, &error);
    EXPECT_EQ(error, c.message);
  }
  // A failing reversal leaves the output as it was; an output that cannot grow gives the heap's error.
  Value out = array_of(heap, {make_int(1)});
  // The array holds one value beforehand, so a length still at 1 rules out a partly appended
  // reversal.
  call("shape_reverse#3", {closed_then_line, out, make_int(0)});
  EXPECT_EQ(get_array_length(heap, out), 1);
  NativeCall c = call("shape_reverse#3", {shape({{SHAPE_LINE, {1, 1}}}), create_shared_array(heap, 2, 4), make_int(0)});
  EXPECT_EQ(message(c.error), "invalid shared array operation");
}

// ---- Hit testing ----------------------------------------------------------------------------------

TEST_F(ShapesTest, HitTestsByTheNonzeroRule) {
  Value square = rectangle_shape(heap, 0, 0, 10, 10);
  // Has three edges of the square but no left side. The hit test does not close the gap itself, so
  // (5, 5) counts as outside.
  Value open_square =
      shape({{SHAPE_MOVE, {0, 0}}, {SHAPE_LINE, {10, 0}}, {SHAPE_LINE, {10, 10}}, {SHAPE_LINE, {0, 10}}});
  // Both squares run in the same direction, so (5, 5) is wound twice; 2 is not zero and the point
  // is inside.
  std::vector<Value> same = shape_values({{SHAPE_MOVE, {0, 0}},
                                          {SHAPE_LINE, {10, 0}},
                                          {SHAPE_LINE, {10, 10}},
                                          {SHAPE_LINE, {0, 10}},
                                          {SHAPE_CLOSE, {}},
                                          {SHAPE_MOVE, {2, 2}},
                                          {SHAPE_LINE, {8, 2}},
                                          {SHAPE_LINE, {8, 8}},
                                          {SHAPE_LINE, {2, 8}},
                                          {SHAPE_CLOSE, {}}});
  // The inner square runs the other way, so the two turns cancel to 0 at (5, 5), which makes a
  // hole. Only the outer square surrounds (1, 1), so that point is inside.
  std::vector<Value> opposite = shape_values({{SHAPE_MOVE, {0, 0}},
                                              {SHAPE_LINE, {10, 0}},
                                              {SHAPE_LINE, {10, 10}},
                                              {SHAPE_LINE, {0, 10}},
                                              {SHAPE_CLOSE, {}},
                                              {SHAPE_MOVE, {2, 2}},
                                              {SHAPE_LINE, {2, 8}},
                                              {SHAPE_LINE, {8, 8}},
                                              {SHAPE_LINE, {8, 2}},
                                              {SHAPE_CLOSE, {}}});
  // A circle of radius 10 about (20, 20) from four cubic curves.
  const float k = 10 * 0.5523f;
  // Each curve bulges past the chord between its ends. (27, 27) lies about 9.9 from the centre,
  // inside the circle but beyond the chord from (30, 20) to (20, 30), so testing chords alone
  // would miss it. (28, 28) is about 11.3 away and outside.
  Value circle = shape({{SHAPE_MOVE, {30, 20}},
                        {SHAPE_CUBIC, {30, 20 + k, 20 + k, 30, 20, 30}},
                        {SHAPE_CUBIC, {20 - k, 30, 10, 20 + k, 10, 20}},
                        {SHAPE_CUBIC, {10, 20 - k, 20 - k, 10, 20, 10}},
                        {SHAPE_CUBIC, {20 + k, 10, 30, 20 - k, 30, 20}},
                        {SHAPE_CLOSE, {}}});
  // A loop that starts and ends at one point: its chord is empty but it encloses area.
  Value loop = shape({{SHAPE_MOVE, {0, 0}}, {SHAPE_CUBIC, {20, 20, -20, 20, 0, 0}}, {SHAPE_CLOSE, {}}});
  // The curve peaks halfway along at (10, 10), half the height of its control point, so y = 9 is
  // inside and y = 11 is not.
  Value parabola = shape({{SHAPE_MOVE, {0, 0}}, {SHAPE_QUADRATIC, {10, 20, 20, 0}}, {SHAPE_CLOSE, {}}});
  // On the border of the square, y = 0 and x = 10 are inside, while y = 10 and x = 0 are outside.
  // Where two such squares share an edge, a point along it thus belongs to just one of them.
  struct Case {
    Value shape;
    float x, y;
    int32_t inside;
  } cases[] = {
      {square, 5, 5, 1},
      {square, 15, 5, 0},
      {open_square, 5, 5, 0},
      {square, 5, 0, 1},
      {square, 5, 10, 0},
      {square, 0, 5, 0},
      {square, 10, 5, 1},
      {array_of(heap, same), 5, 5, 1},
      {array_of(heap, same), 1, 1, 1},
      {array_of(heap, opposite), 5, 5, 0},
      {array_of(heap, opposite), 1, 1, 1},
      {circle, 20, 20, 1},
      {circle, 27, 27, 1},
      {circle, 28, 28, 0},
      {circle, 29.7f, 20.5f, 1},
      {circle, 10.5f, 22, 1},
      {circle, 5, 20, 0},
      {loop, 0, 10, 1},
      {loop, 0, 20, 0},
      {parabola, 10, 9, 1},
      {parabola, 10, 11, 0},
      {create_array(heap, 0), 0, 0, 0},
  };
  // The loop's height is 60t(1 - t), at most 15 at t = 0.5, so (0, 10) is inside and (0, 20) is
  // above it. An empty shape gives 0 without an error.
  for (const Case& c : cases) EXPECT_EQ(hit(c.shape, c.x, c.y), c.inside) << c.x << ", " << c.y;
}

TEST_F(ShapesTest, HitTestFailures) {
  NativeCall c = call("shape_hit_test#3", {array_of(heap, {make_int(3), make_float(1)}), make_float(0), make_float(0)});
  EXPECT_EQ(message(c.error), "garbled coordinate values");
  c = call("shape_hit_test#3", {make_int(0), make_float(0), make_float(0)});
  EXPECT_EQ(message(c.error), "invalid array access");
}

// ---- Subdividing for offsets ----------------------------------------------------------------------

void expect_tangents(const std::vector<float>& actual, std::vector<float> expected, double tolerance = 1e-6) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) EXPECT_NEAR(actual[i], expected[i], tolerance) << i;
}

TEST_F(ShapesTest, SubdivisionCopiesLinesWithTheirTangents) {
  Subdivided line = subdivide(shape({{SHAPE_MOVE, {0, 0}}, {SHAPE_LINE, {3, 4}}}), 0.1f);
  expect_shape(line.shape, {{SHAPE_MOVE, {0, 0}}, {SHAPE_LINE, {3, 4}}});
  expect_tangents(line.tangents, {0.6f, 0.8f});

  Subdivided square = subdivide(rectangle_shape(heap, 0, 0, 10, 10), 0.1f);
  expect_shape(square.shape, {{SHAPE_MOVE, {0, 0}},
                              {SHAPE_LINE, {10, 0}},
                              {SHAPE_LINE, {10, 10}},
                              {SHAPE_LINE, {0, 10}},
                              {SHAPE_LINE, {0, 0}},
                              {SHAPE_CLOSE, {}}});
  // Four lines give four tangents, the last for the line that the close added, and the close
  // itself adds a fifth, a copy of the first.
  expect_tangents(square.tangents, {1, 0, 0, 1, -1, 0, 0, -1, 1, 0});

  // A zero-length line has the tangent (0, 0); so has a close without any segment.
  Subdivided empty =
      subdivide(shape({{SHAPE_MOVE, {2, 2}}, {SHAPE_LINE, {2, 2}}, {SHAPE_MOVE, {5, 5}}, {SHAPE_CLOSE, {}}}), 0.1f);
  expect_shape(empty.shape, {{SHAPE_MOVE, {2, 2}}, {SHAPE_LINE, {2, 2}}, {SHAPE_MOVE, {5, 5}}, {SHAPE_CLOSE, {}}});
  expect_tangents(empty.tangents, {0, 0, 0, 0});
}

// The pieces of a curve join end to start, and their tangents leave the start along the first
// control point and arrive at the end along the last.
TEST_F(ShapesTest, SubdivisionSplitsCurvesIntoPiecesWithTangents) {
  const float k = 100 * 0.5523f;
  Subdivided arc = subdivide(shape({{SHAPE_MOVE, {100, 0}}, {SHAPE_CUBIC, {100, k, k, 100, 0, 100}}}), 0.25f);
  ASSERT_EQ(arc.error, "");
  ASSERT_GT(arc.shape.size(), 3u);
  int32_t pieces = 0;
  // A cubic takes seven values, its command and three points, and the first one follows the three
  // values of the move.
  for (size_t at = 3; at < arc.shape.size(); at += 7, pieces++) ASSERT_EQ(value_as_int(arc.shape[at]), SHAPE_CUBIC);
  EXPECT_GE(pieces, 2);
  // Each piece has three tangents of two floats: at its start, middle and end.
  EXPECT_EQ(arc.tangents.size(), size_t(pieces) * 6);
  EXPECT_EQ(word_float(arc.shape.back().payload), 100.0f);
  EXPECT_NEAR(arc.tangents[0], 0, 1e-3);
  EXPECT_NEAR(arc.tangents[1], 1, 1e-3);
  EXPECT_NEAR(arc.tangents[arc.tangents.size() - 2], -1, 1e-3);
  EXPECT_NEAR(arc.tangents.back(), 0, 1e-3);
  for (size_t i = 0; i + 1 < arc.tangents.size(); i += 2)
    EXPECT_NEAR(std::hypot(arc.tangents[i], arc.tangents[i + 1]), 1, 1e-5);
  // Each piece's end tangent is the next piece's start tangent.
  for (int32_t p = 0; p + 1 < pieces; p++) {
    EXPECT_NEAR(arc.tangents[p * 6 + 4], arc.tangents[p * 6 + 6], 2e-3);
    EXPECT_NEAR(arc.tangents[p * 6 + 5], arc.tangents[p * 6 + 7], 2e-3);
  }

  // A quadratic curve stays whole within a loose tolerance and is cut 1024 times within none.
  Value bend = shape({{SHAPE_MOVE, {0, 0}}, {SHAPE_QUADRATIC, {10, 10, 20, 0}}});
  Subdivided whole = subdivide(bend, 100);
  expect_shape(whole.shape, {{SHAPE_MOVE, {0, 0}}, {SHAPE_QUADRATIC, {10, 10, 20, 0}}});
  expect_tangents(whole.tangents, {std::sqrt(0.5f), std::sqrt(0.5f), 1, 0, std::sqrt(0.5f), -std::sqrt(0.5f)}, 3e-3);
  Subdivided fine = subdivide(bend, 0);
  // A bent curve never meets a tolerance of 0, so only a limit stops the cutting; 1024 pieces are
  // ten rounds of halving. Each quadratic piece takes 5 values after the move's 3.
  EXPECT_EQ(fine.shape.size(), 3u + 1024 * 5);
  EXPECT_EQ(fine.tangents.size(), 1024u * 6);
  // A control point on the chord keeps the curve whole; controls on opposite sides split it.
  Subdivided straight = subdivide(shape({{SHAPE_CUBIC, {1, 1, 2, 2, 3, 3}}}), 0.0f);
  // Without a move the curve starts at (0, 0), so its controls lie on the chord to (3, 3). Seven
  // values mean one cubic and no added move, unlike a reversal.
  EXPECT_EQ(straight.shape.size(), 7u);
  // The controls lie on both sides of the chord, so even a tolerance of 1000 does not keep the
  // curve whole. Its first half runs from (0, 0) to (1.5, 0) with controls (0.5, 0.5) and (1,
  // 0.25), both on one side, so it is not cut again.
  Subdivided wave = subdivide(shape({{SHAPE_CUBIC, {1, 1, 2, -1, 3, 0}}}), 1000.0f);
  EXPECT_EQ(wave.shape.size(), 2u * 7);  // the halves no longer cross their chords
}

TEST_F(ShapesTest, SubdivisionCloseRepeatsTheFirstTangent) {
  Subdivided s = subdivide(shape({{SHAPE_MOVE, {0, 0}},
                                  {SHAPE_QUADRATIC, {5, 0, 10, 0}},
                                  {SHAPE_LINE, {0, 0}},
                                  {SHAPE_CLOSE, {}},
                                  {SHAPE_LINE, {0, 5}},
                                  {SHAPE_CLOSE, {}}}),
                           1.0f);
  // The first close finds the path already back at (0, 0) and adds no line. The second is reached
  // at (0, 5), so a line to (0, 0) comes before it.
  expect_shape(s.shape, {{SHAPE_MOVE, {0, 0}},
                         {SHAPE_QUADRATIC, {5, 0, 10, 0}},
                         {SHAPE_LINE, {0, 0}},
                         {SHAPE_CLOSE, {}},
                         {SHAPE_LINE, {0, 5}},
                         {SHAPE_LINE, {0, 0}},
                         {SHAPE_CLOSE, {}}});
  // Three tangents for the curve, (-1, 0) for the line back, then the close repeats (1, 0). After
  // that close the first tangent is taken afresh: (0, 1) for the line, (0, -1) for the added one,
  // and the second close repeats (0, 1), not (1, 0).
  expect_tangents(s.tangents, {1, 0, 1, 0, 1, 0, -1, 0, 1, 0, 0, 1, 0, -1, 0, 1});
}

TEST_F(ShapesTest, SubdivisionFailures) {
  Value tangents = array_of(heap, {make_int(9)});
  NativeCall c =
      call("shape_offset_subdivide#3", {array_of(heap, {make_int(0), make_float(1)}), make_float(1), tangents});
  EXPECT_EQ(message(c.error), "garbled coordinate values");
  c = call("shape_offset_subdivide#3", {rectangle_shape(heap, 0, 0, 1, 1), make_float(1), make_int(4)});
  EXPECT_EQ(message(c.error), "invalid array access");
  c = call("shape_offset_subdivide#3",
           {rectangle_shape(heap, 0, 0, 1, 1), make_float(1), create_shared_array(heap, 1, 4)});
  EXPECT_EQ(message(c.error), "invalid shared array operation");
  // Only the first call was given this array; it still holds just the value it began with, so the
  // garbled shape added no tangents.
  EXPECT_EQ(get_array_length(heap, tangents), 1);
}

}  // namespace
}  // namespace zel

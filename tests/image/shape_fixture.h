// Building shape arrays in tests: commands as integers, coordinates as floats, and reading a shape
// or a float array back.
#pragma once

#include <initializer_list>
#include <vector>

#include "image/shapes.h"
#include "tests/image/image_fixture.h"

namespace zel {

// One command and its coordinates, e.g. {SHAPE_LINE, {10, 0}}.
struct ShapeStep {
  uint32_t command;
  std::vector<float> coordinates;
};

inline std::vector<Value> shape_values(std::initializer_list<ShapeStep> steps) {
  std::vector<Value> values;
  for (const ShapeStep& s : steps) {
    values.push_back(make_int(static_cast<int32_t>(s.command)));
    for (float c : s.coordinates) values.push_back(make_float(c));
  }
  return values;
}

inline Value array_of(Heap* heap, const std::vector<Value>& values) {
  Value array = create_array(heap, static_cast<int32_t>(values.size()));
  EXPECT_EQ(set_array_elements(heap, array, 0, static_cast<int32_t>(values.size()), values.data()), 0);
  return array;
}

inline Value make_shape(Heap* heap, std::initializer_list<ShapeStep> steps) {
  return array_of(heap, shape_values(steps));
}

// The rectangle (x0, y0) to (x1, y1) as move, three lines and a close (clockwise on the screen).
inline Value rectangle_shape(Heap* heap, float x0, float y0, float x1, float y1) {
  return make_shape(heap, {{SHAPE_MOVE, {x0, y0}},
                           {SHAPE_LINE, {x1, y0}},
                           {SHAPE_LINE, {x1, y1}},
                           {SHAPE_LINE, {x0, y1}},
                           {SHAPE_CLOSE, {}}});
}

inline std::vector<Value> array_values(Heap* heap, Value array) {
  int32_t n = get_array_length(heap, array);
  std::vector<Value> values(n > 0 ? n : 0);
  if (n > 0) {
    EXPECT_EQ(get_array_elements(heap, array, 0, n, values.data()), 0);
  }
  return values;
}

inline std::vector<float> array_floats(Heap* heap, Value array) {
  std::vector<float> floats;
  for (Value v : array_values(heap, array)) floats.push_back(word_float(v.payload));
  return floats;
}

}  // namespace zel

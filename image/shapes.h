// Shapes inside the image library: a shape array read into plain 32-bit words (the payloads of its
// values), the command format with its operand counts, and the helpers that walk and write shapes.
// Used by the shape natives (shapes.cpp), the rasterizer and the painter.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/heap/heap.h"

namespace zel {

// A shape is a flat array of commands, each followed by its operands. The command is the value's
// payload as an integer, every operand the payload as a 32-bit float (the flag is not looked at).
enum ShapeCommand : uint32_t {
  SHAPE_MOVE = 0,       // x, y
  SHAPE_LINE = 1,       // x, y
  SHAPE_QUADRATIC = 2,  // control x, control y, x, y
  SHAPE_CUBIC = 3,      // first control x, y, second control x, y, x, y
  SHAPE_CLOSE = 4,      // no operands
};

constexpr const char* GARBLED_SHAPE = "garbled coordinate values";

// Operands of a command, or -1 for a value that is no command.
inline int32_t shape_operand_count(uint32_t command) {
  static const int8_t counts[] = {2, 2, 4, 6, 0};
  return command <= SHAPE_CLOSE ? counts[command] : -1;
}

inline float word_float(uint32_t word) {
  float f;
  memcpy(&f, &word, 4);
  return f;
}

inline uint32_t float_word(float f) {
  uint32_t word;
  memcpy(&word, &f, 4);
  return word;
}

// The value a native writes for a coordinate: a float value, with a denormal written as the zero of
// its sign (denormal bits would otherwise read as a reference).
inline Value coordinate_value(uint32_t word) {
  if ((word & 0x7F800000u) == 0) word &= 0x80000000u;
  return Value{word, 1};
}
inline Value coordinate_value(float f) { return coordinate_value(float_word(f)); }

// The payloads of a shape array, malloc'd (null when the shape is empty).
struct ShapeWords {
  uint32_t* words = nullptr;
  int32_t count = 0;
};

// Reads every payload of `shape`; 0, the heap's array error, or ERROR_OUT_OF_MEMORY. On failure
// out is left empty.
int32_t read_shape_words(Heap* heap, Value shape, ShapeWords* out);
void free_shape_words(ShapeWords* shape);

// True when some command is no command (0 to 4) or its operands run past the end.
bool shape_is_garbled(const ShapeWords& shape);

struct Point {
  float x, y;
};

// The squared distance of a curve's control point(s) from the chord, the test of flatness (at most
// 0.01 is flat). A chord shorter than about 1e-6 (a closed loop) measures from the start point.
float quadratic_flatness(Point p0, Point q, Point p2);
float cubic_flatness(Point p0, Point c1, Point c2, Point p3);

// Walks a well-formed shape command by command: `at` is the index of the next command.
struct ShapeCursor {
  const uint32_t* words;
  int32_t count;
  int32_t at;
};

inline ShapeCursor shape_cursor(const ShapeWords& shape) { return {shape.words, shape.count, 0}; }

// The next command and its operands (as floats in `operand`); false at the end of the shape.
inline bool next_shape_command(ShapeCursor* cursor, uint32_t* command, float operand[6]) {
  if (cursor->at >= cursor->count) return false;
  *command = cursor->words[cursor->at];
  const int32_t operands = shape_operand_count(*command);
  for (int32_t i = 0; i < operands; i++) operand[i] = word_float(cursor->words[cursor->at + 1 + i]);
  cursor->at += 1 + operands;
  return true;
}

// Appends `count` values to the end of `array`: 0 or the heap's error, in which case the array
// keeps its length.
int32_t append_array_values(Heap* heap, Value array, const Value* values, int32_t count);

}  // namespace zel

// Shapes: reading shape arrays, and the natives that work on shapes without an image:
// "shape_reverse#3", "shape_hit_test#3" (nonzero winding) and "shape_offset_subdivide#3" (curves cut
// into gently bent pieces with unit tangents for offset outlines). Every native checks the whole
// shape before it writes anything, so a garbled shape leaves its output arrays as they were.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <initializer_list>

#include "image/image_natives.h"
#include "image/shapes.h"
#include "runtime/heap/native.h"

namespace zel {

// ---- Reading --------------------------------------------------------------------------------------

int32_t read_shape_words(Heap* heap, Value shape, ShapeWords* out) {
  *out = ShapeWords{};
  const int32_t count = get_array_length(heap, shape);
  if (count < 0) return count;
  if (count == 0) return 0;
  uint32_t* words = static_cast<uint32_t*>(malloc(size_t(count) * sizeof(uint32_t)));
  if (!words) return ERROR_OUT_OF_MEMORY;
  Value chunk[256];
  for (int32_t at = 0; at < count; at += 256) {
    const int32_t n = std::min(256, count - at);
    if (int32_t rc = get_array_elements(heap, shape, at, n, chunk)) {
      free(words);
      return rc;
    }
    for (int32_t i = 0; i < n; i++) words[at + i] = chunk[i].payload;
  }
  *out = ShapeWords{words, count};
  return 0;
}

void free_shape_words(ShapeWords* shape) {
  free(shape->words);
  *shape = ShapeWords{};
}

bool shape_is_garbled(const ShapeWords& shape) {
  for (int32_t at = 0; at < shape.count;) {
    const int32_t operands = shape_operand_count(shape.words[at]);
    if (operands < 0 || operands >= shape.count - at) return true;
    at += 1 + operands;
  }
  return false;
}

int32_t append_array_values(Heap* heap, Value array, const Value* values, int32_t count) {
  const int32_t length = get_array_length(heap, array);
  if (length < 0) return length;
  if (count == 0) return 0;
  if (count > INT32_MAX - length) return ERROR_OUT_OF_MEMORY;
  if (int32_t rc = set_array_length(heap, array, length + count)) return rc;
  if (int32_t rc = set_array_elements(heap, array, length, count, values)) {
    set_array_length(heap, array, length);
    return rc;
  }
  return 0;
}

// A shape argument read and checked: raises the heap's error, "out of memory" or the garbled
// message and returns false.
static bool read_shape_argument(Heap* heap, Value* error, Value shape, ShapeWords* out) {
  if (int32_t rc = read_shape_words(heap, shape, out)) {
    raise_code(heap, error, rc);
    return false;
  }
  if (shape_is_garbled(*out)) {
    free_shape_words(out);
    raise_message(heap, error, GARBLED_SHAPE);
    return false;
  }
  return true;
}

// ---- Reversing ------------------------------------------------------------------------------------
// Each subpath is gathered as the offsets of its segments' commands; when it ends (a move, a close or
// the end of the shape) it is written backwards: a move to its last point, then each segment from the
// last to the first, ending at the segment's own start point. Points are copied as their bits.

struct WordPoint {
  uint32_t x, y;
};

struct Reversal {
  const uint32_t* words;
  int32_t* segments;  // offsets of the current subpath's segment commands
  int32_t segment_count;
  WordPoint start;  // the current subpath's start point
  Value* out;
  int32_t written;
  int32_t capacity;
  bool overflow;
};

static void put_value(Reversal* r, Value v) {
  if (r->written >= r->capacity) {
    r->overflow = true;
    return;
  }
  r->out[r->written++] = v;
}

static void put_point(Reversal* r, WordPoint p) {
  put_value(r, coordinate_value(p.x));
  put_value(r, coordinate_value(p.y));
}

static WordPoint operand_point(const uint32_t* words, int32_t offset, int32_t index) {
  return {words[offset + 1 + 2 * index], words[offset + 2 + 2 * index]};
}

// The end point of the segment whose command is at `offset`.
static WordPoint segment_end(const uint32_t* words, int32_t offset) {
  return operand_point(words, offset, shape_operand_count(words[offset]) / 2 - 1);
}

static void write_reversed_subpath(Reversal* r, bool closed) {
  if (r->segment_count == 0) return;
  put_value(r, make_int(SHAPE_MOVE));
  put_point(r, segment_end(r->words, r->segments[r->segment_count - 1]));
  for (int32_t k = r->segment_count - 1; k >= 0; k--) {
    const int32_t offset = r->segments[k];
    const uint32_t command = r->words[offset];
    const WordPoint to = k > 0 ? segment_end(r->words, r->segments[k - 1]) : r->start;
    put_value(r, make_int(static_cast<int32_t>(command)));
    if (command == SHAPE_QUADRATIC) put_point(r, operand_point(r->words, offset, 0));
    if (command == SHAPE_CUBIC) {
      put_point(r, operand_point(r->words, offset, 1));
      put_point(r, operand_point(r->words, offset, 0));
    }
    put_point(r, to);
  }
  if (closed) put_value(r, make_int(SHAPE_CLOSE));
  r->segment_count = 0;
}

// Reverses `shape` into r->out; false when it does not fit the work area.
static bool reverse_shape(const ShapeWords& shape, Reversal* r) {
  r->start = WordPoint{0, 0};
  for (int32_t at = 0; at < shape.count;) {
    const uint32_t command = shape.words[at];
    if (command == SHAPE_MOVE) {
      write_reversed_subpath(r, false);
      r->start = operand_point(shape.words, at, 0);
    } else if (command == SHAPE_CLOSE) {
      write_reversed_subpath(r, true);  // the current point is back at the start
    } else {
      r->segments[r->segment_count++] = at;
    }
    at += 1 + shape_operand_count(command);
  }
  write_reversed_subpath(r, false);
  return !r->overflow;
}

// "shape_reverse#3" (shape, output array, skip first move): appends the reversed shape to the output
// array and returns it.
Value native_shape_reverse(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  ShapeWords shape;
  if (!read_shape_argument(heap, error, params[0], &shape)) return make_int(0);
  // The work area holds the input's length, plus an implied move when the shape starts without one.
  const int64_t capacity = int64_t{shape.count} + (shape.count > 0 && shape.words[0] != SHAPE_MOVE ? 3 : 0);
  Value* out = static_cast<Value*>(malloc(size_t(std::max<int64_t>(capacity, 1)) * sizeof(Value)));
  int32_t* segments = static_cast<int32_t*>(malloc(size_t(std::max(shape.count, 1)) * sizeof(int32_t)));
  Value result = make_int(0);
  if (!out || !segments) {
    raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  } else {
    Reversal r{shape.words, segments, 0, {0, 0}, out, 0, static_cast<int32_t>(capacity), false};
    const bool skip = is_int(params[2]) && value_as_int(params[2]) != 0;
    if (!reverse_shape(shape, &r) || (skip && r.written == 0)) {
      raise_message(heap, error, GARBLED_SHAPE);
    } else {
      const int32_t first = skip ? 3 : 0;
      if (int32_t rc = append_array_values(heap, params[1], out + first, r.written - first))
        raise_code(heap, error, rc);
      else
        result = params[1];
    }
  }
  free(out);
  free(segments);
  free_shape_words(&shape);
  return result;
}

// ---- Hit testing ----------------------------------------------------------------------------------

// A curve is flat when its control points lie within 0.1 of the chord. Past a chord shorter than
// about 1e-6 (a closed loop) the distance is taken from the start point instead.
static float squared_distance_from_chord(Point p0, Point end, Point c) {
  const float dx = end.x - p0.x, dy = end.y - p0.y;
  const float cx = c.x - p0.x, cy = c.y - p0.y;
  const float chord = dx * dx + dy * dy;
  if (!(chord >= 1e-12f)) return cx * cx + cy * cy;
  const float cross = cx * dy - cy * dx;
  return cross * cross / chord;
}

float quadratic_flatness(Point p0, Point q, Point p2) { return squared_distance_from_chord(p0, p2, q); }

float cubic_flatness(Point p0, Point c1, Point c2, Point p3) {
  return std::max(squared_distance_from_chord(p0, p3, c1), squared_distance_from_chord(p0, p3, c2));
}

static Point midpoint(Point a, Point b) { return {(a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f}; }

struct WindingTest {
  float px, py;
  int32_t winding;
};

// Straight segments count +1 downward and -1 upward when they cross the test row left of the point.
static void wind_segment(WindingTest* w, Point a, Point b) {
  if (b.y > a.y) {
    if (a.y <= w->py && w->py < b.y && a.x + (b.x - a.x) / (b.y - a.y) * (w->py - a.y) < w->px) w->winding++;
  } else if (b.y <= w->py && w->py < a.y) {
    if (a.x + (b.x - a.x) / (b.y - a.y) * (w->py - a.y) < w->px) w->winding--;
  }
}

static bool row_in_span(float py, std::initializer_list<float> ys) { return std::min(ys) <= py && py < std::max(ys); }

static void wind_quadratic(WindingTest* w, Point p0, Point q, Point p2, int32_t depth) {
  if (depth >= 10 || quadratic_flatness(p0, q, p2) <= 0.01f) return wind_segment(w, p0, p2);
  const Point a = midpoint(p0, q), b = midpoint(q, p2), m = midpoint(a, b);
  if (row_in_span(w->py, {p0.y, a.y, m.y})) wind_quadratic(w, p0, a, m, depth + 1);
  if (row_in_span(w->py, {m.y, b.y, p2.y})) wind_quadratic(w, m, b, p2, depth + 1);
}

static void wind_cubic(WindingTest* w, Point p0, Point c1, Point c2, Point p3, int32_t depth) {
  if (depth >= 10 || cubic_flatness(p0, c1, c2, p3) <= 0.01f) return wind_segment(w, p0, p3);
  const Point a = midpoint(p0, c1), b = midpoint(c1, c2), c = midpoint(c2, p3);
  const Point d = midpoint(a, b), e = midpoint(b, c), m = midpoint(d, e);
  if (row_in_span(w->py, {p0.y, a.y, d.y, m.y})) wind_cubic(w, p0, a, d, m, depth + 1);
  if (row_in_span(w->py, {m.y, e.y, c.y, p3.y})) wind_cubic(w, m, e, c, p3, depth + 1);
}

static int32_t shape_winding(const ShapeWords& shape, float px, float py) {
  WindingTest w{px, py, 0};
  Point current{0, 0}, start{0, 0};
  ShapeCursor cursor = shape_cursor(shape);
  uint32_t command;
  float o[6];
  while (next_shape_command(&cursor, &command, o)) {
    switch (command) {
      case SHAPE_MOVE: current = start = {o[0], o[1]}; break;
      case SHAPE_LINE:
        wind_segment(&w, current, {o[0], o[1]});
        current = {o[0], o[1]};
        break;
      case SHAPE_QUADRATIC:
        wind_quadratic(&w, current, {o[0], o[1]}, {o[2], o[3]}, 0);
        current = {o[2], o[3]};
        break;
      case SHAPE_CUBIC:
        wind_cubic(&w, current, {o[0], o[1]}, {o[2], o[3]}, {o[4], o[5]}, 0);
        current = {o[4], o[5]};
        break;
      case SHAPE_CLOSE:
        wind_segment(&w, current, start);
        current = start;
        break;
    }
  }
  return w.winding;
}

// "shape_hit_test#3" (shape, x, y): 1 when the point is inside by the nonzero rule, else 0.
Value native_shape_hit_test(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  ShapeWords shape;
  if (!read_shape_argument(heap, error, params[0], &shape)) return make_int(0);
  const int32_t winding = shape_winding(shape, word_float(params[1].payload), word_float(params[2].payload));
  free_shape_words(&shape);
  return make_int(winding != 0 ? 1 : 0);
}

// ---- Subdividing for offsets ----------------------------------------------------------------------
// Output values and tangents gather in batches that are appended to their arrays when full, so that
// long shapes do not grow the arrays one value at a time.

constexpr int32_t BATCH_VALUES = 256;

struct Batch {
  Value array;
  Value values[BATCH_VALUES];
  int32_t count;
};

struct Subdivision {
  Heap* heap;
  float tolerance_squared;
  Batch shape;
  Batch tangents;
  int32_t rc;           // the first error of an append, 0 while all went well
  Point first_tangent;  // of the current subpath's first segment
  bool has_first_tangent;
};

static void flush_batch(Subdivision* s, Batch* batch) {
  if (s->rc == 0 && batch->count > 0) s->rc = append_array_values(s->heap, batch->array, batch->values, batch->count);
  batch->count = 0;
}

static void put(Subdivision* s, Batch* batch, Value v) {
  if (batch->count == BATCH_VALUES) flush_batch(s, batch);
  batch->values[batch->count++] = v;
}

static void put_command(Subdivision* s, uint32_t command) {
  put(s, &s->shape, make_int(static_cast<int32_t>(command)));
}

static void put_shape_point(Subdivision* s, Point p) {
  put(s, &s->shape, coordinate_value(p.x));
  put(s, &s->shape, coordinate_value(p.y));
}

// The unit vector of (dx, dy); a vector no longer than 1e-6 is divided by 1 instead.
static Point unit_vector(float dx, float dy) {
  const float length = std::sqrt(dx * dx + dy * dy);
  const float divisor = length > 0.000001f ? length : 1.0f;
  return {dx / divisor, dy / divisor};
}

static void put_tangent(Subdivision* s, Point t) {
  if (!s->has_first_tangent) {
    s->first_tangent = t;
    s->has_first_tangent = true;
  }
  put(s, &s->tangents, coordinate_value(t.x));
  put(s, &s->tangents, coordinate_value(t.y));
}

static Point quadratic_at(const Point p[3], float t) {
  const float u = 1 - t;
  const float w0 = u * u, w1 = 2 * t * u, w2 = t * t;
  return {w0 * p[0].x + w1 * p[1].x + w2 * p[2].x, w0 * p[0].y + w1 * p[1].y + w2 * p[2].y};
}

static Point cubic_at(const Point p[4], float t) {
  const float u = 1 - t;
  const float w0 = u * u * u, w1 = 3 * t * u * u, w2 = 3 * t * t * u, w3 = t * t * t;
  return {w0 * p[0].x + w1 * p[1].x + w2 * p[2].x + w3 * p[3].x, w0 * p[0].y + w1 * p[1].y + w2 * p[2].y + w3 * p[3].y};
}

static Point difference(Point a, Point b) { return unit_vector(a.x - b.x, a.y - b.y); }

// A written piece's three tangents: leaving its start, at its middle, arriving at its end.
template <typename At>
static void put_piece_tangents(Subdivision* s, const Point* p, int32_t last, At at) {
  put_tangent(s, difference(at(p, 0.001f), p[0]));
  put_tangent(s, difference(at(p, 0.501f), at(p, 0.5f)));
  put_tangent(s, difference(at(p, 1.001f), p[last]));
}

static float squared_distance(Point a, Point b) { return (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y); }

static void subdivide_quadratic(Subdivision* s, const Point p[3], int32_t depth) {
  const Point mid = {(p[0].x + 2 * p[1].x + p[2].x) / 4, (p[0].y + 2 * p[1].y + p[2].y) / 4};
  const Point third = {(p[0].x + p[1].x + p[2].x) * 0.333333f, (p[0].y + p[1].y + p[2].y) * 0.333333f};
  if (s->tolerance_squared > squared_distance(mid, third) || depth > 9) {
    put_command(s, SHAPE_QUADRATIC);
    put_shape_point(s, p[1]);
    put_shape_point(s, p[2]);
    put_piece_tangents(s, p, 2, quadratic_at);
    return;
  }
  const Point a = midpoint(p[0], p[1]), b = midpoint(p[1], p[2]), m = midpoint(a, b);
  const Point first[3] = {p[0], a, m}, second[3] = {m, b, p[2]};
  subdivide_quadratic(s, first, depth + 1);
  subdivide_quadratic(s, second, depth + 1);
}

// The value of the line equation of the chord p0 -> p3 at q: its sign tells q's side.
static float chord_side(Point p0, Point p3, Point q) {
  return (p3.x - p0.x) * (q.y - p0.y) - (p3.y - p0.y) * (q.x - p0.x);
}

static void subdivide_cubic(Subdivision* s, const Point p[4], int32_t depth) {
  const float side1 = chord_side(p[0], p[3], p[1]), side2 = chord_side(p[0], p[3], p[2]);
  const Point mid = cubic_at(p, 0.5f);
  const Point mean = {(p[0].x + p[1].x + p[2].x + p[3].x) * 0.25f, (p[0].y + p[1].y + p[2].y + p[3].y) * 0.25f};
  const bool same_side = (side1 > 0 && side2 > 0) || (side1 < 0 && side2 < 0);
  if (side2 == 0 || side1 == 0 || (same_side && s->tolerance_squared > squared_distance(mid, mean)) || depth > 9) {
    put_command(s, SHAPE_CUBIC);
    put_shape_point(s, p[1]);
    put_shape_point(s, p[2]);
    put_shape_point(s, p[3]);
    put_piece_tangents(s, p, 3, cubic_at);
    return;
  }
  const Point a = midpoint(p[0], p[1]), b = midpoint(p[1], p[2]), c = midpoint(p[2], p[3]);
  const Point d = midpoint(a, b), e = midpoint(b, c), m = midpoint(d, e);
  const Point first[4] = {p[0], a, d, m}, second[4] = {m, e, c, p[3]};
  subdivide_cubic(s, first, depth + 1);
  subdivide_cubic(s, second, depth + 1);
}

static void put_line(Subdivision* s, Point from, Point to) {
  put_command(s, SHAPE_LINE);
  put_shape_point(s, to);
  put_tangent(s, unit_vector(to.x - from.x, to.y - from.y));
}

static void subdivide_shape(Subdivision* s, const ShapeWords& shape) {
  Point current{0, 0}, start{0, 0};
  ShapeCursor cursor = shape_cursor(shape);
  uint32_t command;
  float o[6];
  while (s->rc == 0 && next_shape_command(&cursor, &command, o)) {
    switch (command) {
      case SHAPE_MOVE:
        current = start = {o[0], o[1]};
        s->has_first_tangent = false;
        put_command(s, SHAPE_MOVE);
        put_shape_point(s, current);
        break;
      case SHAPE_LINE:
        put_line(s, current, {o[0], o[1]});
        current = {o[0], o[1]};
        break;
      case SHAPE_QUADRATIC: {
        const Point p[3] = {current, {o[0], o[1]}, {o[2], o[3]}};
        subdivide_quadratic(s, p, 0);
        current = p[2];
        break;
      }
      case SHAPE_CUBIC: {
        const Point p[4] = {current, {o[0], o[1]}, {o[2], o[3]}, {o[4], o[5]}};
        subdivide_cubic(s, p, 0);
        current = p[3];
        break;
      }
      case SHAPE_CLOSE: {
        if (std::sqrt(squared_distance(current, start)) > 0.000001f) put_line(s, current, start);
        put_command(s, SHAPE_CLOSE);
        // The direction in which the subpath left its start; a subpath without segments has none.
        const Point first = s->has_first_tangent ? s->first_tangent : Point{0, 0};
        put(s, &s->tangents, coordinate_value(first.x));
        put(s, &s->tangents, coordinate_value(first.y));
        current = start;
        s->has_first_tangent = false;
        break;
      }
    }
  }
  flush_batch(s, &s->shape);
  flush_batch(s, &s->tangents);
}

// "shape_offset_subdivide#3" (shape, tolerance, tangent array): a new shape with every curve split
// into pieces, the unit tangents of every written command appended to the tangent array.
Value native_shape_offset_subdivide(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  ShapeWords shape;
  if (!read_shape_argument(heap, error, params[0], &shape)) return make_int(0);
  const int32_t tangents_length = get_array_length(heap, params[2]);
  Value result = tangents_length < 0 ? make_int(0) : create_array(heap, 0);
  if (tangents_length < 0 || !result.flag) {
    free_shape_words(&shape);
    return raise_code(heap, error, tangents_length < 0 ? tangents_length : ERROR_OUT_OF_MEMORY);
  }
  Subdivision* s = static_cast<Subdivision*>(malloc(sizeof(Subdivision)));
  if (!s) {
    free_shape_words(&shape);
    return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  }
  const float tolerance = word_float(params[1].payload);
  s->heap = heap;
  s->tolerance_squared = tolerance * tolerance;
  s->shape.array = result;
  s->shape.count = 0;
  s->tangents.array = params[2];
  s->tangents.count = 0;
  s->rc = 0;
  s->has_first_tangent = false;
  subdivide_shape(s, shape);
  const int32_t rc = s->rc;
  free(s);
  free_shape_words(&shape);
  if (rc != 0) return raise_code(heap, error, rc);
  return result;
}

}  // namespace zel

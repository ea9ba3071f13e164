// The rasterizer: build_edges (transform, curve flattening, rows clamped to the table, pooled
// records), row_coverage (exact areas per cell, cells left of the window gathered in one step), and
// rasterize_rows, which walks each row's running sum sparsely: cells no record touched keep the
// coverage of the cell before, so the inside of a shape goes to the sink as one run.
#include "image/rasterizer.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace zel {

// ---- Conversions ----------------------------------------------------------------------------------

int32_t saturate_to_int(double value) {
  if (!(value == value)) return 0;
  if (value <= -2147483648.0) return INT32_MIN;
  if (value >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(value);
}

int32_t saturate_floor(double value) { return saturate_to_int(std::floor(value)); }

// A double stored as a float that stays finite (edges far outside any image stay far outside).
static float bounded_float(double value) {
  constexpr double LIMIT = 1e30;
  return static_cast<float>(std::clamp(value, -LIMIT, LIMIT));
}

// ---- Work memory ----------------------------------------------------------------------------------

static std::atomic<RasterAllocate> raster_allocator{nullptr};

void set_raster_allocator(RasterAllocate allocate) { raster_allocator.store(allocate); }

void* raster_allocate(size_t bytes, bool zeroed) {
  RasterAllocate allocate = raster_allocator.load(std::memory_order_relaxed);
  if (allocate) return allocate(bytes, zeroed);
  return zeroed ? calloc(1, bytes) : malloc(bytes);
}

// ---- Pools and tables -----------------------------------------------------------------------------

// Each thread keeps the last block it gave back for its next fill, so that a run of small fills does
// not take and return a 96 KiB block each time. Freed when the thread ends.
struct SpareBlock {
  EdgeBlock* block = nullptr;
  ~SpareBlock() { free(block); }
};
static thread_local SpareBlock spare_block;

void free_edge_pool(EdgePool* pool) {
  while (EdgeBlock* block = pool->blocks) {
    pool->blocks = block->next;
    if (!spare_block.block)
      spare_block.block = block;
    else
      free(block);
  }
}

void free_edge_table(EdgeTable* table) {
  free(table->heads);
  *table = EdgeTable{};
}

bool box_is_empty(const BoundingBox& box) { return !(box.xmin <= box.xmax) || !(box.ymin <= box.ymax); }

static Point transformed(const float* m, float x, float y) {
  if (!m) return {x, y};
  return {m[0] * x + m[1] * y + m[2], m[3] * x + m[4] * y + m[5]};
}

static void include_point(BoundingBox* box, Point p) {
  if (!std::isfinite(p.x) || !std::isfinite(p.y)) return;
  box->xmin = std::min(box->xmin, p.x);
  box->xmax = std::max(box->xmax, p.x);
  box->ymin = std::min(box->ymin, p.y);
  box->ymax = std::max(box->ymax, p.y);
}

BoundingBox shape_bounding_box(const ShapeWords& shape, const float* transform) {
  BoundingBox box{INFINITY, INFINITY, -INFINITY, -INFINITY};
  ShapeCursor cursor = shape_cursor(shape);
  uint32_t command;
  float o[6];
  while (next_shape_command(&cursor, &command, o)) {
    for (int32_t i = 0; i + 1 < shape_operand_count(command); i += 2)
      include_point(&box, transformed(transform, o[i], o[i + 1]));
  }
  return box;
}

// ---- Building edges -------------------------------------------------------------------------------

struct EdgeBuilder {
  int32_t top, bottom;
  EdgeTable* table;
  EdgePool* pool;
  bool out_of_memory;
};

static EdgeRecord* new_record(EdgeBuilder* b) {
  EdgeBlock* block = b->pool->blocks;
  if (!block || block->count == EDGE_BLOCK_RECORDS) {
    EdgeBlock* fresh = spare_block.block;
    spare_block.block = nullptr;
    if (!fresh) fresh = static_cast<EdgeBlock*>(raster_allocate(sizeof(EdgeBlock), false));
    if (!fresh) {
      b->out_of_memory = true;
      return nullptr;
    }
    fresh->next = block;
    fresh->count = 0;
    b->pool->blocks = block = fresh;
  }
  return &block->records[block->count++];
}

// One record per row the edge crosses, rows clamped to the table: first = max(top, floor(ymin)),
// last = min(bottom - 1, floor(ymax)), each piece's height min(ymax, row + 1) - max(ymin, row).
// Worked in doubles, so that no difference of far-apart floats overflows.
static void add_edge(EdgeBuilder* b, Point p0, Point p1) {
  if (b->out_of_memory) return;
  if (!std::isfinite(p0.x) || !std::isfinite(p0.y) || !std::isfinite(p1.x) || !std::isfinite(p1.y)) return;
  const double y0 = p0.y, y1 = p1.y;
  const double ymin = std::min(y0, y1), ymax = std::max(y0, y1);
  if (ymax - ymin < 0.001) return;
  const double first = std::max<double>(b->top, std::floor(ymin));
  const double last = std::min<double>(b->bottom - 1, std::floor(ymax));
  if (first > last) return;
  const double k = (double{p1.x} - p0.x) / (y1 - y0);
  const double xt = y0 < y1 ? p0.x : p1.x;
  const float slope = bounded_float(std::fabs(k));
  const float direction = y1 > y0 ? 1.0f : -1.0f;
  for (int32_t row = static_cast<int32_t>(first); row <= static_cast<int32_t>(last); row++) {
    const double enter = std::max<double>(ymin, row);
    const double height = std::min<double>(ymax, row + 1.0) - enter;
    if (!(height > 0)) continue;
    const double x = xt + k * (enter - ymin);
    EdgeRecord* r = new_record(b);
    if (!r) return;
    r->x = bounded_float(k >= 0 ? x : x + k * height);
    r->slope = slope;
    r->height = static_cast<float>(height);
    r->direction = direction;
    EdgeRecord** head = &b->table->heads[row - b->top];
    r->next = *head;
    *head = r;
  }
}

static void flatten_quadratic(EdgeBuilder* b, Point p0, Point q, Point p2, int32_t depth) {
  if (depth <= 9 && quadratic_flatness(p0, q, p2) > 0.01f) {
    const Point a = {(p0.x + q.x) * 0.5f, (p0.y + q.y) * 0.5f}, c = {(q.x + p2.x) * 0.5f, (q.y + p2.y) * 0.5f};
    const Point m = {(a.x + c.x) * 0.5f, (a.y + c.y) * 0.5f};
    flatten_quadratic(b, p0, a, m, depth + 1);
    flatten_quadratic(b, m, c, p2, depth + 1);
    return;
  }
  add_edge(b, p0, p2);
}

static Point mid(Point a, Point b) { return {(a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f}; }

static void flatten_cubic(EdgeBuilder* b, Point p0, Point c1, Point c2, Point p3, int32_t depth) {
  if (depth <= 9 && cubic_flatness(p0, c1, c2, p3) > 0.01f) {
    const Point a = mid(p0, c1), m1 = mid(c1, c2), c = mid(c2, p3);
    const Point d = mid(a, m1), e = mid(m1, c), m = mid(d, e);
    flatten_cubic(b, p0, a, d, m, depth + 1);
    flatten_cubic(b, m, e, c, p3, depth + 1);
    return;
  }
  add_edge(b, p0, p3);
}

int32_t build_edges(const ShapeWords& shape, const float* transform, int32_t top, int32_t bottom, EdgeTable* table,
                    EdgePool* pool, BoundingBox* box) {
  *table = EdgeTable{};
  if (shape_is_garbled(shape)) return BUILD_GARBLED;
  if (box) *box = shape_bounding_box(shape, transform);
  table->top = top;
  table->bottom = std::max(top, bottom);
  if (table->bottom > top) {
    table->heads = static_cast<EdgeRecord**>(raster_allocate(size_t(table->bottom - top) * sizeof(EdgeRecord*), true));
    if (!table->heads) return BUILD_OUT_OF_MEMORY;
  }
  if (!table->heads) return BUILD_OK;
  EdgeBuilder b{top, table->bottom, table, pool, false};
  Point current{0, 0}, start{0, 0};
  ShapeCursor cursor = shape_cursor(shape);
  uint32_t command;
  float o[6];
  while (!b.out_of_memory && next_shape_command(&cursor, &command, o)) {
    switch (command) {
      case SHAPE_MOVE: current = start = transformed(transform, o[0], o[1]); break;
      case SHAPE_LINE: {
        const Point p = transformed(transform, o[0], o[1]);
        add_edge(&b, current, p);
        current = p;
        break;
      }
      case SHAPE_QUADRATIC: {
        const Point q = transformed(transform, o[0], o[1]), p = transformed(transform, o[2], o[3]);
        flatten_quadratic(&b, current, q, p, 0);
        current = p;
        break;
      }
      case SHAPE_CUBIC: {
        const Point c1 = transformed(transform, o[0], o[1]), c2 = transformed(transform, o[2], o[3]);
        const Point p = transformed(transform, o[4], o[5]);
        flatten_cubic(&b, current, c1, c2, p, 0);
        current = p;
        break;
      }
      case SHAPE_CLOSE:
        add_edge(&b, current, start);
        current = start;
        break;
    }
  }
  if (b.out_of_memory) {
    free_edge_table(table);
    return BUILD_OUT_OF_MEMORY;
  }
  return BUILD_OK;
}

// ---- One row --------------------------------------------------------------------------------------

// floor(v) clamped to [c0, c1 - 1], clamped in float first (NaN to c0).
static int32_t clamped_cell(float v, int32_t c0, int32_t c1) {
  if (!(v >= static_cast<float>(c0))) return c0;
  if (v >= static_cast<float>(c1)) return c1 - 1;
  return std::min(c1 - 1, static_cast<int32_t>(v));
}

// Notes the cells [first, last] (indices) that a record wrote.
static void note_written(CellIntervals* list, int32_t c0, int32_t first, int32_t last) {
  if (!list || list->count < 0) return;
  if (list->count == list->capacity) {
    list->count = -1;
    return;
  }
  list->intervals[list->count++] = {c0 + first, c0 + last};
}

TouchedCells row_coverage(const EdgeRecord* r, float* cells, int32_t c0, int32_t c1, CellIntervals* list) {
  TouchedCells touched{INT32_MAX, INT32_MIN, INT32_MIN};
  const float left = static_cast<float>(c0), right = static_cast<float>(c1);
  int32_t written = -1;  // the largest index written
  for (; r; r = r->next) {
    const float x = r->x, s = r->slope, h = r->height, d = r->direction;
    touched.lo = std::min(touched.lo, clamped_cell(x, c0, c1));
    touched.hi = std::max(touched.hi, clamped_cell(x + s * h, c0, c1));
    if (!(x < right)) continue;  // right of the window: adds nothing
    if (s < 0.001f) {
      // A vertical piece: its height splits between the cell it lies in and the next.
      if (x < left) {
        cells[0] += h * d;
        written = std::max(written, 0);
        note_written(list, c0, 0, 0);
        continue;
      }
      const int32_t i = static_cast<int32_t>(x);
      const float inside = (1 - (x - static_cast<float>(i))) * h * d;
      cells[i - c0] += inside;
      cells[i - c0 + 1] += h * d - inside;
      written = std::max(written, i - c0 + 1);
      note_written(list, c0, i - c0, i - c0 + 1);
      continue;
    }
    float remaining = h, cx = x;
    if (cx < left) {
      // The height spent left of the window counts whole for every cell of it, in one step.
      const float spent = (left - cx) / s;
      if (!(spent < remaining)) {
        cells[0] += remaining * d;
        written = std::max(written, 0);
        note_written(list, c0, 0, 0);
        continue;
      }
      cells[0] += spent * d;
      remaining -= spent;
      cx = left;
    }
    int32_t i = static_cast<int32_t>(cx);
    const int32_t first_written = x < left ? 0 : i - c0;
    bool finished = false;
    const float to_border = static_cast<float>(i + 1) - cx;
    const float t = to_border / s;  // height needed to reach the cell's right border
    if (t <= remaining) {
      const float area = to_border * t / 2;  // the triangle right of the piece in cell i
      cells[i - c0] += area * d;
      float next = cells[i - c0 + 1] + (t - area) * d;  // cell i + 1, kept in a register while walking
      remaining -= t;
      i++;
      // From here on the piece enters every cell at its left border, so each full cell takes the same
      // height, (i + 1 - i) / s = 1 / s, and the same triangle: one division for the whole walk. The
      // cells get their terms in the same order as one step at a time would give them.
      const float step = 1.0f / s, half = step / 2;
      while (i < c1 && step <= remaining) {
        cells[i - c0] = next + half * d;
        next = cells[i - c0 + 1] + (step - half) * d;
        remaining -= step;
        i++;
      }
      cells[i - c0] = next;
      cx = static_cast<float>(i);
      finished = i == c1;  // the rest lies right of the window
    }
    if (!finished) {
      const float xe = cx + s * remaining;
      const float area = (xe - cx) * remaining / 2 + (static_cast<float>(i + 1) - xe) * remaining;
      cells[i - c0] += area * d;
      cells[i - c0 + 1] += (remaining - area) * d;
    }
    written = std::max(written, std::min(i, c1 - 1) - c0 + 1);
    note_written(list, c0, first_written, std::min(i, c1 - 1) - c0 + 1);
  }
  if (written >= 0) touched.written_end = std::max(c0 + written, touched.hi + 1);
  return touched;
}

uint32_t coverage_of_sum(float sum) {
  const float v = std::fabs(sum) * 255 + 0.5f;
  if (!(v == v)) return 0;
  if (v >= 255) return 255;
  return static_cast<uint32_t>(v);
}

uint32_t clip_coverage(uint32_t coverage, float clip_sum, int32_t mode) {
  const int64_t q = int64_t{saturate_to_int(clip_sum * -256.0f + 0.5f)} - 256 * (int64_t{mode} - 1);
  if (q < 0) return 0;
  if (q <= 256) return (coverage * static_cast<uint32_t>(q)) >> 8;
  return coverage;
}

uint32_t clip_subpixel_coverage(uint32_t coverage, float clip_sum, int32_t mode) {
  const int64_t q = 255 * (1 - int64_t{mode}) + saturate_to_int(clip_sum * -255.0f + 0.5f);
  if (q < 0) return 0;
  if (q < 255) return (static_cast<uint32_t>(q) * coverage * 257 + 255) >> 16;
  return (coverage * 65535 + 255) >> 16;
}

// ---- Rows -----------------------------------------------------------------------------------------

// Intervals listed per row for the shape and the clip shape together; rows with more records are
// read whole.
constexpr int32_t ROW_INTERVALS = 512;

struct RowWork {
  float* cells;
  float* clip_cells;        // null without a clip shape
  uint8_t* coverage;        // per pixel (three bytes in subpixel mode)
  uint8_t* cell_coverage;   // subpixel mode: per cell, with one cell of margin on each side
  CellInterval* intervals;  // ROW_INTERVALS
};

static size_t cell_count(const ShapeRaster& r) { return size_t(r.c1 - r.c0) + 1; }
static size_t pixel_count(const ShapeRaster& r) { return size_t(r.c1 - r.c0) / (r.subpixel ? 3 : 1) + 2; }

size_t raster_work_bytes(const ShapeRaster& r) {
  const size_t floats = cell_count(r) * (r.clip_mode != 0 ? 2 : 1);
  return ROW_INTERVALS * sizeof(CellInterval) + floats * sizeof(float) + 2 * (3 * pixel_count(r) + 8);
}

static RowWork row_work(const ShapeRaster& r, void* memory) {
  RowWork w;
  w.intervals = static_cast<CellInterval*>(memory);
  w.cells = reinterpret_cast<float*>(w.intervals + ROW_INTERVALS);
  w.clip_cells = r.clip_mode != 0 ? w.cells + cell_count(r) : nullptr;
  w.coverage = reinterpret_cast<uint8_t*>(w.cells + cell_count(r) * (r.clip_mode != 0 ? 2 : 1));
  w.cell_coverage = w.coverage + 3 * pixel_count(r) + 8;
  return w;
}

// Most rows leave one or two cells to clear, which are not worth a call.
static void clear_cells(float* cells, int32_t c0, int32_t from, int32_t to) {
  if (!cells || to < from) return;
  float* p = cells + (from - c0);
  const int32_t n = to - from + 1;
  if (n > 2) {
    memset(p, 0, size_t(n) * sizeof(float));
    return;
  }
  p[0] = 0;
  if (n == 2) p[1] = 0;
}

static uint32_t pixel_coverage(const ShapeRaster& r, float sum, float clip_sum) {
  const uint32_t v = coverage_of_sum(sum);
  return r.clip_mode != 0 ? clip_coverage(v, clip_sum, r.clip_mode) : v;
}

// Runs of at least this many untouched cells go to the sink as runs, shorter ones within spans.
constexpr int32_t SHORTEST_RUN = 4;

// The written intervals in order, those that touch or overlap merged; their count.
static int32_t merge_intervals(CellInterval* v, int32_t n) {
  if (n > 16) {
    std::sort(v, v + n, [](const CellInterval& a, const CellInterval& b) { return a.first < b.first; });
  } else {
    for (int32_t i = 1; i < n; i++)
      for (int32_t j = i; j > 0 && v[j].first < v[j - 1].first; j--) std::swap(v[j], v[j - 1]);
  }
  int32_t out = 0;
  for (int32_t i = 0; i < n; i++) {
    if (out > 0 && v[i].first <= v[out - 1].last + 1)
      v[out - 1].last = std::max(v[out - 1].last, v[i].last);
    else
      v[out++] = v[i];
  }
  return out;
}

// Normal mode: one walk over [lo, hi] keeping the running sums. A cell that no record wrote holds 0
// and leaves the sums as they are, so a stretch of them shares one coverage: with the written
// intervals known, the walk steps over such stretches at once.
struct RowWalk {
  const ShapeRaster& r;
  const RowWork& w;
  const CoverageSink& sink;
  int32_t y;
  float* cells;
  float* clip_cells;
  float sum = 0, clip_sum = 0;
  int32_t span_x = 0, span_count = 0;

  void flush(int32_t next) {
    if (span_count > 0) sink.span(sink.data, sink.scratch, y, span_x, span_count, w.coverage);
    span_count = 0;
    span_x = next;
  }
  // Cells [i, j) that hold 0.
  void quiet(int32_t i, int32_t j) {
    const uint32_t v = pixel_coverage(r, sum, clip_sum);
    if (j - i >= SHORTEST_RUN) {
      flush(j);
      if (v > 0) sink.run(sink.data, sink.scratch, y, i, j - i, v);
    } else {
      // One to three cells: set one by one rather than through a call.
      static_assert(SHORTEST_RUN <= 4);
      uint8_t* out = w.coverage + span_count;
      out[0] = static_cast<uint8_t>(v);
      if (j - i > 1) out[1] = static_cast<uint8_t>(v);
      if (j - i > 2) out[2] = static_cast<uint8_t>(v);
      span_count += j - i;
    }
  }
  void cell(int32_t i) {
    sum += cells[i];
    cells[i] = 0;
    if (clip_cells) {
      clip_sum += clip_cells[i];
      clip_cells[i] = 0;
    }
    w.coverage[span_count++] = static_cast<uint8_t>(pixel_coverage(r, sum, clip_sum));
  }
  // Every cell of [lo, hi], finding the stretches of zeros by looking.
  void scan(int32_t lo, int32_t hi) {
    for (int32_t i = lo; i <= hi;) {
      if (cells[i] != 0 || (clip_cells && clip_cells[i] != 0)) {
        cell(i++);
        continue;
      }
      int32_t j = i + 1;
      if (clip_cells) {
        while (j <= hi && cells[j] == 0 && clip_cells[j] == 0) j++;
      } else {
        while (j <= hi && cells[j] == 0) j++;
      }
      quiet(i, j);
      i = j;
    }
  }
  // Only the written intervals cell by cell; the stretches between them at once.
  void walk(int32_t lo, int32_t hi, const CellInterval* v, int32_t n) {
    int32_t i = lo;
    for (int32_t k = 0; k < n; k++) {
      const int32_t a = std::max(v[k].first, i), b = std::min(v[k].last, hi);
      if (a > b) continue;
      if (a > i) quiet(i, a);
      for (int32_t c = a; c <= b; c++) cell(c);
      i = b + 1;
    }
    if (i <= hi) quiet(i, hi + 1);
  }
};

static void fill_row(const ShapeRaster& r, int32_t y, int32_t lo, int32_t hi, const RowWork& w,
                     const CoverageSink& sink, CellIntervals* written) {
  RowWalk walk{r, w, sink, y, w.cells - r.c0, w.clip_cells ? w.clip_cells - r.c0 : nullptr};
  walk.span_x = lo;
  if (written->count < 0)
    walk.scan(lo, hi);
  else
    walk.walk(lo, hi, written->intervals, merge_intervals(written->intervals, written->count));
  walk.flush(hi + 1);
}

// Subpixel mode: cells are thirds of pixels; each pixel's three coverages come from the 85/86/85
// filter over its cells and their neighbours.
static void fill_subpixel_row(const ShapeRaster& r, int32_t y, int32_t lo, int32_t hi, const RowWork& w,
                              const CoverageSink& sink) {
  const int32_t window_left = r.c0 / 3, window_right = r.c1 / 3;
  const int32_t first_pixel = lo / 3, last_pixel = hi / 3;
  const int32_t p0 = std::max(window_left, first_pixel > r.clip_left ? first_pixel - 1 : first_pixel);
  const int32_t p1 = std::min(window_right - 1, last_pixel + 1 < r.clip_right ? last_pixel + 1 : last_pixel);
  const int32_t base = 3 * p0 - 1;  // cell_coverage[0] is the cell left of the first processed pixel
  const int32_t count = 3 * (p1 - p0 + 1) + 2;
  uint8_t* v = w.cell_coverage;
  memset(v, 0, size_t(count));
  float* cells = w.cells - r.c0;
  float* clip_cells = w.clip_cells ? w.clip_cells - r.c0 : nullptr;
  float sum = 0, clip_sum = 0;
  for (int32_t i = lo; i <= hi; i++) {
    sum += cells[i];
    cells[i] = 0;
    uint32_t c = coverage_of_sum(sum);
    if (clip_cells) {
      clip_sum += clip_cells[i];
      clip_cells[i] = 0;
      c = clip_subpixel_coverage(c, clip_sum, r.clip_mode);
    }
    if (i - base >= 0 && i - base < count) v[i - base] = static_cast<uint8_t>(c);
  }
  uint8_t* out = w.coverage;
  for (int32_t p = p0; p <= p1; p++) {
    const uint8_t* k = v + (3 * p - base);
    uint8_t* o = out + 3 * (p - p0);
    const uint32_t f0 = (85u * k[-1] + 86u * k[0] + 85u * k[1]) >> 8;
    const uint32_t f1 = (85u * k[0] + 86u * k[1] + 85u * k[2]) >> 8;
    const uint32_t f2 = (85u * k[1] + 86u * k[2] + 85u * k[3]) >> 8;
    o[0] = static_cast<uint8_t>(r.bgr ? f2 : f0);
    o[1] = static_cast<uint8_t>(f1);
    o[2] = static_cast<uint8_t>(r.bgr ? f0 : f2);
  }
  sink.span(sink.data, sink.scratch, y, p0, p1 - p0 + 1, out);
}

void rasterize_rows(const ShapeRaster& r, int32_t first, int32_t end, void* memory, const CoverageSink& sink) {
  const RowWork w = row_work(r, memory);
  for (int32_t y = first; y < end; y++) {
    CellIntervals written{w.intervals, ROW_INTERVALS, 0};
    CellIntervals* list = r.subpixel ? nullptr : &written;
    const TouchedCells shape = row_coverage(r.shape.heads[y - r.shape.top], w.cells, r.c0, r.c1, list);
    TouchedCells clip{INT32_MAX, INT32_MIN, INT32_MIN};
    if (r.clip_mode != 0) clip = row_coverage(r.clip.heads[y - r.clip.top], w.clip_cells, r.c0, r.c1, list);
    const int32_t lo = std::min(shape.lo, clip.lo), hi = std::max(shape.hi, clip.hi);
    // Without the shape's records the row is empty; without the clip shape's it is clipped away.
    const bool visible = shape.lo <= shape.hi && (r.clip_mode == 0 || clip.lo <= clip.hi);
    if (visible) {
      if (r.subpixel)
        fill_subpixel_row(r, y, lo, hi, w, sink);
      else
        fill_row(r, y, lo, hi, w, sink, &written);
    }
    // Whatever the walk did not read is cleared here: cells past hi, or the whole row when unseen.
    const int32_t from = visible ? hi + 1 : lo;
    clear_cells(w.cells, r.c0, from, std::min(shape.written_end, r.c1));
    clear_cells(w.clip_cells, r.c0, from, std::min(clip.written_end, r.c1));
  }
}

}  // namespace zel

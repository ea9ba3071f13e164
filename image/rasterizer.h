// The rasterizer: shapes transformed and flattened into per-row edge records (from pooled blocks),
// and the exact-area coverage of one row accumulated from them with a running sum. Rows go to a
// coverage sink: runs of one coverage inside shapes and spans of per-pixel coverage at their edges.
// Used by the painter; works on plain memory and knows nothing of heaps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/shapes.h"

namespace zel {

// Every block of a fill's work memory (edge blocks, row heads, row buffers) comes from this
// function (malloc, or calloc when zeroed is set), so that tests can make any of them fail; null
// restores the default.
using RasterAllocate = void* (*)(size_t bytes, bool zeroed);
void set_raster_allocator(RasterAllocate allocate);
void* raster_allocate(size_t bytes, bool zeroed);

// ---- Edge records ---------------------------------------------------------------------------------

// One edge's piece inside one pixel row.
struct EdgeRecord {
  float x;           // the piece's left end: the smaller of its x at the row's top and at its bottom
  float slope;       // |dx / dy|, at least 0
  float height;      // the part of the row's unit height the piece covers, in (0, 1]
  float direction;   // +1 where the edge runs downward (y growing along the shape), -1 upward
  EdgeRecord* next;  // the next record of the same row
};

// Records come from blocks of 4095, chained; all are freed together when the fill ends.
constexpr int32_t EDGE_BLOCK_RECORDS = 4095;
struct EdgeBlock {
  EdgeBlock* next;
  int32_t count;
  EdgeRecord records[EDGE_BLOCK_RECORDS];
};

struct EdgePool {
  EdgeBlock* blocks = nullptr;
};
void free_edge_pool(EdgePool* pool);

// The records of rows [top, bottom): heads[row - top] is the row's list, newest first.
struct EdgeTable {
  EdgeRecord** heads = nullptr;
  int32_t top = 0;
  int32_t bottom = 0;
};
void free_edge_table(EdgeTable* table);

// The smallest and largest x and y over a shape's transformed points, control points included.
// Empty (xmin > xmax) when the shape has no finite point.
struct BoundingBox {
  float xmin, ymin, xmax, ymax;
};
bool box_is_empty(const BoundingBox& box);

// A transform maps (x, y) to (m0·x + m1·y + m2, m3·x + m4·y + m5); null means none.
BoundingBox shape_bounding_box(const ShapeWords& shape, const float* transform);

enum BuildResult : int32_t { BUILD_OK = 0, BUILD_GARBLED = 1, BUILD_OUT_OF_MEMORY = 2 };

// Transforms and flattens `shape` into records for the rows [top, bottom) and gives its bounding
// box (when asked for). Edges with non-finite ends, or shorter than 0.001 in y, are dropped.
int32_t build_edges(const ShapeWords& shape, const float* transform, int32_t top, int32_t bottom, EdgeTable* table,
                    EdgePool* pool, BoundingBox* box);

// ---- One row's coverage ---------------------------------------------------------------------------

// The cells a row's records touched: coverage is read over [lo, hi] (lo > hi when none), and cells up
// to written_end (inclusive, at least hi + 1 when any) were written and must be cleared.
struct TouchedCells {
  int32_t lo, hi;
  int32_t written_end;
};

// The cells [first, last] that one record wrote.
struct CellInterval {
  int32_t first, last;
};

// Where row_coverage lists the cells each record wrote: up to `capacity` intervals; `count` becomes
// -1 when there were more (the caller then reads the whole touched range).
struct CellIntervals {
  CellInterval* intervals;
  int32_t capacity;
  int32_t count;
};

// Accumulates the signed areas of one row's records into `cells` (index = cell - c0; c1 - c0 + 1
// cells, all 0 on entry outside what this adds). Cells are pixels, or thirds of pixels in subpixel
// mode. Records left of c0 add their height to cell c0 in one step; those right of c1 add nothing.
// With `written` given, each record's written cells are appended to it.
TouchedCells row_coverage(const EdgeRecord* records, float* cells, int32_t c0, int32_t c1,
                          CellIntervals* written = nullptr);

// min(255, truncate(|S| × 255 + 0.5)) for a running sum S.
uint32_t coverage_of_sum(float sum);
// The coverage of a pixel after a clip shape of mode n with running sum S2 (normal mode).
uint32_t clip_coverage(uint32_t coverage, float clip_sum, int32_t mode);
// The same for a third of a pixel (subpixel mode).
uint32_t clip_subpixel_coverage(uint32_t coverage, float clip_sum, int32_t mode);

// Float to integer without undefined behaviour: truncates toward zero, saturates at the int32 range,
// and takes NaN to 0.
int32_t saturate_to_int(double value);
int32_t saturate_floor(double value);

// ---- Filling rows ---------------------------------------------------------------------------------

// Where a row's coverage goes (the painter's blending or a shader). `data` is shared by all ranges
// of a fill and only read; `scratch` is the range's own zero-filled memory of scratch_bytes (for
// example a shader's registers).
struct CoverageSink {
  const void* data;
  void* scratch;
  size_t scratch_bytes;
  // Pixels [x, x + count) of row y, all with coverage v (1 to 255).
  void (*run)(const void* data, void* scratch, int32_t y, int32_t x, int32_t count, uint32_t coverage);
  // Pixels [x, x + count) of row y with one coverage byte each, or three (red, green, blue coverage)
  // in subpixel mode; pixels with coverage 0 are to be left as they are.
  void (*span)(const void* data, void* scratch, int32_t y, int32_t x, int32_t count, const uint8_t* coverage);
};

// A shape ready to fill: its edges, and the clip shape's when clip_mode is not 0, over the cell
// window [c0, c1) (whole pixels; ×3 in subpixel mode) inside the clip's pixel columns.
struct ShapeRaster {
  EdgeTable shape;
  EdgeTable clip;
  int32_t clip_mode;  // 0 none, n >= 1 keeps where the clip shape winds clockwise n times
  int32_t c0, c1;     // cell window
  int32_t clip_left;  // the clip rectangle's pixel columns
  int32_t clip_right;
  bool subpixel;
  bool bgr;  // subpixel stripes in blue, green, red order
};

// The work memory of one range of rows: cells for the shape and the clip shape, and coverage bytes.
size_t raster_work_bytes(const ShapeRaster& raster);

// Fills rows [first, end) into the sink, with `work` (raster_work_bytes, zero on entry) left zero
// on return: every cell a row writes is cleared as it is read or right after.
void rasterize_rows(const ShapeRaster& raster, int32_t first, int32_t end, void* work, const CoverageSink& sink);

}  // namespace zel

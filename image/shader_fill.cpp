// The shader fills: "painter_fill_rect#7" (through the rectangle natives' shared implementation)
// and "painter_fill_shape#4" (through the shape natives'), compiling the script's shader and running
// it over rectangle rows or over the rasterizer's coverage, on the worker pool.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "image/painter.h"
#include "image/shader.h"
#include "runtime/heap/native.h"

namespace zel {

static const char* const INVALID_SHADER = "invalid shader";

// Compiles the script's shader; raises "invalid shader" or "out of memory" and returns false.
static bool compile_for_fill(Heap* heap, Value* error, Value program, Value data, const float transform[6],
                             bool subpixel, CompiledShader* shader) {
  switch (compile_shader_values(heap, program, data, transform, subpixel, shader)) {
    case ShaderStatus::OK: return true;
    case ShaderStatus::INVALID: raise_message(heap, error, INVALID_SHADER); return false;
    default: raise_code(heap, error, ERROR_OUT_OF_MEMORY); return false;
  }
}

// ---- Rectangles -----------------------------------------------------------------------------------
// A run never has more ranges than this many workers (as for shape fills).
constexpr int32_t MOST_RANGES = 64;

struct ShaderRectFill {
  const CompiledShader* shader;
  uint32_t* pixels;
  size_t stride;
  int32_t left, right;
  ShaderRegisters* registers;  // one set per range, all taken before any row is drawn
  int32_t register_sets;
  std::atomic<int32_t> next_set;
};

static bool shader_rect_rows(int32_t first, int32_t end, void* data) {
  ShaderRectFill* f = static_cast<ShaderRectFill*>(data);
  const int32_t set = f->next_set.fetch_add(1, std::memory_order_relaxed);
  // More ranges than split_rows promised would need registers of their own.
  ShaderRegisters* own = nullptr;
  if (set >= f->register_sets) {
    own = static_cast<ShaderRegisters*>(malloc(sizeof(ShaderRegisters)));
    if (!own) return false;
  }
  ShaderRegisters* registers = own ? own : f->registers + set;
  for (int32_t y = first; y < end; y++)
    run_shader(*f->shader, registers,
               {f->left, y, f->right - f->left, nullptr, nullptr, f->pixels + size_t(y) * f->stride + f->left});
  free(own);
  return true;
}

Value shader_fill_rect(Heap* heap, Value* error, const Painter& painter, int32_t left, int32_t top, int32_t right,
                       int32_t bottom, Value program, Value data) {
  CompiledShader shader;
  if (!compile_for_fill(heap, error, program, data, painter.transform, false, &shader)) return make_int(0);
  const int32_t grain = 100000 / (right - left);
  const int32_t span = bottom - top;
  const int32_t sets = span > grain ? split_rows(span, grain, MOST_RANGES).count : 1;
  ShaderRegisters* registers = static_cast<ShaderRegisters*>(malloc(sizeof(ShaderRegisters) * size_t(sets)));
  if (!registers) {
    free_shader(&shader);
    return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  }
  ShaderRectFill fill{&shader, painter.image->pixels, size_t(painter.image->stride), left, right, registers, sets, {0}};
  const bool done = parallel_rows(top, bottom, grain, shader_rect_rows, &fill);
  free(registers);
  free_shader(&shader);
  if (!done) return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  return make_int(0);
}

// ---- Shapes ---------------------------------------------------------------------------------------
struct ShaderShapeFill {
  const CompiledShader* shader;
  uint32_t* pixels;
  size_t stride;
  const uint8_t* gamma;
};

// The sink's scratch: the range's registers, then one chunk of coverage bytes for runs.
struct ShaderScratch {
  ShaderRegisters registers;
  uint8_t coverage[SHADER_CHUNK];
};

static void shader_span(const void* data, void* scratch, int32_t y, int32_t x, int32_t count, const uint8_t* coverage) {
  const ShaderShapeFill* f = static_cast<const ShaderShapeFill*>(data);
  run_shader(*f->shader, &static_cast<ShaderScratch*>(scratch)->registers,
             {x, y, count, coverage, f->gamma, f->pixels + size_t(y) * f->stride + size_t(x)});
}

// A run of one coverage, shaded as a span of that coverage a chunk at a time (chunks start where they
// would in one span). Full coverage without a gamma table blends exactly as no coverage does.
static void shader_run(const void* data, void* scratch, int32_t y, int32_t x, int32_t count, uint32_t v) {
  const ShaderShapeFill* f = static_cast<const ShaderShapeFill*>(data);
  ShaderScratch* s = static_cast<ShaderScratch*>(scratch);
  uint32_t* row = f->pixels + size_t(y) * f->stride + size_t(x);
  if (v == 255 && !f->gamma) return run_shader(*f->shader, &s->registers, {x, y, count, nullptr, nullptr, row});
  memset(s->coverage, static_cast<int>(v), sizeof s->coverage);
  for (int32_t offset = 0; offset < count; offset += SHADER_CHUNK)
    run_shader(*f->shader, &s->registers,
               {x + offset, y, std::min(SHADER_CHUNK, count - offset), s->coverage, f->gamma, row + offset});
}

void shader_fill_shape(Heap* heap, Value* error, const Painter& painter, const uint8_t* gamma, Value shape,
                       Value program, Value data) {
  CompiledShader shader;
  const bool subpixel = (painter.flags & PAINTER_SUBPIXEL) != 0;
  if (!compile_for_fill(heap, error, program, data, painter.transform, subpixel, &shader)) return;
  const ShaderShapeFill fill{&shader, painter.image->pixels, size_t(painter.image->stride), gamma};
  const CoverageSink sink{&fill, nullptr, sizeof(ShaderScratch), shader_run, shader_span};
  fill_shape(heap, error, painter, shape, sink);
  free_shader(&shader);
}

}  // namespace zel

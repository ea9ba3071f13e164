// The shader machine over plain memory: compiling a shader program (bytes plus data values read
// through accessors) into decoded instructions and texture samplers, and running it over spans of
// premultiplied ARGB pixels, 32 pixels at a time over 256 registers. Internal to the image library;
// the painter natives drive it. Nothing here reports errors to scripts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/heap/heap.h"

namespace zel {

constexpr int32_t SHADER_REGISTER_COUNT = 256;
constexpr int32_t SHADER_CHUNK = 32;  // pixels per register, and per pass of every instruction

// The opcodes of a program, with their sizes in bytes (opcode included). 11 and 12 never appear in a
// script's program: compiling in subpixel mode turns 9 and 10 into them.
enum ShaderOp : uint8_t {
  OP_CONSTANT = 0,  // r, k        r = payload of data[k]
  OP_NEAREST = 1,   // r, k, m, w  r = nearest sample of image data[k] through transform data[m]
  OP_BILINEAR = 2,  // r, k, m, w
  OP_BICUBIC = 3,   // r, k, m, w
  OP_COPY = 4,      // r, a
  OP_ADD = 5,       // r, a, b     each byte min(255, a + b)
  OP_SUBTRACT = 6,  // r, a, b     each byte max(0, a - b)
  OP_MULTIPLY = 7,  // r, a, b     each byte (a b 257 + 255) >> 16
  OP_MIX = 8,       // r, a, b, k  each byte (a (256 - t) + b t) >> 8
  OP_BLEND = 9,     // a           blend over the destination; the last instruction
  OP_REPLACE = 10,  // a           replace the destination; the last instruction
  OP_BLEND_SUBPIXEL = 11,
  OP_REPLACE_SUBPIXEL = 12,
};

// Wrap operand bits: set means the axis clamps, clear means it repeats.
constexpr uint8_t WRAP_CLAMP_X = 1, WRAP_CLAMP_Y = 2;

// The pixels a sampler reads: pixel (x, y) is pixels[y * stride + x]; width and height 1..32768.
struct ShaderTexture {
  const uint32_t* pixels;
  int32_t width;
  int32_t height;
  int32_t stride;
};

// How the compiler reads the data values (index 0 .. count - 1): each accessor answers for one
// value. `image` is false when the value is not a valid image; `transform` is false when the value
// is not an array whose first six elements are floats.
struct ShaderDataSource {
  int32_t count;
  void* context;
  uint32_t (*payload)(void* context, int32_t index);
  bool (*image)(void* context, int32_t index, ShaderTexture* texture);
  bool (*transform)(void* context, int32_t index, float transform[6]);
};

// One sampling instruction's view of its texture: the inverse of painter ∘ texture transform (image
// pixels to texture pixels) and its x steps in 16.16, held in 64 bits. On a repeating axis the step
// is reduced into [0, size << 16) so that one conditional subtraction keeps the coordinate there.
// `finite` is false when the inverse has an infinite or NaN entry (a singular transform): every
// sample is then 0.
struct ShaderSampler {
  ShaderTexture texture;
  float inverse[6];
  int64_t du, dv;
  uint8_t wrap;
  bool finite;
};

struct ShaderInstruction {
  uint8_t op;
  uint8_t r, a, b;
  uint32_t constant;  // OP_CONSTANT: the payload; OP_MIX: the weight t, 0..256
  int32_t sampler;    // OP_NEAREST .. OP_BICUBIC: index into the samplers
};

// A compiled program. The last instruction is the output (9 to 12); every register an instruction
// reads was written by an earlier one.
struct CompiledShader {
  ShaderInstruction* code;
  int32_t count;
  ShaderSampler* samplers;
  int32_t sampler_count;
  bool subpixel;
};

enum class ShaderStatus { OK, INVALID, OUT_OF_MEMORY };

// Compiles `length` program bytes against the data with the painter's transform (m0 .. m5, user to
// image space). In subpixel mode the outputs become their subpixel forms. On INVALID ("invalid
// shader") or OUT_OF_MEMORY nothing is left to free.
ShaderStatus compile_shader(const uint8_t* program, int32_t length, const ShaderDataSource& data,
                            const float painter[6], bool subpixel, CompiledShader* shader);
void free_shader(CompiledShader* shader);

// Compiles a script's shader: `program` must be an array of integers 0..255 and `data` an array;
// anything else, and every failing check above, is INVALID ("invalid shader"). Images are the data
// values that read as images (the image value's element 0 identifies it); transforms are arrays
// whose first six elements are floats.
ShaderStatus compile_shader_values(Heap* heap, Value program, Value data, const float painter[6], bool subpixel,
                                   CompiledShader* shader);

// The weight of opcode 8 from the float of its data value: truncate(t * 256) clamped to 0..256,
// NaN as 0.
int32_t mix_weight(float t);

// The inverse of the composed transform and its steps, for a texture of the given size and wrap.
ShaderSampler make_sampler(const float painter[6], const float texture_transform[6], ShaderTexture texture,
                           uint8_t wrap);

// Registers of one worker: 256 x 32 words (32 KiB), one word per pixel of the chunk.
struct ShaderRegisters {
  uint32_t word[SHADER_REGISTER_COUNT][SHADER_CHUNK];
};

// A span to shade: `count` pixels from (x, y) of the destination, whose first pixel is
// `destination`. `coverage` holds one byte per pixel (three, red green blue, in subpixel mode), or is
// null when every pixel is fully covered (rectangle fills). `gamma` is a 512-byte table or null;
// it applies to blending outputs with coverage only.
struct ShaderSpan {
  int32_t x, y, count;
  const uint8_t* coverage;
  const uint8_t* gamma;
  uint32_t* destination;
};

// ---- Kernels -------------------------------------------------------------------------------------
// The interiors of sampling for one chunk: pixels whose taps all lie inside the texture, found by the
// coordinate walk, with the address of their first tap (t(x0, y0) for bilinear, t(x0 - 1, y0 - 1)
// for bicubic) and their fractions; border pixels have a null tap and are done by the exact paths.
struct SamplePlan {
  const uint32_t* tap[SHADER_CHUNK];
  uint8_t fx[SHADER_CHUNK];
  uint8_t fy[SHADER_CHUNK];
  ptrdiff_t stride;
  int32_t count;
};

// Bicubic weights: 256 fractions x 4 taps (offsets -1, 0, 1, 2), truncate(w(f / 256) * 16448) with
// the cubic convolution w of a = -0.5.
using BicubicWeights = int16_t[256][4];
const BicubicWeights& bicubic_weights();

// The arithmetic that vector code does: a scalar table and, where built and supported, SSE2 and AVX2
// twins that give the same bits. `n` is 1..32; outputs may alias inputs word for word.
struct ShaderKernels {
  const char* name;
  // Nearest over a chunk whose every texel lies inside the texture without wrapping or clamping:
  // pixel i takes the texel of the 16.16 values u + i du and v + i dv (32-bit arithmetic, below 2^31).
  void (*nearest_span)(const ShaderTexture& texture, uint32_t u, uint32_t v, uint32_t du, uint32_t dv, int32_t n,
                       uint32_t* out);
  void (*add)(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n);
  void (*subtract)(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n);
  void (*multiply)(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n);
  void (*mix)(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t t, int32_t n);
  void (*bilinear)(const SamplePlan& plan, uint32_t* out);
  // Bilinear over a chunk whose every pixel is interior and whose coordinates do not wrap: pixel i
  // samples at the 16.16 values u + i du and v + i dv (in 32-bit arithmetic, all below 2^31).
  void (*bilinear_span)(const ShaderTexture& texture, uint32_t u, uint32_t v, uint32_t du, uint32_t dv, int32_t n,
                        uint32_t* out);
  void (*bicubic)(const SamplePlan& plan, uint32_t* out);
  // Outputs without gamma: blend with no coverage, blend and replace with one coverage byte a pixel.
  void (*blend)(uint32_t* dst, const uint32_t* src, int32_t n);
  void (*blend_coverage)(uint32_t* dst, const uint32_t* src, const uint8_t* coverage, int32_t n);
  void (*replace_coverage)(uint32_t* dst, const uint32_t* src, const uint8_t* coverage, int32_t n);
};

const ShaderKernels& scalar_shader_kernels();
// The vector tables this build and processor can run (SSE2, then AVX2), best last; their count.
int32_t get_vector_shader_kernels(const ShaderKernels** kernels);
// The best table for this processor.
const ShaderKernels& best_shader_kernels();

// Runs the shader over the span with the given kernels.
void run_shader(const CompiledShader& shader, const ShaderKernels& kernels, ShaderRegisters* registers,
                const ShaderSpan& span);
inline void run_shader(const CompiledShader& shader, ShaderRegisters* registers, const ShaderSpan& span) {
  run_shader(shader, best_shader_kernels(), registers, span);
}

}  // namespace zel

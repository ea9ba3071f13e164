// Compiling a shader program: walking its bytes into decoded instructions with the compile-time
// checks (known opcodes, whole instructions, data indices in range, sources defined, the output last),
// and making the samplers: the composed and inverted texture transforms with their 16.16 x steps.
#include <cmath>
#include <cstdlib>

#include "image/shader.h"

namespace zel {

// Bytes of each opcode 0..10, the opcode included.
static const int32_t OPCODE_SIZE[11] = {3, 5, 5, 5, 3, 4, 4, 4, 5, 2, 2};

int32_t mix_weight(float t) {
  float scaled = t * 256.0f;
  if (!(scaled > 0.0f)) return 0;  // also NaN
  if (scaled >= 256.0f) return 256;
  return static_cast<int32_t>(scaled);
}

// A 16.16 value of a texture axis: exact in double (a float times 2^16, truncated). Clamped axes
// keep it within +-2^46 (2^30 texels, far beyond any texture) so that 32 steps cannot overflow;
// repeating axes reduce it with a true modulo into [0, size << 16).
static int64_t fixed_step(float value, int32_t size, bool repeat) {
  double fixed = std::trunc(static_cast<double>(value) * 65536.0);
  if (repeat) {
    double period = static_cast<double>(size) * 65536.0;
    double reduced = std::fmod(fixed, period);  // exact
    if (reduced < 0) reduced += period;
    if (reduced >= period) reduced = 0;
    return static_cast<int64_t>(reduced);
  }
  const double limit = 70368744177664.0;  // 2^46
  if (fixed > limit) fixed = limit;
  if (fixed < -limit) fixed = -limit;
  return static_cast<int64_t>(fixed);
}

ShaderSampler make_sampler(const float p[6], const float t[6], ShaderTexture texture, uint8_t wrap) {
  // M = P ∘ T maps texture pixels to image pixels.
  float m[6];
  m[0] = p[0] * t[0] + p[1] * t[3];
  m[1] = p[0] * t[1] + p[1] * t[4];
  m[2] = p[0] * t[2] + p[1] * t[5] + p[2];
  m[3] = p[3] * t[0] + p[4] * t[3];
  m[4] = p[3] * t[1] + p[4] * t[4];
  m[5] = p[3] * t[2] + p[4] * t[5] + p[5];
  ShaderSampler s = {};
  s.texture = texture;
  s.wrap = wrap;
  float d = 1.0f / (m[0] * m[4] - m[3] * m[1]);
  float* i = s.inverse;
  i[0] = m[4] * d;
  i[1] = -m[1] * d;
  i[3] = -m[3] * d;
  i[4] = m[0] * d;
  i[2] = -i[0] * m[2] - i[1] * m[5];
  i[5] = -i[3] * m[2] - i[4] * m[5];
  s.finite = true;
  for (float v : s.inverse) s.finite = s.finite && std::isfinite(v);
  if (s.finite) {
    s.du = fixed_step(i[0], texture.width, !(wrap & WRAP_CLAMP_X));
    s.dv = fixed_step(i[3], texture.height, !(wrap & WRAP_CLAMP_Y));
  }
  return s;
}

// The 256-bit set of registers written so far.
struct DefinedRegisters {
  uint64_t bits[4];
  bool has(uint8_t r) const { return (bits[r >> 6] >> (r & 63)) & 1; }
  void add(uint8_t r) { bits[r >> 6] |= uint64_t{1} << (r & 63); }
};

// Decodes and checks one instruction at program[0 .. size); false makes the compile fail.
static bool decode_instruction(const uint8_t* at, const ShaderDataSource& data, const float painter[6],
                               const DefinedRegisters& defined, CompiledShader* shader, ShaderInstruction* out) {
  const uint8_t op = at[0];
  *out = {op, at[1], 0, 0, 0, -1};
  auto index_ok = [&](uint8_t k) { return k < data.count; };
  switch (op) {
    case OP_CONSTANT:
      if (!index_ok(at[2])) return false;
      out->constant = data.payload(data.context, at[2]);
      return true;
    case OP_NEAREST:
    case OP_BILINEAR:
    case OP_BICUBIC: {
      ShaderTexture texture;
      float transform[6];
      if (!index_ok(at[2]) || !index_ok(at[3])) return false;
      if (!data.image(data.context, at[2], &texture) || !data.transform(data.context, at[3], transform)) return false;
      out->sampler = shader->sampler_count;
      shader->samplers[shader->sampler_count++] = make_sampler(painter, transform, texture, at[4]);
      return true;
    }
    case OP_COPY: out->a = at[2]; return defined.has(out->a);
    case OP_ADD:
    case OP_SUBTRACT:
    case OP_MULTIPLY:
      out->a = at[2];
      out->b = at[3];
      return defined.has(out->a) && defined.has(out->b);
    case OP_MIX: {
      out->a = at[2];
      out->b = at[3];
      if (!defined.has(out->a) || !defined.has(out->b) || !index_ok(at[4])) return false;
      uint32_t bits = data.payload(data.context, at[4]);
      float t;
      static_assert(sizeof t == sizeof bits);
      __builtin_memcpy(&t, &bits, sizeof t);
      out->constant = static_cast<uint32_t>(mix_weight(t));
      return true;
    }
    case OP_BLEND:
    case OP_REPLACE:
      out->a = at[1];
      out->r = 0;
      if (!defined.has(out->a)) return false;
      if (shader->subpixel) out->op = op == OP_BLEND ? OP_BLEND_SUBPIXEL : OP_REPLACE_SUBPIXEL;
      return true;
    default: return false;
  }
}

static ShaderStatus fail(CompiledShader* shader, ShaderStatus status) {
  free_shader(shader);
  return status;
}

ShaderStatus compile_shader(const uint8_t* program, int32_t length, const ShaderDataSource& data,
                            const float painter[6], bool subpixel, CompiledShader* shader) {
  *shader = {};
  shader->subpixel = subpixel;
  if (length < 2) return ShaderStatus::INVALID;  // the shortest program is one output instruction
  // Every instruction is at least two bytes, every sampling one five.
  shader->code = static_cast<ShaderInstruction*>(malloc(sizeof(ShaderInstruction) * (length / 2)));
  shader->samplers = static_cast<ShaderSampler*>(malloc(sizeof(ShaderSampler) * (length / 5 + 1)));
  if (!shader->code || !shader->samplers) return fail(shader, ShaderStatus::OUT_OF_MEMORY);
  DefinedRegisters defined = {};
  int32_t at = 0;
  while (at < length) {
    const uint8_t op = program[at];
    if (op > OP_REPLACE) return fail(shader, ShaderStatus::INVALID);
    const int32_t size = OPCODE_SIZE[op];
    if (size > length - at) return fail(shader, ShaderStatus::INVALID);
    ShaderInstruction* instruction = &shader->code[shader->count];
    if (!decode_instruction(program + at, data, painter, defined, shader, instruction))
      return fail(shader, ShaderStatus::INVALID);
    shader->count++;
    at += size;
    const bool output = op == OP_BLEND || op == OP_REPLACE;
    if (output) return at == length ? ShaderStatus::OK : fail(shader, ShaderStatus::INVALID);
    defined.add(instruction->r);
  }
  return fail(shader, ShaderStatus::INVALID);  // no output instruction at the end
}

void free_shader(CompiledShader* shader) {
  free(shader->code);
  free(shader->samplers);
  *shader = {};
}

}  // namespace zel

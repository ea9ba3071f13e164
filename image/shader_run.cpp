// Running a compiled shader over a span: the chunk loop, the texture coordinate walk in 16.16 (64-bit,
// with true modulo wrapping), nearest sampling and the exact border paths of bilinear and bicubic,
// the outputs that need gamma or subpixel coverage, and the scalar kernel table that the vector
// kernels (shader_vector.cpp) must match bit for bit.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "image/shader.h"

namespace zel {

// ---- Byte arithmetic ------------------------------------------------------------------------------
static inline uint32_t byte_of(uint32_t word, int32_t c) { return (word >> (8 * c)) & 255; }
// A rounded p * q / 255 for bytes.
static inline uint32_t mul8(uint32_t p, uint32_t q) { return (p * q * 257 + 255) >> 16; }

template <typename Op>
static inline uint32_t bytewise(uint32_t a, uint32_t b, Op op) {
  uint32_t out = 0;
  for (int32_t c = 0; c < 4; c++) out |= static_cast<uint32_t>(op(byte_of(a, c), byte_of(b, c))) << (8 * c);
  return out;
}

static void scalar_add(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n) {
  for (int32_t i = 0; i < n; i++)
    r[i] = bytewise(a[i], b[i], [](uint32_t p, uint32_t q) { return std::min(255u, p + q); });
}

static void scalar_subtract(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n) {
  for (int32_t i = 0; i < n; i++) r[i] = bytewise(a[i], b[i], [](uint32_t p, uint32_t q) { return p > q ? p - q : 0; });
}

static void scalar_multiply(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n) {
  for (int32_t i = 0; i < n; i++) r[i] = bytewise(a[i], b[i], mul8);
}

static void scalar_mix(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t t, int32_t n) {
  const uint32_t w = static_cast<uint32_t>(t);
  for (int32_t i = 0; i < n; i++)
    r[i] = bytewise(a[i], b[i], [w](uint32_t p, uint32_t q) { return (p * (256 - w) + q * w) >> 8; });
}

// ---- Sampling interiors (scalar twins of the vector kernels) --------------------------------------
static void scalar_bilinear(const SamplePlan& plan, uint32_t* out) {
  for (int32_t i = 0; i < plan.count; i++) {
    const uint32_t* t = plan.tap[i];
    if (!t) continue;
    const int32_t fx = plan.fx[i] >> 1, fy = plan.fy[i] >> 1;
    uint32_t result = 0;
    for (int32_t c = 0; c < 4; c++) {
      auto column = [&](int32_t dx) {
        int32_t top = static_cast<int32_t>(byte_of(t[dx], c)),
                bottom = static_cast<int32_t>(byte_of(t[plan.stride + dx], c));
        return top + (((bottom - top) * fy) >> 7);
      };
      int32_t left = column(0), right = column(1);
      int32_t value = left + (((right - left) * fx) >> 7);
      result |= static_cast<uint32_t>(std::clamp(value, 0, 255)) << (8 * c);
    }
    out[i] = result;
  }
}

static void scalar_nearest_span(const ShaderTexture& t, uint32_t u, uint32_t v, uint32_t du, uint32_t dv, int32_t n,
                                uint32_t* out) {
  for (int32_t i = 0; i < n; i++, u += du, v += dv)
    out[i] = t.pixels[static_cast<ptrdiff_t>(v >> 16) * t.stride + (u >> 16)];
}

static void scalar_bilinear_span(const ShaderTexture& t, uint32_t u, uint32_t v, uint32_t du, uint32_t dv, int32_t n,
                                 uint32_t* out) {
  SamplePlan plan;
  plan.stride = t.stride;
  plan.count = n;
  for (int32_t i = 0; i < n; i++, u += du, v += dv) {
    plan.tap[i] = t.pixels + static_cast<ptrdiff_t>(v >> 16) * t.stride + (u >> 16);
    plan.fx[i] = static_cast<uint8_t>(u >> 8);
    plan.fy[i] = static_cast<uint8_t>(v >> 8);
  }
  scalar_bilinear(plan, out);
}

// One 16-bit pass of bicubic: the four values weighted as ((4 t + 5) w) >> 16 each, summed, clamped.
static inline int32_t cubic_pass16(const int32_t t[4], const int16_t w[4]) {
  int32_t sum = 0;
  for (int32_t k = 0; k < 4; k++) sum += ((4 * t[k] + 5) * w[k]) >> 16;
  return std::clamp(sum, 0, 255);
}

static void scalar_bicubic(const SamplePlan& plan, uint32_t* out) {
  const BicubicWeights& weights = bicubic_weights();
  for (int32_t i = 0; i < plan.count; i++) {
    const uint32_t* t = plan.tap[i];
    if (!t) continue;
    uint32_t result = 0;
    for (int32_t c = 0; c < 4; c++) {
      int32_t rows[4];
      for (int32_t j = 0; j < 4; j++) {
        int32_t taps[4];
        for (int32_t k = 0; k < 4; k++) taps[k] = static_cast<int32_t>(byte_of(t[j * plan.stride + k], c));
        rows[j] = cubic_pass16(taps, weights[plan.fx[i]]);
      }
      result |= static_cast<uint32_t>(cubic_pass16(rows, weights[plan.fy[i]])) << (8 * c);
    }
    out[i] = result;
  }
}

// ---- Outputs (scalar twins) -----------------------------------------------------------------------
// Every byte, alpha included, follows one formula: alpha's result never exceeds 255 for any input,
// so the clamp of the color channels leaves it as the text gives it.
static void scalar_blend(uint32_t* dst, const uint32_t* src, int32_t n) {
  for (int32_t i = 0; i < n; i++) {
    const uint32_t inv = 255 - (src[i] >> 24);
    dst[i] = bytewise(src[i], dst[i], [inv](uint32_t s, uint32_t d) { return std::min(255u, s + mul8(d, inv)); });
  }
}

// Coverage 0 leaves the pixel as it is through the formula itself (mul8(d, 255) = d).
static void scalar_blend_coverage(uint32_t* dst, const uint32_t* src, const uint8_t* coverage, int32_t n) {
  for (int32_t i = 0; i < n; i++) {
    const uint32_t v = coverage[i], inv = 255 - mul8(src[i] >> 24, v);
    dst[i] = bytewise(src[i], dst[i],
                      [v, inv](uint32_t s, uint32_t d) { return std::min(255u, mul8(d, inv) + mul8(s, v)); });
  }
}

// Coverage 0 and 255 give the destination and the source exactly through the formula.
static void scalar_replace_coverage(uint32_t* dst, const uint32_t* src, const uint8_t* coverage, int32_t n) {
  for (int32_t i = 0; i < n; i++) {
    const uint32_t v = coverage[i];
    dst[i] =
        bytewise(src[i], dst[i], [v](uint32_t s, uint32_t d) { return ((s * v + d * (255 - v)) * 257 + 255) >> 16; });
  }
}

static const ShaderKernels SCALAR_KERNELS = {
    "scalar",        scalar_nearest_span,   scalar_add,
    scalar_subtract, scalar_multiply,       scalar_mix,
    scalar_bilinear, scalar_bilinear_span,  scalar_bicubic,
    scalar_blend,    scalar_blend_coverage, scalar_replace_coverage,
};

const ShaderKernels& scalar_shader_kernels() { return SCALAR_KERNELS; }

// ---- Bicubic weights ------------------------------------------------------------------------------
// Cubic convolution with a = -0.5 at distance x from the sample point.
static double cubic_convolution(double x) {
  const double a = -0.5;
  x = std::fabs(x);
  if (x <= 1) return ((a + 2) * x - (a + 3)) * x * x + 1;
  if (x < 2) return ((a * x - 5 * a) * x + 8 * a) * x - 4 * a;
  return 0;
}

static BicubicWeights BICUBIC_WEIGHTS;

const BicubicWeights& bicubic_weights() {
  static const bool built = [] {
    for (int32_t f = 0; f < 256; f++) {
      const double t = f / 256.0;
      const double distance[4] = {1 + t, t, 1 - t, 2 - t};
      for (int32_t k = 0; k < 4; k++)
        BICUBIC_WEIGHTS[f][k] = static_cast<int16_t>(std::trunc(cubic_convolution(distance[k]) * 16448));
    }
    return true;
  }();
  (void)built;
  return BICUBIC_WEIGHTS;
}

// ---- Texture coordinates --------------------------------------------------------------------------
// One axis of the coordinate walk through a chunk: a 16.16 value in 64 bits. On a repeating axis it
// stays in [0, period) (the step was reduced into that range when compiling); on a clamped one it
// stays within 2^46 + 32 * 2^46 of 0.
struct AxisWalk {
  int64_t value;
  int64_t step;
  int64_t period;  // size << 16
  int32_t size;
  bool repeat;
};

static inline int64_t true_modulo(int64_t value, int64_t period) {
  int64_t m = value % period;
  return m < 0 ? m + period : m;
}

// The walk's start from the float coordinate at the chunk's first pixel (finite).
// floor(q) for a finite float without a library call: floats of magnitude 2^23 and more are whole.
static inline float floor_finite(float q) {
  if (!(std::fabs(q) < 8388608.0f)) return q;
  const float whole = static_cast<float>(static_cast<int32_t>(q));  // truncated toward zero
  return whole > q ? whole - 1.0f : whole;
}

static AxisWalk start_axis(float coordinate, int64_t step, int32_t size, bool repeat) {
  AxisWalk axis = {0, step, static_cast<int64_t>(size) << 16, size, repeat};
  if (repeat) coordinate -= floor_finite(coordinate / static_cast<float>(size)) * static_cast<float>(size);
  // truncate(coordinate * 65536), within +-2^46: the limits are whole, so clamping first and then
  // converting (which truncates) gives the same value.
  const double limit = 70368744177664.0;  // 2^46
  const double fixed = std::clamp(static_cast<double>(coordinate) * 65536.0, -limit, limit);
  axis.value = static_cast<int64_t>(fixed);
  // The float reduction can land on the size itself (or, far out, anywhere): a true modulo fixes it.
  if (repeat && (axis.value < 0 || axis.value >= axis.period)) axis.value = true_modulo(axis.value, axis.period);
  return axis;
}

static inline void advance(AxisWalk* axis) {
  axis->value += axis->step;
  if (axis->repeat && axis->value >= axis->period) axis->value -= axis->period;
}

static inline int64_t texel_of(const AxisWalk& axis) { return axis.value >> 16; }
static inline uint8_t fraction_of(const AxisWalk& axis) { return static_cast<uint8_t>((axis.value >> 8) & 255); }

// A texel index on an axis of `size`: wrapped with a true modulo on a repeating axis, clamped to the
// first and last texel on a clamped one.
static inline int32_t axis_index(int64_t index, int32_t size, bool repeat) {
  if (repeat) return static_cast<int32_t>(true_modulo(index, size));
  return static_cast<int32_t>(std::clamp<int64_t>(index, 0, size - 1));
}

struct TextureWalk {
  AxisWalk u, v;
};

// The walk for a chunk starting at pixel (x, y); false when the coordinates are not finite (a
// singular transform), in which case every sample of the chunk is 0.
static bool start_walk(const ShaderSampler& s, int32_t x, int32_t y, bool filtered, TextureWalk* walk) {
  if (!s.finite) return false;
  const float px = static_cast<float>(x) + 0.5f, py = static_cast<float>(y) + 0.5f;
  float u = s.inverse[0] * px + s.inverse[1] * py + s.inverse[2];
  float v = s.inverse[3] * px + s.inverse[4] * py + s.inverse[5];
  if (filtered) {
    u -= 0.5f;
    v -= 0.5f;
  }
  if (!std::isfinite(u) || !std::isfinite(v)) return false;
  walk->u = start_axis(u, s.du, s.texture.width, !(s.wrap & WRAP_CLAMP_X));
  walk->v = start_axis(v, s.dv, s.texture.height, !(s.wrap & WRAP_CLAMP_Y));
  return true;
}

static inline uint32_t texel(const ShaderTexture& t, int32_t x, int32_t y) {
  return t.pixels[static_cast<ptrdiff_t>(y) * t.stride + x];
}

// ---- Sampling -------------------------------------------------------------------------------------
// A walk whose first and last values of n lie in [low, high) on both axes: linear in between, so
// every value does (a repeating axis whose last value stays below its period has not wrapped).
static inline bool ends_within(const TextureWalk& w, int32_t n, int64_t u_low, int64_t u_high, int64_t v_low,
                               int64_t v_high) {
  const int64_t u = w.u.value, v = w.v.value, u_last = u + (n - 1) * w.u.step, v_last = v + (n - 1) * w.v.step;
  return u >= u_low && u < u_high && v >= v_low && v < v_high && u_last >= u_low && u_last < u_high &&
         v_last >= v_low && v_last < v_high;
}

static void sample_nearest(const ShaderSampler& s, const ShaderKernels& kernels, int32_t x, int32_t y, int32_t n,
                           uint32_t* out) {
  TextureWalk w;
  if (!start_walk(s, x, y, false, &w)) return (void)memset(out, 0, sizeof(uint32_t) * n);
  if (ends_within(w, n, 0, w.u.period, 0, w.v.period))
    return kernels.nearest_span(s.texture, static_cast<uint32_t>(w.u.value), static_cast<uint32_t>(w.v.value),
                                static_cast<uint32_t>(w.u.step), static_cast<uint32_t>(w.v.step), n, out);
  for (int32_t i = 0; i < n; i++) {
    out[i] = texel(s.texture, axis_index(texel_of(w.u), s.texture.width, w.u.repeat),
                   axis_index(texel_of(w.v), s.texture.height, w.v.repeat));
    advance(&w.u);
    advance(&w.v);
  }
}

// The exact border path of bilinear: wrapped or clamped indices and 8-bit weights.
static uint32_t bilinear_border(const ShaderTexture& t, const TextureWalk& w) {
  const int64_t x0 = texel_of(w.u), y0 = texel_of(w.v);
  const uint32_t fx = fraction_of(w.u), fy = fraction_of(w.v);
  const int32_t xa = axis_index(x0, t.width, w.u.repeat), xb = axis_index(x0 + 1, t.width, w.u.repeat);
  const int32_t ya = axis_index(y0, t.height, w.v.repeat), yb = axis_index(y0 + 1, t.height, w.v.repeat);
  const uint32_t p00 = texel(t, xa, ya), p10 = texel(t, xb, ya), p01 = texel(t, xa, yb), p11 = texel(t, xb, yb);
  uint32_t result = 0;
  for (int32_t c = 0; c < 4; c++) {
    uint32_t top = (byte_of(p00, c) * (256 - fx) + byte_of(p10, c) * fx) >> 8;
    uint32_t bottom = (byte_of(p01, c) * (256 - fx) + byte_of(p11, c) * fx) >> 8;
    result |= ((top * (256 - fy) + bottom * fy) >> 8) << (8 * c);
  }
  return result;
}

// The exact border path of bicubic: 32-bit sums over wrapped or clamped tap indices.
static uint32_t bicubic_border(const ShaderTexture& t, const TextureWalk& w) {
  const BicubicWeights& weights = bicubic_weights();
  const int64_t x0 = texel_of(w.u), y0 = texel_of(w.v);
  const int16_t* wx = weights[fraction_of(w.u)];
  const int16_t* wy = weights[fraction_of(w.v)];
  int32_t xs[4], ys[4];
  for (int32_t k = 0; k < 4; k++) {
    xs[k] = axis_index(x0 - 1 + k, t.width, w.u.repeat);
    ys[k] = axis_index(y0 - 1 + k, t.height, w.v.repeat);
  }
  uint32_t result = 0;
  for (int32_t c = 0; c < 4; c++) {
    int32_t column = 0;
    for (int32_t j = 0; j < 4; j++) {
      int32_t row = 0;
      for (int32_t k = 0; k < 4; k++) row += static_cast<int32_t>(byte_of(texel(t, xs[k], ys[j]), c)) * wx[k];
      column += std::clamp(row >> 14, 0, 255) * wy[j];
    }
    result |= static_cast<uint32_t>(std::clamp(column >> 14, 0, 255)) << (8 * c);
  }
  return result;
}

// Bilinear (taps x0, x0 + 1) or bicubic (taps x0 - 1 .. x0 + 2): interior pixels go to the kernel
// through the plan, border pixels take the exact path here. Instantiated per filter and per wrap of
// each axis, so that the walk of a chunk compiles to a few integer operations a pixel.
template <bool BICUBIC, bool REPEAT_U, bool REPEAT_V>
static void walk_filtered(const ShaderSampler& s, TextureWalk w, const ShaderKernels& kernels, int32_t n,
                          uint32_t* out) {
  const ShaderTexture& t = s.texture;
  constexpr int64_t before = BICUBIC ? 1 : 0, after = BICUBIC ? 2 : 1;
  // A texel x0 is interior when before <= x0 < width - after; as 16.16 values, when the value lies
  // in [before << 16, (width - after) << 16).
  const int64_t u_low = before << 16, u_high = (static_cast<int64_t>(t.width) - after) << 16;
  const int64_t v_low = before << 16, v_high = (static_cast<int64_t>(t.height) - after) << 16;
  int64_t u = w.u.value, v = w.v.value;
  const int64_t du = w.u.step, dv = w.v.step, pu = w.u.period, pv = w.v.period;
  // Both ends interior: the walk is linear between them (a repeating axis whose last value stays
  // below its period has not wrapped), so every pixel is interior.
  const int64_t u_last = u + (n - 1) * du, v_last = v + (n - 1) * dv;
  if (!BICUBIC && u >= u_low && u < u_high && v >= v_low && v < v_high && u_last >= u_low && u_last < u_high &&
      v_last >= v_low && v_last < v_high)
    return kernels.bilinear_span(t, static_cast<uint32_t>(u), static_cast<uint32_t>(v), static_cast<uint32_t>(du),
                                 static_cast<uint32_t>(dv), n, out);
  SamplePlan plan;
  plan.stride = t.stride;
  plan.count = n;
  bool any_interior = false;
  for (int32_t i = 0; i < n; i++) {
    if (u >= u_low && u < u_high && v >= v_low && v < v_high) {
      plan.tap[i] = t.pixels + ((v >> 16) - before) * t.stride + ((u >> 16) - before);
      plan.fx[i] = static_cast<uint8_t>(u >> 8);
      plan.fy[i] = static_cast<uint8_t>(v >> 8);
      any_interior = true;
    } else {
      plan.tap[i] = nullptr;
      TextureWalk at = w;
      at.u.value = u;
      at.v.value = v;
      out[i] = BICUBIC ? bicubic_border(t, at) : bilinear_border(t, at);
    }
    u += du;
    v += dv;
    if (REPEAT_U && u >= pu) u -= pu;
    if (REPEAT_V && v >= pv) v -= pv;
  }
  if (any_interior) (BICUBIC ? kernels.bicubic : kernels.bilinear)(plan, out);
}

using FilteredWalk = void (*)(const ShaderSampler&, TextureWalk, const ShaderKernels&, int32_t, uint32_t*);

// Indexed by bicubic * 4 + repeat u * 2 + repeat v.
static const FilteredWalk FILTERED_WALKS[8] = {
    walk_filtered<false, false, false>, walk_filtered<false, false, true>, walk_filtered<false, true, false>,
    walk_filtered<false, true, true>,   walk_filtered<true, false, false>, walk_filtered<true, false, true>,
    walk_filtered<true, true, false>,   walk_filtered<true, true, true>,
};

static void sample_filtered(const ShaderSampler& s, bool bicubic, const ShaderKernels& kernels, int32_t x, int32_t y,
                            int32_t n, uint32_t* out) {
  TextureWalk w;
  if (!start_walk(s, x, y, true, &w)) return (void)memset(out, 0, sizeof(uint32_t) * n);
  FILTERED_WALKS[bicubic * 4 + w.u.repeat * 2 + w.v.repeat](s, w, kernels, n, out);
}

// ---- Outputs with gamma or subpixel coverage ------------------------------------------------------
// The source color channels through the gamma table: unpremultiplied by integer division, decoded,
// premultiplied again; a pixel of alpha 0 is used as it is.
static uint32_t decode_source(uint32_t s, const uint8_t* gamma) {
  const uint32_t a = s >> 24;
  if (a == 0) return s;
  uint32_t out = s & 0xFF000000u;
  for (int32_t c = 0; c < 3; c++) {
    uint32_t straight = std::min(255u, byte_of(s, c) * 255 / a);
    out |= ((gamma[straight] * a * 257 + 255) >> 16) << (8 * c);
  }
  return out;
}

// One pixel blended with per-channel coverages v[0..2] (blue, green, red: the channel order of the
// word) and the alpha coverage va, through the gamma table when there is one.
static uint32_t blend_channels(uint32_t d, uint32_t s, const uint32_t v[3], uint32_t va, const uint8_t* gamma) {
  if (gamma) s = decode_source(s, gamma);
  const uint32_t a = s >> 24;
  uint32_t out = 0;
  for (int32_t c = 0; c < 3; c++) {
    uint32_t dc = byte_of(d, c);
    if (gamma) dc = gamma[dc];
    uint32_t r = std::min(255u, mul8(dc, 255 - mul8(a, v[c])) + mul8(v[c], byte_of(s, c)));
    if (gamma) r = gamma[256 + r];
    out |= r << (8 * c);
  }
  const uint32_t m = mul8(va, a);
  return out | ((mul8(d >> 24, 255 - m) + m) << 24);
}

static void blend_gamma(uint32_t* dst, const uint32_t* src, const uint8_t* coverage, const uint8_t* gamma, int32_t n) {
  for (int32_t i = 0; i < n; i++) {
    const uint32_t v = coverage[i];
    if (v == 0) continue;  // through the table, an untouched pixel could still change
    const uint32_t vs[3] = {v, v, v};
    dst[i] = blend_channels(dst[i], src[i], vs, v, gamma);
  }
}

// Coverage triples are red, green, blue.
static void blend_subpixel(uint32_t* dst, const uint32_t* src, const uint8_t* coverage, const uint8_t* gamma,
                           int32_t n) {
  for (int32_t i = 0; i < n; i++) {
    const uint8_t* c = coverage + 3 * i;
    if ((c[0] | c[1] | c[2]) == 0) continue;
    const uint32_t vs[3] = {c[2], c[1], c[0]};
    dst[i] = blend_channels(dst[i], src[i], vs, std::max({c[0], c[1], c[2]}), gamma);
  }
}

static void write_output(const ShaderInstruction& out, const ShaderKernels& kernels, const uint32_t* src,
                         const ShaderSpan& span, int32_t offset, int32_t n) {
  uint32_t* dst = span.destination + offset;
  if (!span.coverage) {
    if (out.op == OP_BLEND || out.op == OP_BLEND_SUBPIXEL)
      kernels.blend(dst, src, n);
    else
      memcpy(dst, src, sizeof(uint32_t) * n);
    return;
  }
  switch (out.op) {
    case OP_BLEND:
      if (span.gamma)
        blend_gamma(dst, src, span.coverage + offset, span.gamma, n);
      else
        kernels.blend_coverage(dst, src, span.coverage + offset, n);
      return;
    case OP_REPLACE: kernels.replace_coverage(dst, src, span.coverage + offset, n); return;
    case OP_BLEND_SUBPIXEL: blend_subpixel(dst, src, span.coverage + 3 * offset, span.gamma, n); return;
    default: {  // OP_REPLACE_SUBPIXEL: the green coverage of each triple
      uint8_t green[SHADER_CHUNK];
      for (int32_t i = 0; i < n; i++) green[i] = span.coverage[3 * (offset + i) + 1];
      kernels.replace_coverage(dst, src, green, n);
    }
  }
}

// ---- The chunk loop -------------------------------------------------------------------------------
static void run_instruction(const CompiledShader& shader, const ShaderInstruction& in, const ShaderKernels& k,
                            ShaderRegisters* regs, int32_t x, int32_t y, int32_t n) {
  uint32_t* r = regs->word[in.r];
  const uint32_t* a = regs->word[in.a];
  const uint32_t* b = regs->word[in.b];
  switch (in.op) {
    case OP_CONSTANT: std::fill(r, r + n, in.constant); return;
    case OP_NEAREST: return sample_nearest(shader.samplers[in.sampler], k, x, y, n, r);
    case OP_BILINEAR: return sample_filtered(shader.samplers[in.sampler], false, k, x, y, n, r);
    case OP_BICUBIC: return sample_filtered(shader.samplers[in.sampler], true, k, x, y, n, r);
    case OP_COPY:
      if (r != a) memcpy(r, a, sizeof(uint32_t) * n);
      return;
    case OP_ADD: return k.add(r, a, b, n);
    case OP_SUBTRACT: return k.subtract(r, a, b, n);
    case OP_MULTIPLY: return k.multiply(r, a, b, n);
    case OP_MIX: return k.mix(r, a, b, static_cast<int32_t>(in.constant), n);
    default: return;
  }
}

void run_shader(const CompiledShader& shader, const ShaderKernels& kernels, ShaderRegisters* registers,
                const ShaderSpan& span) {
  const ShaderInstruction& output = shader.code[shader.count - 1];
  for (int32_t offset = 0; offset < span.count; offset += SHADER_CHUNK) {
    const int32_t n = std::min(SHADER_CHUNK, span.count - offset);
    const int32_t x = span.x + offset;
    for (int32_t i = 0; i + 1 < shader.count; i++)
      run_instruction(shader, shader.code[i], kernels, registers, x, span.y, n);
    write_output(output, kernels, registers->word[output.a], span, offset, n);
  }
}

}  // namespace zel

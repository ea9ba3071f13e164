// The shader machine's vector kernels: byte-wise arithmetic, the bilinear and bicubic interiors in
// 16-bit lanes and the outputs, for SSE2 and (chosen at run time) AVX2. Each gives exactly the bits
// of its scalar twin in shader_run.cpp; a test compares them over random inputs.
#include <cstring>

#include "image/shader.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace zel {

#if defined(__SSE2__)

#define VECTOR_HELPER static inline __attribute__((always_inline))

// ---- SSE2 helpers ---------------------------------------------------------------------------------
VECTOR_HELPER __m128i load4(const uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
VECTOR_HELPER void store4(uint32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
VECTOR_HELPER __m128i load2(const uint32_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

// (p * 257 + 255) >> 16 for 16-bit p up to 65025, as (p + ((p + 255) >> 8)) >> 8: the two agree
// because the low byte dropped from p + 255 before the second shift never carries into bit 16.
VECTOR_HELPER __m128i div255(__m128i p) {
  return _mm_srli_epi16(_mm_add_epi16(p, _mm_srli_epi16(_mm_add_epi16(p, _mm_set1_epi16(255)), 8)), 8);
}

// The alpha lane of each pixel spread over its four 16-bit lanes (two pixels a register).
VECTOR_HELPER __m128i spread_alpha(__m128i words) {
  return _mm_shufflehi_epi16(_mm_shufflelo_epi16(words, 0xFF), 0xFF);
}

// Four coverage bytes as two registers of 16-bit lanes, each byte over its pixel's four lanes.
VECTOR_HELPER void spread_coverage(const uint8_t* coverage, __m128i* low, __m128i* high) {
  int32_t bytes;
  memcpy(&bytes, coverage, 4);
  __m128i v = _mm_unpacklo_epi8(_mm_cvtsi32_si128(bytes), _mm_setzero_si128());
  v = _mm_unpacklo_epi16(v, v);
  *low = _mm_unpacklo_epi32(v, v);
  *high = _mm_unpackhi_epi32(v, v);
}

// Kernels over whole vectors with the scalar twin for the tail.
#define FOUR_AT_A_TIME(n, scalar_tail, ...) \
  int32_t i = 0;                            \
  for (; i + 4 <= (n); i += 4) {            \
    __VA_ARGS__;                            \
  }                                         \
  if (i < (n)) scalar_tail;

static void sse2_add(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n) {
  FOUR_AT_A_TIME(n, scalar_shader_kernels().add(r + i, a + i, b + i, n - i),
                 store4(r + i, _mm_adds_epu8(load4(a + i), load4(b + i))))
}

static void sse2_subtract(uint32_t* r, const uint32_t* a, const uint32_t* b,
                          int32_t n){FOUR_AT_A_TIME(n, scalar_shader_kernels().subtract(r + i, a + i, b + i, n - i),
                                                    store4(r + i, _mm_subs_epu8(load4(a + i), load4(b + i))))}

VECTOR_HELPER __m128i multiply4(__m128i a, __m128i b) {
  const __m128i zero = _mm_setzero_si128();
  __m128i lo = div255(_mm_mullo_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero)));
  __m128i hi = div255(_mm_mullo_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero)));
  return _mm_packus_epi16(lo, hi);
}

static void sse2_multiply(uint32_t* r, const uint32_t* a, const uint32_t* b,
                          int32_t n){FOUR_AT_A_TIME(n, scalar_shader_kernels().multiply(r + i, a + i, b + i, n - i),
                                                    store4(r + i, multiply4(load4(a + i), load4(b + i))))}

// Products below 2^16 (255 * 256 at most), so 16-bit lanes hold them unsigned.
VECTOR_HELPER __m128i mix4(__m128i a, __m128i b, __m128i wa, __m128i wb) {
  const __m128i zero = _mm_setzero_si128();
  __m128i lo = _mm_srli_epi16(
      _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(a, zero), wa), _mm_mullo_epi16(_mm_unpacklo_epi8(b, zero), wb)),
      8);
  __m128i hi = _mm_srli_epi16(
      _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(a, zero), wa), _mm_mullo_epi16(_mm_unpackhi_epi8(b, zero), wb)),
      8);
  return _mm_packus_epi16(lo, hi);
}

static void sse2_mix(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t t, int32_t n) {
  const __m128i wa = _mm_set1_epi16(static_cast<int16_t>(256 - t)), wb = _mm_set1_epi16(static_cast<int16_t>(t));
  FOUR_AT_A_TIME(n, scalar_shader_kernels().mix(r + i, a + i, b + i, t, n - i),
                 store4(r + i, mix4(load4(a + i), load4(b + i), wa, wb)))
}

// One bilinear pixel: the two column values of x0 and x1 side by side in the 16-bit lanes.
VECTOR_HELPER __m128i bilinear_pixel(const uint32_t* tap, ptrdiff_t stride, int32_t fx, int32_t fy) {
  const __m128i zero = _mm_setzero_si128();
  __m128i top = _mm_unpacklo_epi8(load2(tap), zero);
  __m128i bottom = _mm_unpacklo_epi8(load2(tap + stride), zero);
  __m128i column = _mm_add_epi16(
      top,
      _mm_srai_epi16(_mm_mullo_epi16(_mm_sub_epi16(bottom, top), _mm_set1_epi16(static_cast<int16_t>(fy >> 1))), 7));
  __m128i right = _mm_srli_si128(column, 8);
  __m128i value = _mm_add_epi16(
      column,
      _mm_srai_epi16(_mm_mullo_epi16(_mm_sub_epi16(right, column), _mm_set1_epi16(static_cast<int16_t>(fx >> 1))), 7));
  return _mm_packus_epi16(value, value);
}

static void sse2_bilinear(const SamplePlan& plan, uint32_t* out) {
  for (int32_t i = 0; i < plan.count; i++)
    if (plan.tap[i])
      out[i] =
          static_cast<uint32_t>(_mm_cvtsi128_si32(bilinear_pixel(plan.tap[i], plan.stride, plan.fx[i], plan.fy[i])));
}

// Nearest has no arithmetic for 128-bit registers to share: plain loads (SSE2 has no gather).
static void sse2_nearest_span(const ShaderTexture& t, uint32_t u, uint32_t v, uint32_t du, uint32_t dv, int32_t n,
                              uint32_t* out) {
  for (int32_t i = 0; i < n; i++, u += du, v += dv)
    out[i] = t.pixels[static_cast<ptrdiff_t>(v >> 16) * t.stride + (u >> 16)];
}

static void sse2_bilinear_span(const ShaderTexture& t, uint32_t u, uint32_t v, uint32_t du, uint32_t dv, int32_t n,
                               uint32_t* out) {
  for (int32_t i = 0; i < n; i++, u += du, v += dv) {
    const uint32_t* tap = t.pixels + static_cast<ptrdiff_t>(v >> 16) * t.stride + (u >> 16);
    out[i] = static_cast<uint32_t>(_mm_cvtsi128_si32(bilinear_pixel(tap, t.stride, (u >> 8) & 255, (v >> 8) & 255)));
  }
}

// One 16-bit bicubic pass over four values a register: lanes 0-7 hold taps 0 and 1, lanes 8-15 taps
// 2 and 3 (four channels each); each tap becomes ((4 t + 5) w) >> 16 and the four are summed and
// clamped to 0..255 in lanes 0-3.
VECTOR_HELPER __m128i cubic_pass(__m128i taps01, __m128i taps23, __m128i w01, __m128i w23) {
  const __m128i five = _mm_set1_epi16(5);
  __m128i a = _mm_mulhi_epi16(_mm_add_epi16(_mm_slli_epi16(taps01, 2), five), w01);
  __m128i b = _mm_mulhi_epi16(_mm_add_epi16(_mm_slli_epi16(taps23, 2), five), w23);
  __m128i pairs = _mm_add_epi16(a, b);
  __m128i sum = _mm_add_epi16(pairs, _mm_srli_si128(pairs, 8));
  return _mm_min_epi16(_mm_max_epi16(sum, _mm_setzero_si128()), _mm_set1_epi16(255));
}

// The weights of taps k and k + 1, each over four lanes.
VECTOR_HELPER __m128i weight_pair(const int16_t* w, int32_t k) {
  return _mm_unpacklo_epi64(_mm_set1_epi16(w[k]), _mm_set1_epi16(w[k + 1]));
}

static void sse2_bicubic(const SamplePlan& plan, uint32_t* out) {
  const BicubicWeights& weights = bicubic_weights();
  const __m128i zero = _mm_setzero_si128();
  for (int32_t i = 0; i < plan.count; i++) {
    const uint32_t* tap = plan.tap[i];
    if (!tap) continue;
    const int16_t* wx = weights[plan.fx[i]];
    const int16_t* wy = weights[plan.fy[i]];
    const __m128i wx01 = weight_pair(wx, 0), wx23 = weight_pair(wx, 2);
    __m128i rows[4];
    for (int32_t j = 0; j < 4; j++) {
      __m128i texels = load4(tap + j * plan.stride);
      rows[j] = cubic_pass(_mm_unpacklo_epi8(texels, zero), _mm_unpackhi_epi8(texels, zero), wx01, wx23);
    }
    __m128i value = cubic_pass(_mm_unpacklo_epi64(rows[0], rows[1]), _mm_unpacklo_epi64(rows[2], rows[3]),
                               weight_pair(wy, 0), weight_pair(wy, 2));
    out[i] = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(value, value)));
  }
}

// Blend over without coverage: each byte min(255, s + mul(d, 255 - A_s)).
VECTOR_HELPER __m128i blend4(__m128i s, __m128i d) {
  const __m128i zero = _mm_setzero_si128(), full = _mm_set1_epi16(255);
  __m128i inv_lo = _mm_sub_epi16(full, spread_alpha(_mm_unpacklo_epi8(s, zero)));
  __m128i inv_hi = _mm_sub_epi16(full, spread_alpha(_mm_unpackhi_epi8(s, zero)));
  __m128i lo = div255(_mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), inv_lo));
  __m128i hi = div255(_mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), inv_hi));
  return _mm_adds_epu8(s, _mm_packus_epi16(lo, hi));
}

static void sse2_blend(uint32_t* dst, const uint32_t* src,
                       int32_t n){FOUR_AT_A_TIME(n, scalar_shader_kernels().blend(dst + i, src + i, n - i),
                                                 store4(dst + i, blend4(load4(src + i), load4(dst + i))))}

// Blend with coverage v: each byte min(255, mul(d, 255 - mul(A_s, v)) + mul(s, v)).
VECTOR_HELPER __m128i blend_coverage_half(__m128i s, __m128i d, __m128i v) {
  __m128i sv = div255(_mm_mullo_epi16(s, v));
  __m128i inv = _mm_sub_epi16(_mm_set1_epi16(255), spread_alpha(sv));
  return _mm_add_epi16(div255(_mm_mullo_epi16(d, inv)), sv);
}

static void sse2_blend_coverage(uint32_t* dst, const uint32_t* src, const uint8_t* coverage, int32_t n) {
  const __m128i zero = _mm_setzero_si128();
  FOUR_AT_A_TIME(n, scalar_shader_kernels().blend_coverage(dst + i, src + i, coverage + i, n - i), {
    __m128i v_lo, v_hi;
    spread_coverage(coverage + i, &v_lo, &v_hi);
    __m128i s = load4(src + i), d = load4(dst + i);
    __m128i lo = blend_coverage_half(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(d, zero), v_lo);
    __m128i hi = blend_coverage_half(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(d, zero), v_hi);
    store4(dst + i, _mm_packus_epi16(lo, hi));
  })
}

// Replace with coverage v: each byte ((s v + d (255 - v)) 257 + 255) >> 16.
VECTOR_HELPER __m128i replace_half(__m128i s, __m128i d, __m128i v) {
  __m128i sum = _mm_add_epi16(_mm_mullo_epi16(s, v), _mm_mullo_epi16(d, _mm_sub_epi16(_mm_set1_epi16(255), v)));
  return div255(sum);
}

static void sse2_replace_coverage(uint32_t* dst, const uint32_t* src, const uint8_t* coverage, int32_t n) {
  const __m128i zero = _mm_setzero_si128();
  FOUR_AT_A_TIME(n, scalar_shader_kernels().replace_coverage(dst + i, src + i, coverage + i, n - i), {
    __m128i v_lo, v_hi;
    spread_coverage(coverage + i, &v_lo, &v_hi);
    __m128i s = load4(src + i), d = load4(dst + i);
    __m128i lo = replace_half(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(d, zero), v_lo);
    __m128i hi = replace_half(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(d, zero), v_hi);
    store4(dst + i, _mm_packus_epi16(lo, hi));
  })
}

// ---- AVX2 -----------------------------------------------------------------------------------------
// Eight pixels a register for the byte-wise kernels and the outputs, two pixels a pass for bilinear;
// bicubic keeps the SSE2 interior, whose four-tap rows fill a 128-bit register exactly.
#define AVX2_HELPER static inline __attribute__((always_inline, target("avx2")))
#define AVX2_KERNEL __attribute__((target("avx2"))) static

AVX2_HELPER __m256i load8(const uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
AVX2_HELPER void store8(uint32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

AVX2_HELPER __m256i div255_8(__m256i p) {
  return _mm256_srli_epi16(_mm256_add_epi16(p, _mm256_srli_epi16(_mm256_add_epi16(p, _mm256_set1_epi16(255)), 8)), 8);
}

AVX2_HELPER __m256i spread_alpha8(__m256i words) {
  return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(words, 0xFF), 0xFF);
}

// Eight coverage bytes in the order the 256-bit unpacks give pixels: pixels 0, 1, 4, 5 in `low`
// (0, 1 in its first half, 4, 5 in its second) and 2, 3, 6, 7 in `high`.
AVX2_HELPER void spread_coverage8(const uint8_t* coverage, __m256i* low, __m256i* high) {
  int64_t bytes;
  memcpy(&bytes, coverage, 8);
  __m128i v = _mm_unpacklo_epi8(_mm_cvtsi64_si128(bytes), _mm_setzero_si128());     // 8 x 16 bits
  __m128i pairs = _mm_unpacklo_epi16(v, v), pairs_high = _mm_unpackhi_epi16(v, v);  // v0 v0 v1 v1 .. v3 v3, v4 .. v7
  __m256i spread = _mm256_set_m128i(pairs_high, pairs);
  *low = _mm256_unpacklo_epi32(spread, spread);
  *high = _mm256_unpackhi_epi32(spread, spread);
}

#define EIGHT_AT_A_TIME(n, sse2_tail, ...) \
  int32_t i = 0;                           \
  for (; i + 8 <= (n); i += 8) {           \
    __VA_ARGS__;                           \
  }                                        \
  if (i < (n)) sse2_tail;

AVX2_KERNEL void avx2_add(uint32_t* r, const uint32_t* a, const uint32_t* b,
                          int32_t n){EIGHT_AT_A_TIME(n, sse2_add(r + i, a + i, b + i, n - i),
                                                     store8(r + i, _mm256_adds_epu8(load8(a + i), load8(b + i))))}

AVX2_KERNEL void avx2_subtract(uint32_t* r, const uint32_t* a, const uint32_t* b,
                               int32_t n){EIGHT_AT_A_TIME(n, sse2_subtract(r + i, a + i, b + i, n - i),
                                                          store8(r + i, _mm256_subs_epu8(load8(a + i), load8(b + i))))}

AVX2_KERNEL void avx2_multiply(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n) {
  const __m256i zero = _mm256_setzero_si256();
  EIGHT_AT_A_TIME(n, sse2_multiply(r + i, a + i, b + i, n - i), {
    __m256i x = load8(a + i), y = load8(b + i);
    __m256i lo = div255_8(_mm256_mullo_epi16(_mm256_unpacklo_epi8(x, zero), _mm256_unpacklo_epi8(y, zero)));
    __m256i hi = div255_8(_mm256_mullo_epi16(_mm256_unpackhi_epi8(x, zero), _mm256_unpackhi_epi8(y, zero)));
    store8(r + i, _mm256_packus_epi16(lo, hi));
  })
}

AVX2_KERNEL void avx2_mix(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t t, int32_t n) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i wa = _mm256_set1_epi16(static_cast<int16_t>(256 - t)), wb = _mm256_set1_epi16(static_cast<int16_t>(t));
  EIGHT_AT_A_TIME(n, sse2_mix(r + i, a + i, b + i, t, n - i), {
    __m256i x = load8(a + i), y = load8(b + i);
    __m256i lo = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(x, zero), wa),
                                                    _mm256_mullo_epi16(_mm256_unpacklo_epi8(y, zero), wb)),
                                   8);
    __m256i hi = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(x, zero), wa),
                                                    _mm256_mullo_epi16(_mm256_unpackhi_epi8(y, zero), wb)),
                                   8);
    store8(r + i, _mm256_packus_epi16(lo, hi));
  })
}

// Two bilinear pixels, one in each 128-bit half: the same lanes as bilinear_pixel.
AVX2_HELPER __m256i bilinear_pair(const SamplePlan& plan, int32_t i, int32_t j) {
  const ptrdiff_t stride = plan.stride;
  __m256i top = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(load2(plan.tap[i]), load2(plan.tap[j])));
  __m256i bottom = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(load2(plan.tap[i] + stride), load2(plan.tap[j] + stride)));
  __m256i fy = _mm256_set_m128i(_mm_set1_epi16(static_cast<int16_t>(plan.fy[j] >> 1)),
                                _mm_set1_epi16(static_cast<int16_t>(plan.fy[i] >> 1)));
  __m256i fx = _mm256_set_m128i(_mm_set1_epi16(static_cast<int16_t>(plan.fx[j] >> 1)),
                                _mm_set1_epi16(static_cast<int16_t>(plan.fx[i] >> 1)));
  __m256i column = _mm256_add_epi16(top, _mm256_srai_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(bottom, top), fy), 7));
  __m256i right = _mm256_srli_si256(column, 8);
  __m256i value =
      _mm256_add_epi16(column, _mm256_srai_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(right, column), fx), 7));
  return _mm256_packus_epi16(value, value);  // pixel i in bytes 0-3, pixel j in bytes 16-19
}

AVX2_KERNEL void avx2_bilinear(const SamplePlan& plan, uint32_t* out) {
  int32_t pending = -1;  // an interior pixel waiting for a partner
  for (int32_t i = 0; i < plan.count; i++) {
    if (!plan.tap[i]) continue;
    if (pending < 0) {
      pending = i;
      continue;
    }
    __m256i pair = bilinear_pair(plan, pending, i);
    out[pending] = static_cast<uint32_t>(_mm256_extract_epi32(pair, 0));
    out[i] = static_cast<uint32_t>(_mm256_extract_epi32(pair, 4));
    pending = -1;
  }
  if (pending >= 0)
    out[pending] = static_cast<uint32_t>(
        _mm_cvtsi128_si32(bilinear_pixel(plan.tap[pending], plan.stride, plan.fx[pending], plan.fy[pending])));
}

// Two bilinear pixels, one in each 128-bit half (texels x0 and x1 side by side), with their halved
// fractions spread over the 16-bit lanes of their halves: the lanes of bilinear_pixel.
AVX2_HELPER __m256i bilinear_halves(const uint32_t* a, const uint32_t* b, ptrdiff_t stride, __m256i fx, __m256i fy) {
  __m256i top = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(load2(a), load2(b)));
  __m256i bottom = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(load2(a + stride), load2(b + stride)));
  __m256i column = _mm256_add_epi16(top, _mm256_srai_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(bottom, top), fy), 7));
  __m256i right = _mm256_srli_si256(column, 8);
  return _mm256_add_epi16(column, _mm256_srai_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(right, column), fx), 7));
}

// Eight texels a pass, gathered at y * stride + x (below 2^30: y and the stride are at most 32768).
AVX2_KERNEL void avx2_nearest_span(const ShaderTexture& t, uint32_t u, uint32_t v, uint32_t du, uint32_t dv, int32_t n,
                                   uint32_t* out) {
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i stride = _mm256_set1_epi32(t.stride);
  __m256i us = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(u)),
                                _mm256_mullo_epi32(lanes, _mm256_set1_epi32(static_cast<int32_t>(du))));
  __m256i vs = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(v)),
                                _mm256_mullo_epi32(lanes, _mm256_set1_epi32(static_cast<int32_t>(dv))));
  const __m256i step_u = _mm256_set1_epi32(static_cast<int32_t>(8 * du));
  const __m256i step_v = _mm256_set1_epi32(static_cast<int32_t>(8 * dv));
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i index = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_srli_epi32(vs, 16), stride), _mm256_srli_epi32(us, 16));
    store8(out + i, _mm256_i32gather_epi32(reinterpret_cast<const int*>(t.pixels), index, 4));
    us = _mm256_add_epi32(us, step_u);
    vs = _mm256_add_epi32(vs, step_v);
  }
  for (; i < n; i++) {
    const uint32_t ui = u + static_cast<uint32_t>(i) * du, vi = v + static_cast<uint32_t>(i) * dv;
    out[i] = t.pixels[static_cast<ptrdiff_t>(vi >> 16) * t.stride + (ui >> 16)];
  }
}

// The fractions >> 1 of four 16.16 coordinates, each in both 16-bit halves of its 32-bit lane (in
// the low 128 bits).
AVX2_HELPER __m256i halved_fractions(__m128i coordinates) {
  __m128i f = _mm_and_si128(_mm_srli_epi32(coordinates, 9), _mm_set1_epi32(127));
  return _mm256_castsi128_si256(_mm_or_si128(f, _mm_slli_epi32(f, 16)));
}

// Four pixels a pass: the halved fractions of all four computed in 32-bit lanes (each in both
// 16-bit halves of its lane), then spread over the halves of two pixel pairs.
AVX2_KERNEL void avx2_bilinear_span(const ShaderTexture& t, uint32_t u, uint32_t v, uint32_t du, uint32_t dv, int32_t n,
                                    uint32_t* out) {
  const ptrdiff_t stride = t.stride;
  const __m256i first_pair = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  const __m256i second_pair = _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3);
  const __m256i in_order = _mm256_setr_epi32(0, 4, 2, 6, 1, 5, 3, 7);
  const __m128i step_u = _mm_set1_epi32(static_cast<int32_t>(4 * du)),
                step_v = _mm_set1_epi32(static_cast<int32_t>(4 * dv));
  __m128i us = _mm_setr_epi32(static_cast<int32_t>(u), static_cast<int32_t>(u + du), static_cast<int32_t>(u + 2 * du),
                              static_cast<int32_t>(u + 3 * du));
  __m128i vs = _mm_setr_epi32(static_cast<int32_t>(v), static_cast<int32_t>(v + dv), static_cast<int32_t>(v + 2 * dv),
                              static_cast<int32_t>(v + 3 * dv));
  auto tap = [&](uint32_t k) {
    return t.pixels + static_cast<ptrdiff_t>((v + k * dv) >> 16) * stride + ((u + k * du) >> 16);
  };
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i fx = halved_fractions(us), fy = halved_fractions(vs);
    __m256i ab = bilinear_halves(tap(0), tap(1), stride, _mm256_permutevar8x32_epi32(fx, first_pair),
                                 _mm256_permutevar8x32_epi32(fy, first_pair));
    __m256i cd = bilinear_halves(tap(2), tap(3), stride, _mm256_permutevar8x32_epi32(fx, second_pair),
                                 _mm256_permutevar8x32_epi32(fy, second_pair));
    // Words 0, 4, 2, 6 of the packed pair hold pixels a, b, c, d.
    __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), in_order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(packed));
    u += 4 * du;
    v += 4 * dv;
    us = _mm_add_epi32(us, step_u);
    vs = _mm_add_epi32(vs, step_v);
  }
  if (i < n) sse2_bilinear_span(t, u, v, du, dv, n - i, out + i);
}

AVX2_KERNEL void avx2_blend(uint32_t* dst, const uint32_t* src, int32_t n) {
  const __m256i zero = _mm256_setzero_si256(), full = _mm256_set1_epi16(255);
  EIGHT_AT_A_TIME(n, sse2_blend(dst + i, src + i, n - i), {
    __m256i s = load8(src + i), d = load8(dst + i);
    __m256i inv_lo = _mm256_sub_epi16(full, spread_alpha8(_mm256_unpacklo_epi8(s, zero)));
    __m256i inv_hi = _mm256_sub_epi16(full, spread_alpha8(_mm256_unpackhi_epi8(s, zero)));
    __m256i lo = div255_8(_mm256_mullo_epi16(_mm256_unpacklo_epi8(d, zero), inv_lo));
    __m256i hi = div255_8(_mm256_mullo_epi16(_mm256_unpackhi_epi8(d, zero), inv_hi));
    store8(dst + i, _mm256_adds_epu8(s, _mm256_packus_epi16(lo, hi)));
  })
}

AVX2_HELPER __m256i blend_coverage_half8(__m256i s, __m256i d, __m256i v) {
  __m256i sv = div255_8(_mm256_mullo_epi16(s, v));
  __m256i inv = _mm256_sub_epi16(_mm256_set1_epi16(255), spread_alpha8(sv));
  return _mm256_add_epi16(div255_8(_mm256_mullo_epi16(d, inv)), sv);
}

AVX2_KERNEL void avx2_blend_coverage(uint32_t* dst, const uint32_t* src, const uint8_t* coverage, int32_t n) {
  const __m256i zero = _mm256_setzero_si256();
  EIGHT_AT_A_TIME(n, sse2_blend_coverage(dst + i, src + i, coverage + i, n - i), {
    __m256i v_lo, v_hi;
    spread_coverage8(coverage + i, &v_lo, &v_hi);
    __m256i s = load8(src + i), d = load8(dst + i);
    __m256i lo = blend_coverage_half8(_mm256_unpacklo_epi8(s, zero), _mm256_unpacklo_epi8(d, zero), v_lo);
    __m256i hi = blend_coverage_half8(_mm256_unpackhi_epi8(s, zero), _mm256_unpackhi_epi8(d, zero), v_hi);
    store8(dst + i, _mm256_packus_epi16(lo, hi));
  })
}

AVX2_KERNEL void avx2_replace_coverage(uint32_t* dst, const uint32_t* src, const uint8_t* coverage, int32_t n) {
  const __m256i zero = _mm256_setzero_si256(), full = _mm256_set1_epi16(255);
  EIGHT_AT_A_TIME(n, sse2_replace_coverage(dst + i, src + i, coverage + i, n - i), {
    __m256i v_lo, v_hi;
    spread_coverage8(coverage + i, &v_lo, &v_hi);
    __m256i s = load8(src + i), d = load8(dst + i);
    __m256i lo =
        div255_8(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(s, zero), v_lo),
                                  _mm256_mullo_epi16(_mm256_unpacklo_epi8(d, zero), _mm256_sub_epi16(full, v_lo))));
    __m256i hi =
        div255_8(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(s, zero), v_hi),
                                  _mm256_mullo_epi16(_mm256_unpackhi_epi8(d, zero), _mm256_sub_epi16(full, v_hi))));
    store8(dst + i, _mm256_packus_epi16(lo, hi));
  })
}

static const ShaderKernels VECTOR_KERNELS[] = {
    {"sse2", sse2_nearest_span, sse2_add, sse2_subtract, sse2_multiply, sse2_mix, sse2_bilinear, sse2_bilinear_span,
     sse2_bicubic, sse2_blend, sse2_blend_coverage, sse2_replace_coverage},
    {"avx2", avx2_nearest_span, avx2_add, avx2_subtract, avx2_multiply, avx2_mix, avx2_bilinear, avx2_bilinear_span,
     sse2_bicubic, avx2_blend, avx2_blend_coverage, avx2_replace_coverage},
};

int32_t get_vector_shader_kernels(const ShaderKernels** kernels) {
  static const int32_t count = __builtin_cpu_supports("avx2") ? 2 : 1;
  *kernels = VECTOR_KERNELS;
  return count;
}

#else
int32_t get_vector_shader_kernels(const ShaderKernels** kernels) {
  *kernels = nullptr;
  return 0;
}
#endif

const ShaderKernels& best_shader_kernels() {
  static const ShaderKernels* best = [] {
    const ShaderKernels* kernels;
    int32_t count = get_vector_shader_kernels(&kernels);
    return count > 0 ? &kernels[count - 1] : &scalar_shader_kernels();
  }();
  return *best;
}

}  // namespace zel

// The box blur over plain pixel memory: splitting the radius, one blur of up to four lines with an
// exact running sum (a scalar kernel and its SSE2 and AVX2 twins, one vector lane per line), and the group
// drivers of the horizontal and vertical passes that the worker pool runs by ranges of groups.
#include <algorithm>
#include <cstring>

#include "image/filters.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace zel {

// Radii at or above the cap are stored as the cap, with no fraction (floats that large are whole).
// Why the cap changes no result: once n >= L every tap beyond an end is that end's pixel, so
// out[i] = (A n + B) / (C n + E) per channel, which moves monotonically towards (x[0] + x[L-1]) / 2,
// an integer or half-integer, and differs from it by at most about 383 L / n < 0.012 at n = 2^30
// and L <= 32768. The rounded (or truncated) result is then the same for every larger n.
BoxRadius split_box_radius(float radius) {
  if (!(radius < static_cast<float>(BOX_RADIUS_CAP))) return {BOX_RADIUS_CAP, 0};
  int32_t whole = static_cast<int32_t>(radius);
  // In double the fraction is exact: r - n is exact, the product by 256 too.
  double fraction = (static_cast<double>(radius) - whole) * 256.0 + 0.5;
  return {whole, static_cast<int32_t>(fraction)};
}

static int64_t blur_divisor(BoxRadius r) { return 256 * (2 * static_cast<int64_t>(r.whole) + 1) + 2 * r.fraction; }

static int64_t clamp_index(int64_t i, int32_t length) { return i < 0 ? 0 : (i >= length ? length - 1 : i); }

static int32_t channel(uint32_t word, int32_t c) { return static_cast<int32_t>((word >> (8 * c)) & 255); }

// The four channel sums of position 0 of one lane, from the clamped tap counts instead of a walk
// over the radius: taps -n..n are n + 1 copies of x[0], then x[1..min(n, L-1)], then n - (L-1)
// more copies of x[L-1] when n reaches past the end; the outer taps are x[0] and x[min(n+1, L-1)].
static void first_sums(const uint32_t* line, ptrdiff_t step, int32_t length, BoxRadius r, int64_t sums[4]) {
  const int64_t n = r.whole;
  const int64_t last = length - 1;
  const int64_t inner_end = std::min<int64_t>(n, last);
  const int64_t beyond = std::max<int64_t>(0, n - last);
  const uint32_t first = line[0], end = line[last * step], outer = line[std::min(n + 1, last) * step];
  for (int32_t c = 0; c < 4; c++) {
    int64_t inner = 0;
    for (int64_t j = 1; j <= inner_end; j++) inner += channel(line[j * step], c);
    int64_t box = (n + 1) * channel(first, c) + inner + beyond * channel(end, c);
    sums[c] = 256 * box + static_cast<int64_t>(r.fraction) * (channel(first, c) + channel(outer, c));
  }
}

// The four pixels whose entry into and exit from the box move the sum from position i to i + 1:
// the sum gains (256 - f) (x[i+n+1] - x[i-n]) + f (x[i+n+2] - x[i-n-1]).
struct BlurTaps {
  const uint32_t* enter;
  const uint32_t* leave;
  const uint32_t* enter_far;
  const uint32_t* leave_far;
};

// Finds the taps of each step of a line; between n + 1 and L - n - 3 no tap needs clamping and they
// are fixed offsets from position i.
struct TapWalk {
  const uint32_t* line;
  ptrdiff_t step;
  int32_t length;
  int64_t n;
  int64_t unclamped_begin, unclamped_end;
  ptrdiff_t enter, leave, enter_far, leave_far;  // offsets in words from position i

  TapWalk(const uint32_t* line_, ptrdiff_t step_, int32_t length_, int64_t n_)
      : line(line_),
        step(step_),
        length(length_),
        n(n_),
        unclamped_begin(n_ + 1),
        unclamped_end(static_cast<int64_t>(length_) - n_ - 2),
        enter(0),
        leave(0),
        enter_far(0),
        leave_far(0) {
    if (unclamped_begin < unclamped_end) {  // only then are the offsets within any line
      enter = (n + 1) * step;
      leave = -n * step;
      enter_far = (n + 2) * step;
      leave_far = -(n + 1) * step;
    }
  }

  inline __attribute__((always_inline)) BlurTaps after(int64_t i) const {
    if (i >= unclamped_begin && i < unclamped_end) {
      const uint32_t* at = line + i * step;
      return {at + enter, at + leave, at + enter_far, at + leave_far};
    }
    return {line + clamp_index(i + n + 1, length) * step, line + clamp_index(i - n, length) * step,
            line + clamp_index(i + n + 2, length) * step, line + clamp_index(i - n - 1, length) * step};
  }
};

static uint32_t divide_channel(int64_t sum, int64_t divisor, BlurRounding rounding) {
  int64_t quotient = sum / divisor;
  int64_t remainder = sum % divisor;  // sums are never negative
  if (rounding == BlurRounding::NEAREST_EVEN &&
      (2 * remainder > divisor || (2 * remainder == divisor && (quotient & 1))))
    quotient++;
  return static_cast<uint32_t>(std::min<int64_t>(quotient, 255));
}

void blur_lines_scalar(const uint32_t* src, ptrdiff_t src_step, uint32_t* dst, ptrdiff_t dst_step, int32_t length,
                       int32_t lanes, BoxRadius radius, BlurRounding rounding) {
  const int64_t divisor = blur_divisor(radius);
  const int32_t near = 256 - radius.fraction, far = radius.fraction;
  for (int32_t lane = 0; lane < lanes; lane++) {
    const uint32_t* in = src + lane;
    uint32_t* out = dst + lane;
    int64_t sums[4];
    first_sums(in, src_step, length, radius, sums);
    const TapWalk taps(in, src_step, length, radius.whole);
    for (int32_t i = 0;; i++) {
      uint32_t word = 0;
      for (int32_t c = 0; c < 4; c++) word |= divide_channel(sums[c], divisor, rounding) << (8 * c);
      out[i * dst_step] = word;
      if (i + 1 == length) break;
      BlurTaps t = taps.after(i);
      for (int32_t c = 0; c < 4; c++)
        sums[c] += near * (channel(*t.enter, c) - channel(*t.leave, c)) +
                   far * (channel(*t.enter_far, c) - channel(*t.leave_far, c));
    }
  }
}

#if defined(__SSE2__)
// The vector kernels hold sixteen channel sums, lane l channel c in element 4l + c (the byte order
// of the four pixels). Every sum is an integer in 0 .. 255 * divisor. The quotient is the sum times
// the rounded reciprocal of the divisor, with an error e; a true quotient that is an integer or a
// half-integer is then snapped back onto itself by rounding to a multiple of a grid g (adding and
// taking away 1536, whose floats or doubles are g apart), which needs e < g / 2; any other true
// quotient lies at least 1 / (2 divisor) from every half-integer, which must exceed e + g / 2.
// Converting the snapped quotient with the default rounding mode (nearest, ties to even, never
// changed in this process) then gives exactly the integer the scalar division gives.
// - Wide, any divisor (below 2^40 by the radius cap): sums in doubles (below 2^48, so held and
//   added exactly), e <= 2^-44 below 256, g = 2^-42: 2^-44 + 2^-43 < 2^-41 < 1 / (2 divisor).
// - Narrow, divisor <= 5461 (radius up to about 10): 32-bit sums (below 2^21, exact as floats) and
//   floats, e < 2^-15 below 256, g = 2^-13: 2^-15 + 2^-14 = 6 / 2^16 < 1 / (2 * 5461).
constexpr int64_t NARROW_DIVISOR_LIMIT = 5461;
constexpr double QUOTIENT_SNAP = 1536.0;
constexpr float NARROW_QUOTIENT_SNAP = 1536.0f;

// The helpers below are inlined into each kernel, so that the AVX2 kernel runs them in its own
// encoding (a call into SSE code with the wide registers in use stalls).
#define VECTOR_HELPER static inline __attribute__((always_inline))

// The step from one position to the next of the sixteen sums as four vectors of 32-bit integers
// (elements 0-3, 4-7, 8-11, 12-15): (256 - f) (enter - leave) + f (enter_far - leave_far), byte
// differences as 16-bit pairs (near, far) multiplied and added against the weight pair at once.
struct SumSteps {
  __m128i part[4];
};

VECTOR_HELPER SumSteps vector_steps(const BlurTaps& t, __m128i weights) {
  const __m128i zero = _mm_setzero_si128();
  __m128i enter = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.enter));
  __m128i leave = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.leave));
  __m128i enter_far = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.enter_far));
  __m128i leave_far = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.leave_far));
  __m128i near_lo = _mm_sub_epi16(_mm_unpacklo_epi8(enter, zero), _mm_unpacklo_epi8(leave, zero));
  __m128i near_hi = _mm_sub_epi16(_mm_unpackhi_epi8(enter, zero), _mm_unpackhi_epi8(leave, zero));
  __m128i far_lo = _mm_sub_epi16(_mm_unpacklo_epi8(enter_far, zero), _mm_unpacklo_epi8(leave_far, zero));
  __m128i far_hi = _mm_sub_epi16(_mm_unpackhi_epi8(enter_far, zero), _mm_unpackhi_epi8(leave_far, zero));
  return {{_mm_madd_epi16(_mm_unpacklo_epi16(near_lo, far_lo), weights),
           _mm_madd_epi16(_mm_unpackhi_epi16(near_lo, far_lo), weights),
           _mm_madd_epi16(_mm_unpacklo_epi16(near_hi, far_hi), weights),
           _mm_madd_epi16(_mm_unpackhi_epi16(near_hi, far_hi), weights)}};
}

// Each 32-bit weight is the 16-bit pair (near = 256 - f, far = f), near in the low half.
VECTOR_HELPER __m128i step_weights(BoxRadius r) { return _mm_set1_epi32((r.fraction << 16) | (256 - r.fraction)); }

static void lane_first_sums(const uint32_t* src, ptrdiff_t step, int32_t length, BoxRadius r, int64_t sums[16]) {
  for (int32_t lane = 0; lane < 4; lane++) first_sums(src + lane, step, length, r, sums + 4 * lane);
}

// Four vectors of 32-bit quotients (elements 0-3 ... 12-15) as the bytes of four pixels.
VECTOR_HELPER __m128i pack_quotients(__m128i q0, __m128i q1, __m128i q2, __m128i q3) {
  return _mm_packus_epi16(_mm_packs_epi32(q0, q1), _mm_packs_epi32(q2, q3));
}

// The narrow kernel, inlined into the SSE2 and the AVX2 kernel alike.
VECTOR_HELPER void blur_lines_narrow(const uint32_t* src, ptrdiff_t src_step, uint32_t* dst, ptrdiff_t dst_step,
                                     int32_t length, BoxRadius radius) {
  const __m128 reciprocal = _mm_set1_ps(1.0f / static_cast<float>(blur_divisor(radius)));
  const __m128 snap = _mm_set1_ps(NARROW_QUOTIENT_SNAP);
  const __m128i weights = step_weights(radius);
  int64_t first[16];
  lane_first_sums(src, src_step, length, radius, first);
  const TapWalk taps(src, src_step, length, radius.whole);
  __m128i sums[4];  // elements 4k .. 4k + 3
  for (int32_t k = 0; k < 4; k++)
    sums[k] = _mm_set_epi32(static_cast<int32_t>(first[4 * k + 3]), static_cast<int32_t>(first[4 * k + 2]),
                            static_cast<int32_t>(first[4 * k + 1]), static_cast<int32_t>(first[4 * k]));
  for (int32_t i = 0;; i++) {
    __m128i q[4];
#pragma GCC unroll 4
    for (int32_t k = 0; k < 4; k++)
      q[k] = _mm_cvtps_epi32(_mm_sub_ps(_mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(sums[k]), reciprocal), snap), snap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * dst_step), pack_quotients(q[0], q[1], q[2], q[3]));
    if (i + 1 == length) break;
    SumSteps s = vector_steps(taps.after(i), weights);
#pragma GCC unroll 4
    for (int32_t k = 0; k < 4; k++) sums[k] = _mm_add_epi32(sums[k], s.part[k]);
  }
}

static void blur_lines_sse2(const uint32_t* src, ptrdiff_t src_step, uint32_t* dst, ptrdiff_t dst_step, int32_t length,
                            BoxRadius radius) {
  if (blur_divisor(radius) <= NARROW_DIVISOR_LIMIT)
    return blur_lines_narrow(src, src_step, dst, dst_step, length, radius);
  const __m128d reciprocal = _mm_set1_pd(1.0 / static_cast<double>(blur_divisor(radius)));
  const __m128d snap = _mm_set1_pd(QUOTIENT_SNAP);
  const __m128i weights = step_weights(radius);
  int64_t first[16];
  lane_first_sums(src, src_step, length, radius, first);
  const TapWalk taps(src, src_step, length, radius.whole);
  __m128d sums[8];  // elements 2k and 2k + 1
  for (int32_t k = 0; k < 8; k++)
    sums[k] = _mm_set_pd(static_cast<double>(first[2 * k + 1]), static_cast<double>(first[2 * k]));
  for (int32_t i = 0;; i++) {
    __m128i q[8];
#pragma GCC unroll 8
    for (int32_t k = 0; k < 8; k++)
      q[k] = _mm_cvtpd_epi32(_mm_sub_pd(_mm_add_pd(_mm_mul_pd(sums[k], reciprocal), snap), snap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * dst_step),
                     pack_quotients(_mm_unpacklo_epi64(q[0], q[1]), _mm_unpacklo_epi64(q[2], q[3]),
                                    _mm_unpacklo_epi64(q[4], q[5]), _mm_unpacklo_epi64(q[6], q[7])));
    if (i + 1 == length) break;
    SumSteps s = vector_steps(taps.after(i), weights);
#pragma GCC unroll 4
    for (int32_t k = 0; k < 4; k++) {
      sums[2 * k] = _mm_add_pd(sums[2 * k], _mm_cvtepi32_pd(s.part[k]));
      sums[2 * k + 1] = _mm_add_pd(sums[2 * k + 1], _mm_cvtepi32_pd(_mm_shuffle_epi32(s.part[k], 0xEE)));
    }
  }
}

#define AVX2_HELPER static inline __attribute__((always_inline, target("avx2")))

// Sums a .. a + 3 in the low half, b .. b + 3 in the high half.
AVX2_HELPER __m256i avx2_sums(const int64_t* sums, int32_t a, int32_t b) {
  return _mm256_set_epi32(static_cast<int32_t>(sums[b + 3]), static_cast<int32_t>(sums[b + 2]),
                          static_cast<int32_t>(sums[b + 1]), static_cast<int32_t>(sums[b]),
                          static_cast<int32_t>(sums[a + 3]), static_cast<int32_t>(sums[a + 2]),
                          static_cast<int32_t>(sums[a + 1]), static_cast<int32_t>(sums[a]));
}

// The sixteen bytes of four pixels as 16-bit integers.
AVX2_HELPER __m256i avx2_widen(const uint32_t* pixels) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels)));
}

// The step of the sixteen sums to the next position as 32-bit integers: elements 0-3 and 8-11 in
// *low, 4-7 and 12-15 in *high, the order in which 16-bit pairs of the sixteen bytes unpack within
// the two halves of a register and pack back.
AVX2_HELPER void avx2_steps(const BlurTaps& t, __m256i weights, __m256i* low, __m256i* high) {
  __m256i near = _mm256_sub_epi16(avx2_widen(t.enter), avx2_widen(t.leave));
  __m256i far = _mm256_sub_epi16(avx2_widen(t.enter_far), avx2_widen(t.leave_far));
  *low = _mm256_madd_epi16(_mm256_unpacklo_epi16(near, far), weights);
  *high = _mm256_madd_epi16(_mm256_unpackhi_epi16(near, far), weights);
}

AVX2_HELPER __m256i avx2_step_weights(BoxRadius r) {
  return _mm256_set1_epi32((r.fraction << 16) | (256 - r.fraction));
}

AVX2_HELPER __m256i avx2_quotients(__m256i sums, __m256 reciprocal, __m256 snap) {
  return _mm256_cvtps_epi32(
      _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(sums), reciprocal), snap), snap));
}

// The narrow kernel for processors with AVX2: the sixteen 32-bit sums in two registers, in the
// order of avx2_steps.
__attribute__((target("avx2"))) static void blur_lines_narrow_avx2(const uint32_t* src, ptrdiff_t src_step,
                                                                   uint32_t* dst, ptrdiff_t dst_step, int32_t length,
                                                                   BoxRadius radius) {
  const __m256 reciprocal = _mm256_set1_ps(1.0f / static_cast<float>(blur_divisor(radius)));
  const __m256 snap = _mm256_set1_ps(NARROW_QUOTIENT_SNAP);
  const __m256i weights = avx2_step_weights(radius);
  int64_t first[16];
  lane_first_sums(src, src_step, length, radius, first);
  const TapWalk taps(src, src_step, length, radius.whole);
  __m256i low = avx2_sums(first, 0, 8), high = avx2_sums(first, 4, 12);
  for (int32_t i = 0;; i++) {
    // sixteen 16-bit quotients in order
    __m256i words = _mm256_packs_epi32(avx2_quotients(low, reciprocal, snap), avx2_quotients(high, reciprocal, snap));
    __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * dst_step), bytes);
    if (i + 1 == length) break;
    __m256i step_low, step_high;
    avx2_steps(taps.after(i), weights, &step_low, &step_high);
    low = _mm256_add_epi32(low, step_low);
    high = _mm256_add_epi32(high, step_high);
  }
}

// The same with four sums to a register, for processors with AVX2.
__attribute__((target("avx2"))) static void blur_lines_avx2(const uint32_t* src, ptrdiff_t src_step, uint32_t* dst,
                                                            ptrdiff_t dst_step, int32_t length, BoxRadius radius) {
  if (blur_divisor(radius) <= NARROW_DIVISOR_LIMIT)
    return blur_lines_narrow_avx2(src, src_step, dst, dst_step, length, radius);
  const __m256d reciprocal = _mm256_set1_pd(1.0 / static_cast<double>(blur_divisor(radius)));
  const __m256d snap = _mm256_set1_pd(QUOTIENT_SNAP);
  const __m256i weights = avx2_step_weights(radius);
  int64_t first[16];
  lane_first_sums(src, src_step, length, radius, first);
  const TapWalk taps(src, src_step, length, radius.whole);
  __m256d sums[4];  // elements 4k .. 4k + 3
  for (int32_t k = 0; k < 4; k++)
    sums[k] = _mm256_set_pd(static_cast<double>(first[4 * k + 3]), static_cast<double>(first[4 * k + 2]),
                            static_cast<double>(first[4 * k + 1]), static_cast<double>(first[4 * k]));
  for (int32_t i = 0;; i++) {
    __m128i q[4];
#pragma GCC unroll 4
    for (int32_t k = 0; k < 4; k++)
      q[k] = _mm256_cvtpd_epi32(_mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(sums[k], reciprocal), snap), snap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * dst_step), pack_quotients(q[0], q[1], q[2], q[3]));
    if (i + 1 == length) break;
    __m256i low, high;
    avx2_steps(taps.after(i), weights, &low, &high);
    sums[0] = _mm256_add_pd(sums[0], _mm256_cvtepi32_pd(_mm256_castsi256_si128(low)));
    sums[1] = _mm256_add_pd(sums[1], _mm256_cvtepi32_pd(_mm256_castsi256_si128(high)));
    sums[2] = _mm256_add_pd(sums[2], _mm256_cvtepi32_pd(_mm256_extracti128_si256(low, 1)));
    sums[3] = _mm256_add_pd(sums[3], _mm256_cvtepi32_pd(_mm256_extracti128_si256(high, 1)));
  }
}

static const BlurVectorKernel VECTOR_KERNELS[] = {{"sse2", blur_lines_sse2}, {"avx2", blur_lines_avx2}};

int32_t get_blur_vector_kernels(const BlurVectorKernel** kernels) {
  static const int32_t count = __builtin_cpu_supports("avx2") ? 2 : 1;
  *kernels = VECTOR_KERNELS;
  return count;
}

void blur_lines_vector(const uint32_t* src, ptrdiff_t src_step, uint32_t* dst, ptrdiff_t dst_step, int32_t length,
                       BoxRadius radius) {
  static const BlurLinesKernel best = [] {
    const BlurVectorKernel* kernels;
    return kernels = nullptr, VECTOR_KERNELS[get_blur_vector_kernels(&kernels) - 1].blur;
  }();
  best(src, src_step, dst, dst_step, length, radius);
}
#else
int32_t get_blur_vector_kernels(const BlurVectorKernel** kernels) {
  *kernels = nullptr;
  return 0;
}

void blur_lines_vector(const uint32_t* src, ptrdiff_t src_step, uint32_t* dst, ptrdiff_t dst_step, int32_t length,
                       BoxRadius radius) {
  blur_lines_scalar(src, src_step, dst, dst_step, length, 4, radius, BlurRounding::NEAREST_EVEN);
}
#endif

// One blur of a group: full groups of four go through the vector kernel and round to nearest; the
// lines left over (fewer than four) truncate.
static void blur_group(const uint32_t* src, ptrdiff_t src_step, uint32_t* dst, ptrdiff_t dst_step, int32_t length,
                       int32_t lanes, BoxRadius radius) {
  if (lanes == 4)
    blur_lines_vector(src, src_step, dst, dst_step, length, radius);
  else
    blur_lines_scalar(src, src_step, dst, dst_step, length, lanes, radius, BlurRounding::TRUNCATE);
}

// ---- Passes ---------------------------------------------------------------------------------------
// Work lines hold a group's lines side by side: pixel p of lane l is work[4p + l].

#if defined(__SSE2__)
// Four words from each of four places (in[k] + 0..3) go out as four words to each of out[0..3],
// out[j][k] = in[k][j]: rows of four pixels become positions of four lanes and back.
static void transpose_4x4(const uint32_t* const in[4], uint32_t* const out[4]) {
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[0]));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[1]));
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[2]));
  __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[3]));
  __m128i ab_low = _mm_unpacklo_epi32(a, b), cd_low = _mm_unpacklo_epi32(c, d);
  __m128i ab_high = _mm_unpackhi_epi32(a, b), cd_high = _mm_unpackhi_epi32(c, d);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out[0]), _mm_unpacklo_epi64(ab_low, cd_low));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out[1]), _mm_unpackhi_epi64(ab_low, cd_low));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out[2]), _mm_unpacklo_epi64(ab_high, cd_high));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out[3]), _mm_unpackhi_epi64(ab_high, cd_high));
}
#endif

// Moves four full rows four pixels at a time through transposes and returns how many pixels it
// moved; the rest, and the rows of a group left over, go one by one.
static int32_t gather_four_rows(const uint32_t* top, ptrdiff_t stride, int32_t width, uint32_t* work) {
  int32_t x = 0;
#if defined(__SSE2__)
  for (; x + 4 <= width; x += 4) {
    const uint32_t* const in[4] = {top + x, top + stride + x, top + 2 * stride + x, top + 3 * stride + x};
    uint32_t* const out[4] = {work + 4 * x, work + 4 * x + 4, work + 4 * x + 8, work + 4 * x + 12};
    transpose_4x4(in, out);
  }
#endif
  return x;
}

static int32_t scatter_four_rows(const uint32_t* work, int32_t width, uint32_t* top, ptrdiff_t stride) {
  int32_t x = 0;
#if defined(__SSE2__)
  for (; x + 4 <= width; x += 4) {
    const uint32_t* const in[4] = {work + 4 * x, work + 4 * x + 4, work + 4 * x + 8, work + 4 * x + 12};
    uint32_t* const out[4] = {top + x, top + stride + x, top + 2 * stride + x, top + 3 * stride + x};
    transpose_4x4(in, out);
  }
#endif
  return x;
}

static void gather_rows(const uint32_t* top, ptrdiff_t stride, int32_t width, int32_t lanes, uint32_t* work) {
  const int32_t done = lanes == 4 ? gather_four_rows(top, stride, width, work) : 0;
  for (int32_t lane = 0; lane < lanes; lane++) {
    const uint32_t* row = top + lane * stride;
    for (int32_t x = done; x < width; x++) work[4 * x + lane] = row[x];
  }
}

static void scatter_rows(const uint32_t* work, int32_t width, int32_t lanes, uint32_t* top, ptrdiff_t stride) {
  const int32_t done = lanes == 4 ? scatter_four_rows(work, width, top, stride) : 0;
  for (int32_t lane = 0; lane < lanes; lane++) {
    uint32_t* row = top + lane * stride;
    for (int32_t x = done; x < width; x++) row[x] = work[4 * x + lane];
  }
}

// A group of rows is gathered into the first work line; the steps then alternate between the two
// work lines and the last one is scattered back, which gives the image exactly what alternating
// between the image rows and one work line would.
void box_blur_row_groups(PixelRect image, BoxRadius radius, int32_t steps, int32_t first_group, int32_t end_group,
                         uint32_t* work) {
  const int32_t width = image.width;
  for (int32_t group = first_group; group < end_group; group++) {
    const int32_t row = 4 * group, lanes = std::min(4, image.height - row);
    uint32_t* top = image.pixels + static_cast<ptrdiff_t>(row) * image.stride;
    uint32_t* from = work;
    uint32_t* to = work + 4 * static_cast<ptrdiff_t>(width);
    gather_rows(top, image.stride, width, lanes, from);
    for (int32_t step = 0; step < steps; step++) {
      blur_group(from, 4, to, 4, width, lanes, radius);
      std::swap(from, to);
    }
    scatter_rows(from, width, lanes, top, image.stride);
  }
}

// A group of columns alternates between the image and the work line; an odd number of steps ends
// in the work line, which is then copied back.
void box_blur_column_groups(PixelRect image, BoxRadius radius, int32_t steps, int32_t first_group, int32_t end_group,
                            uint32_t* work) {
  const int32_t height = image.height;
  const ptrdiff_t stride = image.stride;
  for (int32_t group = first_group; group < end_group; group++) {
    const int32_t column = 4 * group, lanes = std::min(4, image.width - column);
    uint32_t* left = image.pixels + column;
    for (int32_t step = 0; step < steps; step++) {
      if (step % 2 == 0)
        blur_group(left, stride, work, 4, height, lanes, radius);
      else
        blur_group(work, 4, left, stride, height, lanes, radius);
    }
    if (steps % 2 == 1)
      for (int32_t y = 0; y < height; y++) memcpy(left + y * stride, work + 4 * y, sizeof(uint32_t) * lanes);
  }
}

}  // namespace zel

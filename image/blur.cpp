// The box blur over plain pixel memory: splitting the radius, one blur of up to four lines with an
// exact running sum (a scalar kernel and its SSE2 twin, one vector lane per line), and the group
// drivers of the horizontal and vertical passes that the worker pool runs by ranges of groups.
#include <algorithm>
#include <cstring>

#include "image/filters.h"

#if defined(__SSE2__)
#include <emmintrin.h>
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

static BlurTaps taps_after(const uint32_t* line, ptrdiff_t step, int32_t length, int64_t n, int64_t i) {
  return {line + clamp_index(i + n + 1, length) * step, line + clamp_index(i - n, length) * step,
          line + clamp_index(i + n + 2, length) * step, line + clamp_index(i - n - 1, length) * step};
}

static uint32_t divide_channel(int64_t sum, int64_t divisor, BlurRounding rounding) {
  int64_t quotient = sum / divisor;
  int64_t remainder = sum % divisor;  // sums are never negative
  if (rounding == BlurRounding::NEAREST_EVEN &&
      (2 * remainder > divisor || (2 * remainder == divisor && (quotient & 1))))
    quotient++;
  return static_cast<uint32_t>(std::min<int64_t>(quotient, 255));
}

void blur_lines_scalar(const uint32_t* src, ptrdiff_t src_step, uint32_t* dst, ptrdiff_t dst_step,
                       int32_t length, int32_t lanes, BoxRadius radius, BlurRounding rounding) {
  const int64_t divisor = blur_divisor(radius);
  const int32_t near = 256 - radius.fraction, far = radius.fraction;
  for (int32_t lane = 0; lane < lanes; lane++) {
    const uint32_t* in = src + lane;
    uint32_t* out = dst + lane;
    int64_t sums[4];
    first_sums(in, src_step, length, radius, sums);
    for (int32_t i = 0;; i++) {
      uint32_t word = 0;
      for (int32_t c = 0; c < 4; c++) word |= divide_channel(sums[c], divisor, rounding) << (8 * c);
      out[i * dst_step] = word;
      if (i + 1 == length) break;
      BlurTaps t = taps_after(in, src_step, length, radius.whole, i);
      for (int32_t c = 0; c < 4; c++)
        sums[c] += near * (channel(*t.enter, c) - channel(*t.leave, c)) +
                   far * (channel(*t.enter_far, c) - channel(*t.leave_far, c));
    }
  }
}

#if defined(__SSE2__)
// Sixteen channel sums (lane l, channel c in element 4l + c, the byte order of the four pixels) in
// eight pairs of doubles. Every sum is an integer in 0 .. 255 * divisor < 2^48 (the radius cap keeps
// the divisor below 2^40), so doubles hold them exactly and adding the exact integer steps keeps them
// exact. The quotient by the divisor is then exact enough: a true quotient that is an integer or a
// half-integer is representable and comes out exactly; any other lies at least 1 / (2 divisor) > 2^-41
// from every half-integer, far more than the division's error (2^-46 below 256). So converting with
// the default rounding mode (nearest, ties to even, never changed in this process) is exact.
struct VectorSums {
  __m128d pair[8];
};

static VectorSums vector_first_sums(const uint32_t* src, ptrdiff_t step, int32_t length, BoxRadius r) {
  int64_t sums[16];
  for (int32_t lane = 0; lane < 4; lane++) first_sums(src + lane, step, length, r, sums + 4 * lane);
  VectorSums v;
  for (int32_t k = 0; k < 8; k++)
    v.pair[k] = _mm_set_pd(static_cast<double>(sums[2 * k + 1]), static_cast<double>(sums[2 * k]));
  return v;
}

// The rounded quotients of the sixteen sums as the bytes of four pixels.
static __m128i vector_quotients(const VectorSums& v, __m128d divisor) {
  __m128i q[8];
  for (int32_t k = 0; k < 8; k++) q[k] = _mm_cvtpd_epi32(_mm_div_pd(v.pair[k], divisor));
  __m128i q0 = _mm_unpacklo_epi64(q[0], q[1]), q1 = _mm_unpacklo_epi64(q[2], q[3]);
  __m128i q2 = _mm_unpacklo_epi64(q[4], q[5]), q3 = _mm_unpacklo_epi64(q[6], q[7]);
  return _mm_packus_epi16(_mm_packs_epi32(q0, q1), _mm_packs_epi32(q2, q3));
}

static void add_int32_steps(__m128d* pair, __m128i steps) {
  pair[0] = _mm_add_pd(pair[0], _mm_cvtepi32_pd(steps));
  pair[1] = _mm_add_pd(pair[1], _mm_cvtepi32_pd(_mm_shuffle_epi32(steps, 0xEE)));
}

// Adds (256 - f) (enter - leave) + f (enter_far - leave_far) to every sum: byte differences as 16-bit
// pairs (near, far) multiplied and added against the weight pair in one step.
static void vector_step(VectorSums& v, const BlurTaps& t, __m128i weights) {
  const __m128i zero = _mm_setzero_si128();
  __m128i enter = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.enter));
  __m128i leave = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.leave));
  __m128i enter_far = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.enter_far));
  __m128i leave_far = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.leave_far));
  __m128i near_lo = _mm_sub_epi16(_mm_unpacklo_epi8(enter, zero), _mm_unpacklo_epi8(leave, zero));
  __m128i near_hi = _mm_sub_epi16(_mm_unpackhi_epi8(enter, zero), _mm_unpackhi_epi8(leave, zero));
  __m128i far_lo = _mm_sub_epi16(_mm_unpacklo_epi8(enter_far, zero), _mm_unpacklo_epi8(leave_far, zero));
  __m128i far_hi = _mm_sub_epi16(_mm_unpackhi_epi8(enter_far, zero), _mm_unpackhi_epi8(leave_far, zero));
  add_int32_steps(v.pair + 0, _mm_madd_epi16(_mm_unpacklo_epi16(near_lo, far_lo), weights));
  add_int32_steps(v.pair + 2, _mm_madd_epi16(_mm_unpackhi_epi16(near_lo, far_lo), weights));
  add_int32_steps(v.pair + 4, _mm_madd_epi16(_mm_unpacklo_epi16(near_hi, far_hi), weights));
  add_int32_steps(v.pair + 6, _mm_madd_epi16(_mm_unpackhi_epi16(near_hi, far_hi), weights));
}

void blur_lines_vector(const uint32_t* src, ptrdiff_t src_step, uint32_t* dst, ptrdiff_t dst_step,
                       int32_t length, BoxRadius radius) {
  const __m128d divisor = _mm_set1_pd(static_cast<double>(blur_divisor(radius)));
  // Each 32-bit weight is the 16-bit pair (near = 256 - f, far = f), near in the low half.
  const __m128i weights = _mm_set1_epi32((radius.fraction << 16) | (256 - radius.fraction));
  VectorSums v = vector_first_sums(src, src_step, length, radius);
  for (int32_t i = 0;; i++) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * dst_step), vector_quotients(v, divisor));
    if (i + 1 == length) break;
    vector_step(v, taps_after(src, src_step, length, radius.whole, i), weights);
  }
}
#else
void blur_lines_vector(const uint32_t* src, ptrdiff_t src_step, uint32_t* dst, ptrdiff_t dst_step,
                       int32_t length, BoxRadius radius) {
  blur_lines_scalar(src, src_step, dst, dst_step, length, 4, radius, BlurRounding::NEAREST_EVEN);
}
#endif

// One blur of a group: full groups of four go through the vector kernel and round to nearest; the
// lines left over (fewer than four) truncate.
static void blur_group(const uint32_t* src, ptrdiff_t src_step, uint32_t* dst, ptrdiff_t dst_step,
                       int32_t length, int32_t lanes, BoxRadius radius) {
  if (lanes == 4)
    blur_lines_vector(src, src_step, dst, dst_step, length, radius);
  else
    blur_lines_scalar(src, src_step, dst, dst_step, length, lanes, radius, BlurRounding::TRUNCATE);
}

// ---- Passes ---------------------------------------------------------------------------------------
// Work lines hold a group's lines side by side: pixel p of lane l is work[4p + l].

static void gather_rows(const uint32_t* top, ptrdiff_t stride, int32_t width, int32_t lanes, uint32_t* work) {
  for (int32_t lane = 0; lane < lanes; lane++) {
    const uint32_t* row = top + lane * stride;
    for (int32_t x = 0; x < width; x++) work[4 * x + lane] = row[x];
  }
}

static void scatter_rows(const uint32_t* work, int32_t width, int32_t lanes, uint32_t* top, ptrdiff_t stride) {
  for (int32_t lane = 0; lane < lanes; lane++) {
    uint32_t* row = top + lane * stride;
    for (int32_t x = 0; x < width; x++) row[x] = work[4 * x + lane];
  }
}

// A group of rows is gathered into the first work line; the steps then alternate between the two
// work lines and the last one is scattered back, which gives the image exactly what alternating
// between the image rows and one work line would.
void box_blur_row_groups(PixelRect image, BoxRadius radius, int32_t steps, int32_t first_group,
                         int32_t end_group, uint32_t* work) {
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
void box_blur_column_groups(PixelRect image, BoxRadius radius, int32_t steps, int32_t first_group,
                            int32_t end_group, uint32_t* work) {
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

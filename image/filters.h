// The cores of the two in-place pixel filters, over plain pixel memory: the box blur (fractional
// radius, separate horizontal and vertical passes, repeated steps) and the color ramp remap. Each
// core has a range entry point (groups of four lines, or rows) so that callers can split it over the
// worker pool; nothing here allocates or reports errors.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {

// Pixels (premultiplied ARGB words) of a rectangle: pixel (x, y) is pixels[y * stride + x].
struct PixelRect {
  uint32_t* pixels;
  int32_t width;
  int32_t height;
  int32_t stride;
};

// ---- Box blur -------------------------------------------------------------------------------------
// A radius r split into whole = truncate(r) and fraction = truncate((r - whole) * 256 + 0.5), 0..256.
// One blur of a line x[0..L-1] gives, per channel,
//   out[i] = (256 * (x[i-n] + ... + x[i+n]) + f * (x[i-n-1] + x[i+n+1])) / (256 * (2n + 1) + 2f)
// with indices clamped to 0..L-1. Whole radii above BOX_RADIUS_CAP are stored as the cap: beyond it
// every clamped line is averaged so evenly that no rounded result changes any more (a line is at
// most 32768 long; see split_box_radius).
struct BoxRadius {
  int32_t whole;
  int32_t fraction;
};
constexpr int32_t BOX_RADIUS_CAP = 1 << 30;

// The split of a radius that is >= 0 (NaN and negative radii are the caller's to refuse).
BoxRadius split_box_radius(float radius);
inline bool is_zero_radius(BoxRadius r) { return r.whole == 0 && r.fraction == 0; }

// How a blurred channel's quotient becomes a byte: lines blurred in groups of four round to nearest
// (ties to even), the up to three lines left over at the bottom or right truncate.
enum class BlurRounding { NEAREST_EVEN, TRUNCATE };

// One blur of `lanes` (1..4) lines of `length` pixels stored side by side: pixel p of lane l is
// src[p * src_step + l]. Writes dst the same way; src and dst must not overlap. Sums are exact 64-bit
// integers, the first one formed in closed form from the clamped tap counts.
void blur_lines_scalar(const uint32_t* src, ptrdiff_t src_step, uint32_t* dst, ptrdiff_t dst_step, int32_t length,
                       int32_t lanes, BoxRadius radius, BlurRounding rounding);
// The same for four lanes rounding to nearest, one vector lane per line; bit for bit the scalar
// result. Runs the best vector kernel of the processor, or the scalar code without a vector unit.
void blur_lines_vector(const uint32_t* src, ptrdiff_t src_step, uint32_t* dst, ptrdiff_t dst_step, int32_t length,
                       BoxRadius radius);

// The vector kernels this build and processor can run (SSE2, then AVX2 when present), best last;
// returns their count, 0 where none is built in.
using BlurLinesKernel = void (*)(const uint32_t* src, ptrdiff_t src_step, uint32_t* dst, ptrdiff_t dst_step,
                                 int32_t length, BoxRadius radius);
struct BlurVectorKernel {
  const char* name;
  BlurLinesKernel blur;
};
int32_t get_blur_vector_kernels(const BlurVectorKernel** kernels);

// Groups of four lines: rows for the horizontal pass, columns for the vertical one. The last group
// holds the (number of lines mod 4) lines left over when that is not 0.
inline int32_t box_blur_group_count(int32_t lines) { return (lines + 3) / 4; }
// Words of work memory one caller of the range entry points below needs for lines of `length`.
inline size_t box_blur_work_words(int32_t length) { return static_cast<size_t>(length) * 8; }

// Blurs the rows of groups [first_group, end_group) horizontally, `steps` times; work holds
// box_blur_work_words(image.width) words.
void box_blur_row_groups(PixelRect image, BoxRadius radius, int32_t steps, int32_t first_group, int32_t end_group,
                         uint32_t* work);
// Blurs the columns of groups [first_group, end_group) vertically, `steps` times; work holds
// box_blur_work_words(image.height) words.
void box_blur_column_groups(PixelRect image, BoxRadius radius, int32_t steps, int32_t first_group, int32_t end_group,
                            uint32_t* work);

// The allocator of the blur native's work lines: malloc, unless a test puts one in that fails.
using WorkAllocator = void* (*)(size_t bytes);
void set_blur_work_allocator(WorkAllocator allocate);

// ---- Color ramps ----------------------------------------------------------------------------------
// Three 256-entry tables, red then green then blue.
struct ColorRamps {
  uint8_t red[256];
  uint8_t green[256];
  uint8_t blue[256];
};

// The ramps of a 256-entry table (one shared by the three channels) or a 768-entry one (red, green,
// blue); false for any other length.
bool make_color_ramps(const uint8_t* table, int32_t length, ColorRamps* ramps);
// Passes red, green and blue of every pixel of rows [first_row, end_row) through the ramps; alpha
// stays as it is.
void remap_color_ramp_rows(PixelRect image, const ColorRamps& ramps, int32_t first_row, int32_t end_row);

}  // namespace zel

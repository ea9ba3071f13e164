// The filter natives "image_blur_box#4" and "image_remap_color_ramps#2": they read and check their
// arguments, then run the cores of blur.cpp and ramps.cpp over the worker pool, the blur's work
// lines allocated here for every range before the run.
#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "image/filters.h"
#include "image/image.h"
#include "image/image_natives.h"
#include "runtime/heap/native.h"

namespace zel {

// A run never has more ranges than this many workers.
constexpr int32_t MOST_RANGES = 64;

static PixelRect pixel_rect(const ImageBuffer* image) {
  return {image->pixels, image->width, image->height, image->stride};
}

// ---- Box blur -------------------------------------------------------------------------------------

static std::atomic<WorkAllocator> work_allocator{malloc};

void set_blur_work_allocator(WorkAllocator allocate) { work_allocator.store(allocate ? allocate : malloc); }

static uint32_t* allocate_work(size_t words) {
  return static_cast<uint32_t*>(work_allocator.load()(words * sizeof(uint32_t)));
}

using BlurPass = void (*)(PixelRect image, BoxRadius radius, int32_t steps, int32_t first_group, int32_t end_group,
                          uint32_t* work);

// One pass over the pool. Each range takes the next of the work areas made before the run; there
// are as many as the run can have ranges (a range that still found none would make its own).
struct BlurRun {
  PixelRect image;
  BoxRadius radius;
  int32_t steps;
  BlurPass pass;
  size_t work_words;  // per range
  uint32_t* work;     // area_count areas of work_words
  int32_t area_count;
  std::atomic<int32_t> next_area;
};

static bool blur_range(int32_t first_group, int32_t end_group, void* data) {
  BlurRun* run = static_cast<BlurRun*>(data);
  const int32_t area = run->next_area.fetch_add(1, std::memory_order_relaxed);
  uint32_t* own = nullptr;
  if (area >= run->area_count) {
    own = allocate_work(run->work_words);
    if (!own) return false;
  }
  uint32_t* work = own ? own : run->work + static_cast<size_t>(area) * run->work_words;
  run->pass(run->image, run->radius, run->steps, first_group, end_group, work);
  free(own);
  return true;
}

// One pass over `lines` lines of `length` pixels, in groups of four lines with a grain of
// 25000 / length groups, and the work areas its ranges need.
struct BlurPassPlan {
  BlurPass pass;
  BoxRadius radius;
  int32_t groups;
  int32_t grain;
  int32_t ranges;
  size_t work_words;  // per range
};

static BlurPassPlan plan_blur_pass(BlurPass pass, BoxRadius radius, int32_t lines, int32_t length) {
  BlurPassPlan plan{pass, radius, box_blur_group_count(lines), 25000 / length, 1, box_blur_work_words(length)};
  if (is_zero_radius(radius)) plan.groups = 0;  // gives every pixel back unchanged: left out
  if (plan.groups > plan.grain) plan.ranges = split_rows(plan.groups, plan.grain, MOST_RANGES).count;
  return plan;
}

static size_t plan_work_words(const BlurPassPlan& plan) {
  return plan.groups == 0 ? 0 : plan.work_words * static_cast<size_t>(plan.ranges);
}

static bool run_blur_pass(PixelRect image, int32_t steps, const BlurPassPlan& plan, uint32_t* work) {
  if (plan.groups == 0) return true;
  BlurRun run{image, plan.radius, steps, plan.pass, plan.work_words, work, plan.ranges, {0}};
  return parallel_rows(0, plan.groups, plan.grain, blur_range, &run);
}

// "image_blur_box#4" (image, radius x, radius y, steps): radii are the floats of the payloads; a NaN
// radius is refused like a negative one.
Value native_image_blur_box(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  ImageBuffer* image = read_image_argument(heap, error, params[0]);
  if (!image) return make_int(0);
  const float radius_x = value_as_float(params[1]), radius_y = value_as_float(params[2]);
  if (!(radius_x >= 0) || !(radius_y >= 0)) return raise_message(heap, error, "negative radius");
  const int32_t steps = value_as_int(params[3]);
  if (steps < 0) return raise_message(heap, error, "negative steps");
  const BoxRadius x = split_box_radius(radius_x), y = split_box_radius(radius_y);
  if (steps == 0) return make_int(0);
  // The work lines of both passes are had before either starts, so that running out of memory
  // leaves the image as it was.
  const PixelRect rect = pixel_rect(image);
  const BlurPassPlan rows = plan_blur_pass(box_blur_row_groups, x, rect.height, rect.width);
  const BlurPassPlan columns = plan_blur_pass(box_blur_column_groups, y, rect.width, rect.height);
  const size_t words = std::max(plan_work_words(rows), plan_work_words(columns));
  if (words == 0) return make_int(0);
  uint32_t* work = allocate_work(words);
  if (!work) return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  const bool ok = run_blur_pass(rect, steps, rows, work) && run_blur_pass(rect, steps, columns, work);
  free(work);
  if (!ok) return raise_code(heap, error, ERROR_OUT_OF_MEMORY);
  return make_int(0);
}

// ---- Color ramps ----------------------------------------------------------------------------------

struct RampRun {
  PixelRect image;
  ColorRamps ramps;
};

static bool ramp_range(int32_t first_row, int32_t end_row, void* data) {
  const RampRun* run = static_cast<const RampRun*>(data);
  remap_color_ramp_rows(run->image, run->ramps, first_row, end_row);
  return true;
}

// "image_remap_color_ramps#2" (image, table of 256 or 768 bytes).
Value native_image_remap_color_ramps(Heap* heap, Value* error, int32_t, const Value* params, uintptr_t) {
  ImageBuffer* image = read_image_argument(heap, error, params[0]);
  if (!image) return make_int(0);
  uint8_t table[768];
  // A table that is not an array (a hash has a length too) is refused before its length is looked at.
  if (int32_t rc = get_array_bytes(heap, params[1], 0, 0, table)) return raise_code(heap, error, rc);
  const int32_t length = get_array_length(heap, params[1]);
  if (length < 0) return raise_code(heap, error, length);
  if (length != 256 && length != 768) return raise_message(heap, error, "table must have either 256 or 768 entries");
  if (int32_t rc = get_array_bytes(heap, params[1], 0, length, table)) return raise_code(heap, error, rc);
  RampRun run;
  run.image = pixel_rect(image);
  make_color_ramps(table, length, &run.ramps);
  parallel_rows(0, run.image.height, 100000 / run.image.width, ramp_range, &run);
  return make_int(0);
}

}  // namespace zel

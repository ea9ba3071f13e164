// Pixel arithmetic of the GTK backend (see gtk_geometry.h).
#include "platform/gtk/gtk_geometry.h"

#include <cmath>

namespace zel {

// NaN compares unequal to itself and gives 0. The limits are tested before the cast because
// converting a double outside 32 bits to int32_t is undefined.
static int32_t clamp32(double v) {
  if (!(v == v)) return 0;  // NaN
  return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

int32_t to_device(double logical, int32_t scale) { return clamp32(std::floor(logical * (scale > 0 ? scale : 1))); }

int32_t to_logical(int32_t device, int32_t scale) {
  return clamp32(std::floor(static_cast<double>(device) / (scale > 0 ? scale : 1)));
}

void logical_box(PlatformRect device, int32_t scale, int32_t* x, int32_t* y, int32_t* width, int32_t* height) {
  double s = scale > 0 ? scale : 1;
  double left = std::floor(device.left / s), top = std::floor(device.top / s);
  double right = std::ceil(device.right / s), bottom = std::ceil(device.bottom / s);
  *x = clamp32(left);
  *y = clamp32(top);
  *width = clamp32(right > left ? right - left : 0);
  *height = clamp32(bottom > top ? bottom - top : 0);
}

int32_t take_smooth_wheel(double* accumulated, double delta) {
  // A NaN added to the accumulator would stay there for good, so such a step is dropped before the
  // sum.
  if (!(delta == delta) || std::fabs(delta) > 1e6) return 0;
  *accumulated += delta * 120.0;
  // trunc rounds toward zero, so both directions behave alike: three steps of 0.1 add 12 each, and
  // at 36 the call returns 30 and keeps 6.
  double whole = std::trunc(*accumulated / 30.0) * 30.0;
  *accumulated -= whole;
  return clamp32(whole);
}

}  // namespace zel

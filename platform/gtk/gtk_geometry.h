// Pixel arithmetic of the GTK backend: scripts see device pixels, GTK places widgets in logical pixels
// (device pixels divided by the scale factor), and wheel motion arrives in notches or smooth steps.
// Plain functions, testable without a display.
#pragma once

#include <cstdint>

#include "platform/window_system.h"

namespace zel {

// Logical pixels to device pixels and back; to_logical rounds down, so that a widget never reaches
// past the device rectangle it stands for. Results are clamped to 32 bits.
int32_t to_device(double logical, int32_t scale);
int32_t to_logical(int32_t device, int32_t scale);
// A device rectangle's logical position and size (size rounded up, at least 0).
void logical_box(PlatformRect device, int32_t scale, int32_t* x, int32_t* y, int32_t* width, int32_t* height);

// Smooth wheel motion: `delta` (GDK's units, 1.0 a notch, positive down or right) is added to the
// accumulator in 120ths of a notch; what is handed on is returned, in multiples of 30 (a quarter
// notch), and the rest stays for the next step.
int32_t take_smooth_wheel(double* accumulated, double delta);

}  // namespace zel

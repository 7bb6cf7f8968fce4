// The Catmull-Rom cubic (Keys, a = -0.5), the one interpolation kernel of the image filters: the resampler
// behind the scaling decompression, the frame scaler's chroma and the DV converter's 4:1:1 chroma. Where a
// filter works in fixed point its weights are derived from this kernel here, at compile time.
#pragma once

#include <cstdint>

namespace qt {

// The kernel at distance x (in samples) from the place wanted: 1 at 0, 0 at every other whole distance and
// from 2 on.
constexpr double catmullRom(double x) {
  x = x < 0 ? -x : x;
  if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
  if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
  return 0.0;
}

// A weight rounded to the nearest whole number of units.
constexpr int32_t roundedWeight(double w) { return int32_t(w < 0 ? w - 0.5 : w + 0.5); }

// Four weights over samples k - 1 .. k + 2, in units of 1/one, for a place `phase` (0 to 1) past sample k.
struct CubicTaps {
  int32_t w[4];
};
constexpr CubicTaps catmullRomTaps(double phase, int32_t one) {
  return {{roundedWeight(one * catmullRom(1.0 + phase)), roundedWeight(one * catmullRom(phase)),
           roundedWeight(one * catmullRom(1.0 - phase)), roundedWeight(one * catmullRom(2.0 - phase))}};
}
constexpr int32_t tapsSum(const CubicTaps &t) { return t.w[0] + t.w[1] + t.w[2] + t.w[3]; }

}  // namespace qt

/*
 * Converts between doubles and 16.16 fixed point, rounding to nearest and saturating at the int32
 * limits.
 */
#include <cmath>

#include "qt_types.h"

Fixed X2Fix(double x) {
  double v = std::nearbyint(x * 65536.0);
  if (v >= 2147483647.0) return 0x7FFFFFFF;
  if (v <= -2147483648.0) return int32_t(0x80000000u);
  return Fixed(v);
}

double Fix2X(Fixed f) { return double(f) / 65536.0; }

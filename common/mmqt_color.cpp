// One colour from non-linear R'G'B' (0.0 to 1.0) to BT.601 Y'CbCr on the 8-bit scale, in double precision.
#include <cstdio>

#include "mmqt.h"

void RpGpBp_to_YpCbCrRec601_d(const dRpGpBpColor *in, dYpCrCbColor *out) {
  const double r = in->v[0];
  const double g = in->v[1];
  const double b = in->v[2];

  // The labels of the two traces are historical; the values are R', G', B' and then Y', Cb, Cr.
  printf("tmp: %g, cr: %g, cb: %g\n", r, g, b);

  // Luma weights 0.299, 0.587, 0.114 scaled by 219, colour-difference weights scaled by 224; the offset
  // goes in right after the R' product, and each row is summed from left to right.
  out->v[0] = ((r * 65.481 + 16.0) + g * 128.553) + b * 24.966;
  out->v[1] = ((r * -37.797 + 128.0) + g * -74.203) + b * 112.0;
  out->v[2] = ((r * 112.0 + 128.0) + g * -93.786) + b * -18.214;

  printf("adfasdyp: %g, cr: %g, cb: %g\n", out->v[0], out->v[1], out->v[2]);

  // Clamp to 1..254 (the codes 0 and 255 are reserved for synchronisation), not to the nominal ranges.
  if (out->v[0] > 254.0) out->v[0] = 254.0;
  if (out->v[0] < 1.0) out->v[0] = 1.0;
  for (int c = 1; c < 3; c++) {
    if (out->v[c] < 1.0) out->v[c] = 1.0;
    if (out->v[c] > 254.0) out->v[c] = 254.0;
  }
}

void YpCbCrRec601_to_RpGpBp_d(const dYpCrCbColor *tmp, dRpGpBpColor *out) {
  // The reverse conversion has never been needed; the entry is kept so that callers link, and it leaves
  // its output as it was.
  (void)tmp;
  (void)out;
}

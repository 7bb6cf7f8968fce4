// The toolkit's own horizontal scaler: each luma row resampled with a four-tap uniform cubic B-spline whose
// weights are built once per scaler into a periodic 16.16 table; chroma point-sampled; no vertical filter.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mmqt_scaler_internal.h"

const float one_sixth = 1.0f / 6.0f;

namespace {

// P(t)^3, the cube taken in double precision and rounded to single.
inline float positive_cube(float t) {
  if (!(t > 0.0f)) return 0.0f;
  const double d = t;
  return float(d * d * d);
}

uint64_t gcd_u64(uint64_t a, uint64_t b) {
  while (b) {
    const uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// The output pairs need an even width of at least 4 (a first and a last pair of their own); the source needs
// at least one sample. The table of 4 x period entries must fit its signed 32-bit count.
bool bspline_widths_usable(uint32_t srcWidth, uint32_t dstWidth) {
  return srcWidth >= 1 && dstWidth >= 4 && (dstWidth & 1) == 0 && dstWidth <= 0x1FFFFFFFu;
}

inline int32_t clamp_pos(int64_t pos, int32_t last) {
  if (pos < 0) return 0;
  if (pos > last) return last;
  return int32_t(pos);
}

// One output sample: four taps at the given source positions (clamped to the row) times their 16.16 weights.
// Samples are at most 255 and the weights sum to less than 1.0, so the products and the sum fit 32 bits and
// the result needs no clamp.
inline uint8_t weigh(const uint8_t *row, int32_t last, const Fixed *e, int64_t a, int64_t b, int64_t c,
                     int64_t d) {
  int32_t fxtmp = 0;
  fxtmp += int32_t(row[clamp_pos(a, last)]) * e[0];
  fxtmp += int32_t(row[clamp_pos(b, last)]) * e[1];
  fxtmp += int32_t(row[clamp_pos(c, last)]) * e[2];
  fxtmp += int32_t(row[clamp_pos(d, last)]) * e[3];
  return uint8_t(fxtmp >> 16);
}

}  // namespace

bool Scaler_BSplineWidthsUsable(UInt32 srcWidth, UInt32 dstWidth) {
  return bspline_widths_usable(srcWidth, dstWidth);
}

float cubic_bspline(float x) {
  const float a = positive_cube(x + 2.0f);
  const float b = positive_cube(x + 1.0f);
  const float c = positive_cube(x);
  const float d = positive_cube(x - 1.0f);
  return (((a - 4.0f * b) + 6.0f * c) - 4.0f * d) * one_sixth;
}

void Scaler_InitR2Table(qcScaler scaler) {
  xxAssert(scaler->srcHeight == scaler->dstHeight);

  scaler->r2TableFixed = nullptr;
  scaler->r2TableCount = 0;
  const uint32_t srcWidth = scaler->srcWidth;
  const uint32_t dstWidth = scaler->dstWidth;
  if (!bspline_widths_usable(srcWidth, dstWidth)) return;  // no table: the scaling step writes nothing

  // The fractional source positions repeat every P = dstWidth / gcd(srcWidth, dstWidth) output pixels, and
  // the table holds one whole period, four taps a pixel. The scaling step restarts the table at its count,
  // so the count has to be exactly 4 x P: a shorter table (bounded by the height, or lcm(4, P) for an even
  // P) would hand later pixels the weights of other positions.
  const uint64_t period = dstWidth / gcd_u64(srcWidth, dstWidth);
  const int32_t count = int32_t(4 * period);

  printf("Table Count is %d\n", count);

  Fixed *table = static_cast<Fixed *>(calloc(size_t(count), sizeof(Fixed)));
  if (!table) return;  // the constructor sees the missing table and fails with memFullErr

  for (int32_t i = 0; i < count; i++) {
    const int32_t k = i / 4;
    const int32_t n = (i % 4) - 1;  // tap offsets -1, 0, +1, +2 from the base sample
    const float q = float(k) * float(srcWidth) / float(dstWidth);
    const float u = q - std::floor(q);
    const float w = cubic_bspline(u - float(n));
    table[i] = Fixed(w * 65536.0f);  // truncated toward zero; the four weights are not renormalised
  }
  scaler->r2TableFixed = table;
  scaler->r2TableCount = count;
}

void Scaler_yuv420P_to_2vuyByW(qcScaler scaler, const uint8_t *const planes[3], const int32_t lineSizes[3],
                               uint8_t *buf_2vuy) {
  xxAssert(scaler->srcHeight == scaler->dstHeight);

  const uint32_t srcWidth = scaler->srcWidth;
  const uint32_t dstWidth = scaler->dstWidth;
  const uint32_t height = scaler->dstHeight;
  const Fixed *const table = scaler->r2TableFixed;
  const int32_t count = scaler->r2TableCount;
  // A record without a usable table or with widths the pair layout cannot serve writes nothing.
  if (!bspline_widths_usable(srcWidth, dstWidth) || !table || count < 4 || (count & 3)) return;

  const int32_t last = int32_t(srcWidth - 1);
  const uint32_t step = srcWidth / dstWidth;  // base positions advance by step, plus one at each carry
  const uint32_t stepRem = srcWidth % dstWidth;

  for (uint32_t i = 0; i < height; i++) {
    const uint8_t *const y = planes[0] + ptrdiff_t(i) * lineSizes[0];
    const uint8_t *const cbRow = planes[1] + ptrdiff_t(i / 2) * lineSizes[1];
    const uint8_t *const crRow = planes[2] + ptrdiff_t(i / 2) * lineSizes[2];
    uint8_t *out = buf_2vuy + size_t(i) * dstWidth * 2;

    int32_t r2Index = 0;
    // p = floor(k x srcWidth / dstWidth), kept exactly by a running remainder.
    int64_t p = 0;
    uint32_t rem = 0;
    auto next_pixel = [&]() {
      r2Index += 4;
      if (r2Index == count) r2Index = 0;
      p += step;
      rem += stepRem;
      if (rem >= dstWidth) {
        rem -= dstWidth;
        p++;
      }
    };

    // One output pair: chroma from the first pixel's base, each luma from four taps at these offsets from
    // its own base. Forced inline, so that each call with its constant offsets compiles to straight code: left
    // as a call, the row takes more than twice as long.
    auto write_pair = [&](const int (&t0)[4], const int (&t1)[4]) __attribute__((always_inline)) {
      const uint8_t cb = cbRow[p / 2];
      const uint8_t cr = crRow[p / 2];
      const uint8_t y0 = weigh(y, last, table + r2Index, p + t0[0], p + t0[1], p + t0[2], p + t0[3]);
      next_pixel();
      const uint8_t y1 = weigh(y, last, table + r2Index, p + t1[0], p + t1[1], p + t1[2], p + t1[3]);
      next_pixel();
      out[0] = cb;
      out[1] = y0;
      out[2] = cr;
      out[3] = y1;
      out += 4;
    };
    static constexpr int kInner[4] = {-1, 0, 1, 2};

    // First pair: pixel 0 has no sample before its base and uses the base twice.
    static constexpr int kFirst[4] = {0, 0, 1, 2};
    write_pair(kFirst, kInner);

    // Middle pairs.
    for (uint32_t k = 2; k + 2 < dstWidth; k += 2) write_pair(kInner, kInner);

    // Last pair: the taps stop at the sample after the base, and the last pixel at its base.
    static constexpr int kBeforeLast[4] = {-1, 0, 1, 1}, kLast[4] = {-1, 0, 0, 0};
    write_pair(kBeforeLast, kLast);
  }
}

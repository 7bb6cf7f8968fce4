/*
 * Scales four-channel 8-bit images with a separable Catmull-Rom filter in fixed point.
 * FilterBank::build works out, for each output column or row of a window, the first source sample
 * and 14-bit weights that sum to exactly 1 << 14. Resampler::prepare builds one bank per axis and
 * a buffer for every source row the window reads. run first filters those rows horizontally into
 * 16-bit samples with 6 fractional bits, then combines them vertically into bytes, so prepare must
 * succeed before run.
 */
#include "qt_resample.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace qt {
namespace {

constexpr int kWeightBits = 14;
constexpr int kRowBits = 6;  // fractional bits kept between the two passes
// The horizontal pass drops 8 of the weight's 14 bits and keeps 6, and the vertical pass drops the
// other 20. Example: weight 16384 on byte 200 gives 200 * 16384 >> 8 = 12800, then 12800 * 16384
// >> 20 = 200.
constexpr int kHorizontalShift = kWeightBits - kRowBits;
constexpr int kVerticalShift = kWeightBits + kRowBits;

// The Keys cubic with a = -0.5: 1 at 0, and 0 at every other whole distance and from 2 on.
double catmullRom(double x) {
  x = std::fabs(x);
  if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
  if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
  return 0.0;
}

// Filtered values can leave 0..255 because the kernel has negative lobes.
inline uint8_t clampByte(int32_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// One source row: 4 interleaved channels to the window's filtered samples. TAPS > 0 fixes the tap count
// at compile time for the common cases.
template <int TAPS>
void filterRow(const uint8_t *src, int16_t *out, const FilterBank &f, int count) {
  const int taps = TAPS > 0 ? TAPS : f.taps;
  const int32_t *start = f.start.data();
  const int16_t *weight = f.weight.data();
  for (int o = 0; o < count; o++, weight += taps) {
    const uint8_t *p = src + ptrdiff_t(start[o]) * 4;
    // Each sum starts at half of the shift's unit, so the shift rounds to nearest.
    int32_t a0 = 1 << (kHorizontalShift - 1), a1 = a0, a2 = a0, a3 = a0;
    for (int t = 0; t < taps; t++, p += 4) {
      const int32_t w = weight[t];
      a0 += p[0] * w;
      a1 += p[1] * w;
      a2 += p[2] * w;
      a3 += p[3] * w;
    }
    int16_t *q = out + ptrdiff_t(o) * 4;
    q[0] = int16_t(a0 >> kHorizontalShift);
    q[1] = int16_t(a1 >> kHorizontalShift);
    q[2] = int16_t(a2 >> kHorizontalShift);
    q[3] = int16_t(a3 >> kHorizontalShift);
  }
}

// One output row from the filtered rows it reads; n samples.
template <int TAPS>
void filterColumn(const int16_t *const *rows, const int16_t *w, uint8_t *out, int n, int taps) {
  // TAPS is fixed at compile time, so each instantiation keeps one branch. One tap has weight
  // exactly 1 and only drops the 6 fractional bits.
  if (TAPS == 4) {
    const int16_t *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
    const int32_t w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
    for (int x = 0; x < n; x++) {
      int32_t a = (1 << (kVerticalShift - 1)) + r0[x] * w0 + r1[x] * w1 + r2[x] * w2 + r3[x] * w3;
      out[x] = clampByte(a >> kVerticalShift);
    }
  } else if (TAPS == 1) {
    const int16_t *r0 = rows[0];
    for (int x = 0; x < n; x++) out[x] = clampByte((r0[x] + (1 << (kRowBits - 1))) >> kRowBits);
  } else {
    for (int x = 0; x < n; x++) {
      int32_t a = 1 << (kVerticalShift - 1);
      for (int t = 0; t < taps; t++) a += rows[t][x] * int32_t(w[t]);
      out[x] = clampByte(a >> kVerticalShift);
    }
  }
}

}  // namespace

void FilterBank::build(int srcSize, int dstSize, int first, int count) {
  start.assign(size_t(count), 0);
  // Equal sizes copy samples: one tap of weight 1 << 14 at first + o.
  if (srcSize == dstSize) {
    // Same size: the kernel is 1 at every source sample and 0 at all others.
    taps = 1;
    weight.assign(size_t(count), int16_t(1 << kWeightBits));
    for (int o = 0; o < count; o++) start[size_t(o)] = first + o;
    return;
  }
  // When shrinking, the kernel widens by scale so that every source sample counts. Example: 720 to
  // 360 gives scale 2, radius 4 and 8 taps, while 360 to 720 keeps radius 2 and 4 taps.
  const double scale = double(srcSize) / dstSize;  // source samples per output sample
  const double stretch = std::max(1.0, scale);     // kernel widening when shrinking
  const double radius = 2.0 * stretch;
  // The kernel is non-zero on (centre - radius, centre + radius): at most ceil(2 radius) samples.
  const int support = int(std::ceil(2.0 * radius - 1e-9));
  // A source narrower than the support puts all of its samples in every window.
  taps = std::min(srcSize, support);
  weight.assign(size_t(count) * size_t(taps), 0);

  std::vector<double> raw(static_cast<size_t>(taps));
  for (int i = 0; i < count; i++) {
    const int o = first + i;
    // Beyond the outermost source samples the edge sample holds: extrapolating the cubic there would
    // overshoot (a ramp would dip before its first sample).
    const double centre = std::clamp((o + 0.5) * scale - 0.5, 0.0, double(srcSize - 1));
    const int lo = int(std::floor(centre - radius)) + 1;
    // The window start is moved so that all of its taps lie inside the image.
    const int s = std::clamp(lo, 0, srcSize - taps);
    std::fill(raw.begin(), raw.end(), 0.0);
    double sum = 0.0;
    // Taps past an edge add their weight to the edge sample, so j - s stays within 0..taps-1.
    for (int k = lo; k < lo + support; k++) {
      double w = catmullRom((k - centre) / stretch);
      int j = std::clamp(k, 0, srcSize - 1);  // edge samples repeat outside the image
      raw[size_t(j - s)] += w;
      sum += w;
    }
    int16_t *out = &weight[size_t(i) * size_t(taps)];
    int total = 0, largest = 0;
    for (int t = 0; t < taps; t++) {
      // Weights are divided by their sum and rounded. The rounding leftover goes to the largest
      // weight, so each set sums to exactly 1 << 14 and flat areas keep their value.
      out[t] = int16_t(std::lround(raw[size_t(t)] / sum * (1 << kWeightBits)));
      total += out[t];
      if (out[t] > out[largest]) largest = t;
    }
    out[largest] = int16_t(out[largest] + ((1 << kWeightBits) - total));
    start[size_t(i)] = s;
  }
}

// Returns false only when an allocation throws bad_alloc.
bool Resampler::prepare(int srcWidth, int srcHeight, int dstWidth, int dstHeight, int outLeft, int outTop,
                        int outWidth, int outHeight) {
  try {
    h_.build(srcWidth, dstWidth, outLeft, outWidth);
    v_.build(srcHeight, dstHeight, outTop, outHeight);
    outWidth_ = outWidth;
    outHeight_ = outHeight;
    // Starts never decrease, so the window's rows run from the first start to the last start plus
    // taps.
    firstRow_ = v_.start.front();
    rowCount_ = v_.start.back() + v_.taps - firstRow_;
    rows_.assign(size_t(rowCount_) * size_t(outWidth) * 4, 0);
    rowPointers_.assign(size_t(v_.taps), nullptr);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

// Filters each needed source row once; output rows that share a source row all read it from rows_.
void Resampler::horizontal(const uint8_t *src, ptrdiff_t srcRowBytes) {
  const size_t stride = size_t(outWidth_) * 4;
  for (int r = 0; r < rowCount_; r++) {
    const uint8_t *row = src + ptrdiff_t(firstRow_ + r) * srcRowBytes;
    int16_t *out = rows_.data() + size_t(r) * stride;
    switch (h_.taps) {
      case 1:
        filterRow<1>(row, out, h_, outWidth_);
        break;
      case 4:
        filterRow<4>(row, out, h_, outWidth_);
        break;
      default:
        filterRow<0>(row, out, h_, outWidth_);
        break;
    }
  }
}

void Resampler::vertical(uint8_t *dst, ptrdiff_t dstRowBytes) {
  const size_t stride = size_t(outWidth_) * 4;
  const int taps = v_.taps;
  const int16_t **rp = rowPointers_.data();
  const int n = outWidth_ * 4;
  for (int y = 0; y < outHeight_; y++) {
    // The index of the first row within rows_, counted from firstRow_.
    const int first = v_.start[size_t(y)] - firstRow_;
    for (int t = 0; t < taps; t++) rp[t] = rows_.data() + size_t(first + t) * stride;
    const int16_t *w = &v_.weight[size_t(y) * size_t(taps)];
    uint8_t *out = dst + ptrdiff_t(y) * dstRowBytes;
    switch (taps) {
      case 1:
        filterColumn<1>(rp, w, out, n, taps);
        break;
      case 4:
        filterColumn<4>(rp, w, out, n, taps);
        break;
      default:
        filterColumn<0>(rp, w, out, n, taps);
        break;
    }
  }
}

void Resampler::run(const uint8_t *src, ptrdiff_t srcRowBytes, uint8_t *dst, ptrdiff_t dstRowBytes) {
  // The vertical pass reads rows_, which the horizontal pass fills first.
  horizontal(src, srcRowBytes);
  vertical(dst, dstRowBytes);
}

}  // namespace qt

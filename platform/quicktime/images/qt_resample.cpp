#include "qt_resample.h"

#include "qt_cubic.h"
#include "qt_simd_taps.h"
#include "qt_workers.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace qt {
namespace {

constexpr int kWeightBits = 14;
constexpr int kRowBits = 6;  // fractional bits kept between the two passes
constexpr int kHorizontalShift = kWeightBits - kRowBits;
constexpr int kVerticalShift = kWeightBits + kRowBits;

inline uint8_t clampByte(int32_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

#if QT_SIMD_SSE2
// Two 16-bit weights in each 32-bit lane, for _mm_madd_epi16.
inline __m128i weightPair(int16_t a, int16_t b) { return _mm_set1_epi32(tapPairBits(a, b)); }

// Four taps: the 16 bytes of the four source pixels are one load; pairing the taps' samples channel by
// channel lets one multiply-add per pair of taps do all four channels.
void filterRow4(const uint8_t *__restrict src, int16_t *__restrict out, const FilterBank &f, int first, int count) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i bias = _mm_set1_epi32(1 << (kHorizontalShift - 1));
  const int32_t *start = f.start.data();
  const int16_t *weight = f.weight.data() + ptrdiff_t(first) * 4;
  for (int o = first; o < count; o++, weight += 4) {
    const __m128i w01 = weightPair(weight[0], weight[1]), w23 = weightPair(weight[2], weight[3]);
    __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + ptrdiff_t(start[o]) * 4));
    __m128i p01 = _mm_unpacklo_epi8(px, zero);  // pixels 0 and 1, 16-bit
    __m128i p23 = _mm_unpackhi_epi8(px, zero);
    p01 = _mm_unpacklo_epi16(p01, _mm_unpackhi_epi64(p01, p01));  // channel by channel: p0 p1 p0 p1 ...
    p23 = _mm_unpacklo_epi16(p23, _mm_unpackhi_epi64(p23, p23));
    __m128i acc = _mm_add_epi32(_mm_madd_epi16(p01, w01), _mm_madd_epi16(p23, w23));
    acc = _mm_srai_epi32(_mm_add_epi32(acc, bias), kHorizontalShift);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + ptrdiff_t(o) * 4), _mm_packs_epi32(acc, acc));
  }
}

// Four rows to one: rows paired sample by sample for the multiply-adds; the packs clamp to 0..255.
int filterColumn4(const int16_t *__restrict r0, const int16_t *__restrict r1, const int16_t *__restrict r2,
                  const int16_t *__restrict r3, const int16_t *w, uint8_t *__restrict out, int n) {
  const __m128i bias = _mm_set1_epi32(1 << (kVerticalShift - 1));
  const __m128i w01 = weightPair(w[0], w[1]), w23 = weightPair(w[2], w[3]);
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r0 + x));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r1 + x));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r2 + x));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r3 + x));
    __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), w01), _mm_madd_epi16(_mm_unpacklo_epi16(c, d), w23));
    __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), w01), _mm_madd_epi16(_mm_unpackhi_epi16(c, d), w23));
    lo = _mm_srai_epi32(_mm_add_epi32(lo, bias), kVerticalShift);
    hi = _mm_srai_epi32(_mm_add_epi32(hi, bias), kVerticalShift);
    __m128i words = _mm_packs_epi32(lo, hi);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + x), _mm_packus_epi16(words, words));
  }
  return x;
}
#endif

#if QT_SIMD_AVX2
// The same two loops on 256-bit vectors: two output pixels, or sixteen samples, at a time.

__attribute__((target("avx2"))) int filterRow4Avx2(const uint8_t *__restrict src, int16_t *__restrict out,
                                                    const FilterBank &f, int count) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i bias = _mm256_set1_epi32(1 << (kHorizontalShift - 1));
  const int32_t *start = f.start.data();
  const __m256i *lanes = reinterpret_cast<const __m256i *>(f.pairLanes.data());
  int o = 0;
  for (; o + 2 <= count; o += 2, lanes += 2) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + ptrdiff_t(start[o]) * 4));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + ptrdiff_t(start[o + 1]) * 4));
    __m256i px = _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
    __m256i p01 = _mm256_unpacklo_epi8(px, zero);
    __m256i p23 = _mm256_unpackhi_epi8(px, zero);
    p01 = _mm256_unpacklo_epi16(p01, _mm256_unpackhi_epi64(p01, p01));
    p23 = _mm256_unpacklo_epi16(p23, _mm256_unpackhi_epi64(p23, p23));
    const __m256i w01 = _mm256_loadu_si256(lanes), w23 = _mm256_loadu_si256(lanes + 1);
    __m256i acc = _mm256_add_epi32(_mm256_madd_epi16(p01, w01), _mm256_madd_epi16(p23, w23));
    acc = _mm256_srai_epi32(_mm256_add_epi32(acc, bias), kHorizontalShift);
    __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(acc, acc), 0x08);  // lanes' low halves together
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + ptrdiff_t(o) * 4), _mm256_castsi256_si128(words));
  }
  return o;
}

__attribute__((target("avx2"))) int filterColumn4Avx2(const int16_t *__restrict r0, const int16_t *__restrict r1,
                                                       const int16_t *__restrict r2, const int16_t *__restrict r3,
                                                       const int16_t *w, uint8_t *__restrict out, int n) {
  const __m256i w01 = tapPair256(w[0], w[1]), w23 = tapPair256(w[2], w[3]);
  int x = 0;
  for (; x + 16 <= n; x += 16) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r0 + x));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r1 + x));
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r2 + x));
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r3 + x));
    __m256i words = fourTaps<kVerticalShift>(a, b, c, d, w01, w23);  // each lane's eight samples in order
    __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm256_castsi256_si128(bytes));
  }
  return x;
}
#endif

#if QT_SIMD_AVX2
// The second to fourth channels of eight pixels at a time into three rows of their own: each 128-bit half
// gathers its four pixels' bytes channel by channel, and the halves' channels are then put side by side.
__attribute__((target("avx2"))) int splitChannelsAvx2(const uint8_t *__restrict px, int n, uint8_t *__restrict y,
                                                       uint8_t *__restrict cb, uint8_t *__restrict cr) {
  const __m256i pick = _mm256_setr_epi8(1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12,  //
                                        1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m256i v = _mm256_permutevar8x32_epi32(
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(px + ptrdiff_t(x) * 4)), pick), order);
    const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(y + x), lo);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(cb + x), _mm_unpackhi_epi64(lo, lo));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(cr + x), hi);
  }
  return x;
}

// Four taps on one channel, eight outputs a step (GatherStep).
__attribute__((target("avx2"))) int filterPlane4Avx2(const uint8_t *plane, const GatherStep *step, int steps,
                                                      int16_t *__restrict out) {
  const __m256i bias = _mm256_set1_epi32(1 << (kHorizontalShift - 1));
  for (int i = 0; i < steps; i++, step++) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(plane + step->base[0]));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(plane + step->base[1]));
    const __m256i px = _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
    const __m256i p01 = _mm256_shuffle_epi8(px, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(step->pick01)));
    const __m256i p23 = _mm256_shuffle_epi8(px, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(step->pick23)));
    __m256i acc =
        _mm256_add_epi32(_mm256_madd_epi16(p01, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(step->weight01))),
                         _mm256_madd_epi16(p23, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(step->weight23))));
    acc = _mm256_srai_epi32(_mm256_add_epi32(acc, bias), kHorizontalShift);
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(acc, acc), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + ptrdiff_t(i) * 8), _mm256_castsi256_si128(words));
  }
  return steps * 8;
}
#endif

// The second to fourth channels of n pixels into rows of their own.
void splitChannels(const uint8_t *__restrict px, int n, uint8_t *__restrict y, uint8_t *__restrict cb,
                   uint8_t *__restrict cr) {
  int x = 0;
#if QT_SIMD_AVX2
  if (simdInUse() >= Simd::avx2) x = splitChannelsAvx2(px, n, y, cb, cr);
#endif
  for (; x < n; x++) {
    y[x] = px[ptrdiff_t(x) * 4 + 1];
    cb[x] = px[ptrdiff_t(x) * 4 + 2];
    cr[x] = px[ptrdiff_t(x) * 4 + 3];
  }
}

// One channel's row (plane[0] is source column `first`) to f's filtered samples, as filterRow filters each
// channel.
template <int TAPS>
void filterPlane(const uint8_t *plane, int first, const FilterBank &f, const std::vector<GatherStep> &steps,
                 int16_t *__restrict out) {
  const int count = int(f.start.size());
  int o = 0;
#if QT_SIMD_AVX2
  if (TAPS == 4 && !steps.empty() && simdInUse() >= Simd::avx2)
    o = filterPlane4Avx2(plane, steps.data(), int(steps.size()), out);
#else
  (void)steps;
#endif
  const int taps = TAPS > 0 ? TAPS : f.taps;
  for (; o < count; o++) {
    const uint8_t *p = plane + (f.start[size_t(o)] - first);
    const int16_t *w = &f.weight[size_t(o) * size_t(taps)];
    int32_t a = 1 << (kHorizontalShift - 1);
    for (int t = 0; t < taps; t++) a += p[t] * w[t];
    out[o] = int16_t(a >> kHorizontalShift);
  }
}

// Filtered luma of every pixel and chroma of every even one to a row in '2vuy' order: Cb, Y'0, Cr, Y'1.
void interleave422(const int16_t *__restrict y, const int16_t *__restrict cb, const int16_t *__restrict cr, int width,
                   int16_t *__restrict row) {
  const int pairs = width / 2;
  int k = 0;
#if QT_SIMD_SSE2
  if (simdInUse() >= Simd::sse2) {
    for (; k + 8 <= pairs; k += 8) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cb + k));
      const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cr + k));
      const __m128i y0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(y + 2 * k));
      const __m128i y1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(y + 2 * k + 8));
      const __m128i c0 = _mm_unpacklo_epi16(b, r), c1 = _mm_unpackhi_epi16(b, r);
      __m128i *q = reinterpret_cast<__m128i *>(row + ptrdiff_t(k) * 4);
      _mm_storeu_si128(q, _mm_unpacklo_epi16(c0, y0));
      _mm_storeu_si128(q + 1, _mm_unpackhi_epi16(c0, y0));
      _mm_storeu_si128(q + 2, _mm_unpacklo_epi16(c1, y1));
      _mm_storeu_si128(q + 3, _mm_unpackhi_epi16(c1, y1));
    }
  }
#endif
  for (; k < pairs; k++) {
    row[4 * k] = cb[k];
    row[4 * k + 1] = y[2 * k];
    row[4 * k + 2] = cr[k];
    row[4 * k + 3] = y[2 * k + 1];
  }
  if (width & 1) {  // half a pair: the last pixel's Y' and chroma
    row[4 * k] = cb[k];
    row[4 * k + 1] = y[2 * k];
    row[4 * k + 2] = cr[k];
  }
}

// The 256-bit steps of a four-tap filter whose first source sample is `first`; none when the taps of four
// neighbouring outputs span more than 16 samples (a reduction), where the plain loop filters.
std::vector<GatherStep> gatherSteps(const FilterBank &f, int first) {
  std::vector<GatherStep> steps;
  if (f.taps != 4) return steps;
  const int count = int(f.start.size());
  steps.resize(size_t(count / 8));
  for (size_t i = 0; i < steps.size(); i++) {
    GatherStep &s = steps[i];
    for (int h = 0; h < 2; h++) {
      const int o0 = int(i) * 8 + h * 4;
      s.base[h] = f.start[size_t(o0)] - first;
      for (int j = 0; j < 4; j++) {
        const int o = o0 + j, d = f.start[size_t(o)] - f.start[size_t(o0)];
        if (d > 12) return {};
        uint8_t *p01 = &s.pick01[h * 16 + j * 4], *p23 = &s.pick23[h * 16 + j * 4];
        p01[0] = uint8_t(d), p01[1] = 0x80, p01[2] = uint8_t(d + 1), p01[3] = 0x80;
        p23[0] = uint8_t(d + 2), p23[1] = 0x80, p23[2] = uint8_t(d + 3), p23[3] = 0x80;
        const int16_t *w = &f.weight[size_t(o) * 4];
        s.weight01[h * 8 + j * 2] = w[0], s.weight01[h * 8 + j * 2 + 1] = w[1];
        s.weight23[h * 8 + j * 2] = w[2], s.weight23[h * 8 + j * 2 + 1] = w[3];
      }
    }
  }
  return steps;
}

// One source row: 4 interleaved channels to the window's filtered samples. TAPS > 0 fixes the tap count
// at compile time for the common cases.
template <int TAPS>
__attribute__((always_inline)) inline void filterRow(const uint8_t *__restrict src, int16_t *__restrict out,
                                                    const FilterBank &f, int count) {
#if QT_SIMD_SSE2
  const Simd simd = simdInUse();
  if (TAPS == 4 && simd >= Simd::sse2) {
    int done = 0;
#if QT_SIMD_AVX2
    if (simd >= Simd::avx2) done = filterRow4Avx2(src, out, f, count);
#endif
    return filterRow4(src, out, f, done, count);  // what the wider loop left (an odd last pixel)
  }
#endif
  const int taps = TAPS > 0 ? TAPS : f.taps;
  const int32_t *start = f.start.data();
  const int16_t *weight = f.weight.data();
  for (int o = 0; o < count; o++, weight += taps) {
    const uint8_t *p = src + ptrdiff_t(start[o]) * 4;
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
__attribute__((always_inline)) inline void filterColumn(const int16_t *const *rows, const int16_t *w,
                                                       uint8_t *__restrict out, int n, int taps) {
  if (TAPS == 4) {
    const int16_t *__restrict r0 = rows[0], *__restrict r1 = rows[1], *__restrict r2 = rows[2],
                              *__restrict r3 = rows[3];
    const int32_t w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
    int x = 0;
    [[maybe_unused]] const Simd simd = simdInUse();
#if QT_SIMD_AVX2
    if (simd >= Simd::avx2) x = filterColumn4Avx2(r0, r1, r2, r3, w, out, n);
#endif
#if QT_SIMD_SSE2
    if (simd >= Simd::sse2) x += filterColumn4(r0 + x, r1 + x, r2 + x, r3 + x, w, out + x, n - x);
#endif
    for (; x < n; x++) {
      int32_t a = (1 << (kVerticalShift - 1)) + r0[x] * w0 + r1[x] * w1 + r2[x] * w2 + r3[x] * w3;
      out[x] = clampByte(a >> kVerticalShift);
    }
  } else if (TAPS == 1) {
    const int16_t *__restrict r0 = rows[0];
    for (int x = 0; x < n; x++) out[x] = clampByte((r0[x] + (1 << (kRowBits - 1))) >> kRowBits);
  } else {
    // Many taps (a picture of thousands of lines shrunk to DV height): row by row over a run of sums, so that
    // the inner loop runs along a row, where the compiler vectorises it, instead of across rows.
    constexpr int kRun = 1024;
    int32_t sums[kRun];
    for (int x0 = 0; x0 < n; x0 += kRun) {
      const int m = std::min(kRun, n - x0);
      for (int x = 0; x < m; x++) sums[x] = 1 << (kVerticalShift - 1);
      for (int t = 0; t < taps; t++) {
        const int16_t *__restrict r = rows[t] + x0;
        const int32_t wt = w[t];
        for (int x = 0; x < m; x++) sums[x] += r[x] * wt;
      }
      for (int x = 0; x < m; x++) out[x0 + x] = clampByte(sums[x] >> kVerticalShift);
    }
  }
}

}  // namespace

void FilterBank::build(int srcSize, int dstSize, int first, int count) {
  start.assign(size_t(count), 0);
  pairLanes.clear();
  if (srcSize == dstSize) {
    // Same size: the kernel is 1 at every source sample and 0 at all others.
    taps = 1;
    weight.assign(size_t(count), int16_t(1 << kWeightBits));
    for (int o = 0; o < count; o++) start[size_t(o)] = first + o;
    return;
  }
  const double scale = double(srcSize) / dstSize;  // source samples per output sample
  const double stretch = std::max(1.0, scale);     // kernel widening when shrinking
  const double radius = 2.0 * stretch;
  // The kernel is non-zero on (centre - radius, centre + radius): at most ceil(2 radius) samples.
  const int support = int(std::ceil(2.0 * radius - 1e-9));
  taps = std::min(srcSize, support);
  weight.assign(size_t(count) * size_t(taps), 0);

  std::vector<double> raw(static_cast<size_t>(taps));
  for (int i = 0; i < count; i++) {
    const int o = first + i;
    // Beyond the outermost source samples the edge sample holds: extrapolating the cubic there would
    // overshoot (a ramp would dip before its first sample).
    const double centre = std::clamp((o + 0.5) * scale - 0.5, 0.0, double(srcSize - 1));
    const int lo = int(std::floor(centre - radius)) + 1;
    const int s = std::clamp(lo, 0, srcSize - taps);
    std::fill(raw.begin(), raw.end(), 0.0);
    double sum = 0.0;
    for (int k = lo; k < lo + support; k++) {
      double w = catmullRom((k - centre) / stretch);
      int j = std::clamp(k, 0, srcSize - 1);  // edge samples repeat outside the image
      raw[size_t(j - s)] += w;
      sum += w;
    }
    int16_t *out = &weight[size_t(i) * size_t(taps)];
    int total = 0, largest = 0;
    for (int t = 0; t < taps; t++) {
      out[t] = int16_t(std::lround(raw[size_t(t)] / sum * (1 << kWeightBits)));
      total += out[t];
      if (out[t] > out[largest]) largest = t;
    }
    out[largest] = int16_t(out[largest] + ((1 << kWeightBits) - total));
    start[size_t(i)] = s;
  }
  // Four taps: each two output samples' weights as the 256-bit loop multiplies them, the first sample's in the
  // low half, the second's in the high half, each pair of taps repeated for the four channels.
  if (taps != 4) return;
  pairLanes.assign(size_t(count / 2) * 16, 0);
  for (int i = 0; i + 2 <= count; i += 2) {
    const int16_t *w = &weight[size_t(i) * 4];
    int32_t *lane = &pairLanes[size_t(i / 2) * 16];
    for (int k = 0; k < 4; k++) {
      lane[k] = tapPairBits(w[0], w[1]);
      lane[4 + k] = tapPairBits(w[4], w[5]);
      lane[8 + k] = tapPairBits(w[2], w[3]);
      lane[12 + k] = tapPairBits(w[6], w[7]);
    }
  }
}

// A channel row of the '2vuy' output's scratch: room for a 16-byte load past the last sample.
size_t planeBytes(int columns) { return (size_t(columns) + 32 + 31) & ~size_t(31); }

// Bands below this many output samples are not worth a thread.
constexpr long kSamplesPerBand = 32 * 1024;

// Three bands a thread, so that a thread that starts late or is interrupted holds the others up less; one on
// one thread, where a band's first rows would only be filtered twice.
int bandsFor(long samples, int rows) {
  const long threads = bandThreads();
  long bands = std::min<long>(threads > 1 ? threads * 3 : 1, samples / kSamplesPerBand);
  return int(std::clamp<long>(bands, 1, rows));
}

bool Resampler::prepare(int srcWidth, int srcHeight, int dstWidth, int dstHeight, int outLeft, int outTop,
                        int outWidth, int outHeight, ResampleOutput output) {
  try {
    h_.build(srcWidth, dstWidth, outLeft, outWidth);
    v_.build(srcHeight, dstHeight, outTop, outHeight);
    outWidth_ = outWidth;
    outHeight_ = outHeight;
    output_ = output;
    firstRow_ = v_.start.front();
    rowSamples_ = output == ResampleOutput::argb ? outWidth * 4 : outWidth * 2 + (outWidth & 1);
    bands_ = bandsFor(long(outHeight) * rowSamples_, outHeight);
    rings_.assign(size_t(bands_) * size_t(v_.taps) * size_t(rowSamples_), 0);
    hc_ = FilterBank();
    lumaSteps_.clear();
    chromaSteps_.clear();
    channels_.clear();
    filtered_.clear();
    if (output == ResampleOutput::ycbcr422) {
      // The chroma of a pair is its even pixel's: the even outputs of the luma filter.
      const int chroma = (outWidth + 1) / 2;
      hc_.taps = h_.taps;
      hc_.start.resize(size_t(chroma));
      hc_.weight.resize(size_t(chroma) * size_t(h_.taps));
      for (int k = 0; k < chroma; k++) {
        hc_.start[size_t(k)] = h_.start[size_t(2 * k)];
        std::copy_n(&h_.weight[size_t(2 * k) * size_t(h_.taps)], h_.taps, &hc_.weight[size_t(k) * size_t(h_.taps)]);
      }
      firstColumn_ = h_.start.front();
      columns_ = h_.start.back() + h_.taps - firstColumn_;
      lumaSteps_ = gatherSteps(h_, firstColumn_);
      chromaSteps_ = gatherSteps(hc_, firstColumn_);
      channelBytes_ = planeBytes(columns_) * 3;
      filteredSamples_ = size_t(outWidth) + 2 * size_t(chroma);
      channels_.assign(channelBytes_ * size_t(bands_), 0);
      filtered_.assign(filteredSamples_ * size_t(bands_), 0);
    }
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

void Resampler::runBand(void *self, int band) {
  auto *r = static_cast<Resampler *>(self);
  int16_t *ring = r->rings_.data() + size_t(band) * size_t(r->v_.taps) * size_t(r->rowSamples_);
  const Scratch scratch = {r->channels_.empty() ? nullptr : r->channels_.data() + size_t(band) * r->channelBytes_,
                           r->filtered_.empty() ? nullptr : r->filtered_.data() + size_t(band) * r->filteredSamples_};
  r->band(int(int64_t(r->outHeight_) * band / r->bands_), int(int64_t(r->outHeight_) * (band + 1) / r->bands_),
          ring, scratch);
}

void Resampler::filterSourceRow(int row, int16_t *out, Scratch scratch) const {
  const uint8_t *src = src_ + ptrdiff_t(firstRow_ + row) * srcRowBytes_;
  if (output_ == ResampleOutput::ycbcr422) return filterSourceRow422(src, out, scratch);
  switch (h_.taps) {
    case 1:
      filterRow<1>(src, out, h_, outWidth_);
      break;
    case 4:
      filterRow<4>(src, out, h_, outWidth_);
      break;
    default:
      filterRow<0>(src, out, h_, outWidth_);
      break;
  }
}

// Each channel by itself: Y' of every output pixel, Cb and Cr of every even one, then in '2vuy' order.
void Resampler::filterSourceRow422(const uint8_t *src, int16_t *out, Scratch scratch) const {
  const size_t plane = planeBytes(columns_);
  uint8_t *y = scratch.channels, *cb = y + plane, *cr = y + 2 * plane;
  splitChannels(src + ptrdiff_t(firstColumn_) * 4, columns_, y, cb, cr);
  int16_t *fy = scratch.filtered;
  int16_t *fcb = fy + outWidth_, *fcr = fcb + hc_.start.size();
  auto filterChannels = [&]<int TAPS>() {
    filterPlane<TAPS>(y, firstColumn_, h_, lumaSteps_, fy);
    filterPlane<TAPS>(cb, firstColumn_, hc_, chromaSteps_, fcb);
    filterPlane<TAPS>(cr, firstColumn_, hc_, chromaSteps_, fcr);
  };
  if (h_.taps == 4)
    filterChannels.operator()<4>();
  else
    filterChannels.operator()<0>();
  interleave422(fy, fcb, fcr, outWidth_, out);
}

// The output rows firstRow .. endRow - 1. Each source row the band reads is filtered across once, into the
// ring's slot for it (its number modulo the taps), just before the first output row that reads it: the rows
// an output row reads are consecutive, and no later output row reads one above them, so a new row only
// takes the slot of a row that is done with. The ring is a few rows, which stay in the cache between the
// two passes; the band's first rows are the only ones that another band filters too.
void Resampler::band(int firstRow, int endRow, int16_t *ring, Scratch scratch) {
  const size_t stride = size_t(rowSamples_);
  const int taps = v_.taps;
  const int16_t *fixedRows[64];
  std::vector<const int16_t *> manyRows;  // only for reductions beyond 16 to 1
  const int16_t **rp = fixedRows;
  if (taps > 64) {
    manyRows.resize(size_t(taps));
    rp = manyRows.data();
  }
  const int n = rowSamples_;
  int next = 0;  // the first source row (from firstRow_) not yet in the ring
  for (int y = firstRow; y < endRow; y++) {
    const int first = v_.start[size_t(y)] - firstRow_;
    if (y == firstRow || next < first) next = first;
    for (; next < first + taps; next++) filterSourceRow(next, ring + size_t(next % taps) * stride, scratch);
    for (int t = 0; t < taps; t++) rp[t] = ring + size_t((first + t) % taps) * stride;
    const int16_t *w = &v_.weight[size_t(y) * size_t(taps)];
    uint8_t *out = dst_ + ptrdiff_t(y) * dstRowBytes_;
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
  src_ = src;
  srcRowBytes_ = srcRowBytes;
  dst_ = dst;
  dstRowBytes_ = dstRowBytes;
  runBands(runBand, this, bands_);
}

}  // namespace qt

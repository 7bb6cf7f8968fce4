#include "qt_dvconvert.h"

#include <algorithm>
#include <new>

#include "qt_cubic.h"
#include "qt_simd.h"

namespace qt {
namespace {


inline uint8_t clampByte(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// 4:1:1 sample k stands for pixels 4k to 4k + 3 as libdv shows them (each sample over two pairs): it is
// taken at pixel 4k + 1, halfway between 4:2:2 samples 2k and 2k + 1, with the Catmull-Rom cubic (qt_cubic.h)
// widened by half: the samples 1/2, 3/2 and 5/2 away on either side weigh (-6 0 134 134 0 -6) / 256. Beyond
// the ends of the line the end samples repeat.
//
// The vector loops compute it in 16-bit lanes: halved, 67 (a + b) - 3 (c + d) lies in -1530..34170, and
// (v + 128) >> 8 == (v / 2 + 64) >> 7. An offset of 12 << 7 keeps the sum positive, so that a logical shift
// floors as the arithmetic one does; it comes off after the shift, and the pack to bytes clamps.
constexpr double k411Sum = 2 * (catmullRom(0.5 / 1.5) + catmullRom(1.5 / 1.5) + catmullRom(2.5 / 1.5));
constexpr int k411Near = roundedWeight(128 * catmullRom(0.5 / 1.5) / k411Sum);
constexpr int k411Far = -roundedWeight(128 * catmullRom(2.5 / 1.5) / k411Sum);
constexpr int k411Offset = 12;
static_assert(catmullRom(1.5 / 1.5) == 0 && k411Near - k411Far == 64, "the widened taps sum to one");

// 4:2:0 weights / 128 of the two lines of a chroma line (see decimate420), handed to the four-row loops
// as rows a, b, a, b. With weights that are multiples of 32 the rounded sum is exact: (96 a + 32 b + 64) >> 7
// is (3 a + b + 2) >> 2. The loops are also good for sums of -3060..35700 (offset by 24 << 7, as above).
constexpr int kFrame[4] = {64, 64, 0, 0};   // halfway between the lines: progressive
constexpr int kTop[4] = {96, 32, 0, 0};     // a quarter past the first of the field's two lines
constexpr int kBottom[4] = {32, 96, 0, 0};  // three quarters past
constexpr int k420Offset = 24;

// The plain loops, over pairs or samples [begin, end) of a line; they do the ends of every line that the
// vector loops leave, and everything where there are no vector instructions.
void lumaPlain(const uint8_t *__restrict s, uint8_t *__restrict luma, int begin, int end) {
  for (int j = begin; j < end; j++) {
    luma[2 * j] = s[4 * j + 1];
    luma[2 * j + 1] = s[4 * j + 3];
  }
}

void line411Plain(const uint8_t *__restrict s, int pairs, uint8_t *__restrict cb, uint8_t *__restrict cr, int begin,
                  int end) {
  for (int k = begin; k < end; k++) {
    const uint8_t *p0 = s + 4 * std::max(2 * k - 2, 0), *p1 = s + 8 * k, *p2 = s + 8 * k + 4;
    const uint8_t *p3 = s + 4 * std::min(2 * k + 3, pairs - 1);
    const int b = 2 * k411Near * (p1[0] + p2[0]) - 2 * k411Far * (p0[0] + p3[0]);
    const int r = 2 * k411Near * (p1[2] + p2[2]) - 2 * k411Far * (p0[2] + p3[2]);
    cb[k] = clampByte((b + 128) >> 8);
    cr[k] = clampByte((r + 128) >> 8);
  }
}

void row420Plain(const uint8_t *const *rows, const int *w, uint8_t *__restrict cb, uint8_t *__restrict cr, int begin,
                 int end) {
  for (int j = begin; j < end; j++) {
    int b = 0, r = 0;
    for (int t = 0; t < 4; t++) {
      b += w[t] * rows[t][4 * j];
      r += w[t] * rows[t][4 * j + 2];
    }
    cb[j] = clampByte((b + 64) >> 7);
    cr[j] = clampByte((r + 64) >> 7);
  }
}

#if QT_SIMD_SSE2
// As 16-bit words, four pairs are Cb | Y'0 << 8, Cr | Y'1 << 8, ...: the low bytes are the chroma, in
// place for filtering both planes at once; the high bytes are the luma.
inline __m128i chroma4(const uint8_t *p) {
  return _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), _mm_set1_epi16(0x00FF));
}

inline __m128i evens(__m128i a, __m128i b) {  // the even pairs of a then b
  return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
}
inline __m128i odds(__m128i a, __m128i b) {
  return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
}

// Sixteen Cb Cr words, clamped to bytes and taken apart into eight samples of each plane.
inline void storeSplit(__m128i lo, __m128i hi, uint8_t *cb, uint8_t *cr) {
  const __m128i bytes = _mm_packus_epi16(lo, hi);
  const __m128i planar = _mm_packus_epi16(_mm_and_si128(bytes, _mm_set1_epi16(0x00FF)), _mm_srli_epi16(bytes, 8));
  _mm_storel_epi64(reinterpret_cast<__m128i *>(cb), planar);
  _mm_storel_epi64(reinterpret_cast<__m128i *>(cr), _mm_unpackhi_epi64(planar, planar));
}

int lumaSse2(const uint8_t *__restrict s, uint8_t *__restrict luma, int pairs) {
  int j = 0;
  for (; j + 8 <= pairs; j += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 4 * j));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 4 * j + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(luma + 2 * j), _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
  }
  return j;
}

// Four 4:1:1 samples of both planes (Cb Cr words) from the pairs at p: pairs -2 to 9 are read, except at
// the line's ends: at its start (kStart) pairs -2 and -1 are pair 0, at its end (kEnd) pair 7 is the last
// and stands for 8 and 9.
enum { kMiddle, kStart, kEnd };
template <int Where>
inline __m128i filter411(const uint8_t *p) {
  const __m128i a = chroma4(p), b = chroma4(p + 16), mid = chroma4(p + 8);  // pairs 0-3, 4-7, 2-5
  const __m128i before = Where == kStart ? _mm_shuffle_epi32(a, _MM_SHUFFLE(1, 0, 0, 0)) : chroma4(p - 8);  // -2-1
  const __m128i after = Where == kEnd ? _mm_shuffle_epi32(b, _MM_SHUFFLE(3, 3, 3, 3)) : chroma4(p + 24);   // 6-9
  const __m128i nearSum = _mm_add_epi16(evens(a, b), odds(a, b));              // 2k + 2k + 1
  const __m128i farSum = _mm_add_epi16(evens(before, mid), odds(mid, after));  // 2k - 2 + 2k + 3
  __m128i u = _mm_sub_epi16(_mm_mullo_epi16(nearSum, _mm_set1_epi16(k411Near)),
                            _mm_mullo_epi16(farSum, _mm_set1_epi16(k411Far)));
  u = _mm_add_epi16(u, _mm_set1_epi16(64 + (k411Offset << 7)));
  return _mm_sub_epi16(_mm_srli_epi16(u, 7), _mm_set1_epi16(k411Offset));
}

// Samples from k on while the loop's reads stay inside the line; returns where it stopped.
int line411Sse2(const uint8_t *__restrict s, int pairs, uint8_t *__restrict cb, uint8_t *__restrict cr, int k) {
  for (; 2 * k - 2 >= 0 && 2 * k + 17 <= pairs - 1; k += 8)
    storeSplit(filter411<kMiddle>(s + 8 * k), filter411<kMiddle>(s + 8 * k + 32), cb + k, cr + k);
  return k;
}

// The first eight samples, and the last eight (some of them again), of a line of at least nine.
void ends411Sse2(const uint8_t *__restrict s, int pairs, uint8_t *__restrict cb, uint8_t *__restrict cr) {
  storeSplit(filter411<kStart>(s), filter411<kMiddle>(s + 32), cb, cr);
  const int k = pairs / 2 - 8;
  storeSplit(filter411<kMiddle>(s + 8 * k), filter411<kEnd>(s + 8 * k + 32), cb + k, cr + k);
}

inline __m128i filter420(const uint8_t *const *rows, int at, const __m128i *w) {
  __m128i u = _mm_set1_epi16(64 + (k420Offset << 7));
  for (int t = 0; t < 4; t++) u = _mm_add_epi16(u, _mm_mullo_epi16(chroma4(rows[t] + at), w[t]));
  return _mm_sub_epi16(_mm_srli_epi16(u, 7), _mm_set1_epi16(k420Offset));
}

int row420Sse2(const uint8_t *const *rows, const int *weights, uint8_t *__restrict cb, uint8_t *__restrict cr,
               int j, int samples) {
  __m128i w[4];
  for (int t = 0; t < 4; t++) w[t] = _mm_set1_epi16(int16_t(weights[t]));
  for (; j + 8 <= samples; j += 8) storeSplit(filter420(rows, 4 * j, w), filter420(rows, 4 * j + 16, w), cb + j, cr + j);
  return j;
}
#endif

#if QT_SIMD_AVX2
// The same loops on 256-bit vectors. Their instructions work within each 128-bit half, so the halves
// come out interleaved and a permutation puts them in order before the stores.
__attribute__((target("avx2"))) inline __m256i chroma8(const uint8_t *p) {
  return _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), _mm256_set1_epi16(0x00FF));
}

// Thirty-two Cb Cr byte pairs in order, to sixteen samples of each plane.
__attribute__((target("avx2"))) inline void storeSplit(__m256i bytes, uint8_t *cb, uint8_t *cr) {
  __m256i planar = _mm256_packus_epi16(_mm256_and_si256(bytes, _mm256_set1_epi16(0x00FF)), _mm256_srli_epi16(bytes, 8));
  planar = _mm256_permute4x64_epi64(planar, _MM_SHUFFLE(3, 1, 2, 0));  // Cb 0-7 8-15, Cr 0-7 8-15
  _mm_storeu_si128(reinterpret_cast<__m128i *>(cb), _mm256_castsi256_si128(planar));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(cr), _mm256_extracti128_si256(planar, 1));
}

__attribute__((target("avx2"))) int lumaAvx2(const uint8_t *__restrict s, uint8_t *__restrict luma, int pairs) {
  int j = 0;
  for (; j + 16 <= pairs; j += 16) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + 4 * j));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + 4 * j + 32));
    const __m256i y = _mm256_packus_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(luma + 2 * j), _mm256_permute4x64_epi64(y, _MM_SHUFFLE(3, 1, 2, 0)));
  }
  return j;
}

// Eight 4:1:1 samples from the pairs at p (reading pairs -2 to 17), in the order 0 1 4 5 | 2 3 6 7 of the
// in-half shuffles.
__attribute__((target("avx2"))) inline __m256i evens(__m256i a, __m256i b) {
  return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
}
__attribute__((target("avx2"))) inline __m256i odds(__m256i a, __m256i b) {
  return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
}

__attribute__((target("avx2"))) inline __m256i filter411x8(const uint8_t *p) {
  const __m256i a = chroma8(p), b = chroma8(p + 32);                   // pairs 0-7, 8-15
  const __m256i nearSum = _mm256_add_epi16(evens(a, b), odds(a, b));
  const __m256i farSum = _mm256_add_epi16(evens(chroma8(p - 8), chroma8(p + 24)),   // from pairs -2, 6
                                          odds(chroma8(p + 8), chroma8(p + 40)));   // from pairs 2, 10
  __m256i u = _mm256_sub_epi16(_mm256_mullo_epi16(nearSum, _mm256_set1_epi16(k411Near)),
                               _mm256_mullo_epi16(farSum, _mm256_set1_epi16(k411Far)));
  u = _mm256_add_epi16(u, _mm256_set1_epi16(64 + (k411Offset << 7)));
  return _mm256_sub_epi16(_mm256_srli_epi16(u, 7), _mm256_set1_epi16(k411Offset));
}

__attribute__((target("avx2"))) int line411Avx2(const uint8_t *__restrict s, int pairs, uint8_t *__restrict cb,
                                                 uint8_t *__restrict cr, int k) {
  // The packed bytes hold samples 0 1 4 5 8 9 12 13 | 2 3 6 7 10 11 14 15 in pairs of 32 bits.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (; 2 * k - 2 >= 0 && 2 * k + 33 <= pairs - 1; k += 16) {
    const __m256i bytes = _mm256_packus_epi16(filter411x8(s + 8 * k), filter411x8(s + 8 * k + 64));
    storeSplit(_mm256_permutevar8x32_epi32(bytes, order), cb + k, cr + k);
  }
  return k;
}

__attribute__((target("avx2"))) inline __m256i filter420x8(const uint8_t *const *rows, int at, const __m256i *w) {
  __m256i u = _mm256_set1_epi16(64 + (k420Offset << 7));
  for (int t = 0; t < 4; t++) u = _mm256_add_epi16(u, _mm256_mullo_epi16(chroma8(rows[t] + at), w[t]));
  return _mm256_sub_epi16(_mm256_srli_epi16(u, 7), _mm256_set1_epi16(k420Offset));
}

__attribute__((target("avx2"))) int row420Avx2(const uint8_t *const *rows, const int *weights, uint8_t *__restrict cb,
                                                uint8_t *__restrict cr, int j, int samples) {
  __m256i w[4];
  for (int t = 0; t < 4; t++) w[t] = _mm256_set1_epi16(int16_t(weights[t]));
  for (; j + 16 <= samples; j += 16) {
    const __m256i bytes = _mm256_packus_epi16(filter420x8(rows, 4 * j, w), filter420x8(rows, 4 * j + 32, w));
    storeSplit(_mm256_permute4x64_epi64(bytes, _MM_SHUFFLE(3, 1, 2, 0)), cb + j, cr + j);  // pairs 0-3 8-11 4-7 12-15
  }
  return j;
}
#endif

void lumaLine(Simd simd, const uint8_t *s, uint8_t *luma, int pairs) {
  int j = 0;
#if QT_SIMD_AVX2
  if (simd >= Simd::avx2) j = lumaAvx2(s, luma, pairs);
#endif
#if QT_SIMD_SSE2
  if (simd >= Simd::sse2) j += lumaSse2(s + 4 * j, luma + 2 * j, pairs - j);
#endif
  lumaPlain(s, luma, j, pairs);
}

void line411(Simd simd, const uint8_t *s, int pairs, uint8_t *cb, uint8_t *cr) {
  const int outputs = pairs / 2;
  int k = 0;
#if QT_SIMD_SSE2
  if (simd >= Simd::sse2 && outputs >= 9) {
    k = 8;
#if QT_SIMD_AVX2
    if (simd >= Simd::avx2) k = line411Avx2(s, pairs, cb, cr, k);
#endif
    line411Sse2(s, pairs, cb, cr, k);
    ends411Sse2(s, pairs, cb, cr);
    return;
  }
#endif
  line411Plain(s, pairs, cb, cr, k, outputs);
}

void row420(Simd simd, const uint8_t *const *rows, const int *w, uint8_t *cb, uint8_t *cr, int samples) {
  int j = 0;
#if QT_SIMD_AVX2
  if (simd >= Simd::avx2) j = row420Avx2(rows, w, cb, cr, j, samples);
#endif
#if QT_SIMD_SSE2
  if (simd >= Simd::sse2) j = row420Sse2(rows, w, cb, cr, j, samples);
#endif
  row420Plain(rows, w, cb, cr, j, samples);
}

}  // namespace

bool DVConverter::prepare(int width, int height, bool pal, int bands) {
  if (width <= 0 || height <= 0 || (width & 3) || (height & (pal ? 3 : 1))) return false;
  width_ = width;
  height_ = height;
  pal_ = pal;
  // PAL bands hold whole groups of four lines: two chroma lines, one of each field.
  const int unit = pal ? 4 : 1;
  const int units = height / unit;
  bands_ = std::clamp(bands, 1, std::max(1, units / 4));
  try {
    bandData_.assign(size_t(bands_), Band{});
  } catch (const std::bad_alloc &) {
    return false;
  }
  for (int i = 0; i < bands_; i++) {
    Band &b = bandData_[size_t(i)];
    b.firstLine = int(int64_t(units) * i / bands_) * unit;
    b.endLine = int(int64_t(units) * (i + 1) / bands_) * unit;
  }
  return true;
}

void DVConverter::run(int band) {
  const Band &b = bandData_[size_t(band)];
  if (pal_) {
    decimate420(b);
  } else {
    decimate411(b);
  }
}

void DVConverter::decimate411(const Band &b) {
  const int pairs = width_ / 2;
  const Simd simd = simdInUse();
  for (int y = b.firstLine; y < b.endLine; y++) {
    const uint8_t *s = src_ + ptrdiff_t(y) * srcRowBytes_;
    lumaLine(simd, s, dst_.data[0] + ptrdiff_t(y) * dst_.linesize[0], pairs);
    line411(simd, s, pairs, dst_.data[1] + ptrdiff_t(y) * dst_.linesize[1], dst_.data[2] + ptrdiff_t(y) * dst_.linesize[2]);
  }
}

// Chroma line r of the plane. Progressive: halfway between frame lines 2r and 2r + 1. Interlaced: line r / 2
// of field r % 2, from that field's lines 2 (r / 2) and the next only, a quarter of the way from the first to
// the second in the top field and three quarters in the bottom field, so that over the frame the chroma lines
// fall halfway between lines 2r and 2r + 1 as in progressive 4:2:0. Two lines each: the frame scaler spreads
// a 4:2:0 picture's chroma line over exactly these two (progressive c - d and c + d, top field c - d and
// c + 3d, bottom field c - 3d and c + d), so that it comes back as it was.
void DVConverter::decimate420(const Band &b) {
  const int pairs = width_ / 2;
  const Simd simd = simdInUse();
  for (int r = b.firstLine / 2; r < b.endLine / 2; r++) {
    const int *weights = kFrame;
    int first = 2 * r, second = 2 * r + 1;
    if (!progressive_) {
      const int field = r & 1, m = r >> 1;
      first = 4 * m + field;
      second = first + 2;
      weights = field ? kBottom : kTop;
    }
    const uint8_t *a = src_ + ptrdiff_t(first) * srcRowBytes_, *c = src_ + ptrdiff_t(second) * srcRowBytes_;
    const uint8_t *rows[4] = {a, c, a, c};
    row420(simd, rows, weights, dst_.data[1] + ptrdiff_t(r) * dst_.linesize[1],
           dst_.data[2] + ptrdiff_t(r) * dst_.linesize[2], pairs);
    for (int y = 2 * r; y < 2 * r + 2; y++)
      lumaLine(simd, src_ + ptrdiff_t(y) * srcRowBytes_, dst_.data[0] + ptrdiff_t(y) * dst_.linesize[0], pairs);
  }
}

}  // namespace qt

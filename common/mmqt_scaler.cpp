// The frame scaler: one decoded 'j420' picture of the source size to one '2vuy' frame of the destination
// size. The QuickTime path widens the picture into a 32-bit world (alpha 255, Y' in red, Cb in green, Cr in
// blue) and lets the image decompressor draw it through a scaling matrix into a '2vuy' world of the
// destination size, which takes Y' from red and a pair's Cb and Cr from its even pixel: it filters only the
// samples that '2vuy' keeps, half of those of a second 32-bit world, and the frame is that world's rows.
// Everything is made once per scaler; a frame costs two byte loops and one decompression (at equal sizes one
// loop that packs each line from the planes, with no widened line between), and allocates nothing.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "mmqt_scaler_internal.h"
#include "qt_cubic.h"
#include "qt_deferred_pixels.h"
#include "qt_images.h"
#include "qt_page_block.h"
#include "qt_simd_taps.h"
#include "qt_workers.h"

namespace {

// What a failed constructor and a finished dispose leave in the caller's pointer.
inline qcScaler disposedMarker() { return noRecord<qcScaler>(); }

// QuickDraw rectangles carry signed 16-bit coordinates, and the factors of the matrix need both sizes.
inline bool sizeUsable(UInt32 v) { return v >= 1 && v <= 32767; }

enum : uint32_t {
  kScalerModeBSpline = 1,
  kScalerModeQuickTime = 2,
};

// Chroma is interpolated with the Catmull-Rom cubic (qt_cubic.h): four samples, weights in 1/128 for the
// distance of the wanted place past the second of them. A constant stays exactly constant.
using Taps = qt::CubicTaps;
constexpr Taps kAtQuarter = qt::catmullRomTaps(1 / 4.0, 128);        // 1/4 past the second sample
constexpr Taps kAtHalf = qt::catmullRomTaps(1 / 2.0, 128);           // halfway
constexpr Taps kAtThreeQuarters = qt::catmullRomTaps(3 / 4.0, 128);  // 3/4 past
constexpr Taps kAtEighth = qt::catmullRomTaps(1 / 8.0, 128);         // 1/8 past
constexpr Taps kAtThreeEighths = qt::catmullRomTaps(3 / 8.0, 128);   // 3/8 past
constexpr Taps kAtFiveEighths = qt::catmullRomTaps(5 / 8.0, 128);    // 5/8 past
constexpr Taps kAtSevenEighths = qt::catmullRomTaps(7 / 8.0, 128);   // 7/8 past
static_assert(qt::tapsSum(kAtQuarter) == 128 && qt::tapsSum(kAtHalf) == 128 && qt::tapsSum(kAtThreeQuarters) == 128 &&
                  qt::tapsSum(kAtEighth) == 128 && qt::tapsSum(kAtThreeEighths) == 128 &&
                  qt::tapsSum(kAtFiveEighths) == 128 && qt::tapsSum(kAtSevenEighths) == 128,
              "rounded, every set of taps still sums to one");

// The four chroma lines of the plane that picture line `line` of a picture of `height` lines takes, and
// their weights. Progressive: chroma line r sits halfway between lines 2r and 2r + 1. Interlaced: the
// plane's even lines belong to the top field and its odd lines to the bottom field, and within its field
// chroma line j sits a quarter (top) or three quarters (bottom) of the way from the field's line 2j to
// 2j + 1, so that the two fields' samples interleave evenly over the frame; each line takes chroma of its
// own field only. Lines beyond the plane repeat its edge lines (of the same field).
struct ChromaLines {
  uint32_t row[4];
  Taps taps;
};

ChromaLines chromaLinesFor(uint32_t line, uint32_t height, bool interlaced) {
  const int32_t rows = int32_t((height + 1) / 2);
  const int32_t field = int32_t(line & 1);
  const int32_t fieldRows = rows > field ? (rows - field + 1) / 2 : 0;
  ChromaLines c;
  int32_t first, step = 1, offset = 0, count = rows;
  if (!interlaced || fieldRows == 0) {
    // Line 2r is a quarter of a chroma line before chroma line r, line 2r + 1 a quarter after it.
    const int32_t r = int32_t(line / 2);
    first = (line & 1) ? r - 1 : r - 2;
    c.taps = (line & 1) ? kAtQuarter : kAtThreeQuarters;
  } else {
    const int32_t m = int32_t(line >> 1);  // the line's place in its field
    const int32_t j = m / 2;
    const bool lower = (m & 1) != 0;
    // In units of the field's chroma lines, the top field's line 2j lies 1/8 before chroma line j and 2j + 1
    // lies 3/8 after it; the bottom field's lines 3/8 before and 1/8 after.
    if (field == 0) {
      first = lower ? j - 1 : j - 2;
      c.taps = lower ? kAtThreeEighths : kAtSevenEighths;
    } else {
      first = lower ? j - 1 : j - 2;
      c.taps = lower ? kAtEighth : kAtFiveEighths;
    }
    step = 2;
    offset = field;
    count = fieldRows;
  }
  for (int32_t t = 0; t < 4; t++) {
    int32_t k = first + t;
    k = k < 0 ? 0 : k >= count ? count - 1 : k;
    c.row[t] = uint32_t(k * step + offset);
  }
  return c;
}

// For frames that go on to 4:2:0 at the picture's own height (qcScaler_SetDestinationLayout): each chroma line
// c of the frame is spread over the two frame lines that 4:2:0 takes it back from, as c + w d with one d for
// both, so that their mix gives c exactly: progressive c - d and c + d (their mean), top field c - d and
// c + 3d, bottom field c - 3d and c + d (3:1 mixes, the chroma line lying a quarter or three quarters of the
// way from the field's first line to its second). c is the picture's own chroma line, or for a picture moved
// down a line the picture's chroma where the frame's chroma line lands on it (the Catmull-Rom cubic a quarter
// past one of its field's chroma lines). d is the slope of the plane there, times the lines' distance from it:
// (-3 38 0 -38 3) over the five chroma lines around it (of one field), / 256 for frame lines and / 512 for
// field lines; it is bounded so that neither line leaves 0..255.
struct ChromaSplit {
  uint32_t row[5];  // the chroma lines around c
  Taps centre;      // c from rows 1 to 4
  int32_t weight;   // the line takes c + weight x d
  int32_t most;     // the larger |weight| of the two lines
  int32_t shift;    // 8 frame lines, 9 field lines
};

// line: the frame line; moved: the frame is the picture moved down one line (top field first), and frame line
// `line` comes from picture line `line` - 1.
ChromaSplit chromaSplitFor(uint32_t line, uint32_t height, bool interlaced, bool moved) {
  const int32_t rows = int32_t((height + 1) / 2);
  const int32_t frameField = int32_t(line & 1);
  const int32_t field = moved ? 1 - frameField : frameField;  // the picture's field that the line comes from
  const int32_t fieldRows = rows > field ? (rows - field + 1) / 2 : 0;
  ChromaSplit s;
  int32_t near, step = 1, offset = 0, count = rows;
  s.centre = Taps{{0, 128, 0, 0}};
  if (!interlaced || fieldRows == 0 || rows < 2) {
    near = int32_t(line / 2);
    s.weight = (line & 1) ? 1 : -1;
    s.most = 1;
    s.shift = 8;
  } else {
    const int32_t m = int32_t(line >> 1);
    const bool lower = (m & 1) != 0;
    const int32_t j = m / 2;  // the frame's chroma line in its field
    near = j;
    s.weight = frameField == 0 ? (lower ? 3 : -1) : (lower ? 1 : -3);
    s.most = 3;
    s.shift = 9;
    step = 2;
    offset = field;
    count = fieldRows;
    if (moved) {
      // The frame's bottom-field chroma line j lies a quarter past the picture's top-field chroma line j, and
      // its top-field line j a quarter past the picture's bottom-field line j - 1.
      s.centre = kAtQuarter;
      if (frameField == 0) near = j - 1;
    }
  }
  for (int32_t t = 0; t < 5; t++) {
    int32_t k = near - 2 + t;
    k = k < 0 ? 0 : k >= count ? count - 1 : k;
    s.row[t] = uint32_t(k * step + offset);
  }
  return s;
}

// x / most for x in 0..127 and most 1 or 3, as (x * k) >> 9 (171 / 512 is near enough to 1/3 for these).
inline int32_t roomFactor(int32_t most) { return most == 3 ? 171 : 512; }

// The line's chroma sample k in eighths, as downSample gives it.
inline int16_t splitSample(const uint8_t *const c[5], int32_t k, const ChromaSplit &s) {
  int32_t mid = (c[1][k] * s.centre.w[0] + c[2][k] * s.centre.w[1] + c[3][k] * s.centre.w[2] +
                 c[4][k] * s.centre.w[3] + 64) >> 7;
  mid = mid < 0 ? 0 : mid > 255 ? 255 : mid;
  int32_t d = (3 * (c[0][k] - c[4][k]) + 38 * (c[3][k] - c[1][k]) + (1 << (s.shift - 1))) >> s.shift;
  const int32_t room = (std::min(mid, 255 - mid) * roomFactor(s.most)) >> 9;
  d = d < -room ? -room : d > room ? room : d;
  return int16_t((mid + s.weight * d) * 8);
}

#if QT_SIMD_SSE2
// Eight samples of splitSample in 16-bit lanes: the centre's sum in 32 bits (its taps reach 38760 / 128), the
// rest fits 16 (the slope's sum lies in -10455..10455).
inline __m128i splitEight(const uint8_t *const c[5], int32_t k, __m128i w01, __m128i w23, __m128i half,
                          __m128i shift, __m128i factor, __m128i weight) {
  const __m128i zero = _mm_setzero_si128();
  __m128i v[5];
  for (int t = 0; t < 5; t++) v[t] = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(c[t] + k)), zero);
  const __m128i round = _mm_set1_epi32(64);
  __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(v[1], v[2]), w01),
                             _mm_madd_epi16(_mm_unpacklo_epi16(v[3], v[4]), w23));
  __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(v[1], v[2]), w01),
                             _mm_madd_epi16(_mm_unpackhi_epi16(v[3], v[4]), w23));
  lo = _mm_srai_epi32(_mm_add_epi32(lo, round), 7);
  hi = _mm_srai_epi32(_mm_add_epi32(hi, round), 7);
  const __m128i top = _mm_set1_epi16(255);
  const __m128i mid = _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(lo, hi), zero), top);
  const __m128i slope = _mm_add_epi16(_mm_mullo_epi16(_mm_sub_epi16(v[0], v[4]), _mm_set1_epi16(3)),
                                      _mm_mullo_epi16(_mm_sub_epi16(v[3], v[1]), _mm_set1_epi16(38)));
  __m128i d = _mm_sra_epi16(_mm_add_epi16(slope, half), shift);
  const __m128i room = _mm_srli_epi16(_mm_mullo_epi16(_mm_min_epi16(mid, _mm_sub_epi16(top, mid)), factor), 9);
  d = _mm_min_epi16(_mm_max_epi16(d, _mm_sub_epi16(zero, room)), room);
  return _mm_slli_epi16(_mm_add_epi16(mid, _mm_mullo_epi16(weight, d)), 3);
}
#endif

inline uint8_t clampChroma(int32_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// One line of the widened source image: 0xFF, Y', Cb, Cr per pixel. The chroma is first interpolated down
// the lines into scratch (weights in 1/128, kept with 3 fractional bits), then across: co-sited samples give
// the even pixels their own value and the odd pixels the value halfway to the next; centred samples lie a
// quarter of a sample before the even pixel and after the odd one. Reads width luma bytes and (width + 1) / 2
// bytes of each of four chroma lines a plane, writes width x 4 bytes. The vector loops and the plain ones
// compute exactly the same values.
inline int16_t downSample(const uint8_t *const c[4], int32_t k, const Taps &t) {
  return int16_t((c[0][k] * t.w[0] + c[1][k] * t.w[1] + c[2][k] * t.w[2] + c[3][k] * t.w[3] + 8) >> 4);
}
inline uint8_t acrossSample(const int16_t *p, const int32_t w[4]) {
  return clampChroma((p[0] * w[0] + p[1] * w[1] + p[2] * w[2] + p[3] * w[3] + 512) >> 10);
}

#if QT_SIMD_SSE2
inline __m128i tapPair(int32_t a, int32_t b) { return _mm_set1_epi32(qt::tapPairBits(a, b)); }

// Eight chroma samples of one plane down the lines.
inline __m128i downEight(const uint8_t *const c[4], int32_t k, __m128i w01, __m128i w23) {
  const __m128i zero = _mm_setzero_si128(), round = _mm_set1_epi32(8);
  const __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(c[0] + k)), zero);
  const __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(c[1] + k)), zero);
  const __m128i d = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(c[2] + k)), zero);
  const __m128i e = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(c[3] + k)), zero);
  __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), w01), _mm_madd_epi16(_mm_unpacklo_epi16(d, e), w23));
  __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), w01), _mm_madd_epi16(_mm_unpackhi_epi16(d, e), w23));
  lo = _mm_srai_epi32(_mm_add_epi32(lo, round), 4);
  hi = _mm_srai_epi32(_mm_add_epi32(hi, round), 4);
  return _mm_packs_epi32(lo, hi);
}

// Sixteen pixels' chroma of one plane across, from the line's samples k - 2 .. k + 9: even pixels by taps
// (e01, e23) over samples k - 2 .. k + 1, odd ones by (o01, o23) over k - 1 .. k + 2.
inline __m128i acrossSixteen(const int16_t *p, __m128i e01, __m128i e23, __m128i o01, __m128i o23) {
  const __m128i round = _mm_set1_epi32(512);
  const __m128i m2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p - 2));
  const __m128i m1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p - 1));
  const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
  const __m128i p2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2));
  auto taps = [&](__m128i x0, __m128i x1, __m128i x2, __m128i x3, __m128i w01, __m128i w23) {
    __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(x0, x1), w01), _mm_madd_epi16(_mm_unpacklo_epi16(x2, x3), w23));
    __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(x0, x1), w01), _mm_madd_epi16(_mm_unpackhi_epi16(x2, x3), w23));
    lo = _mm_srai_epi32(_mm_add_epi32(lo, round), 10);
    hi = _mm_srai_epi32(_mm_add_epi32(hi, round), 10);
    return _mm_packs_epi32(lo, hi);
  };
  const __m128i even = taps(m2, m1, c0, p1, e01, e23);
  const __m128i odd = taps(m1, c0, p1, p2, o01, o23);
  return _mm_packus_epi16(_mm_unpacklo_epi16(even, odd), _mm_unpackhi_epi16(even, odd));
}
#endif

#if QT_SIMD_AVX2
// The same loops on 256-bit vectors. Unpacking and packing work within each 128-bit half: an unpack of
// sixteen words and the pack of its two results leave every element where it started, so only the final
// interleave of whole pixels needs its halves put in order.
using qt::fourTaps;
using qt::tapPair256;

__attribute__((target("avx2"))) inline __m256i downSixteen(const uint8_t *const c[4], int32_t k, __m256i w01,
                                                           __m256i w23) {
  const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(c[0] + k)));
  const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(c[1] + k)));
  const __m256i d = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(c[2] + k)));
  const __m256i e = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(c[3] + k)));
  return fourTaps<4>(a, b, d, e, w01, w23);
}

// Samples 0 .. the returned count of both planes down the lines.
__attribute__((target("avx2"))) int32_t downAvx2(const uint8_t *const cb[4], const uint8_t *const cr[4],
                                                 const Taps &down, int16_t *b, int16_t *r, int32_t samples) {
  const __m256i w01 = tapPair256(down.w[0], down.w[1]), w23 = tapPair256(down.w[2], down.w[3]);
  int32_t k = 0;
  for (; k + 16 <= samples; k += 16) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(b + k), downSixteen(cb, k, w01, w23));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(r + k), downSixteen(cr, k, w01, w23));
  }
  return k;
}

// Sixteen samples of splitSample (as splitEight; the in-half unpacks and the pack keep the order).
__attribute__((target("avx2"))) inline __m256i splitSixteen(const uint8_t *const c[5], int32_t k, __m256i w01,
                                                            __m256i w23, __m256i half, __m128i shift,
                                                            __m256i factor, __m256i weight) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i v[5];
  for (int t = 0; t < 5; t++) v[t] = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(c[t] + k)));
  const __m256i round = _mm256_set1_epi32(64);
  __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(v[1], v[2]), w01),
                                _mm256_madd_epi16(_mm256_unpacklo_epi16(v[3], v[4]), w23));
  __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(v[1], v[2]), w01),
                                _mm256_madd_epi16(_mm256_unpackhi_epi16(v[3], v[4]), w23));
  lo = _mm256_srai_epi32(_mm256_add_epi32(lo, round), 7);
  hi = _mm256_srai_epi32(_mm256_add_epi32(hi, round), 7);
  const __m256i top = _mm256_set1_epi16(255);
  const __m256i mid = _mm256_min_epi16(_mm256_max_epi16(_mm256_packs_epi32(lo, hi), zero), top);
  const __m256i slope = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(v[0], v[4]), _mm256_set1_epi16(3)),
                                         _mm256_mullo_epi16(_mm256_sub_epi16(v[3], v[1]), _mm256_set1_epi16(38)));
  __m256i d = _mm256_sra_epi16(_mm256_add_epi16(slope, half), shift);
  const __m256i room =
      _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_min_epi16(mid, _mm256_sub_epi16(top, mid)), factor), 9);
  d = _mm256_min_epi16(_mm256_max_epi16(d, _mm256_sub_epi16(zero, room)), room);
  return _mm256_slli_epi16(_mm256_add_epi16(mid, _mm256_mullo_epi16(weight, d)), 3);
}

// Samples 0 .. the returned count of both planes of a split line.
__attribute__((target("avx2"))) int32_t splitAvx2(const uint8_t *const cb[5], const uint8_t *const cr[5],
                                                  const ChromaSplit &split, int16_t *b, int16_t *r,
                                                  int32_t samples) {
  const __m256i w01 = tapPair256(split.centre.w[0], split.centre.w[1]);
  const __m256i w23 = tapPair256(split.centre.w[2], split.centre.w[3]);
  const __m256i half = _mm256_set1_epi16(int16_t(1 << (split.shift - 1)));
  const __m128i shift = _mm_cvtsi32_si128(split.shift);
  const __m256i factor = _mm256_set1_epi16(int16_t(roomFactor(split.most)));
  const __m256i weight = _mm256_set1_epi16(int16_t(split.weight));
  int32_t k = 0;
  for (; k + 16 <= samples; k += 16) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(b + k), splitSixteen(cb, k, w01, w23, half, shift, factor, weight));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(r + k), splitSixteen(cr, k, w01, w23, half, shift, factor, weight));
  }
  return k;
}

// Thirty-two pixels' chroma of one plane across, from the line's samples k - 2 .. k + 17.
__attribute__((target("avx2"))) inline __m256i acrossThirtyTwo(const int16_t *p, __m256i e01, __m256i e23,
                                                               __m256i o01, __m256i o23) {
  const __m256i m2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p - 2));
  const __m256i m1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p - 1));
  const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 1));
  const __m256i p2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 2));
  const __m256i even = fourTaps<10>(m2, m1, c0, p1, e01, e23);
  const __m256i odd = fourTaps<10>(m1, c0, p1, p2, o01, o23);
  // Each half interleaves its own eight pairs, and the pack joins the halves' words in order again.
  return _mm256_packus_epi16(_mm256_unpacklo_epi16(even, odd), _mm256_unpackhi_epi16(even, odd));
}

// Pairs 0 .. the returned count of the line, 32 pixels at a time.
__attribute__((target("avx2"))) uint32_t acrossAvx2(const uint8_t *y, const int16_t *b, const int16_t *r,
                                                    const Taps &even, const Taps &odd, uint8_t *out,
                                                    uint32_t pairs, int32_t samples) {
  const __m256i e01 = tapPair256(even.w[0], even.w[1]), e23 = tapPair256(even.w[2], even.w[3]);
  const __m256i o01 = tapPair256(odd.w[0], odd.w[1]), o23 = tapPair256(odd.w[2], odd.w[3]);
  const __m256i alpha = _mm256_set1_epi8(-1);
  uint32_t j = 0;
  for (; j + 16 <= pairs && int32_t(j) + 16 <= samples; j += 16) {
    const __m256i blue = acrossThirtyTwo(b + j, e01, e23, o01, o23);
    const __m256i red = acrossThirtyTwo(r + j, e01, e23, o01, o23);
    const __m256i luma = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(y + 2 * j));
    const __m256i alphaLumaLo = _mm256_unpacklo_epi8(alpha, luma), alphaLumaHi = _mm256_unpackhi_epi8(alpha, luma);
    const __m256i chromaLo = _mm256_unpacklo_epi8(blue, red), chromaHi = _mm256_unpackhi_epi8(blue, red);
    // Pixels 0-3 | 16-19, 4-7 | 20-23, 8-11 | 24-27, 12-15 | 28-31.
    const __m256i q0 = _mm256_unpacklo_epi16(alphaLumaLo, chromaLo), q1 = _mm256_unpackhi_epi16(alphaLumaLo, chromaLo);
    const __m256i q2 = _mm256_unpacklo_epi16(alphaLumaHi, chromaHi), q3 = _mm256_unpackhi_epi16(alphaLumaHi, chromaHi);
    uint8_t *o = out + size_t(j) * 8;
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), _mm256_permute2x128_si256(q0, q1, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(o + 32), _mm256_permute2x128_si256(q2, q3, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(o + 64), _mm256_permute2x128_si256(q0, q1, 0x31));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(o + 96), _mm256_permute2x128_si256(q2, q3, 0x31));
  }
  return j;
}

// Pairs 0 .. the returned count of a '2vuy' row, eight at a time: each half gathers the groups of its own
// pixels, and the permute puts the four 8-byte runs in order.
__attribute__((target("avx2"))) uint32_t repackAvx2(const uint8_t *in, uint8_t *out, uint32_t pairs) {
  const __m256i first = _mm256_setr_epi8(2, 1, 3, 5, 10, 9, 11, 13, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                         2, 1, 3, 5, 10, 9, 11, 13, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i second = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 2, 1, 3, 5, 10, 9, 11, 13,  //
                                          -1, -1, -1, -1, -1, -1, -1, -1, 2, 1, 3, 5, 10, 9, 11, 13);
  uint32_t k = 0;
  for (; k + 8 <= pairs; k += 8) {  // 16 pixels
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + size_t(k) * 8));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + size_t(k) * 8 + 32));
    // Pairs 0 1 4 5 | 2 3 6 7.
    const __m256i groups = _mm256_or_si256(_mm256_shuffle_epi8(a, first), _mm256_shuffle_epi8(b, second));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + size_t(k) * 4),
                        _mm256_permute4x64_epi64(groups, _MM_SHUFFLE(3, 1, 2, 0)));
  }
  return k;
}
#endif

// One '2vuy' row straight from a line's chroma down the lines (b and r, in eighths, with their margins) and its
// luma: the bytes that widening the line and packing it give, without the widened line. A pair keeps only
// its even pixel's chroma, so the odd pixels' is never made; co-sited samples are then the even pixels' own,
// rounded from eighths, and only centred ones are filtered across. Writes width x 2 bytes.
void packRow(const uint8_t *__restrict y, const int16_t *b, const int16_t *r, bool centred, uint8_t *__restrict out,
             uint32_t width, [[maybe_unused]] ScalerSimd simd) {
  const Taps even = centred ? kAtThreeQuarters : Taps{{0, 0, 128, 0}};  // over samples k - 2 .. k + 1
  const uint32_t pairs = width / 2;
  uint32_t j = 0;
#if QT_SIMD_SSE2
  if (simd >= ScalerSimd::sse2) {
    const __m128i e01 = tapPair(even.w[0], even.w[1]), e23 = tapPair(even.w[2], even.w[3]);
    const __m128i round = _mm_set1_epi32(512), four = _mm_set1_epi16(4);
    // Eight even pixels' chroma of one plane, as 16-bit values before the clamp.
    auto eight = [&](const int16_t *p) {
      if (!centred) return _mm_srai_epi16(_mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), four), 3);
      const __m128i m2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p - 2));
      const __m128i m1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p - 1));
      const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
      const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
      __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(m2, m1), e01), _mm_madd_epi16(_mm_unpacklo_epi16(c0, p1), e23));
      __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(m2, m1), e01), _mm_madd_epi16(_mm_unpackhi_epi16(c0, p1), e23));
      lo = _mm_srai_epi32(_mm_add_epi32(lo, round), 10);
      hi = _mm_srai_epi32(_mm_add_epi32(hi, round), 10);
      return _mm_packs_epi32(lo, hi);
    };
    for (; j + 16 <= pairs; j += 16) {  // 32 pixels
      const __m128i blue = _mm_packus_epi16(eight(b + j), eight(b + j + 8));
      const __m128i red = _mm_packus_epi16(eight(r + j), eight(r + j + 8));
      const __m128i lumaLo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(y + 2 * j));
      const __m128i lumaHi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(y + 2 * j + 16));
      // Cb Cr of each pair, then Y'0 and Y'1 between them: Cb Y'0 Cr Y'1.
      const __m128i chromaLo = _mm_unpacklo_epi8(blue, red), chromaHi = _mm_unpackhi_epi8(blue, red);
      uint8_t *o = out + size_t(j) * 4;
      _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm_unpacklo_epi8(chromaLo, lumaLo));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 16), _mm_unpackhi_epi8(chromaLo, lumaLo));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 32), _mm_unpacklo_epi8(chromaHi, lumaHi));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 48), _mm_unpackhi_epi8(chromaHi, lumaHi));
    }
  }
#endif
  for (; j < pairs; j++) {
    uint8_t *o = out + size_t(j) * 4;
    o[0] = acrossSample(b + j - 2, even.w);
    o[1] = y[2 * j];
    o[2] = acrossSample(r + j - 2, even.w);
    o[3] = y[2 * j + 1];
  }
  if (width & 1) {  // an odd row ends with half a group: Cb and Y' of its last pixel
    uint8_t *o = out + size_t(width - 1) * 2;
    o[0] = acrossSample(b + pairs - 2, even.w);
    o[1] = y[width - 1];
  }
}

// The chroma of one line in eighths, interpolated down the lines by down's taps; two samples of margin at
// each end repeat the edge ones.
void downLine(const uint8_t *const cb[5], const uint8_t *const cr[5], const Taps &down, int16_t *__restrict b,
              int16_t *__restrict r, int32_t samples, [[maybe_unused]] ScalerSimd simd) {
  // The margins first, from the planes: stored long before the wide loads across read them, they are not
  // waited for, as they are when read back from the just-stored line and stored again.
  {
    const int16_t b0 = downSample(cb, 0, down), r0 = downSample(cr, 0, down);
    const int16_t bn = downSample(cb, samples - 1, down), rn = downSample(cr, samples - 1, down);
    for (int32_t m = 1; m <= 2; m++) {
      b[-m] = b0;
      r[-m] = r0;
      b[samples - 1 + m] = bn;
      r[samples - 1 + m] = rn;
    }
  }
  int32_t k = 0;
#if QT_SIMD_AVX2
  if (simd >= ScalerSimd::avx2) k = downAvx2(cb, cr, down, b, r, samples);
#endif
#if QT_SIMD_SSE2
  if (simd >= ScalerSimd::sse2) {
    const __m128i w01 = tapPair(down.w[0], down.w[1]), w23 = tapPair(down.w[2], down.w[3]);
    for (; k + 8 <= samples; k += 8) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(b + k), downEight(cb, k, w01, w23));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(r + k), downEight(cr, k, w01, w23));
    }
  }
#endif
  for (; k < samples; k++) {
    b[k] = downSample(cb, k, down);
    r[k] = downSample(cr, k, down);
  }
}

// The same from a split chroma line (plain: a few hundred thousand samples a frame).
void splitLine(const uint8_t *const cb[5], const uint8_t *const cr[5], const ChromaSplit &split,
               int16_t *__restrict b, int16_t *__restrict r, int32_t samples, [[maybe_unused]] ScalerSimd simd) {
  int32_t k = 0;
#if QT_SIMD_AVX2
  if (simd >= ScalerSimd::avx2) k = splitAvx2(cb, cr, split, b, r, samples);
#endif
#if QT_SIMD_SSE2
  if (simd >= ScalerSimd::sse2) {
    const __m128i w01 = tapPair(split.centre.w[0], split.centre.w[1]);
    const __m128i w23 = tapPair(split.centre.w[2], split.centre.w[3]);
    const __m128i half = _mm_set1_epi16(int16_t(1 << (split.shift - 1))), shift = _mm_cvtsi32_si128(split.shift);
    const __m128i factor = _mm_set1_epi16(int16_t(roomFactor(split.most))), weight = _mm_set1_epi16(int16_t(split.weight));
    for (; k + 8 <= samples; k += 8) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(b + k), splitEight(cb, k, w01, w23, half, shift, factor, weight));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(r + k), splitEight(cr, k, w01, w23, half, shift, factor, weight));
    }
  }
#endif
  for (; k < samples; k++) {
    b[k] = splitSample(cb, k, split);
    r[k] = splitSample(cr, k, split);
  }
  for (int32_t m = 1; m <= 2; m++) {
    b[-m] = b[0];
    r[-m] = r[0];
    b[samples - 1 + m] = b[samples - 1];
    r[samples - 1 + m] = r[samples - 1];
  }
}

// The line's pixels from its chroma down the lines: across, with luma and alpha.
void acrossLine(const uint8_t *__restrict y, const int16_t *b, const int16_t *r, const Taps &even, const Taps &odd,
                uint8_t *__restrict out, uint32_t width, int32_t samples, [[maybe_unused]] ScalerSimd simd) {
  const uint32_t pairs = width / 2;
  uint32_t j = 0;
#if QT_SIMD_AVX2
  if (simd >= ScalerSimd::avx2) j = acrossAvx2(y, b, r, even, odd, out, pairs, samples);
#endif
#if QT_SIMD_SSE2
  if (simd >= ScalerSimd::sse2) {
    const __m128i e01 = tapPair(even.w[0], even.w[1]), e23 = tapPair(even.w[2], even.w[3]);
    const __m128i o01 = tapPair(odd.w[0], odd.w[1]), o23 = tapPair(odd.w[2], odd.w[3]);
    const __m128i alpha = _mm_set1_epi8(-1);
    for (; j + 8 <= pairs && int32_t(j) + 8 <= samples; j += 8) {  // 16 pixels
      const __m128i blue = acrossSixteen(b + j, e01, e23, o01, o23);
      const __m128i red = acrossSixteen(r + j, e01, e23, o01, o23);
      const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i *>(y + 2 * j));
      const __m128i alphaLumaLo = _mm_unpacklo_epi8(alpha, luma), alphaLumaHi = _mm_unpackhi_epi8(alpha, luma);
      const __m128i chromaLo = _mm_unpacklo_epi8(blue, red), chromaHi = _mm_unpackhi_epi8(blue, red);
      uint8_t *o = out + size_t(j) * 8;
      _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm_unpacklo_epi16(alphaLumaLo, chromaLo));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 16), _mm_unpackhi_epi16(alphaLumaLo, chromaLo));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 32), _mm_unpacklo_epi16(alphaLumaHi, chromaHi));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 48), _mm_unpackhi_epi16(alphaLumaHi, chromaHi));
    }
  }
#endif
  for (; j < pairs; j++) {
    uint8_t *px = out + size_t(j) * 8;
    px[0] = 0xFF;
    px[1] = y[2 * j];
    px[2] = acrossSample(b + j - 2, even.w);
    px[3] = acrossSample(r + j - 2, even.w);
    px[4] = 0xFF;
    px[5] = y[2 * j + 1];
    px[6] = acrossSample(b + j - 1, odd.w);
    px[7] = acrossSample(r + j - 1, odd.w);
  }
  if (width & 1) {  // the last pixel of an odd line stands alone, on a sample of its own
    uint8_t *px = out + size_t(width - 1) * 4;
    px[0] = 0xFF;
    px[1] = y[width - 1];
    px[2] = acrossSample(b + pairs - 2, even.w);
    px[3] = acrossSample(r + pairs - 2, even.w);
  }
}


// cb and cr: the four chroma lines of down's taps, or with split the five lines of the split.
// With packed, the line goes straight to that '2vuy' row (packRow) and out is not written.
void unpackRow(const uint8_t *__restrict y, const uint8_t *const cb[5], const uint8_t *const cr[5], Taps down,
               const ChromaSplit *split, bool centred, int16_t *__restrict scratch, uint8_t *__restrict out,
               uint8_t *__restrict packed, uint32_t width, [[maybe_unused]] ScalerSimd simd) {
  const int32_t samples = int32_t((width + 1) / 2);
  int16_t *__restrict b = scratch + 2;  // two samples of margin at each end, repeating the edge ones
  int16_t *__restrict r = scratch + samples + 6;
  const Taps even = centred ? kAtThreeQuarters : Taps{{0, 0, 128, 0}};  // over samples k - 2 .. k + 1
  const Taps odd = centred ? kAtQuarter : kAtHalf;                       // over samples k - 1 .. k + 2
  if (split) {
    splitLine(cb, cr, *split, b, r, samples, simd);
  } else {
    downLine(cb, cr, down, b, r, samples, simd);
  }
  if (packed) {
    packRow(y, b, r, centred, packed, width, simd);
    return;
  }
  acrossLine(y, b, r, even, odd, out, width, samples, simd);
}
// One '2vuy' row from a line of the scaled image: Cb, Y'0, Cr, Y'1 per pair, the chroma of the even pixel.
// Reads width x 4 bytes, writes width x 2.
void repackRow(const uint8_t *__restrict in, uint8_t *__restrict out, uint32_t width,
               [[maybe_unused]] ScalerSimd simd) {
  const uint32_t pairs = width / 2;
  uint32_t k = 0;
#if QT_SIMD_AVX2
  if (simd >= ScalerSimd::avx2) k = repackAvx2(in, out, pairs);
#endif
#if QT_SIMD_SSE2
  // Each pixel as a little-endian word A | Y' << 8 | Cb << 16 | Cr << 24; a pair's group as one word
  // Cb | Y'0 << 8 | Cr << 16 | Y'1 << 24.
  const __m128i byte0 = _mm_set1_epi32(0x000000FF);
  const __m128i byte1 = _mm_set1_epi32(0x0000FF00);
  const __m128i byte2 = _mm_set1_epi32(0x00FF0000);
  const __m128i byte3 = _mm_set1_epi32(int32_t(0xFF000000u));
  for (; simd >= ScalerSimd::sse2 && k + 4 <= pairs; k += 4) {  // 8 pixels
    const __m128 a = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + size_t(k) * 8)));
    const __m128 b = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + size_t(k) * 8 + 16)));
    const __m128i even = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m128i group =
        _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_srli_epi32(even, 16), byte0), _mm_and_si128(even, byte1)),
                     _mm_or_si128(_mm_and_si128(_mm_srli_epi32(even, 8), byte2),
                                  _mm_and_si128(_mm_slli_epi32(odd, 16), byte3)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + size_t(k) * 4), group);
  }
#endif
  for (; k < pairs; k++) {
    const uint8_t *p = in + size_t(k) * 8;
    uint8_t *o = out + size_t(k) * 4;
    o[0] = p[2];
    o[1] = p[1];
    o[2] = p[3];
    o[3] = p[5];
  }
  if (width & 1) {  // an odd row ends with half a group: Cb and Y' of its last pixel, nothing beyond the row
    const uint8_t *p = in + size_t(width - 1) * 4;
    uint8_t *o = out + size_t(width - 1) * 2;
    o[0] = p[2];
    o[1] = p[1];
  }
}

}  // namespace

// '2vuy' worlds hold whole pairs: a frame of odd width is drawn into one a pixel wider, whose last half pair
// stays out of the frame.
static inline uint32_t packedWorldWidth(uint32_t width) { return width + (width & 1); }

// The field path: one source field is every other line of the source image, drawn through the frame's
// matrix into every other line of the destination.
static OSErr makeFieldSequences(qcScaler scaler) {
  OSErr err = 0;
  Rect srcField, dstField;
  MatrixRecord shifted;
  const long srcFieldBytes = long(scaler->srcHeight / 2) * scaler->srcGWRowBytes * 2;

  SetRect(&srcField, 0, 0, short(scaler->srcWidth), short(scaler->srcHeight / 2));
  SetRect(&dstField, 0, 0, short(packedWorldWidth(scaler->dstWidth)), short(scaler->dstHeight / 2));
  err = QTNewGWorldFromPtr(&scaler->srcFieldGW, k32ARGBPixelFormat, &srcField, nullptr, nullptr, 0,
                           scaler->srcGWPixels, long(scaler->srcGWRowBytes) * 2);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  for (int f = 0; f < 2; f++) {
    err = QTNewGWorldFromPtr(&scaler->dstFieldGW[f], k2vuyPixelFormat, &dstField, nullptr, nullptr, 0,
                             scaler->dstGWPixels + ptrdiff_t(f) * scaler->dstGWRowBytes,
                             long(scaler->dstGWRowBytes) * 2);
    if (err) {
      bail_breakpoint(err);
      goto bail;
    }
  }
  err = MakeImageDescriptionForPixMap(GetGWorldPixMap(scaler->srcFieldGW), &scaler->fieldIDH);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  shifted = scaler->scalingMatrix;
  TranslateMatrix(&shifted, 0, fixed1);  // one line of the even lines' world: two lines of the frame
  for (int i = 0; i < 3; i++) {
    GWorldPtr port = scaler->dstFieldGW[i == 1 ? 1 : 0];
    err = DecompressSequenceBeginS(&scaler->fieldSequenceID[i], scaler->fieldIDH,
                                   reinterpret_cast<Ptr>(scaler->srcGWPixels), srcFieldBytes, port,
                                   GetGWorldDevice(port), nullptr, i == 2 ? &shifted : &scaler->scalingMatrix,
                                   0 /* srcCopy */, nullptr, 0, codecMaxQuality, bestFidelityCodec);
    if (err) {
      bail_breakpoint(err);
      goto bail;
    }
  }
bail:
  return err;
}

OSErr qcScaler_NewWithMode(qcScaler *s, UInt32 srcWidth, UInt32 srcHeight, UInt32 srcFormat, UInt32 dstWidth,
                           UInt32 dstHeight, UInt32 dstFormat, uint32_t mode) {
  OSErr err = 0;
  qcScaler scaler = nullptr;
  PixMapHandle srcPM = nullptr;
  PixMapHandle dstPM = nullptr;
  Rect dstWorldRect;
  double hFactor = 0.0;
  double vFactor = 0.0;

  if (!s || (mode != kScalerModeBSpline && mode != kScalerModeQuickTime) || !sizeUsable(srcWidth) ||
      !sizeUsable(srcHeight) || !sizeUsable(dstWidth) || !sizeUsable(dstHeight) ||
      (mode == kScalerModeBSpline && !Scaler_BSplineWidthsUsable(srcWidth, dstWidth))) {
    err = paramErr;
    bail_breakpoint(err);
    goto bail;
  }

  scaler = static_cast<qcScaler>(calloc(1, sizeof(qcScalerRecord)));
  if (!scaler) {
    err = memFullErr;
    bail_breakpoint(err);
    goto bail;
  }

  scaler->srcWidth = srcWidth;
  scaler->srcHeight = srcHeight;
  scaler->srcPixelFormat = srcFormat;
  SetRect(&scaler->srcRect, 0, 0, short(srcWidth), short(srcHeight));
  scaler->dstWidth = dstWidth;
  scaler->dstHeight = dstHeight;
  scaler->dstPixelFormat = dstFormat;
  SetRect(&scaler->dstRect, 0, 0, short(dstWidth), short(dstHeight));
  scaler->mode = mode;

  if (mode == kScalerModeBSpline) {
    // The fixed-point path needs its weight table and nothing of QuickTime.
    Scaler_InitR2Table(scaler);
    if (!scaler->r2TableFixed) {
      err = memFullErr;
      bail_breakpoint(err);
    }
    goto bail;
  }

  // Cleared, and in huge pages at picture sizes: the first frame writes them without a fault per 4 KiB.
  scaler->srcBuf = qt::allocatePixels(size_t(srcWidth) * srcHeight * 4);
  // At equal sizes the decompression copies the image onto itself: both worlds share one buffer, so that a
  // frame costs no copy. Otherwise the destination is a '2vuy' world of its own.
  scaler->dstBuf = srcWidth == dstWidth && srcHeight == dstHeight
                       ? nullptr
                       : qt::allocatePixels(size_t(packedWorldWidth(dstWidth)) * dstHeight * 2);
  // A line of these passes costs about a third of a microsecond in the vector loops, and waking a worker and
  // waiting for its band about as much as a few hundred lines: a DV frame (576 lines at most) is one band,
  // which took 1 to 2% less CPU time over whole conversions than two, in the same wall time. Larger pictures
  // are cut into bands of 576 lines. Room is kept for the most bands a scaler is ever cut into.
  scaler->bands = std::clamp<int32_t>(int32_t(std::max(srcHeight, dstHeight) / 576), 1,
                                      std::min<int32_t>(qt::bandThreads(), kScalerMostBands));
  scaler->chromaScratch = static_cast<int16_t *>(
      calloc((size_t(srcWidth + 1) / 2 + 4) * 2 * kScalerMostBands, sizeof(int16_t)));
  if (!scaler->srcBuf || (!scaler->dstBuf && (srcWidth != dstWidth || srcHeight != dstHeight)) ||
      !scaler->chromaScratch) {
    err = memFullErr;
    bail_breakpoint(err);
    goto bail;
  }

  err = QTNewGWorldFromPtr(&scaler->srcGW, k32ARGBPixelFormat, &scaler->srcRect, nullptr, nullptr, 0,
                           scaler->srcBuf, long(srcWidth) * 4);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  if (scaler->dstBuf) {
    SetRect(&dstWorldRect, 0, 0, short(packedWorldWidth(dstWidth)), short(dstHeight));
    err = QTNewGWorldFromPtr(&scaler->dstGW, k2vuyPixelFormat, &dstWorldRect, nullptr, nullptr, 0, scaler->dstBuf,
                             long(packedWorldWidth(dstWidth)) * 2);
  } else {
    err = QTNewGWorldFromPtr(&scaler->dstGW, k32ARGBPixelFormat, &scaler->dstRect, nullptr, nullptr, 0,
                             scaler->srcBuf, long(dstWidth) * 4);
  }
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }

  srcPM = GetGWorldPixMap(scaler->srcGW);
  dstPM = GetGWorldPixMap(scaler->dstGW);
  err = MakeImageDescriptionForPixMap(srcPM, &scaler->scalingSequenceIDH);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }

  scaler->srcGWPixels = reinterpret_cast<uint8_t *>(GetPixBaseAddr(srcPM));
  scaler->dstGWPixels = reinterpret_cast<uint8_t *>(GetPixBaseAddr(dstPM));
  scaler->srcGWRowBytes = int32_t(QTGetPixMapHandleRowBytes(srcPM));
  scaler->dstGWRowBytes = int32_t(QTGetPixMapHandleRowBytes(dstPM));
  // Every frame is addressed through these four values: a world whose rows cannot hold the picture would be
  // written past its memory.
  if (!scaler->srcGWPixels || !scaler->dstGWPixels || scaler->srcGWRowBytes < int32_t(srcWidth * 4) ||
      scaler->dstGWRowBytes < int32_t(dstWidth * (scaler->dstBuf ? 2 : 4))) {
    err = paramErr;
    bail_breakpoint(err);
    goto bail;
  }

  hFactor = double(dstWidth) / double(srcWidth);
  vFactor = double(dstHeight) / double(srcHeight);
  SetIdentityMatrix(&scaler->scalingMatrix);
  ScaleMatrix(&scaler->scalingMatrix, X2Fix(hFactor), X2Fix(vFactor), 0, 0);

  err = DecompressSequenceBeginS(&scaler->scalingSequenceID, scaler->scalingSequenceIDH,
                                 reinterpret_cast<Ptr>(scaler->srcGWPixels), long(srcHeight) * scaler->srcGWRowBytes,
                                 scaler->dstGW, GetGWorldDevice(scaler->dstGW), nullptr, &scaler->scalingMatrix,
                                 0 /* srcCopy */, nullptr, 0, codecMaxQuality, bestFidelityCodec);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }

  // A picture whose height changes is scaled field by field when it is interlaced: both heights whole
  // numbers of field lines.
  if (srcHeight != dstHeight && srcHeight >= 4 && dstHeight >= 4 && !(srcHeight & 1) && !(dstHeight & 1)) {
    err = makeFieldSequences(scaler);
    if (err) {
      bail_breakpoint(err);
      goto bail;
    }
  }

bail:
  if (err) {
    if (scaler) (void)qcScaler_Dispose(&scaler);  // releases what was made; its status is not ours
    if (s) *s = disposedMarker();
  } else {
    *s = scaler;
  }
  return err;
}

OSErr qcScaler_New(qcScaler *s, UInt32 srcWidth, UInt32 srcHeight, UInt32 srcFormat, UInt32 dstWidth,
                   UInt32 dstHeight, UInt32 dstFormat) {
  // The fixed-point path could serve 'j420' to '2vuy' at equal heights, but it does not filter vertically and
  // cannot change the height: every scaler the engine makes takes the QuickTime path.
  return qcScaler_NewWithMode(s, srcWidth, srcHeight, srcFormat, dstWidth, dstHeight, dstFormat,
                              kScalerModeQuickTime);
}

// One pass's share of the lines: band `band` of `bands` over `lines` lines.
static inline uint32_t bandStart(uint32_t lines, int32_t band, int32_t bands) {
  return uint32_t(uint64_t(lines) * uint32_t(band) / uint32_t(bands));
}

// How a picture's lines are widened or packed: everything unpackLines needs apart from the memory.
struct PackLayout {
  uint32_t width, height;
  bool shift, interlaced, centred, split;
  ScalerSimd simd;
};

// Frame lines first .. end - 1 of a picture from its planes: widened into the rows at widened (widenedRowBytes
// apart) or, with packed, packed into the '2vuy' rows there (packedRowBytes apart) and widened not written.
// scratch holds one chroma line of each plane with their margins: ((width + 1) / 2 + 4) x 2 samples.
static void unpackLines(const PackLayout &layout, const uint8_t *const planes[3], const int32_t lineSizes[3],
                        uint32_t first, uint32_t end, int16_t *scratch, uint8_t *widened, ptrdiff_t widenedRowBytes,
                        uint8_t *packed, ptrdiff_t packedRowBytes) {
  // Copies, so that the bytes written do not make the compiler read them again for every line.
  const PackLayout l = layout;
  const uint8_t *const y = planes[0], *const u = planes[1], *const v = planes[2];
  const ptrdiff_t yBytes = lineSizes[0], uBytes = lineSizes[1], vBytes = lineSizes[2];
  for (uint32_t i = first; i < end; i++) {
    const uint32_t line = !l.shift ? i : i == 0 ? 1 : i - 1;
    const uint8_t *cb[5], *cr[5];
    ChromaLines c;
    ChromaSplit split;
    if (l.split) {
      split = chromaSplitFor(l.shift ? i : line, l.height, l.interlaced, l.shift);
      for (int t = 0; t < 5; t++) {
        cb[t] = u + ptrdiff_t(split.row[t]) * uBytes;
        cr[t] = v + ptrdiff_t(split.row[t]) * vBytes;
      }
    } else {
      c = chromaLinesFor(line, l.height, l.interlaced);
      for (int t = 0; t < 4; t++) {
        cb[t] = u + ptrdiff_t(c.row[t]) * uBytes;
        cr[t] = v + ptrdiff_t(c.row[t]) * vBytes;
      }
      cb[4] = cr[4] = nullptr;
    }
    unpackRow(y + ptrdiff_t(line) * yBytes, cb, cr, c.taps, l.split ? &split : nullptr, l.centred,
              scratch, widened ? widened + ptrdiff_t(i) * widenedRowBytes : nullptr,
              packed ? packed + ptrdiff_t(i) * packedRowBytes : nullptr, l.width, l.simd);
  }
}

struct UnpackJob {
  qcScaler scaler;
  const uint8_t *const *planes;
  const int32_t *lineSizes;
  PackLayout layout;
  uint8_t *packed;  // when set, each widened line is packed into this frame at once (the identity path)
};

static void unpackBand(void *context, int band) {
  const UnpackJob &job = *static_cast<const UnpackJob *>(context);
  const qcScaler scaler = job.scaler;
  const uint32_t width = scaler->srcWidth, height = scaler->srcHeight;
  int16_t *scratch = scaler->chromaScratch + size_t(band) * ((size_t(width) + 1) / 2 + 4) * 2;
  unpackLines(job.layout, job.planes, job.lineSizes, bandStart(height, band, scaler->bands),
              bandStart(height, band + 1, scaler->bands), scratch, scaler->srcGWPixels, scaler->srcGWRowBytes,
              job.packed, ptrdiff_t(width) * 2);
}

// A top-field-first picture whose height stays is moved down one line while it is widened or packed, where it
// costs nothing; one that is scaled field by field is moved in the destination instead (qcScaler_Scale).
static PackLayout packLayout(qcScaler scaler) {
  PackLayout l;
  l.width = scaler->srcWidth;
  l.height = scaler->srcHeight;
  l.interlaced = (scaler->srcLayout & kQcScalerInterlaced) != 0;
  l.centred = (scaler->srcLayout & kQcScalerChromaCentred) != 0;
  l.shift = l.interlaced && (scaler->srcLayout & kQcScalerTopFieldFirst) && scaler->srcHeight >= 2 &&
            !(scaler->fieldIDH && scaler->srcHeight != scaler->dstHeight);
  // Spread for 4:2:0 only where the picture keeps its height: a scaled one is resampled down the lines after.
  l.split = (scaler->dstLayout & kQcScalerDestinationChroma420) && scaler->srcHeight == scaler->dstHeight;
  l.simd = qt::simdInUse();
  return l;
}

// The widening, or with `packed` each line packed straight into that frame instead (only where the destination
// world is the source world and drawing one onto the other changes nothing: the world is then not written).
static OSErr unpackAndMaybePack(qcScaler scaler, const uint8_t *const planes[3], const int32_t lineSizes[3],
                                uint8_t *packed) {
  OSErr err = 0;
  UnpackJob job;

  if (scaler->srcPixelFormat != kJ420PixelFormat) {
    err = kZorvanPixelFormatNotHandled;
    bail_breakpoint(err);
    goto bail;
  }

  // Only the picture's own bytes of each plane line are read.
  job.scaler = scaler;
  job.planes = planes;
  job.lineSizes = lineSizes;
  job.layout = packLayout(scaler);
  job.packed = packed;
  qt::runBands(unpackBand, &job, scaler->bands);

bail:
  return err;
}

OSErr unpackPixels(qcScaler scaler, const uint8_t *const planes[3], const int32_t lineSizes[3]) {
  return unpackAndMaybePack(scaler, planes, lineSizes, nullptr);
}

// ---- frames left in a '2vuy' world to be drawn when needed (qt_deferred_pixels.h) ----

namespace {

// The widest picture left in a world: its packing needs one chroma line of scratch, kept on the stack.
constexpr uint32_t kDeferredMostWidth = 2048;
constexpr size_t kDeferredScratch = (kDeferredMostWidth / 2 + 4) * 2;

// centreLine's vector loops sum in 16-bit lanes: offset by 24 << 7, the rounded sum of taps whose negative ones
// add up to no more than 12 in 1/128 (kAtQuarter's -12: -3060 .. 35700) stays inside an unsigned word, so that
// a logical shift floors it as the arithmetic one does; the offset comes off after the shift, and the pack to
// bytes clamps. Other taps take the plain loop.
constexpr int32_t kCentreOffset = 24;
bool centreFitsWords(const Taps &t) {
  int32_t negative = 0, positive = 0;
  for (int32_t w : t.w) (w < 0 ? negative : positive) += w;
  const int32_t base = 64 + (kCentreOffset << 7);
  return base + negative * 255 >= 0 && base + positive * 255 <= 65535;
}

#if QT_SIMD_AVX2
// centreLine's samples 0 .. the returned count, thirty-two at a time: the unpacks to words and the pack back
// work within each 128-bit half and leave every sample where it was.
__attribute__((target("avx2"))) uint32_t centreAvx2(const uint8_t *const c[4], const Taps &t, uint8_t *out,
                                                    uint32_t samples) {
  const uint8_t *c0 = c[0], *c1 = c[1], *c2 = c[2], *c3 = c[3];
  const __m256i zero = _mm256_setzero_si256(), offset = _mm256_set1_epi16(int16_t(64 + (kCentreOffset << 7)));
  const __m256i back = _mm256_set1_epi16(int16_t(kCentreOffset));
  const __m256i w0 = _mm256_set1_epi16(int16_t(t.w[0])), w1 = _mm256_set1_epi16(int16_t(t.w[1]));
  const __m256i w2 = _mm256_set1_epi16(int16_t(t.w[2])), w3 = _mm256_set1_epi16(int16_t(t.w[3]));
  uint32_t k = 0;
  for (; k + 32 <= samples; k += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c0 + k));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c1 + k));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c2 + k));
    const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c3 + k));
    __m256i lo = _mm256_add_epi16(offset, _mm256_mullo_epi16(_mm256_unpacklo_epi8(a, zero), w0));
    __m256i hi = _mm256_add_epi16(offset, _mm256_mullo_epi16(_mm256_unpackhi_epi8(a, zero), w0));
    lo = _mm256_add_epi16(lo, _mm256_mullo_epi16(_mm256_unpacklo_epi8(b, zero), w1));
    hi = _mm256_add_epi16(hi, _mm256_mullo_epi16(_mm256_unpackhi_epi8(b, zero), w1));
    lo = _mm256_add_epi16(lo, _mm256_mullo_epi16(_mm256_unpacklo_epi8(d, zero), w2));
    hi = _mm256_add_epi16(hi, _mm256_mullo_epi16(_mm256_unpackhi_epi8(d, zero), w2));
    lo = _mm256_add_epi16(lo, _mm256_mullo_epi16(_mm256_unpacklo_epi8(e, zero), w3));
    hi = _mm256_add_epi16(hi, _mm256_mullo_epi16(_mm256_unpackhi_epi8(e, zero), w3));
    lo = _mm256_sub_epi16(_mm256_srli_epi16(lo, 7), back);
    hi = _mm256_sub_epi16(_mm256_srli_epi16(hi, 7), back);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + k), _mm256_packus_epi16(lo, hi));
  }
  return k;
}
#endif

// One chroma line of DV's 4:2:0 from four chroma lines of the picture: the centre of a split line
// (splitSample), which the 4:2:0 mix of the line's two frame lines gives back exactly.
void centreLine(const uint8_t *const c[4], const Taps &t, uint8_t *__restrict out, uint32_t samples,
                [[maybe_unused]] ScalerSimd simd) {
  const uint8_t *c0 = c[0], *c1 = c[1], *c2 = c[2], *c3 = c[3];
  uint32_t k = 0;
  const bool words = centreFitsWords(t);
#if QT_SIMD_AVX2
  if (words && simd >= ScalerSimd::avx2) k = centreAvx2(c, t, out, samples);
#endif
#if defined(__SSE2__)
  if (words && simd >= ScalerSimd::sse2) {
    const __m128i zero = _mm_setzero_si128(), offset = _mm_set1_epi16(int16_t(64 + (kCentreOffset << 7)));
    const __m128i back = _mm_set1_epi16(int16_t(kCentreOffset));
    const __m128i w0 = _mm_set1_epi16(int16_t(t.w[0])), w1 = _mm_set1_epi16(int16_t(t.w[1]));
    const __m128i w2 = _mm_set1_epi16(int16_t(t.w[2])), w3 = _mm_set1_epi16(int16_t(t.w[3]));
    auto sum = [&](__m128i x0, __m128i x1, __m128i x2, __m128i x3) {
      __m128i u = _mm_add_epi16(offset, _mm_mullo_epi16(x0, w0));
      u = _mm_add_epi16(u, _mm_mullo_epi16(x1, w1));
      u = _mm_add_epi16(u, _mm_mullo_epi16(x2, w2));
      u = _mm_add_epi16(u, _mm_mullo_epi16(x3, w3));
      return _mm_sub_epi16(_mm_srli_epi16(u, 7), back);
    };
    for (; k + 16 <= samples; k += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c0 + k));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c1 + k));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c2 + k));
      const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c3 + k));
      const __m128i lo = sum(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(d, zero),
                             _mm_unpacklo_epi8(e, zero));
      const __m128i hi = sum(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(d, zero),
                             _mm_unpackhi_epi8(e, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k), _mm_packus_epi16(lo, hi));
    }
    if (k + 8 <= samples) {  // a DV line's 360 samples end with eight
      auto eight = [&](const uint8_t *p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + k)), zero);
      };
      const __m128i v = sum(eight(c0), eight(c1), eight(c2), eight(c3));
      _mm_storel_epi64(reinterpret_cast<__m128i *>(out + k), _mm_packus_epi16(v, v));
      k += 8;
    }
  }
#endif
  for (; k < samples; k++)
    out[k] = clampChroma((c0[k] * t.w[0] + c1[k] * t.w[1] + c2[k] * t.w[2] + c3[k] * t.w[3] + 64) >> 7);
}

bool sameCentre(const ChromaSplit &a, const ChromaSplit &b) {
  for (int t = 0; t < 5; t++)
    if (a.row[t] != b.row[t]) return false;
  for (int t = 0; t < 4; t++)
    if (a.centre.w[t] != b.centre.w[t]) return false;
  return a.most == b.most && a.shift == b.shift;
}

// A picture of the source size as the scaler was handed it: a copy of its planes (the caller's are its own
// again once qcScaler_Scale returns), with what packing it takes.
class ScaledPicture : public qt::DeferredPicture {
 public:
  PackLayout layout{};
  const uint8_t *planes[3] = {};
  int32_t lineSizes[3] = {};

  // Room for a picture of width x height; false when there is no memory.
  bool make(uint32_t width, uint32_t height) {
    const size_t chromaWidth = (size_t(width) + 1) / 2, chromaHeight = (size_t(height) + 1) / 2;
    if (!memory_.allocate(size_t(width) * height + 2 * chromaWidth * chromaHeight)) return false;
    width_ = width;
    height_ = height;
    planes[0] = memory_.data();
    planes[1] = planes[0] + size_t(width) * height;
    planes[2] = planes[1] + chromaWidth * chromaHeight;
    lineSizes[0] = int32_t(width);
    lineSizes[1] = lineSizes[2] = int32_t(chromaWidth);
    return true;
  }
  bool fits(uint32_t width, uint32_t height) const { return width_ == width && height_ == height; }

  void copy(const uint8_t *const src[3], const int32_t srcLineSizes[3]) {
    const uint32_t widths[3] = {width_, (width_ + 1) / 2, (width_ + 1) / 2};
    const uint32_t heights[3] = {height_, (height_ + 1) / 2, (height_ + 1) / 2};
    for (int p = 0; p < 3; p++) {
      uint8_t *to = memory_.data() + (planes[p] - planes[0]);
      for (uint32_t y = 0; y < heights[p]; y++)
        memcpy(to + size_t(y) * widths[p], src[p] + ptrdiff_t(y) * srcLineSizes[p], widths[p]);
    }
  }

  void draw(uint8_t *rows, ptrdiff_t rowBytes) const override {
    int16_t scratch[kDeferredScratch];
    unpackLines(layout, planes, lineSizes, 0, layout.height, scratch, nullptr, 0, rows, rowBytes);
  }

  // The frame's luma lines are the picture's (moved down one line, the first repeating the third, as
  // unpackLines has it). Each 4:2:0 chroma line is mixed from two frame lines that the packing split one
  // chroma value over (chromaSplitFor): where both lines come from the same value and the converter's mix of
  // them cancels the split, the chroma line is that value. Only co-sited chroma is packed as it was split.
  bool planes420(const qt::PlaneSet &dst, bool progressive) const override {
    const PackLayout &l = layout;
    if (!l.split || l.centred || (l.width & 1) || (l.height & 3)) return false;
    const uint32_t samples = l.width / 2;
    for (uint32_t r = 0; r < l.height / 2; r++) {
      // The converter's two frame lines of chroma line r and their weights in 1/128 (qt_dvconvert.cpp).
      uint32_t a = 2 * r, b = a + 1;
      int32_t wa = 64, wb = 64;
      if (!progressive) {
        const uint32_t field = r & 1, m = r >> 1;
        a = 4 * m + field;
        b = a + 2;
        wa = field ? 32 : 96;
        wb = 128 - wa;
      }
      const ChromaSplit sa = chromaSplitFor(a, l.height, l.interlaced, l.shift);
      const ChromaSplit sb = chromaSplitFor(b, l.height, l.interlaced, l.shift);
      if (!sameCentre(sa, sb) || wa * sa.weight + wb * sb.weight != 0 || std::abs(sa.weight) > sa.most ||
          std::abs(sb.weight) > sb.most)
        return false;
      const bool own = sa.centre.w[0] == 0 && sa.centre.w[1] == 128 && sa.centre.w[2] == 0 && sa.centre.w[3] == 0;
      for (int p = 1; p < 3; p++) {
        uint8_t *out = dst.data[p] + ptrdiff_t(r) * dst.lineBytes[p];
        if (own) {
          memcpy(out, planes[p] + ptrdiff_t(sa.row[2]) * lineSizes[p], samples);
        } else {
          const uint8_t *c[4];
          for (int t = 0; t < 4; t++) c[t] = planes[p] + ptrdiff_t(sa.row[t + 1]) * lineSizes[p];
          centreLine(c, sa.centre, out, samples, l.simd);
        }
      }
    }
    for (uint32_t y = 0; y < l.height; y++) {
      const uint32_t line = !l.shift ? y : y == 0 ? 1 : y - 1;
      memcpy(dst.data[0] + ptrdiff_t(y) * dst.lineBytes[0], planes[0] + ptrdiff_t(line) * lineSizes[0], l.width);
    }
    return true;
  }

 private:
  uint32_t width_ = 0, height_ = 0;
  qt::PageBlock memory_;
};

// The scaler's pictures: one for each frame still held by a world or by the frames being compressed, each
// back here when the last of them lets it go (on whichever thread), and made again only when all are out.
class PicturePool : public std::enable_shared_from_this<PicturePool> {
 public:
  std::shared_ptr<ScaledPicture> take(uint32_t width, uint32_t height) {
    std::unique_ptr<ScaledPicture> picture;
    {
      std::lock_guard<std::mutex> hold(lock_);
      while (!free_.empty() && !picture) {
        picture = std::move(free_.back());
        free_.pop_back();
        if (!picture->fits(width, height)) picture.reset();
      }
    }
    try {
      if (!picture) {
        picture = std::make_unique<ScaledPicture>();
        if (!picture->make(width, height)) return nullptr;
      }
      std::shared_ptr<PicturePool> pool = shared_from_this();
      return std::shared_ptr<ScaledPicture>(picture.release(), [pool](ScaledPicture *p) { pool->giveBack(p); });
    } catch (const std::bad_alloc &) {
      return nullptr;  // the picture, if any, goes with its unique_ptr
    }
  }

 private:
  void giveBack(ScaledPicture *p) {
    std::unique_ptr<ScaledPicture> picture(p);
    std::lock_guard<std::mutex> hold(lock_);
    try {
      free_.push_back(std::move(picture));
    } catch (const std::bad_alloc &) {
      // not kept: it goes here
    }
  }

  std::mutex lock_;
  std::vector<std::unique_ptr<ScaledPicture>> free_;
};

}  // namespace

struct qcScalerPictures {
  std::shared_ptr<PicturePool> pool;
};

// The frame at dstPixels, a '2vuy' world of the source size, left there as a picture. False (nothing done)
// when the world cannot take it or there is no memory for it: the caller then packs the frame itself.
static bool deferFrame(qcScaler scaler, const uint8_t *const planes[3], const int32_t lineSizes[3],
                       uint8_t *dstPixels) {
  std::shared_ptr<ScaledPicture> picture;
  const PackLayout layout = packLayout(scaler);
  // Only a frame whose 4:2:0 comes straight from its planes: one that is packed whatever happens (4:2:2 for
  // NTSC's 4:1:1, centred chroma) is packed at once, which spares the copy of its planes (kept as pictures,
  // NTSC frames took 0.1 % more instructions over a conversion).
  if (!layout.split || layout.centred || scaler->srcWidth > kDeferredMostWidth || scaler->bands != 1 ||
      !qt::canDeferDrawing(dstPixels, int32_t(scaler->srcWidth), int32_t(scaler->srcHeight)))
    return false;
  if (!scaler->pictures) {
    scaler->pictures = new (std::nothrow) qcScalerPictures();
    if (!scaler->pictures) return false;
    try {
      scaler->pictures->pool = std::make_shared<PicturePool>();
    } catch (const std::bad_alloc &) {
      return false;
    }
  }
  picture = scaler->pictures->pool->take(scaler->srcWidth, scaler->srcHeight);
  if (!picture) return false;
  picture->layout = layout;
  picture->copy(planes, lineSizes);
  return qt::deferDrawing(dstPixels, int32_t(scaler->srcWidth), int32_t(scaler->srcHeight), std::move(picture));
}

struct RepackJob {
  qcScaler scaler;
  uint8_t *out;
  ScalerSimd simd;
};

static void repackBand(void *context, int band) {
  const RepackJob &job = *static_cast<const RepackJob *>(context);
  const qcScaler scaler = job.scaler;
  const uint32_t width = scaler->dstWidth, height = scaler->dstHeight;
  const uint32_t end = bandStart(height, band + 1, scaler->bands);
  for (uint32_t i = bandStart(height, band, scaler->bands); i < end; i++) {
    const uint8_t *row = scaler->dstGWPixels + ptrdiff_t(i) * scaler->dstGWRowBytes;
    if (scaler->dstBuf)  // already '2vuy'
      memcpy(job.out + size_t(i) * width * 2, row, size_t(width) * 2);
    else
      repackRow(row, job.out + size_t(i) * width * 2, width, job.simd);
  }
}

#if QT_SIMD_SSE2
// The Cb and Cr of four pairs of a scaled '2vuy' line as 16-bit words Cb, Cr, Cb, Cr ...
static inline __m128i evenChroma(const uint8_t *p) {
  return _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), _mm_set1_epi32(0x00FF00FF));
}

// spreadBand's pairs 0 .. the returned count, four at a time, both planes at once. The cubic's sum lies in
// -3060..35700: offset by 24 << 7 it stays inside an unsigned word, so that a logical shift floors it.
static uint32_t spreadPairsSse2(const uint8_t *const rows[4], const uint8_t *la, const uint8_t *lb, const Taps &at,
                                int32_t wa, int32_t wb, int32_t most, uint8_t *oa, uint8_t *ob, uint32_t pairs) {
  const __m128i zero = _mm_setzero_si128(), top = _mm_set1_epi16(255);
  const __m128i factor = _mm_set1_epi16(int16_t(roomFactor(most)));
  const __m128i mulA = _mm_set1_epi16(int16_t(wa)), mulB = _mm_set1_epi16(int16_t(wb));
  const __m128i chroma = _mm_set1_epi32(0x00FF00FF);
  const int shift = wb - wa == 2 ? 1 : 2;
  __m128i w[4];
  for (int t = 0; t < 4; t++) w[t] = _mm_set1_epi16(int16_t(at.w[t]));
  uint32_t k = 0;
  for (; k + 4 <= pairs; k += 4) {
    const size_t in = size_t(k) * 4;
    __m128i sum = _mm_set1_epi16(64 + (24 << 7));
    for (int t = 0; t < 4; t++) sum = _mm_add_epi16(sum, _mm_mullo_epi16(evenChroma(rows[t] + in), w[t]));
    const __m128i v = _mm_min_epi16(_mm_max_epi16(_mm_sub_epi16(_mm_srli_epi16(sum, 7), _mm_set1_epi16(24)), zero), top);
    __m128i d = _mm_srai_epi16(_mm_sub_epi16(evenChroma(lb + in), evenChroma(la + in)), shift);
    const __m128i room = _mm_srli_epi16(_mm_mullo_epi16(_mm_min_epi16(v, _mm_sub_epi16(top, v)), factor), 9);
    d = _mm_min_epi16(_mm_max_epi16(d, _mm_sub_epi16(zero, room)), room);
    const __m128i va = _mm_add_epi16(v, _mm_mullo_epi16(mulA, d)), vb = _mm_add_epi16(v, _mm_mullo_epi16(mulB, d));
    // Cb into byte 0 of the pair's four, Cr into byte 2; the luma bytes stay.
    __m128i *pa = reinterpret_cast<__m128i *>(oa + size_t(k) * 4), *pb = reinterpret_cast<__m128i *>(ob + size_t(k) * 4);
    _mm_storeu_si128(pa, _mm_or_si128(_mm_andnot_si128(chroma, _mm_loadu_si128(pa)), va));
    _mm_storeu_si128(pb, _mm_or_si128(_mm_andnot_si128(chroma, _mm_loadu_si128(pb)), vb));
  }
  return k;
}
#endif

// A scaled picture headed for 4:2:0 (qcScaler_SetDestinationLayout): each 4:2:0 chroma line of the frame, the
// Catmull-Rom cubic of the scaled lines where it lies (progressive halfway between its two lines; in each field
// a quarter or three quarters of the way), is spread over its two lines as chromaSplitFor spreads a picture's
// own (c + w d), d keeping their difference: so 4:2:0 takes back the cubic's value and not their plain mean.
// Reads the scaled '2vuy' world (the height changes, so the world is the scaler's own), writes the chroma bytes
// of whole groups of four frame lines.
static void spreadBand(void *context, int band) {
  const RepackJob &job = *static_cast<const RepackJob *>(context);
  const qcScaler scaler = job.scaler;
  const uint32_t width = scaler->dstWidth, height = scaler->dstHeight, pairs = width / 2;
  const bool interlaced = (scaler->srcLayout & kQcScalerInterlaced) != 0;
  const uint32_t groups = height / 4, end = bandStart(groups, band + 1, scaler->bands) * 4;
  auto line = [&](int32_t y) { return scaler->dstGWPixels + ptrdiff_t(y) * scaler->dstGWRowBytes; };
  for (uint32_t g = bandStart(groups, band, scaler->bands) * 4; g < end; g += 4) {
    for (uint32_t pair = 0; pair < 2; pair++) {
      // The chroma line's two frame lines a and b, the four lines its value comes from, and the weights.
      int32_t a, b, step;
      Taps at;
      int32_t wa, wb, most;
      if (!interlaced) {
        a = int32_t(g + 2 * pair), b = a + 1, step = 1, at = kAtHalf, wa = -1, wb = 1, most = 1;
      } else {
        a = int32_t(g + pair), b = a + 2, step = 2, most = 3;
        at = pair ? kAtThreeQuarters : kAtQuarter;
        wa = pair ? -3 : -1;
        wb = pair ? 1 : 3;
      }
      const uint8_t *rows[4];
      for (int32_t t = 0; t < 4; t++) {
        int32_t y = a + (t - 1) * step;
        while (y < 0) y += step;
        while (y >= int32_t(height)) y -= step;
        rows[t] = line(y);
      }
      const uint8_t *la = line(a), *lb = line(b);
      uint8_t *oa = job.out + size_t(a) * width * 2, *ob = job.out + size_t(b) * width * 2;
      uint32_t k = 0;
#if QT_SIMD_SSE2
      if (job.simd >= ScalerSimd::sse2)
        k = spreadPairsSse2(rows, la, lb, at, wa, wb, most, oa, ob, pairs);
#endif
      for (; k < pairs; k++) {
        for (int32_t c = 0; c < 2; c++) {  // Cb, Cr of the even pixel
          const size_t at4 = size_t(k) * 4 + 2 * size_t(c);
          int32_t v = (rows[0][at4] * at.w[0] + rows[1][at4] * at.w[1] + rows[2][at4] * at.w[2] +
                       rows[3][at4] * at.w[3] + 64) >> 7;
          v = v < 0 ? 0 : v > 255 ? 255 : v;
          int32_t d = (int32_t(lb[at4]) - int32_t(la[at4])) >> (wb - wa == 2 ? 1 : 2);
          const int32_t room = (std::min(v, 255 - v) * roomFactor(most)) >> 9;
          d = d < -room ? -room : d > room ? room : d;
          oa[size_t(k) * 4 + 2 * size_t(c)] = uint8_t(v + wa * d);
          ob[size_t(k) * 4 + 2 * size_t(c)] = uint8_t(v + wb * d);
        }
      }
    }
  }
}

OSErr repackPixels(qcScaler scaler, uint8_t *dstOutputPixels) {
  OSErr err = 0;
  RepackJob job = {scaler, dstOutputPixels, qt::simdInUse()};

  if (scaler->dstPixelFormat != k2vuyPixelFormat) {
    err = kZorvanPixelFormatNotHandled;
    bail_breakpoint(err);
    goto bail;
  }

  // From a 32-bit world a pair takes the chroma of its even pixel, and alpha and the odd pixel's chroma are
  // dropped; a '2vuy' world's rows are the frame's. The frame's rows follow each other at width x 2 bytes
  // whatever the world's row bytes.
  qt::forgetDeferredDrawing(dstOutputPixels);
  qt::runBands(repackBand, &job, scaler->bands);
  if ((scaler->dstLayout & kQcScalerDestinationChroma420) && scaler->srcHeight != scaler->dstHeight &&
      scaler->dstHeight >= 4 && !(scaler->dstHeight & 3))
    qt::runBands(spreadBand, &job, scaler->bands);

bail:
  return err;
}

OSErr qcScaler_Scale(qcScaler scaler, const uint8_t *const planes[3], const int32_t lineSizes[3],
                     uint8_t *dstPixels) {
  OSErr err = 0;
  CodecFlags outFlags = 0;
  const bool fields = scaler->fieldIDH && (scaler->srcLayout & kQcScalerInterlaced);
  // The two worlds share one buffer only at equal sizes (qcScaler_NewWithMode), where the matrix is the
  // identity and no field sequences are made: with rows of the same bytes the decompression copies every
  // pixel onto itself, and each line can be packed straight from the planes.
  const bool onItself = scaler->srcGWPixels && scaler->srcGWPixels == scaler->dstGWPixels &&
                        scaler->srcGWRowBytes == scaler->dstGWRowBytes && scaler->dstPixelFormat == k2vuyPixelFormat;

  if (scaler->mode == kScalerModeBSpline) {
    qt::forgetDeferredDrawing(dstPixels);
    Scaler_yuv420P_to_2vuyByW(scaler, planes, lineSizes, dstPixels);
    goto bail;
  }

  if (onItself) {
    // The drawing changes nothing whatever the world holds, so it goes first: when it fails, the frame is
    // left as it was, as on the other paths.
    err = DecompressSequenceFrameS(scaler->scalingSequenceID, reinterpret_cast<Ptr>(scaler->srcGWPixels),
                                   long(scaler->srcHeight) * scaler->srcGWRowBytes, 0, &outFlags, nullptr);
    if (err) {
      bail_breakpoint(err);
      goto bail;
    }
    if (scaler->srcPixelFormat != kJ420PixelFormat) {
      err = kZorvanPixelFormatNotHandled;
      bail_breakpoint(err);
      goto bail;
    }
    // Into a '2vuy' world of the picture's size the frame goes as the picture, packed when it is asked for.
    if (deferFrame(scaler, planes, lineSizes, dstPixels)) goto bail;
    qt::forgetDeferredDrawing(dstPixels);
    err = unpackAndMaybePack(scaler, planes, lineSizes, dstPixels);
    if (err) bail_breakpoint(err);
    goto bail;
  }

  err = unpackPixels(scaler, planes, lineSizes);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  // Synchronous: no completion procedure, so the scaled image is in the destination world on return.
  if (fields) {
    // Each field by itself, so that no line of one moment is blended into the other. Top field first: the
    // top field goes to the odd lines and the bottom field to the even lines one line down, the first line
    // then repeating the third.
    const bool topFirst = (scaler->srcLayout & kQcScalerTopFieldFirst) != 0;
    const long fieldBytes = long(scaler->srcHeight / 2) * scaler->srcGWRowBytes * 2;
    Ptr top = reinterpret_cast<Ptr>(scaler->srcGWPixels);
    Ptr bottom = reinterpret_cast<Ptr>(scaler->srcGWPixels + scaler->srcGWRowBytes);
    err = DecompressSequenceFrameS(scaler->fieldSequenceID[topFirst ? 1 : 0], top, fieldBytes, 0, &outFlags,
                                   nullptr);
    if (!err)
      err = DecompressSequenceFrameS(scaler->fieldSequenceID[topFirst ? 2 : 1], bottom, fieldBytes, 0, &outFlags,
                                     nullptr);
    if (err) {
      bail_breakpoint(err);
      goto bail;
    }
    if (topFirst)
      memcpy(scaler->dstGWPixels, scaler->dstGWPixels + 2 * ptrdiff_t(scaler->dstGWRowBytes),
             size_t(scaler->dstGWRowBytes));
  } else {
    err = DecompressSequenceFrameS(scaler->scalingSequenceID, reinterpret_cast<Ptr>(scaler->srcGWPixels),
                                   long(scaler->srcHeight) * scaler->srcGWRowBytes, 0, &outFlags, nullptr);
    if (err) {
      bail_breakpoint(err);
      goto bail;
    }
  }
  err = repackPixels(scaler, dstPixels);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }

bail:
  return err;
}

OSErr qcScaler_Dispose(qcScaler *s) {
  OSErr err = 0;
  qcScaler scaler = nullptr;

  if (!s || !*s || *s == disposedMarker()) {
    err = paramErr;
    bail_breakpoint(err);
    goto bail;
  }
  scaler = *s;

  if (scaler->mode == kScalerModeBSpline) {
    free(scaler->r2TableFixed);
    scaler->r2TableFixed = nullptr;
  } else {
    // Each world goes before the memory under it. The released fields are cleared so that a second dispose
    // after a failed sequence end releases nothing twice.
    for (ImageSequence &seq : scaler->fieldSequenceID) {
      if (seq) {
        err = CDSequenceEnd(seq);
        if (err) {
          bail_breakpoint(err);
          goto bail;
        }
        seq = 0;
      }
    }
    DisposeGWorld(scaler->srcFieldGW);
    scaler->srcFieldGW = nullptr;
    DisposeGWorld(scaler->dstFieldGW[0]);
    DisposeGWorld(scaler->dstFieldGW[1]);
    scaler->dstFieldGW[0] = scaler->dstFieldGW[1] = nullptr;
    DisposeHandle(reinterpret_cast<Handle>(scaler->fieldIDH));
    scaler->fieldIDH = nullptr;
    free(scaler->chromaScratch);
    scaler->chromaScratch = nullptr;
    DisposeGWorld(scaler->srcGW);
    scaler->srcGW = nullptr;
    qt::freePixels(scaler->srcBuf, size_t(scaler->srcWidth) * scaler->srcHeight * 4);
    scaler->srcBuf = nullptr;
    DisposeGWorld(scaler->dstGW);
    scaler->dstGW = nullptr;
    qt::freePixels(scaler->dstBuf, size_t(packedWorldWidth(scaler->dstWidth)) * scaler->dstHeight * 2);
    scaler->dstBuf = nullptr;
    scaler->srcGWPixels = nullptr;
    scaler->dstGWPixels = nullptr;
    if (scaler->scalingSequenceID) {  // a half-built scaler may have none
      err = CDSequenceEnd(scaler->scalingSequenceID);
      if (err) {
        // The description, the record and the caller's pointer stay as they are.
        bail_breakpoint(err);
        goto bail;
      }
      scaler->scalingSequenceID = 0;
    }
    DisposeHandle(reinterpret_cast<Handle>(scaler->scalingSequenceIDH));
    scaler->scalingSequenceIDH = nullptr;
    // The pool lives on with any picture still held by a world or a compression, and goes with the last.
    delete scaler->pictures;
    scaler->pictures = nullptr;
  }

  memset(scaler, 0xAF, sizeof(qcScalerRecord));
  free(scaler);
  *s = disposedMarker();

bail:
  return err;
}

void qcScaler_SetSourceLayout(qcScaler scaler, UInt32 layout) {
  if (scaler) scaler->srcLayout = layout;
}

void qcScaler_SetDestinationLayout(qcScaler scaler, UInt32 layout) {
  if (scaler) scaler->dstLayout = layout;
}

// Vector arithmetic that the image loops share: weights paired for the 16-bit multiply-adds, and four-tap sums
// of 16-bit samples on 256-bit vectors, as the frame scaler's chroma filters and the resampler's filters take them.
#pragma once

#include "qt_simd.h"

#include <cstdint>

namespace qt {

// The 16-bit weights a and b as one 32-bit element, a in the low half: the pair that a 16-bit multiply-add
// (_mm_madd_epi16, _mm256_madd_epi16) applies to two neighbouring samples.
inline int32_t tapPairBits(int32_t a, int32_t b) {
  return int32_t(uint32_t(uint16_t(int16_t(a))) | (uint32_t(uint16_t(int16_t(b))) << 16));
}

}  // namespace qt

#if QT_SIMD_AVX2
namespace qt {

// The weights a and b as one pair in every 32-bit element, the way _mm256_madd_epi16 takes them.
__attribute__((target("avx2"))) inline __m256i tapPair256(int32_t a, int32_t b) {
  return _mm256_set1_epi32(tapPairBits(a, b));
}

// Four-tap sums of sixteen 16-bit samples, weights in pairs (w01, w23), rounded off by Shift bits and packed
// back to 16 bits with saturation; every element stays where it started within its 128-bit half.
template <int Shift>
__attribute__((target("avx2"))) inline __m256i fourTaps(__m256i x0, __m256i x1, __m256i x2, __m256i x3, __m256i w01,
                                                        __m256i w23) {
  const __m256i round = _mm256_set1_epi32(1 << (Shift - 1));
  __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(x0, x1), w01),
                                _mm256_madd_epi16(_mm256_unpacklo_epi16(x2, x3), w23));
  __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(x0, x1), w01),
                                _mm256_madd_epi16(_mm256_unpackhi_epi16(x2, x3), w23));
  lo = _mm256_srai_epi32(_mm256_add_epi32(lo, round), Shift);
  hi = _mm256_srai_epi32(_mm256_add_epi32(hi, round), Shift);
  return _mm256_packs_epi32(lo, hi);
}

}  // namespace qt
#endif

// Which vector instructions the image loops (the resampler, the DV converter, the frame scaler) are built
// with, and which of them run: one build switch and one run-time switch for all of them.
#pragma once

#include <atomic>

// QT_SIMD_SSE2: the build has SSE2 (every x86-64 build); the 128-bit loops are compiled and are the floor
// wherever the processor runs the program at all.
#if defined(__SSE2__)
#include <emmintrin.h>
#define QT_SIMD_SSE2 1
#else
#define QT_SIMD_SSE2 0
#endif

// QT_SIMD_AVX2: the 256-bit loops are compiled (x86-64 with gcc or clang), each function marked
// __attribute__((target("avx2"))) so that the rest of the build keeps its own instruction set; they run only
// where the processor has AVX2 (widestSimd).
#if QT_SIMD_SSE2 && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QT_SIMD_AVX2 1
#else
#define QT_SIMD_AVX2 0
#endif

namespace qt {

// The widest vector instructions the image loops take. Every path computes the same bytes.
enum class Simd { plain, sse2, avx2 };

// AVX2 where the processor runs it (and the build has the loops), else SSE2 where the build has it.
Simd widestSimd();

namespace detail {
extern std::atomic<int> simdLimit;  // -1 until narrowed: the widest
}

// What the image loops use now: widestSimd(), unless limitSimd has narrowed it.
inline Simd simdInUse() {
  const int limit = detail::simdLimit.load(std::memory_order_relaxed);
  return limit < 0 ? widestSimd() : Simd(limit);
}

// From now on every image loop uses at most `most` and at most what the processor has; returns what is used.
// The tests and benchmarks compare the paths with it. Not for use while an image is being drawn.
Simd limitSimd(Simd most);

// Gives the image loops the widest instructions again when it goes out of scope, after limitSimd narrowed them.
struct SimdLimitScope {
  SimdLimitScope() = default;
  SimdLimitScope(const SimdLimitScope &) = delete;
  SimdLimitScope &operator=(const SimdLimitScope &) = delete;
  ~SimdLimitScope() { limitSimd(Simd::avx2); }
};

}  // namespace qt

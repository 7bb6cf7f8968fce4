// Separable resampling of 4-channel, 8-bit images, each channel by itself: the filter behind the
// decompression of 32-bit images through a scaling matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qt {

// One direction's filter: for each output sample, the first source sample it reads and `taps` weights
// (14-bit fixed point, summing to exactly 1 << 14, so that a constant stays exactly constant).
struct FilterBank {
  int taps = 0;
  std::vector<int32_t> start;   // one per output sample
  std::vector<int16_t> weight;  // taps per output sample
  std::vector<int32_t> pairLanes;  // four taps: the weights laid out for the 256-bit loop (build says how)

  // Catmull-Rom bicubic (Keys, a = -0.5), widened by the reduction factor when shrinking so that
  // it also filters out what the smaller grid cannot hold. Samples sit at pixel centres; the source's
  // edge samples repeat beyond its edges, and output samples beyond the outermost source samples take
  // the edge sample. Output samples first .. first + count - 1 of dstSize.
  void build(int srcSize, int dstSize, int first, int count);
};

class Resampler {
 public:
  // Scaling a srcWidth x srcHeight image to dstWidth x dstHeight, producing only the output window whose
  // top-left output pixel is (outLeft, outTop) and whose size is outWidth x outHeight. Allocates all the
  // memory it will need; false when it cannot.
  bool prepare(int srcWidth, int srcHeight, int dstWidth, int dstHeight, int outLeft, int outTop, int outWidth,
               int outHeight);

  // src: the source image's top-left pixel; dst: where the window's top-left output pixel goes. Bands of
  // rows run on the shared workers (qt_workers.h); the result does not depend on how they are cut.
  void run(const uint8_t *src, ptrdiff_t srcRowBytes, uint8_t *dst, ptrdiff_t dstRowBytes);

 private:
  static void runBand(void *self, int band);
  void band(int firstRow, int endRow, int16_t *ring);
  void filterSourceRow(int row, int16_t *out) const;

  FilterBank h_, v_;
  int outWidth_ = 0, outHeight_ = 0;
  int firstRow_ = 0;  // the first source row that the window reads
  int bands_ = 1;
  std::vector<int16_t> rings_;  // each band's horizontally filtered source rows (6 fractional bits), taps rows
  // The frame being drawn.
  const uint8_t *src_ = nullptr;
  ptrdiff_t srcRowBytes_ = 0;
  uint8_t *dst_ = nullptr;
  ptrdiff_t dstRowBytes_ = 0;
};

// The pixel loops use the vector instructions of qt::simdInUse() (qt_simd.h); every choice gives the same
// results.

}  // namespace qt

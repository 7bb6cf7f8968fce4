// Separable resampling of 4-channel, 8-bit images, each channel by itself: the filter behind the
// decompression of 32-bit images through a scaling matrix. The output is the 4-channel image, or the '2vuy'
// rows that packing it gives when the image carries Y'CbCr (Y' in the second channel, Cb and Cr in the third
// and fourth): only those samples are filtered.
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

// Four taps on one channel of 8-bit samples, eight output samples a step for the 256-bit loop: each half of
// the vector reads 16 bytes from its own base and shuffles the four taps of its four outputs into place.
struct GatherStep {
  int32_t base[2];      // the first source sample of each half's 16 bytes
  uint8_t pick01[32];   // taps 0 and 1 of each output as a pair of 16-bit samples
  uint8_t pick23[32];   // taps 2 and 3
  int16_t weight01[16]; // the weights of those pairs
  int16_t weight23[16];
};

// What the resampler writes.
enum class ResampleOutput {
  argb,     // the four channels of every pixel
  ycbcr422, // '2vuy' pairs: Cb, Y'0, Cr, Y'1 of the second to fourth channels, the chroma of the even pixel
};

class Resampler {
 public:
  // Scaling a srcWidth x srcHeight image to dstWidth x dstHeight, producing only the output window whose
  // top-left output pixel is (outLeft, outTop) and whose size is outWidth x outHeight. Allocates all the
  // memory it will need; false when it cannot. With ycbcr422, the window's pixels 0 and 1 make the first
  // pair, and a window of odd width ends with Y', Cb and Cr of its last pixel (its pair's other Y' is not
  // written).
  bool prepare(int srcWidth, int srcHeight, int dstWidth, int dstHeight, int outLeft, int outTop, int outWidth,
               int outHeight, ResampleOutput output = ResampleOutput::argb);

  // src: the source image's top-left pixel; dst: where the window's top-left output pixel goes. Bands of
  // rows run on the shared workers (qt_workers.h); the result does not depend on how they are cut.
  void run(const uint8_t *src, ptrdiff_t srcRowBytes, uint8_t *dst, ptrdiff_t dstRowBytes);

 private:
  static void runBand(void *self, int band);
  // A band's room for the three channels of a source row and their filtered samples ('2vuy' only).
  struct Scratch {
    uint8_t *channels;
    int16_t *filtered;
  };
  void band(int firstRow, int endRow, int16_t *ring, Scratch scratch);
  void filterSourceRow(int row, int16_t *out, Scratch scratch) const;
  void filterSourceRow422(const uint8_t *src, int16_t *out, Scratch scratch) const;

  FilterBank h_, v_;
  int outWidth_ = 0, outHeight_ = 0;
  int firstRow_ = 0;  // the first source row that the window reads
  int bands_ = 1;
  ResampleOutput output_ = ResampleOutput::argb;
  int rowSamples_ = 0;  // samples of an output row: 4 a pixel, or 2 for '2vuy' (and Cr of a last half pair)
  std::vector<int16_t> rings_;  // each band's horizontally filtered source rows (6 fractional bits), taps rows
  // '2vuy' only: the chroma filter (the even outputs of h_), the 256-bit steps of both filters (empty where a
  // step's taps do not fit in its 16 bytes), the source columns that the window reads, and each band's room
  // for the three channels of a source row and their filtered samples.
  FilterBank hc_;
  std::vector<GatherStep> lumaSteps_, chromaSteps_;
  int firstColumn_ = 0, columns_ = 0;
  size_t channelBytes_ = 0, filteredSamples_ = 0;  // of each band
  std::vector<uint8_t> channels_;
  std::vector<int16_t> filtered_;
  // The frame being drawn.
  const uint8_t *src_ = nullptr;
  ptrdiff_t srcRowBytes_ = 0;
  uint8_t *dst_ = nullptr;
  ptrdiff_t dstRowBytes_ = 0;
};

// The pixel loops use the vector instructions of qt::simdInUse() (qt_simd.h); every choice gives the same
// results.

}  // namespace qt

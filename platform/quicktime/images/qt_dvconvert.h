// '2vuy' (4:2:2, Cb Y'0 Cr Y'1) to the planar layouts of DV: 4:1:1 for NTSC, 4:2:0 for PAL.
//
// Luma is copied exactly. Chroma is placed where the DV decoders read it back (libdv and FFmpeg's dvvideo;
// see the two functions for where they differ):
//  - 4:1:1: along the line with the Catmull-Rom cubic, each sample at the second of its four luma samples,
//    filtered to half the '2vuy' chroma's bandwidth.
//  - 4:2:0, a progressive picture: each chroma line is the mean of its two frame lines, where progressive
//    4:2:0 puts it (halfway between them).
//  - 4:2:0, an interlaced picture: down the lines of each field by itself. The chroma lines of the two
//    fields then alternate in the chroma plane, as libdv reads them back (and as interlaced MPEG-2 lays its
//    chroma out); decimating across the frame's lines would mix the two fields' colour wherever they differ
//    (any motion). Each chroma line mixes its two field lines 3:1, where interlaced 4:2:0 puts it.
//  The frame scaler spreads a 4:2:0 picture's chroma line over those same two lines so that this mix gives
//  it back exactly (qcScaler_SetDestinationLayout): a DV-sized picture keeps its own chroma lines.
//
// Both filters read the '2vuy' rows directly, taking Cb and Cr apart on the way, and write only their
// own lines: the work is split into bands of lines that can run at the same time. The loops are SSE2 and,
// where the processor has it, AVX2, as qt::simdInUse() allows (qt_simd.h); a plain path computes the same
// values (and the edges of each line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qt_workers.h"

namespace qt {

class DVConverter {
 public:
  // width a multiple of 4, height even (a multiple of 4 for PAL); false when there is no memory.
  bool prepare(int width, int height, bool pal, int bands);
  int bands() const { return bands_; }

  struct Planes {
    uint8_t *data[3];
    int linesize[3];
  };
  // progressive: the picture's two fields are one moment (else, or when nobody said, two).
  void setFrame(const uint8_t *src, ptrdiff_t srcRowBytes, const Planes &dst, bool progressive) {
    src_ = src;
    srcRowBytes_ = srcRowBytes;
    dst_ = dst;
    progressive_ = progressive;
  }
  // One band; bands write disjoint memory.
  void run(int band);

 private:
  struct Band {
    int firstLine = 0, endLine = 0;  // the frame lines whose luma (and, for NTSC, chroma) it makes
  };
  void decimate411(const Band &b);
  void decimate420(const Band &b);

  int width_ = 0, height_ = 0, bands_ = 1;
  bool pal_ = false;
  bool progressive_ = false;
  const uint8_t *src_ = nullptr;
  ptrdiff_t srcRowBytes_ = 0;
  Planes dst_{};
  std::vector<Band> bandData_;
};

}  // namespace qt

// '2vuy' (4:2:2, Cb Y'0 Cr Y'1) to the planar layouts of DV: 4:1:1 for NTSC, 4:2:0 for PAL.
//
// Luma is copied exactly. Chroma is resampled with the Catmull-Rom cubic, placed where the DV decoders
// read it back (libdv and FFmpeg's dvvideo; see the two functions for where they differ):
//  - 4:1:1: along the line, each sample at the second of its four luma samples, filtered to half the
//    '2vuy' chroma's bandwidth.
//  - 4:2:0: down the lines of each field by itself. DV's 4:2:0 chroma is interlaced: the chroma lines of
//    the two fields alternate in the chroma plane, as libdv reads them back (and as interlaced MPEG-2 lays
//    its chroma out); decimating across the frame's lines would mix the two fields' colour wherever they
//    differ (any motion).
//
// The work is split into bands of lines that can run at the same time, each on memory of its own: a PAL
// band unpacks the few chroma lines beyond its edges that its filter reaches into itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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
  void setFrame(const uint8_t *src, ptrdiff_t srcRowBytes, const Planes &dst) {
    src_ = src;
    srcRowBytes_ = srcRowBytes;
    dst_ = dst;
  }
  // One band; bands touch disjoint memory.
  void run(int band);

 private:
  struct Band {
    int firstLine = 0, endLine = 0;      // the frame lines whose luma (and, for NTSC, chroma) it makes
    int firstChroma = 0, endChroma = 0;  // the 4:2:2 chroma lines it unpacks (PAL: a margin beyond)
    std::vector<uint8_t> chroma[2];      // those lines, Cb then Cr, each with a margin of repeated samples
  };
  void unpackLines(Band &b);
  void decimate411(Band &b);
  void decimate420(Band &b);
  const uint8_t *chromaLine(const Band &b, int c, int line) const;

  int width_ = 0, height_ = 0, bands_ = 1;
  bool pal_ = false;
  const uint8_t *src_ = nullptr;
  ptrdiff_t srcRowBytes_ = 0;
  Planes dst_{};
  int chromaStride_ = 0;
  std::vector<Band> bandData_;
};

}  // namespace qt

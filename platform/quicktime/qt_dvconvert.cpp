#include "qt_dvconvert.h"

#include <algorithm>
#include <new>

namespace qt {
namespace {

constexpr int kMargin = 4;  // samples repeated beyond each end of a chroma line: the filters reach 3

inline uint8_t clampByte(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// The band's share of n items.
inline void bandRange(int n, int bands, int band, int *first, int *end) {
  *first = int(int64_t(n) * band / bands);
  *end = int(int64_t(n) * (band + 1) / bands);
}

}  // namespace

bool DVConverter::prepare(int width, int height, bool pal, int bands) {
  if (width <= 0 || height <= 0 || (width & 3) || (height & (pal ? 3 : 1))) return false;
  width_ = width;
  height_ = height;
  pal_ = pal;
  bands_ = std::max(1, std::min(bands, height / 4));
  chromaStride_ = (width / 2 + 2 * kMargin + 15) & ~15;
  try {
    for (auto &plane : chroma_) plane.assign(size_t(chromaStride_) * size_t(height), 0);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

void DVConverter::run(int step, int band) {
  int first, end;
  if (step == 0) {
    bandRange(height_, bands_, band, &first, &end);
    unpackLines(first, end);
    if (!pal_) decimate411(first, end);
  } else {
    bandRange(height_ / 2, bands_, band, &first, &end);
    decimate420(first, end);
  }
}

void DVConverter::unpackLines(int y0, int y1) {
  const int pairs = width_ / 2;
  for (int y = y0; y < y1; y++) {
    const uint8_t *__restrict s = src_ + ptrdiff_t(y) * srcRowBytes_;
    uint8_t *__restrict luma = dst_.data[0] + ptrdiff_t(y) * dst_.linesize[0];
    uint8_t *__restrict cb = chroma_[0].data() + ptrdiff_t(y) * chromaStride_ + kMargin;
    uint8_t *__restrict cr = chroma_[1].data() + ptrdiff_t(y) * chromaStride_ + kMargin;
    for (int j = 0; j < pairs; j++) {
      cb[j] = s[4 * j];
      luma[2 * j] = s[4 * j + 1];
      cr[j] = s[4 * j + 2];
      luma[2 * j + 1] = s[4 * j + 3];
    }
    for (int k = 1; k <= kMargin; k++) {
      cb[-k] = cb[0];
      cr[-k] = cr[0];
      cb[pairs - 1 + k] = cb[pairs - 1];
      cr[pairs - 1 + k] = cr[pairs - 1];
    }
  }
}

// Every other 4:2:2 sample, filtered with (-1 0 9 16 9 0 -1) / 32 about it.
void DVConverter::decimate411(int y0, int y1) {
  const int outputs = width_ / 4;
  for (int c = 0; c < 2; c++) {
    for (int y = y0; y < y1; y++) {
      const uint8_t *__restrict in = chroma_[c].data() + ptrdiff_t(y) * chromaStride_ + kMargin;
      uint8_t *__restrict out = dst_.data[1 + c] + ptrdiff_t(y) * dst_.linesize[1 + c];
      for (int k = 0; k < outputs; k++) {
        const uint8_t *p = in + 2 * k;
        int v = 16 * p[0] + 9 * (p[-1] + p[1]) - (p[-3] + p[3]);
        out[k] = clampByte((v + 16) >> 5);
      }
    }
  }
}

// Chroma line r of the plane: line r / 2 of field r % 2, halfway between that field's lines 2 (r / 2)
// and 2 (r / 2) + 1, from eight of the field's lines (edge lines repeated).
void DVConverter::decimate420(int r0, int r1) {
  static const int kWeights[8] = {-3, -9, 29, 111, 111, 29, -9, -3};  // / 256
  const int fieldLines = height_ / 2;
  const int samples = width_ / 2;
  for (int c = 0; c < 2; c++) {
    for (int r = r0; r < r1; r++) {
      const int field = r & 1, m = r >> 1;
      const uint8_t *rows[8];
      for (int t = 0; t < 8; t++) {
        int line = std::clamp(2 * m - 3 + t, 0, fieldLines - 1);
        rows[t] = chroma_[c].data() + ptrdiff_t(2 * line + field) * chromaStride_ + kMargin;
      }
      const uint8_t *__restrict a = rows[0], *__restrict b = rows[1], *__restrict d = rows[2],
                                *__restrict e = rows[3], *__restrict g = rows[4], *__restrict h = rows[5],
                                *__restrict i = rows[6], *__restrict k = rows[7];
      uint8_t *__restrict out = dst_.data[1 + c] + ptrdiff_t(r) * dst_.linesize[1 + c];
      for (int j = 0; j < samples; j++) {
        int v = kWeights[0] * (a[j] + k[j]) + kWeights[1] * (b[j] + i[j]) + kWeights[2] * (d[j] + h[j]) +
                kWeights[3] * (e[j] + g[j]);
        out[j] = clampByte((v + 128) >> 8);
      }
    }
  }
}

}  // namespace qt

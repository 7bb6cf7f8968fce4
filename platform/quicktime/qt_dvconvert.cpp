#include "qt_dvconvert.h"

#include <algorithm>
#include <new>

namespace qt {
namespace {

constexpr int kMargin = 4;         // samples repeated beyond each end of a chroma line: the filters reach 3
constexpr int kFieldReach = 1;     // field lines the 4:2:0 filter reads beyond a pair of lines
constexpr int kFrameReach = 2 * kFieldReach;

inline uint8_t clampByte(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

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
  chromaStride_ = (width / 2 + 2 * kMargin + 15) & ~15;
  try {
    bandData_.assign(size_t(bands_), Band{});
    for (int i = 0; i < bands_; i++) {
      Band &b = bandData_[size_t(i)];
      b.firstLine = int(int64_t(units) * i / bands_) * unit;
      b.endLine = int(int64_t(units) * (i + 1) / bands_) * unit;
      b.firstChroma = pal ? std::max(0, b.firstLine - kFrameReach) : b.firstLine;
      b.endChroma = pal ? std::min(height, b.endLine + kFrameReach) : b.endLine;
      for (auto &plane : b.chroma) plane.assign(size_t(chromaStride_) * size_t(b.endChroma - b.firstChroma), 0);
    }
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

void DVConverter::run(int band) {
  Band &b = bandData_[size_t(band)];
  unpackLines(b);
  if (pal_) {
    decimate420(b);
  } else {
    decimate411(b);
  }
}

const uint8_t *DVConverter::chromaLine(const Band &b, int c, int line) const {
  return b.chroma[c].data() + ptrdiff_t(line - b.firstChroma) * chromaStride_ + kMargin;
}

void DVConverter::unpackLines(Band &b) {
  const int pairs = width_ / 2;
  for (int y = b.firstChroma; y < b.endChroma; y++) {
    const uint8_t *__restrict s = src_ + ptrdiff_t(y) * srcRowBytes_;
    uint8_t *__restrict cb = b.chroma[0].data() + ptrdiff_t(y - b.firstChroma) * chromaStride_ + kMargin;
    uint8_t *__restrict cr = b.chroma[1].data() + ptrdiff_t(y - b.firstChroma) * chromaStride_ + kMargin;
    if (y >= b.firstLine && y < b.endLine) {
      uint8_t *__restrict luma = dst_.data[0] + ptrdiff_t(y) * dst_.linesize[0];
      for (int j = 0; j < pairs; j++) {
        cb[j] = s[4 * j];
        luma[2 * j] = s[4 * j + 1];
        cr[j] = s[4 * j + 2];
        luma[2 * j + 1] = s[4 * j + 3];
      }
    } else {
      for (int j = 0; j < pairs; j++) {
        cb[j] = s[4 * j];
        cr[j] = s[4 * j + 2];
      }
    }
    for (int k = 1; k <= kMargin; k++) {
      cb[-k] = cb[0];
      cr[-k] = cr[0];
      cb[pairs - 1 + k] = cb[pairs - 1];
      cr[pairs - 1 + k] = cr[pairs - 1];
    }
  }
}

// 4:1:1 sample k stands for pixels 4k to 4k + 3 as libdv shows them (each sample over two pairs): it is
// taken at pixel 4k + 1, halfway between 4:2:2 samples 2k and 2k + 1, with the Catmull-Rom cubic widened by
// half, (-6 0 134 134 0 -6) / 256.
void DVConverter::decimate411(Band &b) {
  const int outputs = width_ / 4;
  for (int c = 0; c < 2; c++) {
    for (int y = b.firstLine; y < b.endLine; y++) {
      const uint8_t *__restrict in = chromaLine(b, c, y);
      uint8_t *__restrict out = dst_.data[1 + c] + ptrdiff_t(y) * dst_.linesize[1 + c];
      for (int k = 0; k < outputs; k++) {
        const uint8_t *p = in + 2 * k;
        int v = 134 * (p[0] + p[1]) - 6 * (p[-2] + p[3]);
        out[k] = clampByte((v + 128) >> 8);
      }
    }
  }
}

// Chroma line r of the plane: line r / 2 of field r % 2, from that field's lines only (edge lines
// repeated), where interlaced 4:2:0 puts it: a quarter of the way from the field's line 2 (r / 2) to the next
// in the top field, three quarters in the bottom field, so that over the frame the chroma lines fall
// halfway between lines 2r and 2r + 1 as in progressive 4:2:0. A picture's own 4:2:0 chroma, progressive or
// interlaced, thus comes back on the lines it came from; the cubic interpolates without widening.
void DVConverter::decimate420(Band &b) {
  static const int kTop[4] = {-9, 111, 29, -3};     // / 128: a quarter past the second line
  static const int kBottom[4] = {-3, 29, 111, -9};  // three quarters past
  const int fieldLines = height_ / 2;
  const int samples = width_ / 2;
  for (int c = 0; c < 2; c++) {
    for (int r = b.firstLine / 2; r < b.endLine / 2; r++) {
      const int field = r & 1, m = r >> 1;
      const int *w = field ? kBottom : kTop;
      const uint8_t *rows[4];
      for (int t = 0; t < 4; t++) {
        int line = std::clamp(2 * m - 1 + t, 0, fieldLines - 1);
        rows[t] = chromaLine(b, c, 2 * line + field);
      }
      const uint8_t *__restrict a = rows[0], *__restrict bb = rows[1], *__restrict d = rows[2],
                                *__restrict e = rows[3];
      uint8_t *__restrict out = dst_.data[1 + c] + ptrdiff_t(r) * dst_.linesize[1 + c];
      for (int j = 0; j < samples; j++) {
        int v = w[0] * a[j] + w[1] * bb[j] + w[2] * d[j] + w[3] * e[j];
        out[j] = clampByte((v + 64) >> 7);
      }
    }
  }
}

}  // namespace qt

// Decompression sequences of uncompressed 32-bit images drawn through a matrix into a 32-bit or a '2vuy'
// world. The image is ordinary 4-channel data: each channel is resized by itself and no colour conversion
// takes place (callers keep Y'CbCr in the colour channels). A matrix that maps the image onto itself pixel for
// pixel copies the bytes exactly, and an image drawn that way onto its own memory costs nothing. A '2vuy'
// world takes red as Y' and green and blue as Cb and Cr, a pair the chroma of its even pixel: the bytes that
// packing the 32-bit drawing would give, for half the filtering.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "qt_deferred_pixels.h"
#include "qt_images.h"
#include "qt_resample.h"
#include "qt_sequences.h"

namespace {

enum : short {
  srcCopy = 0,
  ditherCopy = 64,  // nothing to dither between two 32-bit worlds: the same as srcCopy
};

class DecompressionSequence : public qt::Sequence {
 public:
  int srcWidth = 0, srcHeight = 0;  // of the whole image
  Rect crop{};                      // the part of the image that is drawn
  PixMapHandle port = nullptr;
  // The visible part of the drawn image: window in destination-image coordinates and its place in the port.
  int outLeft = 0, outTop = 0, outWidth = 0, outHeight = 0;
  int portX = 0, portY = 0;
  bool copy = false;  // same size into a 32-bit world: rows are copied
  bool packed = false;  // into a '2vuy' world
  qt::Resampler resampler;
};

bool isArgbImage(const ImageDescription &d) {
  return d.cType == k32ARGBPixelFormat || (d.cType == kRawCodecType && d.depth == 32);
}

// Row bytes of the image data: the rows follow each other evenly through dataSize.
long imageRowBytes(const DecompressionSequence &s, long dataSize) {
  return dataSize / s.srcHeight;
}

}  // namespace

OSErr DecompressSequenceBeginS(ImageSequence *seqID, ImageDescriptionHandle desc, Ptr data, long dataSize,
                               CGrafPtr port, [[maybe_unused]] GDHandle gdh, const Rect *srcRect, MatrixRecord *matrix,
                               short mode, void *mask, [[maybe_unused]] CodecFlags flags,
                               [[maybe_unused]] CodecQ accuracy, [[maybe_unused]] CodecComponent codec) {
  if (!seqID) return paramErr;
  *seqID = 0;
  if (!desc || !*desc || !port) return paramErr;
  const ImageDescription &d = **desc;
  if (d.idSize < int32_t(sizeof(ImageDescription)) || d.width <= 0 || d.height <= 0) return badImageDescription;
  if (!isArgbImage(d)) return noCodecErr;
  PixMapHandle pm = GetGWorldPixMap(port);
  if (!pm || ((*pm)->pixelFormat != k32ARGBPixelFormat && (*pm)->pixelFormat != k2vuyPixelFormat)) return paramErr;
  const bool packed = (*pm)->pixelFormat == k2vuyPixelFormat;
  if (mode != srcCopy && mode != ditherCopy) return paramErr;
  if (mask) return paramErr;

  auto s = std::unique_ptr<DecompressionSequence>(new (std::nothrow) DecompressionSequence());
  if (!s) return memFullErr;
  s->srcWidth = d.width;
  s->srcHeight = d.height;
  if (data && dataSize && imageRowBytes(*s, dataSize) < long(d.width) * 4) return codecSizeErr;
  Rect crop{0, 0, d.height, d.width};
  if (srcRect) {
    crop = *srcRect;
    if (crop.left < 0 || crop.top < 0 || crop.right > d.width || crop.bottom > d.height || crop.left >= crop.right ||
        crop.top >= crop.bottom)
      return paramErr;
  }
  s->crop = crop;
  const int cropWidth = crop.right - crop.left, cropHeight = crop.bottom - crop.top;

  // Scaling and translation only: the drawn rectangle is the crop, placed at the origin, times the matrix.
  MatrixRecord identity;
  SetIdentityMatrix(&identity);
  const MatrixRecord &m = matrix ? *matrix : identity;
  if (m.matrix[0][1] || m.matrix[1][0] || m.matrix[0][2] || m.matrix[1][2] || m.matrix[2][2] != fixed1)
    return codecUnimpErr;
  const double sx = Fix2X(m.matrix[0][0]), sy = Fix2X(m.matrix[1][1]);
  if (sx <= 0.0 || sy <= 0.0) return codecUnimpErr;
  const long left = std::lround(Fix2X(m.matrix[2][0]));
  const long top = std::lround(Fix2X(m.matrix[2][1]));
  const long width = std::lround(cropWidth * sx);
  const long height = std::lround(cropHeight * sy);
  if (width <= 0 || height <= 0 || width > 32767 || height > 32767) return codecUnimpErr;

  // Clip to the port.
  const Rect &bounds = (*pm)->bounds;
  const long x0 = std::max<long>(left, bounds.left), x1 = std::min<long>(left + width, bounds.right);
  const long y0 = std::max<long>(top, bounds.top), y1 = std::min<long>(top + height, bounds.bottom);
  s->port = pm;
  if (x0 < x1 && y0 < y1) {
    s->outLeft = int(x0 - left);
    s->outTop = int(y0 - top);
    s->outWidth = int(x1 - x0);
    s->outHeight = int(y1 - y0);
    s->portX = int(x0 - bounds.left);
    s->portY = int(y0 - bounds.top);
  }
  // '2vuy' pixels come in pairs: a drawing that starts on the odd pixel of one would split it.
  if (packed && (s->portX & 1)) return codecUnimpErr;
  s->packed = packed;
  s->copy = !packed && width == cropWidth && height == cropHeight;
  if (s->outWidth && !s->copy &&
      !s->resampler.prepare(cropWidth, cropHeight, int(width), int(height), s->outLeft, s->outTop, s->outWidth,
                            s->outHeight, packed ? qt::ResampleOutput::ycbcr422 : qt::ResampleOutput::argb))
    return memFullErr;

  ImageSequence id = qt::addSequence(std::move(s));
  if (!id) return memFullErr;
  *seqID = id;
  return noErr;
}

OSErr DecompressSequenceFrameS(ImageSequence seqID, Ptr data, long dataSize, [[maybe_unused]] CodecFlags inFlags,
                               CodecFlags *outFlags, void *asyncCompletionProc) {
  if (outFlags) *outFlags = 0;
  auto *s = qt::findSequence<DecompressionSequence>(seqID);
  if (!s || !data || asyncCompletionProc) return paramErr;  // always synchronous: done when it returns
  const long rowBytes = imageRowBytes(*s, dataSize);
  if (rowBytes < long(s->srcWidth) * 4) return codecSizeErr;
  if (!s->outWidth) return noErr;  // nothing of the image falls inside the port

  const PixMap &pm = **s->port;
  const uint8_t *src =
      reinterpret_cast<const uint8_t *>(data) + ptrdiff_t(s->crop.top) * rowBytes + ptrdiff_t(s->crop.left) * 4;
  uint8_t *dst = reinterpret_cast<uint8_t *>(pm.baseAddr) + ptrdiff_t(s->portY) * pm.rowBytes +
                 ptrdiff_t(s->portX) * (s->packed ? 2 : 4);
  if (s->packed) {
    // A picture left in the world to be drawn later is what it holds: drawn first unless all of it is covered.
    const Rect &b = pm.bounds;
    if (s->outWidth == b.right - b.left && s->outHeight == b.bottom - b.top)
      qt::forgetDeferredDrawing(pm.baseAddr);
    else
      qt::drawDeferredPicture(s->port);
  }
  if (s->copy) {
    src += ptrdiff_t(s->outTop) * rowBytes + ptrdiff_t(s->outLeft) * 4;
    if (src == dst && rowBytes == pm.rowBytes) return noErr;  // drawn onto itself: already there
    for (int y = 0; y < s->outHeight; y++)
      std::memcpy(dst + ptrdiff_t(y) * pm.rowBytes, src + ptrdiff_t(y) * rowBytes, size_t(s->outWidth) * 4);
  } else {
    s->resampler.run(src, rowBytes, dst, pm.rowBytes);
  }
  return noErr;
}

// The frame scaler: one decoded 'j420' picture of the source size to one '2vuy' frame of the destination
// size. The QuickTime path widens the picture into a 32-bit world (alpha 255, Y' in red, Cb in green, Cr in
// blue), lets the image decompressor draw it through a scaling matrix into a second world of the
// destination size, and packs that into '2vuy'. Everything is made once per scaler; a frame costs two byte
// loops and one decompression, and allocates nothing.
#include <cstdlib>
#include <cstring>

#include "mmqt_scaler_internal.h"
#include "qt_images.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// What a failed constructor and a finished dispose leave in the caller's pointer.
inline qcScaler disposedMarker() { return reinterpret_cast<qcScaler>(uintptr_t(0xAFAFAFAFu)); }

// QuickDraw rectangles carry signed 16-bit coordinates, and the factors of the matrix need both sizes.
inline bool sizeUsable(UInt32 v) { return v >= 1 && v <= 32767; }

enum : uint32_t {
  kScalerModeBSpline = 1,
  kScalerModeQuickTime = 2,
};

// Chroma is interpolated with the Catmull-Rom cubic (Keys, a = -0.5): four samples, weights in 1/128 for the
// distance of the wanted place past the second of them. A constant stays exactly constant.
struct Taps {
  int32_t w[4];
};
constexpr Taps kAtQuarter = {{-9, 111, 29, -3}};          // 1/4 past the second sample
constexpr Taps kAtHalf = {{-8, 72, 72, -8}};              // halfway
constexpr Taps kAtThreeQuarters = {{-3, 29, 111, -9}};   // 3/4 past
constexpr Taps kAtEighth = {{-6, 123, 12, -1}};           // 1/8 past
constexpr Taps kAtThreeEighths = {{-9, 93, 50, -6}};      // 3/8 past
constexpr Taps kAtFiveEighths = {{-6, 50, 93, -9}};       // 5/8 past
constexpr Taps kAtSevenEighths = {{-1, 12, 123, -6}};     // 7/8 past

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

inline uint8_t clampChroma(int32_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// One line of the widened source image: 0xFF, Y', Cb, Cr per pixel. The chroma is first interpolated down
// the lines (weights in 1/128, into scratch), then across: co-sited samples give the even pixels their own
// value and the odd pixels the value halfway to the next; centred samples lie a quarter of a sample before
// the even pixel and after the odd one. Reads width luma bytes and (width + 1) / 2 bytes of each of four
// chroma lines a plane, writes width x 4 bytes.
void unpackRow(const uint8_t *__restrict y, const uint8_t *const cb[4], const uint8_t *const cr[4], Taps down,
               bool centred, int32_t *__restrict scratch, uint8_t *__restrict out, uint32_t width) {
  const int32_t samples = int32_t((width + 1) / 2);
  int32_t *__restrict b = scratch + 2;  // two samples of margin at each end, repeating the edge ones
  int32_t *__restrict r = scratch + samples + 6;
  for (int32_t k = 0; k < samples; k++) {
    b[k] = cb[0][k] * down.w[0] + cb[1][k] * down.w[1] + cb[2][k] * down.w[2] + cb[3][k] * down.w[3];
    r[k] = cr[0][k] * down.w[0] + cr[1][k] * down.w[1] + cr[2][k] * down.w[2] + cr[3][k] * down.w[3];
  }
  for (int32_t m = 1; m <= 2; m++) {
    b[-m] = b[0];
    r[-m] = r[0];
    b[samples - 1 + m] = b[samples - 1];
    r[samples - 1 + m] = r[samples - 1];
  }
  // Both passes carry 1/128 each: 14 bits to drop.
  const int32_t half = 1 << 13;
  for (uint32_t x = 0; x < width; x++) {
    const int32_t k = int32_t(x / 2);
    int32_t cbv, crv;
    if (!centred) {
      if (!(x & 1)) {
        cbv = (b[k] * 128 + half) >> 14;
        crv = (r[k] * 128 + half) >> 14;
      } else {
        const int32_t *w = kAtHalf.w;
        cbv = (b[k - 1] * w[0] + b[k] * w[1] + b[k + 1] * w[2] + b[k + 2] * w[3] + half) >> 14;
        crv = (r[k - 1] * w[0] + r[k] * w[1] + r[k + 1] * w[2] + r[k + 2] * w[3] + half) >> 14;
      }
    } else if (!(x & 1)) {
      const int32_t *w = kAtThreeQuarters.w;
      cbv = (b[k - 2] * w[0] + b[k - 1] * w[1] + b[k] * w[2] + b[k + 1] * w[3] + half) >> 14;
      crv = (r[k - 2] * w[0] + r[k - 1] * w[1] + r[k] * w[2] + r[k + 1] * w[3] + half) >> 14;
    } else {
      const int32_t *w = kAtQuarter.w;
      cbv = (b[k - 1] * w[0] + b[k] * w[1] + b[k + 1] * w[2] + b[k + 2] * w[3] + half) >> 14;
      crv = (r[k - 1] * w[0] + r[k] * w[1] + r[k + 1] * w[2] + r[k + 2] * w[3] + half) >> 14;
    }
    uint8_t *px = out + size_t(x) * 4;
    px[0] = 0xFF;
    px[1] = y[x];
    px[2] = clampChroma(cbv);
    px[3] = clampChroma(crv);
  }
}

// One '2vuy' row from a line of the scaled image: Cb, Y'0, Cr, Y'1 per pair, the chroma of the even pixel.
// Reads width x 4 bytes, writes width x 2.
void repackRow(const uint8_t *__restrict in, uint8_t *__restrict out, uint32_t width) {
  const uint32_t pairs = width / 2;
  uint32_t k = 0;
#if defined(__SSE2__)
  // Each pixel as a little-endian word A | Y' << 8 | Cb << 16 | Cr << 24; a pair's group as one word
  // Cb | Y'0 << 8 | Cr << 16 | Y'1 << 24.
  const __m128i byte0 = _mm_set1_epi32(0x000000FF);
  const __m128i byte1 = _mm_set1_epi32(0x0000FF00);
  const __m128i byte2 = _mm_set1_epi32(0x00FF0000);
  const __m128i byte3 = _mm_set1_epi32(int32_t(0xFF000000u));
  for (; k + 4 <= pairs; k += 4) {  // 8 pixels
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

// The field path: one source field is every other line of the source image, drawn through the frame's
// matrix into every other line of the destination.
static OSErr makeFieldSequences(qcScaler scaler) {
  OSErr err = 0;
  Rect srcField, dstField;
  MatrixRecord shifted;
  const long srcFieldBytes = long(scaler->srcHeight / 2) * scaler->srcGWRowBytes * 2;

  SetRect(&srcField, 0, 0, short(scaler->srcWidth), short(scaler->srcHeight / 2));
  SetRect(&dstField, 0, 0, short(scaler->dstWidth), short(scaler->dstHeight / 2));
  err = QTNewGWorldFromPtr(&scaler->srcFieldGW, k32ARGBPixelFormat, &srcField, nullptr, nullptr, 0,
                           scaler->srcGWPixels, long(scaler->srcGWRowBytes) * 2);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  for (int f = 0; f < 2; f++) {
    err = QTNewGWorldFromPtr(&scaler->dstFieldGW[f], k32ARGBPixelFormat, &dstField, nullptr, nullptr, 0,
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

  scaler->srcBuf = calloc(size_t(srcWidth) * srcHeight * 4, 1);
  scaler->dstBuf = calloc(size_t(dstWidth) * dstHeight * 4, 1);
  scaler->chromaScratch = static_cast<int32_t *>(calloc((size_t(srcWidth + 1) / 2 + 4) * 2, sizeof(int32_t)));
  if (!scaler->srcBuf || !scaler->dstBuf || !scaler->chromaScratch) {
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
  err = QTNewGWorldFromPtr(&scaler->dstGW, k32ARGBPixelFormat, &scaler->dstRect, nullptr, nullptr, 0,
                           scaler->dstBuf, long(dstWidth) * 4);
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
      scaler->dstGWRowBytes < int32_t(dstWidth * 4)) {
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

OSErr unpackPixels(qcScaler scaler, const uint8_t *const planes[3], const int32_t lineSizes[3]) {
  OSErr err = 0;
  const uint32_t width = scaler->srcWidth;
  const uint32_t height = scaler->srcHeight;
  uint8_t *const pixels = scaler->srcGWPixels;
  const ptrdiff_t rowBytes = scaler->srcGWRowBytes;
  const bool interlaced = (scaler->srcLayout & kQcScalerInterlaced) != 0;
  const bool centred = (scaler->srcLayout & kQcScalerChromaCentred) != 0;
  // A top-field-first picture whose height stays is moved down one line here, where it costs nothing; one
  // that is scaled field by field is moved in the destination instead (qcScaler_Scale).
  const bool shift = interlaced && (scaler->srcLayout & kQcScalerTopFieldFirst) && height >= 2 &&
                     !(scaler->fieldIDH && height != scaler->dstHeight);

  if (scaler->srcPixelFormat != kJ420PixelFormat) {
    err = kZorvanPixelFormatNotHandled;
    bail_breakpoint(err);
    goto bail;
  }

  // Only the picture's own bytes of each plane line are read.
  for (uint32_t i = 0; i < height; i++) {
    const uint32_t line = !shift ? i : i == 0 ? 1 : i - 1;
    const ChromaLines c = chromaLinesFor(line, height, interlaced);
    const uint8_t *cb[4], *cr[4];
    for (int t = 0; t < 4; t++) {
      cb[t] = planes[1] + ptrdiff_t(c.row[t]) * lineSizes[1];
      cr[t] = planes[2] + ptrdiff_t(c.row[t]) * lineSizes[2];
    }
    unpackRow(planes[0] + ptrdiff_t(line) * lineSizes[0], cb, cr, c.taps, centred, scaler->chromaScratch,
              pixels + ptrdiff_t(i) * rowBytes, width);
  }

bail:
  return err;
}

OSErr repackPixels(qcScaler scaler, uint8_t *dstOutputPixels) {
  OSErr err = 0;
  const uint32_t width = scaler->dstWidth;
  const uint32_t height = scaler->dstHeight;
  const uint8_t *const pixels = scaler->dstGWPixels;
  const ptrdiff_t rowBytes = scaler->dstGWRowBytes;

  if (scaler->dstPixelFormat != k2vuyPixelFormat) {
    err = kZorvanPixelFormatNotHandled;
    bail_breakpoint(err);
    goto bail;
  }

  // A pair takes the chroma of its even pixel; alpha and the odd pixel's chroma are dropped. The frame's
  // rows follow each other at width x 2 bytes whatever the world's row bytes.
  for (uint32_t i = 0; i < height; i++)
    repackRow(pixels + ptrdiff_t(i) * rowBytes, dstOutputPixels + size_t(i) * width * 2, width);

bail:
  return err;
}

OSErr qcScaler_Scale(qcScaler scaler, const uint8_t *const planes[3], const int32_t lineSizes[3],
                     uint8_t *dstPixels) {
  OSErr err = 0;
  CodecFlags outFlags = 0;
  const bool fields = scaler->fieldIDH && (scaler->srcLayout & kQcScalerInterlaced);

  if (scaler->mode == kScalerModeBSpline) {
    Scaler_yuv420P_to_2vuyByW(scaler, planes, lineSizes, dstPixels);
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
             size_t(scaler->dstWidth) * 4);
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
    free(scaler->srcBuf);
    scaler->srcBuf = nullptr;
    DisposeGWorld(scaler->dstGW);
    scaler->dstGW = nullptr;
    free(scaler->dstBuf);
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

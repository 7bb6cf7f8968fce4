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

// One line of the widened source image: 0xFF, Y', Cb, Cr per pixel, each chroma sample feeding the two
// pixels it covers. Reads width luma bytes and (width + 1) / 2 chroma bytes, writes width x 4 bytes.
void unpackRow(const uint8_t *__restrict y, const uint8_t *__restrict cb, const uint8_t *__restrict cr,
               uint8_t *__restrict out, uint32_t width) {
  const uint32_t pairs = width / 2;
  uint32_t k = 0;
#if defined(__SSE2__)
  const __m128i alpha = _mm_set1_epi8(-1);
  for (; k + 8 <= pairs; k += 8) {  // 16 pixels
    const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i *>(y + 2 * k));
    const __m128i blue = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(cb + k));
    const __m128i red = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(cr + k));
    const __m128i chroma = _mm_unpacklo_epi8(blue, red);              // Cb Cr of pairs 0..7
    const __m128i chromaLo = _mm_unpacklo_epi16(chroma, chroma);      // each pair's Cb Cr twice, pairs 0..3
    const __m128i chromaHi = _mm_unpackhi_epi16(chroma, chroma);      // pairs 4..7
    const __m128i alphaLumaLo = _mm_unpacklo_epi8(alpha, luma);       // 0xFF Y' of pixels 0..7
    const __m128i alphaLumaHi = _mm_unpackhi_epi8(alpha, luma);       // pixels 8..15
    uint8_t *o = out + size_t(k) * 8;
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm_unpacklo_epi16(alphaLumaLo, chromaLo));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 16), _mm_unpackhi_epi16(alphaLumaLo, chromaLo));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 32), _mm_unpacklo_epi16(alphaLumaHi, chromaHi));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 48), _mm_unpackhi_epi16(alphaLumaHi, chromaHi));
  }
#endif
  for (; k < pairs; k++) {
    uint8_t *px = out + size_t(k) * 8;
    const uint8_t b = cb[k];
    const uint8_t r = cr[k];
    px[0] = 0xFF;
    px[1] = y[2 * k];
    px[2] = b;
    px[3] = r;
    px[4] = 0xFF;
    px[5] = y[2 * k + 1];
    px[6] = b;
    px[7] = r;
  }
  if (width & 1) {  // the last pixel of an odd line stands alone, with the chroma that covers it
    uint8_t *px = out + size_t(width - 1) * 4;
    px[0] = 0xFF;
    px[1] = y[width - 1];
    px[2] = cb[pairs];
    px[3] = cr[pairs];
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
  if (!scaler->srcBuf || !scaler->dstBuf) {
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

  if (scaler->srcPixelFormat != kJ420PixelFormat) {
    err = kZorvanPixelFormatNotHandled;
    bail_breakpoint(err);
    goto bail;
  }

  // Each chroma sample feeds the two-by-two block it covers; only the picture's own bytes of each plane
  // line are read, and values are copied unchanged.
  for (uint32_t i = 0; i < height; i++)
    unpackRow(planes[0] + ptrdiff_t(i) * lineSizes[0], planes[1] + ptrdiff_t(i / 2) * lineSizes[1],
              planes[2] + ptrdiff_t(i / 2) * lineSizes[2], pixels + ptrdiff_t(i) * rowBytes, width);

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
  err = DecompressSequenceFrameS(scaler->scalingSequenceID, reinterpret_cast<Ptr>(scaler->srcGWPixels),
                                 long(scaler->srcHeight) * scaler->srcGWRowBytes, 0, &outFlags, nullptr);
  if (err) {
    bail_breakpoint(err);
    goto bail;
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

// QuickDraw offscreen worlds and the Image Compression Manager: the calls the engine makes to scale a picture
// with a matrix and to compress '2vuy' frames to DV.
#pragma once

#include "qt_types.h"

// ---- offscreen graphics worlds ----
// pixelFormat: k32ARGBPixelFormat (4 bytes a pixel, memory order A R G B) or k2vuyPixelFormat (2 bytes a pixel,
// Cb Y'0 Cr Y'1 a pair; rows of exactly width x 2 bytes). The world's memory is zero-filled.
OSErr QTNewGWorld(GWorldPtr *offscreenGWorld, OSType pixelFormat, const Rect *boundsRect, CTabHandle cTable,
                  GDHandle aGDevice, GWorldFlags flags);
// A world over the caller's memory, which must outlive the world and hold rowBytes x height bytes.
OSErr QTNewGWorldFromPtr(GWorldPtr *gw, OSType pixelFormat, const Rect *boundsRect, CTabHandle cTable,
                         GDHandle aGDevice, GWorldFlags flags, void *baseAddr, long rowBytes);
void DisposeGWorld(GWorldPtr offscreenGWorld);  // null is ignored; memory given by the caller is not freed
PixMapHandle GetGWorldPixMap(GWorldPtr offscreenGWorld);
GDHandle GetGWorldDevice(GWorldPtr offscreenGWorld);
Ptr GetPixBaseAddr(PixMapHandle pm);
long QTGetPixMapHandleRowBytes(PixMapHandle pm);
Boolean LockPixels(PixMapHandle pm);  // true: the pixels never move here
void UnlockPixels(PixMapHandle pm);
void GetPortBounds(CGrafPtr port, Rect *rect);
void SetRect(Rect *r, short left, short top, short right, short bottom);

// An image description of a world's pixels (uncompressed: cType is the pixel format, depth the bits per pixel).
OSErr MakeImageDescriptionForPixMap(PixMapHandle pixmap, ImageDescriptionHandle *idh);

// ---- matrices ----
void SetIdentityMatrix(MatrixRecord *m);
void ScaleMatrix(MatrixRecord *m, Fixed scaleX, Fixed scaleY, Fixed aboutX, Fixed aboutY);
void TranslateMatrix(MatrixRecord *m, Fixed deltaH, Fixed deltaV);

// ---- decompression with a matrix ----
// Draws an uncompressed image described by desc into port, transformed by matrix: each channel resized by
// itself, no colour conversion; an identity matrix copies the bytes exactly.
// The image is 32-bit ARGB (cType k32ARGBPixelFormat, or 'raw ' of depth 32; else noCodecErr), its rows
// evenly spread over dataSize (row bytes = dataSize / height, at least width x 4; else codecSizeErr). The
// port is a 32-bit ARGB world (else paramErr). The matrix may scale and translate (null: identity; rotation,
// skew or mirroring: codecUnimpErr); the drawn rectangle is srcRect (null: the whole image) moved to the
// origin and transformed, clipped to the port. mode srcCopy (0) or ditherCopy; mask must be null. The
// filter is Catmull-Rom bicubic, widened when shrinking. Frames are drawn synchronously:
// asyncCompletionProc must be null (else paramErr). An unknown sequence gives paramErr.
OSErr DecompressSequenceBeginS(ImageSequence *seqID, ImageDescriptionHandle desc, Ptr data, long dataSize,
                               CGrafPtr port, GDHandle gdh, const Rect *srcRect, MatrixRecord *matrix, short mode,
                               void *mask, CodecFlags flags, CodecQ accuracy, CodecComponent codec);
OSErr DecompressSequenceFrameS(ImageSequence seqID, Ptr data, long dataSize, CodecFlags inFlags,
                               CodecFlags *outFlags, void *asyncCompletionProc);

// ---- compression ----
// Codec 'dvc ' on a '2vuy' pixel map of 720x480 (NTSC, 120000-byte frames) or 720x576 (PAL, 144000).
// 'dvcp' is taken for PAL only. PAL's 4:2:0 chroma is made frame-wise from a pixel map whose fieldInfo says
// one field, else field by field (each frame's own, read when the frame is handed over). Refusals: another codec type noCodecErr, another pixel format codecUnimpErr,
// another size (or a source rectangle other than the whole map) codecSizeErr. CompressSequenceBegin fills
// desc (any handle, resized) with the compressed image's description: cType, width, height, dataSize = the
// frame size, depth 24. Each CompressSequenceFrame writes exactly one frame of that size into data (which
// holds at least GetMaxCompressionSize bytes) and sets *dataSize; the pixel map must be of the size the
// sequence began with (else codecSizeErr); an unknown sequence gives paramErr; asyncCompletionProc must be
// null. similarity, when given, is 0: every DV frame stands alone.
OSErr GetMaxCompressionSize(PixMapHandle src, const Rect *srcRect, short colorDepth, CodecQ quality,
                            CodecType cType, CodecComponent codec, long *size);
OSErr CompressSequenceBegin(ImageSequence *seqID, PixMapHandle src, PixMapHandle prev, const Rect *srcRect,
                            const Rect *prevRect, short colorDepth, CodecType cType, CodecComponent codec,
                            CodecQ spatialQuality, CodecQ temporalQuality, long keyFrameRate, CTabHandle ctable,
                            CodecFlags flags, ImageDescriptionHandle desc);
OSErr CompressSequenceFrame(ImageSequence seqID, PixMapHandle src, const Rect *srcRect, CodecFlags flags, Ptr data,
                            long *dataSize, UInt8 *similarity, void *asyncCompletionProc);
// Ends a decompression or compression sequence; -50 for an unknown sequence.
OSErr CDSequenceEnd(ImageSequence seqID);

// The media toolkit: the QuickTime routines the engine shares. Its callers reach the failure hooks and the
// engine's status codes through this header too (their own library, status/).
#pragma once

#include "failure_hooks.h"
#include "mac_types.h"
#include "zorvan_status.h"

// ---- frame scaler: 'j420' planes of the source size to a '2vuy' frame of the destination size ----
#include "qt_types.h"

struct qcScalerRecord {
  UInt32 srcPixelFormat;
  UInt32 srcWidth;
  UInt32 srcHeight;
  UInt32 dstPixelFormat;
  UInt32 dstWidth;
  UInt32 dstHeight;
  uint32_t mode;  // 2: the QuickTime path; 1: the fixed-point B-spline path
  Rect srcRect;
  void *srcBuf;
  GWorldPtr srcGW;
  Rect dstRect;
  void *dstBuf;
  GWorldPtr dstGW;
  uint8_t *srcGWPixels;
  int32_t srcGWRowBytes;
  uint8_t *dstGWPixels;
  int32_t dstGWRowBytes;
  MatrixRecord scalingMatrix;
  ImageSequence scalingSequenceID;
  ImageDescriptionHandle scalingSequenceIDH;
  Fixed *r2TableFixed;
  int32_t r2TableCount;
  // Beyond the record of the scaler's first form: how the pictures are laid out, and what scaling the two
  // fields of an interlaced picture each by itself takes.
  UInt32 srcLayout;                   // kQcScalerInterlaced ... flags of the pictures now being scaled
  UInt32 dstLayout;                   // kQcScalerDestinationChroma420 or 0: where the frames go on to
  int16_t *chromaScratch;             // one chroma line of each plane, interpolated down the lines (owned)
  GWorldPtr srcFieldGW;               // every other line of the source image: one field (over srcBuf)
  GWorldPtr dstFieldGW[2];            // the destination's even lines and its odd lines (over dstBuf)
  ImageDescriptionHandle fieldIDH;    // description of one source field; null when fields are not scaled apart
  // One field into the even lines, one into the odd lines, and one into the even lines a line further down.
  ImageSequence fieldSequenceID[3];
  // Widening and packing run in this many bands of lines on the image workers (1 to 16); the result does
  // not depend on it. chromaScratch holds one line of each plane for each of 16 bands.
  int32_t bands;
  // The pictures that frames of the source size leave in '2vuy' worlds to be drawn when needed, and their
  // memory (owned; made at the first such frame).
  struct qcScalerPictures *pictures;
};
typedef qcScalerRecord *qcScaler;

// ---- paths and read-only movie opening ----
#include "mac_files.h"

// Turns a path into a file specification. A file that does not exist yet in an existing folder counts as
// success (0): the file specification then names the file about to be created. Every other status of the path
// conversion comes back unchanged. It does not call bail_breakpoint: its callers test the status.
OSErr makeMeAnFSSpec(const char *path, FSSpec *spec);

// Loads the first movie of an existing file for reading, active, into *movie, and closes the file again.
// Returns 0, or the first failing step's status (a missing file fails at the opening).
OSErr qcOpenMovieFile(Movie *movie, const char *path);

// ---- frame scaler entry points ----
// Makes a scaler for pictures of srcWidth x srcHeight in srcFormat ('j420') to frames of dstWidth x dstHeight
// in dstFormat ('2vuy'), on the QuickTime path. 0 and the record in *s, or the failing step's status and
// noRecord<qcScaler>() (failure_hooks.h) in *s. Sizes must lie in 1..32767 (paramErr otherwise); the formats
// are checked when scaling.
OSErr qcScaler_New(qcScaler *s, UInt32 srcWidth, UInt32 srcHeight, UInt32 srcFormat, UInt32 dstWidth,
                   UInt32 dstHeight, UInt32 dstFormat);
// The same with the path chosen by the caller: 2 the QuickTime path (what qcScaler_New makes), 1 the
// fixed-point B-spline path (equal heights required; the destination width even and at least 4). Any other
// mode is paramErr.
OSErr qcScaler_NewWithMode(qcScaler *s, UInt32 srcWidth, UInt32 srcHeight, UInt32 srcFormat, UInt32 dstWidth,
                           UInt32 dstHeight, UInt32 dstFormat, uint32_t mode);
// Scales one picture: planes Y', Cb, Cr with their line sizes in bytes (4:2:0, of the scaler's source size) into
// dstPixels, which receives exactly dstWidth x dstHeight x 2 bytes of '2vuy', rows without gaps.
// 0; -2 for a pixel format the QuickTime path does not handle (nothing written); or the decompression's status.
// A frame of the source size headed for 4:2:0 (kQcScalerDestinationChroma420) with co-sited chroma, drawn into the
// memory of a '2vuy' world of that size, is left in the world as its picture (qt_deferred_pixels.h): the world's
// pixels are written when they are asked for through the world, and the DV compressor takes its planes from the
// picture.
OSErr qcScaler_Scale(qcScaler scaler, const uint8_t *const planes[3], const int32_t lineSizes[3],
                     uint8_t *dstPixels);
// How the pictures handed to qcScaler_Scale are laid out, from the next call on (a new scaler assumes
// progressive pictures with MPEG-2 chroma):
// - kQcScalerInterlaced: the picture's two fields are two moments; its 4:2:0 chroma lines alternate between
//   the fields, as MPEG-2 has them. Chroma is then placed within each field, and a picture whose height
//   changes is scaled field by field.
// - kQcScalerTopFieldFirst (with kQcScalerInterlaced): the top field is the earlier one. The frame is made
//   bottom field first, as DV is, by moving the picture down one line: the earlier field lands on the odd
//   lines; the first line repeats the third, the last line of the picture is lost.
// - kQcScalerChromaCentred: the chroma samples sit between two columns (MPEG-1); otherwise on the even
//   columns (MPEG-2). Vertically 4:2:0 chroma sits between two lines in either case.
enum : UInt32 {
  kQcScalerInterlaced = 1,
  kQcScalerTopFieldFirst = 2,
  kQcScalerChromaCentred = 4,
};
void qcScaler_SetSourceLayout(qcScaler scaler, UInt32 layout);
// Where the frames go after the scaler, from the next call on (a new scaler assumes they stay 4:2:2):
// - kQcScalerDestinationChroma420: to 4:2:0 again (PAL DV). A picture that keeps its height then has each of
//   its chroma lines spread over the two lines that 4:2:0 takes it back from, so that their mean (progressive)
//   or their 3:1 mix (each field, an interlaced picture) is that chroma line exactly. A picture whose height
//   changes is scaled as without it.
enum : UInt32 {
  kQcScalerDestinationChroma420 = 1,
};
void qcScaler_SetDestinationLayout(qcScaler scaler, UInt32 layout);
// Releases the scaler and stores noRecord<qcScaler>() in *scaler. A failure to end the decompression sequence is
// returned at once with the record left in *scaler.
OSErr qcScaler_Dispose(qcScaler *scaler);

// ---- fixed-point B-spline scaler (the path of mode 1) ----
extern const float one_sixth;  // the single-precision number nearest 1/6
// The uniform cubic B-spline kernel, meant for -2 <= x < 2.
float cubic_bspline(float x);
// Builds the record's periodic 16.16 weight table (4 entries a pixel of one period), printing its count.
// Stops the process if the heights differ. Leaves no table for widths the scaler cannot serve.
void Scaler_InitR2Table(qcScaler scaler);
// Scales one 'j420' picture horizontally into dstHeight rows of dstWidth x 2 bytes of '2vuy' in buf_2vuy.
// Stops the process if the heights differ; writes nothing for a record without a usable table.
void Scaler_yuv420P_to_2vuyByW(qcScaler scaler, const uint8_t *const planes[3], const int32_t lineSizes[3],
                               uint8_t *buf_2vuy);

// ---- BT.601 colour conversion ----
struct dRpGpBpColor {
  double v[3];  // R', G', B', each nominally 0.0 to 1.0
};
struct dYpCrCbColor {
  double v[3];  // Y', Cb, Cr on the 8-bit scale (note the order: Cb before Cr, whatever the name says)
};
// R'G'B' to Y'CbCr, clamped to 1..254; prints the input and the unclamped result on standard output.
void RpGpBp_to_YpCbCrRec601_d(const dRpGpBpColor *in, dYpCrCbColor *out);
// The reverse entry: does nothing, out keeps what it held.
void YpCbCrRec601_to_RpGpBp_d(const dYpCrCbColor *tmp, dRpGpBpColor *out);
#include "mmqt_movies.h"

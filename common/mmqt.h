// The media toolkit: failure hooks and the QuickTime routines the engine shares.
//
// Every engine function that can fail keeps one status variable `err`, runs its steps in order and, at the
// first non-zero status, calls bail_breakpoint(err) and jumps to its single exit, which returns err.
// The end-of-input (-1) and end-of-data (-39) answers are not failures and skip the hook.
//
// Small allocations: a failed malloc/calloc in the engine is a failure like any other; the function that
// met it returns memFullErr (-108) through its exit, and writes nothing through the missing block.
#pragma once

#include "mac_types.h"
#include "zorvan_status.h"

// Called with the failing step's status just before a function leaves by its exit. It does nothing: set a
// debugger breakpoint on it to stop at every failure with the status as its argument.
void bail_breakpoint(int32_t err);

// Stops the process at once when x is 0: a condition that only wrong code can make false. Always evaluated.
void xxAssert(int32_t x);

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
};
typedef qcScalerRecord *qcScaler;

// ---- paths and read-only movie opening ----
#include "mac_files.h"

// Turns a path into a file specification. A file that does not exist yet in an existing folder counts as
// success (0): the specification then names the file about to be created. Every other status of the path
// conversion comes back unchanged. It does not call bail_breakpoint: its callers test the status.
OSErr makeMeAnFSSpec(const char *path, FSSpec *spec);

// Loads the first movie of an existing file for reading, active, into *movie, and closes the file again.
// Returns 0, or the first failing step's status (a missing file fails at the opening).
OSErr qcOpenMovieFile(Movie *movie, const char *path);

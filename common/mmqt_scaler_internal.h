// Internal steps of the frame scaler, shared by its source files and visible to its tests.
#pragma once

#include "mmqt.h"
#include "qt_workers.h"

// The widened source image from 'j420' planes: 0, or -2 when the source format is not 'j420'.
OSErr unpackPixels(qcScaler scaler, const uint8_t *const planes[3], const int32_t lineSizes[3]);
// The scaled image to '2vuy' rows: 0, or -2 when the destination format is not '2vuy'.
OSErr repackPixels(qcScaler scaler, uint8_t *dstOutputPixels);
// Whether the B-spline path can serve these widths (source at least 1, destination even and at least 4).
bool Scaler_BSplineWidthsUsable(UInt32 srcWidth, UInt32 dstWidth);
// The most bands the widening and packing passes are cut into (the record's `bands`, 1 to this).
constexpr int32_t kScalerMostBands = 16;
// The instructions the widening and packing loops use: qt::simdInUse() (qt_simd.h) at each call. Every choice
// gives the same bytes.
using ScalerSimd = qt::Simd;

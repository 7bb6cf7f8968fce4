// The figures of the two DV standards that the programs work with, written once: the picture size a DV
// frame carries and the bytes a frame takes in a DV stream file (the locked sound rate is the exporter's, from
// qt_export.h). Every module above the decoder takes them from here; the platform layer takes the same
// figures from libavcodec's DV profiles.
#pragma once

#include "qt_export.h"  // kDVSoundRate: the locked sound rate, the DV exporter's own

constexpr int kDVWidth = 720;       // both standards
constexpr int kDVHeightNTSC = 480;  // 525/60
constexpr int kDVHeightPAL = 576;   // 625/50
constexpr int kDVFrameBytesNTSC = 120000;  // 10 DIF sequences of 150 blocks of 80 bytes
constexpr int kDVFrameBytesPAL = 144000;   // 12 DIF sequences
constexpr int kDVTimeScaleNTSC = 30000;    // NTSC frames last 1001/30000 s (29.97 a second)
constexpr int kDVFrameDurationNTSC = 1001;
constexpr int kDVFrameRatePAL = 25;       // PAL frames last 1/25 s

// Whether a picture rate (reduced) is PAL's own: only exactly 25/1 gives PAL.
constexpr bool DVIsPALRate(int num, int den) { return num == kDVFrameRatePAL && den == 1; }

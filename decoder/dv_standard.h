// The figures of the two DV standards that the engine works with, written once: the picture size a DV
// frame carries and its locked sound rate. The platform layer takes the same figures from libavcodec's DV
// profiles.
#pragma once

constexpr int kDVWidth = 720;       // both standards
constexpr int kDVHeightNTSC = 480;  // 525/60
constexpr int kDVHeightPAL = 576;   // 625/50
constexpr int kDVSoundRate = 48000;  // hertz: the locked 48 kHz sound of consumer DV

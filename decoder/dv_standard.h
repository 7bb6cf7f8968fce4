// The figures of the two DV standards that the programs work with, written once: the picture size a DV
// frame carries, the bytes a frame takes in a DV stream file and its locked sound rate. Every module above
// the decoder takes them from here; the platform layer takes the same figures from libavcodec's DV profiles.
#pragma once

constexpr int kDVWidth = 720;       // both standards
constexpr int kDVHeightNTSC = 480;  // 525/60
constexpr int kDVHeightPAL = 576;   // 625/50
constexpr int kDVFrameBytesNTSC = 120000;  // 10 DIF sequences of 150 blocks of 80 bytes
constexpr int kDVFrameBytesPAL = 144000;   // 12 DIF sequences
constexpr int kDVSoundRate = 48000;  // hertz: the locked 48 kHz sound of consumer DV

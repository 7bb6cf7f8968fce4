// The two DV standards the layer compresses and writes, as libavcodec's DV profiles hold their facts: NTSC
// (525/60, 720x480, 4:1:1) and PAL (625/50, 720x576, 4:2:0), IEC 61834 consumer DV at 25 Mbit/s, with 48 kHz
// sound. Internal to the layer.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/dv_profile.h>
}

#include "qt_export.h"  // kDVSoundRate

// libavcodec's profile of the standard; never null.
const AVDVProfile *DVProfile(bool pal);

// Bytes of one frame: 120000 (NTSC) or 144000 (PAL).
inline size_t DVFrameSize(bool pal) { return size_t(DVProfile(pal)->frame_size); }
inline int DVFrameWidth(bool pal) { return DVProfile(pal)->width; }
inline int DVFrameHeight(bool pal) { return DVProfile(pal)->height; }

// The output clock: frames per second as numerator / denominator (30000/1001 NTSC, 25/1 PAL).
inline int DVFrameRateNum(bool pal) { return DVProfile(pal)->time_base.den; }
inline int DVFrameRateDen(bool pal) { return DVProfile(pal)->time_base.num; }

// The number of 48 kHz sound samples that frame frameIndex carries: 1920 in PAL; in NTSC 1600, 1602, 1602,
// 1602, 1602 over each run of five frames (8008 samples for five frames of 1001/30000 s).
inline int DVSoundSamplesForFrame(bool pal, int64_t frameIndex) {
  return DVProfile(pal)->audio_samples_dist[frameIndex % 5];
}

// The fewest 48 kHz samples a frame may carry; an AAUX source pack stores its count less this.
inline int DVMinSoundSamples(bool pal) { return DVProfile(pal)->audio_min_samples[0]; }

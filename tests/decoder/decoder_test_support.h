// Helpers shared by the decoder front end's suites.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ffDecoder.h"

std::string fixture(const std::string &name);

inline bool isNoRecord(const ffDecoderState *state) { return uintptr_t(state) == 0xAFAFAFAFu; }

// Opens `path` with stderr captured; the captured text lands in *messages.
OSErr openCapturing(ffDecoderState **state, const std::string &path, std::string *messages);

// A checksum of a picture's visible 4:2:0 planes.
uint64_t pictureChecksum(const AVFrame *frame, int width, int height);
uint64_t fnv1a(const void *data, size_t size, uint64_t hash = 14695981039346656037ull);

// What FFmpeg's own decoders make of a file's first video and first sound stream, read and decoded
// directly with libavformat and libavcodec: every packet sent, every frame received, no final flush.
struct ReferenceDecode {
  std::vector<uint64_t> pictures;  // pictureChecksum of each picture, in output order
  double videoPacketBytes = 0;     // sizes of all packets of the video stream
  double audioPacketBytes = 0;     // sizes of all packets of the sound stream
  uint64_t soundChecksum = 0;      // fnv1a over the sound as interleaved signed 16-bit
  int64_t soundSamples = 0;        // samples per channel
  int sampleRate = 0;
  int channels = 0;
};

// audioDecoder: name of the sound decoder to use, or empty for no sound decoding.
ReferenceDecode decodeWithFFmpeg(const std::string &path, const std::string &videoDecoder,
                                 const std::string &audioDecoder);

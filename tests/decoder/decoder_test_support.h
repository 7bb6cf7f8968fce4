// Helpers shared by the decoder front end's suites.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "failure_hooks.h"
#include "ffDecoder.h"

std::string fixture(const std::string &name);

inline bool isNoRecord(const ffDecoderState *state) { return uintptr_t(state) == kNoRecordAddress; }

// Opens `path` with stderr captured; the captured text lands in *messages.
OSErr openCapturing(ffDecoderState **state, const std::string &path, std::string *messages);

// A checksum of a picture's visible 4:2:0 planes.
uint64_t pictureChecksum(const AVFrame *frame, int width, int height);
uint64_t fnv1a(const void *data, size_t size, uint64_t hash = 14695981039346656037ull);

// What FFmpeg's own decoders make of a file's first video and first sound stream, read and decoded
// directly with libavformat and libavcodec: every packet sent (a refused one passed over), every frame
// received, the video decoder drained at the end.
struct ReferenceDecode {
  std::vector<uint64_t> pictures;  // pictureChecksum of each picture, in output order
  double videoPacketBytes = 0;     // sizes of all packets of the video stream
  double audioPacketBytes = 0;     // sizes of all packets of the sound stream
  uint64_t soundChecksum = 0;      // fnv1a over the sound as interleaved signed 16-bit
  int64_t soundSamples = 0;        // samples per channel
  int sampleRate = 0;
  int channels = 0;
};

// audioDecoder: name of the sound decoder to use, or empty for no sound decoding. drain: false leaves out the
// pictures that only the drain at the end brings out (the one-packet calls never drain).
ReferenceDecode decodeWithFFmpeg(const std::string &path, const std::string &videoDecoder,
                                 const std::string &audioDecoder, bool drain = true);

// A test of one decoder record: opened from a fixture by open(), disposed after the test. What the decode
// calls hand out is kept by keepPicture() and keepSound(), for comparison with a ReferenceDecode.
class DecoderRecordTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { av_register_all(); }

  void open(const std::string &name) {
    std::string messages;
    ASSERT_EQ(openCapturing(&state_, fixture(name), &messages), noErr) << messages;
  }
  void TearDown() override {
    if (state_ && !isNoRecord(state_)) {
      EXPECT_EQ(ffDecoder_Dispose(state_), noErr);
    }
  }

  AVCodecContext *video() { return ffDecoder_CodecContext(state_, state_->video_stream_index); }
  AVCodecContext *audio() { return ffDecoder_CodecContext(state_, state_->audio_stream_index); }

  // The record's picture joins `pictures_`.
  void keepPicture() { pictures_.push_back(pictureChecksum(state_->frame, video()->width, video()->height)); }
  // The record's sound block joins the running checksum and sample count.
  void keepSound() {
    soundChecksum_ = fnv1a(state_->audioBuffer, state_->audioDataSize, soundChecksum_);
    soundSamples_ += state_->audioSampleCount;
  }

  // The record's sound block is a second of 48 kHz mono silence, as a sound call gives it for an input
  // without decodable sound.
  void expectSecondOfSilence() {
    EXPECT_EQ(state_->audioDataSize, 96000);
    EXPECT_EQ(state_->audioChannelCount, 1);
    EXPECT_EQ(state_->audioSampleRate, 48000u);
    EXPECT_EQ(state_->audioSampleCount, 48000);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(state_->audioBuffer);
    EXPECT_EQ(std::count(bytes, bytes + 96000, 0), 96000);
  }

  ffDecoderState *state_ = nullptr;
  std::vector<uint64_t> pictures_;
  uint64_t soundChecksum_ = 14695981039346656037ull;
  int64_t soundSamples_ = 0;
};

// Decoding: pictures and sound against FFmpeg's own decoders, progress, silence, errors and the end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "decoder_test_support.h"

namespace {

class Decoding : public DecoderRecordTest {
 protected:
  // One video call; on success the picture's checksum joins `pictures`.
  OSErr decodeVideo() {
    OSErr err = ffDecoder_DecodeVideo(state_);
    if (err == noErr) keepPicture();
    return err;
  }
  // One sound call; on success the block joins the running checksum and sample count.
  OSErr decodeAudio() {
    OSErr err = ffDecoder_DecodeAudio(state_);
    if (err == noErr) {
      EXPECT_EQ(state_->audioSampleCount * state_->audioChannelCount * 2, state_->audioDataSize);
      keepSound();
    }
    return err;
  }
};

// ---- every picture and every sample, in order, whichever side asks first ----

enum class Order { VideoThenSound, Interleaved };

struct DecodeCase {
  const char *file;
  Order order;
  double seconds;  // the sound's length, or 0 when it is not known
};

void PrintTo(const DecodeCase &c, std::ostream *os) {
  *os << c.file << (c.order == Order::Interleaved ? " interleaved" : " video first");
}

class DecodeToTheEnd : public Decoding, public testing::WithParamInterface<DecodeCase> {};

TEST_P(DecodeToTheEnd, YieldsWhatFFmpegsDecodersYieldAndCountsEveryPacketTakenUp) {
  const DecodeCase &c = GetParam();
  open(c.file);
  const bool sound = state_->audio_stream_index >= 0;
  ReferenceDecode ref = decodeWithFFmpeg(fixture(c.file), video()->codec->name, sound ? audio()->codec->name : "");

  bytes_read = 0;
  OSErr videoErr = noErr, soundErr = sound ? OSErr(noErr) : OSErr(kZorvanEndOfInput);
  if (c.order == Order::VideoThenSound) {
    while ((videoErr = decodeVideo()) == noErr) {
    }
    EXPECT_EQ(bytes_read, ref.videoPacketBytes);  // sound packets read on the way are not counted yet
    while (sound && (soundErr = decodeAudio()) == noErr) {
    }
  } else {
    // Two sound blocks per picture, each side going on alone once the other has ended.
    while (videoErr == noErr || soundErr == noErr) {
      if (videoErr == noErr) videoErr = decodeVideo();
      for (int i = 0; i < 2 && soundErr == noErr; i++) soundErr = decodeAudio();
    }
  }
  EXPECT_EQ(videoErr, kZorvanEndOfInput);
  EXPECT_EQ(soundErr, kZorvanEndOfInput);
  EXPECT_EQ(bytes_read, ref.videoPacketBytes + ref.audioPacketBytes);
  EXPECT_EQ(state_->videoPacketList, nullptr);
  EXPECT_EQ(state_->audioPacketList, nullptr);

  ASSERT_GT(ref.pictures.size(), 10u);
  EXPECT_EQ(pictures_, ref.pictures);
  if (sound) {
    EXPECT_EQ(soundSamples_, ref.soundSamples);
    EXPECT_EQ(soundChecksum_, ref.soundChecksum);
    EXPECT_EQ((int)state_->audioSampleRate, ref.sampleRate);
    EXPECT_EQ(state_->audioChannelCount, ref.channels);
    if (c.seconds > 0) {
      EXPECT_NEAR(double(soundSamples_) / ref.sampleRate, c.seconds, 0.06);
    }
  }

  // The end stays the end, and counts nothing more.
  double counted = bytes_read;
  EXPECT_EQ(ffDecoder_DecodeVideo(state_), kZorvanEndOfInput);
  EXPECT_EQ(ffDecoder_DecodeVideo(state_), kZorvanEndOfInput);
  if (sound) {
    EXPECT_EQ(ffDecoder_DecodeAudio(state_), kZorvanEndOfInput);
  }
  EXPECT_EQ(bytes_read, counted);
  // The last picture handed out is still there.
  EXPECT_EQ(pictureChecksum(state_->frame, video()->width, video()->height), ref.pictures.back());
}

INSTANTIATE_TEST_SUITE_P(Inputs, DecodeToTheEnd,
                         testing::Values(DecodeCase{"ps_mp2.mpg", Order::VideoThenSound, 2.0},
                                         DecodeCase{"ps_mp2.mpg", Order::Interleaved, 2.0},
                                         DecodeCase{"vob_lpcm.vob", Order::VideoThenSound, 2.0},
                                         DecodeCase{"vob_lpcm.vob", Order::Interleaved, 2.0},
                                         DecodeCase{"ts_mp2.ts", Order::Interleaved, 2.0},
                                         DecodeCase{"mpeg1_system.mpg", Order::Interleaved, 2.0},
                                         DecodeCase{"es_mpeg2.m2v", Order::VideoThenSound, 0},
                                         DecodeCase{"truncated.mpg", Order::Interleaved, 0}));

// ---- inputs without decodable sound ----

TEST_F(Decoding, WithoutSoundEverySoundCallGivesASecondOfSilence) {
  open("es_mpeg2.m2v");
  auto expectSilence = [&] {
    double counted = bytes_read;
    memset(state_->audioBuffer, 0x5A, 96000);
    ASSERT_EQ(ffDecoder_DecodeAudio(state_), noErr);
    expectSecondOfSilence();
    EXPECT_EQ(bytes_read, counted);  // no packet is read for it
    EXPECT_EQ(state_->audioPacketList, nullptr);
  };
  expectSilence();
  ASSERT_EQ(decodeVideo(), noErr);
  expectSilence();
  while (decodeVideo() == noErr) {
  }
  expectSilence();  // also after the end of the input
}

TEST_F(Decoding, AC3SoundIsNeverQueuedWhileVideoIsDecoded) {
  open("vob_ac3.vob");
  ASSERT_EQ(state_->doAC3, 1);
  ReferenceDecode ref = decodeWithFFmpeg(fixture("vob_ac3.vob"), video()->codec->name, "");
  bytes_read = 0;
  OSErr err;
  while ((err = decodeVideo()) == noErr) {
    ASSERT_EQ(state_->audioPacketList, nullptr);
    ASSERT_EQ(state_->videoPacketList, nullptr);
  }
  EXPECT_EQ(err, kZorvanEndOfInput);
  EXPECT_EQ(pictures_, ref.pictures);
  EXPECT_EQ(bytes_read, ref.videoPacketBytes);
  EXPECT_EQ(ffDecoder_DecodeAudio(state_), noErr);
  EXPECT_EQ(state_->audioSampleCount, 48000);
}

// Run under the sanitizers, this shows that nothing a record holds outlives it.
TEST_F(Decoding, DisposeReleasesQueuedAndCurrentPacketsOfBothSides) {
  open("ps_mp2.mpg");
  for (int i = 0; i < 10; i++) ASSERT_EQ(decodeVideo(), noErr);
  EXPECT_NE(state_->audioPacketList, nullptr);  // sound read on the way waits for its side
  ASSERT_EQ(decodeAudio(), noErr);
  EXPECT_NE(state_->currentVideoPacket, nullptr);
  EXPECT_NE(state_->currentAudioPacket, nullptr);
  EXPECT_NE(state_->audioPacketList, nullptr);
  EXPECT_EQ(ffDecoder_Dispose(state_), noErr);
  state_ = nullptr;
}

// ---- decoder errors ----

TEST_F(Decoding, ADecoderErrorIsReportedAndTheSameBytesMeetTheDecoderAgain) {
  open("corrupt_es.m2v");
  ReferenceDecode ref = decodeWithFFmpeg(fixture("corrupt_es.m2v"), video()->codec->name, "");
  bytes_read = 0;
  OSErr err;
  testing::internal::CaptureStderr();  // the decoder's own complaint
  while ((err = decodeVideo()) == noErr) {
  }
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(err, kZorvanDecoderError);
  // Every picture before the damaged one came out, and the damaged packet is the last one counted.
  EXPECT_EQ(pictures_, ref.pictures);
  EXPECT_EQ(bytes_read, ref.videoPacketBytes);

  ASSERT_NE(state_->currentVideoPacket, nullptr);
  ffPacketList *packet = state_->currentVideoPacket;
  uint8_t *data = state_->currentVideoDataToDecode;
  int32_t count = state_->currentVideoDataToDecode_ByteCount;
  EXPECT_EQ(data, packet->pkt->data);
  EXPECT_EQ(count, packet->pkt->size);

  testing::internal::CaptureStderr();
  EXPECT_EQ(ffDecoder_DecodeVideo(state_), kZorvanDecoderError);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("Invalid frame dimensions 0x0"));
  EXPECT_EQ(state_->currentVideoPacket, packet);
  EXPECT_EQ(state_->currentVideoDataToDecode, data);
  EXPECT_EQ(state_->currentVideoDataToDecode_ByteCount, count);
  EXPECT_EQ(bytes_read, ref.videoPacketBytes);
}

}  // namespace

// The one-packet decode calls: one packet to the decoder per call, with their own statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "decoder_test_support.h"
#include "packets.h"

namespace {

class OnePacket : public DecoderRecordTest {
 protected:
  // One video call; a picture that came with it joins `pictures_`.
  OSErr video111() {
    static int marker;
    state_->frame->opaque = &marker;  // replaced when a new picture lands in `frame`
    OSErr err = ffDecoder_DecodeVideo111(state_);
    if ((err == noErr || err == kDecode111PacketUsedUp) && state_->frame->opaque != &marker) keepPicture();
    return err;
  }
  // One sound call, its note captured; the block joins the running checksum.
  OSErr audio111(std::string *note = nullptr) {
    testing::internal::CaptureStdout();
    OSErr err = ffDecoder_DecodeAudio111(state_);
    fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (note) *note = printed;
    if (err == noErr && state_->audio_stream_index != -1) {
      EXPECT_EQ(printed, "audio: data size is " + std::to_string(state_->audioDataSize) + "\n");
      keepSound();
    }
    return err;
  }
};

double allPacketBytes(const std::string &path) {
  double total = 0;
  for (const FilePacket &p : readPackets(path)) total += p.size;
  return total;
}

// Alternating calls to the end: every picture and every sample that FFmpeg's decoders make of the file, in
// order, every packet counted once when it is read, and each video call uses up its packet.
TEST_F(OnePacket, AlternatingCallsDecodeTheWholeInput) {
  open("ps_mp2.mpg");
  ReferenceDecode ref = decodeWithFFmpeg(fixture("ps_mp2.mpg"), video()->codec->name, audio()->codec->name, false);
  bytes_read = 0;
  OSErr videoErr = kDecode111PacketUsedUp, soundErr = noErr;
  std::string note;
  ASSERT_EQ(audio111(&note), noErr);
  EXPECT_EQ(note, "audio: data size is 4608\n");  // one MP2 frame: 1152 samples, 2 channels
  EXPECT_EQ(state_->audioChannelCount, 2);
  EXPECT_EQ(state_->audioSampleRate, 48000u);
  EXPECT_EQ(state_->audioSampleCount, 1152);
  for (int calls = 0; calls < 10000 && (videoErr == kDecode111PacketUsedUp || soundErr == noErr); calls++) {
    if (videoErr == kDecode111PacketUsedUp) videoErr = video111();
    if (soundErr == noErr) soundErr = audio111();
  }
  EXPECT_THAT(videoErr, testing::AnyOf(kDecode111VideoEndAtFirstRead, kDecode111VideoEndAtLaterRead));
  EXPECT_THAT(soundErr, testing::AnyOf(kDecode111AudioEndAtFirstRead, kDecode111AudioEndAtLaterRead));
  EXPECT_EQ(pictures_, ref.pictures);
  EXPECT_EQ(soundChecksum_, ref.soundChecksum);
  EXPECT_EQ(soundSamples_, ref.soundSamples);
  EXPECT_EQ(bytes_read, allPacketBytes(fixture("ps_mp2.mpg")));
  EXPECT_EQ(state_->videoPacketList, nullptr);
  EXPECT_EQ(state_->audioPacketList, nullptr);
  // At the end, again and again: the first read of the call finds nothing.
  EXPECT_EQ(video111(), kDecode111VideoEndAtFirstRead);
  EXPECT_EQ(audio111(), kDecode111AudioEndAtFirstRead);
}

// Sound after the last picture: the video call reads it into the sound queue and then meets the end (-4);
// the sound calls then take their packets from the queue without counting them again.
TEST_F(OnePacket, VideoEndsAtALaterReadWhenSoundFollowsTheLastPicture) {
  open("dec111_longsound.mpg");
  ReferenceDecode ref =
      decodeWithFFmpeg(fixture("dec111_longsound.mpg"), video()->codec->name, audio()->codec->name, false);
  bytes_read = 0;
  OSErr err;
  int calls = 0;
  while ((err = video111()) == kDecode111PacketUsedUp && ++calls < 1000) {
  }
  EXPECT_EQ(err, kDecode111VideoEndAtLaterRead);
  EXPECT_EQ(pictures_, ref.pictures);
  EXPECT_EQ(video111(), kDecode111VideoEndAtFirstRead);
  const double afterVideo = bytes_read;
  EXPECT_EQ(afterVideo, allPacketBytes(fixture("dec111_longsound.mpg")));
  EXPECT_NE(state_->audioPacketList, nullptr);
  while ((err = audio111()) == noErr && ++calls < 3000) {
  }
  EXPECT_EQ(err, kDecode111AudioEndAtFirstRead);
  EXPECT_EQ(bytes_read, afterVideo);
  EXPECT_EQ(soundChecksum_, ref.soundChecksum);
}

// Pictures after the last sound: the sound call reads them into the video queue and then meets the end (-6).
TEST_F(OnePacket, SoundEndsAtALaterReadWhenPicturesFollowTheLastSound) {
  open("dec111_shortsound.mpg");
  ReferenceDecode ref =
      decodeWithFFmpeg(fixture("dec111_shortsound.mpg"), video()->codec->name, audio()->codec->name, false);
  bytes_read = 0;
  OSErr err;
  int calls = 0;
  while ((err = audio111()) == noErr && ++calls < 1000) {
  }
  EXPECT_EQ(err, kDecode111AudioEndAtLaterRead);
  EXPECT_EQ(audio111(), kDecode111AudioEndAtFirstRead);
  EXPECT_EQ(soundChecksum_, ref.soundChecksum);
  EXPECT_EQ(bytes_read, allPacketBytes(fixture("dec111_shortsound.mpg")));
  while ((err = video111()) == kDecode111PacketUsedUp && ++calls < 3000) {
  }
  EXPECT_EQ(err, kDecode111VideoEndAtFirstRead);
  EXPECT_EQ(pictures_, ref.pictures);
}

// A decoder that still holds pictures refuses a new packet for the moment: the call hands out one of those
// pictures (0) and keeps the packet, whole and current; the next call sends it before reading anything.
TEST_F(OnePacket, PictureBeforeThePacketIsTakenLeavesThePacketCurrent) {
  open("es_mpeg2.m2v");
  // Fill the record's decoder with pictures from a reader of our own.
  AVFormatContext *ic = nullptr;
  ASSERT_EQ(avformat_open_input(&ic, fixture("es_mpeg2.m2v").c_str(), nullptr, nullptr), 0);
  AVPacket *pkt = av_packet_alloc();
  int sent = 0;
  for (; sent < 50 && av_read_frame(ic, pkt) >= 0; sent++) {
    const int ret = avcodec_send_packet(video(), pkt);
    av_packet_unref(pkt);
    if (ret == AVERROR(EAGAIN)) break;
    ASSERT_GE(ret, 0);
  }
  av_packet_free(&pkt);
  avformat_close_input(&ic);
  ASSERT_LT(sent, 50) << "the decoder never refused a packet";

  bytes_read = 0;
  ASSERT_EQ(video111(), noErr);
  ASSERT_EQ(pictures_.size(), 1u);
  ffPacketList *packet = state_->currentVideoPacket;
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(state_->currentVideoDataToDecode, packet->pkt->data);
  EXPECT_EQ(state_->currentVideoDataToDecode_ByteCount, packet->pkt->size);
  const double counted = bytes_read;
  EXPECT_EQ(counted, packet->pkt->size);

  // The same packet goes next; once it is taken (3) it is released and the call after reads a new one.
  OSErr err = noErr;
  for (int i = 0; i < 10 && err == noErr; i++) {
    err = video111();
    EXPECT_EQ(bytes_read, counted);
    if (err == noErr) {
      EXPECT_EQ(state_->currentVideoPacket, packet);
    }
  }
  EXPECT_EQ(err, kDecode111PacketUsedUp);
  EXPECT_EQ(state_->currentVideoPacket, nullptr);
  EXPECT_EQ(state_->currentVideoDataToDecode_ByteCount, -1);
  EXPECT_EQ(video111(), kDecode111PacketUsedUp);
  EXPECT_GT(bytes_read, counted);
}

// A packet the decoder fails on is reported (1) and stays current; the next call goes on with a new packet.
TEST_F(OnePacket, DecoderErrorThenTheNextPacket) {
  open("corrupt_es.m2v");
  OSErr err;
  int calls = 0, errors = 0;
  testing::internal::CaptureStderr();  // the decoder's own complaint
  while ((err = video111()) != kDecode111VideoEndAtFirstRead && ++calls < 1000) {
    if (err == kZorvanDecoderError) {
      errors++;
      EXPECT_NE(state_->currentVideoPacket, nullptr);
    } else {
      EXPECT_EQ(err, kDecode111PacketUsedUp);
    }
  }
  testing::internal::GetCapturedStderr();
  EXPECT_LT(calls, 1000);
  EXPECT_GE(errors, 1);
  EXPECT_GT(pictures_.size(), 10u);  // pictures after the damaged one came out too
}

TEST_F(OnePacket, SilenceWithoutSound) {
  open("nosound.mpg");
  bytes_read = 0;
  memset(state_->audioBuffer, 0x55, 96000);
  std::string note;
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(audio111(&note), noErr);
    EXPECT_EQ(note, "");
    expectSecondOfSilence();
  }
  EXPECT_EQ(bytes_read, 0);
  EXPECT_EQ(state_->videoPacketList, nullptr);
}

}  // namespace

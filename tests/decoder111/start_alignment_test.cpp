// Start alignment: discarding packets at the start until video and sound begin at matching time stamps.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "decoder_test_support.h"
#include "packets.h"

namespace {

class StartAlignment : public DecoderRecordTest {
 protected:
  void open(const std::string &name) {
    DecoderRecordTest::open(name);
    if (HasFatalFailure()) return;
    packets_ = readPackets(fixture(name));
    ASSERT_FALSE(packets_.empty());
  }
  // The n-th packet (from 0) of a stream in file order.
  const FilePacket &nth(int stream, int n) const {
    for (const FilePacket &p : packets_)
      if (p.stream == stream && n-- == 0) return p;
    static const FilePacket none{-1, 0, 0};
    return none;
  }
  static void startCapture() { testing::internal::CaptureStdout(); }
  static std::string endCapture() {
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  std::vector<FilePacket> packets_;
};

// Video from 9000, sound 3000, 6000, 9000 ...: the two early sound packets go, with one note for each packet
// taken at the start of each side and one for each sound packet taken to catch up.
TEST_F(StartAlignment, DiscardsTheSoundThatStartsBeforeTheVideo) {
  open("dec111_sync.ts");
  const int v = state_->video_stream_index, a = state_->audio_stream_index;
  ASSERT_EQ(nth(v, 0).pts, 9000);
  ASSERT_EQ(nth(a, 0).pts, 3000);
  ASSERT_EQ(nth(a, 2).pts, 9000);

  bytes_read = 0;
  state_->do_sync = 1;
  startCapture();
  const OSErr err = ffDecoder_DecodeAudio(state_);
  EXPECT_EQ(endCapture(),
            "tossing null video pts\n"
            "tossing null audio pts\n"
            "tossing audio to catch up to video pts\n"
            "tossing audio to catch up to video pts\n");
  ASSERT_EQ(err, noErr);
  EXPECT_EQ(state_->do_sync, 0);

  // The first sound block came from the packet stamped 9000; the video starts from its first packet, whole.
  ASSERT_NE(state_->currentAudioPacket, nullptr);
  EXPECT_EQ(state_->currentAudioPacket->pkt->pts, 9000);
  EXPECT_EQ(state_->audioSampleCount, 1152);
  ASSERT_NE(state_->currentVideoPacket, nullptr);
  EXPECT_EQ(state_->currentVideoPacket->pkt->pts, 9000);
  EXPECT_EQ(state_->currentVideoDataToDecode, state_->currentVideoPacket->pkt->data);
  EXPECT_EQ(state_->currentVideoDataToDecode_ByteCount, state_->currentVideoPacket->pkt->size);
  // The sound read while looking for the video waits in its queue from 12000 on.
  ASSERT_NE(state_->audioPacketList, nullptr);
  EXPECT_EQ(state_->audioPacketList->pkt->pts, 12000);

  // Every packet the alignment took is counted, the discarded ones too.
  EXPECT_EQ(bytes_read, double(nth(v, 0).size + nth(a, 0).size + nth(a, 1).size + nth(a, 2).size));

  // Spent: later calls align nothing.
  startCapture();
  EXPECT_EQ(ffDecoder_DecodeVideo(state_), noErr);
  EXPECT_EQ(ffDecoder_DecodeAudio(state_), noErr);
  EXPECT_EQ(endCapture(), "");
  EXPECT_EQ(state_->currentAudioPacket->pkt->pts, 12000);
}

// Sound from 9000, video 3000, 6003, 9006 ...: the video catches up, silently.
TEST_F(StartAlignment, DiscardsTheVideoThatStartsBeforeTheSound) {
  open("dec111_sync_late_sound.ts");
  const int v = state_->video_stream_index, a = state_->audio_stream_index;
  ASSERT_EQ(nth(v, 2).pts, 9006);
  bytes_read = 0;
  state_->do_sync = 1;
  startCapture();
  const OSErr err = ffDecoder_DecodeAudio(state_);
  EXPECT_EQ(endCapture(), "tossing null video pts\ntossing null audio pts\n");
  ASSERT_EQ(err, noErr);
  ASSERT_NE(state_->currentAudioPacket, nullptr);
  EXPECT_EQ(state_->currentAudioPacket->pkt->pts, 9000);
  ASSERT_NE(state_->currentVideoPacket, nullptr);
  EXPECT_EQ(state_->currentVideoPacket->pkt->pts, 9006);
  EXPECT_EQ(state_->currentVideoDataToDecode, state_->currentVideoPacket->pkt->data);
  EXPECT_EQ(state_->currentVideoDataToDecode_ByteCount, state_->currentVideoPacket->pkt->size);
  EXPECT_EQ(bytes_read, double(nth(v, 0).size + nth(v, 1).size + nth(v, 2).size + nth(a, 0).size));
}

TEST_F(StartAlignment, UnarmedRecordPrintsNothingAndDiscardsNothing) {
  open("dec111_sync.ts");
  ASSERT_EQ(state_->do_sync, 0);
  startCapture();
  EXPECT_EQ(ffDecoder_DecodeAudio(state_), noErr);
  EXPECT_EQ(ffDecoder_DecodeVideo(state_), noErr);
  EXPECT_EQ(endCapture(), "");
  EXPECT_EQ(state_->do_sync, 0);
  EXPECT_EQ(state_->audioSampleCount, 1152);
  ASSERT_NE(state_->audioPacketList, nullptr);  // the first sound packet was decoded, the rest wait
  EXPECT_EQ(state_->audioPacketList->pkt->pts, 6000);
}

TEST_F(StartAlignment, ArmedRecordWithoutSoundStaysArmedAndDecodesAsUsual) {
  open("nosound.mpg");
  ffDecoderState *plain = nullptr;
  ASSERT_EQ(openCapturing(&plain, fixture("nosound.mpg"), nullptr), noErr);

  state_->do_sync = 1;
  startCapture();
  bytes_read = 0;
  EXPECT_EQ(ffDecoder_DecodeVideo(state_), noErr);
  EXPECT_EQ(ffDecoder_DecodeAudio(state_), noErr);  // silence
  const double armedBytes = bytes_read;
  bytes_read = 0;
  EXPECT_EQ(ffDecoder_DecodeVideo(plain), noErr);
  EXPECT_EQ(endCapture(), "");
  EXPECT_EQ(state_->do_sync, 1);
  EXPECT_EQ(armedBytes, bytes_read);
  AVCodecContext *ctx = ffDecoder_CodecContext(state_, state_->video_stream_index);
  EXPECT_EQ(pictureChecksum(state_->frame, ctx->width, ctx->height), pictureChecksum(plain->frame, ctx->width, ctx->height));
  EXPECT_EQ(ffDecoder_Dispose(plain), noErr);
}

}  // namespace

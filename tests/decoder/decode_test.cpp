// Decoding: pictures and sound against FFmpeg's own decoders, progress, silence, errors and the end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "decoder_test_support.h"
#include "ffDecoder_ahead.h"
#include "ffDecoder_internal.h"
#include "qt_workers.h"

namespace {

// The decode-ahead thread starts only where the thread budget lets the decoder overlap with its caller: two
// usable CPUs or more, counted once, at the process's first decoder record (CTest runs each test here in a
// process of its own). A process held to one CPU (taskset, a narrow cpuset) is let onto every CPU of the
// machine first, so that the cases decoded ahead run the thread and do not compare plain decoding with
// itself. False when the process stays on one CPU: the thread never starts there (tests/threads checks that).
bool letTheThreadDecodeAhead() {
  const long machine = sysconf(_SC_NPROCESSORS_CONF);
  if (qt::usableCPUs() < 2 && machine >= 2) {
    cpu_set_t *set = CPU_ALLOC(size_t(machine));
    const size_t size = CPU_ALLOC_SIZE(size_t(machine));
    CPU_ZERO_S(size, set);
    for (long cpu = 0; cpu < machine; cpu++) CPU_SET_S(size_t(cpu), size, set);
    (void)sched_setaffinity(0, size, set);  // the kernel keeps it within the cpuset, which may leave one
    CPU_FREE(set);
  }
  return qt::threadBudget().overlap;
}
constexpr const char *kOneCPU = "the process may use one CPU only, where the decode-ahead thread never starts";

// Polls `condition` until it holds or `limit` has passed; its last answer.
bool waitUntil(const std::function<bool()> &condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// True once the record's thread, asked for pictures ahead, has queued as many as it may, or has ended its run
// (the end of the input, a failure): it has decoded on its own while the caller waited.
bool queuedAllItMay(const ffDecoderState *state) {
  std::lock_guard<std::mutex> hold(state->ahead->control);
  return state->ahead->answers.size() == ffDecodeAhead::kDepth || !state->ahead->running;
}

// The threads of this process, its main thread included.
int threadsOfThisProcess() {
  int n = 0;
  for ([[maybe_unused]] const auto &task : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

class Decoding : public DecoderRecordTest {
 protected:
  // One video call; on success the picture's checksum joins `pictures`, and with `ahead_` the next picture is
  // asked for on the record's thread, as the pipeline asks for it. Once asked, the thread has every later
  // call's answer queued or on its way, and the call takes it: `answeredAhead_` counts those calls.
  OSErr decodeVideo() {
    if (ahead_ && state_->ahead && ffdec::decoding_ahead(state_)) answeredAhead_++;
    OSErr err = ffDecoder_DecodeVideo(state_);
    if (err == noErr) keepPicture();
    if (err == noErr && ahead_) ffDecoder_DecodeVideoAhead(state_);
    return err;
  }
  bool ahead_ = false;
  int answeredAhead_ = 0;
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

// Each case is run with every picture decoded in its call, and with the next one decoded ahead while the
// sound calls come between: the answers, the pictures and the bytes counted are the same.
class DecodeToTheEnd : public Decoding, public testing::WithParamInterface<std::tuple<DecodeCase, bool>> {};

TEST_P(DecodeToTheEnd, YieldsWhatFFmpegsDecodersYieldAndCountsEveryPacketTakenUp) {
  const DecodeCase &c = std::get<0>(GetParam());
  ahead_ = std::get<1>(GetParam());
  if (ahead_ && !letTheThreadDecodeAhead()) GTEST_SKIP() << kOneCPU;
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
  if (ahead_) {
    // Every call after the first, the end's included, answered by the thread.
    EXPECT_EQ(answeredAhead_, int(pictures_.size())) << "video calls that the thread did not answer";
  }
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
                         testing::Combine(testing::Values(DecodeCase{"ps_mp2.mpg", Order::VideoThenSound, 2.0},
                                                          DecodeCase{"ps_mp2.mpg", Order::Interleaved, 2.0},
                                                          DecodeCase{"vob_lpcm.vob", Order::VideoThenSound, 2.0},
                                                          DecodeCase{"vob_lpcm.vob", Order::Interleaved, 2.0},
                                                          DecodeCase{"ts_mp2.ts", Order::Interleaved, 2.0},
                                                          DecodeCase{"mpeg1_system.mpg", Order::Interleaved, 2.0},
                                                          DecodeCase{"es_mpeg2.m2v", Order::VideoThenSound, 0},
                                                          DecodeCase{"truncated.mpg", Order::Interleaved, 0}),
                                          testing::Bool()));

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

// ---- one layout and one size ----

// The pipeline builds its scaler for the first picture's size and reads every picture as 4:2:0. A 4:2:2
// picture read so would take its chroma from the top half only; a smaller later picture would be read past
// its end.
TEST_F(Decoding, EveryPictureIsHandedOutAs420OfTheStreamsFirstSize) {
  struct Case {
    const char *file;
    int firstCb, lastCb;  // Cb of the first picture's top and of the last picture's bottom
  } cases[] = {
      {"sizechange.m2v", 182, 97},  // 352x240, then 176x120
      {"yuv422.m2v", 182, 97},      // 352x240, the bottom half in another colour
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    open(c.file);
    ReferenceDecode ref = decodeWithFFmpeg(fixture(c.file), video()->codec->name, "");
    EXPECT_EQ(state_->pictureWidth, 352);
    EXPECT_EQ(state_->pictureHeight, 240);
    int pictures = 0, firstCb = 0;
    while (ffDecoder_DecodeVideo(state_) == noErr) {
      const AVFrame *f = state_->frame;
      ASSERT_EQ(f->format, AV_PIX_FMT_YUV420P);
      ASSERT_EQ(f->width, 352);
      ASSERT_EQ(f->height, 240);
      if (pictures++ == 0) firstCb = f->data[1][10 * f->linesize[1] + 88];
    }
    EXPECT_EQ(pictures, int(ref.pictures.size()));
    const AVFrame *last = state_->frame;
    EXPECT_NEAR(firstCb, c.firstCb, 3);
    EXPECT_NEAR(last->data[1][110 * last->linesize[1] + 88], c.lastCb, 3);
    EXPECT_EQ(ffDecoder_Dispose(state_), noErr);
    state_ = nullptr;
  }
}

// ---- damaged input ----

// A packet the decoder refuses is passed over and decoding goes on, as FFmpeg's own tools go on.
class DamagedInput : public Decoding, public testing::WithParamInterface<std::tuple<const char *, bool>> {};

TEST_P(DamagedInput, GoesOnPastRefusedPacketsToEveryPictureFFmpegDecodes) {
  const char *file = std::get<0>(GetParam());
  ahead_ = std::get<1>(GetParam());
  if (ahead_ && !letTheThreadDecodeAhead()) GTEST_SKIP() << kOneCPU;
  open(file);
  ReferenceDecode ref = decodeWithFFmpeg(fixture(file), video()->codec->name, "");
  bytes_read = 0;
  OSErr err;
  testing::internal::CaptureStderr();  // the decoder's own complaints
  while ((err = decodeVideo()) == noErr) {
  }
  std::string complaints = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, kZorvanEndOfInput) << complaints;
  EXPECT_EQ(pictures_, ref.pictures);
  EXPECT_EQ(bytes_read, ref.videoPacketBytes) << "every packet was taken up, the refused ones too";
  EXPECT_GT(pictures_.size(), 40u);
  if (ahead_) {
    EXPECT_EQ(answeredAhead_, int(pictures_.size())) << "video calls that the thread did not answer";
  }
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedInput,
                         testing::Combine(testing::Values("corrupt_es.m2v", "midsize.mpg", "flipped.ts", "flipped.mpg"),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<const char *, bool>> &caseInfo) {
                           std::string n = std::get<0>(caseInfo.param);
                           return n.substr(0, n.find('.')) + "_" + n.substr(n.find('.') + 1) +
                                  (std::get<1>(caseInfo.param) ? "_ahead" : "");
                         });

TEST_F(Decoding, ARefusedPictureIsReportedByTheDecoderAndSkipped) {
  open("corrupt_es.m2v");
  testing::internal::CaptureStderr();
  int pictures = 0;
  while (decodeVideo() == noErr) pictures++;
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("Invalid frame dimensions 0x0"));
  EXPECT_EQ(pictures, 48) << "the 12 pictures after the damaged header are lost, the 36 after them are not";
}

// Garbage that never yields a picture does not keep the video reading on and on: a run of refused packets
// of 4 MiB ends it as a decoder error, long before the input ends.
TEST_F(Decoding, ALongRunOfRefusedPacketsWithoutAPictureEndsTheVideo) {
  std::filesystem::path dir = std::filesystem::path(ZORVAN_BINARY_DIR) / "test-output" / "decoder";
  std::filesystem::create_directories(dir);
  std::string path = (dir / "refused-run.m2v").string();
  {
    std::ifstream one(fixture("onepicture-720x0.m2v"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(one)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 1000u);
    std::ofstream out(path, std::ios::binary);
    for (size_t total = 0; total < size_t(6 << 20); total += bytes.size()) out << bytes;
  }
  std::string messages;
  ASSERT_EQ(openCapturing(&state_, path, &messages), noErr) << messages;
  bytes_read = 0;
  testing::internal::CaptureStderr();
  OSErr err = decodeVideo();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, kZorvanDecoderError);
  EXPECT_GE(bytes_read, double(kDecodeFailureRunBytes));
  EXPECT_LT(bytes_read, double(kDecodeFailureRunBytes) + (1 << 20));
  EXPECT_TRUE(pictures_.empty());
  std::remove(path.c_str());
}

// ---- the next picture decoded ahead ----

// Every call answers as it would have without the picture decoded ahead: the same status, picture, sound and
// count of bytes taken, call by call, with sound calls between the pictures, through damage, a decoder error
// and the end of the input. The run decoded ahead shows that its thread ran: it fills its queue on its own
// after the first request, and every later video call finds its answer queued or on its way.
TEST_F(Decoding, ThePictureDecodedAheadChangesNoAnswerOfAnyCall) {
  if (!letTheThreadDecodeAhead()) GTEST_SKIP() << kOneCPU;
  std::filesystem::path dir = std::filesystem::path(ZORVAN_BINARY_DIR) / "test-output" / "decoder";
  std::filesystem::create_directories(dir);
  const std::string garbageTail = (dir / "pictures-then-refused-run.m2v").string();
  {
    auto bytesOf = [](const std::string &path) {
      std::ifstream in(path, std::ios::binary);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    std::string good = bytesOf(fixture("es_mpeg2.m2v")), bad = bytesOf(fixture("onepicture-720x0.m2v"));
    ASSERT_GT(good.size(), 1000u);
    ASSERT_GT(bad.size(), 1000u);
    std::ofstream out(garbageTail, std::ios::binary);
    out << good;
    for (size_t total = 0; total < size_t(5 << 20); total += bad.size()) out << bad;
  }

  struct Answer {
    char side;
    OSErr status;
    uint64_t content;  // the picture's checksum, or the sound block's
    double counted;    // bytes_read after the call
    bool operator==(const Answer &) const = default;
  };
  int videoCalls = 0, answeredAhead = 0;
  auto run = [&](const std::string &path, bool ahead) {
    std::vector<Answer> answers;
    std::string messages;
    videoCalls = answeredAhead = 0;
    EXPECT_EQ(openCapturing(&state_, path, &messages), noErr) << messages;
    if (!state_ || isNoRecord(state_)) return answers;
    bytes_read = 0;
    testing::internal::CaptureStderr();  // the decoder's complaints about the damage
    OSErr video = noErr, sound = noErr;
    while (video == noErr || sound == noErr) {
      if (video == noErr) {
        if (ahead && state_->ahead && ffdec::decoding_ahead(state_)) answeredAhead++;
        video = ffDecoder_DecodeVideo(state_);
        videoCalls++;
        uint64_t sum = video == noErr ? pictureChecksum(state_->frame, this->video()->width, this->video()->height) : 0;
        answers.push_back({'v', video, sum, bytes_read});
        if (video == noErr && ahead) {
          ffDecoder_DecodeVideoAhead(state_);
          if (videoCalls == 1) {
            EXPECT_NE(state_->ahead, nullptr) << "no decode-ahead thread";
            if (state_->ahead) {
              EXPECT_TRUE(waitUntil([&] { return queuedAllItMay(state_); })) << "the thread decodes nothing";
            }
          }
        }
      }
      for (int i = 0; i < 2 && sound == noErr; i++) {
        sound = ffDecoder_DecodeAudio(state_);
        uint64_t sum = sound == noErr ? fnv1a(state_->audioBuffer, size_t(state_->audioDataSize)) : 0;
        answers.push_back({'a', sound, sum, bytes_read});
        if (state_->audio_stream_index < 0) sound = kZorvanEndOfInput;  // silence for ever: one call is enough
      }
    }
    testing::internal::GetCapturedStderr();
    ffDecoder_Dispose(state_);
    state_ = nullptr;
    return answers;
  };

  for (const std::string &path : {fixture("ps_mp2.mpg"), fixture("flipped.mpg"), fixture("vob_lpcm.vob"), garbageTail}) {
    SCOPED_TRACE(path);
    std::vector<Answer> plain = run(path, false), ahead = run(path, true);
    ASSERT_GT(plain.size(), 20u);
    EXPECT_EQ(answeredAhead, videoCalls - 1) << "video calls that the thread did not answer";
    EXPECT_TRUE(plain == ahead);
    for (size_t i = 0; i < std::min(plain.size(), ahead.size()); i++) {
      if (plain[i] == ahead[i]) continue;
      ADD_FAILURE() << "call " << i << " (" << plain[i].side << "): status " << plain[i].status << " / "
                    << ahead[i].status << ", counted " << plain[i].counted << " / " << ahead[i].counted;
      break;
    }
    if (path == garbageTail) {
      EXPECT_EQ(plain.back().status, kZorvanDecoderError);
    }
  }
  std::remove(garbageTail.c_str());
}

// A record let go while its thread decodes ahead stops the thread, a picture being decoded finished first, and
// lets go of the pictures queued: the dispose returns, and the thread is gone with the record. The thread never
// writes into the picture handed out. Run under the sanitizers, this also shows that nothing the thread held
// outlives the record and that it touches nothing of the record once it is gone.
TEST_F(Decoding, ARecordDisposedWhileAPictureIsDecodedAheadLetsGoOfIt) {
  if (!letTheThreadDecodeAhead()) GTEST_SKIP() << kOneCPU;
  std::thread([] {}).join();  // a runtime's own helper threads (the sanitizers') start at the first thread
  const int threadsBefore = threadsOfThisProcess();
  struct Case {
    int pictures;
    bool queueFull;  // disposed once the thread has queued all it may; else at once, before or while it decodes
  };
  for (Case c : {Case{1, false}, Case{3, false}, Case{1, true}, Case{3, true}}) {
    SCOPED_TRACE(testing::Message() << c.pictures << (c.queueFull ? " picture(s), queue full" : " picture(s)"));
    open("ps_mp2.mpg");
    const int threadsOpen = threadsOfThisProcess();
    for (int i = 0; i < c.pictures; i++) {
      ASSERT_EQ(ffDecoder_DecodeVideo(state_), noErr);
      ffDecoder_DecodeVideoAhead(state_);
      ASSERT_NE(state_->ahead, nullptr);
    }
    EXPECT_EQ(threadsOfThisProcess(), threadsOpen + 1) << "the record's one thread";
    const uint64_t handedOut = pictureChecksum(state_->frame, video()->width, video()->height);
    if (c.queueFull) {
      ASSERT_TRUE(waitUntil([&] { return queuedAllItMay(state_); }));
      std::lock_guard<std::mutex> hold(state_->ahead->control);
      EXPECT_EQ(state_->ahead->answers.size(), ffDecodeAhead::kDepth);
    }
    const ffDecodeAhead *thread = state_->ahead;
    ffDecoder_DecodeVideoAhead(state_);  // a second request for the same picture changes nothing
    EXPECT_EQ(state_->ahead, thread);
    EXPECT_EQ(threadsOfThisProcess(), threadsOpen + 1);
    EXPECT_EQ(pictureChecksum(state_->frame, video()->width, video()->height), handedOut);
    EXPECT_EQ(ffDecoder_Dispose(state_), noErr);
    state_ = nullptr;
    // Gone with the record: the process is back to the threads it had before it (the kernel lets go of an
    // ended thread's entry a moment after its join has returned, hence the wait).
    EXPECT_TRUE(waitUntil([&] { return threadsOfThisProcess() == threadsBefore; }, std::chrono::seconds(10)))
        << threadsOfThisProcess() << " threads, " << threadsBefore << " before the record";
  }
}

}  // namespace

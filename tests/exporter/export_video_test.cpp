// The exporter's output clock against the video source's time scale, the request records it fills in, and
// what it does with bad frames and failing procedures.
#include <gtest/gtest.h>

#include <algorithm>

#include "exporter_test_support.h"
#include "qt_workers.h"

namespace {

using dvtest::VideoSource;

struct ClockCase {
  const char *name;
  bool pal;
  TimeScale scale;
  TimeValue duration;
  VideoSource::Answer answer;
  int samples;
  std::vector<int> expected;  // the sample each output frame shows
};

void PrintTo(const ClockCase &c, std::ostream *os) { *os << c.name; }

class OutputClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(OutputClock, ShowsTheSampleCoveringEachFrame) {
  const ClockCase &c = GetParam();
  dvtest::TempFolder tmp;
  // Distinct pictures for every sample, so that each output frame tells which sample it carries.
  const auto &frames = dvtest::DVFrames(c.pal, c.samples);
  VideoSource video;
  video.frames = &frames;
  video.samples = c.samples;
  video.scale = c.scale;
  video.duration = c.duration;
  video.answer = c.answer;
  video.pal = c.pal;
  std::string path = tmp.file("out.dv");
  ASSERT_EQ(dvtest::Export(c.pal, &video, nullptr, path), noErr);
  const size_t frameSize = c.pal ? 144000 : 120000;
  EXPECT_EQ(dvtest::FileSize(path), c.expected.size() * frameSize);
  EXPECT_EQ(dvtest::FrameSources(path, c.pal, frames), c.expected);
  // The export ends at the video source's end of data, which is asked for once.
  EXPECT_EQ(video.requests.size(), video.delivered.size() + 1);
}

const VideoSource::Answer Echo = VideoSource::Echo, Seek = VideoSource::Seek, Next = VideoSource::Next;

INSTANTIATE_TEST_SUITE_P(
    Sources, OutputClock,
    ::testing::Values(
        ClockCase{"ntsc2997Echo", false, 30000, 1001, Echo, 6, {0, 1, 2, 3, 4, 5}},
        ClockCase{"ntsc2997Seek", false, 30000, 1001, Seek, 6, {0, 1, 2, 3, 4, 5}},
        // 23.976 and 24: five frames for every four samples
        ClockCase{"ntsc23976Echo", false, 24000, 1001, Echo, 8, {0, 0, 1, 2, 3, 4, 4, 5, 6, 7}},
        ClockCase{"ntsc23976Seek", false, 24000, 1001, Seek, 8, {0, 0, 1, 2, 3, 4, 4, 5, 6, 7}},
        ClockCase{"ntsc24Echo", false, 24, 1, Echo, 8, {0, 0, 1, 2, 3, 4, 4, 5, 6, 7}},
        // a faster source loses samples, whichever way it answers
        ClockCase{"ntsc5994Next", false, 60000, 1001, Next, 8, {0, 2, 4, 6}},
        ClockCase{"ntsc5994Seek", false, 60000, 1001, Seek, 8, {0, 2, 4, 6}},
        ClockCase{"ntscScaleZero", false, 0, 1, Echo, 5, {0, 1, 2, 3, 4}},
        ClockCase{"ntscDurationZero", false, 30000, 0, Echo, 5, {0, 1, 2, 3, 4}},
        ClockCase{"pal25Echo", true, 25, 1, Echo, 5, {0, 1, 2, 3, 4}},
        ClockCase{"pal25Seek", true, 25, 1, Seek, 5, {0, 1, 2, 3, 4}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(OutputClock, ThirtyFrameSourceThatThinsItselfMapsFrameForFrame) {
  // A 30/1 source that drops one picture in 1001 itself and answers every request at the requested time is
  // taken frame for frame: the exporter must not thin it a second time.
  dvtest::TempFolder tmp;
  VideoSource video;
  video.frames = &dvtest::DVFrames(false);
  video.samples = 1003;
  video.scale = 30;
  video.duration = 1;
  std::string path = tmp.file("thirty.dv");
  ASSERT_EQ(dvtest::Export(false, &video, nullptr, path), noErr);
  EXPECT_EQ(dvtest::FileSize(path), 1003u * 120000);
}

TEST(Requests, CarryTheSourceClockAndTrack) {
  dvtest::TempFolder tmp;
  VideoSource video;
  video.frames = &dvtest::DVFrames(false);
  video.samples = 4;
  video.scale = 24000;
  video.duration = 1001;
  dvtest::SoundSource sound;
  sound.totalFrames = 48000;
  sound.blockFrames = 1000;
  ASSERT_EQ(dvtest::Export(false, &video, &sound, tmp.file("r.dv")), noErr);

  ASSERT_EQ(video.requests.size(), 5u);
  std::vector<TimeValue> times;
  for (const MovieExportGetDataParams &p : video.requests) {
    EXPECT_EQ(p.recordSize, long(sizeof(MovieExportGetDataParams)));
    EXPECT_EQ(p.sourceTimeScale, 24000);
    EXPECT_EQ(p.requestedSampleCount, 1);
    EXPECT_EQ(p.trackID, video.requests[0].trackID);
    times.push_back(p.requestedTime);
  }
  EXPECT_EQ(times, (std::vector<TimeValue>{0, 1001, 2002, 3003, 4004}));
  EXPECT_NE(video.requests[0].trackID, sound.requests[0].trackID);

  // Sound is asked for at the running count of its samples: blocks of 1000 at 48 kHz.
  ASSERT_GE(sound.requests.size(), 3u);
  for (size_t i = 0; i < sound.requests.size(); i++) {
    const MovieExportGetDataParams &p = sound.requests[i];
    EXPECT_EQ(p.recordSize, long(sizeof(MovieExportGetDataParams)));
    EXPECT_EQ(p.sourceTimeScale, 48000);
    EXPECT_EQ(p.requestedTime, TimeValue(1000 * i));
    EXPECT_GT(p.requestedSampleCount, 0);
  }
  // Five output frames take their shares of sound, and no more is asked for than they need.
  EXPECT_EQ(sound.requests.size(), size_t((1600 + 4 * 1602 + 999) / 1000));
}

TEST(Requests, SoundTimeIsCountedInTheSourceScale) {
  dvtest::TempFolder tmp;
  VideoSource video;
  video.frames = &dvtest::DVFrames(false);
  video.samples = 3;
  dvtest::SoundSource sound;
  sound.rate = 44100;
  sound.scale = 44100;
  sound.channels = 1;
  sound.totalFrames = 44100;
  sound.blockFrames = 441;
  ASSERT_EQ(dvtest::Export(false, &video, &sound, tmp.file("s.dv")), noErr);
  for (size_t i = 0; i < sound.requestedTimes.size(); i++) EXPECT_EQ(sound.requestedTimes[i], TimeValue(441 * i));
}

TEST(Properties, AreAskedAndAWrongFrameSizeIsRefused) {
  dvtest::TempFolder tmp;
  VideoSource video;
  video.frames = &dvtest::DVFrames(false);
  video.samples = 2;
  ASSERT_EQ(dvtest::Export(false, &video, nullptr, tmp.file("p.dv")), noErr);
  for (OSType t : {FOUR_CC("ucfg"), FOUR_CC("wdth"), FOUR_CC("hegt"), FOUR_CC("sptl"), FOUR_CC("wdty"),
                   FOUR_CC("hety")})
    EXPECT_NE(std::find(video.askedProperties.begin(), video.askedProperties.end(), t), video.askedProperties.end());

  struct {
    OSType property;
    int32_t pixels;
    bool pal;
  } wrong[] = {{FOUR_CC("wdth"), 704, false}, {FOUR_CC("hegt"), 576, false}, {FOUR_CC("hegt"), 480, true}};
  for (const auto &w : wrong) {
    VideoSource v = dvtest::VideoOf(w.pal, 2);
    v.fixedAnswers[w.property] = w.pixels;
    std::string path = tmp.file("wrong.dv");
    EXPECT_EQ(dvtest::Export(w.pal, &v, nullptr, path), paramErr);
    EXPECT_TRUE(v.requests.empty()) << "refused before any frame is asked for";
  }

  VideoSource failing;
  failing.frames = &dvtest::DVFrames(false);
  failing.samples = 2;
  failing.propertyFailure = memFullErr;
  EXPECT_EQ(dvtest::Export(false, &failing, nullptr, tmp.file("f.dv")), memFullErr);
}

struct BadFrame {
  const char *name;
  bool pal;         // the settings' standard
  int size;         // of the bad sample
  bool otherStandard;  // a whole frame of the other standard
};

void PrintTo(const BadFrame &b, std::ostream *os) { *os << b.name; }

class BadFrames : public ::testing::TestWithParam<BadFrame> {};

TEST_P(BadFrames, AreRefusedAndTheFramesBeforeThemStay) {
  const BadFrame &b = GetParam();
  dvtest::TempFolder tmp;
  VideoSource video = dvtest::VideoOf(b.pal, 6);
  video.badAt = 3;
  if (b.otherStandard)
    video.badFrame = dvtest::DVFrames(!b.pal)[0];
  else
    video.badFrame.assign(size_t(b.size), 0x1F);
  std::string path = tmp.file("bad.dv");
  EXPECT_EQ(dvtest::Export(b.pal, &video, nullptr, path), paramErr);
  EXPECT_EQ(dvtest::FileSize(path), 3 * size_t(b.pal ? 144000 : 120000));
  dvtest::DecodedDV d = dvtest::DecodeDV(path);
  EXPECT_EQ(d.pictures, 3);
}

INSTANTIATE_TEST_SUITE_P(Samples, BadFrames,
                         ::testing::Values(BadFrame{"ntscShort", false, 119999, false},
                                           BadFrame{"ntscEmpty", false, 0, false},
                                           BadFrame{"ntscGetsPAL", false, 0, true},
                                           BadFrame{"palGetsNTSC", true, 0, true},
                                           BadFrame{"ntscRightSizeNotDV", false, 120000, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Failures, VideoProcedureStatusEndsTheExportAndKeepsTheFrames) {
  dvtest::TempFolder tmp;
  VideoSource video;
  video.frames = &dvtest::DVFrames(false);
  video.samples = 10;
  video.failAt = 5;
  video.failStatus = memFullErr;
  dvtest::SoundSource sound;
  sound.totalFrames = 48000;
  std::string path = tmp.file("fail.dv");
  EXPECT_EQ(dvtest::Export(false, &video, &sound, path), memFullErr);
  EXPECT_EQ(dvtest::FileSize(path), 5u * 120000);
  dvtest::DecodedDV d = dvtest::DecodeDV(path);
  EXPECT_EQ(d.videoPackets, 5);
  EXPECT_EQ(d.pictures, 5);
  EXPECT_EQ(d.sound.size(), size_t(1600 + 4 * 1602) * 2);
}

TEST(Failures, SoundProcedureStatusEndsTheExportAndKeepsTheFrames) {
  dvtest::TempFolder tmp;
  VideoSource video;
  video.frames = &dvtest::DVFrames(false);
  video.samples = 10;
  dvtest::SoundSource sound;
  sound.totalFrames = 48000;
  sound.blockFrames = 1601;
  sound.failAtBlock = 3;  // the fourth frame's sound
  sound.failStatus = ioErr;
  std::string path = tmp.file("fail.dv");
  EXPECT_EQ(dvtest::Export(false, &video, &sound, path), ioErr);
  EXPECT_EQ(dvtest::FileSize(path), 2u * 120000);
  EXPECT_EQ(dvtest::DecodeDV(path).pictures, 2);
}

TEST(Failures, VideoThatEndsAtOnceLeavesAnEmptyFile) {
  dvtest::TempFolder tmp;
  VideoSource video;
  video.frames = &dvtest::DVFrames(false);
  video.samples = 0;
  std::string path = tmp.file("empty.dv");
  EXPECT_EQ(dvtest::Export(false, &video, nullptr, path), noErr);
  EXPECT_EQ(dvtest::FileSize(path), 0u);
}

TEST(Failures, UnwritablePathIsReported) {
  dvtest::TempFolder tmp;
  VideoSource video;
  video.frames = &dvtest::DVFrames(false);
  video.samples = 2;
  EXPECT_NE(dvtest::Export(false, &video, nullptr, tmp.file("missing/out.dv")), noErr);
}

// With more than one CPU the exporter leaves each frame's compression running while it asks for the next:
// the frame it writes is the compressed one, never the bytes the data pointer showed on return, and a
// compression that fails ends the file after the frames before it, with its status.
struct DeferredCase {
  const char *name;
  bool pal;
  int failAt;  // -1: none
};
void PrintTo(const DeferredCase &c, std::ostream *os) { *os << c.name; }
class DeferredCompression : public ::testing::TestWithParam<DeferredCase> {};

TEST_P(DeferredCompression, FramesAreWrittenAsCompressedUpToTheFirstFailure) {
  const DeferredCase &c = GetParam();
  if (qt::usableCPUs() < 2) GTEST_SKIP() << "with one CPU the exporter does one frame at a time";
  dvtest::TempFolder tmp;
  VideoSource video = dvtest::VideoOf(c.pal, 12);
  video.deferred = true;
  video.deferredFailAt = c.failAt;
  video.failStatus = codecErr;
  dvtest::SoundSource sound;
  sound.totalFrames = 48000;
  std::string path = tmp.file("deferred.dv");
  EXPECT_EQ(dvtest::Export(c.pal, &video, &sound, path), c.failAt < 0 ? noErr : codecErr);
  const size_t frames = c.failAt < 0 ? 12 : size_t(c.failAt);
  std::vector<int> expected;
  for (size_t i = 0; i < frames; i++) expected.push_back(int(i % video.frames->size()));
  EXPECT_EQ(dvtest::FrameSources(path, c.pal, *video.frames), expected);
  EXPECT_EQ(dvtest::DecodeDV(path).pictures, int(frames));
}

INSTANTIATE_TEST_SUITE_P(Frames, DeferredCompression,
                         ::testing::Values(DeferredCase{"ntscAll", false, -1}, DeferredCase{"palAll", true, -1},
                                           DeferredCase{"failsAtTheFirst", false, 0},
                                           DeferredCase{"failsAtTheSeventh", true, 6}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

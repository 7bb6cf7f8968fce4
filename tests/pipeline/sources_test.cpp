// The video and sound sources driven directly, as the exporter drives them: what each answer carries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dv_readback.h"
#include "ffToQTDVStream.h"
#include "qt_movies.h"

namespace {

// A record set up as the transcode driver sets it up before the export starts.
struct Record {
  InputRecord rec;
  // Zeroing first leaves every field the driver does not set at zero; outputPAL follows from the
  // height, 576 for 625/50 and 480 otherwise.
  explicit Record(const std::string &input, int dvHeight = 480, const char *decodeAif = nullptr) {
    memset(&rec, 0, sizeof rec);
    EXPECT_EQ(ffDecoder_New(&rec.decoder, input.c_str()), noErr);
    rec.dvWidth = 720;
    rec.dvHeight = dvHeight;
    rec.outputPAL = dvHeight == 576;
    rec.decodeAif = decodeAif;
  }
  ~Record() { releaseInputRecord(&rec); }
};

MovieExportGetDataParams request(TimeValue time) {
  MovieExportGetDataParams p;
  memset(&p, 0, sizeof p);
  p.recordSize = sizeof p;
  p.requestedTime = time;
  p.actualTime = time;
  // A count no source would write, so the video test can see that the field was left untouched.
  p.actualSampleCount = -5;  // left alone by the video source
  return p;
}

struct VideoCase {
  const char *fixture;
  int dvHeight;
  // For 30000/1001 pictures per second, 1001 in a time scale of 30000; for 25/1, 1.
  long durationPerSample;  // in the source's time scale, the reduced frame rate's numerator
};
void PrintTo(const VideoCase &c, std::ostream *os) { *os << c.fixture; }

class VideoAnswer : public testing::TestWithParam<VideoCase> {};

TEST_P(VideoAnswer, CarriesOneDvFrameAtTheRequestedTimeForOneFramePeriod) {
  VideoCase c = GetParam();
  Record r(fixture(c.fixture), c.dvHeight);
  // Two requests two frame periods apart; videoFrameIndex ends at 2, one step per call.
  for (TimeValue t : {TimeValue(12345), TimeValue(12345 + 2 * c.durationPerSample)}) {
    MovieExportGetDataParams p = request(t);
    ASSERT_EQ(getVideoDataProc(&r.rec, &p), noErr);
    EXPECT_EQ(p.dataPtr, (Ptr)bufDVData);
    // One DV frame: 144000 bytes at 625/50, 120000 at 525/60.
    EXPECT_EQ(p.dataSize, c.dvHeight == 576 ? 144000 : 120000);
    EXPECT_EQ(p.actualTime, t);
    EXPECT_EQ(p.descType, VideoMediaType);
    EXPECT_EQ(p.descSeed, 1);
    EXPECT_EQ(p.desc, (SampleDescriptionHandle)compressionSequenceIDH);
    EXPECT_EQ(p.durationPerSample, c.durationPerSample);
    EXPECT_EQ(p.sampleFlags, 0);
    EXPECT_EQ(p.actualSampleCount, -5);
  }
  EXPECT_EQ(r.rec.videoFrameIndex, 2u);
  EXPECT_EQ(r.rec.initialized, 1);
}

INSTANTIATE_TEST_SUITE_P(Rates, VideoAnswer,
                         testing::Values(VideoCase{"dv_ntsc.mpg", 480, 1001}, VideoCase{"dv_pal.mpg", 576, 1},
                                         VideoCase{"film24_mp2.mpg", 480, 1001}, VideoCase{"ntsc30_mp2.mpg", 480, 1}),
                         [](const testing::TestParamInfo<VideoCase> &info) {
                           // The fixture's name before its first dot, e.g. "dv_ntsc.mpg" gives
                           // "dv_ntsc".
                           std::string n = info.param.fixture;
                           return n.substr(0, n.find('.'));
                         });

// Progress callback that adds one to the int its argument points to.
void countCall(void *arg) { ++*(int *)arg; }

TEST(VideoSource, InputWithoutAPictureLeftEndsAtTheFirstRequestAfterOneProgressCall) {
  Record r(fixture("onepicture.m2v"));
  ASSERT_EQ(ffDecoder_DecodeVideo(r.rec.decoder), noErr) << "the only picture is taken before the export";
  int calls = 0;
  // The counter is hooked in only after the picture is taken, so that only calls made during the
  // export are counted.
  r.rec.progress = countCall;
  r.rec.progressArg = &calls;
  MovieExportGetDataParams p = request(0);
  EXPECT_EQ(getVideoDataProc(&r.rec, &p), kZorvanEndOfData);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.rec.eofReached, 1);
  EXPECT_EQ(r.rec.initialized, 1) << "the set-up ran";
  EXPECT_EQ(getVideoDataProc(&r.rec, &p), kZorvanEndOfData);
  EXPECT_EQ(calls, 1) << "no decode and no callback after the end";
  // And the in-process sound ends with it, without decoding.
  double before = bytes_read;
  testing::internal::CaptureStdout();
  EXPECT_EQ(getAudioDataProc(&r.rec, &p), kZorvanEndOfData);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(bytes_read, before);
}

TEST(SoundSource, InputWithoutSoundGivesSecondsOfSilenceDescribedInTheMachinesOrder) {
  Record r(fixture("es_mpeg2.m2v"));
  for (TimeValue t : {TimeValue(0), TimeValue(48000)}) {
    MovieExportGetDataParams p = request(t);
    ASSERT_EQ(getAudioDataProc(&r.rec, &p), noErr);
    // 96000 bytes: 48000 mono 16-bit samples, one second at 48 kHz, all zero.
    EXPECT_EQ(p.dataSize, 96000);
    EXPECT_EQ(p.actualSampleCount, 48000);
    EXPECT_EQ(p.actualTime, t);
    EXPECT_EQ(p.durationPerSample, 1);
    EXPECT_EQ(p.descType, SoundMediaType);
    EXPECT_EQ(p.descSeed, 1);
    EXPECT_EQ(p.desc, (SampleDescriptionHandle)r.rec.sdH);
    const int16_t *samples = (const int16_t *)p.dataPtr;
    for (int i = 0; i < 48000; i++) ASSERT_EQ(samples[i], 0);
  }
  const SoundDescription &sd = **r.rec.sdH;
  EXPECT_EQ(sd.descSize, 36);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  EXPECT_EQ(sd.dataFormat, FOUR_CC("sowt"));
#else
  EXPECT_EQ(sd.dataFormat, FOUR_CC("twos"));
#endif
  EXPECT_EQ(sd.numChannels, 1);
  EXPECT_EQ(sd.sampleSize, 16);
  EXPECT_EQ(sd.compressionID, 0);
  // The rate is stored as 16.16 fixed point, so 48000 Hz is 48000 shifted left by 16.
  EXPECT_EQ(sd.sampleRate, UnsignedFixed(48000) << 16);
  EXPECT_EQ(sd.version, 0);
}

TEST(SoundSource, DecodedBlocksAreHandedOverAsTheDecoderLeftThem) {
  Record r(fixture("ps_mp2.mpg"));
  MovieExportGetDataParams p = request(0);
  ASSERT_EQ(getAudioDataProc(&r.rec, &p), noErr);
  const ffDecoderState *d = r.rec.decoder;
  EXPECT_EQ(p.dataPtr, (Ptr)d->audioBuffer);
  EXPECT_EQ(p.dataSize, d->audioDataSize);
  EXPECT_EQ(p.actualSampleCount, d->audioSampleCount);
  // Each sample frame is two channels of two bytes.
  EXPECT_EQ(p.dataSize, p.actualSampleCount * 2 * 2);
  EXPECT_EQ((**r.rec.sdH).numChannels, 2);
  EXPECT_EQ((**r.rec.sdH).sampleRate, UnsignedFixed(48000) << 16);
}

TEST(SoundSource, DecodedAiffIsReadAtTheRequestedTimeAndEndsAtItsDuration) {
  // The exporter may ask for sound before video: the file is opened by whichever source asks first.
  Record r(fixture("vob_ac3.vob"), 480, nullptr);
  std::string aif = fixture("tone880.aif");
  // The path string lives until the test ends, so the record's pointer into it stays valid for
  // every request below.
  r.rec.decodeAif = aif.c_str();
  MovieExportGetDataParams p = request(0);
  ASSERT_EQ(getAudioDataProc(&r.rec, &p), noErr);
  ASSERT_NE(r.rec.decodeAifMedia, nullptr);
  const TimeValue duration = GetMediaDuration(r.rec.decodeAifMedia);
  EXPECT_EQ(duration, 3 * 48000);
  EXPECT_GT(p.actualSampleCount, 0);
  // Four bytes per sample frame: two channels of 16 bits.
  EXPECT_EQ(p.dataSize, p.actualSampleCount * 4) << "16-bit stereo";
  EXPECT_EQ(p.dataPtr, (Ptr)r.rec.decoder->audioBuffer);
  EXPECT_EQ(p.desc, r.rec.decodeAifSDH);
  EXPECT_EQ((*r.rec.decodeAifSDH)->dataFormat, FOUR_CC("twos")) << "an AIFF holds big-endian samples";
  EXPECT_EQ(p.durationPerSample, 1);
  EXPECT_EQ(p.descType, SoundMediaType);
  // The bytes handed over are the ones read from the AIFF into decodeAifH, unchanged.
  EXPECT_EQ(memcmp(p.dataPtr, *r.rec.decodeAifH, size_t(p.dataSize)), 0);

  // The video source's set-up then finds the file open and does not open it again.
  Movie opened = r.rec.decodeAifMovie;
  MovieExportGetDataParams v = request(0);
  ASSERT_EQ(getVideoDataProc(&r.rec, &v), noErr);
  EXPECT_EQ(r.rec.decodeAifMovie, opened);

  // A request inside the file; at the duration the media's own answer; past it the end of data. The sound
  // ignores the video's end.
  r.rec.eofReached = 1;
  // 100 units before the end, with one sample per unit, leaves exactly 100 samples to give.
  p = request(duration - 100);
  EXPECT_EQ(getAudioDataProc(&r.rec, &p), noErr);
  EXPECT_EQ(p.actualSampleCount, 100);
  p = request(duration);
  EXPECT_EQ(getAudioDataProc(&r.rec, &p), eofErr);
  p = request(duration + 1);
  // The buffer's size is recorded so that an unchanged size shows nothing was read past the end.
  long before = r.rec.decoder->audioDataSize;
  EXPECT_EQ(getAudioDataProc(&r.rec, &p), kZorvanEndOfData);
  EXPECT_EQ(r.rec.decoder->audioDataSize, before) << "nothing read past the end";
}

}  // namespace

// Sound of any rate and channel count comes out of the DV file as 48 kHz stereo, each frame with its share.
#include <gtest/gtest.h>

#include <cmath>

#include "exporter_test_support.h"

namespace {

using dvtest::SoundSource;
using dvtest::VideoSource;

// Total 48 kHz sample frames that the given number of video frames carry, e.g. 30 NTSC frames are
// 6 × 1600 + 24 × 1602 = 48048 and 25 PAL frames are 48000.
int64_t sharesOf(bool pal, int frames) {
  int64_t n = 0;
  for (int k = 0; k < frames; k++) n += pal ? 1920 : (k % 5 == 0 ? 1600 : 1602);
  return n;
}

struct SoundCase {
  const char *name;
  OSType format;
  int bits;
  int channels;
  int rate;
  bool pal;
  int blockFrames;
  double level;  // expected peak of each output channel, as a share of the tone's amplitude
  // -1 by default; sixChannelsCentreOnly sets 2, the centre channel of its comment.
  int onlyChannel = -1;  // expected peak of each output channel, as a share of the tone's amplitude
};

void PrintTo(const SoundCase &c, std::ostream *os) { *os << c.name; }

class SoundFormats : public ::testing::TestWithParam<SoundCase> {};

// A 1 kHz tone at half amplitude must come out at 1 kHz on both output channels, at the case's
// level, within frequency and level tolerances that leave room for resampling and mixing.
TEST_P(SoundFormats, ComeOutAt48kHzStereoWithTheToneUnchanged) {
  const SoundCase &c = GetParam();
  const int frames = c.pal ? 25 : 30;  // one second
  dvtest::TempFolder tmp;
  VideoSource video = dvtest::VideoOf(c.pal, frames);
  SoundSource sound;
  sound.format = c.format;
  sound.bits = c.bits;
  sound.channels = c.channels;
  sound.rate = c.rate;
  sound.scale = c.rate;
  // Two seconds of sound for one second of video, so the sound never runs out before the video
  // ends.
  sound.totalFrames = 2 * c.rate;
  sound.blockFrames = c.blockFrames;
  sound.frequency = 1000;
  sound.amplitude = 0.5;
  sound.onlyChannel = c.onlyChannel;
  std::string path = tmp.file("tone.dv");
  ASSERT_EQ(dvtest::Export(c.pal, &video, &sound, path), noErr);

  dvtest::DecodedDV d = dvtest::DecodeDV(path);
  ASSERT_TRUE(d.error.empty()) << d.error;
  EXPECT_EQ(d.videoPackets, frames);
  EXPECT_EQ(d.sampleRate, 48000);
  ASSERT_EQ(d.channels, 2);
  // Two interleaved channels, so twice the sum of the shares.
  ASSERT_EQ(int64_t(d.sound.size()), 2 * sharesOf(c.pal, frames));
  const size_t settle = 480;  // 10 ms for the resampler to settle
  for (int ch = 0; ch < 2; ch++) {
    EXPECT_NEAR(dvtest::ToneFrequency(d.sound, 2, ch, 48000, settle), 1000.0, 2.0) << "channel " << ch;
    // The peak as a share of the tone's 16-bit amplitude, 0.5 × 32767.
    double peak = dvtest::PeakLevel(d.sound, 2, ch, settle, d.sound.size() / 2) / (0.5 * 32767);
    EXPECT_NEAR(peak, c.level, 0.06) << "channel " << ch;
  }
}

// The cases cover big-endian 'twos', little-endian 'sowt' and 8-bit 'raw ', rates from 22050 to
// 48000, one to six channels, and source blocks down to 7 frames; the centre-only level works out
// to about 0.293.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, SoundFormats,
    ::testing::Values(
        SoundCase{"mono44100twos", FOUR_CC("twos"), 16, 1, 44100, false, 1024, 1.0},
        SoundCase{"stereo48000sowt", FOUR_CC("sowt"), 16, 2, 48000, false, 1000, 1.0},
        SoundCase{"stereo32000twos", FOUR_CC("twos"), 16, 2, 32000, false, 4096, 1.0},
        SoundCase{"stereo44100TinyBlocks", FOUR_CC("twos"), 16, 2, 44100, false, 7, 1.0},
        SoundCase{"mono48000raw8bit", FOUR_CC("raw "), 8, 1, 48000, false, 800, 1.0},
        SoundCase{"mono22050twos8bit", FOUR_CC("twos"), 8, 1, 22050, false, 500, 1.0},
        SoundCase{"sixChannels48000", FOUR_CC("sowt"), 16, 6, 48000, false, 1600, 1.0},
        // the centre channel alone reaches both sides, mixed down at -3 dB and scaled to stay unclipped
        SoundCase{"sixChannelsCentreOnly", FOUR_CC("sowt"), 16, 6, 48000, false, 1600, 0.707 / 2.414, 2},
        SoundCase{"palStereo44100", FOUR_CC("twos"), 16, 2, 44100, true, 2000, 1.0},
        SoundCase{"palMono48000", FOUR_CC("sowt"), 16, 1, 48000, true, 1920, 1.0}),
    [](const auto &info) { return std::string(info.param.name); });

// With nothing to convert, every decoded sample of both channels must equal the tone computed
// directly, across source blocks of 777 frames that fall out of step with the frames' shares.
TEST(Sound, StereoAt48kHzIsCarriedExactly) {
  dvtest::TempFolder tmp;
  VideoSource video = dvtest::VideoOf(false, 12);
  SoundSource sound;
  sound.format = FOUR_CC("twos");
  sound.totalFrames = 96000;
  sound.blockFrames = 777;
  std::string path = tmp.file("exact.dv");
  ASSERT_EQ(dvtest::Export(false, &video, &sound, path), noErr);
  dvtest::DecodedDV d = dvtest::DecodeDV(path);
  ASSERT_EQ(int64_t(d.sound.size()), 2 * sharesOf(false, 12));
  for (size_t i = 0; i < d.sound.size() / 2; i++) {
    // Sample i of the tone is 0.5 × sin(2π × 1000 × i / 48000), scaled to 16 bits and rounded.
    auto expected = int16_t(std::lrint(0.5 * std::sin(2 * M_PI * 1000.0 * double(i) / 48000) * 32767));
    ASSERT_EQ(d.sound[2 * i], expected) << "sample " << i;
    ASSERT_EQ(d.sound[2 * i + 1], expected) << "sample " << i;
  }
}

// 0.3 s of sound at 44.1 kHz is 13230 source frames, 14400 at 48 kHz; the tone is measured inside
// that span, and from 480 past it to the end both channels must be silent while the file keeps all
// 30 frames.
TEST(Sound, EndingEarlyGivesSilenceToTheEndOfTheVideo) {
  dvtest::TempFolder tmp;
  VideoSource video = dvtest::VideoOf(false, 30);
  SoundSource sound;
  sound.channels = 1;
  sound.rate = 44100;
  sound.scale = 44100;
  sound.totalFrames = 44100 * 3 / 10;  // 0.3 s
  std::string path = tmp.file("short.dv");
  ASSERT_EQ(dvtest::Export(false, &video, &sound, path), noErr);
  EXPECT_EQ(dvtest::FileSize(path), 30u * 120000);
  dvtest::DecodedDV d = dvtest::DecodeDV(path);
  ASSERT_EQ(int64_t(d.sound.size()), 2 * sharesOf(false, 30));
  EXPECT_NEAR(dvtest::ToneFrequency(d.sound, 2, 0, 48000, 480, 13000), 1000.0, 3.0);
  EXPECT_EQ(dvtest::PeakLevel(d.sound, 2, 0, 14400 + 480, d.sound.size() / 2), 0);
  EXPECT_EQ(dvtest::PeakLevel(d.sound, 2, 1, 14400 + 480, d.sound.size() / 2), 0);
}

// Without a sound source each PAL frame still carries its 1920 stereo samples, all silent.
TEST(Sound, NoSoundSourceGivesSilentFrames) {
  dvtest::TempFolder tmp;
  VideoSource video = dvtest::VideoOf(true, 4);
  std::string path = tmp.file("silent.dv");
  ASSERT_EQ(dvtest::Export(true, &video, nullptr, path), noErr);
  dvtest::DecodedDV d = dvtest::DecodeDV(path);
  EXPECT_EQ(d.pictures, 4);
  ASSERT_EQ(d.sound.size(), 4u * 1920 * 2);
  EXPECT_EQ(dvtest::PeakLevel(d.sound, 2, 0, 0, 4 * 1920), 0);
}

// Each description here ends the export with paramErr before any frame is written, so the file
// stays empty: a compressed format, 8-bit 'sowt', zero or nine channels, a zero rate and 16-bit
// 'raw '.
TEST(Sound, UnusableDescriptionsEndTheExportWithAStatus) {
  struct {
    OSType format;
    int bits;
    int channels;
    int rate;
  } bad[] = {{FOUR_CC("ima4"), 16, 2, 48000}, {FOUR_CC("sowt"), 8, 2, 48000}, {FOUR_CC("twos"), 16, 0, 48000},
             {FOUR_CC("twos"), 16, 9, 48000}, {FOUR_CC("twos"), 16, 2, 0}, {FOUR_CC("raw "), 16, 1, 48000}};
  for (const auto &b : bad) {
    dvtest::TempFolder tmp;
    VideoSource video = dvtest::VideoOf(false, 5);
    SoundSource sound;
    sound.format = b.format;
    sound.bits = b.bits;
    sound.channels = b.channels;
    sound.rate = b.rate;
    sound.totalFrames = 48000;
    std::string path = tmp.file("bad.dv");
    EXPECT_EQ(dvtest::Export(false, &video, &sound, path), paramErr);
    EXPECT_EQ(dvtest::FileSize(path), 0u);
  }
}

}  // namespace

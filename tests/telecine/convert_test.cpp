// Soft-telecined film converted by zorvan-convert plays at its own speed: every 4 source pictures become
// 5 DV frames, the sound runs its whole length, and a flash and a beep placed together stay together.
// Streams without repeat flags give each picture as one frame, as before.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "dv_readback.h"

namespace fs = std::filesystem;

namespace {

// zorvan-convert IN OUT, with its output kept off the test's log; its exit status.
int convert(const std::string &in, const std::string &out) {
  RunResult r = runProgram({ZORVAN_CONVERT, in, out});
  std::cerr << r.err;
  return r.status;
}

// What a DV file holds, read back with FFmpeg's dv demuxer and dvvideo decoder.
struct Dv {
  int width = 0, height = 0, frames = 0;
  std::vector<int> topLuma, bottomLuma;  // mean Y' of the middle of each frame's top and bottom halves
  std::vector<int16_t> sound;            // interleaved stereo at 48 kHz
};

int meanLuma(const uint8_t *luma, int linesize, int width, int y0, int y1) {
  long sum = 0, n = 0;
  for (int y = y0; y < y1; y += 2)
    for (int x = width / 8; x < width * 7 / 8; x += 4, n++) sum += luma[y * linesize + x];
  return n ? int(sum / n) : 0;
}

Dv readDv(const std::string &path) {
  Dv dv;
  DvReadback rb = readDvWithFFmpeg(path, [&](const uint8_t *luma, int linesize, int width, int height) {
    dv.topLuma.push_back(meanLuma(luma, linesize, width, height / 8, height * 3 / 8));
    dv.bottomLuma.push_back(meanLuma(luma, linesize, width, height * 5 / 8, height * 7 / 8));
  });
  if (!rb.error.empty()) ADD_FAILURE() << path << ": " << rb.error;
  if (rb.otherSoundFrames || (!rb.audio.empty() && rb.channels != 2)) ADD_FAILURE() << "sound is not 16-bit stereo";
  dv.width = rb.width;
  dv.height = rb.height;
  dv.frames = rb.frames;
  dv.sound = std::move(rb.audio);
  return dv;
}

// The fixtures' pictures carry their number mod 24 in the grey of their top half.
int pictureId(int luma) { return (luma - 16 + 4) / 8; }

// Each test's outputs in test-output/telecine.
struct Scratch : ScratchFolder {
  Scratch() : ScratchFolder("telecine") {}
};

constexpr double kNtscFrame = 1001.0 / 30000;
constexpr double kSamplesPerNtscFrame = 48000 * kNtscFrame;  // 1601.6

TEST(FilmConversion, PlaysAtItsOwnSpeedWithTheSoundWholeAndInStep) {
  Scratch scratch;
  std::string out = scratch.path("film.dv");
  ASSERT_EQ(convert(fixture("telecine-av.mpg"), out), 0);
  ASSERT_EQ(fs::file_size(out) % 120000, 0u);
  Dv dv = readDv(out);
  EXPECT_EQ(dv.width, 720);
  EXPECT_EQ(dv.height, 480);
  // 288 pictures of film at 24000/1001 last 12.012 s: 360 frames of 29.97, not 288.
  EXPECT_GE(dv.frames, 359);
  EXPECT_LE(dv.frames, 360);
  EXPECT_EQ(long(fs::file_size(out)), 120000L * dv.frames);

  // Every 4 source pictures become 5 frames: A A B C D.
  static const int inGroup[5] = {0, 0, 1, 2, 3};
  int wrong = 0;
  for (int k = 0; k < dv.frames; k++) {
    int expected = (4 * (k / 5) + inGroup[k % 5]) % 24;
    if (pictureId(dv.topLuma[k]) != expected && wrong++ < 5)
      ADD_FAILURE() << "frame " << k << " shows picture " << pictureId(dv.topLuma[k]) << " (mod 24), not "
                    << expected;
  }
  EXPECT_EQ(wrong, 0);

  // The flash (source picture 120, at 5.005 s) and the beep on the right channel start together.
  int flash = -1;
  for (int k = 0; k < dv.frames && flash < 0; k++)
    if (dv.bottomLuma[k] > 200) flash = k;
  long beep = -1;
  for (size_t i = 1; i < dv.sound.size() && beep < 0; i += 2)
    if (std::abs(dv.sound[i]) > 4000) beep = long(i / 2);
  ASSERT_GE(flash, 0);
  ASSERT_GE(beep, 0);
  EXPECT_NEAR(flash, beep / kSamplesPerNtscFrame, 1.0) << "flash at frame " << flash << ", beep at sample " << beep;
  EXPECT_NEAR(flash * kNtscFrame, 5.005, kNtscFrame);

  // The left channel's tone runs from the start to the end of the source's 12 s, without a gap.
  ASSERT_GE(dv.sound.size(), size_t(2 * 12 * 48000));
  const size_t window = 800;  // under a period of the frames' sound share, over one of the 440 Hz tone
  for (size_t from = 0; from + window <= 12 * 48000 - window; from += window) {
    int peak = 0;
    for (size_t i = from; i < from + window; i++) peak = std::max(peak, std::abs(int(dv.sound[2 * i])));
    if (peak < 4000) {
      ADD_FAILURE() << "the tone is missing at " << from / 48000.0 << " s";
      break;
    }
  }
}

struct PlainCase {
  const char *file;
  int height;
  size_t frameBytes;
  int frames;  // the pictures the decoder hands out, each once
};

void PrintTo(const PlainCase &c, std::ostream *os) { *os << c.file; }

class PlainConversion : public testing::TestWithParam<PlainCase> {};

TEST_P(PlainConversion, EachPictureBecomesOneFrame) {
  const PlainCase &c = GetParam();
  Scratch scratch;
  std::string out = scratch.path("plain.dv");
  ASSERT_EQ(convert(fixture(c.file), out), 0);
  EXPECT_EQ(fs::file_size(out), c.frameBytes * c.frames);
  Dv dv = readDv(out);
  EXPECT_EQ(dv.height, c.height);
  ASSERT_EQ(dv.frames, c.frames);
  for (int k = 0; k < dv.frames; k++) EXPECT_EQ(pictureId(dv.topLuma[k]), k % 24) << "frame " << k;
}

INSTANTIATE_TEST_SUITE_P(Rates, PlainConversion,
                         testing::Values(PlainCase{"ids-ntsc.mpg", 480, 120000, 60},
                                         PlainCase{"ids-pal.mpg", 576, 144000, 50}));

}  // namespace

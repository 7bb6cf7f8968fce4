// Picture and sound in step on inputs that do not start or run cleanly: streams cut at an arbitrary byte,
// sound that starts after the picture and the other way round, a stretch of one stream lost, two files joined,
// the frame size changing inside a file, and the decoded AC-3 sound of the application's AIFF route.
//
// Each input carries marks (made by tests/fixtures/make-fixtures.sh): mark k is a white flash of k + 1
// pictures on a dark picture and a 1 kHz beep of 0.1 (k + 1) s that starts with it. The lengths name the
// marks, so a flash is never paired with another mark's beep however far the sound is off. The DV file is
// read back by FFmpeg's decoder and by libdv; in each reading, at every mark the input still holds, the flash
// and the beep must be within one frame of each other and the flash within one frame of its place (its time
// in the input, counted from the first picture shown), the file must last as long as the input's pictures
// within one frame, and no beep may be further off its flash than in `ffmpeg -target pal-dv` (or ntsc-dv) on
// the same input, plus 5 ms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "dv_readback.h"
#include "ffToQTDVStream.h"

namespace {

constexpr double pal(int picture) { return picture / 25.0; }
constexpr double ntsc(int picture) { return picture * 1001 / 30000.0; }

struct Mark {
  int index;  // its flash lasts index + 1 pictures, its beep 0.1 (index + 1) s
  double at;  // the flash picture's time in the input's pattern, where the beep starts
};

struct SyncCase {
  const char *name;
  const char *fixture;
  const char *aif;  // the decoded sound of the AIFF route, or nullptr
  bool pal;
  // The first picture's time in the pattern's timeline and the span of the pictures, from the first one's
  // start to the last one's end; for a cut input (first < 0) as measured when it was made, in <fixture>.span.
  double first, span;
  std::vector<Mark> marks;  // every mark that the input still holds whole
};
void PrintTo(const SyncCase &c, std::ostream *os) { *os << c.name; }

// What one reading of a DV file shows: the mean luma of each picture and the first channel's samples.
struct Reading {
  std::string error;
  std::vector<double> luma;
  std::vector<int16_t> sound;
};

Reading readWithFFmpeg(const std::string &path) {
  DvReadback rb = readDvWithFFmpeg(path);
  Reading r{rb.error, rb.lumaMean, {}};
  if (rb.channels > 0)
    for (size_t i = 0; i < rb.audio.size(); i += size_t(rb.channels)) r.sound.push_back(rb.audio[i]);
  return r;
}

Reading readWithLibdv(const std::string &path) {
  LibdvReadback rb = readDvWithLibdv(path);
  return {rb.error, rb.lumaMean, rb.left};
}

constexpr double kFlashLuma = 135;   // between the pattern's mean (about 35) and a flash's (235)
constexpr int kLoud = 4000;          // a beep peaks at 16384
constexpr size_t kQuiet = 4800;      // 0.1 s of quiet before a beep starts
constexpr size_t kBeepGap = 480;     // a beep ends at 10 ms of quiet

// Where each mark's flash and beep start, in seconds of the DV file, by the mark's index; a flash or beep of a
// length that names no mark, or one cut off by the file's start or end, is not a mark.
struct Found {
  std::map<int, std::vector<double>> flashes, beeps;
};

Found findMarks(const Reading &r, double frame) {
  Found f;
  for (size_t i = 1; i < r.luma.size(); i++) {
    if (r.luma[i] <= kFlashLuma || r.luma[i - 1] > kFlashLuma) continue;
    size_t end = i;
    while (end < r.luma.size() && r.luma[end] > kFlashLuma) end++;
    if (end < r.luma.size()) f.flashes[int(end - i) - 1].push_back(double(i) * frame);
  }
  size_t quiet = 0;
  for (size_t i = 0; i < r.sound.size(); i++) {
    if (std::abs(int(r.sound[i])) <= kLoud) {
      quiet++;
      continue;
    }
    const bool starts = quiet >= kQuiet;
    quiet = 0;
    if (!starts) continue;
    size_t last = i, j = i;
    for (; j < r.sound.size() && j - last < kBeepGap; j++)
      if (std::abs(int(r.sound[j])) > kLoud) last = j;
    const double length = double(last + 1 - i) / 48000;
    const int index = int(std::lround(length / 0.1)) - 1;
    if (j < r.sound.size() && index >= 0 && std::fabs(length - 0.1 * (index + 1)) < 0.03)
      f.beeps[index].push_back(double(i) / 48000);
    i = last;
  }
  return f;
}

// A mark's beep minus its flash, when the file shows each once.
bool offsetOf(const Found &f, int index, double *offset) {
  auto flash = f.flashes.find(index), beep = f.beeps.find(index);
  if (flash == f.flashes.end() || beep == f.beeps.end() || flash->second.size() != 1 || beep->second.size() != 1)
    return false;
  *offset = beep->second[0] - flash->second[0];
  return true;
}

std::string ms(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.0f ms", seconds * 1000);
  return text;
}

class SyncCases : public testing::TestWithParam<SyncCase> {};

TEST_P(SyncCases, EveryMarkKeepsFlashAndBeepTogetherAndTheFileKeepsTheInputsLength) {
  SyncCase c = GetParam();
  if (c.first < 0) {
    std::ifstream side(fixture(std::string(c.fixture) + ".span"));
    ASSERT_TRUE(side >> c.first >> c.span) << c.fixture << ".span";
  }
  for (const Mark &m : c.marks)
    ASSERT_TRUE(m.at >= c.first + 0.2 && m.at < c.first + c.span)
        << "mark " << m.index << " at " << m.at << " s lies outside the input's pictures, from " << c.first
        << " s for " << c.span << " s";
  const double frame = c.pal ? 1 / 25.0 : 1001 / 30000.0;

  ScratchFolder scratch("pipeline");
  const std::string source = fixture(c.fixture), ours = scratch.path("ours.dv"), theirs = scratch.path("theirs.dv");
  ASSERT_EQ(ZorvanTranscode(source.c_str(), ours.c_str(), nullptr, nullptr, c.aif ? fixture(c.aif).c_str() : nullptr),
            noErr);
  // One thread each way, so that how FFmpeg conceals a damaged picture does not depend on the machine.
  RunResult ffmpeg = runProgram({"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-threads",
                                 "1", "-i", source, "-threads", "1", "-target", c.pal ? "pal-dv" : "ntsc-dv", theirs});

  for (bool libdv : {false, true}) {
    const char *reader = libdv ? "libdv" : "FFmpeg";
    Reading mine = libdv ? readWithLibdv(ours) : readWithFFmpeg(ours);
    EXPECT_EQ(mine.error, "") << reader;
    const Found z = findMarks(mine, frame);
    Found f;
    if (ffmpeg.status == 0) f = findMarks(libdv ? readWithLibdv(theirs) : readWithFFmpeg(theirs), frame);

    const double length = double(mine.luma.size()) * frame;
    EXPECT_NEAR(length, c.span, frame + 1e-6)
        << reader << ": " << mine.luma.size() << " frames for " << c.span << " s of pictures";
    std::string figures = std::string(c.name) + ", " + reader + ": " + std::to_string(mine.luma.size()) +
                          " frames (" + ms(length - c.span) + " against the pictures' span)";

    for (const Mark &m : c.marks) {
      SCOPED_TRACE(testing::Message() << reader << ", mark " << m.index << " at " << m.at << " s");
      figures += "; mark " + std::to_string(m.index) + ": ";
      auto flash = z.flashes.find(m.index), beep = z.beeps.find(m.index);
      const bool shown = flash != z.flashes.end() && flash->second.size() == 1;
      const bool heard = beep != z.beeps.end() && beep->second.size() == 1;
      EXPECT_TRUE(shown) << "the flash is missing or shown more than once";
      EXPECT_TRUE(heard) << "the beep is missing or heard more than once";
      double mineOff = 0, ffmpegOff = 0;
      const bool ffmpegHas = offsetOf(f, m.index, &ffmpegOff);
      if (shown) {
        EXPECT_NEAR(flash->second[0], m.at - c.first, frame + 1e-6) << "the flash is not in its place";
      }
      if (offsetOf(z, m.index, &mineOff)) {
        figures += ms(mineOff);
        EXPECT_LE(std::fabs(mineOff), frame + 1e-6) << "beep " << ms(mineOff) << " off its flash";
        if (ffmpegHas) {
          EXPECT_LE(std::fabs(mineOff), std::fabs(ffmpegOff) + 0.005)
              << "beep " << ms(mineOff) << " off its flash, ffmpeg's " << ms(ffmpegOff);
        }
      } else {
        figures += shown ? "no beep" : heard ? "no flash" : "neither";
      }
      figures += " (ffmpeg " + (ffmpegHas ? ms(ffmpegOff) : std::string("none")) + ")";
    }
    // Nothing of a mark that the input does not hold whole: no sound from before the first picture.
    for (const auto *found : {&z.flashes, &z.beeps})
      for (const auto &[index, times] : *found) {
        bool expected = false;
        for (const Mark &m : c.marks) expected |= m.index == index;
        EXPECT_TRUE(expected) << reader << ": mark " << index << (found == &z.flashes ? "'s flash" : "'s beep")
                              << " at " << times[0] << " s of the file, which the input does not hold";
      }
    if (ffmpeg.status != 0) {
      // What its DV muxer said, else its last line.
      std::string said = ffmpeg.err.substr(0, ffmpeg.err.find_last_not_of('\n') + 1);
      size_t at = said.find("[dv @");
      at = at != std::string::npos ? at : said.find_last_of('\n') + 1;
      figures += "; ffmpeg failed: " + said.substr(at, said.find('\n', at) - at);
    }
    std::printf("[sync] %s\n", figures.c_str());
  }
}

const std::vector<Mark> kPalMarks = {{0, pal(40)}, {1, pal(85)}, {2, pal(130)}, {3, pal(180)}};
const std::vector<Mark> kPalMarksFrom1 = {{1, pal(85)}, {2, pal(130)}, {3, pal(180)}};

INSTANTIATE_TEST_SUITE_P(
    Inputs, SyncCases,
    testing::Values(
        // A recording that starts mid-stream: its first picture is the first I-picture after the cut, and the
        // sound before it is left out.
        SyncCase{"ts_cut_at_7_percent", "marks_pal_cut7.ts", nullptr, true, -1, 0, kPalMarks},
        SyncCase{"ts_cut_at_19_percent_inside_a_packet", "marks_pal_cut19.ts", nullptr, true, -1, 0, kPalMarksFrom1},
        SyncCase{"ts_cut_at_29_percent", "marks_pal_cut29.ts", nullptr, true, -1, 0, kPalMarksFrom1},
        SyncCase{"ps_cut_at_7_percent", "marks_pal_cut7.mpg", nullptr, true, -1, 0, kPalMarks},
        SyncCase{"ps_cut_at_19_percent", "marks_pal_cut19.mpg", nullptr, true, -1, 0, kPalMarksFrom1},
        SyncCase{"ps_cut_at_29_percent", "marks_pal_cut29.mpg", nullptr, true, -1, 0, kPalMarksFrom1},
        // Sound whose timestamps put it 30 s off the pictures is taken to start with them.
        SyncCase{"sound_30_s_off_ts", "marks_farsound_pal.ts", nullptr, true, 0, 8.0, kPalMarks},
        // Sound that starts 1.5 s after the first picture: silence until it does.
        SyncCase{"late_sound_pal_ps", "marks_latesound_pal.mpg", nullptr, true, 0, 6.0,
                 {{0, pal(50)}, {1, pal(88)}, {2, pal(125)}}},
        SyncCase{"late_sound_pal_ts", "marks_latesound_pal.ts", nullptr, true, 0, 6.0,
                 {{0, pal(50)}, {1, pal(88)}, {2, pal(125)}}},
        SyncCase{"late_sound_ntsc_ps", "marks_latesound_ntsc.mpg", nullptr, false, 0, ntsc(180),
                 {{0, ntsc(60)}, {1, ntsc(105)}, {2, ntsc(150)}}},
        SyncCase{"late_sound_ntsc_ts", "marks_latesound_ntsc.ts", nullptr, false, 0, ntsc(180),
                 {{0, ntsc(60)}, {1, ntsc(105)}, {2, ntsc(150)}}},
        // Pictures that start 1 s after the sound: the file starts with the first picture.
        SyncCase{"late_picture_pal_ts", "marks_latepicture_pal.ts", nullptr, true, 1.0, 6.0,
                 {{0, pal(50)}, {1, pal(90)}, {2, pal(130)}}},
        // A second of one stream lost: silence, or the last picture, for its length, and the rest in its place.
        SyncCase{"sound_hole_ts", "marks_soundhole.ts", nullptr, true, 0, 8.0, kPalMarks},
        SyncCase{"picture_hole_ts", "marks_picturehole.ts", nullptr, true, 0, 8.0, kPalMarks},
        // Two files joined: the second's timestamps start again.
        SyncCase{"join_pal_ps", "marks_join_pal.mpg", nullptr, true, 0, 6.0,
                 {{0, pal(25)}, {1, pal(55)}, {2, pal(95)}, {3, pal(125)}}},
        SyncCase{"join_ntsc_ps", "marks_join_ntsc.mpg", nullptr, false, 0, ntsc(180),
                 {{0, ntsc(30)}, {1, ntsc(66)}, {2, ntsc(114)}, {3, ntsc(150)}}},
        // 720, 352 and 704 pixels wide in one VOB: no picture lost where the size changes.
        SyncCase{"sizes_720_352_704_pal_ps", "marks_sizes_pal.mpg", nullptr, true, 0, 6.0,
                 {{0, pal(25)}, {1, pal(75)}, {2, pal(125)}}},
        // AC-3 sound 0.5 s after the first picture, decoded to an AIFF file as the application does: the file
        // starts with the first AC-3 frame, placed by that frame's timestamp.
        SyncCase{"ac3_late_sound_aiff_ntsc", "marks_ac3late_ntsc.vob", "marks_ac3late_ntsc.aif", false, 0, ntsc(150),
                 {{0, ntsc(45)}, {1, ntsc(90)}, {2, ntsc(120)}}}),
    [](const testing::TestParamInfo<SyncCase> &info) { return std::string(info.param.name); });

}  // namespace

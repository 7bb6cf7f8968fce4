// Whole conversions of the generated inputs, each DV file read back by FFmpeg and by libdv.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "dv_readback.h"
#include "ffToQTDVStream.h"
#include "qt_movies.h"

namespace fs = std::filesystem;

namespace {

// Each test's outputs in test-output/pipeline.
struct Scratch : ScratchFolder {
  Scratch() : ScratchFolder("pipeline") {}
};

void countCall(void *arg) { ++*(int *)arg; }

// The pictures the decoder front end hands out for an input, each of which a conversion turns into a frame
// (a decoder that holds a picture back at the end of the input does not hand it out).
int decodedPictures(const std::string &path) {
  ffDecoderState *state = nullptr;
  if (ffDecoder_New(&state, path.c_str()) != noErr) return -1;
  int n = 0;
  while (ffDecoder_DecodeVideo(state) == noErr) n++;
  ffDecoder_Dispose(state);
  return n;
}

constexpr double kNtscRate = 30000.0 / 1001.0;

// What every DV file of a conversion must be, read by both decoders.
struct DvExpectation {
  int height;        // 480 or 576
  int frames;        // -1: not checked here
  double tone;       // Hz in both channels; 0: silence
};

void expectDvFile(const std::string &path, const DvExpectation &want, DvReadback *ffOut = nullptr,
                  LibdvReadback *dvOut = nullptr) {
  bool pal = want.height == 576;
  int frameSize = pal ? 144000 : 120000;
  DvReadback ff = readDvWithFFmpeg(path);
  EXPECT_EQ(ff.error, "");
  EXPECT_GT(ff.frames, 0);
  EXPECT_EQ(ff.fileSize, (long long)ff.frames * frameSize) << "whole frames of " << frameSize << " bytes";
  EXPECT_EQ(ff.width, 720);
  EXPECT_EQ(ff.height, want.height);
  EXPECT_NEAR(ff.frameRate, pal ? 25.0 : kNtscRate, 0.001);
  if (want.frames >= 0) {
    EXPECT_EQ(ff.frames, want.frames);
  }
  EXPECT_EQ(ff.sampleRate, 48000);
  EXPECT_EQ(ff.channels, 2);
  // The sound covers the pictures: 1600 or 1602 samples a frame in NTSC, 1920 in PAL.
  double samplesPerFrame = pal ? 1920.0 : 48000.0 / kNtscRate;
  EXPECT_NEAR(ff.audio.size() / 2.0, ff.frames * samplesPerFrame, 2.0);

  LibdvReadback dv = readDvWithLibdv(path);
  EXPECT_EQ(dv.error, "");
  EXPECT_EQ(dv.frames, ff.frames);
  EXPECT_EQ(dv.pal, pal ? 1 : 0);
  EXPECT_EQ(dv.frequency, 48000);
  EXPECT_EQ(dv.channels, 2);
  // The two decoders see the same pictures.
  for (size_t i = 0; i < dv.lumaMean.size() && i < ff.lumaMean.size(); i++)
    ASSERT_NEAR(dv.lumaMean[i], ff.lumaMean[i], 4.0) << "frame " << i;

  if (want.tone > 0) {
    ASSERT_GT(ff.audio.size(), size_t(48000));
    // A stretch well inside the sound, clear of its start and end.
    size_t from = 9600, count = std::min<size_t>(24000, ff.audio.size() / 2 - from - 4800);
    EXPECT_NEAR(dominantFrequency(ff.audio, 2, 0, 48000, from, count), want.tone, want.tone * 0.01);
    EXPECT_NEAR(dominantFrequency(ff.audio, 2, 1, 48000, from, count), want.tone, want.tone * 0.01);
    EXPECT_NEAR(dominantFrequency(dv.left, 1, 0, 48000, from, count), want.tone, want.tone * 0.01);
    EXPECT_GT(peakOf(ff.audio), 1000);
  } else {
    EXPECT_LE(peakOf(ff.audio), 1) << "silence";
    EXPECT_LE(peakOf(dv.left), 1) << "silence";
  }
  if (ffOut) *ffOut = std::move(ff);
  if (dvOut) *dvOut = std::move(dv);
}

// ---- one conversion per kind of input ----

struct ConvertCase {
  const char *fixture;
  int height;
  double tone;
  double framesPerPicture;  // output frames for each source picture
  int frameSlack;           // how far the frame count may be from pictures x framesPerPicture
};

void PrintTo(const ConvertCase &c, std::ostream *os) { *os << c.fixture; }

class Conversion : public testing::TestWithParam<ConvertCase> {};

TEST_P(Conversion, GivesADvFileOfTheRightStandardLengthAndSound) {
  ConvertCase c = GetParam();
  Scratch scratch;
  std::string out = scratch.path("out.dv");
  int progressCalls = 0;
  int pictures = decodedPictures(fixture(c.fixture));
  ASSERT_GT(pictures, 0);

  ASSERT_EQ(ZorvanTranscode(fixture(c.fixture).c_str(), out.c_str(), countCall, &progressCalls, nullptr), noErr);

  DvReadback ff;
  expectDvFile(out, {c.height, -1, c.tone}, &ff);
  double want = pictures * c.framesPerPicture;
  EXPECT_NEAR(ff.frames, want, c.frameSlack + 0.5) << pictures << " source pictures";
  // One callback per video request: each delivered frame's, and the one that met the end.
  EXPECT_GE(progressCalls, int(std::lround(ff.frames / c.framesPerPicture)));
  EXPECT_EQ(compressionSequenceIDH, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Conversion,
    testing::Values(
        // 720x480 at 29.97 and 720x576 at 25: a frame for every picture.
        ConvertCase{"dv_ntsc.mpg", 480, 1000, 1.0, 1}, ConvertCase{"dv_pal.mpg", 576, 1000, 1.0, 1},
        // 352x240 scaled up; MPEG-1 with 44.1 kHz sound keeps its tone.
        ConvertCase{"ps_mp2.mpg", 480, 440, 1.0, 1}, ConvertCase{"mpeg1_system.mpg", 480, 440, 1.0, 1},
        // 30/1 below 1001 pictures loses nothing; 24000/1001 repeats pictures to keep its speed.
        ConvertCase{"ntsc30_mp2.mpg", 480, 440, 1.0, 1}, ConvertCase{"film24_mp2.mpg", 480, 440, 1.25, 1},
        ConvertCase{"vob_lpcm.vob", 480, 440, 1.0, 1}, ConvertCase{"ts_mp2.ts", 480, 440, 1.0, 1},
        // No decodable sound: silence for as long as the pictures last.
        ConvertCase{"es_mpeg2.m2v", 480, 0, 1.0, 1}, ConvertCase{"vob_ac3.vob", 480, 0, 1.0, 1},
        ConvertCase{"nosound.mpg", 480, 0, 1.0, 1}),
    [](const testing::TestParamInfo<ConvertCase> &info) {
      std::string n = info.param.fixture;
      for (char &ch : n)
        if (!isalnum((unsigned char)ch)) ch = '_';
      return n;
    });

TEST(Conversion, TruncatedInputConvertsWhatItHoldsAndDecodesToItsEnd) {
  Scratch scratch;
  std::string out = scratch.path("out.dv");
  int whole = decodedPictures(fixture("ps_mp2.mpg"));
  int held = decodedPictures(fixture("truncated.mpg"));
  ASSERT_LT(held, whole);
  ASSERT_EQ(ZorvanTranscode(fixture("truncated.mpg").c_str(), out.c_str(), nullptr, nullptr, nullptr), noErr);
  DvReadback ff;
  expectDvFile(out, {480, -1, 440}, &ff);
  EXPECT_EQ(ff.frames, held);
}

TEST(Conversion, SoundEndingFirstLeavesThePicturesToRunOnInSilence) {
  Scratch scratch;
  std::string out = scratch.path("out.dv");
  testing::internal::CaptureStdout();
  OSErr err = ZorvanTranscode(fixture("shortsound.mpg").c_str(), out.c_str(), nullptr, nullptr, nullptr);
  fflush(stdout);
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_EQ(err, noErr);
  EXPECT_EQ(printed, "audio ending\n");
  DvReadback ff = readDvWithFFmpeg(out);
  EXPECT_EQ(ff.error, "");
  // 0.5 s of sound against 2 s of pictures: every picture is there, the tone for its half second only.
  EXPECT_EQ(ff.frames, decodedPictures(fixture("shortsound.mpg")));
  long last = lastLoudSample(ff.audio, 2, 1000);
  EXPECT_NEAR(last / 48000.0, 0.5, 0.05);
  EXPECT_NEAR(dominantFrequency(ff.audio, 2, 0, 48000, 4800, 12000), 440, 4.4);
}

TEST(Conversion, SoundThatChangesItsChannelCountKeepsItsPitchAndLength) {
  Scratch scratch;
  std::string out = scratch.path("out.dv");
  ASSERT_EQ(ZorvanTranscode(fixture("chchange.mpg").c_str(), out.c_str(), nullptr, nullptr, nullptr), noErr);
  DvReadback ff = readDvWithFFmpeg(out);
  EXPECT_EQ(ff.error, "");
  // The stereo second, then the mono one: described as stereo, the mono blocks would play twice as fast.
  for (double at : {0.3, 0.7, 1.2, 1.6})
    EXPECT_NEAR(dominantFrequency(ff.audio, 2, 0, 48000, size_t(at * 48000), 9600), 440, 4.4) << "at " << at << " s";
  EXPECT_NEAR(lastLoudSample(ff.audio, 2, 1000) / 48000.0, 2.0, 0.1);
}

TEST(Conversion, DecodedAiffSoundReplacesTheInputsSound) {
  Scratch scratch;
  std::string out = scratch.path("out.dv");
  // The VOB's own sound is AC-3, which the decoder does not decode; the AIFF holds a tone of its own.
  ASSERT_EQ(ZorvanTranscode(fixture("vob_ac3.vob").c_str(), out.c_str(), nullptr, nullptr,
                            fixture("tone880.aif").c_str()),
            noErr);
  DvReadback ff;
  expectDvFile(out, {480, -1, 880}, &ff);
  // The 3 s file outlasts the 2 s of pictures: the video ends the export.
  EXPECT_EQ(ff.frames, decodedPictures(fixture("vob_ac3.vob")));
}

TEST(Conversion, MissingDecodedAiffFailsTheConversion) {
  Scratch scratch;
  std::string out = scratch.path("out.dv");
  OSErr err = ZorvanTranscode(fixture("vob_ac3.vob").c_str(), out.c_str(), nullptr, nullptr,
                              scratch.path("missing.aif").c_str());
  EXPECT_NE(err, noErr);
  EXPECT_EQ(compressionSequenceIDH, nullptr);
}

TEST(Conversion, InputThatDoesNotOpenLeavesAnExistingOutputAlone) {
  Scratch scratch;
  std::string out = scratch.path("out.dv");
  std::ofstream(out) << "earlier";
  testing::internal::CaptureStderr();
  OSErr err = ZorvanTranscode(scratch.path("missing.mpg").c_str(), out.c_str(), nullptr, nullptr, nullptr);
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, kZorvanInputDoesNotOpen);
  EXPECT_NE(printed.find("ZorvanTranscode, err -16\n"), std::string::npos) << printed;
  std::ifstream in(out);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "earlier");
}

TEST(Conversion, OutputInAFolderThatDoesNotExistFails) {
  Scratch scratch;
  std::string out = scratch.path("no/such/folder/out.dv");
  OSErr err = ZorvanTranscode(fixture("dv_ntsc.mpg").c_str(), out.c_str(), nullptr, nullptr, nullptr);
  EXPECT_NE(err, noErr);
  EXPECT_FALSE(fs::exists(out));
}

TEST(Conversion, InputPathOfMoreThan255BytesIsHeldWhole) {
  Scratch scratch;
  std::string dir = scratch.path(std::string(120, 'd'));
  std::string deeper = dir + "/" + std::string(120, 'e');
  fs::create_directories(deeper);
  std::string in = deeper + "/" + std::string(40, 'f') + ".mpg";
  ASSERT_GE(in.size(), 300u);
  fs::copy_file(fixture("ntsc30_mp2.mpg"), in);
  std::string out = scratch.path("out.dv");
  ASSERT_EQ(ZorvanTranscode(in.c_str(), out.c_str(), nullptr, nullptr, nullptr), noErr);
  EXPECT_GT(fs::file_size(out), 0u);
}

// Mean Y', Cb, Cr of an 80x80 square of a DV file's picture `index` centred on line `line`, read by FFmpeg.
std::array<double, 3> colourAt(const std::string &dv, int index, int line) {
  PictureReader reader(dv, 720, 480);
  std::vector<uint8_t> pic;
  std::array<double, 3> mean = {0, 0, 0};
  for (int i = 0; i <= index; i++)
    if (!reader.next(pic)) return {-1, -1, -1};
  const size_t plane = 720 * 480;
  for (int c = 0; c < 3; c++) {
    double sum = 0;
    for (int y = line - 40; y < line + 40; y++)
      for (int x = 320; x < 400; x++) sum += pic[c * plane + y * 720 + x];
    mean[c] = sum / (80 * 80);
  }
  return mean;
}

TEST(Conversion, PicturesOfAnotherSizeOrLayoutThanTheFirstAreConvertedNotMisread) {
  Scratch scratch;
  struct Step {
    const char *fixture;
    std::array<double, 3> top, bottom;  // of the first picture, and of the last
  } steps[] = {
      // 352x240 then 176x120: the later, smaller pictures are brought to the first size.
      {"sizechange.m2v", {87, 182, 106}, {110, 97, 179}},
      // 4:2:2 chroma is brought to 4:2:0 before the scaler reads it: read as 4:2:0 the bottom half would
      // take the top half's colour.
      {"yuv422.m2v", {87, 182, 106}, {110, 97, 179}},
  };
  for (const Step &s : steps) {
    std::string out = scratch.path(std::string(s.fixture) + ".dv");
    ASSERT_EQ(ZorvanTranscode(fixture(s.fixture).c_str(), out.c_str(), nullptr, nullptr, nullptr), noErr);
    DvReadback ff = readDvWithFFmpeg(out);
    EXPECT_EQ(ff.error, "");
    EXPECT_EQ(ff.frames, decodedPictures(fixture(s.fixture))) << s.fixture;
    std::array<double, 3> top = colourAt(out, 0, 80), bottom = colourAt(out, ff.frames - 1, 400);
    for (int c = 0; c < 3; c++) {
      EXPECT_NEAR(top[c], s.top[c], 3) << s.fixture << " top of the first picture, component " << c;
      EXPECT_NEAR(bottom[c], s.bottom[c], 3) << s.fixture << " bottom of the last picture, component " << c;
    }
  }
}

// ---- NTSC then PAL in one process ----

TEST(Conversion, NtscThenPalInOneProcessAreBothRightAndPatchOnlyTheStandardByte) {
  Scratch scratch;
  unsigned char stored[kDVSettingsSize];
  memcpy(stored, dv_settings_data, sizeof stored);
  struct Step {
    const char *fixture;
    int height;
    unsigned char standard;
    double tone;
  } steps[] = {{"dv_ntsc.mpg", 480, 1, 1000}, {"pal_mp2.mpg", 576, 0, 440}, {"ps_mp2.mpg", 480, 1, 440}};
  for (const Step &s : steps) {
    std::string out = scratch.path(std::string(s.fixture) + ".dv");
    ASSERT_EQ(ZorvanTranscode(fixture(s.fixture).c_str(), out.c_str(), nullptr, nullptr, nullptr), noErr);
    EXPECT_EQ(compressionSequenceIDH, nullptr) << "each conversion ends its own sequence";
    EXPECT_EQ(dv_settings_data[kDVSettingsStandardOffset], s.standard);
    for (int i = 0; i < kDVSettingsSize; i++)
      if (i != kDVSettingsStandardOffset) {
        ASSERT_EQ(dv_settings_data[i], stored[i]) << "byte " << i;
      }
    expectDvFile(out, {s.height, decodedPictures(fixture(s.fixture)), s.tone});
  }
}

// ---- the picture survives ----

// What a case's figures are held to. A bar is ffmpeg's own DV file of the same source wherever one is fair:
// the fixture's bytes follow the MPEG encoder's version, and both conversions' figures move with them (by up to
// 0.033 dB across four encodings of each fixture, while the difference between the two moved by at most 0.016 dB).
enum class Bar {
  // The 4:2:0 planes as each decoder has them against the source's: colour (Cb and Cr each) at least ffmpeg's
  // own DV file's minus 0.3 dB and luma at least its minus 0.2 dB, through either decoder. A DV-sized 4:2:0
  // picture keeps its own chroma lines, as ffmpeg hands them on.
  kFFmpeg,
  // Inputs that the two conversions take apart differently (NTSC's 4:1:1, MPEG-1 PAL's scaling): each plane
  // at least ffmpeg's figure plus `bars`, luma Cb Cr by decoder (below zero where ours comes out lower).
  kBesideFFmpeg,
  // Against the source moved down one line as DV has a top-field-first picture: `bars` are floors here, as
  // ffmpeg's file, which keeps the fields where they were, is no bar; it must come out below, in colour
  // through FFmpeg's decoder (libdv shows each field its own chroma lines, and no progressive reference is
  // fair to either file there).
  kMovedDown,
  // Luma at least ffmpeg's plus `bars`, as kBesideFFmpeg; colour at least ffmpeg's sample by sample.
  kColourOfFFmpeg,
};

struct PsnrCase {
  const char *fixture;
  int height;
  // Where the pictures are compared: the DV size, or for a smaller source its own size (the DV file shrunk
  // by area averaging), so that no choice of enlarging filter for the reference favours either conversion.
  int compareWidth, compareHeight;
  Bar bar;
  double bars[2][3];  // dB, FFmpeg's decoder then libdv: luma, Cb, Cr (only luma for kColourOfFFmpeg)
  int frames = 25;    // compared, frame for frame with the source (both files hold at least these)
};
void PrintTo(const PsnrCase &c, std::ostream *os) { *os << c.fixture; }

class PictureQuality : public testing::TestWithParam<PsnrCase> {};

TEST_P(PictureQuality, HoldsItsBarInLumaAndEachColourPlaneThroughBothDecoders) {
  PsnrCase c = GetParam();
  Scratch scratch;
  std::string ours = scratch.path("ours.dv"), theirs = scratch.path("theirs.dv");
  std::string source = fixture(c.fixture);
  ASSERT_EQ(ZorvanTranscode(source.c_str(), ours.c_str(), nullptr, nullptr, nullptr), noErr);
  RunResult r = runProgram({"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", source,
                            "-target", c.height == 576 ? "pal-dv" : "ntsc-dv", theirs});
  ASSERT_EQ(r.status, 0) << r.err;
  const int frames = c.frames;
  const bool moved = c.bar == Bar::kMovedDown;
  for (bool libdv : {false, true}) {
    // PAL 4:2:0 sources, top field first aside, are compared plane for plane.
    const bool planes = c.height == 576 && !moved;
    const int w = c.compareWidth, h = c.compareHeight;
    Psnr a = planes ? planePsnrOf(source, ours, w, h, frames, libdv) : psnrOf(source, ours, w, h, frames, libdv, moved);
    Psnr b = planes ? planePsnrOf(source, theirs, w, h, frames, libdv)
                    : psnrOf(source, theirs, w, h, frames, libdv, moved);
    const char *reader = libdv ? "libdv" : "FFmpeg";
    ASSERT_EQ(a.frames, frames) << reader;
    ASSERT_EQ(b.frames, frames) << reader;
    const double *bar = c.bars[libdv];
    testing::Message figures;
    figures << reader << ": ours " << a.luma << " " << a.cb << " " << a.cr << " dB, ffmpeg's " << b.luma << " "
            << b.cb << " " << b.cr << " dB (luma, Cb, Cr)";
    switch (c.bar) {
      case Bar::kFFmpeg:
        EXPECT_GE(a.luma, b.luma - 0.2) << figures;
        EXPECT_GE(a.cb, b.cb - 0.3) << figures;
        EXPECT_GE(a.cr, b.cr - 0.3) << figures;
        break;
      case Bar::kBesideFFmpeg:
        EXPECT_GE(a.luma, b.luma + bar[0]) << figures;
        EXPECT_GE(a.cb, b.cb + bar[1]) << figures;
        EXPECT_GE(a.cr, b.cr + bar[2]) << figures;
        break;
      case Bar::kMovedDown:
        EXPECT_GT(a.luma, b.luma + 3) << figures;
        EXPECT_GE(a.luma, bar[0]) << figures;
        if (libdv) break;
        EXPECT_GT(a.cb, b.cb + 3) << figures;
        EXPECT_GT(a.cr, b.cr + 3) << figures;
        EXPECT_GE(a.cb, bar[1]) << figures;
        EXPECT_GE(a.cr, bar[2]) << figures;
        break;
      case Bar::kColourOfFFmpeg:
        EXPECT_GE(a.luma, b.luma + bar[0]) << figures;
        // Chroma sample by sample, through either decoder: FFmpeg's says its 4:1:1 samples sit on the first of
        // their four pixels, libdv repeats each over its four, so the two read a file's colour a pixel apart,
        // and ffmpeg's own file is measured the same way.
        EXPECT_GE(a.chroma, b.chroma) << figures;
        EXPECT_GE(a.chromaBlocks, b.chromaBlocks - 0.5) << figures << "; colour blocks: ours " << a.chromaBlocks
                                                        << " dB, ffmpeg's " << b.chromaBlocks << " dB";
        break;
    }
    RecordProperty(std::string(reader) + "_db", std::string(figures.GetString()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, PictureQuality,
    // Bars beside ffmpeg's file: the lowest difference from it that the conversion gave on four encodings of
    // the fixture (the MPEG video encoder on 1, 3, 5 and 9 threads, which cut the pictures into other slices),
    // less 0.05 dB, three times the most that the difference moved between them, rounded down to 0.01 dB.
    // Floors of top field first: the lowest figure of the four less 0.2 dB, rounded to 0.01 dB. PAL's luma
    // comes out below what it was before PAL kept its chroma lines (54.48 and 50.29 dB for dv_pal): DV's bits
    // are one budget for a macroblock's luma and chroma, and its chroma is now as sharp as the source's.
    testing::Values(PsnrCase{"dv_ntsc.mpg", 480, 720, 480, Bar::kColourOfFFmpeg, {{-0.19}, {-0.11}}, 45},
                    PsnrCase{"mpeg1_system.mpg", 480, 352, 240, Bar::kColourOfFFmpeg, {{-0.13}, {-0.11}}, 45},
                    PsnrCase{"dv_pal.mpg", 576, 720, 576, Bar::kFFmpeg, {}, 45},
                    PsnrCase{"chart_pal_progressive.mpg", 576, 720, 576, Bar::kFFmpeg, {}},
                    PsnrCase{"chart_pal_bff.mpg", 576, 720, 576, Bar::kFFmpeg, {}},
                    PsnrCase{"chart_pal_tff.mpg", 576, 720, 576, Bar::kMovedDown, {{46.08, 29.35, 27.36}, {45.25}}},
                    // Progressive pictures are not coded field by field: the chart's sharp lines lose luma
                    // beside ffmpeg's, which codes them as they are.
                    PsnrCase{"chart_ntsc_progressive.mpg", 480, 720, 480, Bar::kBesideFFmpeg,
                             {{-0.21, 0.05, -0.01}, {-0.16, 0.24, 0.22}}},
                    PsnrCase{"chart_ntsc_bff.mpg", 480, 720, 480, Bar::kBesideFFmpeg,
                             {{0.37, -3.73, -3.88}, {0.39, -0.98, -1.02}}},
                    PsnrCase{"chart_mpeg1_pal.mpg", 576, 352, 288, Bar::kBesideFFmpeg,
                             {{-0.22, -2.17, -1.90}, {-0.21, -2.13, -1.89}}}),
    [](const testing::TestParamInfo<PsnrCase> &info) {
      std::string n = info.param.fixture;
      return n.substr(0, n.find('.'));
    });

// ---- field order ----

struct FieldCase {
  const char *fixture;
  int height;
  bool interlaced;  // the source's two fields are two moments
};
void PrintTo(const FieldCase &c, std::ostream *os) { *os << c.fixture; }

// The luma-weighted mean column of the bar over one field's lines (0 top, 1 bottom) of a 4:4:4 picture.
double barColumn(const std::vector<uint8_t> &picture, int width, int height, int field) {
  double sum = 0, weight = 0;
  for (int y = 8 + field; y < height - 8; y += 2)
    for (int x = 0; x < width; x++) {
      int v = picture[size_t(y) * width + x] - 16;
      if (v > 24) {
        sum += double(v) * x;
        weight += v;
      }
    }
  return weight > 0 ? sum / weight : -1;
}

class FieldOrder : public testing::TestWithParam<FieldCase> {};

// DV shows the bottom field first. A bar moving 4 pixels a field must read, field after field in that order,
// 4 pixels further each time; a top-field-first source converted line for line reads -4, +12, -4, +12.
TEST_P(FieldOrder, TheBarMovesOnFieldByFieldInDisplayOrder) {
  FieldCase c = GetParam();
  Scratch scratch;
  std::string out = scratch.path("out.dv");
  ASSERT_EQ(ZorvanTranscode(fixture(c.fixture).c_str(), out.c_str(), nullptr, nullptr, nullptr), noErr);
  for (bool libdv : {false, true}) {
    const char *reader = libdv ? "libdv" : "FFmpeg";
    PictureReader pictures(out, 720, c.height, libdv);
    ASSERT_TRUE(pictures.ok()) << reader;
    std::vector<uint8_t> picture;
    std::vector<double> positions;  // in display order
    while (pictures.next(picture)) {
      positions.push_back(barColumn(picture, 720, c.height, 1));
      positions.push_back(barColumn(picture, 720, c.height, 0));
    }
    ASSERT_GE(positions.size(), 40u) << reader;
    for (size_t i = 1; i < positions.size(); i++) {
      double step = positions[i] - positions[i - 1];
      if (c.interlaced || i % 2 == 0) {
        // a field later, or (progressive) a picture later
        double want = c.interlaced ? 4 : 8;
        ASSERT_NEAR(step, want, 1.0) << reader << ", field " << i << " at " << positions[i] << " after "
                                     << positions[i - 1];
      } else {
        ASSERT_NEAR(step, 0, 0.5) << reader << ": a progressive picture's two fields are one moment, field " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, FieldOrder,
                         testing::Values(FieldCase{"fieldbar_ntsc_tff.mpg", 480, true},
                                         FieldCase{"fieldbar_ntsc_bff.mpg", 480, true},
                                         FieldCase{"fieldbar_pal_tff.mpg", 576, true},
                                         FieldCase{"fieldbar_pal_bff.mpg", 576, true},
                                         // 576 lines at 29.97: NTSC scales each field by itself
                                         FieldCase{"fieldbar_576_tff.mpg", 480, true},
                                         FieldCase{"fieldbar_ntsc_progressive.mpg", 480, false}),
                         [](const testing::TestParamInfo<FieldCase> &info) {
                           std::string n = info.param.fixture;
                           return n.substr(0, n.find('.'));
                         });

// ---- colour placement ----

// A saturated box whose luma and chroma are both symmetric about one column, placed so that the block grids of
// MPEG-2 and of DV mirror onto themselves there too: read back, its left edge must be the mirror image of its
// right one in every plane. Chroma placed off its luma (by a pixel, say) shows as a box off its middle and as a
// left edge softer or harder than the right one.
TEST(ColourPlacement, ASaturatedBoxHasMirrorImageEdges) {
  Scratch scratch;
  std::string out = scratch.path("out.dv");
  ASSERT_EQ(ZorvanTranscode(fixture("redbox_aligned.mpg").c_str(), out.c_str(), nullptr, nullptr, nullptr), noErr);
  const int width = 720, height = 480, halfWidth = 102, reach = 120;
  for (bool libdv : {true, false}) {
    const char *reader = libdv ? "libdv" : "FFmpeg";
    PictureReader pictures(out, width, height, libdv);
    ASSERT_TRUE(pictures.ok());
    std::vector<uint8_t> picture;
    std::vector<double> profile[3];
    for (auto &p : profile) p.assign(width, 0);
    int lines = 0;
    while (pictures.next(picture))
      for (int y = 160; y < 320; y++, lines++)
        for (int c = 0; c < 3; c++)
          for (int x = 0; x < width; x++) profile[c][x] += picture[size_t(c) * width * height + size_t(y) * width + x];
    ASSERT_GT(lines, 0);
    for (int c = 0; c < 3; c++) {
      for (double &v : profile[c]) v /= lines;
      // Twice the column the plane's box is symmetric about: luma 367.5; chroma 367, where libdv shows it, and
      // 366 through FFmpeg's decoder, which says its 4:1:1 samples sit on columns 4k, a pixel left of where
      // libdv shows them and where they are written.
      const int twiceMiddle = c == 0 ? 735 : libdv ? 734 : 732;
      const int centre = twiceMiddle / 2;
      // Where the edges cross halfway between the box and the grey: the middle of the two is the box's.
      double inside = profile[c][centre], outside = profile[c][centre - reach - 20], half = (inside + outside) / 2;
      double left = 0, right = 0;
      for (int x = centre - reach; x < centre; x++)
        if ((profile[c][x] - half) * (profile[c][x + 1] - half) <= 0 && profile[c][x] != profile[c][x + 1])
          left = x + (half - profile[c][x]) / (profile[c][x + 1] - profile[c][x]);
      for (int x = centre; x < centre + reach; x++)
        if ((profile[c][x] - half) * (profile[c][x + 1] - half) <= 0 && profile[c][x] != profile[c][x + 1])
          right = x + (half - profile[c][x]) / (profile[c][x + 1] - profile[c][x]);
      EXPECT_NEAR(left + right, twiceMiddle, 0.5) << reader << " plane " << c << ": edges at " << left << " and "
                                                  << right;
      // Column by column across each edge and its mirror image, ringing inside the box included.
      double worst = 0;
      int at = 0;
      for (int x = twiceMiddle / 2 - halfWidth - 7; x <= twiceMiddle / 2 - halfWidth + 7; x++) {
        double diff = std::fabs(profile[c][x] - profile[c][twiceMiddle - x]);
        if (diff > worst) worst = diff, at = x;
      }
      EXPECT_LE(worst, 1.0) << reader << " plane " << c << ": the edges differ by " << worst << " at column " << at
                            << " and its mirror image";
    }
  }
}

// A still saturated box, interlaced PAL top field first: moved down a line for DV, its colour must move with
// its luma, into each field. In each field of the DV file, read back by either decoder, the box's colour must
// have its top and bottom edges where its luma has them. Colour left where the picture had it, a line up,
// shows half a field line off.
TEST(ColourPlacement, TopFieldFirstColourMovesDownWithItsLumaInEachField) {
  Scratch scratch;
  std::string out = scratch.path("out.dv");
  ASSERT_EQ(ZorvanTranscode(fixture("redbox_pal_tff.mpg").c_str(), out.c_str(), nullptr, nullptr, nullptr), noErr);
  const int width = 720, height = 576;
  for (bool libdv : {false, true}) {
    const char *reader = libdv ? "libdv" : "FFmpeg";
    PictureReader pictures(out, width, height, libdv);
    ASSERT_TRUE(pictures.ok());
    std::vector<uint8_t> picture;
    std::vector<double> profile[3];  // the mean of the box's middle columns, line by line
    for (auto &p : profile) p.assign(height, 0);
    int count = 0;
    for (; pictures.next(picture); count++)
      for (int c = 0; c < 3; c++)
        for (int y = 0; y < height; y++)
          for (int x = 260; x < 460; x++) profile[c][y] += picture[size_t(c) * width * height + size_t(y) * width + x];
    ASSERT_GT(count, 0);
    for (int field = 0; field < 2; field++) {
      double edges[3][2];  // per plane: where the field's line profile crosses halfway, at the top and bottom
      for (int c = 0; c < 3; c++) {
        std::vector<double> f;
        for (int y = field; y < height; y += 2) f.push_back(profile[c][y] / count);
        const double inside = f[144], outside = f[20], half = (inside + outside) / 2;
        auto crossing = [&](int from, int to) {
          for (int m = from; m < to; m++)
            if ((f[m] - half) * (f[m + 1] - half) <= 0 && f[m] != f[m + 1]) return m + (half - f[m]) / (f[m + 1] - f[m]);
          return -1.0;
        };
        edges[c][0] = crossing(60, 100);
        edges[c][1] = crossing(190, 230);
      }
      for (int c = 1; c < 3; c++)
        for (int e = 0; e < 2; e++)
          EXPECT_NEAR(edges[c][e], edges[0][e], 0.3)
              << reader << ", field " << field << ", plane " << c << (e ? " bottom" : " top") << " edge at field line "
              << edges[c][e] << ", luma's at " << edges[0][e];
    }
  }
}

// ---- sound and picture in step ----

struct SyncCase {
  const char *fixture;
  int height;
  double eventSeconds;  // the flash picture's time in the source, where the beep starts
};
void PrintTo(const SyncCase &c, std::ostream *os) { *os << c.fixture; }

class Sync : public testing::TestWithParam<SyncCase> {};

TEST_P(Sync, FlashAndBeepLandWithinOneFrameOfEachOther) {
  SyncCase c = GetParam();
  Scratch scratch;
  std::string out = scratch.path("out.dv");
  ASSERT_EQ(ZorvanTranscode(fixture(c.fixture).c_str(), out.c_str(), nullptr, nullptr, nullptr), noErr);
  double frame = c.height == 576 ? 1 / 25.0 : 1 / kNtscRate;

  DvReadback ff = readDvWithFFmpeg(out);
  ASSERT_EQ(ff.error, "");
  long flash = -1;
  for (size_t i = 0; i < ff.lumaMean.size() && flash < 0; i++)
    if (ff.lumaMean[i] > 100) flash = long(i);
  long beep = firstLoudSample(ff.audio, 2, 4000);
  ASSERT_GE(flash, 0);
  ASSERT_GE(beep, 0);
  double flashAt = flash * frame, beepAt = beep / 48000.0;
  EXPECT_NEAR(flashAt, beepAt, frame) << "flash at " << flashAt << " s, beep at " << beepAt << " s";
  // And both where they were in the source: the speed is right.
  EXPECT_NEAR(flashAt, c.eventSeconds, frame);
  EXPECT_NEAR(beepAt, c.eventSeconds, frame);

  LibdvReadback dv = readDvWithLibdv(out);
  ASSERT_EQ(dv.error, "");
  long dvFlash = -1;
  for (size_t i = 0; i < dv.lumaMean.size() && dvFlash < 0; i++)
    if (dv.lumaMean[i] > 100) dvFlash = long(i);
  EXPECT_EQ(dvFlash, flash);
  EXPECT_NEAR(firstLoudSample(dv.left, 1, 4000) / 48000.0, beepAt, 0.002);
}

INSTANTIATE_TEST_SUITE_P(Standards, Sync,
                         testing::Values(SyncCase{"sync_ntsc.mpg", 480, 300 * 1001 / 30000.0},
                                         SyncCase{"sync_pal.mpg", 576, 10.0},
                                         SyncCase{"sync_film.mpg", 480, 240 * 1001 / 24000.0},
                                         // faster than the output: NTSC at the source's own speed
                                         SyncCase{"sync_5994.mpg", 480, 600 * 1001 / 60000.0},
                                         SyncCase{"sync_50.mpg", 480, 10.0}),
                         [](const testing::TestParamInfo<SyncCase> &info) {
                           std::string n = info.param.fixture;
                           return n.substr(0, n.find('.'));
                         });

// ---- 30 fps thinned to 29.97 ----

// Drives the video source as the exporter does, without writing a file: every delivered frame's luma tells
// which source picture it shows.
TEST(Thinning, ThirtyFpsLosesThePicturesCounted1001And2002) {
  InputRecord rec;
  memset(&rec, 0, sizeof rec);
  ASSERT_EQ(ffDecoder_New(&rec.decoder, fixture("thin30.m2v").c_str()), noErr);
  rec.dvWidth = 720;
  rec.dvHeight = 480;
  std::vector<double> luma;
  MovieExportGetDataParams params;
  memset(&params, 0, sizeof params);
  testing::internal::CaptureStdout();
  OSErr err = noErr;
  for (int request = 0; request < 5000; request++) {
    params.requestedTime = request;
    err = getVideoDataProc(&rec, &params);
    if (err) break;
    ASSERT_EQ(params.dataSize, 120000);
    ASSERT_EQ(params.durationPerSample, 1);
    double sum = 0;
    for (int i = 1; i < 720 * 480 * 2; i += 2) sum += buf_2vuy[i];
    luma.push_back(sum / (720 * 480));
  }
  fflush(stdout);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, kZorvanEndOfData);
  EXPECT_EQ(printed, "dropping frame 1002 to make 29.97\ndropping frame 2003 to make 29.97\n");
  // A further request answers the end again without decoding.
  unsigned long decoded = rec.videoFrameIndex;
  EXPECT_EQ(getVideoDataProc(&rec, &params), kZorvanEndOfData);
  EXPECT_EQ(rec.videoFrameIndex, decoded);
  releaseInputRecord(&rec);

  // Pictures 0 to 2099; those counted 1001 and 2002 (numbers 1000 and 2001) never show.
  std::vector<int> shown;
  for (int n = 0; n < 2100; n++)
    if (n != 1000 && n != 2001) shown.push_back(n);
  ASSERT_GE(luma.size(), shown.size() - 2);
  ASSERT_LE(luma.size(), shown.size());
  for (size_t k = 0; k < luma.size(); k++) {
    double want = (37 * shown[k]) % 200 + 20;
    ASSERT_NEAR(luma[k], want, 3.0) << "frame " << k << " should show picture " << shown[k];
  }
}

// ---- the probe ----

struct ProbeCase {
  const char *fixture;
  bool videoBuffer, audioBuffer, flags;
  OSErr status;
  int pal, ac3;            // expected flags when written
  const char *audioLine;   // expected start of the audio description, when written
};
void PrintTo(const ProbeCase &c, std::ostream *os) { *os << c.fixture; }

class Probe : public testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, StatusAndOutputsFollowTheTable) {
  ProbeCase c = GetParam();
  char video[256], audio[256];
  memset(video, 'x', sizeof video);
  memset(audio, 'x', sizeof audio);
  int pal = -7, ac3 = -7;
  double before = bytes_read;
  OSErr err = ZorvanCheckInput(fixture(c.fixture).c_str(), c.videoBuffer ? video : nullptr,
                               c.audioBuffer ? audio : nullptr, c.flags ? &pal : nullptr, c.flags ? &ac3 : nullptr);
  EXPECT_EQ(err, c.status);
  bool described = err == noErr && c.videoBuffer && c.audioBuffer;
  if (described) {
    EXPECT_EQ(std::string(video).rfind("Video: ", 0), 0u) << video;
    EXPECT_EQ(std::string(audio).rfind(c.audioLine, 0), 0u) << audio;
  } else {
    EXPECT_EQ(video[0], 'x');
    EXPECT_EQ(audio[0], 'x');
  }
  if (err == noErr && c.flags) {
    EXPECT_EQ(pal, c.pal);
    EXPECT_EQ(ac3, c.ac3);
  } else {
    EXPECT_EQ(pal, -7);
    EXPECT_EQ(ac3, -7);
  }
  // The test decode takes packets, and counts them.
  if (err == noErr) {
    EXPECT_GT(bytes_read, before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Probe,
    testing::Values(
        // Refused before decoding: nothing is written.
        ProbeCase{"random.bin", true, true, true, kZorvanInputDoesNotOpen, 0, 0, ""},
        ProbeCase{"not_mpeg.mp4", true, true, true, kZorvanInputDoesNotOpen, 0, 0, ""},
        ProbeCase{"sound.ac3", true, true, true, kZorvanNoVideo, 0, 0, ""},
        // No picture before the end (the only sequence header says 720x0): refused, unless both descriptions
        // were asked for.
        ProbeCase{"onepicture-720x0.m2v", false, false, false, kZorvanEndOfInput, 0, 0, ""},
        ProbeCase{"onepicture-720x0.m2v", true, false, true, kZorvanEndOfInput, 0, 0, ""},
        ProbeCase{"onepicture-720x0.m2v", true, true, true, noErr, 0, 0, "Audio: not present"},
        // A single picture, which the decoder gives only once it is drained at the end of the input.
        ProbeCase{"onepicture.m2v", false, false, true, noErr, 0, 0, ""},
        // Usable inputs, their standard and sound.
        ProbeCase{"dv_ntsc.mpg", true, true, true, noErr, 0, 0, "Audio: mp2"},
        ProbeCase{"dv_pal.mpg", true, true, true, noErr, 1, 0, "Audio: mp2"},
        // A damaged frame_rate_code in the first sequence header: the standard the conversion makes, from the
        // next header's 25/1, not from the decoder's reading of the code (12 fps).
        ProbeCase{"pal-rate12.mpg", true, true, true, noErr, 1, 0, "Audio: mp2"},
        ProbeCase{"rate50.m2v", true, true, true, noErr, 0, 0, "Audio: not present"},
        ProbeCase{"ntsc30_mp2.mpg", false, false, true, noErr, 0, 0, ""},
        ProbeCase{"vob_ac3.vob", true, true, true, noErr, 0, 1, "Audio: AC3 Audio..."},
        ProbeCase{"vob_lpcm.vob", true, true, true, noErr, 0, 0, "Audio: pcm_dvd"},
        ProbeCase{"dv_ntsc.mpg", false, false, false, noErr, 0, 0, ""}),
    [](const testing::TestParamInfo<ProbeCase> &info) { return "case" + std::to_string(info.index); });

}  // namespace

// zorvan-convert with damaged and unusual but real inputs: files joined end to end, damaged headers, flipped
// bytes, DVD sound at 96 kHz, inputs that give no frame, a device or pipe at the output path and a write that
// fails. Each DV file is checked by decoding it back with FFmpeg and with libdv.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dv_readback.h"

namespace fs = std::filesystem;

namespace {

struct Scratch : ScratchFolder {
  Scratch() : ScratchFolder("cli") {}
};

// The pictures FFmpeg's own tools decode from a file.
int ffprobePictures(const std::string &path) {
  RunResult r = runProgram({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                            "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path});
  return r.status == 0 ? std::atoi(r.out.c_str()) : -1;
}

std::string testName(std::string file) {
  for (char &ch : file)
    if (!isalnum((unsigned char)ch)) ch = '_';
  return file;
}

// ---- every picture, and no more than the pictures ----

struct PictureCase {
  const char *file;
  bool pal;         // the standard the start of the file selects
  bool exact;       // an undamaged input: one frame per picture, exactly
};
void PrintTo(const PictureCase &c, std::ostream *os) { *os << c.file; }

class Pictures : public testing::TestWithParam<PictureCase> {};

TEST_P(Pictures, TheFramesFollowThePicturesFFmpegDecodes) {
  const PictureCase &c = GetParam();
  Scratch scratch;
  std::string out = scratch.path("out.dv");
  RunResult r = runProgram({ZORVAN_CONVERT, fixture(c.file), out});
  ASSERT_EQ(r.status, 0) << r.err;
  const int pictures = ffprobePictures(fixture(c.file));
  ASSERT_GT(pictures, 20);
  const long long frameBytes = c.pal ? 144000 : 120000;

  DvReadback ff = readDvWithFFmpeg(out);
  EXPECT_EQ(ff.error, "");
  EXPECT_EQ(ff.height, c.pal ? 576 : 480);
  EXPECT_EQ(ff.fileSize, ff.frames * frameBytes);
  if (c.exact) {
    EXPECT_EQ(ff.frames, pictures) << "the pictures the decoder held back at the end are there too";
  } else {
    // However later headers change the rate, a picture lasts one frame period; and damage costs at most a
    // fifth of what FFmpeg makes of the same bytes.
    EXPECT_GE(ff.frames, pictures * 8 / 10);
    EXPECT_LE(ff.frames, pictures * 5 / 4 + 2);
  }
  LibdvReadback dv = readDvWithLibdv(out);
  EXPECT_EQ(dv.error, "");
  EXPECT_EQ(dv.frames, ff.frames);
  EXPECT_EQ(dv.pal, c.pal ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Inputs, Pictures,
                         testing::Values(PictureCase{"ps_mp2.mpg", false, true}, PictureCase{"pal_mp2.mpg", true, true},
                                         PictureCase{"es_mpeg2.m2v", false, true},
                                         PictureCase{"joined-pal-ntsc.mpg", true, false},
                                         PictureCase{"joined-ntsc-pal.mpg", false, false},
                                         PictureCase{"ratesize.mpg", false, false},
                                         PictureCase{"midsize.mpg", false, false},
                                         PictureCase{"flipped.ts", false, false},
                                         PictureCase{"flipped.mpg", false, false}),
                         [](const testing::TestParamInfo<PictureCase> &caseInfo) { return testName(caseInfo.param.file); });

// ---- a damaged frame rate ----

struct RateCase {
  const char *damaged;    // a frame_rate_code that is no rate (0, 9 to 15) in the first or every sequence header
  const char *undamaged;  // the file it was made from
  int seconds;            // how long its sound lasts; 0 without sound
};
void PrintTo(const RateCase &c, std::ostream *os) { *os << c.damaged; }

class DamagedRate : public testing::TestWithParam<RateCase> {};

TEST_P(DamagedRate, GivesTheFramesAndSoundOfTheUndamagedFile) {
  const RateCase &c = GetParam();
  Scratch scratch;
  std::string damaged = scratch.path("damaged.dv"), undamaged = scratch.path("undamaged.dv");
  RunResult r = runProgram({ZORVAN_CONVERT, fixture(c.undamaged), undamaged});
  ASSERT_EQ(r.status, 0) << r.err;
  r = runProgram({ZORVAN_CONVERT, fixture(c.damaged), damaged});
  ASSERT_EQ(r.status, 0) << r.err;

  DvReadback want = readDvWithFFmpeg(undamaged), got = readDvWithFFmpeg(damaged);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.height, want.height);
  EXPECT_EQ(got.frames, want.frames);
  EXPECT_EQ(got.fileSize, want.fileSize);
  // Frame for frame the same pictures: none passed over, none repeated at the wrong speed.
  EXPECT_EQ(got.lumaMean, want.lumaMean);
  EXPECT_EQ(got.audio.size(), want.audio.size());
  EXPECT_TRUE(got.audio == want.audio) << "the same sound, as long";
  // The sound runs the source's whole length (soft-telecined film at half its frames would have half of it).
  EXPECT_GE(got.audio.size(), size_t(2 * 48000 * c.seconds));
  LibdvReadback dv = readDvWithLibdv(damaged);
  EXPECT_EQ(dv.error, "");
  EXPECT_EQ(dv.frames, want.frames);
  EXPECT_EQ(dv.pal, want.height == 576 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, DamagedRate,
    testing::Values(
        // 60 pictures at 29.97, every code that is no rate in the first header (12 was taken for 59.94 and
        // lost every other picture); then in every header, where nothing states the rate.
        RateCase{"es-rate0.m2v", "es_mpeg2.m2v", 0}, RateCase{"es-rate9.m2v", "es_mpeg2.m2v", 0},
        RateCase{"es-rate10.m2v", "es_mpeg2.m2v", 0}, RateCase{"es-rate11.m2v", "es_mpeg2.m2v", 0},
        RateCase{"es-rate12.m2v", "es_mpeg2.m2v", 0}, RateCase{"es-rate13.m2v", "es_mpeg2.m2v", 0},
        RateCase{"es-rate14.m2v", "es_mpeg2.m2v", 0}, RateCase{"es-rate15.m2v", "es_mpeg2.m2v", 0},
        RateCase{"es-rate12-all.m2v", "es_mpeg2.m2v", 0},
        // Soft-telecined film, 12 s: 360 frames with all the sound, not 180 with half of it.
        RateCase{"telecine-rate10.mpg", "telecine-av.mpg", 12},
        RateCase{"telecine-rate10-all.mpg", "telecine-av.mpg", 12},
        // PAL stays PAL; a transport stream with every header damaged keeps its rate from its time stamps.
        RateCase{"pal-rate12.mpg", "pal_mp2.mpg", 1}, RateCase{"pal-rate12-all.mpg", "pal_mp2.mpg", 1},
        RateCase{"ts-rate10-all.ts", "ts_mp2.ts", 2}),
    [](const testing::TestParamInfo<RateCase> &caseInfo) { return testName(caseInfo.param.damaged); });

// ---- sound at any rate ----

class DvdSound : public testing::TestWithParam<const char *> {};

TEST_P(DvdSound, ComesOutAtItsPitch) {
  Scratch scratch;
  std::string out = scratch.path("out.dv");
  RunResult r = runProgram({ZORVAN_CONVERT, fixture(GetParam()), out});
  ASSERT_EQ(r.status, 0) << r.err;
  DvReadback ff = readDvWithFFmpeg(out);
  EXPECT_EQ(ff.error, "");
  ASSERT_EQ(ff.sampleRate, 48000);
  ASSERT_EQ(ff.channels, 2);
  // One second of a 1 kHz tone: a wrapped 96 kHz rate (30464 Hz) would put it near 317 Hz.
  ASSERT_GT(ff.audio.size(), 2u * 40000);
  EXPECT_NEAR(dominantFrequency(ff.audio, 2, 0, 48000, 4800, 24000), 1000, 10);
  EXPECT_GT(peakOf(ff.audio), 300);
  LibdvReadback dv = readDvWithLibdv(out);
  EXPECT_EQ(dv.error, "");
  EXPECT_EQ(dv.frequency, 48000);
  ASSERT_GT(dv.left.size(), 40000u);
  EXPECT_NEAR(dominantFrequency(dv.left, 1, 0, 48000, 4800, 24000), 1000, 10);
}

INSTANTIATE_TEST_SUITE_P(Lpcm, DvdSound,
                         testing::Values("lpcm96-16-2.vob", "lpcm96-24-1.vob", "lpcm96-16-6.vob", "lpcm48-16-8.vob"),
                         [](const testing::TestParamInfo<const char *> &caseInfo) { return testName(caseInfo.param); });

// ---- no frame is a failure ----

TEST(NoFrame, AConversionThatWritesNoFrameFailsAndLeavesNoFile) {
  Scratch scratch;
  std::string out = scratch.path("out.dv");
  std::ofstream(out) << "an earlier conversion";
  RunResult r = runProgram({ZORVAN_CONVERT, fixture("onepicture-720x0.m2v"), out});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ZorvanTranscode, err "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("err is "), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out)) << "neither the old output nor an empty new one";
}

// ---- devices and pipes at the output path ----

TEST(OutputPath, ADeviceIsWrittenIntoAndNeverRemoved) {
  struct stat before {}, after {};
  ASSERT_EQ(stat("/dev/null", &before), 0);
  RunResult r = runProgram({ZORVAN_CONVERT, fixture("ntsc30_mp2.mpg"), "/dev/null"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(lstat("/dev/null", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  EXPECT_EQ(after.st_rdev, before.st_rdev);
}

TEST(OutputPath, APipeGetsTheWholeStreamThroughOneOpening) {
  Scratch scratch;
  std::string fifo = scratch.path("pipe.dv"), copy = scratch.path("copy.dv");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread reader([&] {
    std::ifstream in(fifo, std::ios::binary);
    std::ofstream(copy, std::ios::binary) << in.rdbuf();
  });
  RunResult r = runProgram({ZORVAN_CONVERT, fixture("ntsc30_mp2.mpg"), fifo});
  // A conversion that never opened the pipe must not leave the reader waiting for a writer.
  int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (writer >= 0) close(writer);
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe is still a pipe";
  DvReadback ff = readDvWithFFmpeg(copy);
  EXPECT_EQ(ff.error, "");
  EXPECT_EQ(ff.frames, ffprobePictures(fixture("ntsc30_mp2.mpg")));
  EXPECT_EQ(ff.fileSize, (long long)ff.frames * 120000);
}

// ---- a failed write ----

TEST(FailedWrite, AFullDeviceIsAFailure) {
  RunResult r = runProgram({ZORVAN_CONVERT, fixture("ntsc30_mp2.mpg"), "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("err is -34\n"), std::string::npos) << r.err;  // dskFulErr
  struct stat st {};
  ASSERT_EQ(lstat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(FailedWrite, AFileThatCannotGrowIsCutBackToItsWholeFrames) {
  Scratch scratch;
  std::string out = scratch.path("out.dv");
  // A file size limit of 1000 KiB: the ninth frame is cut off in the middle by the system. The converter
  // itself must not be killed by the limit's signal, so the shell leaves it at its default.
  RunResult r = runProgram({"/bin/bash", "-c", "ulimit -f 1000; exec \"$0\" \"$1\" \"$2\"",
                            ZORVAN_CONVERT, fixture("dv_ntsc.mpg"), out});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("err is -34\n"), std::string::npos) << r.err;
  ASSERT_TRUE(fs::exists(out));
  EXPECT_EQ(fs::file_size(out), 8u * 120000);
  DvReadback ff = readDvWithFFmpeg(out);
  EXPECT_EQ(ff.error, "");
  EXPECT_EQ(ff.frames, 8);
  LibdvReadback dv = readDvWithLibdv(out);
  EXPECT_EQ(dv.error, "");
  EXPECT_EQ(dv.frames, 8);
}

// ---- FFmpeg's own messages ----

TEST(Messages, TheAc3RefusalIsDroppedAndTheStreamDumpKept) {
  Scratch scratch;
  RunResult r = runProgram({ZORVAN_CONVERT, fixture("vob_ac3.vob"), scratch.path("out.dv")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("not on whitelist"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Input #0, mpeg"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Audio: ac3"), std::string::npos) << r.err;
}

}  // namespace

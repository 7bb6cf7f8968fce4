// zorvan-convert run as a shell would run it: arguments, messages, exit status and the files it leaves.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dv_readback.h"

namespace fs = std::filesystem;

namespace {

// Each test's outputs in test-output/cli.
struct Scratch : ScratchFolder {
  Scratch() : ScratchFolder("cli") {}
};

TEST(ConvertCommand, WrongArgumentCountGivesTheUsageLineAndStatus1) {
  Scratch scratch;
  std::string out = scratch.path("out.dv");
  std::vector<std::vector<std::string>> argumentLists = {
      {}, {fixture("ps_mp2.mpg")}, {fixture("ps_mp2.mpg"), out, "extra"}};
  for (const auto &args : argumentLists) {
    std::vector<std::string> argv = {ZORVAN_CONVERT};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = runProgram(argv);
    EXPECT_EQ(r.status, 1) << args.size() << " arguments";
    // The program's base name, not the path it was started by.
    EXPECT_EQ(r.err, "usage: zorvan-convert input.mpg output.dv\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(out)) << "nothing is touched";
}

TEST(ConvertCommand, UsageNamesTheProgramByTheNameItWasStartedWith) {
  Scratch scratch;
  std::string link = scratch.path("dv-maker");
  fs::create_symlink(ZORVAN_CONVERT, link);
  RunResult r = runProgram({link});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "usage: dv-maker input.mpg output.dv\n");
}

TEST(ConvertCommand, InputThatDoesNotOpenRemovesTheOldOutputAndFails) {
  Scratch scratch;
  std::string out = scratch.path("out.dv");
  std::ofstream(out) << "an earlier conversion";
  RunResult r = runProgram({ZORVAN_CONVERT, scratch.path("missing.mpg"), out});
  EXPECT_EQ(r.status, 1) << "a failed conversion is a failure to the shell";
  // The engine's line comes first, the program's own after it, both with the status.
  size_t engine = r.err.find("ZorvanTranscode, err -16\n"), program = r.err.find("err is -16\n");
  EXPECT_NE(engine, std::string::npos) << r.err;
  EXPECT_NE(program, std::string::npos) << r.err;
  EXPECT_LT(engine, program);
  EXPECT_EQ(r.err.substr(r.err.size() - 11), "err is -16\n");
  EXPECT_FALSE(fs::exists(out)) << "the old output is removed and no new one is made";
}

TEST(ConvertCommand, OutputThatNamesTheInputIsRefusedAndTheInputKept) {
  Scratch scratch;
  std::string in = scratch.path("film.mpg");
  fs::copy_file(fixture("ntsc30_mp2.mpg"), in);
  auto size = fs::file_size(in);
  fs::create_symlink(in, scratch.path("other name.dv"));
  for (const std::string &out : {in, scratch.path("other name.dv"), scratch.path("./film.mpg")}) {
    RunResult r = runProgram({ZORVAN_CONVERT, in, out});
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_NE(r.err.find("ZorvanTranscode, err -48\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("err is -48\n"), std::string::npos) << r.err;
    ASSERT_TRUE(fs::exists(in));
    EXPECT_EQ(fs::file_size(in), size) << "the input is untouched";
  }
}

TEST(ConvertCommand, FileThatIsNotMpegFailsWithItsStatus) {
  Scratch scratch;
  std::string out = scratch.path("out.dv");
  RunResult r = runProgram({ZORVAN_CONVERT, fixture("sound.ac3"), out});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("err is -10\n"), std::string::npos) << r.err;
}

TEST(ConvertCommand, Ac3SoundBecomesSilenceAndTheConversionSucceeds) {
  Scratch scratch;
  std::string out = scratch.path("out.dv");
  std::ofstream(out) << "an earlier conversion";
  RunResult r = runProgram({ZORVAN_CONVERT, fixture("vob_ac3.vob"), out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("err is"), std::string::npos);
  DvReadback ff = readDvWithFFmpeg(out);
  EXPECT_EQ(ff.error, "");
  EXPECT_EQ(ff.height, 480);
  EXPECT_EQ(ff.fileSize, (long long)ff.frames * 120000);
  EXPECT_NEAR(ff.frames, countPictures(fixture("vob_ac3.vob")), 1);
  EXPECT_GT(ff.audio.size(), 0u);
  EXPECT_LE(peakOf(ff.audio), 1) << "silence";
}

TEST(ConvertCommand, PathsWithBlanksQuotesDollarsAndNonAsciiLetters) {
  Scratch scratch;
  std::string dir = scratch.path("Ça 'marche' \"vraiment\" $HOME ünd `x`");
  fs::create_directories(dir);
  std::string in = dir + "/ein Film $1 'ß' \"ü\".mpg";
  std::string out = dir + "/sortie é $PATH * ? ;.dv";
  fs::copy_file(fixture("ntsc30_mp2.mpg"), in);
  RunResult r = runProgram({ZORVAN_CONVERT, in, out});
  ASSERT_EQ(r.status, 0) << r.err;
  DvReadback ff = readDvWithFFmpeg(out);
  EXPECT_EQ(ff.error, "");
  EXPECT_GT(ff.frames, 0);
  EXPECT_EQ(ff.fileSize, (long long)ff.frames * 120000);
  // Only the named file was written.
  int entries = 0;
  for (const auto &e : fs::directory_iterator(dir)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 2);
}


// The bytes of a DV file that the conversion computes: every video DIF block and the samples of every audio
// block. Left out are the header, subcode and VAUX blocks and each audio block's AAUX pack, which carry the
// recording date and time of the export.
std::string dvContent(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string content;
  for (size_t at = 0; at + 80 <= bytes.size(); at += 80) {
    const int section = (uint8_t(bytes[at]) >> 5) & 7;
    if (section == 4) content.append(bytes, at, 80);
    else if (section == 3) content.append(bytes, at + 8, 72);
  }
  return content;
}

int allowedCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// The decoder, the image workers and the DV encoder all split their work over threads, in numbers that follow
// the CPUs (taskset narrows them); none of it may change a byte of the output. One CPU gives each of them one
// thread; two and four take the paths where the frame encoders outnumber the other threads.
TEST(ConvertCommand, OutputIsTheSameOnOneCpuAsOnAll) {
  if (allowedCPUs() < 2) GTEST_SKIP() << "this process may use only one CPU";
  Scratch scratch;
  for (const char *input : {"dv_ntsc.mpg", "dv_pal.mpg", "mpeg1_system.mpg"}) {
    SCOPED_TRACE(input);
    std::string threaded = scratch.path("threaded.dv"), narrowed = scratch.path("narrowed.dv");
    RunResult r = runProgram({ZORVAN_CONVERT, fixture(input), threaded});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_GT(fs::file_size(threaded), 0u);
    const std::string all = dvContent(threaded);
    for (const char *cpus : {"0", "0-1", "0-3"}) {
      SCOPED_TRACE(cpus);
      r = runProgram({"/usr/bin/taskset", "-c", cpus, ZORVAN_CONVERT, fixture(input), narrowed});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(fs::file_size(threaded), fs::file_size(narrowed));
      EXPECT_TRUE(dvContent(narrowed) == all) << "the pictures or the sound differ";
    }
  }
}

}  // namespace

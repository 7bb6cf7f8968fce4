// zorvan-convert run as a shell would run it: arguments, messages, exit status and the files it leaves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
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

// The program started with the open watch preloaded on `out` (see open_watch.cpp): the flags of each of its
// opens of `out` for writing, in order.
struct WatchedRun {
  RunResult result;
  std::vector<int> writeOpens;
};
WatchedRun runWatched(const std::string &in, const std::string &out, const std::string &log,
                      const std::string &linkTo = "") {
  std::vector<std::string> argv = {"/usr/bin/env", std::string("LD_PRELOAD=") + ZORVAN_OPEN_WATCH,
                                   "ZORVAN_WATCH_PATH=" + out, "ZORVAN_WATCH_LOG=" + log};
  // A sanitizer build's runtime would otherwise insist on coming first.
  const char *asan = std::getenv("ASAN_OPTIONS");
  argv.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
  if (!linkTo.empty()) argv.push_back("ZORVAN_WATCH_LINK_TO=" + linkTo);
  argv.insert(argv.end(), {ZORVAN_CONVERT, in, out});
  WatchedRun run;
  run.result = runProgram(argv);
  std::ifstream lines(log);
  std::string line;
  while (std::getline(lines, line)) run.writeOpens.push_back(int(std::stoul(line, nullptr, 16)));
  return run;
}

// Used to overwrite another user's file: the output was opened by name twice (created, then opened again by
// the writer), each time following a symbolic link, so a link planted in a shared folder between the removal
// of the old output and those opens had the stream written into what it named. Now it is opened once, new,
// never through a link.
TEST(ConvertCommand, TheOutputIsCreatedOnceAndNeverThroughALink) {
  Scratch scratch;
  const std::string in = fixture("ntsc30_mp2.mpg");
  const int createFlags = O_CREAT | O_EXCL | O_NOFOLLOW;
  for (bool old : {false, true}) {
    SCOPED_TRACE(old ? "an old output there" : "no old output");
    const std::string out = scratch.path("out.dv"), log = scratch.path(old ? "old.log" : "new.log");
    if (old) std::ofstream(out) << "an earlier conversion";
    WatchedRun run = runWatched(in, out, log);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    ASSERT_EQ(run.writeOpens.size(), 1u) << "opened for writing once";
    EXPECT_EQ(run.writeOpens[0] & createFlags, createFlags);
    DvReadback ff = readDvWithFFmpeg(out);
    EXPECT_EQ(ff.error, "");
    EXPECT_GT(ff.frames, 0);
  }

  // The race won: a link to another file appears at the path just before the output is created.
  const std::string victim = scratch.path("someone else's file");
  std::ofstream(victim) << "not to be overwritten";
  const std::string out = scratch.path("raced.dv");
  WatchedRun run = runWatched(in, out, scratch.path("raced.log"), victim);
  EXPECT_EQ(run.result.status, 1);
  EXPECT_NE(run.result.err.find("err is -54\n"), std::string::npos) << run.result.err;
  std::ifstream kept(victim);
  std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "not to be overwritten");
  ASSERT_FALSE(run.writeOpens.empty());
  for (int flags : run.writeOpens) EXPECT_TRUE(flags & O_NOFOLLOW) << std::hex << flags;
  EXPECT_TRUE(fs::is_symlink(out)) << "the link is left as it was planted";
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

namespace {

// zorvan-convert started without waiting for it, its standard error in a file.
struct Running {
  pid_t pid = -1;
  std::string errPath;
  explicit Running(const std::vector<std::string> &argv, const std::string &errFile) : errPath(errFile) {
    int errFd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(errFd);
  }
  // The wait status, or -1 when the program has not ended within the time.
  int wait(int seconds) {
    for (int i = 0; i < seconds * 100 && pid > 0; i++) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  ~Running() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

struct StopCase {
  int signo;
  bool toPipe;
  int status;
};

// Used to end inside a frame: the signal's default action ended the process with the writer's buffers half
// out. A stop ends the conversion at a whole frame, says so and answers as the signal would have.
TEST(ConvertCommand, SignalsStopTheConversionAtAWholeFrame) {
  const std::string input = fixture("long_ac3.vob");
  const int kAllFrames = 60 * 30000 / 1001;
  for (StopCase c : {StopCase{SIGINT, false, 130}, StopCase{SIGTERM, false, 143}, StopCase{SIGHUP, true, 129}}) {
    SCOPED_TRACE(strsignal(c.signo) + std::string(c.toPipe ? " to a pipe" : " to a file"));
    Scratch scratch;
    const std::string out = scratch.path("out.dv"), err = scratch.path("err.txt");
    std::atomic<long long> piped{0};
    std::thread reader;
    if (c.toPipe) {
      ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
      reader = std::thread([&] {
        int fd = ::open(out.c_str(), O_RDONLY);
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) piped += n;
        ::close(fd);
      });
    }
    Running convert({ZORVAN_CONVERT, input, out}, err);
    ASSERT_GT(convert.pid, 0);
    auto written = [&] { return c.toPipe ? piped.load() : (long long)(fs::exists(out) ? fs::file_size(out) : 0); };
    for (int i = 0; i < 3000 && written() < 120000; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(written(), 120000);
    ASSERT_EQ(::kill(convert.pid, c.signo), 0);
    int status = convert.wait(60);
    if (reader.joinable()) reader.join();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself";
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    std::ifstream errIn(err);
    std::string messages((std::istreambuf_iterator<char>(errIn)), std::istreambuf_iterator<char>());
    EXPECT_NE(messages.find("err is -128\n"), std::string::npos) << messages;

    const long long bytes = written();
    EXPECT_EQ(bytes % 120000, 0);
    EXPECT_LT(bytes / 120000, kAllFrames) << "the conversion ran to its end";
    if (!c.toPipe) {
      DvReadback r = readDvWithFFmpeg(out);
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.frames, bytes / 120000);
      EXPECT_EQ(readDvWithLibdv(out).error, "");
    }
  }
}

std::string readAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

long long sizeOf(const std::string &path) {
  std::error_code error;
  auto size = fs::file_size(path, error);
  return error ? 0 : (long long)size;
}

// True when the process has `path` open (a descriptor of its own names it).
bool holdsOpen(pid_t pid, const std::string &path) {
  std::error_code error;
  const std::string wanted = fs::weakly_canonical(path).string();
  for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unreadable;
    if (fs::read_symlink(fd.path(), unreadable).string() == wanted) return true;
  }
  return false;
}

// A conversion started, given a signal once `ready` says it has got where it should be, and waited for.
struct StoppedRun {
  int waitStatus = -1;  // -1: it had not ended 5 s after the signal
  double seconds = 0;   // from the signal to its end
  std::string err;
};
StoppedRun runAndStop(const std::vector<std::string> &argv, const std::string &errFile, int signo,
                      const std::function<bool(pid_t)> &ready) {
  StoppedRun run;
  Running convert(argv, errFile);
  if (convert.pid <= 0) return run;
  // Generous: a sanitizer's build converts many times more slowly.
  for (int i = 0; i < 24000 && !ready(convert.pid); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ready(convert.pid)) << "the conversion never got where it was to be stopped";
  auto sent = std::chrono::steady_clock::now();
  if (::kill(convert.pid, signo) != 0) return run;
  run.waitStatus = convert.wait(5);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  run.err = readAll(errFile);
  return run;
}

// Writes the first `bytes` of `file` into the pipe at `fifo` once a reader has opened it, then either closes
// it or stalls with it held open until the writer goes.
struct PipeWriter {
  std::atomic<int> fd{-1};
  std::atomic<bool> wrote{false};
  std::thread thread;
  PipeWriter(const std::string &fifo, const std::string &file, size_t bytes, bool stall) {
    thread = std::thread([this, fifo, file, bytes, stall] {
      // A reader that has gone must fail the write, not end the test program.
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
      int opened = -1;
      for (int i = 0; i < 6000 && opened < 0; i++) {
        opened = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO until the reader is there
        if (opened < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (opened < 0) return;
      ::fcntl(opened, F_SETFL, 0);
      fd = opened;
      std::string data = readAll(file).substr(0, bytes);
      for (size_t done = 0; done < data.size();) {
        ssize_t n = ::write(opened, data.data() + done, data.size() - done);
        if (n <= 0) return;
        done += size_t(n);
      }
      wrote = true;
      if (!stall) ::close(fd.exchange(-1));
    });
  }
  // The bytes written and not yet read.
  int unread() const {
    int n = -1;
    const int held = fd;
    return held >= 0 && ::ioctl(held, FIONREAD, &n) == 0 ? n : -1;
  }
  ~PipeWriter() {
    thread.join();
    if (fd >= 0) ::close(fd);
  }
};

// Used to wait for good: the stop's handler had the interrupted call resumed, so a conversion whose input is
// a pipe never saw a stop while it waited, in its open for a writer or in a read for a writer that stalls.
TEST(ConvertCommand, SignalsStopAConversionThatWaitsOnAPipe) {
  // About 11 s of the film: past the 5 s the reading of the streams' parameters takes, so that frames are
  // written before the writer stalls.
  const std::string source = fixture("long_ac3.vob");
  for (int signo : {SIGINT, SIGTERM}) {
    for (bool stalls : {false, true}) {
      SCOPED_TRACE(strsignal(signo) + std::string(stalls ? ", the writer stalls" : ", no writer"));
      Scratch scratch;
      const std::string in = scratch.path("in.mpg"), out = scratch.path("out.dv");
      ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
      std::unique_ptr<PipeWriter> writer;
      if (stalls) writer = std::make_unique<PipeWriter>(in, source, 600000, true);
      long long lastSize = -1;
      int steady = 0;
      auto ready = [&](pid_t pid) {
        if (!stalls) return holdsOpen(pid, in);
        // Every byte written has been read and the output has stopped growing, at a frame or more.
        long long size = sizeOf(out);
        steady = writer->wrote && writer->unread() == 0 && size == lastSize ? steady + 1 : 0;
        lastSize = size;
        return size >= 120000 && steady >= 60;
      };
      StoppedRun run = runAndStop({ZORVAN_CONVERT, in, out}, scratch.path("err.txt"), signo, ready);
      ASSERT_NE(run.waitStatus, -1) << "not ended 5 s after the signal";
      std::cout << "[ measured ] " << strsignal(signo) << (stalls ? ", stalled writer: " : ", no writer: ")
                << "ended " << int(run.seconds * 1000) << " ms after the signal\n";
      ASSERT_TRUE(WIFEXITED(run.waitStatus)) << "ended by the signal itself";
      EXPECT_EQ(WEXITSTATUS(run.waitStatus), 128 + signo);
      EXPECT_NE(run.err.find("err is -128\n"), std::string::npos) << run.err;
      if (!stalls) {
        EXPECT_FALSE(fs::exists(out)) << "a stop before any frame leaves no file";
        continue;
      }
      const long long bytes = sizeOf(out);
      EXPECT_GT(bytes, 0);
      EXPECT_EQ(bytes % 120000, 0) << "whole frames";
      DvReadback r = readDvWithFFmpeg(out);
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.frames, bytes / 120000);
    }
  }
}

// A pipe input is read by the converter's own reader, not FFmpeg's file protocol: read to its end, it gives
// the frames its file gives.
TEST(ConvertCommand, APipeInputConvertsAsItsFileDoes) {
  Scratch scratch;
  const std::string source = fixture("ntsc30_mp2.mpg"), in = scratch.path("in.mpg");
  const std::string fromFile = scratch.path("file.dv"), fromPipe = scratch.path("pipe.dv");
  RunResult r = runProgram({ZORVAN_CONVERT, source, fromFile});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
  {
    PipeWriter writer(in, source, fs::file_size(source), false);
    r = runProgram({ZORVAN_CONVERT, in, fromPipe});
  }
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::file_size(fromPipe), fs::file_size(fromFile));
  EXPECT_TRUE(dvContent(fromPipe) == dvContent(fromFile)) << "the pictures or the sound differ";
}

// The line the program printed just before its "err is N" line, which must be its last.
std::string reasonLine(const std::string &err, int code) {
  const std::string last = "err is " + std::to_string(code) + "\n";
  if (err.size() < last.size() || err.compare(err.size() - last.size(), last.size(), last) != 0)
    return "(the last line is not '" + last.substr(0, last.size() - 1) + "')";
  std::string before = err.substr(0, err.size() - last.size());
  if (before.empty() || before.back() != '\n') return "(no line before it)";
  before.pop_back();
  size_t start = before.rfind('\n');
  return start == std::string::npos ? before : before.substr(start + 1);
}

struct MessageCase {
  std::string what;
  std::function<RunResult()> run;
  std::string path;   // the path the reason names
  std::string words;  // what it says of it
  int code;           // in the "err is N" line
  int status = 1;
};

// Used to be a bare number for every failure of the output: a failure says which path and why in one line,
// before the "err is N" line that scripts read, which stays as it was, as does the exit status.
TEST(ConvertCommand, EachFailureSaysWhyBeforeItsStatus) {
  Scratch scratch;
  const std::string out = scratch.path("out.dv");
  const std::string notMpeg = scratch.path("notes.mpg"), film = scratch.path("film.mpg");
  std::ofstream(notMpeg) << "a shopping list, not a film\n";
  fs::copy_file(fixture("ntsc30_mp2.mpg"), film);
  const std::string victim = scratch.path("someone else's file");
  std::ofstream(victim) << "not to be overwritten";
  const std::string folder = scratch.path("a folder");
  fs::create_directory(folder);
  auto convert = [](const std::string &in, const std::string &to) {
    return [=] { return runProgram({ZORVAN_CONVERT, in, to}); };
  };
  const std::string written = "it keeps the frames written whole before";
  const std::vector<MessageCase> cases = {
      {"a missing input", convert(scratch.path("missing.mpg"), out), scratch.path("missing.mpg"),
       "the input does not open, or is no MPEG-1 or MPEG-2 file (program, transport or video stream)", -16},
      {"a text file", convert(notMpeg, out), notMpeg,
       "the input does not open, or is no MPEG-1 or MPEG-2 file (program, transport or video stream)", -16},
      {"sound without video", convert(fixture("sound.ac3"), out), fixture("sound.ac3"),
       "the input holds no MPEG video stream that can be decoded", -10},
      {"a picture size of no lines", convert(fixture("onepicture-720x0.m2v"), out), fixture("onepicture-720x0.m2v"),
       "the input's pictures have a size that cannot be converted", -50},
      {"the output is the input", convert(film, film), film,
       "the output is the input itself (by this name or another): the input is left as it was; choose another "
       "output path",
       -48},
      {"no such folder", convert(film, scratch.path("nowhere/out.dv")), scratch.path("nowhere/out.dv"),
       "the folder does not exist", -120},
      {"a folder at the path", convert(film, folder), folder,
       "the output is a folder, or something else that cannot be written into: give the path of a file", -36},
      {"a path that names no file", convert(film, out + "/"), out + "/",
       "this is no file's name (too long, or ending in '/'): give a file's path", -37},
      {"a folder that takes no new file", convert(film, "/proc/out.dv"), "/proc/out.dv",
       "the output cannot be created in its folder: choose another folder", -43},
      {"a link planted at the path", [&] { return runWatched(film, out, scratch.path("watch.log"), victim).result; },
       out,
       "a symbolic link or a file that may not be replaced is in the way, or the folder may not be written: "
       "remove it or choose another path",
       -54},
      {"a full disk", convert(film, "/dev/full"), "/dev/full",
       "the disk is full, or the output reached the file size limit: " + written +
           "; free some space or choose another disk",
       -34},
      {"a file-size limit",
       [&] {
         return runProgram({"/bin/bash", "-c", "ulimit -f 1000; exec \"$0\" \"$1\" \"$2\"", ZORVAN_CONVERT,
                            fixture("dv_ntsc.mpg"), out});
       },
       out,
       "the disk is full, or the output reached the file size limit: " + written +
           "; free some space or choose another disk",
       -34},
      {"a stop by SIGINT",
       [&] {
         StoppedRun stopped = runAndStop({ZORVAN_CONVERT, fixture("long_ac3.vob"), out}, scratch.path("err.txt"),
                                         SIGINT, [&](pid_t) { return sizeOf(out) >= 120000; });
         RunResult r;
         r.status = stopped.waitStatus != -1 && WIFEXITED(stopped.waitStatus) ? WEXITSTATUS(stopped.waitStatus) : -1;
         r.err = stopped.err;
         return r;
       },
       out, "stopped by a signal: the output keeps only the frames written whole before the stop", -128, 130},
  };
  for (const MessageCase &c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code gone;
    fs::remove(out, gone);
    RunResult r = c.run();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(reasonLine(r.err, c.code), "zorvan-convert: " + c.path + ": " + c.words) << r.err;
  }
}

}  // namespace

/*
 * Stands in for the conversion engine: ZorvanCheckInput and ZorvanTranscode look up a path's
 * results, first in the overrides given by fakeEngineSet and otherwise in the file's "FAKE" first
 * line, and log every probe and conversion in one State under its mutex. A conversion waits at the
 * hold before its call is logged, so fakeEngineCalls lists only conversions that got past it. The
 * stop request lives in an atomic apart from that lock, and fakeEngineReset clears both it and the
 * State.
 */
#include "fake_engine.h"

#include <QCoreApplication>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "zorvan.h"

// ZorvanCheckInput adds 100 to bytes_read for each accepted probe, and ZorvanTranscode adds the
// input's size in four quarters.
double bytes_read = 0.0;
double total_bytes = 0.0;

namespace {

struct State {
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::string, FakeInput> overrides;
  std::vector<FakeTranscodeCall> calls;
  std::vector<std::string> probes;
  bool hold = false;
  bool waiting = false;
};

State &state() {
  // The State is allocated once and never freed, so no static destructor tears it down at exit.
  static State *s = new State;
  return *s;
}

std::optional<FakeInput> inputFor(const char *path) {
  {
    std::lock_guard<std::mutex> g(state().lock);
    // Overrides are checked before the file is opened, so a path that does not exist can still be
    // given results.
    auto it = state().overrides.find(path);
    if (it != state().overrides.end()) return it->second;
  }
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  // A first line such as "FAKE pal=1 frames=4" gives pal 1 and 4 frames, with the other fields
  // left at their defaults; words without '=' and unknown keys are skipped.
  if (line.rfind("FAKE", 0) != 0) return std::nullopt;
  FakeInput f;
  std::istringstream words(line.substr(4));
  std::string w;
  while (words >> w) {
    auto eq = w.find('=');
    if (eq == std::string::npos) continue;
    std::string k = w.substr(0, eq);
    long long v = std::stoll(w.substr(eq + 1));
    if (k == "probe") f.probe = OSErr(v);
    if (k == "pal") f.pal = int(v);
    if (k == "ac3") f.ac3 = int(v);
    if (k == "frames") f.frames = int32_t(v);
    if (k == "extra") f.extra = v;
    if (k == "transcode") f.transcode = OSErr(v);
  }
  return f;
}

bool onMainThread() {
  // This is false when no QCoreApplication exists yet.
  return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

}  // namespace

namespace {
std::atomic<int> fakeStop{0};
}

void ZorvanRequestStop(void) { fakeStop.store(1); }
bool ZorvanStopRequested(void) { return fakeStop.load() != 0; }
void ZorvanClearStopRequest(void) { fakeStop.store(0); }

void fakeEngineReset() {
  ZorvanClearStopRequest();
  std::lock_guard<std::mutex> g(state().lock);
  state().overrides.clear();
  state().calls.clear();
  state().probes.clear();
  state().hold = false;
  state().changed.notify_all();
}

void fakeEngineSet(const std::string &path, const FakeInput &input) {
  std::lock_guard<std::mutex> g(state().lock);
  state().overrides[path] = input;
}

std::vector<FakeTranscodeCall> fakeEngineCalls() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().calls;
}

std::vector<std::string> fakeEngineProbes() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().probes;
}

void fakeEngineHold() {
  std::lock_guard<std::mutex> g(state().lock);
  state().hold = true;
}

void fakeEngineRelease() {
  std::lock_guard<std::mutex> g(state().lock);
  state().hold = false;
  state().changed.notify_all();
}

bool fakeEngineWaiting() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().waiting;
}

void fakeInputFile(const QString &path, const std::string &words) {
  std::filesystem::create_directories(std::filesystem::path(path.toStdString()).parent_path());
  std::ofstream(path.toStdString()) << "FAKE " << words << "\n";
}

OSErr ZorvanCheckInput(const char *input_fname, char *video_codec, char *audio_codec, int *pIsPAL, int *doAC3) {
  {
    std::lock_guard<std::mutex> g(state().lock);
    state().probes.push_back(input_fname);
  }
  std::optional<FakeInput> f = inputFor(input_fname);
  // An unknown or non-fake input is refused with -16 before its own probe status is looked at.
  if (!f) return -16;
  if (f->probe < 0) return f->probe;
  bytes_read += 100.0;  // the probe's test decode
  // The descriptions are written only when both buffers are given, and each is assumed to hold 256
  // bytes.
  if (video_codec && audio_codec) {
    const char *name = std::strrchr(input_fname, '/');
    std::snprintf(video_codec, 256, "Video: mpeg2video, yuv420p, %s, fake of %s", f->pal ? "720x576" : "720x480",
                  name ? name + 1 : input_fname);
    std::snprintf(audio_codec, 256, "Audio: %s, 48000 Hz, stereo", f->ac3 ? "ac3" : "mp2");
  }
  if (pIsPAL) *pIsPAL = f->pal;
  if (doAC3) *doAC3 = f->ac3;
  return 0;
}

OSErr ZorvanTranscode(const char *input_fname, const char *output_fname, progressProc p, void *arg,
                      const char *a52_decode_aif) {
  FakeTranscodeCall call;
  call.input = input_fname;
  call.output = output_fname;
  call.onMainThread = onMainThread();
  if (a52_decode_aif) {
    call.hasAif = true;
    call.aif = a52_decode_aif;
    struct stat st;
    call.aifExisted = ::stat(a52_decode_aif, &st) == 0;
    call.aifSize = call.aifExisted ? st.st_size : 0;
    std::ifstream in(a52_decode_aif, std::ios::binary);
    char head[4] = {};
    in.read(head, 4);
    call.aifHead.assign(head, size_t(in.gcount()));
  }
  {
    std::unique_lock<std::mutex> g(state().lock);
    // waiting is true only while this call is blocked by a hold, so fakeEngineWaiting tells a test
    // when it may release.
    state().waiting = state().hold;
    state().changed.wait(g, [] { return !state().hold; });
    state().waiting = false;
    state().calls.push_back(call);
  }
  std::optional<FakeInput> f = inputFor(input_fname);
  if (!f) {
    std::fprintf(stderr, "ZorvanTranscode, err %d\n", -16);
    return -16;
  }
  struct stat st;
  double size = ::stat(input_fname, &st) == 0 ? double(st.st_size) : 0.0;
  // For a 1000-byte input, 250 is added four times, with the callback run after each step.
  for (int i = 0; i < 4; i++) {
    bytes_read += size / 4;
    if (p) p(arg);
  }
  // A nonzero transcode status returns before any output file is created.
  if (f->transcode) return f->transcode;
  // Asked to stop: half of the frames, whole, as the real engine stops between two frames.
  const bool stopped = ZorvanStopRequested();
  // With frames=8, a stopped conversion writes 4 frames; with frames=1 it writes 0 and fails with
  // -128, leaving no output file.
  const int64_t frames = stopped ? f->frames / 2 : f->frames;
  if (stopped && frames == 0) {
    std::fprintf(stderr, "ZorvanTranscode, err %d\n", -128);
    return -128;
  }
  int fd = ::open(output_fname, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return -43;
  // An NTSC input with 8 frames and extra=10 gives 960010 bytes; a stopped conversion drops extra,
  // so its size stays a whole number of frames.
  int64_t bytes = frames * (f->pal ? 144000 : 120000) + (stopped ? 0 : f->extra);
  int rc = ::ftruncate(fd, bytes);  // sparse: only the size matters to the application
  ::close(fd);
  if (rc != 0) return -34;
  // A stopped conversion answers -128 even though its whole frames were written.
  return stopped ? -128 : 0;
}

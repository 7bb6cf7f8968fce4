/*
 * Reads and writes regular files by descriptor for the movie model, turning errno values into Mac
 * statuses. It also keeps a media's sample table as runs of like samples and looks runs up by
 * binary search. appendSamples starts each new run where the media's sample count and duration
 * end, which keeps runs sorted for runAtTime and runOfSample. A description's data reference index
 * picks the file its samples lie in, and openData opens that file read-only on first use and keeps
 * it in the reference. A track lasts as long as its edits together, and a movie as long as its
 * longest track.
 */
#include "qt_movie_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qtm {

namespace {

// Any errno value not listed here becomes ioErr.
OSErr statusOfErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return fnfErr;
    case EACCES:
    case EPERM:
    case EROFS:
      return permErr;
    case ENOSPC:
      return dskFulErr;
    case ENOMEM:
      return memFullErr;
    default:
      return ioErr;
  }
}

}  // namespace

OSErr DataFile::open(const std::string &path, bool writable, std::shared_ptr<DataFile> *out) {
  // O_CLOEXEC keeps the descriptor out of programs started by exec.
  int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return statusOfErrno(errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return ioErr;
  }
  // Only regular files are opened, and every early return closes the descriptor first.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return S_ISDIR(st.st_mode) ? fnfErr : ioErr;  // a folder is no file
  }
  std::shared_ptr<DataFile> f(new DataFile);
  f->fd_ = fd;
  f->path_ = path;
  *out = std::move(f);
  return noErr;
}

DataFile::~DataFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because pread may return fewer bytes than asked. EINTR retries, and a return of 0 before n
// bytes are read means the file ends early: eofErr, with dst partly filled.
OSErr DataFile::read(int64_t offset, void *dst, size_t n) const {
  auto *p = static_cast<char *>(dst);
  while (n > 0) {
    ssize_t got = ::pread(fd_, p, n, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ioErr;
    }
    if (got == 0) return eofErr;
    p += got;
    n -= size_t(got);
    offset += got;
  }
  return noErr;
}

// Follows the same loop as read: a short write goes on from where it stopped, and failures keep
// their errno status, so a full disk is dskFulErr.
OSErr DataFile::write(int64_t offset, const void *src, size_t n) {
  auto *p = static_cast<const char *>(src);
  while (n > 0) {
    ssize_t put = ::pwrite(fd_, p, n, offset);
    if (put < 0) {
      if (errno == EINTR) continue;
      return statusOfErrno(errno);
    }
    p += put;
    n -= size_t(put);
    offset += put;
  }
  return noErr;
}

OSErr DataFile::size(int64_t *out) const {
  struct stat st;
  if (fstat(fd_, &st) != 0) return ioErr;
  *out = st.st_size;
  return noErr;
}

// Works by path, without opening the file; stat follows symbolic links.
OSErr fileSizeOf(const std::string &path, int64_t *out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return statusOfErrno(errno);
  *out = st.st_size;
  return noErr;
}

}  // namespace qtm

using qtm::SampleRun;
using qtm::DataRef;
using qtm::DataFile;
using qtm::Edit;

// upper_bound finds the first run that starts after t, so only the run before it can hold t.
// Example: with runs starting at 0 and 100, t = 150 gives the second run if 150 is below its
// endTime(). The search needs runs sorted by startTime.
const SampleRun *MediaRecord::runAtTime(int64_t t) const {
  if (t < 0) return nullptr;
  auto it = std::upper_bound(runs.begin(), runs.end(), t,
                             [](int64_t v, const SampleRun &r) { return v < r.startTime; });
  if (it == runs.begin()) return nullptr;
  --it;
  if (t >= it->endTime()) return nullptr;
  return &*it;
}

// Runs the same search on firstSample in place of startTime.
const SampleRun *MediaRecord::runOfSample(int64_t n) const {
  if (n < 0) return nullptr;
  auto it = std::upper_bound(runs.begin(), runs.end(), n,
                             [](int64_t v, const SampleRun &r) { return v < r.firstSample; });
  if (it == runs.begin()) return nullptr;
  --it;
  if (n >= it->endSample()) return nullptr;
  return &*it;
}

void MediaRecord::appendSamples(const SampleRun &samples) {
  // A run without samples changes nothing.
  if (samples.count <= 0) return;
  // A run that matches the last one in size, duration, description and flags, and whose bytes
  // follow it in the file, is merged into it. Example: 10 samples of 4 bytes at offset 1000 end at
  // 1040, so samples at 1040 extend that run.
  if (!runs.empty()) {
    SampleRun &last = runs.back();
    if (last.size == samples.size && last.duration == samples.duration && last.descIndex == samples.descIndex &&
        last.flags == samples.flags && last.offset + last.count * int64_t(last.size) == samples.offset) {
      last.count += samples.count;
      sampleCount += samples.count;
      duration += samples.count * int64_t(samples.duration);
      return;
    }
  }
  // Otherwise a new run starts at the media's current sample count and duration.
  SampleRun r = samples;
  r.firstSample = sampleCount;
  r.startTime = duration;
  runs.push_back(r);
  sampleCount += r.count;
  duration += r.count * int64_t(r.duration);
}

DataRef *MediaRecord::dataRefOfDescription(int32_t descIndex) {
  // Description and data reference indexes count from 1.
  if (descIndex < 1 || size_t(descIndex) > descriptions.size()) return nullptr;
  const std::vector<uint8_t> &d = descriptions[descIndex - 1];
  int16_t refIndex = 1;
  // A description shorter than the header keeps reference 1.
  if (d.size() >= sizeof(SampleDescription)) refIndex = reinterpret_cast<const SampleDescription *>(d.data())->dataRefIndex;
  if (refIndex == 0) refIndex = 1;  // descriptions made in memory may leave it 0: the media's first reference
  if (refIndex < 1 || size_t(refIndex) > dataRefs.size()) return nullptr;
  return &dataRefs[refIndex - 1];
}

OSErr MediaRecord::openData(DataRef *ref) {
  // An open file is reused. A reference without a path, or whose file is not found, gives
  // couldNotResolveDataRef; other failures pass through.
  if (ref->file) return noErr;
  if (ref->path.empty()) return couldNotResolveDataRef;
  OSErr err = DataFile::open(ref->path, false, &ref->file);
  if (err == fnfErr) return couldNotResolveDataRef;
  return err;
}

TimeValue TrackRecord::duration() const {
  int64_t d = 0;
  for (const Edit &e : edits) d += e.trackDuration;
  // Sums in 64 bits and caps the total so it fits a TimeValue.
  return TimeValue(std::min<int64_t>(d, INT32_MAX));
}

TimeValue MovieRecord::duration() const {
  TimeValue d = 0;
  // A movie without tracks lasts 0.
  for (const auto &t : tracks) d = std::max(d, t->duration());
  return d;
}

// Each new track takes the next ID and a pointer back to its movie. The unique_ptr keeps the
// returned pointer valid when tracks grows.
TrackRecord *MovieRecord::addTrack() {
  auto t = std::make_unique<TrackRecord>();
  t->movie = this;
  t->id = nextTrackID++;
  tracks.push_back(std::move(t));
  return tracks.back().get();
}

/*
 * Gives the in-memory movie model its file and timing mechanics. DataFile wraps a file descriptor
 * with positional reads and writes that loop until done and map errno to Toolbox errors. Media
 * keep samples as runs that carry cumulative first sample numbers and start times, which are
 * binary-searched by time or number, and tracks keep ordered edit lists whose lengths sum to their
 * duration. rescale converts between time scales with rounding. DataWriter appends sample data to
 * a movie file after its type and 'mdat' headers; one writer per path is shared through a
 * registry. writeMovieHeader then fixes the 'mdat' size and appends the movie header.
 */
#include "qt_movie_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

extern "C" {
#include <libavutil/intreadwrite.h>
}

namespace qtm {

namespace {

OSErr statusOfErrno(int e) {
  // Errors not named here all become ioErr.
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
  // O_CLOEXEC keeps the descriptor out of any program this process starts.
  int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return statusOfErrno(errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return ioErr;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // Only regular files open. A folder reports fnfErr and anything else ioErr, with the
    // descriptor closed either way.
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

OSErr DataFile::read(int64_t offset, void *dst, size_t n) const {
  auto *p = static_cast<char *>(dst);
  // pread may return fewer bytes than asked, so reading goes on until all n bytes are in.
  while (n > 0) {
    ssize_t got = ::pread(fd_, p, n, offset);
    if (got < 0) {
      // A read cut short by a signal is retried.
      if (errno == EINTR) continue;
      return ioErr;
    }
    // A file ending before n bytes have been read gives eofErr; the bytes already copied stay in
    // dst.
    if (got == 0) return eofErr;
    p += got;
    n -= size_t(got);
    offset += got;
  }
  return noErr;
}

OSErr DataFile::write(int64_t offset, const void *src, size_t n) {
  auto *p = static_cast<const char *>(src);
  while (n > 0) {
    // Like read, writing repeats until every byte is written and retries after EINTR.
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
using qtm::rescale;

namespace {

// The last of `runs` (in order of `first`) that begins at or before v, when its span [first, end) holds v;
// else null.
const SampleRun *runHolding(const std::vector<SampleRun> &runs, int64_t v, int64_t SampleRun::*first,
                            int64_t (SampleRun::*end)() const) {
  if (v < 0) return nullptr;
  // upper_bound finds the first run that begins after v, so the run before it is the only one that
  // can hold v. Runs must therefore stay sorted by `first`.
  auto it = std::upper_bound(runs.begin(), runs.end(), v,
                             [first](int64_t x, const SampleRun &r) { return x < r.*first; });
  if (it == runs.begin()) return nullptr;
  --it;
  // v may lie past the end of the last run. For runs starting at samples 0 and 10, with the second
  // ending at 15, v = 20 finds the second run and is rejected here.
  if (v >= ((*it).*end)()) return nullptr;
  return &*it;
}

}  // namespace

const SampleRun *MediaRecord::runAtTime(int64_t t) const {
  return runHolding(runs, t, &SampleRun::startTime, &SampleRun::endTime);
}

const SampleRun *MediaRecord::runOfSample(int64_t n) const {
  return runHolding(runs, n, &SampleRun::firstSample, &SampleRun::endSample);
}

void MediaRecord::appendSamples(const SampleRun &samples) {
  // Runs with no samples are ignored.
  if (samples.count <= 0) return;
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
  SampleRun r = samples;
  // A run's first sample and start time are the media's totals before it. This keeps runs sorted
  // for runHolding.
  r.firstSample = sampleCount;
  r.startTime = duration;
  runs.push_back(r);
  sampleCount += r.count;
  duration += r.count * int64_t(r.duration);
}

DataRef *MediaRecord::dataRefOfDescription(int32_t descIndex) {
  if (descIndex < 1 || size_t(descIndex) > descriptions.size()) return nullptr;
  const std::vector<uint8_t> &d = descriptions[descIndex - 1];
  int16_t refIndex = 1;
  if (d.size() >= sizeof(SampleDescription)) refIndex = reinterpret_cast<const SampleDescription *>(d.data())->dataRefIndex;
  if (refIndex == 0) refIndex = 1;  // descriptions made in memory may leave it 0: the media's first reference
  if (refIndex < 1 || size_t(refIndex) > dataRefs.size()) return nullptr;
  return &dataRefs[refIndex - 1];
}

OSErr MediaRecord::openData(DataRef *ref) {
  if (ref->file) return noErr;
  if (ref->path.empty()) return couldNotResolveDataRef;
  OSErr err = DataFile::open(ref->path, false, &ref->file);
  if (err == fnfErr) return couldNotResolveDataRef;
  return err;
}

TimeValue TrackRecord::duration() const {
  int64_t d = 0;
  for (const Edit &e : edits) d += e.trackDuration;
  // The total is capped at INT32_MAX, so a TimeValue never wraps.
  return TimeValue(std::min<int64_t>(d, INT32_MAX));
}

TimeValue MovieRecord::duration() const {
  TimeValue d = 0;
  for (const auto &t : tracks) d = std::max(d, t->duration());
  return d;
}

TrackRecord *MovieRecord::addTrack() {
  auto t = std::make_unique<TrackRecord>();
  t->movie = this;
  // Track IDs come from a counter on the movie, so each new track gets a fresh one.
  t->id = nextTrackID++;
  tracks.push_back(std::move(t));
  return tracks.back().get();
}

int32_t MediaRecord::descriptionIndex(const std::vector<uint8_t> &desc) {
  // Identical bytes mean the same description, which returns its existing 1-based index.
  for (size_t i = 0; i < descriptions.size(); i++)
    if (descriptions[i] == desc) return int32_t(i + 1);
  descriptions.push_back(desc);
  return int32_t(descriptions.size());
}

int16_t MediaRecord::dataRefIndex(const DataRef &ref) {
  for (size_t i = 0; i < dataRefs.size(); i++)
    if (dataRefs[i].path == ref.path) return int16_t(i + 1);
  DataRef r;
  r.type = ref.type;
  r.path = ref.path;
  r.file = ref.file;
  dataRefs.push_back(std::move(r));
  return int16_t(dataRefs.size());
}

int64_t MediaRecord::sampleTime(int64_t n) const {
  const SampleRun *r = runOfSample(n);
  if (!r) return -1;
  // Gives -1 for any sample number outside the runs.
  return r->startTime + (n - r->firstSample) * int64_t(r->duration);
}

void TrackRecord::insertEdit(int64_t at, const Edit &edit) {
  if (edit.trackDuration <= 0) return;
  int64_t start = 0;
  for (size_t i = 0; i < edits.size(); i++) {
    int64_t end = start + edits[i].trackDuration;
    // A time on an edit boundary puts the new edit before the edit that starts there.
    if (at == start) {
      edits.insert(edits.begin() + long(i), edit);
      return;
    }
    // A time inside edit i splits it, and the new edit goes between the two halves.
    if (at < end) {  // split edit i at `at`
      Edit first = edits[i], second = edits[i];
      first.trackDuration = TimeValue(at - start);
      second.trackDuration = TimeValue(end - at);
      if (second.mediaTime >= 0 && media && movie)
        second.mediaTime += TimeValue(rescale(at - start, movie->timeScale, media->timeScale));
      edits[i] = first;
      edits.insert(edits.begin() + long(i) + 1, second);
      edits.insert(edits.begin() + long(i) + 1, edit);
      return;
    }
    start = end;
  }
  // A time past the track's end is reached with an empty edit (media time -1) covering the gap.
  if (at > start) edits.push_back(Edit{TimeValue(at - start), -1, fixed1});
  edits.push_back(edit);
}

int64_t TrackRecord::mediaTimeAt(int64_t t, int64_t *editStart, int64_t *editEnd) const {
  if (t < 0 || !media || !movie) return -1;
  int64_t start = 0;
  for (const Edit &e : edits) {
    int64_t end = start + e.trackDuration;
    if (t < end) {
      if (editStart) *editStart = start;
      if (editEnd) *editEnd = end;
      if (e.mediaTime < 0) return -1;
      // floor: the media time whose sample is showing at t
      return e.mediaTime + (t - start) * media->timeScale / std::max<TimeScale>(1, movie->timeScale);
    }
    start = end;
  }
  return -1;
}

Rect MovieRecord::box() const {
  Rect r{0, 0, 0, 0};
  for (const auto &t : tracks) {
    // Widths and heights are 16.16 fixed; only their integer parts count, and the box always
    // starts at 0, 0.
    short w = short(t->width >> 16), h = short(t->height >> 16);
    if (w > r.right) r.right = w;
    if (h > r.bottom) r.bottom = h;
  }
  return r;
}

void MovieRecord::setTimeScale(TimeScale scale) {
  if (scale <= 0 || scale == timeScale) return;
  for (auto &t : tracks)
    for (Edit &e : t->edits) e.trackDuration = TimeValue(rescale(e.trackDuration, timeScale, scale));
  time = TimeValue(rescale(time, timeScale, scale));
  timeScale = scale;
}

namespace qtm {

int64_t rescale(int64_t value, int64_t fromScale, int64_t toScale) {
  if (fromScale <= 0 || fromScale == toScale) return value;
  // The product is taken in 128 bits so large values do not overflow. Rounding is to nearest, with
  // halves away from zero: rescale(1, 3, 2) = (2 + 1) / 3 = 1 and rescale(-1, 3, 2) = -1.
  __int128 v = __int128(value) * toScale;
  __int128 half = fromScale / 2;
  return int64_t(v >= 0 ? (v + half) / fromScale : -((-v + half) / fromScale));
}

// ---- writing media data ----

namespace {

std::mutex gWritersLock;
// Weak pointers let the registry find a live writer without keeping it alive.
std::map<std::string, std::weak_ptr<DataWriter>> gWriters;  // the movie files being written, by path

// The start of every movie file we write: a file type atom, then 16 bytes for the 'mdat' header, which is a
// 'wide' atom and an 8-byte 'mdat' header while the data fits 32-bit sizes and one 16-byte header after.
constexpr uint8_t kFileType[20] = {0, 0, 0, 20, 'f', 't', 'y', 'p', 'q', 't', ' ', ' ',
                                   0x20, 0x05, 0x03, 0x00, 'q', 't', ' ', ' '};

}  // namespace

OSErr DataWriter::createMovieFile(const std::string &path, std::shared_ptr<DataWriter> *out) {
  // O_TRUNC empties any existing file at the path; the descriptor only creates it, and DataFile
  // reopens it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return statusOfErrno(errno);
  ::close(fd);
  std::shared_ptr<DataWriter> w(new DataWriter);
  OSErr err = DataFile::open(path, true, &w->file_);
  if (err) return err;
  w->path_ = path;
  uint8_t head[36];
  std::memcpy(head, kFileType, 20);
  // An 8-byte 'wide' atom, then an 'mdat' header whose size of 8 means it holds no data yet.
  AV_WB32(head + 20, 8);
  std::memcpy(head + 24, "wide", 4);
  AV_WB32(head + 28, 8);
  std::memcpy(head + 32, "mdat", 4);
  err = w->file_->write(0, head, sizeof head);
  if (err) return err;
  // The 16 header bytes start right after the 20-byte file type atom; data is appended from byte
  // 36.
  w->mdatAt_ = 20;
  w->end_ = sizeof head;
  {
    std::lock_guard<std::mutex> lock(gWritersLock);
    gWriters[path] = w;
  }
  *out = std::move(w);
  return noErr;
}

OSErr DataWriter::forPath(const std::string &path, std::shared_ptr<DataWriter> *out) {
  {
    std::lock_guard<std::mutex> lock(gWritersLock);
    auto it = gWriters.find(path);
    if (it != gWriters.end()) {
      // An entry whose writer is gone is removed, and a new writer is made.
      if (auto w = it->second.lock()) {
        *out = std::move(w);
        return noErr;
      }
      gWriters.erase(it);
    }
  }
  std::shared_ptr<DataWriter> w(new DataWriter);
  // The file is not truncated here: appends go after its current end.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return statusOfErrno(errno);
  ::close(fd);
  OSErr err = DataFile::open(path, true, &w->file_);
  if (err) return err;
  w->path_ = path;
  err = w->file_->size(&w->end_);
  if (err) return err;
  *out = std::move(w);
  return noErr;
}

DataWriter::~DataWriter() {
  std::lock_guard<std::mutex> lock(gWritersLock);
  auto it = gWriters.find(path_);
  // The entry is erased only if it is expired, since a newer writer may already hold this path's
  // slot.
  if (it != gWriters.end() && it->second.expired()) gWriters.erase(it);
}

OSErr DataWriter::append(const void *src, size_t n, int64_t *offset) {
  OSErr err = file_->write(end_, src, n);
  if (err) return err;
  *offset = end_;
  end_ += int64_t(n);
  return noErr;
}

OSErr DataWriter::writeMovieHeader(const std::vector<uint8_t> &header) {
  if (mdatAt_ < 0) return paramErr;
  uint8_t head[16];
  // The data is everything after the 16 header bytes.
  const uint64_t data = uint64_t(end_ - (mdatAt_ + 16));
  // While 'mdat' fits a 32-bit size, the 'wide' atom stays and the 8-byte 'mdat' header covers the
  // data plus itself. Otherwise the 16 bytes become one 'mdat' header with size 1 and a 64-bit
  // size counting all 16.
  if (data + 8 <= 0xFFFFFFFFull) {
    AV_WB32(head, 8);
    std::memcpy(head + 4, "wide", 4);
    AV_WB32(head + 8, uint32_t(data + 8));
    std::memcpy(head + 12, "mdat", 4);
  } else {
    AV_WB32(head, 1);
    std::memcpy(head + 4, "mdat", 4);
    AV_WB32(head + 8, uint32_t((data + 16) >> 32));
    AV_WB32(head + 12, uint32_t(data + 16));
  }
  OSErr err = file_->write(mdatAt_, head, sizeof head);
  // The movie header goes right after the data.
  if (!err) err = file_->write(end_, header.data(), header.size());
  // Bytes left from older, longer contents of the file are cut off.
  if (!err && ::ftruncate(file_->fd(), end_ + int64_t(header.size())) != 0) err = ioErr;
  return err;
}

}  // namespace qtm

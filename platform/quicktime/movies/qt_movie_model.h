// The movie model behind the Movie Toolbox calls: movies own tracks, a track owns its edits and its media, a
// media owns its sample descriptions, its data references and its sample table. Internal to the layer: the
// engine sees only the opaque Movie, Track and Media of qt_types.h.
//
// Sample tables are kept as runs: a run is a stretch of samples of one size, one duration, one description and
// one set of flags that lie back to back in one data file. A sound file of any length is then a single run (one
// sample per sample frame), and memory stays the same however long the media is; sample bytes are read from
// the data file on demand.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mac_files.h"
#include "qt_types.h"

namespace qtm {

// A file that media data is read from (and, for movies being written, appended to). Opened once per data
// reference and shared; reads are positioned, so several readers never disturb each other.
class DataFile {
 public:
  // fnfErr when the file does not exist, permErr when it cannot be opened as asked, ioErr otherwise.
  static OSErr open(const std::string &path, bool writable, std::shared_ptr<DataFile> *out);
  ~DataFile();
  DataFile(const DataFile &) = delete;
  DataFile &operator=(const DataFile &) = delete;

  // Reads exactly n bytes at offset: eofErr when the file ends before, ioErr on a read failure.
  OSErr read(int64_t offset, void *dst, size_t n) const;
  // Writes n bytes at offset (for files opened writable).
  OSErr write(int64_t offset, const void *src, size_t n);
  OSErr size(int64_t *out) const;
  const std::string &path() const { return path_; }
  int fd() const { return fd_; }

 private:
  DataFile() = default;
  int fd_ = -1;
  std::string path_;
};

// Sets the status that GetMoviesError reports on this thread, and returns it.
OSErr setMoviesError(OSErr err);

// Reads the file's size by path: fnfErr when it does not exist.
OSErr fileSizeOf(const std::string &path, int64_t *out);

// Appends media data to a file. For a movie file made by CreateMovieFile the data goes into its 'mdat' atom,
// which AddMovieResource closes before it writes the movie's header after it; any other file simply grows.
class DataWriter {
 public:
  // A new movie file at path: written from scratch, its 'mdat' opened.
  static OSErr createMovieFile(const std::string &path, std::shared_ptr<DataWriter> *out);
  // The writer of the file at path: the one of a movie file being written, else one that appends.
  static OSErr forPath(const std::string &path, std::shared_ptr<DataWriter> *out);

  OSErr append(const void *src, size_t n, int64_t *offset);
  // Closes the 'mdat' atom over the data so far and writes `header` after it, replacing any header written
  // before; later appends go over that header, which is then written again.
  OSErr writeMovieHeader(const std::vector<uint8_t> &header);
  const std::string &path() const { return path_; }
  const std::shared_ptr<DataFile> &file() const { return file_; }
  ~DataWriter();

 private:
  DataWriter() = default;
  std::shared_ptr<DataFile> file_;
  std::string path_;
  int64_t mdatAt_ = -1;  // offset of the 16 bytes reserved for the 'mdat' header; -1: not a movie file
  int64_t end_ = 0;      // where the next bytes go
};

struct DataRef {
  OSType type = 0;                      // 'alis' for a file
  std::string path;                     // the file it names
  std::shared_ptr<DataFile> file;       // opened for reading on first use
  std::shared_ptr<DataWriter> writer;   // opened for writing on first use
};

// Media time in one scale to another, rounded to the nearest unit.
int64_t rescale(int64_t value, int64_t fromScale, int64_t toScale);

struct SampleRun {
  int64_t firstSample = 0;  // number of the run's first sample, counted from 0
  int64_t startTime = 0;    // media time of the run's first sample
  int64_t count = 0;        // samples in the run
  uint32_t size = 0;        // bytes of each sample
  TimeValue duration = 0;   // media time of each sample
  int64_t offset = 0;       // where the first sample's bytes lie in the data file; the others follow
  int32_t descIndex = 1;    // sample description of every sample, counted from 1
  uint32_t flags = 0;       // media sample flags of every sample

  int64_t endSample() const { return firstSample + count; }
  int64_t endTime() const { return startTime + count * int64_t(duration); }
};

struct Edit {
  TimeValue trackDuration = 0;  // in the movie's time scale
  TimeValue mediaTime = 0;      // where the edit starts in the media; -1 for an empty edit
  Fixed rate = fixed1;
};

}  // namespace qtm

// The records behind the opaque Movie, Track and Media of the interface.
struct MediaRecord {
  TrackRecord *track = nullptr;
  OSType type = 0;
  TimeScale timeScale = 0;
  std::vector<std::vector<uint8_t>> descriptions;  // each a SampleDescription and what follows, native order
  std::vector<qtm::DataRef> dataRefs;
  std::vector<qtm::SampleRun> runs;
  int64_t sampleCount = 0;
  int64_t duration = 0;
  bool editing = false;

  // The run holding the sample that covers media time t, or null when t is outside the media.
  const qtm::SampleRun *runAtTime(int64_t t) const;
  // The run holding sample number n (counted from 0), or null.
  const qtm::SampleRun *runOfSample(int64_t n) const;
  // Appends samples to the table, merging with the last run when they continue it.
  void appendSamples(const qtm::SampleRun &samples);
  // The description's data reference, counted from 1; null when there is none.
  qtm::DataRef *dataRefOfDescription(int32_t descIndex);
  // Opens the reference's data file for reading when it is not open yet.
  OSErr openData(qtm::DataRef *ref);
  // The description index of these bytes, added when the media does not have it yet.
  int32_t descriptionIndex(const std::vector<uint8_t> &desc);
  // The index (from 1) of the data reference naming path, added when the media does not have it yet.
  int16_t dataRefIndex(const qtm::DataRef &ref);
  // Start time of sample number n (from 0), -1 when there is none.
  int64_t sampleTime(int64_t n) const;
};

namespace qtm {
struct TrackRenderer;  // the decoder of a track's frames (qt_movie_render.cpp)
}

struct TrackRecord {
  MovieRecord *movie = nullptr;
  long id = 0;
  bool enabled = true;
  Fixed width = 0;
  Fixed height = 0;
  short volume = 0;
  std::vector<qtm::Edit> edits;
  std::unique_ptr<MediaRecord> media;
  std::shared_ptr<qtm::TrackRenderer> renderer;

  TimeValue duration() const;  // in the movie's time scale
  // Inserts the edit at track time `at`, splitting the edit there; a gap before it becomes an empty edit.
  void insertEdit(int64_t at, const qtm::Edit &edit);
  // The media time shown at track time t, -1 in an empty edit or outside the track; *editStart and
  // *editEnd (may be null) receive the track times of the edit holding t.
  int64_t mediaTimeAt(int64_t t, int64_t *editStart = nullptr, int64_t *editEnd = nullptr) const;
};

struct MovieRecord {
  TimeScale timeScale = 600;
  std::vector<std::unique_ptr<TrackRecord>> tracks;
  long nextTrackID = 1;
  bool active = false;
  TimeValue time = 0;
  std::string path;         // the file the movie was read from or is written to
  std::string defaultData;  // the file a media without a data reference of its own writes into
  long playHints = 0;
  std::shared_ptr<qtm::DataWriter> writer;  // the file CreateMovieFile made, kept open while the movie lives
  GWorldPtr gworld = nullptr;
  GDHandle gdh = nullptr;
  bool needsDraw = false;
  TimeValue drawnTime = -1;  // the time last drawn into the world

  TimeValue duration() const;
  TrackRecord *addTrack();
  Rect box() const;  // the union of the tracks' rectangles
  // Converts every track's edits to a new time scale.
  void setTimeScale(TimeScale scale);
};


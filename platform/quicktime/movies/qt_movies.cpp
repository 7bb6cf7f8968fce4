// Movie Toolbox calls over the movie model: start-up, movie files, tracks, media and their samples.
#include "qt_movies.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "qt_movie_io.h"
#include "qt_movie_model.h"

namespace {

// Each thread keeps the result of its own last Movie Toolbox call here, and GetMoviesError reads
// it back, so one thread's calls never overwrite another's error.
thread_local OSErr gMoviesErr = noErr;

// Returns the error it stores, so a call can end with `return setErr(x)` and report the same value
// twice.
OSErr setErr(OSErr err) { return gMoviesErr = err; }

// The movie files opened by OpenMovieFile, by reference number. Several threads may open files at once.
struct OpenFile {
  std::shared_ptr<qtm::DataFile> file;
  std::shared_ptr<qtm::DataWriter> writer;  // for a movie file made by CreateMovieFile
  SInt8 permission = fsRdPerm;
};
// Guards both gFiles and gNextRefNum; every read or change of either takes this lock.
std::mutex gFilesLock;
std::map<short, OpenFile> gFiles;
// The next reference number to try; it wraps from 32000 back to 1, so numbers stay in 1..32000 and
// are never 0 or negative.
short gNextRefNum = 1;

// Skips numbers still in use. With 1 and 2 open and gNextRefNum at 1, the loop moves on to 3,
// returns 3 and leaves 4 to try next. The size check first keeps at least one of the 32000 numbers
// free, so the search always ends.
OSErr registerFile(OpenFile of, short *resRefNum) {
  std::lock_guard<std::mutex> lock(gFilesLock);
  if (gFiles.size() >= 32000) return tmfoErr;
  while (gFiles.count(gNextRefNum)) gNextRefNum = gNextRefNum >= 32000 ? 1 : short(gNextRefNum + 1);
  *resRefNum = gNextRefNum;
  gFiles[gNextRefNum] = std::move(of);
  gNextRefNum = gNextRefNum >= 32000 ? 1 : short(gNextRefNum + 1);
  return noErr;
}

// Copies the entry out under the lock, so the caller holds its own shared references and a
// CloseMovieFile on another thread cannot free the file while the caller uses it.
OSErr findFile(short refNum, OpenFile *out) {
  std::lock_guard<std::mutex> lock(gFilesLock);
  auto it = gFiles.find(refNum);
  if (it == gFiles.end()) return rfNumErr;
  *out = it->second;
  return noErr;
}

// Largest block one GetMediaSample call hands out, whatever count the caller asks for.
constexpr int64_t kMaxSampleBytesPerCall = int64_t(64) << 20;

}  // namespace

OSErr qtm::setMoviesError(OSErr err) { return setErr(err); }

OSErr EnterMovies() { return setErr(noErr); }

OSErr GetMoviesError() { return gMoviesErr; }

// Maps the permission to a read-only or read-write open. Only after the open succeeds does the
// file get a number, so a failed open leaves no entry.
OSErr OpenMovieFile(const FSSpec *fileSpec, short *resRefNum, SInt8 permission) {
  if (!fileSpec || !resRefNum) return setErr(paramErr);
  const std::string path = FSSpecPath(fileSpec);
  OpenFile of;
  of.permission = permission;
  OSErr err = noErr;
  switch (permission) {
    case fsRdPerm:
      err = qtm::DataFile::open(path, false, &of.file);
      break;
    case fsWrPerm:
    case fsRdWrPerm:
      err = qtm::DataFile::open(path, true, &of.file);
      break;
    case fsCurPerm:  // as much as the file allows
      err = qtm::DataFile::open(path, true, &of.file);
      // Only permErr falls back to a read-only open; any other error from the read-write attempt
      // is returned as it is.
      if (err == permErr) {
        err = qtm::DataFile::open(path, false, &of.file);
        of.permission = fsRdPerm;
      } else {
        of.permission = fsRdWrPerm;
      }
      break;
    default:
      err = paramErr;
  }
  if (err) return setErr(err);

  return setErr(registerFile(std::move(of), resRefNum));
}

// Drops only the table's references; a movie made by CreateMovieFile keeps its own reference to
// the same writer.
OSErr CloseMovieFile(short resRefNum) {
  std::lock_guard<std::mutex> lock(gFilesLock);
  if (!gFiles.erase(resRefNum)) return setErr(rfNumErr);
  return setErr(noErr);
}

OSErr NewMovieFromFile(Movie *theMovie, short resRefNum, short *resId, unsigned char *resName, short newMovieFlags,
                       Boolean *dataRefWasChanged) {
  if (!theMovie) return setErr(paramErr);
  *theMovie = nullptr;
  OpenFile of;
  OSErr err = findFile(resRefNum, &of);
  if (err) return setErr(err);

  std::unique_ptr<MovieRecord> model;
  // A file that is not a sound file reports noMovieFound, and only then is it read as a QuickTime
  // movie; any other import error ends the call.
  err = qtm::importSoundFile(of.file, &model);
  if (err == noMovieFound) err = qtm::readQuickTimeMovie(of.file, &model);
  if (err) return setErr(err);

  // Ownership passes to the caller, and DisposeMovie later deletes the record.
  Movie movie = model.release();
  movie->active = (newMovieFlags & newMovieActive) != 0;
  if (resId) *resId = -1;  // the movie of a file that is not a resource file
  if (resName) resName[0] = 0;
  if (dataRefWasChanged) *dataRefWasChanged = false;
  *theMovie = movie;
  return setErr(noErr);
}

OSErr CreateMovieFile(const FSSpec *fileSpec, [[maybe_unused]] OSType creator, [[maybe_unused]] ScriptCode scriptTag,
                      long createMovieFileFlags, short *resRefNum, Movie *newmovie) {
  // The creator and script tag name Finder information that files here do not have; there is no resource
  // fork to leave out either.
  const bool open = !(createMovieFileFlags & createMovieFileDontOpenFile);
  // Both flags are negative: they ask to skip the open or the movie, and each output pointer is
  // required only for the part that is made.
  const bool makeMovie = !(createMovieFileFlags & createMovieFileDontCreateMovie);
  if (!fileSpec || (open && !resRefNum) || (makeMovie && !newmovie)) return setErr(paramErr);
  if (makeMovie) *newmovie = nullptr;
  const std::string path = FSSpecPath(fileSpec);
  int64_t size = 0;
  // The size is only a test for an existing file: one that exists is refused with dupFNErr unless
  // the caller asked for it to be replaced.
  if (qtm::fileSizeOf(path, &size) == noErr && !(createMovieFileFlags & createMovieFileDeleteCurFile))
    return setErr(dupFNErr);

  std::shared_ptr<qtm::DataWriter> writer;
  OSErr err = qtm::DataWriter::createMovieFile(path, &writer);
  if (err) return setErr(err);
  // The registered file and the new movie share one writer, so AddMovieResource on this reference
  // number writes the header into the file that took the movie's samples.
  if (open) {
    OpenFile of;
    of.file = writer->file();
    of.writer = writer;
    of.permission = fsRdWrPerm;
    err = registerFile(std::move(of), resRefNum);
    if (err) return setErr(err);
  }
  if (makeMovie) {
    Movie movie = new MovieRecord;
    movie->active = true;
    movie->path = path;
    movie->defaultData = path;
    movie->writer = writer;
    *newmovie = movie;
  }
  return setErr(noErr);
}

// Builds the 'moov' bytes from the model and hands them to the writer, which places them after the
// samples.
OSErr AddMovieResource(Movie theMovie, short resRefNum, short *resId, [[maybe_unused]] ConstStr255Param resName) {
  if (!theMovie) return setErr(invalidMovie);
  OpenFile of;
  OSErr err = findFile(resRefNum, &of);
  if (err) return setErr(err);
  // Only a movie file made here takes a movie header: it keeps its 'mdat' open for the header after it.
  if (!of.writer) return setErr(of.permission == fsRdPerm ? wrPermErr : paramErr);
  std::vector<uint8_t> header;
  err = qtm::buildMovieHeader(*theMovie, of.writer->path(), &header);
  if (!err) err = of.writer->writeMovieHeader(header);
  if (err) return setErr(err);
  if (resId) *resId = movieInDataForkResID;
  return setErr(noErr);
}

void DisposeMovie(Movie theMovie) {
  // Deleting a null movie does nothing, so a null argument still reports noErr.
  delete theMovie;
  setErr(noErr);
}

// The index counts from 1 among matching tracks only. With tracks video, sound, video, index 2 of
// VideoMediaType returns the third track. No match returns null with noErr, not an error.
Track GetMovieIndTrackType(Movie theMovie, long index, OSType trackType, long flags) {
  if (!theMovie) {
    setErr(invalidMovie);
    return nullptr;
  }
  if (index < 1) {
    setErr(badTrackIndex);
    return nullptr;
  }
  auto matches = [&](const TrackRecord &t) {
    if ((flags & movieTrackEnabledOnly) && !t.enabled) return false;
    if (!t.media) return false;
    // With the characteristic flag, trackType is read as 'eyes' for video or 'ears' for sound; any
    // other characteristic matches nothing.
    if (flags & movieTrackCharacteristic) {
      if (trackType == FOUR_CC("eyes")) return t.media->type == VideoMediaType;
      if (trackType == FOUR_CC("ears")) return t.media->type == SoundMediaType;
      return false;
    }
    return t.media->type == trackType;
  };
  long n = 0;
  for (auto &t : theMovie->tracks) {
    if (matches(*t) && ++n == index) {
      setErr(noErr);
      return t.get();
    }
  }
  setErr(noErr);
  return nullptr;
}

Media GetTrackMedia(Track theTrack) {
  if (!theTrack) {
    setErr(invalidTrack);
    return nullptr;
  }
  setErr(noErr);
  // The pointer is not owned by the caller; the track keeps the media alive.
  return theTrack->media.get();
}

TimeValue GetMediaDuration(Media theMedia) {
  if (!theMedia) {
    setErr(invalidMedia);
    return 0;
  }
  setErr(noErr);
  return TimeValue(theMedia->duration);
}

TimeScale GetMediaTimeScale(Media theMedia) {
  if (!theMedia) {
    setErr(invalidMedia);
    return 0;
  }
  setErr(noErr);
  return theMedia->timeScale;
}

OSErr GetMediaSample(Media theMedia, Handle dataOut, long maxSizeToGrow, long *size, TimeValue time,
                     TimeValue *sampleTime, TimeValue *durationPerSample, SampleDescriptionHandle sampleDescriptionH,
                     long *sampleDescriptionIndex, long maxNumberOfSamples, long *numberOfSamples,
                     short *sampleFlags) {
  if (size) *size = 0;
  if (numberOfSamples) *numberOfSamples = 0;
  if (!theMedia) return setErr(invalidMedia);
  if (time < 0) return setErr(invalidTime);
  if (maxNumberOfSamples < 0 || maxSizeToGrow < 0) return setErr(paramErr);

  MediaRecord &media = *theMedia;
  const qtm::SampleRun *run = media.runAtTime(time);
  if (!run) return setErr(eofErr);  // at the end of the media or past it

  // For a run with firstSample 10, startTime 1000 and duration 100, time 1250 gives sample 12, and
  // sampleTime below reports 1200, the start of that sample.
  const int64_t first = run->firstSample + (time - run->startTime) / run->duration;
  int64_t count = run->endSample() - first;
  // A maxNumberOfSamples of 0 means the default: one sample, or a chunk of kSoundChunkFrames for
  // sound. The count never runs past the end of this run.
  if (maxNumberOfSamples > 0)
    count = std::min<int64_t>(count, maxNumberOfSamples);
  else
    count = std::min<int64_t>(count, media.type == SoundMediaType ? qtm::kSoundChunkFrames : 1);
  // A run of size 0 skips both caps. Otherwise samples of 1 MB cap the count at 64, and at least
  // one sample is still returned even if it is larger than 64 MB. With size 1000 and maxSizeToGrow
  // 2500 the count becomes at most 2; a single sample over the limit is an error.
  if (run->size > 0) {
    count = std::max<int64_t>(1, std::min<int64_t>(count, kMaxSampleBytesPerCall / run->size));
    if (maxSizeToGrow > 0) {
      if (run->size > uint64_t(maxSizeToGrow)) return setErr(maxSizeToGrowTooSmall);
      count = std::min<int64_t>(count, maxSizeToGrow / run->size);
    }
  }
  const int64_t bytes = count * int64_t(run->size);

  // A null handle skips the read, so the call then reports only sizes, times and flags.
  if (dataOut) {
    qtm::DataRef *ref = media.dataRefOfDescription(run->descIndex);
    if (!ref) return setErr(badDataRefIndex);
    OSErr err = media.openData(ref);
    if (err) return setErr(err);
    // The table was checked against the file when it was read; a data file that is shorter now (or was not
    // found then) is caught here, before the handle grows to what the table says.
    const int64_t at = run->offset + (first - run->firstSample) * int64_t(run->size);
    int64_t fileSize = 0;
    err = ref->file->size(&fileSize);
    if (err) return setErr(err);
    if (at > fileSize || bytes > fileSize - at) return setErr(ioErr);
    // The handle is resized before the read; a failed resize shows in MemError, which is returned
    // as the call's error.
    SetHandleSize(dataOut, Size(bytes));
    if (MemError()) return setErr(MemError());
    err = ref->file->read(at, *dataOut, size_t(bytes));
    if (err) return setErr(ioErr);  // the data file is shorter than its sample table: it changed under us
  }
  if (sampleDescriptionH) {
    // descIndex counts from 1; the description is copied as the model stores it.
    const std::vector<uint8_t> &d = media.descriptions.at(size_t(run->descIndex - 1));
    Handle h = reinterpret_cast<Handle>(sampleDescriptionH);
    SetHandleSize(h, Size(d.size()));
    if (MemError()) return setErr(MemError());
    std::memcpy(*h, d.data(), d.size());
  }
  if (size) *size = long(bytes);
  if (numberOfSamples) *numberOfSamples = long(count);
  if (sampleTime) *sampleTime = TimeValue(run->startTime + (first - run->firstSample) * run->duration);
  if (durationPerSample) *durationPerSample = run->duration;
  if (sampleDescriptionIndex) *sampleDescriptionIndex = run->descIndex;
  if (sampleFlags) *sampleFlags = short(run->flags);
  return setErr(noErr);
}

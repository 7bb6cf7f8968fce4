// Movie Toolbox stand-in: one movie model (movies, tracks, media with sample tables and descriptions) over
// files read and written by the layer. Sound files (AIFF, AIFF-C, WAV) open as a movie of one 'soun' track
// whose media time counts sample frames. Movie files are QuickTime movie files: written by CreateMovieFile,
// AddMediaSample (the sample bytes go into the file as they are added) and AddMovieResource, read by
// NewMovieFromFile; a media may take its data from another file through an alias data reference.
// Rendering decodes the sample on show with libavcodec into the movie's graphics world.
#pragma once

#include "mac_files.h"
#include "qt_types.h"

// Movie Toolbox statuses beyond the platform's common ones (mac_types.h).
enum : OSErr {
  tmfoErr = -42,                   // too many movie files open
  rfNumErr = -51,                  // a file reference number that names no open movie file
  invalidDuration = -2014,         // a duration the model cannot hold (media times are 32-bit)
  invalidTime = -2015,             // a negative media time
  maxSizeToGrowTooSmall = -2027,   // not even one sample fits in the size the caller allows
  badTrackIndex = -2028,
  invalidSampleNum = -2037,        // a sample number the media does not have
  invalidSampleDescIndex = -2039,  // a sample description index the media does not have
  noMovieFound = -2048,            // the file holds no movie of a kind the layer reads
  badEditList = -2017,             // an edit that does not fit the track, or a segment outside the source
  mediaTypesDontMatch = -2018,     // a segment between tracks of different media types
};

enum : SInt8 {
  fsCurPerm = 0,
  fsRdPerm = 1,
  fsWrPerm = 2,
  fsRdWrPerm = 3,
};

enum : short {
  newMovieActive = 1 << 0,
  movieInDataForkResID = -1,  // the resource ID that asks AddMovieResource for the data-fork form
};

typedef short ScriptCode;
enum : ScriptCode {
  smSystemScript = -1,
  smCurrentScript = -2,
};

// Flags of CreateMovieFile.
enum : long {
  createMovieFileDeleteCurFile = long(0x80000000u),  // replace a file already at the place
  createMovieFileDontCreateMovie = 1L << 30,
  createMovieFileDontOpenFile = 1L << 29,
  createMovieFileDontCreateResFile = 1L << 28,        // no resource fork: files here never have one
};

// Flags of the interesting-time searches.
enum : short {
  nextTimeMediaSample = 1 << 0,
  nextTimeMediaEdit = 1 << 1,
  nextTimeTrackEdit = 1 << 2,
  nextTimeSyncSample = 1 << 3,
  nextTimeEdgeOK = 1 << 14,
};

// Media sample flags.
enum : short {
  mediaSampleNotSync = 1 << 0,  // not a key frame
};

// Play hints.
enum : long {
  hintsHighQuality = 1 << 8,
};

// A movie time with its scale; the base is not used.
struct TimeRecord {
  int64_t value;
  TimeScale scale;
  void *base;
};

enum : long {
  movieTrackMediaType = 1 << 0,
  movieTrackCharacteristic = 1 << 1,
  movieTrackEnabledOnly = 1 << 2,
};

OSErr EnterMovies();
OSErr GetMoviesError();  // status of the last Movie Toolbox call on this thread

OSErr OpenMovieFile(const FSSpec *fileSpec, short *resRefNum, SInt8 permission);
OSErr CloseMovieFile(short resRefNum);
OSErr NewMovieFromFile(Movie *theMovie, short resRefNum, short *resId, unsigned char *resName, short newMovieFlags,
                       Boolean *dataRefWasChanged);
void DisposeMovie(Movie theMovie);

Track GetMovieIndTrackType(Movie theMovie, long index, OSType trackType, long flags);  // index from 1
Media GetTrackMedia(Track theTrack);
TimeValue GetMediaDuration(Media theMedia);
TimeScale GetMediaTimeScale(Media theMedia);

// Reads the sample that covers media time `time` and the samples after it into dataOut (resized to fit) and
// reports the first one's start time, their common duration, description and flags and how many were read.
// Every pointer but theMedia may be null. Only samples of one description that lie together are handed out at
// once; maxNumberOfSamples limits their count: 0 takes up to 8192 sample frames of sound media (fewer where
// the media ends) and one sample of other media. maxSizeToGrow, when not 0, limits the bytes
// (maxSizeToGrowTooSmall when not even one sample fits). No call hands out more than 64 MiB.
// At a time equal to the media's duration or past it there is no sample: eofErr, with *size and
// *numberOfSamples 0 and dataOut left as it was; a negative time is invalidTime.
OSErr GetMediaSample(Media theMedia, Handle dataOut, long maxSizeToGrow, long *size, TimeValue time,
                     TimeValue *sampleTime, TimeValue *durationPerSample, SampleDescriptionHandle sampleDescriptionH,
                     long *sampleDescriptionIndex, long maxNumberOfSamples, long *numberOfSamples,
                     short *sampleFlags);

OSErr QTNewAlias(const FSSpec *fss, AliasHandle *alias, Boolean minimal);
// A FileDescriptorDataRefType data reference to the open descriptor fd (paramErr for a negative one); the
// caller disposes of the handle and still owns the descriptor.
OSErr QTNewFileDescriptorDataRef(int fd, Handle *dataRef);

// ---- movie files ----
// Creates (with createMovieFileDeleteCurFile: replaces) the movie file, opens it for writing and makes an empty
// movie whose default data reference is that file. dupFNErr when a file is there and may not be replaced.
OSErr CreateMovieFile(const FSSpec *fileSpec, OSType creator, ScriptCode scriptTag, long createMovieFileFlags,
                      short *resRefNum, Movie *newmovie);
// Writes the movie's header into the open file (the data fork: resId null, or pointing at
// movieInDataForkResID, which then stays so). The movie can be written again after further changes. A track
// whose media has no sample yet has nothing to describe it and is left out of the file.
OSErr AddMovieResource(Movie theMovie, short resRefNum, short *resId, ConstStr255Param resName);

// ---- movies ----
Movie NewMovie(long flags);  // empty, time scale 600; its media need a data reference of their own
void SetMovieTimeScale(Movie theMovie, TimeScale timeScale);  // the edits keep their times in seconds
TimeScale GetMovieTimeScale(Movie theMovie);
TimeValue GetMovieDuration(Movie theMovie);
void GetMovieBox(Movie theMovie, Rect *boxRect);  // the union of the visual tracks' rectangles
void SetMoviePlayHints(Movie theMovie, long flags, long flagsMask);
void GoToBeginningOfMovie(Movie theMovie);
TimeValue GetMovieTime(Movie theMovie, TimeRecord *currentTime);
void SetMovieTimeValue(Movie theMovie, TimeValue newtime);
void SetMovieGWorld(Movie theMovie, CGrafPtr port, GDHandle gdh);
// Marks the movie for drawing; MoviesTask then draws the frame at the movie's time into its world: the
// sample each enabled video track shows then, decoded and converted to the world's pixel format.
OSErr UpdateMovie(Movie theMovie);
void MoviesTask(Movie theMovie, long maxMilliSecToUse);
// The next (rate > 0) or previous (rate < 0) movie time, after `time` (at it too with nextTimeEdgeOK), at which
// a sample of a track of one of the media types begins to show; -1 when there is none. interestingDuration
// (may be null) receives how long that sample shows.
void GetMovieNextInterestingTime(Movie theMovie, short interestingTimeFlags, short numMediaTypes,
                                 const OSType *whichMediaTypes, TimeValue time, Fixed rate,
                                 TimeValue *interestingTime, TimeValue *interestingDuration);
// Copies the segment of every track of srcMovie into dstMovie at dstIn (a track of dstMovie of the same index
// and media type takes it, otherwise a new track does); the samples are referred to, not copied.
OSErr InsertMovieSegment(Movie srcMovie, Movie dstMovie, TimeValue srcIn, TimeValue srcDuration, TimeValue dstIn);

// ---- tracks ----
Track NewMovieTrack(Movie theMovie, Fixed width, Fixed height, short trackVolume);
void GetTrackDimensions(Track theTrack, Fixed *width, Fixed *height);
short GetTrackVolume(Track theTrack);
TimeValue GetTrackDuration(Track theTrack);
// The media time that the track shows at track time `value`; -1 in an empty edit or outside the track.
TimeValue TrackTimeToMediaTime(TimeValue value, Track theTrack);
// Puts mediaDuration of the track's media, from mediaTime, into the track at trackStart (in the movie's time
// scale); what was at trackStart and after moves later.
OSErr InsertMediaIntoTrack(Track theTrack, TimeValue trackStart, TimeValue mediaTime, TimeValue mediaDuration,
                           Fixed mediaRate);
// Puts the source track's segment into the destination track at dstIn. When the two tracks have different
// media, the destination media gains references to the source samples (with their data references). A
// segment running past the end of the source track is cut there; one starting after it is badEditList.
OSErr InsertTrackSegment(Track srcTrack, Track dstTrack, TimeValue srcIn, TimeValue srcDuration, TimeValue dstIn);

// ---- media ----
// dataRef: an alias handle ('alis'), or null for the movie's default data reference (the file that
// CreateMovieFile made).
Media NewTrackMedia(Track theTrack, OSType mediaType, TimeScale timeScale, Handle dataRef, OSType dataRefType);
OSErr BeginMediaEdits(Media theMedia);
OSErr EndMediaEdits(Media theMedia);
// Appends numberOfSamples samples of size / numberOfSamples bytes each, taken from dataIn at inOffset, and
// writes their bytes to the media's data file. *sampleTime (may be null) receives the first one's media time.
OSErr AddMediaSample(Media theMedia, Handle dataIn, long inOffset, unsigned long size, TimeValue durationPerSample,
                     SampleDescriptionHandle sampleDescriptionH, long numberOfSamples, short sampleFlags,
                     TimeValue *sampleTime);
long GetMediaSampleCount(Media theMedia);
// As GetMovieNextInterestingTime, in media time, for this media's samples.
void GetMediaNextInterestingTime(Media theMedia, short interestingTimeFlags, TimeValue time, Fixed rate,
                                 TimeValue *interestingTime, TimeValue *interestingDuration);
// Media time and duration of sample number logicalSampleNum (from 1); -1 and invalidSampleNum when there is
// no such sample.
void SampleNumToMediaTime(Media theMedia, long logicalSampleNum, TimeValue *sampleTime, TimeValue *sampleDuration);
long GetMediaSampleDescriptionCount(Media theMedia);
// Copies description `index` (from 1) into descH; GetMoviesError tells invalidSampleDescIndex.
void GetMediaSampleDescription(Media theMedia, long index, SampleDescriptionHandle descH);
// A new handle with the data reference `index` (from 1): an alias handle of type 'alis'.
OSErr GetMediaDataRef(Media theMedia, short index, Handle *dataRef, OSType *dataRefType, long *dataRefAttributes);

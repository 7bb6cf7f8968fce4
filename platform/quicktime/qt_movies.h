// Movie Toolbox stand-in: one movie model (movies, tracks, media with sample tables and descriptions) over
// files read and written by the layer. Sound files (AIFF, AIFF-C, WAV) open as a movie of one 'soun' track
// whose media time counts sample frames.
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
  noMovieFound = -2048,            // the file holds no movie of a kind the layer reads
};

enum : SInt8 {
  fsCurPerm = 0,
  fsRdPerm = 1,
  fsWrPerm = 2,
  fsRdWrPerm = 3,
};

enum : short {
  newMovieActive = 1 << 0,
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

// Movie Toolbox stand-in: one movie model (movies, tracks, media with sample tables and descriptions) over
// files read and written by the layer. Sound files (AIFF, AIFF-C, WAV) open as a movie of one 'soun' track
// whose media time counts sample frames.
#pragma once

#include "mac_files.h"
#include "qt_types.h"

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

// Reads the sample at media time `time` and the samples after it, up to maxNumberOfSamples (0: as many as the
// media gives in one piece), into dataOut (resized to fit). Every pointer but theMedia may be null.
OSErr GetMediaSample(Media theMedia, Handle dataOut, long maxSizeToGrow, long *size, TimeValue time,
                     TimeValue *sampleTime, TimeValue *durationPerSample, SampleDescriptionHandle sampleDescriptionH,
                     long *sampleDescriptionIndex, long maxNumberOfSamples, long *numberOfSamples,
                     short *sampleFlags);

OSErr QTNewAlias(const FSSpec *fss, AliasHandle *alias, Boolean minimal);

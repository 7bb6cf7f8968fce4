// Sub-movies of a range of frames, atom-container files, file sizes and error printing.
#include <cstdarg>
#include <cstdio>

#include "mmqt.h"
#include "qt_movies.h"

// Copies frames start_frame to end_frame - 1 of in_movie's first video track into a new video
// track of out_movie, and answers 0 or an error. It works from a temporary full copy of in_movie,
// because the segment is cut from that copy's track.
OSErr qcMovieSubMovie(Movie in_movie, int start_frame, int end_frame, Movie out_movie) {
  OSErr err = 0;
  Movie temp = nullptr;
  Track inTrack = nullptr;
  Track newTrack = nullptr;
  Track sourceTrack = nullptr;
  Media inMedia = nullptr;
  Media newMedia = nullptr;
  Fixed width = 0;
  Fixed height = 0;
  Handle dataRef = nullptr;
  OSType dataRefType = 0;
  long dataRefAttributes = 0;
  TimeScale mediaScale = 0;
  TimeValue startTime = -1;
  TimeValue found = -1;
  TimeValue duration = 0;
  TimeValue total = 0;
  int frame = 0;

  temp = NewMovie(0);
  inTrack = GetMovieIndTrackType(in_movie, 1, VideoMediaType, movieTrackMediaType);
  if (!temp) {
    err = kZorvanEndOfInput;
    bail_breakpoint(err);
    goto bail;
  }
  if (!inTrack) {
    fprintf(stderr, "could not find video \n");
    err = kZorvanEndOfInput;
    bail_breakpoint(err);
    goto bail;
  }
  inMedia = GetTrackMedia(inTrack);
  if (!inMedia) {
    fprintf(stderr, "no media for video track\n");
    err = kZorvanEndOfInput;
    bail_breakpoint(err);
    goto bail;
  }

  GetTrackDimensions(inTrack, &width, &height);
  newTrack = NewMovieTrack(out_movie, width, height, GetTrackVolume(inTrack));
  if (!newTrack) {
    fprintf(stderr, "could not create new movie track\n");
    err = kZorvanEndOfInput;
    bail_breakpoint(err);
    goto bail;
  }

  // The new media takes the source media's first data reference, so both media refer to the same
  // data.
  err = GetMediaDataRef(inMedia, 1, &dataRef, &dataRefType, &dataRefAttributes);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  mediaScale = GetMediaTimeScale(inMedia);
  newMedia = NewTrackMedia(newTrack, VideoMediaType, mediaScale, dataRef, dataRefType);
  if (!newMedia) {
    fprintf(stderr, "could not create new track media\n");
    err = kZorvanEndOfInput;
    bail_breakpoint(err);
    goto bail;
  }

  // With both movies in the media's time unit, the copy's track times are media times.
  SetMovieTimeScale(temp, mediaScale);
  SetMovieTimeScale(out_movie, mediaScale);
  err = InsertMovieSegment(in_movie, temp, 0, GetMovieDuration(in_movie), 0);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  sourceTrack = GetMovieIndTrackType(temp, 1, VideoMediaType, movieTrackMediaType);

  // startTime stays -1 when start_frame is not a sample of the media. Requiring found == startTime
  // makes sure a sample begins exactly there, and total starts with that sample's duration.
  SampleNumToMediaTime(inMedia, start_frame, &startTime, nullptr);
  GetMediaNextInterestingTime(inMedia, nextTimeMediaSample | nextTimeEdgeOK, startTime, fixed1, &found, &duration);
  total = duration;
  if (startTime == -1 || found != startTime) {
    err = kZorvanEndOfInput;
    bail_breakpoint(err);
    goto bail;
  }

  frame = start_frame;
  // Adds one more sample duration for each frame up to end_frame - 1. For example, with start 10
  // and end 13, the samples are 10, 11 and 12, and total is their three durations. If end_frame <=
  // start_frame, or the media runs out first, the check below fails.
  while (frame < end_frame - 1) {
    GetMediaNextInterestingTime(inMedia, nextTimeMediaSample, found, fixed1, &found, &duration);
    if (found == -1) break;
    frame++;
    total += duration;
  }
  if (frame != end_frame - 1) {
    err = kZorvanEndOfInput;
    bail_breakpoint(err);
    goto bail;
  }

  printf("%d-%d: duration using %d\n", start_frame, end_frame, int(total));
  printf("using start_time  %d\n", int(startTime));

  // The segment is placed at time 0 of the new track.
  err = InsertTrackSegment(sourceTrack, newTrack, startTime, total, 0);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }

bail:
  // newTrack is not removed here, so after a failure out_movie keeps the track that was created.
  DisposeHandle(dataRef);
  if (temp) DisposeMovie(temp);
  return err;
}

// Reads the whole file into a new handle, which the caller owns. It answers null if the file does
// not open, its size is unknown or it reads short. An empty file gives an empty handle.
QTAtomContainer read_qtatomcontainer(const char *path) {
  FILE *f = nullptr;
  UInt32 size = 0;
  Handle h = nullptr;
  size_t got = 0;

  f = fopen(path, "r");
  if (!f) goto bail;
  if (file_size(path, &size) < 0) goto bail;
  h = NewHandle(Size(size));
  if (!h) goto bail;
  // The handle is locked while fread writes through *h.
  HLock(h);
  got = fread(*h, 1, size, f);
  if (got < size) {
    DisposeHandle(h);
    h = nullptr;
    goto bail;
  }
  HUnlock(h);

bail:
  if (f) fclose(f);
  return h;
}

// The size is the offset found after seeking to the end of the file. It answers -1 only when the
// file does not open.
OSErr file_size(const char *path, UInt32 *size) {
  FILE *f = fopen(path, "r");
  if (!f) return -1;
  fseek(f, 0, SEEK_END);
  *size = UInt32(ftell(f));
  fclose(f);
  return 0;
}

void knobs_error(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vfprintf(stderr, fmt, args);
  va_end(args);
  // Ends each message with a blank line.
  fprintf(stderr, "\n\n");
}

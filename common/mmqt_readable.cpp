// Readable movies stepped frame by frame, and frame counting, positioning and the 'j420' test of a movie.
#include <cstdio>

#include "mmqt.h"
#include "qt_images.h"
#include "qt_movies.h"

namespace {

// Only video media produce stops for GetMovieNextInterestingTime, so sound or other tracks never
// move the cursor.
constexpr OSType kVideoTypes[1] = {VideoMediaType};
// The same value serves as both hints and mask, so only the high-quality hint changes.
constexpr long kHighQualityHint = hintsHighQuality;

// Every reader here uses this track: the first track with video media, or null when there is none.
Track firstVideoTrack(Movie movie) { return GetMovieIndTrackType(movie, 1, VideoMediaType, movieTrackMediaType); }

}  // namespace

// qcOpenMovieFile loads the movie and closes its file, and the movie then draws into a new world
// the size of its box, starting at its beginning. With cursor at that time and advances 0, the
// first Advance can stay on a frame at the start. track and media are null for a movie without
// video.
OSErr qcReadableMovie_Open(qcReadableMovieFile *m, const char *path, OSType pixelFormat) {
  OSErr err = 0;
  xxAssert(path != nullptr);

  err = qcOpenMovieFile(&m->movie, path);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }

  GetMovieBox(m->movie, &m->bounds);
  SetMoviePlayHints(m->movie, kHighQualityHint, kHighQualityHint);

  err = QTNewGWorld(&m->offscreen, pixelFormat, &m->bounds, nullptr, nullptr, 0);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }

  GoToBeginningOfMovie(m->movie);
  m->cursor = GetMovieTime(m->movie, nullptr);
  // From here the movie draws into the offscreen world, and Render leaves each frame in pixmapH.
  SetMovieGWorld(m->movie, m->offscreen, nullptr);
  m->advances = 0;

  m->pixmapH = GetGWorldPixMap(m->offscreen);
  err = MakeImageDescriptionForPixMap(m->pixmapH, &m->idH);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  m->rowBytes = int(QTGetPixMapHandleRowBytes(m->pixmapH));
  m->width = m->bounds.right - m->bounds.left;
  m->height = m->bounds.bottom - m->bounds.top;

  // Ready for reading stored samples: the first video track, its media, and an empty handle that grows to
  // each sample. The rendered frame is reached through pixmapH.
  m->track = firstVideoTrack(m->movie);
  m->media = m->track ? GetTrackMedia(m->track) : nullptr;
  m->sampleH = NewHandle(0);
  if (!m->sampleH) {
    err = kZorvanOutOfMemory;
    bail_breakpoint(err);
    goto bail;
  }

bail:
  return err;
}

// The cursor moves to the next video sample time; the platform reports -1 when none is left.
// Errors are not reported, so the result is always 0.
OSErr qcReadableMovie_Advance(qcReadableMovieFile *m) {
  short flags = nextTimeMediaSample;
  TimeValue found = -1;

  // The first advance stays on a frame that begins exactly at the cursor.
  if (m->advances == 0) flags |= nextTimeEdgeOK;
  GetMovieNextInterestingTime(m->movie, flags, 1, kVideoTypes, m->cursor, fixed1, &found, nullptr);
  m->advances += 1;
  m->cursor = found;
  return 0;
}

// The movie is moved to cursor and the frame there is drawn at once into offscreen; call this
// after an Advance that left cursor at a frame.
OSErr qcReadableMovie_Render(qcReadableMovieFile *m) {
  SetMovieTimeValue(m->movie, m->cursor);
  UpdateMovie(m->movie);
  MoviesTask(m->movie, 0);
  return 0;
}

OSErr qcReadableMovie_ReadCurrentFrame(qcReadableMovieFile *m) {
  OSErr err = 0;
  TimeValue mediaTime = 0;
  TimeValue duration = 0;
  long size = 0;

  // The movie-time cursor is converted to the track's media time, and the one sample there is
  // fetched into sampleH, which is resized to fit. sampleSize is stored even when the fetch fails.
  mediaTime = TrackTimeToMediaTime(m->cursor, m->track);
  err = GetMediaSample(m->media, m->sampleH, 0, &size, mediaTime, nullptr, &duration, nullptr, nullptr, 1, nullptr,
                       nullptr);
  m->sampleSize = SInt32(size);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  m->sampleDuration = duration;

bail:
  return err;
}

OSErr qcReadableMovie_AdvanceAndRender(qcReadableMovieFile *m) {
  OSErr err = 0;

  err = qcReadableMovie_Advance(m);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  err = qcReadableMovie_Render(m);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }

bail:
  return err;
}

OSErr qcReadableMovie_AdvanceAndRead(qcReadableMovieFile *m) {
  OSErr err = 0;

  err = qcReadableMovie_Advance(m);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  err = qcReadableMovie_ReadCurrentFrame(m);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }

bail:
  return err;
}

// Counting steps from one sample start to the next, starting at time 0; the edge flag on the first
// call counts a sample that begins at 0. A movie without video gives 0.
OSErr qcCountVideoFramesInMovie(Movie movie, SInt32 *count) {
  Track track = firstVideoTrack(movie);
  Media media = track ? GetTrackMedia(track) : nullptr;
  SInt32 n = 0;
  TimeValue t = -1;

  if (media) {
    GetMediaNextInterestingTime(media, nextTimeMediaSample | nextTimeEdgeOK, 0, fixed1, &t, nullptr);
    while (t != -1) {
      n++;
      GetMediaNextInterestingTime(media, nextTimeMediaSample, t, fixed1, &t, nullptr);
    }
  }
  *count = n;
  return 0;
}

OSErr qcSetMovieFrame(Movie movie, int frame) {
  Track track = firstVideoTrack(movie);
  Media media = track ? GetTrackMedia(track) : nullptr;
  TimeValue position = -1;
  TimeScale mediaScale = 0;
  double seconds = 0;
  double movieTime = 0;
  TimeValue t = 0;

  // Without a video track there is no frame to go to: the movie stays where it is.
  if (!media) goto bail;
  mediaScale = GetMediaTimeScale(media);
  // A scale of zero or less would make the division below meaningless.
  if (mediaScale <= 0) goto bail;

  GetMediaNextInterestingTime(media, nextTimeMediaSample | nextTimeEdgeOK, 0, fixed1, &position, nullptr);
  // For example, a sample at media time 1001 with media scale 30000 and movie scale 600 gives
  // 20.02, which becomes movie time 20.
  SampleNumToMediaTime(media, frame, &position, nullptr);
  seconds = double(position) / double(mediaScale);
  movieTime = double(GetMovieTimeScale(movie)) * seconds;
  // truncated toward zero, within the 32-bit range of a time value
  if (movieTime > 2147483647.0) movieTime = 2147483647.0;
  if (movieTime < -2147483648.0) movieTime = -2147483648.0;
  t = TimeValue(movieTime);
  SetMovieTimeValue(movie, t);
  printf("set movie frame %d (%d)\n", frame, int(t));

bail:
  return 0;
}

// The result is 1 only when the first video track's media has at least one sample description and
// every one of them is 'j420'. Any missing track, missing description, failed read or short handle
// gives 0.
int IsOneTrackOfJust420(Movie movie) {
  Handle scratch = NewHandle(0);
  Track track = firstVideoTrack(movie);
  Media media = track ? GetTrackMedia(track) : nullptr;
  long count = media ? GetMediaSampleDescriptionCount(media) : 0;
  int result = 0;

  // scratch is disposed on every path, the early exit included.
  if (!scratch || !media || count == 0) goto bail;
  result = 1;
  for (long i = 1; i <= count; i++) {
    GetMediaSampleDescription(media, i, reinterpret_cast<SampleDescriptionHandle>(scratch));
    if (GetMoviesError() || GetHandleSize(scratch) < Size(sizeof(SampleDescription)) ||
        reinterpret_cast<SampleDescription *>(*scratch)->dataFormat != kJ420PixelFormat) {
      result = 0;
      break;
    }
  }

bail:
  DisposeHandle(scratch);
  return result;
}

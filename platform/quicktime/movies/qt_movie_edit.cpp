// Movie Toolbox calls that build and edit movies: movies, tracks, media, samples, edits, segments, and the
// searches for interesting times.
#include <algorithm>
#include <cstring>

#include "qt_movie_io.h"
#include "qt_movie_model.h"
#include "qt_movies.h"

using qtm::Edit;
using qtm::rescale;
using qtm::SampleRun;

namespace {

// Records err as the Movie Toolbox's current error through qtm::setMoviesError and passes it back,
// so a caller can report and return a status in one expression.
OSErr setErr(OSErr err) { return qtm::setMoviesError(err); }

// The first sample (from 0) that begins after t, or at t with edgeOK; -1 when there is none. With sync set only
// key frames count.
int64_t nextSample(const MediaRecord &m, int64_t t, bool edgeOK, bool sync) {
  int64_t n;
  // Any negative time comes before the media, so the search starts at sample 0 whatever edgeOK
  // says.
  if (t < 0) {
    n = 0;
  } else {
    const SampleRun *r = m.runAtTime(t);
    // runAtTime gives null at or past the media's duration, so no sample can begin after such a
    // time.
    if (!r) return -1;
    // Index of the sample covering t within its run. With a run starting at time 100 on sample 5
    // with 10-unit samples, t = 125 gives 7, which begins at 120, so it is passed over for 8. t =
    // 120 with edgeOK keeps 7.
    n = r->firstSample + (t - r->startTime) / r->duration;
    if (!(edgeOK && m.sampleTime(n) == t)) n++;
  }
  while (n < m.sampleCount) {
    const SampleRun *r = m.runOfSample(n);
    if (!sync || !(r->flags & mediaSampleNotSync)) return n;
    // Every sample of a run has the same flags, so one that is not a sync sample lets the search
    // skip the rest of its run.
    n = r->endSample();  // a run shares its flags
  }
  return -1;
}

// The last sample that begins before t, or at t with edgeOK; -1 when there is none.
int64_t previousSample(const MediaRecord &m, int64_t t, bool edgeOK, bool sync) {
  if (m.sampleCount == 0) return -1;
  // Without edgeOK a sample starting exactly at t does not count, so the search begins one unit
  // earlier.
  int64_t u = edgeOK ? t : t - 1;
  if (u < 0) return -1;
  int64_t n;
  // Times at or past the media's end fall in no run, so the last sample is the one before them.
  if (u >= m.duration) {
    n = m.sampleCount - 1;
  } else {
    const SampleRun *r = m.runAtTime(u);
    if (!r) return -1;
    n = r->firstSample + (u - r->startTime) / r->duration;
  }
  while (n >= 0) {
    const SampleRun *r = m.runOfSample(n);
    if (!sync || !(r->flags & mediaSampleNotSync)) return n;
    // Skips back past the whole non-sync run to the sample just before it.
    n = r->firstSample - 1;
  }
  return -1;
}

int64_t sampleDuration(const MediaRecord &m, int64_t n) {
  const SampleRun *r = m.runOfSample(n);
  return r ? r->duration : 0;
}

// The movie time at which media time s begins to show in an edit that starts at track time es and media time m.
int64_t showTime(const TrackRecord &t, int64_t es, int64_t m, int64_t s) {
  if (s <= m) return es;
  // Rounds up to the first movie tick at which the media has reached s. With movie scale 600,
  // media scale 1000 and s - m = 1, num = 600 and den = 1000, giving es + 1. The floor used by
  // mediaTimeAt yields m + 1 at that tick.
  const int64_t num = (s - m) * t.movie->timeScale, den = std::max<TimeScale>(1, t.media->timeScale);
  return es + (num + den - 1) / den;
}

struct Found {
  // time -1 means nothing was found; callers test time < 0.
  int64_t time = -1;
  int64_t duration = 0;
};

// The sample (from 0) that covers media time t, -1 when none does.
int64_t sampleAt(const MediaRecord &m, int64_t t) {
  const SampleRun *r = m.runAtTime(t);
  return r ? r->firstSample + (t - r->startTime) / r->duration : -1;
}

bool isSync(const MediaRecord &m, int64_t n) {
  const SampleRun *r = m.runOfSample(n);
  return r && !(r->flags & mediaSampleNotSync);
}

// The next movie time after `time` (or at it with edgeOK) at which one of the track's samples begins to show:
// the sample on show at an edit's start begins there, every later one when its media time is reached.
Found nextInTrack(const TrackRecord &t, int64_t time, bool edgeOK, bool sync, short flags) {
  // With edgeOK a time equal to `time` qualifies; otherwise only later times do.
  auto after = [&](int64_t x) { return edgeOK ? x >= time : x > time; };
  const bool samples = flags & (nextTimeMediaSample | nextTimeSyncSample);
  const MediaRecord &m = *t.media;
  const int64_t movieScale = std::max<TimeScale>(1, t.movie->timeScale);
  int64_t es = 0;
  for (const Edit &e : t.edits) {
    const int64_t ee = es + e.trackDuration;
    // Edits that end at or before `time` cannot hold a later sample; only their end is kept as the
    // next edit's start.
    if (ee <= time) {
      es = ee;
      continue;
    }
    // With nextTimeTrackEdit the edit's own start counts, and it comes before any sample shown
    // inside the edit.
    if ((flags & nextTimeTrackEdit) && after(es)) return Found{es, e.trackDuration};
    // An edit whose media time is negative shows no media, so it has no samples to report.
    if (samples && e.mediaTime >= 0) {
      const int64_t k0 = sampleAt(m, e.mediaTime);
      // When `time` lies inside the edit, the search starts from the sample showing at that movie
      // time, converting the time down to a media time.
      int64_t k = time <= es ? k0 : sampleAt(m, e.mediaTime + (time - es) * m.timeScale / movieScale);
      while (k >= 0 && k < m.sampleCount) {
        // The sample on show when the edit starts may have begun earlier in the media, yet it
        // first appears at es. Every later sample appears when the edit's media reaches its start
        // time.
        const int64_t T = k == k0 ? es : showTime(t, es, e.mediaTime, m.sampleTime(k));
        // A sample whose show time is at or past the edit's end is cut off by the edit, and so are
        // all after it.
        if (T >= ee) break;
        if (after(T) && (!sync || isSync(m, k))) {
          // The duration runs to the show time of the following sample, clipped to the edit's end;
          // the last sample of the media runs to the edit's end.
          const int64_t nx = k + 1 < m.sampleCount ? showTime(t, es, e.mediaTime, m.sampleTime(k + 1)) : ee;
          return Found{T, std::min(nx, ee) - T};
        }
        // Once T qualifies but the sample is not a sync sample, the search jumps to the next sync
        // sample of the media. Otherwise it steps one sample on. Either way an index of -1 or past
        // the count ends the loop.
        k = sync && after(T) ? nextSample(m, m.sampleTime(k), false, true) : k + 1;
      }
    }
    es = ee;
  }
  return Found{};
}

// The last movie time before `time` (or at it with edgeOK) at which one of the track's samples begins to show.
Found previousInTrack(const TrackRecord &t, int64_t time, bool edgeOK, bool sync) {
  int64_t u = edgeOK ? time : time - 1;
  int64_t es = 0;
  // Start times are gathered first so the edits can be walked from last to first.
  std::vector<std::pair<int64_t, const Edit *>> starts;
  for (const Edit &e : t.edits) {
    starts.emplace_back(es, &e);
    es += e.trackDuration;
  }
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    const int64_t s0 = it->first, ee = s0 + it->second->trackDuration;
    const Edit &e = *it->second;
    // Edits starting after u hold no earlier sample, and empty edits show none.
    if (s0 > u || e.mediaTime < 0) continue;
    // Within the edit, the search starts at u or at the edit's last tick, whichever is earlier.
    const int64_t v = std::min(u, ee - 1);
    const MediaRecord &m = *t.media;
    int64_t mt = e.mediaTime + (v - s0) * m.timeScale / std::max<TimeScale>(1, t.movie->timeScale);
    // The media time is floored, so the sample at or before it, with edgeOK set here, is the one
    // showing at v.
    int64_t k = previousSample(m, mt, true, sync);
    if (k < 0) continue;
    int64_t T = showTime(t, s0, e.mediaTime, m.sampleTime(k));
    // A sample that began in the media before the edit's media time is shown from the edit's
    // start.
    if (T < s0) T = s0;
    int64_t nx = k + 1 < m.sampleCount ? showTime(t, s0, e.mediaTime, m.sampleTime(k + 1)) : ee;
    return Found{T, std::min(nx, ee) - T};
  }
  return Found{};
}

// Adds references to the source media's samples covering [from, from + span) to dst, with the descriptions and
// data references they need; returns the media time in dst that corresponds to `from`.
int64_t referSamples(const MediaRecord &src, MediaRecord *dst, int64_t from, int64_t span) {
  // The new samples are appended after everything dst already has, so their media times start at
  // its current duration.
  const int64_t dstStart = dst->duration;
  const SampleRun *r0 = src.runAtTime(from);
  if (!r0 || span <= 0) return dstStart;
  int64_t n = r0->firstSample + (from - r0->startTime) / r0->duration;
  // The first sample is referred to whole, so `from` may lie this far into it. The returned time
  // adds this amount back.
  const int64_t offsetInFirst = from - src.sampleTime(n);
  const int64_t end = from + span;
  // Indexed by the source's 1-based description index; 0 marks a description not yet copied into
  // dst.
  std::vector<int32_t> descMap(src.descriptions.size() + 1, 0);
  while (n < src.sampleCount) {
    const SampleRun *r = src.runOfSample(n);
    const int64_t startTime = src.sampleTime(n);
    if (startTime >= end) break;
    // Counts the samples of this run that start before end, rounding up. With duration 10,
    // startTime 100 and end 125, (25 + 9) / 10 = 3 samples, starting at 100, 110 and 120. The
    // count is capped at the run's remaining samples.
    int64_t count = std::min(r->endSample() - n, (end - startTime + r->duration - 1) / r->duration);
    if (!descMap[size_t(r->descIndex)]) {
      std::vector<uint8_t> d = src.descriptions[size_t(r->descIndex - 1)];
      // dataRefOfDescription is non-const, hence the cast on src.
      const qtm::DataRef *ref = const_cast<MediaRecord &>(src).dataRefOfDescription(r->descIndex);
      int16_t refIndex = ref ? dst->dataRefIndex(*ref) : 1;
      // The copied description's reference index must name dst's own entry for the same path.
      // dst's list may order its references differently from src's.
      if (d.size() >= sizeof(SampleDescription)) reinterpret_cast<SampleDescription *>(d.data())->dataRefIndex = refIndex;
      // descriptionIndex reuses an identical description already in dst rather than adding a
      // duplicate.
      descMap[size_t(r->descIndex)] = dst->descriptionIndex(d);
    }
    SampleRun piece = *r;
    piece.count = count;
    // A run's samples are stored back to back, so sample n lies (n - firstSample) sample sizes
    // past the run's offset.
    piece.offset = r->offset + (n - r->firstSample) * int64_t(r->size);
    piece.descIndex = descMap[size_t(r->descIndex)];
    if (dst->timeScale != src.timeScale)
      piece.duration = TimeValue(std::max<int64_t>(1, rescale(r->duration, src.timeScale, dst->timeScale)));
    dst->appendSamples(piece);
    n += count;
  }
  // The offset into the first sample is converted into dst's time scale like the durations were.
  return dstStart + (dst->timeScale != src.timeScale ? rescale(offsetInFirst, src.timeScale, dst->timeScale)
                                                     : offsetInFirst);
}

bool typeWanted(const TrackRecord &t, short numMediaTypes, const OSType *types) {
  // Tracks without media or that are disabled never take part in the search.
  if (!t.media || !t.enabled) return false;
  // With no type list every media type is wanted.
  if (numMediaTypes <= 0 || !types) return true;
  return std::find(types, types + numMediaTypes, t.media->type) != types + numMediaTypes;
}

}  // namespace

// ---- movies ----

Movie NewMovie(long flags) {
  Movie m = new MovieRecord;
  m->active = (flags & newMovieActive) != 0;
  setErr(noErr);
  return m;
}

void SetMovieTimeScale(Movie theMovie, TimeScale timeScale) {
  if (!theMovie) return void(setErr(invalidMovie));
  if (timeScale <= 0) return void(setErr(paramErr));
  theMovie->setTimeScale(timeScale);
  setErr(noErr);
}

TimeScale GetMovieTimeScale(Movie theMovie) {
  if (!theMovie) return setErr(invalidMovie), 0;
  setErr(noErr);
  return theMovie->timeScale;
}

TimeValue GetMovieDuration(Movie theMovie) {
  if (!theMovie) return setErr(invalidMovie), 0;
  setErr(noErr);
  return theMovie->duration();
}

void GetMovieBox(Movie theMovie, Rect *boxRect) {
  // A missing movie is reported as invalidMovie; a movie with a null box is reported as paramErr.
  if (!theMovie || !boxRect) return void(setErr(theMovie ? paramErr : invalidMovie));
  *boxRect = theMovie->box();
  setErr(noErr);
}

void SetMoviePlayHints(Movie theMovie, long flags, long flagsMask) {
  if (!theMovie) return void(setErr(invalidMovie));
  // Only the bits set in flagsMask change. With hints 0b1010, flags 0b0101 and mask 0b0011, the
  // result is 0b1001.
  theMovie->playHints = (theMovie->playHints & ~flagsMask) | (flags & flagsMask);
  setErr(noErr);
}

void GoToBeginningOfMovie(Movie theMovie) {
  if (!theMovie) return void(setErr(invalidMovie));
  theMovie->time = 0;
  setErr(noErr);
}

TimeValue GetMovieTime(Movie theMovie, TimeRecord *currentTime) {
  if (!theMovie) return setErr(invalidMovie), 0;
  if (currentTime) *currentTime = TimeRecord{theMovie->time, theMovie->timeScale, nullptr};
  setErr(noErr);
  return theMovie->time;
}

void SetMovieTimeValue(Movie theMovie, TimeValue newtime) {
  if (!theMovie) return void(setErr(invalidMovie));
  // The new time is clamped into [0, duration].
  theMovie->time = std::clamp<TimeValue>(newtime, 0, theMovie->duration());
  setErr(noErr);
}

void SetMovieGWorld(Movie theMovie, CGrafPtr port, GDHandle gdh) {
  if (!theMovie) return void(setErr(invalidMovie));
  theMovie->gworld = port;
  theMovie->gdh = gdh;
  theMovie->drawnTime = -1;
  setErr(noErr);
}

void GetMovieNextInterestingTime(Movie theMovie, short interestingTimeFlags, short numMediaTypes,
                                 const OSType *whichMediaTypes, TimeValue time, Fixed rate,
                                 TimeValue *interestingTime, TimeValue *interestingDuration) {
  // The outputs are set to "none found" first, so every early return leaves -1 and 0 in them.
  if (interestingTime) *interestingTime = -1;
  if (interestingDuration) *interestingDuration = 0;
  if (!theMovie) return void(setErr(invalidMovie));
  const bool edgeOK = interestingTimeFlags & nextTimeEdgeOK;
  const bool sync = interestingTimeFlags & nextTimeSyncSample;
  Found best;
  for (const auto &t : theMovie->tracks) {
    if (!typeWanted(*t, numMediaTypes, whichMediaTypes)) continue;
    // A negative rate searches backward and ignores the edit flag; every other rate searches
    // forward.
    Found f = rate < 0 ? previousInTrack(*t, time, edgeOK, sync)
                       : nextInTrack(*t, time, edgeOK, sync, interestingTimeFlags);
    if (f.time < 0) continue;
    // Going forward the earliest time over all wanted tracks wins; going backward the latest wins.
    if (best.time < 0 || (rate < 0 ? f.time > best.time : f.time < best.time)) best = f;
  }
  if (interestingTime) *interestingTime = TimeValue(best.time);
  if (interestingDuration) *interestingDuration = TimeValue(best.duration);
  setErr(noErr);
}

OSErr InsertMovieSegment(Movie srcMovie, Movie dstMovie, TimeValue srcIn, TimeValue srcDuration, TimeValue dstIn) {
  if (!srcMovie || !dstMovie) return setErr(invalidMovie);
  if (srcIn < 0 || srcDuration < 0 || dstIn < 0) return setErr(paramErr);
  if (srcIn > srcMovie->duration()) return setErr(badEditList);
  for (size_t i = 0; i < srcMovie->tracks.size(); i++) {
    TrackRecord *src = srcMovie->tracks[i].get();
    if (!src->media) continue;
    // Tracks are paired by position. A destination track is made whenever none exists at that
    // position or its media type differs.
    TrackRecord *dst = i < dstMovie->tracks.size() ? dstMovie->tracks[i].get() : nullptr;
    if (!dst || !dst->media || dst->media->type != src->media->type) {
      dst = NewMovieTrack(dstMovie, src->width, src->height, src->volume);
      dst->enabled = src->enabled;
      if (!NewTrackMedia(dst, src->media->type, src->media->timeScale, nullptr, rAliasType)) return GetMoviesError();
    }
    const int64_t trackEnd = src->duration();
    // Source tracks that end before srcIn add nothing. The other tracks give at most what they
    // hold past srcIn.
    if (srcIn >= trackEnd) continue;
    const TimeValue d = TimeValue(std::min<int64_t>(srcDuration, trackEnd - srcIn));
    OSErr err = InsertTrackSegment(src, dst, srcIn, d, dstIn);
    if (err) return err;
  }
  return setErr(noErr);
}

// ---- tracks ----

Track NewMovieTrack(Movie theMovie, Fixed width, Fixed height, short trackVolume) {
  if (!theMovie) return setErr(invalidMovie), nullptr;
  TrackRecord *t = theMovie->addTrack();
  t->width = width;
  t->height = height;
  t->volume = trackVolume;
  setErr(noErr);
  return t;
}

void GetTrackDimensions(Track theTrack, Fixed *width, Fixed *height) {
  if (!theTrack) return void(setErr(invalidTrack));
  if (width) *width = theTrack->width;
  if (height) *height = theTrack->height;
  setErr(noErr);
}

short GetTrackVolume(Track theTrack) {
  if (!theTrack) return setErr(invalidTrack), 0;
  setErr(noErr);
  return theTrack->volume;
}

TimeValue GetTrackDuration(Track theTrack) {
  if (!theTrack) return setErr(invalidTrack), 0;
  setErr(noErr);
  return theTrack->duration();
}

TimeValue TrackTimeToMediaTime(TimeValue value, Track theTrack) {
  if (!theTrack) return setErr(invalidTrack), -1;
  setErr(noErr);
  // Gives -1 for times in an empty edit or past the last edit.
  return TimeValue(theTrack->mediaTimeAt(value));
}

OSErr InsertMediaIntoTrack(Track theTrack, TimeValue trackStart, TimeValue mediaTime, TimeValue mediaDuration,
                           Fixed mediaRate) {
  if (!theTrack) return setErr(invalidTrack);
  if (!theTrack->media) return setErr(invalidMedia);
  const MediaRecord &m = *theTrack->media;
  // -1 means append at the track's current end.
  if (trackStart == -1) trackStart = theTrack->duration();  // at the end of the track
  if (trackStart < 0 || mediaDuration < 0 || mediaTime < -1 || mediaRate <= 0) return setErr(paramErr);
  // An empty insert (mediaTime -1) needs no media; otherwise the range must lie within the media.
  if (mediaTime >= 0 && mediaTime + int64_t(mediaDuration) > m.duration) return setErr(invalidDuration);
  if (mediaDuration == 0) return setErr(noErr);  // nothing to show: the track stays as it was
  // Media duration in movie time, then divided by the 16.16 rate. For 44100 units at scale 44100,
  // a movie scale of 600 and a rate of 2.0, 600 becomes 600 * 65536 / 131072 = 300.
  int64_t d = rescale(mediaDuration, m.timeScale, theTrack->movie->timeScale);
  if (mediaRate != fixed1) d = d * fixed1 / mediaRate;
  // At least one tick is kept, so a short but nonzero duration still makes an edit.
  d = std::max<int64_t>(1, d);
  // Both the edit's length and its end must fit a TimeValue.
  if (d > INT32_MAX || trackStart + d > INT32_MAX) return setErr(invalidDuration);
  theTrack->insertEdit(trackStart, Edit{TimeValue(d), mediaTime, mediaRate});
  return setErr(noErr);
}

OSErr InsertTrackSegment(Track srcTrack, Track dstTrack, TimeValue srcIn, TimeValue srcDuration, TimeValue dstIn) {
  if (!srcTrack || !dstTrack) return setErr(invalidTrack);
  if (!srcTrack->media || !dstTrack->media) return setErr(invalidMedia);
  if (srcTrack->media->type != dstTrack->media->type) return setErr(mediaTypesDontMatch);
  if (srcIn < 0 || srcDuration < 0 || dstIn < 0) return setErr(paramErr);
  // A segment that runs past the end of the source track takes what the track has: edit durations in a
  // coarse movie time scale often end a little before their media does.
  if (srcIn > srcTrack->duration()) return setErr(badEditList);
  // The segment is cut at the source track's end.
  const int64_t srcEnd = std::min<int64_t>(srcIn + int64_t(srcDuration), srcTrack->duration());
  const TimeScale srcScale = srcTrack->movie->timeScale, dstScale = dstTrack->movie->timeScale;
  const MediaRecord &sm = *srcTrack->media;
  MediaRecord *dm = dstTrack->media.get();

  // The pieces of the source edits inside [srcIn, srcEnd), then inserted one after another at dstIn.
  std::vector<Edit> pieces;
  int64_t es = 0;
  for (const Edit &e : srcTrack->edits) {
    const int64_t ee = es + e.trackDuration;
    // [a, b) is the part of this edit that lies inside the segment.
    const int64_t a = std::max<int64_t>(es, srcIn), b = std::min<int64_t>(ee, srcEnd);
    if (a < b) {
      Edit p;
      p.rate = e.rate;
      // The piece's length moves from the source movie's time scale to the destination's, with a
      // floor of one tick.
      p.trackDuration = TimeValue(std::max<int64_t>(1, rescale(b - a, srcScale, dstScale)));
      if (e.mediaTime < 0) {
        p.mediaTime = -1;
      } else {
        // The media time at a, floored the same way mediaTimeAt is.
        const int64_t from = e.mediaTime + (a - es) * sm.timeScale / std::max<TimeScale>(1, srcScale);
        const int64_t span = std::max<int64_t>(1, rescale(b - a, srcScale, sm.timeScale));
        // Within one media the existing samples are shown again. Otherwise their references are
        // copied into the destination media and the piece uses the copy's media time.
        p.mediaTime = TimeValue(dm == &sm ? from : referSamples(sm, dm, from, span));
      }
      pieces.push_back(p);
    }
    es = ee;
  }
  // Pieces are gathered before any insert, so a track inserted into itself is read as it was. Each
  // piece then goes right after the one before.
  int64_t at = dstIn;
  for (const Edit &p : pieces) {
    dstTrack->insertEdit(at, p);
    at += p.trackDuration;
  }
  return setErr(noErr);
}

// ---- media ----

Media NewTrackMedia(Track theTrack, OSType mediaType, TimeScale timeScale, Handle dataRef, OSType dataRefType) {
  if (!theTrack) return setErr(invalidTrack), nullptr;
  // A zero media type or a time scale of 0 or less is rejected before anything changes.
  if (timeScale <= 0 || !mediaType) return setErr(paramErr), nullptr;
  qtm::DataRef ref;
  ref.type = rAliasType;
  if (dataRef) {
    // Only alias data references are read; a supplied reference of any other type fails.
    if (dataRefType != rAliasType) return setErr(cantFindHandler), nullptr;
    FSSpec spec;
    OSErr err = ResolveAlias(nullptr, dataRef, &spec, nullptr);
    if (err) return setErr(couldNotResolveDataRef), nullptr;
    ref.path = FSSpecPath(&spec);
  } else {
    // Without a reference the media's data goes to the movie's default data file.
    ref.path = theTrack->movie->defaultData;
  }
  // Media writing to the movie's default data file use the movie's writer, so all of them append
  // to one file.
  if (!ref.path.empty() && ref.path == theTrack->movie->defaultData) ref.writer = theTrack->movie->writer;
  auto media = std::make_unique<MediaRecord>();
  media->track = theTrack;
  media->type = mediaType;
  media->timeScale = timeScale;
  // An empty path leaves the media with no data reference; AddMediaSample then fails with
  // couldNotResolveDataRef.
  if (!ref.path.empty()) media->dataRefs.push_back(std::move(ref));
  theTrack->media = std::move(media);
  // Any renderer is dropped whenever the media is replaced.
  theTrack->renderer.reset();
  setErr(noErr);
  return theTrack->media.get();
}

OSErr BeginMediaEdits(Media theMedia) {
  if (!theMedia) return setErr(invalidMedia);
  theMedia->editing = true;
  return setErr(noErr);
}

OSErr EndMediaEdits(Media theMedia) {
  if (!theMedia) return setErr(invalidMedia);
  theMedia->editing = false;
  return setErr(noErr);
}

OSErr AddMediaSample(Media theMedia, Handle dataIn, long inOffset, unsigned long size, TimeValue durationPerSample,
                     SampleDescriptionHandle sampleDescriptionH, long numberOfSamples, short sampleFlags,
                     TimeValue *sampleTime) {
  if (!theMedia) return setErr(invalidMedia);
  if (!dataIn || !*dataIn || !sampleDescriptionH || !*sampleDescriptionH) return setErr(paramErr);
  if (numberOfSamples < 1 || durationPerSample < 1 || inOffset < 0) return setErr(paramErr);
  // All samples of one call have the same size, so size must divide evenly among them.
  if (size % (unsigned long)numberOfSamples != 0) return setErr(paramErr);
  // The bytes taken must lie inside the handle; 64-bit arithmetic keeps the sum from wrapping.
  if (uint64_t(inOffset) + size > uint64_t(GetHandleSize(dataIn))) return setErr(paramErr);
  const int64_t span = int64_t(numberOfSamples) * durationPerSample;
  // The media's duration stays within a 32-bit TimeValue.
  if (theMedia->duration + span > INT32_MAX) return setErr(invalidDuration);

  Handle descH = reinterpret_cast<Handle>(sampleDescriptionH);
  const Size have = GetHandleSize(descH);
  const int32_t stated = (*sampleDescriptionH)->descSize;
  // Bytes beyond the handle are never read, even when descSize states more; both must still cover
  // the fixed SampleDescription.
  const size_t n = size_t(std::min<Size>(have, stated));
  if (stated < Size(sizeof(SampleDescription)) || n < sizeof(SampleDescription)) return setErr(paramErr);
  const auto *b = reinterpret_cast<const uint8_t *>(*descH);
  std::vector<uint8_t> desc(b, b + n);

  MediaRecord &m = *theMedia;
  const size_t descsBefore = m.descriptions.size();
  // An identical description already in the media is reused, so its index can be an older one.
  const int32_t descIndex = m.descriptionIndex(desc);
  qtm::DataRef *ref = m.dataRefOfDescription(descIndex);
  OSErr err = ref ? noErr : couldNotResolveDataRef;
  // The data file is opened for writing on first use and the writer kept in the reference.
  if (!err && !ref->writer) err = qtm::DataWriter::forPath(ref->path, &ref->writer);
  int64_t offset = 0;
  if (!err) err = ref->writer->append(*dataIn + inOffset, size, &offset);
  if (err) {
    // A description added by this call is removed again, so a failed call leaves the media as it
    // was.
    m.descriptions.resize(descsBefore);  // nothing of a failed call stays in the media
    return setErr(err);
  }
  SampleRun run;
  run.count = numberOfSamples;
  run.size = uint32_t(size / (unsigned long)numberOfSamples);
  run.duration = durationPerSample;
  run.offset = offset;
  run.descIndex = descIndex;
  run.flags = uint16_t(sampleFlags);
  // The new samples start at the media's end as it was before they were appended.
  if (sampleTime) *sampleTime = TimeValue(m.duration);
  m.appendSamples(run);
  return setErr(noErr);
}

long GetMediaSampleCount(Media theMedia) {
  if (!theMedia) return setErr(invalidMedia), 0;
  setErr(noErr);
  return long(theMedia->sampleCount);
}

void GetMediaNextInterestingTime(Media theMedia, short interestingTimeFlags, TimeValue time, Fixed rate,
                                 TimeValue *interestingTime, TimeValue *interestingDuration) {
  if (interestingTime) *interestingTime = -1;
  if (interestingDuration) *interestingDuration = 0;
  if (!theMedia) return void(setErr(invalidMedia));
  const bool edgeOK = interestingTimeFlags & nextTimeEdgeOK;
  const bool sync = interestingTimeFlags & nextTimeSyncSample;
  // Only the sample flags matter here; media have no edits to report.
  if (interestingTimeFlags & (nextTimeMediaSample | nextTimeSyncSample)) {
    int64_t n = rate < 0 ? previousSample(*theMedia, time, edgeOK, sync) : nextSample(*theMedia, time, edgeOK, sync);
    if (n >= 0) {
      if (interestingTime) *interestingTime = TimeValue(theMedia->sampleTime(n));
      if (interestingDuration) *interestingDuration = TimeValue(sampleDuration(*theMedia, n));
    }
  }
  setErr(noErr);
}

void SampleNumToMediaTime(Media theMedia, long logicalSampleNum, TimeValue *sampleTime, TimeValue *sampleDuration) {
  if (sampleTime) *sampleTime = -1;
  if (sampleDuration) *sampleDuration = 0;
  if (!theMedia) return void(setErr(invalidMedia));
  // Logical sample numbers count from 1; internal ones from 0.
  if (logicalSampleNum < 1 || logicalSampleNum > theMedia->sampleCount) return void(setErr(invalidSampleNum));
  if (sampleTime) *sampleTime = TimeValue(theMedia->sampleTime(logicalSampleNum - 1));
  if (sampleDuration) *sampleDuration = TimeValue(::sampleDuration(*theMedia, logicalSampleNum - 1));
  setErr(noErr);
}

long GetMediaSampleDescriptionCount(Media theMedia) {
  if (!theMedia) return setErr(invalidMedia), 0;
  setErr(noErr);
  return long(theMedia->descriptions.size());
}

void GetMediaSampleDescription(Media theMedia, long index, SampleDescriptionHandle descH) {
  if (!theMedia) return void(setErr(invalidMedia));
  if (index < 1 || size_t(index) > theMedia->descriptions.size()) return void(setErr(invalidSampleDescIndex));
  if (!descH) return void(setErr(paramErr));
  const std::vector<uint8_t> &d = theMedia->descriptions[size_t(index - 1)];
  Handle h = reinterpret_cast<Handle>(descH);
  // The handle is resized to the description's exact length before the copy.
  SetHandleSize(h, Size(d.size()));
  if (MemError()) return void(setErr(MemError()));
  std::memcpy(*h, d.data(), d.size());
  setErr(noErr);
}

OSErr GetMediaDataRef(Media theMedia, short index, Handle *dataRef, OSType *dataRefType, long *dataRefAttributes) {
  if (!theMedia) return setErr(invalidMedia);
  if (index < 1 || size_t(index) > theMedia->dataRefs.size()) return setErr(badDataRefIndex);
  const qtm::DataRef &r = theMedia->dataRefs[size_t(index - 1)];
  if (dataRef) {
    *dataRef = nullptr;
    FSSpec spec;
    OSErr err = NativePathNameToFSSpec(r.path.c_str(), &spec, kFullNativePath);
    // A path whose file does not exist still gets an alias.
    if (err && err != fnfErr) return setErr(err);
    err = NewAliasMinimal(&spec, dataRef);
    if (err) return setErr(err);
  }
  if (dataRefType) *dataRefType = rAliasType;
  if (dataRefAttributes) {
    const MovieRecord *movie = theMedia->track ? theMedia->track->movie : nullptr;
    *dataRefAttributes = movie && r.path == movie->path ? 1 : 0;  // 1: the movie's own file
  }
  return setErr(noErr);
}

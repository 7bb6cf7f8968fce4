// Movie files, writable movies and video tracks of compressed frames.
#include <cstdlib>
#include <cstring>

#include "mmqt.h"
#include "qt_images.h"
#include "qt_movies.h"

namespace {

constexpr OSType kMovieCreator = FOUR_CC("TVOD");
// Replace an existing file; make no resource fork.
constexpr long kCreateFlags = createMovieFileDeleteCurFile | createMovieFileDontCreateResFile;
constexpr GWorldFlags kWritableWorldFlags = 4096;
constexpr UInt32 kFrameDuration = 1001;
constexpr Size kImageDescriptionSize = 86;

}  // namespace

OSErr qcCreateMovieFile(Movie *movie, const char *path, SInt16 *pResRefNum) {
  OSErr err = 0;
  FSSpec spec;

  err = makeMeAnFSSpec(path, &spec);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  err = CreateMovieFile(&spec, kMovieCreator, smCurrentScript, kCreateFlags, pResRefNum, movie);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }

bail:
  return err;
}

OSErr qcCloseMovieFile(Movie movie, SInt16 resRefNum) {
  OSErr err = 0;
  // movieInDataForkResID makes AddMovieResource store the movie in the file's data fork, which
  // suits files created without a resource fork.
  short resId = movieInDataForkResID;

  // The movie resource is written before the file is closed; if writing fails, the file stays open
  // and that error is returned.
  err = AddMovieResource(movie, resRefNum, &resId, nullptr);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  err = CloseMovieFile(resRefNum);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }

bail:
  return err;
}

// With pixelFormat kqcNoOwnTrack only the file and the movie are made, and media stays null.
// Otherwise the function makes an offscreen world, keeps its pixel map locked and describes it,
// and allocates a frame buffer of height x rowBytes. It then adds a video track whose media refers
// to this same file through an alias and opens media editing, so that AppendCurrentFrame can add
// samples right away.
OSErr qcWritableMovie_Create(qcWritableMovieFile *m, const char *path, UInt32 timescale, UInt32 width,
                             UInt32 height, UInt32 pixelFormat) {
  OSErr err = 0;
  Rect rect;
  FSSpec spec;
  bool madeWorld = false;

  xxAssert(m != nullptr);
  xxAssert(path != nullptr);
  xxAssert(width != 0);
  xxAssert(height != 0);
  xxAssert(timescale != 0);

  // The rectangle holds 16-bit values: a size above 32767 wraps there, while width and height keep it whole.
  rect.top = 0;
  rect.left = 0;
  rect.bottom = short(height);
  rect.right = short(width);

  // Every field is reset before the first call that can fail, so the bail path and a later Close
  // test nulls rather than leftover values.
  m->offscreen = nullptr;
  m->sampleH = nullptr;
  m->imageDescriptionH = nullptr;
  m->pixmapH = nullptr;
  m->track = nullptr;
  m->media = nullptr;
  m->movie = nullptr;
  m->path = nullptr;
  m->dataAlias = nullptr;
  m->ref_num = -1;
  m->sampleFlags = 0;
  m->owns_offscreen = 0;

  err = makeMeAnFSSpec(path, &spec);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  err = CreateMovieFile(&spec, kMovieCreator, smCurrentScript, kCreateFlags, &m->ref_num, &m->movie);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  // qcVideoTrack_New reads this scale back with GetMovieTimeScale, so tracks added later share it.
  SetMovieTimeScale(m->movie, TimeScale(timescale));

  if (pixelFormat != kqcNoOwnTrack) {
    err = QTNewGWorld(&m->offscreen, pixelFormat, &rect, nullptr, nullptr, kWritableWorldFlags);
    if (err) {
      bail_breakpoint(err);
      goto bail;
    }
    madeWorld = true;
    // With owns_offscreen set, Close disposes the world only when this function made it.
    m->owns_offscreen = 1;

    m->pixmapH = GetGWorldPixMap(m->offscreen);
    if (!m->pixmapH) {
      err = kZorvanMissingMovieObject;
      goto bail;
    }
    // The pixels stay locked so that their address stays put while the caller draws frames into
    // the world.
    LockPixels(m->pixmapH);

    err = MakeImageDescriptionForPixMap(m->pixmapH, &m->imageDescriptionH);
    if (err) {
      bail_breakpoint(err);
      goto bail;
    }

    m->rowBytes = int(QTGetPixMapHandleRowBytes(m->pixmapH));
    m->bounds = rect;
    // This is one frame's byte count: for example, height 480 and rowBytes 2560 give 1,228,800
    // bytes.
    m->sampleSize = SInt32(height) * m->rowBytes;
    m->sampleH = NewHandle(m->sampleSize);
    if (!m->sampleH) {
      err = kZorvanMissingMovieObject;
      goto bail;
    }

    m->track = NewMovieTrack(m->movie, Long2Fix(m->bounds.right), Long2Fix(m->bounds.bottom), 0);
    if (!m->track) {
      err = kZorvanMissingMovieObject;
      goto bail;
    }

    // The alias names the movie file itself, so the media's sample data is written into the same
    // file as the movie resource.
    err = NewAliasMinimal(&spec, &m->dataAlias);
    if (err) {
      bail_breakpoint(err);
      goto bail;
    }

    m->media = NewTrackMedia(m->track, VideoMediaType, TimeScale(timescale), m->dataAlias, rAliasType);
    if (!m->media) {
      err = kZorvanMissingMovieObject;
      goto bail;
    }

    // Samples can be added only between this call and the EndMediaEdits in qcWritableMovie_Close.
    err = BeginMediaEdits(m->media);
    if (err) {
      bail_breakpoint(err);
      goto bail;
    }
  }

  // This is reached on success with or without an own track, so qcVideoTrack_New can always read
  // width, height and sampleDuration from here.
  m->bounds = rect;
  m->width = width;
  m->height = height;
  m->sampleDuration = kFrameDuration;

bail:
  // On failure the movie and any world made here are released; ref_num keeps the file's reference.
  if (err) {
    if (m->movie) DisposeMovie(m->movie);
    m->movie = nullptr;
    if (madeWorld) DisposeGWorld(m->offscreen);
    m->offscreen = nullptr;
  }
  return err;
}

// Adds sampleH's current bytes as one sample of sampleSize bytes and sampleDuration, described by
// the offscreen world's description. Only the low 16 bits of sampleFlags are passed on.
OSErr qcWritableMovie_AppendCurrentFrame(qcWritableMovieFile *m) {
  OSErr err = 0;

  err = AddMediaSample(m->media, m->sampleH, 0, static_cast<unsigned long>(m->sampleSize), TimeValue(m->sampleDuration),
                       reinterpret_cast<SampleDescriptionHandle>(m->imageDescriptionH), 1,
                       short(m->sampleFlags & 0xFFFF), nullptr);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }

bail:
  return err;
}

OSErr qcWritableMovie_Close(qcWritableMovieFile *m) {
  OSErr err = 0;

  // When no samples were added, editing is not ended and nothing is inserted, so the track stays
  // empty.
  if (m->media && GetMediaSampleCount(m->media) != 0) {
    err = EndMediaEdits(m->media);
    if (err) {
      bail_breakpoint(err);
      goto bail;
    }
    // The whole media duration is placed at track time 0 at normal rate.
    err = InsertMediaIntoTrack(m->track, 0, 0, GetMediaDuration(m->media), fixed1);
    if (err) {
      bail_breakpoint(err);
      goto bail;
    }
  }
  err = AddMovieResource(m->movie, m->ref_num, nullptr, nullptr);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  err = CloseMovieFile(m->ref_num);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }

bail:
  // The movie and the world go on every path; the sample buffer, the description and the alias stay.
  DisposeMovie(m->movie);
  m->movie = nullptr;
  if (m->owns_offscreen) DisposeGWorld(m->offscreen);
  m->offscreen = nullptr;
  return err;
}

// The new track holds frames already compressed with inCodecType. Its media uses the movie's time
// scale and wm's dataAlias, so its samples go into the same file. Call New, then AppendFrameData
// once per frame, then Complete, then Dispose.
OSErr qcVideoTrack_New(qcWritableMovieFile *wm, OSType inCodecType, UInt32 sampleSize, qcVideoTrack **outVideoTrack) {
  OSErr err = 0;
  TimeScale timeScale = 0;
  qcVideoTrack *vt = nullptr;
  ImageDescription *id = nullptr;

  *outVideoTrack = nullptr;
  timeScale = GetMovieTimeScale(wm->movie);

  vt = static_cast<qcVideoTrack *>(std::calloc(1, sizeof(qcVideoTrack)));
  if (!vt) {
    err = kZorvanOutOfMemory;
    bail_breakpoint(err);
    goto bail;
  }

  vt->track = NewMovieTrack(wm->movie, Long2Fix(long(wm->width)), Long2Fix(long(wm->height)), 0);
  if (!vt->track) {
    err = kZorvanOutOfMemory;
    bail_breakpoint(err);
    goto bail;
  }

  vt->media = NewTrackMedia(vt->track, VideoMediaType, timeScale, wm->dataAlias, rAliasType);
  if (!vt->media) {
    err = kZorvanOutOfMemory;
    bail_breakpoint(err);
    goto bail;
  }

  err = BeginMediaEdits(vt->media);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }

  vt->imageDescriptionH = reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(kImageDescriptionSize));
  if (!vt->imageDescriptionH) {
    err = kZorvanOutOfMemory;
    bail_breakpoint(err);
    goto bail;
  }
  // id points into the handle's block, and it is used only before the next allocation.
  id = *vt->imageDescriptionH;
  id->idSize = int32_t(kImageDescriptionSize);
  id->cType = inCodecType;
  id->width = int16_t(wm->width);
  id->height = int16_t(wm->height);
  id->hRes = 0x00480000;  // 72 dpi
  id->vRes = 0x00480000;
  // Depth 32 with clutID -1 declares 32-bit pixels and no color table.
  id->depth = 32;
  id->clutID = -1;

  vt->sampleDuration = TimeValue(wm->sampleDuration);
  vt->sampleSize = sampleSize;
  vt->sampleH = NewHandle(Size(sampleSize));
  if (!vt->sampleH) {
    err = kZorvanOutOfMemory;
    bail_breakpoint(err);
    goto bail;
  }
  // dataPtr starts at the sample buffer; a caller can point it at its own bytes, and
  // AppendFrameData then copies them in.
  vt->dataPtr = *vt->sampleH;

  *outVideoTrack = vt;

bail:
  // The track and media already in the movie stay there, empty.
  if (err && vt) qcVideoTrack_Dispose(vt);
  return err;
}

OSErr qcVideoTrack_AppendFrameData(qcVideoTrack *inTrack) {
  OSErr err = 0;

  xxAssert(inTrack != nullptr);
  // A copy happens only when dataPtr points elsewhere: exactly sampleSize bytes are taken per
  // frame, and every frame gets the same size, duration and flags 0.
  if (inTrack->dataPtr != *inTrack->sampleH) std::memcpy(*inTrack->sampleH, inTrack->dataPtr, inTrack->sampleSize);
  err = AddMediaSample(inTrack->media, inTrack->sampleH, 0, inTrack->sampleSize, inTrack->sampleDuration,
                       reinterpret_cast<SampleDescriptionHandle>(inTrack->imageDescriptionH), 1, 0, nullptr);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }

bail:
  return err;
}

OSErr qcVideoTrack_Complete(qcVideoTrack *inTrack) {
  OSErr err = 0;

  xxAssert(inTrack != nullptr);
  // Call this once after the last frame: it closes editing and inserts the whole media at track
  // time 0 at normal rate.
  err = EndMediaEdits(inTrack->media);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  err = InsertMediaIntoTrack(inTrack->track, 0, 0, GetMediaDuration(inTrack->media), fixed1);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }

bail:
  return err;
}

OSErr qcVideoTrack_Dispose(qcVideoTrack *inTrack) {
  xxAssert(inTrack != nullptr);
  DisposeHandle(reinterpret_cast<Handle>(inTrack->imageDescriptionH));
  DisposeHandle(inTrack->sampleH);
  // The track and media belong to the movie.
  std::memset(inTrack, 0, sizeof *inTrack);
  std::free(inTrack);
  return 0;
}

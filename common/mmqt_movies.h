// The toolkit's movie services: writable movie files (with an own track of uncompressed frames of an offscreen
// world), video tracks of compressed frames, readable movies stepped frame by frame, sub-movies, atom-container
// files and error printing. Included at the end of mmqt.h.
#pragma once

#include "mac_types.h"
#include "qt_types.h"

// ---- movie files and writable movies ----

// Creates (or replaces) the movie file at path; the new movie and the file's reference come back.
OSErr qcCreateMovieFile(Movie *movie, const char *path, SInt16 *pResRefNum);
// Writes the movie into the file's data fork and closes the file; the movie is not disposed.
OSErr qcCloseMovieFile(Movie movie, SInt16 resRefNum);

// No own track: only the file and the movie are made.
constexpr UInt32 kqcNoOwnTrack = 0xFFFFFFFF;

struct qcWritableMovieFile {
  char *path;                            // null after qcWritableMovie_Create; nothing else uses it
  SInt16 ref_num;                        // the movie file's reference; -1 until the file exists
  Movie movie;                           // null after qcWritableMovie_Close and after a failed creation
  Track track;                           // the own video track, or null
  Media media;                           // its media, or null
  Rect bounds;                           // 0, 0, height, width
  UInt32 width;
  UInt32 height;
  GWorldPtr offscreen;                   // the world whose pixels form a frame, or null
  int owns_offscreen;                    // 1 once qcWritableMovie_Create made offscreen
  PixMapHandle pixmapH;                  // the world's pixel map, locked
  ImageDescriptionHandle imageDescriptionH;  // the description of every appended frame
  SInt32 sampleSize;                     // height x rowBytes
  Handle sampleH;                        // the next frame to append; the caller fills it
  UInt32 sampleDuration;                 // 1001 units of the movie's time scale
  UInt32 sampleFlags;                    // low 16 bits given with each frame; 0: key frames
  int rowBytes;
  SInt32 cursor;                         // not used by the toolkit
  AliasHandle dataAlias;                 // the file's minimal alias: the data reference of the tracks' media
};

OSErr qcWritableMovie_Create(qcWritableMovieFile *m, const char *path, UInt32 timescale, UInt32 width,
                             UInt32 height, UInt32 pixelFormat);
OSErr qcWritableMovie_AppendCurrentFrame(qcWritableMovieFile *m);
OSErr qcWritableMovie_Close(qcWritableMovieFile *m);

// ---- video track of compressed frames ----

struct qcVideoTrack {
  Track track;
  Media media;                           // 'vide', in the movie's time scale
  ImageDescriptionHandle imageDescriptionH;
  TimeValue sampleDuration;              // the writable movie's sampleDuration
  UInt32 sampleSize;                     // bytes of every frame
  Handle sampleH;                        // the sample handed to the platform
  void *dataPtr;                         // where the next frame's bytes are taken from: sampleH's buffer or the caller's
};

OSErr qcVideoTrack_New(qcWritableMovieFile *wm, OSType inCodecType, UInt32 sampleSize, qcVideoTrack **outVideoTrack);
OSErr qcVideoTrack_AppendFrameData(qcVideoTrack *inTrack);
OSErr qcVideoTrack_Complete(qcVideoTrack *inTrack);
OSErr qcVideoTrack_Dispose(qcVideoTrack *inTrack);

// ---- readable movies ----

struct qcReadableMovieFile {
  char *path;                            // not set by the toolkit
  SInt16 ref_num;                        // not set: the file is closed once the movie is loaded
  Movie movie;                           // the loaded movie, active
  TimeValue cursor;                      // movie time of the current frame; -1 once the frames are done
  Track track;                           // the first video track, read by qcReadableMovie_ReadCurrentFrame
  Media media;                           // its media
  Rect bounds;                           // the movie's box
  GWorldPtr offscreen;                   // the world the movie draws into
  PixMapHandle pixmapH;                  // its pixel map: the rendered frame
  ImageDescriptionHandle idH;            // description of that pixel map
  int width;
  int height;
  int rowBytes;
  int advances;                          // qcReadableMovie_Advance calls since opening
  Handle sampleH;                        // the current frame's stored sample, after qcReadableMovie_ReadCurrentFrame
  SInt32 sampleSize;
  TimeValue sampleDuration;              // in media time units
};

OSErr qcReadableMovie_Open(qcReadableMovieFile *m, const char *path, OSType pixelFormat);
OSErr qcReadableMovie_Advance(qcReadableMovieFile *m);
OSErr qcReadableMovie_Render(qcReadableMovieFile *m);
OSErr qcReadableMovie_ReadCurrentFrame(qcReadableMovieFile *m);
OSErr qcReadableMovie_AdvanceAndRender(qcReadableMovieFile *m);
OSErr qcReadableMovie_AdvanceAndRead(qcReadableMovieFile *m);

OSErr qcCountVideoFramesInMovie(Movie movie, SInt32 *count);
OSErr qcSetMovieFrame(Movie movie, int frame);  // frames counted from 1
int IsOneTrackOfJust420(Movie movie);

// ---- sub-movies, atom-container files, error printing ----

// Adds to out_movie a video track that plays frames start_frame up to (not including) end_frame of in_movie's
// first video track, from the input media's own data.
OSErr qcMovieSubMovie(Movie in_movie, int start_frame, int end_frame, Movie out_movie);
QTAtomContainer read_qtatomcontainer(const char *path);  // the whole file in a new handle, or null
OSErr file_size(const char *path, UInt32 *size);         // -1 when the file does not open
void knobs_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

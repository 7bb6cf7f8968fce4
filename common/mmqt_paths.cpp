// Paths to file specifications, and the read-only opening of a movie file.
#include "mmqt.h"
#include "qt_movies.h"

OSErr makeMeAnFSSpec(const char *path, FSSpec *spec) {
  OSErr err = NativePathNameToFSSpec(path, spec, kFullNativePath);
  // A missing leaf in an existing folder is what the caller wants when it is about to create the file.
  if (err == fnfErr) err = noErr;
  return err;
}

OSErr qcOpenMovieFile(Movie *movie, const char *path) {
  OSErr err = noErr;
  FSSpec spec;
  short refNum = 0;
  bool fileOpen = false;

  err = makeMeAnFSSpec(path, &spec);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  err = OpenMovieFile(&spec, &refNum, fsRdPerm);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  fileOpen = true;
  err = NewMovieFromFile(movie, refNum, nullptr, nullptr, newMovieActive, nullptr);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  fileOpen = false;
  err = CloseMovieFile(refNum);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }

bail:
  // The reference number is ours alone: a file left open by a failed load is closed here, so that no
  // reference outlives the call on any path.
  if (fileOpen) CloseMovieFile(refNum);
  return err;
}

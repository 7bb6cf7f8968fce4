/*
 * Runs outside bytes through each reader the way the programs open them, walking every input
 * within the fixed bounds and then releasing what was opened. Each driver returns only the
 * opening's status. The function-local statics run the toolkit's or decoder's one-time set-up on
 * the first call in the process. writeInput gives the file-based readers a path, which the fuzz
 * targets rebuild and overwrite on every input.
 */
#include "drivers.h"

#include <unistd.h>

#include <cstdio>

#include "ffDecoder.h"
#include "mmqt.h"
#include "qt_components.h"
#include "qt_export.h"
#include "qt_images.h"
#include "qt_movies.h"

namespace fuzzing {

namespace {

// Bounds on the walk of one input: enough to reach every reader, small enough that one input stays quick.
constexpr int kMaxFrames = 64;
constexpr int kMaxSoundBlocks = 256;
constexpr int kMaxDecodeCalls = 128;

// Called whether or not the opening succeeded, which is why exerciseMovieFile zero-fills the
// record first.
void releaseReadable(qcReadableMovieFile *m) {
  if (m->movie) DisposeMovie(m->movie);
  DisposeGWorld(m->offscreen);
  DisposeHandle(reinterpret_cast<Handle>(m->idH));
  DisposeHandle(m->sampleH);
}

}  // namespace

OSErr exerciseMovieFile(const char *path) {
  // The static's initialiser runs EnterMovies exactly once, on the first call, even when several
  // threads arrive together.
  static bool entered = (EnterMovies(), true);
  (void)entered;
  qcReadableMovieFile m = {};
  OSErr err = qcReadableMovie_Open(&m, path, k2vuyPixelFormat);
  if (!err) {
    for (int i = 0; i < kMaxFrames; i++) {
      qcReadableMovie_AdvanceAndRender(&m);
      // A negative cursor ends the walk before the frame bound is reached.
      if (m.cursor < 0) break;
      if (m.track && m.media) qcReadableMovie_ReadCurrentFrame(&m);
    }
    SInt32 count = 0;
    qcCountVideoFramesInMovie(m.movie, &count);
    IsOneTrackOfJust420(m.movie);
  }
  releaseReadable(&m);
  return err;
}

OSErr exerciseSoundFile(const char *path) {
  static bool entered = (EnterMovies(), true);
  (void)entered;
  Movie movie = nullptr;
  Handle block = NewHandle(0);
  OSErr err = qcOpenMovieFile(&movie, path);
  if (!err) {
    Track track = GetMovieIndTrackType(movie, 1, SoundMediaType, movieTrackMediaType);
    Media media = track ? GetTrackMedia(track) : nullptr;
    TimeValue t = 0;
    // Without a sound track the media is null and the loop does not run, so the opening's status
    // is still returned.
    for (int i = 0; media && i < kMaxSoundBlocks; i++) {
      long size = 0, samples = 0;
      TimeValue duration = 0;
      if (GetMediaSample(media, block, 0, &size, t, nullptr, &duration, nullptr, nullptr, 0, &samples, nullptr))
        break;
      // A block of zero or negative samples or duration would leave t unchanged and re-read the
      // same sample; for example, 1152 samples of duration 1 move t on by 1152.
      if (samples <= 0 || duration <= 0) break;
      t += TimeValue(samples * duration);
    }
  }
  if (movie) DisposeMovie(movie);
  DisposeHandle(block);
  return err;
}

OSErr exerciseExporterSettings(const uint8_t *bytes, size_t size) {
  ComponentDescription cd = {};
  cd.componentType = MovieExportType;
  cd.componentSubType = kQTFileTypeDVC;
  cd.componentManufacturer = kAppleManufacturer;
  MovieExportComponent exporter = OpenComponent(FindNextComponent(nullptr, &cd));
  Handle settings = nullptr;
  OSErr err = PtrToHand(bytes, &settings, long(size));
  if (!err) err = MovieExportSetSettingsFromAtomContainer(exporter, settings);
  DisposeHandle(settings);
  if (exporter) CloseComponent(exporter);
  return err;
}

OSErr exerciseDecoder(const char *path) {
  static bool registered = (av_register_all(), true);
  (void)registered;
  ffDecoderState *state = nullptr;
  OSErr err = ffDecoder_New(&state, path);
  if (!err) {
    char video[256], audio[256];
    ffDecoder_GetInfo(state, video, audio);
    for (int i = 0; i < kMaxDecodeCalls; i++)
      if (ffDecoder_DecodeVideo(state)) break;
    for (int i = 0; i < kMaxDecodeCalls; i++)
      if (ffDecoder_DecodeAudio(state)) break;
    ffDecoder_Dispose(state);  // a failed opening leaves no record to release
  }
  return err;
}

std::string writeInput(const uint8_t *bytes, size_t size, const char *suffix) {
  const char *tmp = getenv("TMPDIR");
  // With TMPDIR unset or empty and a pid of 4321, the ".mpg" path is /tmp/zorvan-fuzz-4321.mpg.
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/zorvan-fuzz-" + std::to_string(getpid()) + suffix;
  FILE *f = fopen(path.c_str(), "wb");
  if (f) {
    if (size) fwrite(bytes, 1, size, f);
    fclose(f);
  }
  return path;
}

}  // namespace fuzzing

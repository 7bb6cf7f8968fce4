// Reading a DV file back, with FFmpeg's dv demuxer and dvvideo decoder and with libdv as a second,
// independent decoder; the measurements the tests make on what they read: tone frequency, picture PSNR,
// flash and beep times; and what the conversion tests share besides: the generated inputs' paths, a folder
// of each test's own for its outputs, and running a program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct DvReadback {
  std::string error;          // empty when the whole file decoded without an error
  long long fileSize = 0;
  int width = 0, height = 0;
  int frames = 0;             // pictures decoded
  double frameRate = 0;       // nominal
  int sampleRate = 0, channels = 0;
  std::vector<double> lumaMean;  // mean Y' of each picture
  std::vector<int16_t> audio;    // every sound sample, interleaved
  int otherSoundFrames = 0;      // sound frames in a format other than 16-bit, left out of `audio`
};

// Each decoded picture's luma plane, handed to a test that measures more of it than its mean.
using LumaPlaneVisitor = std::function<void(const uint8_t *luma, int linesize, int width, int height)>;

// FFmpeg's reading.
DvReadback readDvWithFFmpeg(const std::string &path, const LumaPlaneVisitor &eachPicture = nullptr);

// libdv's reading: frame by frame, 120000 bytes (525/60) or 144000 bytes (625/50) each.
struct LibdvReadback {
  std::string error;
  int frames = 0;
  int pal = -1;                  // 1 for 625/50 frames, 0 for 525/60
  int frequency = 0, channels = 0;
  std::vector<double> lumaMean;
  std::vector<int16_t> left;     // the first channel's samples
};
LibdvReadback readDvWithLibdv(const std::string &path);

// Pictures of a video file, one at a time, as 8-bit Y'CbCr 4:4:4 of a given size: chroma placed where the
// decoder says its samples sit, shrunk by area averaging, enlarged with Lanczos (a filter that neither
// conversion under test uses). Decoded by FFmpeg, or for a DV file by libdv when withLibdv is set. With
// planes420, 4:2:0 pictures of that size as the decoder has them, the three planes one after another.
class PictureReader {
 public:
  PictureReader(const std::string &path, int width, int height, bool withLibdv = false, bool planes420 = false);
  ~PictureReader();
  PictureReader(const PictureReader &) = delete;
  PictureReader &operator=(const PictureReader &) = delete;
  bool ok() const { return impl_ != nullptr; }
  // Three planes of width x height bytes each, one after another; false at the end.
  bool next(std::vector<uint8_t> &yuv444);

  struct Impl;  // one per decoder

 private:
  Impl *impl_ = nullptr;
};

// Counts the pictures of a video file.
int countPictures(const std::string &path);

struct Psnr {
  double luma = 0;
  double chroma = 0;       // sample by sample
  double cb = 0, cr = 0;   // each plane by itself
  double chromaBlocks = 0; // of the means of 8x8 blocks: the colour, whatever the decoders' chroma siting
  int frames = 0;
};
// PSNR of candidate against reference over their first `frames` pictures (all when 0), both brought to
// width x height in 4:4:4.
// The candidate is a DV file read by libdv when candidateWithLibdv is set. With referenceMovedDown the reference
// is moved down one line, as a top-field-first picture is for DV, and the first two lines are left out.
Psnr psnrOf(const std::string &reference, const std::string &candidate, int width, int height, int frames = 0,
            bool candidateWithLibdv = false, bool referenceMovedDown = false);

// PSNR of a PAL DV file's 4:2:0 planes, as FFmpeg's decoder or libdv decodes them, against a 4:2:0 reference's
// own planes, at the reference's size (the DV planes shrunk by area averaging where it is smaller): whether the
// file keeps the source's chroma lines, whatever a decoder's filters then make of them.
Psnr planePsnrOf(const std::string &reference, const std::string &dv, int width, int height, int frames,
                 bool dvWithLibdv);

// The strongest frequency (Hz) of one channel of interleaved samples over [from, from + count), searched in
// [lo, hi].
double dominantFrequency(const std::vector<int16_t> &interleaved, int channels, int channel, int rate, size_t from,
                         size_t count, double lo = 50, double hi = 5000);

// Largest absolute sample.
int peakOf(const std::vector<int16_t> &samples);

// Index of the first sample frame whose channel-0 value exceeds threshold in magnitude, or -1.
long firstLoudSample(const std::vector<int16_t> &interleaved, int channels, int threshold);
// Index of the last such sample frame, or -1.
long lastLoudSample(const std::vector<int16_t> &interleaved, int channels, int threshold);

// Runs a program with arguments (no shell), standard output and error captured; returns its exit status
// (-1 when it did not exit normally).
struct RunResult {
  int status = -1;
  std::string out, err;
};
RunResult runProgram(const std::vector<std::string> &argv);

// The path of a generated test input.
std::string fixture(const std::string &name);

// A folder of its own for each test's outputs, test-output/<area>/<suite>.<test> in the build tree, made
// empty when the test starts and removed with everything in it at the end.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string &area);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder &) = delete;
  ScratchFolder &operator=(const ScratchFolder &) = delete;
  std::string path(const std::string &leaf) const { return (dir_ / leaf).string(); }

 private:
  std::filesystem::path dir_;
};

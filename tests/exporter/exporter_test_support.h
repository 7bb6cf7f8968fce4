// Drives the DV movie exporter from test procedures and reads back the DV files it writes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mac_memory.h"
#include "qt_types.h"

namespace dvtest {

// The 122-byte settings container: root 'sean' with 'dvcv', 'lock', 'dvcf' 'dv  ' and 'ssrt' 48000.
std::vector<uint8_t> SettingsBytes(bool pal, bool lockedSound = true);
constexpr size_t kStandardOffset = 52;  // 'dvcv' data byte

// DV frames of distinct pictures, made by libavcodec's dvvideo encoder (made once per standard and count).
const std::vector<std::vector<uint8_t>> &DVFrames(bool pal, int count = 4);

// A test video source. Its samples cycle through `frames`; sample i lasts `duration` units of `scale`.
struct VideoSource {
  enum Answer {
    Seek,  // the sample covering the requested time, at its own start time
    Echo,  // the next sample in order, reported at the requested time (as the engine's video source answers)
    Next,  // the next sample in order, at its own start time
  };
  const std::vector<std::vector<uint8_t>> *frames = nullptr;
  int samples = 0;
  TimeScale scale = 30000;
  TimeValue duration = 1001;
  Answer answer = Echo;
  int failAt = -1;          // the request for this sample index answers failStatus
  OSErr failStatus = noErr;
  std::vector<uint8_t> badFrame;  // delivered instead of the sample at badAt
  int badAt = -1;
  std::map<OSType, int32_t> fixedAnswers;  // 'wdth'/'hegt' answers in whole pixels (default 720 x standard)
  OSErr propertyFailure = noErr;           // answered for every property when set
  bool pal = false;
  // Answers as the DV compressor does under the exporter's deferral, when one is open: the frame is handed to
  // the deferral still "being compressed", and the bytes at dataPtr are not a frame. The frame for sample
  // deferredFailAt fails with failStatus when the exporter waits for it.
  bool deferred = false;
  int deferredFailAt = -1;
  std::vector<uint8_t> notYetCompressed;  // what dataPtr points at meanwhile

  int next = 0;
  std::vector<int> delivered;                      // sample index of every answer
  std::vector<MovieExportGetDataParams> requests;  // as received
  std::vector<OSType> askedProperties;
};
OSErr VideoData(void *refCon, MovieExportGetDataParams *params);
OSErr VideoProperty(void *refcon, long trackID, OSType propertyType, void *propertyValue);

// A source of `samples` DV frames of the standard at its own rate: 30000/1001 for NTSC, 25 for PAL.
inline VideoSource VideoOf(bool pal, int samples) {
  VideoSource v;
  v.frames = &DVFrames(pal);
  v.samples = samples;
  v.pal = pal;
  v.scale = pal ? 25 : 30000;
  v.duration = pal ? 1 : 1001;
  return v;
}

// A test sound source: a sine tone in blocks of `blockFrames` sample frames, `totalFrames` in all.
struct SoundSource {
  OSType format = FOUR_CC("twos");
  int bits = 16;
  int channels = 2;
  int rate = 48000;
  double frequency = 1000;
  double amplitude = 0.5;    // of full scale
  int onlyChannel = -1;      // the tone in this channel alone, the others silent
  int64_t totalFrames = 0;   // then -39
  int blockFrames = 1000;
  TimeScale scale = 48000;
  int failAtBlock = -1;
  OSErr failStatus = noErr;

  int64_t produced = 0;
  int blocks = 0;
  std::vector<TimeValue> requestedTimes;
  std::vector<MovieExportGetDataParams> requests;
  std::vector<uint8_t> buffer;
  SoundDescriptionHandle desc = nullptr;
  ~SoundSource();
};
OSErr SoundData(void *refCon, MovieExportGetDataParams *params);
OSErr SoundProperty(void *refcon, long trackID, OSType propertyType, void *propertyValue);

// Opens the exporter, adopts the settings, adds the sources (sound may be null) and exports to path.
OSErr Export(const std::vector<uint8_t> &settings, VideoSource *video, SoundSource *sound, const std::string &path);
inline OSErr Export(bool pal, VideoSource *video, SoundSource *sound, const std::string &path) {
  return Export(SettingsBytes(pal), video, sound, path);
}

// ---- reading DV files ----
size_t FileSize(const std::string &path);
std::vector<uint8_t> ReadFrame(const std::string &path, size_t frameSize, size_t index);
// For every frame of the file, the index in frames of the frame whose video blocks it carries (-1: none).
std::vector<int> FrameSources(const std::string &path, bool pal, const std::vector<std::vector<uint8_t>> &frames);

struct DecodedDV {
  int videoPackets = 0;
  int pictures = 0;          // decoded by FFmpeg's dvvideo decoder without error
  int sampleRate = 0;
  int channels = 0;
  std::vector<int16_t> sound;  // interleaved
  std::string error;
};
DecodedDV DecodeDV(const std::string &path);

// The frequency of a tone in one channel of interleaved samples, from its zero crossings.
double ToneFrequency(const std::vector<int16_t> &sound, int channels, int channel, int rate, size_t skipFrames = 0,
                     size_t frames = 0);
int PeakLevel(const std::vector<int16_t> &sound, int channels, int channel, size_t from, size_t to);

// A fresh folder for one test, removed with its contents at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace dvtest

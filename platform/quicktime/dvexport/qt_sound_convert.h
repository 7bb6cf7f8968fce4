// Sound blocks of the formats a sound description can name, brought to 48 kHz 16-bit stereo for DV.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qt_types.h"

struct SoundBlockFormat {
  OSType format = 0;  // 'twos' signed (big-endian when 16-bit), 'sowt' signed 16-bit little-endian, 'raw ' unsigned 8-bit
  int bits = 0;       // 8 or 16
  int channels = 0;   // 1 to 8
  int rate = 0;       // whole Hz
  bool operator==(const SoundBlockFormat &) const = default;
  size_t bytesPerFrame() const { return size_t(channels) * size_t(bits / 8); }
};

// Reads a version-0 or version-2 sound description: paramErr for a missing or short description, a format other than the
// three above, a sample size they do not have, no channels or more than 8, or a rate outside 1 kHz to 384 kHz.
OSErr SoundBlockFormatFromDescription(SampleDescriptionHandle desc, SoundBlockFormat *format);

// Interleaved 16-bit stereo samples in native order, waiting for the frames that take them.
class StereoQueue {
 public:
  size_t available() const { return tail_ - head_; }
  const int16_t *front() const { return buf_.data() + 2 * head_; }
  void drop(size_t frames);
  int16_t *reserve(size_t frames);  // room for frames more at the back, valid until the next call
  void commit(size_t frames);
  void appendSilence(size_t frames);
  void clear() { head_ = tail_ = 0; }

 private:
  std::vector<int16_t> buf_;
  size_t head_ = 0;
  size_t tail_ = 0;
};

class SoundConverter {
 public:
  SoundConverter() = default;
  ~SoundConverter();
  SoundConverter(const SoundConverter &) = delete;
  SoundConverter &operator=(const SoundConverter &) = delete;

  // Converts frames sample frames of data (in format) and appends the result to out. A block in another format
  // than the one before first brings the earlier format's remaining samples out.
  OSErr convert(const SoundBlockFormat &format, const uint8_t *data, size_t frames, StereoQueue *out);
  // Brings out what the resampler still holds.
  OSErr flush(StereoQueue *out);

 private:
  OSErr configure(const SoundBlockFormat &format);
  void reset();

  SoundBlockFormat format_{};
  struct SwrContext *swr_ = nullptr;
  bool passThrough_ = false;       // 48 kHz stereo 16-bit: copied
  std::vector<uint8_t> scratch_;   // a block in a sample format the resampler takes
};

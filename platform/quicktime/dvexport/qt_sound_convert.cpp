/*
 * Turns sound blocks in the formats a version-0 or version-2 sound description can name into
 * interleaved native-order 16-bit stereo at kDVSoundRate, queued in a StereoQueue.
 * SoundBlockFormatFromDescription checks a description and yields the SoundBlockFormat that
 * convert takes. convert reconfigures whenever the format changes, flushing the previous resampler
 * first. It brings 16-bit data to native order and 8-bit data to unsigned in scratch_, then either
 * copies it or passes it through libswresample. StereoQueue keeps waiting frames between head_ and
 * tail_ in one growable buffer.
 */
#include <bit>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "qt_av_errors.h"
#include "qt_dv_standard.h"
#include "qt_sound_convert.h"

namespace {
constexpr int kMaxChannels = 8;
}  // namespace

OSErr SoundBlockFormatFromDescription(SampleDescriptionHandle desc, SoundBlockFormat *format) {
  Handle h = reinterpret_cast<Handle>(desc);
  if (!h || !*h || GetHandleSize(h) < Size(sizeof(SoundDescription))) return paramErr;
  SoundDescription sd;
  std::memcpy(&sd, *h, sizeof sd);
  SoundBlockFormat f;
  f.format = sd.dataFormat;
  if (sd.version == 2) {
    if (GetHandleSize(h) < Size(sizeof(SoundDescriptionV2))) return paramErr;
    SoundDescriptionV2 v2;
    std::memcpy(&v2, *h, sizeof v2);
    // Written negated so a NaN rate fails too, and checked before the double is rounded to int.
    if (!(v2.audioSampleRate >= 1000 && v2.audioSampleRate <= 384000) || v2.numAudioChannels > 8 ||
        v2.constBitsPerChannel > 16)
      return paramErr;
    f.bits = int(v2.constBitsPerChannel);
    f.channels = int(v2.numAudioChannels);
    f.rate = int(std::lround(v2.audioSampleRate));
  } else {
    f.bits = sd.sampleSize;
    f.channels = sd.numChannels;
    // sampleRate is 16.16 fixed point, and adding half a unit rounds to nearest: 44100.5 Hz is
    // 0xAC448000, which gives 0xAC450000 >> 16 = 44101.
    f.rate = int((uint64_t(sd.sampleRate) + 0x8000) >> 16);
  }
  switch (f.format) {
    case k16BitBigEndianFormat:
      // 'twos' may be 8-bit signed; convert flips it to unsigned later.
      if (f.bits != 8 && f.bits != 16) return paramErr;
      break;
    case k16BitLittleEndianFormat:
      if (f.bits != 16) return paramErr;
      break;
    case k8BitOffsetBinaryFormat:
      if (f.bits != 8) return paramErr;
      break;
    default:
      return paramErr;
  }
  if (f.channels < 1 || f.channels > kMaxChannels) return paramErr;
  if (f.rate < 1000 || f.rate > 384000) return paramErr;
  *format = f;
  return noErr;
}

void StereoQueue::drop(size_t frames) {
  // Dropping more than is waiting empties the queue.
  head_ += std::min(frames, available());
  // Rewinding an empty queue lets the next reserve avoid a memmove.
  if (head_ == tail_) head_ = tail_ = 0;
}

int16_t *StereoQueue::reserve(size_t frames) {
  // buf_ holds two int16_t per frame, so its capacity in frames is half its size.
  if (tail_ + frames > buf_.size() / 2) {
    if (head_) {  // move what waits to the front before growing
      // Each stereo frame is 4 bytes. The move invalidates pointers from front().
      std::memmove(buf_.data(), buf_.data() + 2 * head_, available() * 4);
      tail_ -= head_;
      head_ = 0;
    }
    // Grows to exactly tail_ + frames frames: tail_ 100 and frames 50 give 300 samples.
    if (tail_ + frames > buf_.size() / 2) buf_.resize(2 * (tail_ + frames));
  }
  return buf_.data() + 2 * tail_;
}

void StereoQueue::commit(size_t frames) { tail_ += frames; }

void StereoQueue::appendSilence(size_t frames) {
  std::memset(reserve(frames), 0, frames * 4);
  commit(frames);
}

SoundConverter::~SoundConverter() { reset(); }

void SoundConverter::reset() {
  swr_free(&swr_);
  passThrough_ = false;
  format_ = SoundBlockFormat{};
}

OSErr SoundConverter::configure(const SoundBlockFormat &format) {
  reset();
  // Copied without resampling; either byte order qualifies, since convert reorders 16-bit data
  // first.
  if (format.bits == 16 && format.channels == 2 && format.rate == kDVSoundRate) {
    passThrough_ = true;
    format_ = format;
    return noErr;
  }
  AVChannelLayout in{}, out{};
  av_channel_layout_default(&in, format.channels);
  av_channel_layout_default(&out, 2);
  AVSampleFormat inFormat = format.bits == 8 ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_S16;
  int ret = swr_alloc_set_opts2(&swr_, &out, AV_SAMPLE_FMT_S16, kDVSoundRate, &in, inFormat, format.rate, 0, nullptr);
  if (ret >= 0 && format.channels == 1) {
    // One channel goes to both sides at its own level (the resampler's default lowers it by 3 dB).
    const double both[2] = {1.0, 1.0};
    ret = swr_set_matrix(swr_, both, 1);
  }
  if (ret >= 0) ret = swr_init(swr_);
  av_channel_layout_uninit(&in);
  av_channel_layout_uninit(&out);
  if (ret < 0) {
    swr_free(&swr_);
    OSErr err = OSErrFromAVERROR(ret);
    // Falls back to paramErr when the AVERROR maps to no OSErr.
    return err ? err : OSErr(paramErr);
  }
  format_ = format;
  return noErr;
}

OSErr SoundConverter::convert(const SoundBlockFormat &format, const uint8_t *data, size_t frames, StereoQueue *out) {
  OSErr err = noErr;
  // A format change flushes first, because configure frees the resampler and its delayed samples.
  // A failed earlier configure leaves neither swr_ nor passThrough_, so it is retried here.
  if (!(format == format_) || (!swr_ && !passThrough_)) {
    err = flush(out);
    if (!err) err = configure(format);
    if (err) return err;
  }
  // A zero-frame block can still switch formats.
  if (!frames) return noErr;

  // The block in the resampler's input form: 16-bit native order, or unsigned 8-bit.
  const size_t bytes = frames * format.bytesPerFrame();
  const uint8_t *in = data;
  bool nativeOrder16 = format.format == (std::endian::native == std::endian::little ? k16BitLittleEndianFormat
                                                                                    : k16BitBigEndianFormat);
  if (format.bits == 16 && !nativeOrder16) {
    scratch_.resize(bytes);
    for (size_t i = 0; i < bytes; i += 2) {
      scratch_[i] = data[i + 1];
      scratch_[i + 1] = data[i];
    }
    in = scratch_.data();
  } else if (format.bits == 8 && format.format != k8BitOffsetBinaryFormat) {
    scratch_.resize(bytes);
    for (size_t i = 0; i < bytes; i++) scratch_[i] = uint8_t(data[i] ^ 0x80);  // signed to offset binary
    in = scratch_.data();
  }

  if (passThrough_) {
    std::memcpy(out->reserve(frames), in, bytes);
    out->commit(frames);
    return noErr;
  }
  // Keeps the frame count within int for the calls below.
  if (frames > size_t(INT32_MAX / 4)) return paramErr;
  // An upper bound on output for these frames plus what the resampler holds; only the made frames
  // are committed.
  int room = swr_get_out_samples(swr_, int(frames));
  if (room < 0) return paramErr;
  uint8_t *dst = reinterpret_cast<uint8_t *>(out->reserve(size_t(room)));
  const uint8_t *src = in;
  int made = swr_convert(swr_, &dst, room, &src, int(frames));
  if (made < 0) return OSErrFromAVERROR(made);
  out->commit(size_t(made));
  return noErr;
}

OSErr SoundConverter::flush(StereoQueue *out) {
  if (!swr_) return noErr;
  // With no input, the resampler returns its buffered tail; pass-through has no swr_ and nothing
  // to flush.
  int room = swr_get_out_samples(swr_, 0);
  if (room <= 0) return noErr;
  uint8_t *dst = reinterpret_cast<uint8_t *>(out->reserve(size_t(room)));
  int made = swr_convert(swr_, &dst, room, nullptr, 0);
  if (made < 0) return OSErrFromAVERROR(made);
  out->commit(size_t(made));
  return noErr;
}

// The decoder front end's decode calls. Decoding uses FFmpeg's send/receive calls: a packet is handed to the
// decoder whole, and the frames it yields are handed out one per call before the next packet is read. At the
// end of the input the video decoder is drained, so the pictures it still holds back (the last one or two of a
// stream that ends on B-pictures) are handed out before the end is reported. A packet the decoder refuses is
// skipped. Pictures go out at the stream's nominal frame rate, as the display would show them: one that
// repeats a field is handed out again for each further frame period its fields reach into
// (count_display_periods). Every picture goes out as 4:2:0 of the stream's first size (hand_out_picture).
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/samplefmt.h>
#include <libswscale/swscale.h>
}

#include <system_error>

#include "dv_standard.h"
#include "ffDecoder_ahead.h"
#include "ffDecoder_internal.h"
#include "qt_workers.h"

namespace ffdec {

namespace {

constexpr int32_t kSilenceRate = kDVSoundRate;       // the rate the DV file's sound has anyway
constexpr int32_t kSilenceBytes = kSilenceRate * 2;  // one second of 16-bit mono

// One side of a record, as the decode loop works it.
struct DecodeSide {
  AVCodecContext *ctx;
  CurrentPacket packet;
  ffPacketList *(*reader)(ffDecoderState *);
  int64_t *failureRunBytes;
  int32_t *draining;  // set once the end of the input has been signalled; null for a side that is not drained
};

int16_t sample_to_s16(enum AVSampleFormat packed, const uint8_t *p) {
  int16_t s16 = 0;
  int32_t s32;
  int64_t s64;
  float f;
  double d;

  switch (packed) {
    case AV_SAMPLE_FMT_U8:
      s16 = (int16_t)((p[0] - 128) * 256);
      break;
    case AV_SAMPLE_FMT_S16:
      memcpy(&s16, p, sizeof s16);
      break;
    case AV_SAMPLE_FMT_S32:
      memcpy(&s32, p, sizeof s32);
      s16 = (int16_t)(s32 >> 16);
      break;
    case AV_SAMPLE_FMT_S64:
      memcpy(&s64, p, sizeof s64);
      s16 = (int16_t)(s64 >> 48);
      break;
    case AV_SAMPLE_FMT_FLT:
      memcpy(&f, p, sizeof f);
      d = f;
      s16 = (int16_t)fmax(-32768.0, fmin(32767.0, nearbyint(d * 32768.0)));
      break;
    case AV_SAMPLE_FMT_DBL:
      memcpy(&d, p, sizeof d);
      s16 = (int16_t)fmax(-32768.0, fmin(32767.0, nearbyint(d * 32768.0)));
      break;
    default:
      break;
  }
  return s16;
}

// Writes the frame's samples into `out` as interleaved signed 16-bit, whatever the decoder's sample format.
void convert_to_s16(const AVFrame *f, int16_t *out) {
  const enum AVSampleFormat fmt = (enum AVSampleFormat)f->format;
  const enum AVSampleFormat packed = av_get_packed_sample_fmt(fmt);
  const int planar = av_sample_fmt_is_planar(fmt);
  const int bps = av_get_bytes_per_sample(fmt);
  const int channels = f->ch_layout.nb_channels;

  for (int s = 0; s < f->nb_samples; s++)
    for (int c = 0; c < channels; c++) {
      const uint8_t *p = planar ? f->extended_data[c] + (size_t)s * bps
                                : f->extended_data[0] + ((size_t)s * channels + c) * bps;
      out[(size_t)s * channels + c] = sample_to_s16(packed, p);
    }
}

// The MPEG-2 display process shows a picture for two fields plus the ones its flags repeat (FFmpeg's
// repeat_pict: 1 for repeat_first_field on an interlaced sequence, 2 or 4 when a progressive sequence doubles
// or triples the frame). Film carried at 30000/1001 with the 2:3 flags thus has 4 pictures cover 10 fields,
// which are 5 frame periods. The picture is handed out once for every frame period that begins during its
// fields (the field it ends on, when odd, belongs to the next period and counts toward the next picture), so
// the pictures play at the speed the stream's nominal rate says and stay in step with the sound. A stream
// without repeat flags always has whole pictures on frame periods: one period each.
void count_display_periods(ffDecoderState *state, const AVFrame *picture) {
  int fields = 2 + (picture->repeat_pict > 0 ? picture->repeat_pict : 0);
  int phase = state->videoFieldPhase;
  int periods = (phase + fields + 1) / 2 - phase;  // frame starts among fields phase .. phase + fields - 1

  state->videoFieldPhase = (phase + fields) % 2;
  state->videoRepeatsPending = periods - 1;
}

// Hands the side's current packet to the decoder. A packet the decoder refuses is skipped, as FFmpeg's own
// tools do: it counts as taken, and its bytes start (or lengthen) the side's run of failures, which only a
// decoded picture or block ends. False once that run reaches kDecodeFailureRunBytes.
bool send_or_skip(AVCodecContext *ctx, CurrentPacket side, int64_t *failureRunBytes) {
  int32_t size = *side.count;
  int ret = send_current_packet(ctx, side);

  if ((ret < 0 || *failureRunBytes > 0) && size > 0) *failureRunBytes += size;
  return *failureRunBytes < kDecodeFailureRunBytes;
}

// Receives the side's next frame into `out`, handing the decoder packets as it asks for them. 0 with a
// frame; kZorvanEndOfInput at the end of the input (for a drained side, once the decoder has given up every
// frame it held); kZorvanDecoderError, hook called, once the run of refused bytes grows too long.
OSErr receive_next_frame(ffDecoderState *state, DecodeSide side, AVFrame *out) {
  OSErr err = noErr;
  int ret;

  for (;;) {
    // A frame the decoder already holds goes out before another packet is read. A packet holding several
    // frames is decoded frame by frame as they are received; an error the decoder meets in the rest of such a
    // packet is reported here, after the packet was taken whole, and the decoder has dropped that rest: a
    // further call goes on with the next packet.
    ret = avcodec_receive_frame(side.ctx, out);
    if (ret >= 0) break;
    if (ret == AVERROR_EOF) {
      err = kZorvanEndOfInput;  // drained: every frame it held has gone out. Not a failure: no hook
      goto bail;
    }
    // A frame the decoder gives up on is passed over like a refused packet: the next packet follows.
    if (ret != AVERROR(EAGAIN) && *side.failureRunBytes == 0) *side.failureRunBytes = 1;
    if (side.draining && *side.draining) {
      err = kZorvanEndOfInput;  // a decoder that takes no flush has nothing more to give
      goto bail;
    }
    if (*side.packet.count <= 0 && !take_next_packet(side.packet, side.reader, state)) {
      if (!side.draining) {
        err = kZorvanEndOfInput;
        goto bail;
      }
      // The end of the input: the decoder is told so, and hands out the frames it still holds back.
      *side.draining = 1;
      avcodec_send_packet(side.ctx, nullptr);
      continue;
    }
    if (!send_or_skip(side.ctx, side.packet, side.failureRunBytes)) {
      err = kZorvanDecoderError;  // nothing but refused bytes for a long stretch: the side ends here
      bail_breakpoint(err);
      goto bail;
    }
  }

bail:
  return err;
}

// Converts `picture` into a new 4:2:0 picture of the record's picture size in `frame`, with the picture's
// flags (fields, repeats, chroma siting). The decoder's own buffers cannot take it, and a buffer of our own
// would gather the flags' side data on every copy: each such picture gets a buffer of its own.
OSErr conform_picture(ffDecoderState *state, const AVFrame *picture) {
  OSErr err = noErr;
  AVFrame *out = state->frame;

  state->conform = sws_getCachedContext(state->conform, picture->width, picture->height,
                                        AVPixelFormat(picture->format), state->pictureWidth, state->pictureHeight,
                                        AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!state->conform) {
    err = kZorvanPixelFormatNotHandled;
    bail_breakpoint(err);
    goto bail;
  }
  out->format = AV_PIX_FMT_YUV420P;
  out->width = state->pictureWidth;
  out->height = state->pictureHeight;
  if (av_frame_get_buffer(out, 32) < 0 || av_frame_copy_props(out, picture) < 0) {
    err = kZorvanOutOfMemory;
    bail_breakpoint(err);
    goto bail;
  }
  sws_scale(state->conform, picture->data, picture->linesize, 0, picture->height, out->data, out->linesize);

bail:
  if (err) av_frame_unref(out);
  return err;
}

// The video call's decoding, on whichever thread makes it: the next picture into `out`, the bytes of the
// packets made current counted in `taken`; a picture ends the side's run of refused bytes.
OSErr decode_picture(ffDecoderState *state, AVFrame *out, double *taken) {
  DecodeSide side = {ffDecoder_CodecContext(state, state->video_stream_index), video_side(state), readVideoPacket,
                     &state->videoFailureRunBytes, &state->videoDraining};
  side.packet.taken = taken;
  OSErr err = receive_next_frame(state, side, out);
  if (err == noErr) state->videoFailureRunBytes = 0;
  return err;
}

// The record's thread: decodes the next pictures into the queue while there is room in it, and stops at an
// answer other than a picture (the end of the input, a failure) until it is asked again.
void decode_ahead_loop(ffDecoderState *state) {
  ffDecodeAhead &ahead = *state->ahead;
  std::unique_lock<std::mutex> hold(ahead.control);
  for (;;) {
    ahead.wake.wait(hold, [&] { return ahead.stopping || (ahead.running && ahead.answers.size() < ahead.kDepth); });
    if (ahead.stopping) return;
    ahead.decoding = true;
    AVFrame *picture = ahead.spare.back();
    ahead.spare.pop_back();
    hold.unlock();
    ffDecodeAhead::Answer answer = {noErr, picture, 0};
    answer.result = decode_picture(state, picture, &answer.taken);
    hold.lock();
    ahead.answers.push_back(answer);
    ahead.decoding = false;
    if (answer.result != noErr) ahead.running = false;
    ahead.done.notify_one();
  }
}

// True while answers are queued or on their way: the next video call takes the oldest.
bool answers_ahead(const ffDecodeAhead &ahead) { return ahead.running || ahead.decoding || !ahead.answers.empty(); }

// The oldest answer of the record's thread becomes this call's, with its picture in videoFrame and its bytes
// in bytes_read. False when the thread has none queued or on its way: the call decodes itself.
bool take_answer_ahead(ffDecoderState *state, OSErr *result) {
  ffDecodeAhead *ahead = state->ahead;
  if (!ahead) return false;
  std::unique_lock<std::mutex> hold(ahead->control);
  if (!answers_ahead(*ahead)) return false;
  ahead->done.wait(hold, [&] { return !ahead->answers.empty(); });
  ffDecodeAhead::Answer answer = ahead->answers.front();
  ahead->answers.pop_front();
  av_frame_move_ref(state->videoFrame, answer.picture);
  ahead->spare.push_back(answer.picture);
  hold.unlock();
  ahead->wake.notify_one();  // room in the queue
  bytes_read += answer.taken;
  *result = answer.result;
  return true;
}

}  // namespace

bool decoding_ahead(const ffDecoderState *state) {
  if (!state->ahead) return false;
  std::lock_guard<std::mutex> hold(state->ahead->control);
  return answers_ahead(*state->ahead);
}

void stop_decoding_ahead(ffDecoderState *state) {
  ffDecodeAhead *ahead = state->ahead;
  if (!ahead) return;
  {
    std::lock_guard<std::mutex> hold(ahead->control);
    ahead->stopping = true;  // a picture being decoded is finished first
  }
  ahead->wake.notify_one();
  ahead->thread.join();
  for (ffDecodeAhead::Answer &answer : ahead->answers) av_frame_free(&answer.picture);
  for (AVFrame *&frame : ahead->spare) av_frame_free(&frame);
  state->ahead = nullptr;
  delete ahead;
}

int send_current_packet(AVCodecContext *ctx, CurrentPacket side) {
  int ret = 0;
  if (*side.count > 0) {
    ret = avcodec_send_packet(ctx, (*side.node)->pkt);
    if (ret != AVERROR(EAGAIN)) {
      *side.data += *side.count;
      *side.count = 0;
    }
  }
  return ret;
}

// The pipeline scales every picture from the stream's first size and reads its planes as 4:2:0: a 4:2:2
// picture, or one of a later sequence header's size, is converted here so that it is never misread.
OSErr hand_out_picture(ffDecoderState *state) {
  OSErr err = noErr;
  AVFrame *picture = state->videoFrame;
  bool fits;

  if (state->pictureWidth <= 0 || state->pictureHeight <= 0) {
    // The stream's parameters named no size: the first picture's is the stream's.
    state->pictureWidth = picture->width;
    state->pictureHeight = picture->height;
  }
  fits = (picture->format == AV_PIX_FMT_YUV420P || picture->format == AV_PIX_FMT_YUVJ420P) &&
         picture->width == state->pictureWidth && picture->height == state->pictureHeight;
  av_frame_unref(state->frame);
  if (fits) {
    av_frame_move_ref(state->frame, picture);
  } else {
    err = conform_picture(state, picture);
    av_frame_unref(picture);
  }
  return err;
}

OSErr take_sound_frame(ffDecoderState *state, const AVFrame *f, int32_t *bytes) {
  OSErr err = noErr;
  int64_t size = (int64_t)f->nb_samples * f->ch_layout.nb_channels * 2;

  *bytes = 0;
  if (size <= 0) goto bail;
  err = ffDecoder_ReserveAudioBuffer(state, size);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  convert_to_s16(f, state->audioBuffer);
  *bytes = (int32_t)size;

bail:
  return err;
}

OSErr deliver_silence(ffDecoderState *state) {
  OSErr err = ffDecoder_ReserveAudioBuffer(state, kSilenceBytes);

  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  memset(state->audioBuffer, 0, kSilenceBytes);
  state->audioDataSize = kSilenceBytes;
  state->audioChannelCount = 1;
  state->audioSampleRate = kSilenceRate;
  state->audioSampleCount = kSilenceRate;

bail:
  return err;
}

}  // namespace ffdec

using namespace ffdec;

OSErr ffDecoder_ReserveAudioBuffer(ffDecoderState *state, int64_t size) {
  OSErr err = noErr;
  int16_t *larger = nullptr;

  if (size > state->audioBufferSize) {
    larger = static_cast<int16_t *>(size <= INT32_MAX ? calloc(1, (size_t)size) : nullptr);
    if (!larger) {
      err = kZorvanOutOfMemory;
      bail_breakpoint(err);
      goto bail;
    }
    free(state->audioBuffer);
    state->audioBuffer = larger;
    state->audioBufferSize = (int32_t)size;
  }
bail:
  return err;
}


OSErr ffDecoder_DecodeVideo(ffDecoderState *state) {
  OSErr err = noErr;

  xxAssert(ffDecoder_CodecContext(state, state->video_stream_index) != nullptr);
  do_sync(state);
  if (state->videoRepeatsPending > 0) {
    // The picture in `frame` is still on show in this frame period: it goes out again, nothing is read. Its
    // time is the period's, which the caller counts.
    state->videoRepeatsPending--;
    state->videoPictureTime = AV_NOPTS_VALUE;
    goto bail;
  }
  state->videoPictureTime = AV_NOPTS_VALUE;
  if (!take_answer_ahead(state, &err)) err = decode_picture(state, state->videoFrame, &bytes_read);
  if (err) {
    if (err != kZorvanEndOfInput) bail_breakpoint(err);
    goto bail;
  }
  err = hand_out_picture(state);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  count_display_periods(state, state->frame);
  state->videoPictureTime = clock_time(state, state->video_stream_index, state->frame->pts);

bail:
  return err;
}

void ffDecoder_DecodeVideoAhead(ffDecoderState *state) {
  if (state->aheadUnavailable) return;
  if (!state->ahead) {
    if (!qt::threadBudget().overlap) {
      state->aheadUnavailable = 1;  // one CPU: the thread would only take turns with the caller
      return;
    }
    auto *ahead = new (std::nothrow) ffDecodeAhead();
    if (!ahead) return;  // the next call decodes itself
    bool framesMade = true;
    for (size_t i = 0; i < ahead->kDepth && framesMade; i++) {
      AVFrame *frame = av_frame_alloc();
      framesMade = frame != nullptr;
      if (frame) ahead->spare.push_back(frame);
    }
    state->ahead = ahead;
    if (framesMade) {
      try {
        ahead->thread = std::thread(decode_ahead_loop, state);
      } catch (const std::system_error &) {
        framesMade = false;
      }
    }
    if (!framesMade) {
      for (AVFrame *&frame : ahead->spare) av_frame_free(&frame);
      state->ahead = nullptr;
      state->aheadUnavailable = 1;
      delete ahead;
      return;
    }
  }
  {
    std::lock_guard<std::mutex> hold(state->ahead->control);
    if (state->ahead->running) return;
    state->ahead->running = true;
  }
  state->ahead->wake.notify_one();
}

OSErr ffDecoder_DecodeAudio(ffDecoderState *state) {
  OSErr err = noErr;
  DecodeSide side = {nullptr, audio_side(state), readAudioPacket, &state->audioFailureRunBytes, nullptr};
  AVFrame *f = state->audioFrame;
  int32_t bytes = 0;

  do_sync(state);
  state->audioBlockTime = AV_NOPTS_VALUE;
  if (state->audio_stream_index == -1) {
    // No sound to decode (none in the input, or AC-3): one second of silence, every time.
    err = deliver_silence(state);
    if (err) bail_breakpoint(err);
    goto bail;
  }

  side.ctx = ffDecoder_CodecContext(state, state->audio_stream_index);
  xxAssert(side.ctx != nullptr);
  while (bytes == 0) {  // a frame without samples: decode on
    err = receive_next_frame(state, side, f);
    if (err) {
      if (err != kZorvanEndOfInput) bail_breakpoint(err);
      goto bail;
    }
    err = take_sound_frame(state, f, &bytes);
    if (bytes > 0) state->audioFailureRunBytes = 0;
    if (err) {
      bail_breakpoint(err);
      goto bail;
    }
  }
  state->audioDataSize = bytes;
  state->audioChannelCount = f->ch_layout.nb_channels;
  state->audioSampleRate = (uint32_t)f->sample_rate;
  state->audioSampleCount = state->audioDataSize / (state->audioChannelCount * 2);
  state->audioBlockTime = clock_time(state, state->audio_stream_index, f->best_effort_timestamp);
  av_frame_unref(f);

bail:
  return err;
}

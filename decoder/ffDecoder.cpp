// The decoder front end over FFmpeg 5.1.
//
// An input is opened as a local file ("file:" + path, so that no name is ever taken for another protocol)
// and its container probed among the accepted formats (ffRegister.cpp). Decoding uses FFmpeg's send/receive
// calls: a packet is handed to the decoder whole, and the frames it yields are handed out one per call before
// the next packet is read. The end of the input is reported at once: the decoder is never drained, so a
// picture it still holds back at the end is not handed out. Pictures go out at the stream's nominal frame
// rate, as the display would show them: one that repeats a field is handed out again for each further frame
// period its fields reach into (count_display_periods).
#include "ffDecoder.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
#include <libavutil/samplefmt.h>
}

#include "failure_hooks.h"
#include "ffRegister.h"

double bytes_read = 0;
double total_bytes = 0;

namespace {

constexpr int32_t kAudioBufferSize = 131072;  // the most one sound decode call delivers from an MPEG input
constexpr int32_t kSilenceBytes = 96000;      // one second of 16-bit mono at 48 kHz
constexpr int32_t kSilenceRate = 48000;
constexpr size_t kInfoSize = 256;

// A constructor leaves this in the caller's pointer when it fails.
ffDecoderState *const kNoRecord = reinterpret_cast<ffDecoderState *>(uintptr_t(0xAFAFAFAFu));

// Our own code for an image-sequence format given a file name without a number. FFmpeg 5.1 answers EINVAL
// there, which it also uses for unrelated faults; none of the accepted formats reads image sequences.
constexpr int kImageNumberExpected = FFERRTAG('N', 'U', 'M', '#');

// ---- opening and closing the input ----

// Opens `filename` as a local file with the accepted protocol and recognises its container among the
// accepted formats (fmt, when not null, is forced). Answers 0 or an FFmpeg error code:
// AVERROR_DEMUXER_NOT_FOUND when the probe recognises nothing, or only a format outside the accepted set.
// No demuxer outside the set ever reads the file's header.
int open_input_file(AVFormatContext **ic_ptr, const char *filename, const AVInputFormat *fmt) {
  int err = 0;
  const char *protocols = ffRegister_ProtocolWhitelist();
  char *url = nullptr;
  AVIOContext *pb = nullptr;
  AVFormatContext *ic = nullptr;
  AVDictionary *opts = nullptr;

  *ic_ptr = nullptr;
  if (!protocols) {
    err = AVERROR_PROTOCOL_NOT_FOUND;  // nothing registered yet
    goto bail;
  }
  url = av_asprintf("file:%s", filename);
  if (!url) {
    err = AVERROR(ENOMEM);
    goto bail;
  }
  av_dict_set(&opts, "protocol_whitelist", protocols, 0);
  err = avio_open2(&pb, url, AVIO_FLAG_READ, nullptr, &opts);
  av_dict_free(&opts);
  if (err < 0) goto bail;

  if (!fmt) {
    err = av_probe_input_buffer2(pb, &fmt, url, nullptr, 0, 0);
    if (err == AVERROR_INVALIDDATA) err = AVERROR_DEMUXER_NOT_FOUND;  // the probe recognised nothing
    if (err < 0) goto bail;
    if (!ffRegister_IsKnownInputFormat(fmt)) {
      err = AVERROR_DEMUXER_NOT_FOUND;
      goto bail;
    }
  }
  if ((fmt->flags & AVFMT_NEEDNUMBER) && !av_filename_number_test(filename)) {
    err = kImageNumberExpected;
    goto bail;
  }

  ic = avformat_alloc_context();
  if (!ic) {
    err = AVERROR(ENOMEM);
    goto bail;
  }
  ic->pb = pb;  // our own I/O: closed by close_input_file, never by FFmpeg
  av_dict_set(&opts, "protocol_whitelist", protocols, 0);
  // Reading the streams' parameters decodes a little of each: with our decoders only, never FFmpeg's others.
  av_dict_set(&opts, "codec_whitelist", ffRegister_CodecWhitelist(), 0);
  err = avformat_open_input(&ic, url, fmt, &opts);  // frees ic on failure
  av_dict_free(&opts);
  if (err < 0) goto bail;
  *ic_ptr = ic;
  pb = nullptr;
  err = 0;

bail:
  avio_closep(&pb);
  av_free(url);
  return err;
}

void close_input_file(AVFormatContext **ic_ptr) {
  AVIOContext *pb = (*ic_ptr)->pb;
  avformat_close_input(ic_ptr);
  avio_closep(&pb);
}

// ---- the nominal frame rate ----

// MPEG-1/2 frame_rate_code 1 to 8.
const AVRational kSequenceFrameRates[9] = {
    {0, 1}, {24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1}, {50, 1}, {60000, 1001}, {60, 1},
};

// The frame rate that a sequence header in `data` (and the MPEG-2 sequence extension after it) codes.
bool sequence_header_frame_rate(const uint8_t *data, int size, AVRational *rate) {
  bool found = false;
  int64_t num = 0, den = 1;
  int i;

  for (i = 0; i + 12 <= size && !found; i++) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB3) {
      int code = data[i + 7] & 0x0F;
      if (code < 1 || code > 8) break;
      num = kSequenceFrameRates[code].num;
      den = kSequenceFrameRates[code].den;
      found = true;
    }
  }
  if (!found) return false;
  // The sequence extension (extension id 1) scales the rate by (n + 1) / (d + 1).
  for (; i + 10 <= size; i++) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (data[i + 3] == 0xB5 && (data[i + 4] >> 4) == 1) {
        num *= ((data[i + 9] >> 5) & 3) + 1;
        den *= (data[i + 9] & 0x1F) + 1;
        break;
      }
      if (data[i + 3] != 0xB5) break;  // picture data: no extension follows this header
    }
  }
  av_reduce(&rate->num, &rate->den, num, den, INT_MAX);
  return true;
}

// The stream's nominal frame rate: the one its sequence header codes, else what FFmpeg found for it.
AVRational nominal_frame_rate(const AVStream *st) {
  AVRational rate = {0, 1};
  const AVCodecParameters *par = st->codecpar;

  if (par->extradata && sequence_header_frame_rate(par->extradata, par->extradata_size, &rate)) return rate;
  if (st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0) return st->r_frame_rate;
  if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) return st->avg_frame_rate;
  return rate;
}

// ---- decoders of single streams ----

// Opens the stream's decoder among the accepted ones and records the stream by its type. 0 or -1.
int stream_component_open(ffDecoderState *state, int stream_index) {
  int result = -1;
  AVStream *st = nullptr;
  const AVCodec *codec = nullptr;
  AVCodecContext *ctx = nullptr;

  if (stream_index < 0 || stream_index >= (int)state->ic->nb_streams || stream_index >= state->codecContextCount)
    goto bail;
  st = state->ic->streams[stream_index];
  codec = ffRegister_FindDecoder(st->codecpar->codec_id);
  if (!codec) goto bail;
  ctx = avcodec_alloc_context3(codec);
  if (!ctx) goto bail;
  // The decoder runs with the parameters FFmpeg found in the stream and nothing else.
  if (avcodec_parameters_to_context(ctx, st->codecpar) < 0) goto bail;
  if (avcodec_open2(ctx, codec, nullptr) < 0) goto bail;
  // The decoder learns the rate only from the first sequence header it decodes; the pipeline needs it now.
  if (ctx->codec_type == AVMEDIA_TYPE_VIDEO && (ctx->framerate.num <= 0 || ctx->framerate.den <= 0))
    ctx->framerate = nominal_frame_rate(st);

  state->codecContexts[stream_index] = ctx;
  if (ctx->codec_type == AVMEDIA_TYPE_VIDEO) state->video_stream_index = stream_index;
  else if (ctx->codec_type == AVMEDIA_TYPE_AUDIO) state->audio_stream_index = stream_index;
  ctx = nullptr;
  result = 0;

bail:
  avcodec_free_context(&ctx);
  return result;
}

void stream_component_close(ffDecoderState *state, int stream_index) {
  AVCodecContext *ctx = state->codecContexts[stream_index];
  if (ctx->codec_type == AVMEDIA_TYPE_VIDEO) state->video_stream_index = -1;
  else if (ctx->codec_type == AVMEDIA_TYPE_AUDIO) state->audio_stream_index = -1;
  avcodec_free_context(&state->codecContexts[stream_index]);
}

// ---- packet queues ----

ffPacketList *new_packet_node(void) {
  ffPacketList *pktl = static_cast<ffPacketList *>(calloc(1, sizeof *pktl));
  if (pktl && !(pktl->pkt = av_packet_alloc())) {
    free(pktl);
    pktl = nullptr;
  }
  return pktl;
}

void release_packet_node(ffPacketList *pktl) {
  av_packet_free(&pktl->pkt);  // frees the packet's data with it
  free(pktl);
}

void release_packet_list(ffPacketList **list) {
  while (*list) {
    ffPacketList *next = (*list)->next;
    release_packet_node(*list);
    *list = next;
  }
}

void appendPacketToEnd(ffPacketList **list, ffPacketList *pktl) {
  if (!*list) {
    *list = pktl;
  } else {
    ffPacketList *last = *list;
    while (last->next) last = last->next;
    last->next = pktl;
  }
}

ffPacketList *removePacketFromFront(ffPacketList **list) {
  ffPacketList *head = *list;
  if (head) {
    *list = head->next;
    head->next = nullptr;
  }
  return head;
}

// The next packet of stream `wanted`: from its queue, else from the input. Packets of stream `other` met on
// the way wait in other_queue; packets of any other stream are released at once. Null at the end of the
// input, on a read error, and when a node cannot be allocated: each ends the side the same way.
ffPacketList *read_packet(ffDecoderState *state, ffPacketList **queue, int wanted, ffPacketList **other_queue,
                          int other) {
  ffPacketList *pktl = removePacketFromFront(queue);

  while (!pktl) {
    pktl = new_packet_node();
    if (!pktl) break;
    if (av_read_frame(state->ic, pktl->pkt) < 0) {
      release_packet_node(pktl);
      pktl = nullptr;
      break;
    }
    if (pktl->pkt->stream_index == wanted) break;
    if (pktl->pkt->stream_index == other) appendPacketToEnd(other_queue, pktl);
    else release_packet_node(pktl);
    pktl = nullptr;
  }
  return pktl;
}

ffPacketList *readVideoPacket(ffDecoderState *state) {
  return read_packet(state, &state->videoPacketList, state->video_stream_index, &state->audioPacketList,
                     state->audio_stream_index);
}

ffPacketList *readAudioPacket(ffDecoderState *state) {
  return read_packet(state, &state->audioPacketList, state->audio_stream_index, &state->videoPacketList,
                     state->video_stream_index);
}

// One side's current packet: the node and what of it the decoder has not taken.
struct CurrentPacket {
  ffPacketList **node;
  uint8_t **data;
  int32_t *count;
};

// Releases the side's used-up packet and makes the next one current, counting its bytes as taken up.
// False at the end of the input.
bool take_next_packet(CurrentPacket side, ffPacketList *(*reader)(ffDecoderState *), ffDecoderState *state) {
  if (*side.node) {
    *side.data = nullptr;
    *side.count = -1;
    release_packet_node(*side.node);
    *side.node = nullptr;
  }
  *side.node = reader(state);
  if (!*side.node) return false;
  bytes_read += (double)(*side.node)->pkt->size;
  *side.data = (*side.node)->pkt->data;
  *side.count = (*side.node)->pkt->size;
  return true;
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

// Hands the side's current packet to the decoder whole, unless nothing of it is left. FFmpeg's error or 0.
int send_current_packet(AVCodecContext *ctx, CurrentPacket side) {
  int ret = 0;
  if (*side.count > 0) {
    ret = avcodec_send_packet(ctx, (*side.node)->pkt);
    if (ret >= 0) {
      *side.data += *side.count;
      *side.count = 0;
    }
  }
  return ret;
}

// ---- sound conversion ----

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

// Makes audioBuffer hold at least `size` bytes. memFullErr when a larger buffer cannot be had.
OSErr ensure_audio_buffer(ffDecoderState *state, int64_t size) {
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

// The block of an input without decodable sound: one second of silence, the same on every call.
static OSErr deliver_silence(ffDecoderState *state) {
  OSErr err = ensure_audio_buffer(state, kSilenceBytes);
  if (err) return err;
  memset(state->audioBuffer, 0, kSilenceBytes);
  state->audioDataSize = kSilenceBytes;
  state->audioChannelCount = 1;
  state->audioSampleRate = kSilenceRate;
  state->audioSampleCount = kSilenceRate;
  return noErr;
}

// The start alignment (below, with the one-packet calls): acts only while the record's do_sync is armed.
void do_sync(ffDecoderState *state);

}  // namespace

// ---- opening, describing, closing ----

OSErr ffDecoder_New(ffDecoderState **stateOut, const char *filename) {
  OSErr err = noErr;
  ffDecoderState *state = nullptr;
  AVFormatContext *ic = nullptr;
  int ret, i;
  int video_index = -1, audio_index = -1;

  state = static_cast<ffDecoderState *>(calloc(1, sizeof *state));
  if (!state) {
    err = kZorvanOutOfMemory;
    bail_breakpoint(err);
    goto bail;
  }
  // Set first, so that a failure below releases a record that claims no stream.
  state->video_stream_index = -1;
  state->audio_stream_index = -1;

  state->filename = strdup(filename);
  state->audioBuffer = static_cast<int16_t *>(calloc(1, kAudioBufferSize));
  state->audioBufferSize = state->audioBuffer ? kAudioBufferSize : 0;
  state->frame = av_frame_alloc();
  state->videoFrame = av_frame_alloc();
  state->audioFrame = av_frame_alloc();
  if (!state->filename || !state->audioBuffer || !state->frame || !state->videoFrame || !state->audioFrame) {
    err = kZorvanOutOfMemory;
    bail_breakpoint(err);
    goto bail;
  }

  ret = open_input_file(&ic, state->filename, state->iformat);
  if (ret < 0) {
    print_error(state->filename, ret);
    err = kZorvanInputDoesNotOpen;
    bail_breakpoint(err);
    goto bail;
  }
  state->ic = ic;

  if (avformat_find_stream_info(ic, nullptr) < 0)
    fprintf(stderr, "%s: could not find codec parameters\n", state->filename);

  if (ic->nb_streams > 0) {
    state->codecContexts = static_cast<AVCodecContext **>(calloc(ic->nb_streams, sizeof *state->codecContexts));
    if (!state->codecContexts) {
      err = kZorvanOutOfMemory;
      bail_breakpoint(err);
      goto bail;
    }
    state->codecContextCount = (int32_t)ic->nb_streams;
  }

  // The first video stream and the first sound stream; nothing else is considered.
  for (i = 0; i < (int)ic->nb_streams; i++) {
    enum AVMediaType type = ic->streams[i]->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_VIDEO && video_index < 0) video_index = i;
    else if (type == AVMEDIA_TYPE_AUDIO && audio_index < 0) audio_index = i;
  }

  av_dump_format(ic, 0, state->filename, 0);
  dump_stream_info(ic);

  // Sound first, then video; the record's indexes tell what opened.
  if (audio_index >= 0) stream_component_open(state, audio_index);
  if (video_index >= 0) stream_component_open(state, video_index);

  if (state->video_stream_index < 0) {
    fprintf(stderr, "%s: could not open video\n", state->filename);
    err = kZorvanNoVideo;
    bail_breakpoint(err);
    goto bail;
  }
  // A sound stream whose decoder is not ours: the desktop application decodes it (AC-3) with outside tools.
  if (audio_index >= 0 && state->audio_stream_index < 0) state->doAC3 = 1;

  *stateOut = state;

bail:
  if (err) {
    if (state) ffDecoder_Dispose(state);
    *stateOut = kNoRecord;
  }
  return err;
}

OSErr ffDecoder_GetInfo(ffDecoderState *state, char *video_codec, char *audio_codec) {
  OSErr err = noErr;
  char buf[kInfoSize];
  AVCodecContext *ctx;

  ctx = state->video_stream_index != -1 ? ffDecoder_CodecContext(state, state->video_stream_index) : nullptr;
  if (ctx) {
    avcodec_string(buf, sizeof buf, ctx, 0);
    snprintf(video_codec, kInfoSize, "%s", buf);
  } else {
    snprintf(video_codec, kInfoSize, "%s", "Video: not present");
  }

  ctx = state->audio_stream_index != -1 ? ffDecoder_CodecContext(state, state->audio_stream_index) : nullptr;
  if (ctx) {
    avcodec_string(buf, sizeof buf, ctx, 0);
    snprintf(audio_codec, kInfoSize, "%s", buf);
  } else if (state->doAC3) {
    snprintf(audio_codec, kInfoSize, "%s", "Audio: AC3 Audio...");
  } else {
    snprintf(audio_codec, kInfoSize, "%s", "Audio: not present");
  }
  return err;
}

OSErr ffDecoder_Dispose(ffDecoderState *state) {
  OSErr err = noErr;
  int i;

  if (state->audio_stream_index >= 0) stream_component_close(state, state->audio_stream_index);
  if (state->video_stream_index >= 0) stream_component_close(state, state->video_stream_index);
  for (i = 0; i < state->codecContextCount; i++) avcodec_free_context(&state->codecContexts[i]);
  free(state->codecContexts);

  if (state->currentVideoPacket) release_packet_node(state->currentVideoPacket);
  if (state->currentAudioPacket) release_packet_node(state->currentAudioPacket);
  release_packet_list(&state->videoPacketList);
  release_packet_list(&state->audioPacketList);

  // The decoders are closed before the input they read from.
  if (state->ic) close_input_file(&state->ic);

  av_frame_free(&state->frame);
  av_frame_free(&state->videoFrame);
  av_frame_free(&state->audioFrame);
  free(state->audioBuffer);
  free(state->filename);
  free(state);
  return err;
}

AVCodecContext *ffDecoder_CodecContext(ffDecoderState *state, int stream_index) {
  if (!state || stream_index < 0 || stream_index >= state->codecContextCount) return nullptr;
  return state->codecContexts[stream_index];
}

// ---- decoding ----

OSErr ffDecoder_DecodeVideo(ffDecoderState *state) {
  OSErr err = noErr;
  AVCodecContext *ctx = ffDecoder_CodecContext(state, state->video_stream_index);
  CurrentPacket side = {&state->currentVideoPacket, &state->currentVideoDataToDecode,
                        &state->currentVideoDataToDecode_ByteCount};
  int ret;

  xxAssert(ctx != nullptr);
  do_sync(state);
  if (state->videoRepeatsPending > 0) {
    // The picture in `frame` is still on show in this frame period: it goes out again, nothing is read.
    state->videoRepeatsPending--;
    goto bail;
  }
  for (;;) {
    // A picture the decoder already holds goes out before another packet is read.
    ret = avcodec_receive_frame(ctx, state->videoFrame);
    if (ret >= 0) {
      av_frame_unref(state->frame);
      av_frame_move_ref(state->frame, state->videoFrame);
      count_display_periods(state, state->frame);
      break;
    }
    if (ret != AVERROR(EAGAIN)) {
      err = kZorvanDecoderError;
      bail_breakpoint(err);
      goto bail;
    }
    if (state->currentVideoDataToDecode_ByteCount <= 0 && !take_next_packet(side, readVideoPacket, state)) {
      err = kZorvanEndOfInput;  // not a failure: no hook
      goto bail;
    }
    // A packet the decoder rejects stays current as it was, so that the next call offers the same bytes.
    if (send_current_packet(ctx, side) < 0) {
      err = kZorvanDecoderError;
      bail_breakpoint(err);
      goto bail;
    }
  }

bail:
  return err;
}

OSErr ffDecoder_DecodeAudio(ffDecoderState *state) {
  OSErr err = noErr;
  AVCodecContext *ctx = nullptr;
  CurrentPacket side = {&state->currentAudioPacket, &state->currentAudioDataToDecode,
                        &state->currentAudioDataToDecode_ByteCount};
  AVFrame *f = state->audioFrame;
  int64_t size;
  int channels, ret;

  do_sync(state);
  if (state->audio_stream_index == -1) {
    // No sound to decode (none in the input, or AC-3): one second of silence, every time.
    err = deliver_silence(state);
    goto bail;
  }

  ctx = ffDecoder_CodecContext(state, state->audio_stream_index);
  xxAssert(ctx != nullptr);
  for (;;) {
    // A packet holding several frames is decoded frame by frame as they are received; an error the decoder
    // meets in the rest of such a packet is reported here, after the packet was taken whole, and the decoder
    // has dropped that rest: a further call goes on with the next packet.
    ret = avcodec_receive_frame(ctx, f);
    if (ret >= 0) {
      channels = f->ch_layout.nb_channels;
      size = (int64_t)f->nb_samples * channels * 2;
      if (size <= 0) continue;  // a frame without samples: decode on
      err = ensure_audio_buffer(state, size);
      if (err) goto bail;
      convert_to_s16(f, state->audioBuffer);
      state->audioDataSize = (int32_t)size;
      state->audioChannelCount = channels;
      state->audioSampleRate = (uint32_t)f->sample_rate;
      state->audioSampleCount = state->audioDataSize / (channels * 2);
      av_frame_unref(f);
      break;
    }
    if (ret != AVERROR(EAGAIN)) {
      err = kZorvanDecoderError;
      bail_breakpoint(err);
      goto bail;
    }
    if (state->currentAudioDataToDecode_ByteCount <= 0 && !take_next_packet(side, readAudioPacket, state)) {
      err = kZorvanEndOfInput;
      goto bail;
    }
    if (send_current_packet(ctx, side) < 0) {
      err = kZorvanDecoderError;
      bail_breakpoint(err);
      goto bail;
    }
  }

bail:
  return err;
}

// ---- diagnostics ----

void print_error(const char *filename, int err) {
  switch (err) {
    case kImageNumberExpected:
      fprintf(stderr,
              "%s: Incorrect image filename syntax.\n"
              "Use '%%d' to specify the image number:\n"
              "  for img1.jpg, img2.jpg, ..., use 'img%%d.jpg';\n"
              "  for img001.jpg, img002.jpg, ..., use 'img%%03d.jpg'.\n",
              filename);
      break;
    case AVERROR_INVALIDDATA:
      fprintf(stderr, "%s: Error while parsing header\n", filename);
      break;
    case AVERROR_DEMUXER_NOT_FOUND:
      fprintf(stderr, "%s: Unknown format\n", filename);
      break;
    default:
      fprintf(stderr, "%s: Error while opening file\n", filename);
      break;
  }
}

namespace {

const char *tag(const AVFormatContext *s, const char *key) {
  const AVDictionaryEntry *e = av_dict_get(s->metadata, key, nullptr, 0);
  return e && e->value[0] ? e->value : nullptr;
}

int tag_number(const AVFormatContext *s, const char *key) {
  const char *value = tag(s, key);
  return value ? atoi(value) : 0;
}

}  // namespace

void dump_stream_info(const AVFormatContext *s) {
  const char *value;
  int number;

  if ((number = tag_number(s, "track"))) fprintf(stderr, "Track: %d\n", number);
  if ((value = tag(s, "title"))) fprintf(stderr, "Title: %s\n", value);
  if ((value = tag(s, "author")) || (value = tag(s, "artist"))) fprintf(stderr, "Author: %s\n", value);
  if ((value = tag(s, "album"))) fprintf(stderr, "Album: %s\n", value);
  if ((number = tag_number(s, "year")) || (number = tag_number(s, "date"))) fprintf(stderr, "Year: %d\n", number);
  if ((value = tag(s, "genre"))) fprintf(stderr, "Genre: %s\n", value);
}

// ---- start alignment and the one-packet decode calls ----
//
// The start alignment discards packets at the start of an input until its video and its sound begin at
// matching time stamps. It runs at the start of the first decode call after the record's do_sync is armed,
// and disarms it. Nothing in the programs arms it.
//
// The one-packet calls hand one packet to the decoder per call. FFmpeg takes a packet whole when it accepts
// it, so a packet is used up (status 3) as soon as it is sent. A decoder that still holds pictures it has
// not handed out refuses a new packet for the moment: the call then hands out one of those pictures (status
// 0) and the packet stays current, to be sent first by the next call of that side.

namespace {

// Takes the next packet of one side for the start alignment, with its note: false when the input has none
// left, which leaves the side without a current packet.
bool sync_take(ffDecoderState *state, CurrentPacket side, ffPacketList *(*reader)(ffDecoderState *),
               const char *note, int64_t *pts) {
  ffPacketList *next = reader(state);

  if (*side.node) {
    release_packet_node(*side.node);
    *side.node = nullptr;
  }
  if (note) fputs(note, stdout);
  if (!next) {
    *side.data = nullptr;
    *side.count = -1;
    return false;
  }
  *side.node = next;
  *side.data = next->pkt->data;
  *side.count = next->pkt->size;
  bytes_read += (double)next->pkt->size;
  *pts = next->pkt->pts;
  return true;
}

void do_sync(ffDecoderState *state) {
  CurrentPacket video = {&state->currentVideoPacket, &state->currentVideoDataToDecode,
                         &state->currentVideoDataToDecode_ByteCount};
  CurrentPacket audio = {&state->currentAudioPacket, &state->currentAudioDataToDecode,
                         &state->currentAudioDataToDecode_ByteCount};
  int64_t videoPts = AV_NOPTS_VALUE;
  int64_t audioPts = AV_NOPTS_VALUE;

  if (state->audio_stream_index == -1 || !state->do_sync) goto done;
  state->do_sync = 0;

  while (videoPts == AV_NOPTS_VALUE)
    if (!sync_take(state, video, readVideoPacket, "tossing null video pts\n", &videoPts)) goto done;
  while (audioPts == AV_NOPTS_VALUE)
    if (!sync_take(state, audio, readAudioPacket, "tossing null audio pts\n", &audioPts)) goto done;

  if (videoPts > audioPts) {
    while (audioPts == AV_NOPTS_VALUE || audioPts < videoPts)
      if (!sync_take(state, audio, readAudioPacket, "tossing audio to catch up to video pts\n", &audioPts))
        goto done;
  } else {
    while (videoPts == AV_NOPTS_VALUE || videoPts < audioPts)
      if (!sync_take(state, video, readVideoPacket, nullptr, &videoPts)) goto done;
  }

done:
  return;  // the packets left current are the first that the next decode calls decode, from their first byte
}

// The packet a one-packet call decodes: the side's current packet when the decoder has not taken it yet;
// else (the used-up current packet released) the head of the side's queue, or the next packet of the side's
// stream read from the input. Every packet read is counted in bytes_read when it is read; packets of the other
// selected stream wait in its queue, packets of any other stream are released. endAtFirstRead and
// endAtLaterRead are the statuses for an input that ends at the call's first read or at a later one.
OSErr take_one_packet(ffDecoderState *state, CurrentPacket side, ffPacketList **queue, int wanted,
                      ffPacketList **otherQueue, int other, OSErr endAtFirstRead, OSErr endAtLaterRead) {
  OSErr err = noErr;
  ffPacketList *pktl = nullptr;
  int reads = 0;

  if (*side.node && *side.count > 0) goto bail;  // refused last time: it goes first
  if (*side.node) {
    *side.data = nullptr;
    *side.count = -1;
    release_packet_node(*side.node);
    *side.node = nullptr;
  }

  pktl = removePacketFromFront(queue);  // read, and counted, by a one-packet call of the other side
  while (!pktl) {
    pktl = new_packet_node();
    if (!pktl) {
      err = kZorvanOutOfMemory;
      bail_breakpoint(err);
      goto bail;
    }
    if (av_read_frame(state->ic, pktl->pkt) < 0) {
      release_packet_node(pktl);
      err = reads == 0 ? endAtFirstRead : endAtLaterRead;
      bail_breakpoint(err);
      goto bail;
    }
    reads++;
    bytes_read += (double)pktl->pkt->size;
    if (pktl->pkt->stream_index == wanted) break;
    if (pktl->pkt->stream_index == other) appendPacketToEnd(otherQueue, pktl);
    else release_packet_node(pktl);
    pktl = nullptr;
  }

  *side.node = pktl;
  *side.data = pktl->pkt->data;
  *side.count = pktl->pkt->size;

bail:
  return err;
}

// Sends the side's current packet unless the decoder has it already. A packet FFmpeg accepts, or fails on,
// counts as taken (count 0; it stays current until the side's next packet). A refusal for the moment leaves
// it as it was. FFmpeg's result.
int send_one_packet(AVCodecContext *ctx, CurrentPacket side) {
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

void release_used_up_packet(CurrentPacket side) {
  if (*side.node && *side.count <= 0) {
    *side.data = nullptr;
    *side.count = -1;
    release_packet_node(*side.node);
    *side.node = nullptr;
  }
}

}  // namespace

OSErr ffDecoder_DecodeVideo111(ffDecoderState *state) {
  OSErr err = noErr;
  AVCodecContext *ctx = ffDecoder_CodecContext(state, state->video_stream_index);
  CurrentPacket side = {&state->currentVideoPacket, &state->currentVideoDataToDecode,
                        &state->currentVideoDataToDecode_ByteCount};
  bool picture = false;
  int ret;

  xxAssert(ctx != nullptr);
  err = take_one_packet(state, side, &state->videoPacketList, state->video_stream_index, &state->audioPacketList,
                        state->audio_stream_index, kDecode111VideoEndAtFirstRead, kDecode111VideoEndAtLaterRead);
  if (err) goto bail;  // the hook has been called

  ret = send_one_packet(ctx, side);
  if (ret < 0 && ret != AVERROR(EAGAIN)) {
    err = kZorvanDecoderError;
    bail_breakpoint(err);
    goto bail;
  }
  ret = avcodec_receive_frame(ctx, state->videoFrame);
  if (ret >= 0) {
    av_frame_unref(state->frame);
    av_frame_move_ref(state->frame, state->videoFrame);
    state->videoRepeatsPending = 0;  // the picture it repeated is gone
    picture = true;
  } else if (ret != AVERROR(EAGAIN)) {
    err = kZorvanDecoderError;
    bail_breakpoint(err);
    goto bail;
  }

  if (state->currentVideoDataToDecode_ByteCount <= 0) {
    err = kDecode111PacketUsedUp;  // whether or not a picture came with it
  } else if (!picture) {
    // Refused, and nothing to hand out instead: FFmpeg promises this does not happen.
    err = kZorvanDecoderError;
    bail_breakpoint(err);
    goto bail;
  }
  release_used_up_packet(side);

bail:
  return err;
}

OSErr ffDecoder_DecodeAudio111(ffDecoderState *state) {
  OSErr err = noErr;
  AVCodecContext *ctx = nullptr;
  CurrentPacket side = {&state->currentAudioPacket, &state->currentAudioDataToDecode,
                        &state->currentAudioDataToDecode_ByteCount};
  AVFrame *f = state->audioFrame;
  bool failed = false;
  int32_t outBytes = 0;
  int64_t size;
  int channels, ret;

  if (state->audio_stream_index == -1) {
    // No sound to decode: the same second of silence as the other sound call.
    err = deliver_silence(state);
    goto bail;
  }

  ctx = ffDecoder_CodecContext(state, state->audio_stream_index);
  xxAssert(ctx != nullptr);
  err = take_one_packet(state, side, &state->audioPacketList, state->audio_stream_index, &state->videoPacketList,
                        state->video_stream_index, kDecode111AudioEndAtFirstRead, kDecode111AudioEndAtLaterRead);
  if (err) goto bail;

  // One decoding step: the packet in, at most one block out.
  ret = send_one_packet(ctx, side);
  if (ret < 0 && ret != AVERROR(EAGAIN)) failed = true;
  if (!failed) {
    ret = avcodec_receive_frame(ctx, f);
    if (ret >= 0) {
      channels = f->ch_layout.nb_channels;
      size = (int64_t)f->nb_samples * channels * 2;
      if (size > 0) {
        err = ensure_audio_buffer(state, size);
        if (!err) {
          convert_to_s16(f, state->audioBuffer);
          outBytes = (int32_t)size;
        }
      }
      av_frame_unref(f);
    } else if (ret != AVERROR(EAGAIN)) {
      failed = true;
    }
  }

  printf("audio: data size is %d\n", outBytes);
  if (err) goto bail;  // no room for the block; the hook has been called
  if (failed) {
    err = kZorvanDecoderError;
    bail_breakpoint(err);
    goto bail;
  }

  state->audioDataSize = outBytes;
  state->audioChannelCount = ctx->ch_layout.nb_channels;
  state->audioSampleRate = (uint32_t)ctx->sample_rate;
  state->audioSampleCount = state->audioChannelCount > 0 ? outBytes / (state->audioChannelCount * 2) : 0;
  release_used_up_packet(side);

bail:
  return err;
}

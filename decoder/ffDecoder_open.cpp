// The decoder front end over FFmpeg 5.1: registration's use when an input is opened, the record's making and
// release, and its descriptions.
//
// An input is opened as a local file ("file:" + path, so that no name is ever taken for another protocol), a
// pipe through a reader of our own (ffDecoder_pipe.cpp), and its container probed among the accepted formats
// (ffRegister.cpp).
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <cmath>
#include <vector>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
#include <libswscale/swscale.h>
}

#include "ffDecoder_internal.h"
#include "ffRegister.h"
#include "qt_workers.h"

double bytes_read = 0;
double total_bytes = 0;

using namespace ffdec;

namespace {

constexpr int32_t kAudioBufferSize = 131072;  // the most one sound decode call delivers from an MPEG input
constexpr size_t kInfoSize = 256;

// A constructor leaves this in the caller's pointer when it fails.
ffDecoderState *const kNoRecord = noRecord<ffDecoderState *>();

// Our own code for an image-sequence format given a file name without a number. FFmpeg 5.1 answers EINVAL
// there, which it also uses for unrelated faults; none of the accepted formats reads image sequences.
constexpr int kImageNumberExpected = FFERRTAG('N', 'U', 'M', '#');

// ---- opening and closing the input ----

// Opens `filename` as a local file with the accepted protocol and recognises its container among the
// accepted formats (fmt, when not null, is forced). Answers 0 or an FFmpeg error code:
// AVERROR_DEMUXER_NOT_FOUND when the probe recognises nothing, or only a format outside the accepted set;
// AVERROR_EXIT when a pipe's reading gave up at a stop, whatever became of the step that was reading it.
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
  err = open_pipe_input(filename, &pb);
  if (err == kNotAPipe) {
    av_dict_set(&opts, "protocol_whitelist", protocols, 0);
    err = avio_open2(&pb, url, AVIO_FLAG_READ, nullptr, &opts);
    av_dict_free(&opts);
  }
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
  if (err < 0 && input_stopped(pb)) err = AVERROR_EXIT;
  if (pb) close_input_io(&pb);
  av_free(url);
  return err;
}

void close_input_file(AVFormatContext **ic_ptr) {
  AVIOContext *pb = (*ic_ptr)->pb;
  avformat_close_input(ic_ptr);
  close_input_io(&pb);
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

// The first valid frame rate among the sequence headers in `data`: a damaged header's code is passed over.
bool first_valid_header_rate(const uint8_t *data, int size, AVRational *rate) {
  for (int i = 0; i + 12 <= size; i++)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB3 &&
        sequence_header_frame_rate(data + i, size - i, rate))
      return true;
  return false;
}

// The fields a packet's pictures show: two for a frame picture, plus the one that repeat_first_field repeats
// on an interlaced sequence; a progressive sequence's flags double or triple the frame instead; a field
// picture is one field. An MPEG-1 picture has no coding extension and is a frame. `progressive` follows the
// sequence extensions met on the way.
int packet_fields(const uint8_t *data, int size, bool *progressive) {
  int fields = 0;
  bool coded = false;
  for (int i = 0; i + 9 <= size; i++) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1 || data[i + 3] != 0xB5) continue;
    int id = data[i + 4] >> 4;
    if (id == 1) *progressive = (data[i + 5] >> 3) & 1;
    if (id != 8) continue;
    bool tff = data[i + 7] >> 7, rff = (data[i + 7] >> 1) & 1;
    int structure = data[i + 6] & 3;
    coded = true;
    if (structure != 3) fields += 1;
    else if (*progressive) fields += rff ? (tff ? 6 : 4) : 2;
    else fields += rff ? 3 : 2;
  }
  return coded ? fields : 2;
}

constexpr int kRateLookPictures = 300;           // how far the look for a stated rate reads: pictures ...
constexpr int64_t kRateLookBytes = 16 << 20;     // ... and bytes of the input
constexpr int kRateLookStamps = 8;               // the fewest stamped pictures the timestamps are judged on
constexpr double kStampTolerance = 30e-6;        // a timestamp's rounding: under 3 ticks of 90 kHz

// The frame rate that the pictures' own presentation times (in seconds, decode order) give, with the fields
// each picture shows (fields[i] for stamps[i] .. stamps[i + 1], pictures without a stamp included): the span
// over the fields counted is the field period, which picks the MPEG rates within 2 % of it; among them, the
// one whose field period the gaps between neighbouring times are whole multiples of. A film carried with
// 2:3 flags thus gives its carrying rate, as the decoder's display periods want. 0/1 when they give none.
AVRational timestamp_frame_rate(const std::vector<double> &stamps, const std::vector<int> &fields) {
  AVRational best = {0, 1};
  if ((int)stamps.size() < kRateLookStamps) return best;
  long total = 0;
  for (size_t i = 0; i + 1 < stamps.size(); i++) total += fields[i];
  const double span = stamps.back() - stamps.front();
  if (total <= 0 || span <= 0) return best;
  const double fieldPeriod = span / total;
  std::vector<double> sorted(stamps);
  std::sort(sorted.begin(), sorted.end());
  int bestFits = 0, gaps = 0;
  for (int code = 1; code <= 8; code++) {
    const AVRational rate = kSequenceFrameRates[code];
    const double field = rate.den / (2.0 * rate.num);
    if (std::fabs(field / fieldPeriod - 1) > 0.02) continue;
    int fits = 0;
    gaps = 0;
    for (size_t i = 0; i + 1 < sorted.size(); i++) {
      double gap = sorted[i + 1] - sorted[i];
      if (gap <= 0 || gap > 1) continue;  // the same time twice, or a jump
      gaps++;
      double whole = std::nearbyint(gap / field);
      if (whole >= 1 && std::fabs(gap - whole * field) <= kStampTolerance) fits++;
    }
    if (fits > bestFits) {
      bestFits = fits;
      best = rate;
    }
  }
  // A rate that most gaps do not fit is no rate: damaged or jumping times.
  if (bestFits * 4 < gaps * 3) best = {0, 1};
  return best;
}

// The rate the video stream states, for a stream whose first sequence header codes none (0, or 9 to 15):
// the first valid code among the sequence headers that follow it (each repeats the rate), else the
// pictures' own timestamps. The start of the input is read for it through a demuxer of its own, so that
// the record's input stays where it is; without stamped pictures (an elementary stream) and valid headers
// within kRateLookPictures, 0/1.
AVRational look_for_stated_rate(const ffDecoderState *state, const AVStream *video) {
  AVRational rate = {0, 1};
  AVFormatContext *ic = nullptr;
  AVPacket *pkt = av_packet_alloc();
  std::vector<double> stamps;
  std::vector<int> fields;
  bool progressive = false, found = false;
  int pictures = 0;

  if (!pkt || open_input_file(&ic, state->filename, state->ic->iformat) < 0) goto bail;
  ic->flags |= AVFMT_FLAG_NOFILLIN;  // only the times the stream carries, none worked out from its rate
  while (!found && pictures < kRateLookPictures && avio_tell(ic->pb) < kRateLookBytes &&
         av_read_frame(ic, pkt) >= 0) {
    const AVStream *st = ic->streams[pkt->stream_index];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && st->id == video->id) {
      pictures++;
      found = first_valid_header_rate(pkt->data, pkt->size, &rate);
      int shown = packet_fields(pkt->data, pkt->size, &progressive);
      if (pkt->pts != AV_NOPTS_VALUE) {
        stamps.push_back(double(pkt->pts) * st->time_base.num / st->time_base.den);
        fields.push_back(0);
      }
      if (!fields.empty()) fields.back() += shown;
    }
    av_packet_unref(pkt);
  }
  if (!found) rate = timestamp_frame_rate(stamps, fields);

bail:
  if (ic) close_input_file(&ic);
  av_packet_free(&pkt);
  return rate;
}

// The rate the conversion's timing comes from: the one the stream's first sequence header codes, else the one
// the stream states further on (look_for_stated_rate). FFmpeg's own guess is never taken: it is made from the
// spacing of packets and comes out at the field rate for film with 2:3 flags (60000/1001), or at twice or
// four times the rate for a damaged header, which would have half the pictures passed over.
AVRational stated_frame_rate(const ffDecoderState *state, const AVStream *st) {
  AVRational rate = {0, 1};
  const AVCodecParameters *par = st->codecpar;

  if (par->extradata && sequence_header_frame_rate(par->extradata, par->extradata_size, &rate)) return rate;
  return look_for_stated_rate(state, st);
}

// ---- decoders of single streams ----

// The video decoder decodes the slices of each picture on the thread budget's decoderSliceThreads (ThreadBudget
// in qt_workers.h says how many and why), and never more than the picture has rows of
// macroblocks (FFmpeg warns and cuts back past that). While a movie is exported, the next picture is decoded
// on a thread of the record's own (ffDecoder_DecodeVideoAhead).
// A picture is whole when the decoder hands it out, so pictures, packets taken, errors and the end of the input
// come exactly as with one thread, and so do the pixels of every undamaged picture. Only the concealment of a
// damaged picture is not repeatable: with more than one slice thread FFmpeg's decoder fills in the damage
// differently from run to run (its own tools do the same).
// Frame threads would decode several pictures at once, but they hold one picture back per extra thread until
// the decoder is drained, and the one-packet calls never drain it.
void set_video_threads(AVCodecContext *ctx) {
  int threads = qt::threadBudget().decoderSliceThreads;
  int rows = (ctx->height + 15) / 16;

  if (rows > 0 && threads > rows) threads = rows;
  if (threads > 16) threads = 16;  // past 16, waking the threads costs more than they give
  ctx->thread_type = FF_THREAD_SLICE;
  ctx->thread_count = threads > 1 ? threads : 1;
}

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
  // The decoder runs with the parameters FFmpeg found in the stream; only its threads are ours.
  if (avcodec_parameters_to_context(ctx, st->codecpar) < 0) goto bail;
  if (ctx->codec_type == AVMEDIA_TYPE_VIDEO) set_video_threads(ctx);
  if (avcodec_open2(ctx, codec, nullptr) < 0) goto bail;
  // The decoder learns the rate only from the first sequence header it decodes; the pipeline needs it now.
  if (ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
    state->statedFrameRate = stated_frame_rate(state, st);
    ctx->framerate = state->statedFrameRate;
  }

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
  init_timeline(state);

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
    // A stop is no fault of the input's: FFmpeg's words for one are not printed.
    if (ret != AVERROR_EXIT) print_error(state->filename, ret);
    err = ret == AVERROR_EXIT ? kZorvanStopped : kZorvanInputDoesNotOpen;
    bail_breakpoint(err);
    goto bail;
  }
  state->ic = ic;

  ret = avformat_find_stream_info(ic, nullptr);
  // Stopped while the streams' parameters were read, the input is known by halves: no conversion starts.
  if (ffDecoder_InputStopped(state)) {
    err = kZorvanStopped;
    bail_breakpoint(err);
    goto bail;
  }
  if (ret < 0) fprintf(stderr, "%s: could not find codec parameters\n", state->filename);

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
  // Every picture handed out has the size the stream starts with.
  state->pictureWidth = ffDecoder_CodecContext(state, state->video_stream_index)->width;
  state->pictureHeight = ffDecoder_CodecContext(state, state->video_stream_index)->height;
  // A sound stream whose decoder is not ours: the desktop application decodes it (AC-3) with outside tools.
  if (audio_index >= 0 && state->audio_stream_index < 0) state->doAC3 = 1;
  // That stream is timed all the same: the sound decoded outside is placed by its first packet's time.
  state->soundTimeStream = audio_index;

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

  stop_decoding_ahead(state);  // a picture still being decoded finishes first
  if (state->audio_stream_index >= 0) stream_component_close(state, state->audio_stream_index);
  if (state->video_stream_index >= 0) stream_component_close(state, state->video_stream_index);
  for (i = 0; i < state->codecContextCount; i++) avcodec_free_context(&state->codecContexts[i]);
  free(state->codecContexts);

  if (state->currentVideoPacket) release_packet_node(state->currentVideoPacket);
  if (state->currentAudioPacket) release_packet_node(state->currentAudioPacket);
  release_packet_list(&state->videoPacketList);
  release_packet_list(&state->audioPacketList);
  release_packet_list(&state->timedAhead);

  // The decoders are closed before the input they read from.
  if (state->ic) close_input_file(&state->ic);

  av_frame_free(&state->frame);
  av_frame_free(&state->videoFrame);
  av_frame_free(&state->audioFrame);
  sws_freeContext(state->conform);
  free(state->audioBuffer);
  free(state->filename);
  free(state);
  return err;
}

AVCodecContext *ffDecoder_CodecContext(ffDecoderState *state, int stream_index) {
  if (!state || stream_index < 0 || stream_index >= state->codecContextCount) return nullptr;
  return state->codecContexts[stream_index];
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

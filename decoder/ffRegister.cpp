// Registration of the accepted containers, codecs and protocol.
//
// FFmpeg 5 knows every format and codec it was built with, without registration. We keep our own lists of
// what a conversion of MPEG video into DV needs and impose them when an input is opened: the probe's answer
// must be one of the formats below, a stream's decoder must be one of the codecs below, and "file" is the
// only protocol. Everything else FFmpeg could do (other containers, the AC-3 decoder, pipes, networks,
// concatenation) stays out of reach.
#include "ffRegister.h"

#include <cstdarg>
#include <cstring>

extern "C" {
#include <libavutil/log.h>
}

namespace {

// Input formats in the order the probe considered them. The raw PCM formats have no probe of their own and
// are recognised by a file name's extension only.
const char *const kInputFormatNames[] = {
    "mpeg",       // MPEG program stream, DVD VOB
    "mpegts",     // MPEG-2 transport stream
    "ac3",        // the raw elementary-stream family
    "h263", "m4v", "h264",
    "mpegvideo",  // MPEG-1/2 video elementary stream
    "mjpeg",
    "s16le", "s16be", "u16le", "u16be", "s8", "u8", "mulaw", "alaw",  // raw PCM
    "rawvideo",
};

struct CodecEntry {
  const char *name;
  bool encoder;  // the PCM encoders are made known ahead of their decoders and never used
};

// Codecs in the order they are made known; a stream's decoder is the first one here for its codec.
// FFmpeg 5 gives each MPEG audio layer its own codec and decoder ("mp1", "mp2", "mp3"), and DVD LPCM its own
// ("pcm_dvd"), so those join the list. The same MPEG audio decoders with float output come after them: never
// chosen for decoding, they are the ones FFmpeg itself tries while it reads a stream's parameters.
const CodecEntry kCodecs[] = {
    {"mpeg1video", false}, {"mpeg2video", false},
    {"mp1", false},        {"mp2", false},        {"mp3", false},
    {"mp1float", false},   {"mp2float", false},   {"mp3float", false},
    {"pcm_s16le", true},   {"pcm_s16le", false},
    {"pcm_s16be", true},   {"pcm_s16be", false},
    {"pcm_u16le", true},   {"pcm_u16le", false},
    {"pcm_u16be", true},   {"pcm_u16be", false},
    {"pcm_s8", true},      {"pcm_s8", false},
    {"pcm_u8", true},      {"pcm_u8", false},
    {"pcm_alaw", true},    {"pcm_alaw", false},
    {"pcm_mulaw", true},   {"pcm_mulaw", false},
    {"pcm_dvd", false},
};

constexpr int kMaxFormats = sizeof kInputFormatNames / sizeof kInputFormatNames[0];
constexpr int kMaxCodecs = sizeof kCodecs / sizeof kCodecs[0];

// Process-wide lists; written by the thread that starts the program before any other thread exists.
const AVInputFormat *known_formats[kMaxFormats];
int known_format_count;
const AVCodec *known_codecs[kMaxCodecs];
int known_codec_count;
char decoder_names[kMaxCodecs * 16];  // "mpeg1video,mpeg2video,...": long enough for the table above
bool file_protocol_known;

void register_input_format(const AVInputFormat *fmt) {
  if (!fmt || ffRegister_IsKnownInputFormat(fmt) || known_format_count == kMaxFormats) return;
  known_formats[known_format_count++] = fmt;
}

void register_avcodec(const AVCodec *codec) {
  if (!codec || known_codec_count == kMaxCodecs) return;
  for (int i = 0; i < known_codec_count; i++)
    if (known_codecs[i] == codec) return;
  known_codecs[known_codec_count++] = codec;
  if (av_codec_is_decoder(codec) && strlen(decoder_names) + strlen(codec->name) + 2 <= sizeof decoder_names) {
    if (decoder_names[0]) strcat(decoder_names, ",");
    strcat(decoder_names, codec->name);
  }
}

void register_formats(int first, int count) {
  for (int i = first; i < first + count; i++) register_input_format(av_find_input_format(kInputFormatNames[i]));
}

void register_program_stream_family(void) { register_formats(0, 1); }
void register_transport_stream_family(void) { register_formats(1, 1); }
void register_raw_family(void) { register_formats(2, kMaxFormats - 2); }
void register_file_protocol(void) { file_protocol_known = true; }

// Reading a stream's parameters tries to open its decoder, and our whitelist refuses AC-3, on every opening
// of such an input. That refusal is ours and expected (the sound becomes silence, or goes through the outside
// programs), so FFmpeg's line about it is dropped; every other message reaches FFmpeg's own logger unchanged.
void log_callback(void *avcl, int level, const char *fmt, va_list vl) {
  static const char kRefused[] = "Codec (%s) not on whitelist";
  if (fmt && strncmp(fmt, kRefused, sizeof kRefused - 1) == 0) {
    va_list copy;
    va_copy(copy, vl);
    const char *name = va_arg(copy, const char *);
    va_end(copy);
    if (name && strcmp(name, "ac3") == 0) return;
  }
  av_log_default_callback(avcl, level, fmt, vl);
}

}  // namespace

void avcodec_register_all(void) {
  static int inited = 0;
  if (inited) return;
  inited = 1;
  for (const CodecEntry &c : kCodecs)
    register_avcodec(c.encoder ? avcodec_find_encoder_by_name(c.name) : avcodec_find_decoder_by_name(c.name));
}

// FFmpeg 5 sets its own tables up on first use, so there is no codec initialisation to run first.
void av_register_all(void) {
  av_log_set_callback(log_callback);
  avcodec_register_all();
  register_program_stream_family();
  register_transport_stream_family();
  register_raw_family();
  register_file_protocol();
}

int ffDecoder_KnownInputFormatCount(void) { return known_format_count; }

const AVInputFormat *ffDecoder_KnownInputFormat(int index) {
  return index >= 0 && index < known_format_count ? known_formats[index] : nullptr;
}

int ffDecoder_KnownCodecCount(void) { return known_codec_count; }

const AVCodec *ffDecoder_KnownCodec(int index) {
  return index >= 0 && index < known_codec_count ? known_codecs[index] : nullptr;
}

bool ffRegister_IsKnownInputFormat(const AVInputFormat *fmt) {
  for (int i = 0; i < known_format_count; i++)
    if (known_formats[i] == fmt) return fmt != nullptr;
  return false;
}

const AVCodec *ffRegister_FindDecoder(enum AVCodecID id) {
  for (int i = 0; i < known_codec_count; i++)
    if (known_codecs[i]->id == id && av_codec_is_decoder(known_codecs[i])) return known_codecs[i];
  return nullptr;
}

const char *ffRegister_CodecWhitelist(void) { return decoder_names[0] ? decoder_names : nullptr; }

const char *ffRegister_ProtocolWhitelist(void) { return file_protocol_known ? "file" : nullptr; }

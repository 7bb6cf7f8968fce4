/*
 * Gives the tests their fixture paths, opens a decoder record with stderr captured, and hashes
 * pictures and sound with 64-bit FNV-1a. decodeWithFFmpeg reads a file packet by packet through
 * libavformat, sends the first video stream's and first sound stream's packets to FFmpeg decoders,
 * and hashes every frame received. It also adds up each stream's packet bytes. Sound frames pass
 * through one resampler into interleaved signed 16-bit, so their checksum can be compared with the
 * record's sound blocks.
 */
#include "decoder_test_support.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

std::string fixture(const std::string &name) { return std::string(ZORVAN_FIXTURE_DIR) + "/" + name; }

// Only the open is captured; the text is handed out even when the open fails, so a failing
// assertion can print it.
OSErr openCapturing(ffDecoderState **state, const std::string &path, std::string *messages) {
  testing::internal::CaptureStderr();
  OSErr err = ffDecoder_New(state, path.c_str());
  std::string text = testing::internal::GetCapturedStderr();
  if (messages) *messages = text;
  return err;
}

uint64_t fnv1a(const void *data, size_t size, uint64_t hash) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  // Passing in an earlier hash carries it on, so several buffers hash as one run of bytes.
  for (size_t i = 0; i < size; i++) hash = (hash ^ p[i]) * 1099511628211ull;
  return hash;
}

uint64_t pictureChecksum(const AVFrame *frame, int width, int height) {
  uint64_t hash = 14695981039346656037ull;
  for (int plane = 0; plane < 3; plane++) {
    // Chroma planes are half size rounded up, so a 353x241 picture hashes 177x121 chroma; only w
    // bytes of each row count, never the linesize padding.
    int w = plane ? (width + 1) / 2 : width, h = plane ? (height + 1) / 2 : height;
    for (int y = 0; y < h; y++) hash = fnv1a(frame->data[plane] + (ptrdiff_t)y * frame->linesize[plane], w, hash);
  }
  return hash;
}

namespace {

struct Sound {
  SwrContext *swr = nullptr;
  std::vector<int16_t> samples;
  ~Sound() { swr_free(&swr); }

  void add(ReferenceDecode &ref, const AVFrame *f) {
    int channels = f->ch_layout.nb_channels;
    // The resampler is built once, from the first frame's layout, format and rate, and every later
    // frame goes through it.
    if (!swr) {
      AVChannelLayout layout;
      av_channel_layout_copy(&layout, &f->ch_layout);
      swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_S16, f->sample_rate, &layout,
                          (AVSampleFormat)f->format, f->sample_rate, 0, nullptr);
      av_channel_layout_uninit(&layout);
      swr_init(swr);
    }
    // One interleaved buffer: 1152 stereo samples make 2304 values, 4608 bytes hashed.
    samples.resize((size_t)f->nb_samples * channels);
    uint8_t *out = reinterpret_cast<uint8_t *>(samples.data());
    int got = swr_convert(swr, &out, f->nb_samples, (const uint8_t **)f->extended_data, f->nb_samples);
    ASSERT_EQ(got, f->nb_samples);
    ref.soundChecksum = fnv1a(samples.data(), samples.size() * 2, ref.soundChecksum);
    ref.soundSamples += got;
    ref.sampleRate = f->sample_rate;
    ref.channels = channels;
  }
};

AVCodecContext *openDecoder(const AVStream *st, const std::string &name) {
  const AVCodec *codec = avcodec_find_decoder_by_name(name.c_str());
  AVCodecContext *ctx = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(ctx, st->codecpar);
  // A decoder that fails to open leaves a null context, and that stream's packets are then passed
  // over.
  if (avcodec_open2(ctx, codec, nullptr) < 0) avcodec_free_context(&ctx);
  return ctx;
}

}  // namespace

ReferenceDecode decodeWithFFmpeg(const std::string &path, const std::string &videoDecoder,
                                 const std::string &audioDecoder, bool drain) {
  ReferenceDecode ref;
  // The FNV offset basis, as keepSound starts from, so both checksums run alike.
  ref.soundChecksum = 14695981039346656037ull;
  AVFormatContext *ic = nullptr;
  AVCodecContext *vctx = nullptr, *actx = nullptr;
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  Sound sound;
  int video = -1, audio = -1;

  // Silences FFmpeg's complaints about damaged input during the reference run; afterwards the
  // level is set to info.
  av_log_set_level(AV_LOG_QUIET);
  EXPECT_EQ(avformat_open_input(&ic, path.c_str(), nullptr, nullptr), 0);
  avformat_find_stream_info(ic, nullptr);
  for (unsigned i = 0; i < ic->nb_streams; i++) {
    AVMediaType type = ic->streams[i]->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_VIDEO && video < 0) video = (int)i;
    if (type == AVMEDIA_TYPE_AUDIO && audio < 0) audio = (int)i;
  }
  if (video >= 0) vctx = openDecoder(ic->streams[video], videoDecoder);
  if (audio >= 0 && !audioDecoder.empty()) actx = openDecoder(ic->streams[audio], audioDecoder);

  // As FFmpeg's own tools do: a packet the decoder refuses is passed over, and at the end of the input the
  // video decoder is drained.
  while (av_read_frame(ic, pkt) >= 0) {
    if (pkt->stream_index == video && vctx) {
      ref.videoPacketBytes += pkt->size;
      // The send's result is not checked: a refused packet's bytes still count.
      avcodec_send_packet(vctx, pkt);
      while (avcodec_receive_frame(vctx, frame) >= 0)
        ref.pictures.push_back(pictureChecksum(frame, vctx->width, vctx->height));
    } else if (pkt->stream_index == audio && actx) {
      ref.audioPacketBytes += pkt->size;
      avcodec_send_packet(actx, pkt);
      while (avcodec_receive_frame(actx, frame) >= 0) sound.add(ref, frame);
    }
    av_packet_unref(pkt);
  }
  // Draining brings out the pictures the decoder still holds at the end; sound is not drained.
  if (drain && vctx && avcodec_send_packet(vctx, nullptr) >= 0)
    while (avcodec_receive_frame(vctx, frame) >= 0)
      ref.pictures.push_back(pictureChecksum(frame, vctx->width, vctx->height));
  av_log_set_level(AV_LOG_INFO);

  avcodec_free_context(&vctx);
  avcodec_free_context(&actx);
  avformat_close_input(&ic);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  return ref;
}

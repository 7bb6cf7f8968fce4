/*
 * Decodes DV files for tests in two ways, through FFmpeg and through libdv, and gathers what the
 * checks need: stream properties, a mean luma per frame, sound samples and decoded pictures.
 * PictureReader hides the two decoders behind one next() call that hands out each picture at a
 * chosen size, either as 4:4:4 planes or as untouched 4:2:0 planes. psnrOf and planePsnrOf run two
 * readers side by side to score a file against a reference. The remaining helpers measure sound by
 * tone frequency, peak and loud span, run a program while capturing its output, and give each test
 * its fixture paths and its own scratch directory.
 */
#include "dv_readback.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
#include <libdv/dv.h>
}

// Passed to posix_spawn so the child gets the same environment as the test process.
extern char **environ;

namespace {

// Formats an FFmpeg error code as text, in a buffer of the size FFmpeg declares to be enough for
// any message.
std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof text);
  return text;
}

// Opens a media file with FFmpeg, plus one decoder for the best video stream and, if asked, one
// for the best audio stream. A failed open or probe leaves text in error. A missing stream or
// decoder leaves only that decoder null. The destructor frees whatever was set, and FFmpeg's free
// calls accept null.
struct Input {
  AVFormatContext *fmt = nullptr;
  AVCodecContext *video = nullptr, *audio = nullptr;
  int videoIndex = -1, audioIndex = -1;
  std::string error;

  explicit Input(const std::string &path, bool wantAudio) {
    // av_log_set_level is process-wide, so this silences FFmpeg for every later call as well.
    av_log_set_level(AV_LOG_QUIET);
    // The "file:" prefix makes FFmpeg use its file protocol, so a path containing a colon is not
    // read as some other protocol.
    int r = avformat_open_input(&fmt, ("file:" + path).c_str(), nullptr, nullptr);
    if (r < 0) {
      error = "open: " + avError(r);
      fmt = nullptr;
      return;
    }
    if ((r = avformat_find_stream_info(fmt, nullptr)) < 0) {
      error = "stream info: " + avError(r);
      return;
    }
    // av_find_best_stream returns a negative code when there is no such stream; the index then
    // stays negative and the decoder stays null.
    videoIndex = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (videoIndex >= 0) video = openDecoder(videoIndex);
    if (wantAudio) {
      audioIndex = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
      if (audioIndex >= 0) audio = openDecoder(audioIndex);
    }
  }
  ~Input() {
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    avformat_close_input(&fmt);
  }
  // Returns an opened decoder for the stream, or null when FFmpeg has no decoder for its codec or
  // opening fails, because avcodec_free_context nulls c.
  AVCodecContext *openDecoder(int index) {
    const AVCodecParameters *par = fmt->streams[index]->codecpar;
    const AVCodec *codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return nullptr;
    AVCodecContext *c = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(c, par);
    c->thread_count = 1;
    if (avcodec_open2(c, codec, nullptr) < 0) avcodec_free_context(&c);
    return c;
  }
};

// Appends a decoded sound frame to interleaved 16-bit samples; false, appending nothing, for a frame in
// another sample format.
bool appendSound(const AVFrame *f, std::vector<int16_t> &out) {
  int channels = f->ch_layout.nb_channels;
  if (f->format == AV_SAMPLE_FMT_S16) {
    const int16_t *s = (const int16_t *)f->data[0];
    // Packed S16 is already interleaved, so nb_samples × channels values are copied in one step.
    out.insert(out.end(), s, s + size_t(f->nb_samples) * channels);
  } else if (f->format == AV_SAMPLE_FMT_S16P) {
    // Planar input is interleaved by taking sample i from each channel plane in turn: with 2
    // channels and 3 samples the order is L0 R0 L1 R1 L2 R2.
    for (int i = 0; i < f->nb_samples; i++)
      for (int c = 0; c < channels; c++) out.push_back(((const int16_t *)f->extended_data[c])[i]);
  } else {
    return false;
  }
  return true;
}

// Averages width × height bytes, with row r starting at r × linesize and column c at c × step.
// Step 2 reads every other byte of a packed YUYV line, which is its Y bytes: with width 720 that
// is bytes 0, 2, …, 1438.
double meanLuma(const uint8_t *y, int linesize, int width, int height, int step) {
  double sum = 0;
  for (int r = 0; r < height; r++)
    for (int c = 0; c < width; c++) sum += y[size_t(r) * linesize + size_t(c) * step];
  return sum / (double(width) * height);
}

}  // namespace

// Decodes every packet of the chosen video and audio streams. It counts video frames, records each
// frame's mean luma and collects 16-bit sound. eachPicture, if set, sees every decoded luma plane.
// Only the first error is kept, and decoding carries on after it.
DvReadback readDvWithFFmpeg(const std::string &path, const LumaPlaneVisitor &eachPicture) {
  DvReadback rb;
  struct stat st;
  // The size is taken before opening, so it is filled in even when FFmpeg cannot open the file.
  if (stat(path.c_str(), &st) == 0) rb.fileSize = st.st_size;
  Input in(path, true);
  if (!in.error.empty()) {
    rb.error = in.error;
    return rb;
  }
  if (!in.video) {
    rb.error = "no video decoder";
    return rb;
  }
  rb.width = in.video->width;
  rb.height = in.video->height;
  // The average rate is used first, then the stream's base rate when the average is unset. A zero
  // denominator gives 0 instead of a division: 25/1 gives 25.0 and 30000/1001 gives about 29.97.
  AVRational r = in.fmt->streams[in.videoIndex]->avg_frame_rate;
  if (!r.num) r = in.fmt->streams[in.videoIndex]->r_frame_rate;
  rb.frameRate = r.den ? av_q2d(r) : 0;
  if (in.audio) {
    rb.sampleRate = in.audio->sample_rate;
    rb.channels = in.audio->ch_layout.nb_channels;
  }
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  // Pulls every frame the decoder has ready until receive returns non-zero. avcodec_receive_frame
  // unrefs frame before filling it, so one frame object serves all calls. Sound frames in other
  // formats are counted, not treated as errors.
  auto drain = [&](AVCodecContext *c, bool video) {
    while (avcodec_receive_frame(c, frame) == 0) {
      if (video) {
        rb.frames++;
        rb.lumaMean.push_back(meanLuma(frame->data[0], frame->linesize[0], frame->width, frame->height, 1));
        if (eachPicture) eachPicture(frame->data[0], frame->linesize[0], frame->width, frame->height);
      } else if (!appendSound(frame, rb.audio)) {
        rb.otherSoundFrames++;
      }
    }
  };
  int ret;
  while ((ret = av_read_frame(in.fmt, pkt)) >= 0) {
    // Packets from other streams, or from a stream whose decoder could not be opened, get a null
    // context and are skipped.
    AVCodecContext *c = pkt->stream_index == in.videoIndex ? in.video
                        : pkt->stream_index == in.audioIndex ? in.audio
                                                             : nullptr;
    if (c) {
      int s = avcodec_send_packet(c, pkt);
      // Only the first send error is stored; drain still runs so that frames the decoder already
      // holds are collected.
      if (s < 0 && rb.error.empty()) rb.error = "decode: " + avError(s);
      drain(c, c == in.video);
    }
    av_packet_unref(pkt);
  }
  // A normal end of input is AVERROR_EOF; any other negative code is reported as a read error.
  if (ret != AVERROR_EOF && rb.error.empty()) rb.error = "read: " + avError(ret);
  // A null packet puts the decoder into draining mode, so the frames it still buffers come out in
  // the final drain.
  avcodec_send_packet(in.video, nullptr);
  drain(in.video, true);
  if (in.audio) {
    avcodec_send_packet(in.audio, nullptr);
    drain(in.audio, false);
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  return rb;
}

// Reads raw DV frames one after another, checks each header, decodes the picture to packed 4:2:2
// and decodes the sound. It records each frame's mean luma and the first channel's samples, and
// stops at the first problem while keeping what it already has.
LibdvReadback readDvWithLibdv(const std::string &path) {
  LibdvReadback rb;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    rb.error = "cannot open";
    return rb;
  }
  dv_decoder_t *dv = dv_decoder_new(0, 0, 0);
  dv_set_error_log(dv, nullptr);
  dv_set_quality(dv, DV_QUALITY_BEST);
  // A frame read here is at most 120000 + 24000 = 144000 bytes; pixels holds 720 × 576 at 2 bytes
  // per pixel.
  std::vector<uint8_t> buf(144000);
  std::vector<uint8_t> pixels(720 * 576 * 2);
  std::vector<int16_t> channelBufs[4];
  int16_t *outbufs[4];
  for (int i = 0; i < 4; i++) {
    channelBufs[i].resize(DV_AUDIO_MAX_SAMPLES * 2);
    outbufs[i] = channelBufs[i].data();
  }
  while (true) {
    // Each frame is first read as 120000 bytes, enough for the header. Zero bytes means a clean
    // end, and anything short of that means a truncated frame.
    file.read((char *)buf.data(), 120000);
    std::streamsize got = file.gcount();
    if (got == 0) break;
    if (got < 120000) {
      rb.error = "partial frame at the end";
      break;
    }
    if (dv_parse_header(dv, buf.data()) < 0) {
      rb.error = "bad header in frame " + std::to_string(rb.frames);
      break;
    }
    int isPal = dv->system == e_dv_system_625_50;
    // A 625/50 frame has 24000 more bytes, 144000 in all.
    if (isPal) {
      file.read((char *)buf.data() + 120000, 24000);
      if (file.gcount() < 24000) {
        rb.error = "partial frame at the end";
        break;
      }
    }
    // A negative pal means no frame has been seen yet. The first frame fixes the standard, and a
    // later frame of the other standard stops reading.
    if (rb.pal < 0) rb.pal = isPal;
    if (rb.pal != isPal) {
      rb.error = "the standard changes in frame " + std::to_string(rb.frames);
      break;
    }
    dv_parse_packs(dv, buf.data());
    uint8_t *planes[3] = {pixels.data(), nullptr, nullptr};
    // The picture is written as packed YUYV into one plane with a 1440-byte pitch. meanLuma then
    // uses step 2 to read only the Y bytes over dv->width × dv->height.
    int pitches[3] = {720 * 2, 0, 0};
    dv_decode_full_frame(dv, buf.data(), e_dv_color_yuv, planes, pitches);
    rb.lumaMean.push_back(meanLuma(pixels.data(), 720 * 2, dv->width, dv->height, 2));
    if (!dv_decode_full_audio(dv, buf.data(), outbufs)) {
      rb.error = "no sound in frame " + std::to_string(rb.frames);
      break;
    }
    // frequency and channels are overwritten on each frame, so they end up holding the last
    // frame's values; only the left channel's n samples are kept.
    rb.frequency = dv_get_frequency(dv);
    rb.channels = dv_get_num_channels(dv);
    int n = dv_get_num_samples(dv);
    rb.left.insert(rb.left.end(), outbufs[0], outbufs[0] + n);
    rb.frames++;
  }
  dv_decoder_free(dv);
  return rb;
}

namespace {

// Builds a scaler from the source format to planar 4:4:4 at width × height. It uses area averaging
// when shrinking and Lanczos when either side grows. A known chroma location is passed on in
// FFmpeg's 1/256-pixel units. Returns null when initialisation fails.
SwsContext *makeTo444(int srcW, int srcH, AVPixelFormat fmt, AVChromaLocation loc, int width, int height) {
  SwsContext *sws = sws_alloc_context();
  av_opt_set_int(sws, "srcw", srcW, 0);
  av_opt_set_int(sws, "srch", srcH, 0);
  av_opt_set_int(sws, "src_format", fmt, 0);
  av_opt_set_int(sws, "dstw", width, 0);
  av_opt_set_int(sws, "dsth", height, 0);
  av_opt_set_int(sws, "dst_format", AV_PIX_FMT_YUV444P, 0);
  bool enlarge = width > srcW || height > srcH;
  av_opt_set_int(sws, "sws_flags", (enlarge ? SWS_LANCZOS : SWS_AREA) | SWS_ACCURATE_RND, 0);
  int x = 0, y = 0;
  if (loc != AVCHROMA_LOC_UNSPECIFIED && avcodec_enum_to_chroma_pos(&x, &y, loc) == 0) {
    av_opt_set_int(sws, "src_h_chr_pos", x, 0);
    av_opt_set_int(sws, "src_v_chr_pos", y, 0);
  }
  if (sws_init_context(sws, nullptr, nullptr) < 0) {
    sws_freeContext(sws);
    return nullptr;
  }
  return sws;
}

// Writes three width × height planes back to back into out, Y then Cb then Cr, each with stride
// width: a 16 × 16 picture gives 768 bytes.
void to444(SwsContext *sws, const uint8_t *const planes[], const int strides[], int srcH, int width, int height,
           std::vector<uint8_t> &out) {
  size_t plane = size_t(width) * height;
  out.resize(plane * 3);
  uint8_t *dst[4] = {out.data(), out.data() + plane, out.data() + plane * 2, nullptr};
  int dstStride[4] = {width, width, width, 0};
  sws_scale(sws, planes, strides, 0, srcH, dst, dstStride);
}

}  // namespace

// Base of the two picture sources. It holds the output size, the 4:2:0 flag and a scaler that is
// created lazily on the first picture, reused for every later one and freed by the destructor.
struct PictureReader::Impl {
  int width, height;
  bool planes420 = false;  // the decoder's own 4:2:0 planes, not 4:4:4
  SwsContext *sws = nullptr;
  // 4:2:0 planes of w x h into out at the reader's size: as they are, or each plane shrunk by area averaging.
  void planes420Of(const uint8_t *const planes[], const int strides[], int w, int h, std::vector<uint8_t> &out) {
    // The layout is Y of width × height, then Cb and Cr of a quarter each: at 720 × 576 that is
    // 414720 + 103680 + 103680 = 622080 bytes.
    const size_t luma = size_t(width) * height, chroma = luma / 4;
    out.resize(luma + 2 * chroma);
    uint8_t *dst[4] = {out.data(), out.data() + luma, out.data() + luma + chroma, nullptr};
    int dstStride[4] = {width, width / 2, width / 2, 0};
    // At equal size the rows are copied directly, with the chroma planes at half width and half
    // height.
    if (w == width && h == height) {
      for (int p = 0; p < 3; p++)
        for (int y = 0; y < (p ? h / 2 : h); y++)
          std::memcpy(dst[p] + size_t(y) * dstStride[p], planes[p] + ptrdiff_t(y) * strides[p], p ? w / 2 : w);
      return;
    }
    if (!sws)
      sws = sws_getContext(w, h, AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_YUV420P, SWS_AREA | SWS_ACCURATE_RND,
                           nullptr, nullptr, nullptr);
    if (sws) sws_scale(sws, planes, strides, 0, h, dst, dstStride);
  }
  virtual ~Impl() { sws_freeContext(sws); }
  Impl(int w, int h) : width(w), height(h) {}
  virtual bool ok() const = 0;
  virtual bool next(std::vector<uint8_t> &out) = 0;
};

namespace {

// Decodes only the video stream, reading packets on demand so that each next() call yields exactly
// one converted picture.
struct FFmpegPictures : PictureReader::Impl {
  Input in;
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  bool flushed = false;
  FFmpegPictures(const std::string &path, int w, int h) : Impl(w, h), in(path, false) {}
  ~FFmpegPictures() override {
    av_frame_free(&frame);
    av_packet_free(&pkt);
  }
  bool ok() const override { return in.error.empty() && in.video; }
  // Converts one decoded frame. It returns false when no frame is ready, when the scaler cannot be
  // built, or, in 4:2:0 mode, when the frame is not YUV420P; in each case next() goes on to read
  // more packets.
  bool receive(std::vector<uint8_t> &out) {
    if (avcodec_receive_frame(in.video, frame) != 0) return false;
    if (planes420) {
      const bool ok = frame->format == AV_PIX_FMT_YUV420P;
      if (ok) planes420Of(frame->data, frame->linesize, frame->width, frame->height, out);
      av_frame_unref(frame);
      return ok;
    }
    // The scaler is built from the first frame's size, format and chroma location.
    if (!sws)
      sws = makeTo444(frame->width, frame->height, AVPixelFormat(frame->format), frame->chroma_location, width,
                      height);
    if (!sws) return false;
    to444(sws, frame->data, frame->linesize, frame->height, width, height, out);
    av_frame_unref(frame);
    return true;
  }
  // Tries to receive a frame, and otherwise feeds the next video packet. At the end of input it
  // sends one null packet to flush and keeps receiving. flushed makes the flush happen once and
  // lets next() return false once the last buffered frame is out.
  bool next(std::vector<uint8_t> &out) override {
    while (true) {
      if (receive(out)) return true;
      if (flushed) return false;
      int r = av_read_frame(in.fmt, pkt);
      if (r < 0) {
        avcodec_send_packet(in.video, nullptr);
        flushed = true;
        continue;
      }
      if (pkt->stream_index == in.videoIndex) avcodec_send_packet(in.video, pkt);
      av_packet_unref(pkt);
    }
  }
};

// libdv renders 4:2:2 with each chroma sample on its pair's first pixel.
struct LibdvPictures : PictureReader::Impl {
  std::ifstream file;
  dv_decoder_t *dv = dv_decoder_new(0, 0, 0);
  // buf holds one frame, pixels the packed YUYV picture, and native the separated 4:2:0 planes.
  std::vector<uint8_t> buf = std::vector<uint8_t>(144000), pixels = std::vector<uint8_t>(720 * 576 * 2), native;
  LibdvPictures(const std::string &path, int w, int h) : Impl(w, h), file(path, std::ios::binary) {
    dv_set_error_log(dv, nullptr);
    dv_set_quality(dv, DV_QUALITY_BEST);
  }
  ~LibdvPictures() override { dv_decoder_free(dv); }
  bool ok() const override { return bool(file); }
  bool next(std::vector<uint8_t> &out) override {
    // Reads a frame the same way as readDvWithLibdv. A short read or a bad header ends the
    // pictures with false.
    if (!file.read((char *)buf.data(), 120000)) return false;
    if (dv_parse_header(dv, buf.data()) < 0) return false;
    if (dv->system == e_dv_system_625_50 && !file.read((char *)buf.data() + 120000, 24000)) return false;
    uint8_t *planes[3] = {pixels.data(), nullptr, nullptr};
    int pitches[3] = {720 * 2, 0, 0};
    dv_decode_full_frame(dv, buf.data(), e_dv_color_yuv, planes, pitches);
    if (planes420) {
      // libdv shows 4:2:0 chroma line r on lines 4 (r / 2) + r % 2 and two lines further down: each field's
      // lines take that field's chroma lines. Reading it back there gives the planes as libdv decoded them.
      if (dv->system != e_dv_system_625_50) return false;
      const size_t luma = 720 * 576, chroma = luma / 4;
      native.resize(luma + 2 * chroma);
      // In packed Y0 Cb Y1 Cr order, every even byte is a Y sample.
      for (size_t i = 0; i < luma; i++) native[i] = pixels[2 * i];
      for (int r = 0; r < 288; r++) {
        const uint8_t *line = pixels.data() + size_t(4 * (r / 2) + r % 2) * 720 * 2;
        for (int k = 0; k < 360; k++) {
          native[luma + size_t(r) * 360 + k] = line[4 * k + 1];
          native[luma + chroma + size_t(r) * 360 + k] = line[4 * k + 3];
        }
      }
      const uint8_t *src[4] = {native.data(), native.data() + luma, native.data() + luma + chroma, nullptr};
      const int strides[4] = {720, 360, 360, 0};
      planes420Of(src, strides, 720, 576, out);
      return true;
    }
    // Converts the packed 720-wide YUYV picture with chroma placed on the left pixel of each pair,
    // as the note on this class states.
    if (!sws) sws = makeTo444(720, dv->height, AV_PIX_FMT_YUYV422, AVCHROMA_LOC_LEFT, width, height);
    if (!sws) return false;
    const uint8_t *src[4] = {pixels.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {720 * 2, 0, 0, 0};
    to444(sws, src, strides, dv->height, width, height, out);
    return true;
  }
};

}  // namespace

// Picks the libdv or FFmpeg source. The mode flag is set before any next() call, since both
// sources read it on every picture. A source that fails ok() is dropped, and next() then always
// returns false.
PictureReader::PictureReader(const std::string &path, int width, int height, bool withLibdv, bool planes420) {
  if (withLibdv)
    impl_ = new LibdvPictures(path, width, height);
  else
    impl_ = new FFmpegPictures(path, width, height);
  impl_->planes420 = planes420;
  if (!impl_->ok()) {
    delete impl_;
    impl_ = nullptr;
  }
}

PictureReader::~PictureReader() { delete impl_; }

// With no source left, this returns false at once.
bool PictureReader::next(std::vector<uint8_t> &yuv444) { return impl_ && impl_->next(yuv444); }

// Decodes every picture through FFmpeg only to count them; the 16 × 16 output keeps each
// conversion small.
int countPictures(const std::string &path) {
  PictureReader reader(path, 16, 16);
  std::vector<uint8_t> pic;
  int n = 0;
  while (reader.next(pic)) n++;
  return n;
}

// Reads the reference through FFmpeg and the candidate through either decoder, both as 4:4:4 at
// width × height. It compares them frame by frame until frames is reached (0 means all) or either
// file ends. It sums squared differences per plane and, for chroma, squares the mean difference of
// each 8 × 8 block.
Psnr psnrOf(const std::string &reference, const std::string &candidate, int width, int height, int frames,
            bool candidateWithLibdv, bool referenceMovedDown) {
  PictureReader ref(reference, width, height), cand(candidate, width, height, candidateWithLibdv);
  std::vector<uint8_t> a, b;
  double planeSq[3] = {0, 0, 0}, blockSq = 0;  // luma, Cb, Cr
  long blocks = 0;
  Psnr p;
  const size_t plane = size_t(width) * height;
  const int first = referenceMovedDown ? 2 : 0;
  const size_t compared = size_t(width) * size_t(height - first);
  while ((frames == 0 || p.frames < frames) && ref.next(a) && cand.next(b)) {
    // memmove moves each reference plane down one row; row 0 keeps its old contents. Comparisons
    // then start at row 2, so at 720 × 576 compared is 720 × 574 = 413280 samples per plane.
    if (referenceMovedDown)
      for (int c = 0; c < 3; c++)
        std::memmove(&a[c * plane + size_t(width)], &a[c * plane], plane - size_t(width));
    for (int c = 0; c < 3; c++)
      for (size_t i = c * plane + size_t(first) * width; i < (c + 1) * plane; i++) {
        double d = double(a[i]) - b[i];
        planeSq[c] += d * d;
      }
    // The mean difference over a block's 64 samples keeps an even shift of colour while letting
    // differences of opposite sign cancel; only whole blocks inside the picture count.
    for (int c = 1; c < 3; c++)
      for (int by = first; by + 8 <= height; by += 8)
        for (int bx = 0; bx + 8 <= width; bx += 8) {
          double d = 0;
          for (int y = by; y < by + 8; y++)
            for (int x = bx; x < bx + 8; x++) {
              size_t k = c * plane + size_t(y) * width + x;
              d += double(a[k]) - b[k];
            }
          d /= 64;
          blockSq += d * d;
          blocks++;
        }
    p.frames++;
  }
  if (!p.frames) return p;
  // Gives PSNR for an 8-bit peak of 255, with zero error reported as 99 instead of infinity: an
  // MSE of 1 gives 10 × log10(65025) ≈ 48.13 dB.
  auto db = [](double mse) { return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0; };
  p.luma = db(planeSq[0] / (double(compared) * p.frames));
  // Cb and Cr are pooled, so the divisor is twice the per-plane sample count.
  p.chroma = db((planeSq[1] + planeSq[2]) / (2.0 * compared * p.frames));
  p.cb = db(planeSq[1] / (double(compared) * p.frames));
  p.cr = db(planeSq[2] / (double(compared) * p.frames));
  p.chromaBlocks = db(blocks ? blockSq / blocks : 0);
  return p;
}

// Compares both files as 4:2:0 planes at width × height with no conversion to 4:4:4, so each
// decoder's own chroma lines are scored. The reference always goes through FFmpeg.
Psnr planePsnrOf(const std::string &reference, const std::string &dv, int width, int height, int frames,
                 bool dvWithLibdv) {
  PictureReader ref(reference, width, height, false, true), cand(dv, width, height, dvWithLibdv, true);
  std::vector<uint8_t> a, b;
  const size_t luma = size_t(width) * height, chroma = luma / 4;
  double sq[3] = {0, 0, 0};
  Psnr p;
  while ((frames == 0 || p.frames < frames) && ref.next(a) && cand.next(b)) {
    for (size_t i = 0; i < a.size(); i++) {
      const double d = double(a[i]) - b[i];
      // Buffer position picks the plane: below luma is Y, the next chroma bytes are Cb, and the
      // rest are Cr.
      sq[i < luma ? 0 : i < luma + chroma ? 1 : 2] += d * d;
    }
    p.frames++;
  }
  if (!p.frames) return p;
  auto db = [](double mse) { return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0; };
  p.luma = db(sq[0] / (double(luma) * p.frames));
  p.cb = db(sq[1] / (double(chroma) * p.frames));
  p.cr = db(sq[2] / (double(chroma) * p.frames));
  p.chroma = db((sq[1] + sq[2]) / (2.0 * chroma * p.frames));
  return p;
}

// Goertzel recurrence over count samples of one channel. s = x + 2cos(w)·s1 − s2, and s1² + s2² −
// coeff·s1·s2 at the end is the squared magnitude of the signal's component at freq.
static double goertzelPower(const std::vector<int16_t> &x, int channels, int channel, size_t from, size_t count,
                            double freq, int rate) {
  double w = 2 * M_PI * freq / rate, coeff = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (size_t i = 0; i < count; i++) {
    double s = x[(from + i) * channels + channel] + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// The window is clamped to the available samples, and a start past the end gives 0. A 10 Hz scan
// from lo to hi is followed by 0.5 Hz steps within ±10 Hz of the best. For a 1000 Hz tone scanned
// from 100 to 5000, the coarse pass lands on 1000 and the fine pass checks 990 to 1010. An empty
// window returns lo.
double dominantFrequency(const std::vector<int16_t> &interleaved, int channels, int channel, int rate, size_t from,
                         size_t count, double lo, double hi) {
  size_t total = interleaved.size() / size_t(channels);
  if (from >= total) return 0;
  if (from + count > total) count = total - from;
  double best = lo, bestPower = -1;
  for (double f = lo; f <= hi; f += 10) {
    double p = goertzelPower(interleaved, channels, channel, from, count, f, rate);
    if (p > bestPower) bestPower = p, best = f;
  }
  double center = best;
  for (double f = center - 10; f <= center + 10; f += 0.5) {
    double p = goertzelPower(interleaved, channels, channel, from, count, f, rate);
    if (p > bestPower) bestPower = p, best = f;
  }
  return best;
}

// The sample is widened to int before abs, so −32768 gives 32768; an empty vector gives 0.
int peakOf(const std::vector<int16_t> &samples) {
  int peak = 0;
  for (int16_t s : samples) peak = std::max(peak, std::abs(int(s)));
  return peak;
}

// Returns the first frame index whose first-channel sample exceeds threshold in absolute value, or
// −1; other channels are not examined.
long firstLoudSample(const std::vector<int16_t> &interleaved, int channels, int threshold) {
  for (size_t i = 0; i * channels < interleaved.size(); i++)
    if (std::abs(int(interleaved[i * channels])) > threshold) return long(i);
  return -1;
}

// Same test scanning backwards: i-- > 0 visits the indices from total − 1 down to 0.
long lastLoudSample(const std::vector<int16_t> &interleaved, int channels, int threshold) {
  for (size_t i = interleaved.size() / channels; i-- > 0;)
    if (std::abs(int(interleaved[i * channels])) > threshold) return long(i);
  return -1;
}

// Returns the whole file as bytes; a file that cannot be opened gives an empty string.
static std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs argv with stdout and stderr redirected to two fresh files made by mkstemp, waits for the
// child, then reads both files back and deletes them. posix_spawn does not search PATH, so argv[0]
// must be a path. status is set only on a normal exit, so a failed spawn or a signal leaves its
// default.
RunResult runProgram(const std::vector<std::string> &argv) {
  RunResult result;
  char outName[] = "/tmp/zorvan-run-out-XXXXXX", errName[] = "/tmp/zorvan-run-err-XXXXXX";
  int outFd = mkstemp(outName), errFd = mkstemp(errName);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent's descriptors are closed after the child has finished, and the output is then read
  // back by file name.
  close(outFd);
  close(errFd);
  result.out = slurp(outName);
  result.err = slurp(errName);
  unlink(outName);
  unlink(errName);
  return result;
}

// Joins a name to the fixture directory fixed at build time.
std::string fixture(const std::string &name) { return std::string(ZORVAN_FIXTURE_DIR) + "/" + name; }

// Makes a per-test directory at test-output/area/Suite.Name under the build directory. A '/' in
// the names becomes '_' so the name stays one path component. Leftovers are removed before it is
// created, and the destructor removes it again.
ScratchFolder::ScratchFolder(const std::string &area) {
  const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char &c : name)
    if (c == '/') c = '_';
  dir_ = std::filesystem::path(ZORVAN_BINARY_DIR) / "test-output" / area / name;
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
}

ScratchFolder::~ScratchFolder() { std::filesystem::remove_all(dir_); }

// Drawing a movie's frame into its graphics world: the sample each enabled video track shows at the movie's
// time, decoded with libavcodec (or taken as it is for uncompressed pixels) and converted with libswscale to
// the world's pixel format and the track's size.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/intreadwrite.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <vector>

#include "qt_deferred_pixels.h"
#include "qt_images.h"
#include "qt_movie_io.h"
#include "qt_movie_model.h"
#include "qt_movies.h"

namespace qtm {

namespace {

// Codec types of image descriptions and what decodes them: an FFmpeg decoder, or uncompressed pixels.
struct CodecEntry {
  OSType type;
  AVCodecID codec;     // AV_CODEC_ID_NONE for uncompressed pixels
  AVPixelFormat raw;   // the pixels' layout when uncompressed
};

constexpr CodecEntry kCodecs[] = {
    {FOUR_CC("dvc "), AV_CODEC_ID_DVVIDEO, AV_PIX_FMT_NONE}, {FOUR_CC("dvcp"), AV_CODEC_ID_DVVIDEO, AV_PIX_FMT_NONE},
    {FOUR_CC("dvpp"), AV_CODEC_ID_DVVIDEO, AV_PIX_FMT_NONE}, {FOUR_CC("dv5n"), AV_CODEC_ID_DVVIDEO, AV_PIX_FMT_NONE},
    {FOUR_CC("dv5p"), AV_CODEC_ID_DVVIDEO, AV_PIX_FMT_NONE}, {FOUR_CC("dvh5"), AV_CODEC_ID_DVVIDEO, AV_PIX_FMT_NONE},
    {FOUR_CC("dvh6"), AV_CODEC_ID_DVVIDEO, AV_PIX_FMT_NONE}, {FOUR_CC("dvhq"), AV_CODEC_ID_DVVIDEO, AV_PIX_FMT_NONE},
    {FOUR_CC("dvhp"), AV_CODEC_ID_DVVIDEO, AV_PIX_FMT_NONE}, {FOUR_CC("jpeg"), AV_CODEC_ID_MJPEG, AV_PIX_FMT_NONE},
    {FOUR_CC("mjpa"), AV_CODEC_ID_MJPEG, AV_PIX_FMT_NONE},   {FOUR_CC("mp4v"), AV_CODEC_ID_MPEG4, AV_PIX_FMT_NONE},
    {FOUR_CC("avc1"), AV_CODEC_ID_H264, AV_PIX_FMT_NONE},    {FOUR_CC("apcn"), AV_CODEC_ID_PRORES, AV_PIX_FMT_NONE},
    {FOUR_CC("apch"), AV_CODEC_ID_PRORES, AV_PIX_FMT_NONE},  {FOUR_CC("apcs"), AV_CODEC_ID_PRORES, AV_PIX_FMT_NONE},
    {FOUR_CC("2vuy"), AV_CODEC_ID_NONE, AV_PIX_FMT_UYVY422}, {FOUR_CC("yuvs"), AV_CODEC_ID_NONE, AV_PIX_FMT_YUYV422},
    {FOUR_CC("j420"), AV_CODEC_ID_NONE, AV_PIX_FMT_YUV420P}, {FOUR_CC("y420"), AV_CODEC_ID_NONE, AV_PIX_FMT_YUV420P},
    {FOUR_CC("BGRA"), AV_CODEC_ID_NONE, AV_PIX_FMT_BGRA},    {k32ARGBPixelFormat, AV_CODEC_ID_NONE, AV_PIX_FMT_ARGB},
};

// Largest picture drawn; the movie reader refuses tracks that ask for more.
constexpr int kMaxPictureSide = 4096;

// 'raw ' pixels by depth.
AVPixelFormat rawByDepth(int depth) {
  switch (depth) {
    case 16: return AV_PIX_FMT_RGB555BE;
    case 24: return AV_PIX_FMT_RGB24;
    case 32: return AV_PIX_FMT_ARGB;
    default: return AV_PIX_FMT_NONE;
  }
}

// Pixel formats of worlds.
AVPixelFormat worldFormat(OSType pixelFormat) {
  switch (pixelFormat) {
    case k32ARGBPixelFormat: return AV_PIX_FMT_ARGB;
    case k2vuyPixelFormat: return AV_PIX_FMT_UYVY422;
    case FOUR_CC("yuvs"): return AV_PIX_FMT_YUYV422;
    case FOUR_CC("BGRA"): return AV_PIX_FMT_BGRA;
    case 0x18: return AV_PIX_FMT_RGB24;
    default: return AV_PIX_FMT_NONE;
  }
}

OSErr readSample(MediaRecord &m, int64_t n, std::vector<uint8_t> *out) {
  const SampleRun *r = m.runOfSample(n);
  if (!r) return invalidSampleNum;
  DataRef *ref = m.dataRefOfDescription(r->descIndex);
  if (!ref) return badDataRefIndex;
  OSErr err = m.openData(ref);
  if (err) return err;
  const int64_t at = r->offset + (n - r->firstSample) * int64_t(r->size);
  int64_t fileSize = 0;
  err = ref->file->size(&fileSize);
  if (err) return err;
  if (at > fileSize || int64_t(r->size) > fileSize - at) return ioErr;  // the file is shorter than its table
  out->resize(size_t(r->size) + AV_INPUT_BUFFER_PADDING_SIZE);
  std::fill(out->begin() + long(r->size), out->end(), 0);
  err = ref->file->read(at, out->data(), r->size);
  out->resize(r->size);
  return err ? ioErr : noErr;
}

}  // namespace

struct TrackRenderer {
  int32_t descIndex = 0;
  AVCodecContext *ctx = nullptr;
  AVFrame *frame = nullptr;
  AVFrame *next = nullptr;
  AVPacket *pkt = nullptr;
  SwsContext *sws = nullptr;
  AVPixelFormat raw = AV_PIX_FMT_NONE;
  int width = 0, height = 0;
  bool intra = true;
  std::vector<uint8_t> sample;
  std::vector<uint8_t> scratch;

  ~TrackRenderer() {
    avcodec_free_context(&ctx);
    av_frame_free(&frame);
    av_frame_free(&next);
    av_packet_free(&pkt);
    sws_freeContext(sws);
  }

  // Prepares to decode samples of description `index`.
  OSErr open(const MediaRecord &m, int32_t index) {
    avcodec_free_context(&ctx);
    descIndex = 0;
    const std::vector<uint8_t> &d = m.descriptions[size_t(index - 1)];
    if (d.size() < kImageDescriptionFixedSize) return badImageDescription;
    const auto *id = reinterpret_cast<const ImageDescription *>(d.data());
    width = id->width;
    height = id->height;
    if (width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide) return badImageDescription;
    const CodecEntry *e = nullptr;
    for (const CodecEntry &c : kCodecs)
      if (c.type == id->cType) e = &c;
    raw = AV_PIX_FMT_NONE;
    if (id->cType == kRawCodecType) {
      raw = rawByDepth(id->depth);
      if (raw == AV_PIX_FMT_NONE) return noCodecErr;
    } else if (!e) {
      return noCodecErr;
    } else if (e->codec == AV_CODEC_ID_NONE) {
      raw = e->raw;
    }
    if (!frame && !(frame = av_frame_alloc())) return memFullErr;
    if (!next && !(next = av_frame_alloc())) return memFullErr;
    if (!pkt && !(pkt = av_packet_alloc())) return memFullErr;
    if (raw == AV_PIX_FMT_NONE) {
      const AVCodec *codec = avcodec_find_decoder(e->codec);
      if (!codec) return noCodecErr;
      ctx = avcodec_alloc_context3(codec);
      if (!ctx) return memFullErr;
      ctx->width = width;
      ctx->height = height;
      ctx->codec_tag = id->cType;
      ctx->thread_count = 1;
      // Extension atoms of the description: 'avcC' carries the decoder's configuration.
      size_t at = kImageDescriptionFixedSize;
      while (at + 8 <= d.size()) {
        uint32_t size = AV_RB32(&d[at]);
        if (size < 8 || size > d.size() - at) break;
        if (std::memcmp(&d[at + 4], "avcC", 4) == 0 && !ctx->extradata) {
          ctx->extradata = static_cast<uint8_t *>(av_mallocz(size - 8 + AV_INPUT_BUFFER_PADDING_SIZE));
          if (!ctx->extradata) return memFullErr;
          std::memcpy(ctx->extradata, &d[at + 8], size - 8);
          ctx->extradata_size = int(size - 8);
        }
        at += size;
      }
      if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return codecErr;
      }
      const AVCodecDescriptor *desc = avcodec_descriptor_get(e->codec);
      intra = desc && (desc->props & AV_CODEC_PROP_INTRA_ONLY);
    }
    descIndex = index;
    return noErr;
  }

  // Decodes sample n (from 0) into `frame`; inter-coded samples are decoded from the key frame before them.
  OSErr decode(MediaRecord &m, int64_t n) {
    int64_t from = n;
    if (!intra) {
      while (from > 0) {
        const SampleRun *r = m.runOfSample(from);
        if (!(r->flags & mediaSampleNotSync)) break;
        from = std::max<int64_t>(0, r->firstSample - 1);  // a run shares its flags
      }
    }
    bool got = false;
    for (int64_t k = from; k <= n; k++) {
      OSErr err = readSample(m, k, &sample);
      if (err) return err;
      pkt->data = sample.data();
      pkt->size = int(sample.size());
      int ret = avcodec_send_packet(ctx, pkt);
      if (ret < 0 && ret != AVERROR(EAGAIN)) return codecBadDataErr;
      got |= receiveAll();
    }
    // Whatever the decoder still holds comes out at the drain; the last picture out is sample n's.
    avcodec_send_packet(ctx, nullptr);
    got |= receiveAll();
    avcodec_flush_buffers(ctx);
    return got ? noErr : codecBadDataErr;
  }

  // Takes every picture the decoder has ready, keeping the last in `frame` (a call that finds none would
  // clear the frame it is given, so each is received into `next` first).
  bool receiveAll() {
    bool got = false;
    while (avcodec_receive_frame(ctx, next) == 0) {
      av_frame_unref(frame);
      av_frame_move_ref(frame, next);
      got = true;
    }
    return got;
  }

  // Draws sample n of the track into the world's pixel map, scaled to w x h at the map's origin.
  OSErr draw(MediaRecord &m, int64_t n, const PixMap &pm, int w, int h) {
    const SampleRun *r = m.runOfSample(n);
    if (!r) return invalidSampleNum;
    if (descIndex != r->descIndex) {
      OSErr err = open(m, r->descIndex);
      if (err) return err;
    }
    const uint8_t *srcData[4] = {};
    int srcLines[4] = {};
    int sw = width, sh = height;
    AVPixelFormat sf;
    if (raw != AV_PIX_FMT_NONE) {
      OSErr err = readSample(m, n, &sample);
      if (err) return err;
      uint8_t *planes[4];
      int lines[4];
      int need = av_image_fill_arrays(planes, lines, sample.data(), raw, width, height, 1);
      if (need < 0 || size_t(need) > sample.size()) return codecBadDataErr;
      for (int i = 0; i < 4; i++) srcData[i] = planes[i], srcLines[i] = lines[i];
      sf = raw;
    } else {
      OSErr err = decode(m, n);
      if (err) return err;
      for (int i = 0; i < 4; i++) srcData[i] = frame->data[i], srcLines[i] = frame->linesize[i];
      sw = frame->width;
      sh = frame->height;
      sf = AVPixelFormat(frame->format);
      if (sw <= 0 || sh <= 0 || sw > kMaxPictureSide || sh > kMaxPictureSide) return codecBadDataErr;
    }
    const AVPixelFormat df = worldFormat(pm.pixelFormat);
    if (df == AV_PIX_FMT_NONE) return paramErr;
    const int worldW = pm.bounds.right - pm.bounds.left, worldH = pm.bounds.bottom - pm.bounds.top;
    if (w <= 0 || h <= 0) w = sw, h = sh;
    // The track's rectangle starts at the movie's origin; the part inside the world is drawn.
    const int x0 = -pm.bounds.left, y0 = -pm.bounds.top;
    const bool direct = x0 == 0 && y0 == 0 && w == worldW && h == worldH;
    sws = sws_getCachedContext(sws, sw, sh, sf, w, h, df, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws) return codecErr;
    if (direct) {
      uint8_t *dst[4] = {reinterpret_cast<uint8_t *>(pm.baseAddr)};
      int dstLines[4] = {int(pm.rowBytes)};
      sws_scale(sws, srcData, srcLines, 0, sh, dst, dstLines);
      return noErr;
    }
    const int bpp = av_get_padded_bits_per_pixel(av_pix_fmt_desc_get(df)) / 8;
    const int line = w * bpp;
    scratch.resize(size_t(line) * size_t(h));
    uint8_t *dst[4] = {scratch.data()};
    int dstLines[4] = {line};
    sws_scale(sws, srcData, srcLines, 0, sh, dst, dstLines);
    const int cx0 = std::max(0, x0), cy0 = std::max(0, y0);
    const int cx1 = std::min(worldW, x0 + w), cy1 = std::min(worldH, y0 + h);
    for (int y = cy0; y < cy1; y++)
      std::memcpy(pm.baseAddr + y * pm.rowBytes + cx0 * bpp, scratch.data() + (y - y0) * line + (cx0 - x0) * bpp,
                  size_t(cx1 - cx0) * bpp);
    return noErr;
  }
};

OSErr drawMovie(MovieRecord *movie) {
  PixMapHandle pmh = GetGWorldPixMap(movie->gworld);
  if (!pmh || !*pmh) return paramErr;
  qt::drawDeferredPicture(pmh);  // the tracks may cover only part of the world
  const PixMap &pm = **pmh;
  OSErr result = noErr;
  for (auto &t : movie->tracks) {
    if (!t->enabled || !t->media || t->media->type != VideoMediaType) continue;
    int64_t mt = t->mediaTimeAt(movie->time);
    if (mt < 0 && movie->time > 0 && movie->time == movie->duration()) mt = t->mediaTimeAt(movie->time - 1);
    if (mt < 0) continue;  // nothing of this track shows now
    const SampleRun *r = t->media->runAtTime(mt);
    if (!r) continue;
    const int64_t n = r->firstSample + (mt - r->startTime) / r->duration;
    if (!t->renderer) t->renderer = std::make_shared<TrackRenderer>();
    OSErr err = t->renderer->draw(*t->media, n, pm, t->width >> 16, t->height >> 16);
    if (err && !result) result = err;
  }
  return result;
}

}  // namespace qtm

OSErr UpdateMovie(Movie theMovie) {
  if (!theMovie) return qtm::setMoviesError(invalidMovie);
  theMovie->needsDraw = true;
  return qtm::setMoviesError(noErr);
}

void MoviesTask(Movie theMovie, [[maybe_unused]] long maxMilliSecToUse) {
  if (!theMovie) return;  // every movie: none here plays by itself
  if (!theMovie->gworld || (!theMovie->needsDraw && theMovie->drawnTime == theMovie->time)) return;
  OSErr err = qtm::drawMovie(theMovie);
  theMovie->needsDraw = false;
  theMovie->drawnTime = theMovie->time;
  qtm::setMoviesError(err);
}

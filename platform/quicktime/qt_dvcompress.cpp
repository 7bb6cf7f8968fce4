// DV compression of '2vuy' frames: codec 'dvc ' over libavcodec's dvvideo encoder.
// NTSC frames (720x480) become 4:1:1 and PAL frames (720x576) 4:2:0 (qt_dvconvert.h), then one DV frame
// of 120000 or 144000 bytes each. Everything a frame needs is made when the sequence begins.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>
#include <vector>
#include <memory>
#include <new>

#include "qt_av_errors.h"
#include "qt_dvconvert.h"
#include "qt_images.h"
#include "qt_sequences.h"
#include "qt_workers.h"

namespace {

struct DVStandard {
  short width, height;
  AVPixelFormat encoderFormat;
  AVRational timeBase;
  AVRational pixelAspect;  // 4:3 pictures
  long frameBytes;
  const char *name;
};

const DVStandard kNTSC = {720, 480, AV_PIX_FMT_YUV411P, {1001, 30000}, {10, 11}, 120000, "DV - NTSC"};
const DVStandard kPAL = {720, 576, AV_PIX_FMT_YUV420P, {1, 25}, {59, 54}, 144000, "DV - PAL"};

// The standard of a '2vuy' pixel map that codec cType can compress, or null with the reason in *err.
const DVStandard *standardFor(PixMapHandle src, const Rect *srcRect, CodecType cType, OSErr *err) {
  *err = noErr;
  if (cType != kDVCNTSCCodecType && cType != kDVCPALCodecType) {
    *err = noCodecErr;
    return nullptr;
  }
  if (!src || !*src) {
    *err = paramErr;
    return nullptr;
  }
  const PixMap &pm = **src;
  if (pm.pixelFormat != k2vuyPixelFormat || !pm.baseAddr) {
    *err = codecUnimpErr;
    return nullptr;
  }
  const Rect &b = pm.bounds;
  if (srcRect && (srcRect->left != b.left || srcRect->top != b.top || srcRect->right != b.right ||
                  srcRect->bottom != b.bottom)) {
    *err = codecSizeErr;  // the whole frame or nothing: DV has one picture size per standard
    return nullptr;
  }
  const int width = b.right - b.left, height = b.bottom - b.top;
  const DVStandard *standard = nullptr;
  if (width == kNTSC.width && height == kNTSC.height && cType == kDVCNTSCCodecType) standard = &kNTSC;
  if (width == kPAL.width && height == kPAL.height) standard = &kPAL;
  if (!standard || pm.rowBytes < long(width) * 2) {
    *err = codecSizeErr;
    return nullptr;
  }
  return standard;
}

class CompressionSequence : public qt::Sequence {
 public:
  ~CompressionSequence() override {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&encoder);
    av_buffer_pool_uninit(&packets);
  }

  const DVStandard *standard = nullptr;
  CodecType cType = 0;
  AVCodecContext *encoder = nullptr;
  qt::DVConverter converter;
  AVFrame *frame = nullptr;   // the planar picture handed to the encoder, made once
  AVPacket *packet = nullptr;
  AVBufferPool *packets = nullptr;  // the encoder's output blocks, reused frame after frame
  int64_t frameCount = 0;
};

// The encoder asks for its output block here, so that a frame costs no fresh allocation.
int getPacketBuffer(AVCodecContext *encoder, AVPacket *pkt, int flags) {
  auto *s = static_cast<CompressionSequence *>(encoder->opaque);
  if (pkt->size > s->standard->frameBytes) return AVERROR(EINVAL);
  pkt->buf = av_buffer_pool_get(s->packets);
  if (!pkt->buf) return AVERROR(ENOMEM);
  pkt->data = pkt->buf->data;
  std::memset(pkt->data + pkt->size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  return 0;
}

OSErr openEncoder(CompressionSequence *s) {
  const DVStandard &std = *s->standard;
  const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_DVVIDEO);
  if (!codec) return noCodecErr;
  s->encoder = avcodec_alloc_context3(codec);
  s->frame = av_frame_alloc();
  s->packet = av_packet_alloc();
  s->packets = av_buffer_pool_init(size_t(std.frameBytes) + AV_INPUT_BUFFER_PADDING_SIZE, nullptr);
  if (!s->encoder || !s->frame || !s->packet || !s->packets) return memFullErr;

  AVCodecContext *c = s->encoder;
  c->width = std.width;
  c->height = std.height;
  c->pix_fmt = std.encoderFormat;
  c->time_base = std.timeBase;
  c->framerate = AVRational{std.timeBase.den, std.timeBase.num};
  c->sample_aspect_ratio = std.pixelAspect;
  c->chroma_sample_location = AVCHROMA_LOC_TOPLEFT;  // DV's chroma siting
  c->color_range = AVCOL_RANGE_MPEG;
  c->field_order = AV_FIELD_BB;  // DV is bottom field first in both standards
  // Interlaced DCT where a block's fields differ more than its frame's lines do.
  c->flags |= AV_CODEC_FLAG_INTERLACED_DCT;
  // Video segments are coded independently, so slices give the same bytes as one thread.
  c->thread_type = FF_THREAD_SLICE;
  c->thread_count = std::min(qt::usableCPUs(), 16);  // past 16, waking the threads costs more than they give
  c->opaque = s;
  c->get_encode_buffer = getPacketBuffer;
  int averr = avcodec_open2(c, codec, nullptr);
  if (averr < 0) return OSErrFromAVERROR(averr, codecErr);

  s->frame->format = std.encoderFormat;
  s->frame->width = std.width;
  s->frame->height = std.height;
  s->frame->interlaced_frame = 1;
  s->frame->top_field_first = 0;
  s->frame->sample_aspect_ratio = std.pixelAspect;
  s->frame->chroma_location = AVCHROMA_LOC_TOPLEFT;
  averr = av_frame_get_buffer(s->frame, 0);
  if (averr < 0) return OSErrFromAVERROR(averr, codecErr);
  return noErr;
}

void convertBand(void *converter, int band) { static_cast<qt::DVConverter *>(converter)->run(band); }

OSErr openConverter(CompressionSequence *s) {
  const DVStandard &std = *s->standard;
  const bool pal = std.encoderFormat == AV_PIX_FMT_YUV420P;
  if (!s->converter.prepare(std.width, std.height, pal, qt::bandThreads() * 2)) return memFullErr;
  return noErr;
}

// The conversion runs in bands on the image calls' workers; the encoder's own threads then take the
// frame's video segments.
void convertFrame(CompressionSequence *s, const PixMap &pm) {
  AVFrame *f = s->frame;
  qt::DVConverter::Planes planes = {{f->data[0], f->data[1], f->data[2]}, {f->linesize[0], f->linesize[1], f->linesize[2]}};
  s->converter.setFrame(reinterpret_cast<const uint8_t *>(pm.baseAddr), pm.rowBytes, planes);
  qt::runBands(convertBand, &s->converter, s->converter.bands());
}

void fillDescription(ImageDescription *d, const DVStandard &std, CodecType cType, CodecQ spatialQuality,
                     CodecQ temporalQuality) {
  std::memset(d, 0, sizeof *d);
  d->idSize = sizeof(ImageDescription);
  d->cType = cType;
  d->vendor = int32_t(kAppleManufacturer);
  d->temporalQuality = temporalQuality;
  d->spatialQuality = spatialQuality;
  d->width = std.width;
  d->height = std.height;
  d->hRes = Long2Fix(72);
  d->vRes = Long2Fix(72);
  d->dataSize = int32_t(std.frameBytes);
  d->frameCount = 1;
  d->name[0] = static_cast<unsigned char>(std::strlen(std.name));
  std::memcpy(d->name + 1, std.name, d->name[0]);
  d->depth = 24;
  d->clutID = -1;
}

}  // namespace

OSErr GetMaxCompressionSize(PixMapHandle src, const Rect *srcRect, short colorDepth, CodecQ quality,
                            CodecType cType, CodecComponent codec, long *size) {
  if (!size) return paramErr;
  OSErr err;
  const DVStandard *std = standardFor(src, srcRect, cType, &err);
  if (!std) return err;
  *size = std->frameBytes;
  return noErr;
}

OSErr CompressSequenceBegin(ImageSequence *seqID, PixMapHandle src, PixMapHandle prev, const Rect *srcRect,
                            const Rect *prevRect, short colorDepth, CodecType cType, CodecComponent codec,
                            CodecQ spatialQuality, CodecQ temporalQuality, long keyFrameRate, CTabHandle ctable,
                            CodecFlags flags, ImageDescriptionHandle desc) {
  if (!seqID) return paramErr;
  *seqID = 0;
  OSErr err;
  const DVStandard *std = standardFor(src, srcRect, cType, &err);
  if (!std) return err;

  auto s = std::unique_ptr<CompressionSequence>(new (std::nothrow) CompressionSequence());
  if (!s) return memFullErr;
  s->standard = std;
  s->cType = cType;
  if ((err = openEncoder(s.get()))) return err;
  if ((err = openConverter(s.get()))) return err;

  if (desc) {
    SetHandleSize(reinterpret_cast<Handle>(desc), sizeof(ImageDescription));
    if ((err = MemError())) return err;
    fillDescription(*desc, *std, cType, spatialQuality, temporalQuality);
  }
  ImageSequence id = qt::addSequence(std::move(s));
  if (!id) return memFullErr;
  *seqID = id;
  return noErr;
}

OSErr CompressSequenceFrame(ImageSequence seqID, PixMapHandle src, const Rect *srcRect, CodecFlags flags, Ptr data,
                            long *dataSize, UInt8 *similarity, void *asyncCompletionProc) {
  auto *s = qt::findSequence<CompressionSequence>(seqID);
  if (!s || !data || !dataSize || asyncCompletionProc) return paramErr;
  OSErr err;
  const DVStandard *std = standardFor(src, srcRect, s->cType, &err);
  if (!std) return err;
  if (std != s->standard) return codecSizeErr;  // a sequence keeps the frame size it began with

  convertFrame(s, **src);

  s->frame->pts = s->frameCount++;
  int averr = avcodec_send_frame(s->encoder, s->frame);
  if (averr >= 0) averr = avcodec_receive_packet(s->encoder, s->packet);
  if (averr < 0) return OSErrFromAVERROR(averr, codecErr);
  if (s->packet->size != std->frameBytes) {
    av_packet_unref(s->packet);
    return codecErr;
  }
  std::memcpy(data, s->packet->data, size_t(std->frameBytes));
  av_packet_unref(s->packet);
  *dataSize = std->frameBytes;
  if (similarity) *similarity = 0;  // every DV frame is a key frame
  return noErr;
}

// DV compression of '2vuy' frames: codec 'dvc ' over libavcodec's dvvideo encoder.
// NTSC frames (720x480) become 4:1:1 and PAL frames (720x576) 4:2:0 (qt_dvconvert.h), frame-wise or field
// by field as the pixel map's field information says, then one DV frame of 120000 or 144000 bytes each.
// Everything a frame needs is made when the sequence begins, but for its threads: the frame encoders come with
// the first frame of a deferral, the encoder's slice threads with the first frame compressed in its call.
// A pixel map whose world still holds the picture it is to be drawn with (qt_deferred_pixels.h) gives PAL's
// 4:2:0 straight from the picture where the picture can; otherwise it is drawn and converted as any other.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "qt_av_errors.h"
#include "qt_deferred_compression.h"
#include "qt_deferred_pixels.h"
#include "qt_dv_standard.h"
#include "qt_dvconvert.h"
#include "qt_images.h"
#include "qt_page_block.h"
#include "qt_sequences.h"
#include "qt_workers.h"

namespace {

// What the compressor needs of a standard: libavcodec's DV profile gives the size, sampling, clock and frame
// bytes; the pixel shape (Rec. 601's, as the sequence's pictures are described) and the codec's name are ours.
struct DVStandard {
  short width, height;
  AVPixelFormat encoderFormat;
  AVRational timeBase;
  AVRational pixelAspect;  // 4:3 pictures
  long frameBytes;
  const char *name;
};

DVStandard makeStandard(bool pal, AVRational pixelAspect, const char *name) {
  const AVDVProfile *profile = DVProfile(pal);
  return DVStandard{short(profile->width),
                    short(profile->height),
                    profile->pix_fmt,
                    profile->time_base,
                    pixelAspect,
                    long(profile->frame_size),
                    name};
}

const DVStandard kNTSC = makeStandard(false, {10, 11}, "DV - NTSC");
const DVStandard kPAL = makeStandard(true, {59, 54}, "DV - PAL");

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

class FrameEncoders;

class CompressionSequence : public qt::Sequence {
 public:
  ~CompressionSequence() override;

  const DVStandard *standard = nullptr;
  CodecType cType = 0;
  int encoderThreads = 1;  // the open encoder's slice threads
  int directThreads = 1;   // the slice threads for frames compressed in their call, taken at the first of them
  int converterBands = 1;
  std::shared_ptr<FrameEncoders> deferred;  // encodes the frames of a deferral; made at the first such frame
  bool deferredUnavailable = false;          // no thread could start: every frame is compressed at once
  AVCodecContext *encoder = nullptr;
  qt::DVConverter converter;
  AVFrame *frame = nullptr;   // the planar picture handed to the encoder, made once
  AVPacket *packet = nullptr;
  AVBufferPool *packets = nullptr;  // the encoder's output blocks, reused frame after frame
  uint8_t *target = nullptr;  // when set, the encoder writes the frame here (with room for its padding)
  int64_t frameCount = 0;
};

void keepTarget([[maybe_unused]] void *opaque, [[maybe_unused]] uint8_t *data) {}

// The encoder asks for its output block here, so that a frame costs no fresh allocation: the sequence's
// target when it has one (the frame is then encoded where it is kept, and not copied there afterwards),
// else a block of the pool.
int getPacketBuffer(AVCodecContext *encoder, AVPacket *pkt, [[maybe_unused]] int flags) {
  auto *s = static_cast<CompressionSequence *>(encoder->opaque);
  if (pkt->size > s->standard->frameBytes) return AVERROR(EINVAL);
  if (s->target)
    pkt->buf = av_buffer_create(s->target, size_t(pkt->size) + AV_INPUT_BUFFER_PADDING_SIZE, keepTarget, nullptr, 0);
  else
    pkt->buf = av_buffer_pool_get(s->packets);
  if (!pkt->buf) return AVERROR(ENOMEM);
  pkt->data = pkt->buf->data;
  std::memset(pkt->data + pkt->size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  return 0;
}

// Opens the sequence's DV encoder with encoderThreads slice threads.
OSErr openCodec(CompressionSequence *s) {
  const DVStandard &std = *s->standard;
  const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_DVVIDEO);
  if (!codec) return noCodecErr;
  s->encoder = avcodec_alloc_context3(codec);
  if (!s->encoder) return memFullErr;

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
  // Interlaced DCT where a block's fields differ more than its frame's lines do; each frame says whether it
  // is asked for (encodeConverted).
  c->flags |= AV_CODEC_FLAG_INTERLACED_DCT;
  // Video segments are coded independently, so slices give the same bytes as one thread.
  c->thread_type = FF_THREAD_SLICE;
  c->thread_count = s->encoderThreads;
  c->opaque = s;
  c->get_encode_buffer = getPacketBuffer;
  int averr = avcodec_open2(c, codec, nullptr);
  if (averr < 0) return OSErrFromAVERROR(averr, codecErr);
  return noErr;
}

OSErr openEncoder(CompressionSequence *s) {
  const DVStandard &std = *s->standard;
  s->frame = av_frame_alloc();
  s->packet = av_packet_alloc();
  s->packets = av_buffer_pool_init(size_t(std.frameBytes) + AV_INPUT_BUFFER_PADDING_SIZE, nullptr);
  if (!s->frame || !s->packet || !s->packets) return memFullErr;
  OSErr err = openCodec(s);
  if (err) return err;

  s->frame->format = std.encoderFormat;
  s->frame->width = std.width;
  s->frame->height = std.height;
  s->frame->interlaced_frame = 1;
  s->frame->top_field_first = 0;
  s->frame->sample_aspect_ratio = std.pixelAspect;
  s->frame->chroma_location = AVCHROMA_LOC_TOPLEFT;
  int averr = av_frame_get_buffer(s->frame, 0);
  if (averr < 0) return OSErrFromAVERROR(averr, codecErr);
  return noErr;
}

// The sequence's encoder opens on one thread: under a deferral its frames go to the frame encoders, and its
// slice threads (the budget's directEncoderThreads, of which libavcodec starts all but the caller's: 7 on 8
// CPUs, 4 to 5 ms) would never run. The first frame compressed in its call opens it again with them; the
// bytes are the same. When it cannot be, the one thread goes on.
void takeDirectThreads(CompressionSequence *s) {
  AVCodecContext *single = s->encoder;
  s->encoder = nullptr;
  s->encoderThreads = s->directThreads;
  s->directThreads = 1;
  if (openCodec(s) == noErr) {
    avcodec_free_context(&single);
  } else {
    avcodec_free_context(&s->encoder);
    s->encoder = single;
    s->encoderThreads = 1;
  }
}

void convertBand(void *converter, int band) { static_cast<qt::DVConverter *>(converter)->run(band); }

OSErr openConverter(CompressionSequence *s) {
  const DVStandard &std = *s->standard;
  const bool pal = std.encoderFormat == AV_PIX_FMT_YUV420P;
  if (!s->converter.prepare(std.width, std.height, pal, s->converterBands)) return memFullErr;
  return noErr;
}

// A picture whose pixel map says it is one field is decimated frame-wise; two fields, or nothing said (DV's
// own pictures are interlaced), field by field.
bool isProgressive(const PixMap &pm) { return pm.fieldInfo.fields == 1; }

void setConverterFrame(CompressionSequence *s, const uint8_t *rows, ptrdiff_t rowBytes, bool progressive) {
  AVFrame *f = s->frame;
  qt::DVConverter::Planes planes = {{f->data[0], f->data[1], f->data[2]}, {f->linesize[0], f->linesize[1], f->linesize[2]}};
  s->converter.setFrame(rows, rowBytes, planes, progressive);
}

// DV's planes straight from a picture that the frame's world is still to be drawn with, where the picture
// gives them (PAL's 4:2:0 of a picture of DV's size): the same bytes as converting its drawn rows.
bool convertPicture(CompressionSequence *s, const qt::DeferredPicture &picture, bool progressive) {
  if (s->standard->encoderFormat != AV_PIX_FMT_YUV420P) return false;
  const AVFrame *f = s->frame;
  const qt::PlaneSet planes = {{f->data[0], f->data[1], f->data[2]},
                               {f->linesize[0], f->linesize[1], f->linesize[2]}};
  return picture.planes420(planes, progressive);
}

// The conversion runs in bands on the image calls' workers; the encoder's own threads then take the
// frame's video segments. A frame whose world still holds its picture is converted from the picture, or else
// drawn into the world first.
void convertFrame(CompressionSequence *s, PixMapHandle src, const qt::DeferredPicture *picture) {
  const PixMap &pm = **src;
  if (picture && convertPicture(s, *picture, isProgressive(pm))) return;
  if (picture) qt::drawDeferredPicture(src);
  setConverterFrame(s, reinterpret_cast<const uint8_t *>(pm.baseAddr), pm.rowBytes, isProgressive(pm));
  qt::runBands(convertBand, &s->converter, s->converter.bands());
}

// Encodes the converted picture into out, one frame of the standard's size. With padded, out has room for
// the encoder's padding after the frame, and the encoder writes there itself.
// The encoder weighs interlaced DCT for each block of an interlaced picture (the fields are two moments,
// and where they differ a block coded field by field keeps more of both). The two fields of a progressive
// picture are one moment: the decisions cost 2 % of the conversion's CPU time and change the blocks they
// choose for no gain, so they are not asked for. The encoder reads the flag as it codes each frame's blocks.
OSErr encodeConverted(CompressionSequence *s, uint8_t *out, bool progressive, bool padded = false) {
  const long frameBytes = s->standard->frameBytes;
  s->frame->pts = s->frameCount++;
  s->target = padded ? out : nullptr;
  if (progressive) {
    s->encoder->flags &= ~AV_CODEC_FLAG_INTERLACED_DCT;
  } else {
    s->encoder->flags |= AV_CODEC_FLAG_INTERLACED_DCT;
  }
  int averr = avcodec_send_frame(s->encoder, s->frame);
  if (averr >= 0) averr = avcodec_receive_packet(s->encoder, s->packet);
  s->target = nullptr;
  if (averr < 0) return OSErrFromAVERROR(averr, codecErr);
  if (s->packet->size != frameBytes) {
    av_packet_unref(s->packet);
    return codecErr;
  }
  if (s->packet->data != out) std::memcpy(out, s->packet->data, size_t(frameBytes));
  av_packet_unref(s->packet);
  return noErr;
}

// Encodes the frames of a deferral on threads of its own, a whole frame to a thread, each thread with an
// encoder and a converter of its own: DV frames are independent of one another, and a thread that takes a
// whole frame is woken once for it, where slices would wake every thread for every frame. The caller's
// picture is copied at once into a picture buffer, which goes back as soon as its thread has converted it; a
// slot holds the frame's DV bytes until the reader lets the frame go.
class FrameEncoders : public std::enable_shared_from_this<FrameEncoders> {
 public:
  static std::shared_ptr<FrameEncoders> make(const DVStandard *std, CodecType cType, int threads, OSErr *err) {
    *err = noErr;
    std::shared_ptr<FrameEncoders> e(new (std::nothrow) FrameEncoders());
    if (!e) {
      *err = memFullErr;
      return nullptr;
    }
    e->standard_ = std;
    try {
      for (int i = 0; i < threads; i++) {
        auto enc = std::make_unique<CompressionSequence>();
        enc->standard = std;
        enc->cType = cType;
        enc->encoderThreads = 1;
        enc->converterBands = 1;
        if ((*err = openEncoder(enc.get())) || (*err = openConverter(enc.get()))) return nullptr;
        e->encoders_.push_back(std::move(enc));
      }
      // Enough slots for every thread to hold a frame while the reader waits for the oldest and the
      // caller fills the next; a picture for each thread's conversion and one to fill. Each slot has room
      // for the encoder's padding, so that a frame is encoded in its slot.
      const int slots = threads + 3, pictures = threads + 1;
      const size_t dvBytes = (size_t(std->frameBytes) + AV_INPUT_BUFFER_PADDING_SIZE + 63) / 64 * 64;
      const size_t pictureBytes = size_t(std->width) * 2 * size_t(std->height);
      if (!e->memory_.allocate(dvBytes * size_t(slots) + pictureBytes * size_t(pictures))) {
        *err = memFullErr;
        return nullptr;
      }
      uint8_t *next = e->memory_.data();
      for (int i = 0; i < slots; i++, next += dvBytes) {
        auto slot = std::make_unique<Slot>();
        slot->dv = next;
        e->slots_.push_back(std::move(slot));
      }
      for (int i = 0; i < pictures; i++, next += pictureBytes) e->freePictures_.push_back(next);
      for (size_t i = 0; i < e->encoders_.size(); i++) {
        CompressionSequence *worker = e->encoders_[i].get();
        e->threads_.emplace_back([raw = e.get(), worker, i] { raw->loop(worker, int(i)); });
      }
    } catch (const std::bad_alloc &) {
      *err = memFullErr;
    } catch (const std::system_error &) {
      // No more threads: the ones started do the work; with none the frames are compressed at once.
    }
    if (e->threads_.empty()) return nullptr;  // *err says why; noErr when no thread could start
    {
      std::lock_guard<std::mutex> hold(e->lock_);
      e->allowed_ = int(e->threads_.size());  // every thread that started takes frames at first
    }
    e->parked_.notify_all();  // those already running found none allowed yet
    *err = noErr;
    return e;
  }

  ~FrameEncoders() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    work_.notify_all();
    parked_.notify_all();
    for (std::thread &t : threads_) t.join();
  }

  // Copies the picture, or takes the one that the map's world is still to be drawn with (the world keeps it as
  // it is), and queues its encoding; waits while every slot or every picture is taken.
  OSErr submit(const PixMap &pm, std::shared_ptr<const qt::DeferredPicture> drawn,
               std::shared_ptr<qt::PendingDVFrame> *out) {
    Slot *slot = nullptr;
    bool waited = false;
    {
      std::unique_lock<std::mutex> hold(lock_);
      for (;;) {
        for (auto &s : slots_)
          if (!s->held && !s->queued) {
            slot = s.get();
            break;
          }
        if (slot && !freePictures_.empty()) break;
        slot = nullptr;
        waited = true;
        room_.wait(hold);
      }
      slot->held = true;  // neither queued nor held: no thread reads it while it is filled
      slot->picture = freePictures_.back();
      freePictures_.pop_back();
    }
    slot->progressive = isProgressive(pm);
    std::shared_ptr<Pending> pending(new (std::nothrow) Pending(shared_from_this(), slot));
    if (!pending) {
      std::lock_guard<std::mutex> hold(lock_);
      slot->held = false;
      freePictures_.push_back(slot->picture);
      return memFullErr;
    }
    if (drawn) {
      slot->drawn = std::move(drawn);
    } else {
      const size_t rowBytes = size_t(standard_->width) * 2;
      const uint8_t *src = reinterpret_cast<const uint8_t *>(pm.baseAddr);
      for (int y = 0; y < standard_->height; y++)
        std::memcpy(slot->picture + rowBytes * size_t(y), src + ptrdiff_t(pm.rowBytes) * y, rowBytes);
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      slot->done = false;
      slot->queued = true;
      adjustThreads(waited || !queue_.empty());
      queue_.push_back(slot);
    }
    work_.notify_one();  // only the threads that take frames wait on work_
    *out = std::move(pending);
    return noErr;
  }

 private:
  struct Slot {
    uint8_t *picture = nullptr;  // the '2vuy' rows, width * 2 bytes each, until they are converted
    // Or the picture they are to be drawn from, until it is converted (the picture buffer is then taken only
    // where the picture has to be drawn to be converted).
    std::shared_ptr<const qt::DeferredPicture> drawn;
    bool progressive = false;    // as its pixel map said
    uint8_t *dv = nullptr;  // the frame's DV bytes, frameBytes of them
    OSErr status = noErr;
    bool queued = false;  // waiting for a thread or being encoded
    bool done = false;
    bool held = false;    // a PendingDVFrame refers to it
  };

  class Pending : public qt::PendingDVFrame {
   public:
    Pending(std::shared_ptr<FrameEncoders> owner, Slot *slot) : owner_(std::move(owner)), slot_(slot) {}
    ~Pending() override {
      {
        std::lock_guard<std::mutex> hold(owner_->lock_);
        slot_->held = false;
      }
      owner_->room_.notify_one();  // only the caller waits for room, one frame at a time
    }
    OSErr wait() override {
      std::unique_lock<std::mutex> hold(owner_->lock_);
      owner_->done_.wait(hold, [&] { return slot_->done; });
      return slot_->status;
    }
    const uint8_t *bytes() const override { return slot_->dv; }
    size_t size() const override { return size_t(owner_->standard_->frameBytes); }

   private:
    std::shared_ptr<FrameEncoders> owner_;
    Slot *slot_;
  };

  FrameEncoders() = default;

  // How many threads take frames, set from how often a frame had to wait: the caller for a slot, or the
  // frame for a thread (it found others still queued). Encoding threads that the frames do not need still
  // slow the caller (measured: MPEG-1 352x240 pictures scaled up for NTSC took 1.30 s with two threads and
  // 2.0 s with three to five, while DVD-sized pictures want four or five), so a thread is taken out after a
  // run of frames that never waited and put back after one where they often did.
  void adjustThreads(bool waited) {
    constexpr int kWindow = 16;
    windowFrames_++;
    if (waited) windowWaits_++;
    if (windowFrames_ < kWindow) return;
    const int threads = int(threads_.size());
    if (windowWaits_ == 0 && allowed_ > std::min(2, threads)) {
      allowed_--;
    } else if (windowWaits_ >= kWindow / 2 && allowed_ < threads) {
      allowed_++;
      parked_.notify_all();
    }
    windowFrames_ = windowWaits_ = 0;
  }

  void loop(CompressionSequence *encoder, int index) {
    const ptrdiff_t rowBytes = ptrdiff_t(standard_->width) * 2;
    for (;;) {
      Slot *slot = nullptr;
      {
        std::unique_lock<std::mutex> hold(lock_);
        // A thread taken out waits apart, so that a queued frame wakes one that will take it.
        while (!stopping_ && index >= allowed_) parked_.wait(hold);
        work_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and every queued frame has been taken
        slot = queue_.front();
        queue_.pop_front();
      }
      if (!slot->drawn || !convertPicture(encoder, *slot->drawn, slot->progressive)) {
        if (slot->drawn) slot->drawn->draw(slot->picture, rowBytes);
        setConverterFrame(encoder, slot->picture, rowBytes, slot->progressive);
        for (int b = 0; b < encoder->converter.bands(); b++) encoder->converter.run(b);
      }
      slot->drawn.reset();  // no one else reads the slot while it is queued
      {
        std::lock_guard<std::mutex> hold(lock_);
        freePictures_.push_back(slot->picture);
        slot->picture = nullptr;
      }
      room_.notify_one();
      OSErr err = encodeConverted(encoder, slot->dv, slot->progressive, true);
      bool freed;
      {
        std::lock_guard<std::mutex> hold(lock_);
        slot->status = err;
        slot->done = true;
        slot->queued = false;
        freed = !slot->held;  // let go before it was done (a failed conversion): the caller may take it
      }
      done_.notify_all();
      if (freed) room_.notify_one();
    }
  }

  const DVStandard *standard_ = nullptr;
  std::mutex lock_;
  std::condition_variable work_;    // a frame queued, or stopping
  std::condition_variable parked_;  // more threads take frames, or stopping
  // Apart, so that neither the caller nor the reader is woken for what only the other waits for.
  std::condition_variable room_;  // a slot let go or a picture converted: the caller may fill the next
  std::condition_variable done_;  // a frame encoded: its reader may take it
  std::vector<std::unique_ptr<Slot>> slots_;
  qt::PageBlock memory_;  // the slots' DV bytes, then the pictures: every byte is written before it is read
  std::vector<uint8_t *> freePictures_;
  std::deque<Slot *> queue_;
  std::vector<std::unique_ptr<CompressionSequence>> encoders_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
  int allowed_ = 0;  // threads 0 .. allowed_ - 1 take frames
  int windowFrames_ = 0, windowWaits_ = 0;
};

// Lets the frame encoders go: their threads end here, or once the last of their frames still held elsewhere is
// let go (each PendingDVFrame keeps them), every queued frame encoded first. They have encoders of their own.
CompressionSequence::~CompressionSequence() {
  deferred.reset();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&encoder);
  av_buffer_pool_uninit(&packets);
}

// Threads for deferred frames: the budget's frame encoders (ThreadBudget in qt_workers.h says how many and why).
int deferredEncoderThreads() { return qt::threadBudget().frameEncoders; }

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

OSErr GetMaxCompressionSize(PixMapHandle src, const Rect *srcRect, [[maybe_unused]] short colorDepth,
                            [[maybe_unused]] CodecQ quality, CodecType cType, [[maybe_unused]] CodecComponent codec,
                            long *size) {
  if (!size) return paramErr;
  OSErr err;
  const DVStandard *std = standardFor(src, srcRect, cType, &err);
  if (!std) return err;
  *size = std->frameBytes;
  return noErr;
}

OSErr CompressSequenceBegin(ImageSequence *seqID, PixMapHandle src, [[maybe_unused]] PixMapHandle prev,
                            const Rect *srcRect, [[maybe_unused]] const Rect *prevRect,
                            [[maybe_unused]] short colorDepth, CodecType cType, [[maybe_unused]] CodecComponent codec,
                            CodecQ spatialQuality, CodecQ temporalQuality, [[maybe_unused]] long keyFrameRate,
                            [[maybe_unused]] CTabHandle ctable, [[maybe_unused]] CodecFlags flags,
                            ImageDescriptionHandle desc) {
  if (!seqID) return paramErr;
  *seqID = 0;
  OSErr err;
  const DVStandard *std = standardFor(src, srcRect, cType, &err);
  if (!std) return err;

  auto s = std::unique_ptr<CompressionSequence>(new (std::nothrow) CompressionSequence());
  if (!s) return memFullErr;
  s->standard = std;
  s->cType = cType;
  s->directThreads = qt::threadBudget().directEncoderThreads;
  s->converterBands = qt::bandThreads() * 2;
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

OSErr CompressSequenceFrame(ImageSequence seqID, PixMapHandle src, const Rect *srcRect,
                            [[maybe_unused]] CodecFlags flags, Ptr data, long *dataSize, UInt8 *similarity,
                            void *asyncCompletionProc) {
  auto *s = qt::findSequence<CompressionSequence>(seqID);
  if (!s || !data || !dataSize || asyncCompletionProc) return paramErr;
  OSErr err;
  const DVStandard *std = standardFor(src, srcRect, s->cType, &err);
  if (!std) return err;
  if (std != s->standard) return codecSizeErr;  // a sequence keeps the frame size it began with

  if (qt::CompressionDeferral *deferral = qt::CompressionDeferral::current(); deferral && deferredEncoderThreads() > 0) {
    if (!s->deferred && !s->deferredUnavailable) {
      s->deferred = FrameEncoders::make(s->standard, s->cType, deferredEncoderThreads(), &err);
      if (err) return err;
      s->deferredUnavailable = !s->deferred;
    }
    if (s->deferred) {
      // The hand-off: this call returns noErr before the frame's bytes exist. The picture has been copied out
      // of src, so the caller may draw the next one there at once. `data` is not written, now or later: the
      // caller may reuse or free it, but what is there is not this frame; the pointer only names the frame to
      // the deferral. The DV bytes belong to whoever takes the frame from the deferral (take(data), before the
      // next frame is compressed for the same pointer): they are at bytes() once its wait() returns noErr, and
      // stay there until it lets the frame go. Until then the frame holds one of the sequence's slots; with
      // every slot held, the next call waits here for one.
      std::shared_ptr<qt::PendingDVFrame> pending;
      if ((err = s->deferred->submit(**src, qt::deferredPicture(src), &pending))) return err;
      deferral->add(data, std::move(pending));
      *dataSize = std->frameBytes;
      if (similarity) *similarity = 0;
      return noErr;
    }
  }

  if (s->directThreads > s->encoderThreads) takeDirectThreads(s);
  convertFrame(s, src, qt::deferredPicture(src).get());
  if ((err = encodeConverted(s, reinterpret_cast<uint8_t *>(data), isProgressive(**src)))) return err;
  *dataSize = std->frameBytes;
  if (similarity) *similarity = 0;  // every DV frame is a key frame
  return noErr;
}

namespace qt {

namespace {
thread_local CompressionDeferral *openDeferral = nullptr;
}

CompressionDeferral::CompressionDeferral() : previous_(openDeferral) { openDeferral = this; }

CompressionDeferral::~CompressionDeferral() { openDeferral = previous_; }

CompressionDeferral *CompressionDeferral::current() { return openDeferral; }

void CompressionDeferral::add(const void *data, std::shared_ptr<PendingDVFrame> frame) {
  pending_.emplace_back(data, std::move(frame));
}

std::shared_ptr<PendingDVFrame> CompressionDeferral::take(const void *data) {
  std::shared_ptr<PendingDVFrame> taken;
  for (auto &entry : pending_)
    if (entry.first == data) taken = std::move(entry.second);
  pending_.clear();
  return taken;
}

}  // namespace qt

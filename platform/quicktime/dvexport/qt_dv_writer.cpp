// The dv muxer is strict: it pairs sound with frames in the order they arrive, ignoring time stamps; a frame
// whose sound is short makes it fail the file, and a last frame without sound is dropped without a word. So
// the writer hands it exactly one frame's share of sound before each frame, and after each frame checks that
// the frame came out of the muxer with that share before it reports success.
//
// The frames reach the file through a write callback of our own: there each formed frame is patched to
// consumer DV and passed on to the file's descriptor, whole. Nothing is read back.
//
// The muxer keeps its sound in a ring of 19.2 MB (100 s) whose pages it touches one after another as the
// sound goes through, so a long stream would grow the process by 192 kB a second of sound until the ring
// wraps. The writer therefore starts a fresh muxer every kFramesPerMuxer frames, between two frames whose
// sound has all gone out, with the timecode and the recording date running on: the stream's bytes are the
// same as from one muxer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/timecode.h>
#include <libavutil/mem.h>
}

#include "qt_av_errors.h"
#include "qt_dv_writer.h"

namespace {

constexpr size_t kDIFBlockSize = 80;
constexpr size_t kDIFSequenceSize = 150 * kDIFBlockSize;
// About 17 s of NTSC and 20 s of PAL: at most 3.8 MB of the muxer's sound ring touched. A multiple of five,
// so that each muxer starts NTSC's run of five frames' sound (1600, 1602, ...) at its beginning, as the
// stream's frame count does.
constexpr int64_t kFramesPerMuxer = 500;

enum : uint8_t {
  kSectionHeader = 0,  // section type: the high three bits of a DIF block's first byte
  kSectionSubcode = 1,
  kSectionVAUX = 2,
  kSectionAudio = 3,
  kSectionVideo = 4,
  kAAUXSourcePack = 0x50,
  kAAUXSourceControlPack = 0x51,
  kNormalSpeed = 0x20,  // IEC 61834 speed code of normal playback
};

}  // namespace

bool DVFrameMatchesStandard(const uint8_t *frame, size_t size, bool pal) {
  if (!frame || size != DVFrameSize(pal)) return false;
  bool dsf625 = (frame[3] & 0x80) != 0;  // DSF: 0 525/60, 1 625/50
  if (dsf625 != pal) return false;
  // Every DIF block in its place: header, two subcode, three VAUX, then nine runs of one audio and fifteen
  // video blocks, each naming its DIF sequence.
  for (size_t seq = 0; seq * kDIFSequenceSize < size; seq++) {
    for (size_t b = 0; b < 150; b++) {
      const uint8_t *blk = frame + seq * kDIFSequenceSize + b * kDIFBlockSize;
      int expected = b == 0 ? kSectionHeader : b < 3 ? kSectionSubcode : b < 6 ? kSectionVAUX
                     : (b - 6) % 16 == 0 ? kSectionAudio : kSectionVideo;
      if ((blk[0] >> 5) != expected || size_t(blk[1] >> 4) != seq) return false;
    }
  }
  return true;
}

void PatchConsumerDVFrame(uint8_t *frame, size_t size, bool lockedSound) {
  for (size_t seq = 0; seq + kDIFSequenceSize <= size; seq += kDIFSequenceSize) {
    for (size_t b = 0; b < kDIFSequenceSize; b += kDIFBlockSize) {
      uint8_t *blk = frame + seq + b;
      switch (blk[0] >> 5) {
        case kSectionHeader:
          for (int i = 4; i < 8; i++) blk[i] &= uint8_t(~0x07);  // APT, AP1, AP2, AP3: 0 for IEC 61834
          break;
        case kSectionAudio:
          if (blk[3] == kAAUXSourcePack) {
            blk[4] = lockedSound ? uint8_t(blk[4] & 0x7F) : uint8_t(blk[4] | 0x80);  // LF
          } else if (blk[3] == kAAUXSourceControlPack) {
            blk[6] = uint8_t((blk[6] & 0x80) | kNormalSpeed);  // direction kept, speed normal
          }
          break;
        default:
          break;
      }
    }
  }
}

int DVFrameSoundSamples(const uint8_t *frame, size_t size, bool pal) {
  for (size_t seq = 0; seq + kDIFSequenceSize <= size; seq += kDIFSequenceSize)
    for (size_t b = 0; b < kDIFSequenceSize; b += kDIFBlockSize) {
      const uint8_t *blk = frame + seq + b;
      if ((blk[0] >> 5) == kSectionAudio && blk[3] == kAAUXSourcePack) return (blk[4] & 0x3F) + DVMinSoundSamples(pal);
    }
  return -1;
}

// A write that failed (a full disk, an I/O error) may have left part of a frame at the end of the file, and
// what stayed in the buffers is lost: the file is cut back to the frames that reached it whole. Only a
// regular file can be cut; a device or pipe keeps what it took.
static void cutToWholeFrames(int fd, const std::string &name, size_t frameSize) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || frameSize == 0) return;
  off_t whole = st.st_size - st.st_size % off_t(frameSize);
  if (whole != st.st_size && ftruncate(fd, whole) != 0)
    fprintf(stderr, "%s: cannot cut back to whole frames: %s\n", name.c_str(), strerror(errno));
}

// The file's side of the stream: every formed frame goes out through the descriptor, whole, in one write
// where the system takes it so.
static int writeToDescriptor(void *opaque, uint8_t *buf, int size) {
  const int fd = *static_cast<int *>(opaque);
  int done = 0;
  while (done < size) {
    ssize_t n = write(fd, buf + done, size_t(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR(EIO);
    done += int(n);
  }
  return size;
}

struct DVStreamWriter::Impl {
  bool pal = false;
  bool locked = true;
  size_t frameSize = 0;
  AVFormatContext *oc = nullptr;
  AVIOContext *file = nullptr;  // the output file: our descriptor's writer
  int fd = -1;                  // the output's descriptor
  bool ownsFd = false;          // opened by the writer itself, and closed by it
  AVIOContext *pb = nullptr;    // the muxer's output: our callback
  AVStream *video = nullptr;
  AVStream *sound = nullptr;
  AVPacket *pkt = nullptr;
  std::vector<uint8_t> staging;  // a frame that reached the callback in pieces
  size_t stagingFill = 0;
  std::vector<uint8_t> soundLE;  // the share in little-endian order, on a big-endian host
  int64_t framesIn = 0;          // handed to the muxer
  int64_t framesOut = 0;         // formed by the muxer and passed on to the file
  int64_t soundSamples = 0;
  OSErr status = noErr;          // the first failure; the stream takes nothing more after it
  bool headerWritten = false;
  bool muxerDue = false;         // the last muxer has ended: the next frame starts a fresh one
  std::string path;              // the output's name, for messages
  std::string creationTime;      // every muxer's recording date and time
  int64_t framesPerMuxer = kFramesPerMuxer;
  int64_t muxerFirstFrame = 0;   // the stream's frame that the current muxer started at

  static int writeCallback(void *opaque, uint8_t *buf, int size) {
    return static_cast<Impl *>(opaque)->consume(buf, size_t(size));
  }

  int consume(uint8_t *buf, size_t size) {
    size_t taken = 0;
    while (taken < size) {
      if (stagingFill == 0 && size - taken >= frameSize) {
        if (!forward(buf + taken)) return AVERROR(EIO);
        taken += frameSize;
        continue;
      }
      size_t n = std::min(size - taken, frameSize - stagingFill);
      std::memcpy(staging.data() + stagingFill, buf + taken, n);
      stagingFill += n;
      taken += n;
      if (stagingFill == frameSize) {
        stagingFill = 0;
        if (!forward(staging.data())) return AVERROR(EIO);
      }
    }
    return int(size);
  }

  // One frame as the muxer formed it: checked, patched and passed on to the file.
  bool forward(uint8_t *frame) {
    if (status) return false;
    if (DVFrameSoundSamples(frame, frameSize, pal) != DVSoundSamplesForFrame(pal, framesOut)) {
      status = ioErr;  // the muxer paired sound differently than we handed it: never write such a frame
      return false;
    }
    PatchConsumerDVFrame(frame, frameSize, locked);
    avio_write(file, frame, int(frameSize));
    if (file->error < 0) {
      status = OSErrFromAVERROR(file->error);
      return false;
    }
    framesOut++;
    return true;
  }

  // Starts a muxer that writes through pb, its frames numbered (for the timecode) from firstFrame.
  int openMuxer(int64_t firstFrame) {
    int ret = avformat_alloc_output_context2(&oc, nullptr, "dv", nullptr);
    if (ret < 0) return ret;
    oc->pb = pb;
    oc->flags |= AVFMT_FLAG_CUSTOM_IO;
    video = avformat_new_stream(oc, nullptr);
    sound = avformat_new_stream(oc, nullptr);
    if (!video || !sound) return AVERROR(ENOMEM);

    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = AV_CODEC_ID_DVVIDEO;
    video->codecpar->width = DVFrameWidth(pal);
    video->codecpar->height = DVFrameHeight(pal);
    video->codecpar->format = DVProfile(pal)->pix_fmt;  // IEC 61834 sampling
    video->time_base = DVProfile(pal)->time_base;

    sound->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    sound->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
    sound->codecpar->sample_rate = kDVSoundRate;
    sound->codecpar->format = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&sound->codecpar->ch_layout, 2);
    sound->time_base = AVRational{1, kDVSoundRate};

    AVTimecode tc;
    const AVRational rate = {DVFrameRateNum(pal), DVFrameRateDen(pal)};
    ret = av_timecode_init(&tc, rate, pal ? 0 : AV_TIMECODE_FLAG_DROPFRAME, 0, nullptr);
    if (ret < 0) return ret;
    char timecode[AV_TIMECODE_STR_SIZE];
    av_timecode_make_string(&tc, timecode, int(firstFrame));
    av_dict_set(&oc->metadata, "creation_time", creationTime.c_str(), 0);
    av_dict_set(&oc->metadata, "timecode", timecode, 0);

    ret = avformat_write_header(oc, nullptr);
    if (ret < 0) return ret;
    headerWritten = true;
    muxerFirstFrame = firstFrame;
    return 0;
  }

  // Ends the current muxer; what it still held is formed and passed on.
  int closeMuxer() {
    int ret = 0;
    if (headerWritten) ret = av_write_trailer(oc);
    headerWritten = false;
    if (oc) avformat_free_context(oc);
    oc = nullptr;
    video = sound = nullptr;
    return ret;
  }

  void release() {
    closeMuxer();
    if (pb) {
      av_freep(&pb->buffer);
      avio_context_free(&pb);
    }
    av_packet_free(&pkt);
    if (file) {
      av_freep(&file->buffer);
      avio_context_free(&file);
    }
    if (ownsFd && fd >= 0) ::close(fd);
    fd = -1;
    ownsFd = false;
  }
};

DVStreamWriter::DVStreamWriter() : impl_(std::make_unique<Impl>()) {}

DVStreamWriter::~DVStreamWriter() {
  if (impl_->oc || impl_->file) close();
}

int64_t DVStreamWriter::framesWritten() const { return impl_->framesOut; }

void DVStreamWriter::setFramesPerMuxer(int64_t frames) {
  if (frames > 0) impl_->framesPerMuxer = frames;
}

OSErr DVStreamWriter::open(const std::string &path, bool pal, bool lockedSound, time_t creationTime) {
  if (impl_->oc || impl_->file) return paramErr;
  // Never through a link. A regular file that is there and empty is not truncated: ext4 takes a truncated
  // file for one rewritten in place and, at its close, starts writing all of it back on the closing thread.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && ftruncate(fd, 0) != 0) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) return OSErrFromAVERROR(AVERROR(errno));
  OSErr err = open(fd, path, pal, lockedSound, creationTime);
  if (err) {
    ::close(fd);
    return err;
  }
  impl_->ownsFd = true;
  return noErr;
}

OSErr DVStreamWriter::open(int fd, const std::string &name, bool pal, bool lockedSound, time_t creationTime) {
  Impl &s = *impl_;
  if (s.oc || s.file || fd < 0) return paramErr;
  const int64_t framesPerMuxer = s.framesPerMuxer;
  s = Impl{};
  s.framesPerMuxer = framesPerMuxer;
  s.pal = pal;
  s.locked = lockedSound;
  s.frameSize = DVFrameSize(pal);
  s.staging.resize(s.frameSize);
  s.path = name;
  s.fd = fd;

  char when[40];
  struct tm utc {};
  gmtime_r(&creationTime, &utc);
  strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S.000000Z", &utc);

  OSErr err = noErr;
  int ret = 0;
  uint8_t *buffer = nullptr;
  uint8_t *fileBuffer = nullptr;

  fileBuffer = static_cast<uint8_t *>(av_malloc(s.frameSize));
  if (!fileBuffer) goto nomem;
  s.file = avio_alloc_context(fileBuffer, int(s.frameSize), 1, &s.fd, nullptr, writeToDescriptor, nullptr);
  if (!s.file) {
    av_free(fileBuffer);
    goto nomem;
  }
  buffer = static_cast<uint8_t *>(av_malloc(s.frameSize));
  if (!buffer) goto nomem;
  s.pb = avio_alloc_context(buffer, int(s.frameSize), 1, &s, nullptr, Impl::writeCallback, nullptr);
  if (!s.pb) {
    av_free(buffer);
    goto nomem;
  }
  s.pkt = av_packet_alloc();
  if (!s.pkt) goto nomem;
  s.creationTime = when;
  ret = s.openMuxer(0);
  if (ret < 0) goto fail;
  return noErr;

nomem:
  ret = AVERROR(ENOMEM);
fail:
  err = OSErrFromAVERROR(ret);
  s.release();
  return err ? err : OSErr(ioErr);
}

OSErr DVStreamWriter::writeFrame(const uint8_t *dvFrame, size_t size, const int16_t *stereo, int samples) {
  Impl &s = *impl_;
  if (!s.headerWritten && !s.muxerDue) return paramErr;
  if (s.status) return s.status;
  if (!DVFrameMatchesStandard(dvFrame, size, s.pal)) return paramErr;
  if (samples != DVSoundSamplesForFrame(s.pal, s.framesIn) || !stereo) return paramErr;

  const uint8_t *soundBytes = reinterpret_cast<const uint8_t *>(stereo);
  if constexpr (std::endian::native == std::endian::big) {
    s.soundLE.resize(size_t(samples) * 4);
    for (size_t i = 0; i < size_t(samples) * 2; i++) {
      uint16_t v = uint16_t(stereo[i]);
      s.soundLE[2 * i] = uint8_t(v);
      s.soundLE[2 * i + 1] = uint8_t(v >> 8);
    }
    soundBytes = s.soundLE.data();
  }

  int ret;
  AVPacket *pkt = s.pkt;
  if (s.muxerDue) {
    ret = s.openMuxer(s.framesIn);
    if (ret < 0) goto fail;
    s.muxerDue = false;
  }
  av_packet_unref(pkt);
  pkt->data = const_cast<uint8_t *>(soundBytes);
  pkt->size = samples * 4;
  pkt->stream_index = s.sound->index;
  pkt->pts = pkt->dts = av_rescale_q(s.soundSamples, AVRational{1, kDVSoundRate}, s.sound->time_base);
  pkt->duration = av_rescale_q(samples, AVRational{1, kDVSoundRate}, s.sound->time_base);
  ret = av_write_frame(s.oc, pkt);
  if (ret < 0) goto fail;
  s.soundSamples += samples;

  av_packet_unref(pkt);
  pkt->data = const_cast<uint8_t *>(dvFrame);
  pkt->size = int(size);
  pkt->stream_index = s.video->index;
  pkt->pts = pkt->dts =
      av_rescale_q(s.framesIn, AVRational{DVFrameRateDen(s.pal), DVFrameRateNum(s.pal)}, s.video->time_base);
  pkt->duration = 1;
  pkt->flags |= AV_PKT_FLAG_KEY;
  ret = av_write_frame(s.oc, pkt);
  av_packet_unref(pkt);
  if (ret < 0) goto fail;
  s.framesIn++;

  avio_flush(s.pb);
  if (s.status) return s.status;
  if (s.pb->error < 0) {
    ret = s.pb->error;
    goto fail;
  }
  if (s.framesOut != s.framesIn || s.stagingFill) {
    s.status = ioErr;  // the muxer kept the frame back: it must never pass for written
    return s.status;
  }
  if (s.framesIn - s.muxerFirstFrame >= s.framesPerMuxer && s.framesIn % 5 == 0) {
    // Every frame and all its sound have gone out: a fresh muxer goes on from here.
    ret = s.closeMuxer();
    if (ret >= 0) {
      avio_flush(s.pb);
      if (s.status) return s.status;
      if (s.pb->error < 0) ret = s.pb->error;
      else if (s.framesOut != s.framesIn || s.stagingFill) ret = AVERROR(EIO);  // the old muxer added a frame
    }
    if (ret < 0) goto fail;
    s.muxerDue = true;  // opened by the next frame, if one comes: a stream that ends here needs none
  }
  return noErr;

fail:
  av_packet_unref(pkt);
  if (!s.status) s.status = OSErrFromAVERROR(ret);
  if (!s.status) s.status = ioErr;
  return s.status;
}

OSErr DVStreamWriter::close() {
  Impl &s = *impl_;
  if (!s.oc && !s.file) return paramErr;
  OSErr err = s.status;
  if (s.headerWritten) {
    int ret = s.closeMuxer();
    if (ret < 0 && !err) err = OSErrFromAVERROR(ret);
    avio_flush(s.pb);
    if (s.status && !err) err = s.status;
    if (s.stagingFill && !err) err = ioErr;  // a partial frame: cannot happen with whole frames handed over
  }
  if (s.file) {
    avio_flush(s.file);
    if (s.file->error < 0 && !err) err = OSErrFromAVERROR(s.file->error);
  }
  // Written by the writer itself, the file's close may still fail (a full disk on a network file system).
  if (s.ownsFd && s.fd >= 0) {
    if (err) cutToWholeFrames(s.fd, s.path, s.frameSize);
    const int fd = s.fd;
    s.ownsFd = false;
    if (::close(fd) != 0 && !err) err = OSErrFromAVERROR(AVERROR(errno));
  } else if (err) {
    cutToWholeFrames(s.fd, s.path, s.frameSize);
  }
  s.release();
  return err;
}

/*
 * Builds the inputs for driving the DV movie exporter and reads back the files it writes.
 * SettingsBytes assembles the exporter's big-endian atom container, and DVFrames encodes DV
 * pictures with libavcodec and caches them. VideoData/VideoProperty and SoundData/SoundProperty
 * are the procedures Export registers with the exporter component. Each gets its VideoSource or
 * SoundSource back through refCon, records every request in that struct and answers from its
 * fields, so a test sets the fields first and inspects the records after Export returns. On the
 * reading side, FrameSources maps written frames to source frames, DecodeDV demuxes and decodes
 * with FFmpeg, ToneFrequency and PeakLevel measure the decoded sound, and TempFolder gives each
 * test a folder that is deleted with it.
 */
#include "exporter_test_support.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <unordered_map>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

#include "mac_files.h"
#include "qt_components.h"
#include "qt_deferred_compression.h"
#include "qt_export.h"

namespace dvtest {

namespace {

// Appends most significant byte first, the byte order of every atom field.
void putBE32(std::vector<uint8_t> &b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void putBE16(std::vector<uint8_t> &b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
// Writes a 20-byte atom header. size counts the header, so a leaf with one payload byte is 21, and
// a parent's size is 20 plus its children's sizes.
void atomHeader(std::vector<uint8_t> &b, uint32_t size, OSType type, uint16_t children) {
  putBE32(b, size);
  putBE32(b, type);
  putBE32(b, 1);  // atom ID
  putBE16(b, 0);
  putBE16(b, children);
  putBE32(b, 0);
}

// Encodes count pictures at the standard's geometry and sampling: 720x576 4:2:0 for PAL, 720x480
// 4:1:1 for NTSC. Aborts if the encoder does not open.
std::vector<std::vector<uint8_t>> encodeFrames(bool pal, int count) {
  std::vector<std::vector<uint8_t>> out;
  const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_DVVIDEO);
  AVCodecContext *c = avcodec_alloc_context3(codec);
  c->width = 720;
  c->height = pal ? 576 : 480;
  c->pix_fmt = pal ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV411P;
  c->time_base = pal ? AVRational{1, 25} : AVRational{1001, 30000};
  if (avcodec_open2(c, codec, nullptr) < 0) abort();
  AVFrame *f = av_frame_alloc();
  f->format = c->pix_fmt;
  f->width = c->width;
  f->height = c->height;
  av_frame_get_buffer(f, 0);
  AVPacket *pkt = av_packet_alloc();
  for (int i = 0; i < count; i++) {
    // The encoder may still hold the previous buffer, so the frame is made writable before it is
    // overwritten.
    av_frame_make_writable(f);
    // A gradient with a bright bar whose place tells the pictures apart.
    for (int y = 0; y < c->height; y++)
      for (int x = 0; x < c->width; x++) {
        // 720 columns form 18 bands of 40 pixels. The bar band moves by 3 per picture: i=0 lights
        // band 1 (x 40..79) and i=1 lights band 4. Other pixels take luma 16..215 from a gradient
        // shifted by 23*i.
        bool bar = (x / 40) == (i * 3 + 1) % 18;
        f->data[0][y * f->linesize[0] + x] = uint8_t(bar ? 235 : 16 + (x + y + 23 * i) % 200);
      }
    // Chroma plane size for the sampling above: 360x288 for PAL 4:2:0, 180x480 for NTSC 4:1:1.
    int cw = pal ? c->width / 2 : c->width / 4, ch = pal ? c->height / 2 : c->height;
    for (int p = 1; p < 3; p++)
      for (int y = 0; y < ch; y++) memset(f->data[p] + y * f->linesize[p], 128 + (p == 1 ? i * 9 : -i * 7), cw);
    f->pts = i;
    if (avcodec_send_frame(c, f) < 0) abort();
    // Drains the packets ready after each picture, and the null frame below flushes whatever the
    // encoder still holds.
    while (avcodec_receive_packet(c, pkt) == 0) {
      out.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
  }
  avcodec_send_frame(c, nullptr);
  while (avcodec_receive_packet(c, pkt) == 0) {
    out.emplace_back(pkt->data, pkt->data + pkt->size);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&c);
  return out;
}

// Walks the frame in 80-byte DIF blocks and keeps only those whose top three bits give the video
// section type. The result is a picture key that ignores header, subcode, auxiliary and audio
// blocks. A trailing partial block is skipped.
std::string videoBlocks(const uint8_t *frame, size_t size) {
  std::string v;
  for (size_t b = 0; b + 80 <= size; b += 80)
    if ((frame[b] >> 5) == 4) v.append(reinterpret_cast<const char *>(frame + b), 80);
  return v;
}

}  // namespace

// Ten zero bytes and a zero lock count precede the root. The root 'sean' is 20 + 21 + 21 + 24 + 24
// = 110 bytes, so the total is 122. The leaf data lands at offsets 52 ('dvcv'), 73 ('lock'), 94
// ('dvcf') and 118 ('ssrt').
std::vector<uint8_t> SettingsBytes(bool pal, bool lockedSound) {
  std::vector<uint8_t> b(10, 0);
  putBE16(b, 0);  // lock count
  atomHeader(b, 110, FOUR_CC("sean"), 4);
  atomHeader(b, 21, FOUR_CC("dvcv"), 0);
  // 0 selects PAL and 1 selects NTSC; the byte sits at kStandardOffset.
  b.push_back(pal ? 0 : 1);
  atomHeader(b, 21, FOUR_CC("lock"), 0);
  b.push_back(lockedSound ? 1 : 0);
  atomHeader(b, 24, FOUR_CC("dvcf"), 0);
  putBE32(b, FOUR_CC("dv  "));
  atomHeader(b, 24, FOUR_CC("ssrt"), 0);
  putBE32(b, 48000);
  return b;
}

// std::map nodes never move on insertion, so the returned reference stays valid for the program's
// life, which VideoOf relies on when it keeps a pointer.
const std::vector<std::vector<uint8_t>> &DVFrames(bool pal, int count) {
  static std::map<std::pair<bool, int>, std::vector<std::vector<uint8_t>>> cache;
  auto key = std::make_pair(pal, count);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, encodeFrames(pal, count)).first;
  return it->second;
}

// ---- sources ----

namespace {

// A frame whose compression takes a while and then ends with status.
class CompressingFrame : public qt::PendingDVFrame {
 public:
  // Holds a finished frame. wait sleeps 2 ms to stand for compression time and then reports the
  // status given here.
  CompressingFrame(std::vector<uint8_t> frame, OSErr status) : frame_(std::move(frame)), status_(status) {}
  OSErr wait() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return status_;
  }
  const uint8_t *bytes() const override { return frame_.data(); }
  size_t size() const override { return frame_.size(); }

 private:
  std::vector<uint8_t> frame_;
  OSErr status_;
};

}  // namespace

// Picks the sample to answer and fills the params. Example: with Seek, requestedTime 3003 and
// duration 1001 give index 3; with duration 0 it falls back to next.
OSErr VideoData(void *refCon, MovieExportGetDataParams *p) {
  auto *s = static_cast<VideoSource *>(refCon);
  s->requests.push_back(*p);
  int index;
  switch (s->answer) {
    case VideoSource::Seek:
      index = s->duration > 0 ? int(p->requestedTime / s->duration) : s->next;
      break;
    default:
      index = s->next;
      break;
  }
  // Out-of-range and failing requests return before next and delivered change, so a retry asks for
  // the same index again.
  if (index >= s->samples) return eofErr;
  if (index == s->failAt) return s->failStatus;
  s->next = index + 1;
  s->delivered.push_back(index);
  const std::vector<uint8_t> &frame =
      index == s->badAt ? s->badFrame : (*s->frames)[size_t(index) % s->frames->size()];
  p->dataPtr = const_cast<Ptr>(reinterpret_cast<const char *>(frame.data()));
  p->dataSize = long(frame.size());
  // Under an open deferral, dataPtr points at a same-sized 0xEE fill and the real frame is handed
  // to the deferral, keyed by that pointer. The fill buffer is reused, so each such answer
  // replaces the previous one.
  if (qt::CompressionDeferral *deferral = qt::CompressionDeferral::current(); s->deferred && deferral) {
    s->notYetCompressed.assign(frame.size(), 0xEE);
    p->dataPtr = reinterpret_cast<Ptr>(s->notYetCompressed.data());
    deferral->add(p->dataPtr, std::make_shared<CompressingFrame>(frame, index == s->deferredFailAt ? s->failStatus
                                                                                                  : OSErr(noErr)));
  }
  // Echo reports the requested time itself. The other modes report the sample's own start, so
  // index 2 with duration 1001 gives 2002.
  p->actualTime = s->answer == VideoSource::Echo ? p->requestedTime : TimeValue(index * s->duration);
  p->durationPerSample = s->duration;
  p->descType = VideoMediaType;
  p->descSeed = 1;
  p->sampleFlags = 0;
  return noErr;
}

// Records each asked property. A nonzero propertyFailure is returned for every property before any
// is answered.
OSErr VideoProperty(void *refcon, long, OSType propertyType, void *value) {
  auto *s = static_cast<VideoSource *>(refcon);
  s->askedProperties.push_back(propertyType);
  if (s->propertyFailure) return s->propertyFailure;
  switch (propertyType) {
    case FOUR_CC("wdth"):
    case FOUR_CC("hegt"): {
      // Width defaults to 720 and height to 576 or 480. fixedAnswers overrides either, and the
      // result is returned as 16.16 Fixed.
      int32_t pixels = propertyType == FOUR_CC("wdth") ? 720 : (s->pal ? 576 : 480);
      auto it = s->fixedAnswers.find(propertyType);
      if (it != s->fixedAnswers.end()) pixels = it->second;
      *static_cast<Fixed *>(value) = Long2Fix(pixels);
      return noErr;
    }
    case FOUR_CC("sptl"): {
      auto *sp = static_cast<SCSpatialSettings *>(value);
      sp->codecType = FOUR_CC("dvc ");
      sp->codec = nullptr;
      sp->depth = 0;
      sp->spatialQuality = codecHighQuality;
      return noErr;
    }
    case FOUR_CC("wdty"):
    case FOUR_CC("hety"):
      *static_cast<int32_t *>(value) = 1;
      return noErr;
    case FOUR_CC("ucfg"):
      *static_cast<Boolean *>(value) = 1;
      return noErr;
    default:
      return paramErr;
  }
}

// Releases the description that SoundData creates on its first answer.
SoundSource::~SoundSource() { DisposeHandle(reinterpret_cast<Handle>(desc)); }

// Produces the tone in blocks. failAtBlock is compared with the count of blocks already delivered,
// so failAtBlock 2 fails the third request.
OSErr SoundData(void *refCon, MovieExportGetDataParams *p) {
  auto *s = static_cast<SoundSource *>(refCon);
  s->requests.push_back(*p);
  s->requestedTimes.push_back(p->requestedTime);
  if (s->blocks == s->failAtBlock) return s->failStatus;
  if (s->produced >= s->totalFrames) return eofErr;
  // The description is created once and handed out with every block, so all blocks share one seed
  // and format.
  if (!s->desc) {
    s->desc = reinterpret_cast<SoundDescriptionHandle>(NewHandleClear(sizeof(SoundDescription)));
    SoundDescription &d = **s->desc;
    d.descSize = sizeof(SoundDescription);
    d.dataFormat = s->format;
    d.numChannels = int16_t(s->channels);
    d.sampleSize = int16_t(s->bits);
    d.sampleRate = UnsignedFixed(uint32_t(s->rate) << 16);
  }
  // The last block is shortened: totalFrames 2500 with blockFrames 1000 gives 1000, 1000 and 500.
  int64_t n = std::min<int64_t>(s->blockFrames, s->totalFrames - s->produced);
  const int bytes = s->bits / 8;
  s->buffer.assign(size_t(n) * s->channels * bytes, 0);
  for (int64_t i = 0; i < n; i++) {
    // The phase comes from the absolute frame index, so the sine runs on without a jump across
    // block boundaries.
    double tone = s->amplitude * std::sin(2 * M_PI * s->frequency * double(s->produced + i) / s->rate);
    for (int c = 0; c < s->channels; c++) {
      double v = s->onlyChannel < 0 || s->onlyChannel == c ? tone : 0.0;
      uint8_t *at = s->buffer.data() + (size_t(i) * s->channels + c) * bytes;
      if (s->bits == 8) {
        // 'raw ' is offset binary and other 8-bit formats are signed. Amplitude 0.5 gives 64,
        // written as 192 for 'raw '.
        int8_t v8 = int8_t(std::lrint(v * 127));
        at[0] = s->format == FOUR_CC("raw ") ? uint8_t(v8 + 128) : uint8_t(v8);
      } else {
        auto v16 = uint16_t(int16_t(std::lrint(v * 32767)));
        // 'twos' is big-endian and other 16-bit formats little-endian. 0.5 rounds to 16384 =
        // 0x4000, written as 40 00 for 'twos' and 00 40 otherwise.
        bool big = s->format == FOUR_CC("twos");
        at[0] = big ? uint8_t(v16 >> 8) : uint8_t(v16);
        at[1] = big ? uint8_t(v16) : uint8_t(v16 >> 8);
      }
    }
  }
  s->produced += n;
  s->blocks++;
  // buffer is reassigned on the next call, so the pointer holds only until then.
  p->dataPtr = reinterpret_cast<Ptr>(s->buffer.data());
  p->dataSize = long(s->buffer.size());
  p->actualTime = p->requestedTime;
  p->desc = reinterpret_cast<SampleDescriptionHandle>(s->desc);
  p->descType = SoundMediaType;
  p->descSeed = 1;
  // One time unit per sample frame, so a block of n frames spans n units.
  p->durationPerSample = 1;
  p->actualSampleCount = long(n);
  p->sampleFlags = 0;
  return noErr;
}

// Only 'ucfg' is answered; every other property gives paramErr.
OSErr SoundProperty(void *, long, OSType propertyType, void *value) {
  if (propertyType != FOUR_CC("ucfg")) return paramErr;
  *static_cast<Boolean *>(value) = 1;
  return noErr;
}

// Each step runs only if all earlier ones succeeded, and the first failing status is returned.
// Video is added before sound.
OSErr Export(const std::vector<uint8_t> &settings, VideoSource *video, SoundSource *sound, const std::string &path) {
  ComponentDescription want{FOUR_CC("spit"), FOUR_CC("dvc!"), FOUR_CC("appl"), 0x8000, 0x8000};
  ComponentInstance ci = OpenComponent(FindNextComponent(nullptr, &want));
  if (!ci) return badComponentInstance;
  Handle h = nullptr;
  FSSpec spec;
  AliasHandle alias = nullptr;
  long videoTrack = 0, soundTrack = 0;
  OSErr err = PtrToHand(settings.data(), &h, long(settings.size()));
  if (!err) err = MovieExportSetSettingsFromAtomContainer(ci, h);
  DisposeHandle(h);
  if (!err && video)
    err = MovieExportAddDataSource(ci, VideoMediaType, video->scale, &videoTrack, VideoProperty, VideoData, video);
  if (!err && sound)
    err = MovieExportAddDataSource(ci, SoundMediaType, sound->scale, &soundTrack, SoundProperty, SoundData, sound);
  if (!err) {
    err = NativePathNameToFSSpec(path.c_str(), &spec, kFullNativePath);
    // The output file does not exist yet, so file-not-found is accepted and spec still names it.
    if (err == fnfErr) err = noErr;
  }
  if (!err) err = NewAliasMinimal(&spec, &alias);
  if (!err) err = MovieExportFromProceduresToDataRef(ci, reinterpret_cast<Handle>(alias), FOUR_CC("alis"));
  // Alias and component are released whatever the status.
  DisposeHandle(reinterpret_cast<Handle>(alias));
  CloseComponent(ci);
  return err;
}

// ---- reading ----

size_t FileSize(const std::string &path) {
  // A missing or unreadable file reads as size 0.
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : size_t(n);
}

// A short read, including a read past the end, returns an empty vector rather than a partial
// frame.
std::vector<uint8_t> ReadFrame(const std::string &path, size_t frameSize, size_t index) {
  std::vector<uint8_t> frame(frameSize);
  std::ifstream in(path, std::ios::binary);
  in.seekg(std::streamoff(index * frameSize));
  in.read(reinterpret_cast<char *>(frame.data()), std::streamsize(frameSize));
  if (size_t(in.gcount()) != frameSize) frame.clear();
  return frame;
}

std::vector<int> FrameSources(const std::string &path, bool pal, const std::vector<std::vector<uint8_t>> &frames) {
  // 144000 bytes is 12 DIF sequences of 150 blocks of 80 bytes for PAL; NTSC has 10 sequences,
  // 120000 bytes.
  const size_t size = pal ? 144000 : 120000;
  std::unordered_map<std::string, int> byPicture;
  // If two source frames share a picture, emplace keeps the first index.
  for (size_t i = 0; i < frames.size(); i++) byPicture.emplace(videoBlocks(frames[i].data(), size), int(i));
  std::vector<int> out;
  // A trailing partial frame is not examined. A frame whose picture matches no source gives -1.
  for (size_t k = 0; k < FileSize(path) / size; k++) {
    std::vector<uint8_t> f = ReadFrame(path, size, k);
    auto it = byPicture.find(videoBlocks(f.data(), f.size()));
    out.push_back(it == byPicture.end() ? -1 : it->second);
  }
  return out;
}

DecodedDV DecodeDV(const std::string &path) {
  DecodedDV out;
  av_log_set_level(AV_LOG_ERROR);  // not the demuxer's note on estimating the duration
  AVFormatContext *ic = nullptr;
  // The "file:" prefix makes FFmpeg use the file protocol, whatever characters the path holds.
  std::string url = "file:" + path;
  if (avformat_open_input(&ic, url.c_str(), nullptr, nullptr) < 0) {
    out.error = "does not open";
    return out;
  }
  avformat_find_stream_info(ic, nullptr);
  int v = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  int a = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  AVCodecContext *vc = nullptr;
  if (v >= 0) {
    const AVCodec *codec = avcodec_find_decoder(ic->streams[v]->codecpar->codec_id);
    vc = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(vc, ic->streams[v]->codecpar);
    if (avcodec_open2(vc, codec, nullptr) < 0) out.error = "video decoder does not open";
  }
  if (a >= 0) {
    out.sampleRate = ic->streams[a]->codecpar->sample_rate;
    out.channels = ic->streams[a]->codecpar->ch_layout.nb_channels;
    // Only signed 16-bit little-endian sound is expected. A later error message replaces an
    // earlier one.
    if (ic->streams[a]->codecpar->codec_id != AV_CODEC_ID_PCM_S16LE) out.error = "sound is not pcm_s16le";
  }
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  while (av_read_frame(ic, pkt) >= 0) {
    if (pkt->stream_index == v) {
      out.videoPackets++;
      if (avcodec_send_packet(vc, pkt) >= 0)
        while (avcodec_receive_frame(vc, frame) >= 0) out.pictures++;
    } else if (pkt->stream_index == a) {
      const int16_t *s = reinterpret_cast<const int16_t *>(pkt->data);
      // Packet bytes are taken as 16-bit samples in memory order; an odd last byte is dropped.
      out.sound.insert(out.sound.end(), s, s + pkt->size / 2);
    }
    av_packet_unref(pkt);
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&vc);
  avformat_close_input(&ic);
  return out;
}

double ToneFrequency(const std::vector<int16_t> &sound, int channels, int channel, int rate, size_t skipFrames,
                     size_t frames) {
  // frames 0, or a span running past the end, is clamped to whatever follows skipFrames.
  size_t total = sound.size() / size_t(channels);
  if (!frames || skipFrames + frames > total) frames = total > skipFrames ? total - skipFrames : 0;
  // Crossings from below to at-or-above zero, with the first and last crossing's positions interpolated.
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = skipFrames + 1; i < skipFrames + frames; i++) {
    int a = sound[(i - 1) * channels + channel], b = sound[i * channels + channel];
    if (a < 0 && b >= 0) {
      // Interpolates linearly between the two samples. a=-100 and b=300 at i=10 place the crossing
      // at 9.25.
      double at = double(i - 1) + double(-a) / double(b - a);
      if (first < 0) first = at;
      last = at;
      crossings++;
    }
  }
  if (crossings < 2) return 0;
  // Counts cycles between the first and last crossing. A 1000 Hz tone at 48000 Hz crosses every 48
  // frames, so 21 crossings over 960 frames give 20*48000/960 = 1000. Fewer than two crossings
  // give 0.
  return double(crossings - 1) * rate / (last - first);
}

int PeakLevel(const std::vector<int16_t> &sound, int channels, int channel, size_t from, size_t to) {
  int peak = 0;
  // Covers frames [from, to) and stops at the end of the data; an empty range gives 0. -32768
  // yields 32768 because abs works on int.
  for (size_t i = from; i < to && i * channels + channel < sound.size(); i++)
    peak = std::max(peak, std::abs(int(sound[i * channels + channel])));
  return peak;
}

TempFolder::TempFolder() {
  // mkdtemp replaces the trailing XXXXXX in place and needs a writable NUL-terminated buffer,
  // hence the copy. Failure aborts the test run.
  std::string pattern = std::filesystem::temp_directory_path().string() + "/zorvan-exporter-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) abort();
  path_ = buf.data();
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // Removes the folder and everything in it. The error_code overload keeps a failed removal from
  // throwing in a destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace dvtest

// The DV movie exporter ('spit', 'dvc!', 'appl'): settings from its atom container, data sources, and the
// export from procedures to a DV stream file.
//
// The exporter owns the output clock: NTSC frames at 30000/1001 s^-1, PAL at 25, chosen by the settings. For
// output frame k it keeps the video sample that covers the frame's time in the video source's time scale; a
// sample covers [actualTime, actualTime + durationPerSample). Once the frame's time has passed the end of the
// current sample it asks for the next one, at the time where the sample covering the frame's time begins on
// the current sample's grid, and goes on asking while the answer still ends before the frame's time. So a
// 29.97 source maps frame for frame (25 in PAL too), a 23.976 or 24 source gets repeated frames at the right
// speed, and a source that answers every request with its next sample at the requested time still runs at its
// own speed. An answer that starts later than the frame's time (a source whose pictures leave a stretch out)
// waits for its time, and the frames before it show the sample before. A source whose time scale or durations
// are 0 maps frame for frame.
//
// Sound is asked for at the running count of its samples, in its own time scale; every block is brought to
// 48 kHz stereo and each frame takes its share. The export ends when the video source answers end of data;
// frames whose sound has run out get silence; a failure status of a procedure ends the export with that
// status, and the frames already written stay in the file.
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/intreadwrite.h>
}

#include "mac_files.h"
#include "qt_atoms.h"
#include "qt_component_internal.h"
#include "qt_deferred_compression.h"
#include "qt_dv_standard.h"
#include "qt_dv_writer.h"
#include "qt_export.h"
#include "qt_sound_convert.h"
#include "qt_workers.h"

namespace {

constexpr OSType kSettingsRoot = FOUR_CC("sean");
constexpr OSType kSettingsVideoStandard = FOUR_CC("dvcv");  // 1 byte: 1 NTSC, 0 PAL
constexpr OSType kSettingsLockedSound = FOUR_CC("lock");    // 1 byte: 1 locked, 0 unlocked
constexpr OSType kSettingsFormat = FOUR_CC("dvcf");         // four-character code: 'dv  ' consumer DV
constexpr OSType kSettingsSoundRate = FOUR_CC("ssrt");      // 32-bit rate in Hz
constexpr OSType kConsumerDV = FOUR_CC("dv  ");

// A sound source that answers this many empty blocks in a row has nothing more to give.
constexpr int kMaxEmptySoundBlocks = 64;

struct DVExporterSettings {
  bool pal = false;
  bool lockedSound = true;
};

struct DataSource {
  OSType type = 0;
  TimeScale scale = 0;
  long trackID = 0;
  MovieExportGetPropertyUPP getProperty = nullptr;
  MovieExportGetDataUPP getData = nullptr;
  void *refCon = nullptr;
};

}  // namespace

struct DVExporterInstance : ComponentInstanceRecord {
  using ComponentInstanceRecord::ComponentInstanceRecord;
  DVExporterSettings settings;
  std::vector<DataSource> sources;
  long nextTrackID = 1;

  const DataSource *source(OSType type) const {
    for (const DataSource &s : sources)
      if (s.type == type) return &s;
    return nullptr;
  }
};

ComponentInstance OpenDVMovieExporter(Component self) {
  auto *instance = new (std::nothrow) DVExporterInstance(self);
  if (!instance) return nullptr;
  return RegisterComponentInstance(instance);
}

namespace {

DVExporterInstance *exporterFor(MovieExportComponent ci) {
  if (!ComponentInstanceIsOpenOf(ci, DVMovieExporterComponent())) return nullptr;
  return static_cast<DVExporterInstance *>(ci);
}

// One video sample: its DV frame, either copied from the source's answer or still being compressed for it.
struct VideoSample {
  std::shared_ptr<qt::PendingDVFrame> pending;
  std::vector<uint8_t> bytes;
};

// One frame on its way to the file: its video sample (shared by the frames that repeat it) and its sound.
struct FrameToWrite {
  std::shared_ptr<const VideoSample> sample;
  std::vector<int16_t> sound;
};

// Muxes and writes the frames on a thread of its own, in the order they come, so that the thread that pulls
// the sources goes on to the next frame. A failure ends the writing: the frames before it are in the file and
// the rest are dropped. Holds a few frames at most: the one who hands them over waits for room.
class FrameWriterThread {
 public:
  using WriteProc = OSErr (*)(void *context, const FrameToWrite &frame);

  FrameWriterThread(WriteProc write, void *context) : write_(write), context_(context) {}
  ~FrameWriterThread() { finish(); }

  // False when no thread could start (the frames are then written by the caller).
  bool start() {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error &) {
      return false;
    }
    return true;
  }

  // Queues a frame; the first write failure once one has happened.
  OSErr push(FrameToWrite frame) {
    std::unique_lock<std::mutex> hold(lock_);
    room_.wait(hold, [&] { return failure_ || queue_.size() < kDepth; });
    if (failure_) return failure_;
    queue_.push_back(std::move(frame));
    hold.unlock();
    ready_.notify_one();
    return noErr;
  }

  // Writes what is queued and ends the thread; the first write failure, or noErr.
  OSErr finish() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        closing_ = true;
      }
      ready_.notify_one();
      thread_.join();
    }
    return failure_;
  }

 private:
  static constexpr size_t kDepth = 8;

  void loop() {
    for (;;) {
      std::unique_lock<std::mutex> hold(lock_);
      ready_.wait(hold, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      // The frame stays queued while it is written, so that the memory of at most kDepth frames is held; a
      // deque keeps it in place while more are queued behind it.
      const FrameToWrite &frame = queue_.front();
      hold.unlock();
      OSErr err = write_(context_, frame);
      hold.lock();
      queue_.pop_front();
      if (err) {
        failure_ = err;
        queue_.clear();
        hold.unlock();
        room_.notify_all();
        return;
      }
      hold.unlock();
      room_.notify_all();
    }
  }

  WriteProc write_;
  void *context_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable ready_;  // a frame queued, or closing
  std::condition_variable room_;   // a frame written, or a failure
  std::deque<FrameToWrite> queue_;
  bool closing_ = false;
  OSErr failure_ = noErr;
};

// One run of the export: the clocks, the current frame and the sound waiting for its frames.
//
// With more than one CPU the run overlaps its frames: the video source's DV compression goes on on other
// threads (a CompressionDeferral), and a thread of its own muxes and writes, awaiting each frame's compression
// just before its muxing. The sources are still asked in the same order, one request at a time on this
// thread, and a frame's failure ends the file after the frames before it, as when each frame is written
// before the next is asked for.
class DVExportRun {
 public:
  DVExportRun(const DVExporterSettings &settings, const DataSource &video, const DataSource *sound)
      : settings_(settings), video_(video), soundSource_(sound ? *sound : DataSource{}),
        sound_(sound ? &soundSource_ : nullptr), frameSize_(DVFrameSize(settings.pal)),
        writerThread_(writeFrameProc, this) {}

  // To the file at `path`, or through `fd` when it is not -1 (path then only names it).
  OSErr run(const std::string &path, int fd = -1) {
    OSErr err = askProperties();
    if (err) return err;
    err = fd >= 0 ? writer_.open(fd, path, settings_.pal, settings_.lockedSound, time(nullptr))
                  : writer_.open(path, settings_.pal, settings_.lockedSound, time(nullptr));
    if (err) return err;
    bool overlap = qt::threadBudget().overlap && writerThread_.start();
    std::optional<qt::CompressionDeferral> deferral;
    if (overlap) deferral.emplace();
    for (int64_t k = 0;; k++) {
      err = videoForFrame(k, overlap ? &*deferral : nullptr);
      if (err == eofErr) {
        err = noErr;
        break;
      }
      if (err) break;
      int share = DVSoundSamplesForFrame(settings_.pal, k);
      err = soundForFrame(size_t(share));
      if (err) break;
      FrameToWrite frame;
      frame.sample = sample_;
      frame.sound.assign(sound_queue_.front(), sound_queue_.front() + 2 * size_t(share));
      sound_queue_.drop(size_t(share));
      err = overlap ? writerThread_.push(std::move(frame)) : writeFrame(frame);
      if (err) break;
    }
    // A failure of the writing belongs to an earlier frame than one of the sources can: it comes first.
    OSErr written = writerThread_.finish();
    if (written) err = written;
    sample_.reset();
    waiting_ = VideoAnswer{};
    deferral.reset();
    OSErr closed = writer_.close();
    return err ? err : closed;
  }

 private:
  static OSErr writeFrameProc(void *run, const FrameToWrite &frame) {
    return static_cast<DVExportRun *>(run)->writeFrame(frame);
  }

  OSErr writeFrame(const FrameToWrite &frame) {
    const VideoSample &sample = *frame.sample;
    const uint8_t *bytes = sample.bytes.data();
    size_t size = sample.bytes.size();
    if (sample.pending) {
      OSErr err = sample.pending->wait();
      if (err) return err;
      bytes = sample.pending->bytes();
      size = sample.pending->size();
    }
    // The writer takes only whole DV frames of the configured standard: a compressed frame is checked there.
    return writer_.writeFrame(bytes, size, frame.sound.data(), int(frame.sound.size() / 2));
  }

  // Asks the sources what a real exporter asks before it starts: whether to use its own settings, the frame
  // size, the compression and the pixel shape. Only a frame size other than the standard's is refused here;
  // the frames themselves are checked as they come.
  OSErr askProperties() {
    OSErr err = noErr;
    union {
      Fixed fixed;
      int32_t integer;
      Boolean flag;
      SCSpatialSettings spatial;
      unsigned char bytes[64];
    } answer;
    const OSType videoProperties[] = {movieExportUseConfiguredSettings, movieExportWidth, movieExportHeight,
                                      scSpatialSettingsType, movieExportPixelAspectWidth,
                                      movieExportPixelAspectHeight};
    if (video_.getProperty) {
      for (OSType property : videoProperties) {
        std::memset(&answer, 0, sizeof answer);
        err = video_.getProperty(video_.refCon, video_.trackID, property, &answer);
        if (err == paramErr) continue;  // not answered: the exporter's own value holds
        if (err) return err;
        if (property == movieExportWidth && answer.fixed != Long2Fix(DVFrameWidth(settings_.pal))) return paramErr;
        if (property == movieExportHeight && answer.fixed != Long2Fix(DVFrameHeight(settings_.pal))) return paramErr;
      }
    }
    if (sound_ && sound_->getProperty) {
      std::memset(&answer, 0, sizeof answer);
      err = sound_->getProperty(sound_->refCon, sound_->trackID, movieExportUseConfiguredSettings, &answer);
      if (err && err != paramErr) return err;
    }
    return noErr;
  }

  // ---- video ----

  OSErr videoForFrame(int64_t k, qt::CompressionDeferral *deferral) {
    deferral_ = deferral;
    const int64_t num = DVFrameRateNum(settings_.pal), den = DVFrameRateDen(settings_.pal);
    const int64_t scale = video_.scale;
    // The frame's time in the source's time scale is tNum / num.
    const __int128 tNum = __int128(k) * den * scale;
    VideoAnswer next;
    OSErr err = noErr;
    if (!haveSample_ || scale <= 0 || sampleDuration_ <= 0) {
      // The first sample shows from the first frame, whatever its time; a source without durations goes frame
      // for frame.
      err = askVideo(haveSample_ && scale > 0 ? int64_t(tNum / num) : haveSample_ ? k : 0, &next);
      if (!err) show(std::move(next));
      return err;
    }
    if (waiting_.sample) {
      if (tNum < __int128(waiting_.start) * num) return noErr;  // the sample before it shows on
      show(std::move(waiting_));
      waiting_ = VideoAnswer{};
    }

    __int128 endNum = __int128(sampleStart_ + sampleDuration_) * num;
    while (tNum >= endNum) {
      const __int128 startNum = __int128(sampleStart_) * num;
      int64_t at;
      if (tNum >= startNum)
        at = sampleStart_ + sampleDuration_ * int64_t((tNum - startNum) / (__int128(sampleDuration_) * num));
      else
        at = int64_t(tNum / num);
      const int64_t oldEnd = sampleStart_ + sampleDuration_;
      err = askVideo(at, &next);
      if (err) return err;
      if (tNum < __int128(next.start) * num) {
        // A sample that starts later than the frame (after a stretch without pictures) waits for its time;
        // the frames before it show the sample before.
        waiting_ = std::move(next);
        break;
      }
      show(std::move(next));
      if (sampleDuration_ <= 0) break;                       // from now on frame for frame
      if (sampleStart_ + sampleDuration_ <= oldEnd) break;  // no progress: show what came
      endNum = __int128(sampleStart_ + sampleDuration_) * num;
    }
    return noErr;
  }

  // A video sample as the source answered it.
  struct VideoAnswer {
    std::shared_ptr<const VideoSample> sample;
    int64_t start = 0;
    int64_t duration = 0;
  };

  void show(VideoAnswer &&answer) {
    sample_ = std::move(answer.sample);
    haveSample_ = true;
    sampleStart_ = answer.start;
    sampleDuration_ = answer.duration;
  }

  OSErr askVideo(int64_t at, VideoAnswer *answer) {
    if (at < INT32_MIN || at > INT32_MAX) return paramErr;  // past the reach of the source's time values
    MovieExportGetDataParams p{};
    p.recordSize = sizeof p;
    p.trackID = video_.trackID;
    p.sourceTimeScale = video_.scale;
    p.requestedTime = TimeValue(at);
    p.actualTime = TimeValue(at);
    p.requestedSampleCount = 1;
    // Under the deferral the source's CompressSequenceFrame (made inside this call, on this thread) may return
    // before the frame's bytes exist: p.dataPtr then holds no DV bytes, now or later, and only names the frame.
    // It is taken below, before the next request compresses another frame for the same pointer; its bytes are
    // read on the writer thread after wait() (writeFrame), and the frame, with its slot of the source's
    // sequence, is held until a later sample replaces it and every output frame that shows it is written.
    OSErr err = video_.getData(video_.refCon, &p);
    if (err) return err;
    auto sample = std::make_shared<VideoSample>();
    // A frame still being compressed is checked when it is written; only whole DV frames of the configured
    // standard reach the file.
    if (deferral_) sample->pending = deferral_->take(p.dataPtr);
    if (p.dataSize < 0 || size_t(p.dataSize) != frameSize_) return paramErr;
    if (!sample->pending) {
      if (!DVFrameMatchesStandard(reinterpret_cast<const uint8_t *>(p.dataPtr), size_t(p.dataSize), settings_.pal))
        return paramErr;
      sample->bytes.assign(reinterpret_cast<const uint8_t *>(p.dataPtr),
                           reinterpret_cast<const uint8_t *>(p.dataPtr) + frameSize_);
    }
    answer->sample = std::move(sample);
    answer->start = p.actualTime;
    answer->duration = p.durationPerSample;
    return noErr;
  }

  // ---- sound ----

  // The time of the next sound sample in the sound source's time scale.
  int64_t soundTime() const {
    int64_t scale = sound_->scale > 0 ? sound_->scale : kDVSoundRate;
    if (!segmentRate_) return segmentBase_;
    return segmentBase_ + int64_t(__int128(segmentFrames_) * scale / segmentRate_);
  }

  void advanceSoundClock(int rate, size_t frames) {
    if (rate != segmentRate_) {
      segmentBase_ = soundTime();
      segmentRate_ = rate;
      segmentFrames_ = 0;
    }
    segmentFrames_ += int64_t(frames);
  }

  OSErr soundForFrame(size_t share) {
    while (sound_queue_.available() < share) {
      if (!sound_ || soundEnded_) {
        sound_queue_.appendSilence(share - sound_queue_.available());
        break;
      }
      OSErr err = askSound(share - sound_queue_.available());
      if (err) return err;
    }
    return noErr;
  }

  OSErr askSound(size_t wanted) {
    int64_t at = soundTime();
    if (at > INT32_MAX) return paramErr;
    int64_t scale = sound_->scale > 0 ? sound_->scale : kDVSoundRate;
    MovieExportGetDataParams p{};
    p.recordSize = sizeof p;
    p.trackID = sound_->trackID;
    p.sourceTimeScale = sound_->scale;
    p.requestedTime = TimeValue(at);
    p.actualTime = TimeValue(at);
    p.requestedSampleCount = long(std::max<int64_t>(1, (int64_t(wanted) * scale + kDVSoundRate - 1) / kDVSoundRate));
    OSErr err = sound_->getData(sound_->refCon, &p);
    if (err == eofErr) return endSound();
    if (err) return err;

    SoundBlockFormat format;
    err = SoundBlockFormatFromDescription(p.desc, &format);
    if (err) return err;
    if (p.dataSize < 0 || (p.dataSize > 0 && !p.dataPtr)) return paramErr;
    size_t frames = size_t(p.dataSize) / format.bytesPerFrame();
    if (!frames) {
      if (++emptyBlocks_ >= kMaxEmptySoundBlocks) return endSound();
      return noErr;
    }
    emptyBlocks_ = 0;
    err = converter_.convert(format, reinterpret_cast<const uint8_t *>(p.dataPtr), frames, &sound_queue_);
    if (err) return err;
    advanceSoundClock(format.rate, frames);
    return noErr;
  }

  OSErr endSound() {
    soundEnded_ = true;
    return converter_.flush(&sound_queue_);
  }

  const DVExporterSettings settings_;
  const DataSource video_;
  const DataSource soundSource_;
  const DataSource *sound_;  // &soundSource_, or null without a sound source
  const size_t frameSize_;
  DVStreamWriter writer_;

  FrameWriterThread writerThread_;
  qt::CompressionDeferral *deferral_ = nullptr;  // open while the frames' compression is left to other threads
  std::shared_ptr<const VideoSample> sample_;    // the current video sample
  VideoAnswer waiting_;                          // a sample whose time has not come yet, or none
  bool haveSample_ = false;
  int64_t sampleStart_ = 0;
  int64_t sampleDuration_ = 0;

  StereoQueue sound_queue_;
  SoundConverter converter_;
  bool soundEnded_ = false;
  int emptyBlocks_ = 0;
  int64_t segmentBase_ = 0;  // sound clock: time at the start of the run of blocks at segmentRate_
  int segmentRate_ = 0;
  int64_t segmentFrames_ = 0;
};

}  // namespace

OSErr MovieExportSetSettingsFromAtomContainer(MovieExportComponent ci, QTAtomContainer settings) {
  DVExporterInstance *exporter = exporterFor(ci);
  if (!exporter) return badComponentInstance;
  if (!settings || !*settings) return paramErr;

  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(*settings);
  std::vector<QTAtomEntry> atoms;
  OSErr err = ParseQTAtomContainer(bytes, size_t(GetHandleSize(settings)), &atoms);
  if (err) return err;
  int root = FindQTAtomChild(atoms, -1, kSettingsRoot);
  if (root < 0) return paramErr;

  // Every setting is checked before any is adopted.
  DVExporterSettings next = exporter->settings;
  auto leaf = [&](OSType type, size_t size, const uint8_t **data) -> OSErr {
    int i = FindQTAtomChild(atoms, root, type);
    *data = nullptr;
    if (i < 0) return noErr;  // not given: the current value holds
    if (atoms[i].childCount || atoms[i].dataSize != size) return paramErr;
    *data = bytes + atoms[i].dataOffset;
    return noErr;
  };
  const uint8_t *standard, *locked, *format, *rate;
  if ((err = leaf(kSettingsVideoStandard, 1, &standard)) || (err = leaf(kSettingsLockedSound, 1, &locked)) ||
      (err = leaf(kSettingsFormat, 4, &format)) || (err = leaf(kSettingsSoundRate, 4, &rate)))
    return err;
  if (standard) {
    if (*standard > 1) return paramErr;
    next.pal = *standard == 0;
  }
  if (locked) {
    if (*locked > 1) return paramErr;
    next.lockedSound = *locked == 1;
  }
  if (format && AV_RB32(format) != kConsumerDV) return paramErr;  // consumer DV is the only format written
  if (rate && AV_RB32(rate) != uint32_t(kDVSoundRate)) return paramErr;
  exporter->settings = next;
  return noErr;
}

OSErr MovieExportAddDataSource(MovieExportComponent ci, OSType trackType, TimeScale scale, long *trackID,
                               MovieExportGetPropertyUPP getPropertyProc, MovieExportGetDataUPP getDataProc,
                               void *refCon) {
  DVExporterInstance *exporter = exporterFor(ci);
  if (!exporter) return badComponentInstance;
  if (trackType != VideoMediaType && trackType != SoundMediaType) return paramErr;
  if (!getDataProc || scale < 0) return paramErr;
  if (exporter->source(trackType)) return paramErr;  // one video and one sound source
  DataSource s;
  s.type = trackType;
  s.scale = scale;
  s.trackID = exporter->nextTrackID++;
  s.getProperty = getPropertyProc;
  s.getData = getDataProc;
  s.refCon = refCon;
  exporter->sources.push_back(s);
  if (trackID) *trackID = s.trackID;
  return noErr;
}

OSErr MovieExportFromProceduresToDataRef(MovieExportComponent ci, Handle dataRef, OSType dataRefType) {
  DVExporterInstance *exporter = exporterFor(ci);
  if (!exporter) return badComponentInstance;
  if ((dataRefType != rAliasType && dataRefType != FileDescriptorDataRefType) || !dataRef || !*dataRef)
    return paramErr;
  const DataSource *video = exporter->source(VideoMediaType);
  if (!video) return paramErr;

  if (dataRefType == FileDescriptorDataRefType) {
    int fd = -1;
    if (GetHandleSize(dataRef) != Size(sizeof fd)) return paramErr;
    std::memcpy(&fd, *dataRef, sizeof fd);
    if (fd < 0) return paramErr;
    DVExportRun run(exporter->settings, *video, exporter->source(SoundMediaType));
    return run.run("descriptor " + std::to_string(fd), fd);
  }

  FSSpec target;
  Boolean wasChanged = false;
  OSErr err = ResolveAlias(nullptr, reinterpret_cast<AliasHandle>(dataRef), &target, &wasChanged);
  if (err) return err;
  std::string path = FSSpecPath(&target);
  if (path.empty()) return couldNotResolveDataRef;

  DVExportRun run(exporter->settings, *video, exporter->source(SoundMediaType));
  return run.run(path);
}

// The DV transcoding pipeline: drives the DV movie exporter from a video source (decode, thin 30 fps to
// 29.97, scale, DV-compress) and a sound source (decoded PCM, or the samples of a ready AIFF file).
#include "ffToQTDVStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "qt_components.h"
#include "qt_export.h"
#include "qt_images.h"
#include "qt_movies.h"

#include "dv_standard.h"

// The decoder's records are read here (a picture's planes, sizes and flags); every FFmpeg call is the
// decoder's.
extern "C" {
#include <libavcodec/avcodec.h>
}

// ---- module state ----
unsigned char *buf_2vuy = nullptr;
ImageSequence compressionSequenceID = 0;
ImageDescriptionHandle compressionSequenceIDH = nullptr;
unsigned char *bufDVData = nullptr;
long dvDataSize = 0;

// The DV exporter's settings as a QuickTime atom container (big-endian): a root 'sean' atom holding four
// leaf atoms, each a 20-byte header and its data.
unsigned char dv_settings_data[122] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // container header: reserved
    0, 0,                          // lock count
    0, 0, 0, 110,                  // root atom size
    's', 'e', 'a', 'n',            // root atom type
    0, 0, 0, 1,                    // atom ID
    0, 0,                          // reserved
    0, 4,                          // child count
    0, 0, 0, 0,                    // reserved
    0, 0, 0, 21, 'd', 'v', 'c', 'v', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,
    1,                             // 'dvcv': video standard, 1 NTSC, 0 PAL (rewritten per conversion)
    0, 0, 0, 21, 'l', 'o', 'c', 'k', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,
    1,                             // 'lock': locked sound
    0, 0, 0, 24, 'd', 'v', 'c', 'f', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,
    'd', 'v', ' ', ' ',            // 'dvcf': consumer DV
    0, 0, 0, 24, 's', 's', 'r', 't', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0xBB, 0x80,              // 'ssrt': sound sample rate, 48000 Hz
};
static_assert(sizeof(dv_settings_data) == kDVSettingsSize);

// Set from a signal handler or another thread, read by the video source before each picture.
static std::atomic<int> stopRequested{0};
static_assert(std::atomic<int>::is_always_lock_free, "a stop request is made from signal handlers");

void ZorvanRequestStop(void) { stopRequested.store(1, std::memory_order_relaxed); }
bool ZorvanStopRequested(void) { return stopRequested.load(std::memory_order_relaxed) != 0; }
void ZorvanClearStopRequest(void) { stopRequested.store(0, std::memory_order_relaxed); }
static_assert(kDVSoundRate == 0xBB80, "the 'ssrt' atom above holds the locked sound rate");

// Samples are handed over in the machine's own order and described as such.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
static const OSType kNative16BitFormat = k16BitLittleEndianFormat;
#else
static const OSType kNative16BitFormat = k16BitBigEndianFormat;
#endif

static qcScaler const kDisposedScaler = noRecord<qcScaler>();

void zorvan_lcd(int *top, int *bottom) {
  int smaller = *top < *bottom ? *top : *bottom;
  if (smaller <= 1) return;
  // Both divided by their greatest common divisor; a fraction with a term of 1 or less stays as it is.
  int divisor = std::gcd(*top, *bottom);
  if (divisor <= 1) return;
  *top /= divisor;
  *bottom /= divisor;
}

// The video stream's stated frame rate, reduced. Never the rate the decoder reports once it has decoded a
// header: for a damaged frame_rate_code that is FFmpeg's reading of the code (12 fps, 5 fps, 23.976 ...),
// which a later valid header does not replace.
static void reducedVideoRate(ffDecoderState *decoder, int *srcNum, int *srcDenom) {
  *srcNum = decoder->statedFrameRate.num;
  *srcDenom = decoder->statedFrameRate.den;
  zorvan_lcd(srcNum, srcDenom);
}

void zorvanDecideTiming(int num, int den, int *timeScale, int *duration) {
  bool film = (num == 24000 && den == 1001) || (num == 24 && den == 1);
  bool fast = den > 0 && num > 30 * den && num <= 60 * den;
  if (DVIsPALRate(num, den) || (num == 30 && den == 1) || film || fast) {
    *timeScale = num;
    *duration = den;
  } else {
    *timeScale = kDVTimeScaleNTSC;
    *duration = kDVFrameDurationNTSC;
  }
}

// The timing of a conversion of the decoder's input, and with it the standard (exactly 25/1 is PAL): the one
// decision that the conversion and the probe both take. A stream that states no rate counts one frame of 29.97
// per picture, so that no picture is lost.
static void inputTiming(ffDecoderState *decoder, int *timeScale, int *duration) {
  int num = 0, den = 0;
  reducedVideoRate(decoder, &num, &den);
  zorvanDecideTiming(num, den, timeScale, duration);
}

// Decides the conversion's timing once, from the rate the input starts with.
static void decideTiming(InputRecord *rec) {
  if (rec->timingDecided) return;
  inputTiming(rec->decoder, &rec->srcNum, &rec->srcDenom);
  rec->timingDecided = 1;
}

// ---- decoded-AIFF sound file ----

// Opens the decoded-AIFF file as a movie and finds its first sound track, once per conversion, for whichever
// source asks first.
static OSErr openDecodedAif(InputRecord *rec) {
  OSErr err = noErr;
  if (rec->decodeAifOpened) goto bail;
  rec->decodeAifOpened = 1;
  err = qcOpenMovieFile(&rec->decodeAifMovie, rec->decodeAif);
  if (err) {
    rec->decodeAifMovie = nullptr;
    bail_breakpoint(err);
    goto bail;
  }
  rec->decodeAifTrack = GetMovieIndTrackType(rec->decodeAifMovie, 1, SoundMediaType, movieTrackMediaType);
  rec->decodeAifMedia = GetTrackMedia(rec->decodeAifTrack);
  rec->decodeAifH = NewHandle(0);
  rec->decodeAifSDH = (SampleDescriptionHandle)NewHandle(0);
bail:
  return err;
}

// ---- video source ----

static OSErr videoSetUp(InputRecord *rec) {
  OSErr err = noErr;
  Rect dvRect;
  UInt32 srcWidth = 0, srcHeight = 0;
  long bufferSize = 0;

  if (rec->decodeAif) {
    err = openDecodedAif(rec);
    if (err) {
      bail_breakpoint(err);
      goto bail;
    }
  }
  SetRect(&dvRect, 0, 0, short(rec->dvWidth), short(rec->dvHeight));
  // The decoder hands out every picture at this size.
  srcWidth = UInt32(rec->decoder->pictureWidth);
  srcHeight = UInt32(rec->decoder->pictureHeight);

  err = QTNewGWorld(&rec->gw_2vuy, k2vuyPixelFormat, &dvRect, nullptr, nullptr, 0);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  err = MakeImageDescriptionForPixMap(GetGWorldPixMap(rec->gw_2vuy), &rec->gw_2vuy_idH);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  buf_2vuy = (unsigned char *)GetPixBaseAddr(GetGWorldPixMap(rec->gw_2vuy));
  err = qcScaler_New(&rec->scaler, srcWidth, srcHeight, kJ420PixelFormat, UInt32(rec->dvWidth),
                     UInt32(rec->dvHeight), k2vuyPixelFormat);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  // PAL DV is 4:2:0 as MPEG-2 is: a picture of DV's height keeps its own chroma lines through the '2vuy' frame.
  if (rec->outputPAL) qcScaler_SetDestinationLayout(rec->scaler, kQcScalerDestinationChroma420);
  err = GetMaxCompressionSize(GetGWorldPixMap(rec->gw_2vuy), &dvRect, 0, codecHighQuality, kDVCNTSCCodecType,
                              anyCodec, &bufferSize);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  bufDVData = (unsigned char *)calloc(1, size_t(bufferSize > 0 ? bufferSize : 1));
  if (!bufDVData) {
    err = memFullErr;
    bail_breakpoint(err);
    goto bail;
  }
bail:
  return err;
}

// What the scaler needs to know of a picture: whether its fields are two moments and which comes first (DV
// wants the bottom one first), and where its chroma sits (MPEG-1 centred, MPEG-2 on the even columns).
// Progressive pictures, film among them, are taken as they are.
static UInt32 pictureLayout(const AVFrame *frame) {
  UInt32 layout = 0;
  if (frame->interlaced_frame) {
    layout |= kQcScalerInterlaced;
    if (frame->top_field_first) layout |= kQcScalerTopFieldFirst;
  }
  if (frame->chroma_location == AVCHROMA_LOC_CENTER) layout |= kQcScalerChromaCentred;
  return layout;
}

// Gives the picture just decoded its time in the video source's time scale. Pictures follow one another a
// frame period apart. A picture whose own time lies at least three quarters of a period later than its turn
// comes after a stretch without pictures (lost or damaged packets, a pause), once the next picture that tells
// its time is as late, and then keeps its own time on the frame grid: the exporter shows the picture before it
// until then. One late time alone is not taken: the demuxer now and then gives a program stream's timestamp to
// the wrong one of the pictures that share a packet, a period late. Nor are times that fall further behind
// from picture to picture: those are made up from a damaged frame rate, not a stretch left out. A picture
// whose time is earlier than its turn, or that tells none (an elementary stream, most pictures of a program
// stream, a repeated field's period), takes its turn, so that no picture is lost. The first picture sets the
// clock's zero; when it tells no time, the first picture that does sets it.
static void placePicture(InputRecord *rec) {
  const int64_t period = rec->srcDenom > 0 ? rec->srcDenom : 1;
  const int64_t scale = rec->srcNum > 0 ? rec->srcNum : 1;
  const int64_t own = rec->decoder->videoPictureTime;
  int64_t at = rec->clockStarted ? rec->nextPictureTime : 0;
  int64_t late = 0, periodTime = 0;

  if (!rec->clockStarted) {
    rec->clockStarted = 1;
    rec->clockZero = AV_NOPTS_VALUE;
  }
  if (own != AV_NOPTS_VALUE) {
    if (rec->clockZero == AV_NOPTS_VALUE) {
      rec->clockZero = own - av_rescale(at, AV_TIME_BASE, scale);
    } else {
      // In microseconds: a period of 25 or 30 pictures a second is a single unit of their time scales.
      late = own - rec->clockZero - av_rescale(at, AV_TIME_BASE, scale);
      periodTime = av_rescale(period, AV_TIME_BASE, scale);
      if (late < periodTime * 3 / 4) {
        rec->pictureLate = 0;
      } else if (rec->pictureLate && llabs(late - rec->pictureLate) < periodTime / 2) {
        at += (late + periodTime / 2) / periodTime * period;
        rec->pictureLate = 0;
      } else {
        rec->pictureLate = late;  // taken once the next time confirms it
      }
    }
  }
  rec->pictureTime = at;
  rec->nextPictureTime = at + period;
}

// The next picture from the decoder, placed; the picture count and the progress follow every decode.
static OSErr decodeNextPicture(InputRecord *rec) {
  OSErr result = ffDecoder_DecodeVideo(rec->decoder);
  rec->videoFrameIndex += 1;
  if (result == noErr) {
    // The rate the decoder reports now may be a later header's (a second file joined on, damaged bytes): the
    // pictures keep the timing decided at the start.
    decideTiming(rec);
    placePicture(rec);
  }
  return result;
}

// Decodes the picture for the frame the exporter asks for: the next one, with 30 fps material thinned to 29.97
// and sources faster than 30 pictures a second brought to the frame's time. kZorvanEndOfData once the video
// has ended (and from then on); a status of the decoder's own when it could not hand out a picture whole.
static OSErr pickPicture(InputRecord *rec, MovieExportGetDataParams *params) {
  OSErr err = noErr;
  OSErr result = noErr;
  int srcNum = 0, srcDenom = 0;

  if (rec->eofReached) {
    err = kZorvanEndOfData;
    goto bail;
  }
  // A stop ends the export here, between two frames: the exporter keeps the frames it has and the writer
  // closes the file on the last whole one.
  if (ZorvanStopRequested()) {
    err = kZorvanStopped;
    bail_breakpoint(err);
    goto bail;
  }

  result = decodeNextPicture(rec);
  if (rec->progress) rec->progress(rec->progressArg);

  decideTiming(rec);
  srcNum = rec->srcNum;
  srcDenom = rec->srcDenom;
  // 30 fps material becomes 29.97: of every 1001 pictures the last is replaced by the one after it.
  if (result == noErr && srcNum == 30 && srcDenom == 1 && rec->videoFrameIndex % 1001 == 0) {
    result = decodeNextPicture(rec);
    printf("dropping frame %d to make 29.97\n", int(rec->videoFrameIndex));
  }
  // A source faster than 30 pictures a second (50, 59.94, 60) would play at half speed or so if every frame
  // took the next picture: the exporter asks for each frame at the frame's time, so such a source is brought
  // to the picture that covers that time, and the pictures that end before it are decoded and passed over.
  // Every slower source is answered with the next picture whatever the time asked for.
  if (result == noErr && srcDenom > 0 && srcNum > 30 * srcDenom && params->requestedTime > 0) {
    while (result == noErr && rec->pictureTime + srcDenom <= int64_t(params->requestedTime))
      result = decodeNextPicture(rec);
  }
  if (result == kZorvanEndOfInput || result == kZorvanDecoderError) {
    // The end of the input and a decoder error both end the video, and with it the in-process sound.
    rec->eofReached = 1;
    err = kZorvanEndOfData;
    goto bail;
  }
  if (result) {
    // A picture the decoder could not bring to the scaler's layout and size fails the conversion.
    err = result;
    bail_breakpoint(err);
    goto bail;
  }
  // The next picture is decoded while this one is scaled and compressed.
  ffDecoder_DecodeVideoAhead(rec->decoder);
bail:
  return err;
}

// Turns the decoder's picture into the DV frame handed to the exporter: scaled into the '2vuy' world of DV
// size, then compressed.
static OSErr pictureToDVFrame(InputRecord *rec, MovieExportGetDataParams *params) {
  OSErr err = noErr;
  const AVFrame *frame = rec->decoder->frame;
  const uint8_t *planes[4] = {frame->data[0], frame->data[1], frame->data[2], nullptr};
  int32_t lineSizes[4] = {frame->linesize[0], frame->linesize[1], frame->linesize[2], 0};
  PixMapHandle pixMap = nullptr;
  UInt8 similarity = 0;
  UInt32 layout = 0;

  layout = pictureLayout(rec->decoder->frame);
  qcScaler_SetSourceLayout(rec->scaler, layout);
  err = qcScaler_Scale(rec->scaler, planes, lineSizes, buf_2vuy);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  pixMap = GetGWorldPixMap(rec->gw_2vuy);
  // The compressor makes PAL's 4:2:0 from the frame as its fields say. A top-field-first picture has been
  // moved down a line by the scaler: the frame's earlier field is its bottom one, as DV has it.
  if (layout & kQcScalerInterlaced) {
    (*pixMap)->fieldInfo = FieldInfoImageDescriptionExtension2{2, kQTFieldDetailSpatialFirstLineLate};
  } else {
    (*pixMap)->fieldInfo = FieldInfoImageDescriptionExtension2{1, kQTFieldDetailUnknown};
  }
  if (!compressionSequenceIDH) {
    // The conversion's first frame begins its own sequence, from its own world.
    compressionSequenceIDH = (ImageDescriptionHandle)NewHandle(0);
    if (!compressionSequenceIDH) {
      err = memFullErr;
      bail_breakpoint(err);
      goto bail;
    }
    err = CompressSequenceBegin(&compressionSequenceID, pixMap, nullptr, nullptr, nullptr, 0, kDVCNTSCCodecType,
                                anyCodec, codecMaxQuality, 0, 1, nullptr, codecFlagUpdatePrevious,
                                compressionSequenceIDH);
    if (err) {
      bail_breakpoint(err);
      goto bail;
    }
  }
  // Inside the exporter's request the frame may still be compressing when this returns: its bytes then never
  // reach bufDVData, whose address only names the frame to the exporter, which takes it from there
  // (qt_deferred_compression.h). The '2vuy' world is free for the next picture either way.
  err = CompressSequenceFrame(compressionSequenceID, pixMap, nullptr, codecFlagUpdatePrevious, (Ptr)bufDVData,
                              &dvDataSize, &similarity, nullptr);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }

  params->dataPtr = (Ptr)bufDVData;
  params->dataSize = dvDataSize;
  // The picture covers the time asked for, unless it comes after a stretch without pictures: then it starts
  // at its own time, and the exporter shows the picture before it until then.
  params->actualTime = TimeValue(std::max<int64_t>(params->requestedTime, rec->pictureTime));
  params->descType = VideoMediaType;
  params->descSeed = 1;
  params->desc = (SampleDescriptionHandle)compressionSequenceIDH;
  // Each picture lasts one frame period of the timing decided at the start, in the time scale the source was
  // added with.
  params->durationPerSample = rec->srcDenom;
  params->sampleFlags = 0;
  rec->framesDelivered += 1;
bail:
  return err;
}

OSErr getVideoDataProc(void *refCon, MovieExportGetDataParams *params) {
  OSErr err = noErr;
  InputRecord *rec = (InputRecord *)refCon;

  if (!rec->initialized) {
    // Once per conversion, also when it fails.
    rec->initialized = 1;
    err = videoSetUp(rec);
    if (err) {
      bail_breakpoint(err);
      goto bail;
    }
  }
  err = pickPicture(rec, params);
  if (err) {
    if (err != kZorvanEndOfData) bail_breakpoint(err);  // the end of the video is no failure
    goto bail;
  }
  err = pictureToDVFrame(rec, params);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
bail:
  return err;
}

OSErr getVideoPropertyProc(void *refCon, [[maybe_unused]] long trackID, OSType propertyType, void *propertyValue) {
  OSErr err = noErr;
  InputRecord *rec = (InputRecord *)refCon;
  switch (propertyType) {
    case scSpatialSettingsType: {
      SCSpatialSettings *settings = (SCSpatialSettings *)propertyValue;
      settings->codecType = kDVCNTSCCodecType;
      settings->codec = anyCodec;
      settings->depth = 0;
      settings->spatialQuality = codecHighQuality;
      break;
    }
    case movieExportWidth:
      *(Fixed *)propertyValue = Fixed(rec->dvWidth) << 16;
      break;
    case movieExportHeight:
      *(Fixed *)propertyValue = Fixed(rec->dvHeight) << 16;
      break;
    case movieExportPixelAspectWidth:
    case movieExportPixelAspectHeight:
      *(int32_t *)propertyValue = 1;
      break;
    case movieExportUseConfiguredSettings:
      *(Boolean *)propertyValue = 1;
      break;
    default:
      err = kZorvanPropertyNotSupported;
      break;
  }
  return err;
}

// ---- sound source ----

// The 16.16 rate of a version-0 description holds rates below 65536 Hz; a block at a higher rate (DVD LPCM
// at 96 kHz) is described by a version-2 description, whose rate is a double.
static bool soundRateFitsFixed(uint32_t rate) { return rate < 65536; }

static OSErr describeSoundBlock(SoundDescriptionHandle sdH, const ffDecoderState *d) {
  OSErr err = noErr;
  const bool wide = !soundRateFitsFixed(d->audioSampleRate);
  const Size size = wide ? Size(sizeof(SoundDescriptionV2)) : Size(sizeof(SoundDescription));

  if (GetHandleSize((Handle)sdH) != size) {
    SetHandleSize((Handle)sdH, size);
    err = MemError();
    if (err) {
      bail_breakpoint(err);
      goto bail;
    }
  }
  memset(*sdH, 0, size_t(size));
  if (wide) {
    SoundDescriptionV2 *v2 = (SoundDescriptionV2 *)*sdH;
    v2->descSize = int32_t(sizeof(SoundDescriptionV2));
    v2->dataFormat = kNative16BitFormat;
    v2->version = 2;
    v2->always3 = 3;
    v2->always16 = 16;
    v2->alwaysMinus2 = -2;
    v2->always65536 = 65536;
    v2->sizeOfStructOnly = uint32_t(sizeof(SoundDescriptionV2));
    v2->audioSampleRate = double(d->audioSampleRate);
    v2->numAudioChannels = uint32_t(d->audioChannelCount);
    v2->always7F000000 = 0x7F000000;
    v2->constBitsPerChannel = 16;
    v2->constBytesPerAudioPacket = uint32_t(d->audioChannelCount) * 2;
    v2->constLPCMFramesPerAudioPacket = 1;
  } else {
    SoundDescription *sd = *sdH;
    sd->descSize = sizeof(SoundDescription);
    sd->dataFormat = kNative16BitFormat;
    sd->numChannels = int16_t(d->audioChannelCount);
    sd->sampleSize = 16;
    sd->sampleRate = UnsignedFixed(d->audioSampleRate) << 16;
  }
bail:
  return err;
}

// True when sdH describes blocks of d's channel count and rate.
static bool describesSoundBlock(SoundDescriptionHandle sdH, const ffDecoderState *d) {
  const SoundDescription *sd = *sdH;
  if (sd->version == 2) {
    const SoundDescriptionV2 *v2 = (const SoundDescriptionV2 *)*sdH;
    return v2->numAudioChannels == uint32_t(d->audioChannelCount) && v2->audioSampleRate == double(d->audioSampleRate);
  }
  return soundRateFitsFixed(d->audioSampleRate) && sd->numChannels == d->audioChannelCount &&
         sd->sampleRate == UnsignedFixed(d->audioSampleRate) << 16;
}

// Makes the record's scratch buffer hold at least `size` bytes.
static OSErr reserveSoundScratch(InputRecord *rec, long size) {
  OSErr err = noErr;
  int16_t *larger = nullptr;
  if (size > rec->soundScratchSize) {
    larger = (int16_t *)realloc(rec->soundScratch, size_t(size));
    if (!larger) {
      err = memFullErr;
      bail_breakpoint(err);
      goto bail;
    }
    rec->soundScratch = larger;
    rec->soundScratchSize = size;
  }
bail:
  return err;
}

// The seconds from the DV file's time 0 to a sound time of the input, when both are known.
static bool secondsOnClock(const InputRecord *rec, int64_t time, double *seconds) {
  if (!rec->clockStarted || rec->clockZero == AV_NOPTS_VALUE || time == AV_NOPTS_VALUE) return false;
  *seconds = double(time - rec->clockZero) / AV_TIME_BASE;
  return true;
}

// ---- decoded-AIFF sound file ----

// The AIFF file starts with the input's first AC-3 frame: its samples are placed by that frame's time, with
// silence before them when the sound starts after the first picture, and its start passed over when before.
static void placeDecodedAif(InputRecord *rec, long timeScale) {
  double lead = 0;
  if (rec->aifPlaced) return;
  rec->aifPlaced = 1;
  if (timeScale > 0 && secondsOnClock(rec, ffDecoder_SoundStartTime(rec->decoder), &lead) &&
      fabs(lead) <= kSoundStartLimitSeconds)
    rec->aifLead = long(lround(lead * double(timeScale)));
}

static OSErr decodedAifSoundData(InputRecord *rec, MovieExportGetDataParams *params) {
  OSErr err = noErr;
  ffDecoderState *d = rec->decoder;
  long size = 0, sampleCount = 0, silent = 0;
  TimeValue duration = 0, mediaTime = 0;

  if (!rec->decodeAifOpened) {
    // The exporter asked for sound before video: the file is opened here instead.
    err = openDecodedAif(rec);
    if (err) {
      bail_breakpoint(err);
      goto bail;
    }
  }
  if (!rec->decodeAifMedia) {
    // A movie without a sound track: there is nothing to read.
    err = invalidMedia;
    bail_breakpoint(err);
    goto bail;
  }
  placeDecodedAif(rec, params->sourceTimeScale);
  mediaTime = TimeValue(params->requestedTime - rec->aifLead);
  if (mediaTime > GetMediaDuration(rec->decodeAifMedia)) {
    err = kZorvanEndOfData;
    goto bail;
  }
  // Before the file's first sample: silence in the file's own layout, up to where it starts.
  if (mediaTime < 0)
    silent = std::min<long>(-long(mediaTime), params->sourceTimeScale > 0 ? params->sourceTimeScale : kDVSoundRate);
  err = GetMediaSample(rec->decodeAifMedia, rec->decodeAifH, 0, &size, silent ? 0 : mediaTime, nullptr, &duration,
                       rec->decodeAifSDH, nullptr, 0, &sampleCount, nullptr);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  if (silent) {
    long frameBytes = sampleCount > 0 ? size / sampleCount : 0;
    if (frameBytes <= 0) {
      err = invalidMedia;
      bail_breakpoint(err);
      goto bail;
    }
    size = silent * frameBytes;
    sampleCount = silent;
    duration = 1;
  }
  err = ffDecoder_ReserveAudioBuffer(d, size);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  if (silent) memset(d->audioBuffer, 0, size_t(size));  // signed PCM: zero is silence in either byte order
  else memcpy(d->audioBuffer, *rec->decodeAifH, size_t(size));
  d->audioDataSize = int32_t(size);
  d->audioSampleCount = int32_t(sampleCount);

  params->dataPtr = (Ptr)d->audioBuffer;
  params->dataSize = d->audioDataSize;
  params->actualTime = params->requestedTime;
  params->descType = SoundMediaType;
  params->descSeed = 1;
  params->desc = rec->decodeAifSDH;
  params->durationPerSample = duration;
  params->actualSampleCount = d->audioSampleCount;
  params->sampleFlags = 0;
bail:
  return err;
}

// ---- sound decoded in-process ----

// Where the decoder's block (from its samples not yet answered on) stands against the sound answered so far,
// in samples of the block's rate: above 0 it starts later (a stretch without sound comes first), below 0 it
// starts earlier (those samples lie before the first picture, or overlap what has been answered). 0 for a
// block that tells no time.
static long soundBlockLead(const InputRecord *rec) {
  const ffDecoderState *d = rec->decoder;
  double start = 0;
  if (!secondsOnClock(rec, d->audioBlockTime, &start)) return 0;
  start += double(rec->soundHeldSkip) / d->audioSampleRate - rec->soundClockShift;
  return long(lround((start - rec->soundAnswered) * d->audioSampleRate));
}

// Answers `count` samples of silence in the layout of the decoder's block.
static OSErr answerSilence(InputRecord *rec, long count, MovieExportGetDataParams *params) {
  const ffDecoderState *d = rec->decoder;
  long size = count * d->audioChannelCount * 2;
  OSErr err = reserveSoundScratch(rec, size);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  memset(rec->soundScratch, 0, size_t(size));
  params->dataPtr = (Ptr)rec->soundScratch;
  params->dataSize = size;
  params->actualSampleCount = count;
bail:
  return err;
}

// Answers the decoder's block from its first sample not passed over, with *correction samples repeated (above
// 0) or dropped (below 0), at most one in every kSoundDriftSpacing, spread over the block; *correction is left
// holding what was mended.
static OSErr answerBlock(InputRecord *rec, long *correctionMade, MovieExportGetDataParams *params) {
  const ffDecoderState *d = rec->decoder;
  const int channels = d->audioChannelCount;
  const long count = d->audioSampleCount - rec->soundHeldSkip;
  const int16_t *from = d->audioBuffer + size_t(rec->soundHeldSkip) * size_t(channels);
  long most = count / kSoundDriftSpacing, out = 0;
  long correction = std::clamp(*correctionMade, -most, most);
  OSErr err = noErr;

  *correctionMade = correction;
  if (correction == 0) {
    params->dataPtr = (Ptr)from;
    params->dataSize = count * channels * 2;
    params->actualSampleCount = count;
    goto bail;
  }
  err = reserveSoundScratch(rec, (count + correction) * channels * 2);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  {
    const long every = count / labs(correction);
    long done = 0;
    for (long i = 0; i < count; i++) {
      const bool mark = done < labs(correction) && i % every == every / 2;
      if (mark) done++;
      if (mark && correction < 0) continue;  // dropped
      const int16_t *sample = from + size_t(i) * size_t(channels);
      memcpy(rec->soundScratch + size_t(out) * size_t(channels), sample, size_t(channels) * 2);
      out++;
      if (mark) {  // repeated
        memcpy(rec->soundScratch + size_t(out) * size_t(channels), sample, size_t(channels) * 2);
        out++;
      }
    }
  }
  params->dataPtr = (Ptr)rec->soundScratch;
  params->dataSize = out * channels * 2;
  params->actualSampleCount = out;
bail:
  return err;
}

static OSErr decodedSoundData(InputRecord *rec, MovieExportGetDataParams *params) {
  OSErr err = noErr;
  ffDecoderState *d = rec->decoder;
  OSErr result = noErr;
  long lead = 0, kept = 0, off = 0, gap = 0, correction = 0, deadband = 0;
  double drift = 0;
  bool silence = false;

  if (rec->eofReached || rec->audioEnded) {
    err = kZorvanEndOfData;
    goto bail;
  }
  for (;;) {
    if (!rec->soundHeld) {
      result = ffDecoder_DecodeAudio(d);
      // A block without channels or rate cannot be described: it ends the sound like a decoder error.
      if (result == noErr && (d->audioChannelCount < 1 || d->audioSampleRate == 0)) result = kZorvanDecoderError;
      if (result != noErr) {
        // The end of the sound (or a sound decoder error) ends the sound only: the pictures the input still
        // holds are converted, with silence.
        rec->audioEnded = 1;
        printf("audio ending\n");
        err = kZorvanEndOfData;
        goto bail;
      }
      rec->soundHeld = 1;
      rec->soundHeldSkip = 0;
    }
    // The first block is placed exactly: the sound from before the first picture is dropped, and sound that
    // starts after it is preceded by silence. Later, a block whose place jumps away from where the blocks
    // before it led (a stretch without sound: lost packets, a pause; or sound that overlaps) is placed exactly
    // too, against the lead the sound keeps; a place that wanders less is the timestamps' own unevenness or
    // drift, mended sample by sample below.
    lead = soundBlockLead(rec);
    if (!rec->soundPlaced && !rec->soundFilling && labs(lead) > kSoundStartLimitSeconds * d->audioSampleRate) {
      // Sound that would start further than this from the first picture has absurd timestamps (a broken
      // muxer's, damaged ones): it starts with the pictures, and its blocks keep that distance from then on.
      rec->soundClockShift = double(lead) / d->audioSampleRate;
      lead = 0;
    }
    kept = long(lround(rec->soundDrift * d->audioSampleRate));
    gap = rec->soundPlaced && !rec->soundFilling ? long(lround(kSoundGapSeconds * d->audioSampleRate)) : 0;
    off = lead - kept;
    if (labs(off) <= gap) break;
    if (off > 0) {
      silence = true;
      break;
    }
    if (-off >= d->audioSampleCount - rec->soundHeldSkip) {
      rec->soundHeld = 0;  // the whole block lies before: the next one
      continue;
    }
    rec->soundHeldSkip += -off;
  }

  if (!rec->sdH) {
    rec->sdH = (SoundDescriptionHandle)NewHandleClear(sizeof(SoundDescription));
    if (!rec->sdH) {
      err = memFullErr;
      bail_breakpoint(err);
      goto bail;
    }
    err = describeSoundBlock(rec->sdH, d);
    if (err) {
      bail_breakpoint(err);
      goto bail;
    }
    rec->sdSeed = 1;
  }
  if (!describesSoundBlock(rec->sdH, d)) {
    // A block whose channel count or rate differs from the first is described as it is, under a new seed,
    // so that its bytes are never read with another block's layout.
    err = describeSoundBlock(rec->sdH, d);
    if (err) {
      bail_breakpoint(err);
      goto bail;
    }
    rec->sdSeed += 1;
  }

  if (silence) {
    // At most a second at a time: the block waits behind it.
    err = answerSilence(rec, std::min<long>(off, long(d->audioSampleRate)), params);
    rec->soundFilling = 1;  // until the block is reached, whatever is left of the stretch is silence too
  } else {
    // The lead the sound keeps follows the blocks' places slowly, so that timestamps that jitter (those of
    // DVD LPCM packets come up to a frame of 1024 samples early or late) do not move it; what of it lies beyond
    // a few milliseconds (sound whose samples run faster or slower than its timestamps) is mended over the block.
    drift = rec->soundDrift + (double(lead) / d->audioSampleRate - rec->soundDrift) / kSoundDriftBlocks;
    deadband = long(lround(kSoundDriftSeconds * d->audioSampleRate));
    correction = long(lround(drift * d->audioSampleRate));
    correction = correction > deadband ? correction - deadband : correction < -deadband ? correction + deadband : 0;
    err = answerBlock(rec, &correction, params);
    rec->soundDrift = drift - double(correction) / d->audioSampleRate;
    rec->soundHeld = 0;
    rec->soundPlaced = 1;
    rec->soundFilling = 0;
  }
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  rec->soundAnswered += double(params->actualSampleCount) / d->audioSampleRate;

  params->actualTime = params->requestedTime;
  params->descType = SoundMediaType;
  params->descSeed = rec->sdSeed;
  params->desc = (SampleDescriptionHandle)rec->sdH;
  params->durationPerSample = 1;
  params->sampleFlags = 0;
bail:
  return err;
}

OSErr getAudioDataProc(void *refCon, MovieExportGetDataParams *params) {
  InputRecord *rec = (InputRecord *)refCon;
  // The path is fixed for the whole conversion by whether a decoded-AIFF file was given.
  return rec->decodeAif ? decodedAifSoundData(rec, params) : decodedSoundData(rec, params);
}

OSErr getAudioPropertyProc([[maybe_unused]] void *refcon, [[maybe_unused]] long trackID, OSType propertyType,
                           void *propertyValue) {
  if (propertyType != movieExportUseConfiguredSettings) return kZorvanPropertyNotSupported;
  *(Boolean *)propertyValue = 1;
  return noErr;
}

// ---- the transcode driver ----

bool ZorvanSameFile(const char *a, const char *b) {
  struct stat sa, sb;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Removes the file that this conversion created at path when it is still there under that name and empty.
static void removeEmptyOutput(const char *path, int fd) {
  struct stat named, opened;
  if (fstat(fd, &opened) == 0 && lstat(path, &named) == 0 && S_ISREG(named.st_mode) && named.st_size == 0 &&
      named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
    unlink(path);
}

// The output, opened once and never again by name: a new file is created, never through a link (another
// user's link planted in a shared folder would have the stream overwrite what it points to). Something
// already there is written only when it is a device or a pipe (the stream goes into it), or a regular file of
// ours with no other name (emptied first); anything else is refused. On success *created tells a new file.
static OSErr openOutput(const char *path, int *fd, bool *created) {
  struct stat st;
  *created = false;
  *fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  if (*fd >= 0) {
    *created = true;
    return noErr;
  }
  if (errno != EEXIST) return OSErrFromErrno(errno);
  // A pipe's open waits for its reader, as any writer's does.
  *fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (*fd < 0) return errno == ELOOP ? OSErr(permErr) : OSErrFromErrno(errno);
  if (fstat(*fd, &st) == 0 &&
      (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISBLK(st.st_mode) ||
       (S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
        (st.st_size == 0 || ftruncate(*fd, 0) == 0))))
    return noErr;
  close(*fd);
  *fd = -1;
  return permErr;
}

// Every pointer is cleared, so that a second call (or a conversion that never asked for video) finds nothing
// to release.
OSErr releaseInputRecord(InputRecord *rec) {
  OSErr err = noErr;

  if (compressionSequenceIDH) {
    CDSequenceEnd(compressionSequenceID);
    DisposeHandle((Handle)compressionSequenceIDH);
    compressionSequenceIDH = nullptr;
    compressionSequenceID = 0;
  }
  if (rec->decoder) ffDecoder_Dispose(rec->decoder);
  rec->decoder = nullptr;
  if (rec->scaler && rec->scaler != kDisposedScaler) err = qcScaler_Dispose(&rec->scaler);
  rec->scaler = nullptr;
  DisposeHandle((Handle)rec->gw_2vuy_idH);
  rec->gw_2vuy_idH = nullptr;
  DisposeGWorld(rec->gw_2vuy);
  rec->gw_2vuy = nullptr;
  buf_2vuy = nullptr;
  free(bufDVData);
  bufDVData = nullptr;
  DisposeHandle((Handle)rec->sdH);
  rec->sdH = nullptr;
  if (rec->decodeAifMovie) DisposeMovie(rec->decodeAifMovie);
  rec->decodeAifMovie = nullptr;
  rec->decodeAifTrack = nullptr;
  rec->decodeAifMedia = nullptr;
  DisposeHandle(rec->decodeAifH);
  rec->decodeAifH = nullptr;
  DisposeHandle((Handle)rec->decodeAifSDH);
  rec->decodeAifSDH = nullptr;
  free(rec->filename);
  rec->filename = nullptr;
  free(rec->soundScratch);
  rec->soundScratch = nullptr;
  rec->soundScratchSize = 0;
  if (err) bail_breakpoint(err);
  return err;
}

OSErr ZorvanTranscode(const char *input_fname, const char *output_fname, progressProc p, void *arg,
                      const char *a52_decode_aif) {
  return ZorvanTranscodeReporting(input_fname, output_fname, p, arg, a52_decode_aif, nullptr);
}

OSErr ZorvanTranscodeReporting(const char *input_fname, const char *output_fname, progressProc p, void *arg,
                               const char *a52_decode_aif, ZorvanStep *failedStep) {
  OSErr err = noErr;
  ZorvanStep step = ZorvanStep::setUp;
  InputRecord rec;
  ComponentDescription cd;
  MovieExportComponent exporter = nullptr;
  Handle settings = nullptr;
  int outputFd = -1;
  bool outputCreated = false;
  FSSpec outputSpec;
  Handle dataRef = nullptr;
  OSErr released = noErr;

  memset(&rec, 0, sizeof rec);
  rec.filename = strdup(input_fname);
  if (!rec.filename) {
    err = memFullErr;
    bail_breakpoint(err);
    goto bail;
  }
  rec.progress = p;
  rec.progressArg = arg;
  rec.decodeAif = a52_decode_aif;
  // A pipe input's waits for its writer end at a stop, as the conversion does between two frames.
  ffDecoder_SetStopCheck(ZorvanStopRequested);
  // Creating the output would empty the input (or the sound file) while it is being read.
  step = ZorvanStep::output;
  if (ZorvanSameFile(input_fname, output_fname) || (a52_decode_aif && ZorvanSameFile(a52_decode_aif, output_fname))) {
    err = dupFNErr;
    bail_breakpoint(err);
    goto bail;
  }

  step = ZorvanStep::input;
  err = ffDecoder_New(&rec.decoder, rec.filename);
  if (err) {
    rec.decoder = nullptr;  // the constructor released its half-built state itself
    bail_breakpoint(err);
    goto bail;
  }

  step = ZorvanStep::setUp;
  decideTiming(&rec);
  rec.dvWidth = kDVWidth;
  // Exactly 25/1 keeps its own timing, and only it gives PAL.
  if (DVIsPALRate(rec.srcNum, rec.srcDenom)) {
    rec.outputPAL = 1;
    rec.dvHeight = kDVHeightPAL;
    dv_settings_data[kDVSettingsStandardOffset] = 0;
  } else {
    rec.dvHeight = kDVHeightNTSC;
    dv_settings_data[kDVSettingsStandardOffset] = 1;
  }

  memset(&cd, 0, sizeof cd);
  cd.componentType = MovieExportType;
  cd.componentSubType = kQTFileTypeDVC;
  cd.componentManufacturer = kAppleManufacturer;
  cd.componentFlags = canMovieExportFromProcedures;
  cd.componentFlagsMask = canMovieExportFromProcedures;
  // Without such a component the first call on the instance fails with the platform's status.
  exporter = OpenComponent(FindNextComponent(nullptr, &cd));

  err = PtrToHand(dv_settings_data, &settings, kDVSettingsSize);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  err = MovieExportSetSettingsFromAtomContainer(exporter, settings);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  DisposeHandle(settings);
  settings = nullptr;

  err = MovieExportAddDataSource(exporter, VideoMediaType, rec.srcNum, &rec.videoTrackID, getVideoPropertyProc,
                                 getVideoDataProc, &rec);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  err = MovieExportAddDataSource(exporter, SoundMediaType, kDVSoundRate, &rec.audioTrackID, getAudioPropertyProc,
                                 getAudioDataProc, &rec);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }

  // The path's folder must be there, as for any file specification.
  step = ZorvanStep::output;
  err = makeMeAnFSSpec(output_fname, &outputSpec);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  // The output is opened here once and handed to the exporter as its descriptor.
  err = openOutput(output_fname, &outputFd, &outputCreated);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  err = QTNewFileDescriptorDataRef(outputFd, &dataRef);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  step = ZorvanStep::frames;
  err = MovieExportFromProceduresToDataRef(exporter, dataRef, FileDescriptorDataRefType);
  // A pipe input whose wait for bytes gave up at a stop ends the video as the end of the input would: the
  // export ends on its whole frames, and the conversion was stopped.
  if (!err && ffDecoder_InputStopped(rec.decoder)) err = kZorvanStopped;
  // An export that ends before its first frame (an input cut inside its first pack, no picture that
  // decodes) has converted nothing, which is no success.
  if (!err && rec.framesDelivered == 0) err = kZorvanEndOfInput;
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }

bail:
  // One release for every path: each conversion ends the compression sequence it began, and a failed one
  // releases what it holds as a finished one does (a long-running caller converts many inputs, and an open
  // input or exporter left behind by each failure would add up). A scaler that does not end its sequence
  // fails a conversion that had succeeded.
  released = releaseInputRecord(&rec);
  if (released && !err) {
    err = released;
    step = ZorvanStep::setUp;
    bail_breakpoint(err);
  }
  DisposeHandle(settings);
  DisposeHandle(dataRef);
  if (exporter) CloseComponent(exporter);
  // A failed conversion that wrote nothing leaves no empty file behind; a device or pipe at the output path,
  // and a file that holds the frames written before a failure, stay.
  if (outputFd >= 0) {
    if (err && outputCreated) removeEmptyOutput(output_fname, outputFd);
    // A file system that reports a failed write only at the close (NFS, a full quota) fails the conversion.
    if (close(outputFd) != 0 && !err) {
      err = OSErrFromErrno(errno);
      step = ZorvanStep::frames;
      bail_breakpoint(err);
    }
  }
  if (err) fprintf(stderr, "ZorvanTranscode, err %d\n", err);
  if (failedStep) *failedStep = step;
  return err;
}

// ---- the input probe ----

OSErr ZorvanCheckInput(const char *input_fname, char *video_codec, char *audio_codec, int *pIsPAL, int *doAC3) {
  OSErr err = noErr;
  ffDecoderState *state = nullptr;
  int timeScale = 0, duration = 0;

  ffDecoder_SetStopCheck(ZorvanStopRequested);
  err = ffDecoder_New(&state, input_fname);
  if (err) {
    state = nullptr;
    bail_breakpoint(err);
    goto bail;
  }
  // One test decode: the end of the input before a picture refuses the input; a decoder error does not.
  if (ffDecoder_DecodeVideo(state) < 0) err = kZorvanEndOfInput;
  if (video_codec && audio_codec) {
    // A probe asked for descriptions gives them even for an input without pictures.
    err = ffDecoder_GetInfo(state, video_codec, audio_codec);
  }
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }
  if (doAC3) *doAC3 = state->doAC3;
  if (pIsPAL) {
    inputTiming(state, &timeScale, &duration);
    *pIsPAL = DVIsPALRate(timeScale, duration) ? 1 : 0;
  }
bail:
  // The refused input is closed as well: a caller that probes many files would otherwise keep each one open.
  if (state) xxAssert(ffDecoder_Dispose(state) == noErr);
  return err;
}

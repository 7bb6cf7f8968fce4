// Sound files as movies: AIFF, AIFF-C (NONE, twos, sowt, raw) and WAV (PCM).
//
// A file written to a pipe cannot have its header fixed up at the end, so its lengths are unknown or wrong:
// the AIFF that a52dec writes to a pipe says 0x3FFFFFF4 frames and an SSND size of 0xFFFFFFD8, a WAV written to
// a pipe says 0xFFFFFFFF. Whenever the sound chunk's stated size is missing or runs past the end of the file,
// the sound runs to the end of the file, cut to whole sample frames; a frame count in COMM larger than the
// data present is cut the same way.
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/intreadwrite.h>
}

#include "qt_movie_io.h"
#include "qt_movies.h"

namespace qtm {

namespace {

// The 80-bit IEEE extended number of an AIFF COMM chunk.
double extended80(const uint8_t *p) {
  int sign = p[0] & 0x80;
  int exponent = AV_RB16(p) & 0x7FFF;
  uint64_t mantissa = AV_RB64(p + 2);
  if (exponent == 0 && mantissa == 0) return 0.0;
  if (exponent == 0x7FFF) return NAN;
  double v = std::ldexp(double(mantissa), exponent - 16383 - 63);
  return sign ? -v : v;
}

struct SoundLayout {
  OSType format = 0;        // 'twos', 'sowt' or 'raw '
  int channels = 0;
  int bits = 0;             // bits of each stored sample: 8 or 16
  double rate = 0;
  int64_t dataStart = 0;
  int64_t dataBytes = 0;    // bytes of sound present in the file
  int64_t statedFrames = -1;  // the header's own frame count, when it has one
};

constexpr int kMaxChannels = 64;

OSErr checkLayout(const SoundLayout &s) {
  if (s.channels < 1 || s.channels > kMaxChannels) return invalidMovie;
  if (!(s.rate >= 1.0 && s.rate < 65536.0)) return invalidMovie;  // a version-0 description holds 16.16
  if (s.bits != 8 && s.bits != 16) return cantFindHandler;
  return noErr;
}

// One chunk of an AIFF or WAV file: its id, its stated size, where its body starts, and whether the stated
// size stays inside the file.
struct Chunk {
  uint32_t id;
  int64_t size;
  int64_t body;
  bool sizeKnown;
};

// Hands each chunk after the 12-byte file header to visit(chunk, &stop), in file order, until the end of the
// file, a chunk whose stated size runs past it, or a visit that sets stop; a visit's error ends the walk
// with that error. Chunks are padded to an even size; their sizes are big-endian in AIFF, little-endian in
// WAV.
template <class Visit>
OSErr walkChunks(const DataFile &f, int64_t fileSize, bool littleEndianSizes, Visit visit) {
  int64_t pos = 12;
  while (pos + 8 <= fileSize) {
    uint8_t h[8];
    if (f.read(pos, h, 8)) return ioErr;
    Chunk c;
    c.id = AV_RB32(h);
    c.size = littleEndianSizes ? AV_RL32(h + 4) : AV_RB32(h + 4);
    c.body = pos + 8;
    c.sizeKnown = c.body + c.size <= fileSize;
    bool stop = false;
    if (OSErr err = visit(c, &stop)) return err;
    if (stop || !c.sizeKnown) break;
    pos = c.body + c.size + (c.size & 1);
  }
  return noErr;
}

// AIFF and AIFF-C: chunks after the 12-byte FORM header.
OSErr parseAiff(const DataFile &f, int64_t fileSize, bool aifc, SoundLayout *s) {
  bool haveComm = false, haveSsnd = false;
  OSType compression = FOUR_CC("NONE");
  int storedBits = 0;
  OSErr err = walkChunks(f, fileSize, false, [&](const Chunk &chunk, bool *stop) -> OSErr {
    const auto &[id, size, body, sizeKnown] = chunk;
    if (id == FOUR_CC("COMM")) {
      uint8_t c[24] = {};
      if (size < 18 || (aifc && size < 22) || !sizeKnown) return invalidMovie;
      if (f.read(body, c, aifc ? 22 : 18)) return ioErr;
      s->channels = AV_RB16(c);
      s->statedFrames = AV_RB32(c + 2);
      storedBits = int16_t(AV_RB16(c + 6));
      s->rate = extended80(c + 8);
      if (aifc) compression = AV_RB32(c + 18);
      haveComm = true;
    } else if (id == FOUR_CC("SSND")) {
      uint8_t o[8];
      if (f.read(body, o, 8)) return invalidMovie;
      int64_t offset = AV_RB32(o);
      s->dataStart = body + 8 + offset;
      if (size < 8 || !sizeKnown) {
        // The size was never written: the sound runs to the end of the file, and no chunk after it can be found.
        s->dataBytes = std::max<int64_t>(0, fileSize - s->dataStart);
        haveSsnd = true;
        *stop = true;
        return noErr;
      }
      s->dataBytes = std::max<int64_t>(0, size - 8 - offset);
      haveSsnd = true;
    }
    return noErr;
  });
  if (err) return err;
  if (!haveComm || !haveSsnd) return invalidMovie;

  // Samples are stored in whole bytes, left-justified: 1 to 8 bits in one byte, 9 to 16 in two.
  s->bits = storedBits >= 1 && storedBits <= 8 ? 8 : storedBits >= 9 && storedBits <= 16 ? 16 : storedBits;
  switch (compression) {
    case FOUR_CC("NONE"):
    case FOUR_CC("twos"):
      s->format = k16BitBigEndianFormat;  // 8-bit samples are signed too
      break;
    case FOUR_CC("sowt"):
      s->format = s->bits == 8 ? k16BitBigEndianFormat : k16BitLittleEndianFormat;
      break;
    case FOUR_CC("raw "):
      if (s->bits != 8) return cantFindHandler;
      s->format = k8BitOffsetBinaryFormat;
      break;
    default:
      return cantFindHandler;
  }
  return noErr;
}

OSErr parseWav(const DataFile &f, int64_t fileSize, uint32_t riffSize, SoundLayout *s) {
  bool haveFmt = false, haveData = false;
  int blockAlign = 0;
  bool riffSizeUnknown = riffSize == 0 || riffSize == 0xFFFFFFFF || int64_t(riffSize) + 8 > fileSize;
  OSErr err = walkChunks(f, fileSize, true, [&](const Chunk &chunk, bool *stop) -> OSErr {
    const auto &[id, size, body, sizeKnown] = chunk;
    if (id == FOUR_CC("fmt ")) {
      uint8_t c[40] = {};
      if (size < 16 || !sizeKnown) return invalidMovie;
      if (f.read(body, c, size_t(std::min<int64_t>(size, 40)))) return ioErr;
      int tag = AV_RL16(c);
      if (tag == 0xFFFE) {  // extensible: the sub-format's first two bytes are the format tag
        if (size < 40) return invalidMovie;
        tag = AV_RL16(c + 24);
      }
      if (tag != 1) return cantFindHandler;
      s->channels = AV_RL16(c + 2);
      s->rate = AV_RL32(c + 4);
      blockAlign = AV_RL16(c + 12);
      s->bits = AV_RL16(c + 14);
      haveFmt = true;
    } else if (id == FOUR_CC("data")) {
      s->dataStart = body;
      if (size == 0xFFFFFFFF || !sizeKnown || (size == 0 && riffSizeUnknown)) {
        s->dataBytes = fileSize - body;
        haveData = true;
        *stop = true;
        return noErr;
      }
      s->dataBytes = size;
      haveData = true;
    }
    return noErr;
  });
  if (err) return err;
  if (!haveFmt || !haveData) return invalidMovie;
  s->format = s->bits == 8 ? k8BitOffsetBinaryFormat : k16BitLittleEndianFormat;
  if ((s->bits == 8 || s->bits == 16) && blockAlign != s->channels * s->bits / 8) return invalidMovie;
  return noErr;
}

}  // namespace

OSErr importSoundFile(const std::shared_ptr<DataFile> &file, std::unique_ptr<MovieRecord> *out) {
  int64_t fileSize = 0;
  OSErr err = file->size(&fileSize);
  if (err) return err;
  uint8_t h[12];
  if (fileSize < 12 || file->read(0, h, 12)) return noMovieFound;

  SoundLayout s;
  if (AV_RB32(h) == FOUR_CC("FORM") && (AV_RB32(h + 8) == FOUR_CC("AIFF") || AV_RB32(h + 8) == FOUR_CC("AIFC")))
    err = parseAiff(*file, fileSize, AV_RB32(h + 8) == FOUR_CC("AIFC"), &s);
  else if (AV_RB32(h) == FOUR_CC("RIFF") && AV_RB32(h + 8) == FOUR_CC("WAVE"))
    err = parseWav(*file, fileSize, AV_RL32(h + 4), &s);
  else
    return noMovieFound;
  if (!err) err = checkLayout(s);
  if (err) return err;

  const int64_t frameBytes = int64_t(s.channels) * (s.bits / 8);
  int64_t dataBytes = std::min(s.dataBytes, std::max<int64_t>(0, fileSize - s.dataStart));
  int64_t frames = dataBytes / frameBytes;
  if (s.statedFrames > 0 && s.statedFrames < frames) frames = s.statedFrames;
  if (frames > INT32_MAX) return invalidDuration;  // media times are 32-bit

  auto movie = std::make_unique<MovieRecord>();
  TimeScale scale = TimeScale(std::lround(s.rate));
  movie->timeScale = scale;
  movie->path = file->path();
  TrackRecord *track = movie->addTrack();
  track->volume = 0x0100;
  track->media = std::make_unique<MediaRecord>();
  MediaRecord *media = track->media.get();
  media->track = track;
  media->type = SoundMediaType;
  media->timeScale = scale;

  SoundDescription sd{};
  sd.descSize = sizeof(SoundDescription);
  sd.dataFormat = s.format;
  sd.dataRefIndex = 1;
  sd.numChannels = int16_t(s.channels);
  sd.sampleSize = int16_t(s.bits);
  sd.sampleRate = UnsignedFixed(std::lround(s.rate * 65536.0));
  const auto *b = reinterpret_cast<const uint8_t *>(&sd);
  media->descriptions.emplace_back(b, b + sizeof sd);

  DataRef ref;
  ref.type = rAliasType;
  ref.path = file->path();
  ref.file = file;
  media->dataRefs.push_back(std::move(ref));

  SampleRun run;
  run.count = frames;
  run.size = uint32_t(frameBytes);
  run.duration = 1;
  run.offset = s.dataStart;
  media->appendSamples(run);
  if (frames > 0) track->edits.push_back(Edit{TimeValue(frames), 0, fixed1});

  *out = std::move(movie);
  return noErr;
}

}  // namespace qtm

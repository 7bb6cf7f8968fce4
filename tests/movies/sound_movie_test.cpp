// Sound files opened as movies: the one 'soun' track, its media's time scale and duration, and the sample
// frames GetMediaSample hands out, compared with ffmpeg's own decode of the same files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "movie_test_support.h"
#include "qt_movies.h"

namespace {

// fnfErr is let through so that a spec can name a file that does not exist yet, as
// MissingFileFailsWhenOpened needs; any other status fails the expectation, but the spec is
// returned all the same.
FSSpec specOf(const std::string &path) {
  FSSpec s;
  OSErr err = NativePathNameToFSSpec(path.c_str(), &s, kFullNativePath);
  EXPECT_TRUE(err == noErr || err == fnfErr) << path;
  return s;
}

// Opens the file's movie the way the engine does: read-only, loaded, the file closed again.
OSErr openMovie(const std::string &path, Movie *movie) {
  FSSpec spec = specOf(path);
  short ref = -1;
  OSErr err = OpenMovieFile(&spec, &ref, fsRdPerm);
  if (err) return err;
  err = NewMovieFromFile(movie, ref, nullptr, nullptr, newMovieActive, nullptr);
  // The file is closed whether or not the movie was made, and NewMovieFromFile's status wins over
  // CloseMovieFile's, so a close error shows only when the movie itself came out.
  OSErr closeErr = CloseMovieFile(ref);
  return err ? err : closeErr;
}

// The media of the first track whose media type is sound, or null when the movie has no such
// track.
Media soundMedia(Movie movie) {
  Track track = GetMovieIndTrackType(movie, 1, SoundMediaType, movieTrackMediaType);
  return track ? GetTrackMedia(track) : nullptr;
}

// Every output starts at -1 (desc zeroed) so that a field the call never wrote stands out in a
// failed expectation.
struct Sample {
  OSErr err = 0;
  Bytes bytes;
  long size = -1;
  long count = -1;
  TimeValue time = -1;
  TimeValue duration = -1;
  SoundDescription desc{};
  long descIndex = -1;
  short flags = -1;
};

// Zero for maxSamples or maxSizeToGrow means no limit; both handles start empty for the call to
// fill.
Sample getSample(Media media, TimeValue t, long maxSamples = 0, long maxSizeToGrow = 0) {
  Sample s;
  Handle data = NewHandle(0);
  Handle desc = NewHandle(0);
  s.err = GetMediaSample(media, data, maxSizeToGrow, &s.size, t, &s.time, &s.duration,
                         reinterpret_cast<SampleDescriptionHandle>(desc), &s.descIndex, maxSamples, &s.count,
                         &s.flags);
  if (!s.err) {
    // The copy takes the data handle's whole size, so `bytes` holds exactly what the call left
    // there.
    s.bytes.assign(reinterpret_cast<uint8_t *>(*data), reinterpret_cast<uint8_t *>(*data) + GetHandleSize(data));
    // A description handle shorter than a SoundDescription leaves `desc` zeroed rather than
    // reading past the handle.
    if (GetHandleSize(desc) >= Size(sizeof(SoundDescription))) std::memcpy(&s.desc, *desc, sizeof s.desc);
  }
  DisposeHandle(data);
  DisposeHandle(desc);
  return s;
}

// from + n must not exceed b.size().
Bytes slice(const Bytes &b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

struct SoundCase {
  const char *file;
  const char *raw;  // ffmpeg's decode of the file, in the description's byte order
  OSType format;
  int channels;
  int bits;
  int rate;
};

// gtest prints a parameter through this, so failures name the case by its file.
void PrintTo(const SoundCase &c, std::ostream *os) { *os << c.file; }

class SoundFile : public ::testing::TestWithParam<SoundCase> {
 protected:
  void SetUp() override {
    EnterMovies();
    raw = readAll(fixture(GetParam().raw));
    ASSERT_FALSE(raw.empty());
    ASSERT_EQ(openMovie(fixture(GetParam().file), &movie), noErr);
    media = soundMedia(movie);
    ASSERT_NE(media, nullptr);
    // Bytes per sample frame: stereo 16-bit gives 2 * 16 / 8 = 4, mono 8-bit gives 1.
    frameBytes = GetParam().channels * GetParam().bits / 8;
  }
  void TearDown() override { DisposeMovie(movie); }

  Bytes raw;
  Movie movie = nullptr;
  Media media = nullptr;
  size_t frameBytes = 0;
};

TEST_P(SoundFile, IsOneSoundTrackCountedInSampleFrames) {
  // The time scale is the sample rate, so one time unit is one frame and the duration is the raw
  // decode's bytes over frameBytes.
  EXPECT_EQ(GetMediaTimeScale(media), GetParam().rate);
  EXPECT_EQ(size_t(GetMediaDuration(media)), raw.size() / frameBytes);
  EXPECT_EQ(GetMovieIndTrackType(movie, 2, SoundMediaType, movieTrackMediaType), nullptr);
  EXPECT_EQ(GetMovieIndTrackType(movie, 1, VideoMediaType, movieTrackMediaType), nullptr);
  // Looking the track up by its 'ears' characteristic must find it too.
  EXPECT_NE(GetMovieIndTrackType(movie, 1, FOUR_CC("ears"), movieTrackCharacteristic), nullptr);
}

// The engine's own walk: ask at the running count of frames, with no limit, until the duration.
TEST_P(SoundFile, WalkFromZeroToTheDurationGivesEveryFrameOnce) {
  const TimeValue duration = GetMediaDuration(media);
  Bytes all;
  TimeValue t = 0;
  int calls = 0;
  // The cap on calls ends the walk even if the times never reach the duration.
  while (t < duration && calls++ < 100000) {
    Sample s = getSample(media, t);
    ASSERT_EQ(s.err, noErr) << "at " << t;
    ASSERT_GT(s.count, 0);
    EXPECT_LE(s.count, 8192);
    EXPECT_EQ(size_t(s.size), s.count * frameBytes);
    EXPECT_EQ(s.bytes.size(), size_t(s.size));
    EXPECT_EQ(s.time, t);
    EXPECT_EQ(s.duration, 1);
    EXPECT_EQ(s.descIndex, 1);
    EXPECT_EQ(s.flags, 0);
    all.insert(all.end(), s.bytes.begin(), s.bytes.end());
    // Each frame lasts one time unit (duration 1), so the next request starts right after the last
    // frame handed out.
    t += TimeValue(s.count);
  }
  EXPECT_EQ(t, duration);
  EXPECT_TRUE(all == raw) << "the frames differ from ffmpeg's decode";
}

TEST_P(SoundFile, DescribesTheSamples) {
  Sample s = getSample(media, 0, 1);
  ASSERT_EQ(s.err, noErr);
  EXPECT_EQ(s.desc.descSize, 36);
  EXPECT_EQ(s.desc.dataFormat, GetParam().format);
  EXPECT_EQ(s.desc.numChannels, GetParam().channels);
  EXPECT_EQ(s.desc.sampleSize, GetParam().bits);
  EXPECT_EQ(s.desc.sampleRate, UnsignedFixed(GetParam().rate) << 16);
  EXPECT_EQ(s.desc.version, 0);
  EXPECT_EQ(s.desc.compressionID, 0);
  EXPECT_EQ(s.desc.dataRefIndex, 1);
}

TEST_P(SoundFile, SamplesAtChosenTimesAreTheFramesAtThoseTimes) {
  const long duration = GetMediaDuration(media);
  struct {
    long time, max, expected;
  } cases[] = {
      {0, 1, 1}, {1, 7, 7}, {duration / 2, 1000, 1000}, {std::min(8191L, duration - 5), 2, 2}, {duration - 3, 10, 3}, {duration - 1, 0, 1},
  };
  // Each case is time, limit, expected count: at duration - 3 with a limit of 10 only 3 frames
  // remain, and at duration - 1 with no limit the last frame alone comes back.
  for (auto c : cases) {
    Sample s = getSample(media, TimeValue(c.time), c.max);
    ASSERT_EQ(s.err, noErr) << "at " << c.time;
    EXPECT_EQ(s.count, c.expected) << "at " << c.time;
    EXPECT_EQ(s.time, c.time);
    // For stereo 16-bit, t = 1 with 7 frames expects raw bytes 4 to 32.
    EXPECT_TRUE(s.bytes == slice(raw, size_t(c.time) * frameBytes, size_t(c.expected) * frameBytes))
        << "at " << c.time;
  }
}

// The engine hands a request at exactly the duration to GetMediaSample and passes its status on as the end of
// the sound; later times are never asked for but answer the same.
TEST_P(SoundFile, AtAndPastTheDurationThereIsNoSample) {
  const TimeValue duration = GetMediaDuration(media);
  for (TimeValue t : {duration, duration + 1, duration + 100000, TimeValue(INT32_MAX)}) {
    // A 3-byte handle shows whether the call resizes or fills it.
    Handle data = NewHandle(3);
    long size = -1, count = -1;
    EXPECT_EQ(GetMediaSample(media, data, 0, &size, t, nullptr, nullptr, nullptr, nullptr, 0, &count, nullptr),
              eofErr)
        << "at " << t;
    EXPECT_EQ(GetMoviesError(), eofErr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(GetHandleSize(data), 3) << "the caller's buffer is left alone";
    DisposeHandle(data);
  }
  // A negative time is refused as invalidTime, not as the end of the sound.
  EXPECT_EQ(getSample(media, -1).err, invalidTime);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SoundFile,
    ::testing::Values(SoundCase{"movies_tone.aif", "movies_tone.aif.raw", FOUR_CC("twos"), 2, 16, 48000},
                      SoundCase{"movies_tone_sowt.aif", "movies_tone_sowt.aif.raw", FOUR_CC("sowt"), 1, 16, 44100},
                      SoundCase{"movies_tone.wav", "movies_tone.wav.raw", FOUR_CC("sowt"), 2, 16, 22050},
                      SoundCase{"movies_tone_u8.wav", "movies_tone_u8.wav.raw", FOUR_CC("raw "), 1, 8, 8000},
                      SoundCase{"movies_tone_pipe.wav", "movies_tone_pipe.wav.raw", FOUR_CC("sowt"), 2, 16, 32000},
                      SoundCase{"movies_a52.aif", "movies_a52.aif.raw", FOUR_CC("twos"), 2, 16, 48000},
                      // a52dec writing to a pipe leaves its header's placeholder sizes: the same frames come out
                      SoundCase{"movies_a52_pipe.aif", "movies_a52.aif.raw", FOUR_CC("twos"), 2, 16, 48000}),
    [](const auto &caseInfo) {
      // Test names may hold only letters, digits and '_', so "movies_tone.aif" becomes
      // "movies_tone_aif".
      std::string n = caseInfo.param.file;
      for (char &c : n)
        if (!isalnum(uint8_t(c))) c = '_';
      return n;
    });

// ---- files whose headers do not tell the truth, made here from known frames ----

class TempDir : public MovieFolderTest {};

// Most significant byte first.
void put32be(Bytes &b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
// Writes four bytes and drops the two high ones: 2 gives 00 00 00 02, then 00 02.
void put16be(Bytes &b, uint16_t v) { put32be(b, v), b.erase(b.end() - 4, b.end() - 2); }
void put32le(Bytes &b, uint32_t v) {
  for (int s = 0; s <= 24; s += 8) b.push_back(uint8_t(v >> s));
}
void put16le(Bytes &b, uint16_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
void putText(Bytes &b, const char *s) {
  // Exactly four characters, with no terminator.
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(s[i]));
}

// A stereo 16-bit 48 kHz AIFF of the given frames with the sizes its header states.
Bytes aiff(const Bytes &frames, uint32_t commFrames, uint32_t ssndSize, const Bytes &after = {}) {
  Bytes b;
  putText(b, "FORM");
  // The FORM size is the same for every file built here, whatever it holds.
  put32be(b, 0xFFFFFFFE);
  putText(b, "AIFF");
  putText(b, "COMM");
  // COMM's 18 bytes: channels (2), frame count (4), sample size (2) and a ten-byte rate.
  put32be(b, 18);
  put16be(b, 2);
  put32be(b, commFrames);
  put16be(b, 16);
  const uint8_t rate48k[10] = {0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0};
  b.insert(b.end(), rate48k, rate48k + 10);
  putText(b, "SSND");
  // The size covers the 8 bytes of offset and block size before the frames, so n frames need n * 4
  // + 8.
  put32be(b, ssndSize);
  put32be(b, 0);
  put32be(b, 0);
  b.insert(b.end(), frames.begin(), frames.end());
  // Whatever follows the frames, a chunk or a cut-off frame, lies past what the header's sizes
  // cover only if those sizes say so.
  b.insert(b.end(), after.begin(), after.end());
  return b;
}

Bytes wav(const Bytes &frames, uint32_t riffSize, uint32_t dataSize, const Bytes &after = {}) {
  Bytes b;
  putText(b, "RIFF");
  put32le(b, riffSize);
  putText(b, "WAVE");
  putText(b, "fmt ");
  put32le(b, 16);
  put16le(b, 1);
  put16le(b, 2);
  put32le(b, 48000);
  // Stereo 16-bit: byte rate 48000 * 4 and block align 4.
  put32le(b, 48000 * 4);
  put16le(b, 4);
  put16le(b, 16);
  putText(b, "data");
  put32le(b, dataSize);
  b.insert(b.end(), frames.begin(), frames.end());
  b.insert(b.end(), after.begin(), after.end());
  return b;
}

TEST_F(TempDir, LengthsComeFromTheFileWhereTheHeaderCannotTellThem) {
  const uint32_t n = 10000;
  Bytes frames(n * 4);
  // Each byte differs from its neighbours, so a frame lost, repeated or shifted shows in the
  // comparison.
  for (size_t i = 0; i < frames.size(); i++) frames[i] = uint8_t(i * 7 + i / 251);
  Bytes anno;
  putText(anno, "ANNO");
  put32be(anno, 4);
  putText(anno, "note");
  Bytes list;
  putText(list, "LIST");
  put32le(list, 4);
  putText(list, "INFO");
  Bytes partial = {1, 2, 3};  // a frame cut short by the end of the file

  // Placeholder or zero sizes give the frames the file holds, dropping the 3-byte partial one; a
  // COMM count below what SSND holds is believed (n / 2); a chunk after the sound is not read as
  // frames; an SSND of 8 bytes holds none.
  struct {
    const char *name;
    Bytes file;
    uint32_t expectedFrames;
  } cases[] = {
      {"a52dec_to_a_pipe.aif", aiff(frames, 0x3FFFFFF4, 0xFFFFFFD8, partial), n},
      {"sizes_zero.aif", aiff(frames, 0, 0), n},
      {"comm_says_fewer.aif", aiff(frames, n / 2, n * 4 + 8), n / 2},
      {"chunk_after_sound.aif", aiff(frames, n, n * 4 + 8, anno), n},
      {"pipe.wav", wav(frames, 0xFFFFFFFF, 0xFFFFFFFF, partial), n},
      {"sizes_zero.wav", wav(frames, 0, 0), n},
      {"chunk_after_data.wav", wav(frames, uint32_t(36 + n * 4 + list.size()), n * 4, list), n},
      {"empty.aif", aiff({}, 0, 8), 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    writeAll(path(c.name), c.file);
    Movie movie = nullptr;
    ASSERT_EQ(openMovie(path(c.name), &movie), noErr);
    Media media = soundMedia(movie);
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(GetMediaDuration(media), TimeValue(c.expectedFrames));
    Bytes all;
    // The walk is the engine's: ask at the running count with no limit until the duration.
    for (TimeValue t = 0; t < GetMediaDuration(media);) {
      Sample s = getSample(media, t);
      ASSERT_EQ(s.err, noErr);
      all.insert(all.end(), s.bytes.begin(), s.bytes.end());
      t += TimeValue(s.count);
    }
    EXPECT_TRUE(all == slice(frames, 0, c.expectedFrames * 4));
    // One past the last frame is the end of the sound.
    EXPECT_EQ(getSample(media, TimeValue(c.expectedFrames)).err, eofErr);
    DisposeMovie(movie);
  }
}

TEST_F(TempDir, LimitsOnCountAndSize) {
  Bytes frames(400 * 4, 0x5A);
  writeAll(path("a.aif"), aiff(frames, 400, 400 * 4 + 8));
  Movie movie = nullptr;
  ASSERT_EQ(openMovie(path("a.aif"), &movie), noErr);
  Media media = soundMedia(movie);

  // 13 bytes hold three 4-byte frames (12) but not four (16).
  Sample s = getSample(media, 10, 0, 3 * 4 + 1);
  EXPECT_EQ(s.err, noErr);
  EXPECT_EQ(s.count, 3) << "maxSizeToGrow holds three frames";
  // 3 bytes cannot hold even one frame, so the call fails rather than handing out none.
  EXPECT_EQ(getSample(media, 10, 0, 3).err, maxSizeToGrowTooSmall);
  EXPECT_EQ(getSample(media, 10, -1).err, paramErr);

  // Without a data handle the call still tells what it would hand out.
  long size = 0, count = 0;
  TimeValue at = 0;
  // At 390 of 400 frames, 10 remain: 10 frames of 4 bytes.
  EXPECT_EQ(GetMediaSample(media, nullptr, 0, &size, 390, &at, nullptr, nullptr, nullptr, 0, &count, nullptr), noErr);
  EXPECT_EQ(count, 10);
  EXPECT_EQ(size, 40);
  EXPECT_EQ(at, 390);
  DisposeMovie(movie);
}

TEST_F(TempDir, FilesThatAreNoSoundMovie) {
  writeAll(path("text.aif"), Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n', 'x'});
  Bytes cut = aiff(Bytes(40), 10, 48);
  // 12 bytes of FORM header and 8 of COMM's header leave only 10 of COMM's 18 bytes.
  cut.resize(30);  // ends inside COMM
  writeAll(path("cut.aif"), cut);

  struct {
    std::string path;
    OSErr expected;
  } cases[] = {
      {path("text.aif"), noMovieFound},
      {path("cut.aif"), invalidMovie},
      {fixture("movies_tone_f32.wav"), cantFindHandler},  // floating-point samples are not read
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    // A non-null start shows that a failed open writes null into the movie.
    Movie movie = reinterpret_cast<Movie>(&c);
    EXPECT_EQ(openMovie(c.path, &movie), c.expected);
    EXPECT_EQ(movie, nullptr);
  }
}

TEST_F(TempDir, MissingFileFailsWhenOpened) {
  FSSpec spec = specOf(path("missing.aif"));
  // 77 shows that a failed open leaves the reference as it was.
  short ref = 77;
  EXPECT_EQ(OpenMovieFile(&spec, &ref, fsRdPerm), fnfErr);
  EXPECT_EQ(GetMoviesError(), fnfErr);
  EXPECT_EQ(ref, 77);

  FSSpec folder = specOf(dir);
  // A folder's status is not pinned to one code, only to not being noErr.
  EXPECT_NE(OpenMovieFile(&folder, &ref, fsRdPerm), noErr);
}

// Two opens of one file give two references; closing one makes it unknown (rfNumErr) to close and
// to NewMovieFromFile, while the other stays usable until it is closed.
TEST(MovieFileReferences, AreGoodUntilClosed) {
  FSSpec spec = specOf(fixture("movies_tone.wav"));
  short a = 0, b = 0;
  ASSERT_EQ(OpenMovieFile(&spec, &a, fsRdPerm), noErr);
  ASSERT_EQ(OpenMovieFile(&spec, &b, fsRdPerm), noErr);
  EXPECT_NE(a, b);
  EXPECT_EQ(CloseMovieFile(a), noErr);
  EXPECT_EQ(CloseMovieFile(a), rfNumErr);
  Movie movie = nullptr;
  EXPECT_EQ(NewMovieFromFile(&movie, a, nullptr, nullptr, 0, nullptr), rfNumErr);
  EXPECT_EQ(NewMovieFromFile(&movie, b, nullptr, nullptr, 0, nullptr), noErr);
  EXPECT_EQ(CloseMovieFile(b), noErr);
  DisposeMovie(movie);
}

}  // namespace

// The toolkit's movie services on real QuickTime movie files: what they write is read by ffprobe and ffmpeg,
// and what ffmpeg writes they read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mmqt.h"
#include "movie_test_support.h"
#include "qt_images.h"
#include "qt_movies.h"

namespace {

namespace fs = std::filesystem;

// Bytes in one DV frame here: the DV fixture must hold exactly five, and the DV track is made with
// this sample size.
constexpr size_t kDVFrame = 120000;

// Runs a command line of our own making and gives its standard output.
std::string run(const std::string &cmd, int *status = nullptr) {
  std::string out;
  // Only standard output is read; if popen fails the output is empty and status is left unchanged.
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the wait status, so 0 means the command ran and exited with 0.
  int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

Bytes runBytes(const std::string &cmd) {
  std::string s = run(cmd);
  // The string holds any bytes, zeros included, so binary ffmpeg output comes through whole.
  return Bytes(s.begin(), s.end());
}

// ffprobe's key=value lines for the given entries of one stream.
std::map<std::string, std::string> probeStream(const std::string &path, int stream, const std::string &opts = "") {
  // -count_frames makes ffprobe decode the stream so nb_read_frames is filled; default=nw=1 prints
  // bare key=value lines.
  std::string out = run("ffprobe -v error " + opts + " -count_frames -select_streams " + std::to_string(stream) +
                        " -show_entries stream=codec_name,codec_tag_string,width,height,nb_read_frames,time_base,"
                        "pix_fmt -of default=nw=1 '" + path + "'");
  std::map<std::string, std::string> kv;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    // Split at the first '=', so a value containing '=' stays whole; a repeated key keeps its last
    // value.
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

// Each packet's "duration,flags" of one stream.
std::vector<std::string> probePackets(const std::string &path, int stream) {
  std::string out = run("ffprobe -v error -select_streams " + std::to_string(stream) +
                        " -show_entries packet=duration,flags -of csv=p=0 '" + path + "'");
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Peak signal-to-noise ratio over n bytes: if every byte is off by 1, se equals n and the result
// is 10*log10(65025), about 48.1.
double psnr(const uint8_t *a, const uint8_t *b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; i++) se += double(a[i] - b[i]) * double(a[i] - b[i]);
  // Identical data would divide by zero, so 99 is returned instead; the read cases use 99 to
  // demand an exact match.
  if (se == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * double(n) / se);
}

// A '2vuy' picture that differs from frame to frame.
void paintFrame(uint8_t *p, int width, int height, long rowBytes, int k) {
  // Two bytes per pixel in '2vuy', so a row is width*2 bytes; padding up to rowBytes is not
  // touched. The k*41 term shifts every value from frame to frame.
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width * 2; x++) p[y * rowBytes + x] = uint8_t((x * 3 + y * 5 + k * 41) & 0xFF);
}

class Movies : public MovieFolderTest {
 protected:
  // Writes a movie of n '2vuy' frames of the given size (and, with dvFrames, a track of those DV frames).
  std::vector<Bytes> writeMovie(const std::string &file, int width, int height, int n, const Bytes &dvFrames = {}) {
    std::vector<Bytes> frames;
    qcWritableMovieFile wm{};
    EXPECT_EQ(qcWritableMovie_Create(&wm, file.c_str(), 30000, width, height, k2vuyPixelFormat), noErr);
    qcVideoTrack *dv = nullptr;
    if (!dvFrames.empty()) {
      EXPECT_EQ(qcVideoTrack_New(&wm, kDVCNTSCCodecType, kDVFrame, &dv), noErr);
    }
    for (int k = 0; k < n; k++) {
      paintFrame(reinterpret_cast<uint8_t *>(*wm.sampleH), width, height, wm.rowBytes, k);
      frames.emplace_back(reinterpret_cast<uint8_t *>(*wm.sampleH), reinterpret_cast<uint8_t *>(*wm.sampleH) + wm.sampleSize);
      EXPECT_EQ(qcWritableMovie_AppendCurrentFrame(&wm), noErr);
      if (dv) {
        // dataPtr points into dvFrames, so dvFrames has to outlive each append.
        dv->dataPtr = const_cast<uint8_t *>(dvFrames.data() + (k % (dvFrames.size() / kDVFrame)) * kDVFrame);
        EXPECT_EQ(qcVideoTrack_AppendFrameData(dv), noErr);
      }
    }
    if (dv) {
      EXPECT_EQ(qcVideoTrack_Complete(dv), noErr);
      EXPECT_EQ(qcVideoTrack_Dispose(dv), noErr);
    }
    EXPECT_EQ(qcWritableMovie_Close(&wm), noErr);
    // Close leaves movie and offscreen null, while the handles stay with the caller and are
    // disposed below.
    EXPECT_EQ(wm.movie, nullptr);
    EXPECT_EQ(wm.offscreen, nullptr);
    DisposeHandle(wm.sampleH);
    DisposeHandle(reinterpret_cast<Handle>(wm.imageDescriptionH));
    DisposeHandle(wm.dataAlias);
    return frames;
  }
};

// ---- writable movies ----

TEST_F(Movies, WrittenMovieIsReadByFFmpegWithEveryFrameAsWritten) {
  const int n = 5;
  const Bytes dv = readAll(fixture("movies_ntsc.dv"));
  ASSERT_EQ(dv.size(), 5 * kDVFrame);
  const std::string file = path("written.mov");
  // The path is first filled with 5,000,000 bytes, so the checks below also show the old content
  // was replaced.
  writeAll(file, Bytes(5000000, 0x77));  // a file already there is replaced
  std::vector<Bytes> frames = writeMovie(file, 720, 480, n, dv);

  auto own = probeStream(file, 0);
  EXPECT_EQ(own["codec_name"], "rawvideo");
  EXPECT_EQ(own["codec_tag_string"], "2vuy");
  EXPECT_EQ(own["pix_fmt"], "uyvy422");
  EXPECT_EQ(own["width"], "720");
  EXPECT_EQ(own["height"], "480");
  EXPECT_EQ(own["nb_read_frames"], std::to_string(n));
  // The time base follows the 30000 time scale given to the writer.
  EXPECT_EQ(own["time_base"], "1/30000");
  auto dvStream = probeStream(file, 1);
  EXPECT_EQ(dvStream["codec_name"], "dvvideo");
  EXPECT_EQ(dvStream["codec_tag_string"], "dvc ");
  EXPECT_EQ(dvStream["nb_read_frames"], std::to_string(n));
  for (int s = 0; s < 2; s++) {
    std::vector<std::string> packets = probePackets(file, s);
    ASSERT_EQ(packets.size(), size_t(n));
    // Each packet lasts 1001 units of 1/30000 and is marked a key frame, in both streams.
    for (const std::string &p : packets) EXPECT_EQ(p, "1001,K_") << "stream " << s;
  }

  // Decoding the own track to raw pixels must give back the painted frames byte for byte.
  Bytes pixels = runBytes("ffmpeg -v error -i '" + file + "' -map 0:0 -f rawvideo -");
  Bytes expected;
  for (auto &f : frames) expected.insert(expected.end(), f.begin(), f.end());
  EXPECT_TRUE(pixels == expected) << "the '2vuy' frames do not decode back to what was written";
  // -c copy into a dv stream writes the stored DV packets unchanged, so they must equal the
  // fixture.
  Bytes dvOut = runBytes("ffmpeg -v error -i '" + file + "' -map 0:1 -c copy -f dv -");
  EXPECT_TRUE(dvOut == dv) << "the DV frames are not stored as given";
}

TEST_F(Movies, MovieWithoutFramesIsStillWrittenAndClosed) {
  // Once with an own '2vuy' track and once with kqcNoOwnTrack, reusing the same file path.
  for (UInt32 format : {UInt32(k2vuyPixelFormat), kqcNoOwnTrack}) {
    SCOPED_TRACE(format);
    const std::string file = path("empty.mov");
    qcWritableMovieFile wm{};
    ASSERT_EQ(qcWritableMovie_Create(&wm, file.c_str(), 600, 64, 48, format), noErr);
    EXPECT_EQ(wm.track != nullptr, format != kqcNoOwnTrack);
    // The frame duration stays 1001 even though the time scale here is 600.
    EXPECT_EQ(wm.sampleDuration, 1001u);
    EXPECT_EQ(qcWritableMovie_Close(&wm), noErr);
    DisposeHandle(wm.sampleH);
    DisposeHandle(reinterpret_cast<Handle>(wm.imageDescriptionH));
    DisposeHandle(wm.dataAlias);

    int status = -1;
    // Status 0 from pclose means ffprobe opened the file and exited with 0.
    run("ffprobe -v error '" + file + "'", &status);
    EXPECT_EQ(status, 0) << "ffprobe does not open the file";
    Movie movie = nullptr;
    ASSERT_EQ(qcOpenMovieFile(&movie, file.c_str()), noErr);
    // A track without a sample has no description: it is not written.
    EXPECT_EQ(GetMovieIndTrackType(movie, 1, VideoMediaType, movieTrackMediaType), nullptr);
    DisposeMovie(movie);
  }
}

// 40000 does not fit a short: the rectangle's right edge becomes 40000 - 65536 = -25536 while
// width keeps 40000.
TEST_F(Movies, SizesAbove32767WrapInTheRectangleOnly) {
  qcWritableMovieFile wm{};
  EXPECT_NE(qcWritableMovie_Create(&wm, path("wide.mov").c_str(), 600, 40000, 16, k2vuyPixelFormat), noErr)
      << "a world of negative width cannot be made";
  EXPECT_EQ(wm.movie, nullptr);
  EXPECT_EQ(wm.offscreen, nullptr);
  // Without an own track no offscreen picture is made, so the same size is accepted.
  ASSERT_EQ(qcWritableMovie_Create(&wm, path("wide.mov").c_str(), 600, 40000, 16, kqcNoOwnTrack), noErr);
  EXPECT_EQ(wm.bounds.right, short(40000 - 65536));
  EXPECT_EQ(wm.width, 40000u);
  EXPECT_EQ(qcWritableMovie_Close(&wm), noErr);
}

TEST_F(Movies, PlatformObjectsThatCannotBeMadeGiveTheirStatuses) {
  // A time scale that does not fit the platform's signed time scale: no media, -666, the file stays.
  qcWritableMovieFile wm{};
  // 0x80000000 is 2^31, one past the largest signed 32-bit value.
  EXPECT_EQ(qcWritableMovie_Create(&wm, path("bad.mov").c_str(), 0x80000000u, 32, 16, k2vuyPixelFormat),
            kZorvanMissingMovieObject);
  EXPECT_EQ(wm.movie, nullptr);
  EXPECT_EQ(wm.offscreen, nullptr);
  EXPECT_TRUE(fs::exists(path("bad.mov")));
  // The file was created and its reference number left open, so it is closed here.
  CloseMovieFile(wm.ref_num);
  DisposeHandle(wm.sampleH);
  DisposeHandle(reinterpret_cast<Handle>(wm.imageDescriptionH));
  DisposeHandle(wm.dataAlias);

  // A writable movie already closed has no movie for a track, one whose alias leads nowhere no media: -108.
  qcWritableMovieFile closed{};
  ASSERT_EQ(qcWritableMovie_Create(&closed, path("closed.mov").c_str(), 600, 32, 16, kqcNoOwnTrack), noErr);
  ASSERT_EQ(qcWritableMovie_Close(&closed), noErr);
  // vt starts non-null so the later check proves qcVideoTrack_New wrote nullptr on failure.
  qcVideoTrack *vt = reinterpret_cast<qcVideoTrack *>(&closed);
  EXPECT_EQ(qcVideoTrack_New(&closed, kDVCNTSCCodecType, kDVFrame, &vt), kZorvanOutOfMemory);
  EXPECT_EQ(vt, nullptr);

  qcWritableMovieFile junk{};
  ASSERT_EQ(qcWritableMovie_Create(&junk, path("junk.mov").c_str(), 600, 32, 16, kqcNoOwnTrack), noErr);
  const char notAnAlias[] = "not an alias";
  // PtrToHand makes a new 13-byte handle, terminator included, that takes the place of the alias.
  ASSERT_EQ(PtrToHand(notAnAlias, &junk.dataAlias, sizeof notAnAlias), noErr);
  vt = reinterpret_cast<qcVideoTrack *>(&junk);
  EXPECT_EQ(qcVideoTrack_New(&junk, kDVCNTSCCodecType, kDVFrame, &vt), kZorvanOutOfMemory);
  EXPECT_EQ(vt, nullptr);
  DisposeHandle(junk.dataAlias);
  EXPECT_EQ(qcWritableMovie_Close(&junk), noErr);
}

TEST_F(Movies, VideoTrackDescription) {
  qcWritableMovieFile wm{};
  // The image description's width field keeps only the low 16 bits, 0x2345 (9029).
  ASSERT_EQ(qcWritableMovie_Create(&wm, path("j.mov").c_str(), 600, 0x12345 /* low 16 bits 0x2345 */, 20,
                                   kqcNoOwnTrack),
            noErr);
  qcVideoTrack *vt = nullptr;
  ASSERT_EQ(qcVideoTrack_New(&wm, FOUR_CC("abcd"), 10, &vt), noErr);
  const ImageDescription &id = **vt->imageDescriptionH;
  EXPECT_EQ(GetHandleSize(reinterpret_cast<Handle>(vt->imageDescriptionH)), 86);
  EXPECT_EQ(id.idSize, 86);
  EXPECT_EQ(id.cType, FOUR_CC("abcd"));
  EXPECT_EQ(id.width, 0x2345);
  EXPECT_EQ(id.height, 20);
  // 0x00480000 is 72.0 in 16.16 fixed point, in both directions.
  EXPECT_EQ(id.hRes, 0x00480000);
  EXPECT_EQ(id.vRes, 0x00480000);
  EXPECT_EQ(id.depth, 32);
  EXPECT_EQ(id.clutID, -1);
  EXPECT_EQ(id.dataRefIndex, 0);
  // The frame duration is 1001 at time scale 600 too.
  EXPECT_EQ(vt->sampleDuration, 1001);
  // Before any frame is given, dataPtr points at the track's own sample buffer.
  EXPECT_EQ(vt->dataPtr, static_cast<void *>(*vt->sampleH));
  // No frame appended: the edits still end and the empty media goes into the track.
  EXPECT_EQ(qcVideoTrack_Complete(vt), noErr);
  EXPECT_EQ(qcVideoTrack_Dispose(vt), noErr);
  EXPECT_EQ(qcWritableMovie_Close(&wm), noErr);
}

// ---- readable movies ----

struct ReadCase {
  const char *name;
  const char *reference;  // ffmpeg's decode as '2vuy'; null: the frames we wrote
  double minPsnr;         // 99: exact
};

// Each ReadCase below runs the test once.
class ReadableMovie : public Movies, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadableMovie, StepsThroughEveryFrameRenderingAndReading) {
  std::string file;
  Bytes reference;
  // Fixture cases compare against ffmpeg's '2vuy' decode of the file; the "ours" case writes six
  // 160x120 frames and compares against them.
  if (GetParam().reference) {
    file = fixture(GetParam().name);
    reference = readAll(fixture(GetParam().reference));
  } else {
    file = path("ours.mov");
    for (auto &f : writeMovie(file, 160, 120, 6)) reference.insert(reference.end(), f.begin(), f.end());
  }
  ASSERT_FALSE(reference.empty());

  qcReadableMovieFile rm{};
  ASSERT_EQ(qcReadableMovie_Open(&rm, file.c_str(), k2vuyPixelFormat), noErr);
  // Two bytes per '2vuy' pixel; the reference must hold whole frames, and n is their count.
  const size_t frameBytes = size_t(rm.width) * rm.height * 2;
  ASSERT_EQ(reference.size() % frameBytes, 0u);
  const size_t n = reference.size() / frameBytes;
  EXPECT_EQ(rm.cursor, 0);

  size_t frames = 0;
  // The guard ends the loop should the cursor never reach -1.
  for (int guard = 0; guard < 1000; guard++) {
    ASSERT_EQ(qcReadableMovie_AdvanceAndRender(&rm), noErr);
    // After the last frame the call still returns noErr and sets the cursor to -1, so the break
    // comes before any pixels are compared.
    if (rm.cursor == -1) break;
    ASSERT_LT(frames, n);
    const uint8_t *pixels = reinterpret_cast<const uint8_t *>(GetPixBaseAddr(rm.pixmapH));
    // The reference frames are packed without padding, so the picture must be too for the
    // comparison to line up.
    ASSERT_EQ(rm.rowBytes, rm.width * 2);
    EXPECT_GE(psnr(pixels, reference.data() + frames * frameBytes, frameBytes), GetParam().minPsnr)
        << "frame " << frames;
    frames++;
  }
  EXPECT_EQ(frames, n) << "the first frame is not skipped, and the last one is there";
  EXPECT_EQ(rm.cursor, -1);

  SInt32 count = -1;
  EXPECT_EQ(qcCountVideoFramesInMovie(rm.movie, &count), noErr);
  EXPECT_EQ(count, SInt32(n));

  // The stored samples, stepping again from the start.
  Bytes stored = runBytes("ffmpeg -v error -i '" + file + "' -map 0:0 -c copy -f data -");
  GoToBeginningOfMovie(rm.movie);
  // Cursor and advances are reset together with the movie time so the read pass starts like a
  // fresh open.
  rm.cursor = 0;
  rm.advances = 0;
  Bytes read;
  for (int guard = 0; guard < 1000; guard++) {
    OSErr err = qcReadableMovie_AdvanceAndRead(&rm);
    // The break comes before the error check: the call that runs past the last frame sets the
    // cursor to -1 and its status is not checked.
    if (rm.cursor == -1) break;
    ASSERT_EQ(err, noErr);
    read.insert(read.end(), *rm.sampleH, *rm.sampleH + rm.sampleSize);
    EXPECT_GT(rm.sampleDuration, 0);
  }
  EXPECT_TRUE(read == stored) << "the stored samples differ from ffmpeg's packets";

  // None of these movies is a single 'j420' track.
  EXPECT_EQ(IsOneTrackOfJust420(rm.movie), 0);
  DisposeMovie(rm.movie);
  DisposeGWorld(rm.offscreen);
  DisposeHandle(reinterpret_cast<Handle>(rm.idH));
  DisposeHandle(rm.sampleH);
}

INSTANTIATE_TEST_SUITE_P(Files, ReadableMovie,
                         ::testing::Values(ReadCase{"movies_dv.mov", "movies_dv.mov.uyvy", 45.0},
                                           ReadCase{"movies_2vuy.mov", "movies_2vuy.mov.uyvy", 99.0},
                                           ReadCase{"ours", nullptr, 99.0}),
                         [](const auto &caseInfo) {
                           // Test names keep letters and digits only, so "movies_dv.mov" becomes
                           // "movies_dv_mov".
                           std::string s = caseInfo.param.name;
                           for (char &c : s)
                             if (!isalnum(uint8_t(c))) c = '_';
                           return s;
                         });

TEST_F(Movies, SetMovieFrameGoesToTheSampleInMovieTime) {
  Movie movie = nullptr;
  ASSERT_EQ(qcOpenMovieFile(&movie, fixture("movies_dv.mov").c_str()), noErr);
  Media media = GetTrackMedia(GetMovieIndTrackType(movie, 1, VideoMediaType, movieTrackMediaType));
  const double movieScale = GetMovieTimeScale(movie), mediaScale = GetMediaTimeScale(media);
  for (int frame : {1, 4}) {
    TimeValue sampleTime = -1;
    SampleNumToMediaTime(media, frame, &sampleTime, nullptr);
    // The sample's media time converted to movie time and truncated, as qcSetMovieFrame is
    // expected to print and set it.
    const int expected = int(movieScale * (sampleTime / mediaScale));
    testing::internal::CaptureStdout();
    EXPECT_EQ(qcSetMovieFrame(movie, frame), noErr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "set movie frame " + std::to_string(frame) + " (" + std::to_string(expected) + ")\n");
    EXPECT_EQ(GetMovieTime(movie, nullptr), expected);
  }
  DisposeMovie(movie);
}

TEST_F(Movies, OneTrackOfJust420) {
  // A movie without video.
  Movie sound = nullptr;
  ASSERT_EQ(qcOpenMovieFile(&sound, fixture("movies_tone.aif").c_str()), noErr);
  EXPECT_EQ(IsOneTrackOfJust420(sound), 0);
  DisposeMovie(sound);

  const std::string file = path("j420.mov");
  const int w = 16, h = 8;
  qcWritableMovieFile wm{};
  ASSERT_EQ(qcWritableMovie_Create(&wm, file.c_str(), 600, w, h, kqcNoOwnTrack), noErr);
  qcVideoTrack *vt = nullptr;
  // A 4:2:0 frame of 16x8 is 128 luma bytes plus 64 chroma bytes, 192 in all.
  ASSERT_EQ(qcVideoTrack_New(&wm, kJ420PixelFormat, w * h * 3 / 2, &vt), noErr);
  // The frame is appended from the track's own buffer without filling it; only the description
  // matters here.
  ASSERT_EQ(qcVideoTrack_AppendFrameData(vt), noErr);
  ASSERT_EQ(qcVideoTrack_Complete(vt), noErr);
  EXPECT_EQ(IsOneTrackOfJust420(wm.movie), 1);

  // A further description of another codec type in the same media.
  (*vt->imageDescriptionH)->cType = FOUR_CC("raw ");
  ASSERT_EQ(qcVideoTrack_AppendFrameData(vt), noErr);
  EXPECT_EQ(GetMediaSampleDescriptionCount(vt->media), 2);
  EXPECT_EQ(IsOneTrackOfJust420(wm.movie), 0);
  EXPECT_EQ(qcVideoTrack_Dispose(vt), noErr);
  EXPECT_EQ(qcWritableMovie_Close(&wm), noErr);
}

// ---- sub-movies ----

class SubMovie : public Movies {
 protected:
  // Each sub-movie test gets input.mov, six 64x48 frames, opened as in.
  void SetUp() override {
    Movies::SetUp();
    input = path("input.mov");
    writeMovie(input, 64, 48, kFrames);
    ASSERT_EQ(qcOpenMovieFile(&in, input.c_str()), noErr);
  }
  void TearDown() override {
    DisposeMovie(in);
    Movies::TearDown();
  }
  static constexpr int kFrames = 6;
  std::string input;
  Movie in = nullptr;
};

TEST_F(SubMovie, RangesOfFrames) {
  struct {
    int start, end;
    OSErr expected;
    int duration;
  } cases[] = {
      {1, 2, noErr, 1001},                       // one frame: the walk does not run
      {1, kFrames + 1, noErr, kFrames * 1001},   // the whole media
      {3, 5, noErr, 2 * 1001},
      {1, kFrames + 2, -1, 0},                   // one frame more than the media has
      {0, 2, -1, 0},
      {-1, 2, -1, 0},
      {kFrames + 1, kFrames + 2, -1, 0},
      {3, 3, -1, 0},                             // end not above start
  };
  // Start is a 1-based frame number and end is exclusive: 3 to 5 takes frames 3 and 4, 2*1001
  // units, starting at (3-1)*1001 = 2002.
  for (auto c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
    Movie out = NewMovie(0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qcMovieSubMovie(in, c.start, c.end, out), c.expected);
    std::string printed = testing::internal::GetCapturedStdout();
    Track t = GetMovieIndTrackType(out, 1, VideoMediaType, movieTrackMediaType);
    // Even a rejected range leaves a video track in the output.
    ASSERT_NE(t, nullptr) << "the track is made before the range is checked";
    if (c.expected == noErr) {
      EXPECT_EQ(printed, std::to_string(c.start) + "-" + std::to_string(c.end) + ": duration using " +
                             std::to_string(c.duration) + "\nusing start_time  " +
                             std::to_string((c.start - 1) * 1001) + "\n");
      EXPECT_EQ(GetMovieTimeScale(out), 30000);
      EXPECT_EQ(GetTrackDuration(t), c.duration);
      // Track time 0 must map into the media, so the range starts with a sample.
      EXPECT_EQ(TrackTimeToMediaTime(0, t) >= 0, true);
    } else {
      EXPECT_EQ(printed, "");
      EXPECT_EQ(GetTrackDuration(t), 0) << "nothing is inserted";
    }
    DisposeMovie(out);
  }
}

// Frames 2 to 4 last 200, 300 and 400, adding up to 900, and frame 2 starts at media time 100.
TEST_F(SubMovie, UnequalDurationsAddUp) {
  // A media of samples lasting 100, 200, 300, ... units, written through the platform.
  const std::string file = path("unequal.mov");
  Movie movie = nullptr;
  short ref = 0;
  FSSpec spec;
  ASSERT_EQ(makeMeAnFSSpec(file.c_str(), &spec), noErr);
  ASSERT_EQ(CreateMovieFile(&spec, FOUR_CC("TVOD"), smCurrentScript, createMovieFileDeleteCurFile, &ref, &movie), noErr);
  SetMovieTimeScale(movie, 1000);
  Track track = NewMovieTrack(movie, Long2Fix(8), Long2Fix(8), 0);
  Media media = NewTrackMedia(track, VideoMediaType, 1000, nullptr, rAliasType);
  ASSERT_NE(media, nullptr);
  // 86 bytes, the description size the other tests use.
  Handle desc = NewHandleClear(86);
  (*reinterpret_cast<ImageDescriptionHandle>(desc))->idSize = 86;
  (*reinterpret_cast<ImageDescriptionHandle>(desc))->cType = kRawCodecType;
  Handle data = NewHandleClear(16);
  for (int k = 1; k <= 5; k++)
    ASSERT_EQ(AddMediaSample(media, data, 0, 16, 100 * k, reinterpret_cast<SampleDescriptionHandle>(desc), 1, 0,
                             nullptr),
              noErr);
  // The whole media, 1500 units, goes into the track at time 0.
  ASSERT_EQ(InsertMediaIntoTrack(track, 0, 0, GetMediaDuration(media), fixed1), noErr);

  Movie out = NewMovie(0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(qcMovieSubMovie(movie, 2, 5, out), noErr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "2-5: duration using 900\nusing start_time  100\n");
  Track t = GetMovieIndTrackType(out, 1, VideoMediaType, movieTrackMediaType);
  EXPECT_EQ(GetTrackDuration(t), 900);
  // The output's media starts with the range's first sample and holds only its three samples.
  EXPECT_EQ(TrackTimeToMediaTime(0, t), 0);
  EXPECT_EQ(GetMediaSampleCount(GetTrackMedia(t)), 3);
  DisposeMovie(out);
  DisposeHandle(desc);
  DisposeHandle(data);
  CloseMovieFile(ref);
  DisposeMovie(movie);
}

TEST_F(SubMovie, InputWithoutVideoIsRefusedBeforeTheOutputIsTouched) {
  Movie sound = nullptr;
  ASSERT_EQ(qcOpenMovieFile(&sound, fixture("movies_tone.aif").c_str()), noErr);
  Movie out = NewMovie(0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qcMovieSubMovie(sound, 1, 2, out), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "could not find video \n");
  EXPECT_EQ(GetMovieIndTrackType(out, 1, VideoMediaType, movieTrackMediaType), nullptr);
  // Refused before any change, the output keeps a new movie's time scale of 600.
  EXPECT_EQ(GetMovieTimeScale(out), 600);
  DisposeMovie(out);
  DisposeMovie(sound);
}

TEST_F(SubMovie, WrittenToItsOwnFilePlaysTheRangeFromTheInputsData) {
  const std::string file = path("range.mov");
  Movie out = nullptr;
  SInt16 ref = 0;
  ASSERT_EQ(qcCreateMovieFile(&out, file.c_str(), &ref), noErr);
  testing::internal::CaptureStdout();
  // Frames 2 to 4 of the six in the input.
  ASSERT_EQ(qcMovieSubMovie(in, 2, 5, out), noErr);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(qcCloseMovieFile(out, ref), noErr);
  DisposeMovie(out);
  // The samples are not copied: the output refers to the input's data, so it stays under half the
  // input's size.
  EXPECT_LT(fs::file_size(file), fs::file_size(input) / 2) << "the frames stay in the input file";

  // -enable_drefs 1 lets ffmpeg follow the data reference into input.mov.
  auto s = probeStream(file, 0, "-enable_drefs 1");
  EXPECT_EQ(s["nb_read_frames"], "3");
  const size_t frameBytes = 64 * 48 * 2;
  Bytes all = runBytes("ffmpeg -v error -i '" + input + "' -f rawvideo -");
  Bytes range = runBytes("ffmpeg -v error -enable_drefs 1 -i '" + file + "' -f rawvideo -");
  ASSERT_EQ(all.size(), kFrames * frameBytes);
  // Frames 2 to 4 are bytes 1*frameBytes up to 4*frameBytes of the input's full decode.
  EXPECT_TRUE(range == Bytes(all.begin() + 1 * frameBytes, all.begin() + 4 * frameBytes))
      << "the sub-movie does not show frames 2 to 4";

  // Our own reader follows the alias too.
  qcReadableMovieFile rm{};
  ASSERT_EQ(qcReadableMovie_Open(&rm, file.c_str(), k2vuyPixelFormat), noErr);
  SInt32 count = 0;
  EXPECT_EQ(qcCountVideoFramesInMovie(rm.movie, &count), noErr);
  EXPECT_EQ(count, 3);
  Bytes rendered;
  for (int guard = 0; guard < 10; guard++) {
    ASSERT_EQ(qcReadableMovie_AdvanceAndRender(&rm), noErr);
    if (rm.cursor == -1) break;
    const uint8_t *pixels = reinterpret_cast<const uint8_t *>(GetPixBaseAddr(rm.pixmapH));
    rendered.insert(rendered.end(), pixels, pixels + frameBytes);
  }
  EXPECT_TRUE(rendered == range);
  DisposeMovie(rm.movie);
  DisposeGWorld(rm.offscreen);
  DisposeHandle(reinterpret_cast<Handle>(rm.idH));
  DisposeHandle(rm.sampleH);
}

// ---- atom-container files, sizes, error printing ----

TEST_F(Movies, AtomContainerFilesAndSizes) {
  writeAll(path("empty"), {});
  // A 12-byte file whose first four bytes give its own size, 12, big-endian.
  writeAll(path("settings"), Bytes{0, 0, 0, 12, 's', 'e', 'a', 'n', 1, 2, 3, 4});
  QTAtomContainer empty = read_qtatomcontainer(path("empty").c_str());
  ASSERT_NE(empty, nullptr);
  // An empty file gives a handle of size 0, not null.
  EXPECT_EQ(GetHandleSize(empty), 0);
  DisposeHandle(empty);
  QTAtomContainer c = read_qtatomcontainer(path("settings").c_str());
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(GetHandleSize(c), 12);
  EXPECT_EQ(std::memcmp(*c, "\0\0\0\x0csean\x01\x02\x03\x04", 12), 0);
  DisposeHandle(c);
  // A missing file gives null.
  EXPECT_EQ(read_qtatomcontainer(path("missing").c_str()), nullptr);

  UInt32 size = 77;
  EXPECT_EQ(file_size(path("settings").c_str(), &size), 0);
  EXPECT_EQ(size, 12u);
  size = 77;
  // On a missing file file_size returns -1 and leaves size as it was, still 77.
  EXPECT_EQ(file_size(path("missing").c_str(), &size), -1);
  EXPECT_EQ(size, 77u);
}

TEST(KnobsError, EndsWithTwoLineEnds) {
  testing::internal::CaptureStderr();
  knobs_error("bad knob %d", 3);
  knobs_error("line\n");
  // knobs_error adds two line ends after the text: "bad knob 3" gets "\n\n" and "line\n" ends with
  // three.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "bad knob 3\n\nline\n\n\n");
}

// ---- programming errors stop the process ----

TEST(MovieServicesDeathTest, NullsAndZerosStopTheProcess) {
  // The threadsafe style runs each death test in a freshly started process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  qcWritableMovieFile wm{};
  const char *p = "/tmp/zorvan-never-written.mov";
  // The empty pattern accepts any message; only the process stopping is checked.
  EXPECT_DEATH(qcWritableMovie_Create(nullptr, p, 600, 16, 16, k2vuyPixelFormat), "");
  EXPECT_DEATH(qcWritableMovie_Create(&wm, nullptr, 600, 16, 16, k2vuyPixelFormat), "");
  EXPECT_DEATH(qcWritableMovie_Create(&wm, p, 600, 0, 16, k2vuyPixelFormat), "");
  EXPECT_DEATH(qcWritableMovie_Create(&wm, p, 600, 16, 0, k2vuyPixelFormat), "");
  EXPECT_DEATH(qcWritableMovie_Create(&wm, p, 0, 16, 16, k2vuyPixelFormat), "");
  EXPECT_DEATH(qcVideoTrack_AppendFrameData(nullptr), "");
  EXPECT_DEATH(qcVideoTrack_Complete(nullptr), "");
  EXPECT_DEATH(qcVideoTrack_Dispose(nullptr), "");
  qcReadableMovieFile rm{};
  EXPECT_DEATH(qcReadableMovie_Open(&rm, nullptr, k2vuyPixelFormat), "");
  // The file must not exist after all the stopped calls, checked in this process.
  EXPECT_FALSE(fs::exists(p));
}

}  // namespace

// The movie model under the toolkit: edits and the times they map, interesting times through edits, and a
// movie file written and read back with everything it holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qt_movies.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder holding a new movie file with time scale 100, one 32x16
// video track whose media also has scale 100, and an 86-byte raw image description that every
// sample added through add shares.
class MovieModel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The movie toolbox is entered before any other movie call in the fixture.
    EnterMovies();
    char tmpl[] = "/tmp/zorvan-model-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    file = dir + "/model.mov";
    FSSpec spec;
    OSErr err = NativePathNameToFSSpec(file.c_str(), &spec, kFullNativePath);
    // fnfErr is accepted because the file does not exist yet; the spec can still name it for
    // creation.
    ASSERT_TRUE(err == noErr || err == fnfErr);
    // createMovieFileDeleteCurFile lets creation replace anything at the path; ref and movie are
    // kept for the tests and for TearDown.
    ASSERT_EQ(CreateMovieFile(&spec, FOUR_CC("TVOD"), smCurrentScript, createMovieFileDeleteCurFile, &ref, &movie),
              noErr);
    SetMovieTimeScale(movie, 100);
    track = NewMovieTrack(movie, Long2Fix(32), Long2Fix(16), 0);
    media = NewTrackMedia(track, VideoMediaType, 100, nullptr, rAliasType);
    ASSERT_NE(media, nullptr);
    // The handle is cleared so the fields not set below read as zero; its size matches the idSize
    // of 86 that the file test reads back.
    desc = NewHandleClear(86);
    auto *id = *reinterpret_cast<ImageDescriptionHandle>(desc);
    id->idSize = 86;
    id->cType = kRawCodecType;
    id->width = 32;
    id->height = 16;
    id->depth = 24;
  }
  void TearDown() override {
    DisposeHandle(desc);
    // A test that closes the file itself sets ref to 0, so the file is not closed twice here.
    if (ref) CloseMovieFile(ref);
    DisposeMovie(movie);
    // The folder is removed last, after the file is closed and the movie disposed.
    fs::remove_all(dir);
  }

  // Sample k holds `size` bytes of the value k.
  void add(int k, unsigned long size, TimeValue duration, short flags = 0) {
    Handle data = NewHandle(Size(size));
    // Every byte is the low byte of k, so a sample read back can be matched to the add call that
    // made it.
    std::memset(*data, k, size);
    // One sample per call, at data offset 0, with the shared description; the sample's media time
    // is not asked for.
    ASSERT_EQ(AddMediaSample(media, data, 0, size, duration, reinterpret_cast<SampleDescriptionHandle>(desc), 1, flags,
                             nullptr),
              noErr);
    DisposeHandle(data);
  }

  // Collects video sample times of movie m, going forward or backward by the sign of rate. The
  // first call carries nextTimeEdgeOK so a sample starting exactly at from counts; -1 ends the
  // walk, and the guard stops it after 50 steps.
  std::vector<TimeValue> steps(Movie m, TimeValue from, Fixed rate) {
    std::vector<TimeValue> times;
    const OSType vide = VideoMediaType;
    TimeValue t = from;
    short flags = nextTimeMediaSample | nextTimeEdgeOK;
    for (int guard = 0; guard < 50; guard++) {
      GetMovieNextInterestingTime(m, flags, 1, &vide, t, rate, &t, nullptr);
      if (t == -1) break;
      times.push_back(t);
      // Later calls drop the edge flag; with it, each call would return the same t again.
      flags = nextTimeMediaSample;
    }
    return times;
  }

  std::string dir, file;
  Movie movie = nullptr;
  short ref = 0;
  Track track = nullptr;
  Media media = nullptr;
  Handle desc = nullptr;
};

TEST_F(MovieModel, EditsMapTrackTimesToMediaTimes) {
  // Four samples of 8 bytes, 10 units each, so the media spans 0 to 40.
  for (int k = 0; k < 4; k++) add(k, 8, 10);
  // After this edit, track 0-40 shows media 0-40.
  ASSERT_EQ(InsertMediaIntoTrack(track, 0, 0, 40, fixed1), noErr);
  ASSERT_EQ(InsertMediaIntoTrack(track, 20, 0, 10, fixed1), noErr);  // splits the first edit at 20
  // The track then ends at 50: 0-20 shows media 0-20, 20-30 media 0-10, 30-50 media 20-40, 50-70
  // is empty and 70-80 shows media 30-40.
  ASSERT_EQ(InsertMediaIntoTrack(track, 70, 30, 10, fixed1), noErr);  // after a gap of 20
  EXPECT_EQ(GetTrackDuration(track), 80);
  EXPECT_EQ(GetMovieDuration(movie), 80);

  struct {
    TimeValue trackTime, mediaTime;
  } cases[] = {{0, 0}, {19, 19}, {20, 0}, {29, 9}, {30, 20}, {49, 39}, {50, -1}, {69, -1}, {70, 30}, {79, 39}, {80, -1}};
  for (auto c : cases) EXPECT_EQ(TrackTimeToMediaTime(c.trackTime, track), c.mediaTime) << "at " << c.trackTime;

  // Every sample start and every edit start that shows a sample; the gap shows none.
  EXPECT_EQ(steps(movie, 0, fixed1), (std::vector<TimeValue>{0, 10, 20, 30, 40, 70}));
  // Starting at the track end and going backward gives the same times in reverse.
  EXPECT_EQ(steps(movie, 80, -fixed1), (std::vector<TimeValue>{70, 40, 30, 20, 10, 0}));

  // Media 30 plus 20 units reaches 50, beyond the media's 40.
  EXPECT_EQ(InsertMediaIntoTrack(track, 0, 30, 20, fixed1), invalidDuration) << "past the media's end";
}

TEST_F(MovieModel, MediaSearchesAndSampleNumbers) {
  // Samples start at media 0 (10 long), 10 (20 long, not a key frame) and 30 (30 long), so the
  // media lasts 60.
  add(0, 4, 10);
  add(1, 4, 20, mediaSampleNotSync);
  add(2, 6, 30);
  TimeValue t = 0, d = 0;
  // With the edge flag, the sample starting exactly at 10 is found, with its duration of 20.
  GetMediaNextInterestingTime(media, nextTimeMediaSample | nextTimeEdgeOK, 10, fixed1, &t, &d);
  EXPECT_EQ(t, 10);
  EXPECT_EQ(d, 20);
  // Without it the search moves past 10 to the next start, 30.
  GetMediaNextInterestingTime(media, nextTimeMediaSample, 10, fixed1, &t, &d);
  EXPECT_EQ(t, 30);
  GetMediaNextInterestingTime(media, nextTimeSyncSample, 0, fixed1, &t, &d);
  EXPECT_EQ(t, 30) << "the second sample is no key frame";
  GetMediaNextInterestingTime(media, nextTimeMediaSample, 30, fixed1, &t, &d);
  EXPECT_EQ(t, -1);
  // Going backward from 30 without the edge flag gives the previous start, 10.
  GetMediaNextInterestingTime(media, nextTimeMediaSample, 30, -fixed1, &t, &d);
  EXPECT_EQ(t, 10);

  // Sample numbers start at 1: sample 3 starts at 30 and lasts 30.
  SampleNumToMediaTime(media, 3, &t, &d);
  EXPECT_EQ(t, 30);
  EXPECT_EQ(d, 30);
  // There are only three samples, so 4 gives -1 and sets the movies error.
  SampleNumToMediaTime(media, 4, &t, &d);
  EXPECT_EQ(t, -1);
  EXPECT_EQ(GetMoviesError(), invalidSampleNum);
}

TEST_F(MovieModel, FileKeepsTracksEditsSamplesAndDescriptions) {
  // Samples 1 to 3 start at media 0, 10 and 25 and last 10, 15 and 25; their sizes are 10, 20 and
  // 30 bytes.
  add(1, 10, 10);
  add(2, 20, 15, mediaSampleNotSync);
  add(3, 30, 25);
  (*reinterpret_cast<ImageDescriptionHandle>(desc))->cType = FOUR_CC("abcd");
  add(4, 40, 10);
  // Sample 4 ends the media at 60, so track 0-50 shows media 10-60.
  ASSERT_EQ(InsertMediaIntoTrack(track, 0, 10, 50, fixed1), noErr);
  // Track 50-60 shows media 0-10, making the movie 60 long.
  ASSERT_EQ(InsertMediaIntoTrack(track, 50, 0, 10, fixed1), noErr);
  // A sound track whose media never gets a sample; the reloaded movie is expected to leave it out.
  Track sound = NewMovieTrack(movie, 0, 0, 0x0100);
  ASSERT_NE(NewTrackMedia(sound, SoundMediaType, 8000, nullptr, rAliasType), nullptr);  // no samples

  // movieInDataForkResID puts the movie in the data fork, and the call leaves resId unchanged.
  short resId = movieInDataForkResID;
  ASSERT_EQ(AddMovieResource(movie, ref, &resId, nullptr), noErr);
  EXPECT_EQ(resId, movieInDataForkResID);
  ASSERT_EQ(CloseMovieFile(ref), noErr);
  // Zeroed so TearDown does not close the file a second time.
  ref = 0;

  FSSpec spec;
  ASSERT_EQ(NativePathNameToFSSpec(file.c_str(), &spec, kFullNativePath), noErr);
  short r = 0;
  Movie back = nullptr;
  ASSERT_EQ(OpenMovieFile(&spec, &r, fsRdPerm), noErr);
  ASSERT_EQ(NewMovieFromFile(&back, r, nullptr, nullptr, newMovieActive, nullptr), noErr);
  ASSERT_EQ(CloseMovieFile(r), noErr);

  EXPECT_EQ(GetMovieTimeScale(back), 100);
  EXPECT_EQ(GetMovieDuration(back), 60);
  Rect box;
  GetMovieBox(back, &box);
  EXPECT_EQ(box.right, 32);
  EXPECT_EQ(box.bottom, 16);
  EXPECT_EQ(GetMovieIndTrackType(back, 1, SoundMediaType, movieTrackMediaType), nullptr) << "an empty track is left out";
  Track t = GetMovieIndTrackType(back, 1, VideoMediaType, movieTrackMediaType);
  ASSERT_NE(t, nullptr);
  // Each mapping of the reloaded track must equal the original's, including the edit boundary 50
  // and time 60 past the end.
  for (TimeValue x : {0, 49, 50, 59, 60}) EXPECT_EQ(TrackTimeToMediaTime(x, t), TrackTimeToMediaTime(x, track));
  Media m = GetTrackMedia(t);
  EXPECT_EQ(GetMediaSampleCount(m), 4);
  EXPECT_EQ(GetMediaTimeScale(m), 100);
  EXPECT_EQ(GetMediaSampleDescriptionCount(m), 2);

  struct {
    TimeValue time, start, duration;
    long size;
    short flags;
    long descIndex;
    int value;
  } samples[] = {{0, 0, 10, 10, 0, 1, 1}, {12, 10, 15, 20, mediaSampleNotSync, 1, 2}, {49, 25, 25, 30, 0, 1, 3},
                 {50, 50, 10, 40, 0, 2, 4}};
  Handle data = NewHandle(0);
  Handle d = NewHandle(0);
  for (auto s : samples) {
    long size = 0, count = 0, descIndex = 0;
    TimeValue start = -1, duration = -1;
    // Outputs start at -1 so a value left unwritten cannot pass by chance.
    short flags = -1;
    ASSERT_EQ(GetMediaSample(m, data, 0, &size, s.time, &start, &duration, reinterpret_cast<SampleDescriptionHandle>(d),
                             &descIndex, 0, &count, &flags),
              noErr);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(start, s.start);
    EXPECT_EQ(duration, s.duration);
    EXPECT_EQ(size, s.size);
    EXPECT_EQ(flags, s.flags);
    EXPECT_EQ(descIndex, s.descIndex);
    // The bytes read must all equal the sample's value, as add filled them.
    EXPECT_EQ(std::vector<char>(*data, *data + size), std::vector<char>(size_t(s.size), char(s.value)));
    const auto *id = *reinterpret_cast<ImageDescriptionHandle>(d);
    EXPECT_EQ(id->idSize, 86);
    // Description 1 keeps the raw type; description 2 carries the type set before sample 4.
    EXPECT_EQ(id->cType, s.descIndex == 1 ? kRawCodecType : FOUR_CC("abcd"));
    EXPECT_EQ(id->width, 32);
    EXPECT_EQ(id->depth, 24);
  }
  DisposeHandle(data);
  DisposeHandle(d);
  DisposeMovie(back);
}

TEST_F(MovieModel, FilesAreNotReplacedUnlessAsked) {
  FSSpec spec;
  ASSERT_EQ(NativePathNameToFSSpec(file.c_str(), &spec, kFullNativePath), noErr);
  short r = 0;
  Movie m = nullptr;
  // The fixture already created this file, and without createMovieFileDeleteCurFile creation fails
  // and leaves the movie null.
  EXPECT_EQ(CreateMovieFile(&spec, FOUR_CC("TVOD"), smCurrentScript, 0, &r, &m), dupFNErr);
  EXPECT_EQ(m, nullptr);
  // A file opened for reading takes no movie header.
  ASSERT_EQ(OpenMovieFile(&spec, &r, fsRdPerm), noErr);
  EXPECT_EQ(AddMovieResource(movie, r, nullptr, nullptr), wrPermErr);
  EXPECT_EQ(CloseMovieFile(r), noErr);
}

}  // namespace

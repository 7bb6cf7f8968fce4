// Paths to file specifications and the read-only opening of a movie file.
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>

#include "mmqt.h"
#include "qt_movies.h"

namespace fs = std::filesystem;

namespace {

// Counts the entries of /proc/self/fd, including "." and ".." and the descriptor the open
// directory itself holds, so only the difference between two counts means anything: each call adds
// the same extras.
int openDescriptors() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

class Paths : public testing::Test {
 protected:
  // Each test gets a folder named after the test in the build tree, emptied first so that files
  // from an earlier run cannot make a "missing" path exist.
  void SetUp() override {
    EnterMovies();
    dir_ = fs::path(ZORVAN_BINARY_DIR) / "test-output" / "paths" /
           testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(Paths, ExistingFileAndFileAboutToBeCreatedBothSucceed) {
  std::string existing = (dir_ / "here it is.dv").string();
  // One byte written, so that the path names a file that exists.
  std::ofstream(existing) << "x";
  FSSpec spec;
  EXPECT_EQ(makeMeAnFSSpec(existing.c_str(), &spec), noErr);
  EXPECT_EQ(FSSpecPath(&spec), existing);

  // The folder exists and the file does not: success, not fnfErr, and the file specification names the new file.
  std::string missing = (dir_ / "not yet.dv").string();
  EXPECT_EQ(makeMeAnFSSpec(missing.c_str(), &spec), noErr);
  EXPECT_EQ(spec.name, "not yet.dv");
  EXPECT_EQ(FSSpecPath(&spec), missing);
}

TEST_F(Paths, OtherConversionFailuresComeBackUnchangedAndStopTheMovieOpening) {
  std::string noFolder = (dir_ / "no folder" / "file.aif").string();
  FSSpec spec;
  FSSpec direct;
  // The expected error is whatever the direct conversion returns; requiring it to be neither noErr
  // nor fnfErr makes this check that makeMeAnFSSpec passes on every other failure unchanged.
  OSErr want = NativePathNameToFSSpec(noFolder.c_str(), &direct, 0);
  ASSERT_NE(want, noErr);
  ASSERT_NE(want, fnfErr);
  EXPECT_EQ(makeMeAnFSSpec(noFolder.c_str(), &spec), want);
  EXPECT_EQ(makeMeAnFSSpec("", &spec), NativePathNameToFSSpec("", &direct, 0));

  // A non-null value that no opening would produce, so the next check can tell whether the failed
  // opening wrote to the movie.
  Movie movie = (Movie)&spec;  // a value the failure must leave alone
  EXPECT_EQ(qcOpenMovieFile(&movie, noFolder.c_str()), want);
  EXPECT_EQ(movie, (Movie)&spec);
}

TEST_F(Paths, MissingFileFailsAtTheOpeningThoughItsPathConverts) {
  std::string missing = (dir_ / "missing.aif").string();
  Movie movie = nullptr;
  OSErr err = qcOpenMovieFile(&movie, missing.c_str());
  EXPECT_NE(err, noErr);
  EXPECT_EQ(movie, nullptr);
}

TEST_F(Paths, SoundFileOpensAsAnActiveMovieAndLeavesNoFileOpen) {
  std::string aif = std::string(ZORVAN_FIXTURE_DIR) + "/tone880.aif";
  // Taken before opening, so that a descriptor left open after DisposeMovie shows as a higher
  // count.
  int before = openDescriptors();
  Movie movie = nullptr;
  ASSERT_EQ(qcOpenMovieFile(&movie, aif.c_str()), noErr);
  ASSERT_NE(movie, nullptr);
  Track track = GetMovieIndTrackType(movie, 1, SoundMediaType, movieTrackMediaType);
  ASSERT_NE(track, nullptr);
  Media media = GetTrackMedia(track);
  // 3 * 48000: three seconds of the tone in a time scale of 48000 units per second.
  EXPECT_EQ(GetMediaDuration(media), 3 * 48000);
  DisposeMovie(movie);
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(Paths, FileThatHoldsNoMovieFails) {
  std::string text = (dir_ / "notes.txt").string();
  std::ofstream(text) << "not a movie at all";
  int before = openDescriptors();
  Movie movie = nullptr;
  EXPECT_NE(qcOpenMovieFile(&movie, text.c_str()), noErr);
  EXPECT_EQ(openDescriptors(), before) << "the failed load closes the file again";
}

}  // namespace

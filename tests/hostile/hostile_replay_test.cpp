// Crafted files, one for each kind of damage the readers once failed on (over-reads, wild writes, gigabyte
// allocations, overflows, endless loops, quadratic walks), replayed through the fuzz targets' entry points.
// Each has to come back with a status; the sanitizer run catches any memory or arithmetic fault on the way
// and the test's timeout any hang.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "drivers.h"
#include "qt_movies.h"

namespace {

std::string hostile(const std::string &name) { return std::string(ZORVAN_HOSTILE_DIR) + "/" + name; }

struct MovieCase {
  const char *file;
  OSErr status;  // of opening, as a readable movie and as the decoded sound alike
};

// The damaged movies are refused when read; the two whose damage shows only when drawing open and draw
// nothing.
const MovieCase kMovies[] = {
    {"good.mov", noErr},
    {"mvhd_v1_short.mov", invalidMovie},    // used to read past the header's end
    {"size_wraps.mov", invalidMovie},       // used to write far past a buffer sized with a wrapped size
    {"size_2g.mov", invalidMovie},          // used to allocate and zero 2 GiB for one sample
    {"offset_overflow.mov", invalidMovie},  // used to overflow adding sample sizes to the chunk offset
    {"atom_steps_back.mov", noMovieFound},  // used to loop for ever over the top-level atoms
    {"four_billion.mov", invalidMovie},     // used to walk 0xFFFFFFFF samples one by one
    {"tables_square.mov", invalidMovie},    // used to walk the chunk table once per sample-to-chunk entry
    {"tables_long.mov", noErr},             // well-formed and large: loads in linear time
    {"huge_track.mov", invalidMovie},       // used to make a 2 GiB world and scale into it every frame
    {"huge_picture.mov", noErr},            // the frames are refused when drawn, not the movie
    {"duration_long.mov", invalidDuration}, // used to count frames for ever once times passed 32 bits
    {"edit_far.mov", noErr},                // edits out of the 32-bit range show nothing
};

class HostileMovie : public ::testing::TestWithParam<MovieCase> {};

TEST_P(HostileMovie, ReadableMovieGivesItsStatus) {
  EXPECT_EQ(fuzzing::exerciseMovieFile(hostile(GetParam().file).c_str()), GetParam().status);
}

TEST_P(HostileMovie, DecodedSoundRouteGivesTheSameStatus) {
  EXPECT_EQ(fuzzing::exerciseSoundFile(hostile(GetParam().file).c_str()), GetParam().status);
}

TEST_P(HostileMovie, DecoderFrontEndRefusesIt) {
  EXPECT_NE(fuzzing::exerciseDecoder(hostile(GetParam().file).c_str()), noErr);  // no movie file is an input
}

INSTANTIATE_TEST_SUITE_P(Files, HostileMovie, ::testing::ValuesIn(kMovies),
                         [](const ::testing::TestParamInfo<MovieCase> &i) {
                           std::string n = i.param.file;
                           return n.substr(0, n.find('.'));
                         });

struct SettingsCase {
  const char *file;
  OSErr status;
};

const SettingsCase kSettings[] = {
    {"settings_good.qtac", noErr},
    {"settings_root_overruns.qtac", paramErr},
    {"settings_children_lie.qtac", paramErr},
    {"settings_leaf_small.qtac", paramErr},
};

class HostileSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(HostileSettings, ExporterGivesItsStatus) {
  std::ifstream in(hostile(GetParam().file), std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 122u);
  EXPECT_EQ(fuzzing::exerciseExporterSettings(bytes.data(), bytes.size()), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Files, HostileSettings, ::testing::ValuesIn(kSettings),
                         [](const ::testing::TestParamInfo<SettingsCase> &i) {
                           std::string n = i.param.file;
                           return n.substr(0, n.find('.'));
                         });

}  // namespace

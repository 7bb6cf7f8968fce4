// The movie toolkit and FFmpeg started once, before the first test of the program, as the converter starts
// them.
#include <gtest/gtest.h>

#include "ffToQTDVStream.h"
#include "qt_movies.h"

namespace {

class StartUp : public testing::Environment {
 public:
  void SetUp() override {
    EnterMovies();
    av_register_all();
  }
};
testing::Environment *const startUp = testing::AddGlobalTestEnvironment(new StartUp);

}  // namespace

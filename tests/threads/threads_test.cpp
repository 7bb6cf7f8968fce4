// Every pool and every thread count follows the CPUs this process may use (its affinity mask), not the
// machine's count: CMakeLists.txt runs this suite as it is and under taskset with one CPU and with two.
#include <sched.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "ffDecoder.h"
#include "qt_workers.h"

namespace {

int allowedCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

std::string fixture(const std::string &name) { return std::string(ZORVAN_FIXTURE_DIR) + "/" + name; }

TEST(Threads, ImageWorkersFollowTheAffinityMask) {
  EXPECT_EQ(qt::usableCPUs(), allowedCPUs());
  EXPECT_EQ(qt::bandThreads(), std::clamp(allowedCPUs() / 4, 1, 16));
}

struct DecoderCase {
  const char *file;
  int macroblockRows;
};

// The video decoder takes a slice thread for each eight usable CPUs, and no more than the picture has rows of macroblocks:
// past that FFmpeg cuts the count back with a warning on standard error, which would join our diagnostics.
TEST(Threads, VideoDecoderTakesASliceThreadPerEightUsableCPUs) {
  av_register_all();
  const DecoderCase cases[] = {{"dv_ntsc.mpg", 30}, {"dv_pal.mpg", 36}, {"rate50.m2v", 3}};
  for (const DecoderCase &c : cases) {
    SCOPED_TRACE(c.file);
    ffDecoderState *state = nullptr;
    testing::internal::CaptureStderr();
    OSErr err = ffDecoder_New(&state, fixture(c.file).c_str());
    ASSERT_EQ(err, noErr);
    int pictures = 0;
    while (pictures < 5 && ffDecoder_DecodeVideo(state) == noErr) pictures++;
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pictures, 5);
    AVCodecContext *ctx = ffDecoder_CodecContext(state, state->video_stream_index);
    const int expected = std::max(1, std::min({allowedCPUs() / 8, c.macroblockRows, 16}));
    EXPECT_EQ(ctx->thread_count, expected);
    EXPECT_EQ(ctx->active_thread_type, expected > 1 ? FF_THREAD_SLICE : 0);
    EXPECT_EQ(messages.find("too many threads"), std::string::npos) << messages;
    ffDecoder_Dispose(state);
  }
}

}  // namespace

// Every pool and every thread count follows the CPUs this process may use (its affinity mask), not the
// machine's count: CMakeLists.txt runs this suite as it is and under taskset with one CPU, two and four.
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

TEST(Threads, TheBudgetFollowsTheAffinityMask) {
  EXPECT_EQ(qt::usableCPUs(), allowedCPUs());
  EXPECT_EQ(qt::threadBudget().cpus, allowedCPUs());
  EXPECT_EQ(qt::bandThreads(), qt::threadBudget().bandThreads);
}

// Two CPUs once had one frame encoder, which set the pace alone while the other CPU idled.
TEST(Threads, TheBudgetKeepsEveryCPUBusyFromOneToSixteen) {
  struct Row {
    int cpus, encoders, decoderSlices, bands;
  };
  const Row rows[] = {{1, 0, 1, 1}, {2, 2, 1, 1}, {3, 3, 1, 1}, {4, 4, 1, 1}, {8, 6, 1, 2}, {16, 12, 2, 4}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.cpus);
    const qt::ThreadBudget b = qt::threadBudgetFor(r.cpus);
    EXPECT_EQ(b.frameEncoders, r.encoders);
    EXPECT_EQ(b.decoderSliceThreads, r.decoderSlices);
    EXPECT_EQ(b.bandThreads, r.bands);
  }
  EXPECT_FALSE(qt::threadBudgetFor(1).overlap);
  for (int cpus = 2; cpus <= 16; cpus++) {
    SCOPED_TRACE(cpus);
    const qt::ThreadBudget b = qt::threadBudgetFor(cpus);
    EXPECT_TRUE(b.overlap);
    EXPECT_EQ(b.directEncoderThreads, cpus);
    // The encoders hold at least three in four of the CPUs and the workers (with the caller) the rest; the
    // decoder's slice threads come out of that rest too.
    EXPECT_GE(b.frameEncoders * 4, cpus * 3);
    EXPECT_LE(b.frameEncoders, cpus);
    EXPECT_GE(b.frameEncoders + b.bandThreads, cpus);
    EXPECT_LE(b.frameEncoders + b.decoderSliceThreads, std::max(cpus, b.frameEncoders + 1));
  }
}

struct DecoderCase {
  const char *file;
  int macroblockRows;
};

// The video decoder takes the budget's slice threads, and no more than the picture has rows of macroblocks:
// past that FFmpeg cuts the count back with a warning on standard error, which would join our diagnostics.
TEST(Threads, VideoDecoderTakesItsShareOfTheBudget) {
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
    const int expected = std::max(1, std::min({qt::threadBudget().decoderSliceThreads, c.macroblockRows, 16}));
    EXPECT_EQ(ctx->thread_count, expected);
    EXPECT_EQ(ctx->active_thread_type, expected > 1 ? FF_THREAD_SLICE : 0);
    EXPECT_EQ(messages.find("too many threads"), std::string::npos) << messages;
    ffDecoder_Dispose(state);
  }
}

// The decoder's own thread for the next pictures starts only where the budget lets it overlap with the caller:
// on one CPU it would only take turns with it, and every video call decodes itself. Either way the pictures
// come to the end of the input.
TEST(Threads, TheDecodeAheadThreadStartsOnlyWhereTheBudgetOverlaps) {
  av_register_all();
  EXPECT_EQ(qt::threadBudget().overlap, allowedCPUs() > 1);
  ffDecoderState *state = nullptr;
  testing::internal::CaptureStderr();
  OSErr err = ffDecoder_New(&state, fixture("ps_mp2.mpg").c_str());
  std::string messages = testing::internal::GetCapturedStderr();
  ASSERT_EQ(err, noErr) << messages;
  int pictures = 0;
  while (ffDecoder_DecodeVideo(state) == noErr) {
    pictures++;
    ffDecoder_DecodeVideoAhead(state);
    EXPECT_EQ(state->ahead != nullptr, qt::threadBudget().overlap);
    EXPECT_EQ(state->aheadUnavailable, qt::threadBudget().overlap ? 0 : 1);
  }
  EXPECT_GT(pictures, 10);
  EXPECT_EQ(ffDecoder_Dispose(state), noErr);
}

}  // namespace

// The worker threads behind the per-frame pixel loops: every band runs exactly once per call, also when
// several threads call at once.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qt_workers.h"

namespace {

struct Counts {
  std::vector<std::atomic<int>> runs;
  explicit Counts(int n) : runs(size_t(n)) {}
};

void countBand(void *context, int band) { static_cast<Counts *>(context)->runs[size_t(band)]++; }

TEST(WorkersTest, EveryBandRunsOncePerCallFromConcurrentCallers) {
  ASSERT_GE(qt::bandThreads(), 1);
  auto caller = [](int bands, int calls, int *faults) {
    for (int c = 0; c < calls; c++) {
      Counts counts(bands);
      qt::runBands(countBand, &counts, bands);
      for (auto &r : counts.runs) *faults += r.load() != 1;  // read after the call: all bands are done
    }
  };
  int faults[3] = {0, 0, 0};
  std::thread a(caller, 37, 400, &faults[0]);
  std::thread b(caller, 1, 400, &faults[1]);
  caller(200, 100, &faults[2]);
  a.join();
  b.join();
  EXPECT_EQ(0, faults[0] + faults[1] + faults[2]);
}

}  // namespace

// The worker threads behind the per-frame pixel loops: every band runs exactly once per call, also when
// several threads call at once and when a band calls again, and every worker is woken when there are bands
// for all.
#include <atomic>
#include <chrono>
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

// Each outer band asks for inner bands of its own; counts[outer * inner + i] counts inner band i of it.
struct Nested {
  int inner;
  Counts counts;
  Nested(int outerCount, int innerCount) : inner(innerCount), counts(outerCount * innerCount) {}
};

struct InnerContext {
  Nested *nested;
  int outer;
};

void innerBand(void *context, int band) {
  auto *c = static_cast<InnerContext *>(context);
  c->nested->counts.runs[size_t(c->outer * c->nested->inner + band)]++;
}

void outerBand(void *context, int band) {
  auto *nested = static_cast<Nested *>(context);
  InnerContext inner{nested, band};
  qt::runBands(innerBand, &inner, nested->inner);
}

// A band that calls runBands again, whether it runs on a worker or on the caller, used to wait for itself.
TEST(WorkersTest, CallsFromInsideABandRunEveryInnerBandOnce) {
  const int many = qt::bandThreads() * 3;
  const struct {
    int outer, inner;
  } cases[] = {{many, 7}, {many, 1}, {1, 7}, {2, many}};
  auto caller = [&](int *faults) {
    for (const auto &c : cases) {
      for (int round = 0; round < 20; round++) {
        Nested nested(c.outer, c.inner);
        qt::runBands(outerBand, &nested, c.outer);
        for (auto &r : nested.counts.runs) *faults += r.load() != 1;
      }
    }
  };
  int faults[2] = {0, 0};
  std::thread other(caller, &faults[0]);
  caller(&faults[1]);
  other.join();
  EXPECT_EQ(0, faults[0] + faults[1]);
}

// Every band of a call waits until all have started: it finishes only when every worker has been woken and
// joined, call after call (the workers fall asleep again between calls). The deadline only keeps a fault
// from hanging the suite.
struct Meeting {
  int bands;
  std::atomic<int> arrived{0};
  std::atomic<int> missed{0};
};

void meetBand(void *context, int) {
  auto *m = static_cast<Meeting *>(context);
  m->arrived++;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (m->arrived.load() < m->bands) {
    if (std::chrono::steady_clock::now() > deadline) {
      m->missed++;
      return;
    }
    std::this_thread::yield();
  }
}

TEST(WorkersTest, EveryWorkerIsWokenForACallWithABandForEach) {
  const int threads = qt::bandThreads();
  if (threads < 2) GTEST_SKIP() << "no worker threads here";
  for (int call = 0; call < 10; call++) {
    Meeting meeting;
    meeting.bands = threads;
    qt::runBands(meetBand, &meeting, threads);
    ASSERT_EQ(0, meeting.missed.load()) << "call " << call;
    if (call % 3 == 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the workers sleep
  }
}

}  // namespace

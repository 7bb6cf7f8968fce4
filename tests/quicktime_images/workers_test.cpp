// The worker threads behind the per-frame pixel loops: every band runs exactly once per call, also when
// several threads call at once and when a band calls again, and every worker is woken when there are bands
// for all. Each case runs on the process's workers (as many as this machine's budget gives) and on sets of
// 2, 4 and 12 threads, so that the wake-ups and the hand-over of bands between threads run on any machine.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qt_workers.h"

namespace {

// 0: the process's own workers; else a set of that many threads made for the test.
class WorkersTest : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (GetParam() == 0) return;
    own_ = std::make_unique<qt::BandWorkers>(GetParam());
    ASSERT_EQ(own_->threads(), GetParam()) << "not every worker started";
  }
  qt::BandWorkers &pool() { return own_ ? *own_ : qt::bandWorkers(); }

 private:
  std::unique_ptr<qt::BandWorkers> own_;
};

struct Counts {
  std::vector<std::atomic<int>> runs;
  explicit Counts(int n) : runs(size_t(n)) {}
};

void countBand(void *context, int band) { static_cast<Counts *>(context)->runs[size_t(band)]++; }

TEST_P(WorkersTest, EveryBandRunsOncePerCallFromConcurrentCallers) {
  qt::BandWorkers &workers = pool();
  ASSERT_GE(workers.threads(), 1);
  auto caller = [&workers](int bands, int calls, int *faults) {
    for (int c = 0; c < calls; c++) {
      Counts counts(bands);
      workers.run(countBand, &counts, bands);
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

// Each outer band asks the same workers for inner bands of its own; counts[outer * inner + i] counts inner
// band i of it.
struct Nested {
  qt::BandWorkers *workers;
  int inner;
  Counts counts;
  Nested(qt::BandWorkers *w, int outerCount, int innerCount)
      : workers(w), inner(innerCount), counts(outerCount * innerCount) {}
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
  nested->workers->run(innerBand, &inner, nested->inner);
}

// A band that calls runBands again, whether it runs on a worker or on the caller, used to wait for itself.
TEST_P(WorkersTest, CallsFromInsideABandRunEveryInnerBandOnce) {
  qt::BandWorkers &workers = pool();
  const int many = workers.threads() * 3;
  const struct {
    int outer, inner;
  } cases[] = {{many, 7}, {many, 1}, {1, 7}, {2, many}};
  auto caller = [&](int *faults) {
    for (const auto &c : cases) {
      for (int round = 0; round < 20; round++) {
        Nested nested(&workers, c.outer, c.inner);
        workers.run(outerBand, &nested, c.outer);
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
// joined, call after call (the workers fall asleep again between calls). With more threads than CPUs the
// waiting bands yield theirs to the workers still to come. The deadline only keeps a fault from hanging the
// suite.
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

TEST_P(WorkersTest, EveryWorkerIsWokenForACallWithABandForEach) {
  qt::BandWorkers &workers = pool();
  const int threads = workers.threads();
  for (int call = 0; call < 10; call++) {
    Meeting meeting;
    meeting.bands = threads;
    workers.run(meetBand, &meeting, threads);
    ASSERT_EQ(0, meeting.missed.load()) << "call " << call;
    if (call % 3 == 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the workers sleep
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, WorkersTest, testing::Values(0, 2, 4, 12), [](const testing::TestParamInfo<int> &info) {
  return info.param == 0 ? std::string("ThisMachine") : std::to_string(info.param) + "Threads";
});

}  // namespace

#include "qt_workers.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace qt {
namespace {

// Set on a worker thread for its whole life, and on a caller while its bands run.
thread_local bool insideBands = false;
struct InsideBands {
  InsideBands() { insideBands = true; }
  ~InsideBands() { insideBands = false; }
};

struct Job {
  BandProc proc = nullptr;
  void *context = nullptr;
  int bands = 0;
};

}  // namespace

struct BandWorkers::State {
  // Takes bands until none is left; gives how many it ran.
  int work(const Job &job) {
    int done = 0;
    for (int b; (b = next_.fetch_add(1)) < job.bands; done++) job.proc(job.context, b);
    return done;
  }

  void loop() {
    insideBands = true;  // for the whole life of a worker
    unsigned seen = 0;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      if (generation_ == seen && !stopping_) {
        sleeping_++;
        wake_.wait(hold, [&] { return generation_ != seen || stopping_; });
        sleeping_--;
      }
      if (stopping_) return;
      seen = generation_;
      const Job job = job_;
      if (job.bands == 0) continue;
      // Two each, so that all are up after a few wake-ups' time.
      const int wakeNext = next_.load() < job.bands ? std::min(toWake_, 2) : 0;
      toWake_ -= wakeNext;
      active_++;
      hold.unlock();
      for (int i = 0; i < wakeNext; i++) wake_.notify_one();
      int done = work(job);
      hold.lock();
      finished_ += done;
      active_--;
      if (finished_ == job.bands && active_ == 0) allDone_.notify_one();
    }
  }

  std::vector<std::thread> workers_;
  std::mutex callers_;  // one frame's bands at a time
  std::mutex lock_;
  std::condition_variable wake_, allDone_;
  unsigned generation_ = 0;
  Job job_;
  int finished_ = 0;
  int active_ = 0;  // workers inside the current job
  int sleeping_ = 0;  // workers waiting on wake_
  int toWake_ = 0;    // workers still to wake for the current job, by those woken before them
  bool stopping_ = false;
  std::atomic<int> next_{0};
};

BandWorkers::BandWorkers(int threads) : state_(new State) {
  const int workers = std::max(threads, 1) - 1;
  try {
    state_->workers_.reserve(size_t(workers));
    for (int i = 0; i < workers; i++) state_->workers_.emplace_back([s = state_] { s->loop(); });
  } catch (...) {
    // No more threads: the ones started before the failure do their share; with none, the caller does it all.
  }
}

BandWorkers::~BandWorkers() {
  {
    std::lock_guard<std::mutex> hold(state_->lock_);
    state_->stopping_ = true;
  }
  state_->wake_.notify_all();
  for (std::thread &t : state_->workers_) t.join();
  delete state_;
}

int BandWorkers::threads() const { return int(state_->workers_.size()) + 1; }

void BandWorkers::run(BandProc proc, void *context, int bands) {
  State &s = *state_;
  if (bands <= 0) return;
  // A band that asks for bands of its own, on a worker or on the caller, runs them itself: the workers are
  // busy with the frame around it, and waiting for them (or for our own turn) would never end.
  if (insideBands) {
    for (int b = 0; b < bands; b++) proc(context, b);
    return;
  }
  std::lock_guard<std::mutex> turn(s.callers_);
  InsideBands inside;
  if (s.workers_.empty() || bands == 1) {
    for (int b = 0; b < bands; b++) proc(context, b);
    return;
  }
  Job job{proc, context, bands};
  int helpers = 0;
  {
    std::lock_guard<std::mutex> hold(s.lock_);
    s.job_ = job;
    s.next_.store(0);
    s.finished_ = 0;
    s.generation_++;
    // Only as many workers as there are bands besides the caller's, and only those asleep: one still on its
    // way back from the last job sees the new generation before it waits.
    helpers = std::min(s.sleeping_, bands - 1);
    s.toWake_ = std::max(helpers - 1, 0);
  }
  // A wake-up costs the waker a system call and an interrupt to another CPU, about as long as a band of a
  // small picture: the caller wakes one worker and goes on to its own bands, and each worker woken wakes two
  // more while bands are left.
  if (helpers > 0) s.wake_.notify_one();
  int done = s.work(job);
  std::unique_lock<std::mutex> hold(s.lock_);
  s.finished_ += done;
  // Every band done and every worker that joined out of it: none of them touches this job again.
  s.allDone_.wait(hold, [&] { return s.finished_ == bands && s.active_ == 0; });
  s.job_ = Job{};  // a worker waking late finds nothing to do
}

BandWorkers &bandWorkers() {
  // Never destroyed: its threads wait for work until the process ends.
  static BandWorkers *w = new BandWorkers(threadBudget().bandThreads);
  return *w;
}

void runBands(BandProc proc, void *context, int bands) { bandWorkers().run(proc, context, bands); }

int bandThreads() { return bandWorkers().threads(); }

ThreadBudget threadBudgetFor(int cpus) {
  ThreadBudget b;
  b.cpus = std::max(cpus, 1);
  // Past 16 CPUs a frame's slices are too small to give each thread a share worth its wake-up.
  b.directEncoderThreads = std::min(b.cpus, 16);
  if (b.cpus == 1) return b;  // one thread does everything, frame after frame
  b.overlap = true;
  // 12 encoders keep up with a decoder that uses the rest of 16 CPUs; more would wait for pictures. Fewer
  // or more than three in four cost time: on 8 CPUs 5 encoders took 1.10 times as long as 6 on PAL
  // pictures, and a 7th 1.03 times (it takes the CPU that the decoding waits for). One encoder more than
  // this at 5, 6 and 7 CPUs took 1.01 to 1.10 times as long on NTSC, PAL and 352x240 MPEG-1 pictures. Up
  // to 4 CPUs there is an encoder for each: with three at 4 CPUs the decoder's thread, the caller and the
  // writer left a fifth of the fourth CPU idle, and a fourth took 0.94 to 0.98 of the time on NTSC, PAL, film
  // and DVD-like pictures and 0.98 to 1.00 on 352x240 ones, which the caller scales up (it took 1.04 to 1.07
  // times as long on those while the scaling filtered four channels of every pixel).
  b.frameEncoders = b.cpus <= 4 ? b.cpus : std::min((b.cpus * 3 + 3) / 4, 12);
  const int rest = b.cpus - b.frameEncoders;
  // The decoder's slices are small (a picture takes 2 to 3 ms on one CPU): one slice thread for each two
  // CPUs of the rest (so one up to 15 CPUs), and the image workers the rest itself. On 8 CPUs a second slice
  // thread or more workers only waited for the CPUs that the encoders hold, and cost a wake-up per picture:
  // a second slice thread gained nothing on DVD pictures and made the conversion of 352x240 MPEG-1 pictures
  // 1.04 times as long.
  b.decoderSliceThreads = std::max(rest / 2, 1);
  b.bandThreads = std::clamp(rest, 1, 16);
  return b;
}

const ThreadBudget &threadBudget() {
  static const ThreadBudget budget = threadBudgetFor(usableCPUs());
  return budget;
}

int usableCPUs() {
  // The mask is as wide as the kernel's CPU numbers go; a fixed cpu_set_t holds only the first 1024.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t *set = CPU_ALLOC(size_t(cpus));
    if (!set) break;
    const size_t size = CPU_ALLOC_SIZE(size_t(cpus));
    const int got = sched_getaffinity(0, size, set);
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got == 0) return std::max(count, 1);
    if (errno != EINVAL) break;  // EINVAL: the mask is narrower than the kernel's; try a wider one
  }
  return int(std::max(std::thread::hardware_concurrency(), 1u));
}

Simd widestSimd() {
  static const Simd widest = [] {
#if QT_SIMD_AVX2
    // The first callers run among the static constructors, maybe before the compiler's own has filled in
    // what the processor offers.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return Simd::avx2;
#endif
#if QT_SIMD_SSE2
    return Simd::sse2;
#else
    return Simd::plain;
#endif
  }();
  return widest;
}

namespace detail {
std::atomic<int> simdLimit{-1};
}

Simd limitSimd(Simd most) {
  const Simd used = std::min(most, widestSimd());
  detail::simdLimit.store(int(used), std::memory_order_relaxed);
  return used;
}

}  // namespace qt

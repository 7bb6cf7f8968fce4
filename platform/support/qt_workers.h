// A process-wide set of worker threads for the per-frame pixel work of the image calls (scaling, DV
// conversion): a frame's rows are cut into bands that run at the same time, and the call returns when
// all are done. The calling thread takes bands too. Nothing is allocated per call.
#pragma once

#include "qt_simd.h"  // the vector instructions the image loops use

namespace qt {

typedef void (*BandProc)(void *context, int band);

// A set of worker threads that share out a call's bands with the caller. The process has one, made at the
// first runBands or bandThreads with the budget's bandThreads; a set of another size lets a test run the
// wake-ups and the hand-over of bands with as many threads as it chooses, on any machine.
class BandWorkers {
 public:
  // `threads` share the bands: the caller and threads - 1 workers started here (fewer when not every one can
  // start; the caller alone with none).
  explicit BandWorkers(int threads);
  // Stops the workers and waits for them to end; no call may be running.
  ~BandWorkers();
  BandWorkers(const BandWorkers &) = delete;
  BandWorkers &operator=(const BandWorkers &) = delete;

  // Runs proc(context, 0 .. bands - 1), each band once, on the workers and the calling thread; returns when
  // every band has finished. Calls from several threads at once take turns. A call made from inside a band
  // (on a worker or on the caller, of this set or any other) runs all its bands on that thread.
  void run(BandProc proc, void *context, int bands);

  // How many threads share the bands: the caller and the workers that started.
  int threads() const;

 private:
  struct State;
  State *state_;
};

// The process's workers: the image calls' bands all run on them.
BandWorkers &bandWorkers();

// bandWorkers().run(proc, context, bands).
void runBands(BandProc proc, void *context, int bands);

// How many threads share the process's bands (the workers and the caller): the budget's bandThreads, fewer
// when not every worker could start.
int bandThreads();

// How many CPUs this process may run on (its affinity mask, which taskset, cgroup cpusets and container
// limits narrow), not how many the machine has; at least 1. Every thread count comes from this, through
// threadBudget().
int usableCPUs();

// Every thread count of a conversion, in one place, shared out of the CPUs the process may use. The places
// that use a count point here; the reasons and measurements behind each share are here and in
// threadBudgetFor (qt_workers.cpp). While a movie is exported the frames overlap: the frame encoders convert
// and encode whole frames, the decoder's own thread decodes the next pictures, the caller scales the current
// one (with the image workers), and a writer thread muxes. The encoding is about two thirds of a frame's CPU
// time (libavcodec's DV encoder, 6.6 ms of a PAL frame's 9 to 10 ms), so the encoders get one CPU each up to
// 4 and three in four of them rounded up beyond (12 at most), and the rest goes to the decoder's slice threads
// and the image workers;
// the decoder's thread, the caller and the writer run in the gaps the encoders leave while they wait for
// pictures. Rounded down, two CPUs had one encoder, which set the pace alone and left 0.8 of a CPU idle.
struct ThreadBudget {
  int cpus = 1;                  // the usable CPUs it was made for
  int frameEncoders = 0;         // threads that each encode whole frames; 0: every frame in its call
  int directEncoderThreads = 1;  // slice threads of a frame encoded in its call (frames not spread)
  int decoderSliceThreads = 1;   // the MPEG video decoder's slice threads
  int bandThreads = 1;           // the image calls' workers and the caller
  bool overlap = false;          // a decode-ahead thread and a writer thread; off on one CPU, where they
                                 // would only take turns with the caller
};

// The budget for a process that may use `cpus` CPUs (at least 1).
ThreadBudget threadBudgetFor(int cpus);

// This process's budget, from usableCPUs() at its first call.
const ThreadBudget &threadBudget();

}  // namespace qt

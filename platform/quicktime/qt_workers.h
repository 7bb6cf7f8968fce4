// A process-wide set of worker threads for the per-frame pixel work of the image calls (scaling, DV
// conversion): a frame's rows are cut into bands that run at the same time, and the call returns when
// all are done. The calling thread takes bands too. Nothing is allocated per call.
#pragma once

namespace qt {

typedef void (*BandProc)(void *context, int band);

// Runs proc(context, 0 .. bands - 1), each band once, on the workers and the calling thread; returns
// when every band has finished. Calls from several threads at once take turns. A call made from inside a
// band (on a worker or on the caller) runs all its bands on that thread.
void runBands(BandProc proc, void *context, int bands);

// How many threads share the bands (the workers and the caller): a quarter of the usable CPUs, at least 1.
// While a movie is exported, threads of the DV compressor encode the frames on three in four of the CPUs,
// the decoder's own thread decodes the next picture and the caller scales the current one. Helpers beyond
// that wait for CPUs the encoding holds, and every band they join costs the caller a wake-up: on 8 CPUs
// 352x240 MPEG-1 pictures scaled up for NTSC took 1.32 s with 7 workers and 8 slice threads against 0.73 s
// with one of each, and DVD pictures 0.8 times as long.
int bandThreads();

// How many CPUs this process may run on (its affinity mask, which taskset, cgroup cpusets and container
// limits narrow), not how many the machine has; at least 1. Every thread count of the image calls comes
// from this.
int usableCPUs();

// The widest vector instructions the image loops take: AVX2 where the processor runs them, else SSE2 where
// the build has it. Every path computes the same bytes; the tests narrow the choice to compare them.
enum class Simd { plain, sse2, avx2 };
Simd widestSimd();

}  // namespace qt

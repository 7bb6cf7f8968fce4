// Frames per second of the image layer's per-frame calls.
//
// CompressSequenceFrame ('2vuy' in, one DV frame out: conversion to 4:1:1 or 4:2:0 and encoding) against
// libavcodec's dvvideo encoder alone, fed planar frames of the same pictures, with the same threading; the
// layer should stay within 10% of the bare encoder. DecompressSequenceFrameS scales the 32-bit widened
// image of a 352x240 picture to 720x480, as the frame scaler does once per frame; the frame scaler whole;
// the compressor's conversion of a frame to DV's planar layout alone, on each of its instruction sets.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "mmqt.h"
#include "qt_dvconvert.h"
#include "qt_images.h"
#include "qt_simd.h"
#include "test_picture.h"

namespace {

constexpr int kPictures = 4;

// CPU time of the whole process, all threads: the work a frame costs, whatever else the machine runs.
double processSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + t.tv_nsec * 1e-9;
}

void countFrames(benchmark::State &state, double cpuStart) {
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_frame"] = (processSeconds() - cpuStart) * 1000.0 / double(state.iterations());
}

// A few different pictures, so that the encoder sees changing content.
std::vector<std::vector<uint8_t>> pictures(int height) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> base = testpic::natural2vuy(720, height + 8 * kPictures);
  for (int i = 0; i < kPictures; i++)
    out.emplace_back(base.begin() + size_t(8 * i) * 720 * 2, base.begin() + size_t(8 * i + height) * 720 * 2);
  return out;
}

void compressSequenceFrame(benchmark::State &state) {
  const short height = short(state.range(0));
  auto pics = pictures(height);
  Rect r;
  SetRect(&r, 0, 0, 720, height);
  GWorldPtr worlds[kPictures] = {};
  for (int i = 0; i < kPictures; i++) {
    QTNewGWorld(&worlds[i], k2vuyPixelFormat, &r, nullptr, nullptr, 0);
    std::memcpy(GetPixBaseAddr(GetGWorldPixMap(worlds[i])), pics[size_t(i)].data(), pics[size_t(i)].size());
  }
  ImageSequence seq = 0;
  if (CompressSequenceBegin(&seq, GetGWorldPixMap(worlds[0]), nullptr, nullptr, nullptr, 0, kDVCNTSCCodecType,
                            anyCodec, codecMaxQuality, 0, 1, nullptr, codecFlagUpdatePrevious, nullptr)) {
    state.SkipWithError("CompressSequenceBegin failed");
    return;
  }
  std::vector<char> dv(144000);
  long size = 0;
  int i = 0;
  const double cpuStart = processSeconds();
  for (auto _ : state) {
    CompressSequenceFrame(seq, GetGWorldPixMap(worlds[i++ % kPictures]), nullptr, codecFlagUpdatePrevious, dv.data(),
                          &size, nullptr, nullptr);
    benchmark::DoNotOptimize(dv.data());
  }
  countFrames(state, cpuStart);
  CDSequenceEnd(seq);
  for (GWorldPtr gw : worlds) DisposeGWorld(gw);
}

// libavcodec's encoder alone: the same pictures already in the encoder's planar format.
void bareEncoder(benchmark::State &state) {
  const int height = int(state.range(0));
  const int threads = int(state.range(1));
  const bool pal = height == 576;
  const AVPixelFormat format = pal ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV411P;
  auto pics = pictures(height);
  std::vector<AVFrame *> frames;
  SwsContext *sws = sws_getContext(720, height, AV_PIX_FMT_UYVY422, 720, height, format, SWS_BICUBIC, nullptr,
                                   nullptr, nullptr);
  for (auto &p : pics) {
    AVFrame *f = av_frame_alloc();
    f->format = format;
    f->width = 720;
    f->height = height;
    av_frame_get_buffer(f, 0);
    const uint8_t *planes[4] = {p.data()};
    const int strides[4] = {720 * 2};
    sws_scale(sws, planes, strides, 0, height, f->data, f->linesize);
    frames.push_back(f);
  }
  sws_freeContext(sws);
  const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_DVVIDEO);
  AVCodecContext *c = avcodec_alloc_context3(codec);
  c->width = 720;
  c->height = height;
  c->pix_fmt = format;
  c->time_base = pal ? AVRational{1, 25} : AVRational{1001, 30000};
  c->chroma_sample_location = AVCHROMA_LOC_TOPLEFT;
  c->flags |= AV_CODEC_FLAG_INTERLACED_DCT;
  c->thread_type = FF_THREAD_SLICE;
  c->thread_count = threads;
  if (avcodec_open2(c, codec, nullptr) < 0) {
    state.SkipWithError("encoder does not open");
    return;
  }
  AVPacket *pkt = av_packet_alloc();
  int i = 0;
  const double cpuStart = processSeconds();
  for (auto _ : state) {
    avcodec_send_frame(c, frames[size_t(i++ % kPictures)]);
    avcodec_receive_packet(c, pkt);
    benchmark::DoNotOptimize(pkt->data);
    av_packet_unref(pkt);
  }
  countFrames(state, cpuStart);
  av_packet_free(&pkt);
  avcodec_free_context(&c);
  for (AVFrame *f : frames) av_frame_free(&f);
}

void decompressSequenceFrameS(benchmark::State &state) {
  const int srcW = 352, srcH = 240, dstW = 720, dstH = 480;
  std::vector<uint8_t> src(size_t(srcW) * srcH * 4), dst(size_t(dstW) * dstH * 4);
  for (int y = 0; y < srcH; y++)
    for (int x = 0; x < srcW; x++) {
      double Y, Cb, Cr;
      testpic::naturalPixel(x, y, srcW, srcH, &Y, &Cb, &Cr);
      uint8_t *p = &src[(size_t(y) * srcW + x) * 4];
      p[0] = 255;
      p[1] = testpic::clampByte(Y);
      p[2] = testpic::clampByte(Cb);
      p[3] = testpic::clampByte(Cr);
    }
  Rect sr, dr;
  SetRect(&sr, 0, 0, srcW, srcH);
  SetRect(&dr, 0, 0, dstW, dstH);
  GWorldPtr sgw = nullptr, dgw = nullptr;
  QTNewGWorldFromPtr(&sgw, k32ARGBPixelFormat, &sr, nullptr, nullptr, 0, src.data(), srcW * 4);
  QTNewGWorldFromPtr(&dgw, k32ARGBPixelFormat, &dr, nullptr, nullptr, 0, dst.data(), dstW * 4);
  ImageDescriptionHandle desc = nullptr;
  MakeImageDescriptionForPixMap(GetGWorldPixMap(sgw), &desc);
  MatrixRecord m;
  SetIdentityMatrix(&m);
  ScaleMatrix(&m, X2Fix(double(dstW) / srcW), X2Fix(double(dstH) / srcH), 0, 0);
  ImageSequence seq = 0;
  if (DecompressSequenceBeginS(&seq, desc, reinterpret_cast<Ptr>(src.data()), long(src.size()), dgw,
                               GetGWorldDevice(dgw), nullptr, &m, 0, nullptr, 0, codecMaxQuality, bestFidelityCodec)) {
    state.SkipWithError("DecompressSequenceBeginS failed");
    return;
  }
  const double cpuStart = processSeconds();
  for (auto _ : state) {
    CodecFlags out;
    DecompressSequenceFrameS(seq, reinterpret_cast<Ptr>(src.data()), long(src.size()), 0, &out, nullptr);
    benchmark::DoNotOptimize(dst.data());
  }
  countFrames(state, cpuStart);
  CDSequenceEnd(seq);
  DisposeHandle(reinterpret_cast<Handle>(desc));
  DisposeGWorld(sgw);
  DisposeGWorld(dgw);
}

// The frame scaler as the video source calls it: a decoded 4:2:0 picture of the source size to the '2vuy'
// frame of the DV size (widening, scaled decompression, packing).
void frameScaler(benchmark::State &state) {
  const uint32_t srcW = uint32_t(state.range(0)), srcH = uint32_t(state.range(1)), dstH = uint32_t(state.range(2));
  const UInt32 layout = UInt32(state.range(3));
  std::vector<uint8_t> y(size_t(srcW) * srcH), cb(size_t(srcW / 2) * (srcH / 2)), cr(cb.size());
  for (uint32_t r = 0; r < srcH; r++)
    for (uint32_t c = 0; c < srcW; c++) y[size_t(r) * srcW + c] = uint8_t((r * 7 + c * 3) ^ (c >> 2));
  for (size_t i = 0; i < cb.size(); i++) {
    cb[i] = uint8_t(i * 5);
    cr[i] = uint8_t(255 - i * 3);
  }
  const uint8_t *planes[3] = {y.data(), cb.data(), cr.data()};
  const int32_t lineSizes[3] = {int32_t(srcW), int32_t(srcW / 2), int32_t(srcW / 2)};
  std::vector<uint8_t> out(size_t(720) * dstH * 2);
  qcScaler scaler = nullptr;
  if (qcScaler_New(&scaler, srcW, srcH, kJ420PixelFormat, 720, dstH, k2vuyPixelFormat)) {
    state.SkipWithError("qcScaler_New failed");
    return;
  }
  qcScaler_SetSourceLayout(scaler, layout);
  const double cpuStart = processSeconds();
  for (auto _ : state) {
    qcScaler_Scale(scaler, planes, lineSizes, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  countFrames(state, cpuStart);
  qcScaler_Dispose(&scaler);
}

// The compressor's conversion of a '2vuy' frame to DV's planar layout (4:1:1 NTSC, 4:2:0 PAL), one band on
// one thread: what each encoding thread spends on it before the encoder proper. The widest instructions it
// may use: 0 plain, 1 SSE2, 2 AVX2 (where the processor has it).
void dvConvert(benchmark::State &state) {
  const int height = int(state.range(0));
  const auto simd = qt::Simd(state.range(1));
  const bool pal = height == 576;
  auto pics = pictures(height);
  const int chromaWidth = pal ? 360 : 180, chromaLines = pal ? height / 2 : height;
  std::vector<uint8_t> luma(size_t(720) * height), cb(size_t(chromaWidth) * chromaLines), cr(cb.size());
  qt::DVConverter conv;
  if (!conv.prepare(720, height, pal, 1)) {
    state.SkipWithError("prepare failed");
    return;
  }
  // The limit holds for the whole process: the benchmarks after this one get the widest again.
  const qt::SimdLimitScope widestAfterwards;
  if (qt::limitSimd(simd) != simd) {
    state.SkipWithError("not on this processor");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    conv.setFrame(pics[i++ % kPictures].data(), 720 * 2,
                  {{luma.data(), cb.data(), cr.data()}, {720, chromaWidth, chromaWidth}}, false);
    conv.run(0);
    benchmark::DoNotOptimize(luma.data());
    benchmark::DoNotOptimize(cb.data());
    benchmark::DoNotOptimize(cr.data());
  }
}

}  // namespace

// On a busy machine the fastest of several repetitions (--benchmark_repetitions=10
// --benchmark_enable_random_interleaving) is the one to compare.
double fastest(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(compressSequenceFrame)->ArgName("height")->Arg(480)->Arg(576)->UseRealTime()->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);
// Bare encoder with libavcodec's own count of slice threads (0: one more than the CPUs, at most 16, where the
// layer takes the budget's directEncoderThreads, one per CPU up to 16) and with one thread.
BENCHMARK(bareEncoder)->ArgNames({"height", "threads"})->Args({480, 0})->Args({576, 0})->Args({480, 1})->Args({576, 1})
    ->UseRealTime()->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
// One frame per iteration.
BENCHMARK(dvConvert)->ArgNames({"height", "simd"})->ArgsProduct({{480, 576}, {0, 1, 2}})->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK(decompressSequenceFrameS)->UseRealTime()->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

// Source width, height, DV height, layout (0 progressive; 3 interlaced, top field first).
BENCHMARK(frameScaler)->ArgNames({"w", "h", "dv", "layout"})->Args({720, 480, 480, 0})->Args({720, 480, 480, 3})
    ->Args({720, 576, 576, 0})->Args({720, 576, 576, 3})->Args({352, 240, 480, 0})->Args({720, 576, 480, 3})
    ->UseRealTime()->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

BENCHMARK_MAIN();

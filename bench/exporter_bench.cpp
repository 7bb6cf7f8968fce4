// Whole runs of the DV movie exporter from procedures (ready DV frames, a sine tone), in frames per second,
// beside libavformat's dv muxer writing the same frames and sound by itself as the baseline.
#include <benchmark/benchmark.h>

#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "exporter_test_support.h"

namespace {

constexpr int kFrames = 300;

void exportRun(benchmark::State &state, bool pal, int rate, int channels) {
  dvtest::TempFolder tmp;
  const std::string path = tmp.file("bench.dv");
  // The shared frames are reused by every iteration, and the run only reads them.
  const auto &frames = dvtest::DVFrames(pal, 8);
  for (auto _ : state) {
    dvtest::VideoSource video;
    video.frames = &frames;
    video.samples = kFrames;
    video.pal = pal;
    // NTSC runs at 30000/1001 (about 29.97 frames a second) and PAL at 25/1, so 300 frames last
    // 10.01 s or 12 s.
    video.scale = pal ? 25 : 30000;
    video.duration = pal ? 1 : 1001;
    dvtest::SoundSource sound;
    sound.rate = rate;
    sound.scale = rate;
    sound.channels = channels;
    // Twenty seconds of tone, which is more sound than the 300 frames last at either frame rate.
    sound.totalFrames = int64_t(rate) * 20;
    sound.blockFrames = 1152;
    if (dvtest::Export(pal, &video, &sound, path) != noErr) state.SkipWithError("export failed");
  }
  // kIsRate divides the total of frames exported over all iterations by the elapsed time, which
  // gives frames per second.
  state.counters["fps"] = benchmark::Counter(double(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ExportNTSCStereo48k(benchmark::State &state) { exportRun(state, false, 48000, 2); }
void BM_ExportNTSCMono44k(benchmark::State &state) { exportRun(state, false, 44100, 1); }
void BM_ExportPALStereo32k(benchmark::State &state) { exportRun(state, true, 32000, 2); }

// The baseline: the same frames and silence handed straight to the dv muxer, nothing checked or patched.
void BM_MuxerAloneNTSC(benchmark::State &state) {
  dvtest::TempFolder tmp;
  const std::string url = "file:" + tmp.file("muxer.dv");
  const auto &frames = dvtest::DVFrames(false, 8);
  // 1602 stereo 16-bit samples at 4 bytes each is the largest share of sound that any one frame
  // receives.
  std::vector<uint8_t> silence(1602 * 4, 0);
  for (auto _ : state) {
    AVFormatContext *oc = nullptr;
    avformat_alloc_output_context2(&oc, nullptr, "dv", nullptr);
    AVStream *v = avformat_new_stream(oc, nullptr), *a = avformat_new_stream(oc, nullptr);
    v->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    v->codecpar->codec_id = AV_CODEC_ID_DVVIDEO;
    v->codecpar->width = 720;
    v->codecpar->height = 480;
    v->codecpar->format = AV_PIX_FMT_YUV411P;
    // With this time base each video timestamp counts whole frames, and the stream below counts
    // single samples at 48 kHz.
    v->time_base = AVRational{1001, 30000};
    a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    a->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
    a->codecpar->sample_rate = 48000;
    av_channel_layout_default(&a->codecpar->ch_layout, 2);
    a->time_base = AVRational{1, 48000};
    avio_open2(&oc->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr);
    if (avformat_write_header(oc, nullptr) < 0) state.SkipWithError("muxer refused the streams");
    AVPacket *pkt = av_packet_alloc();
    int64_t samples = 0;
    for (int k = 0; k < kFrames; k++) {
      // 48000 × 1001 / 30000 gives 1601.6 samples a frame, so the pattern 1600, 1602, 1602, 1602,
      // 1602 adds up to 8008 samples, exactly five frames' worth.
      int share = k % 5 == 0 ? 1600 : 1602;
      pkt->data = silence.data();
      pkt->size = share * 4;
      pkt->stream_index = a->index;
      // Each frame's sound goes in just before its picture, timestamped by the number of samples
      // written so far.
      pkt->pts = pkt->dts = samples;
      samples += share;
      av_write_frame(oc, pkt);
      pkt->data = const_cast<uint8_t *>(frames[size_t(k) % frames.size()].data());
      pkt->size = int(frames[0].size());
      pkt->stream_index = v->index;
      pkt->pts = pkt->dts = k;
      av_write_frame(oc, pkt);
    }
    // The packet only pointed at buffers it does not own, so its data pointer is cleared before it
    // is freed.
    pkt->data = nullptr;
    av_packet_free(&pkt);
    av_write_trailer(oc);
    avio_closep(&oc->pb);
    avformat_free_context(oc);
  }
  state.counters["fps"] = benchmark::Counter(double(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// Times are reported in milliseconds for every run.
BENCHMARK(BM_ExportNTSCStereo48k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportNTSCMono44k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportPALStereo32k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MuxerAloneNTSC)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

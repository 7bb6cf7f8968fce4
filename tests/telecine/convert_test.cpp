// Soft-telecined film converted by zorvan-convert plays at its own speed: every 4 source pictures become
// 5 DV frames, the sound runs its whole length, and a flash and a beep placed together stay together.
// Streams without repeat flags give each picture as one frame, as before.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace fs = std::filesystem;

namespace {

std::string fixture(const std::string &name) { return std::string(ZORVAN_FIXTURE_DIR) + "/" + name; }

// zorvan-convert IN OUT, with its output kept off the test's log; its exit status.
int convert(const std::string &in, const std::string &out) {
  pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    execl(ZORVAN_CONVERT, ZORVAN_CONVERT, in.c_str(), out.c_str(), (char *)nullptr);
    _exit(127);
  }
  int status = -1;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// What a DV file holds, read back with FFmpeg's dv demuxer and dvvideo decoder.
struct Dv {
  int width = 0, height = 0, frames = 0;
  std::vector<int> topLuma, bottomLuma;  // mean Y' of the middle of each frame's top and bottom halves
  std::vector<int16_t> sound;            // interleaved stereo at 48 kHz
};

int meanLuma(const AVFrame *f, int y0, int y1) {
  long sum = 0, n = 0;
  for (int y = y0; y < y1; y += 2)
    for (int x = f->width / 8; x < f->width * 7 / 8; x += 4, n++) sum += f->data[0][y * f->linesize[0] + x];
  return n ? int(sum / n) : 0;
}

Dv readDv(const std::string &path) {
  Dv dv;
  AVFormatContext *ic = nullptr;
  AVCodecContext *dec[2] = {nullptr, nullptr};
  AVPacket *pkt = av_packet_alloc();
  AVFrame *f = av_frame_alloc();
  if (avformat_open_input(&ic, ("file:" + path).c_str(), nullptr, nullptr) < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return dv;
  }
  avformat_find_stream_info(ic, nullptr);
  for (unsigned i = 0; i < ic->nb_streams && i < 2; i++) {
    const AVCodecParameters *par = ic->streams[i]->codecpar;
    dec[i] = avcodec_alloc_context3(avcodec_find_decoder(par->codec_id));
    avcodec_parameters_to_context(dec[i], par);
    EXPECT_EQ(avcodec_open2(dec[i], nullptr, nullptr), 0);
  }
  auto drain = [&](AVCodecContext *c) {
    while (avcodec_receive_frame(c, f) == 0) {
      if (c->codec_type == AVMEDIA_TYPE_VIDEO) {
        dv.width = f->width;
        dv.height = f->height;
        dv.frames++;
        dv.topLuma.push_back(meanLuma(f, f->height / 8, f->height * 3 / 8));
        dv.bottomLuma.push_back(meanLuma(f, f->height * 5 / 8, f->height * 7 / 8));
      } else if (f->format == AV_SAMPLE_FMT_S16 && f->ch_layout.nb_channels == 2) {
        const int16_t *s = reinterpret_cast<const int16_t *>(f->data[0]);
        dv.sound.insert(dv.sound.end(), s, s + 2 * f->nb_samples);
      } else {
        ADD_FAILURE() << "sound is not 16-bit stereo";
      }
      av_frame_unref(f);
    }
  };
  while (av_read_frame(ic, pkt) >= 0) {
    if (pkt->stream_index < 2 && dec[pkt->stream_index]) {
      avcodec_send_packet(dec[pkt->stream_index], pkt);
      drain(dec[pkt->stream_index]);
    }
    av_packet_unref(pkt);
  }
  for (AVCodecContext *&c : dec) {
    if (!c) continue;
    avcodec_send_packet(c, nullptr);
    drain(c);
    avcodec_free_context(&c);
  }
  av_frame_free(&f);
  av_packet_free(&pkt);
  avformat_close_input(&ic);
  return dv;
}

// The fixtures' pictures carry their number mod 24 in the grey of their top half.
int pictureId(int luma) { return (luma - 16 + 4) / 8; }

class Scratch {
 public:
  Scratch() {
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char &c : name)
      if (c == '/') c = '_';
    dir_ = fs::path(ZORVAN_BINARY_DIR) / "test-output" / "telecine" / name;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Scratch() { fs::remove_all(dir_); }
  std::string path(const std::string &leaf) const { return (dir_ / leaf).string(); }

 private:
  fs::path dir_;
};

constexpr double kNtscFrame = 1001.0 / 30000;
constexpr double kSamplesPerNtscFrame = 48000 * kNtscFrame;  // 1601.6

TEST(FilmConversion, PlaysAtItsOwnSpeedWithTheSoundWholeAndInStep) {
  Scratch scratch;
  std::string out = scratch.path("film.dv");
  ASSERT_EQ(convert(fixture("telecine-av.mpg"), out), 0);
  ASSERT_EQ(fs::file_size(out) % 120000, 0u);
  Dv dv = readDv(out);
  EXPECT_EQ(dv.width, 720);
  EXPECT_EQ(dv.height, 480);
  // 288 pictures of film at 24000/1001 last 12.012 s: 360 frames of 29.97, not 288.
  EXPECT_GE(dv.frames, 359);
  EXPECT_LE(dv.frames, 360);
  EXPECT_EQ(long(fs::file_size(out)), 120000L * dv.frames);

  // Every 4 source pictures become 5 frames: A A B C D.
  static const int inGroup[5] = {0, 0, 1, 2, 3};
  int wrong = 0;
  for (int k = 0; k < dv.frames; k++) {
    int expected = (4 * (k / 5) + inGroup[k % 5]) % 24;
    if (pictureId(dv.topLuma[k]) != expected && wrong++ < 5)
      ADD_FAILURE() << "frame " << k << " shows picture " << pictureId(dv.topLuma[k]) << " (mod 24), not "
                    << expected;
  }
  EXPECT_EQ(wrong, 0);

  // The flash (source picture 120, at 5.005 s) and the beep on the right channel start together.
  int flash = -1;
  for (int k = 0; k < dv.frames && flash < 0; k++)
    if (dv.bottomLuma[k] > 200) flash = k;
  long beep = -1;
  for (size_t i = 1; i < dv.sound.size() && beep < 0; i += 2)
    if (std::abs(dv.sound[i]) > 4000) beep = long(i / 2);
  ASSERT_GE(flash, 0);
  ASSERT_GE(beep, 0);
  EXPECT_NEAR(flash, beep / kSamplesPerNtscFrame, 1.0) << "flash at frame " << flash << ", beep at sample " << beep;
  EXPECT_NEAR(flash * kNtscFrame, 5.005, kNtscFrame);

  // The left channel's tone runs from the start to the end of the source's 12 s, without a gap.
  ASSERT_GE(dv.sound.size(), size_t(2 * 12 * 48000));
  const size_t window = 800;  // under a period of the frames' sound share, over one of the 440 Hz tone
  for (size_t from = 0; from + window <= 12 * 48000 - window; from += window) {
    int peak = 0;
    for (size_t i = from; i < from + window; i++) peak = std::max(peak, std::abs(int(dv.sound[2 * i])));
    if (peak < 4000) {
      ADD_FAILURE() << "the tone is missing at " << from / 48000.0 << " s";
      break;
    }
  }
}

struct PlainCase {
  const char *file;
  int height;
  size_t frameBytes;
  int frames;  // the pictures the decoder hands out, each once
};

void PrintTo(const PlainCase &c, std::ostream *os) { *os << c.file; }

class PlainConversion : public testing::TestWithParam<PlainCase> {};

TEST_P(PlainConversion, EachPictureBecomesOneFrame) {
  const PlainCase &c = GetParam();
  Scratch scratch;
  std::string out = scratch.path("plain.dv");
  ASSERT_EQ(convert(fixture(c.file), out), 0);
  EXPECT_EQ(fs::file_size(out), c.frameBytes * c.frames);
  Dv dv = readDv(out);
  EXPECT_EQ(dv.height, c.height);
  ASSERT_EQ(dv.frames, c.frames);
  for (int k = 0; k < dv.frames; k++) EXPECT_EQ(pictureId(dv.topLuma[k]), k % 24) << "frame " << k;
}

INSTANTIATE_TEST_SUITE_P(Rates, PlainConversion,
                         testing::Values(PlainCase{"ids-ntsc.mpg", 480, 120000, 59},
                                         PlainCase{"ids-pal.mpg", 576, 144000, 49}));

}  // namespace

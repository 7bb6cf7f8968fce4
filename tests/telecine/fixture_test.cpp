// The soft-telecined fixtures are what film DVDs carry: FFmpeg reads 30000/1001 from the sequence
// header, about 24 pictures a second, and the 2:3 cadence in the repeat and field-order flags.
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

// One decoded picture as FFmpeg reports it; repeatPict 1 means the picture is shown for three
// fields instead of two.
struct Picture {
  int repeatPict;
  int topFieldFirst;
  int interlaced;
  int id;      // picture number mod 24, from the grey of the top half
  bool flash;  // bottom half white
  int64_t pts;
};

// nominalRate stays {0, 0}, and the start times stay AV_NOPTS_VALUE, when no picture or no such
// stream is found.
struct Probe {
  AVRational nominalRate{0, 0};
  AVRational timeBase{0, 1};
  int64_t videoStart = AV_NOPTS_VALUE;
  int64_t audioStart = AV_NOPTS_VALUE;
  std::vector<Picture> pictures;
};

// Reads a byte of plane 0, the Y' plane of the fixtures' pictures.
int lumaAt(const AVFrame* f, int x, int y) { return f->data[0][y * f->linesize[0] + x]; }

// Decodes every picture of the first video stream of `path`.
Probe probe(const std::string& path) {
  Probe p;
  AVFormatContext* ic = nullptr;
  AVCodecContext* dec = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  EXPECT_EQ(avformat_open_input(&ic, ("file:" + path).c_str(), nullptr, nullptr), 0) << path;
  // When the file cannot be opened, the empty Probe comes back and the callers' picture-count
  // assertions fail.
  if (!ic) return p;
  EXPECT_GE(avformat_find_stream_info(ic, nullptr), 0);
  int v = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  int a = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  EXPECT_GE(v, 0);
  if (v >= 0) {
    AVStream* st = ic->streams[v];
    p.timeBase = st->time_base;
    p.videoStart = st->start_time;
    if (a >= 0) p.audioStart = ic->streams[a]->start_time;
    dec = avcodec_alloc_context3(avcodec_find_decoder(st->codecpar->codec_id));
    avcodec_parameters_to_context(dec, st->codecpar);
    EXPECT_EQ(avcodec_open2(dec, nullptr, nullptr), 0);
    // Takes every picture the decoder has ready. nominalRate is overwritten each time, so it ends
    // as the decoder's rate after the last picture.
    auto drain = [&] {
      while (avcodec_receive_frame(dec, frame) == 0) {
        p.nominalRate = dec->framerate;
        p.pictures.push_back({frame->repeat_pict, frame->top_field_first, frame->interlaced_frame,
                              (lumaAt(frame, 8, 8) - 16 + 4) / 8, lumaAt(frame, 8, frame->height - 8) > 200,
                              frame->best_effort_timestamp});
        av_frame_unref(frame);
      }
    };
    // Only video packets reach the decoder; the others are just freed.
    while (av_read_frame(ic, pkt) >= 0) {
      if (pkt->stream_index == v) {
        avcodec_send_packet(dec, pkt);
        drain();
      }
      av_packet_unref(pkt);
    }
    // A null packet flushes the decoder, so pictures it still holds come out too; without this the
    // counts would fall short.
    avcodec_send_packet(dec, nullptr);
    drain();
  }
  avcodec_free_context(&dec);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avformat_close_input(&ic);
  return p;
}

std::string fixture(const char* name) { return std::string(ZORVAN_FIXTURE_DIR) + "/" + name; }

TEST(TelecineFixture, FilmReadsAsNtscWithTwoThreeCadence) {
  Probe p = probe(fixture("telecine-av.mpg"));
  EXPECT_EQ(p.nominalRate.num, 30000);
  EXPECT_EQ(p.nominalRate.den, 1001);
  ASSERT_EQ(p.pictures.size(), 288u);  // 12 s of 24000/1001
  // Per picture n % 4, the cadence is top-first with three fields, bottom-first with two,
  // bottom-first with three, then top-first with two: 10 fields per 4 pictures.
  const int tff[4] = {1, 0, 0, 1}, repeat[4] = {1, 0, 1, 0};
  int flashes = 0;
  for (size_t n = 0; n < p.pictures.size(); n++) {
    const Picture& pic = p.pictures[n];
    SCOPED_TRACE("picture " + std::to_string(n));
    EXPECT_EQ(pic.repeatPict, repeat[n % 4]);
    EXPECT_EQ(pic.topFieldFirst, tff[n % 4]);
    EXPECT_EQ(pic.id, int(n % 24));
    if (pic.flash) {
      flashes++;
      EXPECT_EQ(n, 120u);
    }
  }
  EXPECT_EQ(flashes, 1);
  // Time stamps count fields: 4 pictures take 10 of them, in steps of 3, 2, 3, 2.
  const int firstField[4] = {0, 3, 5, 8};
  ASSERT_NE(p.pictures[0].pts, AV_NOPTS_VALUE);
  int stamped = 0;
  for (size_t n = 0; n < p.pictures.size(); n++) {
    // Pictures without a time stamp are skipped, but more than 100 must carry one.
    if (p.pictures[n].pts == AV_NOPTS_VALUE) continue;
    stamped++;
    // One unit of 1001/60000 s is one field at 59.94 fields a second. Picture 5, for example,
    // should start 10 * 1 + 3 = 13 fields after picture 0.
    int64_t fields = av_rescale_q(p.pictures[n].pts - p.pictures[0].pts, p.timeBase, AVRational{1001, 60000});
    EXPECT_EQ(fields, 10 * int64_t(n / 4) + firstField[n % 4]) << n;
  }
  EXPECT_GT(stamped, 100);
  // Picture and sound start together, so the flash and the beep meet.
  EXPECT_EQ(p.videoStart, p.audioStart);
}

TEST(TelecineFixture, MixedCadenceSwitchesToPlainPictures) {
  Probe p = probe(fixture("telecine-mixed.m2v"));
  EXPECT_EQ(p.nominalRate.num, 30000);
  EXPECT_EQ(p.nominalRate.den, 1001);
  ASSERT_EQ(p.pictures.size(), 72u);
  for (size_t n = 0; n < p.pictures.size(); n++) {
    SCOPED_TRACE("picture " + std::to_string(n));
    // The first 48 pictures follow the same cadence as the film fixture; after them every picture
    // has two fields, top first.
    EXPECT_EQ(p.pictures[n].repeatPict, n < 48 ? int(n % 2 == 0) : 0);
    EXPECT_EQ(p.pictures[n].topFieldFirst, n < 48 ? int(n % 4 == 0 || n % 4 == 3) : 1);
  }
}

TEST(TelecineFixture, PlainStreamsRepeatNothing) {
  struct Case {
    const char* name;
    AVRational rate;
    size_t pictures;
    int interlaced;
  } cases[] = {{"ids-ntsc.mpg", {30000, 1001}, 60, 1}, {"ids-pal.mpg", {25, 1}, 50, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p = probe(fixture(c.name));
    // av_cmp_q gives 0 only when the two rates are equal as fractions.
    EXPECT_EQ(av_cmp_q(p.nominalRate, c.rate), 0);
    ASSERT_EQ(p.pictures.size(), c.pictures);
    for (size_t n = 0; n < p.pictures.size(); n++) {
      EXPECT_EQ(p.pictures[n].repeatPict, 0) << n;
      EXPECT_EQ(p.pictures[n].interlaced, c.interlaced) << n;
      EXPECT_EQ(p.pictures[n].id, int(n % 24)) << n;
    }
  }
}

}  // namespace

// DV compression of '2vuy' frames, checked by decoding the frames back with two independent DV decoders:
// FFmpeg's dvvideo and libdv.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libdv/dv.h>
}

#include <algorithm>
#include <cmath>
#include <memory>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "qt_deferred_compression.h"
#include "qt_images.h"
#include "qt_workers.h"
#include "test_picture.h"

namespace {

double psnr(double squaredError, size_t count) {
  if (squaredError == 0) return 99.0;
  return 10 * std::log10(255.0 * 255.0 * double(count) / squaredError);
}

// A '2vuy' world holding a picture.
class Picture {
 public:
  Picture(short width, short height, const std::vector<uint8_t> &pixels) : width(width), height(height) {
    Rect r;
    SetRect(&r, 0, 0, width, height);
    EXPECT_EQ(noErr, QTNewGWorld(&gw, k2vuyPixelFormat, &r, nullptr, nullptr, 0));
    pm = GetGWorldPixMap(gw);
    set(pixels);
  }
  ~Picture() { DisposeGWorld(gw); }
  void set(const std::vector<uint8_t> &pixels) {
    source = pixels;
    std::memcpy(GetPixBaseAddr(pm), pixels.data(), pixels.size());
  }
  uint8_t luma(int x, int y) const { return source[(size_t(y) * width + x) * 2 + 1]; }
  // Cb (0) or Cr (1) of the pair that holds pixel x.
  uint8_t chroma(int c, int x, int y) const { return source[(size_t(y) * width + (x & ~1)) * 2 + 2 * c]; }

  short width, height;
  GWorldPtr gw = nullptr;
  PixMapHandle pm = nullptr;
  std::vector<uint8_t> source;
};

struct Quality {
  double luma, chroma;
};

// FFmpeg's decoder: luma against the source, and each chroma sample against the source's chroma where DV
// samples it (NTSC: the first of every four pixels; PAL: the middle of a pair of lines of one field).
Quality decodeWithFFmpeg(const std::vector<uint8_t> &dv, const Picture &pic) {
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_DVVIDEO);
  AVCodecContext *ctx = avcodec_alloc_context3(codec);
  EXPECT_EQ(0, avcodec_open2(ctx, codec, nullptr));
  AVPacket *pkt = av_packet_alloc();
  EXPECT_EQ(0, av_new_packet(pkt, int(dv.size())));
  std::memcpy(pkt->data, dv.data(), dv.size());
  AVFrame *frame = av_frame_alloc();
  EXPECT_EQ(0, avcodec_send_packet(ctx, pkt));
  EXPECT_EQ(0, avcodec_receive_frame(ctx, frame));
  Quality q{0, 0};
  const bool pal = pic.height == 576;
  EXPECT_EQ(pic.width, frame->width);
  EXPECT_EQ(pic.height, frame->height);
  EXPECT_EQ(pal ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV411P, frame->format);
  if (frame->width == pic.width && frame->height == pic.height) {
    double se = 0;
    for (int y = 0; y < pic.height; y++)
      for (int x = 0; x < pic.width; x++) {
        double d = frame->data[0][y * frame->linesize[0] + x] - pic.luma(x, y);
        se += d * d;
      }
    q.luma = psnr(se, size_t(pic.width) * pic.height);
    se = 0;
    size_t n = 0;
    const int cw = pic.width / (pal ? 2 : 4), ch = pal ? pic.height / 2 : pic.height;
    for (int c = 0; c < 2; c++)
      for (int r = 0; r < ch; r++)
        for (int k = 0; k < cw; k++) {
          double expected;
          if (pal) {
            int field = r & 1, line = 4 * (r >> 1) + field;  // field lines 2m and 2m + 1 of this field
            expected = (pic.chroma(c, 2 * k, line) + pic.chroma(c, 2 * k, line + 2)) / 2.0;
          } else {
            expected = pic.chroma(c, 4 * k, r);
          }
          double d = frame->data[1 + c][r * frame->linesize[1 + c] + k] - expected;
          se += d * d;
          n++;
        }
    q.chroma = psnr(se, n);
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return q;
}

// libdv: its own 4:2:2 reconstruction against the source.
Quality decodeWithLibdv(const std::vector<uint8_t> &dv, const Picture &pic) {
  dv_decoder_t *decoder = dv_decoder_new(0, 0, 0);
  decoder->quality = DV_QUALITY_BEST;
  EXPECT_LE(0, dv_parse_header(decoder, dv.data()));
  EXPECT_EQ(pic.height == 576, dv_is_PAL(decoder) != 0);
  EXPECT_EQ(pic.width, decoder->width);
  EXPECT_EQ(pic.height, decoder->height);
  std::vector<uint8_t> yuy2(size_t(pic.width) * pic.height * 2);
  uint8_t *pixels[3] = {yuy2.data(), nullptr, nullptr};
  int pitches[3] = {pic.width * 2, 0, 0};
  dv_decode_full_frame(decoder, dv.data(), e_dv_color_yuv, pixels, pitches);
  dv_decoder_free(decoder);
  double seY = 0, seC = 0;
  for (int y = 0; y < pic.height; y++)
    for (int x = 0; x < pic.width; x += 2) {
      const uint8_t *p = &yuy2[(size_t(y) * pic.width + x) * 2];  // Y'0 Cb Y'1 Cr
      double a = p[0] - pic.luma(x, y), b = p[2] - pic.luma(x + 1, y);
      double cb = p[1] - pic.chroma(0, x, y), cr = p[3] - pic.chroma(1, x, y);
      seY += a * a + b * b;
      seC += cb * cb + cr * cr;
    }
  return Quality{psnr(seY, size_t(pic.width) * pic.height), psnr(seC, size_t(pic.width) * pic.height)};
}

// The same picture mirrored, to tell the frames of one sequence apart.
std::vector<uint8_t> mirrored(const std::vector<uint8_t> &src, int width, int height) {
  std::vector<uint8_t> out(src.size());
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x += 2) {
      const uint8_t *p = &src[(size_t(y) * width + (width - 2 - x)) * 2];
      uint8_t *q = &out[(size_t(y) * width + x) * 2];
      q[0] = p[0];
      q[1] = p[3];
      q[2] = p[2];
      q[3] = p[1];
    }
  return out;
}

struct StandardCase {
  const char *name;
  short height;
  long frameBytes;
};
void PrintTo(const StandardCase &c, std::ostream *os) { *os << c.name; }

class DVCompressionTest : public ::testing::TestWithParam<StandardCase> {};

TEST_P(DVCompressionTest, FramesDecodeBackToTheirPictures) {
  const StandardCase &c = GetParam();
  const std::vector<uint8_t> first = testpic::natural2vuy(720, c.height);
  const std::vector<uint8_t> second = mirrored(first, 720, c.height);
  Picture pic(720, c.height, first);
  Rect r;
  SetRect(&r, 0, 0, 720, c.height);

  long maxSize = 0;
  ASSERT_EQ(noErr, GetMaxCompressionSize(pic.pm, &r, 0, codecHighQuality, kDVCNTSCCodecType, anyCodec, &maxSize));
  EXPECT_EQ(c.frameBytes, maxSize);

  ImageSequence seq = 0;
  ImageDescriptionHandle desc = reinterpret_cast<ImageDescriptionHandle>(NewHandle(0));
  ASSERT_EQ(noErr, CompressSequenceBegin(&seq, pic.pm, nullptr, nullptr, nullptr, 0, kDVCNTSCCodecType, anyCodec,
                                         codecMaxQuality, 0, 1, nullptr, codecFlagUpdatePrevious, desc));
  EXPECT_NE(0u, seq);
  ASSERT_EQ(long(sizeof(ImageDescription)), GetHandleSize(reinterpret_cast<Handle>(desc)));
  EXPECT_EQ(kDVCNTSCCodecType, (*desc)->cType);
  EXPECT_EQ(720, (*desc)->width);
  EXPECT_EQ(c.height, (*desc)->height);
  EXPECT_EQ(c.frameBytes, (*desc)->dataSize);
  EXPECT_EQ(int32_t(sizeof(ImageDescription)), (*desc)->idSize);

  std::vector<uint8_t> dv(size_t(maxSize) + 16, 0xCD);
  for (const std::vector<uint8_t> *p : {&first, &second, &first}) {
    pic.set(*p);
    long size = 0;
    UInt8 similarity = 99;
    ASSERT_EQ(noErr, CompressSequenceFrame(seq, pic.pm, nullptr, codecFlagUpdatePrevious,
                                           reinterpret_cast<Ptr>(dv.data()), &size, &similarity, nullptr));
    ASSERT_EQ(c.frameBytes, size);
    EXPECT_EQ(0, similarity);
    EXPECT_EQ(0xCD, dv[size_t(size)]);  // nothing written past the frame
    std::vector<uint8_t> frame(dv.begin(), dv.begin() + size);

    Quality ff = decodeWithFFmpeg(frame, pic);
    Quality ld = decodeWithLibdv(frame, pic);
    std::printf("%s: FFmpeg Y' %.2f dB, chroma %.2f dB; libdv Y' %.2f dB, chroma %.2f dB\n", c.name, ff.luma,
                ff.chroma, ld.luma, ld.chroma);
    EXPECT_GE(ff.luma, 38.0);
    EXPECT_GE(ld.luma, 38.0);
    EXPECT_GE(ff.chroma, 35.0);
    EXPECT_GE(ld.chroma, 35.0);
  }
  EXPECT_EQ(noErr, CDSequenceEnd(seq));
  EXPECT_EQ(paramErr, CDSequenceEnd(seq));
  DisposeHandle(reinterpret_cast<Handle>(desc));
}

INSTANTIATE_TEST_SUITE_P(Standards, DVCompressionTest,
                         ::testing::Values(StandardCase{"NTSC", 480, 120000}, StandardCase{"PAL", 576, 144000}),
                         [](const auto &info) { return std::string(info.param.name); });

// Blocks coded field by field (2-4-8 DCT) in a DV frame: each video DIF block holds one macroblock, whose
// six blocks (four of 14 bytes, two of 10 after the STA/QNO byte) each begin with a 9-bit DC and the mode bit.
int fieldCodedBlocks(const std::vector<uint8_t> &frame) {
  int count = 0;
  for (size_t at = 0; at + 80 <= frame.size(); at += 80) {
    if (((frame[at] >> 5) & 7) != 4) continue;  // not a video block
    for (int b = 0; b < 6; b++) {
      const size_t block = at + 4 + (b < 4 ? 14 * b : 56 + 10 * (b - 4));
      count += (frame[block + 1] >> 6) & 1;
    }
  }
  return count;
}

// The encoder weighs field-by-field coding for an interlaced picture's blocks and never for a progressive
// one's, whose fields are one moment: on lines that alternate between two pictures, the interlaced frame
// codes many blocks by field, and the same pixels said to be progressive none.
TEST_P(DVCompressionTest, OnlyInterlacedPicturesAreCodedFieldByField) {
  const StandardCase &c = GetParam();
  const std::vector<uint8_t> first = testpic::natural2vuy(720, c.height);
  const std::vector<uint8_t> second = mirrored(first, 720, c.height);
  std::vector<uint8_t> woven(first);
  const size_t rowBytes = 720 * 2;
  for (int y = 1; y < c.height; y += 2)
    std::memcpy(woven.data() + rowBytes * size_t(y), second.data() + rowBytes * size_t(y), rowBytes);
  Picture pic(720, c.height, woven);
  ImageSequence seq = 0;
  ASSERT_EQ(noErr, CompressSequenceBegin(&seq, pic.pm, nullptr, nullptr, nullptr, 0, kDVCNTSCCodecType, anyCodec,
                                         codecMaxQuality, 0, 1, nullptr, codecFlagUpdatePrevious, nullptr));
  std::vector<uint8_t> dv(size_t(c.frameBytes));
  int fieldCoded[2] = {0, 0};
  // Interlaced, progressive, then interlaced again: the choice is each frame's own.
  for (const uint8_t fields : {uint8_t(2), uint8_t(1), uint8_t(2)}) {
    (*pic.pm)->fieldInfo = FieldInfoImageDescriptionExtension2{fields, fields == 2 ? kQTFieldDetailSpatialFirstLineLate
                                                                                    : kQTFieldDetailUnknown};
    long size = 0;
    ASSERT_EQ(noErr, CompressSequenceFrame(seq, pic.pm, nullptr, codecFlagUpdatePrevious,
                                           reinterpret_cast<Ptr>(dv.data()), &size, nullptr, nullptr));
    const int blocks = fieldCodedBlocks(dv);
    if (fields == 1) {
      EXPECT_EQ(blocks, 0);
    } else {
      EXPECT_GT(blocks, 100);
      if (fieldCoded[0]) {
        EXPECT_EQ(blocks, fieldCoded[0]);
      }
      fieldCoded[0] = blocks;
    }
  }
  EXPECT_EQ(noErr, CDSequenceEnd(seq));
}

struct RefusedCase {
  const char *what;
  OSType pixelFormat;
  short width, height;
  CodecType codecType;
  OSErr status;
};

TEST(DVCompressionErrors, UnsuitableSourcesAreRefused) {
  const RefusedCase cases[] = {
      {"another codec", k2vuyPixelFormat, 720, 480, FOUR_CC("jpeg"), noCodecErr},
      {"ARGB pixels", k32ARGBPixelFormat, 720, 480, kDVCNTSCCodecType, codecUnimpErr},
      {"not a DV size", k2vuyPixelFormat, 640, 480, kDVCNTSCCodecType, codecSizeErr},
      {"PAL codec on an NTSC frame", k2vuyPixelFormat, 720, 480, kDVCPALCodecType, codecSizeErr},
  };
  for (const RefusedCase &c : cases) {
    SCOPED_TRACE(c.what);
    Rect r;
    SetRect(&r, 0, 0, c.width, c.height);
    GWorldPtr gw = nullptr;
    ASSERT_EQ(noErr, QTNewGWorld(&gw, c.pixelFormat, &r, nullptr, nullptr, 0));
    long size = 0;
    EXPECT_EQ(c.status, GetMaxCompressionSize(GetGWorldPixMap(gw), &r, 0, codecHighQuality, c.codecType, anyCodec, &size));
    ImageSequence seq = 77;
    EXPECT_EQ(c.status, CompressSequenceBegin(&seq, GetGWorldPixMap(gw), nullptr, nullptr, nullptr, 0, c.codecType,
                                              anyCodec, codecMaxQuality, 0, 1, nullptr, 0, nullptr));
    EXPECT_EQ(0u, seq);
    DisposeGWorld(gw);
  }
}

TEST(DVCompressionErrors, FramesOfAnUnknownSequenceOrAnotherSizeAreRefused) {
  Rect ntsc, pal;
  SetRect(&ntsc, 0, 0, 720, 480);
  SetRect(&pal, 0, 0, 720, 576);
  GWorldPtr a = nullptr, b = nullptr;
  ASSERT_EQ(noErr, QTNewGWorld(&a, k2vuyPixelFormat, &ntsc, nullptr, nullptr, 0));
  ASSERT_EQ(noErr, QTNewGWorld(&b, k2vuyPixelFormat, &pal, nullptr, nullptr, 0));
  std::vector<uint8_t> out(144000);
  long size = -1;
  EXPECT_EQ(paramErr, CompressSequenceFrame(424242, GetGWorldPixMap(a), nullptr, 0, reinterpret_cast<Ptr>(out.data()),
                                            &size, nullptr, nullptr));
  EXPECT_EQ(-1, size);

  ImageSequence seq = 0;
  ASSERT_EQ(noErr, CompressSequenceBegin(&seq, GetGWorldPixMap(a), nullptr, nullptr, nullptr, 0, kDVCNTSCCodecType,
                                         anyCodec, codecMaxQuality, 0, 1, nullptr, 0, nullptr));
  EXPECT_EQ(codecSizeErr, CompressSequenceFrame(seq, GetGWorldPixMap(b), nullptr, 0, reinterpret_cast<Ptr>(out.data()),
                                                &size, nullptr, nullptr));
  EXPECT_EQ(paramErr,
            CompressSequenceFrame(seq, GetGWorldPixMap(a), nullptr, 0, nullptr, &size, nullptr, nullptr));
  EXPECT_EQ(noErr, CompressSequenceFrame(seq, GetGWorldPixMap(a), nullptr, 0, reinterpret_cast<Ptr>(out.data()), &size,
                                         nullptr, nullptr));
  EXPECT_EQ(120000, size);
  EXPECT_EQ(noErr, CDSequenceEnd(seq));
  EXPECT_EQ(paramErr, CompressSequenceFrame(seq, GetGWorldPixMap(a), nullptr, 0, reinterpret_cast<Ptr>(out.data()),
                                            &size, nullptr, nullptr));
  DisposeGWorld(a);
  DisposeGWorld(b);
}

// Frames compressed under a deferral are encoded on the sequence's threads from a copy of the picture: the
// caller's world is drawn again at once, frames are taken out of order, dropped untaken or held past the end
// of their sequence, and every taken frame still has the bytes that the same picture gets without deferral.
TEST_P(DVCompressionTest, DeferredFramesHoldTheBytesOfTheirOwnPicture) {
  const StandardCase &c = GetParam();
  if (qt::usableCPUs() < 2) GTEST_SKIP() << "with one CPU every frame is compressed at once";
  std::vector<std::vector<uint8_t>> pictures = {testpic::natural2vuy(720, c.height)};
  pictures.push_back(mirrored(pictures[0], 720, c.height));
  pictures.push_back(std::vector<uint8_t>(pictures[0].rbegin(), pictures[0].rend()));  // turned round
  Picture pic(720, c.height, pictures[0]);

  ImageSequence seq = 0;
  ASSERT_EQ(noErr, CompressSequenceBegin(&seq, pic.pm, nullptr, nullptr, nullptr, 0, kDVCNTSCCodecType, anyCodec,
                                         codecMaxQuality, 0, 1, nullptr, codecFlagUpdatePrevious, nullptr));
  std::vector<std::vector<uint8_t>> expected;
  std::vector<uint8_t> dv(size_t(c.frameBytes));
  long size = 0;
  for (const auto &p : pictures) {
    pic.set(p);
    ASSERT_EQ(noErr, CompressSequenceFrame(seq, pic.pm, nullptr, 0, reinterpret_cast<Ptr>(dv.data()), &size,
                                           nullptr, nullptr));
    expected.push_back(dv);
  }

  std::vector<std::shared_ptr<qt::PendingDVFrame>> held;
  std::vector<size_t> heldPicture;
  {
    qt::CompressionDeferral deferral;
    std::vector<uint8_t> untouched(size_t(c.frameBytes), 0xCD);
    // More frames than the sequence has slots, so that slots are let go and filled again; every third frame
    // is compressed twice before it is taken, and the first of the two is dropped.
    for (size_t i = 0; i < 40; i++) {
      const size_t which = i % pictures.size();
      pic.set(pictures[which]);
      size = 0;
      ASSERT_EQ(noErr, CompressSequenceFrame(seq, pic.pm, nullptr, 0, reinterpret_cast<Ptr>(untouched.data()),
                                             &size, nullptr, nullptr));
      EXPECT_EQ(c.frameBytes, size);
      if (i % 3 == 0) {
        pic.set(pictures[(which + 1) % pictures.size()]);
        ASSERT_EQ(noErr, CompressSequenceFrame(seq, pic.pm, nullptr, 0, reinterpret_cast<Ptr>(untouched.data()),
                                               &size, nullptr, nullptr));
      }
      pic.set(pictures[(which + 2) % pictures.size()]);  // the caller draws its next picture at once
      std::shared_ptr<qt::PendingDVFrame> frame = deferral.take(untouched.data());
      ASSERT_TRUE(frame);
      EXPECT_FALSE(deferral.take(untouched.data())) << "a frame is taken once";
      const size_t shows = i % 3 == 0 ? (which + 1) % pictures.size() : which;
      if (i == 4 || i == 31) {
        held.push_back(frame);  // kept for after the sequence's end (fewer than its slots: the rest are needed)
        heldPicture.push_back(shows);
        continue;
      }
      if (i % 2) continue;  // let go without waiting
      ASSERT_EQ(noErr, frame->wait());
      ASSERT_EQ(size_t(c.frameBytes), frame->size());
      EXPECT_TRUE(std::equal(frame->bytes(), frame->bytes() + frame->size(), expected[shows].begin())) << i;
    }
    EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](uint8_t b) { return b == 0xCD; }));
    ASSERT_EQ(noErr, CompressSequenceFrame(seq, pic.pm, nullptr, 0, reinterpret_cast<Ptr>(untouched.data()), &size,
                                           nullptr, nullptr));  // never taken
  }
  EXPECT_EQ(noErr, CDSequenceEnd(seq));
  for (size_t i = 0; i < held.size(); i++) {
    ASSERT_EQ(noErr, held[i]->wait());
    EXPECT_TRUE(std::equal(held[i]->bytes(), held[i]->bytes() + held[i]->size(), expected[heldPicture[i]].begin()));
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mmqt.h"
#include "mmqt_scaler_internal.h"
#include "qt_dvconvert.h"
#include "qt_images.h"

namespace {

const qcScaler kMarker = noRecord<qcScaler>();
constexpr uint8_t kGuard = 0x5A;
constexpr uint8_t kPad = 0xEE;  // bytes of a plane line beyond the picture's width

// A 'j420' picture whose planes are as large as their line sizes say and no larger, so that a read past
// them is caught by the address sanitizer. Bytes beyond the width of each line hold kPad.
struct Picture {
  uint32_t w, h;
  int32_t ls[3];
  std::vector<uint8_t> y, cb, cr;
  const uint8_t *planes[3];
  Picture(uint32_t w_, uint32_t h_, uint32_t seed, int32_t yPad = 0, int32_t cPad = 0) : w(w_), h(h_) {
    const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    ls[0] = int32_t(w) + yPad;
    ls[1] = ls[2] = int32_t(cw) + cPad;
    y.assign(size_t(ls[0]) * h, kPad);
    cb.assign(size_t(ls[1]) * ch, kPad);
    cr.assign(size_t(ls[2]) * ch, kPad);
    std::mt19937 rng(seed);
    for (uint32_t r = 0; r < h; r++)
      for (uint32_t c = 0; c < w; c++) y[size_t(r) * ls[0] + c] = uint8_t(rng() % 200);
    for (uint32_t r = 0; r < ch; r++)
      for (uint32_t c = 0; c < cw; c++) {
        cb[size_t(r) * ls[1] + c] = uint8_t(rng() % 200);
        cr[size_t(r) * ls[2] + c] = uint8_t(rng() % 200);
      }
    planes[0] = y.data();
    planes[1] = cb.data();
    planes[2] = cr.data();
  }
  uint8_t Y(uint32_t r, uint32_t c) const { return y[size_t(r) * ls[0] + c]; }
  uint8_t Cb(uint32_t r, uint32_t c) const { return cb[size_t(r / 2) * ls[1] + c / 2]; }
  uint8_t Cr(uint32_t r, uint32_t c) const { return cr[size_t(r / 2) * ls[2] + c / 2]; }
};

// A destination frame of exactly w x h x 2 bytes with guard bytes behind it.
struct Frame {
  size_t size;
  std::vector<uint8_t> bytes;
  Frame(uint32_t w, uint32_t h, uint8_t fill = 0x11) : size(size_t(w) * h * 2), bytes(size + 64, fill) {
    std::fill(bytes.begin() + long(size), bytes.end(), kGuard);
  }
  uint8_t *data() { return bytes.data(); }
  bool guardIntact() const {
    for (size_t i = size; i < bytes.size(); i++)
      if (bytes[i] != kGuard) return false;
    return true;
  }
};

struct Scaler {
  qcScaler s = nullptr;
  OSErr err;
  Scaler(uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh, OSType sf = kJ420PixelFormat,
         OSType df = k2vuyPixelFormat) {
    err = qcScaler_New(&s, sw, sh, sf, dw, dh, df);
  }
  ~Scaler() {
    if (s && s != kMarker) {
      EXPECT_EQ(qcScaler_Dispose(&s), 0);
    }
  }
};

// Equal sizes (odd ones too): both factors exactly 1.0, and the frame is the widened picture itself: luma
// and alpha exact, each pair with the chroma of its even pixel, and only the picture's bytes of each plane
// line are read (the padding would show).
TEST(QtScaler, EqualSizesCopyThePictureExactly) {
  struct Size {
    uint32_t w, h;
    int32_t yPad, cPad;
  };
  for (const Size z : {Size{720, 480, 48, 40}, Size{720, 576, 0, 0}, Size{6, 4, 3, 1}, Size{22, 6, 5, 2},
                       Size{37, 5, 0, 3}}) {
    Scaler sc(z.w, z.h, z.w, z.h);
    ASSERT_EQ(sc.err, 0);
    EXPECT_EQ(sc.s->mode, 2u);
    EXPECT_EQ(sc.s->scalingMatrix.matrix[0][0], 65536);
    EXPECT_EQ(sc.s->scalingMatrix.matrix[1][1], 65536);
    Picture pic(z.w, z.h, z.w + z.h, z.yPad, z.cPad);
    // Chroma of one value except in the padding: interpolation keeps it exactly.
    for (size_t i = 0; i < pic.cb.size(); i++) {
      if (pic.cb[i] != kPad) pic.cb[i] = 77;
      if (pic.cr[i] != kPad) pic.cr[i] = 199;
    }
    Frame out(z.w, z.h);
    ASSERT_EQ(qcScaler_Scale(sc.s, pic.planes, pic.ls, out.data()), 0);
    EXPECT_TRUE(out.guardIntact()) << z.w << "x" << z.h;
    for (uint32_t i = 0; i < z.h; i++)
      for (uint32_t j = 0; j < z.w; j += 2) {
        const uint8_t *g = out.data() + (size_t(i) * z.w + j) * 2;
        if (j + 1 < z.w) {
          const uint8_t want[4] = {77, pic.Y(i, j), 199, pic.Y(i, j + 1)};
          ASSERT_EQ(0, memcmp(g, want, 4)) << z.w << "x" << z.h << " line " << i << " column " << j;
        } else {  // the lone last pixel of an odd row: Cb, Y'
          const uint8_t want[2] = {77, pic.Y(i, j)};
          ASSERT_EQ(0, memcmp(g, want, 2)) << z.w << "x" << z.h << " line " << i << " column " << j;
        }
      }
    // The widened source image (at equal sizes made only by itself): alpha 255 in every pixel, Y', Cb, Cr in
    // the colour channels.
    ASSERT_EQ(unpackPixels(sc.s, pic.planes, pic.ls), 0);
    for (uint32_t i = 0; i < z.h; i++)
      for (uint32_t j = 0; j < z.w; j++) {
        const uint8_t *px = sc.s->srcGWPixels + size_t(i) * sc.s->srcGWRowBytes + j * 4;
        ASSERT_EQ(px[0], 0xFF);
        ASSERT_EQ(px[1], pic.Y(i, j));
        ASSERT_EQ(px[2], 77);
        ASSERT_EQ(px[3], 199);
      }
  }
}

// Where the widened picture's chroma comes from. Chroma that rises evenly (4 a sample across, 8 a line down
// each field) is reproduced exactly by the interpolation, so each pixel's value tells the place it was
// taken at: MPEG-2 samples on the even columns, MPEG-1 samples between two columns, 4:2:0 lines between two
// picture lines, and in an interlaced picture each field's chroma lines a quarter (top) or three quarters
// (bottom) of the way between two of its lines, never mixed with the other field's. A top-field-first
// picture is moved down one line.
struct LayoutCase {
  const char *name;
  UInt32 layout;
  // Expected Cb at picture line y (in the widened image's line y, before any move), column x.
  double (*cb)(int y, int x);
};
void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

double across(int x, bool centred) { return 4.0 * (centred ? (x - 0.5) / 2 : x / 2.0); }
double progressiveDown(int y) { return 8.0 * (y - 0.5) / 2; }
// Top field: chroma line j of the field at the field's line 2j + 1/4; bottom: 2j + 3/4; 100 apart.
double fieldDown(int y) { return (y & 1) ? 100 + 8.0 * ((y >> 1) - 0.75) / 2 : 8.0 * ((y >> 1) - 0.25) / 2; }

class ScalerLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(ScalerLayout, ChromaComesFromWhereTheSamplesSit) {
  const LayoutCase c = GetParam();
  const bool interlaced = c.layout & kQcScalerInterlaced, topFirst = c.layout & kQcScalerTopFieldFirst;
  const uint32_t w = 64, h = 48;
  Scaler sc(w, h, w, h);
  ASSERT_EQ(sc.err, 0);
  Picture pic(w, h, 3);
  for (uint32_t r = 0; r < h / 2; r++)
    for (uint32_t k = 0; k < w / 2; k++) {
      // Interlaced: plane line r is line r / 2 of field r % 2.
      double down = interlaced ? (r & 1 ? 100 : 0) + 8.0 * (r >> 1) : 8.0 * r;
      pic.cb[size_t(r) * pic.ls[1] + k] = uint8_t(20 + down);  // Cb rises down the lines, Cr across
      pic.cr[size_t(r) * pic.ls[2] + k] = uint8_t(20 + 4 * k);
    }
  qcScaler_SetSourceLayout(sc.s, c.layout);
  // The widening as the scaled paths take it (at equal sizes the frame packs the same lines: VectorLoopsGive-
  // ThePlainLoopsBytes).
  ASSERT_EQ(unpackPixels(sc.s, pic.planes, pic.ls), 0);
  for (uint32_t i = 6; i + 6 < h; i++) {
    const uint32_t line = topFirst ? i - 1 : i;  // the picture line that widened line i shows
    for (uint32_t j = 6; j + 6 < w; j++) {
      const uint8_t *px = sc.s->srcGWPixels + size_t(i) * sc.s->srcGWRowBytes + j * 4;
      ASSERT_EQ(px[1], pic.Y(line, j)) << c.name << " line " << i;
      ASSERT_NEAR(px[2], 20 + c.cb(int(line), int(j)), 0.5) << c.name << " Cb of line " << i << " column " << j;
      ASSERT_NEAR(px[3], 20 + across(int(j), c.layout & kQcScalerChromaCentred), 0.5)
          << c.name << " Cr of line " << i << " column " << j;
    }
  }
  if (topFirst) {  // the first line repeats the third, which shows the picture's second
    for (uint32_t j = 0; j < w; j++)
      ASSERT_EQ(sc.s->srcGWPixels[j * 4 + 1], pic.Y(1, j)) << j;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ScalerLayout,
    testing::Values(LayoutCase{"mpeg2_progressive", 0, [](int y, int) { return progressiveDown(y); }},
                    LayoutCase{"mpeg1", kQcScalerChromaCentred, [](int y, int) { return progressiveDown(y); }},
                    LayoutCase{"bottom_first", kQcScalerInterlaced, [](int y, int) { return fieldDown(y); }},
                    LayoutCase{"top_first", kQcScalerInterlaced | kQcScalerTopFieldFirst,
                               [](int y, int) { return fieldDown(y); }}),
    [](const testing::TestParamInfo<LayoutCase> &info) { return std::string(info.param.name); });

// The widening and packing run in bands of lines on the image workers: however the lines are cut, the frame
// is the same, for each path (equal sizes, scaled, field by field).
TEST(QtScaler, BandsDoNotChangeTheFrame) {
  struct Case {
    uint32_t sw, sh, dh;
    UInt32 layout;
  };
  for (const Case c : {Case{720, 480, 480, kQcScalerInterlaced | kQcScalerTopFieldFirst}, Case{352, 240, 480, 0},
                       Case{720, 576, 480, kQcScalerInterlaced | kQcScalerTopFieldFirst},
                       Case{351, 239, 479, kQcScalerChromaCentred}}) {
    Scaler sc(c.sw, c.sh, 720, c.dh);
    ASSERT_EQ(sc.err, 0);
    qcScaler_SetSourceLayout(sc.s, c.layout);
    Picture pic(c.sw, c.sh, 11, 8, 4);
    std::vector<uint8_t> first;
    for (int32_t bands : {1, 3, 7, 16}) {
      sc.s->bands = bands;
      Frame out(720, c.dh);
      ASSERT_EQ(qcScaler_Scale(sc.s, pic.planes, pic.ls, out.data()), 0);
      std::vector<uint8_t> frame(out.data(), out.data() + out.size);
      if (first.empty())
        first = frame;
      else
        ASSERT_EQ(frame, first) << c.sw << "x" << c.sh << " in " << bands << " bands";
    }
  }
}

// The plain, SSE2 and AVX2 loops give the same widened image and the same frame, on pictures of every byte
// value (so that the chroma filters overshoot and clamp), for each chroma siting and field layout, at sizes
// where the wide loops stop short of the line's end and the narrower ones finish it, at equal sizes (each
// line packed straight from the planes) and scaled (whole or field by field). At equal sizes the frame is also
// the packing of the widened image, widened by itself.
TEST(QtScaler, VectorLoopsGiveThePlainLoopsBytes) {
  const qt::SimdLimitScope widestAfterwards;
  struct Size {
    uint32_t sw, sh, dw, dh;
  };
  const Size sizes[] = {{720, 576, 720, 576}, {720, 480, 720, 480}, {62, 10, 62, 10}, {47, 7, 47, 7},
                        {33, 6, 33, 6},       {17, 5, 17, 5},       {1, 2, 1, 2},     {352, 240, 720, 480},
                        {720, 576, 720, 480}, {46, 8, 62, 12}};
  const UInt32 layouts[] = {0,
                            kQcScalerChromaCentred,
                            kQcScalerInterlaced,
                            kQcScalerInterlaced | kQcScalerTopFieldFirst,
                            kQcScalerInterlaced | kQcScalerTopFieldFirst | kQcScalerChromaCentred};
  for (const Size z : sizes)
    for (const UInt32 layout : layouts)
      for (const UInt32 destination : {UInt32(0), UInt32(kQcScalerDestinationChroma420)}) {
        Scaler sc(z.sw, z.sh, z.dw, z.dh);
        ASSERT_EQ(sc.err, 0);
        qcScaler_SetSourceLayout(sc.s, layout);
        qcScaler_SetDestinationLayout(sc.s, destination);
        Picture pic(z.sw, z.sh, z.sw * 31 + z.sh + layout, 5, 3);
        std::mt19937 rng(layout + 1);
        for (std::vector<uint8_t> *plane : {&pic.y, &pic.cb, &pic.cr})
          for (uint8_t &v : *plane)
            if (v != kPad) v = uint8_t(rng());
        const bool equal = z.sw == z.dw && z.sh == z.dh;
        std::vector<uint8_t> plainWorld, plainFrame;
        for (const ScalerSimd simd : {ScalerSimd::plain, ScalerSimd::sse2, ScalerSimd::avx2}) {
          if (qt::limitSimd(simd) != simd) continue;  // not on this processor
          Frame out(z.dw, z.dh);
          ASSERT_EQ(qcScaler_Scale(sc.s, pic.planes, pic.ls, out.data()), 0);
          ASSERT_TRUE(out.guardIntact());
          if (equal) {
            ASSERT_EQ(unpackPixels(sc.s, pic.planes, pic.ls), 0);  // the frame was packed without it
          }
          std::vector<uint8_t> world;
          for (uint32_t i = 0; i < z.sh; i++) {
            const uint8_t *row = sc.s->srcGWPixels + size_t(i) * sc.s->srcGWRowBytes;
            world.insert(world.end(), row, row + size_t(z.sw) * 4);
          }
          std::vector<uint8_t> frame(out.data(), out.data() + out.size);
          const std::string what = std::to_string(z.sw) + "x" + std::to_string(z.sh) + " to " + std::to_string(z.dw) +
                                   "x" + std::to_string(z.dh) + " layout " + std::to_string(layout) + " destination " +
                                   std::to_string(destination) + " simd " + std::to_string(int(simd));
          if (equal) {
            Frame repacked(z.dw, z.dh);
            ASSERT_EQ(repackPixels(sc.s, repacked.data()), 0);
            ASSERT_EQ(std::vector<uint8_t>(repacked.data(), repacked.data() + repacked.size), frame) << what;
          }
          if (plainWorld.empty()) {
            plainWorld = world;
            plainFrame = frame;
          } else {
            ASSERT_EQ(world, plainWorld) << what;
            ASSERT_EQ(frame, plainFrame) << what;
          }
        }
      }
}

// Frames headed for 4:2:0 again, as PAL DV's are: the scaler's 4:2:2 and the DV converter's 4:2:0 undo each
// other exactly for a picture of the frame's size, progressive or bottom field first, on random chroma with
// runs at 0 and 255 (where a slope would push a line out of range) and in bands; a top-field-first picture
// is moved down a line, its chroma with its luma: each field's colour lands on the other field's lines.
TEST(QtScaler, ChromaHeadedFor420ComesBackAsItWas) {
  struct Case {
    const char *name;
    UInt32 layout;
  };
  for (const Case c : {Case{"progressive", 0}, Case{"bottom first", kQcScalerInterlaced},
                       Case{"top first", kQcScalerInterlaced | kQcScalerTopFieldFirst}}) {
    SCOPED_TRACE(c.name);
    const bool topFirst = c.layout & kQcScalerTopFieldFirst;
    Picture pic(720, 576, 3);
    std::mt19937 rng(17);
    for (std::vector<uint8_t> *plane : {&pic.cb, &pic.cr})
      for (uint8_t &v : *plane) {
        const uint32_t roll = rng() % 6;
        v = roll == 0 ? uint8_t(rng() % 3) : roll == 1 ? uint8_t(253 + rng() % 3) : uint8_t(rng());
        // Top first: one colour a field, so that where it lands is all that counts.
        if (topFirst) v = uint8_t((&v - plane->data()) / 360 % 2 ? 40 : 220);
      }
    Scaler sc(720, 576, 720, 576);
    ASSERT_EQ(sc.err, 0);
    qcScaler_SetDestinationLayout(sc.s, kQcScalerDestinationChroma420);
    qcScaler_SetSourceLayout(sc.s, c.layout);
    Frame out(720, 576);
    ASSERT_EQ(qcScaler_Scale(sc.s, pic.planes, pic.ls, out.data()), 0);

    std::vector<uint8_t> planes[3] = {std::vector<uint8_t>(720 * 576), std::vector<uint8_t>(360 * 288),
                                      std::vector<uint8_t>(360 * 288)};
    qt::DVConverter conv;
    ASSERT_TRUE(conv.prepare(720, 576, true, 5));
    conv.setFrame(out.data(), 720 * 2, {{planes[0].data(), planes[1].data(), planes[2].data()}, {720, 360, 360}},
                  c.layout == 0);
    for (int band = 0; band < conv.bands(); band++) conv.run(band);
    size_t wrong = 0;
    for (uint32_t r = 0; r < 576; r++)
      for (uint32_t x = 0; x < 720; x++) wrong += planes[0][r * 720 + x] != pic.Y(topFirst ? (r ? r - 1 : 1) : r, x);
    EXPECT_EQ(wrong, 0u) << "luma";
    for (int p = 1; p < 3; p++) {
      const std::vector<uint8_t> &want = p == 1 ? pic.cb : pic.cr;
      wrong = 0;
      for (uint32_t r = 0; r < 288; r++)
        for (uint32_t k = 0; k < 360; k++)
          wrong += planes[p][r * 360 + k] != (topFirst ? (r % 2 ? 220 : 40) : want[r * 360 + k]);
      EXPECT_EQ(wrong, 0u) << "plane " << p;
    }
  }
}

TEST(QtScaler, Mpeg1SizeToNtscFactorsAndWorlds) {
  Scaler sc(352, 240, 720, 480);
  ASSERT_EQ(sc.err, 0);
  EXPECT_EQ(sc.s->scalingMatrix.matrix[0][0], X2Fix(720.0 / 352.0));
  EXPECT_EQ(sc.s->scalingMatrix.matrix[1][1], 131072);
  EXPECT_EQ(sc.s->srcGWRowBytes, 352 * 4);
  EXPECT_EQ(sc.s->dstGWRowBytes, 720 * 2);  // the scaled frame is drawn as '2vuy'
  EXPECT_EQ(sc.s->srcRect.right, 352);
  EXPECT_EQ(sc.s->srcRect.bottom, 240);
  EXPECT_EQ(sc.s->dstRect.right, 720);
  EXPECT_EQ(sc.s->dstRect.bottom, 480);
  EXPECT_EQ(sc.s->r2TableFixed, nullptr);
  EXPECT_EQ(sc.s->r2TableCount, 0);

  // A flat picture stays flat: each channel is resized by itself, with no colour conversion.
  Picture pic(352, 240, 1);
  std::fill(pic.y.begin(), pic.y.end(), 81);
  std::fill(pic.cb.begin(), pic.cb.end(), 90);
  std::fill(pic.cr.begin(), pic.cr.end(), 240);
  Frame out(720, 480);
  ASSERT_EQ(qcScaler_Scale(sc.s, pic.planes, pic.ls, out.data()), 0);
  EXPECT_TRUE(out.guardIntact());
  for (size_t i = 0; i < out.size; i += 4) {
    ASSERT_NEAR(out.data()[i], 90, 1) << i;
    ASSERT_NEAR(out.data()[i + 1], 81, 1) << i;
    ASSERT_NEAR(out.data()[i + 2], 240, 1) << i;
    ASSERT_NEAR(out.data()[i + 3], 81, 1) << i;
  }
}

// Odd sizes scaled: nothing outside the planes, the worlds or the frame is touched (the planes and the
// frame are exactly as large as the sizes say).
TEST(QtScaler, OddSizesStayInsideRowsAndBuffers) {
  Scaler sc(351, 239, 719, 479);
  ASSERT_EQ(sc.err, 0);
  Picture pic(351, 239, 5);
  Frame out(719, 479);
  ASSERT_EQ(qcScaler_Scale(sc.s, pic.planes, pic.ls, out.data()), 0);
  EXPECT_TRUE(out.guardIntact());
}

// A pair takes Cb and Cr from its even pixel only, whatever the odd pixel holds.
TEST(QtScaler, PairChromaComesFromTheEvenPixel) {
  Scaler sc(4, 2, 4, 2);
  ASSERT_EQ(sc.err, 0);
  for (uint32_t i = 0; i < 2; i++)
    for (uint32_t j = 0; j < 4; j++) {
      uint8_t *px = sc.s->dstGWPixels + size_t(i) * sc.s->dstGWRowBytes + j * 4;
      px[0] = 0x00;
      px[1] = uint8_t(10 * i + j);        // Y'
      px[2] = uint8_t(100 + 10 * i + j);  // Cb
      px[3] = uint8_t(200 + 10 * i + j);  // Cr
    }
  Frame out(4, 2);
  ASSERT_EQ(repackPixels(sc.s, out.data()), 0);
  EXPECT_TRUE(out.guardIntact());
  const std::vector<uint8_t> want = {100, 0, 200, 1, 102, 2, 202, 3, 110, 10, 210, 11, 112, 12, 212, 13};
  EXPECT_EQ(std::vector<uint8_t>(out.data(), out.data() + out.size), want);
}

TEST(QtScaler, UnhandledFormatsAreRefusedWhenScalingAndLeaveTheFrame) {
  Picture pic(8, 4, 6);
  {
    Scaler sc(8, 4, 8, 4, FOUR_CC("y420"), k2vuyPixelFormat);
    ASSERT_EQ(sc.err, 0);  // formats are not tested when the scaler is made
    EXPECT_EQ(sc.s->srcPixelFormat, FOUR_CC("y420"));
    Frame out(8, 4, 0x33);
    const std::vector<uint8_t> before = out.bytes;
    EXPECT_EQ(qcScaler_Scale(sc.s, pic.planes, pic.ls, out.data()), kZorvanPixelFormatNotHandled);
    EXPECT_EQ(qcScaler_Scale(sc.s, pic.planes, pic.ls, out.data()), kZorvanPixelFormatNotHandled);
    EXPECT_EQ(out.bytes, before);
    // nothing was drawn either
    for (int32_t i = 0; i < 4 * sc.s->srcGWRowBytes; i++) ASSERT_EQ(sc.s->srcGWPixels[i], 0);
  }
  {
    Scaler sc(8, 4, 8, 4, kJ420PixelFormat, FOUR_CC("yuvs"));
    ASSERT_EQ(sc.err, 0);
    Frame out(8, 4, 0x33);
    const std::vector<uint8_t> before = out.bytes;
    EXPECT_EQ(qcScaler_Scale(sc.s, pic.planes, pic.ls, out.data()), kZorvanPixelFormatNotHandled);
    EXPECT_EQ(out.bytes, before);
  }
}

TEST(QtScaler, PointerHoldsTheMarkerAfterDisposeAndAfterAFailedNew) {
  qcScaler s = nullptr;
  ASSERT_EQ(qcScaler_New(&s, 352, 240, kJ420PixelFormat, 720, 480, k2vuyPixelFormat), 0);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s, kMarker);
  EXPECT_EQ(qcScaler_Dispose(&s), 0);
  EXPECT_EQ(s, kMarker);

  struct Bad {
    uint32_t sw, sh, dw, dh;
  };
  for (const Bad b : {Bad{0, 240, 720, 480}, Bad{352, 0, 720, 480}, Bad{352, 240, 0, 480}, Bad{352, 240, 720, 0},
                      Bad{40000, 240, 720, 480}, Bad{352, 240, 720, 32768}}) {
    s = nullptr;
    EXPECT_EQ(qcScaler_New(&s, b.sw, b.sh, kJ420PixelFormat, b.dw, b.dh, k2vuyPixelFormat), paramErr);
    EXPECT_EQ(s, kMarker);
  }
  s = nullptr;
  EXPECT_EQ(qcScaler_NewWithMode(&s, 352, 240, kJ420PixelFormat, 720, 480, k2vuyPixelFormat, 3), paramErr);
  EXPECT_EQ(s, kMarker);
  EXPECT_EQ(qcScaler_Dispose(&s), paramErr);  // the marker is not a scaler
  EXPECT_EQ(s, kMarker);
}

// A sequence that does not end: the status comes back and the record stays with the caller; what was
// already released is not released again when the caller retries.
TEST(QtScaler, FailedSequenceEndKeepsTheRecord) {
  qcScaler s = nullptr;
  ASSERT_EQ(qcScaler_New(&s, 16, 8, kJ420PixelFormat, 32, 16, k2vuyPixelFormat), 0);
  const qcScaler record = s;
  const ImageSequence real = s->scalingSequenceID;
  s->scalingSequenceID = real + 0x7777;  // no such sequence
  EXPECT_EQ(qcScaler_Dispose(&s), paramErr);
  EXPECT_EQ(s, record);
  EXPECT_NE(s->scalingSequenceIDH, nullptr);
  s->scalingSequenceID = real;
  EXPECT_EQ(qcScaler_Dispose(&s), 0);
  EXPECT_EQ(s, kMarker);
}

// The fixed-point path, reached by a scaler made in mode 1.
TEST(BSplineScaler, ModeOneRecordScalesThroughTheTable) {
  qcScaler s = nullptr;
  testing::internal::CaptureStdout();
  const OSErr err = qcScaler_NewWithMode(&s, 352, 4, kJ420PixelFormat, 720, 4, k2vuyPixelFormat, 1);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Table Count is 180\n");
  ASSERT_EQ(err, 0);
  EXPECT_EQ(s->mode, 1u);
  EXPECT_EQ(s->r2TableCount, 180);
  EXPECT_EQ(s->srcBuf, nullptr);
  EXPECT_EQ(s->srcGW, nullptr);
  EXPECT_EQ(s->dstGW, nullptr);
  EXPECT_EQ(s->scalingSequenceID, 0u);
  EXPECT_EQ(s->dstRect.right, 720);

  Picture pic(352, 4, 8);
  Frame viaScale(720, 4), direct(720, 4);
  EXPECT_EQ(qcScaler_Scale(s, pic.planes, pic.ls, viaScale.data()), 0);
  Scaler_yuv420P_to_2vuyByW(s, pic.planes, pic.ls, direct.data());
  EXPECT_EQ(viaScale.bytes, direct.bytes);
  EXPECT_TRUE(viaScale.guardIntact());
  EXPECT_NE(viaScale.bytes[1], 0x11);  // written

  // No pixel-format test in this path.
  s->dstPixelFormat = FOUR_CC("yuvs");
  EXPECT_EQ(qcScaler_Scale(s, pic.planes, pic.ls, viaScale.data()), 0);
  EXPECT_EQ(qcScaler_Dispose(&s), 0);
  EXPECT_EQ(s, kMarker);
}

TEST(BSplineScaler, WidthsThePairsCannotServeAreRefused) {
  for (const uint32_t dw : {719u, 2u}) {
    qcScaler s = nullptr;
    EXPECT_EQ(qcScaler_NewWithMode(&s, 352, 4, kJ420PixelFormat, dw, 4, k2vuyPixelFormat, 1), paramErr) << dw;
    EXPECT_EQ(s, kMarker);
  }
}

TEST(BSplineScaler, TheEngineConstructorAlwaysTakesTheQuickTimePath) {
  Scaler sc(720, 480, 720, 480);  // the fixed-point path's conditions all hold
  ASSERT_EQ(sc.err, 0);
  EXPECT_EQ(sc.s->mode, 2u);
  EXPECT_EQ(sc.s->r2TableFixed, nullptr);
}

TEST(BSplineScalerDeathTest, ModeOneWithDifferentHeightsStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  qcScaler s = nullptr;
  EXPECT_DEATH(qcScaler_NewWithMode(&s, 352, 240, kJ420PixelFormat, 720, 480, k2vuyPixelFormat, 1), "");
}

}  // namespace

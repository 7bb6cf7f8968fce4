#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "mmqt.h"

namespace {

// A record of the fixed-point path with its table, as the scaler's constructor builds it.
struct BSpline {
  qcScalerRecord rec{};
  std::string printed;
  BSpline(uint32_t srcW, uint32_t dstW, uint32_t height) {
    rec.srcPixelFormat = FOUR_CC("j420");
    rec.dstPixelFormat = FOUR_CC("2vuy");
    rec.srcWidth = srcW;
    rec.dstWidth = dstW;
    rec.srcHeight = rec.dstHeight = height;
    rec.mode = 1;
    testing::internal::CaptureStdout();
    Scaler_InitR2Table(&rec);
    fflush(stdout);
    printed = testing::internal::GetCapturedStdout();
  }
  ~BSpline() { free(rec.r2TableFixed); }
  const Fixed *entries(uint32_t k) const { return rec.r2TableFixed + (4 * k) % rec.r2TableCount; }
};

// A 'j420' picture whose planes are exactly as large as the sizes say, so that any read outside them is
// caught by the address sanitizer.
struct Picture {
  uint32_t w, h;
  std::vector<uint8_t> y, cb, cr;
  Picture(uint32_t w_, uint32_t h_, uint32_t seed) : w(w_), h(h_) {
    std::mt19937 rng(seed);
    y.resize(size_t(w) * h);
    cb.resize(size_t((w + 1) / 2) * ((h + 1) / 2));
    cr.resize(cb.size());
    for (auto &v : y) v = uint8_t(rng());
    for (auto &v : cb) v = uint8_t(rng());
    for (auto &v : cr) v = uint8_t(rng());
  }
  const uint8_t *planes[3];
  int32_t lineSizes[3];
  const uint8_t *const *p() {
    planes[0] = y.data();
    planes[1] = cb.data();
    planes[2] = cr.data();
    return planes;
  }
  const int32_t *l() {
    lineSizes[0] = int32_t(w);
    lineSizes[1] = lineSizes[2] = int32_t((w + 1) / 2);
    return lineSizes;
  }
  uint8_t Y(int32_t row, int64_t col) const {  // positions outside the row read its end samples
    if (col < 0) col = 0;
    if (col > int64_t(w) - 1) col = w - 1;
    return y[size_t(row) * w + size_t(col)];
  }
};

constexpr uint8_t kGuard = 0x5A;

// Scales pic with s into a buffer of exactly dstW x h x 2 bytes followed by guard bytes.
std::vector<uint8_t> scale(BSpline &s, Picture &pic) {
  std::vector<uint8_t> out(size_t(s.rec.dstWidth) * s.rec.dstHeight * 2 + 64, kGuard);
  Scaler_yuv420P_to_2vuyByW(&s.rec, pic.p(), pic.l(), out.data());
  for (size_t i = out.size() - 64; i < out.size(); i++) EXPECT_EQ(out[i], kGuard) << "written past the frame";
  out.resize(out.size() - 64);
  return out;
}

struct CountCase {
  uint32_t srcW, dstW, height, count;
};

class TableCountTest : public ::testing::TestWithParam<CountCase> {};

// The table holds one period of the fractional positions, four taps a pixel, and says how long it is.
TEST_P(TableCountTest, CountIsFourTapsOfOnePeriod) {
  const CountCase c = GetParam();
  BSpline s(c.srcW, c.dstW, c.height);
  ASSERT_NE(s.rec.r2TableFixed, nullptr);
  EXPECT_EQ(s.rec.r2TableCount, int32_t(c.count));
  EXPECT_EQ(s.printed, "Table Count is " + std::to_string(c.count) + "\n");
  for (int32_t i = 0; i < s.rec.r2TableCount; i += 4) {
    const Fixed *e = s.rec.r2TableFixed + i;
    const int32_t sum = e[0] + e[1] + e[2] + e[3];
    EXPECT_GE(sum, 65536 - 3) << "pixel " << i / 4;
    EXPECT_LE(sum, 65536 - 1) << "pixel " << i / 4;
    for (int t = 0; t < 4; t++) EXPECT_GE(e[t], 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, TableCountTest,
                         ::testing::Values(CountCase{720, 720, 480, 4}, CountCase{352, 720, 480, 180},
                                           CountCase{480, 720, 480, 12}, CountCase{640, 720, 480, 36},
                                           CountCase{704, 720, 480, 180},
                                           // even periods: a whole period, not lcm(4, P) entries
                                           CountCase{360, 720, 480, 8}, CountCase{540, 720, 480, 16},
                                           // a period as long as the height still gets its whole table
                                           CountCase{352, 720, 16, 180}, CountCase{352, 720, 2, 180}),
                         [](const testing::TestParamInfo<CountCase> &caseInfo) {
                           const CountCase &c = caseInfo.param;
                           return std::to_string(c.srcW) + "to" + std::to_string(c.dstW) + "h" +
                                  std::to_string(c.height);
                         });

TEST(BSplineTable, PositionZeroIsOneSixthTwoThirdsOneSixth) {
  BSpline s(720, 720, 480);
  ASSERT_EQ(s.rec.r2TableCount, 4);
  EXPECT_EQ(s.rec.r2TableFixed[0], 10922);  // 65536 / 6, truncated
  EXPECT_EQ(s.rec.r2TableFixed[1], 43690);  // 65536 x 2 / 3, truncated
  EXPECT_EQ(s.rec.r2TableFixed[2], 10922);
  EXPECT_EQ(s.rec.r2TableFixed[3], 0);
  EXPECT_FLOAT_EQ(cubic_bspline(0.0f), 2.0f / 3.0f);
  EXPECT_FLOAT_EQ(cubic_bspline(1.0f), 1.0f / 6.0f);
  EXPECT_FLOAT_EQ(cubic_bspline(-1.0f), 1.0f / 6.0f);
  EXPECT_EQ(cubic_bspline(-2.0f), 0.0f);
  EXPECT_FLOAT_EQ(one_sixth, 0.16666667f);
}

// Every pixel of a period carries the B-spline weights of its own fractional position (within the one unit
// of truncation that single precision can move): the table is not shifted or cut short.
TEST(BSplineTable, WeightsFollowEachPixelsPosition) {
  for (uint32_t srcW : {352u, 360u, 540u, 1000u, 13u}) {
    BSpline s(srcW, 720, 4);
    for (uint32_t k = 0; k < 720; k++) {
      const double u = double((uint64_t(k) * srcW) % 720) / 720.0;
      const double w[4] = {(1 - u) * (1 - u) * (1 - u) / 6, (4 - 6 * u * u + 3 * u * u * u) / 6,
                           (1 + 3 * u + 3 * u * u - 3 * u * u * u) / 6, u * u * u / 6};
      for (int t = 0; t < 4; t++)
        ASSERT_NEAR(s.entries(k)[t], std::trunc(w[t] * 65536), 1) << srcW << " pixel " << k << " tap " << t;
    }
  }
}

TEST(BSplineScale, FlatRowLosesOne) {
  for (uint32_t srcW : {352u, 720u}) {
    BSpline s(srcW, 720, 2);
    Picture pic(srcW, 2, 1);
    for (int v = 0; v < 256; v++) {
      std::fill(pic.y.begin(), pic.y.end(), uint8_t(v));
      const std::vector<uint8_t> out = scale(s, pic);
      for (size_t i = 1; i < out.size(); i += 2)
        ASSERT_EQ(out[i], v == 0 ? 0 : v - 1) << "width " << srcW << " value " << v << " byte " << i;
    }
  }
}

// Expected value of output pixel k of row i, with the tap positions of the first, middle and last pixels.
uint8_t expectedY(const BSpline &s, const Picture &pic, int32_t i, uint32_t k) {
  const uint32_t dstW = s.rec.dstWidth;
  const int64_t p = int64_t(uint64_t(k) * pic.w / dstW);
  int64_t pos[4] = {p - 1, p, p + 1, p + 2};
  if (k == 0) pos[0] = p;
  if (k == dstW - 2) pos[3] = p + 1;
  if (k == dstW - 1) pos[2] = pos[3] = p;
  const Fixed *e = s.entries(k);
  int32_t acc = 0;
  for (int t = 0; t < 4; t++) acc += int32_t(pic.Y(i, pos[t])) * e[t];
  return uint8_t(acc >> 16);
}

// The whole frame, rows laid out back to back: luma from the taps above, each pair's chroma from chroma row
// i / 2 at column (base position of its even pixel) / 2. Narrow sources make every tap clamp at the row's
// ends; 1000 -> 720 makes the last pixels' special taps differ from plain clamping.
TEST(BSplineScale, FrameMatchesTapsAndChromaColumns) {
  struct Size {
    uint32_t srcW, dstW, h;
  };
  for (const Size z : {Size{352, 720, 6}, Size{1000, 720, 5}, Size{720, 720, 3}, Size{1, 4, 3}, Size{3, 8, 2},
                       Size{5, 6, 1}, Size{9, 4, 4}}) {
    BSpline s(z.srcW, z.dstW, z.h);
    Picture pic(z.srcW, z.h, z.srcW + z.dstW);
    const std::vector<uint8_t> out = scale(s, pic);
    const uint32_t cw = (z.srcW + 1) / 2;
    for (uint32_t i = 0; i < z.h; i++) {
      for (uint32_t k = 0; k < z.dstW; k += 2) {
        const uint8_t *g = &out[(size_t(i) * z.dstW + k) * 2];
        const uint32_t ccol = uint32_t(uint64_t(k) * z.srcW / z.dstW) / 2;
        ASSERT_EQ(g[0], pic.cb[(i / 2) * cw + ccol]) << z.srcW << "->" << z.dstW << " row " << i << " pair " << k;
        ASSERT_EQ(g[2], pic.cr[(i / 2) * cw + ccol]) << z.srcW << "->" << z.dstW << " row " << i << " pair " << k;
        ASSERT_EQ(g[1], expectedY(s, pic, int32_t(i), k)) << z.srcW << "->" << z.dstW << " row " << i << " px " << k;
        ASSERT_EQ(g[3], expectedY(s, pic, int32_t(i), k + 1))
            << z.srcW << "->" << z.dstW << " row " << i << " px " << k + 1;
      }
    }
  }
}

TEST(BSplineScale, EdgePixels) {
  // Pixel 0: ((e0 + e1) x s0 + e2 x s1) >> 16 whatever the widths.
  for (uint32_t srcW : {352u, 480u, 720u, 1000u}) {
    BSpline s(srcW, 720, 2);
    Picture pic(srcW, 2, srcW);
    const std::vector<uint8_t> out = scale(s, pic);
    const Fixed *e = s.rec.r2TableFixed;
    for (uint32_t i = 0; i < 2; i++)
      EXPECT_EQ(out[size_t(i) * 1440 + 1], ((e[0] + e[1]) * pic.Y(i, 0) + e[2] * pic.Y(i, 1)) >> 16) << srcW;
  }
  // 1000 -> 720: the next-to-last pixel (base 997) reads 998 for its fourth tap, the last (base 998) reads
  // its base for its third and fourth; sample 999 is never read.
  BSpline s(1000, 720, 1);
  Picture pic(1000, 1, 7);
  pic.y[999] = 255;
  pic.y[998] = 0;
  const std::vector<uint8_t> withHigh = scale(s, pic);
  pic.y[999] = 0;
  const std::vector<uint8_t> withLow = scale(s, pic);
  EXPECT_EQ(withHigh, withLow);
  const Fixed *e718 = s.entries(718), *e719 = s.entries(719);
  EXPECT_EQ(withLow[718 * 2 + 1], (e718[0] * pic.Y(0, 996) + e718[1] * pic.Y(0, 997) + e718[2] * 0 + e718[3] * 0) >> 16);
  EXPECT_EQ(withLow[719 * 2 + 1], (e719[0] * pic.Y(0, 997) + (e719[1] + e719[2] + e719[3]) * 0) >> 16);
}

TEST(BSplineScale, ChromaOfPixelsTwoAndThreeOfRowFive) {
  BSpline s(1000, 720, 6);
  Picture pic(1000, 6, 3);
  for (uint32_t r = 0; r < 3; r++)
    for (uint32_t c = 0; c < 500; c++) pic.cb[r * 500 + c] = uint8_t(r * 50 + c), pic.cr[r * 500 + c] = uint8_t(200 - r * 50 - c);
  const std::vector<uint8_t> out = scale(s, pic);
  const uint8_t *g = &out[(5 * 720 + 2) * 2];  // floor(2 x 1000 / 720) / 2 = 1
  EXPECT_EQ(g[0], 2 * 50 + 1);
  EXPECT_EQ(g[2], 200 - 2 * 50 - 1);
}

TEST(BSplineScale, WidthsThePairLayoutCannotServeGetNoTableAndNoOutput) {
  struct Size {
    uint32_t srcW, dstW;
  };
  for (const Size z : {Size{352, 721}, Size{352, 2}, Size{352, 0}, Size{0, 720}}) {
    BSpline s(z.srcW, z.dstW, 2);
    EXPECT_EQ(s.rec.r2TableFixed, nullptr);
    EXPECT_EQ(s.rec.r2TableCount, 0);
    EXPECT_EQ(s.printed, "");
    Picture pic(z.srcW ? z.srcW : 1, 2, 9);
    std::vector<uint8_t> out(64, kGuard);
    Scaler_yuv420P_to_2vuyByW(&s.rec, pic.p(), pic.l(), out.data());
    EXPECT_EQ(out, std::vector<uint8_t>(64, kGuard));
  }
}

TEST(BSplineDeathTest, HeightMismatchStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  qcScalerRecord rec{};
  rec.srcWidth = 352;
  rec.dstWidth = 720;
  rec.srcHeight = 240;
  rec.dstHeight = 480;
  rec.mode = 1;
  EXPECT_DEATH(Scaler_InitR2Table(&rec), "");
  Picture pic(352, 240, 1);
  std::vector<uint8_t> out(720 * 480 * 2);
  EXPECT_DEATH(Scaler_yuv420P_to_2vuyByW(&rec, pic.p(), pic.l(), out.data()), "");
}

}  // namespace

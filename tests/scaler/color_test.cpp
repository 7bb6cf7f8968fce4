/*
 * Checks the Rec. 601 conversion from R'G'B' (0..1) to studio-range Y'CbCr, with Y', Cb and Cr
 * stored in v[0], v[1] and v[2] and each kept within 1..254. Each call also prints two lines to
 * stdout: the input first, then the result before the clamp. Every test captures stdout around the
 * call, so that text is checked as well. The reverse entry must leave its output alone and print
 * nothing.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "mmqt.h"

namespace {

struct ColorCase {
  const char *name;
  double r, g, b;
  double y, cb, cr;  // what is stored, after the clamp
  double printedY;   // Y' as printed, before the clamp
};

class Rec601Test : public ::testing::TestWithParam<ColorCase> {};

TEST_P(Rec601Test, ConvertsAndClamps) {
  const ColorCase &c = GetParam();
  const dRpGpBpColor in = {{c.r, c.g, c.b}};
  // -7 in every slot shows that each component is written by the call.
  dYpCrCbColor out = {{-7.0, -7.0, -7.0}};
  testing::internal::CaptureStdout();
  RpGpBp_to_YpCbCrRec601_d(&in, &out);
  // Flushing moves printf's buffered text into the capture before it is read back.
  fflush(stdout);
  const std::string printed = testing::internal::GetCapturedStdout();

  EXPECT_NEAR(out.v[0], c.y, 1e-9);
  EXPECT_NEAR(out.v[1], c.cb, 1e-9);
  EXPECT_NEAR(out.v[2], c.cr, 1e-9);

  char expected[256];
  // Only Y' differs between the printed and stored values here, because no case pushes Cb or Cr
  // past the clamp.
  snprintf(expected, sizeof expected, "tmp: %g, cr: %g, cb: %g\nadfasdyp: %g, cr: %g, cb: %g\n", c.r, c.g, c.b,
           c.printedY, c.cb, c.cr);
  EXPECT_EQ(printed, expected);
}

// Worked values: over gives Y' = 16 + 219 x 2 = 454, stored as 254; under gives 16 - 219 = -203,
// stored as 1; grey gives 16 + 219 x 0.5 = 125.5.
INSTANTIATE_TEST_SUITE_P(
    Colors, Rec601Test,
    ::testing::Values(ColorCase{"black", 0, 0, 0, 16, 128, 128, 16},
                      ColorCase{"white", 1, 1, 1, 235, 128, 128, 235},
                      ColorCase{"red", 1, 0, 0, 81.481, 90.203, 240, 81.481},
                      ColorCase{"blue", 0, 0, 1, 40.966, 240, 109.786, 40.966},
                      ColorCase{"grey", 0.5, 0.5, 0.5, 125.5, 128, 128, 125.5},
                      ColorCase{"yellow", 1, 1, 0, 210.034, 16, 146.214, 210.034},
                      ColorCase{"over", 2, 2, 2, 254, 128, 128, 454},
                      ColorCase{"under", -1, -1, -1, 1, 128, 128, -203}),
    [](const testing::TestParamInfo<ColorCase> &caseInfo) { return std::string(caseInfo.param.name); });

TEST(Rec601, PrintsInputThenUnclampedResult) {
  const dRpGpBpColor black = {{0, 0, 0}};
  dYpCrCbColor out;
  testing::internal::CaptureStdout();
  RpGpBp_to_YpCbCrRec601_d(&black, &out);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "tmp: 0, cr: 0, cb: 0\nadfasdyp: 16, cr: 128, cb: 128\n");
}

TEST(Rec601, ChromaClampsAtBothEnds) {
  // B' = 2 drives Cb to 352 (kept 254); B' = -2 drives it to -96 (kept 1); Cr follows from -18.214 x B'.
  const dRpGpBpColor high = {{0, 0, 2}};
  const dRpGpBpColor low = {{0, 0, -2}};
  const dRpGpBpColor redHot = {{2, 0, 0}};
  dYpCrCbColor out;
  testing::internal::CaptureStdout();
  RpGpBp_to_YpCbCrRec601_d(&high, &out);
  EXPECT_DOUBLE_EQ(out.v[1], 254.0);
  EXPECT_NEAR(out.v[2], 91.572, 1e-9);
  RpGpBp_to_YpCbCrRec601_d(&low, &out);
  EXPECT_DOUBLE_EQ(out.v[0], 1.0);  // 16 - 49.932
  EXPECT_DOUBLE_EQ(out.v[1], 1.0);
  EXPECT_NEAR(out.v[2], 164.428, 1e-9);
  RpGpBp_to_YpCbCrRec601_d(&redHot, &out);
  EXPECT_DOUBLE_EQ(out.v[2], 254.0);  // 352
  // Cb = 128 - 37.797 x 2, with the coefficient taken from the red case (128 - 90.203).
  EXPECT_NEAR(out.v[1], 52.406, 1e-9);
  fflush(stdout);
  const std::string printed = testing::internal::GetCapturedStdout();
  // This line comes from the first call: Y' = 16 + 24.966 x 2, Cb = 128 + 112 x 2 before the
  // clamp, Cr = 128 - 18.214 x 2.
  EXPECT_NE(printed.find("adfasdyp: 65.932, cr: 352, cb: 91.572\n"), std::string::npos) << printed;
}

TEST(Rec601, ReverseEntryLeavesOutputAndPrintsNothing) {
  const dYpCrCbColor in = {{16, 128, 128}};
  // Distinct values, one far out of range, show whether any component is overwritten.
  dRpGpBpColor out = {{0.25, -3.5, 1e300}};
  testing::internal::CaptureStdout();
  YpCbCrRec601_to_RpGpBp_d(&in, &out);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(out.v[0], 0.25);
  EXPECT_EQ(out.v[1], -3.5);
  EXPECT_EQ(out.v[2], 1e300);
}

}  // namespace

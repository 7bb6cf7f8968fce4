// The pipeline's pieces that need no input file: the fraction reducer, the stored exporter settings and the
// answers of the two property procedures.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ffToQTDVStream.h"

namespace {

struct LcdCase {
  int top, bottom, wantTop, wantBottom;
};

class ZorvanLcd : public testing::TestWithParam<LcdCase> {};

TEST_P(ZorvanLcd, ReducesByTheGreatestCommonDivisorOrLeavesThePair) {
  LcdCase c = GetParam();
  int top = c.top, bottom = c.bottom;
  zorvan_lcd(&top, &bottom);
  EXPECT_EQ(top, c.wantTop);
  EXPECT_EQ(bottom, c.wantBottom);
}

INSTANTIATE_TEST_SUITE_P(Rates, ZorvanLcd,
                         testing::Values(LcdCase{25, 1, 25, 1}, LcdCase{50, 2, 25, 1}, LcdCase{25025, 1001, 25, 1},
                                         LcdCase{30000, 1001, 30000, 1001}, LcdCase{24000, 1001, 24000, 1001},
                                         LcdCase{30, 1, 30, 1}, LcdCase{50, 1, 50, 1}, LcdCase{60, 2, 30, 1},
                                         LcdCase{48, 36, 4, 3}, LcdCase{1001, 30000, 1001, 30000},
                                         // a smaller value of 1 or less leaves the pair alone
                                         LcdCase{0, 0, 0, 0}, LcdCase{1, 1, 1, 1}, LcdCase{0, 5, 0, 5},
                                         LcdCase{6, 0, 6, 0}, LcdCase{-50, 2, -50, 2}, LcdCase{50, -2, 50, -2},
                                         LcdCase{7, 13, 7, 13}));

// The 122 bytes written out from the container's description, independently of the module's table.
std::vector<unsigned char> expectedSettings(unsigned char standard) {
  std::vector<unsigned char> b;
  auto be32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
  };
  auto be16 = [&](uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
  };
  auto atom = [&](uint32_t size, const char (&type)[5], uint16_t children) {
    be32(size);
    be32(FOUR_CC(type));
    be32(1);  // atom ID
    be16(0);
    be16(children);
    be32(0);
  };
  b.insert(b.end(), 10, 0);
  be16(0);
  atom(110, "sean", 4);
  atom(21, "dvcv", 0);
  b.push_back(standard);
  atom(21, "lock", 0);
  b.push_back(1);
  atom(24, "dvcf", 0);
  be32(FOUR_CC("dv  "));
  atom(24, "ssrt", 0);
  be32(48000);
  return b;
}

TEST(DvSettings, StoredContainerIsTheDescribedAtomsWithNtscStored) {
  std::vector<unsigned char> want = expectedSettings(1);
  ASSERT_EQ(want.size(), 122u);
  // No conversion has run in this process: byte 52 still holds its stored value.
  EXPECT_EQ(0, memcmp(dv_settings_data, want.data(), want.size()));
  EXPECT_EQ(dv_settings_data[kDVSettingsStandardOffset], 1);
}

struct PropertyCase {
  OSType property;
  int dvHeight;
  OSErr status;
  std::vector<unsigned char> written;  // the bytes written at propertyValue, in memory order
};

std::vector<unsigned char> bytesOf(const void *p, size_t n) {
  const unsigned char *b = (const unsigned char *)p;
  return std::vector<unsigned char>(b, b + n);
}

TEST(VideoProperties, AnswersTheTableAndNothingElse) {
  Fixed w720 = 720 << 16, h480 = 480 << 16, h576 = 576 << 16;
  int32_t one = 1;
  Boolean yes = 1;
  std::vector<PropertyCase> cases = {
      {scSpatialSettingsType, 480, noErr, {}},
      {movieExportWidth, 480, noErr, bytesOf(&w720, 4)},
      {movieExportWidth, 576, noErr, bytesOf(&w720, 4)},
      {movieExportHeight, 480, noErr, bytesOf(&h480, 4)},
      {movieExportHeight, 576, noErr, bytesOf(&h576, 4)},
      {FOUR_CC("wdty"), 480, noErr, bytesOf(&one, 4)},
      {FOUR_CC("hety"), 576, noErr, bytesOf(&one, 4)},
      {movieExportUseConfiguredSettings, 480, noErr, bytesOf(&yes, 1)},
      {FOUR_CC("dvcv"), 480, kZorvanPropertyNotSupported, {}},
      {0, 480, kZorvanPropertyNotSupported, {}},
  };
  for (const PropertyCase &c : cases) {
    InputRecord rec;
    memset(&rec, 0, sizeof rec);
    rec.dvWidth = 720;
    rec.dvHeight = c.dvHeight;
    // SCSpatialSettings has padding: compare the fields' bytes through a copy made the same way.
    union {
      SCSpatialSettings spatial;
      unsigned char bytes[64];
    } value;
    memset(&value, 0xEE, sizeof value);
    OSErr status = getVideoPropertyProc(&rec, 1, c.property, &value);
    EXPECT_EQ(status, c.status) << std::hex << c.property;
    if (c.property == scSpatialSettingsType) {
      EXPECT_EQ(value.spatial.codecType, kDVCNTSCCodecType);
      EXPECT_EQ(value.spatial.codec, anyCodec);
      EXPECT_EQ(value.spatial.depth, 0);
      EXPECT_EQ(value.spatial.spatialQuality, codecHighQuality);
      continue;
    }
    std::vector<unsigned char> got(value.bytes, value.bytes + c.written.size());
    EXPECT_EQ(got, c.written) << std::hex << c.property;
    // Nothing beyond the answer is touched, and an unanswered property writes nothing at all.
    for (size_t i = c.written.size(); i < sizeof value.bytes; i++) ASSERT_EQ(value.bytes[i], 0xEE) << i;
  }
}

TEST(SoundProperties, OnlyUseConfiguredSettingsIsAnswered) {
  for (OSType property : std::vector<OSType>{movieExportUseConfiguredSettings, scSpatialSettingsType, movieExportWidth, 0}) {
    unsigned char value[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    OSErr status = getAudioPropertyProc(nullptr, 2, property, value);
    if (property == movieExportUseConfiguredSettings) {
      EXPECT_EQ(status, noErr);
      EXPECT_EQ(value[0], 1);
      EXPECT_EQ(value[1], 0xEE);
    } else {
      EXPECT_EQ(status, kZorvanPropertyNotSupported);
      EXPECT_EQ(value[0], 0xEE);
    }
  }
}

}  // namespace

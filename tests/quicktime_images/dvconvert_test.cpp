// '2vuy' to DV's planar layouts, before compression: exact luma, chroma siting, fields kept apart.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "qt_dvconvert.h"
#include "test_picture.h"

namespace {

struct Converted {
  int width, height;
  bool pal;
  std::vector<uint8_t> planes[3];
  int linesize[3];

  uint8_t at(int p, int x, int y) const { return planes[p][size_t(y) * linesize[p] + x]; }
};

// Runs every band, as the sequence does on the workers.
Converted convert(const std::vector<uint8_t> &src, int width, int height, bool pal, int bands = 7) {
  Converted c{width, height, pal, {}, {width, pal ? width / 2 : width / 4, pal ? width / 2 : width / 4}};
  const int chromaLines = pal ? height / 2 : height;
  c.planes[0].assign(size_t(width) * height, 0);
  c.planes[1].assign(size_t(c.linesize[1]) * chromaLines, 0);
  c.planes[2].assign(size_t(c.linesize[2]) * chromaLines, 0);
  qt::DVConverter conv;
  EXPECT_TRUE(conv.prepare(width, height, pal, bands));
  conv.setFrame(src.data(), width * 2,
                {{c.planes[0].data(), c.planes[1].data(), c.planes[2].data()}, {c.linesize[0], c.linesize[1], c.linesize[2]}});
  for (int band = 0; band < conv.bands(); band++) conv.run(band);
  return c;
}

// A frame whose chroma at pixel (x, y) is given by the functions, and whose luma is random.
template <class Cb, class Cr>
std::vector<uint8_t> frame(int width, int height, Cb cb, Cr cr) {
  std::vector<uint8_t> f(size_t(width) * height * 2);
  std::mt19937 rng(11);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x += 2) {
      uint8_t *p = &f[(size_t(y) * width + x) * 2];
      p[0] = cb(x, y);
      p[1] = uint8_t(rng());
      p[2] = cr(x, y);
      p[3] = uint8_t(rng());
    }
  return f;
}

TEST(DVConvertTest, LumaIsCopiedAndConstantChromaStaysExact) {
  for (bool pal : {false, true}) {
    SCOPED_TRACE(pal ? "PAL" : "NTSC");
    const int h = pal ? 576 : 480;
    auto src = frame(720, h, [](int, int) { return 37; }, [](int, int) { return 201; });
    Converted c = convert(src, 720, h, pal);
    size_t wrong = 0;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < 720; x++) wrong += c.at(0, x, y) != src[(size_t(y) * 720 + x) * 2 + 1];
    for (size_t i = 0; i < c.planes[1].size(); i++) wrong += c.planes[1][i] != 37 || c.planes[2][i] != 201;
    EXPECT_EQ(0u, wrong);
  }
}

// Bands reach into their neighbours' lines for the chroma filter: however the frame is cut, the result is
// the same.
TEST(DVConvertTest, BandsDoNotChangeTheResult) {
  for (bool pal : {false, true}) {
    SCOPED_TRACE(pal ? "PAL" : "NTSC");
    const int h = pal ? 576 : 480;
    auto src = testpic::natural2vuy(720, h);
    Converted whole = convert(src, 720, h, pal, 1);
    for (int bands : {2, 13, 1000}) {
      Converted cut = convert(src, 720, h, pal, bands);
      for (int p = 0; p < 3; p++) EXPECT_TRUE(whole.planes[p] == cut.planes[p]) << bands << " bands, plane " << p;
    }
  }
}

// Each field in a colour of its own: an interlaced frame of a moving coloured object looks like this
// locally. Every chroma line has to keep its field's colour.
TEST(DVConvertTest, PalChromaLinesKeepTheirFieldsApart) {
  auto src = frame(720, 576, [](int, int y) { return y % 2 ? 200 : 60; }, [](int, int y) { return y % 2 ? 90 : 160; });
  Converted c = convert(src, 720, 576, true);
  size_t wrong = 0;
  for (int r = 0; r < 288; r++)
    for (int k = 0; k < 360; k++) {
      wrong += c.at(1, k, r) != (r % 2 ? 200 : 60);
      wrong += c.at(2, k, r) != (r % 2 ? 90 : 160);
    }
  EXPECT_EQ(0u, wrong);
}

// A vertical colour edge stays where it is: each DV NTSC chroma sample stands for its four luma samples.
TEST(DVConvertTest, NtscChromaStaysOnItsSamples) {
  auto src = frame(720, 480, [](int x, int) { return x < 360 ? 50 : 210; }, [](int x, int) { return x < 100 ? 220 : 30; });
  Converted c = convert(src, 720, 480, false);
  for (int y : {0, 239, 479}) {
    for (int k = 0; k < 180; k++) {
      const int x = 4 * k;
      // Far from an edge the value is exact; next to it the lowpass gives a value in between.
      if (x < 360 - 6) {
        EXPECT_EQ(50, c.at(1, k, y)) << k;
      } else if (x > 360 + 4) {
        EXPECT_EQ(210, c.at(1, k, y)) << k;
      }
      if (x < 100 - 6) {
        EXPECT_EQ(220, c.at(2, k, y)) << k;
      } else if (x > 100 + 4) {
        EXPECT_EQ(30, c.at(2, k, y)) << k;
      }
    }
  }
}

}  // namespace

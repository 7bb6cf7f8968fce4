// '2vuy' to DV's planar layouts, before compression: exact luma, chroma siting, fields kept apart.
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "qt_dvconvert.h"
#include "qt_simd.h"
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
Converted convert(const std::vector<uint8_t> &src, int width, int height, bool pal, int bands = 7,
                  bool progressive = false) {
  Converted c{width, height, pal, {}, {width, pal ? width / 2 : width / 4, pal ? width / 2 : width / 4}};
  const int chromaLines = pal ? height / 2 : height;
  c.planes[0].assign(size_t(width) * height, 0);
  c.planes[1].assign(size_t(c.linesize[1]) * chromaLines, 0);
  c.planes[2].assign(size_t(c.linesize[2]) * chromaLines, 0);
  qt::DVConverter conv;
  EXPECT_TRUE(conv.prepare(width, height, pal, bands));
  conv.setFrame(src.data(), width * 2,
                {{c.planes[0].data(), c.planes[1].data(), c.planes[2].data()}, {c.linesize[0], c.linesize[1], c.linesize[2]}},
                progressive);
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
  for (int kind : {0, 1, 2}) {
    const bool pal = kind > 0, progressive = kind == 2;
    SCOPED_TRACE(!pal ? "NTSC" : progressive ? "PAL progressive" : "PAL");
    const int h = pal ? 576 : 480;
    auto src = testpic::natural2vuy(720, h);
    Converted whole = convert(src, 720, h, pal, 1, progressive);
    for (int bands : {2, 13, 1000}) {
      Converted cut = convert(src, 720, h, pal, bands, progressive);
      for (int p = 0; p < 3; p++) EXPECT_TRUE(whole.planes[p] == cut.planes[p]) << bands << " bands, plane " << p;
    }
  }
}

// Each field in a colour of its own: an interlaced frame of a moving coloured object looks like this
// locally. Every chroma line has to keep its field's colour. The same frame said to be progressive is one
// moment: each chroma line is the colour of its two frame lines together.
TEST(DVConvertTest, PalChromaLinesKeepTheirFieldsApartOnlyWhenThereAreTwo) {
  auto src = frame(720, 576, [](int, int y) { return y % 2 ? 200 : 60; }, [](int, int y) { return y % 2 ? 90 : 160; });
  Converted fields = convert(src, 720, 576, true);
  Converted frame = convert(src, 720, 576, true, 7, true);
  size_t wrong = 0;
  for (int r = 0; r < 288; r++)
    for (int k = 0; k < 360; k++) {
      wrong += fields.at(1, k, r) != (r % 2 ? 200 : 60);
      wrong += fields.at(2, k, r) != (r % 2 ? 90 : 160);
      wrong += frame.at(1, k, r) != 130 || frame.at(2, k, r) != 125;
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

// The conversion written the plain way, as a reference for the vector loops: each line's chroma taken
// apart with its end samples repeated, then filtered sample by sample.
Converted reference(const uint8_t *src, ptrdiff_t rowBytes, int width, int height, bool pal, bool progressive) {
  Converted c{width, height, pal, {}, {width, pal ? width / 2 : width / 4, pal ? width / 2 : width / 4}};
  const int chromaLines = pal ? height / 2 : height, pairs = width / 2;
  c.planes[0].resize(size_t(width) * height);
  for (int p = 1; p < 3; p++) c.planes[p].resize(size_t(c.linesize[p]) * chromaLines);
  auto chroma = [&](int p, int line, int i) { return int(src[line * rowBytes + 4 * std::clamp(i, 0, pairs - 1) + 2 * (p - 1)]); };
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) c.planes[0][size_t(y) * width + x] = src[y * rowBytes + 2 * x + 1];
  for (int p = 1; p < 3; p++) {
    for (int r = 0; r < chromaLines; r++) {
      for (int k = 0; k < c.linesize[p]; k++) {
        int v;
        if (pal && progressive) {
          v = (chroma(p, 2 * r, k) + chroma(p, 2 * r + 1, k) + 1) >> 1;
        } else if (pal) {
          // the field's two lines, 3:1 in the top field and 1:3 in the bottom one
          const int field = r % 2, m = r / 2, a = chroma(p, 4 * m + field, k), b = chroma(p, 4 * m + field + 2, k);
          v = field ? (a + 3 * b + 2) >> 2 : (3 * a + b + 2) >> 2;
        } else {
          v = (134 * (chroma(p, r, 2 * k) + chroma(p, r, 2 * k + 1)) - 6 * (chroma(p, r, 2 * k - 2) + chroma(p, r, 2 * k + 3)) +
               128) >> 8;
        }
        c.planes[p][size_t(r) * c.linesize[p] + k] = uint8_t(std::clamp(v, 0, 255));
      }
    }
  }
  return c;
}

// Every path (plain, SSE2, AVX2 where the processor has it) gives what the reference gives, on frames of
// random bytes with runs of values at 0 and 255 where the filters' overshoot clamps, at sizes where the
// vector loops stop short of the line's end or never start. The source rows are padded and start at an odd
// address; the planes are padded with a guard value that must stay untouched.
TEST(DVConvertTest, EveryPathMatchesThePlainFilters) {
  struct Size {
    int width, height;
    bool pal;
  };
  const Size sizes[] = {{720, 480, false}, {720, 576, true}, {4, 2, false},   {8, 6, false},  {36, 2, false},
                        {64, 4, false},    {68, 4, false},   {132, 10, false}, {4, 4, true},   {36, 8, true},
                        {100, 12, true},   {68, 20, true}};
  const qt::SimdLimitScope widestAfterwards;
  const qt::Simd paths[] = {qt::Simd::plain, qt::Simd::sse2, qt::Simd::avx2};
  std::mt19937 rng(5);
  for (const Size &size : sizes) {
    const int w = size.width, h = size.height;
    const ptrdiff_t rowBytes = 2 * w + 6;
    std::vector<uint8_t> buffer(size_t(rowBytes) * h + 1);
    uint8_t *src = buffer.data() + 1;
    for (size_t i = 0; i < buffer.size() - 1; i++) {
      const uint32_t roll = rng() % 8;  // runs of extremes next to each other, and everything in between
      src[i] = roll < 2 ? uint8_t(rng() % 3) : roll < 4 ? uint8_t(253 + rng() % 3) : uint8_t(rng());
    }
    for (bool progressive : {false, true}) {
      if (progressive && !size.pal) continue;
      const Converted want = reference(src, rowBytes, w, h, size.pal, progressive);
      for (qt::Simd path : paths) {
        qt::limitSimd(path);
        for (int bands : {1, 3}) {
          SCOPED_TRACE(testing::Message()
                       << w << "x" << h << (size.pal ? " PAL" : " NTSC") << (progressive ? " progressive" : "")
                       << ", path " << int(path) << ", " << bands << " bands");
          constexpr int kPad = 40;
          constexpr uint8_t kGuard = 0xA5;
          std::vector<uint8_t> planes[3];
          int linesize[3];
          for (int p = 0; p < 3; p++) {
            linesize[p] = want.linesize[p] + kPad;
            planes[p].assign(size_t(linesize[p]) * (want.planes[p].size() / size_t(want.linesize[p])), kGuard);
          }
          qt::DVConverter conv;
          ASSERT_TRUE(conv.prepare(w, h, size.pal, bands));
          conv.setFrame(
              src, rowBytes,
              {{planes[0].data(), planes[1].data(), planes[2].data()}, {linesize[0], linesize[1], linesize[2]}},
              progressive);
          for (int band = 0; band < conv.bands(); band++) conv.run(band);
          for (int p = 0; p < 3; p++) {
            size_t wrong = 0, overwritten = 0;
            for (size_t i = 0; i < planes[p].size(); i++) {
              const size_t line = i / size_t(linesize[p]), x = i % size_t(linesize[p]);
              if (x < size_t(want.linesize[p])) {
                wrong += planes[p][i] != want.planes[p][line * size_t(want.linesize[p]) + x];
              } else {
                overwritten += planes[p][i] != kGuard;
              }
            }
            EXPECT_EQ(0u, wrong) << "plane " << p;
            EXPECT_EQ(0u, overwritten) << "plane " << p;
          }
        }
      }
    }
  }
}

}  // namespace

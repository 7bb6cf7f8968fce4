// Offscreen worlds, matrices and the scaled decompression of 32-bit images.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "qt_images.h"
#include "qt_resample.h"
#include "qt_simd.h"

namespace {

struct WorldCase {
  OSType format;
  short width, height;
  long rowBytes;
};

TEST(GWorldTest, NewWorldsHaveExactRowsAndZeroedPixels) {
  const WorldCase cases[] = {
      {k2vuyPixelFormat, 720, 480, 1440},
      {k2vuyPixelFormat, 720, 576, 1440},
      {k32ARGBPixelFormat, 352, 240, 1408},
      {k32ARGBPixelFormat, 1, 1, 4},
  };
  for (const WorldCase &c : cases) {
    SCOPED_TRACE(c.width);
    Rect r;
    SetRect(&r, 0, 0, c.width, c.height);
    GWorldPtr gw = nullptr;
    ASSERT_EQ(noErr, QTNewGWorld(&gw, c.format, &r, nullptr, nullptr, 0));
    PixMapHandle pm = GetGWorldPixMap(gw);
    ASSERT_NE(nullptr, pm);
    EXPECT_TRUE(LockPixels(pm));
    EXPECT_EQ(c.rowBytes, QTGetPixMapHandleRowBytes(pm));
    EXPECT_EQ(c.format, (*pm)->pixelFormat);
    EXPECT_NE(nullptr, GetGWorldDevice(gw));
    Rect bounds;
    GetPortBounds(gw, &bounds);
    EXPECT_EQ(c.width, bounds.right);
    EXPECT_EQ(c.height, bounds.bottom);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(GetPixBaseAddr(pm));
    ASSERT_NE(nullptr, p);
    size_t bytes = size_t(c.rowBytes) * c.height;
    size_t nonZero = 0;
    for (size_t i = 0; i < bytes; i++) nonZero += p[i] != 0;
    EXPECT_EQ(0u, nonZero);
    std::memset(GetPixBaseAddr(pm), 0x5A, bytes);  // the whole block is the world's

    ImageDescriptionHandle idh = nullptr;
    ASSERT_EQ(noErr, MakeImageDescriptionForPixMap(pm, &idh));
    EXPECT_EQ(c.format, (*idh)->cType);
    EXPECT_EQ(c.width, (*idh)->width);
    EXPECT_EQ(c.height, (*idh)->height);
    EXPECT_EQ(c.format == k2vuyPixelFormat ? 16 : 32, (*idh)->depth);
    EXPECT_EQ(int32_t(sizeof(ImageDescription)), (*idh)->idSize);
    DisposeHandle(reinterpret_cast<Handle>(idh));
    DisposeGWorld(gw);
  }
}

TEST(GWorldTest, WorldOverCallerMemoryUsesIt) {
  const long rowBytes = 352 * 4 + 16;  // rows may be longer than the pixels they hold
  std::vector<uint8_t> mem(size_t(rowBytes) * 240, 0xEE);
  Rect r;
  SetRect(&r, 0, 0, 352, 240);
  GWorldPtr gw = nullptr;
  ASSERT_EQ(noErr, QTNewGWorldFromPtr(&gw, k32ARGBPixelFormat, &r, nullptr, nullptr, 0, mem.data(), rowBytes));
  EXPECT_EQ(reinterpret_cast<Ptr>(mem.data()), GetPixBaseAddr(GetGWorldPixMap(gw)));
  EXPECT_EQ(rowBytes, QTGetPixMapHandleRowBytes(GetGWorldPixMap(gw)));
  EXPECT_EQ(0xEE, mem[0]);  // the caller's memory is not cleared
  DisposeGWorld(gw);
  EXPECT_EQ(0xEE, mem[0]);
}

TEST(GWorldTest, BadWorldsAreRefused) {
  Rect good, empty, odd;
  SetRect(&good, 0, 0, 720, 480);
  SetRect(&empty, 0, 0, 0, 480);
  SetRect(&odd, 0, 0, 721, 480);
  uint8_t mem[16];
  GWorldPtr gw = reinterpret_cast<GWorldPtr>(&mem);
  EXPECT_EQ(paramErr, QTNewGWorld(&gw, k2vuyPixelFormat, &empty, nullptr, nullptr, 0));
  EXPECT_EQ(nullptr, gw);
  EXPECT_EQ(paramErr, QTNewGWorld(&gw, k2vuyPixelFormat, &odd, nullptr, nullptr, 0));
  EXPECT_EQ(paramErr, QTNewGWorld(&gw, FOUR_CC("yuvs"), &good, nullptr, nullptr, 0));
  EXPECT_EQ(paramErr, QTNewGWorld(&gw, k2vuyPixelFormat, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(paramErr, QTNewGWorldFromPtr(&gw, k32ARGBPixelFormat, &good, nullptr, nullptr, 0, mem, 720 * 4 - 1));
  EXPECT_EQ(paramErr, QTNewGWorldFromPtr(&gw, k32ARGBPixelFormat, &good, nullptr, nullptr, 0, nullptr, 720 * 4));
  EXPECT_EQ(nullptr, gw);
  ImageDescriptionHandle idh;
  EXPECT_EQ(paramErr, MakeImageDescriptionForPixMap(nullptr, &idh));
}

TEST(MatrixTest, ScaleAboutOriginAndAboutAPoint) {
  MatrixRecord m;
  SetIdentityMatrix(&m);
  EXPECT_EQ(fixed1, m.matrix[0][0]);
  EXPECT_EQ(fixed1, m.matrix[1][1]);
  EXPECT_EQ(fixed1, m.matrix[2][2]);
  EXPECT_EQ(0, m.matrix[0][1]);
  EXPECT_EQ(0, m.matrix[2][0]);

  ScaleMatrix(&m, X2Fix(720.0 / 352.0), X2Fix(2.0), 0, 0);
  EXPECT_EQ(X2Fix(720.0 / 352.0), m.matrix[0][0]);
  EXPECT_EQ(2 * fixed1, m.matrix[1][1]);
  EXPECT_EQ(0, m.matrix[2][0]);
  EXPECT_EQ(0, m.matrix[2][1]);

  // Scaling by 2 about (10, 20) keeps that point where it is: x' = 2x - 10.
  SetIdentityMatrix(&m);
  ScaleMatrix(&m, 2 * fixed1, 3 * fixed1, Long2Fix(10), Long2Fix(20));
  EXPECT_EQ(2 * fixed1, m.matrix[0][0]);
  EXPECT_EQ(3 * fixed1, m.matrix[1][1]);
  EXPECT_EQ(Long2Fix(-10), m.matrix[2][0]);
  EXPECT_EQ(Long2Fix(-40), m.matrix[2][1]);
}

// An ARGB image in memory with its world, and a decompression sequence drawing it into a destination world,
// set up as the frame scaler does.
class ScaleFixture {
 public:
  ScaleFixture(int srcW, int srcH, int dstW, int dstH)
      : srcW_(srcW), srcH_(srcH), dstW_(dstW), dstH_(dstH), src(size_t(srcW) * srcH * 4), dst(size_t(dstW) * dstH * 4) {
    SetRect(&srcRect_, 0, 0, short(srcW), short(srcH));
    SetRect(&dstRect_, 0, 0, short(dstW), short(dstH));
    EXPECT_EQ(noErr, QTNewGWorldFromPtr(&srcGW_, k32ARGBPixelFormat, &srcRect_, nullptr, nullptr, 0, src.data(), srcW * 4));
    EXPECT_EQ(noErr, QTNewGWorldFromPtr(&dstGW_, k32ARGBPixelFormat, &dstRect_, nullptr, nullptr, 0, dst.data(), dstW * 4));
    EXPECT_EQ(noErr, MakeImageDescriptionForPixMap(GetGWorldPixMap(srcGW_), &desc_));
    SetIdentityMatrix(&matrix);
    ScaleMatrix(&matrix, X2Fix(double(dstW) / srcW), X2Fix(double(dstH) / srcH), 0, 0);
  }
  ~ScaleFixture() {
    if (seq_) CDSequenceEnd(seq_);
    DisposeGWorld(srcGW_);
    DisposeGWorld(dstGW_);
    DisposeHandle(reinterpret_cast<Handle>(desc_));
  }
  OSErr begin() {
    return DecompressSequenceBeginS(&seq_, desc_, reinterpret_cast<Ptr>(src.data()), long(src.size()), dstGW_,
                                    GetGWorldDevice(dstGW_), nullptr, &matrix, 0, nullptr, 0, codecMaxQuality,
                                    bestFidelityCodec);
  }
  OSErr draw() {
    CodecFlags out = 0xFFFF;
    OSErr err = DecompressSequenceFrameS(seq_, reinterpret_cast<Ptr>(src.data()), long(src.size()), 0, &out, nullptr);
    EXPECT_EQ(0u, out);
    return err;
  }
  uint8_t *srcPixel(int x, int y) { return &src[(size_t(y) * srcW_ + x) * 4]; }
  const uint8_t *dstPixel(int x, int y) const { return &dst[(size_t(y) * dstW_ + x) * 4]; }

  int srcW_, srcH_, dstW_, dstH_;
  std::vector<uint8_t> src, dst;
  MatrixRecord matrix;
  ImageSequence seq_ = 0;
  GWorldPtr srcGW_ = nullptr, dstGW_ = nullptr;
  Rect srcRect_, dstRect_;
  ImageDescriptionHandle desc_ = nullptr;
};

struct SizeCase {
  int srcW, srcH, dstW, dstH;
};
const SizeCase kSizes[] = {
    {352, 240, 720, 480},   // VCD to NTSC DV
    {352, 288, 720, 576},   // VCD to PAL DV
    {720, 576, 720, 480},   // one direction only, shrinking
    {1920, 1080, 720, 480}, // shrinking both ways by uneven factors
    {3, 2, 720, 480},       // fewer source pixels than filter taps
};

TEST(ScaleTest, ConstantChannelsStayExactlyConstant) {
  for (const SizeCase &c : kSizes) {
    SCOPED_TRACE(testing::Message() << c.srcW << "x" << c.srcH << " -> " << c.dstW << "x" << c.dstH);
    ScaleFixture f(c.srcW, c.srcH, c.dstW, c.dstH);
    for (size_t i = 0; i < f.src.size(); i += 4) {
      f.src[i] = 255;
      f.src[i + 1] = 17;
      f.src[i + 2] = 128;
      f.src[i + 3] = 240;
    }
    ASSERT_EQ(noErr, f.begin());
    ASSERT_EQ(noErr, f.draw());
    size_t wrong = 0;
    for (size_t i = 0; i < f.dst.size(); i += 4)
      wrong += f.dst[i] != 255 || f.dst[i + 1] != 17 || f.dst[i + 2] != 128 || f.dst[i + 3] != 240;
    EXPECT_EQ(0u, wrong);
  }
}

TEST(ScaleTest, RampsStayMonotonicAndChannelsStaySeparate) {
  for (const SizeCase &c : kSizes) {
    SCOPED_TRACE(testing::Message() << c.srcW << "x" << c.srcH << " -> " << c.dstW << "x" << c.dstH);
    ScaleFixture f(c.srcW, c.srcH, c.dstW, c.dstH);
    // Red rises to the right, green downwards, blue falls to the right: each channel depends on one
    // direction only, so any mixing of channels or directions shows.
    for (int y = 0; y < c.srcH; y++) {
      for (int x = 0; x < c.srcW; x++) {
        uint8_t *p = f.srcPixel(x, y);
        p[0] = 255;
        p[1] = uint8_t(16 + 219 * x / std::max(1, c.srcW - 1));
        p[2] = uint8_t(16 + 224 * y / std::max(1, c.srcH - 1));
        p[3] = uint8_t(240 - 224 * x / std::max(1, c.srcW - 1));
      }
    }
    ASSERT_EQ(noErr, f.begin());
    ASSERT_EQ(noErr, f.draw());
    int faults = 0;
    for (int y = 0; y < c.dstH; y++) {
      for (int x = 0; x < c.dstW; x++) {
        const uint8_t *p = f.dstPixel(x, y);
        faults += p[0] != 255;
        if (x > 0) {
          faults += p[1] < f.dstPixel(x - 1, y)[1];
          faults += p[3] > f.dstPixel(x - 1, y)[3];
        }
        if (y > 0) {
          faults += p[2] < f.dstPixel(x, y - 1)[2];
          faults += p[1] != f.dstPixel(x, y - 1)[1];
        }
        if (x > 0) faults += p[2] != f.dstPixel(x - 1, y)[2];
      }
    }
    EXPECT_EQ(0, faults);
    // The ends of the ramps stay near the ends of the range.
    EXPECT_NEAR(16, f.dstPixel(0, 0)[1], 3);
    EXPECT_NEAR(235, f.dstPixel(c.dstW - 1, 0)[1], 3);
  }
}

// A smooth wave sampled at pixel centres, scaled up, matches the wave sampled at the new pixel centres:
// the filter is a good interpolator and the two grids are aligned (a shift of half a pixel or a
// linear-only filter fails this).
TEST(ScaleTest, UpscaledWaveFollowsTheWave) {
  const int srcW = 352, srcH = 240, dstW = 720, dstH = 480;
  ScaleFixture f(srcW, srcH, dstW, dstH);
  auto wave = [](double u, double v) { return 128 + 80 * std::sin(u * 2 * M_PI / 9.0) * std::cos(v * 2 * M_PI / 7.0); };
  for (int y = 0; y < srcH; y++)
    for (int x = 0; x < srcW; x++) {
      uint8_t *p = f.srcPixel(x, y);
      p[0] = 255;
      p[1] = p[2] = p[3] = uint8_t(std::lround(wave(x, y)));
    }
  ASSERT_EQ(noErr, f.begin());
  ASSERT_EQ(noErr, f.draw());
  double se = 0;
  long n = 0;
  for (int y = 8; y < dstH - 8; y++)
    for (int x = 8; x < dstW - 8; x++) {
      double u = (x + 0.5) * srcW / dstW - 0.5, v = (y + 0.5) * srcH / dstH - 0.5;
      double d = f.dstPixel(x, y)[2] - wave(u, v);
      se += d * d;
      n++;
    }
  double psnr = 10 * std::log10(255.0 * 255.0 / (se / n));
  EXPECT_GT(psnr, 44.0);  // bilinear interpolation gives about 35 dB here, a grid shifted by half a pixel far less
}

// The pixel loops exist for 256-bit and for 128-bit vectors and without vectors; the tests above run the
// widest the processor has, and the narrower ones have to give the same bytes.
TEST(ScaleTest, WideAndNarrowVectorLoopsAgree) {
  const qt::SimdLimitScope widestAfterwards;
  for (const SizeCase &c : kSizes) {
    SCOPED_TRACE(testing::Message() << c.srcW << "x" << c.srcH << " -> " << c.dstW << "x" << c.dstH);
    ScaleFixture f(c.srcW, c.srcH, c.dstW, c.dstH);
    std::mt19937 rng(5);
    for (uint8_t &b : f.src) b = uint8_t(rng());
    ASSERT_EQ(noErr, f.begin());
    qt::limitSimd(qt::Simd::avx2);
    ASSERT_EQ(noErr, f.draw());
    const std::vector<uint8_t> wide = f.dst;
    for (const qt::Simd narrower : {qt::Simd::sse2, qt::Simd::plain}) {
      qt::limitSimd(narrower);
      ASSERT_EQ(noErr, f.draw());
      EXPECT_TRUE(wide == f.dst) << "path " << int(narrower);
    }
  }
}

// The resampler filters each band's source rows as its output rows come to need them, from the band's first
// row on; a window of the output starts the same way at its first row. Every window has to hold the bytes of
// that part of the whole output, wherever it starts and however many rows it has.
TEST(ScaleTest, AnyWindowOfTheOutputHoldsThoseBytesOfTheWhole) {
  for (const SizeCase &c : kSizes) {
    SCOPED_TRACE(testing::Message() << c.srcW << "x" << c.srcH << " -> " << c.dstW << "x" << c.dstH);
    std::mt19937 rng(11);
    std::vector<uint8_t> src(size_t(c.srcW) * c.srcH * 4);
    for (uint8_t &b : src) b = uint8_t(rng());
    const ptrdiff_t dstRow = ptrdiff_t(c.dstW) * 4;
    qt::Resampler whole;
    ASSERT_TRUE(whole.prepare(c.srcW, c.srcH, c.dstW, c.dstH, 0, 0, c.dstW, c.dstH));
    std::vector<uint8_t> all(size_t(dstRow) * c.dstH);
    whole.run(src.data(), c.srcW * 4, all.data(), dstRow);
    struct Window {
      int left, top, width, height;
    };
    const Window windows[] = {{0, 1, c.dstW, c.dstH - 1}, {0, 37, c.dstW, 5}, {13, c.dstH - 3, c.dstW - 20, 3},
                              {1, c.dstH / 2, 1, 1}};
    for (const Window &w : windows) {
      SCOPED_TRACE(testing::Message() << "window at " << w.left << "," << w.top << " of " << w.width << "x" << w.height);
      qt::Resampler part;
      ASSERT_TRUE(part.prepare(c.srcW, c.srcH, c.dstW, c.dstH, w.left, w.top, w.width, w.height));
      std::vector<uint8_t> out(size_t(w.width) * 4 * w.height);
      part.run(src.data(), c.srcW * 4, out.data(), ptrdiff_t(w.width) * 4);
      int wrongRows = 0;
      for (int y = 0; y < w.height; y++)
        wrongRows += std::memcmp(&out[size_t(y) * w.width * 4], &all[size_t(w.top + y) * dstRow + size_t(w.left) * 4],
                                 size_t(w.width) * 4) != 0;
      EXPECT_EQ(0, wrongRows);
    }
  }
}

// The '2vuy' rows that packing a 32-bit drawing gives: Cb, Y'0, Cr, Y'1 of each pair, the chroma of the even
// pixel. A drawing of odd width in a wider world ends with Cb, Y' and Cr of its last pixel; the rest stays zero.
std::vector<uint8_t> packedRows(const std::vector<uint8_t> &argb, int width, int height, int worldWidth) {
  std::vector<uint8_t> rows(size_t(worldWidth) * 2 * height, 0);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      const uint8_t *p = &argb[(size_t(y) * width + x) * 4];
      uint8_t *q = &rows[size_t(y) * worldWidth * 2 + size_t(x) * 2];
      q[1] = p[1];  // Y' of every pixel
      if (x & 1) continue;
      q[0] = p[2];  // the even pixel's chroma
      q[2] = p[3];
    }
  return rows;
}

// A '2vuy' world as the destination: only the samples '2vuy' keeps are filtered, and they have to be the bytes
// of the 32-bit drawing packed, at every size (odd widths, reductions, the same size) and translation, on
// every vector path. A drawing that would start on the odd pixel of a pair is refused.
TEST(ScaleTest, PackedWorldGetsThePackedBytesOfTheDrawing) {
  const qt::SimdLimitScope widestAfterwards;
  struct Case {
    SizeCase size;
    int left, top;  // translation of the drawn image
  };
  std::vector<Case> cases;
  for (const SizeCase &c : kSizes) cases.push_back({c, 0, 0});
  cases.push_back({{351, 239, 719, 479}, 0, 0});  // odd widths
  cases.push_back({{64, 32, 64, 32}, 0, 0});      // the same size
  cases.push_back({{64, 32, 130, 40}, -3, 2});    // moved: the image's pixel 3 on the port's first
  cases.push_back({{64, 32, 130, 40}, 4, -1});
  for (const Case &c : cases) {
    const SizeCase &z = c.size;
    SCOPED_TRACE(testing::Message() << z.srcW << "x" << z.srcH << " -> " << z.dstW << "x" << z.dstH << " at "
                                    << c.left << "," << c.top);
    ScaleFixture f(z.srcW, z.srcH, z.dstW, z.dstH);
    std::mt19937 rng(13);
    for (uint8_t &b : f.src) b = uint8_t(rng());
    TranslateMatrix(&f.matrix, Long2Fix(c.left), Long2Fix(c.top));
    ASSERT_EQ(noErr, f.begin());
    ASSERT_EQ(noErr, f.draw());
    const int worldWidth = z.dstW + (z.dstW & 1);
    // Drawn into a world of the frame's width rounded up to whole pairs, as the frame scaler does.
    const std::vector<uint8_t> want = packedRows(f.dst, z.dstW, z.dstH, worldWidth);
    std::vector<uint8_t> rows(want.size(), 0);
    Rect bounds;
    SetRect(&bounds, 0, 0, short(worldWidth), short(z.dstH));
    GWorldPtr world = nullptr;
    ASSERT_EQ(noErr, QTNewGWorldFromPtr(&world, k2vuyPixelFormat, &bounds, nullptr, nullptr, 0, rows.data(),
                                        worldWidth * 2));
    ImageSequence seq = 0;
    ASSERT_EQ(noErr, DecompressSequenceBeginS(&seq, f.desc_, nullptr, 0, world, nullptr, nullptr, &f.matrix, 0, nullptr, 0,
                                              codecMaxQuality, bestFidelityCodec));
    for (const qt::Simd path : {qt::Simd::avx2, qt::Simd::sse2, qt::Simd::plain}) {
      qt::limitSimd(path);
      std::fill(rows.begin(), rows.end(), 0);
      CodecFlags out = 0;
      ASSERT_EQ(noErr, DecompressSequenceFrameS(seq, reinterpret_cast<Ptr>(f.src.data()), long(f.src.size()), 0, &out,
                                                nullptr));
      int wrongRows = 0;
      for (int y = 0; y < z.dstH; y++)
        wrongRows += std::memcmp(&rows[size_t(y) * worldWidth * 2], &want[size_t(y) * worldWidth * 2],
                                 size_t(worldWidth) * 2) != 0;
      EXPECT_EQ(0, wrongRows) << "path " << int(path);
    }
    EXPECT_EQ(noErr, CDSequenceEnd(seq));
    DisposeGWorld(world);
  }

  // The first pixel drawn would be the odd one of a pair.
  ScaleFixture f(64, 32, 64, 32);
  std::vector<uint8_t> rows(64 * 2 * 32);
  Rect bounds;
  SetRect(&bounds, 0, 0, 64, 32);
  GWorldPtr world = nullptr;
  ASSERT_EQ(noErr, QTNewGWorldFromPtr(&world, k2vuyPixelFormat, &bounds, nullptr, nullptr, 0, rows.data(), 128));
  TranslateMatrix(&f.matrix, Long2Fix(1), 0);
  ImageSequence seq = 1234;
  EXPECT_EQ(codecUnimpErr, DecompressSequenceBeginS(&seq, f.desc_, nullptr, 0, world, nullptr, nullptr, &f.matrix, 0,
                                                    nullptr, 0, codecMaxQuality, bestFidelityCodec));
  EXPECT_EQ(0u, seq);
  DisposeGWorld(world);
}

TEST(ScaleTest, IdentityMatrixCopiesBytesExactly) {
  ScaleFixture f(720, 480, 720, 480);
  std::mt19937 rng(7);
  for (uint8_t &b : f.src) b = uint8_t(rng());
  EXPECT_EQ(fixed1, f.matrix.matrix[0][0]);
  ASSERT_EQ(noErr, f.begin());
  ASSERT_EQ(noErr, f.draw());
  EXPECT_TRUE(f.src == f.dst);
}

TEST(ScaleTest, TranslatedImageIsClippedToThePort) {
  ScaleFixture f(64, 32, 64, 32);
  std::mt19937 rng(3);
  for (uint8_t &b : f.src) b = uint8_t(rng() | 1);
  SetIdentityMatrix(&f.matrix);
  f.matrix.matrix[2][0] = Long2Fix(10);
  f.matrix.matrix[2][1] = Long2Fix(5);
  ASSERT_EQ(noErr, f.begin());
  ASSERT_EQ(noErr, f.draw());
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 64; x++) {
      bool inside = x >= 10 && y >= 5;
      const uint8_t *p = f.dstPixel(x, y);
      if (inside) {
        ASSERT_EQ(0, std::memcmp(p, f.srcPixel(x - 10, y - 5), 4)) << x << "," << y;
      } else {
        ASSERT_EQ(0, p[0] | p[1] | p[2] | p[3]) << x << "," << y;
      }
    }
}

TEST(ScaleTest, ErrorsOfDecompressionSequences) {
  ScaleFixture f(352, 240, 720, 480);
  CodecFlags out;
  EXPECT_EQ(paramErr, DecompressSequenceFrameS(987654, reinterpret_cast<Ptr>(f.src.data()), long(f.src.size()), 0, &out, nullptr));
  EXPECT_EQ(paramErr, CDSequenceEnd(987654));

  ASSERT_EQ(noErr, f.begin());
  // Fewer bytes than one image.
  EXPECT_EQ(codecSizeErr, DecompressSequenceFrameS(f.seq_, reinterpret_cast<Ptr>(f.src.data()), 352 * 4 * 240 - 240, 0, &out, nullptr));
  EXPECT_EQ(noErr, CDSequenceEnd(f.seq_));
  EXPECT_EQ(paramErr, CDSequenceEnd(f.seq_));
  f.seq_ = 0;

  ImageSequence seq = 1234;
  MatrixRecord rotate;
  SetIdentityMatrix(&rotate);
  rotate.matrix[0][1] = fixed1;
  EXPECT_EQ(codecUnimpErr, DecompressSequenceBeginS(&seq, f.desc_, nullptr, 0, f.dstGW_, nullptr, nullptr, &rotate, 0,
                                                    nullptr, 0, codecMaxQuality, bestFidelityCodec));
  EXPECT_EQ(0u, seq);
  (*f.desc_)->cType = FOUR_CC("jpeg");
  EXPECT_EQ(noCodecErr, DecompressSequenceBeginS(&seq, f.desc_, nullptr, 0, f.dstGW_, nullptr, nullptr, &f.matrix, 0,
                                                 nullptr, 0, codecMaxQuality, bestFidelityCodec));
}

}  // namespace

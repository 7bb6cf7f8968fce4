// Frames of DV's size scaled into a '2vuy' world are left there as the picture (qt_deferred_pixels.h), and the
// DV compressor takes its planes from the picture: the DV bytes must be those of the packed road (the frame
// packed into memory of its own, copied into a world and compressed from the rows), for every layout, whether
// the frame is compressed in its call or on the frame encoders' threads; and whoever reads the world's pixels
// afterwards gets the packed frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "mmqt.h"
#include "mmqt_scaler_internal.h"
#include "qt_deferred_compression.h"
#include "qt_deferred_pixels.h"
#include "qt_images.h"
#include "qt_workers.h"

namespace {

// A 'j420' picture of noise over the whole range (0 and 255 included, where the chroma spreading is bounded
// hardest), with padding at the end of every plane line.
struct Planes {
  int32_t ls[3];
  std::vector<uint8_t> bytes[3];
  const uint8_t *planes[3];
  Planes(int w, int h, uint32_t seed) {
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    ls[0] = w + 32;
    ls[1] = ls[2] = cw + 16;
    std::mt19937 rng(seed);
    for (int p = 0; p < 3; p++) {
      const int lines = p ? ch : h;
      bytes[p].assign(size_t(ls[p]) * size_t(lines), 0);
      for (auto &b : bytes[p]) {
        const uint32_t r = rng();
        b = uint8_t(r % 7 == 0 ? (r & 8 ? 255 : 0) : r >> 8);
      }
      planes[p] = bytes[p].data();
    }
  }
  void scribble() {  // the caller's planes are its own again once the scaler returns
    for (auto &plane : bytes) std::fill(plane.begin(), plane.end(), uint8_t(0x3C));
  }
};

struct World {
  GWorldPtr gw = nullptr;
  PixMapHandle pm = nullptr;
  World(short w, short h) {
    Rect r;
    SetRect(&r, 0, 0, w, h);
    EXPECT_EQ(noErr, QTNewGWorld(&gw, k2vuyPixelFormat, &r, nullptr, nullptr, 0));
    pm = GetGWorldPixMap(gw);
  }
  ~World() { DisposeGWorld(gw); }
};

struct Scaler {
  qcScaler s = nullptr;
  Scaler(int sw, int sh, int dw, int dh, UInt32 layout, bool to420) {
    EXPECT_EQ(0, qcScaler_New(&s, UInt32(sw), UInt32(sh), kJ420PixelFormat, UInt32(dw), UInt32(dh), k2vuyPixelFormat));
    qcScaler_SetSourceLayout(s, layout);
    if (to420) qcScaler_SetDestinationLayout(s, kQcScalerDestinationChroma420);
  }
  ~Scaler() { EXPECT_EQ(0, qcScaler_Dispose(&s)); }
};

struct Sequence {
  ImageSequence id = 0;
  explicit Sequence(PixMapHandle pm) {
    EXPECT_EQ(noErr, CompressSequenceBegin(&id, pm, nullptr, nullptr, nullptr, 0, kDVCNTSCCodecType, anyCodec,
                                           codecMaxQuality, 0, 1, nullptr, codecFlagUpdatePrevious, nullptr));
  }
  ~Sequence() { EXPECT_EQ(noErr, CDSequenceEnd(id)); }
  std::vector<uint8_t> compress(PixMapHandle pm, long frameBytes) {
    std::vector<uint8_t> dv(static_cast<size_t>(frameBytes));
    long size = 0;
    EXPECT_EQ(noErr, CompressSequenceFrame(id, pm, nullptr, 0, reinterpret_cast<Ptr>(dv.data()), &size, nullptr,
                                           nullptr));
    EXPECT_EQ(frameBytes, size);
    return dv;
  }
};

void setFields(PixMapHandle pm, short fields) {
  (*pm)->fieldInfo = FieldInfoImageDescriptionExtension2{
      uint8_t(fields), uint8_t(fields == 2 ? kQTFieldDetailSpatialFirstLineLate : kQTFieldDetailUnknown)};
}

struct LayoutCase {
  const char *name;
  short height;     // 576 PAL, 480 NTSC
  UInt32 layout;    // of the pictures
  short fields;     // what the pixel map says: 1, 2, or 0 (nothing)
  bool kept;        // the frame stays a picture (else it is packed at once)
  bool straight;    // DV's planes come straight from the picture (else it is drawn and converted)
};

void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

constexpr UInt32 kInterlaced = kQcScalerInterlaced, kTopFirst = kQcScalerInterlaced | kQcScalerTopFieldFirst;

class DeferredFrames : public ::testing::TestWithParam<LayoutCase> {};

// The packed road, the shortcut compressed in its call (each frame with other vector loops), and the shortcut
// on the frame encoders' threads with the caller's planes and the world drawn again before the frames are
// encoded: the same DV bytes, frame by frame.
TEST_P(DeferredFrames, GiveTheDVBytesOfThePackedFrame) {
  const LayoutCase &c = GetParam();
  const bool pal = c.height == 576;
  const long frameBytes = pal ? 144000 : 120000;
  const size_t frameSize = size_t(720) * size_t(c.height) * 2;
  constexpr int kPictures = 3;

  // The packed road: the scaler writes memory of its own, which is copied into the world and compressed.
  std::vector<std::vector<uint8_t>> expected;
  {
    Scaler scaler(720, c.height, 720, c.height, c.layout, pal);
    World world(720, c.height);
    setFields(world.pm, c.fields);
    Sequence seq(world.pm);
    std::vector<uint8_t> packed(frameSize);
    for (int i = 0; i < kPictures; i++) {
      Planes pic(720, c.height, uint32_t(i + 1));
      ASSERT_EQ(0, qcScaler_Scale(scaler.s, pic.planes, pic.ls, packed.data()));
      ASSERT_FALSE(qt::deferredPicture(world.pm));
      std::memcpy(GetPixBaseAddr(world.pm), packed.data(), frameSize);
      expected.push_back(seq.compress(world.pm, frameBytes));
    }
  }

  Scaler scaler(720, c.height, 720, c.height, c.layout, pal);
  World world(720, c.height);
  setFields(world.pm, c.fields);
  uint8_t *pixels = reinterpret_cast<uint8_t *>(GetPixBaseAddr(world.pm));
  Sequence seq(world.pm);
  for (int i = 0; i < kPictures; i++) {
    Planes pic(720, c.height, uint32_t(i + 1));
    // Each picture with other loops: plain, 128-bit, 256-bit where the processor has them.
    qt::limitSimd(qt::Simd(i));
    ASSERT_EQ(0, qcScaler_Scale(scaler.s, pic.planes, pic.ls, pixels));
    qt::limitSimd(qt::Simd::avx2);
    pic.scribble();
    std::shared_ptr<const qt::DeferredPicture> picture = qt::deferredPicture(world.pm);
    ASSERT_EQ(c.kept, bool(picture)) << "the frame stays a picture";
    if (picture) {
      std::vector<uint8_t> scratch(size_t(720) * size_t(c.height) * 3 / 2);
      qt::PlaneSet planes = {{scratch.data(), scratch.data() + 720 * c.height, scratch.data() + 720 * c.height * 5 / 4},
                             {720, 360, 360}};
      EXPECT_EQ(c.straight, picture->planes420(planes, c.fields == 1));
    }
    EXPECT_EQ(expected[size_t(i)], seq.compress(world.pm, frameBytes)) << "frame " << i << " in its call";
  }

  if (qt::usableCPUs() < 2) GTEST_SKIP() << "with one CPU every frame is compressed in its call";
  std::vector<std::shared_ptr<qt::PendingDVFrame>> frames;
  {
    qt::CompressionDeferral deferral;
    std::vector<uint8_t> untouched(size_t(frameBytes), 0xCD);
    for (int i = 0; i < kPictures; i++) {
      Planes pic(720, c.height, uint32_t(i + 1));
      ASSERT_EQ(0, qcScaler_Scale(scaler.s, pic.planes, pic.ls, pixels));
      pic.scribble();
      long size = 0;
      ASSERT_EQ(noErr, CompressSequenceFrame(seq.id, world.pm, nullptr, 0, reinterpret_cast<Ptr>(untouched.data()),
                                             &size, nullptr, nullptr));
      frames.push_back(deferral.take(untouched.data()));
      ASSERT_TRUE(frames.back());
    }
    Planes other(720, c.height, 99);
    ASSERT_EQ(0, qcScaler_Scale(scaler.s, other.planes, other.ls, pixels));  // the world drawn again at once
  }
  for (int i = 0; i < kPictures; i++) {
    ASSERT_EQ(noErr, frames[size_t(i)]->wait());
    EXPECT_TRUE(std::equal(frames[size_t(i)]->bytes(), frames[size_t(i)]->bytes() + frameBytes,
                           expected[size_t(i)].begin()))
        << "frame " << i << " deferred";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DeferredFrames,
    ::testing::Values(LayoutCase{"pal_progressive", 576, 0, 1, true, true},
                      LayoutCase{"pal_bottom_first", 576, kInterlaced, 2, true, true},
                      LayoutCase{"pal_top_first", 576, kTopFirst, 2, true, true},
                      // The map's fields disagreeing with the picture's: the spread chroma is decimated as
                      // the map says, which only the drawn rows give.
                      LayoutCase{"pal_interlaced_said_progressive", 576, kTopFirst, 1, true, false},
                      LayoutCase{"pal_progressive_said_nothing", 576, 0, 0, true, false},
                      LayoutCase{"pal_mpeg1_chroma", 576, kQcScalerChromaCentred, 1, false, false},
                      LayoutCase{"pal_top_first_mpeg1_chroma", 576, kTopFirst | kQcScalerChromaCentred, 2, false, false},
                      LayoutCase{"ntsc_progressive", 480, 0, 1, false, false},
                      LayoutCase{"ntsc_top_first", 480, kTopFirst, 2, false, false},
                      LayoutCase{"ntsc_bottom_first", 480, kInterlaced, 2, false, false}),
    [](const ::testing::TestParamInfo<LayoutCase> &info) { return std::string(info.param.name); });

// Whoever asks the world for its pixels after such a frame gets the packed frame; a frame that another
// scaler writes into the world's memory afterwards replaces the picture; memory that is no world's is
// written at once.
TEST(DeferredFrames, AWorldReadAfterwardsHoldsThePackedFrame) {
  for (const UInt32 layout : {0u, kInterlaced, kTopFirst, kTopFirst | kQcScalerChromaCentred}) {
    for (const bool pal : {true, false}) {
      const short height = pal ? 576 : 480;
      const size_t frameSize = size_t(720) * size_t(height) * 2;
      Scaler scaler(720, height, 720, height, layout, pal);
      Planes pic(720, height, layout + 7);
      std::vector<uint8_t> packed(frameSize);
      ASSERT_EQ(0, qcScaler_Scale(scaler.s, pic.planes, pic.ls, packed.data()));

      // Only PAL's frames with co-sited chroma stay pictures; the others are packed at once.
      const bool kept = pal && !(layout & kQcScalerChromaCentred);
      World world(720, height);
      uint8_t *pixels = reinterpret_cast<uint8_t *>(GetPixBaseAddr(world.pm));
      ASSERT_EQ(0, qcScaler_Scale(scaler.s, pic.planes, pic.ls, pixels));
      pic.scribble();
      ASSERT_EQ(kept, bool(qt::deferredPicture(world.pm)));
      EXPECT_EQ(pixels, reinterpret_cast<uint8_t *>(GetPixBaseAddr(world.pm)));
      EXPECT_FALSE(qt::deferredPicture(world.pm)) << "drawn once asked for";
      EXPECT_EQ(0, std::memcmp(pixels, packed.data(), frameSize)) << layout << " " << pal;

      // Locking the pixels draws them too.
      Planes second(720, height, layout + 8);
      ASSERT_EQ(0, qcScaler_Scale(scaler.s, second.planes, second.ls, packed.data()));
      ASSERT_EQ(0, qcScaler_Scale(scaler.s, second.planes, second.ls, pixels));
      EXPECT_TRUE(LockPixels(world.pm));
      EXPECT_EQ(0, std::memcmp(pixels, packed.data(), frameSize)) << layout << " " << pal;

      // A scaled picture written into the world's memory by another scaler is what the world then holds.
      ASSERT_EQ(0, qcScaler_Scale(scaler.s, pic.planes, pic.ls, pixels));
      ASSERT_EQ(kept, bool(qt::deferredPicture(world.pm)));
      Scaler small(352, 288, 720, height, layout, pal);
      Planes vcd(352, 288, 5);
      ASSERT_EQ(0, qcScaler_Scale(small.s, vcd.planes, vcd.ls, packed.data()));
      ASSERT_EQ(0, qcScaler_Scale(small.s, vcd.planes, vcd.ls, pixels));
      EXPECT_FALSE(qt::deferredPicture(world.pm));
      EXPECT_EQ(0, std::memcmp(GetPixBaseAddr(world.pm), packed.data(), frameSize)) << layout << " " << pal;
    }
  }
}

}  // namespace

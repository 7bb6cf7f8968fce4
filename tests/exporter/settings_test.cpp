// The exporter's settings container: the stored 122 bytes are adopted, malformed containers are refused.
#include <gtest/gtest.h>

#include <functional>

#include "exporter_test_support.h"
#include "mac_files.h"
#include "qt_components.h"
#include "qt_export.h"

namespace {

using dvtest::SettingsBytes;

// Overwrites four big-endian bytes at a fixed offset, unlike the appending helper in the support
// file.
void putBE32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

// Opens the DV exporter with the same description Export uses.
struct Exporter {
  Exporter() {
    ComponentDescription d{FOUR_CC("spit"), FOUR_CC("dvc!"), FOUR_CC("appl"), 0x8000, 0x8000};
    ci = OpenComponent(FindNextComponent(nullptr, &d));
  }
  ~Exporter() { CloseComponent(ci); }
  OSErr adopt(const std::vector<uint8_t> &bytes) {
    Handle h = nullptr;
    // Returns memFullErr when the handle cannot be made. The handle is disposed after adoption
    // either way.
    if (PtrToHand(bytes.data(), &h, long(bytes.size()))) return memFullErr;
    OSErr err = MovieExportSetSettingsFromAtomContainer(ci, h);
    DisposeHandle(h);
    return err;
  }
  ComponentInstance ci;
};

TEST(Settings, StoredContainerIsAdoptedForBothStandards) {
  // 12 bytes of prefix plus the 110-byte root.
  ASSERT_EQ(SettingsBytes(false).size(), 122u);
  Exporter e;
  EXPECT_EQ(e.adopt(SettingsBytes(false)), noErr);
  EXPECT_EQ(e.adopt(SettingsBytes(true)), noErr);
  // All three containers go to one instance in sequence, so each adoption also replaces the one
  // before it.
  EXPECT_EQ(e.adopt(SettingsBytes(true, false)), noErr);
}

struct Malformed {
  const char *name;
  // spoil damages an NTSC container in place. name is used both as the test name and for printing.
  std::function<void(std::vector<uint8_t> &)> spoil;
};

// Lets gtest print the case by name instead of dumping the struct's bytes.
void PrintTo(const Malformed &m, std::ostream *os) { *os << m.name; }

class MalformedSettings : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedSettings, AreRefusedWithAStatus) {
  std::vector<uint8_t> bytes = SettingsBytes(false);
  GetParam().spoil(bytes);
  Exporter e;
  EXPECT_EQ(e.adopt(bytes), paramErr);
}

INSTANTIATE_TEST_SUITE_P(
    Containers, MalformedSettings,
    ::testing::Values(
        Malformed{"truncated", [](auto &b) { b.resize(121); }},
        Malformed{"headerOnlyHalf", [](auto &b) { b.resize(8); }},
        Malformed{"trailingByte", [](auto &b) { b.push_back(0); }},
        Malformed{"rootOverruns", [](auto &b) { putBE32(b, 12, 111); }},
        Malformed{"rootTooShort", [](auto &b) { putBE32(b, 12, 19); }},
        Malformed{"rootSizeZero", [](auto &b) { putBE32(b, 12, 0); }},
        Malformed{"childCountOverruns", [](auto &b) { b[27] = 5; }},
        Malformed{"childCountShort", [](auto &b) { b[27] = 3; }},
        Malformed{"childCountHuge", [](auto &b) { b[26] = 0xFF, b[27] = 0xFF; }},
        Malformed{"leafBelowHeader", [](auto &b) { putBE32(b, 32, 19); }},
        Malformed{"leafOverrunsParent", [](auto &b) { putBE32(b, 98, 25); }},
        Malformed{"leafHugeSize", [](auto &b) { putBE32(b, 74, 0xFFFFFFF0u); }},
        Malformed{"leafClaimsChildren", [](auto &b) { b[47] = 1; }},
        Malformed{"noRoot", [](auto &b) { putBE32(b, 16, FOUR_CC("xxxx")); }},
        Malformed{"standardNeitherNTSCnorPAL", [](auto &b) { b[52] = 2; }},
        Malformed{"otherFormat", [](auto &b) { putBE32(b, 94, FOUR_CC("dvcp")); }},
        Malformed{"otherSoundRate", [](auto &b) { putBE32(b, 118, 44100); }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Settings, MissingHandleOrInstanceIsRefused) {
  Exporter e;
  EXPECT_EQ(MovieExportSetSettingsFromAtomContainer(e.ci, nullptr), paramErr);
  Handle h = nullptr;
  std::vector<uint8_t> bytes = SettingsBytes(false);
  PtrToHand(bytes.data(), &h, long(bytes.size()));
  // A null instance is refused before the handle is looked at.
  EXPECT_EQ(MovieExportSetSettingsFromAtomContainer(nullptr, h), badComponentInstance);
  DisposeHandle(h);
}

TEST(Settings, RefusedContainerLeavesTheSettingsInForce) {
  // PAL adopted, then an NTSC container with a bad atom: the export still writes PAL frames.
  dvtest::TempFolder tmp;
  ComponentDescription d{FOUR_CC("spit"), FOUR_CC("dvc!"), FOUR_CC("appl"), 0x8000, 0x8000};
  // A raw instance is opened here because the export below needs the same instance that adopted
  // the settings.
  ComponentInstance ci = OpenComponent(FindNextComponent(nullptr, &d));
  auto adopt = [&](const std::vector<uint8_t> &bytes) {
    Handle h = nullptr;
    PtrToHand(bytes.data(), &h, long(bytes.size()));
    OSErr err = MovieExportSetSettingsFromAtomContainer(ci, h);
    DisposeHandle(h);
    return err;
  };
  ASSERT_EQ(adopt(SettingsBytes(true)), noErr);
  std::vector<uint8_t> bad = SettingsBytes(false);
  // Offset 53 holds the 'lock' size, 21 in a valid container.
  putBE32(bad, 53, 22);  // 'lock' atom one byte too long
  ASSERT_EQ(adopt(bad), paramErr);

  dvtest::VideoSource video;
  video.frames = &dvtest::DVFrames(true);
  video.samples = 3;
  video.scale = 25;
  video.duration = 1;
  video.pal = true;
  long track;
  ASSERT_EQ(MovieExportAddDataSource(ci, FOUR_CC("vide"), 25, &track, dvtest::VideoProperty, dvtest::VideoData,
                                     &video),
            noErr);
  FSSpec spec;
  std::string path = tmp.file("pal.dv");
  NativePathNameToFSSpec(path.c_str(), &spec, 0);
  AliasHandle alias = nullptr;
  ASSERT_EQ(NewAliasMinimal(&spec, &alias), noErr);
  EXPECT_EQ(MovieExportFromProceduresToDataRef(ci, reinterpret_cast<Handle>(alias), FOUR_CC("alis")), noErr);
  // Three frames of 144000 bytes show that the PAL standard stayed in force after the NTSC
  // container was refused.
  EXPECT_EQ(dvtest::FileSize(path), 3u * 144000);
  DisposeHandle(reinterpret_cast<Handle>(alias));
  CloseComponent(ci);
}

}  // namespace

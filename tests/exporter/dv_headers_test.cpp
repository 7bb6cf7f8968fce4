// The frames say consumer DV: what libdv reads from their headers and what MediaInfo names them.
#include <gtest/gtest.h>

#include <libdv/dv.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <ctime>
#include <memory>
#include <regex>

#include "exporter_test_support.h"
#include "qt_dv_writer.h"

namespace {

using dvtest::SoundSource;
using dvtest::VideoSource;

// The exported file plus the wall-clock seconds read just before and just after the export; the
// recording date in the frames must fall on the day of one of them.
struct Exported {
  std::string path;
  time_t before = 0, after = 0;
};

// Exports the given number of frames with two seconds of default sound (96000 sample frames), more
// than 32 frames of either standard need; locked picks the locked or unlocked sound setting.
Exported exportTone(const dvtest::TempFolder &tmp, bool pal, bool locked, int frames) {
  Exported e;
  e.path = tmp.file(pal ? "pal.dv" : "ntsc.dv");
  VideoSource video = dvtest::VideoOf(pal, frames);
  SoundSource sound;
  sound.totalFrames = 48000 * 2;
  e.before = time(nullptr);
  EXPECT_EQ(dvtest::Export(dvtest::SettingsBytes(pal, locked), &video, &sound, e.path), noErr);
  e.after = time(nullptr);
  return e;
}

// Gives each parsed frame its own libdv decoder, freed when the check for that frame ends.
struct DVDecoder {
  DVDecoder() : dv(dv_decoder_new(0, 0, 0)) {}
  ~DVDecoder() { dv_decoder_free(dv); }
  dv_decoder_t *dv;
};

// DV keeps two digits of the year, which libdv places in a century of its own choice.
bool sameDay(const struct tm &a, time_t t) {
  // Both dates are read in UTC, the calendar gmtime_r gives for the export time.
  struct tm b {};
  gmtime_r(&t, &b);
  return a.tm_year % 100 == b.tm_year % 100 && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

class ConsumerDV : public ::testing::TestWithParam<bool> {};

// The first and the last of 32 frames must say 525/60 or 625/50, carry zero application IDs under
// IEC 61834, and hold 48 kHz stereo sound with the lock flag at 0 and normal speed.
TEST_P(ConsumerDV, LibdvReadsIECHeadersLockedSoundAndTheExportDate) {
  const bool pal = GetParam();
  dvtest::TempFolder tmp;
  Exported e = exportTone(tmp, pal, true, 32);
  const size_t size = pal ? 144000 : 120000;
  // Frame 31 tests the end of the run: NTSC gives it 1602 samples (31 % 5 is 1) and timecode
  // 00:00:01.01 (30 + 1), PAL gives 1920 and 00:00:01.06 (25 + 6).
  for (size_t k : {size_t(0), size_t(31)}) {
    SCOPED_TRACE(k);
    std::vector<uint8_t> frame = dvtest::ReadFrame(e.path, size, k);
    ASSERT_EQ(frame.size(), size);
    DVDecoder d;
    ASSERT_GE(dv_parse_header(d.dv, frame.data()), 0);
    EXPECT_EQ(d.dv->system, pal ? e_dv_system_625_50 : e_dv_system_525_60);
    EXPECT_EQ(d.dv->header.apt, 0);
    EXPECT_EQ(d.dv->header.ap1, 0);
    EXPECT_EQ(d.dv->header.ap2, 0);
    EXPECT_EQ(d.dv->header.ap3, 0);
    EXPECT_EQ(d.dv->std, e_dv_std_iec_61834);
    dv_parse_packs(d.dv, frame.data());
    EXPECT_EQ(dv_get_frequency(d.dv), 48000);
    EXPECT_EQ(d.dv->audio->aaux_as.pc1.lf, 0) << "locked sound";
    EXPECT_GT(dv_is_normal_speed(d.dv), 0);
    EXPECT_EQ(dv_get_num_channels(d.dv), 2);

    // libdv decodes into four channel buffers; 2000 samples each is above the largest share of
    // 1920.
    int16_t *channels[4];
    std::vector<int16_t> buffers[4];
    for (int c = 0; c < 4; c++) {
      buffers[c].resize(2000);
      channels[c] = buffers[c].data();
    }
    ASSERT_TRUE(dv_decode_full_audio(d.dv, frame.data(), channels));
    // NTSC repeats 1600 then four 1602, 8008 samples every five frames, which is 48000 × 5 × 1001
    // / 30000.
    int share = pal ? 1920 : (k % 5 == 0 ? 1600 : 1602);
    EXPECT_EQ(dv_get_num_samples(d.dv), share);

    struct tm recorded {};
    // Either end of the export is accepted, so an export that crosses midnight still passes.
    ASSERT_GT(dv_get_recording_datetime_tm(d.dv, &recorded), 0);
    EXPECT_TRUE(sameDay(recorded, e.before) || sameDay(recorded, e.after))
        << recorded.tm_year + 1900 << "-" << recorded.tm_mon + 1 << "-" << recorded.tm_mday;
    char stamp[40] = {};
    ASSERT_GT(dv_get_timestamp(d.dv, stamp), 0);
    EXPECT_STREQ(stamp, k == 0 ? "00:00:00.00" : (pal ? "00:00:01.06" : "00:00:01.01"));
  }
}

// Only the unlocked setting flips the lock flag to 1; the second frame is enough to see it.
TEST_P(ConsumerDV, UnlockedSettingMarksTheSoundUnlocked) {
  const bool pal = GetParam();
  dvtest::TempFolder tmp;
  Exported e = exportTone(tmp, pal, false, 2);
  std::vector<uint8_t> frame = dvtest::ReadFrame(e.path, pal ? 144000 : 120000, 1);
  DVDecoder d;
  ASSERT_GE(dv_parse_header(d.dv, frame.data()), 0);
  dv_parse_packs(d.dv, frame.data());
  EXPECT_EQ(d.dv->audio->aaux_as.pc1.lf, 1);
}

// Runs mediainfo with stderr discarded and returns its JSON, or an empty string when the pipe
// cannot be opened.
std::string mediaInfo(const std::string &path) {
  std::string command = "mediainfo --Output=JSON '" + path + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  // One form for every key and value: "key":"value".
  for (size_t at; (at = out.find("\": ")) != std::string::npos;) out.erase(at + 2, 1);
  return out;
}

// The file must be named plain DV with no DVCPRO or commercial name, carry its standard, and start
// at timecode zero, NTSC written with the drop-frame ';'.
TEST_P(ConsumerDV, MediaInfoNamesThemPlainDV) {
  const bool pal = GetParam();
  dvtest::TempFolder tmp;
  Exported e = exportTone(tmp, pal, true, 10);
  std::string info = mediaInfo(e.path);
  ASSERT_FALSE(info.empty()) << "mediainfo did not run";
  EXPECT_NE(info.find("\"Format\":\"DV\""), std::string::npos) << info;
  EXPECT_EQ(info.find("DVCPRO"), std::string::npos) << info;
  EXPECT_EQ(info.find("Format_Commercial_IfAny"), std::string::npos) << info;
  EXPECT_NE(info.find(pal ? "\"Standard\":\"PAL\"" : "\"Standard\":\"NTSC\""), std::string::npos) << info;
  EXPECT_NE(info.find(pal ? "\"TimeCode_FirstFrame\":\"00:00:00:00\"" : "\"TimeCode_FirstFrame\":\"00:00:00;00\""),
            std::string::npos)
      << info;
  // The recording date, with the century that MediaInfo reads into two digits of year.
  char today[16];
  // The expected date comes from the end of the export in UTC as two-digit year, month and day;
  // the regex lets any two century digits stand before it.
  struct tm utc {};
  gmtime_r(&e.after, &utc);
  strftime(today, sizeof today, "%y-%m-%d", &utc);
  EXPECT_TRUE(std::regex_search(info, std::regex(std::string("\"Recorded_Date\":\"[0-9]{2}") + today))) << info;
}

// The writer starts a fresh muxer every so many frames (to keep its memory flat): the stream must not show
// where, in its timecode, its recording date or NTSC's run of five sound shares.
TEST_P(ConsumerDV, FreshMuxersGiveTheSameStream) {
  const bool pal = GetParam();
  dvtest::TempFolder tmp;
  // Three distinct DV frames, reused in turn.
  const std::vector<std::vector<uint8_t>> &frames = dvtest::DVFrames(pal, 3);
  // A framesPerMuxer of 0 keeps the writer's default; the fixed recording time gives both files
  // the same date, and each sample depends on its frame and position, so a share placed in the
  // wrong frame changes the bytes.
  auto write = [&](const std::string &path, int64_t framesPerMuxer, int count) {
    DVStreamWriter writer;
    if (framesPerMuxer) writer.setFramesPerMuxer(framesPerMuxer);
    EXPECT_EQ(writer.open(path, pal, true, time_t(1700000000)), noErr);
    std::vector<int16_t> sound;
    for (int k = 0; k < count; k++) {
      // The frame's own share, e.g. 1600 for NTSC frame 5 and 1602 for frame 6.
      const int share = DVSoundSamplesForFrame(pal, k);
      sound.resize(size_t(share) * 2);
      for (size_t i = 0; i < sound.size(); i++) sound[i] = int16_t(k * 1000 + int(i));
      const std::vector<uint8_t> &f = frames[size_t(k) % frames.size()];
      EXPECT_EQ(writer.writeFrame(f.data(), f.size(), sound.data(), share), noErr) << k;
    }
    EXPECT_EQ(writer.close(), noErr);
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  // 25 frames end where a fresh muxer would start: none is started for them.
  for (int count : {23, 25}) {
    SCOPED_TRACE(count);
    // With a fresh muxer every 5 frames, 23 frames start new ones at 5, 10, 15 and 20 and end
    // three frames into the last.
    std::vector<uint8_t> one = write(tmp.file("one.dv"), 0, count), many = write(tmp.file("many.dv"), 5, count);
    // The file is nothing but whole frames: 23 NTSC frames are 2760000 bytes.
    ASSERT_EQ(one.size(), size_t(count) * DVFrameSize(pal));
    EXPECT_TRUE(one == many) << "the stream changes where a fresh muxer starts";
  }
}

INSTANTIATE_TEST_SUITE_P(Standards, ConsumerDV, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "PAL" : "NTSC"); });

}  // namespace

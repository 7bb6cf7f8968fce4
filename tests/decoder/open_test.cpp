// Opening inputs: the accepted set, stream choice, refusals and their messages, odd and long names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "decoder_test_support.h"

using testing::HasSubstr;
using testing::StartsWith;

namespace fs = std::filesystem;

namespace {

// Base fixture for every opening suite in this file. SetUpTestSuite is static, so registration
// runs once per suite, before any test in it opens an input or lists what is known.
class DecoderOpen : public testing::Test {
 protected:
  static void SetUpTestSuite() { av_register_all(); }
};

// Lists registered names in registry order, so two lists compare by order as well as by content.
// With formats true it lists input format names. Otherwise it lists codec names, each prefixed
// "dec:" or "enc:" by av_codec_is_decoder, so a codec that decodes and also encodes appears once
// under each prefix.
std::vector<std::string> knownNames(bool formats) {
  std::vector<std::string> names;
  if (formats) {
    for (int i = 0; i < ffDecoder_KnownInputFormatCount(); i++) names.push_back(ffDecoder_KnownInputFormat(i)->name);
  } else {
    for (int i = 0; i < ffDecoder_KnownCodecCount(); i++) {
      const AVCodec *c = ffDecoder_KnownCodec(i);
      names.push_back(std::string(av_codec_is_decoder(c) ? "dec:" : "enc:") + c->name);
    }
  }
  return names;
}

// Takes a snapshot first, then registers again with both calls. Equal vectors afterwards show that
// no entry was added twice and that the order did not change.
TEST_F(DecoderOpen, RegisteringAgainMakesNothingKnownTwice) {
  std::vector<std::string> formats = knownNames(true), codecs = knownNames(false);
  av_register_all();
  avcodec_register_all();
  EXPECT_EQ(knownNames(true), formats);
  EXPECT_EQ(knownNames(false), codecs);

  // The exact input formats, in registry order. A format added or dropped anywhere fails this
  // line.
  EXPECT_EQ(formats, (std::vector<std::string>{"mpeg", "mpegts", "ac3", "h263", "m4v", "h264", "mpegvideo", "mjpeg",
                                               "s16le", "s16be", "u16le", "u16be", "s8", "u8", "mulaw", "alaw",
                                               "rawvideo"}));
  // Keeps only the "dec:" entries, with the prefix cut off by substr(4). rfind with position 0 is
  // a prefix test. A set makes the check ignore order and encoders.
  std::set<std::string> decoders;
  for (const std::string &c : codecs)
    if (c.rfind("dec:", 0) == 0) decoders.insert(c.substr(4));
  EXPECT_EQ(decoders, (std::set<std::string>{"mpeg1video", "mpeg2video", "mp1", "mp2", "mp3", "mp1float", "mp2float",
                                              "mp3float", "pcm_s16le",
                                              "pcm_s16be", "pcm_u16le", "pcm_u16be", "pcm_s8", "pcm_u8", "pcm_alaw",
                                              "pcm_mulaw", "pcm_dvd"}));
}

// ---- accepted inputs ----

struct AcceptedCase {
  const char *file;
  // An index of -1 means no stream of that kind was chosen. The cases show audio_index -1 both for
  // input with no sound and for input whose first sound stream is AC-3; in the AC-3 case doAC3 is
  // 1.
  int video_index, audio_index, doAC3;
  // The expected frame size, and the frame rate as the fraction rate_num/rate_den, for example
  // 30000/1001.
  int width, height, rate_num, rate_den;
  const char *video_line;  // beginning of ffDecoder_GetInfo's video line
  const char *audio_line;  // beginning of its sound line
};

// gtest uses this overload in failure output, so a failing case shows its fixture name rather than
// a dump of the struct's bytes.
void PrintTo(const AcceptedCase &c, std::ostream *os) { *os << c.file; }

class AcceptedInput : public DecoderOpen, public testing::WithParamInterface<AcceptedCase> {};

// Checks the state after a successful open: the chosen streams, an empty packet queue and no
// current packets, start alignment off, and a frame allocated. It then checks the codec contexts,
// the captured stream dump, the two info lines, and that dispose succeeds.
TEST_P(AcceptedInput, OpensWithTheFirstVideoAndSoundStreamChosen) {
  const AcceptedCase &c = GetParam();
  ffDecoderState *state = nullptr;
  std::string messages;
  // ASSERT, so a failed open stops the test before the state is dereferenced. The captured
  // messages are streamed into the failure text.
  ASSERT_EQ(openCapturing(&state, fixture(c.file), &messages), noErr) << messages;

  EXPECT_EQ(state->video_stream_index, c.video_index);
  EXPECT_EQ(state->audio_stream_index, c.audio_index);
  EXPECT_EQ(state->doAC3, c.doAC3);
  EXPECT_STREQ(state->filename, fixture(c.file).c_str());
  EXPECT_EQ(state->iformat, nullptr);
  ASSERT_NE(state->ic, nullptr);
  EXPECT_EQ(state->do_sync, 0);
  EXPECT_EQ(state->videoPacketList, nullptr);
  EXPECT_EQ(state->audioPacketList, nullptr);
  EXPECT_EQ(state->currentVideoPacket, nullptr);
  EXPECT_EQ(state->currentAudioPacket, nullptr);
  EXPECT_EQ(state->audioBufferSize, 131072);
  ASSERT_NE(state->frame, nullptr);

  AVCodecContext *video = ffDecoder_CodecContext(state, state->video_stream_index);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->width, c.width);
  EXPECT_EQ(video->height, c.height);
  EXPECT_EQ(video->framerate.num, c.rate_num);
  EXPECT_EQ(video->framerate.den, c.rate_den);
  // An audio codec context exists exactly when a sound stream index was chosen. For the AC-3 cases
  // the index is -1, so none is expected.
  EXPECT_EQ(ffDecoder_CodecContext(state, state->audio_stream_index) != nullptr, c.audio_index >= 0);

  // The stream dump names the input by its path.
  EXPECT_THAT(messages, HasSubstr("from '" + fixture(c.file) + "'"));

  // Each line goes into 256 bytes. Only the start of each line is compared, so the detail that
  // follows may vary.
  char video_line[256], audio_line[256];
  EXPECT_EQ(ffDecoder_GetInfo(state, video_line, audio_line), noErr);
  EXPECT_THAT(video_line, StartsWith(c.video_line));
  EXPECT_THAT(audio_line, StartsWith(c.audio_line));
  EXPECT_EQ(ffDecoder_Dispose(state), noErr);
}

// The lambda at the end builds each test's name from its fixture file.
INSTANTIATE_TEST_SUITE_P(
    Kinds, AcceptedInput,
    testing::Values(
        AcceptedCase{"ps_mp2.mpg", 0, 1, 0, 352, 240, 30000, 1001, "Video: mpeg2video", "Audio: mp2"},
        AcceptedCase{"vob_ac3.vob", 0, -1, 1, 720, 480, 30000, 1001, "Video: mpeg2video", "Audio: AC3 Audio..."},
        AcceptedCase{"vob_lpcm.vob", 0, 1, 0, 352, 240, 30000, 1001, "Video: mpeg2video", "Audio: pcm_dvd"},
        // The first sound stream is AC-3: the MP2 stream after it is not tried.
        AcceptedCase{"vob_ac3_mp2.vob", 0, -1, 1, 352, 240, 30000, 1001, "Video: mpeg2video", "Audio: AC3 Audio..."},
        AcceptedCase{"ts_mp2.ts", 0, 1, 0, 352, 240, 30000, 1001, "Video: mpeg2video", "Audio: mp2"},
        AcceptedCase{"mpeg1_system.mpg", 0, 1, 0, 352, 240, 30000, 1001, "Video: mpeg1video", "Audio: mp2"},
        AcceptedCase{"es_mpeg2.m2v", 0, -1, 0, 352, 240, 30000, 1001, "Video: mpeg2video", "Audio: not present"},
        AcceptedCase{"pal_mp2.mpg", 0, 1, 0, 720, 576, 25, 1, "Video: mpeg2video", "Audio: mp2"},
        AcceptedCase{"ntsc30_mp2.mpg", 0, 1, 0, 352, 240, 30, 1, "Video: mpeg2video", "Audio: mp2"},
        AcceptedCase{"film24_mp2.mpg", 0, 1, 0, 352, 240, 24000, 1001, "Video: mpeg2video", "Audio: mp2"},
        AcceptedCase{"nosound.mpg", 0, -1, 0, 352, 240, 30000, 1001, "Video: mpeg2video", "Audio: not present"},
        AcceptedCase{"truncated.mpg", 0, 1, 0, 352, 240, 30000, 1001, "Video: mpeg2video", "Audio: mp2"},
        // Soft-telecined film: the rate is the sequence header's 29.97, not what the pictures' times suggest
        // (FFmpeg's own guesses for this stream are 60000/1001 and 30/1).
        AcceptedCase{"telecine-av.mpg", 0, 1, 0, 352, 240, 30000, 1001, "Video: mpeg2video", "Audio: mp2"}),
    [](const testing::TestParamInfo<AcceptedCase> &caseInfo) {
      // gtest names may hold only letters, digits and underscores, so "telecine-av.mpg" becomes
      // "telecine_av_mpg". The cast to unsigned char keeps isalnum defined for bytes above 127.
      std::string name = caseInfo.param.file;
      for (char &ch : name)
        if (!isalnum((unsigned char)ch)) ch = '_';
      return name;
    });

// ---- a damaged frame_rate_code ----

struct StatedRateCase {
  const char *file;
  int num, den;  // the rate the stream states; 0/1 for none
};

void PrintTo(const StatedRateCase &c, std::ostream *os) { *os << c.file; }

class StatedRate : public DecoderOpen, public testing::WithParamInterface<StatedRateCase> {};

// The stated rate and the codec context's frame rate must both equal the case's fraction right
// after opening. The stated rate must still equal it after one picture is decoded.
TEST_P(StatedRate, ComesFromAValidHeaderOrTheTimeStampsAndStaysThroughTheDecoding) {
  const StatedRateCase &c = GetParam();
  ffDecoderState *state = nullptr;
  std::string messages;
  ASSERT_EQ(openCapturing(&state, fixture(c.file), &messages), noErr) << messages;
  EXPECT_EQ(state->statedFrameRate.num, c.num);
  EXPECT_EQ(state->statedFrameRate.den, c.den);
  AVCodecContext *video = ffDecoder_CodecContext(state, state->video_stream_index);
  EXPECT_EQ(video->framerate.num, c.num);
  EXPECT_EQ(video->framerate.den, c.den);
  // The decoder's report after the first picture is FFmpeg's reading of the damaged code; the stated rate
  // stays as it was, and the input is read from its start.
  testing::internal::CaptureStderr();
  // The decoder prints a report of its own on this first picture. It is captured and thrown away,
  // because only statedFrameRate is checked afterwards.
  EXPECT_EQ(ffDecoder_DecodeVideo(state), noErr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(state->statedFrameRate.num, c.num);
  EXPECT_EQ(state->statedFrameRate.den, c.den);
  EXPECT_EQ(ffDecoder_Dispose(state), noErr);
}

// Expected outcomes: a valid header after the damaged one, else the time stamps, else 0/1. The
// test names are built as in the accepted cases.
INSTANTIATE_TEST_SUITE_P(
    Codes, StatedRate,
    testing::Values(
        // The first valid header after the damaged one: FFmpeg guesses 60000/1001 and 30/1 for these.
        StatedRateCase{"es-rate12.m2v", 30000, 1001}, StatedRateCase{"telecine-rate10.mpg", 30000, 1001},
        // No valid header: the time stamps. Film with 2:3 flags, stamped every other picture 5 fields apart,
        // gives the rate it is carried at, not 24000/1001.
        StatedRateCase{"telecine-rate10-all.mpg", 30000, 1001}, StatedRateCase{"pal-rate12-all.mpg", 25, 1},
        StatedRateCase{"ts-rate10-all.ts", 30000, 1001},
        // Nothing states a rate: an elementary stream has no time stamps.
        StatedRateCase{"es-rate12-all.m2v", 0, 1}),
    [](const testing::TestParamInfo<StatedRateCase> &caseInfo) {
      std::string name = caseInfo.param.file;
      for (char &ch : name)
        if (!isalnum((unsigned char)ch)) ch = '_';
      return name;
    });

// ---- refused inputs ----

struct RefusedCase {
  const char *file;
  // The OSErr that the open must return.
  OSErr status;
  const char *message;  // printf format with the path for %s
};

void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.file; }

class RefusedInput : public DecoderOpen, public testing::WithParamInterface<RefusedCase> {};

// Fills the case's format with the path as its only argument, so each message format holds one %s
// and no other conversion. Text beyond 4095 bytes is cut off by snprintf.
std::string formatMessage(const char *format, const std::string &path) {
  char text[4096];
  snprintf(text, sizeof text, format, path.c_str());
  return text;
}

// For each refused input, checks the returned status, that the state satisfies isNoRecord, and
// that the captured output holds the message with the path filled in.
TEST_P(RefusedInput, FailsWithItsMessageAndStatus) {
  const RefusedCase &c = GetParam();
  // An empty file name selects the fixture folder itself, so that case opens a directory rather
  // than a file.
  std::string path = c.file[0] ? fixture(c.file) : std::string(ZORVAN_FIXTURE_DIR);
  ffDecoderState *state = nullptr;
  std::string messages;
  EXPECT_EQ(openCapturing(&state, path, &messages), c.status);
  EXPECT_TRUE(isNoRecord(state));
  // HasSubstr, so other output may come before or after the message.
  EXPECT_THAT(messages, HasSubstr(formatMessage(c.message, path)));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RefusedInput,
    testing::Values(RefusedCase{"missing.mpg", kZorvanInputDoesNotOpen, "%s: Error while opening file\n"},
                    RefusedCase{"", kZorvanInputDoesNotOpen, "%s: Error while opening file\n"},  // a folder
                    RefusedCase{"not_mpeg.mp4", kZorvanInputDoesNotOpen, "%s: Unknown format\n"},
                    RefusedCase{"sound.wav", kZorvanInputDoesNotOpen, "%s: Unknown format\n"},
                    RefusedCase{"random.bin", kZorvanInputDoesNotOpen, "%s: Unknown format\n"},
                    RefusedCase{"sound.ac3", kZorvanNoVideo, "%s: could not open video\n"},
                    RefusedCase{"video.m4v", kZorvanNoVideo, "%s: could not open video\n"}),
    [](const testing::TestParamInfo<RefusedCase> &caseInfo) {
      // An empty file name cannot make a test name, so that case is named "folder".
      std::string name = caseInfo.param.file[0] ? caseInfo.param.file : "folder";
      for (char &ch : name)
        if (!isalnum((unsigned char)ch)) ch = '_';
      return name;
    });

// ---- names that other FFmpeg callers would take for protocols ----

class ScratchFolder : public DecoderOpen {
 protected:
  // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array. The
  // working directory is saved here because the tests change it.
  void SetUp() override {
    char tmpl[] = "/tmp/zorvan-decoder-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
  }
  void TearDown() override {
    // The old working directory is restored before the folder is removed, so the process is not
    // left inside a deleted directory.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  fs::path dir_, old_cwd_;
};

// Each name is opened relative to the scratch folder. While no such file exists, the open fails
// with a message that names the input exactly as given. Once a copy of ps_mp2.mpg has that name,
// the same call opens it and chooses sound stream 1, as the accepted case does.
TEST_F(ScratchFolder, ProtocolLikeNamesAreOnlyEverFileNames) {
  fs::current_path(dir_);
  for (const char *name : {"concat:a|b", "pipe:0", "file:x.mpg"}) {
    SCOPED_TRACE(name);
    ffDecoderState *state = nullptr;
    std::string messages;
    // No such file here: the name is not read as anything else (pipe:0 would read the standard input).
    EXPECT_EQ(openCapturing(&state, name, &messages), kZorvanInputDoesNotOpen);
    EXPECT_TRUE(isNoRecord(state));
    EXPECT_THAT(messages, HasSubstr(std::string(name) + ": Error while opening file\n"));

    // A file of that name opens as that file.
    fs::copy_file(fixture("ps_mp2.mpg"), dir_ / name);
    // The state from the refused open is reused, because the refusal left nothing to dispose.
    ASSERT_EQ(openCapturing(&state, name, &messages), noErr) << messages;
    EXPECT_EQ(state->audio_stream_index, 1);
    EXPECT_EQ(ffDecoder_Dispose(state), noErr);
  }
}

// Adds 60-character folders until the path reaches 400 bytes. With the 26-byte
// "/tmp/zorvan-decoder-XXXXXX", six folders give 392 bytes and a seventh gives 453. Adding "/long
// name.mpg" gives 467, well past 264. The blank in the name is part of the test.
TEST_F(ScratchFolder, APathLongerThan264BytesIsHeldWholeAndOpens) {
  fs::path deep = dir_;
  while (deep.string().size() < 400) deep /= std::string(60, 'd');
  fs::create_directories(deep);
  fs::path file = deep / "long name.mpg";
  fs::copy_file(fixture("ps_mp2.mpg"), file);
  ASSERT_GT(file.string().size(), 264u);

  ffDecoderState *state = nullptr;
  std::string messages;
  ASSERT_EQ(openCapturing(&state, file.string(), &messages), noErr) << messages;
  // STREQ compares the whole stored path by content, so the check fails if any part of it was cut
  // off.
  EXPECT_STREQ(state->filename, file.c_str());
  EXPECT_EQ(ffDecoder_Dispose(state), noErr);

  fs::path missing = deep / "missing.mpg";
  // A long path that does not exist must also appear whole in the error message.
  EXPECT_EQ(openCapturing(&state, missing.string(), &messages), kZorvanInputDoesNotOpen);
  EXPECT_THAT(messages, HasSubstr(missing.string() + ": Error while opening file\n"));
}

// ---- the two printers ----

TEST(DecoderMessages, PrintErrorByMeaningOfTheCode) {
  // Each error code and the exact text print_error must write to stderr for the name "in.mpg".
  // ENOENT and EACCES give the same text.
  struct {
    int code;
    const char *text;
  } cases[] = {
      {AVERROR_DEMUXER_NOT_FOUND, "in.mpg: Unknown format\n"},
      {AVERROR_INVALIDDATA, "in.mpg: Error while parsing header\n"},
      {AVERROR(ENOENT), "in.mpg: Error while opening file\n"},
      {AVERROR(EACCES), "in.mpg: Error while opening file\n"},
  };
  for (const auto &c : cases) {
    // Each call's output is captured on its own and compared whole, so any extra text fails the
    // case.
    testing::internal::CaptureStderr();
    print_error("in.mpg", c.code);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
  }
}

// Only some keys are printed, always in the order Track, Title, Author, Album, Year, Genre. Year
// is taken from the "date" key. In the first dump, the track value "0" and the empty album value
// are left out.
TEST(DecoderMessages, StreamInfoPrintsTheFieldsThatAreSetInOrder) {
  AVFormatContext *s = avformat_alloc_context();
  av_dict_set(&s->metadata, "genre", "Documentary", 0);
  av_dict_set(&s->metadata, "title", "Holiday", 0);
  av_dict_set(&s->metadata, "date", "2004", 0);
  av_dict_set(&s->metadata, "track", "0", 0);
  av_dict_set(&s->metadata, "album", "", 0);
  testing::internal::CaptureStderr();
  dump_stream_info(s);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Title: Holiday\nYear: 2004\nGenre: Documentary\n");

  // av_dict_set with flags 0 replaces an existing key, so the second dump sees track 3 and the
  // album filled in, and the other keys are unchanged.
  av_dict_set(&s->metadata, "track", "3", 0);
  av_dict_set(&s->metadata, "author", "Ann", 0);
  av_dict_set(&s->metadata, "album", "Trips", 0);
  testing::internal::CaptureStderr();
  dump_stream_info(s);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Track: 3\nTitle: Holiday\nAuthor: Ann\nAlbum: Trips\nYear: 2004\nGenre: Documentary\n");
  avformat_free_context(s);
}

}  // namespace

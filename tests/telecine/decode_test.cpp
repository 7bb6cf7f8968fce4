// The decoder front end hands out pictures at the stream's nominal frame rate, as the display shows them:
// soft-telecined film (24 pictures a second flagged to repeat fields at 30000/1001) gives 5 pictures for
// every 4, without reading anything for the repeats; streams without repeat flags give each picture once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ffDecoder.h"
#include "zorvan_status.h"

namespace {

std::string fixture(const char *name) { return std::string(ZORVAN_FIXTURE_DIR) + "/" + name; }

// Every fixture picture shows its number mod 24 in the grey of its top half.
int pictureId(const AVFrame *f) { return (f->data[0][8 * f->linesize[0] + 8] - 16 + 4) / 8; }

// Output k of film in the 2:3 cadence shows source picture 4 * (k / 5) + {0, 0, 1, 2, 3}[k % 5].
int filmPicture(int k) {
  static const int inGroup[5] = {0, 0, 1, 2, 3};
  return 4 * (k / 5) + inGroup[k % 5];
}

struct Case {
  const char *file;
  int outputs;                // calls answered with a picture before the end of the input
  int (*sourcePicture)(int);  // the source picture that output k shows
  int rateNum, rateDen;       // the nominal rate, before and after decoding
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.file; }

int mixedPicture(int k) { return k < 60 ? filmPicture(k) : 48 + (k - 60); }
int plainPicture(int k) { return k; }

class DisplayPeriods : public testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { av_register_all(); }
};

TEST_P(DisplayPeriods, EachOutputShowsThePictureOnDisplayAndRepeatsReadNothing) {
  const Case &c = GetParam();
  ffDecoderState *state = nullptr;
  testing::internal::CaptureStderr();  // the stream dump
  OSErr err = ffDecoder_New(&state, fixture(c.file).c_str());
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(err, noErr);
  AVCodecContext *video = ffDecoder_CodecContext(state, state->video_stream_index);
  EXPECT_EQ(video->framerate.num, c.rateNum);
  EXPECT_EQ(video->framerate.den, c.rateDen);

  int k = 0, repeats = 0;
  const uint8_t *lastPlane = nullptr;
  int lastPicture = -1;
  bytes_read = 0;
  double bytesBefore = 0;
  while ((err = ffDecoder_DecodeVideo(state)) == noErr && k < 2 * c.outputs) {
    SCOPED_TRACE("output " + std::to_string(k));
    int expected = c.sourcePicture(k);
    EXPECT_EQ(pictureId(state->frame), expected % 24);
    if (expected == lastPicture) {
      // A repeat: the same picture, the same buffer, and no packet taken up.
      repeats++;
      EXPECT_EQ(state->frame->data[0], lastPlane);
      EXPECT_EQ(bytes_read, bytesBefore);
    }
    lastPicture = expected;
    lastPlane = state->frame->data[0];
    bytesBefore = bytes_read;
    k++;
  }
  EXPECT_EQ(err, kZorvanEndOfInput);
  EXPECT_EQ(k, c.outputs);
  EXPECT_EQ(repeats, c.outputs - (c.sourcePicture(c.outputs - 1) + 1));
  // The pipeline keeps reading the nominal rate: the repeats make up the difference, not the rate.
  EXPECT_EQ(video->framerate.num, c.rateNum);
  EXPECT_EQ(video->framerate.den, c.rateDen);
  // After the end, the end again, and no repeat left over.
  EXPECT_EQ(ffDecoder_DecodeVideo(state), kZorvanEndOfInput);
  EXPECT_EQ(ffDecoder_Dispose(state), noErr);
}

INSTANTIATE_TEST_SUITE_P(
    Cadences, DisplayPeriods,
    testing::Values(
        // 288 pictures of film (12 s) fill 720 fields: 360 frame periods.
        Case{"telecine-av.mpg", 360, filmPicture, 30000, 1001},
        // A whole cadence, then a picture of three fields as the input ends: it still gets both periods.
        Case{"telecine-short.m2v", 7, filmPicture, 30000, 1001},
        // 48 pictures of film (60 periods), then 24 plain pictures picture for picture.
        Case{"telecine-mixed.m2v", 84, mixedPicture, 30000, 1001},
        // Interlaced 29.97 and 25 fps without repeat flags: every picture once, the last one too (the decoder
        // is drained at the end of the input).
        Case{"ids-ntsc.mpg", 60, plainPicture, 30000, 1001}, Case{"ids-pal.mpg", 50, plainPicture, 25, 1}));

}  // namespace

// FFmpeg's error codes as the platform's statuses.
#include <gtest/gtest.h>

#include <cerrno>

extern "C" {
#include <libavutil/error.h>
}

#include "qt_av_errors.h"

// Each row pairs an FFmpeg status with what the one-argument conversion gives: a positive value
// such as 5 counts as success like zero, and a status with no closer match, such as
// AVERROR_INVALIDDATA, lands on ioErr like EIO.
TEST(AVErrors, BecomeTheClosestPlatformStatus) {
  struct {
    int averror;
    OSErr status;
  } table[] = {
      {0, noErr},
      {5, noErr},
      {AVERROR(ENOENT), fnfErr},
      {AVERROR(ENOTDIR), dirNFErr},
      {AVERROR(EACCES), wrPermErr},
      {AVERROR(EROFS), wrPermErr},
      {AVERROR(ENOSPC), dskFulErr},
      {AVERROR(ENOMEM), memFullErr},
      {AVERROR(EISDIR), bdNamErr},
      {AVERROR(EINVAL), paramErr},
      {AVERROR_EOF, eofErr},
      {AVERROR(EIO), ioErr},
      {AVERROR_INVALIDDATA, ioErr},
  };
  for (const auto &row : table) EXPECT_EQ(OSErrFromAVERROR(row.averror), row.status) << row.averror;
}

// A second argument replaces only that fallback, so the invalid data becomes codecErr, while a
// closer match (ENOMEM gives memFullErr, EINVAL gives paramErr) and success still win.
TEST(AVErrors, ACodecsFailureWithoutACloserMatchKeepsTheCallersStatus) {
  EXPECT_EQ(OSErrFromAVERROR(AVERROR_INVALIDDATA, codecErr), codecErr);
  EXPECT_EQ(OSErrFromAVERROR(AVERROR(ENOMEM), codecErr), memFullErr);
  EXPECT_EQ(OSErrFromAVERROR(AVERROR(EINVAL), codecErr), paramErr);
  EXPECT_EQ(OSErrFromAVERROR(0, codecErr), noErr);
}

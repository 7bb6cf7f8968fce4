/*
 * Maps FFmpeg's negative AVERROR codes for errno values, and AVERROR_EOF, to the closest Mac
 * status. Zero or positive is noErr, and unlisted codes give otherwise.
 */
#include <cerrno>

extern "C" {
#include <libavutil/error.h>
}

#include "qt_av_errors.h"

OSErr OSErrFromAVERROR(int averror, OSErr otherwise) {
  if (averror >= 0) return noErr;
  switch (averror) {
    case AVERROR(ENOENT): return fnfErr;
    case AVERROR(ENOTDIR): return dirNFErr;
    case AVERROR(EACCES):
    case AVERROR(EPERM):
    case AVERROR(EROFS): return wrPermErr;
    case AVERROR(ENOSPC):
    case AVERROR(EFBIG):
    case AVERROR(EDQUOT): return dskFulErr;
    case AVERROR(ENOMEM): return memFullErr;
    case AVERROR(EISDIR):
    case AVERROR(ENAMETOOLONG): return bdNamErr;
    case AVERROR(EINVAL): return paramErr;
    case AVERROR_EOF: return eofErr;
    default: return otherwise;
  }
}

#include "qt_dv_standard.h"

const AVDVProfile *DVProfile(bool pal) {
  // IEC 61834 samples NTSC 4:1:1 and PAL 4:2:0; the pixel format is what tells libavcodec which profile.
  static const AVDVProfile *const ntsc = av_dv_codec_profile(720, 480, AV_PIX_FMT_YUV411P);
  static const AVDVProfile *const pal625 = av_dv_codec_profile(720, 576, AV_PIX_FMT_YUV420P);
  return pal ? pal625 : ntsc;
}

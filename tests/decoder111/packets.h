// The packets of a file as libavformat reads them, for checking what the decoder front end took.
#pragma once

#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

struct FilePacket {
  int stream;
  int64_t pts;
  int size;
};

inline std::vector<FilePacket> readPackets(const std::string &path) {
  std::vector<FilePacket> packets;
  AVFormatContext *ic = nullptr;
  AVPacket *pkt = av_packet_alloc();
  av_log_set_level(AV_LOG_QUIET);
  if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) == 0) {
    avformat_find_stream_info(ic, nullptr);
    while (av_read_frame(ic, pkt) >= 0) {
      packets.push_back({pkt->stream_index, pkt->pts, pkt->size});
      av_packet_unref(pkt);
    }
    avformat_close_input(&ic);
  }
  av_log_set_level(AV_LOG_INFO);
  av_packet_free(&pkt);
  return packets;
}

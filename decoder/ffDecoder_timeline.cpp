// The input's one clock. Every packet of the selected video stream and of the first sound stream is timed as
// it is read: its timestamps are brought to microseconds and the offset of its side is added, and the packet
// goes on carrying the adjusted timestamps, so that the pictures and sound blocks the decoders make from it
// are on the clock too.
//
// A side's timestamps normally run on from packet to packet. When they start again (two files joined, a new
// recording in the same file, a damaged wrap) or leap forward by more than kTimelineJumpLimit, the input has
// been joined there: the packet is moved to where the input had got to, the end of the last picture before
// the join, and the other side, when its own timestamps jump in turn, adopts the same offset if that continues
// it.
// So both streams start again together at the join, whichever of them the demuxer delivers first. A smaller
// leap forward is a stretch without packets (lost or damaged ones, a pause) and is kept: the pipeline fills it.
#include <mutex>

#include "ffDecoder_ahead.h"
#include "ffDecoder_internal.h"

namespace ffdec {

namespace {

int64_t to_clock(const AVStream *st, int64_t ts) { return av_rescale_q(ts, st->time_base, AV_TIME_BASE_Q); }
int64_t from_clock(const AVStream *st, int64_t us) { return av_rescale_q(us, AV_TIME_BASE_Q, st->time_base); }

// True when `t` follows the side's last time as a stream's own timestamps do.
bool continues(const ffTimelineSide &side, int64_t t) {
  return t - side.last >= -kTimelineBackLimit && t - side.last <= kTimelineJumpLimit;
}

}  // namespace

void init_timeline(ffDecoderState *state) {
  state->videoPictureTime = AV_NOPTS_VALUE;
  state->audioBlockTime = AV_NOPTS_VALUE;
  state->soundTimeStream = -1;
  state->soundStartTime = AV_NOPTS_VALUE;
  state->timeline = ffTimeline{};
}

void time_packet(ffDecoderState *state, AVPacket *pkt) {
  int which;
  const AVStream *st;
  ffTimeline &line = state->timeline;
  int64_t ts, raw, t, shift = 0, duration;

  if (pkt->stream_index == state->video_stream_index) which = 0;
  else if (pkt->stream_index == state->soundTimeStream) which = 1;
  else return;
  st = state->ic->streams[pkt->stream_index];
  if (st->time_base.num <= 0 || st->time_base.den <= 0) return;
  ffTimelineSide &side = line.side[which];
  // Only a timestamp the stream states tells a join: a decoding time that the demuxer makes up for a packet
  // without one follows the frame rate, which may be damaged. A picture's presentation time runs back a few
  // periods where pictures are reordered, which kTimelineBackLimit lets pass.
  ts = pkt->pts;
  if (ts == AV_NOPTS_VALUE) {
    shift = from_clock(st, side.offset);
    if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += shift;
    return;
  }

  raw = to_clock(st, ts);
  t = raw + side.offset;
  if (side.seen && !continues(side, t)) {
    if (side.offset != line.joinOffset && (line.anchored[which] || continues(side, raw + line.joinOffset))) {
      side.offset = line.joinOffset;  // the other side has met this join already, or it was looked ahead for
      line.anchored[which] = 0;
    } else {
      // The pictures say where the input had got to: the sound that runs on past the last picture before the
      // join is left out, as it would be at the end of that file.
      const ffTimelineSide &pictures = line.side[0];
      line.joinOffset = (pictures.seen ? pictures.end : side.end) - raw;
      side.offset = line.joinOffset;
    }
    t = raw + side.offset;
  }
  shift = from_clock(st, side.offset);
  if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += shift;
  if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += shift;

  duration = pkt->duration > 0 ? to_clock(st, pkt->duration) : 0;
  if (!side.seen || t + duration > side.end) side.end = t + duration;
  side.last = t;
  side.seen = 1;
  if (which == 1 && state->soundStartTime == AV_NOPTS_VALUE) state->soundStartTime = t;
}

namespace {

// True when `pkt` is the first packet of the sound after a join that the pictures have not met yet.
bool sound_meets_join_first(const ffDecoderState *state, const AVPacket *pkt) {
  const ffTimeline &line = state->timeline;
  const ffTimelineSide &sound = line.side[1];
  if (pkt->stream_index != state->soundTimeStream || pkt->pts == AV_NOPTS_VALUE || !sound.seen || !line.side[0].seen)
    return false;
  const AVStream *st = state->ic->streams[pkt->stream_index];
  if (st->time_base.num <= 0 || st->time_base.den <= 0) return false;
  const int64_t raw = to_clock(st, pkt->pts);
  if (continues(sound, raw + sound.offset)) return false;
  return sound.offset == line.joinOffset || !continues(sound, raw + line.joinOffset);
}

// The demuxer gives the sound of a joined file before its first picture now and then. The join is then placed
// by that picture, the packets up to it read ahead (kJoinLookaheadPackets at most) and handed out after: the
// second file's sound keeps its place against its own pictures, which continue the first file's exactly.
void anchor_join_on_pictures(ffDecoderState *state) {
  ffTimeline &line = state->timeline;
  const ffTimelineSide &pictures = line.side[0];
  for (int n = 0; n < kJoinLookaheadPackets; n++) {
    ffPacketList *pktl = new_packet_node();
    if (!pktl) return;
    if (av_read_frame(state->ic, pktl->pkt) < 0) {
      release_packet_node(pktl);
      return;
    }
    appendPacketToEnd(&state->timedAhead, pktl);
    const AVPacket *pkt = pktl->pkt;
    if (pkt->stream_index != state->video_stream_index || pkt->pts == AV_NOPTS_VALUE) continue;
    const AVStream *st = state->ic->streams[pkt->stream_index];
    if (st->time_base.num <= 0 || st->time_base.den <= 0) return;
    const int64_t raw = to_clock(st, pkt->pts);
    if (continues(pictures, raw + pictures.offset)) continue;  // still the first file's
    line.joinOffset = pictures.end - raw;
    line.anchored[0] = line.anchored[1] = 1;
    return;
  }
}

}  // namespace

int read_timed_packet(ffDecoderState *state, AVPacket *pkt) {
  ffPacketList *ahead = removePacketFromFront(&state->timedAhead);
  if (ahead) {
    av_packet_move_ref(pkt, ahead->pkt);
    release_packet_node(ahead);
  } else {
    int ret = av_read_frame(state->ic, pkt);
    if (ret < 0) return ret;
    if (sound_meets_join_first(state, pkt)) anchor_join_on_pictures(state);
  }
  time_packet(state, pkt);
  return 0;
}

int64_t clock_time(const ffDecoderState *state, int stream_index, int64_t ts) {
  if (ts == AV_NOPTS_VALUE || stream_index < 0 || stream_index >= (int)state->ic->nb_streams) return AV_NOPTS_VALUE;
  const AVStream *st = state->ic->streams[stream_index];
  if (st->time_base.num <= 0 || st->time_base.den <= 0) return AV_NOPTS_VALUE;
  return to_clock(st, ts);
}

}  // namespace ffdec

using namespace ffdec;

int64_t ffDecoder_SoundStartTime(ffDecoderState *state) {
  int64_t searched = 0;
  ffPacketList *none = nullptr;

  // A decoded sound stream's blocks carry their own times; only a stream that is not decoded here is looked for.
  if (state->soundTimeStream < 0) return AV_NOPTS_VALUE;
  for (;;) {
    {
      // The decode-ahead thread times the packets it reads under the input lock.
      std::unique_lock<std::mutex> hold;
      if (state->ahead) hold = std::unique_lock<std::mutex>(state->ahead->input);
      if (state->soundStartTime != AV_NOPTS_VALUE || searched >= kSoundStartSearchBytes ||
          state->soundTimeStream == state->audio_stream_index)
        return state->soundStartTime;
    }
    ffPacketList *pktl = read_packet(state, &none, state->soundTimeStream, &state->videoPacketList,
                                     state->video_stream_index, nullptr, nullptr);
    if (!pktl) return AV_NOPTS_VALUE;
    searched += pktl->pkt->size;
    release_packet_node(pktl);  // timed as it was read
  }
}

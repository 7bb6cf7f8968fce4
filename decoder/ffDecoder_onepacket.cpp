// The start alignment and the one-packet decode calls of the decoder front end.
//
// The start alignment discards packets at the start of an input until its video and its sound begin at
// matching time stamps. It runs at the start of the first decode call after the record's do_sync is armed,
// and disarms it. Nothing in the programs arms it.
//
// The one-packet calls hand one packet to the decoder per call. FFmpeg takes a packet whole when it accepts
// it, so a packet is used up (status 3) as soon as it is sent. A decoder that still holds pictures it has
// not handed out refuses a new packet for the moment: the call then hands out one of those pictures (status
// 0) and the packet stays current, to be sent first by the next call of that side.
#include <cstdio>

#include "ffDecoder_internal.h"

namespace ffdec {

namespace {

// Takes the next packet of one side for the start alignment, with its note: false when the input has none
// left, which leaves the side without a current packet.
bool sync_take(ffDecoderState *state, CurrentPacket side, ffPacketList *(*reader)(ffDecoderState *),
               const char *note, int64_t *pts) {
  bool taken = take_next_packet(side, reader, state);

  if (note) fputs(note, stdout);
  if (taken) *pts = (*side.node)->pkt->pts;
  return taken;
}

// The packet a one-packet call decodes: the side's current packet when the decoder has not taken it yet;
// else (the used-up current packet released) the head of the side's queue, or the next packet of the side's
// stream read from the input. Every packet read is counted in bytes_read when it is read; packets of the other
// selected stream wait in its queue, packets of any other stream are released. endAtFirstRead and
// endAtLaterRead are the statuses for an input that ends at the call's first read or at a later one.
OSErr take_one_packet(ffDecoderState *state, CurrentPacket side, ffPacketList **queue, int wanted,
                      ffPacketList **otherQueue, int other, OSErr endAtFirstRead, OSErr endAtLaterRead) {
  OSErr err = noErr;
  ffPacketList *pktl = nullptr;
  int reads = 0;
  bool noMemory = false;

  if (*side.node && *side.count > 0) goto bail;  // refused last time: it goes first
  release_current_packet(side);

  // A packet at the head of the queue was read, and counted, by a one-packet call of the other side.
  pktl = read_packet(state, queue, wanted, otherQueue, other, &reads, &noMemory);
  if (!pktl) {
    if (noMemory) err = kZorvanOutOfMemory;
    else err = reads == 0 ? endAtFirstRead : endAtLaterRead;
    bail_breakpoint(err);
    goto bail;
  }
  *side.node = pktl;
  *side.data = pktl->pkt->data;
  *side.count = pktl->pkt->size;

bail:
  return err;
}

void release_used_up_packet(CurrentPacket side) {
  if (*side.count <= 0) release_current_packet(side);
}

}  // namespace

void do_sync(ffDecoderState *state) {
  CurrentPacket video = video_side(state);
  CurrentPacket audio = audio_side(state);
  int64_t videoPts = AV_NOPTS_VALUE;
  int64_t audioPts = AV_NOPTS_VALUE;

  if (state->audio_stream_index == -1 || !state->do_sync) goto done;
  state->do_sync = 0;

  while (videoPts == AV_NOPTS_VALUE)
    if (!sync_take(state, video, readVideoPacket, "tossing null video pts\n", &videoPts)) goto done;
  while (audioPts == AV_NOPTS_VALUE)
    if (!sync_take(state, audio, readAudioPacket, "tossing null audio pts\n", &audioPts)) goto done;

  if (videoPts > audioPts) {
    while (audioPts == AV_NOPTS_VALUE || audioPts < videoPts)
      if (!sync_take(state, audio, readAudioPacket, "tossing audio to catch up to video pts\n", &audioPts))
        goto done;
  } else {
    while (videoPts == AV_NOPTS_VALUE || videoPts < audioPts)
      if (!sync_take(state, video, readVideoPacket, nullptr, &videoPts)) goto done;
  }

done:
  return;  // the packets left current are the first that the next decode calls decode, from their first byte
}

}  // namespace ffdec

using namespace ffdec;

OSErr ffDecoder_DecodeVideo111(ffDecoderState *state) {
  OSErr err = noErr;
  AVCodecContext *ctx = ffDecoder_CodecContext(state, state->video_stream_index);
  CurrentPacket side = video_side(state);
  bool picture = false;
  int ret;

  xxAssert(!decoding_ahead(state));  // the video side is the record's thread's while it decodes ahead

  xxAssert(ctx != nullptr);
  err = take_one_packet(state, side, &state->videoPacketList, state->video_stream_index, &state->audioPacketList,
                        state->audio_stream_index, kDecode111VideoEndAtFirstRead, kDecode111VideoEndAtLaterRead);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }

  ret = send_current_packet(ctx, side);
  if (ret < 0 && ret != AVERROR(EAGAIN)) {
    err = kZorvanDecoderError;
    bail_breakpoint(err);
    goto bail;
  }
  ret = avcodec_receive_frame(ctx, state->videoFrame);
  if (ret >= 0) {
    state->videoRepeatsPending = 0;  // the picture it repeated is gone
    err = hand_out_picture(state);
    if (err) {
      bail_breakpoint(err);
      goto bail;
    }
    picture = true;
  } else if (ret != AVERROR(EAGAIN)) {
    err = kZorvanDecoderError;
    bail_breakpoint(err);
    goto bail;
  }

  if (state->currentVideoDataToDecode_ByteCount <= 0) {
    err = kDecode111PacketUsedUp;  // whether or not a picture came with it
  } else if (!picture) {
    // Refused, and nothing to hand out instead: FFmpeg promises this does not happen.
    err = kZorvanDecoderError;
    bail_breakpoint(err);
    goto bail;
  }
  release_used_up_packet(side);

bail:
  return err;
}

OSErr ffDecoder_DecodeAudio111(ffDecoderState *state) {
  OSErr err = noErr;
  AVCodecContext *ctx = nullptr;
  CurrentPacket side = audio_side(state);
  AVFrame *f = state->audioFrame;
  bool failed = false;
  int32_t outBytes = 0;
  int ret;

  if (state->audio_stream_index == -1) {
    // No sound to decode: the same second of silence as the other sound call.
    err = deliver_silence(state);
    if (err) bail_breakpoint(err);
    goto bail;
  }

  ctx = ffDecoder_CodecContext(state, state->audio_stream_index);
  xxAssert(ctx != nullptr);
  err = take_one_packet(state, side, &state->audioPacketList, state->audio_stream_index, &state->videoPacketList,
                        state->video_stream_index, kDecode111AudioEndAtFirstRead, kDecode111AudioEndAtLaterRead);
  if (err) {
    bail_breakpoint(err);
    goto bail;
  }

  // One decoding step: the packet in, at most one block out.
  ret = send_current_packet(ctx, side);
  if (ret < 0 && ret != AVERROR(EAGAIN)) failed = true;
  if (!failed) {
    ret = avcodec_receive_frame(ctx, f);
    if (ret >= 0) {
      err = take_sound_frame(state, f, &outBytes);
      av_frame_unref(f);
    } else if (ret != AVERROR(EAGAIN)) {
      failed = true;
    }
  }

  printf("audio: data size is %d\n", outBytes);
  if (err) {  // no room for the block
    bail_breakpoint(err);
    goto bail;
  }
  if (failed) {
    err = kZorvanDecoderError;
    bail_breakpoint(err);
    goto bail;
  }

  state->audioDataSize = outBytes;
  state->audioChannelCount = ctx->ch_layout.nb_channels;
  state->audioSampleRate = (uint32_t)ctx->sample_rate;
  state->audioSampleCount = state->audioChannelCount > 0 ? outBytes / (state->audioChannelCount * 2) : 0;
  release_used_up_packet(side);

bail:
  return err;
}
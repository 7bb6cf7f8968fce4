// The decoder front end: opens one MPEG input through FFmpeg, picks its first video and first sound stream,
// keeps one packet queue per side and hands out one decoded picture or one block of 16-bit PCM per call.
// The module is the system's only caller of FFmpeg's demuxers and decoders.
//
// Contract with the pipeline:
// - ffDecoder_New(&state, path): 0 and an open record, or -16 (does not open / container not accepted), -10
//   (no video stream whose decoder opens) or -128 (a pipe input's wait for bytes gave up at a stop, see
//   ffDecoder_SetStopCheck) with the no-record marker of failure_hooks.h in the caller's pointer.
// - ffDecoder_CodecContext(state, state->video_stream_index) is the open video decoder: `width`, `height` are
//   the picture size and `framerate.num` / `framerate.den` the stream's nominal frame rate from its sequence
//   header (30000/1001, 25/1, 30/1, 24000/1001 ...), set as soon as ffDecoder_New returns. These stand for the
//   older codec context's `frame_rate` / `frame_rate_base`. The decoder's own report replaces them at the
//   first picture (for a damaged code, FFmpeg's reading of it); `statedFrameRate` keeps the stated rate.
// - ffDecoder_DecodeVideo: 0 and a picture in `frame` (planes data[0..2], linesize[0..2]), -1 at the end of
//   the input (and on every later call), once the pictures the decoder still held have been handed out;
//   1 after a run of refused packets worth kDecodeFailureRunBytes without a picture. Every picture handed out
//   is 4:2:0 of the record's pictureWidth x pictureHeight, the size the stream starts with: a 4:2:2 picture,
//   or one of a later sequence header's size, is converted (memFullErr, or -2 for a layout that cannot be
//   converted, end the video with the hook called). A packet the decoder refuses is skipped and decoding goes
//   on with the next one. The picture stays valid until the next video call or ffDecoder_Dispose. Each call
//   answers one period of the nominal frame rate: a picture whose repeated fields (soft-telecined film) reach
//   into further frame periods is handed out again for each of them, without reading a packet; a stream
//   without repeat flags gives one call per picture.
// - ffDecoder_DecodeAudio: 0 and a block of interleaved signed 16-bit samples in native byte order in
//   `audioBuffer` (`audioDataSize` bytes, `audioChannelCount`, `audioSampleCount` per channel,
//   `audioSampleRate`), -1 at the end, 1 after a run of refused packets as on the video side. Without a
//   decodable sound stream every call gives one second of silence (96000 bytes, mono, 48000 Hz).
// - `audioBuffer` belongs to the record: ffDecoder_ReserveAudioBuffer makes it larger for a caller that puts
//   sound blocks of its own there.
// - ffDecoder_Dispose(state) releases the record and all it owns; it always returns 0.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "ffStartup.h"
#include "zorvan_status.h"

// One node of a packet queue; the packet and its data belong to the node.
struct ffPacketList {
  AVPacket *pkt;
  ffPacketList *next;
};

// Joins the timestamps of the input into one clock. A stream's timestamps that start again (two files joined,
// a new recording) or leap forward by more than kTimelineJumpLimit continue where the pictures had got to, for
// both sides alike: nothing is inserted for the jump and no picture is dropped.
struct ffTimelineSide {
  int64_t offset;  // microseconds added to this side's timestamps
  int64_t last;    // the side's last decoding-order time on the clock
  int64_t end;     // the latest end of a packet of the side on the clock
  int32_t seen;    // 1 once a timed packet of the side has been read
};
struct ffTimeline {
  ffTimelineSide side[2];  // video, sound
  int64_t joinOffset;      // the offset of the latest join, for the side that has not met it yet
  int32_t anchored[2];     // 1: the side's next jump is that join, placed by the picture looked ahead for
};

struct ffDecoderState {
  int32_t video_stream_index;                  // selected video stream with an open decoder, or -1
  ffPacketList *videoPacketList;               // packets of the video stream read ahead, oldest first
  ffPacketList *currentVideoPacket;            // the video packet being decoded, or null
  uint8_t *currentVideoDataToDecode;           // first byte of it the decoder has not taken
  int32_t currentVideoDataToDecode_ByteCount;  // bytes not taken; 0 or less: the next call takes a new packet
  AVFrame *frame;                              // the last picture handed out; owned by the record
  int32_t audio_stream_index;                  // selected sound stream with an open decoder, or -1
  ffPacketList *audioPacketList;
  ffPacketList *currentAudioPacket;
  uint8_t *currentAudioDataToDecode;
  int32_t currentAudioDataToDecode_ByteCount;
  int16_t *audioBuffer;      // the decoded sound block, interleaved 16-bit native order (malloc'd)
  int32_t audioBufferSize;   // bytes of audioBuffer
  int32_t audioDataSize;     // bytes of sound in audioBuffer
  int32_t audioChannelCount;
  int32_t audioSampleCount;  // samples per channel
  uint32_t audioSampleRate;  // hertz
  int32_t doAC3;             // 1: the input's first sound stream has no decoder here (AC-3)
  char *filename;            // the path as given, held whole whatever its length
  const AVInputFormat *iformat;  // format to force: always null, the probe decides
  AVFormatContext *ic;           // the open input
  int32_t do_sync;               // start alignment armed; 0 in every record ffDecoder_New makes

  // FFmpeg 5 keeps no decoder in its streams: the record keeps the contexts it opened, by stream index.
  AVCodecContext **codecContexts;
  int32_t codecContextCount;
  AVFrame *videoFrame;  // where the video decoder's next picture lands before it becomes `frame`
  AVFrame *audioFrame;  // the sound decoder's last frame, before its conversion into audioBuffer

  // The display process at the nominal frame rate, for pictures that repeat a field.
  int32_t videoRepeatsPending;  // frame periods the picture in `frame` still covers after the one handed out
  int32_t videoFieldPhase;      // 1 when the pictures so far end on the first field of a frame period

  // Damaged input: refused packets are skipped; a side ends once a run of them without any output grows past
  // kDecodeFailureRunBytes. A side that has met the end of the input is drained once (FFmpeg's flush).
  int64_t videoFailureRunBytes;  // bytes taken since the last picture, while some of them were refused; else 0
  int64_t audioFailureRunBytes;
  int32_t videoDraining;         // 1 once the end of the input has been signalled to the video decoder

  int32_t pictureWidth;          // the size of every picture handed out: the video stream's first
  int32_t pictureHeight;
  struct SwsContext *conform;    // converts a picture of another layout or size to that

  struct ffDecodeAhead *ahead;   // the thread that decodes the next pictures, made at the first request; else null
  int32_t aheadUnavailable;      // 1 when that thread could not start: every picture is decoded in its call

  // Presentation times in microseconds on one clock for the whole input (ffDecoder_timeline.cpp), or
  // AV_NOPTS_VALUE where the input tells none.
  int64_t videoPictureTime;  // the picture the last video call handed out; none for a picture handed out again
  int64_t audioBlockTime;    // the first sample of the block in audioBuffer
  int32_t soundTimeStream;   // the first sound stream, whether it is decoded here or not (AC-3), or -1
  int64_t soundStartTime;    // the first timed packet of that stream read so far
  ffTimeline timeline;
  ffPacketList *timedAhead;  // packets read ahead to place a join, oldest first, not yet on the clock

  // The video stream's frame rate as the stream states it: its first sequence header's, else the first valid
  // one among the headers after it, else the one its pictures' timestamps give; 0/1 when nothing states one.
  AVRational statedFrameRate;
};

// A side whose refused packets add up to this many bytes without a picture (or a sound block) ends.
constexpr int64_t kDecodeFailureRunBytes = 4 << 20;
// A leap forward of more than this in one stream's timestamps is a join, not a stretch of lost packets.
constexpr int64_t kTimelineJumpLimit = 3 * int64_t(AV_TIME_BASE);
// A step back of more than this is a join; a smaller one is left as it is (damaged or reordered timestamps).
constexpr int64_t kTimelineBackLimit = AV_TIME_BASE / 2;
// How far the clock reads ahead for the first picture after a join whose sound comes first.
constexpr int kJoinLookaheadPackets = 1024;
// How far ffDecoder_SoundStartTime reads for the sound stream's first packet.
constexpr int64_t kSoundStartSearchBytes = 32 << 20;

// Makes the accepted codecs known; called by av_register_all (ffStartup.h). Only the first call does anything.
void avcodec_register_all(void);

// What registration has made known, in the order it did so.
int ffDecoder_KnownInputFormatCount(void);
const AVInputFormat *ffDecoder_KnownInputFormat(int index);
int ffDecoder_KnownCodecCount(void);
const AVCodec *ffDecoder_KnownCodec(int index);

OSErr ffDecoder_New(ffDecoderState **state, const char *filename);

// A pipe (FIFO) input is opened and read without blocking: its open waits for a writer, and each read for
// the writer's next bytes, a tenth of a second at a time, and between two waits `check` is asked. When it
// answers true the wait gives up: ffDecoder_New answers kZorvanStopped, or the decoding meets the end of the
// input and ffDecoder_InputStopped tells why. Process-wide; null (at the start) never ends a wait. A file
// never waits and is read as it would be without the check.
void ffDecoder_SetStopCheck(bool (*check)(void));
// True when the record's input ended because a wait for its bytes gave up at a stop.
bool ffDecoder_InputStopped(const ffDecoderState *state);
// Writes one NUL-terminated line into each buffer (256 bytes at least): FFmpeg's description of the stream,
// or "Video: not present", "Audio: AC3 Audio...", "Audio: not present". Always 0.
OSErr ffDecoder_GetInfo(ffDecoderState *state, char *video_codec, char *audio_codec);
OSErr ffDecoder_Dispose(ffDecoderState *state);

// The open decoder of a stream, or null when the record opened none for that index.
AVCodecContext *ffDecoder_CodecContext(ffDecoderState *state, int stream_index);

OSErr ffDecoder_DecodeVideo(ffDecoderState *state);
OSErr ffDecoder_DecodeAudio(ffDecoderState *state);
// The time of the sound stream's first packet (soundStartTime), reading on until it comes when it has not been
// read yet: the video packets met on the way wait in their queue. AV_NOPTS_VALUE when the input has no sound
// stream, its packets are untimed, or none comes within kSoundStartSearchBytes.
int64_t ffDecoder_SoundStartTime(ffDecoderState *state);
// Starts decoding the next pictures on a thread of the record's own, up to three ahead, while the caller scales
// and compresses the one in `frame`; each later ffDecoder_DecodeVideo hands out the oldest with the answer it
// would have given itself. The decoding is the same in every respect (the packets each side takes, in the
// same order, the bytes counted in bytes_read when the call returns, the failures, the end of the input);
// only the time differs. The thread stops at the first answer that is not a picture, until it is asked again.
// From now on the video decoder is the thread's: the caller reads none of its fields and makes no one-packet
// call; ffDecoder_DecodeAudio, ffDecoder_DecodeVideo and ffDecoder_Dispose may follow. Nothing starts when
// the thread cannot be had or the process may use only one CPU: every call then decodes itself.
void ffDecoder_DecodeVideoAhead(ffDecoderState *state);

// Makes `audioBuffer` hold at least `size` bytes; a larger buffer replaces it only once it exists, and the
// buffer never shrinks. memFullErr (hook called) when a larger one cannot be had.
OSErr ffDecoder_ReserveAudioBuffer(ffDecoderState *state, int64_t size);

// One-packet decode calls: each hands one packet of its side to the decoder. They do not run the start
// alignment. Beside 0, 1 (decoder error) and memFullErr they answer:
enum : OSErr {
  kDecode111PacketUsedUp = 3,          // video: the packet has been used up, with or without a picture
  kDecode111VideoEndAtFirstRead = -3,  // video: the input had no packet at the call's first read
  kDecode111VideoEndAtLaterRead = -4,  // video: ... at a later read of the call
  kDecode111AudioEndAtFirstRead = -5,  // sound: the input had no packet at the call's first read
  kDecode111AudioEndAtLaterRead = -6,  // sound: ... at a later read of the call
};
// 0: a picture is in `frame` and the packet is still current: the decoder held earlier pictures and has not
// taken it yet (the next call sends it first); 3: the packet was taken, a picture in `frame` if one came.
OSErr ffDecoder_DecodeVideo111(ffDecoderState *state);
// 0: the block of at most one decoder frame in `audioBuffer` (`audioDataSize` 0 when none came); prints
// "audio: data size is %d\n". Without a decodable sound stream: the second of silence.
OSErr ffDecoder_DecodeAudio111(ffDecoderState *state);

// One message on standard error for an FFmpeg error met while opening `filename`.
void print_error(const char *filename, int err);
// The input's descriptive fields that are set (track, title, author, album, year, genre), on standard error.
void dump_stream_info(const AVFormatContext *s);

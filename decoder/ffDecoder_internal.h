// What the decoder front end's sources share among themselves (private to decoder/): the packet queues and
// current packets (ffDecoder_queues.cpp), the hand-out of pictures and sound blocks (ffDecoder_decode.cpp) and
// the start alignment (ffDecoder_onepacket.cpp).
#pragma once

#include "failure_hooks.h"
#include "ffDecoder.h"

namespace ffdec {

// One side's current packet: the node and what of it the decoder has not taken.
struct CurrentPacket {
  ffPacketList **node;
  uint8_t **data;
  int32_t *count;
  double *taken;  // where the bytes of each packet made current are counted: bytes_read, unless decoded ahead
};

CurrentPacket video_side(ffDecoderState *state);
CurrentPacket audio_side(ffDecoderState *state);

// ---- packet queues ----

// A zero-filled node with an empty packet, or null when memory runs out.
ffPacketList *new_packet_node(void);
void release_packet_node(ffPacketList *pktl);
void release_packet_list(ffPacketList **list);
void appendPacketToEnd(ffPacketList **list, ffPacketList *pktl);
ffPacketList *removePacketFromFront(ffPacketList **list);
// The next packet of stream `wanted`: from its queue, else from the input. Packets of stream `other` met on
// the way wait in other_queue; packets of any other stream are released at once. Null at the end of the
// input, on a read error, and when a node cannot be allocated (*noMemory set, when given). reads, when not
// null, counts the packets read from the input, and each one's size joins bytes_read as it is read.
ffPacketList *read_packet(ffDecoderState *state, ffPacketList **queue, int wanted, ffPacketList **other_queue,
                          int other, int *reads, bool *noMemory);
// The next packet of the selected video (sound) stream: from its queue, else from the input. Null at the end
// of the input, on a read error, and when a node cannot be allocated.
ffPacketList *readVideoPacket(ffDecoderState *state);
ffPacketList *readAudioPacket(ffDecoderState *state);

// Releases the side's current packet, if any, and leaves the side without one.
void release_current_packet(CurrentPacket side);
// Releases the side's current packet and makes the next one current, counting its bytes as taken up.
// False at the end of the input, which leaves the side without a current packet.
bool take_next_packet(CurrentPacket side, ffPacketList *(*reader)(ffDecoderState *), ffDecoderState *state);

// ---- handing out ----

// Hands the side's current packet to the decoder whole, unless nothing of it is left. A packet FFmpeg
// accepts, or fails on, counts as taken (count 0; it stays current until the side's next packet). A refusal
// for the moment (the decoder still holds frames) leaves it as it was. FFmpeg's result.
int send_current_packet(AVCodecContext *ctx, CurrentPacket side);

// The picture in the record's videoFrame becomes `frame`, as 4:2:0 of the record's picture size (converted
// when it is another layout or size); videoFrame is left empty. memFullErr or kZorvanPixelFormatNotHandled,
// with the hook called, when it cannot be converted; `frame` is then empty.
OSErr hand_out_picture(ffDecoderState *state);
// Writes the sound frame's samples into audioBuffer as interleaved 16-bit; *bytes is their size, 0 for a frame
// without samples. memFullErr (hook called) when the buffer cannot grow to hold them.
OSErr take_sound_frame(ffDecoderState *state, const AVFrame *f, int32_t *bytes);
// The block of an input without decodable sound: one second of silence, the same on every call.
OSErr deliver_silence(ffDecoderState *state);

// ---- decoding ahead ----

// Stops the record's thread, once the picture it is decoding is done, and lets go of the pictures it queued:
// before the record's decoders and input go.
void stop_decoding_ahead(ffDecoderState *state);
// True while the record's thread has answers queued or on their way: the video decoder, the video side and
// the input are then its own (the input only under the record's input lock, which the packet readers take).
bool decoding_ahead(const ffDecoderState *state);

// ---- the clock (ffDecoder_timeline.cpp) ----

// No time known yet, no sound stream to time.
void init_timeline(ffDecoderState *state);
// Brings a packet just read onto the input's clock (its pts and dts), when it belongs to the video stream or the
// first sound stream, noting the joins it shows. Called under the input lock, as the packet readers are.
void time_packet(ffDecoderState *state, AVPacket *pkt);
// The input's next packet, on the clock (av_read_frame's answer): the packet readers' one way to the input.
int read_timed_packet(ffDecoderState *state, AVPacket *pkt);
// A timestamp of the stream (on the clock already) in microseconds, or AV_NOPTS_VALUE.
int64_t clock_time(const ffDecoderState *state, int stream_index, int64_t ts);

// ---- a pipe input (ffDecoder_pipe.cpp) ----

// What open_pipe_input answers for a path that is no pipe: the caller opens it with FFmpeg's file protocol.
constexpr int kNotAPipe = 1;
// Opens the pipe (FIFO) at `path` for reading without blocking, waits for its writer's first bytes (or its
// close) as a blocking open would, and makes *pb, an I/O context that reads it without blocking: each wait
// for bytes gives up when the stop check answers true. 0, kNotAPipe (nothing opened), AVERROR_EXIT when the
// wait for the writer gave up at a stop, or another FFmpeg error code.
int open_pipe_input(const char *path, AVIOContext **pb);
// True when *pb is a pipe input whose reading gave up at a stop.
bool input_stopped(const AVIOContext *pb);
// Closes an input context, a pipe's or FFmpeg's file protocol's, and clears *pb.
void close_input_io(AVIOContext **pb);

// ---- start alignment ----

// Acts only while the record's do_sync is armed, and disarms it.
void do_sync(ffDecoderState *state);

}  // namespace ffdec

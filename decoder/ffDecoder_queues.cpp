// The decoder front end's packet queues: one per side, so that packets of the one selected stream read while
// looking for the other's next packet wait there until that side asks for them. Packets of any other stream
// are released as soon as they are read.
#include <cstdlib>
#include <mutex>

#include "ffDecoder_ahead.h"
#include "ffDecoder_internal.h"

namespace ffdec {

ffPacketList *new_packet_node(void) {
  ffPacketList *pktl = static_cast<ffPacketList *>(calloc(1, sizeof *pktl));
  if (pktl && !(pktl->pkt = av_packet_alloc())) {
    free(pktl);
    pktl = nullptr;
  }
  return pktl;
}

void release_packet_node(ffPacketList *pktl) {
  av_packet_free(&pktl->pkt);  // frees the packet's data with it
  free(pktl);
}

void release_packet_list(ffPacketList **list) {
  while (*list) {
    ffPacketList *next = (*list)->next;
    release_packet_node(*list);
    *list = next;
  }
}

void appendPacketToEnd(ffPacketList **list, ffPacketList *pktl) {
  if (!*list) {
    *list = pktl;
  } else {
    ffPacketList *last = *list;
    while (last->next) last = last->next;
    last->next = pktl;
  }
}

ffPacketList *removePacketFromFront(ffPacketList **list) {
  ffPacketList *head = *list;
  if (head) {
    *list = head->next;
    head->next = nullptr;
  }
  return head;
}

// The one-packet calls count each packet as it is read (reads given), the others when it becomes current.
ffPacketList *read_packet(ffDecoderState *state, ffPacketList **queue, int wanted, ffPacketList **other_queue,
                          int other, int *reads, bool *noMemory) {
  // While a picture is decoded ahead both sides read: the input and the queues are taken one side at a time.
  std::unique_lock<std::mutex> hold;
  if (state->ahead) hold = std::unique_lock<std::mutex>(state->ahead->input);
  ffPacketList *pktl = removePacketFromFront(queue);

  while (!pktl) {
    pktl = new_packet_node();
    if (!pktl) {
      if (noMemory) *noMemory = true;
      break;
    }
    if (read_timed_packet(state, pktl->pkt) < 0) {
      release_packet_node(pktl);
      pktl = nullptr;
      break;
    }
    if (reads) {
      *reads += 1;
      bytes_read += (double)pktl->pkt->size;
    }
    if (pktl->pkt->stream_index == wanted) break;
    if (pktl->pkt->stream_index == other) appendPacketToEnd(other_queue, pktl);
    else release_packet_node(pktl);
    pktl = nullptr;
  }
  return pktl;
}

ffPacketList *readVideoPacket(ffDecoderState *state) {
  return read_packet(state, &state->videoPacketList, state->video_stream_index, &state->audioPacketList,
                     state->audio_stream_index, nullptr, nullptr);
}

ffPacketList *readAudioPacket(ffDecoderState *state) {
  return read_packet(state, &state->audioPacketList, state->audio_stream_index, &state->videoPacketList,
                     state->video_stream_index, nullptr, nullptr);
}

CurrentPacket video_side(ffDecoderState *state) {
  return {&state->currentVideoPacket, &state->currentVideoDataToDecode, &state->currentVideoDataToDecode_ByteCount,
          &bytes_read};
}

CurrentPacket audio_side(ffDecoderState *state) {
  return {&state->currentAudioPacket, &state->currentAudioDataToDecode, &state->currentAudioDataToDecode_ByteCount,
          &bytes_read};
}

void release_current_packet(CurrentPacket side) {
  if (*side.node) {
    *side.data = nullptr;
    *side.count = -1;
    release_packet_node(*side.node);
    *side.node = nullptr;
  }
}

bool take_next_packet(CurrentPacket side, ffPacketList *(*reader)(ffDecoderState *), ffDecoderState *state) {
  release_current_packet(side);
  *side.node = reader(state);
  if (!*side.node) return false;
  *side.taken += (double)(*side.node)->pkt->size;
  *side.data = (*side.node)->pkt->data;
  *side.count = (*side.node)->pkt->size;
  return true;
}

}  // namespace ffdec

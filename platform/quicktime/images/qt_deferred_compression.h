// Between the DV compressor and the DV exporter, inside the platform: lets the exporter take the frames of a
// compression sequence before their encoding has finished, so that a frame is encoded while the next picture
// is decoded and scaled.
//
// Only the exporter reads the bytes that its video source hands back, and it reads them only when it muxes
// the frame. So while it holds a CompressionDeferral on its thread, a CompressSequenceFrame made on that
// thread (by the video source, inside the exporter's data request) takes the picture out of the caller's pixel
// map at once, since the caller draws its next picture there, and leaves the encoding to the sequence's
// own threads: the DV bytes are not at `data` when it returns. The exporter takes the pending frame that the
// request compressed for the data pointer it got back, and waits for it just before muxing. Anyone else who
// calls CompressSequenceFrame (no deferral open on the thread) gets the bytes at `data`, as always.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "mac_types.h"

namespace qt {

// One DV frame whose encoding may still be running.
class PendingDVFrame {
 public:
  virtual ~PendingDVFrame() = default;
  // Waits for the encoding to end: noErr with the frame at bytes(), size() bytes long, else the status
  // with which the compression of this frame failed.
  virtual OSErr wait() = 0;
  virtual const uint8_t *bytes() const = 0;
  virtual size_t size() const = 0;
};

// A sequence has a few slots for the frames it has been given and not yet let go (a few more than its
// threads): once every slot is held, the next CompressSequenceFrame waits until another thread lets a frame
// go. So the reader lets go of each frame once it is written, and holds no more than that at a time.
class CompressionDeferral {
 public:
  // Opens the deferral on the calling thread until it is destroyed; the one opened last holds.
  CompressionDeferral();
  // A frame never taken is dropped: its encoding ends on its own and its memory goes back to its sequence.
  ~CompressionDeferral();
  CompressionDeferral(const CompressionDeferral &) = delete;
  CompressionDeferral &operator=(const CompressionDeferral &) = delete;

  // The frame most recently compressed for data since the last take, or null when none was (the bytes are
  // then at data already). Every other frame compressed since the last take is dropped.
  std::shared_ptr<PendingDVFrame> take(const void *data);

  // The deferral open on this thread, or null.
  static CompressionDeferral *current();
  // Called by CompressSequenceFrame for each frame it leaves to its threads.
  void add(const void *data, std::shared_ptr<PendingDVFrame> frame);

 private:
  std::vector<std::pair<const void *, std::shared_ptr<PendingDVFrame>>> pending_;
  CompressionDeferral *previous_ = nullptr;
};

}  // namespace qt

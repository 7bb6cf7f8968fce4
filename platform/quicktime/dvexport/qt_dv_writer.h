// The DV stream file that the DV movie exporter writes: libavformat's dv muxer over one dvvideo stream and
// one 48 kHz stereo 16-bit sound stream, with every frame brought to consumer DV (IEC 61834) on its way to
// the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "mac_types.h"
#include "qt_dv_standard.h"  // the frame sizes and each frame's share of sound that writeFrame checks

// True when frame is one DV frame of the standard: its size, the header's 625/50 flag, and every DIF block
// of every sequence where the standard places it.
bool DVFrameMatchesStandard(const uint8_t *frame, size_t size, bool pal);

// Makes a frame as the dv muxer forms it say consumer DV: clears APT and AP1 to AP3 in every DIF sequence's
// header block, writes the normal-speed code into every AAUX source-control pack and sets the locked-mode
// flag of every AAUX source pack (0 locked, 1 unlocked).
void PatchConsumerDVFrame(uint8_t *frame, size_t size, bool lockedSound);

// The sample count that a frame's first AAUX source pack announces, or -1 without one.
int DVFrameSoundSamples(const uint8_t *frame, size_t size, bool pal);

class DVStreamWriter {
 public:
  DVStreamWriter();
  ~DVStreamWriter();  // an open stream is closed; its status is lost (call close() to have it)
  DVStreamWriter(const DVStreamWriter &) = delete;
  DVStreamWriter &operator=(const DVStreamWriter &) = delete;

  // Creates or truncates the file at path (always a local file, never reached through a symbolic link) and
  // starts the stream. The recording date and time of every frame are creationTime's (UTC); the timecode runs
  // from 00:00:00:00 (drop-frame in NTSC).
  OSErr open(const std::string &path, bool pal, bool lockedSound, time_t creationTime);
  // The same on a descriptor that the caller has opened for writing (a file, device or pipe) and closes after
  // close(): the stream is written through it from its current place, and the name is never opened again.
  // `name` only names it in messages.
  OSErr open(int fd, const std::string &name, bool pal, bool lockedSound, time_t creationTime);

  // Writes the next frame: dvFrame is one DV frame of the standard (checked), stereo the frame's share of sound
  // (DVSoundSamplesForFrame of framesWritten() pairs of native-order 16-bit samples). The frame has reached
  // the file's buffer when this returns noErr.
  OSErr writeFrame(const uint8_t *dvFrame, size_t size, const int16_t *stereo, int samples);

  // Ends the stream and closes the file; the status of the first failure of the stream or of the closing.
  OSErr close();

  int64_t framesWritten() const;

  // The frames each of the writer's successive muxers takes (see the source); a few hundred unless set, which
  // tests do before open() to show that the stream does not depend on it.
  void setFramesPerMuxer(int64_t frames);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A pipe input (a FIFO), read without ever blocking.
//
// FFmpeg's file protocol opens and reads a pipe as it does a file: its open waits in the kernel for a writer
// and each read for the writer's next bytes, and neither wait ends when the conversion is asked to stop. A
// signal's handler only sets the stop flag, the call it interrupted is resumed (or the signal reaches another
// thread than the one that waits: the decode-ahead thread reads the input while the converting thread waits
// for its pictures). So a pipe is opened without blocking and read through an I/O context of our own, which
// waits in poll() a tenth of a second at a time and asks the stop check between two waits. While the writer's
// bytes flow, every read finds bytes and the check is never asked: the conversion is as it was, and a stop
// still ends it between two frames.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

extern "C" {
#include <libavutil/mem.h>
}

#include "ffDecoder_internal.h"

namespace {

std::atomic<bool (*)(void)> stopCheck{nullptr};

// How long one wait for the pipe lasts before the stop check is asked again: a stop ends a wait in at most
// this time, and a silent pipe wakes the process only ten times a second.
constexpr int kWaitStepMs = 100;
// The buffer FFmpeg's file protocol reads a pipe with.
constexpr int kPipeBufferSize = 32768;

struct PipeInput {
  int fd = -1;
  std::atomic<bool> stopped{false};  // a wait gave up at a stop: the input ends there
};

bool stopAsked() {
  bool (*check)(void) = stopCheck.load(std::memory_order_relaxed);
  return check && check();
}

// Waits until the pipe has bytes, or its writer has come and gone, or something is wrong with it (the read
// that follows tells which). False, and the input marked stopped, when the stop check answered true first.
bool waitForPipe(PipeInput *in) {
  for (;;) {
    if (stopAsked()) {
      in->stopped.store(true, std::memory_order_relaxed);
      return false;
    }
    struct pollfd p = {in->fd, POLLIN, 0};
    int n = poll(&p, 1, kWaitStepMs);
    if (n > 0 || (n < 0 && errno != EINTR)) return true;
  }
}

// The context's reader: what the pipe holds (at most size bytes), AVERROR_EOF once its writer has gone and it
// is empty, AVERROR_EXIT when a wait for its bytes gave up at a stop.
int readPipe(void *opaque, uint8_t *buf, int size) {
  PipeInput *in = static_cast<PipeInput *>(opaque);
  for (;;) {
    ssize_t n = read(in->fd, buf, size_t(size));
    if (n > 0) return int(n);
    if (n == 0) return AVERROR_EOF;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return AVERROR(errno);
    if (!waitForPipe(in)) return AVERROR_EXIT;
  }
}

PipeInput *pipeOf(const AVIOContext *pb) {
  return pb && pb->read_packet == readPipe ? static_cast<PipeInput *>(pb->opaque) : nullptr;
}

}  // namespace

void ffDecoder_SetStopCheck(bool (*check)(void)) { stopCheck.store(check, std::memory_order_relaxed); }

bool ffDecoder_InputStopped(const ffDecoderState *state) {
  return state && state->ic && ffdec::input_stopped(state->ic->pb);
}

namespace ffdec {

int open_pipe_input(const char *path, AVIOContext **pb) {
  struct stat st;
  uint8_t *buffer = nullptr;
  PipeInput *in = nullptr;
  int err = 0;

  *pb = nullptr;
  if (stat(path, &st) != 0 || !S_ISFIFO(st.st_mode)) return kNotAPipe;
  // Without O_NONBLOCK the open itself would wait for a writer.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return AVERROR(errno);
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    close(fd);  // the path has changed since: opened as a file, it is read as before
    return kNotAPipe;
  }
  in = new (std::nothrow) PipeInput;
  buffer = static_cast<uint8_t *>(av_malloc(kPipeBufferSize));
  if (!in || !buffer) {
    err = AVERROR(ENOMEM);
    goto fail;
  }
  in->fd = fd;
  // A pipe opened for reading before any writer reads as ended: the blocking open's wait for the writer is
  // made here, until its first bytes (or its close without any).
  if (!waitForPipe(in)) {
    err = AVERROR_EXIT;
    goto fail;
  }
  // No seek procedure: a pipe is read once, as FFmpeg's protocol reads one.
  *pb = avio_alloc_context(buffer, kPipeBufferSize, 0, in, readPipe, nullptr, nullptr);
  if (!*pb) {
    err = AVERROR(ENOMEM);
    goto fail;
  }
  return 0;

fail:
  av_free(buffer);
  delete in;
  close(fd);
  return err;
}

bool input_stopped(const AVIOContext *pb) {
  const PipeInput *in = pipeOf(pb);
  return in && in->stopped.load(std::memory_order_relaxed);
}

void close_input_io(AVIOContext **pb) {
  PipeInput *in = pipeOf(*pb);
  if (!in) {
    avio_closep(pb);
    return;
  }
  av_freep(&(*pb)->buffer);
  avio_context_free(pb);
  close(in->fd);
  delete in;
}

}  // namespace ffdec

// The record's thread that decodes the next pictures while the caller works on the one handed out (private to
// decoder/).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "zorvan_status.h"

struct ffDecodeAhead {
  // Pictures decoded ahead at most. One would do if every picture took as long to decode: the queue lets the
  // thread go on while the DV encoding holds the caller up, and the caller go on past a picture that takes
  // longer (the I-pictures). Each costs a picture's memory.
  static constexpr size_t kDepth = 3;

  // One answer of the video call, in the order of the calls.
  struct Answer {
    OSErr result;
    AVFrame *picture;  // the picture when result is 0; empty otherwise
    double taken;      // the bytes of the packets made current for it: join bytes_read when it is handed out
  };

  std::mutex input;              // the input and both packet queues, which both sides then read
  std::mutex control;            // the fields below
  std::condition_variable wake;  // asked for pictures, room in the queue, or stopping
  std::condition_variable done;  // an answer has joined the queue
  std::deque<Answer> answers;    // oldest first
  std::vector<AVFrame *> spare;  // frames for the next answers
  bool running = false;          // asked for pictures ahead; ended by an answer other than a picture
  bool decoding = false;         // the thread is decoding one now
  bool stopping = false;
  std::thread thread;
};

// The record's thread that decodes the next picture while the caller works on the one handed out (private to
// decoder/).
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "zorvan_status.h"

struct ffDecodeAhead {
  std::mutex input;            // the input and both packet queues, which both sides then read
  std::mutex control;          // the fields below
  std::condition_variable wake;  // asked for a picture, or stopping
  std::condition_variable done;  // the picture asked for has been decoded
  bool asked = false;          // a picture is to be decoded
  bool ready = false;          // it has been: `result` holds the answer, the picture is in videoFrame
  bool stopping = false;
  OSErr result = noErr;
  bool inFlight = false;       // the caller's: a picture was asked for and not yet handed out
  double videoBytes = 0;       // the video side's packets made current: joins bytes_read when handed out
  std::thread thread;
};

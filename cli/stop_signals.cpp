#include "stop_signals.h"

#include <csignal>
#include <initializer_list>

#include "zorvan.h"

namespace {

volatile std::sig_atomic_t firstSignal = 0;

// Only a flag and a lock-free atomic store: the conversion itself notices the request between two frames.
extern "C" void onStopSignal(int signo) {
  if (!firstSignal) firstSignal = signo;
  ZorvanRequestStop();
}

}  // namespace

void ZorvanCatchStopSignals() {
  struct sigaction action = {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // Restarted, the reads and writes of every thread go on as if nothing had come; only the flag is new. A
  // pipe input's waits never depend on a signal to end them: they ask the flag themselves (ffDecoder_pipe.cpp).
  action.sa_flags = SA_RESTART;
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, signo);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaction(signo, &action, nullptr);
}

int ZorvanStopSignal() { return firstSignal; }

int ZorvanStopExitStatus(int signo) { return 128 + signo; }

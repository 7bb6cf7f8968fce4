// SIGINT, SIGTERM and SIGHUP end zorvan-convert's conversion at a whole frame instead of in the middle of one.
#pragma once

// From now on each of the three signals asks the engine to stop (ZorvanRequestStop) and is remembered; the
// conversion then ends at its next frame and the program reports it.
void ZorvanCatchStopSignals();

// The first of the three signals received, or 0.
int ZorvanStopSignal();

// The exit status after a stop by `signo`: 128 + the signal's number, as a shell reports a program that the
// signal ended (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP).
int ZorvanStopExitStatus(int signo);

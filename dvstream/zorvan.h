// The conversion engine's entry points, shared by zorvan-convert and the desktop application.
#pragma once

#include "ffStartup.h"  // av_register_all and the progress counters, which the programs use beside these
#include "os_status.h"
#include "status_meanings.h"

typedef void (*progressProc)(void *arg);

// Converts one MPEG input into one DV stream file. a52_decode_aif: path of an AIFF file that already holds
// the input's decoded sound, or null to decode the sound in-process. Returns 0 or the first failing status.
// The output is opened once, never through a symbolic link (permErr): a new file, or a device or pipe that is
// there, or a regular file of the caller's with no other name (emptied); anything else is refused (permErr).
// A pipe input's waits for its writer end at a stop (ZorvanRequestStop) as a stop between two frames does:
// kZorvanStopped, with the frames written so far, and no file when there is none.
OSErr ZorvanTranscode(const char *input_fname, const char *output_fname, progressProc p, void *arg,
                      const char *a52_decode_aif);
// ZorvanTranscode that also tells the step its status comes from (*failedStep, when given; set on success
// too), so that a failure can be said in words (ZorvanDescribeFailure).
OSErr ZorvanTranscodeReporting(const char *input_fname, const char *output_fname, progressProc p, void *arg,
                               const char *a52_decode_aif, ZorvanStep *failedStep);

// Probes an input: opens it and decodes one picture. video_codec and audio_codec are 256-byte buffers
// written only when both are given; pIsPAL and doAC3 are optional.
OSErr ZorvanCheckInput(const char *input_fname, char *video_codec, char *audio_codec, int *pIsPAL, int *doAC3);

// A stop of the conversion in progress (and of any later one in this process) at a whole frame: from the
// request on, the video source answers kZorvanStopped to the exporter's next request, which ends the export
// as any failing source does, with the frames written so far whole in the file. ZorvanRequestStop is a
// lock-free atomic store, safe in a signal handler and on any thread. ZorvanClearStopRequest lets a process
// convert again after a stop.
void ZorvanRequestStop(void);
bool ZorvanStopRequested(void);
void ZorvanClearStopRequest(void);

// True when both paths name one existing file (the same file reached by two names included).
bool ZorvanSameFile(const char *a, const char *b);

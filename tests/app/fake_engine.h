// A stand-in for the conversion engine in the application's tests: probes and conversions whose results the
// test decides, so that the controller is tested without decoding anything.
//
// An input is accepted when its file begins with "FAKE"; the rest of the file's first line sets its results
// as key=value words: probe (the probe's status, default 0), pal, ac3 (flags, default 0), frames (DV frames
// written, default 8), extra (bytes after the frames, default 0), transcode (the conversion's status). A
// conversion that starts after ZorvanRequestStop writes half of its frames, whole, and answers -128, as the
// engine does when it stops between two frames; fakeEngineReset clears the request.
// fakeEngineSet gives any path (a real MPEG file, for instance) results of its own. Every other path is
// refused with -16.
#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

#include "mac_types.h"

struct FakeInput {
  OSErr probe = 0;
  int pal = 0;
  int ac3 = 0;
  int32_t frames = 8;
  int64_t extra = 0;
  OSErr transcode = 0;
};

struct FakeTranscodeCall {
  std::string input;
  std::string output;
  bool hasAif = false;
  std::string aif;
  bool aifExisted = false;
  int64_t aifSize = 0;
  std::string aifHead;  // the first four bytes
  bool onMainThread = false;
};

void fakeEngineReset();
void fakeEngineSet(const std::string &path, const FakeInput &input);
std::vector<FakeTranscodeCall> fakeEngineCalls();
std::vector<std::string> fakeEngineProbes();  // every probed path, in order
// While held, a conversion waits at its start until released.
void fakeEngineHold();
void fakeEngineRelease();
bool fakeEngineWaiting();  // a conversion waits in the hold
// Writes an input file of the fake engine: "FAKE " and the words.
void fakeInputFile(const QString &path, const std::string &words = "");

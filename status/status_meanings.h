// What the status a conversion ends with means to the person who started it: which of the conversion's two
// paths the failure concerns and, in words, what failed and, where it helps, what to do. The one table of
// these meanings: a program that reports a failed conversion takes its words from here.
#pragma once

#include <string>

#include "zorvan_status.h"

// The step of a conversion that a status comes from. A status can mean one thing at one step and another at
// the next: ioErr while the output is opened is a folder at its path, while the frames are written a disk
// that failed.
enum class ZorvanStep : int {
  setUp,   // before either path, or after both: the conversion's own records, the exporter, releasing them
  input,   // opening the input and reading its streams' parameters
  output,  // checking the output path and opening it
  frames,  // converting and writing the frames, and closing the output
};

// The path a failure concerns, which its message names.
enum class ZorvanPathConcerned : int { input, output };

struct ZorvanFailure {
  ZorvanPathConcerned path;
  std::string words;  // one clause, lower case, no final stop: "the folder does not exist"
};

// The meaning of a failing status (not noErr) met at `step`. Every status has one: a status that the table
// does not know is described by its number.
ZorvanFailure ZorvanDescribeFailure(OSErr status, ZorvanStep step);

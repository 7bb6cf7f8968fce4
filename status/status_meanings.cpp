#include "status_meanings.h"

#include <optional>

namespace {

using Path = ZorvanPathConcerned;
using Step = ZorvanStep;

struct Meaning {
  OSErr status;
  std::optional<Step> step;  // the step it has this meaning at; none: at every step
  Path path;
  const char *words;
};

// Where a status has a meaning of its own at one step, that row comes before the status's row for every step.
// Where the frames are written, a failure keeps the frames before it (the writer cuts the file back to them).
constexpr Meaning kMeanings[] = {
    // The input.
    {kZorvanInputDoesNotOpen, std::nullopt, Path::input,
     "the input does not open, or is no MPEG-1 or MPEG-2 file (program, transport or video stream)"},
    {kZorvanNoVideo, std::nullopt, Path::input, "the input holds no MPEG video stream that can be decoded"},
    {kZorvanEndOfInput, std::nullopt, Path::input,
     "no picture of the input could be decoded: there is no frame to write"},
    {kZorvanPixelFormatNotHandled, std::nullopt, Path::input,
     "the input's pictures have a layout that cannot be converted"},
    // The scaler refuses a picture size it cannot scale (a sequence header's 720x0) before the first frame.
    {paramErr, Step::frames, Path::input, "the input's pictures have a size that cannot be converted"},
    {kZorvanStopped, Step::input, Path::input, "stopped by a signal while waiting for the input: no output was made"},
    {kZorvanOutOfMemory, std::nullopt, Path::input, "there was not enough memory to convert the input"},

    // The output path.
    {dupFNErr, std::nullopt, Path::output,
     "the output is the input itself (by this name or another): the input is left as it was; choose another "
     "output path"},
    {dirNFErr, std::nullopt, Path::output, "the folder does not exist"},
    {ioErr, Step::output, Path::output,
     "the output is a folder, or something else that cannot be written into: give the path of a file"},
    {fnfErr, std::nullopt, Path::output, "the output cannot be created in its folder: choose another folder"},
    {permErr, std::nullopt, Path::output,
     "a symbolic link or a file that may not be replaced is in the way, or the folder may not be written: "
     "remove it or choose another path"},
    {bdNamErr, std::nullopt, Path::output, "this is no file's name (too long, or ending in '/'): give a file's path"},
    {fBsyErr, std::nullopt, Path::output,
     "the output is busy (a running program, or a device in use): choose another path"},
    {wrPermErr, std::nullopt, Path::output,
     "the disk is read-only, or does not let the output be written: choose another disk"},
    {dskFulErr, Step::output, Path::output, "the disk is full: free some space or choose another disk"},

    // Writing the frames.
    {dskFulErr, std::nullopt, Path::output,
     "the disk is full, or the output reached the file size limit: it keeps the frames written whole before; "
     "free some space or choose another disk"},
    {ioErr, std::nullopt, Path::output,
     "the output could not be written (an input/output error): it keeps the frames written whole before"},
    {kZorvanStopped, std::nullopt, Path::output,
     "stopped by a signal: the output keeps only the frames written whole before the stop"},
};

}  // namespace

ZorvanFailure ZorvanDescribeFailure(OSErr status, ZorvanStep step) {
  for (const Meaning &m : kMeanings)
    if (m.status == status && (!m.step || *m.step == step)) return {m.path, m.words};
  return {step == Step::output ? Path::output : Path::input,
          "the conversion failed with status " + std::to_string(status)};
}

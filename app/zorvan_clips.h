// The clips of one converted input: its DV file measured in frames and, when it is long and splitting is on,
// cut into pieces of 14000 frames, each a clip of the project file.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

#include "dv_standard.h"

class ZorvanOutputNames;

constexpr int32_t kZorvanSplitFrameCount = 14000;

// Whole frames in a DV file of `fileByteCount` bytes; a trailing part of a frame is not counted.
int32_t zorvanFrameCount(int64_t fileByteCount, int32_t frameBytes);

struct ZorvanClip {
  QString name;      // the clip's name on the shelf
  QString fileName;  // its file in "Media"
  int32_t frames;
};

// Cuts the DV file at `wholePath` into pieces of `framesPerPiece` frames in `mediaFolderPath`, named
// pieceBaseName + "-%d" + ".dv" from 0, the last piece taking the rest (with a trailing part of a frame, if
// any). Each piece is announced with status("Splitting <path>") and logged. On success the pieces are in
// `pieces`, in order, and the whole file is left for the caller to remove. When the split cannot be made
// whole (the file cannot be read, a piece cannot be written, or a piece gets no whole frame because the file
// is shorter than its measured size), the pieces made are removed again, the whole file is left as it was, and
// the answer is false.
bool zorvanSplitDVFile(const QString &wholePath, const QString &mediaFolderPath, const QString &pieceBaseName,
                       int64_t fileByteCount, int32_t frameCount, int32_t frameBytes, int32_t framesPerPiece,
                       const std::function<void(const QString &)> &status, std::vector<ZorvanClip> *pieces);

// The clip step after an input's conversion: measures the DV file at outputPath (a missing file counts as 0
// bytes), logs its byte and frame counts, and, when it holds more than framesPerPiece frames and splitFiles
// is on, cuts it into pieces (named after `baseName`, or after the first variant of it whose piece names are
// free) and removes the whole file. The answer is the clips for the project file: the pieces, or the whole
// file (also when a split could not be made whole: the file then stays as it was).
struct ZorvanClipGeometry {
  int32_t ntscFrameBytes = kDVFrameBytesNTSC;
  int32_t palFrameBytes = kDVFrameBytesPAL;
  int32_t framesPerPiece = kZorvanSplitFrameCount;
};
std::vector<ZorvanClip> zorvanClipStep(const QString &outputPath, const QString &mediaFolderPath,
                                       const QString &baseName, const QString &outputName, bool isPAL,
                                       bool splitFiles, ZorvanOutputNames *names,
                                       const std::function<void(const QString &)> &status,
                                       const ZorvanClipGeometry &geometry = ZorvanClipGeometry());

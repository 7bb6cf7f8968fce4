// The batch workflow's rules as plain functions, apart from the windows: folder expansion, the preflight
// message, project folder names, output names, frame counts, splitting and the project file's text.
#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <vector>

// ---- preflight ----

// The request's paths with every existing folder replaced by every entry below it, at any depth, whose own
// name does not begin with "." (sub-folders included; the folder itself is not taken). Other paths are taken
// as they are. Nothing is sorted and duplicates stay.
QStringList zorvanExpandDroppedPaths(const QStringList &droppedPaths);

// The preflight sheet's message: the refused paths and, when some were accepted, the accepted ones.
QString zorvanPreflightMessage(const QStringList &problemFilenames, const QStringList &filenames);

// ---- the project folder ----

constexpr int kZorvanMaxProjectAttempts = 1000;  // the numbers 1 to 999 are tried
QString zorvanProjectFolderName(int number);      // "DV Project %d"

// Output names of one batch's "Media" folder. Every name handed out is reserved, so that no input's file or
// split piece replaces one made earlier in the batch; names are compared without regard to case, as some
// file systems do.
class ZorvanOutputNames {
 public:
  // The base name for an input's whole DV file: `baseName` when baseName + ".dv" is free, else the first free
  // of baseName + " 2", " 3", ... Reserves that name + ".dv".
  QString reserveBaseName(const QString &baseName);
  // The base name for the pieces 0 to pieceCount - 1 of a split file: the first of baseName, baseName + " 2",
  // ... whose piece names (base, "-%d", ".dv") are all free. Reserves them.
  QString reservePieceBaseName(const QString &baseName, int pieceCount);
  bool isTaken(const QString &fileName) const;

 private:
  QSet<QString> used_;
};

// ---- DV files, clips and splitting ----

constexpr int32_t kZorvanNTSCFrameBytes = 120000;
constexpr int32_t kZorvanPALFrameBytes = 144000;
constexpr int32_t kZorvanSplitFrameCount = 14000;

// Whole frames in a DV file of `fileByteCount` bytes; a trailing part of a frame is not counted.
int32_t zorvanFrameCount(int64_t fileByteCount, int32_t frameBytes);

// The splitFiles default by the missing-key rule: no stored value counts as on.
bool zorvanSplitFilesDefault();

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
  int32_t ntscFrameBytes = kZorvanNTSCFrameBytes;
  int32_t palFrameBytes = kZorvanPALFrameBytes;
  int32_t framesPerPiece = kZorvanSplitFrameCount;
};
std::vector<ZorvanClip> zorvanClipStep(const QString &outputPath, const QString &mediaFolderPath,
                                       const QString &baseName, const QString &outputName, bool isPAL,
                                       bool splitFiles, ZorvanOutputNames *names,
                                       const std::function<void(const QString &)> &status,
                                       const ZorvanClipGeometry &geometry = ZorvanClipGeometry());

// ---- the iMovie project file ----

// "iMovie Project File" ... "AudioTrackMute: 0 0 0", CR after each line; PAL when palCount is not 0.
QString zorvanProjectFileHeader(int32_t palCount);
// Appends the five lines of one clip entry; shelfIndex k gives the shelf position k % 3, k / 3; timestamp is
// in seconds since 1 January 2001 UTC.
void zorvanAppendClipEntry(QString *projectFileList, const QString &clipName, const QString &fileName,
                           int32_t frames, int32_t shelfIndex, double timestamp);
// The file's bytes: header and entries, UTF-8 (plain ASCII for ASCII names).
QByteArray zorvanProjectFileBytes(int32_t palCount, const QString &projectFileList);

// ---- AC-3 sound through the outside programs ----

// Makes a new, empty file "<folder>/a52_extract-XXXXXX<suffix>" that did not exist before (mkstemps); its
// path, or an empty string when none could be made.
QString zorvanCreateTemporaryFile(const QString &folder, const QString &suffix);
// Starts `program` directly with `arguments` (no command interpreter), its standard output on `outputPath`
// (created, or emptied, before the start), and waits for it. The answer is the termination status as
// waitpid reports it: 0 for a normal end with exit code 0; a program that cannot be started ends with
// exit code 127; -1 when no process could be made.
int zorvanRunToFile(const QByteArray &program, const QList<QByteArray> &arguments, const QByteArray &outputPath);
// A one-line description of such a start for the log: program and arguments quoted, then "> file".
QString zorvanCommandDescription(const QString &program, const QStringList &arguments, const QString &outputPath);

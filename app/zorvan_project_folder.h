// The layout of a batch's project folder, each name written once: "DV Project %d" in the output folder, its
// "Media" folder with one DV file per input (or the pieces of a split one), and the project file; and the
// reservation of the output names within one batch.
#pragma once

#include <QSet>
#include <QString>

constexpr int kZorvanMaxProjectAttempts = 1000;  // the numbers 1 to 999 are tried
QString zorvanProjectFolderName(int number);      // "DV Project %d"
QString zorvanMediaFolderPath(const QString &projectFolderPath);  // <project>/Media
QString zorvanProjectFilePath(const QString &projectFolderPath);  // <project>/imovie project

QString zorvanDVFileName(const QString &baseName);                 // baseName + ".dv"
QString zorvanPieceBaseName(const QString &baseName, int piece);  // baseName + "-%d", pieces counted from 0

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

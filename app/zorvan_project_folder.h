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

// Why `outputFolder` cannot take project folders, before anything is tried: empty, or not a full path (a
// relative one would be resolved against whatever the process's current folder is); empty when it may. The
// preferences refuse such a folder with this text, and a batch shows it on the folder-error sheet.
QString zorvanOutputFolderRefusal(const QString &outputFolder);
// The folder-error sheet's text when a batch cannot make its project folder in `outputFolder`: the folder
// and the reason ("Could not create folder "/home/u/Desktop": no such folder").
QString zorvanFolderErrorMessage(const QString &outputFolder, const QString &reason);
// The folder-error sheet's last paragraph, after the message: where the output folder is changed.
QString zorvanFolderErrorHint();
// The system's reason for a failed folder creation (an errno value), as the sheet says it.
QString zorvanFolderErrorReason(int errorNumber);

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

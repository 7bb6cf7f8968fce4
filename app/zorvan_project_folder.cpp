/*
 * Names each path of a batch's project folder and the texts of the folder-error sheet.
 * ZorvanOutputNames keeps a set of case-folded DV file names, so each reserve call hands out names
 * not given before in the batch. isTaken folds case the same way as the inserts, so lookups and
 * reservations agree.
 */
#include "zorvan_project_folder.h"

#include <QDir>

#include <cerrno>
#include <cstring>

#include "ns_foundation.h"

QString zorvanProjectFolderName(int number) { return QStringLiteral("DV Project %1").arg(number); }

QString zorvanMediaFolderPath(const QString &projectFolderPath) {
  return stringByAppendingPathComponent(projectFolderPath, QStringLiteral("Media"));
}

QString zorvanProjectFilePath(const QString &projectFolderPath) {
  return stringByAppendingPathComponent(projectFolderPath, QStringLiteral("imovie project"));
}

QString zorvanOutputFolderRefusal(const QString &outputFolder) {
  // The empty case is tested first, so an empty folder gets that text rather than the full-path
  // one.
  if (outputFolder.isEmpty()) return QStringLiteral("no output folder is set");
  if (!outputFolder.startsWith(u'/'))
    return QStringLiteral("not a full path: the output folder must begin with \"/\"");
  return QString();
}

QString zorvanFolderErrorMessage(const QString &outputFolder, const QString &reason) {
  return QStringLiteral("Could not create folder \"%1\": %2").arg(outputFolder, reason);
}

QString zorvanFolderErrorHint() {
  return QStringLiteral("The output folder is set in Preferences, in the Zorvan menu.");
}

QString zorvanFolderErrorReason(int errorNumber) {
  // A few errno values get short fixed texts; every other value takes the C library's message.
  switch (errorNumber) {
    case ENOENT:
      return QStringLiteral("no such folder");
    case ENOTDIR:
      return QStringLiteral("not a folder");
    case EACCES:
    case EPERM:
      return QStringLiteral("permission denied");
    default: {
      QString text = QString::fromLocal8Bit(std::strerror(errorNumber));
      // Only the first character is lowered, so the reason reads on after the colon in the sheet's
      // message.
      if (!text.isEmpty()) text[0] = text[0].toLower();
      return text;
    }
  }
}

QString zorvanDVFileName(const QString &baseName) { return baseName + QStringLiteral(".dv"); }

QString zorvanPieceBaseName(const QString &baseName, int piece) {
  return baseName + QStringLiteral("-%1").arg(piece);
}

bool ZorvanOutputNames::isTaken(const QString &fileName) const { return used_.contains(fileName.toCaseFolded()); }

QString ZorvanOutputNames::reserveBaseName(const QString &baseName) {
  QString candidate = baseName;
  // Each candidate is built from baseName, not from the last candidate: with "Tape.dv" and "Tape
  // 2.dv" taken, the answer is "Tape 3".
  for (int n = 2; isTaken(zorvanDVFileName(candidate)); n++) candidate = baseName + QStringLiteral(" %1").arg(n);
  // The name is stored case-folded, so a later "tape.dv" also counts as taken.
  used_.insert(zorvanDVFileName(candidate).toCaseFolded());
  return candidate;
}

QString ZorvanOutputNames::reservePieceBaseName(const QString &baseName, int pieceCount) {
  auto pieceName = [](const QString &base, int i) { return zorvanDVFileName(zorvanPieceBaseName(base, i)); };
  QString candidate = baseName;
  // The loop has no upper bound; it ends only when every piece name of a candidate is free.
  for (int n = 2;; n++) {
    bool free = true;
    // A single taken piece name rejects the whole candidate, so all pieces of one file share one
    // base name. Example: with "Tape-1.dv" taken and pieceCount 3, "Tape" fails and "Tape 2" is
    // tried.
    for (int i = 0; i < pieceCount && free; i++) free = !isTaken(pieceName(candidate, i));
    if (free) break;
    candidate = baseName + QStringLiteral(" %1").arg(n);
  }
  // Names are reserved only after a free candidate is found, so rejected candidates reserve
  // nothing. With pieceCount 0, baseName is returned and nothing is reserved.
  for (int i = 0; i < pieceCount; i++) used_.insert(pieceName(candidate, i).toCaseFolded());
  return candidate;
}

#include "zorvan_preflight.h"

#include "ns_files.h"
#include "ns_foundation.h"

QStringList zorvanExpandDroppedPaths(const QStringList &droppedPaths) {
  NSFileManager *manager = NSFileManager::defaultManager();
  QStringList traversedPaths;
  for (const QString &path : droppedPaths) {
    bool isDirectory = false;
    if (manager->fileExistsAtPathIsDirectory(path, &isDirectory) && isDirectory) {
      // Only each entry's own name is tested: a visible file inside a hidden folder is taken.
      std::optional<QStringList> entries = manager->subpathsAtPath(path);
      if (!entries) continue;
      for (const QString &entry : *entries)
        if (!lastPathComponent(entry).startsWith(u'.'))
          traversedPaths.append(stringByAppendingPathComponent(path, entry));
    } else {
      traversedPaths.append(path);
    }
  }
  return traversedPaths;
}

QString zorvanPreflightMessage(const QStringList &problemFilenames, const QStringList &filenames) {
  QString message = QStringLiteral("There was a problem decoding the following files:\n");
  for (const QString &p : problemFilenames) message += u'\t' + p + u'\n';
  if (!filenames.isEmpty()) {
    message += QStringLiteral("\nClick OK to ignore these files and convert:\n");
    for (const QString &p : filenames) message += u'\t' + p + u'\n';
  }
  return message;
}

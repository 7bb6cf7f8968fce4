#include "zorvan_preflight.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

namespace {
QString fileCount(qsizetype n) { return n == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(n); }
}  // namespace

QString zorvanPreflightMessage(const QStringList &problemFilenames, const QStringList &filenames) {
  // The counts first: a long list of refused files may scroll, and the accepted ones come after it.
  QString message = fileCount(problemFilenames.size()) + QStringLiteral(" cannot be decoded");
  if (!filenames.isEmpty()) message += QStringLiteral("; %1 will be converted").arg(fileCount(filenames.size()));
  message += QStringLiteral(".\n\nThere was a problem decoding the following files:\n");
  for (const QString &p : problemFilenames) message += u'\t' + p + u'\n';
  if (!filenames.isEmpty()) {
    message += QStringLiteral("\nClick OK to ignore these files and convert:\n");
    for (const QString &p : filenames) message += u'\t' + p + u'\n';
  }
  return message;
}

ZorvanEntryKind zorvanLookAtEntry(const QString &path, double *byteCount) {
  const QByteArray name = fileSystemRepresentation(path);
  struct stat st;
  *byteCount = 0.0;
  if (::lstat(name.constData(), &st) != 0) return errno == ENOENT ? ZorvanEntryKind::Missing : ZorvanEntryKind::Other;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return ZorvanEntryKind::Other;
  // A link is judged by what it names, opened without waiting: a FIFO opens at once this way, and fstat
  // tells it from a file.
  const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ZorvanEntryKind::Missing : ZorvanEntryKind::Other;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return ZorvanEntryKind::Other;
  *byteCount = double(st.st_size);
  return ZorvanEntryKind::RegularFile;
}

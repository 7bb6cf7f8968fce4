/*
 * Holds the batch steps as plain functions that use the file manager but no window state. Dropped
 * folders are expanded into their visible entries, and refused paths are listed in the preflight
 * message. zorvanClipStep measures a converted DV file; when it splits, it reserves the piece
 * names in the batch's ZorvanOutputNames before zorvanSplitDVFile writes them. Each clip becomes
 * an entry through zorvanAppendClipEntry, and zorvanProjectFileBytes puts that list after the
 * header. The AC-3 helpers at the end work by path: the temporary file is closed once made, and a
 * program's output is later opened again by that path.
 */
#include "zorvan_batch.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <QFile>

#include "ns_defaults.h"
#include "ns_files.h"
#include "ns_foundation.h"
#include "zorvan_defaults.h"

// ---- preflight ----

QStringList zorvanExpandDroppedPaths(const QStringList &droppedPaths) {
  NSFileManager *manager = NSFileManager::defaultManager();
  QStringList traversedPaths;
  for (const QString &path : droppedPaths) {
    bool isDirectory = false;
    // A path that does not exist, or that is not a folder, is taken as it stands.
    if (manager->fileExistsAtPathIsDirectory(path, &isDirectory) && isDirectory) {
      // Only each entry's own name is tested: a visible file inside a hidden folder is taken.
      std::optional<QStringList> entries = manager->subpathsAtPath(path);
      // A folder whose listing fails contributes nothing.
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
  // With no accepted files the message lists only the refused ones and has no OK line.
  if (!filenames.isEmpty()) {
    message += QStringLiteral("\nClick OK to ignore these files and convert:\n");
    for (const QString &p : filenames) message += u'\t' + p + u'\n';
  }
  return message;
}

// ---- the project folder ----

QString zorvanProjectFolderName(int number) { return QStringLiteral("DV Project %1").arg(number); }

// Case folding makes "Clip.dv" and "clip.DV" the same name.
bool ZorvanOutputNames::isTaken(const QString &fileName) const { return used_.contains(fileName.toCaseFolded()); }

QString ZorvanOutputNames::reserveBaseName(const QString &baseName) {
  QString candidate = baseName;
  // The first candidate is baseName itself. With "Clip.dv" and "Clip 2.dv" taken, the loop tries "
  // 2", then " 3", and returns "Clip 3".
  for (int n = 2; isTaken(candidate + QStringLiteral(".dv")); n++) candidate = baseName + QStringLiteral(" %1").arg(n);
  // The full file name is stored, in the same form that isTaken and reservePieceBaseName test
  // against.
  used_.insert((candidate + QStringLiteral(".dv")).toCaseFolded());
  return candidate;
}

QString ZorvanOutputNames::reservePieceBaseName(const QString &baseName, int pieceCount) {
  auto pieceName = [](const QString &base, int i) { return base + QStringLiteral("-%1.dv").arg(i); };
  QString candidate = baseName;
  for (int n = 2;; n++) {
    bool free = true;
    // One taken piece name rejects the whole candidate. For three pieces with "Clip-1.dv" taken,
    // "Clip 2" is chosen, giving "Clip 2-0.dv" to "Clip 2-2.dv".
    for (int i = 0; i < pieceCount && free; i++) free = !isTaken(pieceName(candidate, i));
    if (free) break;
    candidate = baseName + QStringLiteral(" %1").arg(n);
  }
  // A pieceCount of 0 reserves nothing and returns baseName.
  for (int i = 0; i < pieceCount; i++) used_.insert(pieceName(candidate, i).toCaseFolded());
  return candidate;
}

// ---- DV files, clips and splitting ----

int32_t zorvanFrameCount(int64_t fileByteCount, int32_t frameBytes) {
  if (frameBytes <= 0 || fileByteCount <= 0) return 0;
  // Integer division drops the partial frame: 250000 bytes at 120000 bytes per frame gives 2
  // frames.
  return int32_t(fileByteCount / frameBytes);
}

bool zorvanSplitFilesDefault() { return ZorvanDefaults::splitFiles(); }

bool zorvanSplitDVFile(const QString &wholePath, const QString &mediaFolderPath, const QString &pieceBaseName,
                       int64_t fileByteCount, int32_t frameCount, int32_t frameBytes, int32_t framesPerPiece,
                       const std::function<void(const QString &)> &status, std::vector<ZorvanClip> *pieces) {
  NSFileManager *manager = NSFileManager::defaultManager();
  // The buffer holds one frame, and each read asks for exactly that much.
  const int64_t amtToRead = frameBytes;
  // The product is taken in 64 bits.
  const int64_t pieceBytes = int64_t(framesPerPiece) * frameBytes;
  std::vector<ZorvanClip> made;
  QStringList madePaths;
  FILE *outDataFile = nullptr;
  char *buffer = nullptr;
  int32_t fileno = 0;
  const char *failure = nullptr;
  QString failedPath = wholePath;

  QByteArray wholeC = manager->fileSystemRepresentationWithPath(wholePath);
  FILE *inDataFile = std::fopen(wholeC.constData(), "rb");
  if (!inDataFile) {
    NSLog("splitting: cannot read %s: %s; the file stays whole", wholeC.constData(), std::strerror(errno));
    return false;
  }
  buffer = static_cast<char *>(std::malloc(size_t(amtToRead)));
  if (!buffer) failure = "no memory for the frame buffer";

  // frameCount falls by each piece's frames. For 30000 frames at 14000 per piece the pieces are
  // 14000, 14000 and 2000.
  while (!failure && frameCount > 0) {
    int64_t bytesCopied = 0;
    QString splitOutputBaseName = pieceBaseName + QStringLiteral("-%1").arg(fileno);
    QString splitOutputName = splitOutputBaseName + QStringLiteral(".dv");
    QString splitOutputPath = stringByAppendingPathComponent(mediaFolderPath, splitOutputName);
    failedPath = splitOutputPath;
    // The piece is created before it is opened and then listed in madePaths, so any later failure
    // removes it too.
    if (!manager->createFileAtPathContentsAttributes(splitOutputPath, nullptr, {})) {
      failure = "cannot create the piece";
      break;
    }
    madePaths.append(splitOutputPath);
    outDataFile = std::fopen(manager->fileSystemRepresentationWithPath(splitOutputPath).constData(), "wb");
    if (!outDataFile) {
      failure = "cannot write the piece";
      break;
    }
    if (status) status(QStringLiteral("Splitting ") + splitOutputPath);
    while (bytesCopied < pieceBytes) {
      size_t countRead = std::fread(buffer, 1, size_t(amtToRead), inDataFile);
      // A read of 0 bytes writes nothing; a partial last frame is written as it was read.
      if (countRead > 0 && std::fwrite(buffer, 1, countRead, outDataFile) != countRead) {
        failure = "cannot write the piece";
        break;
      }
      bytesCopied += int64_t(countRead);
      // A short read ends the piece. At end of file this is the normal end of the last piece; a
      // read error instead fails the split and names the whole file.
      if (int64_t(countRead) != amtToRead) {
        if (std::ferror(inDataFile)) {
          failedPath = wholePath;
          failure = "cannot read the file";
        }
        break;
      }
    }
    // fclose flushes buffered data, so its error counts as a write failure, unless an earlier
    // failure already set the message.
    if (std::fclose(outDataFile) != 0 && !failure) failure = "cannot write the piece";
    outDataFile = nullptr;
    if (failure) break;
    NSLog("splitting: file size %lld, frame count %d, bytesCopied %lld, fileno %d", (long long)fileByteCount,
          frameCount, (long long)bytesCopied, fileno);
    // The division drops a trailing partial frame from the piece's count.
    int32_t pieceFrames = int32_t(bytesCopied / amtToRead);
    if (pieceFrames == 0) {
      // The file ended before its measured size: the split would never end.
      failedPath = wholePath;
      failure = "the file is shorter than its size said";
      break;
    }
    made.push_back({splitOutputBaseName, splitOutputName, pieceFrames});
    frameCount -= pieceFrames;
    fileno++;
  }

  // These run on every path once the input has been opened.
  std::free(buffer);
  std::fclose(inDataFile);
  if (failure) {
    // Every piece made is removed, a half-written one included; the whole file is never touched
    // here.
    for (const QString &p : madePaths) manager->removeFileAtPathHandler(p, nullptr);
    NSLog("splitting: %s (%s); %s stays whole", failure, qPrintable(failedPath), wholeC.constData());
    return false;
  }
  // Pieces are appended only on success, so the caller's vector stays empty after a failed split.
  pieces->insert(pieces->end(), made.begin(), made.end());
  return true;
}

std::vector<ZorvanClip> zorvanClipStep(const QString &outputPath, const QString &mediaFolderPath,
                                       const QString &baseName, const QString &outputName, bool isPAL,
                                       bool splitFiles, ZorvanOutputNames *names,
                                       const std::function<void(const QString &)> &status,
                                       const ZorvanClipGeometry &geometry) {
  NSFileManager *manager = NSFileManager::defaultManager();
  // Passing false reads the attributes of a symbolic link itself, not of its target.
  std::optional<QVariantMap> attributes = manager->fileAttributesAtPathTraverseLink(outputPath, false);
  const int64_t fileByteCount = attributes ? attributes->value(NSFileSize).toLongLong() : 0;
  const int32_t frameBytes = isPAL ? geometry.palFrameBytes : geometry.ntscFrameBytes;
  const int32_t frameCount = zorvanFrameCount(fileByteCount, frameBytes);
  NSLog("file byte count is %lld, frame count is %d", (long long)fileByteCount, frameCount);

  std::vector<ZorvanClip> clips;
  // The test is strictly greater, so a file of exactly framesPerPiece frames stays whole.
  if (frameCount > geometry.framesPerPiece && splitFiles) {
    // Rounding-up division: 30000 frames at 14000 per piece gives (30000 + 13999) / 14000 = 3
    // pieces.
    const int pieceCount = int((int64_t(frameCount) + geometry.framesPerPiece - 1) / geometry.framesPerPiece);
    // The piece names stay reserved even if the split then fails.
    const QString pieceBaseName = names->reservePieceBaseName(baseName, pieceCount);
    if (zorvanSplitDVFile(outputPath, mediaFolderPath, pieceBaseName, fileByteCount, frameCount, frameBytes,
                          geometry.framesPerPiece, status, &clips))
      manager->removeFileAtPathHandler(outputPath, nullptr);
  }
  // An empty list means no split was tried or it failed. The whole file then becomes one clip with
  // its full frame count, under the name the caller gave.
  if (clips.empty()) clips.push_back({baseName, outputName, frameCount});
  return clips;
}

// ---- the iMovie project file ----

QString zorvanProjectFileHeader(int32_t palCount) {
  // Lines end in CR alone. A palCount of 1 or more writes PAL.
  return QStringLiteral(
             "iMovie Project File\r\rExternal Version: 3.0\rVersion: 0.9\r\rVolumeMarkerVersion: 1\r"
             "VideoStandard: %1\rProjectSelection: 0 -1 -1\rPlayHead: 0\rAudioTrackMute: 0 0 0\r")
      .arg(palCount ? QStringLiteral("PAL") : QStringLiteral("NTSC"));
}

void zorvanAppendClipEntry(QString *projectFileList, const QString &clipName, const QString &fileName,
                           int32_t frames, int32_t shelfIndex, double timestamp) {
  QString file = fileName;
  // Spaces in the file name are written as colons in the entry.
  file.replace(u' ', u':');
  *projectFileList += QStringLiteral("Shelf: ") + clipName + QStringLiteral("\r  File: ") + file + u'\r';
  *projectFileList += QString::asprintf("  Frames: %d In:0 Out:%d Thumb:0\r", frames, frames);
  *projectFileList += QString::asprintf("  ShelfXY: %d %d\r", shelfIndex % 3, shelfIndex / 3);
  *projectFileList += QString::asprintf("  Timestamp: %f\r", timestamp);
}

QByteArray zorvanProjectFileBytes(int32_t palCount, const QString &projectFileList) {
  // The list is appended as text, never read as a format.
  return (zorvanProjectFileHeader(palCount) + projectFileList).toUtf8();
}

// ---- AC-3 sound through the outside programs ----

QString zorvanCreateTemporaryFile(const QString &folder, const QString &suffix) {
  QByteArray suffixBytes = QFile::encodeName(suffix);
  QByteArray pattern = NSFileManager::defaultManager()->fileSystemRepresentationWithPath(
                           stringByAppendingPathComponent(folder, QStringLiteral("a52_extract-XXXXXX"))) +
                       suffixBytes;
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkstemps(name.data(), int(suffixBytes.size()));
  if (fd < 0) return QString();
  ::close(fd);
  return QFile::decodeName(name.data());
}

int zorvanRunToFile(const QByteArray &program, const QList<QByteArray> &arguments, const QByteArray &outputPath) {
  // Everything the child needs is made before the fork: after it, the child only redirects and executes.
  std::vector<QByteArray> storage;
  storage.push_back(program);
  for (const QByteArray &a : arguments) storage.push_back(a);
  std::vector<char *> argv;
  for (QByteArray &s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  // O_TRUNC empties an existing file. Mode 0666 is reduced by the umask. O_CLOEXEC keeps the
  // descriptor out of the program, except as its dup2'd standard output.
  int fd = ::open(outputPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(fd, STDOUT_FILENO) < 0) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fd);
  // The parent's descriptor is closed before this check, so a failed fork still leaves no
  // descriptor open.
  if (pid < 0) return -1;
  int status = 0;
  // This wait has no time limit.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return status;
}

QString zorvanCommandDescription(const QString &program, const QStringList &arguments, const QString &outputPath) {
  auto quoted = [](QString s) {
    s.replace(u'\\', QStringLiteral("\\\\"));
    s.replace(u'"', QStringLiteral("\\\""));
    return u'"' + s + u'"';
  };
  QStringList parts{quoted(program)};
  for (const QString &a : arguments) parts << quoted(a);
  parts << QStringLiteral(">") << quoted(outputPath);
  return parts.join(u' ');
}

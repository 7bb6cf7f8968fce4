/*
 * Measures converted DV files and cuts long ones into pieces named through zorvanPieceBaseName and
 * zorvanDVFileName. zorvanClipStep reads the file's size and counts its whole frames. When
 * splitting is on and the count exceeds framesPerPiece, it reserves the piece names in the batch's
 * ZorvanOutputNames, and zorvanSplitDVFile then copies frame-sized blocks into the pieces in
 * order. The whole file is removed only after a complete split; otherwise the pieces are removed
 * and the whole file becomes the clip.
 */
#include "zorvan_clips.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ns_files.h"
#include "ns_foundation.h"
#include "zorvan_project_folder.h"

int32_t zorvanFrameCount(int64_t fileByteCount, int32_t frameBytes) {
  if (frameBytes <= 0 || fileByteCount <= 0) return 0;
  // Truncating division: 300000 bytes at 144000 bytes per frame gives 2 whole frames.
  return int32_t(fileByteCount / frameBytes);
}

bool zorvanSplitDVFile(const QString &wholePath, const QString &mediaFolderPath, const QString &pieceBaseName,
                       int64_t fileByteCount, int32_t frameCount, int32_t frameBytes, int32_t framesPerPiece,
                       const std::function<void(const QString &)> &status, std::vector<ZorvanClip> *pieces) {
  NSFileManager *manager = NSFileManager::defaultManager();
  const int64_t amtToRead = frameBytes;
  // Each piece but the last gets exactly this many bytes, since every read is one frame.
  const int64_t pieceBytes = int64_t(framesPerPiece) * frameBytes;
  std::vector<ZorvanClip> made;
  QStringList madePaths;
  FILE *outDataFile = nullptr;
  char *buffer = nullptr;
  int32_t fileno = 0;
  const char *failure = nullptr;
  QString failedPath = wholePath;

  QByteArray wholeC = fileSystemRepresentation(wholePath);
  FILE *inDataFile = std::fopen(wholeC.constData(), "rb");
  if (!inDataFile) {
    NSLog("splitting: cannot read %s: %s; the file stays whole", wholeC.constData(), std::strerror(errno));
    return false;
  }
  buffer = static_cast<char *>(std::malloc(size_t(amtToRead)));
  if (!buffer) failure = "no memory for the frame buffer";

  // The loop ends once the pieces' frames add up to the measured count, or at the first failure.
  while (!failure && frameCount > 0) {
    int64_t bytesCopied = 0;
    // Piece number fileno counts up from 0, once per piece made.
    QString splitOutputBaseName = zorvanPieceBaseName(pieceBaseName, fileno);
    QString splitOutputName = zorvanDVFileName(splitOutputBaseName);
    QString splitOutputPath = stringByAppendingPathComponent(mediaFolderPath, splitOutputName);
    failedPath = splitOutputPath;
    if (!manager->createFileAtPathContentsAttributes(splitOutputPath, nullptr, {})) {
      failure = "cannot create the piece";
      break;
    }
    madePaths.append(splitOutputPath);
    // The piece was created first and listed in madePaths, so a failure to open it still removes
    // it.
    outDataFile = std::fopen(fileSystemRepresentation(splitOutputPath).constData(), "wb");
    if (!outDataFile) {
      failure = "cannot write the piece";
      break;
    }
    if (status) status(QStringLiteral("Splitting ") + splitOutputPath);
    while (bytesCopied < pieceBytes) {
      size_t countRead = std::fread(buffer, 1, size_t(amtToRead), inDataFile);
      if (countRead > 0 && std::fwrite(buffer, 1, countRead, outDataFile) != countRead) {
        failure = "cannot write the piece";
        break;
      }
      bytesCopied += int64_t(countRead);
      // A short read ends the piece: normal at end of file, a failure on a read error.
      if (int64_t(countRead) != amtToRead) {
        if (std::ferror(inDataFile)) {
          failedPath = wholePath;
          failure = "cannot read the file";
        }
        break;
      }
    }
    // Buffered data reaches the disk here, so a close error is a write failure unless another
    // failure came first.
    if (std::fclose(outDataFile) != 0 && !failure) failure = "cannot write the piece";
    outDataFile = nullptr;
    if (failure) break;
    NSLog("splitting: file size %lld, frame count %d, bytesCopied %lld, fileno %d", (long long)fileByteCount,
          frameCount, (long long)bytesCopied, fileno);
    // The piece's frame count leaves out any trailing partial frame.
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

  std::free(buffer);
  std::fclose(inDataFile);
  if (failure) {
    // The whole file is left as it was, and no piece made stays behind.
    for (const QString &p : madePaths) manager->removeFileAtPathHandler(p, nullptr);
    NSLog("splitting: %s (%s); %s stays whole", failure, qPrintable(failedPath), wholeC.constData());
    return false;
  }
  // Nothing is appended on failure, which zorvanClipStep relies on when it checks for an empty
  // list.
  pieces->insert(pieces->end(), made.begin(), made.end());
  return true;
}

std::vector<ZorvanClip> zorvanClipStep(const QString &outputPath, const QString &mediaFolderPath,
                                       const QString &baseName, const QString &outputName, bool isPAL,
                                       bool splitFiles, ZorvanOutputNames *names,
                                       const std::function<void(const QString &)> &status,
                                       const ZorvanClipGeometry &geometry) {
  NSFileManager *manager = NSFileManager::defaultManager();
  std::optional<QVariantMap> attributes = manager->fileAttributesAtPathTraverseLink(outputPath, false);
  const int64_t fileByteCount = attributes ? attributes->value(NSFileSize).toLongLong() : 0;
  const int32_t frameBytes = isPAL ? geometry.palFrameBytes : geometry.ntscFrameBytes;
  const int32_t frameCount = zorvanFrameCount(fileByteCount, frameBytes);
  NSLog("file byte count is %lld, frame count is %d", (long long)fileByteCount, frameCount);

  std::vector<ZorvanClip> clips;
  if (frameCount > geometry.framesPerPiece && splitFiles) {
    // Rounding up: 28001 frames at 14000 per piece gives 3 pieces, the last holding 1 frame.
    const int pieceCount = int((int64_t(frameCount) + geometry.framesPerPiece - 1) / geometry.framesPerPiece);
    const QString pieceBaseName = names->reservePieceBaseName(baseName, pieceCount);
    if (zorvanSplitDVFile(outputPath, mediaFolderPath, pieceBaseName, fileByteCount, frameCount, frameBytes,
                          geometry.framesPerPiece, status, &clips))
      manager->removeFileAtPathHandler(outputPath, nullptr);
  }
  // This clip keeps the caller's base name and output name, also after a failed split.
  if (clips.empty()) clips.push_back({baseName, outputName, frameCount});
  return clips;
}

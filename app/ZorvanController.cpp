#include "ZorvanController.h"

#include <QFile>
#include <QPushButton>
#include <QTimer>

#include <cerrno>
#include <functional>
#include <vector>

#include "mac_files.h"
#include "mac_gestalt.h"
#include "ns_files.h"
#include "zorvan.h"
#include "zorvan_ac3_sound.h"
#include "zorvan_clips.h"
#include "zorvan_defaults.h"
#include "zorvan_preflight.h"
#include "zorvan_project_file.h"
#include "zorvan_project_folder.h"
#include "zorvan_status.h"

ZorvanController::ZorvanController() = default;

// ---- the status line ----

void ZorvanController::setStatus(const QString &status) {
  if (!NSThread::isMainThread()) {
    performOnMainThread([this, status] { setStatus(status); });
    return;
  }
  _statusText = status;
  // Cleared and redrawn, then set and redrawn: the line is current even while the main thread is busy in the
  // preflight and does not return to its event loop.
  _progressStatusTextField->setStringValue(QString());
  _theMainWindow->display();
  zorvanShowStatusLine();
  _theMainWindow->display();
}

// The status, and a second line while requests wait for the running batch.
void ZorvanController::zorvanShowStatusLine() {
  QString text = _statusText;
  qsizetype waiting = _waitingRequests.size();
  if (waiting == 1)
    text += QStringLiteral("\nOne more request waits until this batch has ended");
  else if (waiting > 1)
    text += QStringLiteral("\n%1 more requests wait until this batch has ended").arg(waiting);
  _progressStatusTextField->setStringValue(text);
}

void ZorvanController::zorvanShowButtons() {
  if (!NSThread::isMainThread()) {
    performOnMainThread([this] { zorvanShowButtons(); });
    return;
  }
  _pauseButton->setEnabled(_converting);
  _revealButton->setEnabled(!zorvanProjectFolder().path.isEmpty());
}

// ---- start-up ----

void ZorvanController::awakeFromNib() {
  _paused = false;
  _theMainWindow->setTitle(QStringLiteral("Zorvan"));
  zorvanShowButtons();

  SInt32 systemVersion = 0;
  if (Gestalt(gestaltSystemVersion, &systemVersion) == noErr && systemVersion <= 0x102F) {
    // Systems older than 10.3 deliver open-documents requests only as Apple events.
    OSErr err = AEInstallEventHandler(kCoreEventClass, kAEOpenApplication, NewAEEventHandlerUPP(AEOpenHandler),
                                      this, false);
    if (err) NSLog("ae err %d", err);
    err = AEInstallEventHandler(kCoreEventClass, kAEOpenDocuments, NewAEEventHandlerUPP(AEOpenDocHandler), this,
                                false);
    if (err) NSLog("ae err %d", err);
  }

  if (!ZorvanDefaults::outputFolder())
    ZorvanDefaults::setOutputFolder(stringByAppendingPathComponent(NSHomeDirectory(), QStringLiteral("Desktop")));
}

// ---- open-documents requests ----

void ZorvanController::applicationOpenFiles(NSApplication *, const QStringList &filenames) {
  zorvanTakeRequest(filenames);
}

bool ZorvanController::applicationOpenFile(NSApplication *, const QString &) { return true; }

void ZorvanController::zorvanTakeRequest(const QStringList &paths) {
  if (_batchRunning) {
    _waitingRequests.append(paths);
    zorvanShowStatusLine();
    return;
  }
  _batchRunning = true;
  if (zorvanPreflight(paths))
    zorvanStartConversionThread();
  else if (!_preflightSheetUp)
    zorvanBatchDidEnd();
}

void ZorvanController::zorvanStartConversionThread() {
  _converting = true;
  zorvanShowButtons();
  NSThread::detachNewThreadSelectorToTargetWithObject(&ZorvanController::zorvanOpenFiles, this, nullptr);
}

void ZorvanController::zorvanBatchDidEnd() {
  _batchRunning = false;
  _converting = false;
  zorvanShowButtons();
  if (_quitting) {
    _quitting = false;
    NSApplication::sharedApplication()->replyToApplicationShouldTerminate(true);
    return;
  }
  if (_waitingRequests.isEmpty()) return;
  QStringList next = _waitingRequests.takeFirst();
  zorvanShowStatusLine();
  // Taken from the event loop, so that whatever ended the batch has returned first.
  QTimer::singleShot(0, this, [this, next] { zorvanTakeRequest(next); });
}

NSApplicationTerminateReply ZorvanController::applicationShouldTerminate(NSApplication *) {
  for (const QStringList &request : std::as_const(_waitingRequests))
    NSLog("quitting: a request waiting for the batch is dropped: %s", qPrintable(request.join(QStringLiteral(", "))));
  _waitingRequests.clear();
  if (!_converting) return NSTerminateNow;
  // The conversion thread ends the batch at a whole frame; its end (zorvanBatchDidEnd) lets the quit go on.
  _quitting = true;
  ZorvanRequestStop();
  setStatus(QStringLiteral("Stopping at a whole frame to quit"));
  return NSTerminateLater;
}

// ---- Apple events ----

OSErr AEOpenHandler(const AppleEvent *, AppleEvent *, SRefCon) { return errAEEventNotHandled; }

OSErr CheckForRequiredAEParams(const AppleEvent *theEvent) {
  DescType returnedType = 0;
  Size actualSize = 0;
  OSErr err = AEGetAttributePtr(theEvent, keyMissedKeywordAttr, typeWildCard, &returnedType, nullptr, 0, &actualSize);
  if (err == errAEDescNotFound) return noErr;       // every required parameter was read
  if (err == noErr) return errAEParamMissed;        // one was left unread
  return err;
}

OSErr AEOpenDocHandler(const AppleEvent *theMessage, AppleEvent *, SRefCon refCon) {
  auto *controller = static_cast<ZorvanController *>(refCon);
  QStringList paths;
  AEDescList docList;
  long itemsInList = 0;
  OSErr err = AEGetParamDesc(theMessage, keyDirectObject, typeAEList, &docList);
  if (err) return err;
  err = CheckForRequiredAEParams(theMessage);
  if (err) {
    AEDisposeDesc(&docList);
    return err;
  }
  err = AECountItems(&docList, &itemsInList);
  if (err) {
    AEDisposeDesc(&docList);
    return err;
  }
  for (long index = 1; index <= itemsInList; index++) {
    FSSpec myFSS;
    AEKeyword keywd;
    DescType returnedType;
    Size actualSize;
    err = AEGetNthPtr(&docList, index, typeFSS, &keywd, &returnedType, &myFSS, sizeof myFSS, &actualSize);
    if (err) {
      AEDisposeDesc(&docList);
      return err;  // no document of this request is taken
    }
    std::vector<char> pathName(1024);
    pathName[0] = 0;
    if (FSSpecToNativePathName(&myFSS, pathName.data(), long(pathName.size()), kFullNativePath) != noErr)
      break;  // the documents taken so far go on; this one and the rest are dropped
    paths.append(QFile::decodeName(pathName.data()));
  }
  AEDisposeDesc(&docList);
  controller->zorvanTakeRequest(paths);
  return noErr;
}

// ---- reset and preflight ----

void ZorvanController::zorvanReset() {
  total_bytes = 0.0;
  bytes_read = 0.0;
  _palCount = 0;
  _filenames = QStringList();
  _problemFilenames = QStringList();
  {
    std::lock_guard<std::mutex> g(_folderLock);
    _outputFolderName.reset();
    _outputFolderPath.reset();
  }
  zorvanShowButtons();
}

bool ZorvanController::zorvanPreflight(const QStringList &droppedPaths) {
  QStringList traversedPaths;
  zorvanReset();
  traversedPaths = zorvanExpandDroppedPaths(droppedPaths);

  for (const QString &path : traversedPaths) {
    double inputByteCount = 0.0;
    // Only regular files are measured and probed: opening a FIFO here would freeze the application.
    const ZorvanEntryKind kind = zorvanLookAtEntry(path, &inputByteCount);
    setStatus(QStringLiteral("Checking input ") + path);
    OSErr err = kind == ZorvanEntryKind::Other
                    ? OSErr(fnfErr)
                    : ZorvanCheckInput(fileSystemRepresentation(path).constData(), nullptr, nullptr, nullptr, nullptr);
    if (err < 0) {
      _problemFilenames.append(path);
    } else {
      _filenames.append(path);
      total_bytes += inputByteCount;
    }
  }

  if (_problemFilenames.isEmpty()) return !_filenames.isEmpty();

  _preflightSheetUp = true;
  NSBeginAlertSheet(QStringLiteral("Preflight Check"), QStringLiteral("OK"), QStringLiteral("Cancel"), QString(),
                    _theMainWindow, this, &ZorvanController::sheetPreflightDidEnd, nullptr, nullptr,
                    zorvanPreflightMessage(_problemFilenames, _filenames));
  return false;
}

void ZorvanController::sheetPreflightDidEnd(QWidget *, int returnCode, void *) {
  _preflightSheetUp = false;
  if (returnCode == NSAlertDefaultReturn && !_filenames.isEmpty())
    zorvanStartConversionThread();
  else
    zorvanBatchDidEnd();
}

// ---- the conversion thread ----

void ZorvanController::zorvanSetProjectFolder(const QString &name, const QString &path) {
  {
    std::lock_guard<std::mutex> g(_folderLock);
    _outputFolderName = name;
    _outputFolderPath = path;
  }
  zorvanShowButtons();
}

ZorvanController::ProjectFolder ZorvanController::zorvanProjectFolder() const {
  std::lock_guard<std::mutex> g(_folderLock);
  return {_outputFolderName.value_or(QString()), _outputFolderPath.value_or(QString())};
}

void ZorvanController::zorvanOpenFiles() {
  _pool = new NSAutoreleasePool;
  NSFileManager *manager = NSFileManager::defaultManager();
  std::optional<QString> outputFolder = ZorvanDefaults::outputFolder();
  QString folderPath;
  QString message;  // the folder-error sheet's text when no project folder is made
  bool made = false;

  if (!outputFolder) {
    message = QStringLiteral("Could not create folder \"Output Folder preference is nil\"");
  } else if (QString refusal = zorvanOutputFolderRefusal(*outputFolder); !refusal.isEmpty()) {
    // Tried, an empty or relative folder would put the project wherever the process happens to run.
    message = zorvanFolderErrorMessage(*outputFolder, refusal);
  } else {
    // Only a name that is taken moves on to the next number: any other failure (the folder is missing or
    // cannot be written) would fail the same way for every number.
    for (int attempts = 1; attempts < kZorvanMaxProjectAttempts; attempts++) {
      QString name = zorvanProjectFolderName(attempts);
      int errorNumber = 0;
      folderPath = stringByAppendingPathComponent(*outputFolder, name);
      if (manager->createDirectoryAtPathAttributes(folderPath, {}, &errorNumber)) {
        zorvanSetProjectFolder(name, folderPath);
        made = true;
        break;
      }
      if (errorNumber != EEXIST) {
        message = zorvanFolderErrorMessage(*outputFolder, zorvanFolderErrorReason(errorNumber));
        break;
      }
      message = QStringLiteral("Could not create folder \"%1\"").arg(folderPath);
    }
  }

  if (made) {
    manager->createDirectoryAtPathAttributes(zorvanMediaFolderPath(folderPath), {});
    zorvanContinueProcessingFiles();  // releases the pool
  } else {
    // The log keeps the one line; the sheet also says where the folder is changed.
    NSLog("%s", qPrintable(message));
    NSBeginAlertSheet(QStringLiteral("Error"), QStringLiteral("OK"), QString(), QString(), _theMainWindow, this,
                      &ZorvanController::sheetFolderFailDidEnd, nullptr, nullptr,
                      message + QStringLiteral("\n\n") + zorvanFolderErrorHint());
    _pool->release();
    _pool = nullptr;
  }
  performOnMainThread([this] { zorvanBatchDidEnd(); });
}

void ZorvanController::sheetFolderFailDidEnd(QWidget *, int, void *) {}

void ZorvanController::zorvanShowInput(const QString &video, const QString &audio, const QString &inputName,
                                       const QString &outputName, bool isPAL) {
  performOnMainThread([=, this] {
    _inputVideoTextField->setStringValue(video);
    _inputAudioTextField->setStringValue(audio);
    _inputBox->setTitle(inputName);
    _outputBox->setTitle(outputName);
    _outputDVTextField->setStringValue(isPAL ? QStringLiteral("PAL, 720x576 (4:3), 48kHz Stereo")
                                             : QStringLiteral("NTSC, 720x480 (4:3), 48kHz Stereo"));
  });
}

void ZorvanController::zorvanShowProgress(double value) {
  performOnMainThread([this, value] { _currentConversionProgressIndicator->setDoubleValue(value); });
}

void myProgress(void *arg) {
  auto *controller = static_cast<ZorvanController *>(arg);
  controller->zorvanShowProgress(bytes_read / total_bytes * 100.0);
}

void ZorvanController::zorvanContinueProcessingFiles() {
  NSFileManager *manager = NSFileManager::defaultManager();
  QString projectFileList;
  int32_t shelfCount = 0;
  ZorvanOutputNames names;
  const ProjectFolder projectFolder = zorvanProjectFolder();
  const QString &projectFolderPath = projectFolder.path;
  const std::function<void(const QString &)> status = [this](const QString &s) { setStatus(s); };
  bytes_read = 0.0;

  // A stop (the application quits) ends the batch after the input it cuts; later inputs are not started.
  for (int32_t i = 0; i < int32_t(_filenames.size()) && !ZorvanStopRequested(); i++) {
    const QString inputPath = _filenames[i];
    const QString inputName = lastPathComponent(inputPath);
    // Two inputs with one base name get distinct files: "a.dv", then "a 2.dv". A control character in the
    // name becomes "?", so that the clip's record in the project file names the file as it is.
    const QString baseName =
        names.reserveBaseName(zorvanWithoutControlCharacters(stringByDeletingPathExtension(inputName)));
    const QString outputName = zorvanDVFileName(baseName);
    const QString mediaFolderPath = zorvanMediaFolderPath(projectFolderPath);
    const QString outputPath = stringByAppendingPathComponent(mediaFolderPath, outputName);
    const QByteArray inputCString = fileSystemRepresentation(inputPath);
    const QByteArray outputCString = fileSystemRepresentation(outputPath);
    char video[256] = "";
    char audio[256] = "";
    int isPAL = 0;
    int doAC3 = 0;
    double unused = 0.0;

    // An entry that has become something other than a file since the preflight is not opened at all.
    if (zorvanLookAtEntry(inputPath, &unused) == ZorvanEntryKind::Other) {
      NSLog("failed to convert %s: no longer a regular file", inputCString.constData());
      continue;
    }
    ZorvanCheckInput(inputCString.constData(), video, audio, &isPAL, &doAC3);
    video[sizeof video - 1] = 0;
    audio[sizeof audio - 1] = 0;
    if (isPAL) _palCount++;
    zorvanShowInput(QString::fromUtf8(video), QString::fromUtf8(audio), inputName, outputName, isPAL != 0);

    QString ac3Path, aifPath;
    bool hung = false;
    const bool haveAif = doAC3 && zorvanDecodeAC3(projectFolderPath, inputPath, status, &ac3Path, &aifPath, &hung);
    const QByteArray aifCString = fileSystemRepresentation(aifPath);

    // An outside program that had to be stopped fails its input; the batch goes on with the next one. A stop
    // (the application quits) starts no conversion.
    OSErr converted = noErr;
    if (!hung && ZorvanStopRequested()) {
      converted = kZorvanStopped;
    } else if (!hung) {
      setStatus(QStringLiteral("Converting ") + outputPath);
      converted = ZorvanTranscode(inputCString.constData(), outputCString.constData(), myProgress, this,
                                  haveAif ? aifCString.constData() : nullptr);
      if (converted && converted != kZorvanStopped)
        NSLog("failed to convert %s: err %d", inputCString.constData(), int(converted));
    }

    if (doAC3) {
      if (!ac3Path.isEmpty()) manager->removeFileAtPathHandler(ac3Path, nullptr);
      if (!aifPath.isEmpty()) manager->removeFileAtPathHandler(aifPath, nullptr);
    }
    // Stopped, the input's file counts with the whole frames it got; without any it is no clip.
    if (converted == kZorvanStopped) {
      const int32_t frameBytes = isPAL ? kDVFrameBytesPAL : kDVFrameBytesNTSC;
      const std::optional<QVariantMap> attributes = manager->fileAttributesAtPathTraverseLink(outputPath, true);
      const int64_t bytes = attributes ? int64_t(attributes->value(NSFileSize).toULongLong()) : 0;
      NSLog("stopped %s after %d frames", inputCString.constData(), int(zorvanFrameCount(bytes, frameBytes)));
      if (zorvanFrameCount(bytes, frameBytes) == 0) {
        if (attributes) manager->removeFileAtPathHandler(outputPath, nullptr);
        break;
      }
    }

    // The clip step: the DV file as one clip, or cut into pieces of 14000 frames.
    std::vector<ZorvanClip> clips =
        zorvanClipStep(outputPath, mediaFolderPath, baseName, outputName, isPAL != 0, ZorvanDefaults::splitFiles(),
                       &names, status);
    for (const ZorvanClip &clip : clips) {
      zorvanAppendClipEntry(&projectFileList, clip.name, clip.fileName, clip.frames, shelfCount,
                            NSDate::timeIntervalSinceReferenceDate());
      shelfCount++;
    }
  }

  setStatus(QStringLiteral("Creating iMovie Project File"));
  createProjectFileWithList(zorvanProjectFilePath(projectFolderPath), projectFileList);
  performOnMainThread([this] { _currentConversionProgressIndicator->setDoubleValue(0.0); });
  setStatus(projectFolder.name + QStringLiteral(" Converted.  Drop more files to create a new DV project"));
  _pool->release();
  _pool = nullptr;
}

void ZorvanController::createProjectFileWithList(const QString &projectFilePathName, const QString &list) {
  zorvanWriteProjectFile(projectFilePathName, _palCount, list);
}

// ---- window actions ----

void ZorvanController::revealFiles(QObject *) {
  std::optional<QString> path;
  {
    std::lock_guard<std::mutex> g(_folderLock);
    path = _outputFolderPath;
  }
  if (path) NSWorkspace::sharedWorkspace()->openFile(*path);
}

void ZorvanController::togglePause(QObject *) { _paused = !_paused; }

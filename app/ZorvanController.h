// The desktop application's one controller: the application's and the main window's delegate, owner of the
// batch state, the preflight, the conversion thread and the project folder.
//
// One batch runs at a time. A batch runs from the start of its preflight until the preflight ends without a
// conversion (no input, or the sheet ended without one) or until its conversion thread ends. A request that
// arrives meanwhile waits (the status line says so) and is taken as a batch of its own once the running one
// has ended; the running batch's state is never reset or replaced under it.
//
// Quitting while a batch converts (Quit, the close box, a termination signal) stops the running conversion
// at a whole frame: its DV file keeps the frames written and counts as a converted clip (one with no whole
// frame is left out), the later inputs are not started, the temporary files are removed and the project
// file lists the clips made; then the application quits. Waiting requests are dropped, each with a log line.
//
// The conversion thread touches no window itself: every window change it makes is handed to the main thread
// (performOnMainThread), in the order in which it makes them.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <mutex>
#include <optional>

#include "mac_events.h"
#include "ns_appkit.h"
#include "ns_foundation.h"
#include "ns_panels.h"

class QPushButton;

class ZorvanController : public QObject, public NSApplicationDelegate, public NSWindowDelegate {
  Q_OBJECT

 public:
  ZorvanController();

  // ---- outlets, filled by the main interface description ----
  NSWindow *_theMainWindow = nullptr;
  NSBox *_inputBox = nullptr;
  NSBox *_outputBox = nullptr;
  NSTextField *_inputVideoTextField = nullptr;
  NSTextField *_inputAudioTextField = nullptr;
  NSTextField *_outputDVTextField = nullptr;
  NSTextField *_progressStatusTextField = nullptr;
  NSProgressIndicator *_currentConversionProgressIndicator = nullptr;
  QPushButton *_pauseButton = nullptr;   // enabled while a batch converts
  QPushButton *_revealButton = nullptr;  // "Show Project": enabled while the batch has a project folder

  // ---- the batch ----
  NSAutoreleasePool *_pool = nullptr;  // the running conversion thread's pool; null when no batch converts
  QStringList _filenames;              // accepted inputs, full paths, in batch order
  QStringList _problemFilenames;       // refused inputs
  std::optional<QString> _outputFolderName;  // "DV Project %d" of the current batch, or none
  std::optional<QString> _outputFolderPath;  // its full path, or none
  int32_t _palCount = 0;
  bool _paused = false;

  // ---- methods ----
  void setStatus(const QString &status);
  void awakeFromNib();
  void applicationOpenFiles(NSApplication *sender, const QStringList &filenames) override;
  void sheetFolderFailDidEnd(QWidget *sheet, int returnCode, void *contextInfo);
  void createProjectFileWithList(const QString &projectFilePathName, const QString &list);
  void zorvanContinueProcessingFiles();
  void sheetPreflightDidEnd(QWidget *sheet, int returnCode, void *contextInfo);
  void zorvanOpenFiles();
  bool applicationOpenFile(NSApplication *sender, const QString &filename) override;
  void revealFiles(QObject *sender);
  void togglePause(QObject *sender);
  void zorvanReset();
  bool zorvanPreflight(const QStringList &droppedPaths);

  // ---- preferences and the update check (ZorvanPreferences.cpp, ZorvanUpdates.cpp) ----
  NSWindow *_preferencesWindow = nullptr;                 // the preferences sheet
  NSEditableTextField *_outputFolderTextField = nullptr;  // its output folder
  NSWindow *_updatesWindow = nullptr;                     // tells of another version; hidden until then
  NSButton *_doUpdatesCheckbox = nullptr;                 // in the updates window: on = no check at launch
  NSButton *_doUpdatesPreferencesCheckbox = nullptr;      // in the preferences: on = doUpdates YES
  NSButton *_doSplitFilesCheckbox = nullptr;              // in the preferences: on = splitFiles YES
  NSTextField *_updatesTextField = nullptr;               // the updates window's line

  void enterPreferences(QObject *sender);
  void preferencesClickCancel(QObject *sender);
  void preferencesClickOK(QObject *sender);
  void browseOutputFolderPanelDidEnd(QWidget *sheet, int returnCode, void *contextInfo);
  void browseOutputFolder(QObject *sender);
  void windowDidBecomeMain(NSNotification *aNotification) override;
  void applicationDidBecomeActive(NSNotification *aNotification) override;
  void zorvanCheckForUpdates();
  void toggleCheckForUpdates(QObject *sender);
  void learnMoreLatestVersion(QObject *sender);
  void applicationDidFinishLaunching(NSNotification *aNotification) override;
  NSApplicationTerminateReply applicationShouldTerminate(NSApplication *sender) override;

  // An open-documents request, from whichever route: the preflight and, when it says so, the conversion
  // thread; or, while a batch runs, a place in the queue of waiting requests.
  void zorvanTakeRequest(const QStringList &paths);
  bool zorvanBatchRunning() const { return _batchRunning; }
  int zorvanWaitingRequests() const { return int(_waitingRequests.size()); }
  // The progress bar's new value, from the conversion thread (myProgress).
  void zorvanShowProgress(double value);

 private:
  void zorvanStartConversionThread();
  void zorvanBatchDidEnd();
  void zorvanShowStatusLine();
  // Enables the window's buttons while they can act: Pause while a batch converts, Show Project while there
  // is a project folder to show. From either thread; the buttons change on the main thread.
  void zorvanShowButtons();
  void zorvanShowInput(const QString &video, const QString &audio, const QString &inputName,
                       const QString &outputName, bool isPAL);
  // The batch's project folder, written and read under _folderLock from either thread; empty texts for none.
  struct ProjectFolder {
    QString name;
    QString path;
  };
  void zorvanSetProjectFolder(const QString &name, const QString &path);
  ProjectFolder zorvanProjectFolder() const;

  bool _batchRunning = false;       // main thread only
  bool _converting = false;         // a conversion thread runs; main thread only
  bool _quitting = false;           // the application terminates once the conversion thread has ended
  bool _preflightSheetUp = false;   // main thread only
  QList<QStringList> _waitingRequests;  // main thread only
  QString _statusText;              // the last status given, main thread only
  mutable std::mutex _folderLock;   // guards _outputFolderName and _outputFolderPath across the threads
};

// Makes the main window from its interface description, the one controller and their connections, and sets
// the application's delegate and main window; then wakes the controller. The controller lives until the
// process ends.
void ZorvanLoadMainNib(NSApplication *app);
// Makes the preferences sheet and the updates window from their interface descriptions, fills the
// controller's outlets for them and connects their controls; part of ZorvanLoadMainNib.
void ZorvanLoadPreferencesAndUpdatesNibs(ZorvanController *controller);
// The controller made by ZorvanLoadMainNib, or null before.
ZorvanController *ZorvanMainController();

// Apple-event handlers for the open-application and open-documents events; refCon is the controller.
OSErr AEOpenHandler(const AppleEvent *theMessage, AppleEvent *theReply, SRefCon refCon);
OSErr CheckForRequiredAEParams(const AppleEvent *theEvent);
OSErr AEOpenDocHandler(const AppleEvent *theMessage, AppleEvent *theReply, SRefCon refCon);

// Progress callback of the conversions: 100 * bytes_read / total_bytes on the progress bar; arg is the
// controller.
void myProgress(void *arg);

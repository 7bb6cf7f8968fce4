// The controller with the engine's stand-in: start-up, the Apple-event handlers, the preflight and its sheet,
// the conversion thread and its window changes, the project folder, names, splitting decisions, the project
// file, and requests that arrive while a batch runs.
#include <QDesktopServices>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "ZorvanController.h"
#include "fake_engine.h"
#include "mac_files.h"
#include "mac_gestalt.h"
#include "ns_defaults.h"
#include "ns_files.h"
#include "zorvan.h"
#include "zorvan_qtest.h"

namespace fs = std::filesystem;

namespace {

// Every change of the main window's outlets, in order, with a note of any made off the main thread.
class WindowRecorder : public QObject {
 public:
  // Each outlet's change signal gets its own slot, with this recorder as the connection's context,
  // so Qt drops every connection when the recorder is destroyed and a test can make one recorder
  // per batch; the text helper builds a slot that prefixes the value with its label.
  explicit WindowRecorder(ZorvanController *c) {
    auto text = [this](const char *what) {
      return [this, what](const QString &v) { add(QString(what) + ": " + v); };
    };
    connect(c->_progressStatusTextField, &NSTextField::stringValueChanged, this, [this](const QString &v) {
      // Empty values are dropped, so clearing the status between lines adds no entry and the
      // expected lists hold only shown statuses.
      if (!v.isEmpty()) add("status: " + v);  // every status is shown after a clearing
    });
    connect(c->_inputVideoTextField, &NSTextField::stringValueChanged, this, text("video"));
    connect(c->_inputAudioTextField, &NSTextField::stringValueChanged, this, text("audio"));
    connect(c->_outputDVTextField, &NSTextField::stringValueChanged, this, text("format"));
    connect(c->_inputBox, &NSBox::titleChanged, this, text("input box"));
    connect(c->_outputBox, &NSBox::titleChanged, this, text("output box"));
    // Every value goes into progress, but a run of consecutive updates makes one "progress" entry,
    // so the change list does not depend on how many updates the conversion sends.
    connect(c->_currentConversionProgressIndicator, &NSProgressIndicator::doubleValueChanged, this,
            [this](double v) {
              progress.append(v);
              if (changes.isEmpty() || !changes.last().startsWith("progress")) add("progress");
            });
  }
  // Labelled changes in arrival order, such as "status: ..." or "video: ...".
  QStringList changes;
  // Every progress value, including the final reset to 0.
  QList<double> progress;
  // Set once any change is recorded on a thread other than the application's thread.
  bool offMain = false;

 private:
  // Runs inside each slot, so it checks the thread that delivers the change.
  void add(const QString &s) {
    if (QThread::currentThread() != qApp->thread()) offMain = true;
    changes << s;
  }
};

// Collects every line handed to the NSLog observer; the mutex guards lines because the observer
// can be called on a thread other than the one reading them.
struct LogRecorder {
  std::mutex lock;
  QStringList lines;
  LogRecorder() {
    NSLogSetObserver([this](const std::string &t) {
      std::lock_guard<std::mutex> g(lock);
      lines << QString::fromStdString(t);
    });
  }
  // Removes the observer so later log lines never reach a destroyed recorder.
  ~LogRecorder() { NSLogSetObserver(nullptr); }
  // Returns a copy taken under the lock, so the caller can filter it while logging goes on.
  QStringList get() {
    std::lock_guard<std::mutex> g(lock);
    return lines;
  }
};

// Records the folders and files that the workspace is asked to open.
class OpenRecorder : public QObject {
  Q_OBJECT
 public:
  // Each URL passed to open, in call order.
  QList<QUrl> urls;
 public slots:
  // QDesktopServices::setUrlHandler calls this slot by its name "open", which is why the class
  // needs Q_OBJECT.
  void open(const QUrl &url) { urls << url; }
};

// Builds an open-documents event with no parameters at all; the caller adds any direct object and
// must dispose of the event.
AppleEvent newOpenDocuments() {
  AppleEvent evt;
  AECreateAppleEvent(kCoreEventClass, kAEOpenDocuments, nullptr, kAutoGenerateReturnID, kAnyTransactionID, &evt);
  return evt;
}

// Appends to list (index 0 adds at the end) a typeFSS item whose volume and parent IDs stay zero;
// the location is carried by parentPath, the path without its last part, and name, that last part,
// both in file-system encoding.
void putDocument(AEDescList *list, const QString &path) {
  FSSpec spec;
  spec.vRefNum = 0;
  spec.parID = 0;
  spec.parentPath = QFile::encodeName(stringByDeletingLastPathComponent(path)).toStdString();
  spec.name = QFile::encodeName(lastPathComponent(path)).toStdString();
  AEPutPtr(list, 0, typeFSS, &spec, sizeof spec);
}

}  // namespace

// Every test drives the same controller and main window, made once in initTestCase; init resets
// the fake engine and points the outputFolder default at a new folder, so each test's projects
// start at "DV Project 1".
class ControllerTest : public QObject {
  Q_OBJECT

  // The folder-error sheet's last paragraph, after the message that the log has too.
  const QString kHint = "\n\nThe output folder is set in Preferences, in the Zorvan menu.";

  // The controller from the loaded nib, shared by all tests.
  ZorvanController *c = nullptr;
  QString out;  // the output folder of the current test
  // Counts the output folders made, so each test gets out1, out2 and so on.
  int folders = 0;

  // Returns the first visible alert sheet among the main window's children, or nullptr when none
  // is showing; tests use it both to find a sheet and to check that none is up.
  NSAlertSheet *sheet() {
    for (NSAlertSheet *s : c->_theMainWindow->findChildren<NSAlertSheet *>())
      if (s->isVisible()) return s;
    return nullptr;
  }

  // Polls for up to 20 seconds; false on timeout makes the calling QVERIFY fail rather than hang.
  bool waitForBatchEnd() {
    return QTest::qWaitFor([this] { return !c->zorvanBatchRunning(); }, 20000);
  }

  // Reads the project file of "DV Project n" in the current test's output folder.
  QString projectFile(int n = 1) { return readAll(out + QString("/DV Project %1/imovie project").arg(n)); }

  // The entries' lines of a project file, without their timestamps.
  static QStringList entryLines(const QString &project) {
    // The project file ends its lines with carriage returns, not newlines.
    QStringList lines = project.split('\r');
    // Lines from index 10 on are taken as entries, which relies on the header being exactly ten
    // lines long.
    QStringList entries = lines.mid(10);
    // The file's closing carriage return leaves an empty last piece, and removeAll drops it.
    entries.removeAll(QString());
    // Timestamps differ on each run, so they are replaced by a fixed marker that the expected
    // lists can match.
    for (QString &l : entries)
      if (l.startsWith("  Timestamp: ")) l = "  Timestamp";
    return entries;
  }

 private slots:
  // Requires an empty defaults store at start, then loads the nib, fetches the controller and
  // waits until its window is on screen, since later tests check layout and sheets on it.
  void initTestCase() {
    QVERIFY(!NSUserDefaults::standardUserDefaults()->stringForKey("outputFolder").has_value());
    ZorvanLoadMainNib(NSApplication::sharedApplication());
    c = ZorvanMainController();
    QVERIFY(c);
    c->_theMainWindow->show();
    QVERIFY(QTest::qWaitForWindowExposed(c->_theMainWindow));
  }

  // Setting the default here means every request in the test writes into the new folder, e.g. the
  // third test writes into "out3".
  void init() {
    fakeEngineReset();
    out = freshFolder(QString("out%1").arg(++folders));
    NSUserDefaults::standardUserDefaults()->setObjectForKey(out, "outputFolder");
  }

  void wakeUpPreparesTheWindowAndTheDefaults() {
    // First start (the store was empty): the home folder's Desktop.
    NSUserDefaults::resetStandardUserDefaults();
    QCOMPARE(c->_theMainWindow->title(), QString("Zorvan"));
    QVERIFY(!c->_paused);
    NSUserDefaults *d = NSUserDefaults::standardUserDefaults();
    // With the store emptied, awakeFromNib finds no outputFolder value and writes the Desktop
    // default.
    d->removePersistentDomainForTesting();
    c->awakeFromNib();
    QCOMPARE(d->stringForKey("outputFolder"), std::optional<QString>(QDir::homePath() + "/Desktop"));
    // A stored value, even an empty one, stays.
    d->setObjectForKey(QString(""), "outputFolder");
    c->awakeFromNib();
    QCOMPARE(d->stringForKey("outputFolder"), std::optional<QString>(QString("")));

    // A current system gets no Apple-event handlers; one before 10.3 gets both.
    AEEventHandlerUPP h = nullptr;
    SRefCon ref = nullptr;
    // With the current system version, awakeFromNib installed no open-documents handler.
    QCOMPARE(AEGetEventHandler(kCoreEventClass, kAEOpenDocuments, &h, &ref, false), errAEHandlerNotFound);
    // 0x1030 is the first version the handlers are skipped for, so the next check still finds
    // none.
    ReplaceGestaltValue(gestaltSystemVersion, 0x1030);
    c->awakeFromNib();
    QCOMPARE(AEGetEventHandler(kCoreEventClass, kAEOpenApplication, &h, &ref, false), errAEHandlerNotFound);
    // One below 0x1030: now awakeFromNib installs both handlers.
    ReplaceGestaltValue(gestaltSystemVersion, 0x102F);
    c->awakeFromNib();
    QCOMPARE(AEGetEventHandler(kCoreEventClass, kAEOpenApplication, &h, &ref, false), noErr);
    QVERIFY(h == &AEOpenHandler);
    // The handlers get the controller as their reference constant.
    QCOMPARE(ref, static_cast<SRefCon>(c));
    QCOMPARE(AEGetEventHandler(kCoreEventClass, kAEOpenDocuments, &h, &ref, false), noErr);
    QVERIFY(h == &AEOpenDocHandler);
    AppleEvent oapp;
    AECreateAppleEvent(kCoreEventClass, kAEOpenApplication, nullptr, kAutoGenerateReturnID, kAnyTransactionID, &oapp);
    // The open-application handler declines the event, so dispatch reports it unhandled.
    QCOMPARE(AEDispatchAppleEvent(&oapp, nullptr), errAEEventNotHandled);
    AEDisposeDesc(&oapp);
    // Removes both handlers and restores the system version and this test's output folder, so
    // later tests start as before.
    AERemoveEventHandler(kCoreEventClass, kAEOpenApplication, nullptr, false);
    AERemoveEventHandler(kCoreEventClass, kAEOpenDocuments, nullptr, false);
    ReplaceGestaltValue(gestaltSystemVersion, kGestaltCurrentSystemVersion);
    d->setObjectForKey(out, "outputFolder");
  }

  // Each malformed event must leave _filenames at the sentinel, start no batch and probe no file.
  void openDocumentsEventsThatCannotBeRead() {
    QString in = freshFolder("ae");
    fakeInputFile(in + "/a.mpg");
    fakeInputFile(in + "/c.mpg");
    auto untouched = [this] {
      return c->_filenames == QStringList({"sentinel"}) && !c->zorvanBatchRunning() && fakeEngineProbes().empty();
    };

    // No direct parameter.
    c->_filenames = QStringList({"sentinel"});
    AppleEvent evt = newOpenDocuments();
    QCOMPARE(AEOpenDocHandler(&evt, nullptr, c), errAEDescNotFound);
    QVERIFY(untouched());
    // A required parameter that the handler does not read.
    AEDescList list;
    AECreateList(nullptr, 0, false, &list);
    putDocument(&list, in + "/a.mpg");
    AEPutParamDesc(&evt, keyDirectObject, &list);
    // An extra parameter the handler never reads makes it fail with errAEParamMissed before taking
    // anything.
    AEPutParamPtr(&evt, FOUR_CC("xtra"), typeChar, "x", 1);
    QCOMPARE(AEOpenDocHandler(&evt, nullptr, c), errAEParamMissed);
    QVERIFY(untouched());
    AEDisposeDesc(&evt);
    // A document that is no file specification: none of the request is taken.
    evt = newOpenDocuments();
    AEPutPtr(&list, 0, typeChar, "not a file", 10);
    putDocument(&list, in + "/c.mpg");
    AEPutParamDesc(&evt, keyDirectObject, &list);
    QCOMPARE(AEOpenDocHandler(&evt, nullptr, c), errAECoercionFail);
    QVERIFY(untouched());
    AEDisposeDesc(&evt);
    // The list is disposed only after both events that used it.
    AEDisposeDesc(&list);
  }

  // The list is a.mpg, a path of over 1100 characters, then c.mpg: the handler still returns
  // noErr, keeps a.mpg and drops both the long path and c.mpg after it, and a.mpg is then
  // converted.
  void openDocumentsEventStopsAtAPathThatDoesNotConvert() {
    QString in = freshFolder("ae2");
    fakeInputFile(in + "/a.mpg");
    fakeInputFile(in + "/c.mpg");
    AppleEvent evt = newOpenDocuments();
    AEDescList list;
    AECreateList(nullptr, 0, false, &list);
    putDocument(&list, in + "/a.mpg");
    putDocument(&list, in + "/" + QString(1100, 'b') + ".mpg");  // longer than the 1024-byte path buffer
    putDocument(&list, in + "/c.mpg");
    AEPutParamDesc(&evt, keyDirectObject, &list);
    QCOMPARE(AEOpenDocHandler(&evt, nullptr, c), noErr);
    QCOMPARE(c->_filenames, QStringList({in + "/a.mpg"}));
    AEDisposeDesc(&evt);
    AEDisposeDesc(&list);
    QVERIFY(waitForBatchEnd());
    QVERIFY(fs::exists((out + "/DV Project 1/Media/a.dv").toStdString()));
  }

  void preflightExpandsProbesAndAsks() {
    QString in = freshFolder("in");
    fakeInputFile(in + "/a.mpg", "frames=3");
    // Dot-named files such as .DS_Store and sub/.c.mpg are neither taken nor listed as problems,
    // while d.mpg inside the dot-named folder .hidden is taken.
    fakeInputFile(in + "/.DS_Store");
    fakeInputFile(in + "/sub/b.mpg", "frames=2 extra=500");
    fakeInputFile(in + "/sub/.c.mpg");
    fakeInputFile(in + "/.hidden/d.mpg", "pal=1");
    // The name holds a printf-style directive; the assertions expect it shown literally in the
    // status and the sheet.
    QString missing = in + "/gone 50%d.mpg";
    // A stale count that the preflight must reset.
    bytes_read = 5e6;  // left from an earlier batch

    c->zorvanTakeRequest({in, missing});
    // Expected in path order: ".hidden" sorts before "a.mpg" and "sub".
    QCOMPARE(c->_filenames, QStringList({in + "/.hidden/d.mpg", in + "/a.mpg", in + "/sub/b.mpg"}));
    QCOMPARE(c->_problemFilenames, QStringList({in + "/sub", missing}));
    // total_bytes must be the sum of the sizes of the accepted files only.
    double sizes = 0;
    for (const QString &p : c->_filenames) sizes += QFileInfo(p).size();
    QCOMPARE(total_bytes, sizes);
    QCOMPARE(bytes_read, 300.0);  // zeroed, then the three accepted probes' decoding
    // Inputs are checked in request order, so the status ends at the missing path, the second one
    // asked for.
    QCOMPARE(c->_progressStatusTextField->stringValue(), "Checking input " + missing);

    NSAlertSheet *s = sheet();
    QVERIFY(s);
    QCOMPARE(s->title(), QString("Preflight Check"));
    QCOMPARE(s->defaultButton()->text(), QString("OK"));
    QCOMPARE(s->alternateButton()->text(), QString("Cancel"));
    // The counts come first, then each refused path and each accepted path on its own tab-indented
    // line.
    QCOMPARE(s->message(), QString("2 files cannot be decoded; 3 files will be converted.\n\n"
                                   "There was a problem decoding the following files:\n\t%1\n\t%2\n\nClick OK to "
                                   "ignore these files and convert:\n\t%3\n\t%4\n\t%5\n")
                               .arg(in + "/sub", missing, in + "/.hidden/d.mpg", in + "/a.mpg", in + "/sub/b.mpg"));
    QVERIFY(c->zorvanBatchRunning());  // the sheet decides

    // Cancel: nothing starts, and the batch is over.
    s->alternateButton()->click();
    // Clicking Cancel ends the batch at once, without a conversion thread.
    QVERIFY(!c->zorvanBatchRunning());
    QTest::qWait(50);  // a time in which nothing may start late
    QVERIFY(fakeEngineCalls().empty());
    QVERIFY(!fs::exists((out + "/DV Project 1").toStdString()));
  }

  void preflightSheetOKConvertsTheAcceptedInputs() {
    QString in = freshFolder("in-ok");
    fakeInputFile(in + "/a.mpg", "frames=3");
    fakeInputFile(in + "/b.mpg", "frames=2");
    // A text file is refused, so the request gets a sheet even though two inputs are accepted.
    std::ofstream((in + "/notes.txt").toStdString()) << "not a movie";
    c->zorvanTakeRequest({in + "/notes.txt", in + "/a.mpg", in + "/b.mpg"});
    NSAlertSheet *s = sheet();
    QVERIFY(s);
    s->defaultButton()->click();
    QVERIFY(waitForBatchEnd());
    auto calls = fakeEngineCalls();
    // Only the two accepted inputs reach the engine; notes.txt never does.
    QCOMPARE(int(calls.size()), 2);
    QCOMPARE(QString::fromStdString(calls[0].output), out + "/DV Project 1/Media/a.dv");
    QCOMPARE(QString::fromStdString(calls[1].output), out + "/DV Project 1/Media/b.dv");
    QVERIFY(!calls[0].onMainThread && !calls[0].hasAif);
    // Each clip takes five lines, and ShelfXY advances its first number per clip: 0 0, then 1 0.
    QCOMPARE(entryLines(projectFile()),
             QStringList({"Shelf: a", "  File: a.dv", "  Frames: 3 In:0 Out:3 Thumb:0", "  ShelfXY: 0 0", "  Timestamp",
                          "Shelf: b", "  File: b.dv", "  Frames: 2 In:0 Out:2 Thumb:0", "  ShelfXY: 1 0",
                          "  Timestamp"}));
  }

  void aFailedConversionIsLogged() {
    QString in = freshFolder("in-failed");
    fakeInputFile(in + "/a.mpg", "frames=3");
    // The fake engine fails b.mpg with -1, the code the log line must name.
    fakeInputFile(in + "/b.mpg", "frames=2 transcode=-1");
    std::string logPath = (out + "/failed.log").toStdString();
    // Flushing before each switch of descriptor 2 puts buffered output in the stream it was
    // written for.
    fflush(stderr);
    int saved = ::dup(2);
    FILE *log = std::fopen(logPath.c_str(), "w");
    ::dup2(fileno(log), 2);
    c->zorvanTakeRequest({in + "/a.mpg", in + "/b.mpg"});
    bool ended = waitForBatchEnd();
    fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(log);
    // Checked only after stderr is restored, so a failing check cannot leave it pointed at the log
    // file.
    QVERIFY(ended);
    QVERIFY(readAll(QString::fromStdString(logPath)).contains(("failed to convert " + in + "/b.mpg: err -1").toUtf8()));
    // The successful input must log no failure.
    QVERIFY(!readAll(QString::fromStdString(logPath)).contains("failed to convert " + in.toUtf8() + "/a.mpg"));
  }

  void preflightWithoutAcceptedInputsOrWithoutInputs() {
    // Only refused inputs: no "Click OK" part, and neither button starts anything.
    QString in = freshFolder("in-bad");
    std::ofstream((in + "/x.txt").toStdString()) << "x";
    // The same refused-only request is made twice, once per button, and neither may start a batch.
    for (int button : {NSAlertDefaultReturn, NSAlertAlternateReturn}) {
      c->zorvanTakeRequest({in + "/x.txt"});
      NSAlertSheet *s = sheet();
      QVERIFY(s);
      // With no accepted input the message has the singular count and no "Click OK" part.
      QCOMPARE(s->message(), "1 file cannot be decoded.\n\nThere was a problem decoding the following files:\n\t" + in +
                                 "/x.txt\n");
      (button == NSAlertDefaultReturn ? s->defaultButton() : s->alternateButton())->click();
      QVERIFY(!c->zorvanBatchRunning());
    }
    // Nothing at all: no sheet, nothing starts.
    QString empty = freshFolder("in-empty");
    // zorvanPreflight returns false for an empty folder and for an empty list, and leaves
    // _filenames and total_bytes empty.
    QVERIFY(!c->zorvanPreflight({empty}));
    QVERIFY(!c->zorvanPreflight({}));
    QVERIFY(c->_filenames.isEmpty());
    QCOMPARE(total_bytes, 0.0);
    // A request with nothing in it shows no sheet and ends at once.
    c->zorvanTakeRequest({empty});
    QVERIFY(!c->zorvanBatchRunning());
    QVERIFY(!sheet());
    QTest::qWait(50);  // a time in which nothing may start late
    QVERIFY(fakeEngineCalls().empty());
    QVERIFY(!fs::exists((out + "/DV Project 1").toStdString()));
    // Only accepted inputs: YES at once, no sheet.
    fakeInputFile(in + "/ok.mpg");
    // With every input accepted the preflight returns true without a sheet.
    QVERIFY(c->zorvanPreflight({in + "/ok.mpg"}));
    QVERIFY(!sheet());
  }

  void projectFolderNumbering() {
    // Folders 1, 2, 3 and 5 exist: the batch must take 4, the lowest free number, not 6.
    for (int n : {1, 2, 3, 5}) fs::create_directories((out + QString("/DV Project %1").arg(n)).toStdString());
    QString in = freshFolder("in-num");
    fakeInputFile(in + "/a.mpg");
    c->zorvanTakeRequest({in + "/a.mpg"});
    QVERIFY(waitForBatchEnd());
    QVERIFY(fs::exists((out + "/DV Project 4/Media/a.dv").toStdString()));
    QCOMPARE(c->_outputFolderName, std::optional<QString>("DV Project 4"));
    QCOMPARE(c->_progressStatusTextField->stringValue(),
             QString("DV Project 4 Converted.  Drop more files to create a new DV project"));

    OpenRecorder opened;
    // The handler catches the open request, so no real window opens; it is removed again so later
    // tests are unaffected.
    QDesktopServices::setUrlHandler("file", &opened, "open");
    c->revealFiles(nullptr);
    QCOMPARE(opened.urls, QList<QUrl>({QUrl::fromLocalFile(out + "/DV Project 4")}));
    QDesktopServices::unsetUrlHandler("file");
  }

  void noFreeProjectNumberOrNoOutputFolder() {
    // Every number from 1 to 999 is taken; the error names 999, the last one tried, and 1000 is
    // never made.
    for (int n = 1; n <= 999; n++) fs::create_directory((out + QString("/DV Project %1").arg(n)).toStdString());
    QString in = freshFolder("in-full");
    fakeInputFile(in + "/a.mpg");
    OpenRecorder opened;
    QDesktopServices::setUrlHandler("file", &opened, "open");
    c->zorvanTakeRequest({in + "/a.mpg"});
    QVERIFY(waitForBatchEnd());
    // The sheet comes after the batch has ended, so it is polled for.
    QTRY_VERIFY(sheet());
    QCOMPARE(sheet()->title(), QString("Error"));
    QCOMPARE(sheet()->message(), "Could not create folder \"" + out + "/DV Project 999\"" + kHint);
    // The error sheet has only an OK button.
    QVERIFY(!sheet()->alternateButton());
    sheet()->defaultButton()->click();
    QVERIFY(fakeEngineCalls().empty());
    QVERIFY(!fs::exists((out + "/DV Project 1000").toStdString()));
    // With no project folder made, revealFiles opens nothing.
    c->revealFiles(nullptr);
    QVERIFY(opened.urls.isEmpty());
    QDesktopServices::unsetUrlHandler("file");

    // Emptying the store leaves outputFolder unset, which gives its own message.
    NSUserDefaults::standardUserDefaults()->removePersistentDomainForTesting();
    c->zorvanTakeRequest({in + "/a.mpg"});
    QVERIFY(waitForBatchEnd());
    QTRY_VERIFY(sheet());
    QCOMPARE(sheet()->message(), "Could not create folder \"Output Folder preference is nil\"" + kHint);
    sheet()->defaultButton()->click();
    QVERIFY(fakeEngineCalls().empty());
  }

  void windowChangesComeInOrderOnTheMainThread() {
    QString in = freshFolder("in-show");
    // Only the last extension is replaced: the output box reads "Holiday.Part.2.dv"; "clip" has
    // none and becomes "clip.dv".
    fakeInputFile(in + "/Holiday.Part.2.mpg", "pal=1 frames=4");
    fakeInputFile(in + "/clip", "frames=5");
    WindowRecorder rec(c);
    c->zorvanTakeRequest({in + "/Holiday.Part.2.mpg", in + "/clip"});
    QVERIFY(waitForBatchEnd());
    QVERIFY(!rec.offMain);
    const QString media = out + "/DV Project 1/Media/";
    // Both inputs are checked before any conversion; then, per file, the descriptions, boxes,
    // format and status change before its progress; the project-file step and the final status
    // come last.
    QCOMPARE(rec.changes,
             QStringList({"status: Checking input " + in + "/Holiday.Part.2.mpg",
                          "status: Checking input " + in + "/clip",
                          "video: Video: mpeg2video, yuv420p, 720x576, fake of Holiday.Part.2.mpg",
                          "audio: Audio: mp2, 48000 Hz, stereo",
                          "input box: Holiday.Part.2.mpg",
                          "output box: Holiday.Part.2.dv",
                          "format: PAL, 720x576 (4:3), 48kHz Stereo",
                          "status: Converting " + media + "Holiday.Part.2.dv",
                          "progress",
                          "video: Video: mpeg2video, yuv420p, 720x480, fake of clip",
                          "audio: Audio: mp2, 48000 Hz, stereo",
                          "input box: clip",
                          "output box: clip.dv",
                          "format: NTSC, 720x480 (4:3), 48kHz Stereo",
                          "status: Converting " + media + "clip.dv",
                          "progress",
                          "status: Creating iMovie Project File",
                          "progress",
                          "status: DV Project 1 Converted.  Drop more files to create a new DV project"}));
    // One bar over the whole batch, back at 0 at the end.
    QCOMPARE(rec.progress.size(), 9);
    // The first eight values never go down, and the eighth is above 99 before the reset to 0.
    for (int i = 1; i < 8; i++) QVERIFY(rec.progress[i] >= rec.progress[i - 1]);
    QVERIFY(rec.progress[7] > 99.0);
    QCOMPARE(rec.progress.last(), 0.0);
    QCOMPARE(c->_currentConversionProgressIndicator->doubleValue(), 0.0);
    // One of the two inputs is PAL, and the project file records PAL.
    QCOMPARE(c->_palCount, 1);
    QVERIFY(projectFile().contains("\rVideoStandard: PAL\r"));
    QCOMPARE(c->_inputBox->title(), QString("clip"));
    QCOMPARE(c->_outputBox->title(), QString("clip.dv"));
    // Used to read "Video: Video: ...": the descriptions carry their own prefix and the box adds none.
    QStringList shown;
    // Only visible labels with text count, so the box shows exactly the two descriptions and
    // nothing else.
    for (QLabel *l : c->_inputBox->findChildren<QLabel *>())
      if (l->isVisibleTo(c->_inputBox) && !l->text().isEmpty()) shown << l->text();
    QCOMPARE(shown, QStringList({"Video: mpeg2video, yuv420p, 720x480, fake of clip", "Audio: mp2, 48000 Hz, stereo"}));
  }

  void statusLinesFromAnotherThreadKeepTheirOrder() {
    WindowRecorder rec(c);
    // The thread is joined before any check, so all 50 calls have been made; the window gets them
    // later on the main thread, hence the polling compare.
    std::thread([this] {
      for (int i = 0; i < 50; i++) c->setStatus(QString("line %1").arg(i));
    }).join();
    QTRY_COMPARE(rec.changes.size(), 50);
    QVERIFY(!rec.offMain);
    for (int i = 0; i < 50; i++) QCOMPARE(rec.changes[i], QString("status: line %1").arg(i));
    QCOMPARE(c->_progressStatusTextField->stringValue(), QString("line 49"));
    // An empty status clears the field, and the recorder skips it.
    c->setStatus("");
    QCOMPARE(c->_progressStatusTextField->stringValue(), QString());
  }

  void sameBaseNamesGetDistinctFiles() {
    QString in = freshFolder("in-same");
    fakeInputFile(in + "/a.mpg", "frames=1");
    fakeInputFile(in + "/x/a.vob", "frames=2");
    // a.mpg is requested twice and kept twice, and x/a.vob shares its base name.
    c->zorvanTakeRequest({in + "/a.mpg", in + "/x/a.vob", in + "/a.mpg"});
    QCOMPARE(c->_filenames.size(), 3);  // dropped twice, taken twice
    QVERIFY(waitForBatchEnd());
    QString media = out + "/DV Project 1/Media";
    // The later inputs get " 2" and " 3": a.vob, with 2 frames, became "a 2.dv", and its size of 2
    // × 120000 bytes confirms that.
    QCOMPARE(QDir(media).entryList(QDir::Files), QStringList({"a 2.dv", "a 3.dv", "a.dv"}));
    QCOMPARE(QFileInfo(media + "/a 2.dv").size(), 2 * 120000);
    QStringList e = entryLines(projectFile());
    // In File lines a space becomes ':' ("a 2.dv" is recorded as "a:2.dv"), while Shelf lines keep
    // the space.
    QCOMPARE(e.filter("File:"), QStringList({"  File: a.dv", "  File: a:2.dv", "  File: a:3.dv"}));
    QCOMPARE(e.filter("Shelf: "), QStringList({"Shelf: a", "Shelf: a 2", "Shelf: a 3"}));
  }

  // Used to freeze the application for good: the preflight opened the FIFO for reading and waited for a
  // writer. Only regular files (or links to them) are measured and probed; the rest is refused unopened.
  void entriesThatAreNoFilesAreRefusedUnopened() {
    QString in = freshFolder("in-fifo");
    fakeInputFile(in + "/a.mpg", "frames=2");
    // A FIFO named like a movie, then a link to it and a link to a regular movie file.
    QVERIFY(::mkfifo((in + "/pipe.mpg").toUtf8().constData(), 0600) == 0);
    QVERIFY(::symlink((in + "/pipe.mpg").toUtf8().constData(), (in + "/to pipe.mpg").toUtf8().constData()) == 0);
    QVERIFY(::symlink((in + "/a.mpg").toUtf8().constData(), (in + "/to a.mpg").toUtf8().constData()) == 0);
    const QString null = "/dev/null";
    // The folder is expanded; /dev/null is a device, not a regular file.
    c->zorvanTakeRequest({in, null});
    // Accepted: a.mpg and the link to it; refused: the FIFO, its link and /dev/null.
    QCOMPARE(c->_filenames.size(), 2);
    QVERIFY(c->_filenames.contains(in + "/a.mpg") && c->_filenames.contains(in + "/to a.mpg"));
    QCOMPARE(c->_problemFilenames.size(), 3);
    for (const QString &p : {in + "/pipe.mpg", in + "/to pipe.mpg", null}) QVERIFY(c->_problemFilenames.contains(p));
    // No refused entry may reach the engine's probe.
    for (const std::string &probed : fakeEngineProbes())
      QVERIFY2(probed.find("pipe") == std::string::npos && probed != "/dev/null", probed.c_str());
    // The link is measured by its target, so a.mpg's size counts twice.
    QCOMPARE(total_bytes, 2.0 * QFileInfo(in + "/a.mpg").size());
    NSAlertSheet *s = sheet();
    QVERIFY(s);
    s->alternateButton()->click();
    QVERIFY(!c->zorvanBatchRunning());
  }

  // A name that holds carriage returns (the project file's line end) stays one clip of five lines, and its
  // record names the DV file as it was made.
  void aNameWithCarriageReturnsStaysOneClip() {
    QString in = freshFolder("in-cr");
    // A name holding carriage returns and text shaped like entry lines.
    const QString name = "a\rShelf: evil\r  Frames: 9 In:0 Out:9 Thumb:0";
    fakeInputFile(in + "/" + name + ".mpg", "frames=2");
    c->zorvanTakeRequest({in});
    QVERIFY(waitForBatchEnd());
    QStringList e = entryLines(projectFile());
    // Each carriage return becomes '?', and in the File line each space also becomes ':', so ": "
    // reads "::"; the fake lines stay inside one Shelf entry.
    QCOMPARE(e, QStringList({"Shelf: a?Shelf: evil?  Frames: 9 In:0 Out:9 Thumb:0",
                             "  File: a?Shelf::evil?::Frames::9:In:0:Out:9:Thumb:0.dv",
                             "  Frames: 2 In:0 Out:2 Thumb:0", "  ShelfXY: 0 0", "  Timestamp"}));
    // On disk the name keeps its spaces and has '?' for each carriage return.
    QCOMPARE(QDir(out + "/DV Project 1/Media").entryList(QDir::Files),
             QStringList({"a?Shelf: evil?  Frames: 9 In:0 Out:9 Thumb:0.dv"}));
  }

  void anInputThatVanishesBeforeItsPass() {
    QString in = freshFolder("in-vanish");
    fakeInputFile(in + "/first.mpg", "frames=2");
    fakeInputFile(in + "/My Trip.mpg", "frames=2 pal=1");
    // The engine stops at its first conversion until released, so the second input can be removed
    // before its turn.
    fakeEngineHold();
    WindowRecorder rec(c);
    c->zorvanTakeRequest({in + "/first.mpg", in + "/My Trip.mpg"});
    QTRY_VERIFY(fakeEngineWaiting());
    fs::remove((in + "/My Trip.mpg").toStdString());
    fakeEngineRelease();
    QVERIFY(waitForBatchEnd());
    // For the missing input the video and audio descriptions are cleared.
    QVERIFY(rec.changes.contains("video: "));
    QVERIFY(rec.changes.contains("audio: "));
    // The removed file was PAL, but it can no longer be read, so the format last shown is NTSC.
    QCOMPARE(rec.changes.filter("format:").last(), QString("format: NTSC, 720x480 (4:3), 48kHz Stereo"));
    QStringList e = entryLines(projectFile());
    // Its entry still comes, after the first clip's five lines, with 0 frames.
    QCOMPARE(e.mid(5, 3), QStringList({"Shelf: My Trip", "  File: My:Trip.dv", "  Frames: 0 In:0 Out:0 Thumb:0"}));
    QCOMPARE(c->_palCount, 0);
  }

  void clipStepLogsAndKeepsShortFilesWhole() {
    QString in = freshFolder("in-clip");
    fakeInputFile(in + "/Trip.mpg", "frames=1800");
    fakeInputFile(in + "/million.mpg", "frames=8 extra=40000");
    // Splitting is off, so each clip stays whole: In:0 and Out equal to its frame count.
    NSUserDefaults::standardUserDefaults()->setBoolForKey(false, "splitFiles");
    LogRecorder logs;
    c->zorvanTakeRequest({in + "/Trip.mpg", in + "/million.mpg"});
    QVERIFY(waitForBatchEnd());
    // Each byte count is frames × 120000 plus any extra: 1800 × 120000 = 216000000, and 8 × 120000
    // + 40000 = 1000000.
    QCOMPARE(logs.get().filter("file byte count"),
             QStringList({"file byte count is 216000000, frame count is 1800",
                          "file byte count is 1000000, frame count is 8"}));
    QByteArray project = readAll(out + "/DV Project 1/imovie project");
    // No newline anywhere: every line ends with a carriage return.
    QVERIFY(!project.contains('\n'));
    // Anchored at both ends, so the header must end with the AudioTrackMute line and nothing may
    // follow the second entry.
    QRegularExpression entry("^iMovie Project File\r.*\rAudioTrackMute: 0 0 0\r"
                             "Shelf: Trip\r  File: Trip.dv\r  Frames: 1800 In:0 Out:1800 Thumb:0\r  ShelfXY: 0 0\r"
                             "  Timestamp: ([0-9]+\\.[0-9]{6})\r"
                             "Shelf: million\r  File: million.dv\r  Frames: 8 In:0 Out:8 Thumb:0\r  ShelfXY: 1 0\r"
                             "  Timestamp: ([0-9]+\\.[0-9]{6})\r$",
                             QRegularExpression::DotMatchesEverythingOption);
    auto m = entry.match(QString::fromLatin1(project));
    QVERIFY2(m.hasMatch(), project.constData());
    // Timestamps are in seconds from the same reference date with six decimals; they must not go
    // down, and the later one must be under a minute old.
    double now = NSDate::timeIntervalSinceReferenceDate();
    QVERIFY(m.captured(1).toDouble() <= m.captured(2).toDouble());
    QVERIFY(now - m.captured(2).toDouble() < 60.0);

    // The type and creator, where the file system keeps them.
    unsigned char info[32];
    ssize_t n = ::getxattr(QFile::encodeName(out + "/DV Project 1/imovie project").constData(),
                           "user.com.apple.FinderInfo", info, sizeof info);
    // Where the file system keeps no such attribute, getxattr fails and the check is skipped.
    if (n >= 0) {
      QCOMPARE(n, ssize_t(32));
      QCOMPARE(QByteArray(reinterpret_cast<char *>(info), 8), QByteArray("TeXTHway"));
    }
  }

  void requestsWaitForTheRunningBatch() {
    QString in = freshFolder("in-wait");
    fakeInputFile(in + "/a.mpg");
    fakeInputFile(in + "/b.mpg");
    std::ofstream((in + "/bad.txt").toStdString()) << "x";

    // While the preflight sheet is up.
    c->zorvanTakeRequest({in + "/bad.txt", in + "/a.mpg"});
    QVERIFY(sheet());
    // A request taken while a batch runs is queued, not merged into it.
    c->zorvanTakeRequest({in + "/b.mpg"});
    QCOMPARE(c->zorvanWaitingRequests(), 1);
    QCOMPARE(c->_filenames, QStringList({in + "/a.mpg"}));  // the running batch's state stays
    QVERIFY(c->_progressStatusTextField->stringValue().endsWith("\nOne more request waits until this batch has ended"));
    // Cancel ends the first batch with nothing made; the queued request then runs as a batch of
    // its own and, with no folder made before it, gets "DV Project 1".
    sheet()->alternateButton()->click();
    QVERIFY(waitForBatchEnd());
    QTRY_VERIFY(fs::exists((out + "/DV Project 1/Media/b.dv").toStdString()));
    // Waits for the queued batch, which starts only after the first one ends.
    QVERIFY(waitForBatchEnd());
    QVERIFY(!fs::exists((out + "/DV Project 1/Media/a.dv").toStdString()));

    // While a conversion runs: two requests wait, and each becomes a batch of its own.
    fakeEngineHold();
    c->zorvanTakeRequest({in + "/a.mpg"});
    QTRY_VERIFY(fakeEngineWaiting());
    c->zorvanTakeRequest({in + "/b.mpg"});
    c->zorvanTakeRequest({in + "/a.mpg", in + "/b.mpg"});
    QVERIFY(c->_progressStatusTextField->stringValue().endsWith("\n2 more requests wait until this batch has ended"));
    QCOMPARE(c->_filenames, QStringList({in + "/a.mpg"}));
    fakeEngineRelease();
    // The last queued batch's project file is made last, so it marks the end of all three.
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists((out + "/DV Project 4/imovie project").toStdString()), 20000);
    QVERIFY(waitForBatchEnd());
    QCOMPARE(QDir(out + "/DV Project 2/Media").entryList(QDir::Files), QStringList({"a.dv"}));
    QCOMPARE(QDir(out + "/DV Project 3/Media").entryList(QDir::Files), QStringList({"b.dv"}));
    QCOMPARE(QDir(out + "/DV Project 4/Media").entryList(QDir::Files), QStringList({"a.dv", "b.dv"}));
    QCOMPARE(c->zorvanWaitingRequests(), 0);
    QCOMPARE(c->_progressStatusTextField->stringValue(),
             QString("DV Project 4 Converted.  Drop more files to create a new DV project"));
  }

  // Quitting used to end the process at once: the DV file torn inside a frame and no project file.
  void quittingStopsTheBatchAtAWholeFrame() {
    NSApplication *app = NSApplication::sharedApplication();
    // With no batch running, quitting may go on at once.
    QCOMPARE(c->applicationShouldTerminate(app), NSTerminateNow);  // idle: nothing to wait for
    QString in = freshFolder("in-quit");
    // The held conversion of cut.mpg is the one that quitting interrupts.
    fakeInputFile(in + "/cut.mpg", "frames=8 ac3=1");
    fakeInputFile(in + "/later.mpg");
    fakeInputFile(in + "/waiting.mpg");
    fakeEngineHold();
    LogRecorder logs;
    c->zorvanTakeRequest({in + "/cut.mpg", in + "/later.mpg"});
    QTRY_VERIFY(fakeEngineWaiting());
    // A request queued behind the running batch, to be dropped on quit.
    c->zorvanTakeRequest({in + "/waiting.mpg"});
    // Quitting drops each queued request with a log line, but the running batch goes on until its
    // conversion stops.
    app->terminate(nullptr);
    QCOMPARE(c->zorvanWaitingRequests(), 0);
    QVERIFY(logs.get().contains("quitting: a request waiting for the batch is dropped: " + in + "/waiting.mpg"));
    QVERIFY(c->zorvanBatchRunning());
    fakeEngineRelease();
    QVERIFY(waitForBatchEnd());

    // The cut clip counts with its whole frames; the input after it was never started.
    QCOMPARE(fakeEngineCalls().size(), size_t(1));
    const QString project = out + "/DV Project 1";
    QCOMPARE(QDir(project + "/Media").entryList(QDir::Files), QStringList({"cut.dv"}));
    // Cut at a whole frame: 4 frames × 120000 bytes, and its entry records 4 frames.
    QCOMPARE(QFileInfo(project + "/Media/cut.dv").size(), qint64(4 * 120000));
    QStringList e = entryLines(projectFile());
    QCOMPARE(e.mid(0, 3), QStringList({"Shelf: cut", "  File: cut.dv", "  Frames: 4 In:0 Out:4 Thumb:0"}));
    QCOMPARE(e.filter("Shelf: ").size(), 1);
    QCOMPARE(QDir(project).entryList(QDir::Files), QStringList({"imovie project"}));  // no temporary file
    QTest::qWait(200);  // a time in which the dropped request must not start a batch of its own
    QVERIFY(!fs::exists((out + "/DV Project 2").toStdString()));
  }

  // An empty or relative folder used to make the project in the current folder, a missing one to try 999
  // names; each now ends at once on the sheet, which names the folder and the reason.
  void outputFolderThatCannotTakeTheProject() {
    QString in = freshFolder("in-folder");
    fakeInputFile(in + "/a.mpg");
    // The current folder, where a relative or empty output folder could put a project.
    const QString here = QDir::currentPath();
    struct Case {
      QString folder;
      QString message;
    };
    const QList<Case> cases = {
        {"", "Could not create folder \"\": no output folder is set"},
        {"Desktop", "Could not create folder \"Desktop\": not a full path: the output folder must begin with \"/\""},
        {out + "/missing", "Could not create folder \"" + out + "/missing\": no such folder"},
        {in + "/a.mpg", "Could not create folder \"" + in + "/a.mpg\": not a folder"},
    };
    for (const Case &k : cases) {
      NSUserDefaults::standardUserDefaults()->setObjectForKey(k.folder, "outputFolder");
      // A recorder per case, so each case checks only its own log lines.
      LogRecorder logs;
      c->zorvanTakeRequest({in + "/a.mpg"});
      QVERIFY(waitForBatchEnd());
      QTRY_VERIFY(sheet());
      QCOMPARE(sheet()->title(), QString("Error"));
      QCOMPARE(sheet()->message(), k.message + kHint);
      sheet()->defaultButton()->click();
      // Waits for the sheet to close before the next case, so sheet() cannot return the previous
      // one.
      QTRY_VERIFY(!sheet());
      QVERIFY(fakeEngineCalls().empty());
      QVERIFY(logs.get().contains(k.message));
    }
    // No case made a project in the current folder or under "Desktop" inside it, nor the missing
    // folder itself.
    QVERIFY(!QFileInfo::exists(here + "/DV Project 1"));
    QVERIFY(!QFileInfo::exists(here + "/Desktop/DV Project 1"));
    QVERIFY(!QFileInfo::exists(out + "/missing"));
  }

  // Used to be pressable with nothing to act on: Pause only while a batch converts, Show Project only while
  // the batch has a project folder (from its making until the next batch's preflight).
  void pauseAndShowProjectAreEnabledWhileTheyCanAct() {
    QPushButton *pause = c->_pauseButton, *reveal = c->_revealButton;
    QString in = freshFolder("in-buttons");
    fakeInputFile(in + "/a.mpg");
    std::ofstream((in + "/bad.txt").toStdString()) << "x";
    c->zorvanTakeRequest({in + "/bad.txt"});  // a preflight that ends without a conversion: no project
    QVERIFY(sheet());
    sheet()->alternateButton()->click();
    // After a cancelled preflight neither button is enabled.
    QVERIFY(!pause->isEnabled() && !reveal->isEnabled());

    fakeEngineHold();
    c->zorvanTakeRequest({in + "/a.mpg"});
    // Pause is enabled as soon as the request is taken, before the engine is reached.
    QVERIFY(pause->isEnabled());
    QTRY_VERIFY(fakeEngineWaiting());
    // Show Project turns on once the project folder exists, so it is polled for.
    QTRY_VERIFY(reveal->isEnabled());
    pause->click();  // still only marks the batch
    QVERIFY(c->_paused);
    pause->click();
    QVERIFY(!c->_paused);
    fakeEngineRelease();
    QVERIFY(waitForBatchEnd());
    // After the batch Pause turns off, while Show Project stays on for the finished project.
    QVERIFY(!pause->isEnabled());
    QVERIFY(reveal->isEnabled());
    OpenRecorder opened;
    QDesktopServices::setUrlHandler("file", &opened, "open");
    reveal->click();
    QDesktopServices::unsetUrlHandler("file");
    QCOMPARE(opened.urls, QList<QUrl>({QUrl::fromLocalFile(out + "/DV Project 1")}));

    // The next batch's folder cannot be made: nothing to show.
    NSUserDefaults::standardUserDefaults()->setObjectForKey(out + "/missing", "outputFolder");
    c->zorvanTakeRequest({in + "/a.mpg"});
    // Show Project turns off right when the next request is taken, before its folder is tried.
    QVERIFY(!reveal->isEnabled());
    QVERIFY(waitForBatchEnd());
    QTRY_VERIFY(sheet());
    sheet()->defaultButton()->click();
    QVERIFY(!pause->isEnabled() && !reveal->isEnabled());
  }

  // At the window's least size the third line of a long video description and the second of the audio one
  // used to be cut off: the least height grows to what the descriptions need at the least width.
  void theDescriptionsFitAtTheLeastSize() {
    NSWindow *w = c->_theMainWindow;
    // The format field gets typical text, so its box is measured as in use.
    c->_outputDVTextField->setStringValue("NTSC, 720x480 (4:3), 48kHz Stereo");
    const QSize least = w->minSize();
    // The least size with empty descriptions is 480 by 260.
    QCOMPARE(least, QSize(480, 260));
    const QStringList video = {"Video: mpeg2video", "Video: mpeg2video (Main), yuv420p(tv, progressive), 720x480 "
                               "[SAR 8:9 DAR 4:3], max. 104857 kb/s, 29.97 fps, 29.97 tbr, 90k tbn"};
    const QStringList audio = {"Audio: mp2", "Audio: mp2, 48000 Hz, stereo, s16p, 192 kb/s"};
    int needed[2] = {0, 0};
    // The long descriptions come first (k = 1), then the short ones, so the check sees the least
    // height shrink back.
    for (int k : {1, 0}) {
      c->_inputVideoTextField->setStringValue(video[k]);
      c->_inputAudioTextField->setStringValue(audio[k]);
      for (int i = 0; i < 10; i++) QCoreApplication::processEvents();  // the boxes', then the window's layout
      // Shrinks the window to its least size, then waits until the resize has taken effect.
      w->resize(w->minimumSize());
      QTRY_COMPARE(w->size(), w->minimumSize());
      QCOMPARE(w->minimumWidth(), least.width());
      QVERIFY(w->minimumHeight() >= least.height());
      needed[k] = w->minimumHeight();
      for (NSTextField *f : {c->_inputVideoTextField, c->_inputAudioTextField, c->_outputDVTextField}) {
        // Each field must be tall enough for its text at its width, and lie wholly inside its
        // box's contents.
        QTRY_VERIFY2(f->height() >= f->heightForWidth(f->width()), qPrintable(f->text()));
        NSBox *box = f == c->_outputDVTextField ? c->_outputBox : c->_inputBox;
        const QRect inBox(f->mapTo(box, QPoint(0, 0)), f->size());
        QVERIFY2(box->contentsRect().contains(inBox), qPrintable(f->text()));
      }
      // The input box must end above the progress bar.
      QVERIFY(c->_inputBox->geometry().bottom() < c->_currentConversionProgressIndicator->geometry().top());
    }
    QVERIFY(needed[1] > least.height());
    QVERIFY(needed[0] < needed[1]);  // shorter ones need less: the least height follows them back
    // Empties the descriptions and sets a normal size, so later tests see the usual layout.
    c->_inputVideoTextField->setStringValue("");
    c->_inputAudioTextField->setStringValue("");
    w->resize(640, 300);
  }

  void smallActions() {
    bool was = c->_paused;
    // Each call flips _paused; two calls restore it.
    c->togglePause(nullptr);
    QCOMPARE(c->_paused, !was);
    c->togglePause(nullptr);
    QCOMPARE(c->_paused, was);
    QString before = c->_progressStatusTextField->stringValue();
    // The call returns true, yet takes nothing: the status stays, no batch starts and nothing is
    // probed.
    QVERIFY(c->applicationOpenFile(NSApplication::sharedApplication(), "/x/a.mpg"));
    QCOMPARE(c->_progressStatusTextField->stringValue(), before);
    QVERIFY(!c->zorvanBatchRunning());
    QVERIFY(fakeEngineProbes().empty());
  }
};

ZORVAN_QTEST_MAIN(ControllerTest)
#include "controller_test.moc"

// The preferences sheet and its folder chooser, the defaults it reads and writes, the update check at launch
// against a server of the test's own, the updates window's controls and the activation handlers.
#include <QDesktopServices>
#include <QPushButton>
#include <QSettings>
#include <QToolButton>
#include <QtTest>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "ZorvanController.h"
#include "fake_engine.h"
#include "http_test_server.h"
#include "ns_defaults.h"
#include "ns_panels.h"
#include "zorvan_qtest.h"

namespace fs = std::filesystem;

namespace {

// The defaults as written out to the user's store, read past the application's own copy of them.
QVariant storedOnDisk(const QString &key) {
  QString app = QCoreApplication::applicationName();
  // An INI file in the user scope, with both the organization and the application set to the
  // application name, is opened anew on each call; a key that was never written comes back as an
  // invalid QVariant, which the tests check with isValid.
  QSettings file(QSettings::IniFormat, QSettings::UserScope, app, app);
  return file.value(key);
}

// Builds a property list holding one key, ZorvanLatestVersion, with the version text spliced in as
// given; for "1.1" the dictionary holds <string>1.1</string>.
QString xmlVersionList(const QString &version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>ZorvanLatestVersion</key><string>" + version + "</string></dict></plist>\n";
}

// Registered with QDesktopServices::setUrlHandler under the slot name "open", so an opened link is
// recorded here instead of being handed to a browser; the method must be a slot for that lookup by
// name to find it.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  // The links in the order they were opened.
  QList<QUrl> urls;
 public slots:
  void open(const QUrl &url) { urls << url; }
};

}  // namespace

// The controller is loaded once in initTestCase and shared by every test function, and the
// defaults persist between them, so each test that depends on stored values clears or sets them
// first.
class PreferencesTest : public QObject {
  Q_OBJECT

  ZorvanController *c = nullptr;
  // Looked up on every call rather than kept in a field, so it follows whatever
  // standardUserDefaults returns after resetStandardUserDefaults.
  NSUserDefaults *d() { return NSUserDefaults::standardUserDefaults(); }

  // Searches the sheet's descendants by objectName; a name that is not found gives nullptr, which
  // the callers click without checking.
  QPushButton *button(const char *name) { return c->_preferencesWindow->findChild<QPushButton *>(name); }

  NSOpenPanel *panel() {
    // Earlier choosers can remain as hidden children, so only a visible one counts; with none
    // shown the result is nullptr.
    for (NSOpenPanel *p : c->_preferencesWindow->findChildren<NSOpenPanel *>())
      if (p->isVisible()) return p;
    return nullptr;
  }

  // Opens the preferences and runs `inside` in the sheet's modal run; the sheet is ended with Cancel if
  // `inside` leaves it open (after a failed check, say), so that enterPreferences always returns.
  void withSheet(const std::function<void()> &inside) {
    // The zero-delay timer fires only once enterPreferences has entered the sheet's modal run, so
    // `inside` finds the sheet open.
    QTimer::singleShot(0, c, [this, inside] {
      inside();
      if (c->_preferencesWindow->isVisible()) {
        // An open chooser is rejected before Cancel, so that Cancel acts on the sheet itself.
        if (NSOpenPanel *p = panel()) p->reject();
        c->preferencesClickCancel(nullptr);
      }
    });
    // Blocks until the sheet is ended, by `inside` or by the fallback above.
    c->enterPreferences(nullptr);
    QVERIFY(!c->_preferencesWindow->isVisible());
  }

  // What the sheet showed when it opened; a checkbox counts as on when its intValue is 1.
  struct Shown {
    QString folder;
    bool doUpdates = false;
    bool splitFiles = false;
  };
  // Reads the field and both boxes, then cancels, so the stored values stay as they were.
  Shown openAndCancel() {
    Shown s;
    withSheet([&] {
      s = {c->_outputFolderTextField->stringValue(), c->_doUpdatesPreferencesCheckbox->intValue() == 1,
           c->_doSplitFilesCheckbox->intValue() == 1};
      button("preferencesCancelButton")->click();
    });
    return s;
  }

 private slots:
  void initTestCase() {
    // With no proxy in the environment, the update check reaches the test's local server directly.
    for (const char *v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
    // The first-launch test depends on no folder having been stored yet.
    QVERIFY(!d()->stringForKey("outputFolder").has_value());
    ZorvanLoadMainNib(NSApplication::sharedApplication());
    c = ZorvanMainController();
    QVERIFY(c);
    c->_theMainWindow->show();
    QVERIFY(QTest::qWaitForWindowExposed(c->_theMainWindow));
    QVERIFY(!c->_updatesWindow->isVisible());
  }

  // Runs before each test function, so no hold or fake input carries over.
  void init() { fakeEngineReset(); }

  void firstLaunchShowsTheDesktopAndBothBoxesOn() {
    bool sheetOnMainWindow = false;
    withSheet([&] {
      // The sheet must be window-modal and parented to the main window.
      sheetOnMainWindow = c->_preferencesWindow->isVisible() && c->_preferencesWindow->windowModality() == Qt::WindowModal &&
                          c->_preferencesWindow->parentWidget() == c->_theMainWindow;
      QCOMPARE(c->_outputFolderTextField->stringValue(), QDir::homePath() + "/Desktop");
      QCOMPARE(c->_doUpdatesPreferencesCheckbox->intValue(), 1);
      QCOMPARE(c->_doSplitFilesCheckbox->intValue(), 1);
      button("preferencesCancelButton")->click();
    });
    QVERIFY(sheetOnMainWindow);
    // Cancelling on a first launch writes neither box.
    QVERIFY(!d()->stringForKey("doUpdates") && !d()->stringForKey("splitFiles"));
  }

  void storedValuesAreShown_data() {
    QTest::addColumn<QVariant>("doUpdates");  // invalid: no stored value
    QTest::addColumn<QVariant>("splitFiles");
    QTest::addColumn<bool>("doUpdatesShown");
    QTest::addColumn<bool>("splitFilesShown");
    // A key with no stored value shows as on; "NO, none" shows doUpdates off and splitFiles on.
    QTest::newRow("NO, none") << QVariant(false) << QVariant() << false << true;
    QTest::newRow("none, NO") << QVariant() << QVariant(false) << true << false;
    QTest::newRow("YES, NO") << QVariant(true) << QVariant(false) << true << false;
    // Stored texts are read as booleans: "NO" shows off and "YES" shows on.
    QTest::newRow("texts") << QVariant(QString("NO")) << QVariant(QString("YES")) << false << true;
  }
  void storedValuesAreShown() {
    QFETCH(QVariant, doUpdates);
    QFETCH(QVariant, splitFiles);
    QFETCH(bool, doUpdatesShown);
    QFETCH(bool, splitFilesShown);
    // Clears the domain so that no row sees the values stored by another.
    d()->removePersistentDomainForTesting();
    if (doUpdates.isValid()) d()->setObjectForKey(doUpdates, "doUpdates");
    if (splitFiles.isValid()) d()->setObjectForKey(splitFiles, "splitFiles");
    Shown s = openAndCancel();
    QCOMPARE(s.doUpdates, doUpdatesShown);
    QCOMPARE(s.splitFiles, splitFilesShown);
    // With no folder stored, the field keeps the text it had.
    QCOMPARE(s.folder, QDir::homePath() + "/Desktop");
  }

  void cancelStoresNothing() {
    QString stored = freshFolder("stored");
    QString other = freshFolder("other");
    d()->removePersistentDomainForTesting();
    d()->setObjectForKey(stored, "outputFolder");
    d()->setBoolForKey(false, "splitFiles");
    // Written to disk first, so that what is on disk is the baseline the Cancel must leave
    // untouched.
    d()->synchronize();
    withSheet([&] {
      c->_outputFolderTextField->setText("/typed/by/hand");
      c->_doUpdatesPreferencesCheckbox->click();
      c->_doSplitFilesCheckbox->click();
      button("browseOutputFolderButton")->click();
      QVERIFY(panel());
      panel()->setDirectory(other);
      static_cast<QDialog *>(panel())->accept();
      QCOMPARE(c->_outputFolderTextField->stringValue(), other);
      button("preferencesCancelButton")->click();
    });
    QCOMPARE(d()->stringForKey("outputFolder"), std::optional<QString>(stored));
    QVERIFY(!d()->stringForKey("doUpdates"));
    // A boolean stored with setBoolForKey(false) reads back through stringForKey as "0".
    QCOMPARE(d()->stringForKey("splitFiles"), std::optional<QString>("0"));
    Shown s = openAndCancel();
    QCOMPARE(s.folder, stored);
    QVERIFY(s.doUpdates);
    QVERIFY(!s.splitFiles);

    // Closing the sheet otherwise is a Cancel too.
    withSheet([&] {
      c->_doSplitFilesCheckbox->click();
      c->_preferencesWindow->close();
    });
    QCOMPARE(d()->stringForKey("splitFiles"), std::optional<QString>("0"));
  }

  // Escape is Cancel: the sheet goes, and nothing typed or switched is stored.
  void escapeCancelsStoringNothing() {
    QString stored = freshFolder("escape");
    d()->removePersistentDomainForTesting();
    d()->setObjectForKey(stored, "outputFolder");
    d()->setBoolForKey(true, "splitFiles");
    d()->synchronize();
    // Escape must go through the Cancel button exactly once, which the spy counts.
    QSignalSpy cancelled(button("preferencesCancelButton"), &QPushButton::clicked);
    withSheet([&] {
      c->_outputFolderTextField->setFocus();
      c->_outputFolderTextField->setText("Movies/out");
      c->_doSplitFilesCheckbox->click();
      QApplication::setActiveWindow(nullptr);
      QTest::keyClick(c->_outputFolderTextField, Qt::Key_Escape);
    });
    QCOMPARE(cancelled.count(), 1);
    QCOMPARE(storedOnDisk("outputFolder").toString(), stored);
    QCOMPARE(storedOnDisk("splitFiles").toBool(), true);
    QVERIFY(!storedOnDisk("doUpdates").isValid());
  }

  void okWritesAllThreeKeysAndSynchronizes() {
    QString stored = freshFolder("ok");
    d()->removePersistentDomainForTesting();
    d()->setObjectForKey(stored, "outputFolder");
    d()->synchronize();
    // Before OK nothing is stored for doUpdates; after OK it is, although it was never changed.
    QVERIFY(!storedOnDisk("doUpdates").isValid());
    withSheet([&] { button("preferencesOKButton")->click(); });
    QCOMPARE(storedOnDisk("outputFolder").toString(), stored);
    QCOMPARE(storedOnDisk("doUpdates").toBool(), true);
    QCOMPARE(storedOnDisk("splitFiles").toBool(), true);

    // Both off: stored, and read back as stored values.
    withSheet([&] {
      c->_doUpdatesPreferencesCheckbox->click();
      c->_doSplitFilesCheckbox->click();
      button("preferencesOKButton")->click();
    });
    QCOMPARE(storedOnDisk("doUpdates").toBool(), false);
    QCOMPARE(storedOnDisk("splitFiles").toBool(), false);
    // After the reset, a false doUpdates together with a present string shows that the value was
    // read back from the store rather than defaulted.
    NSUserDefaults::resetStandardUserDefaults();
    QVERIFY(!d()->boolForKey("doUpdates") && d()->stringForKey("doUpdates"));
    Shown s = openAndCancel();
    QCOMPARE(s.folder, stored);
    QVERIFY(!s.doUpdates && !s.splitFiles);
  }

  // Used to be stored as typed: the next batch then made its project in the process's current folder.
  void okRefusesAnEmptyOrRelativeFolderSayingWhy_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    // The message quotes the typed text, empty here, and then gives the reason.
    QTest::newRow("empty") << QString()
                           << "The output folder \"\" cannot be used: no output folder is set. Choose a folder, or "
                              "type its full path.";
    QTest::newRow("relative") << "Desktop"
                              << "The output folder \"Desktop\" cannot be used: not a full path: the output folder "
                                 "must begin with \"/\". Choose a folder, or type its full path.";
  }
  void okRefusesAnEmptyOrRelativeFolderSayingWhy() {
    QFETCH(QString, typed);
    QFETCH(QString, message);
    QString stored = freshFolder("refused");
    d()->removePersistentDomainForTesting();
    d()->setObjectForKey(stored, "outputFolder");
    d()->setBoolForKey(true, "splitFiles");
    d()->synchronize();
    QString shown;
    bool stillOpen = false;
    withSheet([&] {
      c->_outputFolderTextField->setStringValue(typed);
      c->_doSplitFilesCheckbox->click();
      button("preferencesOKButton")->click();
      NSAlertSheet *alert = nullptr;
      (void)QTest::qWaitFor([&] {
        for (NSAlertSheet *a : c->_preferencesWindow->findChildren<NSAlertSheet *>())
          if (a->isVisible()) alert = a;
        return alert != nullptr;
      }, 5000);
      // With no alert, the sheet is left for withSheet to cancel.
      if (!alert) return;
      shown = alert->message();
      // Dismissing the alert must leave the sheet open for another try.
      alert->defaultButton()->click();
      stillOpen = c->_preferencesWindow->isVisible();
    });
    QCOMPARE(shown, message);
    QVERIFY(stillOpen);
    QCOMPARE(storedOnDisk("outputFolder").toString(), stored);
    QCOMPARE(storedOnDisk("splitFiles").toBool(), true);  // nothing of the refused OK is stored
  }

  void theChooserStartsInTheStoredFolderAndACancelStillSetsTheField() {
    QString stored = freshFolder("chooser-stored");
    QString first = freshFolder("chooser-first");
    QString second = freshFolder("chooser-second");
    d()->setObjectForKey(stored, "outputFolder");
    withSheet([&] {
      button("browseOutputFolderButton")->click();
      NSOpenPanel *p = panel();
      QVERIFY(p);
      // The chooser is window-modal on the sheet and picks directories only.
      QVERIFY(p->windowModality() == Qt::WindowModal && p->parentWidget() == c->_preferencesWindow);
      QCOMPARE(p->fileMode(), QFileDialog::Directory);
      QVERIFY(p->canChooseDirectories() && !p->canChooseFiles());
      auto *newFolder = p->findChild<QToolButton *>("newFolderButton");
      QVERIFY(newFolder && newFolder->isEnabled());
      // Compared as canonical paths, so that a symbolic link in the temporary folder's path does
      // not make equal folders differ.
      QCOMPARE(QDir(p->directory()).canonicalPath(), QDir(stored).canonicalPath());
      p->setDirectory(first);
      // A rejected chooser still puts its current directory into the field.
      p->reject();
      QCOMPARE(c->_outputFolderTextField->stringValue(), first);

      // The second time it starts in the stored folder again, not in the one the field shows.
      button("browseOutputFolderButton")->click();
      p = panel();
      QVERIFY(p);
      QCOMPARE(QDir(p->directory()).canonicalPath(), QDir(stored).canonicalPath());
      p->setDirectory(second);
      static_cast<QDialog *>(p)->accept();
      QCOMPARE(c->_outputFolderTextField->stringValue(), second);
      // Only OK stores the field.
      QCOMPARE(d()->stringForKey("outputFolder"), std::optional<QString>(stored));
      button("preferencesOKButton")->click();
    });
    QCOMPARE(d()->stringForKey("outputFolder"), std::optional<QString>(second));

    // A stored folder that is gone: the chooser starts in the nearest folder above it, never in the
    // program's working folder.
    d()->setObjectForKey(second + "/gone/deeper", "outputFolder");
    withSheet([&] {
      button("browseOutputFolderButton")->click();
      QVERIFY(panel());
      QCOMPARE(QDir(panel()->directory()).canonicalPath(), QDir(second).canonicalPath());
      panel()->reject();
      QCOMPARE(c->_outputFolderTextField->stringValue(), second);
    });
  }

  void changesDuringABatchApplyToWhatFinishesAfterOK() {
    // The batch starts with splitting on and its project folder in `before`; while its first input converts,
    // the preferences switch splitting off and name another folder.
    QString before = freshFolder("batch-before");
    QString after = freshFolder("batch-after");
    QString in = freshFolder("batch-in");
    d()->removePersistentDomainForTesting();
    d()->setObjectForKey(before, "outputFolder");
    fakeInputFile(in + "/a.mpg", "frames=8");
    fakeInputFile(in + "/long.mpg", "frames=14001");  // sparse: only its size matters
    // Holds the engine, so that the batch stays in the middle of its first input while the
    // preferences change.
    fakeEngineHold();
    c->zorvanTakeRequest({in + "/a.mpg", in + "/long.mpg"});
    // QTRY_VERIFY polls until the engine reports that it is held, or its default timeout passes.
    QTRY_VERIFY(fakeEngineWaiting());
    withSheet([&] {
      QCOMPARE(c->_doSplitFilesCheckbox->intValue(), 1);
      c->_doSplitFilesCheckbox->click();
      c->_outputFolderTextField->setText(after);
      button("preferencesOKButton")->click();
    });
    fakeEngineRelease();
    QVERIFY(QTest::qWaitFor([this] { return !c->zorvanBatchRunning(); }, 20000));
    QCOMPARE(QDir(before + "/DV Project 1/Media").entryList(QDir::Files), QStringList({"a.dv", "long.dv"}));
    // A single long.dv of 14001 × 120000 = 1,680,120,000 bytes shows that splitting, switched off
    // by OK, applied to the file finishing after it, while the project stayed in the folder the
    // batch began with.
    QCOMPARE(QFileInfo(before + "/DV Project 1/Media/long.dv").size(), qint64(14001) * 120000);
    // The new folder stays empty for the running batch.
    QVERIFY(QDir(after).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());

    // The next batch goes to the new folder.
    c->zorvanTakeRequest({in + "/a.mpg"});
    QVERIFY(QTest::qWaitFor([this] { return !c->zorvanBatchRunning(); }, 20000));
    QVERIFY(QFileInfo::exists(after + "/DV Project 1/Media/a.dv"));
  }

  // ---- the update check ----

  void noCheckWhenSwitchedOff() {
    TestHttpServer server;
    server.set("/zorvan/versions.plist", {200, xmlVersionList("9.9").toStdString()});
    ::setenv("ZORVAN_UPDATE_SERVER", server.base().c_str(), 1);
    d()->setBoolForKey(false, "doUpdates");
    c->applicationDidFinishLaunching(nullptr);
    // No thread was started at all, so none can be waiting to reach the server.
    QCOMPARE(NSThread::detachedThreadsRunning(), 0);
    QTest::qWait(300);  // a time in which no check may reach the server
    QCOMPARE(server.connectionCount(), 0);
    QVERIFY(!c->_updatesWindow->isVisible());
  }

  void checkAtLaunchShowsAnotherVersion_data() {
    QTest::addColumn<QVariant>("doUpdates");
    QTest::addColumn<QString>("listed");
    QTest::addColumn<bool>("shown");
    // An unset doUpdates counts as on, and any listed version other than ours is shown, an older
    // one too.
    QTest::newRow("unset, newer") << QVariant() << "1.1" << true;
    QTest::newRow("YES, older") << QVariant(true) << "0.9" << true;
    // The macro and "RC" are joined into one literal by string concatenation.
    QTest::newRow("YES, ours with a suffix") << QVariant(true) << ZORVAN_PROJECT_VERSION "RC" << true;
    // Only a short version text is ever laid out in the window: one with a blank is no version.
    QTest::newRow("YES, ours with a blank") << QVariant(true) << ZORVAN_PROJECT_VERSION " " << false;
    QTest::newRow("unset, ours") << QVariant() << ZORVAN_PROJECT_VERSION << false;
  }
  void checkAtLaunchShowsAnotherVersion() {
    QFETCH(QVariant, doUpdates);
    QFETCH(QString, listed);
    QFETCH(bool, shown);
    TestHttpServer server;
    server.set("/zorvan/versions.plist", {200, xmlVersionList(listed).toStdString()});
    ::setenv("ZORVAN_UPDATE_SERVER", server.base().c_str(), 1);
    d()->removePersistentDomainForTesting();
    if (doUpdates.isValid()) d()->setObjectForKey(doUpdates, "doUpdates");
    c->_updatesWindow->orderOut(nullptr);
    c->_updatesTextField->setStringValue("");
    NSApplication::sharedApplication()->finishLaunching({});  // the application delegate's launch end
    // Waits up to 15 s for the check's thread to end.
    QVERIFY(QTest::qWaitFor([] { return NSThread::detachedThreadsRunning() == 0; }, 15000));
    QCoreApplication::processEvents();  // the hand-over
    // Exactly one request is made, for the versions list.
    QCOMPARE(server.requestedPaths(), std::vector<std::string>{"/zorvan/versions.plist"});
    QCOMPARE(c->_updatesWindow->isVisible(), shown);
    if (shown) QCOMPARE(c->_updatesTextField->stringValue(), "The latest version is: Zorvan " + listed);
  }

  void aServerThatNeverAnswersIsGivenUpWhileTheApplicationGoesOn() {
    TestHttpServer server;
    server.set("/zorvan/versions.plist", {200, "", "", true, true});
    ::setenv("ZORVAN_UPDATE_SERVER", server.base().c_str(), 1);
    d()->removePersistentDomainForTesting();
    c->_updatesWindow->orderOut(nullptr);
    c->applicationDidFinishLaunching(nullptr);
    // Waits until the server has received the request it will never answer.
    QTRY_COMPARE(server.requestCount(), 1);
    // Meanwhile the preferences open and close and a batch converts.
    QCOMPARE(openAndCancel().doUpdates, true);
    QString in = freshFolder("while-checking");
    d()->setObjectForKey(freshFolder("while-checking-out"), "outputFolder");
    fakeInputFile(in + "/a.mpg");
    c->zorvanTakeRequest({in + "/a.mpg"});
    QVERIFY(QTest::qWaitFor([this] { return !c->zorvanBatchRunning(); }, 5000));
    QCOMPARE(NSThread::detachedThreadsRunning(), 1);  // the check still waits for its answer
    // Waits up to 30 s for the check to give up on the server; giving up must not show the window.
    QVERIFY(QTest::qWaitFor([] { return NSThread::detachedThreadsRunning() == 0; }, 30000));
    QCoreApplication::processEvents();
    QVERIFY(!c->_updatesWindow->isVisible());
  }

  void theUpdatesWindowsControls() {
    ::setenv("ZORVAN_UPDATE_SERVER", "http://127.0.0.1:9", 1);
    c->_updatesWindow->orderFront(nullptr);
    c->_doUpdatesCheckbox->setChecked(false);
    // From unchecked, a click checks the box, and a checked box stores doUpdates as false: the two
    // are inverted.
    c->_doUpdatesCheckbox->click();  // on: no check at later launches
    QCOMPARE(storedOnDisk("doUpdates").toBool(), false);
    QVERIFY(d()->stringForKey("doUpdates") && !d()->boolForKey("doUpdates"));
    c->_doUpdatesCheckbox->click();
    QCOMPARE(storedOnDisk("doUpdates").toBool(), true);
    QVERIFY(d()->boolForKey("doUpdates"));

    UrlRecorder rec;
    // Routes http links to the recorder; it is unregistered right after the click, before the
    // recorder on the stack goes out of scope.
    QDesktopServices::setUrlHandler("http", &rec, "open");
    c->_updatesWindow->findChild<QPushButton *>("learnMoreButton")->click();
    QDesktopServices::unsetUrlHandler("http");
    // The link is the server address followed by /zorvan/updates.html.
    QCOMPARE(rec.urls, QList<QUrl>{QUrl("http://127.0.0.1:9/zorvan/updates.html")});
    // Following the link leaves the updates window open.
    QVERIFY(c->_updatesWindow->isVisible());
    c->_updatesWindow->orderOut(nullptr);
  }

  void activationBringsTheMainWindowToTheFront() {
    c->_theMainWindow->orderOut(nullptr);
    // Either handler must show a main window that was ordered out.
    c->applicationDidBecomeActive(nullptr);
    QVERIFY(c->_theMainWindow->isVisible());
    c->_theMainWindow->orderOut(nullptr);
    c->windowDidBecomeMain(nullptr);
    QVERIFY(c->_theMainWindow->isVisible());
    // Used to stay minimized, the files converted out of sight.
    c->_theMainWindow->showMinimized();
    c->applicationDidBecomeActive(nullptr);
    QVERIFY(!(c->_theMainWindow->windowState() & Qt::WindowMinimized));
    QVERIFY(c->_theMainWindow->isVisible());
  }
};

ZORVAN_QTEST_MAIN(PreferencesTest)
#include "prefs_test.moc"

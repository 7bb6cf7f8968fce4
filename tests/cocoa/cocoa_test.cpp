// The Cocoa services over Qt: paths, defaults, files, dates, the bundle, threads and the hand-over to the main
// thread, the log, alert sheets, open-documents requests and the controls.
#include <QDropEvent>
#include <QMimeData>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextEdit>
#include <QtTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <thread>

#include "mac_events.h"
#include "mac_files.h"
#include "ns_appkit.h"
#include "ns_defaults.h"
#include "ns_files.h"
#include "ns_foundation.h"
#include "zorvan_qtest.h"

namespace fs = std::filesystem;

namespace {

void writeFile(const QString &path, const std::string &bytes) {
  fs::create_directories(fs::path(path.toStdString()).parent_path());
  std::ofstream(path.toStdString(), std::ios::binary) << bytes;
}

bool userXattrsWork(const QString &folder) {
  QString probe = folder + "/.xattr-probe";
  writeFile(probe, "");
  bool ok = ::setxattr(probe.toUtf8().constData(), "user.probe", "1", 1, 0) == 0;
  ::unlink(probe.toUtf8().constData());
  return ok;
}

struct RecordingDelegate : NSApplicationDelegate {
  QList<QStringList> requests;
  void applicationOpenFiles(NSApplication *, const QStringList &filenames) override { requests.append(filenames); }
};

QStringList odocPaths;
OSErr recordOpenDocuments(const AppleEvent *evt, AppleEvent *, SRefCon refcon) {
  AEDescList list;
  OSErr err = AEGetParamDesc(evt, keyDirectObject, typeAEList, &list);
  if (err) return err;
  long n = 0;
  AECountItems(&list, &n);
  for (long i = 1; i <= n; i++) {
    FSSpec spec;
    AEKeyword key;
    DescType type;
    Size size;
    if (AEGetNthPtr(&list, i, typeFSS, &key, &type, &spec, sizeof spec, &size) == noErr)
      odocPaths.append(QString::fromStdString(FSSpecPath(&spec)));
  }
  AEDisposeDesc(&list);
  ++*static_cast<int *>(refcon);
  return noErr;
}

// A Unix socket file at `path`: listening (never accepting) when `listen`, else left as an instance that
// ended would leave it. Answers the socket's descriptor, kept open for a listening one.
int socketFile(const QString &path, bool listen) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const QByteArray name = QFile::encodeName(path);
  if (fd < 0 || size_t(name.size()) >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, name.constData(), size_t(name.size()));
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || (listen && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  if (listen) return fd;
  ::close(fd);
  return 0;
}

// A raw connection to the Unix socket at `path`, never waiting (-1 when none could be made, a full backlog
// included).
int connectTo(const QString &path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const QByteArray name = QFile::encodeName(path);
  if (fd < 0 || size_t(name.size()) >= sizeof addr.sun_path) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  std::memcpy(addr.sun_path, name.constData(), size_t(name.size()));
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    const int why = errno;  // for the caller, whatever closing does
    ::close(fd);
    errno = why;
    return -1;
  }
  return fd;
}

// The stacking of windows as a display without a window manager keeps it: each window raised goes to the
// front, and nothing else moves them.
class StackingRecorder : public QObject {
 public:
  explicit StackingRecorder(const QList<QWidget *> &windows) {
    for (QWidget *w : windows) {
      order.append(w);
      w->installEventFilter(this);
    }
  }
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::ZOrderChange) {
      order.removeOne(static_cast<QWidget *>(watched));
      order.append(static_cast<QWidget *>(watched));
    }
    return false;
  }
  QList<QWidget *> order;  // back to front
};

}  // namespace

class CocoaTest : public QObject {
  Q_OBJECT

 private slots:
  void paths_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<QString>("expected");
    QTest::newRow("append") << "append" << "/tmp" << "x.mpg" << "/tmp/x.mpg";
    QTest::newRow("append trailing slash") << "append" << "/tmp/" << "x" << "/tmp/x";
    QTest::newRow("append to root") << "append" << "/" << "x" << "/x";
    QTest::newRow("append to empty") << "append" << "" << "DV Project 1" << "DV Project 1";
    QTest::newRow("append relative subpath") << "append" << "/in" << "sub/b.mpg" << "/in/sub/b.mpg";
    QTest::newRow("last") << "last" << "/a/b.mpg" << "" << "b.mpg";
    QTest::newRow("last trailing slash") << "last" << "/a/b/" << "" << "b";
    QTest::newRow("last root") << "last" << "/" << "" << "/";
    QTest::newRow("delete last") << "deleteLast" << "/a/b.mpg" << "" << "/a";
    QTest::newRow("delete last at root") << "deleteLast" << "/a" << "" << "/";
    QTest::newRow("extension") << "ext" << "a.b.mpg" << "" << "mpg";
    QTest::newRow("hidden has no extension") << "ext" << "/x/.hidden" << "" << "";
    QTest::newRow("base of a.b.mpg") << "base" << "/x/a.b.mpg" << "" << "/x/a.b";
    QTest::newRow("base without extension") << "base" << "clip" << "" << "clip";
    QTest::newRow("base of hidden name") << "base" << ".hidden" << "" << ".hidden";
    QTest::newRow("base keeps folder dots") << "base" << "/my.folder/clip" << "" << "/my.folder/clip";
  }
  void paths() {
    QFETCH(QString, op);
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(QString, expected);
    QString got = op == "append"       ? stringByAppendingPathComponent(a, b)
                  : op == "last"       ? lastPathComponent(a)
                  : op == "deleteLast" ? stringByDeletingLastPathComponent(a)
                  : op == "ext"        ? pathExtension(a)
                                       : stringByDeletingPathExtension(a);
    QCOMPARE(got, expected);
  }

  void defaultsTellMissingFromStoredAndPersist() {
    NSUserDefaults *d = NSUserDefaults::standardUserDefaults();
    d->removePersistentDomainForTesting();
    QVERIFY(!d->stringForKey("outputFolder").has_value());
    QVERIFY(!d->boolForKey("splitFiles"));

    const QString odd = QString::fromUtf8("/home/ü/a, b \"q\" %d $HOME;x=y");
    d->setObjectForKey(odd, "outputFolder");
    d->setObjectForKey(QString(""), "empty");
    d->setBoolForKey(false, "splitFiles");
    d->setBoolForKey(true, "doUpdates");
    QCOMPARE(d->stringForKey("empty"), std::optional<QString>(QString("")));
    QVERIFY(d->stringForKey("splitFiles").has_value());  // a stored NO is a stored value
    QVERIFY(!d->boolForKey("splitFiles"));
    QVERIFY(d->boolForKey("doUpdates"));
    QVERIFY(d->synchronize());

    // As a new launch reads them.
    NSUserDefaults::resetStandardUserDefaults();
    d = NSUserDefaults::standardUserDefaults();
    QCOMPARE(d->stringForKey("outputFolder"), std::optional<QString>(odd));
    QCOMPARE(d->stringForKey("empty"), std::optional<QString>(QString("")));
    QVERIFY(d->stringForKey("splitFiles").has_value());
    QVERIFY(!d->boolForKey("splitFiles"));
    QVERIFY(d->boolForKey("doUpdates"));
    QVERIFY(!d->stringForKey("never").has_value());

    d->setObjectForKey(QString("YES"), "s1");
    d->setObjectForKey(QString("0"), "s2");
    d->setObjectForKey(QString("7"), "s3");
    d->setObjectForKey(QString("maybe"), "s4");
    QVERIFY(d->boolForKey("s1"));
    QVERIFY(!d->boolForKey("s2"));
    QVERIFY(d->boolForKey("s3"));
    QVERIFY(!d->boolForKey("s4"));
  }

  void defaultsReadWhileAnotherThreadWrites() {
    NSUserDefaults *d = NSUserDefaults::standardUserDefaults();
    d->setObjectForKey(QString("/old"), "outputFolder");
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
      while (!stop) {
        auto v = d->stringForKey("outputFolder");
        if (!v || (*v != "/old" && *v != "/new")) bad++;
      }
    });
    for (int i = 0; i < 2000; i++) d->setObjectForKey(QString(i % 2 ? "/new" : "/old"), "outputFolder");
    stop = true;
    reader.join();
    QCOMPARE(bad.load(), 0);
  }

  void folderListingIsRecursiveRelativeAndEntersNoLinks() {
    QString dir = freshFolder("listing");
    writeFile(dir + "/a.mpg", "a");
    writeFile(dir + "/.DS_Store", "");
    writeFile(dir + "/sub/b.mpg", "b");
    writeFile(dir + "/sub/.c.mpg", "");
    writeFile(dir + "/.hidden/d.mpg", "");
    fs::create_directory_symlink((dir + "/sub").toStdString(), (dir + "/link").toStdString());
    auto list = NSFileManager::defaultManager()->subpathsAtPath(dir);
    QVERIFY(list.has_value());
    QCOMPARE(*list, QStringList({".DS_Store", ".hidden", ".hidden/d.mpg", "a.mpg", "link", "sub", "sub/.c.mpg",
                                 "sub/b.mpg"}));
    QVERIFY(!NSFileManager::defaultManager()->subpathsAtPath(dir + "/nothing").has_value());
    QVERIFY(!NSFileManager::defaultManager()->subpathsAtPath(dir + "/a.mpg").has_value());
    QCOMPARE(NSFileManager::defaultManager()->subpathsAtPath(freshFolder("empty"))->size(), 0);

    bool isDir = true;
    QVERIFY(NSFileManager::defaultManager()->fileExistsAtPathIsDirectory(dir + "/a.mpg", &isDir));
    QVERIFY(!isDir);
    QVERIFY(NSFileManager::defaultManager()->fileExistsAtPathIsDirectory(dir + "/link", &isDir));
    QVERIFY(isDir);
    QVERIFY(!NSFileManager::defaultManager()->fileExistsAtPathIsDirectory(dir + "/none", &isDir));
    QVERIFY(!isDir);
  }

  void fileManagerCallsAnswerAsTheApplicationRelies() {
    NSFileManager *fm = NSFileManager::defaultManager();
    QString dir = freshFolder("files");
    QVERIFY(fm->createDirectoryAtPathAttributes(dir + "/DV Project 1", {}));
    QVERIFY(!fm->createDirectoryAtPathAttributes(dir + "/DV Project 1", {}));  // exists: not made now
    QVERIFY(!fm->createDirectoryAtPathAttributes(dir + "/no/such/parent", {}));

    QString file = dir + "/imovie project";
    QByteArray first("first, longer text"), second("second");
    QVariantMap codes{{NSFileHFSTypeCode, uint(FOUR_CC("TeXT"))}, {NSFileHFSCreatorCode, uint(FOUR_CC("Hway"))}};
    QVERIFY(fm->createFileAtPathContentsAttributes(file, &first, codes));
    QVERIFY(fm->createFileAtPathContentsAttributes(file, &second, codes));  // replaces
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), second);
    auto attrs = fm->fileAttributesAtPathTraverseLink(file, false);
    QVERIFY(attrs.has_value());
    QCOMPARE(attrs->value(NSFileSize).toULongLong(), qulonglong(second.size()));
    if (userXattrsWork(dir)) {
      QCOMPARE(attrs->value(NSFileHFSTypeCode).toUInt(), uint(FOUR_CC("TeXT")));
      QCOMPARE(attrs->value(NSFileHFSCreatorCode).toUInt(), uint(FOUR_CC("Hway")));
      unsigned char info[32];
      QCOMPARE(::getxattr(file.toUtf8().constData(), "user.com.apple.FinderInfo", info, sizeof info), ssize_t(32));
      QCOMPARE(QByteArray(reinterpret_cast<char *>(info), 8), QByteArray("TeXTHway"));
    } else {
      QWARN("the test folder's file system takes no user extended attributes");
    }
    QVERIFY(fm->createFileAtPathContentsAttributes(dir + "/empty.dv", nullptr, {}));
    QCOMPARE(fm->fileAttributesAtPathTraverseLink(dir + "/empty.dv", false)->value(NSFileSize).toULongLong(), 0ull);
    QVERIFY(!fm->createFileAtPathContentsAttributes(dir + "/no/such/file", &first, {}));

    // A link is described as itself unless followed.
    fs::create_symlink((dir + "/imovie project").toStdString(), (dir + "/link").toStdString());
    QCOMPARE(fm->fileAttributesAtPathTraverseLink(dir + "/link", false)->value(NSFileType).toString(),
             NSFileTypeSymbolicLink);
    QCOMPARE(fm->fileAttributesAtPathTraverseLink(dir + "/link", true)->value(NSFileSize).toULongLong(),
             qulonglong(second.size()));
    QVERIFY(!fm->fileAttributesAtPathTraverseLink(dir + "/none", false).has_value());

    auto h = NSFileHandle::fileHandleForReadingAtPath(file);
    QVERIFY(h);
    QCOMPARE(h->seekToEndOfFile(), uint64_t(second.size()));
    QVERIFY(!NSFileHandle::fileHandleForReadingAtPath(dir + "/none"));

    QVERIFY(fm->removeFileAtPathHandler(dir + "/DV Project 1", nullptr));
    QVERIFY(!fm->fileExistsAtPathIsDirectory(dir + "/DV Project 1", nullptr));
    QVERIFY(!fm->removeFileAtPathHandler(dir + "/DV Project 1", nullptr));
    QCOMPARE(fm->fileSystemRepresentationWithPath(QString::fromUtf8("/tmp/é")), QByteArray("/tmp/\xc3\xa9"));
  }

  void datesBundleAndHome() {
    double now = NSDate::timeIntervalSinceReferenceDate();
    double expected = double(::time(nullptr)) - 978307200.0;
    QVERIFY(std::abs(now - expected) < 5.0);
    QCOMPARE(NSBundle::mainBundle()->infoDictionary().value("CFBundleVersion").toString(),
             QString(ZORVAN_PROJECT_VERSION));
    QCOMPARE(NSBundle::mainBundle()->executablePath(), QCoreApplication::applicationFilePath());
    QCOMPARE(NSHomeDirectory(), QDir::homePath());
  }

  void poolsReleaseLastFirstAndNest() {
    QStringList order;
    auto *outer = new NSAutoreleasePool;
    NSAutoreleasePool::autorelease([&] { order << "outer"; });
    auto *inner = new NSAutoreleasePool;
    NSAutoreleasePool::autorelease([&] { order << "inner 1"; });
    NSAutoreleasePool::autorelease([&] { order << "inner 2"; });
    inner->release();
    QCOMPARE(order, QStringList({"inner 2", "inner 1"}));
    outer->release();
    QCOMPARE(order.last(), QString("outer"));
    NSAutoreleasePool::autorelease([&] { order << "no pool"; });
    QCOMPARE(order.last(), QString("no pool"));
  }

  void workHandedToTheMainThreadKeepsItsOrder() {
    QList<int> done;
    std::atomic<bool> offMain{false};
    QThread *mainThread = QThread::currentThread();
    NSThread::detachNewThread([&] {
      for (int i = 0; i < 500; i++)
        performOnMainThread([&, i] {
          if (QThread::currentThread() != mainThread) offMain = true;
          done.append(i);
        });
    });
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 500, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(NSThread::detachedThreadsRunning(), 0, 10000);
    QVERIFY(!offMain);
    for (int i = 0; i < 500; i++) QCOMPARE(done[i], i);
    bool ranNow = false;
    performOnMainThread([&] { ranNow = true; });  // on the main thread: at once
    QVERIFY(ranNow);
  }

  void logWritesOneLineAnEntry() {
    QString path = freshFolder("log") + "/stderr";
    fflush(stderr);
    int saved = ::dup(2);
    int fd = ::open(path.toUtf8().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
    std::vector<std::string> seen;
    NSLogSetObserver([&](const std::string &t) { seen.push_back(t); });
    NSLog("extract returned %d\n", 0);
    NSLog("file byte count is %lld, frame count is %d", 1000000LL, 8);
    NSLog("splitting: %s", "/in/two\nlines.dv");
    NSLogSetObserver(nullptr);
    ::dup2(saved, 2);
    ::close(saved);
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QList<QByteArray> lines = f.readAll().split('\n');
    QCOMPARE(lines.size(), 4);  // three lines and the empty rest after the last newline
    QVERIFY(lines[0].endsWith(" extract returned 0"));
    QVERIFY(lines[0].contains("cocoa_test["));
    QVERIFY(lines[1].endsWith(" file byte count is 1000000, frame count is 8"));
    QVERIFY(lines[2].endsWith(" splitting: /in/two\\nlines.dv"));
    QCOMPARE(seen, (std::vector<std::string>{"extract returned 0", "file byte count is 1000000, frame count is 8",
                                             "splitting: /in/two\nlines.dv"}));
  }

  void alertSheetAnswersOneForDefaultAndZeroForAlternate() {
    NSWindow window;
    window.show();
    for (int button : {NSAlertDefaultReturn, NSAlertAlternateReturn}) {
      QList<int> codes;
      NSBeginAlertSheet("Preflight Check", "OK", "Cancel", QString(), &window,
                        [&](QWidget *, int code, void *ctx) { codes << code << int(ctx == nullptr); }, nullptr,
                        nullptr, "There was a problem with %d <b>x</b>\n\t/a/50% b.mpg\n");
      auto *sheet = window.findChild<NSAlertSheet *>();
      QVERIFY(sheet);
      QVERIFY(sheet->isVisible());
      QCOMPARE(sheet->windowModality(), Qt::WindowModal);
      QCOMPARE(sheet->message(), QString("There was a problem with %d <b>x</b>\n\t/a/50% b.mpg\n"));
      // Shown as it is, never as markup: a paragraph and, apart from it, the list of the line with a tab.
      QList<QTextEdit *> blocks = sheet->messageBlocks();
      QCOMPARE(blocks.size(), 2);
      QCOMPARE(blocks[0]->toPlainText(), QString("There was a problem with %d <b>x</b>"));
      QCOMPARE(blocks[0]->objectName(), QString("NSAlertText"));
      QCOMPARE(blocks[1]->toPlainText(), QString("/a/50% b.mpg"));
      QCOMPARE(blocks[1]->objectName(), QString("NSAlertList"));
      for (QTextEdit *b : blocks) QVERIFY(!b->acceptRichText() && b->isReadOnly());
      QVERIFY(!sheet->otherButton());
      QCOMPARE(sheet->alternateButton()->text(), QString("Cancel"));
      (button == NSAlertDefaultReturn ? sheet->defaultButton() : sheet->alternateButton())->click();
      QCOMPARE(codes, QList<int>({button, 1}));
      QTRY_VERIFY(!window.findChild<NSAlertSheet *>());  // gone once ended
    }
    // Begun on another thread, it is shown by the main thread.
    std::thread([&] {
      NSBeginAlertSheet("Error", "OK", QString(), QString(), &window, nullptr, nullptr, nullptr, "Could not");
    }).join();
    QTRY_VERIFY(window.findChild<NSAlertSheet *>());
    auto *sheet = window.findChild<NSAlertSheet *>();
    QVERIFY(!sheet->alternateButton());
    sheet->defaultButton()->click();
  }

  void requestsReachTheDelegateOrTheOpenDocumentsHandler() {
    NSApplication *app = NSApplication::sharedApplication();
    RecordingDelegate delegate;
    app->setDelegate(&delegate);
    app->openFiles({"/x/a.mpg", "/y/b c.mpg"});
    QCOMPARE(delegate.requests, QList<QStringList>({{"/x/a.mpg", "/y/b c.mpg"}}));

    // Dropped files and folders on a window that takes them.
    NSWindow window;
    window.setAcceptsFileDrops(true);
    window.show();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile("/drop/one.vob"), QUrl::fromLocalFile("/drop/folder")});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &drop);
    QTRY_COMPARE(delegate.requests.size(), 2);
    QCOMPARE(delegate.requests[1], QStringList({"/drop/one.vob", "/drop/folder"}));

    // With an open-documents handler installed, requests come as Apple events of file specifications.
    int calls = 0;
    QCOMPARE(AEInstallEventHandler(kCoreEventClass, kAEOpenDocuments, NewAEEventHandlerUPP(recordOpenDocuments),
                                   &calls, false),
             noErr);
    app->openFiles({"/x/a.mpg", "/y/b c.mpg"});
    QCOMPARE(calls, 1);
    QCOMPARE(odocPaths, QStringList({"/x/a.mpg", "/y/b c.mpg"}));
    QCOMPARE(delegate.requests.size(), 2);
    AERemoveEventHandler(kCoreEventClass, kAEOpenDocuments, nullptr, false);

    app->setDelegate(nullptr);
  }

  // Used to convert a request twice: a second start that the busy instance did not answer in time removed
  // its socket and ran as an instance of its own, and the first one later took the same paths too.
  void oneInstanceTakesEveryRequestOnce() {
    using namespace std::chrono_literals;
    NSApplication *app = NSApplication::sharedApplication();
    RecordingDelegate delegate;
    app->setDelegate(&delegate);
    const QString folder = freshFolder("sockets");
    const NSHandOverWaits quick{500ms, 2000ms, 300ms};
    auto start = [&](const QString &socket, const QStringList &paths, const NSHandOverWaits &waits,
                     std::unique_ptr<NSInstanceLock> *lock) {
      return std::async(std::launch::async, [=] {
        return NSApplication::startAsInstanceOrHandOver(socket, paths, lock, waits);
      });
    };

    // A socket left behind by an instance that has ended is taken over by the next start.
    const QString socket = folder + "/app.socket";
    QVERIFY(socketFile(socket, false) >= 0);
    std::unique_ptr<NSInstanceLock> lock;
    QCOMPARE(NSApplication::startAsInstanceOrHandOver(socket, {"/first.mpg"}, &lock, quick), NSStartRole::Instance);
    QVERIFY(lock);
    QVERIFY(app->listenForOtherStarts(socket, std::move(lock)));

    // A later start hands its paths over, whatever they hold.
    std::unique_ptr<NSInstanceLock> none;
    auto second = start(socket, {"/p/1.mpg", "/p/2 $x.mpg"}, quick, &none);
    QTRY_COMPARE_WITH_TIMEOUT(delegate.requests.size(), 1, 10000);
    QCOMPARE(second.get(), NSStartRole::HandedOver);
    QCOMPARE(delegate.requests[0], QStringList({"/p/1.mpg", "/p/2 $x.mpg"}));

    // The instance is busy (its main thread away from the event loop) for longer than the waits: the start
    // leaves its request and ends, and the instance takes it once free, once.
    // The main thread stays away from the event loop until the start has ended (bounded: a start that waits
    // past its hand-over waits fails here).
    auto busy = start(socket, {"/busy.mpg"}, quick, &none);
    QCOMPARE(busy.wait_for(30s), std::future_status::ready);
    QCOMPARE(busy.get(), NSStartRole::LeftWithInstance);
    QVERIFY(!none);
    QTRY_COMPARE_WITH_TIMEOUT(delegate.requests.size(), 2, 10000);
    QCOMPARE(delegate.requests[1], QStringList({"/busy.mpg"}));
    auto third = start(socket, {"/third.mpg"}, quick, &none);
    QTRY_COMPARE_WITH_TIMEOUT(delegate.requests.size(), 3, 10000);
    QCOMPARE(third.get(), NSStartRole::HandedOver);
    QTest::qWait(200);  // a time in which nothing may come: no request is taken twice
    QCOMPARE(delegate.requests.size(), 3);
    QCOMPARE(delegate.requests[2], QStringList({"/third.mpg"}));

    // A live instance's socket is never replaced, even one that takes no connection.
    const QString starting = folder + "/starting.socket";
    QVERIFY(socketFile(starting, false) >= 0);
    auto liveLock = NSInstanceLock::tryLock(starting);
    QVERIFY(liveLock);
    QCOMPARE(start(starting, {"/x.mpg"}, quick, &none).get(), NSStartRole::Failed);
    QVERIFY(!none);
    QVERIFY(QFileInfo(starting).exists());
    // Once it has ended, the next start is the instance.
    liveLock.reset();
    QCOMPARE(start(starting, {"/x.mpg"}, quick, &none).get(), NSStartRole::Instance);
    QVERIFY(none);
    none.reset();

    // An instance that ends before it has answered took nothing: the waiting start becomes the instance.
    const QString ending = folder + "/ending.socket";
    const int listening = socketFile(ending, true);
    QVERIFY(listening >= 0);
    auto endingLock = NSInstanceLock::tryLock(ending);
    QVERIFY(endingLock);
    auto waiting = start(ending, {"/y.mpg"}, NSHandOverWaits{500ms, 2000ms, 20000ms}, &none);
    // A time in which the start must not decide: it waits for the answer as long as the instance lives.
    QCOMPARE(waiting.wait_for(300ms), std::future_status::timeout);
    endingLock.reset();
    ::close(listening);
    QCOMPARE(waiting.wait_for(5s), std::future_status::ready);
    QCOMPARE(waiting.get(), NSStartRole::Instance);
    QVERIFY(none);
    app->setDelegate(nullptr);
  }

  // Used to hand the paths to another user: without XDG_RUNTIME_DIR the socket and its lock went straight
  // into the shared temporary folder when another user had made Qt's runtime folder first. The socket's
  // folder is now one of this user's alone, checked, or there is none and no hand-over.
  void theSocketLivesInAFolderOfTheUsersOwn() {
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR"), savedTmp = qgetenv("TMPDIR");
    char rootTemplate[] = "/tmp/zorvan-squat-XXXXXX";
    QVERIFY(::mkdtemp(rootTemplate));
    const QString root = rootTemplate;
    ::chmod(rootTemplate, 0755);
    const QString tmp = root + "/tmp";
    QVERIFY(QDir().mkpath(tmp));
    ::chmod(QFile::encodeName(tmp).constData(), 01777);  // shared, as /tmp is
    const QString own = tmp + QString("/zorvan-%1").arg(::geteuid());
    const QString name = QCoreApplication::applicationName() + QString("-%1.socket").arg(::getuid());
    auto restore = qScopeGuard([&] {
      qputenv("XDG_RUNTIME_DIR", savedRuntime);
      qputenv("TMPDIR", savedTmp);
      std::error_code ec;
      fs::remove_all(root.toStdString(), ec);
    });
    qputenv("TMPDIR", QFile::encodeName(tmp));
    QString why;

    // The runtime folder when it is the user's own and closed to others.
    const QString runtime = root + "/run";
    QVERIFY(QDir().mkpath(runtime));
    ::chmod(QFile::encodeName(runtime).constData(), 0700);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    QCOMPARE(NSApplication::defaultSocketName(), runtime + "/" + name);
    // Open to others, or missing: a folder of the user's own in the temporary folder, made 0700.
    ::chmod(QFile::encodeName(runtime).constData(), 0755);
    QCOMPARE(NSApplication::defaultSocketName(), own + "/" + name);
    struct stat st;
    QVERIFY(::lstat(QFile::encodeName(own).constData(), &st) == 0);
    QCOMPARE(int(st.st_mode & 07777), 0700);
    qunsetenv("XDG_RUNTIME_DIR");
    QCOMPARE(NSApplication::defaultSocketName(), own + "/" + name);

    // A folder there that others may use, or a link in its place: no socket at all.
    ::chmod(QFile::encodeName(own).constData(), 0777);
    QVERIFY(NSApplication::defaultSocketName(&why).isEmpty());
    QVERIFY2(why.contains("open to other users"), qPrintable(why));
    QVERIFY(::rmdir(QFile::encodeName(own).constData()) == 0);
    QVERIFY(::symlink(QFile::encodeName(runtime).constData(), QFile::encodeName(own).constData()) == 0);
    ::chmod(QFile::encodeName(runtime).constData(), 0700);
    QVERIFY(NSApplication::defaultSocketName(&why).isEmpty());
    QVERIFY2(why.contains("is no folder"), qPrintable(why));
    QVERIFY(::unlink(QFile::encodeName(own).constData()) == 0);

    // Made first by another user: refused. That takes a second user, which only root can become here.
    if (::geteuid() != 0)
      QSKIP("the squatted folder needs a second user: this test can drop to one (setpriv) only as root");
    const std::string command = "/usr/bin/setpriv --reuid=4242 --regid=4242 --clear-groups /bin/mkdir -m 0777 '" +
                                own.toStdString() + "'";
    QCOMPARE(std::system(command.c_str()), 0);
    QVERIFY(::lstat(QFile::encodeName(own).constData(), &st) == 0);
    QCOMPARE(int(st.st_uid), 4242);
    QVERIFY(NSApplication::defaultSocketName(&why).isEmpty());
    QVERIFY2(why.contains("belongs to another user"), qPrintable(why));
  }

  // Each end of the hand-over checks that the other is a process of the same user: the server never takes
  // another user's paths, and a start never hands its paths to another user's listener. Needs a second user.
  void theHandOverTakesAndGivesOnlyWithinOneUser() {
    using namespace std::chrono_literals;
    if (::geteuid() != 0)
      QSKIP("another user's end of the socket needs a second user: this test can drop to one (setpriv) only as root");
    char rootTemplate[] = "/tmp/zorvan-peer-XXXXXX";
    QVERIFY(::mkdtemp(rootTemplate));
    const QString root = rootTemplate;
    ::chmod(rootTemplate, 0777);
    auto cleanup = qScopeGuard([&] {
      std::error_code ec;
      fs::remove_all(root.toStdString(), ec);
    });
    const std::string asOther = "/usr/bin/setpriv --reuid=4242 --regid=4242 --clear-groups /usr/bin/python3 -c ";

    // Another user's process that reaches our socket (made reachable here on purpose) is closed unanswered.
    NSApplication *app = NSApplication::sharedApplication();
    app->stopListeningForOtherStarts();
    RecordingDelegate delegate;
    app->setDelegate(&delegate);
    const QString ours = root + "/ours.socket";
    QVERIFY(app->listenForOtherStarts(ours, NSInstanceLock::tryLock(ours)));
    ::chmod(QFile::encodeName(ours).constData(), 0777);
    const std::string client =
        "import socket,struct,sys\n"
        "p='/stolen.mpg'.encode('utf-16-be')\n"
        "body=struct.pack('>II',1,len(p))+p\n"
        "s=socket.socket(socket.AF_UNIX);s.settimeout(5);s.connect(sys.argv[1])\n"
        "s.sendall(struct.pack('>I',len(body))+body)\n"
        "try:\n a=s.recv(1)\nexcept ConnectionResetError:\n a=b''\n"
        "sys.exit(0 if a==b'' else 3)\n";
    auto clientRun = std::async(std::launch::async, [&] {
      return std::system((asOther + "\"" + client + "\" '" + ours.toStdString() + "'").c_str());
    });
    QVERIFY(QTest::qWaitFor([&] { return clientRun.wait_for(0s) == std::future_status::ready; }, 15000));
    QCOMPARE(clientRun.get(), 0);  // closed without an answer
    QTest::qWait(100);  // a time in which no request may come from it
    QVERIFY(delegate.requests.isEmpty());
    app->stopListeningForOtherStarts();
    app->setDelegate(nullptr);

    // Another user's listener on the socket that a start goes to gets nothing.
    const QString theirs = root + "/theirs.socket";
    const QString received = root + "/received";
    const std::string server =
        "import socket,sys,time\n"
        "s=socket.socket(socket.AF_UNIX);s.bind(sys.argv[1]);s.listen(4)\n"
        "import os;os.chmod(sys.argv[1],0o777)\n"
        "c,_=s.accept();c.settimeout(3)\n"
        "try:\n data=c.recv(65536)\nexcept Exception:\n data=b''\n"
        "open(sys.argv[2],'wb').write(data)\n";
    auto serverRun = std::async(std::launch::async, [&] {
      return std::system((asOther + "\"" + server + "\" '" + theirs.toStdString() + "' '" + received.toStdString() + "'").c_str());
    });
    QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(theirs); }, 10000));
    std::unique_ptr<NSInstanceLock> lock;
    auto liveLock = NSInstanceLock::tryLock(theirs);  // as if it were a live instance's
    QVERIFY(liveLock);
    QCOMPARE(NSApplication::startAsInstanceOrHandOver(theirs, {"/secret/path.mpg"}, &lock,
                                                      NSHandOverWaits{2000ms, 2000ms, 1000ms}),
             NSStartRole::Failed);
    QCOMPARE(serverRun.get(), 0);
    QCOMPARE(readAll(received), QByteArray());
  }

  // Used to stop taking requests for good: a message was parsed again from its start at every read (24 MB
  // took 22 s, the main thread blocked), and once idle connections had used up the descriptors Qt closed the
  // server, while the instance kept its lock. Whatever clients do, the server answers the next start.
  void theHandOverServerStaysUpWhateverClientsDo() {
    using namespace std::chrono_literals;
    NSApplication *app = NSApplication::sharedApplication();
    app->stopListeningForOtherStarts();
    RecordingDelegate delegate;
    app->setDelegate(&delegate);
    const QString socket = freshFolder("server") + "/app.socket";
    std::unique_ptr<NSInstanceLock> lock = NSInstanceLock::tryLock(socket);
    QVERIFY(lock);
    NSHandOverLimits limits;
    limits.connection = 1000ms;
    limits.maxConnections = 8;
    limits.relisten = 200ms;
    QVERIFY(app->listenForOtherStarts(socket, std::move(lock), limits));
    std::vector<std::string> log;
    NSLogSetObserver([&log](const std::string &line) { log.push_back(line); });
    const NSHandOverWaits quick{1000ms, 2000ms, 3000ms};
    int taken = 0;
    auto handsOver = [&](const QStringList &paths, const QStringList &expected) {
      std::unique_ptr<NSInstanceLock> none;
      auto started = std::async(std::launch::async, [&] {
        return NSApplication::startAsInstanceOrHandOver(socket, paths, &none, quick);
      });
      if (!QTest::qWaitFor([&] { return delegate.requests.size() > taken; }, 10000)) return false;
      taken++;
      return started.get() == NSStartRole::HandedOver && delegate.requests.last() == expected;
    };
    // A raw connection that sends `bytes` and then waits: true when the server closes it unanswered.
    auto closedUnanswered = [&](const QByteArray &bytes) {
      const int fd = connectTo(socket);
      if (fd < 0) return false;
      if (!bytes.isEmpty() && ::write(fd, bytes.constData(), size_t(bytes.size())) != bytes.size()) return false;
      char answer = 0;
      bool closed = QTest::qWaitFor([&] { return ::recv(fd, &answer, 1, MSG_DONTWAIT) == 0; }, 5000);
      ::close(fd);
      return closed;
    };

    // A message over the cap, one that is no list of paths, and one that never comes whole.
    QVERIFY(closedUnanswered(QByteArray("\x7f\xff\xff\xff", 4) + QByteArray(1000, 'x')));
    QVERIFY(std::find(log.begin(), log.end(), "a later start's message of 2147483647 bytes is refused") != log.end());
    // A count of 2^32 - 1 strings used to have the stream's reader reserve room for all of them.
    QVERIFY(closedUnanswered(QByteArray("\x00\x00\x00\x08", 4) + QByteArray(8, '\xff')));
    QVERIFY(closedUnanswered(QByteArray("\x00\x00\x00\x0a\x00\x00\x00\x01\x7f\xff\xff\xfe/a", 14)));
    QVERIFY(closedUnanswered(QByteArray("\x00\x00\x10\x00", 4) + QByteArray(100, 'x')));  // the time-out
    QVERIFY(handsOver({"/after/bad/messages.mpg"}, {"/after/bad/messages.mpg"}));

    // Many idle connections: those beyond the limit are closed at once, the others at their time-out.
    std::vector<int> idle;
    for (int i = 0; i < 200; i++) {
      idle.push_back(connectTo(socket));
      if (i % 10 == 0) QTest::qWait(5);  // the server takes them as they come
    }
    const long connected = std::count_if(idle.begin(), idle.end(), [](int fd) { return fd >= 0; });
    QVERIFY(connected > 100);
    auto closedIdle = [&] {
      char answer = 0;
      return std::count_if(idle.begin(), idle.end(),
                           [&](int fd) { return fd >= 0 && ::recv(fd, &answer, 1, MSG_DONTWAIT) == 0; });
    };
    // The server has been through them all: every one but the newest it keeps is closed.
    QVERIFY(QTest::qWaitFor([&] { return closedIdle() >= connected - limits.maxConnections; }, 10000));
    QVERIFY(handsOver({"/after/idle.mpg"}, {"/after/idle.mpg"}));
    for (int fd : idle)
      if (fd >= 0) ::close(fd);

    // No descriptor left to accept with: the server stops, and listens again once there are some. Each round
    // a start connects with the one descriptor given back and every other one is taken, so that the server has
    // none to accept it with, however many of the idle connections' descriptors it has let go meanwhile; the
    // server has stopped once nothing listens at the socket any more.
    struct rlimit saved;
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &saved) == 0);
    int open = 0;
    for (const auto &e : fs::directory_iterator("/proc/self/fd")) open += e.path().filename() != "";
    struct rlimit tight = saved;
    tight.rlim_cur = rlim_t(open + 16);
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &tight) == 0);
    std::vector<int> filling;
    const std::string relistened = "listening again for later starts on " + socket.toStdString();
    auto listensAgain = [&] { return std::find(log.begin(), log.end(), relistened) != log.end(); };
    auto serverStopped = [&] {
      if (listensAgain()) return true;  // stopped, and already started again with the descriptor it let go
      if (!filling.empty()) {
        ::close(filling.back());
        filling.pop_back();
      }
      const int fd = connectTo(socket);
      if (fd < 0) return errno == ECONNREFUSED || errno == ENOENT;
      filling.push_back(fd);
      for (int taken; (taken = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filling.push_back(taken);
      return false;
    };
    const bool stopped = QTest::qWaitFor(serverStopped, 5000);
    for (int fd : filling) ::close(fd);
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &saved) == 0);
    QVERIFY(stopped);
    QVERIFY(QTest::qWaitFor(listensAgain, 5000));
    QVERIFY(handsOver({"/after/no/descriptors.mpg"}, {"/after/no/descriptors.mpg"}));

    // Only absolute paths are taken: a relative one would be found in the instance's own folder.
    QVERIFY(handsOver({"relative.mpg", "/abs/olute.mpg", "../up.mpg"}, {"/abs/olute.mpg"}));

    NSLogSetObserver(nullptr);
    app->stopListeningForOtherStarts();
    app->setDelegate(nullptr);
  }

  // Used to run past the window's edge with a scroll bar across: every block wraps within the window, words
  // too wide for it (paths) anywhere, and a long list scrolls by itself so that what follows stays in sight.
  void alertSheetsWrapWithinTheirWindow() {
    NSWindow window;
    window.resize(480, 260);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QString refused;
    for (int i = 0; i < 40; i++) refused += QString("\t/home/u/Movies/refused file number %1.txt\n").arg(i);
    const QString longPath = "/home/u/" + QString(30, 'x') + "/" + QString(40, 'y') + "/" + QString(50, 'z');
    const QString message = "The output folder \"" + longPath + "\" cannot be used: not a full path: the output "
                            "folder must begin with \"/\". Choose a folder, or type its full path.\n\n"
                            "There was a problem decoding the following files:\n" + refused +
                            "\nClick OK to ignore these files and convert:\n\t/home/u/Movies/the one.mpg\n";
    for (int width : {480, 900, 360}) {
      window.resize(width, 260);
      NSBeginAlertSheet("Preflight Check", "OK", "Cancel", QString(), &window, nullptr, nullptr, nullptr, message);
      auto *sheet = window.findChild<NSAlertSheet *>();
      QVERIFY(sheet);
      QVERIFY(QTest::qWaitForWindowExposed(sheet));
      QTRY_VERIFY(sheet->frameGeometry().width() <= window.frameGeometry().width());
      QVERIFY(sheet->width() <= NSAlertSheet::kMaxWidth + 40);
      QList<QTextEdit *> blocks = sheet->messageBlocks();
      QCOMPARE(blocks.size(), 5);
      const int line = blocks[0]->fontMetrics().lineSpacing();
      for (QTextEdit *b : blocks) {
        QVERIFY(!b->horizontalScrollBar()->isVisible());
        QVERIFY(b->document()->size().width() <= b->viewport()->width() + 1);
        QVERIFY(b->geometry().right() < sheet->width());
      }
      // The paragraph with the long path is whole, on more lines than one; the 40 files scroll, the one after
      // them is in sight without scrolling.
      QVERIFY(!blocks[0]->verticalScrollBar()->isVisible());
      QVERIFY(blocks[0]->height() >= 3 * line);
      QVERIFY(blocks[2]->verticalScrollBar()->isVisible());
      QVERIFY(blocks[2]->height() <= NSAlertSheet::kListRows * line);
      QCOMPARE(blocks[4]->toPlainText(), QString("/home/u/Movies/the one.mpg"));
      QVERIFY(!blocks[4]->verticalScrollBar()->isVisible());
      QVERIFY(blocks[4]->height() >= line);
      QVERIFY(blocks[4]->geometry().bottom() < sheet->defaultButton()->geometry().top());
      // Resized with its window, the sheet takes the new width.
      window.resize(width + 100, 260);
      QTRY_VERIFY(sheet->frameGeometry().width() <= window.frameGeometry().width());
      sheet->defaultButton()->click();
      QTRY_VERIFY(!window.findChild<NSAlertSheet *>());
    }
  }

  void sheetsStayOnTheirWindowAndInFrontOfIt() {
    // Shown before its window has its place, as at launch: the sheet goes along once the window is placed.
    NSWindow window;
    window.resize(600, 300);
    NSBeginAlertSheet("Preflight Check", "OK", "Cancel", QString(), &window, nullptr, nullptr, nullptr, "x");
    auto *sheet = window.findChild<NSAlertSheet *>();
    QVERIFY(sheet);
    window.show();
    window.move(340, 220);
    auto onTopOfWindow = [&] {
      const QRect w = window.geometry(), s = sheet->frameGeometry();
      return s.top() == w.top() && qAbs(s.center().x() - w.center().x()) <= 1;
    };
    QTRY_VERIFY(onTopOfWindow());
    window.move(100, 400);
    QTRY_VERIFY(onTopOfWindow());
    window.resize(800, 320);
    QTRY_VERIFY(onTopOfWindow());

    // Brought to the front, the window keeps its sheet and its other windows in front of it.
    NSWindow owned(&window);
    owned.resize(200, 100);
    owned.orderFront(nullptr);
    QVERIFY(owned.isVisible());
    StackingRecorder stacking({&window, &owned, sheet});
    window.makeKeyAndOrderFront(nullptr);
    QCOMPARE(stacking.order, QList<QWidget *>({&window, &owned, sheet}));
    stacking.order = {&owned, sheet, &window};
    window.orderFront(nullptr);
    QCOMPARE(stacking.order, QList<QWidget *>({&window, &owned, sheet}));
    sheet->defaultButton()->click();
  }

  void controlsKeepTheirValues() {
    NSProgressIndicator bar;
    bar.setDoubleValue(250.0);  // not clamped
    QCOMPARE(bar.doubleValue(), 250.0);
    QCOMPARE(bar.value(), bar.maximum());
    bar.setDoubleValue(50.0);
    QCOMPARE(bar.value(), (bar.maximum() - bar.minimum()) / 2);
    bar.setDoubleValue(0.0);
    QCOMPARE(bar.value(), bar.minimum());

    NSBox box;
    box.resize(120, 80);
    const QString longTitle = "A very long file name that does not fit into a small box at all.mpg";
    box.setTitle(longTitle);
    QCOMPARE(box.title(), longTitle);
    QVERIFY(box.minimumSizeHint().width() < box.fontMetrics().horizontalAdvance(longTitle));

    NSTextField field;
    field.setTruncatesMiddle(true);
    field.setStringValue("Converting /a/very/long/path/" + QString(300, 'x') + ".dv");
    QVERIFY(field.stringValue().endsWith("x.dv"));
    QVERIFY(field.minimumSizeHint().width() < 200);
  }
};

ZORVAN_QTEST_MAIN(CocoaTest)
#include "cocoa_test.moc"

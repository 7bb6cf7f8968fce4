#include "ns_appkit.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDataStream>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLayout>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QStyle>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <QtEndian>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "mac_events.h"
#include "mac_files.h"
#include "ns_defaults.h"
#include "ns_foundation.h"

// ---- windows ----

NSWindow::NSWindow(QWidget *parent) : QMainWindow(parent) {}

void NSWindow::display() { repaint(); }

void NSWindow::setMinSize(const QSize &size) {
  minSize_ = size;
  fitMinimumToContents();
}

void NSWindow::fitMinimumToContents() {
  if (!minSize_.isValid()) return;
  // The height that the contents need at the smallest width: the menu bar's, and the central layout's least
  // height for its width (word-wrapped text takes more lines as it narrows).
  int height = 0;
  if (QWidget *menu = menuWidget(); menu && !menu->isHidden())
    height += menu->hasHeightForWidth() ? menu->heightForWidth(minSize_.width()) : menu->sizeHint().height();
  QLayout *contents = centralWidget() ? centralWidget()->layout() : nullptr;
  if (contents && contents->hasHeightForWidth())
    height += contents->totalMinimumHeightForWidth(minSize_.width());
  else if (contents)
    height += contents->totalMinimumSize().height();
  const QSize minimum(minSize_.width(), std::max(minSize_.height(), height));
  if (minimumSize() != minimum) setMinimumSize(minimum);  // a window smaller than that grows to it
}

void NSWindow::keyPressEvent(QKeyEvent *event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && cancelButton_ &&
      cancelButton_->isEnabled()) {
    cancelButton_->click();
    return;
  }
  QMainWindow::keyPressEvent(event);
}

bool NSWindow::event(QEvent *event) {
  const bool done = QMainWindow::event(event);
  if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Polish) {
    // A change of the contents' size hints (a text field's new text) is settled by the central widget's
    // layout request, once every box inside has taken its own: the least height is measured after it.
    if (QWidget *central = centralWidget(); central && central != watchedContents_) {
      if (watchedContents_) watchedContents_->removeEventFilter(this);
      watchedContents_ = central;
      central->installEventFilter(this);
    }
    fitMinimumToContents();
  }
  return done;
}

bool NSWindow::eventFilter(QObject *watched, QEvent *event) {
  if (watched == watchedContents_ && event->type() == QEvent::LayoutRequest)
    QMetaObject::invokeMethod(this, &NSWindow::fitMinimumToContents, Qt::QueuedConnection);
  return QMainWindow::eventFilter(watched, event);
}

namespace {

bool isOwnedWindow(const QWidget *w) {
  const Qt::WindowType t = w->windowType();
  return w->isWindow() && w->isVisible() &&
         (t == Qt::Window || t == Qt::Dialog || t == Qt::Sheet || t == Qt::Tool || t == Qt::Drawer);
}

// A window manager minimizes a window's sheets with it; the window and its sheets come back together.
void unminimize(QWidget *w) {
  if (w->windowState() & Qt::WindowMinimized) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
}

// Raises the visible windows that `window` owns above it, and theirs above them, modal ones (its sheets)
// last, so that they end in front. Without a window manager nothing else keeps them there. Answers the
// frontmost modal one, or null.
QWidget *raiseOwnedWindows(QWidget *window) {
  QWidget *frontModal = nullptr;
  for (bool modal : {false, true}) {
    for (QObject *child : window->children()) {
      auto *w = qobject_cast<QWidget *>(child);
      if (!w || !isOwnedWindow(w) || (w->windowModality() != Qt::NonModal) != modal) continue;
      unminimize(w);
      w->raise();
      QWidget *inner = raiseOwnedWindows(w);
      if (modal) frontModal = inner ? inner : w;
    }
  }
  return frontModal;
}

}  // namespace

void NSWindow::makeKeyAndOrderFront(QObject *) {
  // A minimized window is brought back first: the files it is handed are converted in sight.
  unminimize(this);
  show();
  raise();
  // While a sheet is up, the keys go to the sheet, as they would to its window otherwise.
  if (QWidget *sheet = raiseOwnedWindows(this))
    sheet->activateWindow();
  else
    activateWindow();
}

void NSWindow::orderFront(QObject *) {
  setAttribute(Qt::WA_ShowWithoutActivating, true);
  show();
  raise();
  raiseOwnedWindows(this);
  setAttribute(Qt::WA_ShowWithoutActivating, false);
}

void NSWindow::orderOut(QObject *) { hide(); }

void NSWindow::closeEvent(QCloseEvent *event) {
  NSApplication *app = NSApplication::sharedApplication();
  if (app->mainWindow() != this) {
    QMainWindow::closeEvent(event);
    return;
  }
  event->ignore();
  app->terminate(this);
}

void NSWindow::changeEvent(QEvent *event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::ActivationChange && isActiveWindow() && delegate_) {
    NSNotification n{QStringLiteral("NSWindowDidBecomeMainNotification"), this};
    delegate_->windowDidBecomeMain(&n);
  }
}

static QStringList localPaths(const QMimeData *data) {
  QStringList paths;
  if (!data || !data->hasUrls()) return paths;
  for (const QUrl &url : data->urls())
    if (url.isLocalFile()) paths.append(QFileInfo(url.toLocalFile()).absoluteFilePath());
  return paths;
}

void NSWindow::dragEnterEvent(QDragEnterEvent *event) {
  if (!localPaths(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void NSWindow::dragMoveEvent(QDragMoveEvent *event) {
  if (!localPaths(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void NSWindow::dropEvent(QDropEvent *event) {
  QStringList paths = localPaths(event->mimeData());
  if (paths.isEmpty()) return;
  event->acceptProposedAction();
  // The request is handled once the drop itself has ended, so that the dragging program is not held up.
  QTimer::singleShot(0, NSApplication::sharedApplication(),
                     [paths] { NSApplication::sharedApplication()->openFiles(paths); });
}

// ---- text fields ----

NSTextField::NSTextField(QWidget *parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

void NSTextField::setStringValue(const QString &value) {
  setText(value);
  emit stringValueChanged(value);
}

void NSTextField::setTruncatesMiddle(bool on) {
  truncatesMiddle_ = on;
  updateGeometry();
  update();
}

QSize NSTextField::minimumSizeHint() const {
  QSize s = QLabel::minimumSizeHint();
  if (truncatesMiddle_) s.setWidth(std::min(s.width(), fontMetrics().averageCharWidth() * 8));
  return s;
}

QSize NSTextField::sizeHint() const {
  QSize s = QLabel::sizeHint();
  if (truncatesMiddle_) s.setWidth(std::min(s.width(), fontMetrics().averageCharWidth() * 40));
  return s;
}

void NSTextField::paintEvent(QPaintEvent *event) {
  if (!truncatesMiddle_ || wordWrap()) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter p(this);
  QRect r = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
  QStringList lines = text().split(u'\n');
  for (QString &line : lines) line = fontMetrics().elidedText(line, Qt::ElideMiddle, r.width());
  style()->drawItemText(&p, r, int(alignment()), palette(), isEnabled(), lines.join(u'\n'), foregroundRole());
}

// ---- boxes ----

NSBox::NSBox(QWidget *parent) : QGroupBox(parent) {}

void NSBox::setTitle(const QString &title) {
  title_ = title;
  showTitle();
  emit titleChanged(title);
}

void NSBox::showTitle() {
  int room = std::max(0, width() - 4 * fontMetrics().averageCharWidth());
  QGroupBox::setTitle(fontMetrics().elidedText(title_, Qt::ElideMiddle, room));
}

void NSBox::resizeEvent(QResizeEvent *event) {
  QGroupBox::resizeEvent(event);
  showTitle();
}

QSize NSBox::minimumSizeHint() const {
  QSize s = QGroupBox::minimumSizeHint();
  int contents = layout() ? layout()->minimumSize().width() : 0;
  s.setWidth(std::max(contents, fontMetrics().averageCharWidth() * 12));
  return s;
}

// ---- progress indicators ----

namespace {
constexpr int kProgressSteps = 1000;
}

NSProgressIndicator::NSProgressIndicator(QWidget *parent) : QProgressBar(parent) {
  QProgressBar::setRange(0, kProgressSteps);
  QProgressBar::setValue(0);
}

void NSProgressIndicator::setDoubleValue(double value) {
  value_ = value;
  showValue();
  emit doubleValueChanged(value);
}

void NSProgressIndicator::setMinValue(double v) {
  min_ = v;
  showValue();
}

void NSProgressIndicator::setMaxValue(double v) {
  max_ = v;
  showValue();
}

void NSProgressIndicator::showValue() {
  double span = max_ - min_;
  double f = span > 0 ? (value_ - min_) / span : 0.0;
  if (!std::isfinite(f) || f < 0) f = 0;
  if (f > 1) f = 1;
  QProgressBar::setValue(int(std::lround(f * kProgressSteps)));
}

// ---- the application ----

NSApplication::NSApplication() = default;

NSApplication *NSApplication::sharedApplication() {
  static NSApplication *app = new NSApplication;  // lives as long as the process
  return app;
}

namespace {

FSSpec specForPath(const QString &path) {
  QFileInfo info(path);
  FSSpec spec;
  spec.vRefNum = 0;
  spec.parID = 0;
  spec.parentPath = QFile::encodeName(info.absolutePath()).toStdString();
  spec.name = QFile::encodeName(info.fileName()).toStdString();
  return spec;
}

bool hasApplicationHandler(AEEventID id) {
  AEEventHandlerUPP handler = nullptr;
  SRefCon ref = nullptr;
  return AEGetEventHandler(kCoreEventClass, id, &handler, &ref, false) == noErr;
}

void sendCoreEvent(AEEventID id, const QStringList &paths) {
  AppleEvent evt, reply;
  AEInitializeDesc(&evt);
  AEInitializeDesc(&reply);
  if (AECreateAppleEvent(kCoreEventClass, id, nullptr, kAutoGenerateReturnID, kAnyTransactionID, &evt)) return;
  if (id == kAEOpenDocuments) {
    AEDescList list;
    AEInitializeDesc(&list);
    AECreateList(nullptr, 0, false, &list);
    for (const QString &p : paths) {
      FSSpec spec = specForPath(p);
      AEPutPtr(&list, 0, typeFSS, &spec, sizeof spec);
    }
    AEPutParamDesc(&evt, keyDirectObject, &list);
    AEDisposeDesc(&list);
  }
  AEDispatchAppleEvent(&evt, &reply);
  AEDisposeDesc(&reply);
  AEDisposeDesc(&evt);
}

}  // namespace

void NSApplication::openFiles(const QStringList &paths) {
  if (hasApplicationHandler(kAEOpenDocuments)) {
    sendCoreEvent(kAEOpenDocuments, paths);
    return;
  }
  if (delegate_) delegate_->applicationOpenFiles(this, paths);
}

void NSApplication::finishLaunching(const QStringList &launchPaths) {
  if (!launchPaths.isEmpty())
    openFiles(launchPaths);
  else if (hasApplicationHandler(kAEOpenApplication))
    sendCoreEvent(kAEOpenApplication, {});
  if (delegate_) {
    NSNotification n{QStringLiteral("NSApplicationDidFinishLaunchingNotification"), this};
    delegate_->applicationDidFinishLaunching(&n);
  }
}

void NSApplication::terminate(QObject *) {
  if (terminationPending_) return;
  switch (delegate_ ? delegate_->applicationShouldTerminate(this) : NSTerminateNow) {
    case NSTerminateCancel:
      return;
    case NSTerminateLater:
      terminationPending_ = true;
      return;
    case NSTerminateNow:
      QCoreApplication::quit();
      return;
  }
}

void NSApplication::replyToApplicationShouldTerminate(bool shouldTerminate) {
  if (!terminationPending_) return;
  terminationPending_ = false;
  if (shouldTerminate) QCoreApplication::quit();
}

namespace {

// True when `folder` is a folder of this user's that nobody else may use: checked without following a link.
bool isPrivateFolder(const QByteArray &folder, QString *why) {
  struct stat st;
  if (::lstat(folder.constData(), &st) != 0) {
    *why = QStringLiteral("%1: %2").arg(QFile::decodeName(folder), QString::fromLocal8Bit(std::strerror(errno)));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) *why = QStringLiteral("%1 is no folder").arg(QFile::decodeName(folder));
  else if (st.st_uid != ::geteuid()) *why = QStringLiteral("%1 belongs to another user").arg(QFile::decodeName(folder));
  else if (st.st_mode & 077) *why = QStringLiteral("%1 is open to other users").arg(QFile::decodeName(folder));
  else return true;
  return false;
}

// The user of the process at the other end of a connected local socket, or -1 when it cannot be told.
long peerUser(qintptr fd) {
  struct ucred cred {};
  socklen_t length = sizeof cred;
  if (fd < 0 || ::getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return -1;
  return long(cred.uid);
}

// The paths of a start's payload: a QStringList as QDataStream (Qt 6.0) writes it, a 32-bit count and then
// each string as its byte count and its UTF-16 code units, all big-endian. Read by hand, every count checked
// against the bytes that are there: the stream's own reader reserves room for whatever count a client sends.
bool readHandOverPaths(const QByteArray &payload, QStringList *paths) {
  const auto *p = reinterpret_cast<const uchar *>(payload.constData());
  const qsizetype size = payload.size();
  qsizetype at = 0;
  auto next32 = [&](quint32 *v) {
    if (size - at < 4) return false;
    *v = qFromBigEndian<quint32>(p + at);
    at += 4;
    return true;
  };
  quint32 count = 0;
  if (!next32(&count) || count > quint32((size - at) / 4)) return false;
  paths->clear();
  for (quint32 i = 0; i < count; i++) {
    quint32 bytes = 0;
    if (!next32(&bytes)) return false;
    if (bytes == 0xFFFFFFFFu) {  // a null string
      paths->append(QString());
      continue;
    }
    if (bytes % 2 || bytes > quint32(size - at)) return false;
    QString path(qsizetype(bytes / 2), Qt::Uninitialized);
    for (qsizetype k = 0; k < path.size(); k++) path[k] = QChar(qFromBigEndian<quint16>(p + at + 2 * k));
    at += bytes;
    paths->append(path);
  }
  return at == size;
}

}  // namespace

QString NSApplication::defaultSocketName(QString *why) {
  QString reason;
  QByteArray folder;
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/' && isPrivateFolder(runtime, &reason)) {
    folder = runtime;
  } else {
    // Never the shared temporary folder itself: a folder of our own in it, which nobody else may use.
    folder = QFile::encodeName(QDir::tempPath()) + "/zorvan-" + QByteArray::number(qulonglong(::geteuid()));
    if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST) {
      reason = QStringLiteral("cannot make %1: %2").arg(QFile::decodeName(folder),
                                                         QString::fromLocal8Bit(std::strerror(errno)));
      folder.clear();
    } else if (!isPrivateFolder(folder, &reason)) {
      folder.clear();
    }
  }
  if (folder.isEmpty()) {
    if (why) *why = reason;
    return QString();
  }
  QString name = QCoreApplication::applicationName();
  return QFile::decodeName(folder) + u'/' + name + QStringLiteral("-%1.socket").arg(getuid());
}

// ---- one instance per user ----

QString NSInstanceLock::lockFilePath(const QString &socketName) { return socketName + QStringLiteral(".lock"); }

std::unique_ptr<NSInstanceLock> NSInstanceLock::tryLock(const QString &socketName, bool *heldElsewhere) {
  if (heldElsewhere) *heldElsewhere = false;
  const QByteArray path = QFile::encodeName(lockFilePath(socketName));
  // Closed on exec: the outside programs that the application starts never keep the lock alive.
  int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (heldElsewhere) *heldElsewhere = errno == EWOULDBLOCK;
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<NSInstanceLock>(new NSInstanceLock(fd));
}

NSInstanceLock::~NSInstanceLock() { ::close(fd_); }

// A start's message: its payload's length, then the paths as a QStringList in a QDataStream; the running
// instance answers one byte once it has the whole message, and only then takes the paths. A message left
// unanswered stays in the socket for the instance to read when it is free, so a start that has written the
// whole of it never hands it to anybody else.
NSStartRole NSApplication::startAsInstanceOrHandOver(const QString &socketName, const QStringList &paths,
                                                     std::unique_ptr<NSInstanceLock> *lock,
                                                     const NSHandOverWaits &waits) {
  using Clock = std::chrono::steady_clock;
  constexpr int kStepMs = 100;
  bool lockUnavailable = false;
  // True when this process is the instance from now on: the lock was free, so whoever held it has ended.
  auto claim = [&] {
    bool heldElsewhere = false;
    *lock = NSInstanceLock::tryLock(socketName, &heldElsewhere);
    lockUnavailable = !*lock && !heldElsewhere;
    return *lock != nullptr;
  };
  if (claim()) return NSStartRole::Instance;

  QLocalSocket socket;
  Clock::time_point until = Clock::now() + waits.connect;
  for (;;) {
    socket.connectToServer(socketName);
    if (socket.waitForConnected(kStepMs)) break;
    socket.abort();
    if (claim()) return NSStartRole::Instance;
    // Without a lock to go by, a socket that nobody answers on means no instance, as it always did.
    if (Clock::now() >= until) return lockUnavailable ? NSStartRole::Instance : NSStartRole::Failed;
    std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
  }
  // The paths go only to a process of this user.
  if (peerUser(socket.socketDescriptor()) != long(::geteuid())) return NSStartRole::Failed;

  QByteArray payload;
  QDataStream out(&payload, QIODevice::WriteOnly);
  out.setVersion(QDataStream::Qt_6_0);
  out << paths;
  if (payload.size() > NSHandOverLimits{}.maxMessageBytes) return NSStartRole::Failed;
  QByteArray message(4, '\0');
  qToBigEndian(quint32(payload.size()), message.data());
  message += payload;
  socket.write(message);
  until = Clock::now() + waits.write;
  while (socket.bytesToWrite() > 0) {
    if (socket.waitForBytesWritten(kStepMs)) continue;
    if (claim()) return NSStartRole::Instance;
    if (socket.state() != QLocalSocket::ConnectedState || Clock::now() >= until) return NSStartRole::Failed;
  }

  until = Clock::now() + waits.answer;
  while (socket.bytesAvailable() < 1) {
    if (socket.waitForReadyRead(kStepMs)) continue;
    // The instance answers before it takes the paths: one that ended unanswered has taken nothing.
    if (claim()) return NSStartRole::Instance;
    if (socket.state() != QLocalSocket::ConnectedState) return NSStartRole::Failed;
    if (Clock::now() >= until) return NSStartRole::LeftWithInstance;
  }
  return NSStartRole::HandedOver;
}

bool NSApplication::listenForOtherStarts(const QString &socketName, std::unique_ptr<NSInstanceLock> lock,
                                         const NSHandOverLimits &limits) {
  if (server_) return true;
  if (!lock) return false;
  instanceLock_ = std::move(lock);
  socketName_ = socketName;
  limits_ = limits;
  if (!startServer()) {
    delete server_;
    server_ = nullptr;
    instanceLock_.reset();
    return false;
  }
  // The system may make the server stop (Qt closes it for good when an acceptance fails, as it does with no
  // descriptor left): it is started again, so that later starts still reach this instance, which holds the
  // lock.
  relistenTimer_ = new QTimer(this);
  relistenTimer_->setInterval(int(limits_.relisten.count()));
  connect(relistenTimer_, &QTimer::timeout, this, [this] {
    if (!server_ || server_->isListening()) return;
    if (startServer()) NSLog("listening again for later starts on %s", qPrintable(socketName_));
  });
  relistenTimer_->start();
  return true;
}

// Starts the one server object listening, the first time or again after it stopped.
bool NSApplication::startServer() {
  if (!server_) {
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &NSApplication::takeOtherStart);
  }
  server_->close();
  // With the lock held, a socket file there is one left behind by an instance that has ended, or by this one.
  QLocalServer::removeServer(socketName_);
  return server_->listen(socketName_);
}

void NSApplication::stopListeningForOtherStarts() {
  delete relistenTimer_;
  relistenTimer_ = nullptr;
  delete server_;
  server_ = nullptr;
  instanceLock_.reset();
}

void NSApplication::takeOtherStart() {
  if (!server_) return;
  while (QLocalSocket *socket = server_->nextPendingConnection()) {
    // Another user's process: closed unanswered.
    if (peerUser(socket->socketDescriptor()) != long(::geteuid())) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    // At the limit the oldest connection makes room: idle connections then never keep a start out, since a
    // start's whole message is there as soon as it has connected.
    while (int(open_.size()) >= limits_.maxConnections) {
      QPointer<QLocalSocket> oldest = open_.front();
      open_.pop_front();
      if (oldest) {
        oldest->abort();
        oldest->deleteLater();
      }
    }
    open_.push_back(socket);
    connect(socket, &QObject::destroyed, this, [this, socket] {
      for (auto it = open_.begin(); it != open_.end(); ++it)
        if (*it == socket || it->isNull()) {
          open_.erase(it);
          break;
        }
    });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // Never more than one message is held: a client that goes on sending is not read any further.
    socket->setReadBufferSize(limits_.maxMessageBytes + 4);
    // The length first; the payload is read once, when all of it is there.
    auto *expected = new qint64(-1);
    connect(socket, &QObject::destroyed, [expected] { delete expected; });
    auto read = [this, socket, expected] {
      if (*expected == -2) return;  // taken
      if (*expected < 0) {
        if (socket->bytesAvailable() < 4) return;
        char length[4];
        socket->read(length, 4);
        *expected = qint64(qFromBigEndian<quint32>(length));
        if (*expected > limits_.maxMessageBytes) {
          NSLog("a later start's message of %lld bytes is refused", (long long)*expected);
          *expected = -2;
          socket->abort();
          socket->deleteLater();
          return;
        }
      }
      if (socket->bytesAvailable() < *expected) return;
      const QByteArray payload = socket->read(*expected);
      *expected = -2;
      QStringList paths;
      if (!readHandOverPaths(payload, &paths)) {
        socket->abort();
        socket->deleteLater();
        return;
      }
      // A relative path would be taken against this instance's folder, not the start's.
      QStringList absolute;
      for (const QString &p : paths) {
        if (QDir::isAbsolutePath(p))
          absolute.append(p);
        else
          NSLog("a later start's path that is not absolute is refused: %s", qPrintable(p));
      }
      socket->write("1", 1);
      socket->disconnectFromServer();  // once the answer has gone out
      if (mainWindow_) mainWindow_->makeKeyAndOrderFront(nullptr);
      if (!absolute.isEmpty()) QTimer::singleShot(0, this, [this, absolute] { openFiles(absolute); });
    };
    connect(socket, &QLocalSocket::readyRead, this, read);
    // At its time-out a connection still gets what has come meanwhile (the main thread may have been busy
    // since), and is closed unless that was its whole message.
    QTimer::singleShot(limits_.connection, socket, [socket, expected, read] {
      read();
      if (*expected == -2) return;
      socket->abort();
      socket->deleteLater();
    });
    read();
  }
  // An acceptance that failed has stopped the server: at once, not only at the next look.
  if (server_ && !server_->isListening() && startServer())
    NSLog("listening again for later starts on %s", qPrintable(socketName_));
}

int NSApplicationMain(int argc, char **argv, NSMainNibLoader loadMainNib) {
  QApplication app(argc, argv);
  QStringList launchPaths;
  for (const QString &arg : app.arguments().mid(1)) launchPaths.append(QFileInfo(arg).absoluteFilePath());

  NSApplication *NSApp = NSApplication::sharedApplication();
  QString why;
  QString socketName = NSApplication::defaultSocketName(&why);
  std::unique_ptr<NSInstanceLock> lock;
  if (socketName.isEmpty())
    NSLog("no private folder for the socket that later starts hand their files to (%s): running without it",
          qPrintable(why));
  switch (socketName.isEmpty() ? NSStartRole::Instance
                               : NSApplication::startAsInstanceOrHandOver(socketName, launchPaths, &lock)) {
    case NSStartRole::HandedOver:
      return 0;
    case NSStartRole::LeftWithInstance:
      NSLog("the running %s is busy: it takes these files once it is free", qPrintable(app.applicationName()));
      return 0;
    case NSStartRole::Failed:
      NSLog("the running %s did not take these files; start it again with them", qPrintable(app.applicationName()));
      return 1;
    case NSStartRole::Instance:
      break;
  }
  if (!socketName.isEmpty() && !NSApp->listenForOtherStarts(socketName, std::move(lock)))
    NSLog("cannot take the requests of later starts on %s", qPrintable(socketName));
  // Only terminate quits: the main window's close box asks for it too.
  app.setQuitOnLastWindowClosed(false);
  NSTerminateOnSignals(NSApp);

  QObject::connect(&app, &QGuiApplication::applicationStateChanged, NSApp, [NSApp](Qt::ApplicationState state) {
    if (state != Qt::ApplicationActive || !NSApp->delegate()) return;
    NSNotification n{QStringLiteral("NSApplicationDidBecomeActiveNotification"), NSApp};
    NSApp->delegate()->applicationDidBecomeActive(&n);
  });
  QObject::connect(&app, &QCoreApplication::aboutToQuit,
                   [] { NSUserDefaults::standardUserDefaults()->synchronize(); });

  loadMainNib(NSApp);
  if (NSApp->mainWindow()) NSApp->mainWindow()->show();
  QTimer::singleShot(0, NSApp, [NSApp, launchPaths] { NSApp->finishLaunching(launchPaths); });
  int rc = app.exec();
  if (NSThread::detachedThreadsRunning() > 0) {
    // A detached thread still works and may still hand work to the main thread: end the process here,
    // before the application object it would hand it to is gone.
    std::fflush(nullptr);
    _exit(rc);
  }
  return rc;
}

// ---- alert sheets ----

namespace {

// One block of an alert's message: plain text, selectable, wrapping at its width at word boundaries or
// anywhere in a word too wide for it. fitTo gives it a width and the height its text needs at that width, up
// to `maxHeight`, past which it scrolls down (never across).
class AlertText : public QTextEdit {
 public:
  AlertText(const QString &text, bool list, QWidget *parent) : QTextEdit(parent) {
    setObjectName(list ? QStringLiteral("NSAlertList") : QStringLiteral("NSAlertText"));
    setReadOnly(true);
    setAcceptRichText(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFocusPolicy(Qt::ClickFocus);  // the buttons keep the keys: Return is the default button
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QTextEdit { background: transparent; }"));
    document()->setDocumentMargin(0);
    setPlainText(text);
    if (list) {
      // Each item indented, and the lines of an item that wraps further in than its first.
      const int em = fontMetrics().averageCharWidth();
      QTextCursor all(document());
      all.select(QTextCursor::Document);
      QTextBlockFormat indent;
      indent.setLeftMargin(4 * em);
      indent.setTextIndent(-2 * em);
      all.mergeBlockFormat(indent);
    }
  }

  // The width the text takes unwrapped.
  int idealWidth() const {
    document()->setTextWidth(-1);
    return int(std::ceil(document()->idealWidth()));
  }

  void fitTo(int width, int maxHeight) {
    setFixedWidth(width);
    int h = heightAt(width);
    if (h > maxHeight) h = std::min(maxHeight, heightAt(width - style()->pixelMetric(QStyle::PM_ScrollBarExtent)));
    setFixedHeight(h);
  }

 private:
  int heightAt(int width) const {
    document()->setTextWidth(width);
    return int(std::ceil(document()->size().height()));
  }
};

// The message's blocks: runs of lines that begin with a tab (without the tab) are lists, other runs of lines
// up to a blank line are paragraphs.
struct MessageBlock {
  QString text;
  bool list = false;
};

QList<MessageBlock> splitMessage(const QString &message) {
  QList<MessageBlock> blocks;
  bool open = false;  // the last block takes further lines of its kind
  for (const QString &line : message.split(u'\n')) {
    const bool item = line.startsWith(u'\t');
    if (!item && line.isEmpty()) {
      open = false;
      continue;
    }
    const QString text = item ? line.mid(1) : line;
    if (open && blocks.last().list == item) {
      blocks.last().text += u'\n' + text;
    } else {
      blocks.append({text, item});
      open = true;
    }
  }
  return blocks;
}

// Room kept between a sheet and its window's sides.
constexpr int kSheetInset = 8;

}  // namespace

NSAlertSheet::NSAlertSheet(QWidget *docWindow, const QString &title, const QString &message,
                           const QString &defaultButton, const QString &alternateButton,
                           const QString &otherButton)
    : QDialog(docWindow), title_(title), message_(message), docWindow_(docWindow ? docWindow->window() : nullptr) {
  setObjectName(QStringLiteral("NSAlertSheet"));
  setWindowTitle(title);
  setWindowModality(Qt::WindowModal);
  setAttribute(Qt::WA_DeleteOnClose);

  auto *layout = new QVBoxLayout(this);
  // The sheet is as large as its blocks and buttons: fitToWindow sets the blocks' sizes.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  auto *titleLabel = new QLabel(title, this);
  titleLabel->setTextFormat(Qt::PlainText);
  titleLabel->setWordWrap(true);
  QFont bold = titleLabel->font();
  bold.setBold(true);
  titleLabel->setFont(bold);
  layout->addWidget(titleLabel);

  for (const MessageBlock &block : splitMessage(message)) {
    auto *text = new AlertText(block.text, block.list, this);
    blocks_.append(text);
    layout->addWidget(text);
  }

  auto *buttons = new QHBoxLayout;
  if (!otherButton.isNull()) {
    other_ = new QPushButton(otherButton, this);
    buttons->addWidget(other_);
    connect(other_, &QPushButton::clicked, this, [this] { end(NSAlertOtherReturn); });
  }
  buttons->addStretch(1);
  if (!alternateButton.isNull()) {
    alternate_ = new QPushButton(alternateButton, this);
    buttons->addWidget(alternate_);
    connect(alternate_, &QPushButton::clicked, this, [this] { end(NSAlertAlternateReturn); });
  }
  default_ = new QPushButton(defaultButton.isNull() ? QStringLiteral("OK") : defaultButton, this);
  default_->setDefault(true);
  buttons->addWidget(default_);
  connect(default_, &QPushButton::clicked, this, [this] { end(NSAlertDefaultReturn); });
  layout->addLayout(buttons);
  fitToWindow();
  if (docWindow_) docWindow_->installEventFilter(this);
  NSAttachSheetToWindow(this, docWindow);
}

void NSAlertSheet::fitToWindow() {
  // As wide as the widest block needs, within kMaxWidth and within the window, less the sheet's own margins.
  const QMargins m = layout()->contentsMargins();
  int room = kMaxWidth;
  if (docWindow_) room = std::min(room, docWindow_->width() - 2 * kSheetInset - m.left() - m.right());
  room = std::max(room, fontMetrics().averageCharWidth() * 24);
  const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  const int listHeight = kListRows * fontMetrics().lineSpacing();
  int width = 0;
  for (QTextEdit *block : std::as_const(blocks_)) {
    auto *text = static_cast<AlertText *>(block);
    const bool list = text->objectName() == QLatin1String("NSAlertList");
    const int rows = int(text->document()->blockCount());
    width = std::max(width, text->idealWidth() + (list && rows > kListRows ? bar : 0) + 1);
  }
  width = std::min(width, room);
  for (QTextEdit *block : std::as_const(blocks_)) {
    auto *text = static_cast<AlertText *>(block);
    text->fitTo(width, text->objectName() == QLatin1String("NSAlertList") ? listHeight : kMaxHeight);
  }
}

bool NSAlertSheet::eventFilter(QObject *watched, QEvent *event) {
  if (watched == docWindow_ && event->type() == QEvent::Resize) fitToWindow();
  return QDialog::eventFilter(watched, event);
}

namespace {

class SheetPlacement : public QObject {
 public:
  SheetPlacement(QWidget *sheet, QWidget *window) : QObject(sheet), sheet_(sheet), window_(window) {
    window->installEventFilter(this);
    sheet->installEventFilter(this);
  }

  bool eventFilter(QObject *watched, QEvent *event) override {
    const QEvent::Type t = event->type();
    const bool placeNow = watched == window_ ? (t == QEvent::Move || t == QEvent::Resize || t == QEvent::Show)
                                             : (t == QEvent::Show || t == QEvent::Resize);
    if (placeNow && window_ && sheet_->isVisible()) place();
    return false;
  }

 private:
  void place() {
    const QRect g = window_->geometry();
    const QPoint at(g.x() + (g.width() - sheet_->frameGeometry().width()) / 2, g.y());
    if (sheet_->pos() != at) sheet_->move(at);
  }
  QWidget *sheet_;
  QPointer<QWidget> window_;
};

}  // namespace

void NSAttachSheetToWindow(QWidget *sheet, QWidget *docWindow) {
  if (!sheet || !docWindow) return;
  for (QObject *o : sheet->children())
    if (auto *old = dynamic_cast<SheetPlacement *>(o)) delete old;  // attached again: to this window alone
  new SheetPlacement(sheet, docWindow->window());
}

void NSAlertSheet::reject() { end(alternate_ ? NSAlertAlternateReturn : NSAlertDefaultReturn); }

void NSAlertSheet::end(int returnCode) {
  if (ended_) return;
  ended_ = true;
  hide();
  emit ended(returnCode);
  close();
}

void NSBeginAlertSheet(const QString &title, const QString &defaultButton, const QString &alternateButton,
                       const QString &otherButton, QWidget *docWindow, NSSheetDidEnd didEnd,
                       NSSheetDidEnd didDismiss, void *contextInfo, const QString &message) {
  if (!NSThread::isMainThread()) {
    QPointer<QWidget> window(docWindow);
    performOnMainThread([=] {
      NSBeginAlertSheet(title, defaultButton, alternateButton, otherButton, window, didEnd, didDismiss,
                        contextInfo, message);
    });
    return;
  }
  auto *sheet = new NSAlertSheet(docWindow, title, message, defaultButton, alternateButton, otherButton);
  QObject::connect(sheet, &NSAlertSheet::ended, sheet, [sheet, didEnd, didDismiss, contextInfo](int code) {
    if (didEnd) didEnd(sheet, code, contextInfo);
    if (didDismiss) didDismiss(sheet, code, contextInfo);
  });
  sheet->open();
}

// ---- the workspace ----

NSWorkspace *NSWorkspace::sharedWorkspace() {
  static NSWorkspace *w = new NSWorkspace;
  return w;
}

bool NSWorkspace::openFile(const QString &fullPath) {
  if (fullPath.isEmpty()) return false;
  return QDesktopServices::openUrl(QUrl::fromLocalFile(fullPath));
}

bool NSWorkspace::openURL(const QUrl &url) { return QDesktopServices::openUrl(url); }

#include "ns_foundation.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QThread>

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#ifndef COCOA_BUNDLE_VERSION
#error "COCOA_BUNDLE_VERSION must be defined by the build"
#endif

// ---- the log ----

namespace {

std::mutex &observerLock() {
  // Made with new and never deleted, so the lock still exists during static destruction and a log
  // call made late in process exit can still take it.
  static std::mutex *m = new std::mutex;
  return *m;
}

std::function<void(const std::string &)> &observer() {
  static auto *o = new std::function<void(const std::string &)>;
  return *o;
}

}  // namespace

void NSLogSetObserver(std::function<void(const std::string &text)> o) {
  std::lock_guard<std::mutex> g(observerLock());
  observer() = std::move(o);
}

void NSLog(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  // A null buffer makes vsnprintf return only the length, and it consumes ap, so the second pass
  // uses the copy ap2. For "%d files" with 12, n is 8, the buffer gets 9 bytes for the terminating
  // NUL, and then it is cut back to 8. A negative n leaves the text empty.
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string text;
  if (n > 0) {
    text.resize(size_t(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, ap2);
    text.resize(size_t(n));
  }
  va_end(ap2);
  // Only one final newline is dropped: "a\n\n" becomes "a\n", which is then logged as a\n.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // One entry, one line: line breaks inside the text (a file name may hold one) are written as \n and \r.
  std::string oneLine;
  oneLine.reserve(text.size());
  for (char ch : text) {
    if (ch == '\n')
      oneLine += "\\n";
    else if (ch == '\r')
      oneLine += "\\r";
    else
      oneLine += ch;
  }

  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm local;
  localtime_r(&tv.tv_sec, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  char prefix[160];
  // Milliseconds come from the microseconds, so 123456 µs prints as .123. snprintf cuts a prefix
  // longer than 159 bytes instead of overflowing.
  std::snprintf(prefix, sizeof prefix, "%s.%03ld %s[%ld:%ld] ", stamp, long(tv.tv_usec / 1000),
                program_invocation_short_name, long(getpid()), long(syscall(SYS_gettid)));
  std::string line = prefix + oneLine + "\n";
  // One write per entry, so that lines of different threads never mix.
  const char *p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // A write interrupted by a signal is retried, and a partial write continues from where it
    // stopped. Any other failure, or a write of zero bytes, drops the rest of the entry.
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    left -= size_t(w);
  }
  // The observer runs with the lock held, so NSLogSetObserver waits until the current call
  // returns. The observer gets the text before escaping and without the prefix.
  std::lock_guard<std::mutex> g(observerLock());
  if (observer()) observer()(text);
}

// ---- path strings ----

QString stringByAppendingPathComponent(const QString &path, const QString &component) {
  QString c = component;
  while (c.startsWith(u'/')) c.remove(0, 1);
  if (path.isEmpty()) return c;
  QString p = path;
  while (p.size() > 1 && p.endsWith(u'/')) p.chop(1);
  if (c.isEmpty()) return p;
  if (p == u"/") return p + c;
  return p + u'/' + c;
}

static QString withoutTrailingSlashes(const QString &path) {
  QString p = path;
  while (p.size() > 1 && p.endsWith(u'/')) p.chop(1);
  return p;
}

QString lastPathComponent(const QString &path) {
  QString p = withoutTrailingSlashes(path);
  if (p == u"/") return p;
  qsizetype slash = p.lastIndexOf(u'/');
  return slash < 0 ? p : p.mid(slash + 1);
}

QString stringByDeletingLastPathComponent(const QString &path) {
  QString p = withoutTrailingSlashes(path);
  if (p == u"/") return p;
  qsizetype slash = p.lastIndexOf(u'/');
  // A relative name with no slash, such as "clip", has no parent and gives an empty string.
  if (slash < 0) return QString();
  if (slash == 0) return QStringLiteral("/");
  return p.left(slash);
}

QString pathExtension(const QString &path) {
  QString name = lastPathComponent(path);
  qsizetype dot = name.lastIndexOf(u'.');
  if (dot <= 0) return QString();  // no dot, or only the leading dot of a hidden name
  return name.mid(dot + 1);
}

QString stringByDeletingPathExtension(const QString &path) {
  QString p = withoutTrailingSlashes(path);
  QString name = lastPathComponent(p);
  qsizetype dot = name.lastIndexOf(u'.');
  if (dot <= 0) return p;
  // For "/x/a.b.mpg/", p is "/x/a.b.mpg", name is "a.b.mpg" and dot is 3, so 4 characters are cut
  // and the result is "/x/a.b".
  return p.left(p.size() - (name.size() - dot));
}

QString NSHomeDirectory() { return QDir::homePath(); }

// ---- dates ----

double NSDate::timeIntervalSinceReferenceDate() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  // Whole microseconds are taken before the conversion to seconds.
  return double(us) / 1e6 - kReferenceDateUnixSeconds;
}

// ---- the bundle ----

NSBundle *NSBundle::mainBundle() {
  static NSBundle *b = new NSBundle;
  return b;
}

QString NSBundle::executablePath() const {
  if (QCoreApplication::instance()) return QCoreApplication::applicationFilePath();
  // Without an application object, the /proc link to the running executable is resolved instead.
  // canonicalFilePath gives an empty string when that fails.
  return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

QVariantMap NSBundle::infoDictionary() const {
  // The map is built anew on each call, so a missing key gives an invalid QVariant.
  QString exe = lastPathComponent(executablePath());
  return {
      {QStringLiteral("CFBundleVersion"), QStringLiteral(COCOA_BUNDLE_VERSION)},
      {QStringLiteral("CFBundleExecutable"), exe},
      {QStringLiteral("CFBundleName"), exe},
  };
}

QVariant NSBundle::objectForInfoDictionaryKey(const QString &key) const { return infoDictionary().value(key); }

// ---- autorelease pools ----

namespace {
thread_local NSAutoreleasePool *currentPool = nullptr;
}

// Each new pool becomes the thread's innermost pool and remembers the one it covers.
NSAutoreleasePool::NSAutoreleasePool() : outer_(currentPool) { currentPool = this; }

NSAutoreleasePool::~NSAutoreleasePool() {
  for (auto it = releasers_.rbegin(); it != releasers_.rend(); ++it) (*it)();
  // Pools end innermost first; one ended out of order takes the inner ones' place too.
  currentPool = outer_;
}

// Since the destructor is private, a pool can only be ended here, and it has to be made with new.
void NSAutoreleasePool::release() { delete this; }

void NSAutoreleasePool::autorelease(std::function<void()> releaser) {
  if (!releaser) return;
  if (currentPool)
    currentPool->releasers_.push_back(std::move(releaser));
  else
    releaser();
}

// ---- threads ----

namespace {
std::atomic<int> detachedRunning{0};
}

void NSThread::detachNewThread(std::function<void()> body) {
  // The count goes up before the thread starts, so a check made right after this call already
  // includes it.
  detachedRunning++;
  std::thread t([body = std::move(body)] {
    body();
    detachedRunning--;
  });
  t.detach();
}

bool NSThread::isMainThread() {
  QCoreApplication *app = QCoreApplication::instance();
  // With no application object, every thread counts as the main thread.
  return !app || QThread::currentThread() == app->thread();
}

int NSThread::detachedThreadsRunning() { return detachedRunning.load(); }

namespace {

// Qt hands the work over under its own locks, which ThreadSanitizer does not see (Qt is not built with it):
// the hand-over says so itself, from everything done before the posting to everything done by the work.
#if defined(__SANITIZE_THREAD__)
void handOverRelease(void *token) { __tsan_release(token); }
void handOverAcquire(void *token) { __tsan_acquire(token); }
#else
void handOverRelease(void *) {}
void handOverAcquire(void *) {}
#endif

class HandOverEvent : public QEvent {
 public:
  static QEvent::Type kind() {
    // The type is registered once, by the first call, and all hand-over events share it.
    static const int registered = QEvent::registerEventType();
    return QEvent::Type(registered);
  }
  explicit HandOverEvent(std::function<void()> work) : QEvent(kind()), work_(std::move(work)) {}
  void run() {
    handOverAcquire(this);
    work_();
  }

 private:
  std::function<void()> work_;
};

// Receives the work handed to the main thread; lives there until the process ends.
class MainThreadInbox : public QObject {
 public:
  bool event(QEvent *e) override {
    // Any other event goes to QObject's own handling.
    if (e->type() != HandOverEvent::kind()) return QObject::event(e);
    static_cast<HandOverEvent *>(e)->run();
    return true;
  }
};

MainThreadInbox *mainThreadInbox(QCoreApplication *app) {
  // The inbox is made once, by the first hand-over, and moved to the thread of the application
  // passed to that call.
  static MainThreadInbox *inbox = [app] {
    auto *o = new MainThreadInbox;
    o->moveToThread(app->thread());
    return o;
  }();
  return inbox;
}

}  // namespace

void performOnMainThread(std::function<void()> work) {
  QCoreApplication *app = QCoreApplication::instance();
  // On the main thread, or with no application, the work runs synchronously inside the caller.
  if (!app || QThread::currentThread() == app->thread()) {
    work();
    return;
  }
  // Events posted to one receiver are delivered in the order of posting; Qt deletes each after delivery.
  auto *event = new HandOverEvent(std::move(work));
  // The release is marked before posting because, once posted, the event may run and be deleted on
  // the main thread at any time.
  handOverRelease(event);
  QCoreApplication::postEvent(mainThreadInbox(app), event);
}

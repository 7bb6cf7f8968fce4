// Foundation stand-in over Qt: the log, path strings, the home folder, dates, the bundle, autorelease pools,
// detached threads and the hand-over of work to the main thread.
//
// Selectors are member functions with the keyword parts joined (`detachNewThreadSelector:toTarget:withObject:`
// is `detachNewThreadSelectorToTargetWithObject`); NSString's path methods are free functions on QString.
#pragma once

#include <QString>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// ---- the log ----

// Writes one line to standard error: date, time, the program's name and ids, then the text. A newline at the
// end of the text is dropped; line breaks inside it are written as \n and \r, so that every entry is one line.
void NSLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Every logged text (without the prefix) is also handed to the observer, when one is set; for tests.
void NSLogSetObserver(std::function<void(const std::string &text)> observer);

// ---- path strings (NSString's path methods) ----

QString stringByAppendingPathComponent(const QString &path, const QString &component);  // "" + "a" is "a"
QString lastPathComponent(const QString &path);                  // "/a/b.mpg" -> "b.mpg"; "/" -> "/"
QString stringByDeletingLastPathComponent(const QString &path);  // "/a/b.mpg" -> "/a"; "/a" -> "/"
QString pathExtension(const QString &path);                      // "a.b.mpg" -> "mpg"; ".hidden" -> ""
QString stringByDeletingPathExtension(const QString &path);      // "a.b.mpg" -> "a.b"; "clip" -> "clip"

QString NSHomeDirectory();

// ---- dates ----

class NSDate {
 public:
  // Seconds since the reference date, 1 January 2001 00:00:00 UTC, to the microsecond.
  static double timeIntervalSinceReferenceDate();
  static constexpr double kReferenceDateUnixSeconds = 978307200.0;
};

// ---- the bundle ----

class NSBundle {
 public:
  static NSBundle *mainBundle();
  QString executablePath() const;  // the running program's file, links resolved
  // CFBundleVersion (the build's project version), CFBundleExecutable and CFBundleName.
  QVariantMap infoDictionary() const;
  QVariant objectForInfoDictionaryKey(const QString &key) const;
};

// ---- autorelease pools ----

// A thread's pool: what is handed to it with autorelease() is released, last first, when the pool is
// released. Pools nest per thread.
class NSAutoreleasePool {
 public:
  NSAutoreleasePool();
  NSAutoreleasePool(const NSAutoreleasePool &) = delete;
  NSAutoreleasePool &operator=(const NSAutoreleasePool &) = delete;
  // Releases the pool's objects and the pool itself (`[pool release]`): a pool is made with new.
  void release();
  // Hands a release to the thread's innermost pool; with no pool in place it is done at once.
  static void autorelease(std::function<void()> releaser);

 private:
  ~NSAutoreleasePool();
  std::vector<std::function<void()>> releasers_;
  NSAutoreleasePool *outer_;
};

// ---- threads ----

class NSThread {
 public:
  // Runs target->selector() on a new detached thread; nothing waits for it or joins it.
  template <class T>
  static void detachNewThreadSelectorToTargetWithObject(void (T::*selector)(), T *target,
                                                        [[maybe_unused]] void *object) {
    detachNewThread([selector, target] { (target->*selector)(); });
  }
  static void detachNewThread(std::function<void()> body);
  static bool isMainThread();
  // Detached threads started and not yet ended.
  static int detachedThreadsRunning();
};

// Runs `work` on the main thread: at once when called there, else queued, so that the work handed over by one
// thread is done in the order in which it was handed over. The caller does not wait.
void performOnMainThread(std::function<void()> work);

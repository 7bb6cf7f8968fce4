/*
 * Keeps the application's per-user values in a map guarded by a per-object mutex, loaded once from
 * a QSettings INI store when the object is built and written back whole by synchronize(). One
 * shared instance is created lazily under a file-level mutex. Resetting it synchronizes it, then
 * parks the old object in a list that is never freed, so pointers other threads still hold stay
 * usable. Setters mark the map dirty, and only a write that QSettings reports as error-free clears
 * that mark.
 */
#include "ns_defaults.h"

#include <QCoreApplication>
#include <QSettings>

#include <memory>
#include <vector>

namespace {

std::mutex sharedLock;
NSUserDefaults *shared = nullptr;

QString applicationName() {
  QString name = QCoreApplication::applicationName();
  // An empty application name falls back to a fixed one, so the store always has a file name.
  return name.isEmpty() ? QStringLiteral("application") : name;
}

std::unique_ptr<QSettings> openStore() {
  // Organization and application both take the same name, so each open finds the same INI file;
  // every call opens a fresh QSettings.
  return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, applicationName(),
                                     applicationName());
}

}  // namespace

NSUserDefaults::NSUserDefaults() {
  auto store = openStore();
  // Every stored key is copied into the map here; later reads never touch the store.
  for (const QString &key : store->allKeys()) values_[key] = store->value(key);
}

NSUserDefaults *NSUserDefaults::standardUserDefaults() {
  std::lock_guard<std::mutex> g(sharedLock);
  if (!shared) shared = new NSUserDefaults;  // kept until the process ends: threads may still read it
  return shared;
}

void NSUserDefaults::resetStandardUserDefaults() {
  std::lock_guard<std::mutex> g(sharedLock);
  if (!shared) return;
  shared->synchronize();
  // The old object is kept: another thread may still hold it. It stays valid, and only forgotten.
  static auto *retired = new std::vector<NSUserDefaults *>;
  retired->push_back(shared);
  shared = nullptr;
}

std::optional<QString> NSUserDefaults::stringForKey(const QString &key) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  const QVariant &v = it->second;
  // Handled before toString, which would give "true" or "false" for a boolean.
  if (v.typeId() == QMetaType::Bool) return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
  return v.toString();
}

bool NSUserDefaults::boolForKey(const QString &key) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = values_.find(key);
  if (it == values_.end()) return false;
  const QVariant &v = it->second;
  switch (v.typeId()) {
    case QMetaType::Bool:
      return v.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double:
      return v.toDouble() != 0.0;
    case QMetaType::QString: {
      QString s = v.toString().trimmed();
      if (s.compare(u"yes", Qt::CaseInsensitive) == 0 || s.compare(u"true", Qt::CaseInsensitive) == 0)
        return true;
      bool ok = false;
      // After trimming, " 42 " reads as true, while "0", "" or "abc" give 0 or fail and so read as
      // false.
      long long n = s.toLongLong(&ok);
      return ok && n != 0;
    }
    default:
      return false;
  }
}

void NSUserDefaults::setObjectForKey(const QVariant &value, const QString &key) {
  std::lock_guard<std::mutex> g(lock_);
  values_[key] = value;
  dirty_ = true;
}

void NSUserDefaults::setBoolForKey(bool value, const QString &key) { setObjectForKey(QVariant(value), key); }

bool NSUserDefaults::synchronize() {
  std::lock_guard<std::mutex> g(lock_);
  // Nothing has changed since the last successful write, so no file is touched.
  if (!dirty_) return true;
  auto store = openStore();
  // Clearing first drops keys no longer in the map, for example after
  // removePersistentDomainForTesting.
  store->clear();
  for (const auto &[key, value] : values_) store->setValue(key, value);
  store->sync();
  bool ok = store->status() == QSettings::NoError;
  // On a failed write dirty_ stays set, so a later synchronize() writes everything again.
  if (ok) dirty_ = false;
  return ok;
}

void NSUserDefaults::removePersistentDomainForTesting() {
  std::lock_guard<std::mutex> g(lock_);
  values_.clear();
  dirty_ = true;
}

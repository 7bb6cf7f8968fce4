// User defaults stand-in: the application's per-user store of values, kept by QSettings.
//
// The values live in memory behind one lock, so that every call may come from any thread and a read made
// while another thread writes sees the old or the new value. synchronize() writes them out (QSettings' INI
// file under the user's configuration folder, named after the application); the application also
// synchronizes when it quits.
#pragma once

#include <QString>
#include <QVariant>

#include <map>
#include <mutex>
#include <optional>

class NSUserDefaults {
 public:
  static NSUserDefaults *standardUserDefaults();
  // Synchronizes the shared store and forgets it: the next standardUserDefaults() reads the stored values
  // afresh, as a new launch would.
  static void resetStandardUserDefaults();

  // None exactly when no value is stored under the key. A stored boolean reads as "1" or "0".
  std::optional<QString> stringForKey(const QString &key) const;
  // The value's truth: a boolean as it is; a number when it is not 0; a text when it is "YES", "yes",
  // "true" (any case) or a number other than 0. No value, or any other value, is false.
  bool boolForKey(const QString &key) const;
  void setObjectForKey(const QVariant &value, const QString &key);
  void setBoolForKey(bool value, const QString &key);
  // Writes every value out; false when the store could not be written.
  bool synchronize();
  // Forgets every stored value (a fresh store, for tests); not used by the application.
  void removePersistentDomainForTesting();

 private:
  NSUserDefaults();
  mutable std::mutex lock_;
  std::map<QString, QVariant> values_;
  bool dirty_ = false;
};

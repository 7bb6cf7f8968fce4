/*
 * Reads and writes the application's settings through the shared user-defaults store, keyed by the
 * three static key strings. The two boolean readers share one rule, boolWithMissingOn.
 */
#include "zorvan_defaults.h"

#include "ns_defaults.h"

const QString ZorvanDefaults::kOutputFolder = QStringLiteral("outputFolder");
const QString ZorvanDefaults::kDoUpdates = QStringLiteral("doUpdates");
const QString ZorvanDefaults::kSplitFiles = QStringLiteral("splitFiles");

bool ZorvanDefaults::boolWithMissingOn(const QString &key) {
  NSUserDefaults *defaults = NSUserDefaults::standardUserDefaults();
  // A key counts as stored whenever stringForKey yields a value.
  const bool missing = !defaults->stringForKey(key).has_value();
  const bool value = defaults->boolForKey(key);
  // The two lookups are combined, so a missing key reads as on whatever boolForKey answers for it,
  // and a stored value reads as its own truth.
  return missing || value;
}

std::optional<QString> ZorvanDefaults::outputFolder() {
  return NSUserDefaults::standardUserDefaults()->stringForKey(kOutputFolder);
}

void ZorvanDefaults::setOutputFolder(const QString &path) {
  NSUserDefaults::standardUserDefaults()->setObjectForKey(path, kOutputFolder);
}

bool ZorvanDefaults::doUpdates() { return boolWithMissingOn(kDoUpdates); }

void ZorvanDefaults::setDoUpdates(bool on) { NSUserDefaults::standardUserDefaults()->setBoolForKey(on, kDoUpdates); }

bool ZorvanDefaults::splitFiles() { return boolWithMissingOn(kSplitFiles); }

void ZorvanDefaults::setSplitFiles(bool on) {
  NSUserDefaults::standardUserDefaults()->setBoolForKey(on, kSplitFiles);
}

bool ZorvanDefaults::synchronize() { return NSUserDefaults::standardUserDefaults()->synchronize(); }

// The application's per-user defaults: each key named once, one typed accessor for each.
//
// A boolean key with no stored value counts as on. Its reader asks the store both whether a value is stored
// and what that value's truth is; the store is never given fallback values, and no key is ever removed. Every
// call may come from any thread: the store takes care of that, and nothing is cached here.
#pragma once

#include <QString>

#include <optional>

class ZorvanDefaults {
 public:
  static const QString kOutputFolder;  // string: the folder in which each batch makes its project folder
  static const QString kDoUpdates;     // boolean: look for another version at launch
  static const QString kSplitFiles;    // boolean: cut long DV files into pieces

  // None when no value is stored (an empty text is a stored value).
  static std::optional<QString> outputFolder();
  static void setOutputFolder(const QString &path);
  static bool doUpdates();   // no stored value: on
  static void setDoUpdates(bool on);
  static bool splitFiles();  // no stored value: on
  static void setSplitFiles(bool on);
  // Writes the store out; the answer is not looked at by the application.
  static bool synchronize();

  // The missing-key rule for any boolean key.
  static bool boolWithMissingOn(const QString &key);
};

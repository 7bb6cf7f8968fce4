/*
 * Keeps one process-wide table from selector to value, guarded by one mutex and seeded with the
 * system version. Gestalt reads the table, NewGestaltValue only adds entries and
 * ReplaceGestaltValue only changes existing ones.
 */
#include "mac_gestalt.h"

#include <map>
#include <mutex>

namespace {

struct Answers {
  std::mutex lock;
  std::map<OSType, SInt32> values{{gestaltSystemVersion, kGestaltCurrentSystemVersion}};
};

Answers &answers() {
  // The object is never deleted, so calls made during static destruction still find the table.
  static Answers *a = new Answers;  // lives as long as the process
  return *a;
}

}  // namespace

OSErr Gestalt(OSType selector, SInt32 *response) {
  if (!response) return paramErr;
  Answers &a = answers();
  std::lock_guard<std::mutex> g(a.lock);
  auto it = a.values.find(selector);
  if (it == a.values.end()) return gestaltUndefSelectorErr;
  *response = it->second;
  return noErr;
}

OSErr NewGestaltValue(OSType selector, SInt32 newValue) {
  Answers &a = answers();
  std::lock_guard<std::mutex> g(a.lock);
  // emplace leaves an existing entry untouched, so a second add for the same selector fails rather
  // than overwriting it.
  if (!a.values.emplace(selector, newValue).second) return gestaltDupSelectorErr;
  return noErr;
}

OSErr ReplaceGestaltValue(OSType selector, SInt32 replacementValue) {
  Answers &a = answers();
  std::lock_guard<std::mutex> g(a.lock);
  auto it = a.values.find(selector);
  if (it == a.values.end()) return gestaltUndefSelectorErr;
  it->second = replacementValue;
  return noErr;
}

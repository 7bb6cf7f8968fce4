// The update check at launch, the updates window's controls, and the activation handlers.
#include "ZorvanController.h"
#include "ns_dictionary.h"
#include "zorvan_defaults.h"
#include "zorvan_version_check.h"

void ZorvanController::applicationDidFinishLaunching(NSNotification *) {
  if (!ZorvanDefaults::doUpdates()) return;
  NSThread::detachNewThreadSelectorToTargetWithObject(&ZorvanController::zorvanCheckForUpdates, this, nullptr);
}

// On the check thread: it reads and writes none of the controller's fields and touches no window; the one
// result, the updates window's line, is handed to the main thread.
void ZorvanController::zorvanCheckForUpdates() {
  NSAutoreleasePool *pool = new NSAutoreleasePool;
  std::optional<QString> ourVersionNumber = zorvanOurVersionNumber();
  std::optional<QString> text = zorvanCheckVersionList(ourVersionNumber);
  if (text) {
    performOnMainThread([this, line = *text] {
      _updatesTextField->setStringValue(line);
      _updatesWindow->orderFront(nullptr);
    });
  }
  pool->release();
}

void ZorvanController::toggleCheckForUpdates(QObject *) {
  // The checkbox says "don't check": on stores NO.
  ZorvanDefaults::setDoUpdates(_doUpdatesCheckbox->intValue() == 0);
  ZorvanDefaults::synchronize();
}

void ZorvanController::learnMoreLatestVersion(QObject *) {
  if (std::optional<QUrl> url = NSURL::URLWithString(zorvanUpdatePageAddress()))
    NSWorkspace::sharedWorkspace()->openURL(*url);
}

void ZorvanController::windowDidBecomeMain(NSNotification *) { _theMainWindow->makeKeyAndOrderFront(nullptr); }

void ZorvanController::applicationDidBecomeActive(NSNotification *) { _theMainWindow->makeKeyAndOrderFront(nullptr); }

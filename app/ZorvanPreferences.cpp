// The preferences sheet: the output folder, the update check and splitting, stored in the user's defaults;
// and the interface descriptions of the preferences sheet and of the updates window.
#include <QKeySequence>
#include <QPushButton>
#include <QShortcut>

#include "ZorvanController.h"
#include "ns_panels.h"
#include "ui_ZorvanPreferencesWindow.h"
#include "ui_ZorvanUpdatesWindow.h"
#include "zorvan_defaults.h"
#include "zorvan_project_folder.h"

void ZorvanLoadPreferencesAndUpdatesNibs(ZorvanController *controller) {
  // The windows and their forms live as long as the controller, that is, as long as the process.
  auto *preferences = new NSWindow(controller->_theMainWindow);
  auto *preferencesUi = new Ui::ZorvanPreferencesWindow;
  preferencesUi->setupUi(preferences);
  controller->_preferencesWindow = preferences;
  controller->_outputFolderTextField = preferencesUi->_outputFolderTextField;
  controller->_doUpdatesPreferencesCheckbox = preferencesUi->_doUpdatesPreferencesCheckbox;
  controller->_doSplitFilesCheckbox = preferencesUi->_doSplitFilesCheckbox;
  QObject::connect(preferencesUi->browseOutputFolderButton, &QPushButton::clicked, controller,
                   [controller, preferencesUi] { controller->browseOutputFolder(preferencesUi->browseOutputFolderButton); });
  QObject::connect(preferencesUi->preferencesOKButton, &QPushButton::clicked, controller,
                   [controller, preferencesUi] { controller->preferencesClickOK(preferencesUi->preferencesOKButton); });
  QObject::connect(preferencesUi->preferencesCancelButton, &QPushButton::clicked, controller,
                   [controller, preferencesUi] { controller->preferencesClickCancel(preferencesUi->preferencesCancelButton); });
  // Return is OK and Escape is Cancel, as on any dialog. Escape is the window's own key: as a shortcut it
  // was lost whenever the system did not count the sheet as the active window.
  auto *ok = new QShortcut(QKeySequence(Qt::Key_Return), preferences);
  QObject::connect(ok, &QShortcut::activated, preferencesUi->preferencesOKButton, &QPushButton::click);
  auto *enter = new QShortcut(QKeySequence(Qt::Key_Enter), preferences);
  QObject::connect(enter, &QShortcut::activated, preferencesUi->preferencesOKButton, &QPushButton::click);
  preferences->setCancelButton(preferencesUi->preferencesCancelButton);

  auto *updates = new NSWindow(controller->_theMainWindow);
  auto *updatesUi = new Ui::ZorvanUpdatesWindow;
  updatesUi->setupUi(updates);
  controller->_updatesWindow = updates;
  controller->_updatesTextField = updatesUi->_updatesTextField;
  controller->_doUpdatesCheckbox = updatesUi->_doUpdatesCheckbox;
  QObject::connect(updatesUi->_doUpdatesCheckbox, &QCheckBox::clicked, controller,
                   [controller, updatesUi] { controller->toggleCheckForUpdates(updatesUi->_doUpdatesCheckbox); });
  QObject::connect(updatesUi->learnMoreButton, &QPushButton::clicked, controller,
                   [controller, updatesUi] { controller->learnMoreLatestVersion(updatesUi->learnMoreButton); });
}

void ZorvanController::enterPreferences(QObject *) {
  if (_preferencesWindow->isVisible()) return;  // already open: its modal run goes on

  // The field keeps its text when no folder is stored.
  if (std::optional<QString> outputFolder = ZorvanDefaults::outputFolder())
    _outputFolderTextField->setStringValue(*outputFolder);
  _doUpdatesPreferencesCheckbox->setIntValue(ZorvanDefaults::doUpdates() ? 1 : 0);
  _doSplitFilesCheckbox->setIntValue(ZorvanDefaults::splitFiles() ? 1 : 0);

  NSApplication *app = NSApplication::sharedApplication();
  app->beginSheetModalForWindowModalDelegateDidEndSelectorContextInfo(_preferencesWindow, _theMainWindow, this,
                                                                      nullptr, nullptr);
  app->runModalForWindow(_preferencesWindow);  // until OK or Cancel (or the sheet's closing, as Cancel)
  app->endSheet(_preferencesWindow);
  _preferencesWindow->orderOut(nullptr);
}

void ZorvanController::preferencesClickCancel(QObject *) { NSApplication::sharedApplication()->stopModal(); }

void ZorvanController::preferencesClickOK(QObject *) {
  QString outputFolder = _outputFolderTextField->stringValue();
  // An empty or relative folder is refused here, with the reason, and the sheet stays up: stored, it would
  // put the next project wherever the process runs (a missing folder is told at the next batch).
  if (QString refusal = zorvanOutputFolderRefusal(outputFolder); !refusal.isEmpty()) {
    NSBeginAlertSheet(QStringLiteral("Output Folder"), QStringLiteral("OK"), QString(), QString(), _preferencesWindow,
                      NSSheetDidEnd(), NSSheetDidEnd(), nullptr,
                      QStringLiteral("The output folder \"%1\" cannot be used: %2. Choose a folder, or type its full "
                                     "path.").arg(outputFolder, refusal));
    return;
  }
  // The modal run ends only after this action has returned, so everything below is stored before the sheet
  // goes. All three values are written every time, changed or not.
  NSApplication::sharedApplication()->stopModal();
  ZorvanDefaults::setOutputFolder(outputFolder);
  ZorvanDefaults::setDoUpdates(_doUpdatesPreferencesCheckbox->intValue() != 0);
  ZorvanDefaults::setSplitFiles(_doSplitFilesCheckbox->intValue() != 0);
  ZorvanDefaults::synchronize();
}

void ZorvanController::browseOutputFolderPanelDidEnd(QWidget *sheet, int, void *) {
  // Whichever button ended the chooser: its path goes into the field, and only OK stores the field.
  if (auto *panel = qobject_cast<NSOpenPanel *>(sheet)) _outputFolderTextField->setStringValue(panel->filename());
}

void ZorvanController::browseOutputFolder(QObject *) {
  NSOpenPanel *panel = NSOpenPanel::openPanel();
  // The chooser starts in the stored folder, not in the one the field shows now.
  std::optional<QString> outputFolder = ZorvanDefaults::outputFolder();
  panel->setCanChooseDirectories(true);
  panel->setCanChooseFiles(false);
  // Our panel offers its new-folder button through the public setting only.
  panel->setIncludeNewFolderButton(true);
  panel->beginSheetForDirectoryFileTypesModalForWindowModalDelegateDidEndSelectorContextInfo(
      outputFolder, std::nullopt, std::nullopt, _preferencesWindow, this,
      &ZorvanController::browseOutputFolderPanelDidEnd, nullptr);
}

#include "ns_panels.h"

#include <QCloseEvent>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>

#include <map>
#include <memory>
#include <vector>

// ---- modal sheets ----
//
// Everything here runs on the main thread, so the tables below take no lock.

namespace {

struct SheetEnd {
  std::function<void(QWidget *, int, void *)> didEnd;
  void *contextInfo = nullptr;
};

std::map<QWidget *, SheetEnd> &attachedSheets() {
  static auto *sheets = new std::map<QWidget *, SheetEnd>;
  return *sheets;
}

std::vector<QEventLoop *> &modalRuns() {
  static auto *runs = new std::vector<QEventLoop *>;
  return *runs;
}

// Closing the window of a modal run (its close button, the window manager) ends the run as aborted; the
// window itself stays for the code that ran it to take off the screen.
class ModalCloseWatcher : public QObject {
 public:
  explicit ModalCloseWatcher(QEventLoop *run) : run_(run) {}
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::Close) {
      event->ignore();
      run_->exit(NSRunAbortedResponse);
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QEventLoop *run_;
};

}  // namespace

void NSApplication::beginSheet(QWidget *sheet, QWidget *docWindow, std::function<void(QWidget *, int, void *)> didEnd,
                               void *contextInfo) {
  if (!sheet) return;
  if (sheet->isVisible()) sheet->hide();  // the modality takes effect at the next showing
  if (docWindow && sheet->parentWidget() != docWindow) sheet->setParent(docWindow, Qt::Dialog);
  sheet->setWindowModality(docWindow ? Qt::WindowModal : Qt::ApplicationModal);
  attachedSheets()[sheet] = SheetEnd{std::move(didEnd), contextInfo};
  if (docWindow) NSAttachSheetToWindow(sheet, docWindow);
  sheet->show();
  sheet->raise();
  sheet->activateWindow();
}

int NSApplication::runModalForWindow(QWidget *window) {
  if (!window) return NSRunAbortedResponse;
  if (!window->isVisible()) window->show();
  QEventLoop run;
  ModalCloseWatcher watcher(&run);
  window->installEventFilter(&watcher);
  modalRuns().push_back(&run);
  int code = run.exec(QEventLoop::DialogExec);
  std::erase(modalRuns(), &run);
  window->removeEventFilter(&watcher);
  return code;
}

void NSApplication::stopModal() {
  if (!modalRuns().empty()) modalRuns().back()->exit(NSRunStoppedResponse);
}

void NSApplication::endSheet(QWidget *sheet) {
  auto it = attachedSheets().find(sheet);
  if (it == attachedSheets().end()) return;
  SheetEnd end = std::move(it->second);
  attachedSheets().erase(it);
  if (end.didEnd) end.didEnd(sheet, NSRunStoppedResponse, end.contextInfo);
}

// ---- controls ----

NSButton::NSButton(QWidget *parent) : QCheckBox(parent) {}

NSEditableTextField::NSEditableTextField(QWidget *parent) : QLineEdit(parent) {}

// ---- the open panel ----

NSOpenPanel::NSOpenPanel() : QFileDialog(nullptr) {
  setOption(QFileDialog::DontUseNativeDialog, true);
  applyMode();
}

NSOpenPanel *NSOpenPanel::openPanel() { return new NSOpenPanel; }

void NSOpenPanel::applyMode() {
  // Qt's dialog chooses either folders or files; a panel allowed both chooses files.
  const bool folders = chooseDirectories_ && !chooseFiles_;
  setFileMode(folders ? QFileDialog::Directory : QFileDialog::ExistingFile);
  setOption(QFileDialog::ShowDirsOnly, folders);
}

void NSOpenPanel::setCanChooseDirectories(bool canChoose) {
  chooseDirectories_ = canChoose;
  applyMode();
}

void NSOpenPanel::setCanChooseFiles(bool canChoose) {
  chooseFiles_ = canChoose;
  applyMode();
}

void NSOpenPanel::setIncludeNewFolderButton(bool include) { setOption(QFileDialog::ReadOnly, !include); }

QString NSOpenPanel::filename() const {
  const QStringList chosen = selectedFiles();
  if (!chosen.isEmpty() && !chosen.first().isEmpty()) return chosen.first();
  return directory().absolutePath();
}

void NSOpenPanel::beginSheet(const std::optional<QString> &path, const std::optional<QString> &name,
                             const std::optional<QStringList> &fileTypes, QWidget *docWindow,
                             std::function<void(QWidget *, int, void *)> didEnd, void *contextInfo) {
  // A folder that is gone starts the panel in its nearest folder that is still there, never in the
  // program's working folder.
  QString start = path && !path->isEmpty() ? QDir::cleanPath(QDir(*path).absolutePath()) : QDir::homePath();
  while (!QFileInfo(start).isDir() && start != QDir::rootPath()) start = QFileInfo(start).absolutePath();
  setDirectory(start);
  if (name) selectFile(*name);
  if (fileTypes && !fileTypes->isEmpty()) {
    QStringList patterns;
    for (const QString &type : *fileTypes) patterns.append(QStringLiteral("*.") + type);
    setNameFilter(patterns.join(u' '));
  }
  if (docWindow && parentWidget() != docWindow) setParent(docWindow, windowFlags());
  auto ended = std::make_shared<bool>(false);
  connect(this, &QDialog::finished, this, [this, didEnd = std::move(didEnd), contextInfo, ended](int result) {
    if (*ended) return;
    *ended = true;
    if (didEnd) didEnd(this, result == QDialog::Accepted ? NSOKButton : NSCancelButton, contextInfo);
    deleteLater();
  });
  open();  // window-modal on docWindow; returns at once
}

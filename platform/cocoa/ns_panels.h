// AppKit stand-in, continued: the controls of the preferences and updates windows (checkboxes, editable text
// fields) and the open panel, which chooses a file or folder in a sheet. The modal sheets are NSApplication's
// (ns_appkit.h).
#pragma once

#include <QCheckBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QStringList>

#include <functional>
#include <optional>
#include <type_traits>

#include "ns_appkit.h"

enum : int {
  NSOffState = 0,
  NSOnState = 1,
};

enum : int {
  NSCancelButton = 0,  // the open panel's return codes
  NSOKButton = 1,
};

// A checkbox button: its value is 1 when it is on, 0 when it is off.
class NSButton : public QCheckBox {
  Q_OBJECT
 public:
  explicit NSButton(QWidget *parent = nullptr);
  int intValue() const { return isChecked() ? NSOnState : NSOffState; }
  void setIntValue(int value) { setChecked(value != 0); }
  int state() const { return intValue(); }
  void setState(int value) { setIntValue(value); }
};

// A text field that the user can edit; its string is whatever it holds, nothing trimmed.
class NSEditableTextField : public QLineEdit {
  Q_OBJECT
 public:
  explicit NSEditableTextField(QWidget *parent = nullptr);
  QString stringValue() const { return text(); }
  void setStringValue(const QString &value) { setText(value); }
};

// The open panel over Qt's own file dialog (never the desktop's, so that it can be a sheet everywhere).
class NSOpenPanel : public QFileDialog {
  Q_OBJECT
 public:
  // A new panel that chooses files. One attached as a sheet deletes itself once its end has been handled.
  static NSOpenPanel *openPanel();
  void setCanChooseDirectories(bool canChoose);
  void setCanChooseFiles(bool canChoose);
  bool canChooseDirectories() const { return chooseDirectories_; }
  bool canChooseFiles() const { return chooseFiles_; }
  // The button that makes a new folder: offered unless set off.
  void setIncludeNewFolderButton(bool include);
  // The panel's one path: the chosen file or folder, or, when nothing is chosen, the folder it shows. Also
  // after Cancel.
  QString filename() const;

  // Shows the panel as a window-modal sheet on docWindow and returns at once. It starts in `path` (the home
  // folder when there is none; the nearest folder above it that exists when it does not) with `name` preset and only names ending in one of `fileTypes` offered, where
  // given. When it ends, the end selector gets the panel, NSOKButton or NSCancelButton, and contextInfo.
  template <class D>
  void beginSheetForDirectoryFileTypesModalForWindowModalDelegateDidEndSelectorContextInfo(
      const std::optional<QString> &path, const std::optional<QString> &name,
      const std::optional<QStringList> &fileTypes, QWidget *docWindow, D *modalDelegate,
      std::type_identity_t<void (D::*)(QWidget *, int, void *)> didEndSelector, void *contextInfo) {
    std::function<void(QWidget *, int, void *)> didEnd;
    if (didEndSelector)
      didEnd = [modalDelegate, didEndSelector](QWidget *s, int r, void *c) { (modalDelegate->*didEndSelector)(s, r, c); };
    beginSheet(path, name, fileTypes, docWindow, std::move(didEnd), contextInfo);
  }
  void beginSheet(const std::optional<QString> &path, const std::optional<QString> &name,
                  const std::optional<QStringList> &fileTypes, QWidget *docWindow,
                  std::function<void(QWidget *, int, void *)> didEnd, void *contextInfo);

 private:
  NSOpenPanel();
  void applyMode();
  bool chooseDirectories_ = false;
  bool chooseFiles_ = true;
};

// AppKit stand-in over Qt 6 Widgets: the application and its event loop, open-documents requests, windows
// and the controls the interface descriptions use, alert sheets and the workspace.
//
// Open-documents requests reach the application delegate's applicationOpenFiles (or, where the application
// has installed a handler of the 'aevt'/'odoc' Apple event, that handler) from three places: the paths on the
// command line at launch, files and folders dropped on a window that accepts file drops, and the paths that
// a second start of the program hands to the one running for the same user (a local socket in the user's
// runtime folder), after which the second start ends.
//
// One instance runs per user: the process that holds the lock on the file beside the socket (the socket's
// name with ".lock"). Both ends check that the other is a process of the same user. The system drops that lock with its process, however the process ends, so a socket
// whose lock is free was left behind by an instance that is gone, while a socket whose lock is held belongs
// to a live instance, however busy: that one is never removed or replaced, and a request handed to it is
// taken by it alone, exactly once.
//
// Every call here is made on the main thread; work of other threads reaches it through performOnMainThread.
#pragma once

#include <QAbstractButton>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLocalSocket>
#include <QPointer>
#include <QMainWindow>
#include <QProgressBar>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>

class QLocalServer;
class QTimer;
class QPushButton;
class QTextEdit;
class NSApplication;

// The delegate's answer when the application is asked to terminate: quit now, not at all, or once the
// delegate has finished what it must (replyToApplicationShouldTerminate).
enum NSApplicationTerminateReply {
  NSTerminateCancel = 0,
  NSTerminateNow = 1,
  NSTerminateLater = 2,
};

struct NSNotification {
  QString name;
  QObject *object = nullptr;
};

class NSApplicationDelegate {
 public:
  virtual ~NSApplicationDelegate() = default;
  virtual void applicationDidFinishLaunching([[maybe_unused]] NSNotification *aNotification) {}
  virtual void applicationOpenFiles([[maybe_unused]] NSApplication *sender,
                                    [[maybe_unused]] const QStringList &filenames) {}
  virtual bool applicationOpenFile([[maybe_unused]] NSApplication *sender, [[maybe_unused]] const QString &filename) {
    return false;
  }
  virtual void applicationDidBecomeActive([[maybe_unused]] NSNotification *aNotification) {}
  virtual NSApplicationTerminateReply applicationShouldTerminate([[maybe_unused]] NSApplication *sender) {
    return NSTerminateNow;
  }
};

class NSWindowDelegate {
 public:
  virtual ~NSWindowDelegate() = default;
  virtual void windowDidBecomeMain([[maybe_unused]] NSNotification *aNotification) {}
};

// ---- one instance per user ----

// This process's hold on being the instance for one socket, released when destroyed (or with the process).
class NSInstanceLock {
 public:
  // The lock, or null when it cannot be had: *heldElsewhere (when given) tells a live instance's lock from a
  // lock file that cannot be opened or locked at all.
  static std::unique_ptr<NSInstanceLock> tryLock(const QString &socketName, bool *heldElsewhere = nullptr);
  static QString lockFilePath(const QString &socketName);  // socketName + ".lock"
  ~NSInstanceLock();
  NSInstanceLock(const NSInstanceLock &) = delete;
  NSInstanceLock &operator=(const NSInstanceLock &) = delete;

 private:
  explicit NSInstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// How long a second start waits at each step of its hand-over before it decides.
struct NSHandOverWaits {
  std::chrono::milliseconds connect{2000};  // for a live instance's socket to take the connection
  std::chrono::milliseconds write{30000};   // for the whole request to be in that socket
  std::chrono::milliseconds answer{5000};   // for the instance to say that it has taken the request
};

// What the running instance takes from the starts that hand it their paths. A message is the length of its
// payload (4 bytes, big-endian) and the payload: the paths as a QStringList in a QDataStream.
struct NSHandOverLimits {
  int64_t maxMessageBytes = 1 << 20;            // a longer message is refused and its connection closed
  std::chrono::milliseconds connection{10000};  // for a connection's whole message, from its acceptance
  int maxConnections = 32;                      // open at once; a new one beyond them closes the oldest
  std::chrono::milliseconds relisten{1000};     // how often a server that stopped listening is started again
};

enum class NSStartRole {
  Instance,          // this process is the instance now (its lock is handed back, or none could be had)
  HandedOver,        // the running instance has taken the request
  LeftWithInstance,  // the running instance is busy: the whole request waits in its socket and is taken once
                     // the instance is free
  Failed,            // a live instance could not be given the request (it never took the connection, or
                     // not the whole request); nothing was handed over
};

// ---- windows and controls ----

// A window. Its minSize is the smallest size the user may give it; where the text of its contents that
// wraps (word-wrapped text fields) needs more height than that at that width, the window's minimum height
// grows to what the text needs, and shrinks back with it, so that the window never cuts its text off.
class NSWindow : public QMainWindow {
  Q_OBJECT
  Q_PROPERTY(QSize minSize READ minSize WRITE setMinSize)
 public:
  explicit NSWindow(QWidget *parent = nullptr);
  QSize minSize() const { return minSize_; }
  void setMinSize(const QSize &size);
  // Sets the least height again from what the contents need now; called whenever the window's layout or
  // its central widget's is asked to change.
  void fitMinimumToContents();
  void setTitle(const QString &title) { setWindowTitle(title); }
  QString title() const { return windowTitle(); }
  void display();  // redraws the window now, without a return to the event loop
  // Both bring the window to the front with its own sheets and other windows that belong to it still in
  // front of it: a window never hides what it owns.
  void makeKeyAndOrderFront(QObject *sender);
  void orderFront(QObject *sender);  // shows the window in front without making it key
  void orderOut(QObject *sender);
  void setDelegate(NSWindowDelegate *delegate) { delegate_ = delegate; }
  NSWindowDelegate *delegate() const { return delegate_; }
  // Files and folders dropped on the window become an open-documents request of the application.
  void setAcceptsFileDrops(bool accepts) { setAcceptDrops(accepts); }
  // Escape pressed in the window, and taken by none of its controls, clicks `button` (a sheet's Cancel):
  // wherever the key goes in the window, whichever window the system counts as active.
  void setCancelButton(QAbstractButton *button) { cancelButton_ = button; }

 protected:
  void changeEvent(QEvent *event) override;
  // The application's main window closed by its close box terminates the application: once the delegate
  // agrees, and with the window on the screen until then.
  void closeEvent(QCloseEvent *event) override;
  void dragEnterEvent(QDragEnterEvent *event) override;
  void dragMoveEvent(QDragMoveEvent *event) override;
  void dropEvent(QDropEvent *event) override;
  bool event(QEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;

 private:
  NSWindowDelegate *delegate_ = nullptr;
  QPointer<QAbstractButton> cancelButton_;
  QPointer<QWidget> watchedContents_;  // the central widget whose layout requests are watched
  QSize minSize_;  // invalid until set: the window's own minimum then stands
};

// A text field that shows a string. With truncatesMiddle, a line too long for the field is shown with an
// ellipsis in its middle (the string itself stays whole) and the field never asks for more width than it has.
class NSTextField : public QLabel {
  Q_OBJECT
  Q_PROPERTY(bool truncatesMiddle READ truncatesMiddle WRITE setTruncatesMiddle)
 public:
  explicit NSTextField(QWidget *parent = nullptr);
  void setStringValue(const QString &value);
  QString stringValue() const { return text(); }
  bool truncatesMiddle() const { return truncatesMiddle_; }
  void setTruncatesMiddle(bool on);
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 signals:
  void stringValueChanged(const QString &value);

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  bool truncatesMiddle_ = false;
};

// A titled box. A title wider than the box is shown shortened in its middle; title() is the whole title.
class NSBox : public QGroupBox {
  Q_OBJECT
 public:
  explicit NSBox(QWidget *parent = nullptr);
  void setTitle(const QString &title);
  QString title() const { return title_; }
  QSize minimumSizeHint() const override;

 signals:
  void titleChanged(const QString &title);

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  void showTitle();
  QString title_;
};

// A bar from minValue to maxValue (0 to 100 unless set). doubleValue() is the value as given, unclamped; the
// bar shows it within its range.
class NSProgressIndicator : public QProgressBar {
  Q_OBJECT
 public:
  explicit NSProgressIndicator(QWidget *parent = nullptr);
  void setDoubleValue(double value);
  double doubleValue() const { return value_; }
  void setMinValue(double v);
  void setMaxValue(double v);

 signals:
  void doubleValueChanged(double value);

 private:
  void showValue();
  double value_ = 0.0;
  double min_ = 0.0;
  double max_ = 100.0;
};

// ---- the application ----

class NSApplication : public QObject {
  Q_OBJECT
 public:
  static NSApplication *sharedApplication();
  void setDelegate(NSApplicationDelegate *delegate) { delegate_ = delegate; }
  NSApplicationDelegate *delegate() const { return delegate_; }
  // The window that file drops and second starts bring to the front.
  void setMainWindow(NSWindow *window) { mainWindow_ = window; }
  NSWindow *mainWindow() const { return mainWindow_; }

  // One open-documents request with full paths: to the application's 'aevt'/'odoc' handler as an Apple event
  // of file specifications when one is installed, else to the delegate's applicationOpenFiles.
  void openFiles(const QStringList &paths);
  // The launch has finished: the launch documents (or, without any, an 'aevt'/'oapp' event to an installed
  // handler), then the delegate's applicationDidFinishLaunching.
  void finishLaunching(const QStringList &launchPaths);
  // Quits the application once its delegate agrees (applicationShouldTerminate). The Quit command, the main
  // window's close box and the signals of NSTerminateOnSignals come here; a request while one waits for the
  // delegate's reply changes nothing.
  void terminate(QObject *sender);
  // The delegate's reply to an NSTerminateLater: true quits now, false goes on running.
  void replyToApplicationShouldTerminate(bool shouldTerminate);

  // A start: becomes the instance for `socketName` when no live instance holds its lock (*lock then holds
  // it), else hands `paths` to the running instance. A busy instance keeps the request in its socket and
  // takes it once free; an instance that ends before it has taken the request leaves this start to become
  // the instance. Callable on any thread.
  static NSStartRole startAsInstanceOrHandOver(const QString &socketName, const QStringList &paths,
                                               std::unique_ptr<NSInstanceLock> *lock,
                                               const NSHandOverWaits &waits = NSHandOverWaits{});
  // Takes the requests of later starts on `socketName`, holding `lock` from now on; only the lock's holder
  // replaces a socket left behind. False without the lock or when the socket cannot be had. Whatever a client
  // does, the server stays up: a message over the limit, a connection that sends nothing until its time-out
  // or one of another user is closed unanswered, a connection beyond the limit closes the oldest, and a
  // server that the system made stop (no descriptor left to accept with) listens again. Only absolute paths
  // are taken.
  bool listenForOtherStarts(const QString &socketName, std::unique_ptr<NSInstanceLock> lock,
                            const NSHandOverLimits &limits = NSHandOverLimits{});
  // Stops taking requests and lets the lock go (a later listenForOtherStarts may start again).
  void stopListeningForOtherStarts();
  // The per-user socket of this program, named after the application, in a folder that only this user may
  // use: the user's runtime folder (XDG_RUNTIME_DIR) when it is the user's own and closed to others, else
  // "zorvan-<uid>" in the temporary folder, made with mode 0700 when missing. Either is checked: a folder of
  // this user, mode 0700 or closer, not a link. Empty when no such folder can be had (another user made
  // the folder first, say): the application then runs without the hand-over. *why (when given) says why.
  static QString defaultSocketName(QString *why = nullptr);

  // ---- modal sheets (ns_panels.cpp) ----
  // Attaches `sheet` to `docWindow` as a window-modal sheet, shows it and returns at once. endSheet hands the
  // sheet, NSRunStoppedResponse and contextInfo to the end selector, when there is one.
  template <class D>
  void beginSheetModalForWindowModalDelegateDidEndSelectorContextInfo(
      QWidget *sheet, QWidget *docWindow, D *modalDelegate,
      std::type_identity_t<void (D::*)(QWidget *, int, void *)> didEndSelector, void *contextInfo) {
    std::function<void(QWidget *, int, void *)> didEnd;
    if (didEndSelector)
      didEnd = [modalDelegate, didEndSelector](QWidget *s, int r, void *c) { (modalDelegate->*didEndSelector)(s, r, c); };
    beginSheet(sheet, docWindow, std::move(didEnd), contextInfo);
  }
  void beginSheet(QWidget *sheet, QWidget *docWindow, std::function<void(QWidget *, int, void *)> didEnd,
                  void *contextInfo);
  // Runs a nested event loop for `window` (shown when hidden) until stopModal, which answers
  // NSRunStoppedResponse, or until the window is closed, NSRunAbortedResponse. A window attached as a sheet
  // keeps its document window from the user's input meanwhile; timers, other windows and the work handed to
  // the main thread go on.
  int runModalForWindow(QWidget *window);
  // Ends the innermost modal run once the action that calls it has returned; nothing without a modal run.
  void stopModal();
  void endSheet(QWidget *sheet);

 private:
  NSApplication();
  void takeOtherStart();
  bool startServer();
  NSApplicationDelegate *delegate_ = nullptr;
  NSWindow *mainWindow_ = nullptr;
  bool terminationPending_ = false;  // NSTerminateLater answered, no reply yet
  QLocalServer *server_ = nullptr;
  QString socketName_;
  NSHandOverLimits limits_;
  std::deque<QPointer<QLocalSocket>> open_;  // the connections being read, oldest first
  QTimer *relistenTimer_ = nullptr;
  std::unique_ptr<NSInstanceLock> instanceLock_;
};

// From now on SIGTERM, SIGINT and SIGHUP (a desktop session's logout, Ctrl+C in a terminal) ask `app` to
// terminate, as its Quit command does. The handlers only write to a pipe; the main thread's event loop reads
// it and calls terminate. Called once, by NSApplicationMain (ns_termination.cpp).
void NSTerminateOnSignals(NSApplication *app);

// The main interface description: makes the objects of the application (its controller, windows and their
// connections) and sets the application's delegate and main window.
using NSMainNibLoader = void (*)(NSApplication *app);

// Makes the Qt application, hands the launch documents to a running instance when there is one (and returns
// 0), else loads the main interface description, shows the main window, finishes launching and runs the
// event loop until the application quits. As the instance, it takes SIGTERM, SIGINT and SIGHUP as requests to
// terminate (NSTerminateOnSignals), and only terminate quits it. The user defaults are synchronized at the quit.
int NSApplicationMain(int argc, char **argv, NSMainNibLoader loadMainNib);

enum : int {
  NSRunStoppedResponse = -1000,
  NSRunAbortedResponse = -1001,
};

// ---- alert sheets ----

enum : int {
  NSAlertDefaultReturn = 1,
  NSAlertAlternateReturn = 0,
  NSAlertOtherReturn = -1,
};

using NSSheetDidEnd = std::function<void(QWidget *sheet, int returnCode, void *contextInfo)>;

// The sheet of NSBeginAlertSheet: a window-modal dialog on its document window, deleted once it has ended.
//
// Its message is shown in blocks: each run of lines that begin with a tab is a list (of paths, say), shown
// indented and apart from the text around it; every other run of lines, up to a blank line, is a paragraph.
// The sheet is never wider than its window: every block wraps at the sheet's width, at word boundaries or,
// for a word too wide for it (a long path), anywhere, so that no line needs a scroll bar across. A list of
// more than kListRows rows scrolls by itself, so that whatever follows it stays in sight; the sheet takes
// its width again whenever its window is resized.
class NSAlertSheet : public QDialog {
  Q_OBJECT
 public:
  NSAlertSheet(QWidget *docWindow, const QString &title, const QString &message, const QString &defaultButton,
               const QString &alternateButton, const QString &otherButton);
  QString title() const { return title_; }
  QString message() const { return message_; }
  QPushButton *defaultButton() const { return default_; }
  QPushButton *alternateButton() const { return alternate_; }  // null when there is none
  QPushButton *otherButton() const { return other_; }          // null when there is none
  // The message's blocks as shown, in order (read-only text views, "NSAlertText" or "NSAlertList" by name).
  QList<QTextEdit *> messageBlocks() const { return blocks_; }

  static constexpr int kListRows = 6;      // rows of a list shown before it scrolls
  static constexpr int kMaxWidth = 720;    // the widest a message is laid out, on the widest window
  static constexpr int kMaxHeight = 360;   // the tallest a paragraph is shown before it scrolls

 signals:
  void ended(int returnCode);

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
  void reject() override;

 private:
  void end(int returnCode);
  void fitToWindow();
  QString title_;
  QString message_;
  QPointer<QWidget> docWindow_;
  QList<QTextEdit *> blocks_;
  QPushButton *default_ = nullptr;
  QPushButton *alternate_ = nullptr;
  QPushButton *other_ = nullptr;
  bool ended_ = false;
};

// Keeps `sheet` on `docWindow`'s window, at its top and across its middle: placed when the sheet is shown and
// again whenever the window is shown, moved or resized while the sheet is up, so that a window that the
// window manager places only after it is shown (at launch) takes its sheet along.
void NSAttachSheetToWindow(QWidget *sheet, QWidget *docWindow);

// Shows an alert sheet on docWindow and returns at once. The message is shown as it is (never read as a
// format or as markup). A null default button text gives "OK"; null alternate or other texts give no such
// button. When a button ends the sheet, didEnd and then didDismiss are called on the main thread with
// NSAlertDefaultReturn, NSAlertAlternateReturn or NSAlertOtherReturn; closing the sheet otherwise counts as
// the alternate button where there is one, else as the default. Called off the main thread, the sheet is
// handed over to the main thread.
void NSBeginAlertSheet(const QString &title, const QString &defaultButton, const QString &alternateButton,
                       const QString &otherButton, QWidget *docWindow, NSSheetDidEnd didEnd,
                       NSSheetDidEnd didDismiss, void *contextInfo, const QString &message);

// The same with a modal delegate and its end selectors (either may be null).
template <class D>
void NSBeginAlertSheet(const QString &title, const QString &defaultButton, const QString &alternateButton,
                       const QString &otherButton, QWidget *docWindow, D *modalDelegate,
                       std::type_identity_t<void (D::*)(QWidget *, int, void *)> didEndSelector,
                       std::type_identity_t<void (D::*)(QWidget *, int, void *)> didDismissSelector, void *contextInfo,
                       const QString &message) {
  NSSheetDidEnd end, dismiss;
  if (didEndSelector)
    end = [modalDelegate, didEndSelector](QWidget *s, int r, void *c) { (modalDelegate->*didEndSelector)(s, r, c); };
  if (didDismissSelector)
    dismiss = [modalDelegate, didDismissSelector](QWidget *s, int r, void *c) {
      (modalDelegate->*didDismissSelector)(s, r, c);
    };
  NSBeginAlertSheet(title, defaultButton, alternateButton, otherButton, docWindow, std::move(end),
                    std::move(dismiss), contextInfo, message);
}

// ---- the workspace ----

class NSWorkspace {
 public:
  static NSWorkspace *sharedWorkspace();
  bool openFile(const QString &fullPath);  // shows a file or folder with the desktop's program for it
  bool openURL(const QUrl &url);           // opens an address in the user's web browser
};

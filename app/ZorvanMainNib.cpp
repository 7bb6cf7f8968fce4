// The main interface description: the main window from ZorvanMainWindow.ui, the one controller, its outlets
// and the actions of the window's controls and menu.
#include <QAction>
#include <QPushButton>

#include "ZorvanController.h"
#include "ui_ZorvanMainWindow.h"

namespace {
ZorvanController *mainController = nullptr;
}

ZorvanController *ZorvanMainController() { return mainController; }

void ZorvanLoadMainNib(NSApplication *app) {
  if (mainController) return;
  auto *controller = new ZorvanController;  // never destroyed: it lives as long as the process
  auto *window = new NSWindow;
  auto *ui = new Ui::ZorvanMainWindow;      // the connections below hold the form's widgets
  ui->setupUi(window);

  controller->_theMainWindow = window;
  controller->_inputBox = ui->_inputBox;
  controller->_outputBox = ui->_outputBox;
  controller->_inputVideoTextField = ui->_inputVideoTextField;
  controller->_inputAudioTextField = ui->_inputAudioTextField;
  controller->_outputDVTextField = ui->_outputDVTextField;
  controller->_progressStatusTextField = ui->_progressStatusTextField;
  controller->_currentConversionProgressIndicator = ui->_currentConversionProgressIndicator;
  controller->_pauseButton = ui->pauseButton;
  controller->_revealButton = ui->revealButton;

  QObject::connect(ui->pauseButton, &QPushButton::clicked, controller,
                   [controller, ui] { controller->togglePause(ui->pauseButton); });
  QObject::connect(ui->revealButton, &QPushButton::clicked, controller,
                   [controller, ui] { controller->revealFiles(ui->revealButton); });
  QObject::connect(ui->actionQuit, &QAction::triggered, app, [app, ui] { app->terminate(ui->actionQuit); });
  ZorvanLoadPreferencesAndUpdatesNibs(controller);
  QObject::connect(ui->actionPreferences, &QAction::triggered, controller,
                   [controller, ui] { controller->enterPreferences(ui->actionPreferences); });

  window->setAcceptsFileDrops(true);
  window->setDelegate(controller);
  app->setDelegate(controller);
  app->setMainWindow(window);
  mainController = controller;
  controller->awakeFromNib();
}

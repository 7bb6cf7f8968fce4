// Saves the whole screen of the X display in DISPLAY as a PNG: screen_grab FILE.png. Built and run by
// scripts/window_screens.sh.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

int main(int argc, char **argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2) return 2;
  return QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}

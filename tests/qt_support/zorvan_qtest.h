// The main of a QtTest program: the test runs in a home, configuration and runtime folder of its own, made
// afresh for the run and removed after it, so that no user's settings are read or written.
#pragma once

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QtTest>

#include <filesystem>

#include "zorvan_test_home.h"

// A folder of that name in the test's home, emptied if it was there already.
inline QString freshFolder(const QString &name) {
  QString p = QDir::homePath() + u'/' + name;
  std::filesystem::remove_all(p.toStdString());
  std::filesystem::create_directories(p.toStdString());
  return p;
}

// A file's whole contents; empty when it cannot be read.
inline QByteArray readAll(const QString &path) {
  QFile f(path);
  f.open(QIODevice::ReadOnly);
  return f.readAll();
}

#define ZORVAN_QTEST_MAIN(TestObject)                    \
  int main(int argc, char **argv) {                      \
    ZorvanTestHome home;                                 \
    QApplication app(argc, argv);                        \
    app.setAttribute(Qt::AA_Use96Dpi, true);             \
    TestObject tc;                                       \
    return QTest::qExec(&tc, argc, argv);                \
  }

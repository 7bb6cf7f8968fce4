// The main of a QtTest program: the test runs in a home, configuration and runtime folder of its own, made
// afresh for the run and removed after it, so that no user's settings are read or written.
#pragma once

#include <QApplication>
#include <QtTest>

#include "zorvan_test_home.h"

#define ZORVAN_QTEST_MAIN(TestObject)                    \
  int main(int argc, char **argv) {                      \
    ZorvanTestHome home;                                 \
    QApplication app(argc, argv);                        \
    app.setAttribute(Qt::AA_Use96Dpi, true);             \
    TestObject tc;                                       \
    return QTest::qExec(&tc, argc, argv);                \
  }

// The main of a QtTest program: the test runs in a home, configuration and runtime folder of its own, made
// afresh for the run and removed after it, so that no user's settings are read or written.
#pragma once

#include <QApplication>
#include <QtTest>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>

class ZorvanTestHome {
 public:
  ZorvanTestHome() {
    char tmpl[] = "/tmp/zorvan-test-XXXXXX";
    root_ = ::mkdtemp(tmpl) ? tmpl : "";
    if (root_.empty()) std::abort();
    set("HOME", "home");
    set("XDG_CONFIG_HOME", "config");
    set("XDG_DATA_HOME", "data");
    set("XDG_CACHE_HOME", "cache");
    set("XDG_RUNTIME_DIR", "run");
    ::chmod((root_ + "/run").c_str(), 0700);
    ::setenv("QT_QPA_PLATFORM", std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "offscreen", 1);
  }
  ~ZorvanTestHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root() const { return root_; }

 private:
  void set(const char *var, const char *sub) {
    std::string dir = root_ + "/" + sub;
    std::filesystem::create_directories(dir);
    ::setenv(var, dir.c_str(), 1);
  }
  std::string root_;
};

#define ZORVAN_QTEST_MAIN(TestObject)                    \
  int main(int argc, char **argv) {                      \
    ZorvanTestHome home;                                 \
    QApplication app(argc, argv);                        \
    app.setAttribute(Qt::AA_Use96Dpi, true);             \
    TestObject tc;                                       \
    return QTest::qExec(&tc, argc, argv);                \
  }

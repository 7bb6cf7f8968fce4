// A home, configuration and runtime folder of a test's own, made afresh and removed afterwards, so that no
// user's settings are read or written and no running program of the user's is reached.
#pragma once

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
    // A started application's update check asks nobody outside this machine (a refused local port).
    ::setenv("ZORVAN_UPDATE_SERVER", "http://127.0.0.1:9", 1);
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

// A program that a test has started as a process of its own: waited for with a bound, and ended (SIGTERM,
// then SIGKILL) when the test lets go of it; and a bounded wait for any condition.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct StartedProgram {
  pid_t pid = -1;
  // The wait status, or -1 when the program has not ended within the time.
  int wait(int timeoutSeconds) {
    for (int i = 0; i < timeoutSeconds * 20 && pid > 0; i++) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);  // a stopped program takes its signal only once it runs again
    if (wait(10) == -1) {
      ::kill(pid, SIGKILL);
      wait(10);
    }
  }
  ~StartedProgram() { stop(); }
};

// Starts args[0] (looked up on PATH when it names no folder) with args. Its standard error, and with alsoStdout
// its standard output too, goes to logFile; env is set for the program alone.
inline StartedProgram startProgram(std::vector<std::string> args, const std::string &logFile, bool alsoStdout,
                                   const std::vector<std::pair<const char *, const char *>> &env = {}) {
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  StartedProgram started;
  started.pid = ::fork();
  if (started.pid == 0) {
    if (FILE *log = std::fopen(logFile.c_str(), "w")) {
      if (alsoStdout) ::dup2(fileno(log), 1);
      ::dup2(fileno(log), 2);
    }
    for (const auto &[name, value] : env) ::setenv(name, value, 1);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return started;
}

inline bool waitFor(const std::function<bool()> &condition, int seconds) {
  for (int i = 0; i < seconds * 20; i++) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// A program that a test has started as a process of its own: waited for with a bound, and ended (SIGTERM,
// then SIGKILL) when the test lets go of it; and a bounded wait for any condition.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <thread>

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

inline bool waitFor(const std::function<bool()> &condition, int seconds) {
  for (int i = 0; i < seconds * 20; i++) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

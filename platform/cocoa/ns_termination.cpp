// The termination signals of the application: each one becomes a byte in a pipe, and the main thread's
// event loop turns it into a terminate request, so that a logout or a Ctrl+C ends the application the way its
// Quit command does (a running conversion stopped at a whole frame, its project written) rather than at once.
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>

#include "ns_appkit.h"
#include "ns_foundation.h"

namespace {

int signalPipe[2] = {-1, -1};

extern "C" void onTerminationSignal(int signo) {
  const int saved = errno;
  const unsigned char byte = (unsigned char)signo;
  // A full pipe already holds a request: this one may be lost.
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void NSTerminateOnSignals(NSApplication *app) {
  if (signalPipe[0] >= 0) return;
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    NSLog("cannot take the termination signals: %s", std::strerror(errno));
    return;
  }
  auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, app);
  QObject::connect(notifier, &QSocketNotifier::activated, app, [app] {
    unsigned char byte = 0;
    int signo = 0;
    while (::read(signalPipe[0], &byte, 1) == 1) signo = byte;
    if (!signo) return;
    NSLog("%s: quitting", strsignal(signo));
    app->terminate(nullptr);
  });

  struct sigaction action = {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  // Restarted, the system calls of every thread (a conversion's reads and writes) go on undisturbed.
  action.sa_flags = SA_RESTART;
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaction(signo, &action, nullptr);
}

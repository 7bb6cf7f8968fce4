// zorvan-convert input.mpg output.dv: converts one MPEG file into one DV stream file.
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "ffStartup.h"
#include "qt_movies.h"
#include "stop_signals.h"
#include "zorvan.h"

int main(int argc, char **argv) {
  // basename may write into its argument: give it a copy.
  std::string self = argc > 0 && argv[0] ? argv[0] : "zorvan-convert";
  const char *name = basename(self.data());
  OSErr err = noErr;
  struct stat old;
  std::jthread oldOutput;  // lets the old output's pages go; joined on the way out

  if (argc != 3) {
    fprintf(stderr, "usage: %s input.mpg output.dv\n", name);
    exit(1);
  }
  // Past a file-size limit (ulimit -f) a write then fails like one to a full disk, and the file is cut back
  // to its whole frames, instead of the process being killed in the middle of a frame.
  signal(SIGXFSZ, SIG_IGN);
  ZorvanCatchStopSignals();
  EnterMovies();  // a failed start shows as the conversion's status
  av_register_all();
  // An old output never survives, whatever becomes of the conversion; but an output path that names the
  // input is left for the conversion to refuse, so that the input is not lost. Only a file or a symbolic link
  // is removed: a device, pipe or socket at the path stays what it is, and the conversion writes into it.
  // The name goes at once; the file's pages go at its last close, which for a large old output takes tens
  // of milliseconds: a thread of its own makes that close while the conversion starts.
  if (!ZorvanSameFile(argv[1], argv[2]) && lstat(argv[2], &old) == 0 &&
      (S_ISREG(old.st_mode) || S_ISLNK(old.st_mode))) {
    int held = S_ISREG(old.st_mode) ? open(argv[2], O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
    unlink(argv[2]);
    if (held >= 0) {
      try {
        oldOutput = std::jthread([held] { close(held); });
      } catch (const std::system_error &) {
        close(held);
      }
    }
  }

  ZorvanStep step = ZorvanStep::setUp;
  err = ZorvanTranscodeReporting(argv[1], argv[2], nullptr, nullptr, nullptr, &step);
  if (err) {
    // First the failure in words, naming the path it concerns; then the status, as scripts read it.
    ZorvanFailure failure = ZorvanDescribeFailure(err, step);
    const char *path = failure.path == ZorvanPathConcerned::input ? argv[1] : argv[2];
    fprintf(stderr, "%s: %s: %s\n", name, path, failure.words.c_str());
    fprintf(stderr, "err is %d\n", err);
  }
  // Stopped by a signal, the program answers as the signal would have ended it; a failed conversion is
  // reported to the shell as a failure.
  if (int signo = ZorvanStopSignal()) return ZorvanStopExitStatus(signo);
  return err ? 1 : 0;
}

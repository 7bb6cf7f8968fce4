// Preloaded into zorvan-convert by the tests: watches every open of one path for writing. Each such open
// appends its flags (hexadecimal, one line each) to a log file, and, when asked, a symbolic link is planted
// at the path just before the first open that would create it: the race that another user of a shared
// folder could win, made certain.
//   ZORVAN_WATCH_PATH      the path to watch, as the program is given it
//   ZORVAN_WATCH_LOG       the log file
//   ZORVAN_WATCH_LINK_TO   when set, the link's target
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using OpenFn = int (*)(const char *, int, ...);
using OpenatFn = int (*)(int, const char *, int, ...);
bool planted = false;

void watch(const char *path, int flags) {
  const char *watched = std::getenv("ZORVAN_WATCH_PATH");
  const char *log = std::getenv("ZORVAN_WATCH_LOG");
  if (!watched || !log || !path || std::strcmp(path, watched) != 0) return;
  if ((flags & O_ACCMODE) == O_RDONLY) return;
  const char *target = std::getenv("ZORVAN_WATCH_LINK_TO");
  if (target && (flags & O_CREAT) && !planted) {
    planted = true;
    ::symlink(target, path);
  }
  static OpenFn realOpen = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
  int fd = realOpen(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[32];
  int n = std::snprintf(line, sizeof line, "%x\n", unsigned(flags));
  if (::write(fd, line, size_t(n)) != n) {
  }
  ::close(fd);
}

mode_t modeOf(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(ap, int)) : 0; }

}  // namespace

extern "C" {

#define WATCHED_OPEN(name)                                                         \
  int name(const char *path, int flags, ...) {                                     \
    static OpenFn real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, #name));        \
    va_list ap;                                                                    \
    va_start(ap, flags);                                                           \
    mode_t mode = modeOf(flags, ap);                                               \
    va_end(ap);                                                                    \
    watch(path, flags);                                                            \
    return real(path, flags, mode);                                                \
  }
#define WATCHED_OPENAT(name)                                                       \
  int name(int dir, const char *path, int flags, ...) {                            \
    static OpenatFn real = reinterpret_cast<OpenatFn>(dlsym(RTLD_NEXT, #name));    \
    va_list ap;                                                                    \
    va_start(ap, flags);                                                           \
    mode_t mode = modeOf(flags, ap);                                               \
    va_end(ap);                                                                    \
    watch(path, flags);                                                            \
    return real(dir, path, flags, mode);                                           \
  }

WATCHED_OPEN(open)
WATCHED_OPEN(open64)
WATCHED_OPENAT(openat)
WATCHED_OPENAT(openat64)
}

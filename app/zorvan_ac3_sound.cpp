/*
 * Runs the two AC-3 programs as child processes, each writing its standard output into a temporary
 * file made beforehand. zorvanDecodeAC3 makes both files with zorvanCreateTemporaryFile and logs
 * each command with zorvanCommandDescription. It then runs extract_a52 into the .ac3 descriptor,
 * and a52dec on that file's path into the .aif descriptor, both through zorvanRunToFile.
 * zorvanRunToFile polls the child until it ends or its deadline passes. The same limit applies to
 * each program on its own, so the whole decode may take up to twice it.
 */
#include "zorvan_ac3_sound.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include <QFile>

#include "ns_files.h"
#include "ns_foundation.h"

std::chrono::milliseconds zorvanOutsideProgramTimeout(int64_t inputBytes) {
  // The input's size in whole MiB (the shift by 20) is added to sixty seconds: a 3 GiB input
  // (3221225472 bytes) gives 60 + 3072 = 3132 s. A negative size counts as 0.
  return std::chrono::seconds(60) + std::chrono::seconds(std::max<int64_t>(inputBytes, 0) >> 20);
}

bool zorvanDecodeAC3(const QString &folder, const QString &inputPath,
                     const std::function<void(const QString &)> &status, QString *ac3Path, QString *aifPath,
                     bool *timedOut, const QString &programFolder, std::optional<std::chrono::milliseconds> timeout) {
  *timedOut = false;
  ZorvanTemporaryFile ac3 = zorvanCreateTemporaryFile(folder, QStringLiteral(".ac3"));
  // errno is read right after each creation, because later calls can change it before the log line
  // reads it. The second value replaces the first only when the .aif file could not be made.
  int savedErrno = errno;
  ZorvanTemporaryFile aif = zorvanCreateTemporaryFile(folder, QStringLiteral(".aif"));
  if (aif.path.isEmpty()) savedErrno = errno;
  const QString a52_extractOutputPath = ac3.path;
  const QString a52_decodeOutputPath = aif.path;
  *ac3Path = a52_extractOutputPath;
  *aifPath = a52_decodeOutputPath;
  // Each program writes through the descriptor that made its file: the name is never opened again, so nothing
  // put in its place meanwhile is written.
  auto closeBoth = [&] {
    if (ac3.fd >= 0) ::close(ac3.fd);
    if (aif.fd >= 0) ::close(aif.fd);
    // Resetting both to -1 makes a second call close nothing twice.
    ac3.fd = aif.fd = -1;
  };
  if (a52_extractOutputPath.isEmpty() || a52_decodeOutputPath.isEmpty()) {
    // The file that was made is still open here and its path is already in *ac3Path or *aifPath,
    // so the caller can remove it.
    closeBoth();
    NSLog("cannot make the temporary sound files in %s: %s; converting without the AC3 sound",
          fileSystemRepresentation(folder).constData(), std::strerror(savedErrno));
    return false;
  }

  QString executableDir = programFolder.isEmpty()
                              ? stringByDeletingLastPathComponent(NSBundle::mainBundle()->executablePath())
                              : programFolder;
  QString extractPath = stringByAppendingPathComponent(executableDir, QStringLiteral("extract_a52"));
  QString decodePath = stringByAppendingPathComponent(executableDir, QStringLiteral("a52dec"));
  // "--" ends extract_a52's options: an input named like one ("-s.vob") is still the input.
  const QStringList extractArguments{QStringLiteral("--"), inputPath};
  NSLog("extract command is %s",
        qPrintable(zorvanCommandDescription(extractPath, extractArguments, a52_extractOutputPath)));
  NSLog("decode command is %s",
        qPrintable(zorvanCommandDescription(decodePath, {QStringLiteral("-o"), QStringLiteral("aif"),
                                                         a52_extractOutputPath},
                                            a52_decodeOutputPath)));

  struct stat input;
  // A failed stat gives 0 bytes, so the limit falls back to the one-minute base.
  const int64_t inputBytes = ::stat(fileSystemRepresentation(inputPath).constData(), &input) == 0 ? input.st_size : 0;
  const std::chrono::milliseconds limit = timeout.value_or(zorvanOutsideProgramTimeout(inputBytes));
  auto reportHung = [&](const char *program) {
    NSLog("%s did not end within %.1f s and was stopped; %s is not converted", program, double(limit.count()) / 1000.0,
          fileSystemRepresentation(inputPath).constData());
  };

  if (status) status(QStringLiteral("Extracting AC3 audio"));
  int result = zorvanRunToFile(fileSystemRepresentation(extractPath),
                               {QByteArray("--"), fileSystemRepresentation(inputPath)}, ac3.fd, limit, timedOut);
  NSLog("extract returned %d\n", result);
  // Every return after the files were made goes through closeBoth, so neither descriptor outlives
  // the call.
  if (*timedOut) {
    closeBoth();
    reportHung("extract_a52");
    return false;
  }

  if (status) status(QStringLiteral("Decoding AC3 audio"));
  result = zorvanRunToFile(fileSystemRepresentation(decodePath),
                           {QByteArray("-o"), QByteArray("aif"), fileSystemRepresentation(a52_extractOutputPath)},
                           aif.fd, limit, timedOut);
  NSLog("decode returned %d\n", result);
  // Both descriptors stay open across both runs and are closed only once the decode has ended.
  closeBoth();
  if (*timedOut) {
    reportHung("a52dec");
    return false;
  }
  return true;
}

ZorvanTemporaryFile zorvanCreateTemporaryFile(const QString &folder, const QString &suffix) {
  QByteArray suffixBytes = QFile::encodeName(suffix);
  QByteArray pattern =
      fileSystemRepresentation(stringByAppendingPathComponent(folder, QStringLiteral("a52_extract-XXXXXX"))) +
      suffixBytes;
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemps rewrites the six X's in place and leaves the last suffixBytes.size() bytes
  // untouched, so it needs this writable, NUL-ended copy. O_CLOEXEC keeps the descriptor out of
  // every later program, except where dup2 puts it on standard output.
  int fd = ::mkostemps(name.data(), int(suffixBytes.size()), O_CLOEXEC);
  if (fd < 0) return {};
  return {QFile::decodeName(name.data()), fd};
}

int zorvanRunToFile(const QByteArray &program, const QList<QByteArray> &arguments, int outputFd,
                    std::chrono::milliseconds timeout, bool *timedOut) {
  using Clock = std::chrono::steady_clock;
  // Everything the child needs is made before the fork: after it, the child only redirects and executes.
  std::vector<QByteArray> storage;
  storage.push_back(program);
  for (const QByteArray &a : arguments) storage.push_back(a);
  std::vector<char *> argv;
  // argv points into storage's buffers, so storage must stay unchanged until execv. argv[0] is the
  // program, which serves both as the path and as the program's name.
  for (QByteArray &s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  if (timedOut) *timedOut = false;
  // *timedOut is cleared before this early return, so a run that never starts reads false.
  if (outputFd < 0) return -1;
  const Clock::time_point deadline = Clock::now() + timeout;
  pid_t pid = ::fork();
  if (pid == 0) {
    // A group of its own, so that a program that hangs is stopped with whatever it has started.
    ::setpgid(0, 0);
    // A failed redirection exits with 127, the same code as a failed execv, so the parent cannot
    // tell the two apart.
    if (::dup2(outputFd, STDOUT_FILENO) < 0) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) return -1;
  ::setpgid(pid, pid);  // made here too, so that the group is there before the first kill
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child still runs, which lets the loop check the deadline every
    // 20 ms. An interrupted wait is simply tried again.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // This wait reaps the killed child so that no zombie remains. The status it leaves then reports
  // the end by SIGKILL.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (timedOut) *timedOut = true;
  return status;
}

QString zorvanCommandDescription(const QString &program, const QStringList &arguments, const QString &outputPath) {
  auto quoted = [](QString s) {
    // Backslashes are doubled before quotes are escaped, so the backslash added for a quote is not
    // doubled again: a"b becomes "a\"b".
    s.replace(u'\\', QStringLiteral("\\\\"));
    s.replace(u'"', QStringLiteral("\\\""));
    return u'"' + s + u'"';
  };
  QStringList parts{quoted(program)};
  for (const QString &a : arguments) parts << quoted(a);
  parts << QStringLiteral(">") << quoted(outputPath);
  return parts.join(u' ');
}

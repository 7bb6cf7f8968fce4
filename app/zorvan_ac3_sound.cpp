#include "zorvan_ac3_sound.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <QFile>

#include "ns_files.h"
#include "ns_foundation.h"

bool zorvanDecodeAC3(const QString &folder, const QString &inputPath,
                     const std::function<void(const QString &)> &status, QString *ac3Path, QString *aifPath) {
  QString a52_extractOutputPath = zorvanCreateTemporaryFile(folder, QStringLiteral(".ac3"));
  int savedErrno = errno;
  QString a52_decodeOutputPath = zorvanCreateTemporaryFile(folder, QStringLiteral(".aif"));
  if (a52_decodeOutputPath.isEmpty()) savedErrno = errno;
  *ac3Path = a52_extractOutputPath;
  *aifPath = a52_decodeOutputPath;
  if (a52_extractOutputPath.isEmpty() || a52_decodeOutputPath.isEmpty()) {
    NSLog("cannot make the temporary sound files in %s: %s; converting without the AC3 sound",
          fileSystemRepresentation(folder).constData(), std::strerror(savedErrno));
    return false;
  }

  QString executableDir = stringByDeletingLastPathComponent(NSBundle::mainBundle()->executablePath());
  QString extractPath = stringByAppendingPathComponent(executableDir, QStringLiteral("extract_a52"));
  QString decodePath = stringByAppendingPathComponent(executableDir, QStringLiteral("a52dec"));
  NSLog("extract command is %s",
        qPrintable(zorvanCommandDescription(extractPath, {inputPath}, a52_extractOutputPath)));
  NSLog("decode command is %s",
        qPrintable(zorvanCommandDescription(decodePath, {QStringLiteral("-o"), QStringLiteral("aif"),
                                                         a52_extractOutputPath},
                                            a52_decodeOutputPath)));

  if (status) status(QStringLiteral("Extracting AC3 audio"));
  int result = zorvanRunToFile(fileSystemRepresentation(extractPath), {fileSystemRepresentation(inputPath)},
                               fileSystemRepresentation(a52_extractOutputPath));
  NSLog("extract returned %d\n", result);

  if (status) status(QStringLiteral("Decoding AC3 audio"));
  result = zorvanRunToFile(fileSystemRepresentation(decodePath),
                           {QByteArray("-o"), QByteArray("aif"), fileSystemRepresentation(a52_extractOutputPath)},
                           fileSystemRepresentation(a52_decodeOutputPath));
  NSLog("decode returned %d\n", result);
  return true;
}

QString zorvanCreateTemporaryFile(const QString &folder, const QString &suffix) {
  QByteArray suffixBytes = QFile::encodeName(suffix);
  QByteArray pattern =
      fileSystemRepresentation(stringByAppendingPathComponent(folder, QStringLiteral("a52_extract-XXXXXX"))) +
      suffixBytes;
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkstemps(name.data(), int(suffixBytes.size()));
  if (fd < 0) return QString();
  ::close(fd);
  return QFile::decodeName(name.data());
}

int zorvanRunToFile(const QByteArray &program, const QList<QByteArray> &arguments, const QByteArray &outputPath) {
  // Everything the child needs is made before the fork: after it, the child only redirects and executes.
  std::vector<QByteArray> storage;
  storage.push_back(program);
  for (const QByteArray &a : arguments) storage.push_back(a);
  std::vector<char *> argv;
  for (QByteArray &s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  int fd = ::open(outputPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(fd, STDOUT_FILENO) < 0) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fd);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return status;
}

QString zorvanCommandDescription(const QString &program, const QStringList &arguments, const QString &outputPath) {
  auto quoted = [](QString s) {
    s.replace(u'\\', QStringLiteral("\\\\"));
    s.replace(u'"', QStringLiteral("\\\""));
    return u'"' + s + u'"';
  };
  QStringList parts{quoted(program)};
  for (const QString &a : arguments) parts << quoted(a);
  parts << QStringLiteral(">") << quoted(outputPath);
  return parts.join(u' ');
}

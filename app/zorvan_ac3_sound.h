// AC-3 sound through the two outside programs beside the executable: extract_a52 takes the input's AC-3
// stream into a temporary ".ac3" file, a52dec turns that into a temporary ".aif" file for the conversion.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

#include <chrono>
#include <optional>

// Turns the AC-3 sound of the input at `inputPath` into an AIFF file in `folder`, announcing each program's
// start with status(). The programs are those in `programFolder`, or beside the executable when it is empty.
// The temporary files made are named in *ac3Path and *aifPath (empty for one not made), for their removal
// after the conversion. The answer is false when they could not both be made (the conversion then goes
// without them) and when a program did not end within its time-out (zorvanOutsideProgramTimeout of the
// input's size unless `timeout` is given): it is then stopped, *timedOut is set, and the input is not to be
// converted. The programs' results are logged and not otherwise looked at.
bool zorvanDecodeAC3(const QString &folder, const QString &inputPath,
                     const std::function<void(const QString &)> &status, QString *ac3Path, QString *aifPath,
                     bool *timedOut, const QString &programFolder = QString(),
                     std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// How long an outside program may take over an input of `inputBytes`: a minute, and a second more for each
// MiB (both programs go through their input many times faster than that, even from a slow disk).
std::chrono::milliseconds zorvanOutsideProgramTimeout(int64_t inputBytes);

// A new, empty file "<folder>/a52_extract-XXXXXX<suffix>" that did not exist before (mkstemps): its path and
// the descriptor open on it for writing (closed on exec), which the caller closes. An empty path and -1
// when none could be made.
struct ZorvanTemporaryFile {
  QString path;
  int fd = -1;
};
ZorvanTemporaryFile zorvanCreateTemporaryFile(const QString &folder, const QString &suffix);

// Starts `program` directly with `arguments` (no command interpreter, in a process group of its own), its
// standard output on the descriptor `outputFd`, and waits for it, at most `timeout`: a program still running
// then is killed with its group, waited for, and *timedOut (when given) is set. The answer is the
// termination status as waitpid reports it: 0 for a normal end with exit code 0; a program that cannot be
// started ends with exit code 127; -1 when no process could be made.
int zorvanRunToFile(const QByteArray &program, const QList<QByteArray> &arguments, int outputFd,
                    std::chrono::milliseconds timeout = std::chrono::hours(24), bool *timedOut = nullptr);
// A one-line description of such a start for the log: program and arguments quoted, then "> file".
QString zorvanCommandDescription(const QString &program, const QStringList &arguments, const QString &outputPath);

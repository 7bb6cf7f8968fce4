// AC-3 sound through the two outside programs beside the executable: extract_a52 takes the input's AC-3
// stream into a temporary ".ac3" file, a52dec turns that into a temporary ".aif" file for the conversion.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// Turns the AC-3 sound of the input at `inputPath` into an AIFF file in `folder`, announcing each program's
// start with status(). The temporary files made are named in *ac3Path and *aifPath (empty for one not made),
// for their removal after the conversion; the answer is false when they could not both be made, and the
// conversion then goes without them. The programs' results are logged and not otherwise looked at.
bool zorvanDecodeAC3(const QString &folder, const QString &inputPath,
                     const std::function<void(const QString &)> &status, QString *ac3Path, QString *aifPath);

// Makes a new, empty file "<folder>/a52_extract-XXXXXX<suffix>" that did not exist before (mkstemps); its
// path, or an empty string when none could be made.
QString zorvanCreateTemporaryFile(const QString &folder, const QString &suffix);
// Starts `program` directly with `arguments` (no command interpreter), its standard output on `outputPath`
// (created, or emptied, before the start), and waits for it. The answer is the termination status as
// waitpid reports it: 0 for a normal end with exit code 0; a program that cannot be started ends with
// exit code 127; -1 when no process could be made.
int zorvanRunToFile(const QByteArray &program, const QList<QByteArray> &arguments, const QByteArray &outputPath);
// A one-line description of such a start for the log: program and arguments quoted, then "> file".
QString zorvanCommandDescription(const QString &program, const QStringList &arguments, const QString &outputPath);

// The preflight's rules apart from the windows: which paths a request stands for, and the sheet's message.
#pragma once

#include <QString>
#include <QStringList>

// The request's paths with every existing folder replaced by every entry below it, at any depth, whose own
// name does not begin with "." (sub-folders included; the folder itself is not taken). Other paths are taken
// as they are. Nothing is sorted and duplicates stay.
QStringList zorvanExpandDroppedPaths(const QStringList &droppedPaths);

// The preflight sheet's message: how many inputs are refused and how many accepted, then the refused paths
// and, when some were accepted, the accepted ones, each path on a line of its own that begins with a tab (the
// sheet shows each such run of lines as a list of its own).
QString zorvanPreflightMessage(const QStringList &problemFilenames, const QStringList &filenames);

// What a path names, for the probe: only regular files are ever opened by the engine. A FIFO would hold the
// thread that opens it until some writer comes, and a device may never end.
enum class ZorvanEntryKind {
  RegularFile,  // a regular file, or a link to one; its size in bytes in *byteCount
  Missing,      // nothing there (the probe refuses it, as it refuses any file that does not open)
  Other,        // a folder, FIFO, device or socket, or a file that cannot be opened: refused unopened
};
// Looks without waiting: lstat, then a non-blocking open and fstat of what the path names.
ZorvanEntryKind zorvanLookAtEntry(const QString &path, double *byteCount);

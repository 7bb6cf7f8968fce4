// The preflight's rules apart from the windows: which paths a request stands for, and the sheet's message.
#pragma once

#include <QString>
#include <QStringList>

// The request's paths with every existing folder replaced by every entry below it, at any depth, whose own
// name does not begin with "." (sub-folders included; the folder itself is not taken). Other paths are taken
// as they are. Nothing is sorted and duplicates stay.
QStringList zorvanExpandDroppedPaths(const QStringList &droppedPaths);

// The preflight sheet's message: the refused paths and, when some were accepted, the accepted ones.
QString zorvanPreflightMessage(const QStringList &problemFilenames, const QStringList &filenames);

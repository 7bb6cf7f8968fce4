// The iMovie project file that lists every clip of a batch: its text (CR line ends) and the file itself
// (HFS type 'TeXT', creator 'Hway').
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

// "iMovie Project File" ... "AudioTrackMute: 0 0 0", CR after each line; PAL when palCount is not 0.
QString zorvanProjectFileHeader(int32_t palCount);
// The name with every control character (and line or paragraph separator) replaced by "?": the project
// file's records end at a carriage return, so a name must never hold one, nor anything that reads as a line
// break.
QString zorvanWithoutControlCharacters(const QString &name);
// Appends the five lines of one clip entry (names without control characters, as above); shelfIndex k gives the shelf position k % 3, k / 3; timestamp is
// in seconds since 1 January 2001 UTC.
void zorvanAppendClipEntry(QString *projectFileList, const QString &clipName, const QString &fileName,
                           int32_t frames, int32_t shelfIndex, double timestamp);
// The file's bytes: header and entries, UTF-8 (plain ASCII for ASCII names).
QByteArray zorvanProjectFileBytes(int32_t palCount, const QString &projectFileList);
// Creates or replaces the file at `path` with those bytes, type and creator; false when it could not.
bool zorvanWriteProjectFile(const QString &path, int32_t palCount, const QString &projectFileList);

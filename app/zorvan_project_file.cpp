/*
 * Builds the project file's text: a fixed header, then the clip entries that zorvanAppendClipEntry
 * adds to a list the caller keeps. zorvanProjectFileBytes joins the two and encodes them as UTF-8,
 * and zorvanWriteProjectFile writes them with HFS type and creator. Entries are appended first,
 * then the file is written once.
 */
#include "zorvan_project_file.h"

#include <QVariantMap>

#include "mac_types.h"
#include "ns_files.h"

QString zorvanProjectFileHeader(int32_t palCount) {
  // Each line ends in CR alone; the video standard is the only field that changes.
  return QStringLiteral(
             "iMovie Project File\r\rExternal Version: 3.0\rVersion: 0.9\r\rVolumeMarkerVersion: 1\r"
             "VideoStandard: %1\rProjectSelection: 0 -1 -1\rPlayHead: 0\rAudioTrackMute: 0 0 0\r")
      .arg(palCount ? QStringLiteral("PAL") : QStringLiteral("NTSC"));
}

QString zorvanWithoutControlCharacters(const QString &name) {
  QString clean = name;
  for (QChar &ch : clean) {
    const QChar::Category category = ch.category();
    if (category == QChar::Other_Control || category == QChar::Separator_Line ||
        category == QChar::Separator_Paragraph)
      ch = u'?';
  }
  return clean;
}

void zorvanAppendClipEntry(QString *projectFileList, const QString &clipName, const QString &fileName,
                           int32_t frames, int32_t shelfIndex, double timestamp) {
  QString file = zorvanWithoutControlCharacters(fileName);
  // Spaces in the file name become colons, while the clip name keeps its spaces: "Tape 1-0.dv" is
  // written as "Tape:1-0.dv".
  file.replace(u' ', u':');
  *projectFileList += QStringLiteral("Shelf: ") + zorvanWithoutControlCharacters(clipName) +
                      QStringLiteral("\r  File: ") + file + u'\r';
  *projectFileList += QString::asprintf("  Frames: %d In:0 Out:%d Thumb:0\r", frames, frames);
  *projectFileList += QString::asprintf("  ShelfXY: %d %d\r", shelfIndex % 3, shelfIndex / 3);
  *projectFileList += QString::asprintf("  Timestamp: %f\r", timestamp);
}

QByteArray zorvanProjectFileBytes(int32_t palCount, const QString &projectFileList) {
  // The list is appended as text, never read as a format.
  return (zorvanProjectFileHeader(palCount) + projectFileList).toUtf8();
}

bool zorvanWriteProjectFile(const QString &path, int32_t palCount, const QString &projectFileList) {
  // Type and creator are given as attributes of the created file, not as bytes of its content.
  QVariantMap attributes{{NSFileHFSCreatorCode, uint(FOUR_CC("Hway"))}, {NSFileHFSTypeCode, uint(FOUR_CC("TeXT"))}};
  QByteArray data = zorvanProjectFileBytes(palCount, projectFileList);
  return NSFileManager::defaultManager()->createFileAtPathContentsAttributes(path, &data, attributes);
}

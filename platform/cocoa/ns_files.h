// File manager and file handle stand-ins over POSIX calls.
//
// Paths are QStrings; a path's bytes on disk are its file-system representation (QFile::encodeName, UTF-8
// on this system). HFS type and creator codes are kept in the FinderInfo extended attribute
// ("user.com.apple.FinderInfo", 32 bytes: type, then creator, big-endian) where the file system takes user
// extended attributes; where it does not, a file goes without them and nothing fails.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <memory>
#include <optional>

// Keys of a file's attribute dictionary.
extern const QString NSFileSize;             // qulonglong: bytes
extern const QString NSFileType;             // NSFileTypeRegular, NSFileTypeDirectory, ...
extern const QString NSFileHFSTypeCode;      // uint (a four-character code)
extern const QString NSFileHFSCreatorCode;   // uint
extern const QString NSFilePosixPermissions; // uint
extern const QString NSFileTypeRegular;
extern const QString NSFileTypeDirectory;
extern const QString NSFileTypeSymbolicLink;
extern const QString NSFileTypeUnknown;

class NSFileManager {
 public:
  static NSFileManager *defaultManager();

  // Whether something exists at the path (links followed); *isDirectory tells whether it is a folder.
  bool fileExistsAtPathIsDirectory(const QString &path, bool *isDirectory) const;
  // Every entry below the folder at every depth, relative to it, sub-folders included, each folder's entries
  // in byte order of their names and a sub-folder's entries right after it. Linked folders are listed, not
  // entered. None when the folder cannot be listed; an unreadable sub-folder adds no entries.
  std::optional<QStringList> subpathsAtPath(const QString &path) const;
  // Makes one folder; true only when this call made it (an existing folder or any failure is false). On a
  // failure *errorNumber (when given) receives the system's reason, an errno value (EEXIST: something is there).
  bool createDirectoryAtPathAttributes(const QString &path, const QVariantMap &attributes,
                                       int *errorNumber = nullptr) const;
  // Creates the file, or replaces the content of an existing one, with `contents` (none: empty), then sets
  // the attributes given (HFS type and creator, POSIX permissions). False when the file cannot be written.
  bool createFileAtPathContentsAttributes(const QString &path, const QByteArray *contents,
                                          const QVariantMap &attributes) const;
  // Removes a file, a link or a folder with everything in it. The handler is not used (pass null).
  bool removeFileAtPathHandler(const QString &path, void *handler) const;
  // Size, type, permissions and, when present, HFS type and creator; none when nothing is at the path.
  // traverseLink false describes a link itself.
  std::optional<QVariantMap> fileAttributesAtPathTraverseLink(const QString &path, bool traverseLink) const;
  // The path as the bytes that the system's file calls take.
  QByteArray fileSystemRepresentationWithPath(const QString &path) const;
};

// NSString's fileSystemRepresentation: the default manager's fileSystemRepresentationWithPath.
QByteArray fileSystemRepresentation(const QString &path);

class NSFileHandle {
 public:
  // None when the file cannot be opened for reading.
  static std::unique_ptr<NSFileHandle> fileHandleForReadingAtPath(const QString &path);
  ~NSFileHandle();
  NSFileHandle(const NSFileHandle &) = delete;
  NSFileHandle &operator=(const NSFileHandle &) = delete;
  // Moves to the end and answers the offset there: the file's size.
  uint64_t seekToEndOfFile();
  void closeFile();

 private:
  explicit NSFileHandle(int fd) : fd_(fd) {}
  int fd_;
};

/*
 * Offers POSIX-backed file operations under Foundation-style names: a process-wide NSFileManager
 * that checks, lists, creates, removes and describes files, and an NSFileHandle that owns one
 * read-only descriptor. Every path passes through QFile::encodeName before any system call.
 * Attributes travel as a QVariantMap keyed by the NS* string constants. Permissions map to the
 * mode bits, while HFS type and creator codes live in the first two big-endian 32-bit words of a
 * 32-byte extended attribute.
 */
#include "ns_files.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

const QString NSFileSize = QStringLiteral("NSFileSize");
const QString NSFileType = QStringLiteral("NSFileType");
const QString NSFileHFSTypeCode = QStringLiteral("NSFileHFSTypeCode");
const QString NSFileHFSCreatorCode = QStringLiteral("NSFileHFSCreatorCode");
const QString NSFilePosixPermissions = QStringLiteral("NSFilePosixPermissions");
const QString NSFileTypeRegular = QStringLiteral("NSFileTypeRegular");
const QString NSFileTypeDirectory = QStringLiteral("NSFileTypeDirectory");
const QString NSFileTypeSymbolicLink = QStringLiteral("NSFileTypeSymbolicLink");
const QString NSFileTypeUnknown = QStringLiteral("NSFileTypeUnknown");

namespace {

constexpr const char kFinderInfo[] = "user.com.apple.FinderInfo";
// The attribute is used only at exactly this length; a value of any other length counts as absent.
constexpr size_t kFinderInfoSize = 32;

std::string fsPath(const QString &path) { return QFile::encodeName(path).toStdString(); }

// Writes the most significant byte first, so 0x41424344 is stored as the bytes 41 42 43 44.
void putBigEndian(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

uint32_t getBigEndian(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Sets type and creator in the FinderInfo attribute, keeping its other bytes. A file system without user
// extended attributes (or a refusal) leaves the file without them: that is not a failure of the file.
void setHFSCodes(const std::string &path, const QVariantMap &attributes) {
  bool hasType = attributes.contains(NSFileHFSTypeCode);
  bool hasCreator = attributes.contains(NSFileHFSCreatorCode);
  if (!hasType && !hasCreator) return;
  uint8_t info[kFinderInfoSize] = {};
  ssize_t n = ::getxattr(path.c_str(), kFinderInfo, info, sizeof info);
  // A missing or differently sized attribute is replaced by zeros, so only the requested codes end
  // up non-zero.
  if (n != ssize_t(kFinderInfoSize)) std::memset(info, 0, sizeof info);
  // The type takes bytes 0 to 3 and the creator bytes 4 to 7; the other 24 bytes keep what was
  // read.
  if (hasType) putBigEndian(info, attributes.value(NSFileHFSTypeCode).toUInt());
  if (hasCreator) putBigEndian(info + 4, attributes.value(NSFileHFSCreatorCode).toUInt());
  ::setxattr(path.c_str(), kFinderInfo, info, sizeof info, 0);
}

void listFolder(const std::string &folder, const QString &prefix, QStringList *out) {
  DIR *d = ::opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (struct dirent *e = ::readdir(d)) {
    // Leaving out the self and parent entries keeps the recursion from looping.
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // Byte-wise sorting makes the listing independent of directory order; each folder's name is
  // followed at once by its own contents, then by its next sibling.
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    QString rel = prefix.isEmpty() ? QFile::decodeName(name.c_str())
                                   : prefix + u'/' + QFile::decodeName(name.c_str());
    out->append(rel);
    std::string full = folder + "/" + name;
    struct stat st;
    // lstat lists a link to a folder without entering it, so linked cycles are not followed; a
    // subfolder that cannot be opened is listed without contents.
    if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) listFolder(full, rel, out);
  }
}

}  // namespace

NSFileManager *NSFileManager::defaultManager() {
  // Created on first use, with thread-safe static initialization, and never destroyed.
  static NSFileManager *m = new NSFileManager;
  return m;
}

bool NSFileManager::fileExistsAtPathIsDirectory(const QString &path, bool *isDirectory) const {
  struct stat st;
  // When stat fails, st is unset, but the && below keeps it from being read.
  bool exists = !path.isEmpty() && ::stat(fsPath(path).c_str(), &st) == 0;
  if (isDirectory) *isDirectory = exists && S_ISDIR(st.st_mode);
  return exists;
}

std::optional<QStringList> NSFileManager::subpathsAtPath(const QString &path) const {
  std::string folder = fsPath(path);
  // Opening the folder here tells a missing or unreadable folder (none) from an empty one (an
  // empty list).
  DIR *d = ::opendir(folder.c_str());
  if (!d) return std::nullopt;
  ::closedir(d);
  QStringList out;
  listFolder(folder, QString(), &out);
  return out;
}

bool NSFileManager::createDirectoryAtPathAttributes(const QString &path, const QVariantMap &attributes,
                                                    int *errorNumber) const {
  if (path.isEmpty()) {
    if (errorNumber) *errorNumber = ENOENT;
    return false;
  }
  mode_t mode = attributes.contains(NSFilePosixPermissions) ? mode_t(attributes.value(NSFilePosixPermissions).toUInt())
                                                            : 0777;
  if (::mkdir(fsPath(path).c_str(), mode) == 0) return true;
  // errno is read right after mkdir, before another call can overwrite it.
  if (errorNumber) *errorNumber = errno;
  return false;
}

bool NSFileManager::createFileAtPathContentsAttributes(const QString &path, const QByteArray *contents,
                                                       const QVariantMap &attributes) const {
  std::string p = fsPath(path);
  if (p.empty()) return false;
  mode_t mode = attributes.contains(NSFilePosixPermissions) ? mode_t(attributes.value(NSFilePosixPermissions).toUInt())
                                                            : 0666;
  // An existing file is emptied and rewritten; the mode given here only takes effect when the file
  // is created.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = true;
  if (contents) {
    const char *data = contents->constData();
    size_t left = size_t(contents->size());
    while (left > 0) {
      ssize_t w = ::write(fd, data, left);
      // An interrupted write is retried, and a write of zero bytes counts as failure so the loop
      // cannot spin forever.
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      data += w;
      left -= size_t(w);
    }
  }
  // A failed close also fails the call, since write errors may surface only there.
  if (::close(fd) != 0) ok = false;
  if (!ok) return false;
  // chmod after closing sets the requested bits exactly, without the umask, even on a file that
  // already existed.
  if (attributes.contains(NSFilePosixPermissions)) ::chmod(p.c_str(), mode);
  setHFSCodes(p, attributes);
  return true;
}

bool NSFileManager::removeFileAtPathHandler(const QString &path, void *) const {
  if (path.isEmpty()) return false;
  std::error_code ec;
  std::uintmax_t n = std::filesystem::remove_all(std::filesystem::path(fsPath(path)), ec);
  // remove_all returns how many entries it removed, so a path that does not exist gives 0 and
  // therefore false.
  return !ec && n > 0;
}

std::optional<QVariantMap> NSFileManager::fileAttributesAtPathTraverseLink(const QString &path,
                                                                           bool traverseLink) const {
  std::string p = fsPath(path);
  struct stat st;
  if (p.empty() || (traverseLink ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return std::nullopt;
  QVariantMap a;
  a.insert(NSFileSize, qulonglong(st.st_size));
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits.
  a.insert(NSFilePosixPermissions, uint(st.st_mode & 07777));
  // With traverseLink false a link describes itself and reads as a symbolic link; with true, its
  // target is described.
  a.insert(NSFileType, S_ISREG(st.st_mode)   ? NSFileTypeRegular
                       : S_ISDIR(st.st_mode) ? NSFileTypeDirectory
                       : S_ISLNK(st.st_mode) ? NSFileTypeSymbolicLink
                                             : NSFileTypeUnknown);
  uint8_t info[kFinderInfoSize];
  ssize_t n = traverseLink ? ::getxattr(p.c_str(), kFinderInfo, info, sizeof info)
                           : ::lgetxattr(p.c_str(), kFinderInfo, info, sizeof info);
  // Both codes are reported only when the attribute holds exactly 32 bytes; otherwise both keys
  // are absent.
  if (n == ssize_t(kFinderInfoSize)) {
    a.insert(NSFileHFSTypeCode, uint(getBigEndian(info)));
    a.insert(NSFileHFSCreatorCode, uint(getBigEndian(info + 4)));
  }
  return a;
}

QByteArray NSFileManager::fileSystemRepresentationWithPath(const QString &path) const {
  return QFile::encodeName(path);
}

QByteArray fileSystemRepresentation(const QString &path) {
  return NSFileManager::defaultManager()->fileSystemRepresentationWithPath(path);
}

std::unique_ptr<NSFileHandle> NSFileHandle::fileHandleForReadingAtPath(const QString &path) {
  int fd = ::open(fsPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  // Failure gives no handle; on success the handle owns the descriptor and closes it when
  // destroyed.
  if (fd < 0) return nullptr;
  return std::unique_ptr<NSFileHandle>(new NSFileHandle(fd));
}

NSFileHandle::~NSFileHandle() { closeFile(); }

uint64_t NSFileHandle::seekToEndOfFile() {
  if (fd_ < 0) return 0;
  off_t end = ::lseek(fd_, 0, SEEK_END);
  // An lseek error returns 0, the same as an empty file; on success the position stays at the end.
  return end < 0 ? 0 : uint64_t(end);
}

void NSFileHandle::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 means a second closeFile or the destructor does nothing.
  fd_ = -1;
}

#include "mac_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// Paths are checked one folder at a time through directory descriptors (openat), so that a path of any
// length is handled the same way: the kernel's PATH_MAX limits only what one call sees, never the folder
// depth that a specification can name.
namespace {

// An alias record: this tag, then the target's full path (no NUL; a path never holds one).
constexpr char kAliasTag[4] = {'z', 'a', 'l', '1'};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { reset(-1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The current folder, however long (getcwd refuses paths beyond its buffer: grow it).
bool currentFolder(std::string *out) {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      *out = buf.data();
      return true;
    }
    if (errno != ERANGE || buf.size() > (1u << 24)) return false;
    buf.resize(buf.size() * 2);
  }
}

// The folders of an absolute path, with empty and "." components dropped ("//a/./b" -> {"a", "b"}).
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

OSErr folderStatus(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return dirNFErr;
    case EACCES:
    case EPERM:
      return permErr;
    case ENAMETOOLONG:
    case ELOOP:
      return bdNamErr;
    default:
      return OSErrFromErrno(e);
  }
}

}  // namespace

OSErr OSErrFromErrno(int e) {
  switch (e) {
    case 0:
      return noErr;
    case ENOENT:
      return fnfErr;
    case ENOTDIR:
      return dirNFErr;
    case EACCES:
    case EPERM:
      return permErr;
    case EROFS:
      return wrPermErr;
    case ENAMETOOLONG:
    case ELOOP:
    case EINVAL:
      return bdNamErr;
    case EEXIST:
      return dupFNErr;
    case ENOSPC:
    case EDQUOT:
      return dskFulErr;
    case EBUSY:
    case ETXTBSY:
      return fBsyErr;
    case ENOMEM:
      return memFullErr;
    default:
      return ioErr;
  }
}

OSErr NativePathNameToFSSpec(const char *pathName, FSSpec *spec, [[maybe_unused]] long flags) {
  if (!pathName || !spec) return paramErr;
  std::string_view path(pathName);
  if (path.empty()) return bdNamErr;

  std::string absolute;
  if (path.front() != '/') {
    if (!currentFolder(&absolute)) return OSErrFromErrno(errno);
    absolute += '/';
  }
  absolute += path;

  // The leaf is what follows the last '/'; a path ending in '/' names no file.
  size_t slash = absolute.rfind('/');
  std::string_view leaf = std::string_view(absolute).substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == "..") return bdNamErr;
  if (leaf.size() > NAME_MAX) return bdNamErr;

  std::vector<std::string_view> folders = components(std::string_view(absolute).substr(0, slash));
  std::string parent;
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return folderStatus(errno);
  for (std::string_view c : folders) {
    std::string name(c);
    int next = ::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) return folderStatus(errno);
    dir.reset(next);
    parent += '/';
    parent += c;
  }
  if (parent.empty()) parent += '/';  // the root: no folder on the way

  std::string leafName(leaf);
  struct stat st;
  OSErr err = noErr;
  if (::fstatat(dir.get(), leafName.c_str(), &st, 0) != 0) {
    if (errno == ENOENT) {
      err = fnfErr;  // the folder exists: the file specification names a file about to be made
    } else if (errno == ELOOP && ::fstatat(dir.get(), leafName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      err = noErr;  // a symbolic link that loops still exists as a leaf
    } else {
      return OSErrFromErrno(errno);
    }
  }

  spec->vRefNum = 0;
  spec->parID = 0;
  spec->parentPath = std::move(parent);
  spec->name = std::move(leafName);
  return err;
}

std::string FSSpecPath(const FSSpec *spec) {
  if (!spec) return std::string();
  std::string path = spec->parentPath;
  if (path.empty() || path.back() != '/') path += '/';
  path += spec->name;
  return path;
}

OSErr FSSpecToNativePathName(const FSSpec *spec, char *pathName, long maxPathSize, [[maybe_unused]] long flags) {
  if (!spec || !pathName || maxPathSize <= 0) return paramErr;
  std::string path = FSSpecPath(spec);
  if (path.size() + 1 > size_t(maxPathSize)) return bdNamErr;
  std::memcpy(pathName, path.c_str(), path.size() + 1);
  return noErr;
}

OSErr NewAlias([[maybe_unused]] const FSSpec *fromFile, const FSSpec *target, AliasHandle *alias) {
  // Aliases here always record the full path, so the one relative to fromFile is the same record.
  return NewAliasMinimal(target, alias);
}

OSErr NewAliasMinimal(const FSSpec *target, AliasHandle *alias) {
  if (!alias) return paramErr;
  *alias = nullptr;
  if (!target || target->name.empty() || target->parentPath.empty() || target->parentPath.front() != '/')
    return paramErr;
  std::string record(kAliasTag, sizeof kAliasTag);
  record += FSSpecPath(target);
  Handle h = nullptr;
  OSErr err = PtrToHand(record.data(), &h, long(record.size()));
  if (err) return err;
  *alias = h;
  return noErr;
}

OSErr ResolveAlias([[maybe_unused]] const FSSpec *fromFile, AliasHandle alias, FSSpec *target, Boolean *wasChanged) {
  if (wasChanged) *wasChanged = false;
  if (!alias || !*alias || !target) return paramErr;
  Size size = GetHandleSize(alias);
  if (size <= Size(sizeof kAliasTag) || std::memcmp(*alias, kAliasTag, sizeof kAliasTag) != 0) return paramErr;
  std::string path(*alias + sizeof kAliasTag, size_t(size) - sizeof kAliasTag);
  size_t slash = path.rfind('/');
  if (path.front() != '/' || slash == std::string::npos || slash + 1 == path.size()) return paramErr;
  target->vRefNum = 0;
  target->parID = 0;
  target->parentPath = slash == 0 ? std::string("/") : path.substr(0, slash);
  target->name = path.substr(slash + 1);
  return noErr;
}

// Mac alias records as movie files hold them in 'alis' data references: written for a file other than the
// movie, and resolved back to a path when the movie is read.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/intreadwrite.h>
}

#include "qt_atom_writer.h"
#include "qt_movie_io.h"

namespace qtm {

namespace {

std::vector<std::string> splitPath(const std::string &path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

bool exists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string folderOf(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::vector<uint8_t> macAliasRecord(const std::string &target, const std::string &fromMovie) {
  // Levels: from the movie's folder up to the folder both paths share, then down to the target.
  std::vector<std::string> from = splitPath(folderOf(fromMovie)), to = splitPath(target);
  size_t common = 0;
  while (common < from.size() && common + 1 < to.size() && from[common] == to[common]) common++;
  const uint16_t nlvlFrom = uint16_t(from.size() - common + 1);
  const uint16_t nlvlTo = uint16_t(to.size() - common);
  const std::string name = to.empty() ? std::string() : to.back();
  const std::string folder = to.size() >= 2 ? to[to.size() - 2] : std::string();

  AtomWriter w;
  w.u32(0);           // user type
  w.u16(0);           // record size, patched below
  w.u16(2);           // version
  w.u16(0);           // kind: a file
  w.pstring("", 28);  // volume name: the one volume, unnamed
  w.u32(0);           // volume creation date
  w.type("H+\0\0");   // file system type (two bytes) and disk type (two bytes)
  w.u32(0);           // parent folder ID
  std::string shortName = name.substr(0, 63);
  w.pstring(shortName.c_str(), 64);
  w.u32(0);           // file number
  w.u32(0);           // file creation date
  w.u32(0);           // file type
  w.u32(0);           // creator
  w.u16(nlvlFrom);
  w.u16(nlvlTo);
  w.u32(0);           // volume attributes
  w.u16(0);           // volume file system ID
  w.zeros(10);
  auto extra = [&](uint16_t type, const std::string &s) {
    w.u16(type);
    w.u16(uint16_t(std::min<size_t>(s.size(), 0xFFFF)));
    w.bytes().insert(w.bytes().end(), s.begin(), s.begin() + long(std::min<size_t>(s.size(), 0xFFFF)));
    if (s.size() & 1) w.u8(0);
  };
  extra(0, folder);  // the parent folder's name
  std::string colons = target;  // the volume-relative path in the classic form: ':' between the names
  std::replace(colons.begin(), colons.end(), '/', ':');
  extra(2, colons);
  extra(18, target);  // the POSIX path
  w.u16(0xFFFF);
  w.u16(0);
  std::vector<uint8_t> &b = w.bytes();
  const uint16_t size = uint16_t(std::min<size_t>(b.size(), 0xFFFF));
  AV_WB16(b.data() + 4, size);
  return b;
}

std::string pathOfMacAlias(const uint8_t *p, size_t n, const std::string &moviePath) {
  if (n < 150) return std::string();
  std::string name(reinterpret_cast<const char *>(p + 51), std::min<size_t>(p[50], 63));
  std::string volume(reinterpret_cast<const char *>(p + 11), std::min<size_t>(p[10], 27));
  const uint16_t nlvlFrom = AV_RB16(p + 130), nlvlTo = AV_RB16(p + 132);
  std::string absolute, posix;
  size_t at = 150;
  while (at + 4 <= n) {
    int16_t type = int16_t(AV_RB16(p + at));
    size_t len = AV_RB16(p + at + 2);
    at += 4;
    if (type == -1 || at + len > n) break;
    std::string s(reinterpret_cast<const char *>(p + at), len);
    if (type == 18) posix = s;
    if (type == 2) {
      if (!volume.empty() && s.compare(0, volume.size(), volume) == 0) s.erase(0, volume.size());
      std::replace(s.begin(), s.end(), ':', '/');
      if (s.empty() || s[0] != '/') s.insert(s.begin(), '/');
      absolute = s;
    }
    at += len + (len & 1);
  }
  std::string target = !posix.empty() ? posix : absolute;
  if (!target.empty() && exists(target)) return target;
  // The same way from the movie's folder: nlvlFrom - 1 folders up, then the target's last nlvlTo names.
  if (nlvlFrom > 0 && nlvlTo > 0 && !target.empty()) {
    std::vector<std::string> parts = splitPath(target);
    if (nlvlTo <= parts.size()) {
      std::string rel = folderOf(moviePath);
      for (int i = 1; i < nlvlFrom; i++) rel += "/..";
      for (size_t i = parts.size() - nlvlTo; i < parts.size(); i++) rel += "/" + parts[i];
      if (exists(rel)) return rel;
    }
  }
  if (target.empty() && !name.empty()) return folderOf(moviePath) + "/" + name;
  return target;
}

}  // namespace qtm

// QuickTime movie files: the 'moov' atom written from the movie model and read back into it.
//
// Layout of a file we write: 'ftyp' ("qt  "), a 'wide' atom and the 'mdat' atom holding the samples in the order
// they were added, then 'moov'. Every track has 'tkhd', 'edts'/'elst' (when it has edits) and 'mdia' with
// 'mdhd', 'hdlr', and 'minf' ('vmhd' or 'smhd', a data handler 'hdlr', 'dinf'/'dref', 'stbl' with 'stsd',
// 'stts', 'stss' when some samples are not key frames, 'stsc', 'stsz' and 'stco' or 'co64').
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "qt_movie_io.h"
#include "qt_movies.h"

namespace qtm {

namespace {

// ---- big-endian bytes ----

uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
// Reads four bytes big-endian; callers must make sure all four lie inside their buffer, as rd16
// and rd64 need two and eight.
uint32_t rd32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t rd64(const uint8_t *p) { return uint64_t(rd32(p)) << 32 | rd32(p + 4); }

// Builds atoms by appending big-endian fields to one growing vector; an atom is opened with begin,
// filled, and closed with end, and inner atoms must be closed before the atom around them.
class AtomWriter {
 public:
  std::vector<uint8_t> &bytes() { return b_; }
  void u8(uint8_t v) { b_.push_back(v); }
  void u16(uint16_t v) { u8(uint8_t(v >> 8)), u8(uint8_t(v)); }
  void u32(uint32_t v) { u16(uint16_t(v >> 16)), u16(uint16_t(v)); }
  void u64(uint64_t v) { u32(uint32_t(v >> 32)), u32(uint32_t(v)); }
  void type(const char *t) { b_.insert(b_.end(), t, t + 4); }
  void zeros(size_t n) { b_.insert(b_.end(), n, 0); }
  void raw(const std::vector<uint8_t> &v) { b_.insert(b_.end(), v.begin(), v.end()); }
  // Writes a Pascal string: a length byte, the bytes, then zeros up to fieldSize bytes in all when
  // fieldSize is larger. pstring("abc", 8) gives 03 'a' 'b' 'c' and four zeros; with fieldSize 0
  // only n + 1 bytes are written.
  void pstring(const char *s, size_t fieldSize = 0) {
    size_t n = std::strlen(s);
    u8(uint8_t(n));
    b_.insert(b_.end(), s, s + n);
    if (fieldSize > n + 1) zeros(fieldSize - n - 1);
  }
  // Leaves a zero size as a placeholder and returns the offset of that size field, which end needs
  // to patch it.
  size_t begin(const char *t) {
    size_t at = b_.size();
    u32(0);
    type(t);
    return at;
  }
  // The size runs from the atom's own size field to the current end, so it counts the 8-byte
  // header and every child written since begin.
  void end(size_t at) {
    uint32_t size = uint32_t(b_.size() - at);
    b_[at] = uint8_t(size >> 24), b_[at + 1] = uint8_t(size >> 16), b_[at + 2] = uint8_t(size >> 8),
    b_[at + 3] = uint8_t(size);
  }
  // The identity matrix: 1.0 in 16.16 for the two scale entries and 1.0 in 2.30 for the last
  // entry.
  void matrix() {
    const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (uint32_t v : m) u32(v);
  }

 private:
  std::vector<uint8_t> b_;
};

// ---- sample descriptions: field layout (offset, width) of the fixed parts ----

struct Field {
  // Where one integer of a description's fixed part sits, and its width in bytes: 2 or 4.
  uint8_t offset, width;
};
// The 16-byte header every description starts with; the 16-bit value at byte 14 is the data
// reference index that descriptionToFile checks.
constexpr Field kHeaderFields[] = {{0, 4}, {4, 4}, {8, 4}, {12, 2}, {14, 2}};
// Every 2- and 4-byte integer of the image fixed part, in order; bytes 50 to 81 are left out
// because convert copies them without swapping.
constexpr Field kImageFields[] = {{0, 4},  {4, 4},  {8, 4},  {12, 2}, {14, 2}, {16, 2}, {18, 2},
                                  {20, 4}, {24, 4}, {28, 4}, {32, 2}, {34, 2}, {36, 4}, {40, 4},
                                  {44, 4}, {48, 2}, {82, 2}, {84, 2}};  // the name at 50..81 is bytes
// The sound fields run without gaps from byte 0 to byte 35, which is kSoundFixedSize.
constexpr Field kSoundFields[] = {{0, 4},  {4, 4},  {8, 4},  {12, 2}, {14, 2}, {16, 2}, {18, 2},
                                  {20, 4}, {24, 2}, {26, 2}, {28, 2}, {30, 2}, {32, 4}};
constexpr size_t kSoundFixedSize = 36;
constexpr size_t kHeaderFixedSize = 16;

template <size_t N>
void swapFields(const Field (&fields)[N], const uint8_t *from, uint8_t *to, bool toFile) {
  // Toward the file, each value is read in host order and written high byte first; from the file,
  // it is read with rd16 or rd32 and stored in host order. memcpy keeps unaligned offsets legal.
  // Bytes that no field covers are never written, so they keep whatever the caller's buffer held.
  for (const Field &f : fields) {
    uint32_t v = 0;
    if (toFile) {
      if (f.width == 4) {
        uint32_t x;
        std::memcpy(&x, from + f.offset, 4);
        v = x;
        to[f.offset] = uint8_t(v >> 24), to[f.offset + 1] = uint8_t(v >> 16), to[f.offset + 2] = uint8_t(v >> 8),
        to[f.offset + 3] = uint8_t(v);
      } else {
        uint16_t x;
        std::memcpy(&x, from + f.offset, 2);
        to[f.offset] = uint8_t(x >> 8), to[f.offset + 1] = uint8_t(x);
      }
    } else if (f.width == 4) {
      uint32_t x = rd32(from + f.offset);
      std::memcpy(to + f.offset, &x, 4);
    } else {
      uint16_t x = rd16(from + f.offset);
      std::memcpy(to + f.offset, &x, 2);
    }
  }
}

// Media types other than video and sound get only the common 16-byte header converted; everything
// after it is copied as it stands.
size_t fixedSizeOf(OSType mediaType) {
  return mediaType == VideoMediaType   ? kImageDescriptionFixedSize
         : mediaType == SoundMediaType ? kSoundFixedSize
                                       : kHeaderFixedSize;
}

// Both buffers must hold at least fixedSizeOf(mediaType) bytes; each caller pads its input to that
// size first.
void convert(OSType mediaType, const uint8_t *from, uint8_t *to, bool toFile) {
  if (mediaType == VideoMediaType) {
    swapFields(kImageFields, from, to, toFile);
    std::memcpy(to + 50, from + 50, 32);
  } else if (mediaType == SoundMediaType) {
    swapFields(kSoundFields, from, to, toFile);
  } else {
    swapFields(kHeaderFields, from, to, toFile);
  }
}

// Whole atoms only: in-memory descriptions may carry padding after their fixed part.
std::vector<uint8_t> wholeAtoms(const uint8_t *p, size_t n) {
  // Copies atoms while each one has a size of at least 8 and fits in what is left, and stops at
  // the first that does not. With n = 20, an atom of size 12 and then 8 zero bytes, the zero size
  // stops the walk and 12 bytes come back.
  std::vector<uint8_t> out;
  size_t at = 0;
  while (at + 8 <= n) {
    uint32_t size = rd32(p + at);
    if (size < 8 || size > n - at) break;
    out.insert(out.end(), p + at, p + at + size);
    at += size;
  }
  return out;
}

// ---- alias records ----

std::vector<std::string> splitPath(const std::string &path) {
  std::vector<std::string> parts;
  size_t at = 0;
  // Empty names from leading, trailing or doubled slashes are skipped, so "/a//b/" and "a/b" both
  // give {"a", "b"}.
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
  // Only regular files count: a missing path or a folder gives false.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string folderOf(const std::string &path) {
  // "/a/b" gives "/a", "/x" gives "/", and a bare name gives ".".
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Seconds since the start of 1904, the Mac epoch, obtained by adding the 1904-to-1970 offset to
// the Unix time and keeping the low 32 bits.
uint32_t macTimeNow() { return uint32_t(uint64_t(std::time(nullptr)) + 2082844800u); }

}  // namespace

std::vector<uint8_t> descriptionToFile(OSType mediaType, const std::vector<uint8_t> &native) {
  const size_t fixed = fixedSizeOf(mediaType);
  std::vector<uint8_t> in = native;
  // A native description shorter than its fixed part is padded with zeros, so the conversion never
  // reads past it.
  if (in.size() < fixed) in.resize(fixed, 0);
  std::vector<uint8_t> out(fixed, 0);
  convert(mediaType, in.data(), out.data(), true);
  std::vector<uint8_t> rest;
  // For video, only whole atoms after the fixed part go to the file, which drops padding of an
  // in-memory description. Other types keep their tail byte for byte.
  if (mediaType == VideoMediaType)
    rest = wholeAtoms(in.data() + fixed, in.size() - fixed);
  else
    rest.assign(in.begin() + long(fixed), in.end());  // kept as the file had it
  out.insert(out.end(), rest.begin(), rest.end());
  // The size field is rewritten with the length actually produced, since the native size may have
  // counted padding that wholeAtoms dropped.
  const uint32_t size = uint32_t(out.size());
  out[0] = uint8_t(size >> 24), out[1] = uint8_t(size >> 16), out[2] = uint8_t(size >> 8), out[3] = uint8_t(size);
  // A pixel map's own format is no codec of a file: 32-bit ARGB pixels are the 'raw ' codec at depth 32.
  if (mediaType == VideoMediaType && rd32(out.data() + 4) == k32ARGBPixelFormat) std::memcpy(out.data() + 4, "raw ", 4);
  // Only the low byte needs setting: a 16-bit value of 0 means the high byte is already 0, so the
  // index becomes 1.
  if (rd16(out.data() + 14) == 0) out[15] = 1;  // descriptions made in memory may leave the data reference 0
  return out;
}

std::vector<uint8_t> descriptionFromFile(OSType mediaType, const uint8_t *p, size_t n) {
  const size_t fixed = fixedSizeOf(mediaType);
  std::vector<uint8_t> in(p, p + n);
  // A description in the file shorter than its fixed part is padded with zeros, so the result is
  // never shorter than fixedSizeOf(mediaType).
  if (in.size() < fixed) in.resize(fixed, 0);
  std::vector<uint8_t> out(in.size(), 0);
  convert(mediaType, in.data(), out.data(), false);
  // The bytes after the fixed part, such as image extension atoms or the sound version-1 fields,
  // stay big-endian as in the file; soundFrameBytes therefore reads them with rd32.
  std::copy(in.begin() + long(fixed), in.end(), out.begin() + long(fixed));
  // The size field becomes the host-order length of the vector, max(n, fixed), whatever the file
  // stated.
  const int32_t size = int32_t(out.size());
  std::memcpy(out.data(), &size, 4);
  return out;
}

std::vector<uint8_t> macAliasRecord(const std::string &target, const std::string &fromMovie) {
  // Levels: from the movie's folder up to the folder both paths share, then down to the target.
  std::vector<std::string> from = splitPath(folderOf(fromMovie)), to = splitPath(target);
  size_t common = 0;
  while (common < from.size() && common + 1 < to.size() && from[common] == to[common]) common++;
  // Example: movie /a/b/m.mov and target /a/c/x.dv give from {a, b}, to {a, c, x.dv}, common 1, so
  // nlvlFrom 2 and nlvlTo 2. pathOfMacAlias then climbs nlvlFrom - 1 = 1 folder from /a/b and
  // appends c/x.dv.
  const uint16_t nlvlFrom = uint16_t(from.size() - common + 1);
  const uint16_t nlvlTo = uint16_t(to.size() - common);
  const std::string name = to.empty() ? std::string() : to.back();
  // The target's parent folder name, empty when the target has no folder part.
  const std::string folder = to.size() >= 2 ? to[to.size() - 2] : std::string();

  AtomWriter w;
  w.u32(0);           // user type
  w.u16(0);           // record size, patched below
  w.u16(2);           // version
  w.u16(0);           // kind: a file
  // One zero length byte and 27 zeros: a 28-byte field.
  w.pstring("", 28);  // volume name: the one volume, unnamed
  w.u32(0);           // volume creation date
  w.type("H+\0\0");   // file system type (two bytes) and disk type (two bytes)
  w.u32(0);           // parent folder ID
  // Cut to 63 bytes so that the length byte and the name fill exactly the 64-byte field. The fixed
  // part written up to the ten zeros below is 150 bytes, the layout pathOfMacAlias reads.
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
  // Each extra item is a 16-bit type, a 16-bit length and the bytes, padded to an even length with
  // one zero.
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
  // Type 0xFFFF with length 0 ends the extra items; the reader stops at type -1.
  w.u16(0xFFFF);
  w.u16(0);
  std::vector<uint8_t> &b = w.bytes();
  // The record's total length goes into bytes 4 and 5, capped at 0xFFFF.
  const uint16_t size = uint16_t(std::min<size_t>(b.size(), 0xFFFF));
  b[4] = uint8_t(size >> 8), b[5] = uint8_t(size);
  return b;
}

std::string pathOfMacAlias(const uint8_t *p, size_t n, const std::string &moviePath) {
  // Records shorter than the 150-byte fixed part written by macAliasRecord give an empty path. The
  // name's length byte sits at 50, the volume name's at 10, and the level counts at 130 and 132.
  if (n < 150) return std::string();
  // The lengths are capped to the fields' sizes, 63 and 27, so both strings stay inside the fixed
  // part.
  std::string name(reinterpret_cast<const char *>(p + 51), std::min<size_t>(p[50], 63));
  std::string volume(reinterpret_cast<const char *>(p + 11), std::min<size_t>(p[10], 27));
  const uint16_t nlvlFrom = rd16(p + 130), nlvlTo = rd16(p + 132);
  std::string absolute, posix;
  size_t at = 150;
  while (at + 4 <= n) {
    int16_t type = int16_t(rd16(p + at));
    size_t len = rd16(p + at + 2);
    at += 4;
    // A type of -1 ends the list. An item whose length runs past n also stops the walk, and the
    // items read before it are kept.
    if (type == -1 || at + len > n) break;
    std::string s(reinterpret_cast<const char *>(p + at), len);
    if (type == 18) posix = s;
    if (type == 2) {
      // The classic path loses its volume name and ':' becomes '/'; with volume "Disk", "Disk:a:b"
      // becomes ":a:b", then "/a/b".
      if (!volume.empty() && s.compare(0, volume.size(), volume) == 0) s.erase(0, volume.size());
      std::replace(s.begin(), s.end(), ':', '/');
      if (s.empty() || s[0] != '/') s.insert(s.begin(), '/');
      absolute = s;
    }
    at += len + (len & 1);
  }
  // Order of choice: the POSIX item over the classic path, then the path rebuilt from the movie's
  // folder, then the movie's folder plus the short name. Last comes the stored path even when no
  // file is there.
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

// ---- writing ----

namespace {

void writeSampleTable(AtomWriter &w, const MediaRecord &media) {
  size_t stbl = w.begin("stbl");

  size_t stsd = w.begin("stsd");
  w.u32(0);
  w.u32(uint32_t(media.descriptions.size()));
  // Every description goes out in big-endian file form; stsd's own version and flags word is 0.
  for (const auto &d : media.descriptions) w.raw(descriptionToFile(media.type, d));
  w.end(stsd);

  // stts: runs of equal durations
  std::vector<std::pair<uint32_t, uint32_t>> stts;
  // Consecutive runs with the same duration share one entry, and each entry counts at most
  // 0x7FFFFFFF samples. Runs (3 samples, duration 1), (2, 1), (1, 2) give (5, 1) and (1, 2).
  for (const SampleRun &r : media.runs) {
    int64_t left = r.count;
    while (left > 0) {
      uint32_t n = uint32_t(std::min<int64_t>(left, 0x7FFFFFFF));
      if (!stts.empty() && stts.back().second == uint32_t(r.duration) && stts.back().first + uint64_t(n) <= 0x7FFFFFFF)
        stts.back().first += n;
      else
        stts.emplace_back(n, uint32_t(r.duration));
      left -= n;
    }
  }
  size_t a = w.begin("stts");
  w.u32(0);
  w.u32(uint32_t(stts.size()));
  for (auto &e : stts) w.u32(e.first), w.u32(e.second);
  w.end(a);

  // Without stss every sample counts as a sync sample, so the table is written only when some run
  // is marked mediaSampleNotSync. Sync sample numbers are 1-based, from firstSample.
  bool allSync = std::all_of(media.runs.begin(), media.runs.end(),
                             [](const SampleRun &r) { return !(r.flags & mediaSampleNotSync); });
  if (!allSync) {
    std::vector<uint32_t> sync;
    for (const SampleRun &r : media.runs)
      if (!(r.flags & mediaSampleNotSync))
        for (int64_t i = 0; i < r.count; i++) sync.push_back(uint32_t(r.firstSample + i + 1));
    a = w.begin("stss");
    w.u32(0);
    w.u32(uint32_t(sync.size()));
    for (uint32_t s : sync) w.u32(s);
    w.end(a);
  }

  // Chunks: each run is split into chunks of at most kChunk samples, all of one description.
  constexpr int64_t kChunk = 4096;
  struct Chunk {
    int64_t offset;
    uint32_t samples;
    uint32_t desc;
  };
  std::vector<Chunk> chunks;
  // A run's samples are taken as contiguous: chunk i starts i samples times r.size past the run's
  // offset, and no chunk spans two runs. A run of 10000 samples becomes chunks of 4096, 4096 and
  // 1808.
  for (const SampleRun &r : media.runs)
    for (int64_t i = 0; i < r.count; i += kChunk)
      chunks.push_back(Chunk{r.offset + i * int64_t(r.size), uint32_t(std::min(kChunk, r.count - i)),
                             uint32_t(r.descIndex)});
  a = w.begin("stsc");
  w.u32(0);
  // The entry count is only known after the loop, so a zero is written here and patched once the
  // entries are in.
  size_t countAt = w.bytes().size();
  w.u32(0);
  uint32_t entries = 0;
  for (size_t i = 0; i < chunks.size(); i++) {
    // A new entry begins only where the samples per chunk or the description change from the chunk
    // before; chunk numbers are 1-based.
    if (i == 0 || chunks[i].samples != chunks[i - 1].samples || chunks[i].desc != chunks[i - 1].desc) {
      w.u32(uint32_t(i + 1)), w.u32(chunks[i].samples), w.u32(chunks[i].desc);
      entries++;
    }
  }
  auto &b = w.bytes();
  b[countAt] = uint8_t(entries >> 24), b[countAt + 1] = uint8_t(entries >> 16), b[countAt + 2] = uint8_t(entries >> 8),
  b[countAt + 3] = uint8_t(entries);
  w.end(a);

  // stsz: uncompressed sound counts sample frames of size 1, as QuickTime writes it
  bool pcmSound = media.type == SoundMediaType && !media.descriptions.empty() &&
                  std::all_of(media.descriptions.begin(), media.descriptions.end(), [](const std::vector<uint8_t> &d) {
                    return d.size() >= kSoundFixedSize &&
                           reinterpret_cast<const SoundDescription *>(d.data())->version == 0;
                  });
  bool sameSize = std::all_of(media.runs.begin(), media.runs.end(),
                              [&](const SampleRun &r) { return r.size == media.runs.front().size; });
  a = w.begin("stsz");
  w.u32(0);
  // One constant size serves when all runs share a size; otherwise each sample's size is listed,
  // one entry per sample.
  if (pcmSound || media.runs.empty() || sameSize) {
    w.u32(pcmSound ? 1 : media.runs.empty() ? 0 : media.runs.front().size);
    w.u32(uint32_t(media.sampleCount));
  } else {
    w.u32(0);
    w.u32(uint32_t(media.sampleCount));
    for (const SampleRun &r : media.runs)
      for (int64_t i = 0; i < r.count; i++) w.u32(r.size);
  }
  w.end(a);

  // One offset past 32 bits switches the whole table to 'co64' with 64-bit offsets.
  bool large = std::any_of(chunks.begin(), chunks.end(), [](const Chunk &c) { return c.offset > 0xFFFFFFFFll; });
  a = w.begin(large ? "co64" : "stco");
  w.u32(0);
  w.u32(uint32_t(chunks.size()));
  for (const Chunk &c : chunks) large ? w.u64(uint64_t(c.offset)) : w.u32(uint32_t(c.offset));
  w.end(a);

  w.end(stbl);
}

void writeTrack(AtomWriter &w, const MovieRecord &movie, const TrackRecord &track, const std::string &moviePath,
                uint32_t now) {
  const MediaRecord &media = *track.media;
  size_t trak = w.begin("trak");

  size_t a = w.begin("tkhd");
  w.u32(track.enabled ? 0x0F : 0x0E);  // version 0; in movie, preview and poster, enabled or not
  w.u32(now), w.u32(now);
  w.u32(uint32_t(track.id));
  w.u32(0);
  w.u32(uint32_t(track.duration()));
  w.zeros(8);
  w.u16(0), w.u16(0);  // layer, alternate group
  w.u16(uint16_t(track.volume));
  w.u16(0);
  w.matrix();
  // Width and height go out as the Fixed values the track holds.
  w.u32(uint32_t(track.width)), w.u32(uint32_t(track.height));
  w.end(a);

  if (!track.edits.empty()) {
    size_t edts = w.begin("edts");
    a = w.begin("elst");
    w.u32(0);
    w.u32(uint32_t(track.edits.size()));
    for (const Edit &e : track.edits) w.u32(uint32_t(e.trackDuration)), w.u32(uint32_t(e.mediaTime)), w.u32(uint32_t(e.rate));
    w.end(a);
    w.end(edts);
  }

  size_t mdia = w.begin("mdia");
  a = w.begin("mdhd");
  // Durations past 32 bits need version 1, which widens the times and the duration to 64 bits; the
  // version is the high byte of the first word.
  bool longDuration = media.duration > 0xFFFFFFFFll;
  w.u32(longDuration ? 0x01000000 : 0);
  if (longDuration) {
    w.u64(now), w.u64(now), w.u32(uint32_t(media.timeScale)), w.u64(uint64_t(media.duration));
  } else {
    w.u32(now), w.u32(now), w.u32(uint32_t(media.timeScale)), w.u32(uint32_t(media.duration));
  }
  w.u16(0), w.u16(0);  // language (English), quality
  w.end(a);

  const bool video = media.type == VideoMediaType, sound = media.type == SoundMediaType;
  a = w.begin("hdlr");
  w.u32(0);
  w.type("mhlr");
  // Component type 'mhlr', the media type as subtype, manufacturer 'appl', then a Pascal-string
  // name with no padding.
  w.u32(media.type);
  w.type("appl");
  w.u32(0), w.u32(0);
  w.pstring(video ? "Video Media Handler" : sound ? "Sound Media Handler" : "Media Handler");
  w.end(a);

  size_t minf = w.begin("minf");
  if (video) {
    a = w.begin("vmhd");
    // Flags 1, then the copy graphics mode and an opcolor of 0x8000 in each of its three
    // components.
    w.u32(1);
    w.u16(0x40);  // graphics mode: copy
    w.u16(0x8000), w.u16(0x8000), w.u16(0x8000);
    w.end(a);
  } else if (sound) {
    a = w.begin("smhd");
    w.u32(0);
    w.u16(0), w.u16(0);
    w.end(a);
  } else {
    // Media that is neither video nor sound gets a 'gmhd' holding 'gmin', with the same mode and
    // opcolor plus two zero words.
    size_t gmhd = w.begin("gmhd");
    a = w.begin("gmin");
    w.u32(0);
    w.u16(0x40);
    w.u16(0x8000), w.u16(0x8000), w.u16(0x8000);
    w.u16(0), w.u16(0);
    w.end(a);
    w.end(gmhd);
  }
  a = w.begin("hdlr");
  w.u32(0);
  w.type("dhlr");
  w.type("alis");
  w.type("appl");
  w.u32(0), w.u32(0);
  w.pstring("Alias Data Handler");
  w.end(a);

  size_t dinf = w.begin("dinf");
  size_t dref = w.begin("dref");
  w.u32(0);
  // There is always at least one entry: media without data references gets a single
  // self-reference, so the count and the entries written agree.
  w.u32(uint32_t(std::max<size_t>(1, media.dataRefs.size())));
  if (media.dataRefs.empty()) {
    a = w.begin("alis");
    w.u32(1);  // self-reference
    w.end(a);
  }
  for (const DataRef &r : media.dataRefs) {
    a = w.begin("alis");
    // A reference to the movie's own file is written as flag 1 with no alias record; readTrack
    // maps flag 1 back to the movie's path.
    if (r.path == moviePath) {
      w.u32(1);
    } else {
      w.u32(0);
      w.raw(macAliasRecord(r.path, moviePath));
    }
    w.end(a);
  }
  w.end(dref);
  w.end(dinf);

  writeSampleTable(w, media);
  w.end(minf);
  w.end(mdia);
  w.end(trak);
}

}  // namespace

OSErr buildMovieHeader(const MovieRecord &movie, const std::string &moviePath, std::vector<uint8_t> *out) {
  AtomWriter w;
  // One time serves as creation and modification time of the movie, of every track and of every
  // media.
  const uint32_t now = macTimeNow();
  size_t moov = w.begin("moov");
  size_t a = w.begin("mvhd");
  w.u32(0);
  w.u32(now), w.u32(now);
  w.u32(uint32_t(movie.timeScale));
  w.u32(uint32_t(movie.duration()));
  w.u32(0x00010000);  // preferred rate
  w.u16(0x0100);      // preferred volume
  w.zeros(10);
  w.matrix();
  w.zeros(24);  // preview, poster, selection and current times
  // The next track ID comes from the movie as it stands; readTrack keeps it above every ID read
  // back.
  long nextID = movie.nextTrackID;
  w.u32(uint32_t(nextID));
  w.end(a);
  // A track whose media never received a sample has no description to give: readers refuse such a track, so it
  // stays out of the file.
  for (const auto &t : movie.tracks)
    if (t->media && !t->media->descriptions.empty()) writeTrack(w, movie, *t, moviePath, now);
  w.end(moov);
  *out = std::move(w.bytes());
  return noErr;
}

// ---- reading ----

namespace {

struct Atom {
  uint32_t type = 0;
  // Points into the buffer that was walked, so an Atom is valid only while that buffer lives.
  const uint8_t *body = nullptr;
  size_t size = 0;
};

// The child atoms of a body; stops at the first atom that does not fit.
std::vector<Atom> children(const uint8_t *p, size_t n) {
  std::vector<Atom> out;
  size_t at = 0;
  while (at + 8 <= n) {
    uint64_t size = rd32(p + at);
    size_t head = 8;
    // Size 1 takes a 64-bit size from the next 8 bytes and a 16-byte header; size 0 runs to the
    // end of the body. A size below its header or past the end stops the walk.
    if (size == 1) {
      if (at + 16 > n) break;
      size = rd64(p + at + 8);
      head = 16;
    } else if (size == 0) {
      size = n - at;
    }
    if (size < head || size > n - at) break;
    out.push_back(Atom{rd32(p + at + 4), p + at + head, size_t(size - head)});
    at += size;
  }
  return out;
}

// The first atom of that type wins; later ones are ignored. The type string is read as four
// big-endian bytes, the same way the atoms' types are.
const Atom *find(const std::vector<Atom> &atoms, const char *type) {
  uint32_t t = rd32(reinterpret_cast<const uint8_t *>(type));
  for (const Atom &a : atoms)
    if (a.type == t) return &a;
  return nullptr;
}

struct Tables {
  std::vector<std::pair<uint32_t, uint32_t>> stts, stscRuns;
  // Flat triples from stsc: first chunk, samples per chunk, description index.
  std::vector<uint32_t> stsc;  // triples
  std::vector<uint32_t> stss;
  bool haveStss = false;
  uint32_t constantSize = 0;
  // Filled only when stsz states no constant size, with one size per sample.
  std::vector<uint32_t> sizes;
  uint32_t sampleCount = 0;
  // Chunk offsets from 'stco' or 'co64', widened to 64 bits either way.
  std::vector<uint64_t> chunks;
};

OSErr readTables(const Atom &stbl, Tables *t) {
  std::vector<Atom> kids = children(stbl.body, stbl.size);
  if (const Atom *a = find(kids, "stts")) {
    if (a->size < 8) return invalidMovie;
    uint32_t n = rd32(a->body + 4);
    // Each count is checked against the atom's size with a 64-bit product before any entry is
    // read, so a huge count cannot overflow or read past the atom. Three stts entries need 24
    // bytes after the 8-byte version and count.
    if (uint64_t(n) * 8 > a->size - 8) return invalidMovie;
    for (uint32_t i = 0; i < n; i++) t->stts.emplace_back(rd32(a->body + 8 + i * 8), rd32(a->body + 12 + i * 8));
  }
  if (const Atom *a = find(kids, "stss")) {
    if (a->size < 8) return invalidMovie;
    uint32_t n = rd32(a->body + 4);
    if (uint64_t(n) * 4 > a->size - 8) return invalidMovie;
    t->haveStss = true;
    for (uint32_t i = 0; i < n; i++) t->stss.push_back(rd32(a->body + 8 + i * 4));
    // Sorted so that buildSamples can walk the sync samples forward once.
    std::sort(t->stss.begin(), t->stss.end());
  }
  if (const Atom *a = find(kids, "stsc")) {
    if (a->size < 8) return invalidMovie;
    uint32_t n = rd32(a->body + 4);
    if (uint64_t(n) * 12 > a->size - 8) return invalidMovie;
    for (uint32_t i = 0; i < n * 3; i++) t->stsc.push_back(rd32(a->body + 8 + i * 4));
  }
  if (const Atom *a = find(kids, "stsz")) {
    if (a->size < 12) return invalidMovie;
    t->constantSize = rd32(a->body + 4);
    t->sampleCount = rd32(a->body + 8);
    if (t->constantSize == 0) {
      if (uint64_t(t->sampleCount) * 4 > a->size - 12) return invalidMovie;
      for (uint32_t i = 0; i < t->sampleCount; i++) t->sizes.push_back(rd32(a->body + 12 + i * 4));
    }
  }
  // When both 'stco' and 'co64' are present, 'stco' is used.
  if (const Atom *a = find(kids, "stco")) {
    if (a->size < 8) return invalidMovie;
    uint32_t n = rd32(a->body + 4);
    if (uint64_t(n) * 4 > a->size - 8) return invalidMovie;
    for (uint32_t i = 0; i < n; i++) t->chunks.push_back(rd32(a->body + 8 + i * 4));
  } else if (const Atom *a = find(kids, "co64")) {
    if (a->size < 8) return invalidMovie;
    uint32_t n = rd32(a->body + 4);
    if (uint64_t(n) * 8 > a->size - 8) return invalidMovie;
    for (uint32_t i = 0; i < n; i++) t->chunks.push_back(rd64(a->body + 8 + i * 8));
  }
  return noErr;
}

// Bytes of one sample frame of uncompressed sound described by d (0 when not known).
uint32_t soundFrameBytes(const std::vector<uint8_t> &d) {
  if (d.size() < kSoundFixedSize) return 0;
  const auto *sd = reinterpret_cast<const SoundDescription *>(d.data());
  // Version 1 gives bytes per frame as the third 32-bit field of its extension, still big-endian
  // as the file had it. Otherwise it is channels times whole bytes per sample: 2 channels of 16
  // bits give 4, and 12-bit samples count 1 byte.
  if (sd->version == 1 && d.size() >= kSoundFixedSize + 16) return rd32(d.data() + kSoundFixedSize + 8);
  return uint32_t(std::max(0, int(sd->numChannels))) * uint32_t(std::max(0, int(sd->sampleSize)) / 8);
}

// Largest picture a track of this toolkit draws or decodes; a header asking for more is refused rather than
// given a world of gigabytes.
constexpr int32_t kMaxPictureSide = 4096;

// Media times are 32-bit at the interface; within that range a time multiplied by any time scale fits int64.
constexpr int64_t kMaxMediaDuration = INT32_MAX;

// The bytes a data reference's samples may lie in: the size of the file it names, or no bound when that file
// cannot be found now (its samples then fail when read).
int64_t dataLimit(const DataRef &ref, const std::string &moviePath, int64_t movieFileSize) {
  // The movie's own file is bounded by the size the caller already has.
  if (ref.path == moviePath) return movieFileSize;
  int64_t size = 0;
  if (!ref.path.empty() && fileSizeOf(ref.path, &size) == noErr) return size;
  return INT64_MAX;
}

// Builds the runs from the tables in time linear in their sizes: the samples of one chunk that share size,
// duration and flags are taken as one stretch, however many they are. Every stretch has to lie inside its data
// file, so no sample asks for more bytes than the file holds.
OSErr buildSamples(MediaRecord *media, const Tables &t, const std::string &moviePath, int64_t movieFileSize) {
  std::vector<int64_t> limits;
  for (const DataRef &r : media->dataRefs) limits.push_back(dataLimit(r, moviePath, movieFileSize));
  size_t sttsEntry = 0;
  // How many samples the current stts entry still covers; zero with an empty table, in which case
  // every sample lasts 1.
  uint64_t sttsLeft = t.stts.empty() ? 0 : t.stts[0].first;
  size_t syncAt = 0;
  uint64_t sample = 0;  // from 0
  // Chunks below this belong to earlier stsc entries. A first chunk below it, which includes chunk
  // 0, is refused, as is a description index outside 1 to the number of descriptions.
  uint64_t nextChunk = 1;  // chunks before it belong to earlier entries
  const size_t entries = t.stsc.size() / 3;
  for (size_t e = 0; e < entries; e++) {
    const uint64_t firstChunk = t.stsc[e * 3], perChunk = t.stsc[e * 3 + 1], desc = t.stsc[e * 3 + 2];
    if (firstChunk < nextChunk || desc < 1 || desc > media->descriptions.size()) return invalidMovie;
    uint64_t lastChunk = t.chunks.size();
    if (e + 1 < entries) {
      const uint64_t following = t.stsc[(e + 1) * 3];
      if (following < firstChunk) return invalidMovie;
      // An entry covers chunks up to the one before the next entry's first chunk, or up to the
      // last chunk for the last entry. A first chunk past the table leaves the entry with no
      // chunks.
      lastChunk = std::min<uint64_t>(lastChunk, following - 1);
    }
    const uint32_t frameBytes =
        media->type == SoundMediaType ? soundFrameBytes(media->descriptions[size_t(desc - 1)]) : 0;
    const DataRef *ref = media->dataRefOfDescription(int32_t(desc));
    const int64_t limit = ref ? limits[size_t(ref - media->dataRefs.data())] : INT64_MAX;
    for (uint64_t c = firstChunk; c <= lastChunk; c++) {
      if (t.chunks[c - 1] > uint64_t(INT64_MAX)) return invalidMovie;
      int64_t offset = int64_t(t.chunks[c - 1]);
      // A chunk takes no more samples than stsz still counts, so samples past sampleCount, and
      // chunks beyond them, get none.
      uint64_t left = std::min<uint64_t>(perChunk, t.sampleCount - sample);
      while (left > 0) {
        uint64_t size = t.constantSize ? t.constantSize : t.sizes[sample];
        // A constant size of 1 on uncompressed sound is the writer's one sample frame per sample;
        // the real bytes come from the description. When they cannot be worked out, the size stays
        // 1.
        if (t.constantSize == 1 && frameBytes) size = frameBytes;
        // With a constant size, a stretch may take every sample left in the chunk. With listed
        // sizes it is one sample at a time.
        uint64_t k = t.constantSize ? left : 1;
        while (sttsLeft == 0 && sttsEntry + 1 < t.stts.size()) sttsLeft = t.stts[++sttsEntry].first;
        const uint64_t duration = t.stts.empty() ? 1 : t.stts[sttsEntry].second;
        if (duration > uint64_t(INT32_MAX)) return invalidMovie;
        // A stretch ends where the stts entry does. With a constant size of 2, 10 samples per
        // chunk and stts (6, 1), (4, 2), the chunk yields 6 samples of duration 1, then 4 of
        // duration 2.
        if (sttsLeft) k = std::min(k, sttsLeft);
        uint32_t flags = 0;
        if (t.haveStss) {
          while (syncAt < t.stss.size() && t.stss[syncAt] < sample + 1) syncAt++;
          if (syncAt < t.stss.size() && t.stss[syncAt] == sample + 1) {
            k = 1;
          } else {
            flags = mediaSampleNotSync;
            if (syncAt < t.stss.size()) k = std::min<uint64_t>(k, t.stss[syncAt] - (sample + 1));
          }
        }
        // k and size are below 2^33 each: their product fits 64 bits.
        const uint64_t bytes = k * size;
        // Written as offset <= limit - bytes so that offset + bytes is never computed and cannot
        // overflow.
        if (bytes > uint64_t(limit) || uint64_t(offset) > uint64_t(limit) - bytes) return invalidMovie;
        // The stretch's time must fit in what is left of kMaxMediaDuration after media->duration.
        if (k * duration > uint64_t(kMaxMediaDuration - media->duration)) return invalidDuration;
        SampleRun run;
        run.count = int64_t(k);
        run.size = uint32_t(size);
        run.duration = TimeValue(duration);
        run.offset = offset;
        run.descIndex = int32_t(desc);
        run.flags = flags;
        media->appendSamples(run);
        offset += int64_t(bytes);
        sample += k;
        left -= k;
        if (sttsLeft) sttsLeft -= k;
      }
    }
    // Keeps nextChunk from going back, so later entries cannot start inside chunks already handed
    // out.
    nextChunk = std::max(nextChunk, lastChunk + 1);
  }
  return noErr;
}

OSErr readTrack(const Atom &trak, MovieRecord *movie, const std::string &moviePath, int64_t fileSize) {
  std::vector<Atom> kids = children(trak.body, trak.size);
  const Atom *tkhd = find(kids, "tkhd");
  const Atom *mdia = find(kids, "mdia");
  // A trak lacking tkhd, mdia, mdhd, hdlr, minf or stbl is passed over with noErr and adds no
  // track. Any error after addTrack fails the whole read.
  if (!tkhd || !mdia) return noErr;  // not a track we can use: skipped
  std::vector<Atom> mdiaKids = children(mdia->body, mdia->size);
  const Atom *mdhd = find(mdiaKids, "mdhd");
  const Atom *hdlr = find(mdiaKids, "hdlr");
  const Atom *minf = find(mdiaKids, "minf");
  if (!mdhd || !hdlr || !minf || hdlr->size < 12) return noErr;
  std::vector<Atom> minfKids = children(minf->body, minf->size);
  const Atom *stbl = find(minfKids, "stbl");
  if (!stbl) return noErr;

  TrackRecord *track = movie->addTrack();
  track->media = std::make_unique<MediaRecord>();
  MediaRecord *media = track->media.get();
  media->track = track;

  const uint8_t *p = tkhd->body;
  int v = p[0];
  // Version 1 widens the times and duration to 64 bits, so the body grows from 84 to 92 bytes.
  // Width and height are always its last 8 bytes.
  size_t need = v == 1 ? 92 : 84;
  if (tkhd->size < need) return invalidMovie;
  track->enabled = (rd32(p) & 1) != 0;
  track->id = long(rd32(p + (v == 1 ? 20 : 12)));
  uint64_t tkhdDuration = v == 1 ? rd64(p + 28) : rd32(p + 20);
  size_t tail = v == 1 ? 44 : 32;  // reserved, layer, alternate group
  // The volume follows the layer and the alternate group: byte 36 of a version-0 body, byte 48 of
  // a version-1 body.
  track->volume = short(rd16(p + tail + 4));
  track->width = Fixed(rd32(p + need - 8));
  track->height = Fixed(rd32(p + need - 4));
  // Width and height are 16.16: negative values, or values past kMaxPictureSide whole pixels, are
  // refused.
  if (track->width < 0 || track->height < 0 || track->width > (kMaxPictureSide << 16) ||
      track->height > (kMaxPictureSide << 16))
    return invalidMovie;
  movie->nextTrackID = std::max(movie->nextTrackID, track->id + 1);

  p = mdhd->body;
  v = p[0];
  if (mdhd->size < (v == 1 ? 32u : 20u)) return invalidMovie;
  // The time scale sits after the version, flags and two times: byte 12, or byte 20 in version 1.
  // Zero or negative is refused.
  media->timeScale = TimeScale(rd32(p + (v == 1 ? 20 : 12)));
  if (media->timeScale <= 0) return invalidMovie;
  // The media type is the handler's subtype, after the version, flags and component type; the size
  // check above keeps these bytes inside the atom.
  media->type = rd32(hdlr->body + 8);

  // data references
  if (const Atom *dinf = find(minfKids, "dinf")) {
    std::vector<Atom> dinfKids = children(dinf->body, dinf->size);
    if (const Atom *dref = find(dinfKids, "dref"); dref && dref->size >= 8) {
      for (const Atom &e : children(dref->body + 8, dref->size - 8)) {
        DataRef r;
        r.type = e.type;
        uint32_t flags = e.size >= 4 ? rd32(e.body) : 0;
        if (flags & 1) {
          r.path = moviePath;
        } else if (e.type == rAliasType && e.size > 4) {
          r.path = pathOfMacAlias(e.body + 4, e.size - 4, moviePath);
        } else if (e.type == FOUR_CC("url ") && e.size > 4) {
          std::string url(reinterpret_cast<const char *>(e.body + 4), e.size - 4);
          url = url.c_str();
          if (url.rfind("file://", 0) == 0) url.erase(0, 7);
          r.path = url;
        }
        r.type = rAliasType;
        media->dataRefs.push_back(std::move(r));
      }
    }
  }
  // A track with no data references reads its samples from the movie file.
  if (media->dataRefs.empty()) {
    DataRef r;
    r.type = rAliasType;
    r.path = moviePath;
    media->dataRefs.push_back(std::move(r));
  }

  // sample descriptions
  std::vector<Atom> stblKids = children(stbl->body, stbl->size);
  const Atom *stsd = find(stblKids, "stsd");
  if (!stsd || stsd->size < 8) return invalidMovie;
  {
    size_t at = 8;
    uint32_t n = rd32(stsd->body + 4);
    // Stops when fewer bytes are left than the count promises. Each description must state at
    // least 16 bytes and fit in what is left.
    for (uint32_t i = 0; i < n && at + 16 <= stsd->size; i++) {
      uint32_t size = rd32(stsd->body + at);
      if (size < 16 || size > stsd->size - at) return invalidMovie;
      media->descriptions.push_back(descriptionFromFile(media->type, stsd->body + at, size));
      at += size;
    }
  }

  Tables tables;
  OSErr err = readTables(*stbl, &tables);
  if (!err) err = buildSamples(media, tables, moviePath, fileSize);
  if (err) return err;

  // edits: without an edit list the track shows its whole media from time 0
  if (const Atom *edts = find(kids, "edts")) {
    std::vector<Atom> edtsKids = children(edts->body, edts->size);
    if (const Atom *elst = find(edtsKids, "elst"); elst && elst->size >= 8) {
      int ev = elst->body[0];
      uint32_t n = rd32(elst->body + 4);
      size_t entry = ev == 1 ? 20 : 12;
      if (uint64_t(n) * entry > elst->size - 8) return invalidMovie;
      for (uint32_t i = 0; i < n; i++) {
        const uint8_t *q = elst->body + 8 + i * entry;
        Edit e;
        e.trackDuration = TimeValue(ev == 1 ? rd64(q) : rd32(q));
        e.mediaTime = TimeValue(ev == 1 ? int64_t(rd64(q + 8)) : int32_t(rd32(q + 4)));
        e.rate = Fixed(rd32(q + (ev == 1 ? 16 : 8)));
        // Entries of zero duration are dropped. A media time of -1, an empty edit, is kept because
        // it is signed.
        if (e.trackDuration > 0) track->edits.push_back(e);
      }
      // Returning here keeps the default edit below from being added to a track that has an edit
      // list.
      return noErr;
    }
  }
  // With no edit list, one edit covers the track's stated duration, or the media's duration
  // converted to the movie's time scale with rescale. It is capped at INT32_MAX.
  int64_t d = tkhdDuration ? int64_t(tkhdDuration) : rescale(media->duration, media->timeScale, movie->timeScale);
  if (d > 0) track->edits.push_back(Edit{TimeValue(std::min<int64_t>(d, INT32_MAX)), 0, fixed1});
  return noErr;
}

}  // namespace

OSErr readQuickTimeMovie(const std::shared_ptr<DataFile> &file, std::unique_ptr<MovieRecord> *out) {
  int64_t fileSize = 0;
  OSErr err = file->size(&fileSize);
  if (err) return err;
  // Find 'moov' among the top-level atoms; anything but known top-level types means this is no movie file.
  int64_t at = 0, moovAt = -1, moovSize = 0;
  bool first = true;
  while (at + 8 <= fileSize) {
    uint8_t h[16];
    if (file->read(at, h, 8)) return ioErr;
    uint64_t size = rd32(h);
    uint32_t type = rd32(h + 4);
    size_t head = 8;
    if (size == 1) {
      // An extended size whose 8 bytes are missing or cannot be read makes the file invalid.
      if (at + 16 > fileSize || file->read(at + 8, h + 8, 8)) return invalidMovie;
      size = rd64(h + 8);
      head = 16;
    } else if (size == 0) {
      // Size 0 means the atom runs to the end of the file.
      size = uint64_t(fileSize - at);
    }
    static const uint32_t known[] = {FOUR_CC("ftyp"), FOUR_CC("moov"), FOUR_CC("mdat"), FOUR_CC("wide"),
                                     FOUR_CC("free"), FOUR_CC("skip"), FOUR_CC("pnot"), FOUR_CC("PICT"),
                                     FOUR_CC("uuid"), FOUR_CC("junk")};
    // Only the first atom's type is checked; unknown types after it are skipped like any other
    // atom.
    if (first && std::find(std::begin(known), std::end(known), type) == std::end(known)) return noMovieFound;
    first = false;
    if (size < head) return moovAt >= 0 ? noErr : invalidMovie;
    const uint64_t left = uint64_t(fileSize - at);
    if (type == FOUR_CC("moov")) {
      if (size > left) return invalidMovie;
      moovAt = at + int64_t(head);
      moovSize = int64_t(size - head);
      break;
    }
    if (size > left) break;  // an atom running past the end (a cut file): nothing can follow it
    at += int64_t(size);
  }
  if (moovAt < 0) return noMovieFound;
  // The whole 'moov' is read into memory, so one larger than 256 MiB is refused before the buffer
  // is made.
  if (moovSize > (int64_t(256) << 20)) return invalidMovie;

  std::vector<uint8_t> moov(static_cast<size_t>(moovSize));
  if (file->read(moovAt, moov.data(), moov.size())) return ioErr;
  auto movie = std::make_unique<MovieRecord>();
  movie->path = file->path();
  std::vector<Atom> kids = children(moov.data(), moov.size());
  const Atom *mvhd = find(kids, "mvhd");
  if (!mvhd || mvhd->size < 4) return invalidMovie;
  int v = mvhd->body[0];
  if (mvhd->size < (v == 1 ? 32u : 20u)) return invalidMovie;
  movie->timeScale = TimeScale(rd32(mvhd->body + (v == 1 ? 20 : 12)));
  // A zero time scale in mvhd falls back to 600.
  if (movie->timeScale <= 0) movie->timeScale = 600;
  for (const Atom &a : kids) {
    if (a.type != FOUR_CC("trak")) continue;
    // Tracks are read in file order. The first error ends the read, and no movie is handed out.
    err = readTrack(a, movie.get(), file->path(), fileSize);
    if (err) return err;
  }
  // Tracks that only read as far as their header have no media: drop them.
  movie->tracks.erase(std::remove_if(movie->tracks.begin(), movie->tracks.end(),
                                     [](const std::unique_ptr<TrackRecord> &t) { return !t->media || !t->media->type; }),
                      movie->tracks.end());
  *out = std::move(movie);
  return noErr;
}

}  // namespace qtm

#include "qt_atoms.h"

extern "C" {
#include <libavutil/intreadwrite.h>
}

namespace {

constexpr int kMaxAtomDepth = 32;

// Reads the atoms in [begin, end): exactly `count` of them when count >= 0, else as many as fill the range.
// The range always has to be filled exactly.
OSErr parseRange(const uint8_t *bytes, size_t begin, size_t end, long count, int parent, int depth,
                 std::vector<QTAtomEntry> *atoms) {
  if (depth > kMaxAtomDepth) return paramErr;
  size_t at = begin;
  long read = 0;
  while (at < end && (count < 0 || read < count)) {
    if (end - at < kQTAtomHeaderSize) return paramErr;
    const uint8_t *h = bytes + at;
    size_t atomSize = AV_RB32(h);
    if (atomSize < kQTAtomHeaderSize || atomSize > end - at) return paramErr;
    QTAtomEntry e{};
    e.type = AV_RB32(h + 4);
    e.id = int32_t(AV_RB32(h + 8));
    e.childCount = AV_RB16(h + 14);
    e.parent = parent;
    e.offset = at;
    e.dataOffset = at + kQTAtomHeaderSize;
    e.dataSize = e.childCount ? 0 : atomSize - kQTAtomHeaderSize;
    atoms->push_back(e);
    if (e.childCount) {
      OSErr err = parseRange(bytes, at + kQTAtomHeaderSize, at + atomSize, e.childCount, int(atoms->size() - 1),
                             depth + 1, atoms);
      if (err) return err;
    }
    at += atomSize;
    read++;
  }
  if (at != end) return paramErr;                  // bytes left over, or too many children claimed
  if (count >= 0 && read != count) return paramErr;  // fewer children than claimed
  return noErr;
}

}  // namespace

OSErr ParseQTAtomContainer(const uint8_t *bytes, size_t size, std::vector<QTAtomEntry> *atoms) {
  atoms->clear();
  if (!bytes || size < kQTAtomContainerHeaderSize) return paramErr;
  OSErr err = parseRange(bytes, kQTAtomContainerHeaderSize, size, -1, -1, 0, atoms);
  if (err) atoms->clear();
  return err;
}

int FindQTAtomChild(const std::vector<QTAtomEntry> &atoms, int parent, OSType type) {
  for (size_t i = 0; i < atoms.size(); i++)
    if (atoms[i].parent == parent && atoms[i].type == type) return int(i);
  return -1;
}

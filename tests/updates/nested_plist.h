// Hostile version lists made at test time: a binary property list whose ZorvanLatestVersion entry is `depth`
// arrays each holding the next (about 110,000 of them fill 990 KB), and one whose arrays each hold the next
// one twice, so that a reader that unfolds shared objects makes 2^depth nodes of a list of a few hundred
// bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nested_plist {

inline void putBE(std::string *out, uint64_t v, unsigned bytes) {
  for (unsigned i = bytes; i-- > 0;) out->push_back(char(uint8_t(v >> (8 * i))));
}

// refsPerArray: 1 for a chain, 2 for the doubling lattice.
inline std::string binary(int depth, int refsPerArray = 1) {
  const uint64_t objects = uint64_t(depth) + 3;  // the dictionary, its key, the arrays, the innermost empty one
  const unsigned refSize = objects > 0xFFFF ? 4 : objects > 0xFF ? 2 : 1;
  std::string out = "bplist00";
  std::vector<uint64_t> offsets;
  offsets.push_back(out.size());  // 0: { key 1 : value 2 }
  out.push_back(char(0xD1));
  putBE(&out, 1, refSize);
  putBE(&out, 2, refSize);
  offsets.push_back(out.size());  // 1: the key, an ASCII string of 19 characters
  out.push_back(char(0x5F));
  out.push_back(char(0x10));
  out.push_back(char(19));
  out += "ZorvanLatestVersion";
  for (int i = 0; i < depth; i++) {  // 2 .. depth+1: each array refers to the next object
    offsets.push_back(out.size());
    out.push_back(char(0xA0 | refsPerArray));
    for (int r = 0; r < refsPerArray; r++) putBE(&out, uint64_t(i) + 3, refSize);
  }
  offsets.push_back(out.size());  // depth+2: an empty array
  out.push_back(char(0xA0));
  const uint64_t tableAt = out.size();
  const unsigned offsetSize = tableAt > 0xFFFFFF ? 4 : tableAt > 0xFFFF ? 3 : tableAt > 0xFF ? 2 : 1;
  for (uint64_t o : offsets) putBE(&out, o, offsetSize);
  out.append(6, '\0');
  out.push_back(char(offsetSize));
  out.push_back(char(refSize));
  putBE(&out, objects, 8);
  putBE(&out, 0, 8);
  putBE(&out, tableAt, 8);
  return out;
}

}  // namespace nested_plist

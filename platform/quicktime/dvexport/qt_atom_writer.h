// Big-endian atoms built in memory: an atom's size is patched in when it ends. Internal to the layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/intreadwrite.h>
}

namespace qtm {

class AtomWriter {
 public:
  std::vector<uint8_t> &bytes() { return b_; }
  void u8(uint8_t v) { b_.push_back(v); }
  void u16(uint16_t v) { AV_WB16(grow(2), v); }
  void u32(uint32_t v) { AV_WB32(grow(4), v); }
  void u64(uint64_t v) { AV_WB64(grow(8), v); }
  void type(const char *t) { b_.insert(b_.end(), t, t + 4); }
  void zeros(size_t n) { b_.insert(b_.end(), n, 0); }
  void raw(const std::vector<uint8_t> &v) { b_.insert(b_.end(), v.begin(), v.end()); }
  void pstring(const char *s, size_t fieldSize = 0) {
    size_t n = std::strlen(s);
    u8(uint8_t(n));
    b_.insert(b_.end(), s, s + n);
    if (fieldSize > n + 1) zeros(fieldSize - n - 1);
  }
  size_t begin(const char *t) {
    size_t at = b_.size();
    u32(0);
    type(t);
    return at;
  }
  void end(size_t at) {
    patch32(at, uint32_t(b_.size() - at));
  }
  // Overwrites the 32-bit field at `at`, written earlier as a placeholder.
  void patch32(size_t at, uint32_t v) { AV_WB32(b_.data() + at, v); }
  void matrix() {
    const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (uint32_t v : m) u32(v);
  }

 private:
  // n more bytes at the end, to be written at once.
  uint8_t *grow(size_t n) {
    b_.resize(b_.size() + n);
    return b_.data() + b_.size() - n;
  }
  std::vector<uint8_t> b_;
};

}  // namespace qtm

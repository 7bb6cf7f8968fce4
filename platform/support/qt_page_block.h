// Memory for pictures. A block of 1 MiB or more is mapped apart, in huge pages where the system gives them: a
// page fault costs several microseconds here (far more under virtualisation), and the 4 KiB pages of such a
// block take hundreds of them on first use (a DV-sized ARGB world about 400), where 2 MiB pages take a
// handful. Smaller blocks come from the heap: a DV-sized '2vuy' world in a huge page would take 1.2 MB more
// memory to save 200 faults.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qt {

// Blocks from this size on are mapped apart.
constexpr size_t kPageBlockBytes = size_t(1) << 20;

// `bytes` bytes, all zero, on a 64-byte boundary (a huge page's for a mapped block); null when the memory
// cannot be had. freePixels takes the block back, with the same size.
void *allocatePixels(size_t bytes);
void freePixels(void *block, size_t bytes);

// A block that goes back when its owner goes.
class PageBlock {
 public:
  PageBlock() = default;
  PageBlock(const PageBlock &) = delete;
  PageBlock &operator=(const PageBlock &) = delete;
  ~PageBlock() { freePixels(data_, size_); }

  // False when the memory cannot be had, or when the block already holds some.
  bool allocate(size_t bytes) {
    if (data_ || bytes == 0) return false;
    data_ = static_cast<uint8_t *>(allocatePixels(bytes));
    size_ = data_ ? bytes : 0;
    return data_ != nullptr;
  }
  uint8_t *data() const { return data_; }

 private:
  uint8_t *data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace qt

#include "qt_page_block.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace qt {

namespace {

constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kHeapAlignment = 64;  // whole cache lines, so that the filters run on aligned rows

size_t mappedSize(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void *allocatePixels(size_t bytes) {
  if (bytes == 0) return nullptr;
  if (bytes < kPageBlockBytes) {
    const size_t rounded = (bytes + kHeapAlignment - 1) / kHeapAlignment * kHeapAlignment;
    void *block = std::aligned_alloc(kHeapAlignment, rounded);
    if (block) std::memset(block, 0, rounded);
    return block;
  }
  const size_t size = mappedSize(bytes);
  // One huge page more than asked, so that the block can start on a huge page's boundary. A fresh mapping
  // reads as zeros.
  void *mapped = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  uint8_t *base = static_cast<uint8_t *>(mapped);
  uint8_t *aligned = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(base) + kHugePage - 1) & ~(kHugePage - 1));
  if (aligned > base) munmap(base, size_t(aligned - base));
  const size_t tail = size_t(base + kHugePage - aligned);
  if (tail) munmap(aligned + size, tail);
  (void)madvise(aligned, size, MADV_HUGEPAGE);  // a hint: 4 KiB pages serve as well, only slower
  return aligned;
}

void freePixels(void *block, size_t bytes) {
  if (!block) return;
  if (bytes < kPageBlockBytes) {
    std::free(block);
  } else {
    munmap(block, mappedSize(bytes));
  }
}

}  // namespace qt

// Sample descriptions between the big-endian form of a movie file and the native one kept in memory.
#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/intreadwrite.h>
}

#include "qt_movie_io.h"
#include "qt_movies.h"

namespace qtm {

namespace {

// ---- sample descriptions: field layout (offset, width) of the fixed parts ----

struct Field {
  uint8_t offset, width;
};
constexpr Field kHeaderFields[] = {{0, 4}, {4, 4}, {8, 4}, {12, 2}, {14, 2}};
constexpr Field kImageFields[] = {{0, 4},  {4, 4},  {8, 4},  {12, 2}, {14, 2}, {16, 2}, {18, 2},
                                  {20, 4}, {24, 4}, {28, 4}, {32, 2}, {34, 2}, {36, 4}, {40, 4},
                                  {44, 4}, {48, 2}, {82, 2}, {84, 2}};  // the name at 50..81 is bytes
constexpr Field kSoundFields[] = {{0, 4},  {4, 4},  {8, 4},  {12, 2}, {14, 2}, {16, 2}, {18, 2},
                                  {20, 4}, {24, 2}, {26, 2}, {28, 2}, {30, 2}, {32, 4}};
constexpr size_t kHeaderFixedSize = 16;

template <size_t N>
void swapFields(const Field (&fields)[N], const uint8_t *from, uint8_t *to, bool toFile) {
  for (const Field &f : fields) {
    if (toFile) {
      if (f.width == 4) {
        uint32_t x;
        std::memcpy(&x, from + f.offset, 4);
        AV_WB32(to + f.offset, x);
      } else {
        uint16_t x;
        std::memcpy(&x, from + f.offset, 2);
        AV_WB16(to + f.offset, x);
      }
    } else if (f.width == 4) {
      uint32_t x = AV_RB32(from + f.offset);
      std::memcpy(to + f.offset, &x, 4);
    } else {
      uint16_t x = AV_RB16(from + f.offset);
      std::memcpy(to + f.offset, &x, 2);
    }
  }
}

size_t fixedSizeOf(OSType mediaType) {
  return mediaType == VideoMediaType   ? kImageDescriptionFixedSize
         : mediaType == SoundMediaType ? kSoundDescriptionFixedSize
                                       : kHeaderFixedSize;
}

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
  std::vector<uint8_t> out;
  size_t at = 0;
  while (at + 8 <= n) {
    uint32_t size = AV_RB32(p + at);
    if (size < 8 || size > n - at) break;
    out.insert(out.end(), p + at, p + at + size);
    at += size;
  }
  return out;
}

}  // namespace

std::vector<uint8_t> descriptionToFile(OSType mediaType, const std::vector<uint8_t> &native) {
  const size_t fixed = fixedSizeOf(mediaType);
  std::vector<uint8_t> in = native;
  if (in.size() < fixed) in.resize(fixed, 0);
  std::vector<uint8_t> out(fixed, 0);
  convert(mediaType, in.data(), out.data(), true);
  std::vector<uint8_t> rest;
  if (mediaType == VideoMediaType)
    rest = wholeAtoms(in.data() + fixed, in.size() - fixed);
  else
    rest.assign(in.begin() + long(fixed), in.end());  // kept as the file had it
  out.insert(out.end(), rest.begin(), rest.end());
  const uint32_t size = uint32_t(out.size());
  AV_WB32(out.data(), size);
  // A pixel map's own format is no codec of a file: 32-bit ARGB pixels are the 'raw ' codec at depth 32.
  if (mediaType == VideoMediaType && AV_RB32(out.data() + 4) == k32ARGBPixelFormat) std::memcpy(out.data() + 4, "raw ", 4);
  if (AV_RB16(out.data() + 14) == 0) out[15] = 1;  // descriptions made in memory may leave the data reference 0
  return out;
}

std::vector<uint8_t> descriptionFromFile(OSType mediaType, const uint8_t *p, size_t n) {
  const size_t fixed = fixedSizeOf(mediaType);
  std::vector<uint8_t> in(p, p + n);
  if (in.size() < fixed) in.resize(fixed, 0);
  std::vector<uint8_t> out(in.size(), 0);
  convert(mediaType, in.data(), out.data(), false);
  std::copy(in.begin() + long(fixed), in.end(), out.begin() + long(fixed));
  const int32_t size = int32_t(out.size());
  std::memcpy(out.data(), &size, 4);
  return out;
}

}  // namespace qtm

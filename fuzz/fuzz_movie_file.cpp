// A movie file opened as a readable movie, rendered, stepped and its samples read.
#include "drivers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzing::exerciseMovieFile(fuzzing::writeInput(data, size, ".mov").c_str());
  return 0;
}

// A file opened as the decoded sound of a conversion: the sound-file reader, and the movie reader behind it.
#include "drivers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzing::exerciseSoundFile(fuzzing::writeInput(data, size, ".aif").c_str());
  return 0;
}

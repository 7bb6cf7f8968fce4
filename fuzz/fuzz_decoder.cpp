// A file opened and decoded by the decoder front end.
#include "drivers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzing::exerciseDecoder(fuzzing::writeInput(data, size, ".mpg").c_str());
  return 0;
}

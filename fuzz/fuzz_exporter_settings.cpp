// Bytes as the DV exporter's settings container.
#include "drivers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzing::exerciseExporterSettings(data, size);
  return 0;
}

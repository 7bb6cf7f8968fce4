// The entry points through which outside bytes reach the readers: each opens what it is given the way the
// programs do, walks all of it within fixed bounds and releases everything. The fuzz targets and the replay
// of the crafted files in the test suite call these same functions, so a file that once broke a reader goes
// back through exactly the path it broke.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "mac_types.h"

namespace fuzzing {

// A movie file as a readable movie: opened, then stepped frame by frame with each frame rendered and its
// stored sample read, then counted; the first video track's descriptions are inspected. The status of the
// opening (0 when the file is a movie the toolkit plays).
OSErr exerciseMovieFile(const char *path);

// A file as the decoded sound of a conversion: opened with qcOpenMovieFile and every sample of its first sound
// track read, in the blocks the sound source asks for. The status of the opening.
OSErr exerciseSoundFile(const char *path);

// Bytes as the DV exporter's settings container. The status of the exporter's settings call.
OSErr exerciseExporterSettings(const uint8_t *bytes, size_t size);

// A file as an input of the decoder front end: opened, then its pictures and sound decoded to the end or to
// the first failure. The status of the opening.
OSErr exerciseDecoder(const char *path);

// Writes bytes to a file of this process's own in the temporary folder (the same path on every call) and
// gives its path; the readers read files, not memory.
std::string writeInput(const uint8_t *bytes, size_t size, const char *suffix);

}  // namespace fuzzing

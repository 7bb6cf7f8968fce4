// Movie export from procedures: the DV movie exporter ('spit', 'dvc!', 'appl').
#pragma once

#include "qt_types.h"

// Adopts an exporter's settings from a QuickTime atom container; a malformed container is refused with a
// status and never read past its end. badComponentInstance for a null instance.
OSErr MovieExportSetSettingsFromAtomContainer(MovieExportComponent ci, QTAtomContainer settings);

// Adds a source of the given media type ('vide' or 'soun') whose samples the exporter pulls through dataProc,
// with times counted in scale units; *trackID receives the source's track ID.
OSErr MovieExportAddDataSource(MovieExportComponent ci, OSType trackType, TimeScale scale, long *trackID,
                               MovieExportGetPropertyUPP getPropertyProc, MovieExportGetDataUPP getDataProc,
                               void *refCon);

// Runs the export on the calling thread to the file that dataRef ('alis': an alias handle) names, calling the
// sources' procedures until the video source answers -39; a failure status of a procedure ends the export
// with that status. The frames already written stay in the file.
OSErr MovieExportFromProceduresToDataRef(MovieExportComponent ci, Handle dataRef, OSType dataRefType);

// Movie export from procedures: the DV movie exporter ('spit', 'dvc!', 'appl').
#pragma once

#include "qt_types.h"

// Hertz: the locked 48 kHz sound of consumer DV, the only sound rate the DV exporter writes ('ssrt' below).
constexpr int kDVSoundRate = 48000;

// Adopts an exporter's settings from a QuickTime atom container; a malformed container is refused with a
// status and never read past its end. badComponentInstance for a null instance.
//
// The DV exporter reads the root atom 'sean' and its leaves 'dvcv' (1 byte: 1 NTSC, 0 PAL), 'lock' (1 byte:
// 1 locked sound, 0 unlocked), 'dvcf' (4 bytes: 'dv  ', consumer DV, the only format written) and 'ssrt'
// (32-bit big-endian rate: 48000, the only rate written). A leaf that is missing keeps its current value;
// other atoms are ignored. paramErr, with the settings unchanged, for a null handle, a malformed container,
// no 'sean' root, a leaf of the wrong size or a value outside those above. Until settings are adopted the
// exporter writes NTSC with locked sound.
OSErr MovieExportSetSettingsFromAtomContainer(MovieExportComponent ci, QTAtomContainer settings);

// Adds a source of the given media type ('vide' or 'soun') whose samples the exporter pulls through dataProc,
// with times counted in scale units; *trackID receives the source's track ID.
//
// paramErr for another media type, a null data procedure, a negative scale or a second source of the same
// type. The property procedure may be null (nothing is asked then).
OSErr MovieExportAddDataSource(MovieExportComponent ci, OSType trackType, TimeScale scale, long *trackID,
                               MovieExportGetPropertyUPP getPropertyProc, MovieExportGetDataUPP getDataProc,
                               void *refCon);

// Runs the export on the calling thread to the file that dataRef names ('alis': an alias handle; 'fdsc': the
// descriptor of a file already open for writing, which the export writes through and leaves open), calling the
// sources' procedures until the video source answers -39; a failure status of a procedure ends the export
// with that status. The frames already written stay in the file.
//
// Before the file is created or truncated, the video source is asked for 'ucfg', 'wdth', 'hegt', 'sptl',
// 'wdty' and 'hety', the sound source for 'ucfg'; -50 means not answered, any other failure ends the export.
// A 'wdth' or 'hegt' answer other than 720 by 480 (NTSC) or 576 (PAL) is refused with paramErr.
//
// Each data request is a zeroed MovieExportGetDataParams with recordSize, trackID, sourceTimeScale,
// requestedTime (also in actualTime) and requestedSampleCount filled in. A video answer is one DV frame of
// the configured standard at dataPtr/dataSize (120000 or 144000 bytes, checked block by block: anything else
// ends the export with paramErr), covering [actualTime, actualTime + durationPerSample) of the source's scale.
// A sound answer is dataSize bytes at dataPtr described by desc, a version-0 SoundDescription: 'twos' 8- or
// 16-bit signed (16-bit big-endian), 'sowt' 16-bit little-endian or 'raw ' 8-bit offset binary, 1 to 8
// channels, 1 to 384 kHz (anything else ends the export with paramErr). Sound is requested at the running
// count of the samples received, in the source's scale.
//
// paramErr for a type other than 'alis' or 'fdsc', a null alias or descriptor or no video source; the alias's resolution status when
// it does not resolve; the File Manager's status when the file cannot be written.
OSErr MovieExportFromProceduresToDataRef(MovieExportComponent ci, Handle dataRef, OSType dataRefType);

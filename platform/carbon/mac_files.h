// File Manager stand-in: file specifications over POSIX paths, and aliases.
// A specification holds its folder and leaf name whole, with no length limit, so that every path the system
// accepts (blanks, quotes, any bytes but NUL) round-trips unchanged.
#pragma once

#include <string>

#include "mac_memory.h"
#include "mac_types.h"

struct FSSpec {
  short vRefNum;          // always 0: one volume, the POSIX tree
  long parID;             // not used
  std::string parentPath; // absolute path of the existing folder, no trailing '/' (but "/" for the root)
  std::string name;       // leaf name, no '/'
};

enum : long {
  kFullNativePath = 0,    // flags of the two conversions
};

// Fills spec from a path (relative paths are taken against the current folder). Returns 0 when the file or
// folder exists; fnfErr (-43) when the folder exists and the leaf does not (spec still filled in); dirNFErr
// when the folder does not exist (or a folder of the path is a file); bdNamErr for an empty path or one whose
// leaf is empty (a trailing '/'), ".", ".." or longer than a name may be; permErr when a folder cannot be searched.
// The folder is kept as written (absolute, with repeated '/' and "." folders dropped; links are not resolved).
OSErr NativePathNameToFSSpec(const char *pathName, FSSpec *spec, long flags);

// Writes the file specification's full path, NUL-terminated; bdNamErr when it does not fit in maxPathSize bytes.
OSErr FSSpecToNativePathName(const FSSpec *spec, char *pathName, long maxPathSize, long flags);

// The full path of a specification, for the layers' own use.
std::string FSSpecPath(const FSSpec *spec);

// Aliases: a handle that records the target's full path. The minimal form records the same. The target need
// not exist yet (an alias may name a file about to be written); fromFile may be null. paramErr for a
// specification with no name or no absolute folder.
OSErr NewAlias(const FSSpec *fromFile, const FSSpec *target, AliasHandle *alias);
OSErr NewAliasMinimal(const FSSpec *target, AliasHandle *alias);
// Gives the alias's target as it was recorded, without looking at the file system (the caller's open of the
// file tells whether it is there); paramErr for a handle that is not an alias. wasChanged (may be null) is
// always false.
OSErr ResolveAlias(const FSSpec *fromFile, AliasHandle alias, FSSpec *target, Boolean *wasChanged);

// The File Manager status of a POSIX errno value (ENOENT -> fnfErr, EACCES -> permErr, ENOSPC -> dskFulErr,
// ENAMETOOLONG -> bdNamErr, ...; ioErr for anything unlisted), for the layers that open files themselves.
OSErr OSErrFromErrno(int e);

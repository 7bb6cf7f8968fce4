#include "mac_files.h"
#include "mac_memory.h"
#include "qt_movies.h"

// The movie services name files by alias. Ours always records the full path, and the target may be a file
// that the export is about to create, so both forms are the minimal alias.
OSErr QTNewAlias(const FSSpec *fss, AliasHandle *alias, [[maybe_unused]] Boolean minimal) {
  return NewAliasMinimal(fss, alias);
}

OSErr QTNewFileDescriptorDataRef(int fd, Handle *dataRef) {
  if (fd < 0 || !dataRef) return paramErr;
  return PtrToHand(&fd, dataRef, sizeof fd);
}

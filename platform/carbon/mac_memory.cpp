/*
 * Implements handles as malloc'd master blocks whose first field is the data pointer, so a Handle
 * is that field's address and *h is the data. Each call records its status in a per-thread error
 * that MemError reports, and PtrAndHand and HandToHand read that status after calling the other
 * functions.
 */
#include "mac_memory.h"

#include <cstdlib>
#include <cstring>
#include <new>

// A handle is a heap-allocated master block: the pointer to the data comes first, so that *h is the data,
// followed by the size and the lock count. Blocks are plain malloc memory; growth may move them.
namespace {

struct MasterBlock {
  Ptr data;
  Size size;
  int locks;
};

// Each thread has its own copy, so one thread's calls never overwrite another thread's status.
thread_local OSErr gMemErr = noErr;

// This cast holds only because data is MasterBlock's first member, so the handle points at the
// block's start.
MasterBlock *master(Handle h) { return reinterpret_cast<MasterBlock *>(h); }

Handle newHandle(Size byteCount, bool clear) {
  if (byteCount < 0) {
    gMemErr = paramErr;
    return nullptr;
  }
  auto *m = static_cast<MasterBlock *>(std::malloc(sizeof(MasterBlock)));
  if (!m) {
    gMemErr = memFullErr;
    return nullptr;
  }
  // Always allocate at least one byte so that *h is never null for a live handle.
  m->data = static_cast<Ptr>(clear ? std::calloc(1, byteCount ? byteCount : 1) : std::malloc(byteCount ? byteCount : 1));
  if (!m->data) {
    std::free(m);
    gMemErr = memFullErr;
    return nullptr;
  }
  // Stores the requested size rather than the one-byte allocation, so a zero-size handle reports
  // 0.
  m->size = byteCount;
  m->locks = 0;
  gMemErr = noErr;
  return &m->data;
}

}  // namespace

Handle NewHandle(Size byteCount) { return newHandle(byteCount, false); }

Handle NewHandleClear(Size byteCount) { return newHandle(byteCount, true); }

void DisposeHandle(Handle h) {
  gMemErr = noErr;
  if (!h) return;
  MasterBlock *m = master(h);
  std::free(m->data);
  std::free(m);
}

Size GetHandleSize(Handle h) {
  if (!h) {
    gMemErr = nilHandleErr;
    return 0;
  }
  gMemErr = noErr;
  return master(h)->size;
}

void SetHandleSize(Handle h, Size newSize) {
  if (!h) {
    gMemErr = nilHandleErr;
    return;
  }
  if (newSize < 0) {
    gMemErr = paramErr;
    return;
  }
  MasterBlock *m = master(h);
  // realloc keeps the contents up to the smaller size; if it fails, the old block and size are
  // left as they were.
  Ptr p = static_cast<Ptr>(std::realloc(m->data, newSize ? newSize : 1));
  if (!p) {
    gMemErr = memFullErr;
    return;
  }
  m->data = p;
  m->size = newSize;
  gMemErr = noErr;
}

OSErr PtrToHand(const void *srcPtr, Handle *dstHndl, long size) {
  if (!dstHndl || size < 0 || (size > 0 && !srcPtr)) return gMemErr = paramErr;
  Handle h = NewHandle(size);
  if (!h) return gMemErr;
  if (size) std::memcpy(*h, srcPtr, size);
  *dstHndl = h;
  return gMemErr = noErr;
}

OSErr PtrAndHand(const void *ptr, Handle hndl, long size) {
  if (!hndl) return gMemErr = nilHandleErr;
  if (size < 0 || (size > 0 && !ptr)) return gMemErr = paramErr;
  Size old = GetHandleSize(hndl);
  SetHandleSize(hndl, old + size);
  // Relies on SetHandleSize setting gMemErr; on failure the handle keeps its old size and nothing
  // is copied.
  if (gMemErr) return gMemErr;
  if (size) std::memcpy(*hndl + old, ptr, size);
  return gMemErr = noErr;
}

OSErr HandToHand(Handle *theHndl) {
  if (!theHndl || !*theHndl) return gMemErr = nilHandleErr;
  Handle src = *theHndl;
  // Copies the source's current bytes into a new handle, which replaces *theHndl; a 10-byte handle
  // yields a new 10-byte copy.
  return PtrToHand(*src, theHndl, GetHandleSize(src));
}

void HLock(Handle h) {
  if (h) master(h)->locks++;
  gMemErr = h ? noErr : nilHandleErr;
}

void HUnlock(Handle h) {
  // The count stops at zero, so extra unlocks leave it at 0.
  if (h && master(h)->locks > 0) master(h)->locks--;
  gMemErr = h ? noErr : nilHandleErr;
}

void BlockMoveData(const void *src, void *dst, Size count) {
  if (count > 0) std::memmove(dst, src, count);
}

OSErr MemError() { return gMemErr; }

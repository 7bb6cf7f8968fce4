// Memory Manager handles: relocatable blocks reached through a master pointer.
// A handle here never moves its block except when its size changes; HLock and HUnlock keep a lock count
// so that code written for moving blocks works unchanged.
#pragma once

#include "mac_types.h"

Handle NewHandle(Size byteCount);        // null when the block cannot be had; MemError() tells why
Handle NewHandleClear(Size byteCount);   // the same, zero-filled
void DisposeHandle(Handle h);            // null is ignored
Size GetHandleSize(Handle h);            // 0 for null
void SetHandleSize(Handle h, Size newSize);  // contents kept up to the smaller size; MemError() tells the result
OSErr PtrToHand(const void *srcPtr, Handle *dstHndl, long size);
OSErr PtrAndHand(const void *ptr, Handle hndl, long size);  // appends size bytes to the handle
OSErr HandToHand(Handle *theHndl);       // replaces *theHndl with a new copy
void HLock(Handle h);
void HUnlock(Handle h);
void BlockMoveData(const void *src, void *dst, Size count);
OSErr MemError();                        // status of the last Memory Manager call on this thread

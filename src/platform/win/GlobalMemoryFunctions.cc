// Global memory: every call goes through the GlobalMemory table.
#include "platform/win/GlobalMemory.h"

using kp::win::GlobalMemory;

extern "C" {

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
  return GlobalMemory::Instance().Alloc(uFlags, dwBytes);
}

void* GlobalLock(HGLOBAL hMem) { return GlobalMemory::Instance().Lock(hMem); }

BOOL GlobalUnlock(HGLOBAL hMem) { return GlobalMemory::Instance().Unlock(hMem) ? TRUE : FALSE; }

// An empty optional from Size becomes 0, so callers get no separate error value.
SIZE_T GlobalSize(HGLOBAL hMem) { return GlobalMemory::Instance().Size(hMem).value_or(0); }

// The result is inverted: null means the block was freed, and a handle that Free turned down comes
// back unchanged.
HGLOBAL GlobalFree(HGLOBAL hMem) { return GlobalMemory::Instance().Free(hMem) ? nullptr : hMem; }

}  // extern "C"

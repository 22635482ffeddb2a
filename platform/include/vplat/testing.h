/*
 * vplat/testing.h - hooks of the POSIX platform layer for the project's own
 * tests: a movable tick clock, early time-outs, failing heaps, hidden
 * modules, a registry reset. Not installed; nothing shipped uses them.
 */
#ifndef VPLAT_TESTING_H
#define VPLAT_TESTING_H

#include "hooks.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- tick clock ---------------------------------------------------------
 * GetTickCount is real monotonic milliseconds plus an offset. Timed waits and
 * Sleep measure their limits on the GetTickCount scale: moving the clock
 * forward wakes them, and those whose limit has now passed return at once
 * (a wait with WAIT_TIMEOUT). Moving it backward lengthens them. */
VPLAT_API void PlatAdvanceTickCount(DWORD dwMilliseconds);
VPLAT_API void PlatSetTickCount(DWORD dwTickCount);
/* The next dwCount finite, non-zero timed waits report WAIT_TIMEOUT at once,
 * before their limit: a system whose time-out comes early. */
VPLAT_API void PlatInjectEarlyTimeouts(DWORD dwCount);

/* Adds an offset to QueryPerformanceCounter (to test long uptimes). */
VPLAT_API void PlatSetPerformanceCounterOffset(LONGLONG llOffset);

/* ---- registry: forgets every key and value. ----------------------------- */
VPLAT_API void PlatRegistryReset(void);

/* ---- dynamic libraries -------------------------------------------------- */
/* While hidden, LoadLibraryW of that name fails with ERROR_MOD_NOT_FOUND. */
VPLAT_API void PlatSetModuleHidden(LPCWSTR lpLibFileName, BOOL bHidden);

/* ---- heaps ------------------------------------------------------------- */
/* The block size that the heap walk reports for an allocation of n bytes
 * (96 for 88 bytes). */
VPLAT_API SIZE_T PlatHeapBlockSize(SIZE_T nBytes);
/* The next dwCount HeapCreate calls fail with ERROR_NOT_ENOUGH_MEMORY. */
VPLAT_API void PlatFailNextHeapCreate(DWORD dwCount);

#ifdef __cplusplus
}
#endif

#endif /* VPLAT_TESTING_H */

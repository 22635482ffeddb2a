/*
 * vplat/hooks.h - settings and test hooks of the POSIX platform layer that
 * have no Win32 counterpart. Applications and tools may use the settings;
 * the hooks exist for tests. The library itself uses none of them except
 * PlatRegisterDllMain / PlatUnregisterDllMain / PlatModuleFromAddress.
 *
 * Environment variables read by the platform:
 *   VELMOR_DEBUG_OUTPUT  "stderr" or a file path: where debugger output goes
 *                        (default: nowhere). Read at the first output.
 *   VELMOR_REGISTRY      a REGEDIT4 text file loaded into the registry when
 *                        the platform library is loaded.
 *   VELMOR_COMn          device path for serial port COMn: (n = 1..255).
 */
#ifndef VPLAT_HOOKS_H
#define VPLAT_HOOKS_H

#include "settings.h"
#include "win32.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
/* On Windows the platform is the system's own; of the settings and hooks
 * below only these two exist there (platform/win32). */
typedef void (*PFN_PLAT_DEBUG_SINK)(void *pContext, LPCWSTR lpszText);
VPLAT_API void PlatSetDebugSink(PFN_PLAT_DEBUG_SINK pfnSink, void *pContext);
VPLAT_API SIZE_T PlatHeapBlockSize(SIZE_T nBytes);
#else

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

/* ---- debugger output channel -------------------------------------------
 * Every NKDbgPrintfW / OutputDebugStringW text goes to the sink, if one is
 * set, instead of the VELMOR_DEBUG_OUTPUT destination. The sink is called
 * with the whole formatted text of one call, under the channel's lock. */
typedef void (*PFN_PLAT_DEBUG_SINK)(void *pContext, LPCWSTR lpszText);
VPLAT_API void PlatSetDebugSink(PFN_PLAT_DEBUG_SINK pfnSink, void *pContext);

/* ---- registry ------------------------------------------------------------
 * Loads REGEDIT4 text: "[HKEY_LOCAL_MACHINE\Key\Sub]" lines open keys,
 * "name"=dword:0000abcd and "name"="text" set values, @= sets the unnamed
 * value, ';' starts a comment. Values are merged into what is there. */
VPLAT_API BOOL PlatRegistryLoadFile(const char *pszPath);
VPLAT_API BOOL PlatRegistryLoadText(const char *pszUtf8Text);
VPLAT_API void PlatRegistryReset(void);

/* ---- serial port map: PlatSetComPort and PlatGetComPort, in settings.h. */

/* ---- dynamic libraries -------------------------------------------------- */
/* While hidden, LoadLibraryW of that name fails with ERROR_MOD_NOT_FOUND. */
VPLAT_API void PlatSetModuleHidden(LPCWSTR lpLibFileName, BOOL bHidden);

/* ---- library entry points ----------------------------------------------
 * A shared object that wants DllMain calls registers its entry point from
 * its load-time constructor. Registration calls it with DLL_PROCESS_ATTACH;
 * from then on every thread started by CreateThread calls it with
 * DLL_THREAD_ATTACH on that thread before its start routine and with
 * DLL_THREAD_DETACH when it ends (return or ExitThread). Unregistration
 * (from the unload-time destructor) calls DLL_PROCESS_DETACH and waits for
 * THREAD_ATTACH/DETACH calls in progress; a DLL_PROCESS_DETACH that waits
 * for threads to end does not deadlock with their DLL_THREAD_DETACH. */
VPLAT_API void PlatRegisterDllMain(HINSTANCE hInstance, PFN_DLLMAIN pfnDllMain);
VPLAT_API void PlatUnregisterDllMain(HINSTANCE hInstance);
/* The module handle of the loaded shared object that contains an address. */
VPLAT_API HMODULE PlatModuleFromAddress(const void *pAddress);

/* ---- heaps ------------------------------------------------------------- */
/* The block size that the heap walk reports for an allocation of n bytes
 * (96 for 88 bytes). */
VPLAT_API SIZE_T PlatHeapBlockSize(SIZE_T nBytes);
/* The next dwCount HeapCreate calls fail with ERROR_NOT_ENOUGH_MEMORY. */
VPLAT_API void PlatFailNextHeapCreate(DWORD dwCount);

#endif /* !_WIN32 */

#ifdef __cplusplus
}
#endif

#endif /* VPLAT_HOOKS_H */

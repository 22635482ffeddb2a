/*
 * vplat/hooks.h - what the POSIX platform layer offers beyond the Win32
 * subset, for applications, tools and the shared objects it loads: the
 * debugger channel's sink, loading registry text, and the entry points of
 * shared objects. The serial port map is in settings.h (included here). The
 * hooks that exist only for tests are in vplat/testing.h, which is not
 * installed.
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

/* ---- debugger output channel -------------------------------------------
 * Every NKDbgPrintfW / OutputDebugStringW text goes to the sink, if one is
 * set, instead of the VELMOR_DEBUG_OUTPUT destination. The sink is called
 * with the whole formatted text of one call, under the channel's lock. On
 * POSIX the lines that the platform wrote at its load and that went nowhere
 * (a VELMOR_REGISTRY file not loaded, with VELMOR_DEBUG_OUTPUT unset) are
 * given to the first sink set, from within this call. On Windows the
 * compatibility unit (platform/win32) offers the same call. */
typedef void (*PFN_PLAT_DEBUG_SINK)(void *pContext, LPCWSTR lpszText);
VPLAT_API void PlatSetDebugSink(PFN_PLAT_DEBUG_SINK pfnSink, void *pContext);

#if !defined(_WIN32)

/* ---- registry ------------------------------------------------------------
 * Loads REGEDIT4 text: "[HKEY_LOCAL_MACHINE\Key\Sub]" lines open keys,
 * "name"=dword:0000abcd and "name"="text" set values, @= sets the unnamed
 * value, ';' starts a comment. Values are merged into what is there. */
VPLAT_API BOOL PlatRegistryLoadFile(const char *pszPath);
VPLAT_API BOOL PlatRegistryLoadText(const char *pszUtf8Text);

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

/* ---- local stream sockets ------------------------------------------------
 * Connects to the listening Unix stream socket at lpszPath (UTF-16, at most
 * 107 bytes as UTF-8) and returns its handle, or INVALID_HANDLE_VALUE with
 * ERROR_FILE_NOT_FOUND (no socket there, or none that listens),
 * ERROR_ACCESS_DENIED, ERROR_INVALID_NAME (too long) or another code of the
 * system's reason. The handle takes:
 *   ReadFile   blocks until at least one byte has arrived; TRUE with 0
 *              bytes once the peer has ended the stream; FALSE when it
 *              broke (ERROR_BROKEN_PIPE) or CancelIo came
 *              (ERROR_OPERATION_ABORTED);
 *   WriteFile  never blocks: TRUE with the bytes the socket took now, which
 *              may be fewer than asked or none; FALSE once the peer is gone
 *              (ERROR_BROKEN_PIPE), never a signal;
 *   CancelIo   ends a ReadFile blocked in another thread, or the next
 *              ReadFile when none is;
 *   CloseHandle  shuts the connection down (a blocked ReadFile returns). */
VPLAT_API HANDLE PlatConnectLocalStream(LPCWSTR lpszPath);

/* A TCP connection to HOST (a DNS name or an IPv4 or IPv6 address, without
 * brackets) and PORT, as a handle that takes ReadFile, WriteFile, CancelIo
 * and CloseHandle as PlatConnectLocalStream's does. Each address the name
 * resolves to is tried in turn, each for at most dwTimeoutMs. Fails with
 * INVALID_HANDLE_VALUE and the last error ERROR_FILE_NOT_FOUND (nobody
 * listens, or no answer in time), ERROR_BAD_NETPATH (the name does not
 * resolve) or another code of the system's reason. */
VPLAT_API HANDLE PlatConnectTcpStream(LPCWSTR lpszHost, WORD nPort, DWORD dwTimeoutMs);

#endif /* !_WIN32 */

#ifdef __cplusplus
}
#endif

#endif /* VPLAT_HOOKS_H */

/*
 * vplat/testport.h - a test hook of the POSIX platform: a port object whose
 * reads and writes the caller answers, so that a test or a fuzz target can
 * put any sequence of arrivals, short reads, failed reads and write results
 * in front of code that reads and writes a serial port handle. Not
 * installed; for the project's own tests.
 */
#ifndef VPLAT_TESTPORT_H
#define VPLAT_TESTPORT_H

#include "win32.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called for every ReadFile / WriteFile on the handle, on the calling thread,
 * with no platform lock held. A read stores at most nSize bytes and their
 * count in *pnRead; a write stores the bytes it takes in *pnWritten. Either
 * returns ERROR_SUCCESS, or a Win32 error code: the call then fails with that
 * code as its last error (what was stored in the count is still reported). */
typedef DWORD (*PFN_PLAT_PORT_READ)(void *pContext, void *pBuffer, DWORD nSize, DWORD *pnRead);
typedef DWORD (*PFN_PLAT_PORT_WRITE)(void *pContext, const void *pData, DWORD nSize, DWORD *pnWritten);

/* A new handle of a scripted port (INVALID_HANDLE_VALUE when the handle
 * table is full), closed with CloseHandle. Only ReadFile and WriteFile reach
 * the callbacks; the Comm calls (SetCommMask, WaitCommEvent, PurgeComm, ...)
 * fail with ERROR_INVALID_HANDLE as for any handle that is no serial port,
 * so code under test runs without its line watcher and its purges have no
 * effect. */
VPLAT_API HANDLE PlatCreateScriptedPort(PFN_PLAT_PORT_READ pfnRead, PFN_PLAT_PORT_WRITE pfnWrite,
                                        void *pContext);

#ifdef __cplusplus
}
#endif

#endif /* VPLAT_TESTPORT_H */

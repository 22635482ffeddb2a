/*
 * vplat/settings.h - settings of the POSIX platform layer that applications
 * and tools may use, where Win32 has no call of its own. Installed with the
 * platform's other headers.
 *
 * The serial port map: "COMn:" (n = 1..255) opens a device file. The
 * platform looks for its path in this order, and the first one found wins:
 *   1. a setting made in this process with PlatSetComPort;
 *   2. the environment variable VELMOR_COMn (when not empty);
 *   3. the value "COMn" (REG_SZ, not empty) of HKLM\Software\Velmor\Ports,
 *      for instance from the REGEDIT4 file named by VELMOR_REGISTRY;
 *   4. otherwise /dev/ttyS(n-1).
 */
#ifndef VPLAT_SETTINGS_H
#define VPLAT_SETTINGS_H

#include "win32.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where a port's device path comes from (results of PlatGetComPort). */
#define PLAT_PORT_FROM_SETTING 1     /* PlatSetComPort in this process */
#define PLAT_PORT_FROM_ENVIRONMENT 2 /* VELMOR_COMn */
#define PLAT_PORT_FROM_REGISTRY 3    /* HKLM\Software\Velmor\Ports, value COMn */
#define PLAT_PORT_FROM_DEFAULT 4     /* /dev/ttyS(n-1) */

/* Maps serial port nPort to a device path (UTF-8) in this process; a null
 * path removes the setting. A port number outside 1..255 is ignored. */
VPLAT_API void PlatSetComPort(DWORD nPort, const char *pszDevicePath);

/* The device path that "COMn:" opens at this moment, the same answer that
 * CreateFileW uses, as UTF-8 with a terminating zero in pszPath (cbPath
 * bytes), and where it comes from: returns one of PLAT_PORT_FROM_*.
 * *pcbNeeded, when given, receives the bytes the path needs with its zero.
 * Returns 0 with the last error ERROR_INVALID_PARAMETER for a port number
 * outside 1..255 or a null pszPath with a non-zero cbPath, and with
 * ERROR_INSUFFICIENT_BUFFER when the path does not fit (pszPath then holds
 * an empty text, if cbPath > 0). */
VPLAT_API DWORD PlatGetComPort(DWORD nPort, char *pszPath, DWORD cbPath, DWORD *pcbNeeded);

/* Which process holds serial port nPort open at this moment. An open port
 * is held against every other process (an advisory lock on the device and
 * the terminal's exclusive mode); a second open fails with the last error
 * ERROR_SHARING_VIOLATION (another process holds it) or ERROR_ACCESS_DENIED
 * (this process holds it). Returns TRUE when a holder is found, with its
 * process id in *pdwProcessId and its command name (UTF-8, cut to fit, with
 * a terminating zero) in pszCommand when given; FALSE with the last error
 * ERROR_NOT_FOUND when no process holds the port's lock (a program that
 * takes no such lock may still hold the terminal exclusively), or
 * ERROR_INVALID_PARAMETER. The answer may change at any moment. On Windows
 * the holder is never known: FALSE with ERROR_NOT_FOUND. */
VPLAT_API BOOL PlatGetComPortHolder(DWORD nPort, DWORD *pdwProcessId, char *pszCommand, DWORD cbCommand);

#ifdef __cplusplus
}
#endif

#endif /* VPLAT_SETTINGS_H */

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
 *   4. the line "COMn = PATH" of the user's port-map file,
 *      $XDG_CONFIG_HOME/velmor/ports.conf (else ~/.config/velmor/ports.conf);
 *   5. the same line of the system's port-map file, /etc/velmor/ports.conf;
 *   6. otherwise /dev/ttyS(n-1).
 * A port-map file is INI text without sections: lines "COMn = PATH" (n
 * 1..255, any case, each at most once), ';' or '#' comments, blank lines.
 * A file is read again when it changes; one with a line it cannot take is
 * not used at all, and says why on the debugger channel (once per change)
 * and through PlatGetSettingsFile. For tests, VELMOR_PORTS_USER_FILE and
 * VELMOR_PORTS_SYSTEM_FILE, when set, name the two files instead (empty:
 * no file), so that a test never reads the real ones.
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
#define PLAT_PORT_FROM_USER_FILE 5   /* the user's port-map file */
#define PLAT_PORT_FROM_SYSTEM_FILE 6 /* the system's port-map file */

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

/* The file behind a source of the map and whether it was taken: dwSource
 * PLAT_PORT_FROM_USER_FILE or PLAT_PORT_FROM_SYSTEM_FILE (looked at again
 * now), or PLAT_PORT_FROM_REGISTRY (the VELMOR_REGISTRY file, loaded once,
 * when the platform was). Returns TRUE with the file's path in pszPath and
 * in pszProblem why it was not loaded, e.g. "line 4: 'COM0' is no port name
 * COM1..COM255" (empty when it was loaded, or is not there), both UTF-8
 * with a terminating zero; FALSE with the last error ERROR_FILE_NOT_FOUND
 * when no file is named for the source, ERROR_INSUFFICIENT_BUFFER when a
 * text does not fit (both buffers then hold an empty text), or
 * ERROR_INVALID_PARAMETER. */
VPLAT_API BOOL PlatGetSettingsFile(DWORD dwSource, char *pszPath, DWORD cbPath, char *pszProblem, DWORD cbProblem);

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

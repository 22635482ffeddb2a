/*
 * vplat/win32.h - the subset of the Win32 / Windows CE API that Velmor is
 * written against, with their usual names and meanings.
 *
 * On POSIX this subset is supplied by libvelmor_platform.so (platform/posix),
 * which exports every function below with C linkage, the way the system
 * library does on Windows CE. Drivers and driver libraries link against it
 * too. On Windows this header is <windows.h> and vplat/cecompat.h instead.
 *
 * Differences from Win32 that callers may rely on:
 *  - WCHAR is a 16-bit code unit (char16_t); TEXT("x") makes a UTF-16 literal.
 *  - HANDLE values are small integers from one process-wide table, so that
 *    (DWORD)(ULONG_PTR)h printed with %08X is meaningful. A closed or stale
 *    value fails with ERROR_INVALID_HANDLE; it never touches freed memory.
 *  - THREAD_PRIORITY_HIGHEST is the Windows CE level 1.
 */
#ifndef VPLAT_WIN32_H
#define VPLAT_WIN32_H

#if defined(_WIN32)
/* Windows: the system's API and what it lacks of Windows CE. */
#include <vplat/cecompat.h>
#else

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VPLAT_BUILDING)
#define VPLAT_API __attribute__((visibility("default")))
#else
#define VPLAT_API
#endif
#define WINAPI
#define CALLBACK
#define APIENTRY

/* ---- basic types -------------------------------------------------------- */
typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int INT;
typedef unsigned int UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef char CHAR;
typedef char16_t WCHAR;
typedef WCHAR TCHAR;
typedef void VOID;
typedef void *PVOID, *LPVOID;
typedef const void *LPCVOID;
typedef BYTE *LPBYTE, *PBYTE;
typedef DWORD *LPDWORD, *PDWORD;
typedef LONG *PLONG;
typedef CHAR *LPSTR;
typedef const CHAR *LPCSTR;
typedef WCHAR *LPWSTR, *PWSTR;
typedef const WCHAR *LPCWSTR, *PCWSTR;
typedef LPWSTR LPTSTR;
typedef LPCWSTR LPCTSTR;

typedef void *HANDLE;
typedef HANDLE *LPHANDLE, *PHANDLE;
typedef HANDLE HMODULE;
typedef HANDLE HINSTANCE;
typedef HANDLE HKEY;
typedef HKEY *PHKEY;
typedef LONG LSTATUS;
typedef intptr_t (*FARPROC)(void);

#define TRUE 1
#define FALSE 0
#define MAXDWORD 0xFFFFFFFFu
#define INFINITE 0xFFFFFFFFu
#define MAX_PATH 260

#define TEXT(s) u##s
#define _T(s) u##s

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *LPFILETIME;

typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *LPSYSTEMTIME;

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

/* ---- error codes -------------------------------------------------------- */
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_INVALID_DATA 13L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_NOACCESS 998L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_PENDING 997L
#define ERROR_BAD_NETPATH 53L
#define ERROR_DEV_NOT_EXIST 55L
#define ERROR_BAD_UNIT 20L
#define ERROR_NOT_READY 21L
#define ERROR_TIMEOUT 1460L
#define ERROR_NOT_FOUND 1168L
#define ERROR_ENVVAR_NOT_FOUND 203L

VPLAT_API DWORD GetLastError(void);
VPLAT_API void SetLastError(DWORD dwErrCode);

/* ---- handles, events, waits --------------------------------------------- */
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

VPLAT_API BOOL CloseHandle(HANDLE hObject);

VPLAT_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                              BOOL bInitialState, LPCWSTR lpName);
#define EVENT_ALL_ACCESS 0x001F0003u
#define EVENT_MODIFY_STATE 0x0002u
#define SYNCHRONIZE 0x00100000u
VPLAT_API HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
VPLAT_API BOOL SetEvent(HANDLE hEvent);
VPLAT_API BOOL ResetEvent(HANDLE hEvent);

VPLAT_API DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
VPLAT_API DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll,
                                       DWORD dwMilliseconds);

/* ---- threads ------------------------------------------------------------ */
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
#define CREATE_SUSPENDED 0x00000004u
#define STILL_ACTIVE 259u
#define THREAD_PRIORITY_TIME_CRITICAL 0
#define THREAD_PRIORITY_HIGHEST 1
#define THREAD_PRIORITY_ABOVE_NORMAL 2
#define THREAD_PRIORITY_NORMAL 3
#define THREAD_PRIORITY_BELOW_NORMAL 4
#define THREAD_PRIORITY_LOWEST 5
#define THREAD_PRIORITY_ABOVE_IDLE 6
#define THREAD_PRIORITY_IDLE 7
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

VPLAT_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                              LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                              DWORD dwCreationFlags, LPDWORD lpThreadId);
VPLAT_API BOOL SetThreadPriority(HANDLE hThread, int nPriority);
VPLAT_API int GetThreadPriority(HANDLE hThread);
VPLAT_API __attribute__((noreturn)) void ExitThread(DWORD dwExitCode);
VPLAT_API BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
/* Whether a thread started by CreateThread holds the module that started it
 * loaded while it runs. Here it does not: a module's threads may wait for
 * work between uses, and the entry point ends them at unload. */
#define VPLAT_THREADS_HOLD_MODULE 0
VPLAT_API DWORD GetCurrentThreadId(void);
VPLAT_API DWORD GetCurrentProcessId(void);
VPLAT_API void Sleep(DWORD dwMilliseconds);
VPLAT_API DWORD GetTickCount(void);
/* The process environment's variable lpName into lpBuffer (nSize
 * characters): its length without the zero; when it does not fit (or
 * lpBuffer is null) the characters it needs with the zero; 0 with
 * ERROR_ENVVAR_NOT_FOUND when it is not set. */
VPLAT_API DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);

/* ---- critical sections (recursive) -------------------------------------
 * A futex word (0 free, 1 held, 2 held with waiters), the recursion depth
 * and the owning thread. Enter and leave are inline here: the uncontended
 * path is one atomic operation each, and only a contended one calls into the
 * platform library (which also exports both as functions). */
typedef struct _CRITICAL_SECTION {
  union {
    struct {
      uint32_t State;
      uint32_t Recursion;
      ULONG_PTR Owner; /* the owner's thread pointer; 0 while free */
    } s_;
    unsigned char bytes[64];
    long long align_;
    void *align_p_;
  } opaque_;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;
VPLAT_API void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
VPLAT_API void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
VPLAT_API void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
VPLAT_API void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
VPLAT_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
/* The contended paths of enter (wait for the word) and leave (wake one). */
VPLAT_API void PlatCriticalSectionWait(LPCRITICAL_SECTION lpCriticalSection);
VPLAT_API void PlatCriticalSectionWake(LPCRITICAL_SECTION lpCriticalSection);

static inline void VplatEnterCriticalSection(LPCRITICAL_SECTION cs) {
  const ULONG_PTR me = (ULONG_PTR)__builtin_thread_pointer();
  if (__atomic_load_n(&cs->opaque_.s_.Owner, __ATOMIC_RELAXED) == me) {
    ++cs->opaque_.s_.Recursion;
    return;
  }
  uint32_t expected = 0;
  if (!__atomic_compare_exchange_n(&cs->opaque_.s_.State, &expected, 1, 0, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
    PlatCriticalSectionWait(cs);
  __atomic_store_n(&cs->opaque_.s_.Owner, me, __ATOMIC_RELAXED);
  cs->opaque_.s_.Recursion = 1;
}

static inline void VplatLeaveCriticalSection(LPCRITICAL_SECTION cs) {
  if (--cs->opaque_.s_.Recursion != 0) return;
  __atomic_store_n(&cs->opaque_.s_.Owner, (ULONG_PTR)0, __ATOMIC_RELAXED);
  if (__atomic_exchange_n(&cs->opaque_.s_.State, 0, __ATOMIC_RELEASE) == 2) PlatCriticalSectionWake(cs);
}

#if !defined(VPLAT_BUILDING)
#define EnterCriticalSection VplatEnterCriticalSection
#define LeaveCriticalSection VplatLeaveCriticalSection
#endif

/* ---- files and devices -------------------------------------------------- */
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
/* Without GENERIC_WRITE: every write goes to the file's end, in one piece
 * (O_APPEND), whatever the file pointer; for writers in several processes. */
#define FILE_APPEND_DATA 0x00000004u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
/* Do not follow a symbolic link at the last path component (O_NOFOLLOW). */
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER ((DWORD)-1)

/*
 * CreateFileW opens, by the form of its name:
 *  - "COMn:"        a serial port (see vplat/hooks.h for the port map);
 *  - "XXXn:"        (three letters, a digit, a colon) a stream driver
 *                   registered under HKLM\Drivers\BuiltIn\... ;
 *  - anything else  an ordinary file (UTF-16 path, '\\' taken as '/'; a
 *                   path whose first component is TEMP, as "TEMP\\x" or
 *                   "\\TEMP\\x", names the directory $TMPDIR, else /tmp).
 * A new ordinary file is created with mode 0600; an existing one keeps its
 * permissions.
 */
VPLAT_API HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                             LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                             DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                             HANDLE hTemplateFile);
VPLAT_API BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                        LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
VPLAT_API BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                         LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
VPLAT_API DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                               DWORD dwMoveMethod);
VPLAT_API BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                               DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                               LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
VPLAT_API BOOL CancelIo(HANDLE hFile);
VPLAT_API BOOL DeleteFileW(LPCWSTR lpFileName);

/* ---- serial ports ------------------------------------------------------- */
#define EV_RXCHAR 0x0001u
#define PURGE_TXABORT 0x0001u
#define PURGE_RXABORT 0x0002u
#define PURGE_TXCLEAR 0x0004u
#define PURGE_RXCLEAR 0x0008u
#define NOPARITY 0
#define ODDPARITY 1
#define EVENPARITY 2
#define ONESTOPBIT 0
#define ONE5STOPBITS 1
#define TWOSTOPBITS 2
#define DTR_CONTROL_DISABLE 0
#define DTR_CONTROL_ENABLE 1
#define RTS_CONTROL_DISABLE 0
#define RTS_CONTROL_ENABLE 1

typedef struct _COMMTIMEOUTS {
  DWORD ReadIntervalTimeout;
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
} COMMTIMEOUTS, *LPCOMMTIMEOUTS;

typedef struct _DCB {
  DWORD DCBlength;
  DWORD BaudRate;
  DWORD fBinary : 1;
  DWORD fParity : 1;
  DWORD fOutxCtsFlow : 1;
  DWORD fOutxDsrFlow : 1;
  DWORD fDtrControl : 2;
  DWORD fDsrSensitivity : 1;
  DWORD fTXContinueOnXoff : 1;
  DWORD fOutX : 1;
  DWORD fInX : 1;
  DWORD fErrorChar : 1;
  DWORD fNull : 1;
  DWORD fRtsControl : 2;
  DWORD fAbortOnError : 1;
  DWORD fDummy2 : 17;
  WORD wReserved;
  WORD XonLim;
  WORD XoffLim;
  BYTE ByteSize;
  BYTE Parity;
  BYTE StopBits;
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  WORD wReserved1;
} DCB, *LPDCB;

VPLAT_API BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask);
VPLAT_API BOOL GetCommMask(HANDLE hFile, LPDWORD lpEvtMask);
VPLAT_API BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue);
VPLAT_API BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);
VPLAT_API BOOL GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);
VPLAT_API BOOL GetCommState(HANDLE hFile, LPDCB lpDCB);
VPLAT_API BOOL SetCommState(HANDLE hFile, LPDCB lpDCB);
VPLAT_API BOOL WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped);
VPLAT_API BOOL PurgeComm(HANDLE hFile, DWORD dwFlags);

/* ---- clock -------------------------------------------------------------- */
VPLAT_API BOOL QueryPerformanceCounter(LARGE_INTEGER *lpPerformanceCount);
VPLAT_API BOOL QueryPerformanceFrequency(LARGE_INTEGER *lpFrequency);
VPLAT_API void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
VPLAT_API BOOL FileTimeToLocalFileTime(const FILETIME *lpFileTime, LPFILETIME lpLocalFileTime);
VPLAT_API BOOL FileTimeToSystemTime(const FILETIME *lpFileTime, LPSYSTEMTIME lpSystemTime);
VPLAT_API void GetLocalTime(LPSYSTEMTIME lpSystemTime);

/* ---- dynamic libraries --------------------------------------------------
 * A Windows library name maps to a shared object on the library search
 * path: the directory part and a ".dll" extension (any case) are dropped,
 * the rest is lower-cased and framed as "lib<name>.so", so "LDV_VNI.DLL" is
 * libldv_vni.so. A name that already ends in ".so" is passed to the loader
 * unchanged. "KERNEL32.dll" (any case) names the platform library itself.
 */
VPLAT_API HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
VPLAT_API FARPROC GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName);
VPLAT_API FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
VPLAT_API BOOL FreeLibrary(HMODULE hLibModule);

/* ---- registry ----------------------------------------------------------- */
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)
#define HKEY_USERS ((HKEY)(ULONG_PTR)0x80000003u)
#define REG_NONE 0
#define REG_SZ 1
#define REG_BINARY 3
#define REG_DWORD 4
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_READ 0x20019u
#define KEY_ALL_ACCESS 0xF003Fu
#define REG_OPTION_NON_VOLATILE 0
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2

VPLAT_API LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, DWORD samDesired,
                             PHKEY phkResult);
VPLAT_API LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                               DWORD dwOptions, DWORD samDesired,
                               LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition);
/* lpValueName null or empty reads the key's unnamed value. */
VPLAT_API LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved,
                                LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
VPLAT_API LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                              const BYTE *lpData, DWORD cbData);
VPLAT_API LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                             LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                             LPFILETIME lpftLastWriteTime);
VPLAT_API LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
VPLAT_API LONG RegCloseKey(HKEY hKey);

/* ---- stream drivers -----------------------------------------------------
 * A stream driver is a shared object registered under a subkey of
 * HKLM\Drivers\BuiltIn with the values "Prefix" (three letters, REG_SZ),
 * "Dll" (REG_SZ, mapped like LoadLibraryW) and "Index" (REG_DWORD, the digit
 * of the device name). It exports, for prefix PFX, the entry points below.
 * The driver is loaded and PFX_Init called at the first CreateFileW of one
 * of its names; PFX_Deinit runs when its last open handle is closed.
 * A driver reports failures with SetLastError, which reaches the caller.
 */
typedef DWORD_PTR (*PFN_STREAM_INIT)(LPCWSTR pContext, LPCVOID lpvBusContext);
typedef BOOL (*PFN_STREAM_DEINIT)(DWORD_PTR hDeviceContext);
typedef DWORD_PTR (*PFN_STREAM_OPEN)(DWORD_PTR hDeviceContext, DWORD AccessCode, DWORD ShareMode);
typedef BOOL (*PFN_STREAM_CLOSE)(DWORD_PTR hOpenContext);
/* Returns the bytes read, or (DWORD)-1 on failure with the last error set. */
typedef DWORD (*PFN_STREAM_READ)(DWORD_PTR hOpenContext, LPVOID pBuffer, DWORD Count);
/* Returns the bytes written, or (DWORD)-1 on failure with the last error set. */
typedef DWORD (*PFN_STREAM_WRITE)(DWORD_PTR hOpenContext, LPCVOID pBuffer, DWORD Count);
typedef BOOL (*PFN_STREAM_IOCONTROL)(DWORD_PTR hOpenContext, DWORD dwCode, PBYTE pBufIn,
                                     DWORD dwLenIn, PBYTE pBufOut, DWORD dwLenOut,
                                     PDWORD pdwActualOut);

/* ---- heaps and tool help ------------------------------------------------ */
#define HEAP_NO_SERIALIZE 0x00000001u
#define HEAP_ZERO_MEMORY 0x00000008u
VPLAT_API HANDLE HeapCreate(DWORD flOptions, SIZE_T dwInitialSize, SIZE_T dwMaximumSize);
VPLAT_API BOOL HeapDestroy(HANDLE hHeap);
VPLAT_API LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
VPLAT_API BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);
VPLAT_API HANDLE GetProcessHeap(void);

#define TH32CS_SNAPHEAPLIST 0x00000001u
#define TH32CS_SNAPPROCESS 0x00000002u
#define TH32CS_SNAPTHREAD 0x00000004u
#define TH32CS_SNAPMODULE 0x00000008u
#define TH32CS_SNAPNOHEAPS 0x40000000u
#define LF32_FIXED 0x00000001u
#define LF32_FREE 0x00000002u
#define LF32_MOVEABLE 0x00000004u
#define HF32_DEFAULT 1
#define MAX_MODULE_NAME32 255

typedef struct tagHEAPLIST32 {
  SIZE_T dwSize;
  DWORD th32ProcessID;
  ULONG_PTR th32HeapID;
  DWORD dwFlags;
} HEAPLIST32, *LPHEAPLIST32;

typedef struct tagHEAPENTRY32 {
  SIZE_T dwSize;
  HANDLE hHandle;
  ULONG_PTR dwAddress;
  SIZE_T dwBlockSize;
  DWORD dwFlags;
  DWORD dwLockCount;
  DWORD dwResvd;
  DWORD th32ProcessID;
  ULONG_PTR th32HeapID;
} HEAPENTRY32, *LPHEAPENTRY32;

typedef struct tagMODULEENTRY32 {
  DWORD dwSize;
  DWORD th32ModuleID;
  DWORD th32ProcessID;
  DWORD GlblcntUsage;
  DWORD ProccntUsage;
  BYTE *modBaseAddr;
  DWORD modBaseSize;
  HMODULE hModule;
  WCHAR szModule[MAX_MODULE_NAME32 + 1];
  WCHAR szExePath[MAX_PATH];
  DWORD dwFlags;
} MODULEENTRY32, *LPMODULEENTRY32;

VPLAT_API HANDLE CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID);
VPLAT_API BOOL CloseToolhelp32Snapshot(HANDLE hSnapshot);
VPLAT_API BOOL Heap32ListFirst(HANDLE hSnapshot, LPHEAPLIST32 lphl);
VPLAT_API BOOL Heap32ListNext(HANDLE hSnapshot, LPHEAPLIST32 lphl);
VPLAT_API BOOL Heap32First(HANDLE hSnapshot, LPHEAPENTRY32 lphe, DWORD th32ProcessID,
                           ULONG_PTR th32HeapID);
VPLAT_API BOOL Heap32Next(HANDLE hSnapshot, LPHEAPENTRY32 lphe);
VPLAT_API BOOL Module32First(HANDLE hSnapshot, LPMODULEENTRY32 lpme);
VPLAT_API BOOL Module32Next(HANDLE hSnapshot, LPMODULEENTRY32 lpme);

#define PROCESS_VM_READ 0x0010u
VPLAT_API HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
VPLAT_API BOOL ReadProcessMemory(HANDLE hProcess, LPCVOID lpBaseAddress, LPVOID lpBuffer,
                                 SIZE_T nSize, SIZE_T *lpNumberOfBytesRead);

/* ---- debugging services ------------------------------------------------- */
typedef struct _DBGPARAM {
  WCHAR lpszName[32];
  WCHAR rglpszZones[16][32];
  ULONG ulZoneMask;
} DBGPARAM, *LPDBGPARAM;

/* Formats with the platform's wide formatter (vplat/vtext.h) and sends the
 * text to the debugger-output channel (vplat/hooks.h). */
VPLAT_API void NKDbgPrintfW(LPCWSTR lpszFmt, ...);
VPLAT_API void OutputDebugStringW(LPCWSTR lpOutputString);
VPLAT_API BOOL RegisterDbgZones(HMODULE hMod, LPDBGPARAM lpdbgparam);

/* ---- library entry point ------------------------------------------------ */
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3
typedef BOOL (*PFN_DLLMAIN)(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

#ifdef __cplusplus
}
#endif

#include "vtext.h"

#endif /* !_WIN32 */
#endif /* VPLAT_WIN32_H */

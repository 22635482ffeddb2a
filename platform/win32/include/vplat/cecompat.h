/*
 * vplat/cecompat.h - the Windows build of vplat/win32.h: the system's own
 * <windows.h>, plus the few Windows CE names that Velmor is written against
 * and desktop Windows lacks (platform/win32/cecompat.cpp). Nothing else of
 * the system is copied or wrapped.
 */
#ifndef VPLAT_CECOMPAT_H
#define VPLAT_CECOMPAT_H

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <tlhelp32.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VPLAT_API

/* The entry point of a DLL: the C runtime's start-up code calls the C
 * symbol, so a module's DllMain has C linkage here. */
BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

/* GetProcAddress with a wide name (ASCII, as export names are). */
FARPROC GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName);

/* Debugger output: formats with the platform's formatter (vplat/vtext.h) and
 * sends the text to OutputDebugStringW, and to the VELMOR_DEBUG_OUTPUT
 * destination ("stderr" or a file path) or the sink of PlatSetDebugSink. */
void NKDbgPrintfW(LPCWSTR lpszFmt, ...);

/* Debug zones: the module's record is kept for the debugger; the zone mask
 * is the module's own business. */
typedef struct _DBGPARAM {
  WCHAR lpszName[32];
  WCHAR rglpszZones[16][32];
  ULONG ulZoneMask;
} DBGPARAM, *LPDBGPARAM;
BOOL RegisterDbgZones(HMODULE hMod, LPDBGPARAM lpdbgparam);

/* Tool help. Heaps are snapped only when asked for (TH32CS_SNAPNOHEAPS is
 * the default). A snapshot of the heap list (TH32CS_SNAPHEAPLIST alone, of
 * this process) is made here from GetProcessHeaps and walked with HeapWalk,
 * in the Windows CE forms (the walk takes the snapshot as its first
 * argument), since the system's own heap-list snapshot is slow on Windows
 * and missing in Wine (error 120). A heap walk holds the heap's lock from
 * Heap32First until it ends or the snapshot is closed, so it never reads a
 * block that another thread frees meanwhile. Every other snapshot is the
 * system's. */
HANDLE VplatCreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID);
BOOL CloseToolhelp32Snapshot(HANDLE hSnapshot);
#define TH32CS_SNAPNOHEAPS 0u
BOOL VplatHeap32ListFirst(HANDLE hSnapshot, LPHEAPLIST32 lphl);
BOOL VplatHeap32ListNext(HANDLE hSnapshot, LPHEAPLIST32 lphl);
BOOL VplatHeap32First(HANDLE hSnapshot, LPHEAPENTRY32 lphe, DWORD th32ProcessID, ULONG_PTR th32HeapID);
BOOL VplatHeap32Next(HANDLE hSnapshot, LPHEAPENTRY32 lphe);
#define Heap32First(hSnapshot, lphe, th32ProcessID, th32HeapID) \
  VplatHeap32First(hSnapshot, lphe, th32ProcessID, th32HeapID)
#define Heap32Next(hSnapshot, lphe) VplatHeap32Next(hSnapshot, lphe)
#if !defined(VPLAT_BUILDING)
#define CreateToolhelp32Snapshot VplatCreateToolhelp32Snapshot
#define Heap32ListFirst VplatHeap32ListFirst
#define Heap32ListNext VplatHeap32ListNext
#endif

/* Threads of a DLL hold it loaded. CreateThread takes a reference on the
 * module whose code it starts (the module this unit is linked into); the
 * thread drops it as it ends, by returning from its start routine or by
 * ExitThread, through FreeLibraryAndExitThread. So FreeLibrary never unmaps
 * code that one of its threads still runs, and DllMain never has to wait for
 * a thread of its own under the loader lock. ExitThread here is only for
 * threads made by this CreateThread. */
HANDLE VplatCreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                         LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                         LPDWORD lpThreadId);
DECLSPEC_NORETURN void VplatExitThread(DWORD dwExitCode);
/* So a module's thread that waited for work between uses would keep it
 * loaded for good: its threads run only while they have work (a
 * connection's message thread ends with each service). */
#define VPLAT_THREADS_HOLD_MODULE 1

/* Names in the Windows CE forms, opened as their desktop equivalents:
 *  - "COMn:" and "XXXn:" (three letters, digits, a colon): the device
 *    \\.\COMn, \\.\XXXn (so ports above 9 work);
 *  - a path whose first component is TEMP ("TEMP\x", "\TEMP\x"): x in the
 *    directory of GetTempPathW;
 *  - anything else is the system's CreateFileW unchanged. */
HANDLE VplatCreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                        DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
/* A port "COMn:" is held against every other process while it is open: a
 * mutex named Global\velmor-COMn is held with it (Wine does not refuse a
 * second process's open of a port). An open of a port that another process
 * holds fails with ERROR_SHARING_VIOLATION, one that this process holds with
 * ERROR_ACCESS_DENIED. CloseHandle lets the port's claim go with it. */
BOOL VplatCloseHandle(HANDLE hObject);
/* DeleteFileW with the same TEMP form. */
BOOL VplatDeleteFileW(LPCWSTR lpFileName);
/* Libraries are loaded with the safe search order: the application's
 * directory and the system directories, never the current directory
 * (LoadLibraryExW with LOAD_LIBRARY_SEARCH_DEFAULT_DIRS). */
HMODULE VplatLoadLibraryW(LPCWSTR lpLibFileName);

/* WaitCommEvent ends with an empty mask only when SetCommMask changed the
 * mask meanwhile, as Win32 says. Wine's also ends so every few milliseconds
 * on an idle line (each call costing far more than the wait), and it waits
 * on a thread of its own that ends without the loader's thread shut-down,
 * which leaves the loader's TLS list pointing at freed memory (a later
 * LoadLibrary of a DLL with TLS then faults); its overlapped form ends as
 * often (about 3000 wake-ups a second on an idle line, a 3 ms round trip).
 * Under Wine the wait is therefore made here, on the port's pending
 * one-byte read (below; about 0.14 ms from a byte on the line to the wait's
 * end, no wake-up while idle). On Windows an empty end, and under Wine a port
 * without that read, is turned into a cheap wait: the input queue is looked
 * at every kCommPollMs (ClearCommError; 5 ms from a byte to the wait's end,
 * 200 wake-ups a second) until bytes arrive (EV_RXCHAR), the mask is set
 * (0) or the port fails. A line that hung up (under Wine a
 * pseudo-terminal whose master closed) goes on ending Wine's waits with an
 * empty mask while ClearCommError fails (error 21): the wait then fails, as
 * Windows' own does when an adapter is unplugged, and the caller learns that
 * the line is gone. */
BOOL VplatSetCommMask(HANDLE hFile, DWORD dwEvtMask);
BOOL VplatWaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped);
/* Under Wine a port opened here for plain I/O gets a second, overlapped
 * handle whose pending one-byte read is the wait's signal of arriving bytes
 * (Wine's server completes it: no poll and no wake-up while the line is
 * idle). That byte is the input's first: ReadFile hands it out before what
 * the port still has, PurgeComm drops it, ClearCommError counts it. Other
 * handles go to the system's calls unchanged. */
BOOL VplatReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                   LPOVERLAPPED lpOverlapped);
BOOL VplatPurgeComm(HANDLE hFile, DWORD dwFlags);
BOOL VplatClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat);

#if !defined(VPLAT_BUILDING)
#define SetCommMask VplatSetCommMask
#define WaitCommEvent VplatWaitCommEvent
#define ReadFile VplatReadFile
#define PurgeComm VplatPurgeComm
#define ClearCommError VplatClearCommError
#define CreateThread VplatCreateThread
#define ExitThread VplatExitThread
#undef CreateFile
#define CreateFileW VplatCreateFileW
#define CloseHandle VplatCloseHandle
#define CreateFile VplatCreateFileW
#undef DeleteFile
#define DeleteFileW VplatDeleteFileW
#define DeleteFile VplatDeleteFileW
#undef LoadLibrary
#define LoadLibraryW VplatLoadLibraryW
#define LoadLibrary VplatLoadLibraryW
#endif

/* On 32-bit x86 a start routine may also be a plain C function (as on the
 * other platforms, where WINAPI is nothing): started the same way. */
typedef DWORD (*PFN_VPLAT_C_THREAD_START)(LPVOID lpThreadParameter);
HANDLE VplatCreateThreadC(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                          PFN_VPLAT_C_THREAD_START lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                          LPDWORD lpThreadId);

#ifdef __cplusplus
}
#if defined(__i386__)
inline HANDLE VplatCreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                PFN_VPLAT_C_THREAD_START lpStartAddress, LPVOID lpParameter,
                                DWORD dwCreationFlags, LPDWORD lpThreadId) {
  return VplatCreateThreadC(lpThreadAttributes, dwStackSize, lpStartAddress, lpParameter, dwCreationFlags,
                            lpThreadId);
}
#endif
#endif

#include <vplat/vtext.h>

#endif /* VPLAT_CECOMPAT_H */

// cecompat.cpp - the Windows CE names that desktop Windows lacks, on the
// system's own API (see vplat/cecompat.h).
#include <vplat/hooks.h>
#include <vplat/settings.h>
#include <vplat/win32.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

struct Channel {
  // Recursive: a sink that itself prints must not deadlock.
  std::recursive_mutex lock;
  PFN_PLAT_DEBUG_SINK sink = nullptr;
  void* context = nullptr;
  bool destinationKnown = false;
  HANDLE out = INVALID_HANDLE_VALUE;  // nowhere
  bool ownsOut = false;
  std::vector<std::pair<HMODULE, LPDBGPARAM>> zones;
  ~Channel() {
    if (ownsOut) CloseHandle(out);
  }
};

// The unit's state lives as long as the module it is linked into: it is
// destroyed after the module's DllMain has seen its process detach, when no
// thread of the module is left (each holds the module loaded), so a DLL
// loaded and freed again and again leaks nothing.
Channel& C() {
  static Channel c;
  return c;
}

// Called with the channel's lock held.
void OpenDestination(Channel& c) {
  c.destinationKnown = true;
  WCHAR where[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(L"VELMOR_DEBUG_OUTPUT", where, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  if (vtCmp(where, L"stderr") == 0) {
    c.out = GetStdHandle(STD_ERROR_HANDLE);
    if (c.out == nullptr) c.out = INVALID_HANDLE_VALUE;
    return;
  }
  c.out = CreateFileW(where, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  c.ownsOut = c.out != INVALID_HANDLE_VALUE;
}

void Emit(LPCWSTR text) {
  // Output never changes the caller's last error.
  const DWORD saved = GetLastError();
  OutputDebugStringW(text);
  Channel& c = C();
  {
    std::lock_guard g(c.lock);
    if (c.sink) {
      c.sink(c.context, text);
    } else {
      if (!c.destinationKnown) OpenDestination(c);
      if (c.out != INVALID_HANDLE_VALUE) {
        const std::string utf8 = vt::ToUtf8(text);
        DWORD written = 0;
        WriteFile(c.out, utf8.data(), DWORD(utf8.size()), &written, nullptr);  // dropped if it cannot go
      }
    }
  }
  SetLastError(saved);
}

// What a thread made by VplatCreateThread starts with.
struct ThreadStart {
  LPTHREAD_START_ROUTINE routine;        // one of the two is set
  PFN_VPLAT_C_THREAD_START cRoutine;
  LPVOID parameter;
  HMODULE module;  // the reference the thread holds
};

HMODULE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

DWORD WINAPI ThreadTrampoline(LPVOID p) {
  const ThreadStart start = *static_cast<ThreadStart*>(p);
  HeapFree(GetProcessHeap(), 0, p);
  const DWORD code = start.routine != nullptr ? start.routine(start.parameter) : start.cRoutine(start.parameter);
  FreeLibraryAndExitThread(start.module, code);
}

// "COMn:" or "XXXn:": three ASCII letters, one or more digits, a colon.
bool IsDeviceName(LPCWSTR name) {
  for (int i = 0; i < 3; ++i) {
    const WCHAR c = name[i];
    if (!((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'))) return false;
  }
  size_t i = 3;
  while (name[i] >= L'0' && name[i] <= L'9') ++i;
  return i > 3 && name[i] == L':' && name[i + 1] == 0;
}

// The rest of a path whose first component is TEMP, or null.
LPCWSTR AfterTemp(LPCWSTR name) {
  if (name[0] == L'\\' || name[0] == L'/') ++name;
  if (vtCmpN(name, L"TEMP", 4) != 0 && vtCmpN(name, L"Temp", 4) != 0) return nullptr;
  if (name[4] != L'\\' && name[4] != L'/') return nullptr;
  return name + 5;
}

// A snapshot of this process's heap list, and the state of its one walk.
struct HeapSnapshot {
  HANDLE token = nullptr;
  std::vector<HANDLE> heaps;
  size_t nextList = 0;
  HANDLE walking = nullptr;  // locked while set
  PROCESS_HEAP_ENTRY entry = {};

  BOOL NextList(LPHEAPLIST32 lphl) {
    if (lphl == nullptr || nextList >= heaps.size()) {
      SetLastError(ERROR_NO_MORE_FILES);
      return FALSE;
    }
    HANDLE heap = heaps[nextList++];
    lphl->th32ProcessID = GetCurrentProcessId();
    lphl->th32HeapID = ULONG_PTR(heap);
    lphl->dwFlags = heap == GetProcessHeap() ? HF32_DEFAULT : 0;
    return TRUE;
  }

  // The next block (busy or free) of the heap walked; regions and
  // uncommitted ranges are not blocks.
  BOOL NextEntry(LPHEAPENTRY32 lphe) {
    while (walking != nullptr && HeapWalk(walking, &entry)) {
      if (entry.wFlags & (PROCESS_HEAP_REGION | PROCESS_HEAP_UNCOMMITTED_RANGE)) continue;
      lphe->hHandle = entry.lpData;
      lphe->dwAddress = ULONG_PTR(entry.lpData);
      // The CE form reports a block with its 8-byte header, rounded up to
      // 16-byte granules, as the original target's heap walk does.
      lphe->dwBlockSize = (entry.cbData + 8 + 15) & ~SIZE_T(15);
      lphe->dwFlags = (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) ? LF32_FIXED : LF32_FREE;
      lphe->dwLockCount = 0;
      lphe->dwResvd = 0;
      lphe->th32ProcessID = GetCurrentProcessId();
      lphe->th32HeapID = ULONG_PTR(walking);
      return TRUE;
    }
    EndWalk();
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }

  void EndWalk() {
    if (walking != nullptr) HeapUnlock(walking);
    walking = nullptr;
  }
};

struct SnapshotList {
  std::mutex lock;
  std::vector<HeapSnapshot*> list;
};

SnapshotList& Snapshots() {
  static SnapshotList s;
  return s;
}

HeapSnapshot* FindSnapshot(HANDLE token) {
  std::lock_guard g(Snapshots().lock);
  for (HeapSnapshot* s : Snapshots().list)
    if (s->token == token) return s;
  return nullptr;
}

HeapSnapshot* TakeSnapshot(HANDLE token) {
  std::lock_guard g(Snapshots().lock);
  auto& list = Snapshots().list;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->token == token) {
      HeapSnapshot* s = *it;
      list.erase(it);
      return s;
    }
  }
  return nullptr;
}

// Per port handle: how often its mask was set, so that a wait can tell a
// wake-up by SetCommMask from an empty end of its own.
constexpr DWORD kCommPollMs = 5;

struct CommMasks {
  std::mutex lock;
  std::vector<std::pair<HANDLE, ULONGLONG>> sets;
};

CommMasks& Masks() {
  static CommMasks m;
  return m;
}

// Wine's WaitCommEvent waits on a thread of its own that ends without the
// loader's thread shut-down: the thread stays on the loader's list of
// threads with TLS after its block is freed, and the next load of any DLL
// with a TLS directory (every mingw-w64 DLL, this one at its next
// LoadLibrary) writes through that freed block. Under Wine the wait is
// therefore made without the system's (ntdll's wine_get_version says Wine).
bool SystemCommWaitLeavesThreads() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

ULONGLONG MaskSets(HANDLE port) {
  std::lock_guard g(Masks().lock);
  for (auto& p : Masks().sets)
    if (p.first == port) return p.second;
  return 0;
}

// The desktop form of a name in a Windows CE form (see VplatCreateFileW),
// in path (MAX_PATH + 8 units) when it differs; null with the last error set
// when the temporary directory's path is too long.
LPCWSTR DesktopName(LPCWSTR name, WCHAR* path) {
  if (name == nullptr) return name;
  if (IsDeviceName(name)) {
    vtFormat(path, MAX_PATH, L"\\\\.\\%.*s", int(vtLen(name) - 1), name);
    return path;
  }
  if (LPCWSTR rest = AfterTemp(name)) {
    const DWORD n = GetTempPathW(MAX_PATH, path);
    if (n == 0 || n >= MAX_PATH || vtLen(rest) + n >= MAX_PATH) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return nullptr;
    }
    vtCatN(path, MAX_PATH, rest);
    return path;
  }
  return name;
}

// Open ports and the named mutex that claims each of them. Windows opens a
// port without sharing, but Wine does not refuse a second process's open of
// one: a mutex named after the port, held while the port is open, makes the
// refusal hold there too. The mutex's name is the same for every process on
// the machine (Global\velmor-COMn), and it goes when its last holder closes
// it or dies.
struct PortClaim {
  HANDLE port;
  DWORD number;
  HANDLE claim;
};
struct PortClaims {
  std::mutex lock;
  std::vector<PortClaim> held;
};
PortClaims& Claims() {
  static PortClaims* claims = new PortClaims;
  return *claims;
}

// n of a name "COMn:" (any case, n = 1..255), else 0.
DWORD ComPortNumber(LPCWSTR name) {
  if (name == nullptr || !IsDeviceName(name)) return 0;
  if ((name[0] | 0x20) != L'c' || (name[1] | 0x20) != L'o' || (name[2] | 0x20) != L'm') return 0;
  DWORD n = 0;
  for (LPCWSTR p = name + 3; *p >= L'0' && *p <= L'9'; ++p) {
    n = n * 10 + DWORD(*p - L'0');
    if (n > 255) return 0;
  }
  return n;
}

// Takes port n's claim, or fails: ERROR_ACCESS_DENIED when this process has
// the port open (as the system answers), ERROR_SHARING_VIOLATION when
// another process has.
bool ClaimPort(DWORD n, HANDLE* claim) {
  {
    std::lock_guard g(Claims().lock);
    for (const PortClaim& c : Claims().held) {
      if (c.number == n) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
      }
    }
  }
  WCHAR name[40];
  vtFormat(name, 40, L"Global\\velmor-COM%u", unsigned(n));
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
  if (mutex == nullptr) return false;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    SetLastError(ERROR_SHARING_VIOLATION);
    return false;
  }
  *claim = mutex;
  return true;
}

}  // namespace

extern "C" {

BOOL VplatSetCommMask(HANDLE hFile, DWORD dwEvtMask) {
  {
    std::lock_guard g(Masks().lock);
    auto& sets = Masks().sets;
    bool found = false;
    for (auto& p : sets) {
      if (p.first == hFile) {
        ++p.second;
        found = true;
      }
    }
    // A handle value may be used again by another port later: counts only
    // grow, so a reused entry still tells "set since the wait began".
    if (!found) sets.emplace_back(hFile, 1);
  }
  return SetCommMask(hFile, dwEvtMask);
}

BOOL VplatWaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped) {
  if (lpOverlapped != nullptr || lpEvtMask == nullptr) return WaitCommEvent(hFile, lpEvtMask, lpOverlapped);
  const ULONGLONG sets = MaskSets(hFile);
  if (!SystemCommWaitLeavesThreads()) {
    if (!WaitCommEvent(hFile, lpEvtMask, nullptr)) return FALSE;
    if (*lpEvtMask != 0 || MaskSets(hFile) != sets) return TRUE;
  }
  DWORD watched = 0;
  if (!GetCommMask(hFile, &watched)) return FALSE;
  for (;;) {
    if (MaskSets(hFile) != sets) {
      *lpEvtMask = 0;
      return TRUE;
    }
    DWORD errors = 0;
    COMSTAT status = {};
    if (!ClearCommError(hFile, &errors, &status)) return FALSE;
    if ((watched & EV_RXCHAR) && status.cbInQue > 0) {
      *lpEvtMask = EV_RXCHAR;
      return TRUE;
    }
    Sleep(kCommPollMs);
  }
}

static HANDLE StartThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize, const ThreadStart& what,
                          DWORD dwCreationFlags, LPDWORD lpThreadId) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&ThisModule), &module))
    return nullptr;
  auto* start = static_cast<ThreadStart*>(HeapAlloc(GetProcessHeap(), 0, sizeof(ThreadStart)));
  if (start == nullptr) {
    FreeLibrary(module);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  *start = what;
  start->module = module;
  HANDLE thread =
      CreateThread(lpThreadAttributes, dwStackSize, ThreadTrampoline, start, dwCreationFlags, lpThreadId);
  if (thread == nullptr) {
    const DWORD error = GetLastError();
    HeapFree(GetProcessHeap(), 0, start);
    FreeLibrary(module);
    SetLastError(error);
  }
  return thread;
}

HANDLE VplatCreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                         LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                         LPDWORD lpThreadId) {
  return StartThread(lpThreadAttributes, dwStackSize, ThreadStart{lpStartAddress, nullptr, lpParameter, nullptr},
                     dwCreationFlags, lpThreadId);
}

HANDLE VplatCreateThreadC(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                          PFN_VPLAT_C_THREAD_START lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                          LPDWORD lpThreadId) {
  return StartThread(lpThreadAttributes, dwStackSize, ThreadStart{nullptr, lpStartAddress, lpParameter, nullptr},
                     dwCreationFlags, lpThreadId);
}

void VplatExitThread(DWORD dwExitCode) { FreeLibraryAndExitThread(ThisModule(), dwExitCode); }

HANDLE VplatCreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                        DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  WCHAR path[MAX_PATH + 8];
  LPCWSTR name = DesktopName(lpFileName, path);
  if (name == nullptr) return INVALID_HANDLE_VALUE;
  const DWORD port = ComPortNumber(lpFileName);
  HANDLE claim = nullptr;
  if (port != 0 && !ClaimPort(port, &claim)) return INVALID_HANDLE_VALUE;
  HANDLE h = CreateFileW(name, dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                         dwFlagsAndAttributes, hTemplateFile);
  if (claim != nullptr) {
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      CloseHandle(claim);
      SetLastError(error);
    } else {
      std::lock_guard g(Claims().lock);
      Claims().held.push_back({h, port, claim});
    }
  }
  return h;
}

BOOL VplatCloseHandle(HANDLE hObject) {
  HANDLE claim = nullptr;
  {
    std::lock_guard g(Claims().lock);
    auto& held = Claims().held;
    for (auto it = held.begin(); it != held.end(); ++it) {
      if (it->port == hObject) {
        claim = it->claim;
        held.erase(it);
        break;
      }
    }
  }
  const BOOL closed = CloseHandle(hObject);
  const DWORD error = GetLastError();
  if (claim != nullptr) CloseHandle(claim);  // the port is free for others once it is closed
  SetLastError(error);
  return closed;
}

BOOL VplatDeleteFileW(LPCWSTR lpFileName) {
  WCHAR path[MAX_PATH + 8];
  LPCWSTR name = DesktopName(lpFileName, path);
  return name != nullptr && DeleteFileW(name);
}

HMODULE VplatLoadLibraryW(LPCWSTR lpLibFileName) {
  return LoadLibraryExW(lpLibFileName, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

FARPROC GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName) {
  // Export names are ASCII; anything else names no export.
  char name[256];
  size_t i = 0;
  for (; lpProcName != nullptr && lpProcName[i] != 0; ++i) {
    if (i + 1 >= sizeof name || lpProcName[i] > 0x7F) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
    name[i] = char(lpProcName[i]);
  }
  if (lpProcName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  name[i] = 0;
  return GetProcAddress(hModule, name);
}

// The system does not say which process holds a port.
BOOL PlatGetComPortHolder(DWORD nPort, DWORD* pdwProcessId, char* pszCommand, DWORD cbCommand) {
  if (nPort < 1 || nPort > 255 || (!pszCommand && cbCommand)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (pszCommand && cbCommand) pszCommand[0] = 0;
  SetLastError(ERROR_NOT_FOUND);
  return FALSE;
}

void PlatSetDebugSink(PFN_PLAT_DEBUG_SINK pfnSink, void* pContext) {
  Channel& c = C();
  std::lock_guard g(c.lock);
  c.sink = pfnSink;
  c.context = pContext;
}

void NKDbgPrintfW(LPCWSTR lpszFmt, ...) {
  if (!lpszFmt) return;
  // One call's text; longer output is cut at the buffer's end.
  WCHAR buf[1024];
  buf[0] = 0;
  va_list ap;
  va_start(ap, lpszFmt);
  vtFormatV(buf, sizeof buf / sizeof buf[0], lpszFmt, ap);
  va_end(ap);
  Emit(buf);
}

BOOL RegisterDbgZones(HMODULE hMod, LPDBGPARAM lpdbgparam) {
  if (!lpdbgparam) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Channel& c = C();
  std::lock_guard g(c.lock);
  for (auto& z : c.zones) {
    if (z.first == hMod) {
      z.second = lpdbgparam;
      return TRUE;
    }
  }
  c.zones.emplace_back(hMod, lpdbgparam);
  return TRUE;
}

HANDLE VplatCreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID) {
  if (!(dwFlags & TH32CS_SNAPHEAPLIST)) return CreateToolhelp32Snapshot(dwFlags, th32ProcessID);
  if (dwFlags != TH32CS_SNAPHEAPLIST || (th32ProcessID != 0 && th32ProcessID != GetCurrentProcessId())) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  auto* snapshot = new (std::nothrow) HeapSnapshot;
  if (snapshot == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  // The heaps may grow in number between the two calls: ask until they fit.
  for (DWORD n = GetProcessHeaps(0, nullptr);;) {
    snapshot->heaps.resize(n);
    const DWORD got = GetProcessHeaps(n, snapshot->heaps.data());
    if (got <= n) {
      snapshot->heaps.resize(got);
      break;
    }
    n = got;
  }
  // Any handle unique while the snapshot lives will do as its name.
  snapshot->token = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (snapshot->token == nullptr) {
    delete snapshot;
    return INVALID_HANDLE_VALUE;
  }
  std::lock_guard g(Snapshots().lock);
  Snapshots().list.push_back(snapshot);
  return snapshot->token;
}

BOOL CloseToolhelp32Snapshot(HANDLE hSnapshot) {
  HeapSnapshot* snapshot = TakeSnapshot(hSnapshot);
  if (snapshot == nullptr) return CloseHandle(hSnapshot);
  snapshot->EndWalk();
  CloseHandle(snapshot->token);
  delete snapshot;
  return TRUE;
}

BOOL VplatHeap32ListFirst(HANDLE hSnapshot, LPHEAPLIST32 lphl) {
  HeapSnapshot* snapshot = FindSnapshot(hSnapshot);
  if (snapshot == nullptr) return (Heap32ListFirst)(hSnapshot, lphl);
  snapshot->nextList = 0;
  return snapshot->NextList(lphl);
}

BOOL VplatHeap32ListNext(HANDLE hSnapshot, LPHEAPLIST32 lphl) {
  HeapSnapshot* snapshot = FindSnapshot(hSnapshot);
  if (snapshot == nullptr) return (Heap32ListNext)(hSnapshot, lphl);
  return snapshot->NextList(lphl);
}

BOOL VplatHeap32First(HANDLE hSnapshot, LPHEAPENTRY32 lphe, DWORD th32ProcessID, ULONG_PTR th32HeapID) {
  HeapSnapshot* snapshot = FindSnapshot(hSnapshot);
  // The desktop heap walk has no snapshot argument (it reads the heap itself).
  if (snapshot == nullptr) return (Heap32First)(lphe, th32ProcessID, th32HeapID);
  snapshot->EndWalk();
  HANDLE heap = reinterpret_cast<HANDLE>(th32HeapID);
  // Only a heap of the snapshot is walked: never an arbitrary handle.
  bool listed = false;
  for (HANDLE h : snapshot->heaps) listed = listed || h == heap;
  if (!listed || (th32ProcessID != 0 && th32ProcessID != GetCurrentProcessId()) || !HeapLock(heap)) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  snapshot->walking = heap;
  snapshot->entry = {};
  return snapshot->NextEntry(lphe);
}

BOOL VplatHeap32Next(HANDLE hSnapshot, LPHEAPENTRY32 lphe) {
  HeapSnapshot* snapshot = FindSnapshot(hSnapshot);
  if (snapshot == nullptr) return (Heap32Next)(lphe);
  return snapshot->NextEntry(lphe);
}

}  // extern "C"

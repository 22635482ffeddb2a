// cecompat.cpp - the Windows CE names that desktop Windows lacks, on the
// system's own API (see vplat/cecompat.h).
#include <vplat/hooks.h>
#include <vplat/settings.h>
#include <vplat/win32.h>

#include <atomic>
#include <memory>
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

// Under Wine, a port's signal of arriving bytes: a second handle of the same
// device, opened overlapped with reads that wait for their bytes, on which a
// read of one byte stays pending while the line is idle. Wine's server
// completes it when the byte arrives (no thread, no poll). The byte it takes
// is the first of the input: it is held here and handed to the caller's next
// ReadFile before anything the port still has, and while it is held or the
// port has input no further read is started, so the order of the bytes stays
// the line's. A caller's ReadFile or PurgeComm that comes while the read is
// pending cancels it first and takes its byte, if it got one.
struct CommWatch {
  HANDLE port = nullptr;        // the caller's handle
  HANDLE reader = nullptr;      // the overlapped second handle
  HANDLE done = nullptr;        // manual-reset: the pending read completed
  HANDLE wake = nullptr;        // auto-reset: mask set, input taken, or port closed
  std::mutex lock;              // guards everything below
  OVERLAPPED ov = {};
  BYTE incoming = 0;            // the pending read's buffer
  bool pending = false;         // a read of `reader` is outstanding
  bool held = false;            // `first` is the input's first byte
  BYTE first = 0;
  bool reported = false;        // a wait returned EV_RXCHAR for the input there is now
  bool closed = false;          // the port was closed
  bool sleeping = false;        // a wait waits for `wake` alone (a read ends it)
  DWORD readError = 0;          // the last read of `reader` failed so

  ~CommWatch() {
    if (reader != nullptr) CloseHandle(reader);
    if (done != nullptr) CloseHandle(done);
    if (wake != nullptr) CloseHandle(wake);
  }
  // Ends the pending read (cancelling it when it has not completed) and
  // keeps its byte; lock held.
  void Harvest() {
    if (!pending) return;
    DWORD n = 0;
    BOOL ok = GetOverlappedResult(reader, &ov, &n, FALSE);
    bool cancelled = false;
    if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) {
      CancelIoEx(reader, &ov);
      cancelled = true;
      ok = GetOverlappedResult(reader, &ov, &n, TRUE);
    }
    const DWORD error = ok ? 0 : GetLastError();
    pending = false;
    if (ok && n == 1) {
      held = true;
      first = incoming;
    } else if (!cancelled && error != ERROR_OPERATION_ABORTED) {
      // Failed, or completed without its byte (a line that hung up).
      readError = ok ? ERROR_HANDLE_EOF : error;
    }
  }
};

struct CommWatches {
  std::mutex lock;
  std::vector<std::shared_ptr<CommWatch>> list;
};

CommWatches& Watches() {
  static CommWatches w;
  return w;
}

std::shared_ptr<CommWatch> FindWatch(HANDLE port) {
  std::lock_guard g(Watches().lock);
  for (auto& w : Watches().list)
    if (w->port == port) return w;
  return nullptr;
}

// Makes the watch of a port just opened as `name` (a desktop device name),
// when the system's wait is not used and the device is a serial port that
// the caller opened for plain (not overlapped) I/O. Without it the wait
// looks at the port every kCommPollMs.
void WatchPort(HANDLE port, LPCWSTR name, DWORD flags) {
  if (!SystemCommWaitLeavesThreads() || (flags & FILE_FLAG_OVERLAPPED) || GetFileType(port) != FILE_TYPE_CHAR) return;
  DWORD mask = 0;
  if (!GetCommMask(port, &mask)) return;
  const DWORD error = GetLastError();
  auto w = std::make_shared<CommWatch>();
  w->port = port;
  w->reader = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr);
  if (w->reader == INVALID_HANDLE_VALUE) w->reader = nullptr;
  w->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  w->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  COMMTIMEOUTS waitForBytes = {0, 0, 0, 0, 0};
  if (w->reader != nullptr && w->done != nullptr && w->wake != nullptr && SetCommTimeouts(w->reader, &waitForBytes)) {
    w->ov.hEvent = w->done;
    std::lock_guard g(Watches().lock);
    Watches().list.push_back(std::move(w));
  }
  SetLastError(error);
}

// The watched wait of VplatWaitCommEvent (see CommWatch).
BOOL WatchedWait(CommWatch& w, DWORD watched, ULONGLONG sets, LPDWORD lpEvtMask) {
  for (;;) {
    HANDLE objects[2] = {w.wake, w.done};
    DWORD count = 1;
    DWORD limit = INFINITE;
    {
      std::lock_guard g(w.lock);
      if (w.closed) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
      }
      if (MaskSets(w.port) != sets) {
        *lpEvtMask = 0;
        return TRUE;
      }
      w.sleeping = false;
      if (w.pending && HasOverlappedIoCompleted(&w.ov)) w.Harvest();
      // The port's queue matters only without a held byte (a read may start
      // only when it is empty) and after a failed read (a line that hung up
      // fails here).
      COMSTAT status = {};
      if (!w.held || w.readError != 0) {
        DWORD errors = 0;
        if (!ClearCommError(w.port, &errors, &status)) return FALSE;
      }
      if (w.readError != 0) {
        // A line that hung up fails ClearCommError above; anything else is
        // tried again after a pause, never in a busy loop.
        w.readError = 0;
        limit = kCommPollMs;
      } else if (watched & EV_RXCHAR) {
        if (w.held || status.cbInQue > 0) {
          if (!w.reported) {
            // Bytes seen in the port's queue while the read is pending may
            // still go to that read: it ends here, so that what the caller
            // counts and reads next is where it stays.
            w.Harvest();
            w.reported = true;
            *lpEvtMask = EV_RXCHAR;
            return TRUE;
          }
          // Reported and not yet read: told again after a pause unless a
          // read comes first.
          limit = kCommPollMs;
          w.sleeping = true;
        } else if (!w.pending) {
          // ReadFile resets `done` itself.
          if (ReadFile(w.reader, &w.incoming, 1, nullptr, &w.ov) || GetLastError() == ERROR_IO_PENDING) {
            w.pending = true;
          } else {
            w.readError = GetLastError();
          }
          continue;
        } else {
          count = 2;
        }
      }
    }
    if (WaitForMultipleObjects(count, objects, FALSE, limit) == WAIT_TIMEOUT) {
      std::lock_guard g(w.lock);
      w.reported = false;
    }
  }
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
  const BOOL set = SetCommMask(hFile, dwEvtMask);
  if (auto w = FindWatch(hFile)) SetEvent(w->wake);
  return set;
}

BOOL VplatReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                   LPOVERLAPPED lpOverlapped) {
  std::shared_ptr<CommWatch> w = lpOverlapped == nullptr ? FindWatch(hFile) : nullptr;
  if (!w) return ReadFile(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
  BOOL ok = TRUE;
  bool wake = false;
  {
    std::lock_guard g(w->lock);
    w->Harvest();
    auto* out = static_cast<BYTE*>(lpBuffer);
    DWORD n = 0;
    if (w->held && nNumberOfBytesToRead > 0 && out != nullptr) {
      out[0] = w->first;
      w->held = false;
      n = 1;
    }
    DWORD more = 0;
    if (n < nNumberOfBytesToRead) {
      ok = ReadFile(hFile, out + n, nNumberOfBytesToRead - n, &more, nullptr);
      // The held byte is the caller's even when the rest fails.
      if (!ok && n > 0) ok = TRUE;
    }
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = n + more;
    w->reported = false;
    // Each event call is a round trip to Wine's server: only a wait that
    // waits for this read is woken.
    wake = w->sleeping;
    w->sleeping = false;
  }
  if (wake) {
    const DWORD error = GetLastError();
    SetEvent(w->wake);
    SetLastError(error);
  }
  return ok;
}

BOOL VplatPurgeComm(HANDLE hFile, DWORD dwFlags) {
  std::shared_ptr<CommWatch> w = (dwFlags & PURGE_RXCLEAR) ? FindWatch(hFile) : nullptr;
  if (!w) return PurgeComm(hFile, dwFlags);
  BOOL ok;
  {
    std::lock_guard g(w->lock);
    w->Harvest();
    w->held = false;
    w->reported = false;
    ok = PurgeComm(hFile, dwFlags);
  }
  const DWORD error = GetLastError();
  SetEvent(w->wake);
  SetLastError(error);
  return ok;
}

BOOL VplatClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat) {
  std::shared_ptr<CommWatch> w = FindWatch(hFile);
  if (!w) return ClearCommError(hFile, lpErrors, lpStat);
  std::lock_guard g(w->lock);
  if (!ClearCommError(hFile, lpErrors, lpStat)) return FALSE;
  if (w->held && lpStat != nullptr) ++lpStat->cbInQue;
  return TRUE;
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
  if (auto w = FindWatch(hFile)) return WatchedWait(*w, watched, sets, lpEvtMask);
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
  if (h != INVALID_HANDLE_VALUE) WatchPort(h, name, dwFlagsAndAttributes);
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
  std::shared_ptr<CommWatch> watch;
  {
    std::lock_guard g(Watches().lock);
    auto& list = Watches().list;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)->port == hObject) {
        watch = std::move(*it);
        list.erase(it);
        break;
      }
    }
  }
  if (watch) {
    // A wait on the port fails as a wait on a closed port does; the watch
    // goes with the last of its users.
    {
      std::lock_guard g(watch->lock);
      watch->closed = true;
      watch->Harvest();
    }
    SetEvent(watch->wake);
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

// cecompat.cpp - the Windows CE names that desktop Windows lacks, on the
// system's own API (see vplat/cecompat.h).
#include <vplat/hooks.h>
#include <vplat/win32.h>

#include <mutex>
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
};

Channel& C() {
  static Channel* c = new Channel;  // never destroyed: output may come late
  return *c;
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
  LPTHREAD_START_ROUTINE routine;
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
  const DWORD code = start.routine(start.parameter);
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

}  // namespace

extern "C" {

HANDLE VplatCreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                         LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                         LPDWORD lpThreadId) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&ThisModule), &module))
    return nullptr;
  auto* start = static_cast<ThreadStart*>(HeapAlloc(GetProcessHeap(), 0, sizeof(ThreadStart)));
  if (start == nullptr) {
    FreeLibrary(module);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  *start = ThreadStart{lpStartAddress, lpParameter, module};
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

void VplatExitThread(DWORD dwExitCode) { FreeLibraryAndExitThread(ThisModule(), dwExitCode); }

HANDLE VplatCreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                        DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  WCHAR path[MAX_PATH + 8];
  LPCWSTR name = lpFileName;
  if (name != nullptr && IsDeviceName(name)) {
    vtFormat(path, MAX_PATH, L"\\\\.\\%.*s", int(vtLen(name) - 1), name);
    name = path;
  } else if (LPCWSTR rest = name != nullptr ? AfterTemp(name) : nullptr) {
    const DWORD n = GetTempPathW(MAX_PATH, path);
    if (n == 0 || n >= MAX_PATH || vtLen(rest) + n >= MAX_PATH) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    vtCatN(path, MAX_PATH, rest);
    name = path;
  }
  return CreateFileW(name, dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                     dwFlagsAndAttributes, hTemplateFile);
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

BOOL CloseToolhelp32Snapshot(HANDLE hSnapshot) { return CloseHandle(hSnapshot); }

// The desktop heap walk has no snapshot argument (it reads the heap itself).
BOOL VplatHeap32First(HANDLE, LPHEAPENTRY32 lphe, DWORD th32ProcessID, ULONG_PTR th32HeapID) {
  return (Heap32First)(lphe, th32ProcessID, th32HeapID);
}

BOOL VplatHeap32Next(HANDLE, LPHEAPENTRY32 lphe) { return (Heap32Next)(lphe); }

// The desktop heap walk reports a block by the size that was asked for.
SIZE_T PlatHeapBlockSize(SIZE_T nBytes) { return nBytes; }

}  // extern "C"

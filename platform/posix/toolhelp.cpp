// toolhelp.cpp - tool-help snapshots of the own process (heap lists, heap
// walks, modules), OpenProcess and ReadProcessMemory.
//
// A snapshot copies the list of heaps and the list of modules when it is
// taken. A heap walk is live: Heap32First/Heap32Next copy one block at a
// time under the heap's lock, going by block index (kept in the entry's
// dwResvd), never by a pointer into the heap, so a walk cannot fault while
// other threads allocate and free, and a walk over a heap destroyed meanwhile
// simply ends. Only the own process can be named (pid 0 or its id).
//
// Module entries: hModule is the link map (as LoadLibraryW returns it),
// modBaseAddr its l_addr, szExePath the full path the loader holds (for the
// main program, /proc/self/exe resolved), szModule the part after the last
// '/', e.g. "libvelmor.so.7" for a library linked by its soname.
#include "heap_internal.h"
#include "kobject.h"
#include "module_internal.h"

#include <fcntl.h>
#include <link.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace vplat {
namespace {

constexpr DWORD kErrorNoMoreFiles = 18;    // end of a list or a walk
constexpr DWORD kErrorPartialCopy = 299;   // ReadProcessMemory hit a bad address

struct ModuleInfo {
  HMODULE handle;
  ULONG_PTR base;
  DWORD size;
  std::string path;
};

class Snapshot : public KObject {
 public:
  std::mutex lock;  // guards the two cursors
  std::vector<HeapRef> heaps;
  std::vector<ModuleInfo> modules;
  size_t heapCursor = 0;
  size_t moduleCursor = 0;
};

class ProcessObject : public KObject {};

bool IsOwnProcess(DWORD pid) { return pid == 0 || pid == GetCurrentProcessId(); }

std::string MainProgramPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

struct ModuleWalk {
  const link_map* first;
  std::vector<ModuleInfo>* out;
};

// Runs under the loader's list lock: the link-map chain cannot change here.
int CollectModule(dl_phdr_info* info, size_t, void* data) {
  auto* w = static_cast<ModuleWalk*>(data);
  const char* name = info->dlpi_name ? info->dlpi_name : "";
  for (const link_map* m = w->first; m; m = m->l_next) {
    if (m->l_addr != info->dlpi_addr || std::strcmp(m->l_name ? m->l_name : "", name) != 0)
      continue;
    ElfW(Addr) lo = ~static_cast<ElfW(Addr)>(0), hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
      const auto& ph = info->dlpi_phdr[i];
      if (ph.p_type != PT_LOAD) continue;
      lo = std::min(lo, ph.p_vaddr);
      hi = std::max(hi, ph.p_vaddr + ph.p_memsz);
    }
    DWORD size = hi > lo ? static_cast<DWORD>(hi - lo) : 0;
    w->out->push_back({const_cast<link_map*>(m), static_cast<ULONG_PTR>(m->l_addr), size, name});
    break;
  }
  return 0;
}

std::vector<ModuleInfo> CollectModules() {
  std::vector<ModuleInfo> out;
  ModuleWalk w{MainLinkMap(), &out};
  if (!w.first) return out;
  dl_iterate_phdr(&CollectModule, &w);
  for (auto& m : out)
    if (m.path.empty() && m.handle == const_cast<link_map*>(w.first)) m.path = MainProgramPath();
  return out;
}

void FillModuleEntry(const ModuleInfo& m, LPMODULEENTRY32 e) {
  DWORD dwSize = e->dwSize;
  std::memset(e, 0, sizeof *e);
  e->dwSize = dwSize;
  e->th32ModuleID = 1;
  e->th32ProcessID = GetCurrentProcessId();
  e->GlblcntUsage = 1;
  e->ProccntUsage = 1;
  e->modBaseAddr = reinterpret_cast<BYTE*>(m.base);
  e->modBaseSize = m.size;
  e->hModule = m.handle;
  size_t slash = m.path.rfind('/');
  std::string base = slash == std::string::npos ? m.path : m.path.substr(slash + 1);
  vtFromUtf8(e->szModule, MAX_MODULE_NAME32 + 1, base.c_str());
  vtFromUtf8(e->szExePath, MAX_PATH, m.path.c_str());
}

BOOL NextModule(HANDLE h, LPMODULEENTRY32 e, bool first) {
  if (!e || e->dwSize != sizeof(MODULEENTRY32)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto snap = HandleGetAs<Snapshot>(h);
  if (!snap) return FALSE;
  std::lock_guard<std::mutex> g(snap->lock);
  if (first) snap->moduleCursor = 0;
  if (snap->moduleCursor >= snap->modules.size()) {
    SetLastError(kErrorNoMoreFiles);
    return FALSE;
  }
  FillModuleEntry(snap->modules[snap->moduleCursor++], e);
  return TRUE;
}

BOOL NextHeapList(HANDLE h, LPHEAPLIST32 l, bool first) {
  if (!l || l->dwSize != sizeof(HEAPLIST32)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto snap = HandleGetAs<Snapshot>(h);
  if (!snap) return FALSE;
  std::lock_guard<std::mutex> g(snap->lock);
  if (first) snap->heapCursor = 0;
  if (snap->heapCursor >= snap->heaps.size()) {
    SetLastError(kErrorNoMoreFiles);
    return FALSE;
  }
  const HeapRef& r = snap->heaps[snap->heapCursor];
  l->th32ProcessID = GetCurrentProcessId();
  l->th32HeapID = r.id;
  l->dwFlags = snap->heapCursor == 0 ? HF32_DEFAULT : 0;
  ++snap->heapCursor;
  return TRUE;
}

// The heap of a walk: the one the snapshot holds (alive even if destroyed
// since), else a live heap made after the snapshot was taken.
std::shared_ptr<Heap> WalkHeap(Snapshot& snap, ULONG_PTR id) {
  {
    std::lock_guard<std::mutex> g(snap.lock);
    for (auto& r : snap.heaps)
      if (r.id == id) return r.heap;
  }
  return HeapFindById(id);
}

BOOL WalkStep(HANDLE h, LPHEAPENTRY32 e, ULONG_PTR heapId, size_t index) {
  auto snap = HandleGetAs<Snapshot>(h);
  if (!snap) return FALSE;
  auto heap = WalkHeap(*snap, heapId);
  HeapBlockInfo b{};
  if (!heap || !HeapBlockAt(*heap, index, &b) || index >= UINT32_MAX) {
    SetLastError(kErrorNoMoreFiles);
    return FALSE;
  }
  e->hHandle = reinterpret_cast<HANDLE>(b.address);
  e->dwAddress = b.address;
  e->dwBlockSize = b.size;
  e->dwFlags = b.free ? LF32_FREE : LF32_FIXED;
  e->dwLockCount = 0;
  e->dwResvd = static_cast<DWORD>(index + 1);  // where Heap32Next goes on
  e->th32ProcessID = GetCurrentProcessId();
  e->th32HeapID = heapId;
  return TRUE;
}

// Reads through the kernel, so a bad address is an error and not a fault.
// Where process_vm_readv is not allowed, a pipe does the same page by page.
SIZE_T SafeRead(const void* src, void* dst, SIZE_T n) {
  iovec local{dst, n}, remote{const_cast<void*>(src), n};
  ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (got >= 0) return static_cast<SIZE_T>(got);
  if (errno != EPERM && errno != ENOSYS) return 0;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 0;
  SIZE_T done = 0;
  while (done < n) {
    SIZE_T chunk = std::min<SIZE_T>(n - done, 4096);
    ssize_t w = write(fds[1], static_cast<const char*>(src) + done, chunk);
    if (w <= 0) break;
    ssize_t r = read(fds[0], static_cast<char*>(dst) + done, static_cast<size_t>(w));
    if (r != w) break;
    done += static_cast<SIZE_T>(w);
  }
  close(fds[0]);
  close(fds[1]);
  return done;
}

}  // namespace
}  // namespace vplat

using namespace vplat;

extern "C" {

VPLAT_API HANDLE CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID) {
  if (!IsOwnProcess(th32ProcessID)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto snap = std::make_shared<Snapshot>();
  if ((dwFlags & TH32CS_SNAPHEAPLIST) && !(dwFlags & TH32CS_SNAPNOHEAPS))
    snap->heaps = HeapListSnapshot();
  if (dwFlags & TH32CS_SNAPMODULE) snap->modules = CollectModules();
  return HandleInsert(std::move(snap));
}

VPLAT_API BOOL CloseToolhelp32Snapshot(HANDLE hSnapshot) {
  if (!HandleGetAs<Snapshot>(hSnapshot)) return FALSE;
  return HandleClose(hSnapshot);
}

VPLAT_API BOOL Heap32ListFirst(HANDLE hSnapshot, LPHEAPLIST32 lphl) {
  return NextHeapList(hSnapshot, lphl, true);
}

VPLAT_API BOOL Heap32ListNext(HANDLE hSnapshot, LPHEAPLIST32 lphl) {
  return NextHeapList(hSnapshot, lphl, false);
}

VPLAT_API BOOL Heap32First(HANDLE hSnapshot, LPHEAPENTRY32 lphe, DWORD th32ProcessID,
                           ULONG_PTR th32HeapID) {
  if (!lphe || lphe->dwSize != sizeof(HEAPENTRY32) || !IsOwnProcess(th32ProcessID)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return WalkStep(hSnapshot, lphe, th32HeapID, 0);
}

VPLAT_API BOOL Heap32Next(HANDLE hSnapshot, LPHEAPENTRY32 lphe) {
  if (!lphe || lphe->dwSize != sizeof(HEAPENTRY32)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return WalkStep(hSnapshot, lphe, lphe->th32HeapID, lphe->dwResvd);
}

VPLAT_API BOOL Module32First(HANDLE hSnapshot, LPMODULEENTRY32 lpme) {
  return NextModule(hSnapshot, lpme, true);
}

VPLAT_API BOOL Module32Next(HANDLE hSnapshot, LPMODULEENTRY32 lpme) {
  return NextModule(hSnapshot, lpme, false);
}

VPLAT_API HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId) {
  if (dwProcessId != GetCurrentProcessId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  HANDLE h = HandleInsert(std::make_shared<ProcessObject>());
  if (h == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return nullptr;
  }
  return h;
}

VPLAT_API BOOL ReadProcessMemory(HANDLE hProcess, LPCVOID lpBaseAddress, LPVOID lpBuffer,
                                 SIZE_T nSize, SIZE_T* lpNumberOfBytesRead) {
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  if (!HandleGetAs<ProcessObject>(hProcess)) return FALSE;
  if (!lpBuffer && nSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SIZE_T got = nSize ? SafeRead(lpBaseAddress, lpBuffer, nSize) : 0;
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = got;
  if (got != nSize) {
    SetLastError(kErrorPartialCopy);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"

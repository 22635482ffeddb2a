#include "trace/threadtag.h"

#include <atomic>
#include <cstring>

namespace {

constexpr char kMagic[16] = "QuenThreadMagic";
constexpr SIZE_T kTagBytes = 88;
// The block size with which the platform's heap walk reports a record of
// kTagBytes: the 88 bytes with the heap's 8-byte block header, rounded up to
// its 16-byte granules. Removal looks only at used blocks of this size.
constexpr SIZE_T kTagBlockSize = 96;

// Created by the first registration that manages to; never destroyed.
std::atomic<HANDLE> hThreadTagHeap{nullptr};

void PutLe32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = BYTE(v >> (8 * i));
}

HANDLE TagHeap() {
  HANDLE heap = hThreadTagHeap.load();
  if (heap != nullptr) return heap;
  HANDLE made = HeapCreate(0, kTagBytes, 0);
  if (made == nullptr) return nullptr;
  // Two threads registering for the first time together keep one heap.
  if (!hThreadTagHeap.compare_exchange_strong(heap, made)) {
    HeapDestroy(made);
    return heap;
  }
  return made;
}

}  // namespace

void RegisterQuenThread(LPCWSTR name) {
  const DWORD threadId = GetCurrentThreadId();
  const DWORD processId = GetCurrentProcessId();
  HANDLE heap = TagHeap();
  if (heap == nullptr) return;
  BYTE* tag = static_cast<BYTE*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, kTagBytes));
  if (tag == nullptr) return;
  std::memcpy(tag, kMagic, 16);
  PutLe32(tag + 16, threadId);
  PutLe32(tag + 20, processId);
  vtFormatA(reinterpret_cast<char*>(tag + 24), 64, "%ls", name);
}

HANDLE GetThreadTagHeap() { return hThreadTagHeap.load(); }

// The heap walk of the platform goes block by block under the heap's own
// lock and ReadProcessMemory reads through the kernel, so nothing here can
// fault; only heaps of the tag heap's own id are walked, so that a record
// found is always one that HeapFree on the tag heap may release.
void UnRegisterQuenThread(DWORD threadId) {
  HANDLE heap = hThreadTagHeap.load();
  if (heap == nullptr) return;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPHEAPLIST, GetCurrentProcessId());
  if (snapshot == INVALID_HANDLE_VALUE) return;
  HEAPLIST32 list = {};
  list.dwSize = sizeof list;
  for (BOOL lists = Heap32ListFirst(snapshot, &list); lists; lists = Heap32ListNext(snapshot, &list)) {
    // Only records in the tag heap itself may be released through it.
    if (list.th32HeapID != ULONG_PTR(heap)) continue;
    HEAPENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    int others = 0;
    for (BOOL more = Heap32First(snapshot, &entry, list.th32ProcessID, list.th32HeapID); more;
         more = Heap32Next(snapshot, &entry)) {
      if (entry.dwFlags & LF32_FREE) continue;
      if (entry.dwBlockSize != kTagBlockSize) {
        if (++others == 2) break;
        continue;
      }
      BYTE record[kTagBytes];
      SIZE_T got = 0;
      HANDLE process = OpenProcess(PROCESS_VM_READ, FALSE, entry.th32ProcessID);
      const BOOL read = ReadProcessMemory(process, reinterpret_cast<LPCVOID>(entry.dwAddress), record, kTagBytes, &got);
      if (process != nullptr) CloseHandle(process);
      if (!read || got < kTagBytes) continue;
      DWORD id = 0;
      for (int i = 0; i < 4; ++i) id |= DWORD(record[16 + i]) << (8 * i);
      if (std::memcmp(record, kMagic, 16) == 0 && id == threadId) {
        HeapFree(heap, 0, reinterpret_cast<LPVOID>(entry.dwAddress));
        CloseToolhelp32Snapshot(snapshot);
        return;
      }
    }
  }
  CloseToolhelp32Snapshot(snapshot);
}

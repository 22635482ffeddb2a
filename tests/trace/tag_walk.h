// tag_walk.h - reads thread tags back the way the platform shows them: a
// tool-help walk of a heap's blocks, and the 88 bytes of each record.
#pragma once

#include <vplat/testing.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "trace/threadtag.h"

struct HeapBlock {
  ULONG_PTR address;
  SIZE_T size;
  bool used;
};

// Every block of one heap, in walk order.
inline std::vector<HeapBlock> WalkHeap(HANDLE heap) {
  std::vector<HeapBlock> blocks;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPHEAPLIST, GetCurrentProcessId());
  if (snap == INVALID_HANDLE_VALUE) return blocks;
  HEAPENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL b = Heap32First(snap, &e, GetCurrentProcessId(), ULONG_PTR(heap)); b; b = Heap32Next(snap, &e))
    blocks.push_back({e.dwAddress, e.dwBlockSize, (e.dwFlags & LF32_FREE) == 0});
  CloseToolhelp32Snapshot(snap);
  return blocks;
}

// The ids of every heap of the process.
inline std::vector<ULONG_PTR> HeapIds() {
  std::vector<ULONG_PTR> ids;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPHEAPLIST, GetCurrentProcessId());
  if (snap == INVALID_HANDLE_VALUE) return ids;
  HEAPLIST32 l{};
  l.dwSize = sizeof l;
  for (BOOL b = Heap32ListFirst(snap, &l); b; b = Heap32ListNext(snap, &l)) ids.push_back(l.th32HeapID);
  CloseToolhelp32Snapshot(snap);
  return ids;
}

using TagBytes = std::array<BYTE, 88>;

// Read as the library's own walk reads them, through ReadProcessMemory: a
// record may be being written by its thread right now, and nothing orders
// that write with this read.
inline TagBytes ReadTag(ULONG_PTR address) {
  TagBytes t{};
  HANDLE process = OpenProcess(PROCESS_VM_READ, FALSE, GetCurrentProcessId());
  SIZE_T got = 0;
  if (process != nullptr) {
    ReadProcessMemory(process, reinterpret_cast<LPCVOID>(address), t.data(), t.size(), &got);
    CloseHandle(process);
  }
  return t;
}

// The record the library must have written for a thread.
inline TagBytes ExpectedTag(DWORD threadId, DWORD processId, const std::string& name8) {
  TagBytes t{};
  std::memcpy(t.data(), "QuenThreadMagic", 16);
  for (int i = 0; i < 4; ++i) {
    t[16 + i] = BYTE(threadId >> (8 * i));
    t[20 + i] = BYTE(processId >> (8 * i));
  }
  std::memcpy(t.data() + 24, name8.data(), name8.size());
  return t;
}

// Addresses of the used tag records of a thread in a heap (default: the tag
// heap), in walk order.
inline std::vector<ULONG_PTR> TagsOf(DWORD threadId, HANDLE heap = GetThreadTagHeap()) {
  std::vector<ULONG_PTR> found;
  if (heap == nullptr) return found;
  for (const HeapBlock& b : WalkHeap(heap)) {
    if (!b.used || b.size != PlatHeapBlockSize(88)) continue;
    const TagBytes t = ReadTag(b.address);
    DWORD id = 0;
    for (int i = 0; i < 4; ++i) id |= DWORD(t[16 + i]) << (8 * i);
    if (std::memcmp(t.data(), "QuenThreadMagic", 16) == 0 && id == threadId) found.push_back(b.address);
  }
  return found;
}

inline bool IsUsed(HANDLE heap, ULONG_PTR address) {
  for (const HeapBlock& b : WalkHeap(heap))
    if (b.address == address) return b.used;
  return false;
}

// heap.cpp - HeapCreate / HeapAlloc / HeapFree / HeapDestroy / GetProcessHeap.
//
// Each heap keeps its blocks in one list in walk order. A block is a region
// of its own: an 8-byte header (the block's size) followed by the payload,
// the two together rounded up to 16, so an 88-byte allocation is a 96-byte
// block, which is what the walk reports. The list only grows: a freed block
// stays in place flagged free and is reused by the next allocation of the
// same block size, so a walk that goes by block index neither skips nor
// repeats a block while other threads allocate and free. Memory goes back to
// the system only when the heap is destroyed.
//
// Heap handles come from a table of this file, not from the kernel handle
// table: each heap gets a value from a range of its own (never reused), so a
// stale or made-up heap handle fails with ERROR_INVALID_HANDLE and never
// names a kernel object. Every operation takes the heap's own mutex;
// HEAP_NO_SERIALIZE is accepted and ignored.
#include "heap_internal.h"

#include <vplat/testing.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

namespace vplat {

class Heap {
 public:
  explicit Heap(ULONG_PTR heapId, SIZE_T maximum) : id(heapId), maximumSize(maximum) {}
  ~Heap() { ReleaseAll(); }

  void* Alloc(DWORD flags, SIZE_T bytes);
  bool Free(void* p);
  void Destroy() {
    std::lock_guard<std::mutex> g(lock);
    destroyed = true;
    ReleaseAll();
  }

  const ULONG_PTR id;
  std::mutex lock;
  std::vector<HeapBlockInfo> blocks;               // walk order
  std::unordered_map<ULONG_PTR, size_t> byAddress;  // user address -> index
  std::unordered_map<SIZE_T, std::vector<size_t>> freeBySize;
  std::vector<char*> regions;  // parallel to blocks
  const SIZE_T maximumSize;    // 0: may grow without limit
  SIZE_T totalSize = 0;
  bool destroyed = false;

 private:
  void ReleaseAll() {
    for (char* r : regions) std::free(r);
    regions.clear();
    blocks.clear();
    byAddress.clear();
    freeBySize.clear();
    totalSize = 0;
  }
};

namespace {

constexpr SIZE_T kHeader = 8;
// Heap handles: 'HP' in the upper bits, a sequence number in steps of 16.
constexpr ULONG_PTR kHeapHandleBase = static_cast<ULONG_PTR>(0x4850) << 32;

struct HeapTable {
  std::mutex lock;
  std::map<ULONG_PTR, std::shared_ptr<Heap>> heaps;  // ordered by creation
  ULONG_PTR next = kHeapHandleBase;
  std::shared_ptr<Heap> processHeap;
};

HeapTable& Table() {
  // Never destroyed: threads may still use heaps while statics are torn down.
  static HeapTable* t = [] {
    auto* table = new HeapTable;
    table->processHeap = std::make_shared<Heap>(table->next, 0);
    table->heaps.emplace(table->next, table->processHeap);
    table->next += 16;
    return table;
  }();
  return *t;
}

std::atomic<DWORD> gFailHeapCreate{0};

std::shared_ptr<Heap> FindHeap(HANDLE h) {
  auto p = HeapFindById(reinterpret_cast<ULONG_PTR>(h));
  if (!p) SetLastError(ERROR_INVALID_HANDLE);
  return p;
}

}  // namespace

SIZE_T BlockSizeFor(SIZE_T bytes) {
  if (bytes > SIZE_MAX - kHeader - 15) return 0;
  return (bytes + kHeader + 15) & ~static_cast<SIZE_T>(15);
}

void* Heap::Alloc(DWORD flags, SIZE_T bytes) {
  SIZE_T size = BlockSizeFor(bytes);
  if (size == 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(lock);
  if (destroyed) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  size_t index;
  auto fit = freeBySize.find(size);
  if (fit != freeBySize.end() && !fit->second.empty()) {
    index = fit->second.back();
    fit->second.pop_back();
    blocks[index].free = false;
  } else {
    if (maximumSize != 0 && (size > maximumSize || totalSize > maximumSize - size)) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    // The region starts 8 bytes early so that the payload is 16-aligned
    // behind its 8-byte header.
    char* region = static_cast<char*>(std::malloc(size + 8));
    if (!region) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    std::memcpy(region + 8, &size, sizeof size);
    index = blocks.size();
    ULONG_PTR address = reinterpret_cast<ULONG_PTR>(region + 8 + kHeader);
    blocks.push_back({address, size, false});
    regions.push_back(region);
    byAddress.emplace(address, index);
    totalSize += size;
  }
  void* p = reinterpret_cast<void*>(blocks[index].address);
  if (flags & HEAP_ZERO_MEMORY) std::memset(p, 0, size - kHeader);
  return p;
}

bool Heap::Free(void* p) {
  std::lock_guard<std::mutex> g(lock);
  auto it = byAddress.find(reinterpret_cast<ULONG_PTR>(p));
  if (destroyed || it == byAddress.end() || blocks[it->second].free) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  HeapBlockInfo& b = blocks[it->second];
  b.free = true;
  freeBySize[b.size].push_back(it->second);
  return true;
}

std::vector<HeapRef> HeapListSnapshot() {
  HeapTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  std::vector<HeapRef> out;
  out.reserve(t.heaps.size());
  for (auto& [id, heap] : t.heaps) out.push_back({id, heap});
  return out;
}

std::shared_ptr<Heap> HeapFindById(ULONG_PTR id) {
  HeapTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.heaps.find(id);
  return it == t.heaps.end() ? nullptr : it->second;
}

bool HeapBlockAt(Heap& heap, size_t index, HeapBlockInfo* out) {
  std::lock_guard<std::mutex> g(heap.lock);
  if (heap.destroyed || index >= heap.blocks.size()) return false;
  *out = heap.blocks[index];
  return true;
}

}  // namespace vplat

using namespace vplat;

extern "C" {

VPLAT_API SIZE_T PlatHeapBlockSize(SIZE_T nBytes) { return BlockSizeFor(nBytes); }

VPLAT_API void PlatFailNextHeapCreate(DWORD dwCount) { gFailHeapCreate.store(dwCount); }

VPLAT_API HANDLE HeapCreate(DWORD flOptions, SIZE_T dwInitialSize, SIZE_T dwMaximumSize) {
  for (DWORD n = gFailHeapCreate.load(); n != 0;)
    if (gFailHeapCreate.compare_exchange_weak(n, n - 1)) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  if (dwMaximumSize != 0 && dwInitialSize > dwMaximumSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HeapTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  ULONG_PTR id = t.next;
  t.next += 16;
  t.heaps.emplace(id, std::make_shared<Heap>(id, dwMaximumSize));
  return reinterpret_cast<HANDLE>(id);
}

VPLAT_API BOOL HeapDestroy(HANDLE hHeap) {
  std::shared_ptr<Heap> heap;
  {
    HeapTable& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.heaps.find(reinterpret_cast<ULONG_PTR>(hHeap));
    if (it == t.heaps.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (it->second == t.processHeap) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    heap = std::move(it->second);
    t.heaps.erase(it);
  }
  // A walk that still holds the heap sees it destroyed and ends.
  heap->Destroy();
  return TRUE;
}

VPLAT_API LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
  auto heap = FindHeap(hHeap);
  return heap ? heap->Alloc(dwFlags, dwBytes) : nullptr;
}

VPLAT_API BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem) {
  auto heap = FindHeap(hHeap);
  return heap && heap->Free(lpMem) ? TRUE : FALSE;
}

VPLAT_API HANDLE GetProcessHeap(void) {
  return reinterpret_cast<HANDLE>(Table().processHeap->id);
}

}  // extern "C"

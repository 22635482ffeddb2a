// heap_internal.h - what the heap walk of the tool-help snapshot (toolhelp.cpp)
// needs from the heaps (heap.cpp).
#pragma once

#include <vplat/win32.h>

#include <memory>
#include <vector>

namespace vplat {

class Heap;

struct HeapBlockInfo {
  ULONG_PTR address;  // what HeapAlloc returned for the block
  SIZE_T size;        // walk size: 8-byte header plus payload, a multiple of 16
  bool free;
};

struct HeapRef {
  ULONG_PTR id;  // the heap's HANDLE value, as th32HeapID
  std::shared_ptr<Heap> heap;
};

// Every live heap, the process heap first, then private heaps in the order
// of their creation.
std::vector<HeapRef> HeapListSnapshot();
// The live heap with that id, or null.
std::shared_ptr<Heap> HeapFindById(ULONG_PTR id);
// Copies block `index` of the heap (in walk order) under the heap's lock.
// False past the last block, and for a heap that has been destroyed.
bool HeapBlockAt(Heap& heap, size_t index, HeapBlockInfo* out);

}  // namespace vplat

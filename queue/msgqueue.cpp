/*
 * Moves messages through one fixed heap block: Put appends a record at pWrite, Get removes one at
 * pRead, and both cursors return to pStorage on reaching the block's end. The cursors are equal
 * both when the ring is empty and when it is full, so nFree decides whether a record fits and
 * nCount whether one is waiting. Init must come before any call that takes the lock, and Free only
 * once no other thread uses the queue.
 */
#include "queue/msgqueue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

DWORD cMsgQueue::Init(DWORD size) {
  nCount.store(0);
  pRead = pWrite = pStorage = nullptr;
  nCapacity = nFree = 0;
  // Made before the allocation, so the locking calls and Free still work after Init returned 0.
  InitializeCriticalSection(&csLock);
  bLockInitialized = true;
  nCapacity = size;
  nFree = size;
  pStorage = static_cast<BYTE*>(std::malloc(size));
  if (pStorage == nullptr) return 0;
  pRead = pWrite = pStorage;
  return 1;
}

void cMsgQueue::Free() {
  // Makes a second Free, or one without Init, harmless; Clear below needs the lock to exist still.
  if (!bLockInitialized) return;
  Clear();
  DeleteCriticalSection(&csLock);
  bLockInitialized = false;
  std::free(pStorage);
  nCount.store(0);
  pRead = pWrite = pStorage = nullptr;
  nCapacity = nFree = 0;
}

DWORD cMsgQueue::Clear() {
  EnterCriticalSection(&csLock);
  nCount.store(0, std::memory_order_release);
  pRead = pWrite = pStorage;
  nFree = nCapacity;
  LeaveCriticalSection(&csLock);
  return 0;
}

bool cMsgQueue::HasRoomFor(WORD length) {
  EnterCriticalSection(&csLock);
  const bool room = pStorage != nullptr && nFree >= DWORD(length) + 2;
  LeaveCriticalSection(&csLock);
  return room;
}

DWORD cMsgQueue::Put(const void* data, WORD length) {
  EnterCriticalSection(&csLock);
  // A queue without its ring has no room at all.
  if (pStorage == nullptr || nFree < DWORD(length) + 2) {
    LeaveCriticalSection(&csLock);
    return 8;
  }
  // Never stored, so a length of 0 from PeekLength can only mean an empty queue. The room test
  // comes first: with under 2 bytes free even this call returns 8.
  if (length == 0) {
    LeaveCriticalSection(&csLock);
    return 0;
  }
  nFree -= DWORD(length) + 2;
  BYTE* const pEnd = pStorage + nCapacity;
  const BYTE* src = static_cast<const BYTE*>(data);
  // Strictly less: a record that ends exactly at pEnd takes the other branch, which wraps pWrite,
  // so the cursor never rests on pEnd.
  if (pWrite + length + 2 < pEnd) {
    pWrite[0] = BYTE(length >> 8);
    pWrite[1] = BYTE(length);
    std::memcpy(pWrite + 2, src, length);
    pWrite += length + 2;
  } else {
    // The record reaches or crosses the end of the ring: the length bytes one
    // at a time, then the message in at most two pieces around the end.
    auto put = [&](BYTE b) {
      *pWrite++ = b;
      if (pWrite == pEnd) pWrite = pStorage;
    };
    put(BYTE(length >> 8));
    put(BYTE(length));
    // With 16 bytes, pWrite at 12 and length 5, the header fills 12 and 13, first is 2 (14 and
    // 15), the other 3 bytes go to 0 to 2, and pWrite ends at 3.
    const size_t first = std::min<size_t>(length, size_t(pEnd - pWrite));
    std::memcpy(pWrite, src, first);
    std::memcpy(pStorage, src + first, length - first);
    pWrite = first == size_t(pEnd - pWrite) ? pStorage + (length - first) : pWrite + first;
  }
  // Only writers under the lock change the count; readers outside it load it.
  nCount.store(nCount.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  LeaveCriticalSection(&csLock);
  return 0;
}

// Get calls this under the lock; a caller without it can rely on the result only while no other
// thread takes or clears messages.
WORD cMsgQueue::PeekLength() {
  if (nCount.load(std::memory_order_acquire) == 0) return 0;
  const BYTE* next = pRead + 1;
  if (next == pStorage + nCapacity) next = pStorage;
  return WORD(pRead[0] << 8 | *next);
}

WORD cMsgQueue::Get(void* buffer, DWORD size) {
  if (nCount.load(std::memory_order_acquire) == 0) return 0;
  EnterCriticalSection(&csLock);
  const WORD length = PeekLength();
  // Length 0 means another consumer emptied the queue meanwhile.
  if (length == 0 || length > size) {
    // A message too long for the buffer stays at the head, so later calls return 0 until one
    // brings enough room.
    LeaveCriticalSection(&csLock);
    return 0;
  }
  nCount.store(nCount.load(std::memory_order_relaxed) - 1, std::memory_order_release);
  // Freed before the copy, yet no producer can overwrite the bytes until the lock is released.
  nFree += DWORD(length) + 2;
  BYTE* const pEnd = pStorage + nCapacity;
  BYTE* dst = static_cast<BYTE*>(buffer);
  if (pRead + length + 2 < pEnd) {
    std::memcpy(dst, pRead + 2, length);
    pRead += length + 2;
  } else {
    auto advance = [&] {
      if (++pRead == pEnd) pRead = pStorage;
    };
    advance();
    advance();
    const size_t first = std::min<size_t>(length, size_t(pEnd - pRead));
    std::memcpy(dst, pRead, first);
    std::memcpy(dst + first, pStorage, length - first);
    pRead = first == size_t(pEnd - pRead) ? pStorage + (length - first) : pRead + first;
  }
  LeaveCriticalSection(&csLock);
  return length;
}

// msgqueue.h - bounded FIFO of variable-length messages in one byte ring.
//
// Each record is a 2-byte length (high byte first) followed by the message
// bytes; records follow one another around the ring without gaps and may
// wrap at any byte. The queue has its own lock; producers and consumers may
// run on different threads, and several producers may put at once.
#pragma once

#include <vplat/win32.h>

#include <atomic>

class cMsgQueue {
 public:
  // Obtains the ring; 1 on success, 0 when the heap refused it (the queue
  // then refuses every Put and yields nothing).
  DWORD Init(DWORD size);
  void Free();
  // Discards every record; always 0.
  DWORD Clear();
  // 0 when stored (or length 0), 8 when there is no room.
  DWORD Put(const void* data, WORD length);
  // Takes the oldest message if it fits in size bytes: its length, else 0.
  WORD Get(void* buffer, DWORD size);
  // Length of the oldest message, 0 when empty. No lock of its own.
  WORD PeekLength();
  // True when a message of length bytes would be stored now (its record is
  // length + 2 bytes). Takes the lock; the answer may be stale at once when
  // another thread puts or gets, so only the one producer of a queue may
  // rely on it to hold until its next Put.
  bool HasRoomFor(WORD length);
  bool IsEmpty() const { return nCount.load(std::memory_order_acquire) == 0; }
  bool NotEmpty() const { return nCount.load(std::memory_order_acquire) != 0; }

  CRITICAL_SECTION csLock;
  // Read without the lock by IsEmpty/NotEmpty and the first test of Get.
  std::atomic<DWORD> nCount{0};
  BYTE* pRead = nullptr;
  BYTE* pWrite = nullptr;
  BYTE* pStorage = nullptr;
  DWORD nCapacity = 0;
  DWORD nFree = 0;

 private:
  bool bLockInitialized = false;
};

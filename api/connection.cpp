/*
 * Keeps the table of connections that handle numbers index, and builds and tears down each
 * connection with its events, queues, backend and message thread. AllocHandle constructs an object
 * into a slot, GetHandle turns a number back into its pointer, and FreeHandle destroys the object.
 * Received messages pass through DeliverMessage into RxQueue, after which the application is
 * notified. InitHandleTable has to run before anything that takes the table lock, and
 * DeleteHandleTable after the last such call.
 */
#include "api/connection.h"

#include <new>

#include "backend/ldv.h"
#include "diag/trace.h"

const WCHAR szVersion[] = VTEXT("Orbenix Mini VELMOR LON Interface DLL Version 7.04 for WinCE from 02/07/2013");
// The array size counts the terminating zero, VERSION_CHARS does not.
static_assert(sizeof(szVersion) / sizeof(WCHAR) == VERSION_CHARS + 1);

namespace {

CRITICAL_SECTION csHandleTable;
// Slots are read without the lock by GetHandle.
std::atomic<cLdvHandle*> HandleTable[LDV_SLOTS];

}  // namespace

void InitHandleTable() { InitializeCriticalSection(&csHandleTable); }
void DeleteHandleTable() { DeleteCriticalSection(&csHandleTable); }

cLdvHandle::cLdvHandle()
    : hEvTerminate(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      hEvOpen(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      hEvClose(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      hEvTxPending(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      szDescription{},
      hPort(INVALID_HANDLE_VALUE),
      NeuronId{},
      bOpen(0),
      bDeviceError(0),
      nKind(KIND_NATIVE),
      pfnCallback(nullptr),
      hUserEvent(nullptr),
      pLdv(nullptr),
      hThread(nullptr),
      hEvServing(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      hEvIdle(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      dwThreadId(0),
      bThreadStarted(false) {
  vtCopyN(szDescription, 256, szVersion);
  InitializeCriticalSection(&csOpenClose);
  RxQueue.Init(QUEUE_BYTES);
  TxQueue.Init(QUEUE_BYTES);
  pLdv = new (std::nothrow) cLdv();
  // Started after the events, queues and backend are set up, because the thread receives this and
  // may run before CreateThread returns.
  hThread = CreateThread(nullptr, 0, ReadOvl2, this, 0, &dwThreadId);
  if (hThread != nullptr) SetThreadPriority(hThread, THREAD_PRIORITY_HIGHEST);
  Sleep(50);
}

cLdvHandle::~cLdvHandle() {
  CloseInterface();
  if (hEvTerminate != nullptr) {
    SetEvent(hEvTerminate);
    // The thread still uses the events, queues and backend: wait until it is
    // gone, however long that takes after the first 50 ms.
    if (hThread != nullptr && WaitForSingleObject(hThread, 50) == WAIT_TIMEOUT)
      WaitForSingleObject(hThread, INFINITE);
  }
  for (HANDLE* h : {&hEvTerminate, &hEvOpen, &hEvClose, &hEvTxPending, &hEvServing, &hEvIdle}) {
    if (*h != nullptr) {
      CloseHandle(*h);
      *h = nullptr;
    }
  }
  if (hThread != nullptr) CloseHandle(hThread);
  hThread = nullptr;
  delete pLdv;
  pLdv = nullptr;
  RxQueue.Free();
  TxQueue.Free();
  DeleteCriticalSection(&csOpenClose);
}

// A message that the queue refuses is counted and traced, not retried. The application is notified
// either way, so a full queue still prompts it to read.
void cLdvHandle::DeliverMessage(const BYTE* message, WORD length) {
  if (RxQueue.Put(message, length) != 0) CountDrop(DROP_RX_QUEUE_FULL, message, length);
  NotifyApplication();
}

void cLdvHandle::CountDrop(eDropReason reason, const BYTE* message, WORD length) {
  nDropped.fetch_add(1, std::memory_order_relaxed);
  TraceEvent('d', reason, message, length);
}

void cLdvHandle::NotifyApplication() {
  // Loaded once into a local, so a callback cleared by another thread between test and call cannot
  // become a call through null.
  if (LDV_CALLBACK callback = pfnCallback.load()) {
    TraceEvent('n', 0, nullptr, 0);
    callback();
  }
  if (HANDLE event = hUserEvent.load()) {
    TraceEvent('v', 0, nullptr, 0);
    SetEvent(event);
  }
}

// Without bExtended every call shares slot 0 and gets 0 again once it exists. Otherwise the lowest
// free slot from 1 up is taken: with 1 in use and 2 free the result is 2. Full table or failed
// allocation gives -1.
int AllocHandle(int bExtended) {
  int result = -1;
  EnterCriticalSection(&csHandleTable);
  if (!bExtended) {
    if (HandleTable[0].load() == nullptr) HandleTable[0].store(new (std::nothrow) cLdvHandle());
    result = HandleTable[0].load() != nullptr ? 0 : -1;
  } else {
    for (int i = 1; i < LDV_SLOTS; ++i) {
      if (HandleTable[i].load() == nullptr) {
        HandleTable[i].store(new (std::nothrow) cLdvHandle());
        result = HandleTable[i].load() != nullptr ? i : -1;
        break;
      }
    }
  }
  LeaveCriticalSection(&csHandleTable);
  return result;
}

cLdvHandle* GetHandle(int handle) {
  if (handle < 0 || handle >= LDV_SLOTS) return nullptr;
  // Pairs with the store in AllocHandle, so a reader that sees the pointer also sees the
  // constructed object.
  return HandleTable[handle].load(std::memory_order_acquire);
}

int FindHandle(const cLdvHandle* object) {
  int result = -1;
  // A message thread started by the constructor blocks here until AllocHandle has stored its
  // object and released the lock.
  EnterCriticalSection(&csHandleTable);
  for (int i = 0; i < LDV_SLOTS; ++i) {
    if (HandleTable[i].load() == object) {
      result = i;
      break;
    }
  }
  LeaveCriticalSection(&csHandleTable);
  return result;
}

int FreeHandle(int handle) {
  if (handle < 0 || handle >= LDV_SLOTS) return 0;
  EnterCriticalSection(&csHandleTable);
  cLdvHandle* object = HandleTable[handle].load();
  if (object != nullptr && !object->bThreadStarted.load() && object->hThread != nullptr) {
    // The message thread of a connection freed right after it was made may
    // still wait for this lock to find its slot: let it, then go on.
    LeaveCriticalSection(&csHandleTable);
    // Either one is enough: the thread has reached idle, or it has already ended.
    HANDLE started[2] = {object->hEvIdle, object->hThread};
    WaitForMultipleObjects(2, started, FALSE, INFINITE);
    EnterCriticalSection(&csHandleTable);
    // Read again, since the slot may have changed while the lock was released.
    object = HandleTable[handle].load();
  }
  if (object != nullptr) {
    // The destructor waits for the message thread with the table lock held, so a thread still
    // blocked on that lock would never end.
    delete object;
    HandleTable[handle].store(nullptr);
  }
  LeaveCriticalSection(&csHandleTable);
  return 1;
}

void FreeAllHandles() {
  for (int i = 0; i < LDV_SLOTS; ++i) FreeHandle(i);
}

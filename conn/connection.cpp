#include "conn/connection.h"

#include <cstring>
#include <new>

#include "trace/trace.h"

const WCHAR szVersion[] = VTEXT("Orbenix Mini VELMOR LON Interface DLL Version 7.04 for WinCE from 02/07/2013");
static_assert(sizeof(szVersion) / sizeof(WCHAR) == VERSION_CHARS + 1);

namespace {

// Handed by the library's top before the first connection is made.
std::atomic<const sConnServices*> pServices{nullptr};

// Orders the closes of all connections, for the handle table's reuse of the
// slot closed longest ago.
std::atomic<DWORD> nCloseCount{0};

CRITICAL_SECTION csHandleTable;
struct cSlot {
  // What GetHandle answers, read without the lock: the connection while the
  // slot is reserved, none while it is free.
  std::atomic<cLdvHandle*> pVisible{nullptr};
  // The connection made for the slot, kept while the slot is free again.
  cLdvHandle* pObject = nullptr;
  bool bOpening = false;  // handed out by AllocHandle(1), OpenexDone pending
  bool bWasFree = false;  // ... from the free slots
};
cSlot HandleTable[LDV_SLOTS];

// Publishes the slot's connection, made now if the slot has none yet, or
// anew if it has a closed one that a fork() handed to this process (whose
// message thread is not here).
cLdvHandle* Reserve(cSlot& slot) {
  if (slot.pObject != nullptr && slot.pObject->Inherited() && !slot.pObject->IsOpen()) {
    slot.pVisible.store(nullptr);
    delete slot.pObject;
    slot.pObject = nullptr;
  }
  if (slot.pObject == nullptr) slot.pObject = new (std::nothrow) cLdvHandle();
  slot.pVisible.store(slot.pObject, std::memory_order_release);
  return slot.pObject;
}

// A reserved slot that an ldv_openex may open again: closed, not being
// opened, its message thread idle (the last service over) and not the
// caller (a callback cannot wait for its own thread).
bool Reopenable(const cSlot& slot) {
  const cLdvHandle* c = slot.pVisible.load();
  return c != nullptr && !slot.bOpening && !c->IsOpen() && !c->Inherited() && c->ThreadId() != GetCurrentThreadId() &&
         c->ThreadIdle();
}

}  // namespace

void SetConnectionServices(const sConnServices* services) { pServices.store(services); }
bool ConnectionServicesHanded() { return pServices.load() != nullptr; }

void InitHandleTable() { InitializeCriticalSection(&csHandleTable); }
void DeleteHandleTable() { DeleteCriticalSection(&csHandleTable); }

cLdvHandle::cLdvHandle()
    : hEvTerminate(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      hEvOpen(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      hEvClose(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      hEvTxPending(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      szDescription{},
      NeuronId{},
      bOpen(0),
      bDeviceError(0),
      nKind(KIND_NATIVE),
      pfnCallback(nullptr),
      hUserEvent(nullptr),
      hThread(nullptr),
      hEvServing(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      hEvIdle(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      dwThreadId(0),
      bThreadStarted(false),
      hEvRxRoom(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  vtCopyN(szDescription, 256, szVersion);
  InitializeCriticalSection(&csOpenClose);
  RxQueue.Init(QUEUE_BYTES);
  TxQueue.Init(QUEUE_BYTES);
  // Without the services (a connection layer linked alone) the connection
  // has no thread: every open fails.
  if (pServices.load() != nullptr && !bThreadPerService.load()) StartThread();
  Sleep(50);
}

bool cLdvHandle::StartThread() {
  if (hThread != nullptr) {
    if (WaitForSingleObject(hThread, 0) != WAIT_OBJECT_0) return true;
    CloseHandle(hThread);
    hThread = nullptr;
  }
  const sConnServices* services = pServices.load();
  if (services == nullptr) return false;
  // The new thread sets hEvIdle once it has found its slot.
  bThreadStarted.store(false);
  ResetEvent(hEvIdle);
  DWORD id = 0;
  hThread = CreateThread(nullptr, 0, services->pfnMessageThread, this, 0, &id);
  if (hThread == nullptr) return false;
  dwThreadId.store(id);
  SetThreadPriority(hThread, THREAD_PRIORITY_HIGHEST);
  return true;
}

bool cLdvHandle::ThreadIdle() const {
  return hThread == nullptr || WaitForSingleObject(hEvIdle, 0) == WAIT_OBJECT_0 ||
         WaitForSingleObject(hThread, 0) == WAIT_OBJECT_0;
}

cLdvHandle::~cLdvHandle() {
  CloseInterface();
  if (hEvTerminate != nullptr) {
    SetEvent(hEvTerminate);
    // The thread still uses the events, queues and backend: wait until it is
    // gone, however long that takes after the first 50 ms. Where threads
    // hold the library loaded, a connection is destroyed only at its unload,
    // when every message thread has dropped its reference and so is past
    // its last use of the connection; one may still be ending in the
    // system's code, which it cannot finish while the loader lock is held
    // here, so it is not waited for. (A message thread whose end unloads the
    // library runs this itself.)
    if (!VPLAT_THREADS_HOLD_MODULE && hThread != nullptr && dwThreadId.load() != GetCurrentThreadId() &&
        WaitForSingleObject(hThread, 50) == WAIT_TIMEOUT)
      WaitForSingleObject(hThread, INFINITE);
  }
  ReleaseInterface();
  for (HANDLE* h : {&hEvTerminate, &hEvOpen, &hEvClose, &hEvTxPending, &hEvServing, &hEvIdle, &hEvRxRoom}) {
    if (*h != nullptr) {
      CloseHandle(*h);
      *h = nullptr;
    }
  }
  if (hThread != nullptr) CloseHandle(hThread);
  hThread = nullptr;
  pLink.reset();
  RxQueue.Free();
  TxQueue.Free();
  DeleteCriticalSection(&csOpenClose);
}

void cLdvHandle::DeliverMessage(const BYTE* message, WORD length) {
  if (auto answer = pfnQueryAnswer.load();
      answer != nullptr && nQueryAnswer.load() == 0 && length <= sizeof QueryAnswer && answer(message, length)) {
    std::memcpy(QueryAnswer, message, length);
    nQueryAnswer.store(length);
    return;
  }
  if (RxQueue.Put(message, length) != 0) CountDrop(LDV_DROP_RX_QUEUE_FULL, message, length);
  NotifyApplication();
}

void cLdvHandle::CountDrop(eDropReason reason, const BYTE* message, WORD length) {
  nDropped.fetch_add(1, std::memory_order_relaxed);
  TraceEvent(LDV_TRACE_DROPPED, reason, message, length);
}

bool cLdvHandle::RxHeldOff() {
  if (RxHasRoom()) return false;
  ResetEvent(hEvRxRoom);
  bRxRoomWanted.store(true);
  // A read between the first test and the flag found no flag: test again.
  return !RxHasRoom();
}

void cLdvHandle::RxTaken() {
  if (bRxRoomWanted.load() && bRxRoomWanted.exchange(false)) SetEvent(hEvRxRoom);
}

void cLdvHandle::ReleaseInterface() {
  if (pLink != nullptr) pLink->Release();
}

void cLdvHandle::InstallLink(std::unique_ptr<cLink> link) {
  while (nLinkUsers.load() != 0) Sleep(1);
  pLink = std::move(link);
}

bool cLdvHandle::StartService() {
  if (!StartThread()) {
    ReleaseInterface();
    return false;
  }
  bDeviceError.store(0);
  bOpen.store(1);
  ResetEvent(hEvServing);
  SetEvent(hEvOpen);
  Sleep(HANDOFF_PAUSE_MS);
  WaitForThread(hEvServing);
  return true;
}

void cLdvHandle::AppendDescription() { pLink->Describe(szDescription + VERSION_CHARS, 256 - VERSION_CHARS); }

void cLdvHandle::SetNeuronId(const BYTE* id) { std::memcpy(NeuronId, id, 6); }

void cLdvHandle::GetNeuronId(BYTE* id) const {
  for (int i = 0; i < 6; ++i) id[i] = NeuronId[i];
}

void cLdvHandle::WaitForThreadStart() {
  HANDLE started[2] = {hEvIdle, hThread};
  WaitForMultipleObjects(2, started, FALSE, INFINITE);
}

void cLdvHandle::ThreadStarted() {
  bThreadStarted.store(true);
  SetEvent(hEvIdle);
}

cLink* cLdvHandle::WaitForService() {
  HANDLE idle[2] = {hEvTerminate, hEvOpen};
  if (WaitForMultipleObjects(2, idle, FALSE, INFINITE) != 1) return nullptr;
  ResetEvent(hEvOpen);
  cLink* link = pLink.get();
  if (link == nullptr) return nullptr;
  RxQueue.Clear();
  TxQueue.Clear();
  ResetEvent(hEvIdle);
  return link;
}

void cLdvHandle::ClearQueues() {
  RxQueue.Clear();
  TxQueue.Clear();
}

void cLdvHandle::ServiceClosed() {
  ResetEvent(hEvClose);
  RxQueue.Clear();
}

bool cLdvHandle::QueueTx(const BYTE* message, WORD length) {
  const bool queued = TxQueue.Put(message, length) == 0;
  SetEvent(hEvTxPending);
  return queued;
}

LONG cLdvHandle::Refused(ldv_trace_kind kind, bool checkError, const void* data, DWORD length) const {
  LONG refusal = LDV_OK;
  if (!bOpen.load()) {
    refusal = LDV_NOT_OPEN;
  } else if (checkError && bDeviceError.load()) {
    refusal = LDV_DEVICE_ERROR;
  }
  if (refusal != LDV_OK) TraceEvent(kind, refusal, data, length);
  return refusal;
}

LONG cLdvHandle::Write(const void* buffer, DWORD length) {
  // Counted before bOpen is tested: an open that replaces the link waits
  // for this write to leave it.
  nLinkUsers.fetch_add(1);
  LONG code = 0;
  const LONG refusal = Refused(LDV_TRACE_WRITE, true, buffer, length);
  if (refusal == LDV_OK) code = pLink->Write(this, static_cast<const BYTE*>(buffer), length);
  nLinkUsers.fetch_sub(1);
  if (refusal != LDV_OK) return refusal;
  // The code of the trace line: 1 written or queued, 0 not, -1 device error.
  TraceEvent(LDV_TRACE_WRITE, code, buffer, length);
  if (code == -1) return LDV_DEVICE_ERROR;
  if (code == 0) return LDV_NOT_WRITTEN;
  return LDV_OK;
}

LONG cLdvHandle::Read(void* buffer, DWORD size, bool queryAnswer) {
  if (const LONG refusal = Refused(LDV_TRACE_READ, true, nullptr, 0)) return refusal;
  LONG result = LDV_NO_MESSAGE;
  if (buffer != nullptr) {
    WORD n = 0;
    if (!queryAnswer) {
      n = RxQueue.Get(buffer, size);
      if (n != 0) RxTaken();
    } else if (const WORD length = nQueryAnswer.load(); length != 0 && length <= size) {
      std::memcpy(buffer, QueryAnswer, length);
      n = length;
    }
    if (n != 0) {
      TraceEvent(LDV_TRACE_READ, LDV_OK, buffer, n);
      result = LDV_OK;
    }
  }
  if (HANDLE event = hUserEvent.load()) {
    // A message queued between the two tests keeps the event set.
    if (RxQueue.IsEmpty()) {
      ResetEvent(event);
      if (RxQueue.NotEmpty()) SetEvent(event);
    }
  }
  return result;
}

void cLdvHandle::CatchQueryAnswer(bool (*answer)(const BYTE* message, WORD length)) {
  nQueryAnswer.store(0);
  pfnQueryAnswer.store(answer);
  RxTaken();  // a thread that holds the interface off for room goes on
}

void cLdvHandle::ServiceEnded() {
  LONG state = RELEASE_BY_CLOSER;
  if (nRelease.compare_exchange_strong(state, RELEASE_HANDED_OVER)) return;
  // At destruction the destructor releases once the thread has ended: the
  // thread may not call drivers then (the loader may be unloading).
  if (WaitForSingleObject(hEvTerminate, 0) == WAIT_OBJECT_0) return;
  ReleaseInterface();
}

bool cLdvHandle::WaitForThread(HANDLE hAck) {
  // The callback runs on the message thread; a close from inside it must not
  // wait for the thread itself.
  if (GetCurrentThreadId() == dwThreadId) return false;
  if (hThread == nullptr) return true;
  HANDLE wait[2] = {hAck, hThread};
  const DWORD r = WaitForMultipleObjects(2, wait, FALSE, HANDOFF_LIMIT_MS);
  return r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1;
}

LONG cLdvHandle::CloseInterface() {
  EnterCriticalSection(&csOpenClose);
  const LONG result = CloseLocked();
  LeaveCriticalSection(&csOpenClose);
  return result;
}

LONG cLdvHandle::CloseLocked() {
  // (Written only when there is something to cut: exports read the text
  // without a lock.)
  if (szDescription[VERSION_CHARS] != 0) szDescription[VERSION_CHARS] = 0;
  if (!bOpen.load()) {
    TraceEvent(LDV_TRACE_CLOSE, LDV_NOT_OPEN, nullptr, 0);
    return LDV_NOT_OPEN;
  }
  bOpen.store(0);
  // No callback or event of this session starts from here on.
  pfnCallback.store(nullptr);
  HANDLE event = hUserEvent.exchange(nullptr);
  dwClosedOrder.store(nCloseCount.fetch_add(1) + 1);
  const bool onThread = GetCurrentThreadId() == dwThreadId;
  nRelease.store(onThread ? RELEASE_BY_THREAD : RELEASE_BY_CLOSER);
  ResetEvent(hEvIdle);
  SetEvent(hEvClose);
  Sleep(HANDOFF_PAUSE_MS);
  // The thread leaves its service (a serial run loop stops its line watcher)
  // before the port and the backend go. A close from the callback, or one
  // whose wait ends with a callback still running, returns without them:
  // the thread releases them when the callback has returned.
  WaitForThread(hEvIdle);
  LONG state = RELEASE_BY_CLOSER;
  nRelease.compare_exchange_strong(state, RELEASE_BY_THREAD);
  const bool threadGone = hThread == nullptr || WaitForSingleObject(hThread, 0) == WAIT_OBJECT_0;
  if (state == RELEASE_HANDED_OVER || (threadGone && !onThread)) ReleaseInterface();
  nRelease.store(RELEASE_BY_THREAD);
  if (event != nullptr) {
    TraceEvent(LDV_TRACE_SET_EVENT, 0, nullptr, 0);
    SetEvent(event);
  }
  TraceEvent(LDV_TRACE_CLOSE, LDV_OK, nullptr, 0);
  return LDV_OK;
}

void cLdvHandle::NotifyApplication() {
  if (LDV_CALLBACK callback = pfnCallback.load()) {
    TraceEvent(LDV_TRACE_NOTIFY, 0, nullptr, 0);
    callback();
  }
  if (HANDLE event = hUserEvent.load()) {
    TraceEvent(LDV_TRACE_SET_EVENT, 0, nullptr, 0);
    SetEvent(event);
  }
}

int AllocHandle(int bExtended) {
  int result = -1;
  EnterCriticalSection(&csHandleTable);
  if (!bExtended) {
    result = Reserve(HandleTable[0]) != nullptr ? 0 : -1;
  } else {
    for (int i = 1; i < LDV_SLOTS && result < 0; ++i) {
      cSlot& slot = HandleTable[i];
      if (slot.pVisible.load() != nullptr) continue;
      if (Reserve(slot) == nullptr) break;  // the heap refused; the slot stays free
      slot.bOpening = true;
      slot.bWasFree = true;
      result = i;
    }
    if (result < 0) {
      // No free slot: the one closed longest ago opens again.
      DWORD oldest = 0;
      for (int i = 1; i < LDV_SLOTS; ++i) {
        if (!Reopenable(HandleTable[i])) continue;
        const DWORD order = HandleTable[i].pVisible.load()->ClosedOrder();
        if (result < 0 || LONG(order - oldest) < 0) {
          result = i;
          oldest = order;
        }
      }
      if (result > 0) {
        HandleTable[result].bOpening = true;
        HandleTable[result].bWasFree = false;
      }
    }
  }
  LeaveCriticalSection(&csHandleTable);
  return result;
}

void OpenexDone(int handle, bool opened) {
  if (handle < 1 || handle >= LDV_SLOTS) return;
  EnterCriticalSection(&csHandleTable);
  cSlot& slot = HandleTable[handle];
  if (!opened && slot.bWasFree) slot.pVisible.store(nullptr);
  slot.bOpening = false;
  LeaveCriticalSection(&csHandleTable);
}

cLdvHandle* GetHandle(int handle) {
  if (handle < 0 || handle >= LDV_SLOTS) return nullptr;
  return HandleTable[handle].pVisible.load(std::memory_order_acquire);
}

int FindHandle(const cLdvHandle* object) {
  int result = -1;
  EnterCriticalSection(&csHandleTable);
  for (int i = 0; i < LDV_SLOTS; ++i) {
    if (HandleTable[i].pObject == object) {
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
  cSlot& slot = HandleTable[handle];
  cLdvHandle* object = slot.pObject;
  if (object != nullptr && object->ThreadFindingSlot()) {
    // The message thread of a connection freed right after it was made may
    // still wait for this lock to find its slot: let it, then go on.
    LeaveCriticalSection(&csHandleTable);
    object->WaitForThreadStart();
    EnterCriticalSection(&csHandleTable);
    object = slot.pObject;
  }
  slot.pVisible.store(nullptr);
  if (object != nullptr) {
    delete object;
    slot.pObject = nullptr;
  }
  slot.bOpening = false;
  LeaveCriticalSection(&csHandleTable);
  return 1;
}

void FreeAllHandles() {
  for (int i = 0; i < LDV_SLOTS; ++i) FreeHandle(i);
}

// connection.h - the library's internal header: the connection of one
// handle, the handle table, the row of the kind table that a connection is
// opened with, and what the layers above hand to the connection at load.
//
// A connection (cLdvHandle) holds everything one interface needs: the events
// that drive its message thread, its description text, the receive and
// transmit queues, the Neuron ID, the state flags, the application's
// callback or event, the link object of its kind (conn/backend.h) and the
// message thread. It is made when its slot is first taken and survives any number of
// opens and closes; it is destroyed only when its slot is freed. Its message
// thread lives as long as it, or for one service (THREAD_PER_SERVICE).
//
// Layers: this header and conn/connection.cpp see only the queue, the trace
// and the platform. The open (OpenInterface, QueryNeuronId) is the API
// layer's, in api/openclose.cpp, and works through the member functions
// below; no code outside conn/ touches a connection's fields. Everything the
// connection needs from the layers above reaches it through the backend
// interface (conn/backend.h): the kind row and its link object at each
// open, the message thread's routine once at the start.
#pragma once

#include <velmor/ldv.h>
#include <velmor/ldvtrace.h>
#include <vplat/win32.h>

#include <atomic>

#include "conn/backend.h"
#include "queue/msgqueue.h"

class cLdvHandle;

constexpr int LDV_SLOTS = 32;
constexpr DWORD QUEUE_BYTES = 4096;
// Longest message any interface hands over: a native backend's 273 bytes
// (the serial frames carry less). A receive queue with room for one message
// of this size can take whatever arrives next.
constexpr WORD MAX_RX_MESSAGE = 273;
// The open and close routines pause this long after handing a service to
// the message thread, and wait at most HANDOFF_LIMIT_MS for its answer (it
// normally answers within microseconds).
constexpr DWORD HANDOFF_PAUSE_MS = 50;
constexpr DWORD HANDOFF_LIMIT_MS = 5000;
// Where the platform's threads hold their module loaded, a message thread
// waiting between sessions would keep the library loaded for good: there a
// connection's message thread ends with each service and the next open
// starts a new one. Elsewhere it lives as long as the connection.
constexpr bool THREAD_PER_SERVICE = VPLAT_THREADS_HOLD_MODULE != 0;

// Why a message was dropped: the code of its trace line of kind
// LDV_TRACE_DROPPED.
using eDropReason = ldv_trace_drop;

// "Orbenix Mini VELMOR LON Interface DLL Version 7.04 for WinCE from 02/07/2013"
extern const WCHAR szVersion[];
constexpr size_t VERSION_CHARS = 76;

// What every connection is made with from the layers above it, handed once
// by the library's start function (StartLibrary, api/kinds.h) before any
// connection is made. Without it a connection has no message thread and
// every open fails with LDV_OPEN_FAILED.
struct sConnServices {
  // The message thread's start routine; its argument is the connection.
  LPTHREAD_START_ROUTINE pfnMessageThread;
};
void SetConnectionServices(const sConnServices* services);
bool ConnectionServicesHanded();

// The white-box tests' way to the connection's state (tests/support).
struct cConnectionTestAccess;

class cLdvHandle {
 public:
  // Construction and destruction run only inside the handle table, with its
  // lock held.
  cLdvHandle();
  ~cLdvHandle();
  cLdvHandle(const cLdvHandle&) = delete;
  cLdvHandle& operator=(const cLdvHandle&) = delete;

  // ---- for the open and close (api/openclose.cpp), the exports ----

  // Opens and closes of one connection are kept apart by csOpenClose: the
  // open holds it from its first test to its end (EnterOpenClose,
  // LeaveOpenClose), CloseInterface takes it itself. The open answers
  // LDV_OK, LDV_ALREADY_OPEN, LDV_OPEN_FAILED or LDV_DEVICE_ERROR (no
  // Neuron ID), the close LDV_OK or LDV_NOT_OPEN.
  void EnterOpenClose() { EnterCriticalSection(&csOpenClose); }
  void LeaveOpenClose() { LeaveCriticalSection(&csOpenClose); }
  LONG CloseInterface();
  // The close of an open that failed after its service started, with
  // csOpenClose held.
  LONG CloseHeld() { return CloseLocked(); }
  bool IsOpen() const { return bOpen.load() != 0; }
  // With csOpenClose held: true once the message thread has ended the last
  // service (at once when there is none); false on the message thread itself
  // or when it does not within the hand-off limit. A close from the
  // callback, or one that stopped waiting for a slow callback, leaves that
  // (and the release of the link) to the thread.
  bool LastServiceEnded() { return WaitForThread(hEvIdle); }
  // With csOpenClose held, before the kind's open: the kind of this open.
  void SetKind(BYTE kind) { nKind.store(kind); }
  // With csOpenClose held, the interface closed: the link that the kind's
  // open made replaces the last session's, once no export is inside the old
  // one's Write.
  void InstallLink(std::unique_ptr<cLink> link);
  // With csOpenClose held, a link installed: starts the service on a
  // message thread that waits for it (started now unless one runs), marks
  // the interface open and waits until the service serves. The thread
  // clears both queues before it acknowledges, so a message written after
  // this can never be cleared away. False when no thread could be started:
  // the link is released, nothing is open.
  bool StartService();
  // With csOpenClose held, at the end of an open: appends the link's
  // description to the version text.
  void AppendDescription();
  void SetNeuronId(const BYTE* id);
  void GetNeuronId(BYTE* id) const;
  // The version text with the description of the last open (the exports
  // read it without a lock; it changes only by an open or a close).
  LPCWSTR Description() const { return szDescription; }
  void SetCallback(LDV_CALLBACK callback) { pfnCallback.store(callback); }
  void SetUserEvent(HANDLE event) { hUserEvent.store(event); }

  // The work of ldv_write and ldv_read on this connection, shared by the
  // exports and the open's Neuron-ID query: the guard (LDV_NOT_OPEN,
  // LDV_DEVICE_ERROR), the link's write or RxQueue's next message, the
  // trace line, the result code. Any thread.
  LONG Write(const void* buffer, DWORD length);
  // queryAnswer: the Neuron-ID answer that the delivery put aside for the
  // open's query (CatchQueryAnswer) instead of RxQueue's next message.
  LONG Read(void* buffer, DWORD size, bool queryAnswer = false);
  // The open's Neuron-ID query, with csOpenClose held. From CatchQueryAnswer
  // (answer) to CatchQueryAnswer(nullptr), DeliverMessage hands the first
  // message that answer accepts to the query instead of RxQueue, and the
  // interface is not held off (RxHasRoom is true): the answer never waits
  // behind other messages, and one that finds RxQueue full is dropped and
  // counted, since the application cannot read yet. The others stay in
  // RxQueue, in order, for the application.
  void CatchQueryAnswer(bool (*answer)(const BYTE* message, WORD length));
  // Set by the open from before its service starts until it returns:
  // ldv_read then answers the application LDV_NO_MESSAGE.
  void SetOpening(bool opening) { bOpening.store(opening); }
  bool Opening() const { return bOpening.load(); }
  // The guard of the exports that need an open interface: LDV_NOT_OPEN, or
  // with checkError LDV_DEVICE_ERROR after a device error, each traced with
  // the export's kind and the caller's bytes; LDV_OK when the call goes on.
  LONG Refused(ldv_trace_kind kind, bool checkError, const void* data, DWORD length) const;

  // ---- for the message thread (backend/msgthread.cpp) ----

  // Once, first on a new message thread: it has found its slot.
  void ThreadStarted();
  // Waits for the next open. Returns its link, with both queues cleared;
  // null when the thread has to end (hEvTerminate, or no link to serve).
  cLink* WaitForService();
  // Message thread, when a service has ended: releases the link unless the
  // close routine waits to do so itself (nRelease), or the connection is
  // being destroyed (the destructor does it).
  void ServiceEnded();
  // True when the thread ends with each service (THREAD_PER_SERVICE).
  bool ThreadPerService() const { return bThreadPerService.load(); }
  // The thread waits for the next open again.
  void ThreadIdleAgain() { SetEvent(hEvIdle); }

  // ---- for the links' services, on the message thread ----

  // The events a service waits on: the end of the connection, the close,
  // a message queued for sending (ldv_write and the links' Write set it;
  // the service resets it as its protocol says) and room in RxQueue again.
  HANDLE TerminateEvent() const { return hEvTerminate; }
  HANDLE CloseEvent() const { return hEvClose; }
  HANDLE TxPendingEvent() const { return hEvTxPending; }
  HANDLE RxRoomEvent() const { return hEvRxRoom; }
  // The service's start: it clears the queues, then says it serves
  // (hEvServing, which the open waits for).
  void ClearQueues();
  void Serving() { SetEvent(hEvServing); }
  // hEvClose came: reset it and clear RxQueue (the service then returns 1).
  void ServiceClosed();
  // Received-message delivery: into RxQueue, then the callback and the
  // event, each read once; the Neuron-ID query's answer to the query alone.
  void DeliverMessage(const BYTE* message, WORD length);
  void NotifyApplication();
  // True while RxQueue has room for a message of MAX_RX_MESSAGE bytes. The
  // message thread is RxQueue's only producer, so a true answer holds until
  // its next delivery; services hold the interface off while it is false.
  // (Always true during the open's Neuron-ID query, CatchQueryAnswer.)
  bool RxHasRoom() { return pfnQueryAnswer.load() != nullptr || RxQueue.HasRoomFor(MAX_RX_MESSAGE); }
  // True when RxQueue lacks room for one more message, so the service holds
  // the interface off; RxRoomEvent() is then set by the next ldv_read that
  // takes a message (RxTaken).
  bool RxHeldOff();
  // A message for the interface (a link's Write): into TxQueue, then
  // TxPendingEvent() set either way. False when TxQueue had no room.
  bool QueueTx(const BYTE* message, WORD length);
  // The next message to send, taken from TxQueue: its length, 0 for none.
  WORD TakeTx(BYTE* buffer, DWORD size) { return TxQueue.Get(buffer, size); }
  // The device-error report: from now on the exports answer
  // LDV_DEVICE_ERROR (the service then notifies the application).
  void MarkDeviceError() { bDeviceError.store(1); }
  // Counts a message that is lost in spite of the hold-off and traces it
  // with kind LDV_TRACE_DROPPED, the reason as code and the message's
  // bytes. Any thread.
  void CountDrop(eDropReason reason, const BYTE* message, WORD length);

  // ---- for the handle table and the close ----

  // Closes what a service used, through the link's Release.
  void ReleaseInterface();
  // True in the child of a fork() for a connection made before it: its
  // message thread is not in this process and its interface is the
  // parent's. Such a connection is only closed and destroyed, sending
  // nothing and waiting for no thread; it is never opened again.
  bool Inherited() const { return dwProcessId != GetCurrentProcessId(); }
  // True while the message thread waits for an open, or when there is none
  // (it has ended, or never started).
  bool ThreadIdle() const;
  // The id of the message thread last started (0: none yet).
  DWORD ThreadId() const { return dwThreadId.load(); }
  // Order of the last close among all connections (0: never closed).
  DWORD ClosedOrder() const { return dwClosedOrder.load(); }
  // True while a message thread just started has not yet found its slot;
  // WaitForThreadStart waits until it has (or has ended), without the table
  // lock.
  bool ThreadFindingSlot() const { return !bThreadStarted.load() && hThread != nullptr; }
  void WaitForThreadStart();

 private:
  friend struct cConnectionTestAccess;

  void RxTaken();
  LONG CloseLocked();
  // Starts a message thread unless one runs; false when none runs after.
  bool StartThread();
  // True when the message thread set hAck (or has ended) within the
  // hand-off limit; false at once on the message thread itself.
  bool WaitForThread(HANDLE hAck);

  HANDLE hEvTerminate;
  HANDLE hEvOpen;
  HANDLE hEvClose;
  HANDLE hEvTxPending;
  WCHAR szDescription[256];
  cMsgQueue RxQueue;
  cMsgQueue TxQueue;
  BYTE NeuronId[6];
  std::atomic<LONG> bOpen;
  std::atomic<LONG> bDeviceError;
  std::atomic<bool> bOpening{false};
  // The Neuron-ID query's answer (CatchQueryAnswer): nQueryAnswer is its
  // length, stored after the bytes; 0 while none came.
  std::atomic<bool (*)(const BYTE* message, WORD length)> pfnQueryAnswer{nullptr};
  std::atomic<WORD> nQueryAnswer{0};
  BYTE QueryAnswer[MAX_RX_MESSAGE];
  // Messages dropped since the connection was made, of any reason.
  std::atomic<DWORD> nDropped{0};
  // The kind of the last open that got as far as its kind (KIND_NATIVE
  // before).
  std::atomic<BYTE> nKind;
  std::atomic<LDV_CALLBACK> pfnCallback;
  std::atomic<HANDLE> hUserEvent;
  // The link object of the last open that made one (conn/backend.h): set by
  // the open, with csOpenClose held, before bOpen, so a thread that sees
  // bOpen set sees it; replaced only by a later open, once nLinkUsers is 0.
  std::unique_ptr<cLink> pLink;
  // Exports inside pLink's Write (counted before they test bOpen).
  std::atomic<LONG> nLinkUsers{0};
  // The message thread: started with the connection, or by an open that
  // finds none running (THREAD_PER_SERVICE); replaced only by an open, with
  // csOpenClose held.
  HANDLE hThread;

  // Hand-off with the message thread: it sets hEvServing once it has cleared
  // the queues at the start of a service, and hEvIdle once a service has
  // ended and it waits again. The open and close routines wait for them.
  HANDLE hEvServing;
  HANDLE hEvIdle;
  // Whether the message thread ends with each service: THREAD_PER_SERVICE,
  // set before an open by white-box tests that run that form where the
  // platform's threads do not hold the library.
  std::atomic<bool> bThreadPerService{THREAD_PER_SERVICE};
  // The id of the message thread last started (0: none yet).
  std::atomic<DWORD> dwThreadId;
  // Set by each message thread once it has found its slot (under the table
  // lock); destruction must not hold that lock before then.
  std::atomic<bool> bThreadStarted;
  // Set by ldv_read for a message thread that waits for room in RxQueue.
  HANDLE hEvRxRoom;
  std::atomic<bool> bRxRoomWanted{false};
  // Order of the last close among all connections (0: never closed); the
  // handle table reopens the slot closed longest ago when none is free.
  std::atomic<DWORD> dwClosedOrder{0};
  // Who releases the link at the end of a service: the thread, unless a
  // close waits for it (RELEASE_BY_CLOSER), which the thread acknowledges
  // with RELEASE_HANDED_OVER. A close from the callback, or one that stops
  // waiting for a slow callback, leaves it to the thread, so that nothing is
  // pulled from under the service.
  enum : LONG { RELEASE_BY_THREAD, RELEASE_BY_CLOSER, RELEASE_HANDED_OVER };
  std::atomic<LONG> nRelease{RELEASE_BY_THREAD};
  // The process that made the connection.
  const DWORD dwProcessId = GetCurrentProcessId();
  CRITICAL_SECTION csOpenClose;
};

// Handle table. The table lock is held for the whole of taking, looking up
// and freeing a slot, construction and destruction of a connection included.
//
// A connection, once made, is kept by its slot until FreeHandle (library
// unload), also while the slot is free again after a failed ldv_openex, so
// that an export that looked a handle up without the lock never meets a
// freed object. AllocHandle(non-zero) takes the lowest free slot from 1 to
// 31, and when none is free the closed slot that was closed longest ago (its
// message thread idle); either way the slot is marked as being opened until
// OpenexDone, so that no other AllocHandle hands it out meanwhile.
void InitHandleTable();
void DeleteHandleTable();
int AllocHandle(int bExtended);
// Ends the open of a slot from AllocHandle(non-zero): a slot that was free
// before and did not open is free again (its connection kept); a reopened
// slot stays reserved, open or not.
void OpenexDone(int handle, bool opened);
cLdvHandle* GetHandle(int handle);
int FindHandle(const cLdvHandle* object);
int FreeHandle(int handle);
void FreeAllHandles();

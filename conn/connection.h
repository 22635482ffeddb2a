// connection.h - the library's internal header: the connection of one
// handle, the handle table, the row of the kind table that a connection is
// opened with, and what the layers above hand to the connection at load.
//
// A connection (cLdvHandle) holds everything one interface needs: the events
// that drive its message thread, its description text, the serial port, the
// receive and transmit queues, the Neuron ID, the state flags, the
// application's callback or event, the native backend and the message
// thread. It is made when its slot is first taken and survives any number of
// opens and closes; it is destroyed only when its slot is freed. Its message
// thread lives as long as it, or for one service (THREAD_PER_SERVICE).
//
// Layers: this header and conn/connection.cpp see only the queue, the trace
// and the platform. The open (OpenInterface, QueryNeuronId) is the API
// layer's, in api/openclose.cpp; everything the connection needs from the
// layers above reaches it as function pointers: the kind row at each open,
// the services below once at load.
#pragma once

#include <velmor/ldv.h>
#include <velmor/ldvtrace.h>
#include <vplat/win32.h>

#include <atomic>

#include "queue/msgqueue.h"

class cLdv;
class cLdvHandle;

constexpr int LDV_SLOTS = 32;
// The values of cLdvHandle::nKind: both native forms share 0.
constexpr BYTE KIND_NATIVE = 0;
constexpr BYTE KIND_SLTA = 1;
constexpr BYTE KIND_LPS = 2;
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

// What follows the '/' of a device name of a kind.
enum eNameForm {
  NAME_FORM_STREAM,   // a registered stream device: three letters, a digit, a colon
  NAME_FORM_LIBRARY,  // the driver library's device text, as it is
  NAME_FORM_PORT,     // a serial port number 1 to 255, then ':' and a baud rate
};

// One kind of device name: a row of the kind table (api/kinds.cpp). The
// open looks the row up once, from the name's prefix; the connection keeps
// it (pKind) until its next open. Rows are constants that live as long as
// the library: any thread reads them without a lock.
struct sKind {
  LPCWSTR szPrefix;  // the name's text before its '/'; case counts
  BYTE nKind;        // what the connection's nKind (and the trace) says
  eNameForm nForm;   // NAME_FORM_PORT: the open opens "COMn:" at the rate
  // Appended to the version text once open; null: " : " and the driver's
  // own description.
  LPCWSTR szDescription;
  // Longest message (2 + L bytes) that the kind's framing carries: ldv_write
  // queues a message that fits for the message thread and refuses others.
  // 0: no framing, ldv_write hands the message to the backend itself.
  WORD nMaxMessage;
  // One service of the opened interface, on the message thread, no lock
  // held, from the open's hEvOpen to the close's hEvClose. Sets hEvServing
  // once it has cleared the queues and serves. Returns 1 when the close
  // ended it (hEvClose reset, RxQueue cleared), 0 when the thread has to end
  // (hEvTerminate, a failed wait, nothing to serve with).
  BYTE (*pfnService)(cLdvHandle* connection);
  // Closes what the open opened (the port; the backend's device and
  // library). Called by the close routine, by the message thread once a
  // service has ended, or by the destructor, never while a service runs and
  // never two at once (nRelease decides who). A second call finds nothing.
  void (*pfnRelease)(cLdvHandle* connection);
};

// What every connection is made with from the layers above it, handed once
// by the library's top (api/kinds.cpp) during the library's static
// initialisation, before any connection can be made.
struct sConnServices {
  // The message thread's start routine; its argument is the connection.
  LPTHREAD_START_ROUTINE pfnMessageThread;
  // The native backend object of a new connection (null when the heap
  // refuses), and its destruction, which closes what it has open. Both run
  // with the handle table's lock held.
  cLdv* (*pfnNewBackend)();
  void (*pfnDeleteBackend)(cLdv* backend);
};
void SetConnectionServices(const sConnServices* services);

class cLdvHandle {
 public:
  // Construction and destruction run only inside the handle table, with its
  // lock held.
  cLdvHandle();
  ~cLdvHandle();
  cLdvHandle(const cLdvHandle&) = delete;
  cLdvHandle& operator=(const cLdvHandle&) = delete;

  // Open and close routines, on the application's thread (the close also on
  // the thread that frees the slot). Opens and closes of one connection are
  // kept apart by csOpenClose. The open answers LDV_OK, LDV_ALREADY_OPEN,
  // LDV_OPEN_FAILED or LDV_DEVICE_ERROR (no Neuron ID), the close LDV_OK or
  // LDV_NOT_OPEN. The open and the Neuron-ID query (csOpenClose held) are
  // defined in api/openclose.cpp.
  LONG OpenInterface(LPCWSTR name);
  LONG CloseInterface();
  LONG QueryNeuronId();

  // Received-message delivery, on the message thread: into RxQueue, then the
  // callback and the event, each read once; the Neuron-ID query's answer to
  // the query alone.
  void DeliverMessage(const BYTE* message, WORD length);
  void NotifyApplication();
  // True while RxQueue has room for a message of MAX_RX_MESSAGE bytes, and
  // during the Neuron-ID query (pfnQueryAnswer). The message thread is
  // RxQueue's only producer, so a true answer holds until its next delivery;
  // services hold the interface off while it is false.
  bool RxHasRoom() { return pfnQueryAnswer.load() != nullptr || RxQueue.HasRoomFor(MAX_RX_MESSAGE); }
  // Counts a message that is lost in spite of the hold-off and traces it
  // with kind LDV_TRACE_DROPPED, the reason as code and the message's bytes. Any thread.
  void CountDrop(eDropReason reason, const BYTE* message, WORD length);
  // Message thread: true when RxQueue lacks room for one more message, so
  // the service holds the interface off; hEvRxRoom is then set by the next
  // ldv_read that takes a message (RxTaken).
  bool RxHeldOff();
  void RxTaken();
  // Closes what a service used, through the kind row's pfnRelease.
  void ReleaseInterface();
  // True while the message thread waits for an open, or when there is none
  // (it has ended, or never started).
  bool ThreadIdle() const;
  // Message thread, when a service has ended: releases the port or the
  // backend unless the close routine waits to do so itself (nRelease), or
  // the connection is being destroyed (the destructor does it).
  void ServiceEnded();

  HANDLE hEvTerminate;
  HANDLE hEvOpen;
  HANDLE hEvClose;
  HANDLE hEvTxPending;
  WCHAR szDescription[256];
  HANDLE hPort;
  cMsgQueue RxQueue;
  cMsgQueue TxQueue;
  BYTE NeuronId[6];
  std::atomic<LONG> bOpen;
  std::atomic<LONG> bDeviceError;
  // Set by the open from before bOpen until it returns: ldv_read answers the
  // application "no message" meanwhile, and what arrives waits for it.
  std::atomic<bool> bQuerying{false};
  // The Neuron-ID query's answer. While pfnQueryAnswer is set (by the query,
  // csOpenClose held), DeliverMessage hands the first message that it
  // accepts to QueryAnswer (nQueryAnswer its length, stored last) instead of
  // RxQueue, and the interface is not held off (RxHasRoom is true): the
  // answer never waits behind other messages, and one that finds RxQueue
  // full is dropped and counted, since the application cannot read yet.
  std::atomic<bool (*)(const BYTE* message, WORD length)> pfnQueryAnswer{nullptr};
  std::atomic<WORD> nQueryAnswer{0};
  BYTE QueryAnswer[MAX_RX_MESSAGE];
  // Messages dropped since the connection was made, of any reason.
  std::atomic<DWORD> nDropped{0};
  std::atomic<BYTE> nKind;
  // The kind row of the last open that got as far as its kind; null before.
  // Stored before bOpen, so a thread that sees bOpen set sees the row.
  std::atomic<const sKind*> pKind{nullptr};
  std::atomic<LDV_CALLBACK> pfnCallback;
  std::atomic<HANDLE> hUserEvent;
  cLdv* pLdv;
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
  // Who releases the port or the backend at the end of a service: the
  // thread, unless a close waits for it (RELEASE_BY_CLOSER), which the
  // thread acknowledges with RELEASE_HANDED_OVER. A close from the callback,
  // or one that stops waiting for a slow callback, leaves it to the thread,
  // so that nothing is pulled from under the service.
  enum : LONG { RELEASE_BY_THREAD, RELEASE_BY_CLOSER, RELEASE_HANDED_OVER };
  std::atomic<LONG> nRelease{RELEASE_BY_THREAD};

 private:
  LONG OpenLocked(LPCWSTR name);
  // The Neuron-ID query's requests and poll windows (pfnQueryAnswer set).
  LONG PollNeuronId(int handle);
  LONG CloseLocked();
  // Starts a message thread unless one runs; false when none runs after.
  bool StartThread();
  // True when the message thread set hAck (or has ended) within the
  // hand-off limit; false at once on the message thread itself.
  bool WaitForThread(HANDLE hAck);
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

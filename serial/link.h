// link.h - the skeleton that both serial link protocols share.
//
// cSerialLink holds what every link protocol object needs for one service of
// a serial connection (from the open's hEvOpen to the close's hEvClose): the
// port handle, the receive event that the line watcher sets, the connection,
// the line watcher thread itself, the byte-traced Read and Write of the port,
// and the run loop with its wait list. A protocol (cSlta, cLps) derives from
// it and states only its own rules through the hooks below.
//
// Threads: the whole object, the run loop and every hook run on the
// connection's message thread; the object has no lock. The only other thread
// that touches it is its line watcher, which reads hPort and hRxEvent, sets
// hRxEvent and, when its wait fails, bLineLost. Run() stops the watcher and waits for it before it returns, so the
// watcher never outlives the object nor sets a closed event.
#pragma once

#include <vplat/win32.h>

#include <atomic>
#include <new>

class cLdvHandle;

class cSerialLink {
 public:
  // Keeps the session's port (owned by its cPortLink) as hPort and creates
  // hRxEvent (unnamed, manual reset, not signalled). A failed CreateEventW
  // leaves hRxEvent null; the run loop then never sees received characters
  // but still ends on its connection's events.
  cSerialLink(cLdvHandle* connection, HANDLE port);
  // Closes hRxEvent. The watcher has been stopped by Run() by then; a watcher
  // still running (Run() never called but StartWatcher() was) is stopped here.
  virtual ~cSerialLink();
  cSerialLink(const cSerialLink&) = delete;
  cSerialLink& operator=(const cSerialLink&) = delete;

  // The service. In this order: clears RxQueue and TxQueue, OnServiceStart(),
  // starts the line watcher, sets the connection's hEvServing; then waits on
  // hEvTerminate, hEvClose, hRxEvent and (while WatchTxPending()) hEvTxPending
  // with the limit WaitLimit(), and dispatches:
  //   hEvClose      -> ResetEvent(hEvClose), RxQueue.Clear(), result 1
  //   hRxEvent      -> ResetEvent(hRxEvent), OnRxEvent(); OnDeliver() on true
  //   hEvTxPending  -> OnTxPending()
  //   WAIT_TIMEOUT  -> OnTimeout(); OnDeliver() on true
  //   anything else (hEvTerminate, WAIT_FAILED, abandoned) -> result 0
  // Once the line is lost (LineLost(), asked before every wait) it reports
  // a device error once: bDeviceError set, the messages still in TxQueue
  // counted as given up, the application notified; from then on it waits on
  // hEvTerminate and hEvClose only, with no limit, and calls no hook again.
  // Before returning it stops the watcher and waits for it to end.
  // Returns 1 when the close routine ended the service, 0 when the message
  // thread has to end.
  BYTE Run();

  // Traces '>' (with TRACE_SERIAL) and writes the bytes with WriteFile.
  // Returns the bytes written, 0 on failure. A failed WriteFile marks the
  // line lost (a write limit that passes is no failure: WriteFile then
  // succeeds with fewer bytes).
  DWORD Write(const void* data, DWORD length);
  // ReadFile of up to size bytes; returns the bytes read, -1 when ReadFile
  // failed. Traces '<' (with TRACE_SERIAL) when at least one byte was read.
  int Read(BYTE* buffer, DWORD size);

  // Starts the line watcher (priority THREAD_PRIORITY_HIGHEST) and keeps its
  // thread handle. Run() calls it; white-box tests may call it directly.
  void StartWatcher();
  // Sets the stop flag, wakes the watcher's WaitCommEvent through
  // SetCommMask(hPort, EV_RXCHAR) until the watcher has ended, then closes its
  // thread handle. Returns at once when no watcher runs. Also ends the watcher
  // when the port has been closed (WaitCommEvent fails).
  void StopWatcher();

  // True once the line is gone: the watcher's WaitCommEvent failed without
  // StopWatcher asking it to end (the adapter was removed, the line hung
  // up), or a WriteFile failed. Reads of such a line end with no bytes.
  bool LineLost() const { return bLineLost.load(std::memory_order_acquire); }

  HANDLE hPort;
  HANDLE hRxEvent;
  cLdvHandle* pConnection;

 protected:
  // ---- hooks: all called on the message thread from Run(), no lock held ----

  // Step 1 of the service, after both queues were cleared and before the
  // watcher starts: set the protocol's states, counters and time stamps to
  // their starting values.
  virtual void OnServiceStart() = 0;
  // Asked before every wait: true when hEvTxPending is to be watched (wait
  // count 4), false to wait on the first three handles only (count 3).
  virtual bool WatchTxPending() const = 0;
  // Asked before every wait: the wait's limit in milliseconds.
  virtual DWORD WaitLimit() const = 0;
  // hRxEvent was signalled and has been reset: read the port (Read()) and
  // parse. Returns true when a complete message is ready for OnDeliver().
  virtual bool OnRxEvent() = 0;
  // hEvTxPending was signalled (only while WatchTxPending() was true): take a
  // message from TxQueue or advance the pending one. The hook itself resets
  // or re-sets hEvTxPending as its protocol says.
  virtual void OnTxPending() = 0;
  // The wait timed out after WaitLimit(): run the protocol's time-outs.
  // Returns true when a complete message is ready for OnDeliver().
  virtual bool OnTimeout() = 0;
  // A complete message is ready (OnRxEvent or OnTimeout returned true): build
  // it and hand it to the connection's DeliverMessage (which calls the
  // application's callback on this thread).
  virtual void OnDeliver() = 0;

 private:
  // The watcher's start routine; the argument is the cSerialLink.
  static DWORD WINAPI WaitCommEventThread(LPVOID object);

  // Run()'s part once the line is lost: the report, then the wait for the
  // close. Returns what Run() returns.
  BYTE ServeLostLine();

  HANDLE hWatcher = nullptr;
  std::atomic<bool> bStopWatcher{false};
  // Set by the watcher (which then also sets hRxEvent) or by Write.
  std::atomic<bool> bLineLost{false};
};

// One service with a protocol object of type T made for it: allocates T for
// the connection and port (0 at once when the heap refuses), runs it,
// deletes it and returns what Run() returned.
template <class T>
BYTE RunService(cLdvHandle* connection, HANDLE port) {
  T* link = new (std::nothrow) T(connection, port);
  if (link == nullptr) return 0;
  const BYTE result = link->Run();
  delete link;
  return result;
}

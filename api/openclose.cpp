// Opening and closing an interface on a connection, and the Neuron-ID query
// that every open makes.
#include <atomic>
#include <cstring>

#include "api/connection.h"
#include "api/devicename.h"
#include "backend/ldv.h"
#include "diag/trace.h"
#include "serial/serialport.h"

namespace {

constexpr DWORD kHandOffPauseMs = 50;
// Upper bound for the message thread to acknowledge a hand-off; it normally
// answers within microseconds.
constexpr DWORD kHandOffLimitMs = 5000;
// The Neuron-ID query: a window of about a second per request, two requests,
// all within one deadline measured from the first request.
constexpr DWORD kQueryWindowMs = 1000;
constexpr int kQueryRequests = 2;
constexpr DWORD kPollSleepMs = 10;
constexpr int kReadsPerWindow = 100;  // about the window at one read per sleep

// Orders the closes of all connections, for the handle table's reuse of the
// slot closed longest ago.
std::atomic<DWORD> nCloseCount{0};

// Local network-management request "read memory": 6 bytes at offset 0 of the
// read-only data, which are the Neuron ID.
void BuildNeuronIdRequest(BYTE* b) {
  std::memset(b, 0, 32);
  b[0] = 0x22;  // network management to the interface itself, non-priority
  b[1] = 0x13;  // 19 bytes follow
  b[2] = 0x70;  // message header
  b[3] = 0x08;
  b[4] = 0x05;  // code and data: 5 bytes
  b[5] = 0x7F;  // address field, local
  b[16] = 0x6D;  // read memory
  b[17] = 0x01;  // relative to the read-only data
  b[18] = 0x00;  // offset, high byte first
  b[19] = 0x00;
  b[20] = 0x06;  // bytes to read
}

bool IsNeuronIdResponse(const BYTE* b) {
  return b[0] == 0x16 && b[1] == 0x15 && (b[3] == 0x01 || b[3] == 0x09 || b[3] == 0x0B || b[3] == 0x11) &&
         b[4] == 0x07 && b[16] == 0x2D;  // 0x2D: read memory succeeded
}

}  // namespace

bool cLdvHandle::WaitForThread(HANDLE hAck) {
  // The callback runs on the message thread; a close from inside it must not
  // wait for the thread itself.
  if (GetCurrentThreadId() == dwThreadId) return false;
  if (hThread == nullptr) return true;
  HANDLE wait[2] = {hAck, hThread};
  const DWORD r = WaitForMultipleObjects(2, wait, FALSE, kHandOffLimitMs);
  return r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1;
}

LONG cLdvHandle::OpenInterface(LPCWSTR name) {
  EnterCriticalSection(&csOpenClose);
  const LONG result = OpenLocked(name);
  LeaveCriticalSection(&csOpenClose);
  return result;
}

LONG cLdvHandle::CloseInterface() {
  EnterCriticalSection(&csOpenClose);
  const LONG result = CloseLocked();
  LeaveCriticalSection(&csOpenClose);
  return result;
}

LONG cLdvHandle::OpenLocked(LPCWSTR name) {
  if (name == nullptr) return -1;
  if (bOpen.load()) {
    TraceText('o', 2, name);
    return 2;
  }
  // A new service begins only after the thread has ended the last one: a
  // close from the callback, or one that stopped waiting for a slow
  // callback, leaves that (and the release of the port or backend) to it.
  if (!WaitForThread(hEvIdle)) {
    TraceText('o', -1, name);
    return -1;
  }
  sDeviceName parsed;
  const eNameResult parse = ParseDeviceName(name, &parsed);
  if (parse == NAME_NO_SLASH) return -1;
  if (parse == NAME_UNKNOWN_KIND) {
    TraceText('o', -1, VTEXT("UNKNOWN DEVICE"));
    return -1;
  }
  nKind.store(parsed.nKind);

  if (parsed.nKind != KIND_NATIVE) {
    WCHAR portName[80];
    vtFormat(portName, 80, VTEXT("COM%s:"), parsed.szDevice);
    if (parse == NAME_BAD_PORT) {
      TraceText('o', -1, portName);
      return -1;
    }
    WCHAR why[128];
    if (parse == NAME_BAD_BAUD) {
      // Refused before the port is touched: an empty or zero rate would
      // hang up a real line, anything else is no rate at all.
      vtFormat(why, 128, VTEXT("BAD BAUD RATE: %s"), parsed.szBaud);
      TraceText('o', -1, why);
      return -1;
    }
    hPort = CreateFileW(portName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
    if (hPort == INVALID_HANDLE_VALUE) {
      TraceText('o', -1, portName);
      return -1;
    }
    if (!ConfigurePort(hPort, parsed.dwBaud)) {
      CloseHandle(hPort);
      hPort = INVALID_HANDLE_VALUE;
      vtFormat(why, 128, VTEXT("%s DOES NOT TAKE BAUD RATE %u"), portName, unsigned(parsed.dwBaud));
      TraceText('o', -1, why);
      return -1;
    }
  } else {
    // An "LDV" name that is no stream device name never reaches the file
    // system: it fails as a device that does not open.
    if (parse != NAME_OK || pLdv == nullptr || !pLdv->Open(parsed.szDevice, parsed.nAccessMode)) {
      // Release what a failed open may have made (data event, library).
      if (pLdv != nullptr && parse == NAME_OK) pLdv->Close();
      TraceText('o', -1, VTEXT("PHYSLON.LPC"));
      return -1;
    }
  }

  // Start of service. The thread clears both queues before it acknowledges,
  // so the Neuron-ID request written below can never be cleared away.
  bDeviceError.store(0);
  bOpen.store(1);
  ResetEvent(hEvServing);
  SetEvent(hEvOpen);
  Sleep(kHandOffPauseMs);
  WaitForThread(hEvServing);

  const LONG result = QueryNeuronId();

  if (nKind.load() != KIND_NATIVE) {
    vtCopyN(szDescription + VERSION_CHARS, 180,
            nKind.load() == KIND_LPS ? VTEXT(" : Serial LPS protocol") : VTEXT(" : Serial SLTA/2 protocol"));
  } else {
    WCHAR text[257] = {};
    DWORD returned = 0;
    HANDLE device = pLdv->hDevice.load();
    bool ok = DeviceIoControl(device, IOCTL_LDV_DESCRIPTION, nullptr, 0, text, 512, &returned, nullptr);
    if (!ok) {
      std::memset(text, 0, sizeof text);
      ok = DeviceIoControl(device, IOCTL_LDV_DESCRIPTION2, nullptr, 0, text, 512, &returned, nullptr);
    }
    if (ok) {
      text[256] = 0;
      vtCopyN(szDescription + VERSION_CHARS, 256 - VERSION_CHARS, VTEXT(" : "));
      vtCopyN(szDescription + VERSION_CHARS + 3, 256 - VERSION_CHARS - 3, text);
    }
  }
  if (result != 0) CloseLocked();
  TraceText('o', result, name);
  return result;
}

LONG cLdvHandle::CloseLocked() {
  // (Written only when there is something to cut: exports read the text
  // without a lock.)
  if (szDescription[VERSION_CHARS] != 0) szDescription[VERSION_CHARS] = 0;
  if (!bOpen.load()) {
    TraceEvent('c', 3, nullptr, 0);
    return 3;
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
  Sleep(kHandOffPauseMs);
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
    TraceEvent('v', 0, nullptr, 0);
    SetEvent(event);
  }
  TraceEvent('c', 0, nullptr, 0);
  return 0;
}

LONG cLdvHandle::QueryNeuronId() {
  // The slot is looked up without the table lock: csOpenClose is held here,
  // and a connection's destruction takes csOpenClose with the table lock held.
  // The slot of a connection being opened does not change.
  int handle = -1;
  for (int i = 0; i < LDV_SLOTS && handle < 0; ++i)
    if (GetHandle(i) == this) handle = i;
  // Room for any message that may arrive before the answer: a smaller
  // buffer would leave a longer one at the front of RxQueue for good.
  BYTE buffer[MAX_RX_MESSAGE];
  const DWORD start = GetTickCount();
  for (int request = 0; request < kQueryRequests; ++request) {
    BuildNeuronIdRequest(buffer);
    if (ldv_write(handle, buffer, 21) != LDV_OK) return -3;
    // Other messages are consumed and dropped; they do not move the window's
    // end, so the whole query keeps its one deadline. A window also makes at
    // least its number of reads, so that a thread kept from running does not
    // lose its window unpolled; messages count among them.
    const DWORD windowEnd = start + DWORD(request + 1) * kQueryWindowMs;
    for (int reads = 1;; ++reads) {
      const bool read = ldv_read(handle, buffer, sizeof buffer) == LDV_OK;
      if (read && IsNeuronIdResponse(buffer)) {
        std::memcpy(NeuronId, buffer + 17, 6);
        return 0;
      }
      if (reads >= kReadsPerWindow && LONG(windowEnd - GetTickCount()) <= 0) break;
      if (!read) Sleep(kPollSleepMs);
    }
  }
  return -3;
}

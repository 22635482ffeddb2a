// Opening and closing an interface on a connection, and the Neuron-ID query
// that every open makes.
#include "api/openclose.h"

#include <cstring>

#include "api/devicename.h"
#include "conn/connection.h"
#include "trace/trace.h"

namespace {

// The Neuron-ID query: a window of about a second per request, two requests,
// all within one deadline measured from the first request.
constexpr DWORD kQueryWindowMs = 1000;
constexpr int kQueryRequests = 2;
constexpr DWORD kPollSleepMs = 10;
constexpr int kReadsPerWindow = 100;  // about the window at one read per sleep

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

// The accepted answer; its bytes 17 to 22 are the Neuron ID.
bool IsNeuronIdResponse(const BYTE* b, WORD length) {
  return length >= 23 && b[0] == 0x16 && b[1] == 0x15 && (b[3] == 0x01 || b[3] == 0x09 || b[3] == 0x0B || b[3] == 0x11) &&
         b[4] == 0x07 && b[16] == 0x2D;  // 0x2D: read memory succeeded
}

// The query's requests and poll windows, through the connection's own write
// and read (traced as ldv_write and ldv_read are), the answer read from
// where the delivery put it aside.
LONG PollNeuronId(cLdvHandle* c) {
  BYTE buffer[32];
  const DWORD start = GetTickCount();
  for (int request = 0; request < kQueryRequests; ++request) {
    BuildNeuronIdRequest(buffer);
    if (c->Write(buffer, 21) != LDV_OK) return LDV_DEVICE_ERROR;
    // Other messages do not move the window's end, so the whole query keeps
    // its one deadline. A window also makes at least its number of reads, so
    // that a thread kept from running does not lose its window unpolled.
    const DWORD windowEnd = start + DWORD(request + 1) * kQueryWindowMs;
    for (int reads = 1;; ++reads) {
      if (c->Read(buffer, sizeof buffer, true) == LDV_OK) {
        c->SetNeuronId(buffer + 17);
        return LDV_OK;
      }
      if (reads >= kReadsPerWindow && LONG(windowEnd - GetTickCount()) <= 0) break;
      Sleep(kPollSleepMs);
    }
  }
  return LDV_DEVICE_ERROR;
}

// The open's tests before its kind is known; LDV_OK when it goes on.
LONG OpenRefused(cLdvHandle* c, LPCWSTR name, eNameResult parse) {
  if (c->IsOpen()) {
    TraceText(LDV_TRACE_OPEN, LDV_ALREADY_OPEN, name);
    return LDV_ALREADY_OPEN;
  }
  // Before the library's start nothing can serve an interface.
  if (!ConnectionServicesHanded()) {
    TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, name);
    return LDV_OPEN_FAILED;
  }
  // A new service begins only after the thread has ended the last one.
  if (!c->LastServiceEnded()) {
    TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, name);
    return LDV_OPEN_FAILED;
  }
  if (parse == NAME_NO_SLASH) return LDV_OPEN_FAILED;
  if (parse == NAME_UNKNOWN_KIND) {
    TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, VTEXT("UNKNOWN DEVICE"));
    return LDV_OPEN_FAILED;
  }
  return LDV_OK;
}

LONG OpenLocked(cLdvHandle* c, LPCWSTR name) {
  sDeviceName parsed;
  const eNameResult parse = ParseDeviceName(name, &parsed);
  if (const LONG refusal = OpenRefused(c, name, parse)) return refusal;
  const sKind* kind = parsed.pKind;
  c->SetKind(kind->nKind);
  // The row's open makes this session's link, or traces why it could not.
  std::unique_ptr<cLink> link;
  if (kind->pfnOpen(c, parsed, parse, &link) != LDV_OK) return LDV_OPEN_FAILED;
  c->InstallLink(std::move(link));
  // Before the service starts: a read that finds the interface open finds
  // the open still running (reset when the open returns).
  c->SetOpening(true);
  if (!c->StartService()) {
    TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, name);
    return LDV_OPEN_FAILED;
  }
  const LONG result = kind->pfnIdentify != nullptr ? kind->pfnIdentify(c) : QueryNeuronId(c);
  c->AppendDescription();
  if (result != LDV_OK) c->CloseHeld();
  TraceText(LDV_TRACE_OPEN, result, name);
  return result;
}

}  // namespace

LONG OpenInterface(cLdvHandle* c, LPCWSTR name) {
  if (name == nullptr) return LDV_OPEN_FAILED;
  c->EnterOpenClose();
  const LONG result = OpenLocked(c, name);
  // The application reads again: what came during the open is its own.
  c->SetOpening(false);
  c->LeaveOpenClose();
  return result;
}

LONG QueryNeuronId(cLdvHandle* c) {
  // The delivery puts the answer aside for the query; other messages stay in
  // RxQueue, in order, for the application, which reads once the open has
  // returned.
  c->CatchQueryAnswer(IsNeuronIdResponse);
  const LONG result = PollNeuronId(c);
  c->CatchQueryAnswer(nullptr);
  return result;
}

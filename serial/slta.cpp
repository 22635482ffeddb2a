// The SLTA/2 link protocol: request/go-ahead handshake, frames built and
// checked in place, two-phase sending of commands 0x10..0x2F, the 0x60 reply.
#include "serial/slta.h"

#include <cstring>

#include "conn/connection.h"
#include "serial/framing.h"
#include "serial/serialport.h"
#include "serial/service.h"

namespace {

constexpr BYTE kRequest = 0x01;
constexpr BYTE kGoAhead = 0xFE;
constexpr BYTE kCmdReplyRequest = 0x50;  // adapter asks for the 0x60 reply
constexpr BYTE kCmdReply = 0x60;
constexpr BYTE kCmdRoom = 0xC0;    // announced message may follow
constexpr BYTE kCmdNoRoom = 0xC1;  // announce again
constexpr DWORD kTimeoutMs = 100;
constexpr DWORD kWaitLimitMs = 100;
// While the adapter's request is held for want of room in RxQueue, the loop
// looks for room this often.
constexpr DWORD kHoldWaitMs = 10;
constexpr DWORD kFrameBytes = 256;

// Commands 0x10..0x2F are announced before they are sent.
bool Announced(BYTE command) { return ((command - 0x10) & 0xE0) == 0; }

}  // namespace

cSlta::cSlta(cLdvHandle* connection, HANDLE port) : cSerialLink(connection, port) {}

cSlta::~cSlta() = default;

void cSlta::OnServiceStart() {
  nRxState = SLTA_RX_IDLE;
  nTxState = SLTA_TX_IDLE;
  nAckState = SLTA_ACK_NONE;
  nRxCount = 0;
  nTxLength = 0;
  nSavedLength = 0;
  bReplyPending = false;
  bRequestHeld = false;
  dwRxTime = dwRxByteTime = GetTickCount();
}

bool cSlta::WatchTxPending() const { return nRxState == SLTA_RX_IDLE && nTxState == SLTA_TX_IDLE && !bRequestHeld; }

DWORD cSlta::WaitLimit() const { return bRequestHeld ? kHoldWaitMs : kWaitLimitMs; }

bool cSlta::OnRxEvent() {
  // Idle, a read is judged by its first byte; a frame under way takes at
  // most the bytes it still lacks, so that what follows it stays on the
  // port for the next read.
  DWORD want = kFrameBytes;
  if (nRxState == SLTA_RX_HEADER) {
    want = kFrameBytes - nRxCount;
  } else if (nRxState == SLTA_RX_REST) {
    const DWORD frame = DWORD(RxFrame[0]) + 3;
    want = frame > nRxCount ? frame - nRxCount : 0;
    if (want > kFrameBytes) want = kFrameBytes;
  }
  BYTE buffer[kFrameBytes];
  const int n = want != 0 ? Read(buffer, want) : 0;
  if (n < 0) return false;
  // The watcher reports only new arrivals: a read that got all it asked for
  // may have left more behind, so the loop comes back for it at once.
  if (n != 0 && DWORD(n) == want) SetEvent(hRxEvent);
  return Receive(buffer, DWORD(n)) == 1;
}

bool cSlta::OnTimeout() {
  ServeHeldRequest();
  return Receive(nullptr, 0) == 1;
}

void cSlta::OnTxPending() {
  cLdvHandle* c = pConnection;
  if (nTxLength == 0) {
    ResetEvent(c->TxPendingEvent());
    nTxLength = c->TakeTx(TxFrame + 1, 255);
    if (nTxLength == 0) return;
    // A record that the frame cannot carry is dropped (ldv_write never
    // queues one); the event stays set for the next one.
    if (!FramableMessage(TxFrame + 1, DWORD(nTxLength), SLTA_MAX_MESSAGE)) {
      nTxLength = 0;
      SetEvent(c->TxPendingEvent());
      return;
    }
    // Frame in place: the message lies at offsets 1 onward.
    TxFrame[0] = BYTE(TxFrame[2] + 1);
    TxFrame[2] = TxFrame[1];
    TxFrame[1] = BYTE(~TxFrame[0]);
    SetEvent(c->TxPendingEvent());
  }
  Transmit(nullptr, 0);
}

void cSlta::OnDeliver() {
  const BYTE n = RxFrame[0];
  RxFrame[1] = RxFrame[2];
  RxFrame[2] = BYTE(n - 1);
  pConnection->DeliverMessage(RxFrame + 1, WORD(n + 1));
  ServeHeldRequest();
}

void cSlta::CheckRxTimeout() {
  // While the adapter's request is held, every exchange waits for it.
  if (bRequestHeld) return;
  // A frame under way times out after that much silence on the line; idle,
  // the time counts from the adapter's last request answered.
  const DWORD since = nRxState != SLTA_RX_IDLE ? dwRxByteTime : dwRxTime;
  if (GetTickCount() - since > kTimeoutMs) {
    nTxState = SLTA_TX_IDLE;
    nAckState = SLTA_ACK_NONE;
    nRxState = SLTA_RX_IDLE;
  }
}

int cSlta::Receive(const BYTE* data, DWORD length) {
  const DWORD take = Buffer(data, length);
  switch (nRxState) {
    case SLTA_RX_IDLE:
      ReceiveIdle(data, take);
      return 0;
    case SLTA_RX_HEADER:
      if (!HeaderChecked()) return 0;
      [[fallthrough]];
    case SLTA_RX_REST:
      return FrameEnded();
    default:
      return 0;
  }
}

DWORD cSlta::Buffer(const BYTE* data, DWORD length) {
  // In the idle state the buffer holds nothing that is still needed (a frame
  // completed or dropped by the last call); starting empty keeps a full
  // buffer from swallowing the first byte of this read.
  if (nRxState == SLTA_RX_IDLE) nRxCount = 0;
  DWORD take = kFrameBytes - nRxCount;
  if (length < take) take = length;
  if (take != 0) std::memcpy(RxFrame + nRxCount, data, take);
  nRxCount += take;
  if (length != 0 && nRxState != SLTA_RX_IDLE) dwRxByteTime = GetTickCount();
  return take;
}

void cSlta::ReceiveIdle(const BYTE* data, DWORD take) {
  if (take == 0) {
    nRxCount = 0;
    CheckRxTimeout();
    return;
  }
  if (data[0] == kRequest) {
    if (pConnection->RxHasRoom()) {
      AnswerRequest();
    } else {
      HoldRequest();
      nRxCount = 0;
    }
    return;
  }
  Transmit(data, take);
  nRxCount = 0;
}

bool cSlta::HeaderChecked() {
  // A request byte in front of the frame is the adapter's repeated request
  // that crossed our go-ahead (no frame starts 01 with anything but FE
  // behind it).
  while (nRxCount >= 2 && RxFrame[0] == kRequest && RxFrame[1] != kGoAhead) {
    --nRxCount;
    std::memmove(RxFrame, RxFrame + 1, nRxCount);
  }
  if (nRxCount < 3) {
    CheckRxTimeout();
    return false;
  }
  if (RxFrame[0] != BYTE(~RxFrame[1])) {
    nRxState = SLTA_RX_IDLE;
    return false;
  }
  nRxState = SLTA_RX_REST;
  return true;
}

int cSlta::FrameEnded() {
  const DWORD n = RxFrame[0];
  if (nRxCount < n + 3) {
    CheckRxTimeout();
    return 0;
  }
  nRxState = SLTA_RX_IDLE;
  const int result = ActOnFrame(n);
  // Other bytes behind the frame in this read are discarded, but an adapter
  // that requests again right after its frame must not lose that request.
  // It is answered once there is room for what it brings: a frame to
  // deliver stays in RxFrame and goes first.
  if (nRxCount > n + 3 && RxFrame[n + 3] == kRequest) {
    HoldRequest();
    if (result == 0) ServeHeldRequest();
  }
  return result;
}

int cSlta::ActOnFrame(DWORD n) {
  if (Sum8(RxFrame + 2, n + 1) != 0) return 0;
  if (n == 0) {
    // A frame without command and length byte carries no message.
    pConnection->CountDrop(LDV_DROP_EMPTY_FRAME, RxFrame, 3);
    return 0;
  }
  switch (RxFrame[2]) {
    case kCmdReplyRequest:
      PrepareReplyFrame();
      Transmit(nullptr, 0);
      return 1;
    case kCmdRoom:
      if (nAckState == SLTA_ACK_AWAITED) nAckState = SLTA_ACK_ROOM;
      Transmit(nullptr, 0);
      return 0;
    case kCmdNoRoom:
      if (nAckState == SLTA_ACK_AWAITED) nAckState = SLTA_ACK_AGAIN;
      Transmit(nullptr, 0);
      return 0;
    default:
      return 1;
  }
}

void cSlta::AnswerRequest() {
  PurgeComm(hPort, PURGE_RXABORT | PURGE_RXCLEAR);  // whatever is buffered behind the request
  const BYTE goAhead = kGoAhead;
  Write(&goAhead, 1);
  nTxState = SLTA_TX_IDLE;  // an unanswered request of ours is made again later
  nRxState = SLTA_RX_HEADER;
  dwRxTime = dwRxByteTime = GetTickCount();
  nRxCount = 0;
  bRequestHeld = false;  // a repeated request answers the held one too
}

void cSlta::HoldRequest() {
  bRequestHeld = true;
  nTxState = SLTA_TX_IDLE;  // as when answered: our own request is made again later
}

void cSlta::ServeHeldRequest() {
  if (!bRequestHeld || nRxState != SLTA_RX_IDLE || !pConnection->RxHasRoom()) return;
  // An announcement still waiting for its answer gets its full time from
  // now: the adapter could not answer while it was held off.
  if (nAckState == SLTA_ACK_AWAITED) dwTxTime = GetTickCount();
  AnswerRequest();
}

int cSlta::Transmit(const BYTE* data, DWORD length) {
  // Nothing is sent while a frame comes in or the adapter's request waits
  // to be answered; its exchange comes first.
  if (nRxState != SLTA_RX_IDLE || bRequestHeld) return 0;
  switch (nTxState) {
    case SLTA_TX_IDLE:
      if (nAckState == SLTA_ACK_AWAITED && GetTickCount() - dwTxTime > kTimeoutMs) nAckState = SLTA_ACK_NONE;
      if (nTxLength != 0 && nAckState != SLTA_ACK_AWAITED) {
        const BYTE request = kRequest;
        Write(&request, 1);
        nTxState = SLTA_TX_REQUEST_SENT;
      }
      break;
    case SLTA_TX_REQUEST_SENT:
      if (data != nullptr && length != 0 && data[0] == kGoAhead) {
        const BYTE command = TxFrame[2];
        if (!Announced(command) || nAckState == SLTA_ACK_ROOM) {
          const DWORD n = TxFrame[0];
          TxFrame[n + 2] = BYTE(~Sum8(TxFrame, n + 2));
          Write(TxFrame, n + 3);
          nTxState = SLTA_TX_IDLE;
          nAckState = SLTA_ACK_NONE;
          nTxLength = 0;
          FrameSent();
        } else {
          const BYTE announce[4] = {0x01, 0xFE, command, BYTE(~BYTE(0x01 + 0xFE + command))};
          Write(announce, 4);
          nTxState = SLTA_TX_ANNOUNCED;
          nAckState = SLTA_ACK_AWAITED;
          dwTxTime = GetTickCount();
        }
      } else {
        nTxState = SLTA_TX_IDLE;
      }
      break;
    default:
      break;  // SLTA_TX_ANNOUNCED: left through the adapter's request or the receive time-out
  }
  return 0;
}

void cSlta::PrepareReplyFrame() {
  // Keep the message that was pending (not an earlier reply) for later.
  if (!bReplyPending && nTxLength != 0) {
    std::memcpy(SavedFrame, TxFrame, sizeof TxFrame);
    nSavedLength = nTxLength;
  }
  TxFrame[0] = 0x01;
  TxFrame[1] = 0xFE;
  TxFrame[2] = kCmdReply;
  nTxLength = 2;
  bReplyPending = true;
}

void cSlta::FrameSent() {
  if (!bReplyPending) return;
  bReplyPending = false;
  if (nSavedLength == 0) return;
  // The reply is out: the message it displaced is pending again, from its
  // start (an announced command is announced anew).
  std::memcpy(TxFrame, SavedFrame, sizeof TxFrame);
  nTxLength = nSavedLength;
  nSavedLength = 0;
  SetEvent(pConnection->TxPendingEvent());
}

BYTE RunSltaService(cLdvHandle* connection, HANDLE port) { return RunService<cSlta>(connection, port); }

LONG OpenSltaLink(cLdvHandle*, const sDeviceName& name, eNameResult parse, std::unique_ptr<cLink>* link) {
  return OpenPortLink(name, parse, link, RunSltaService, VTEXT(" : Serial SLTA/2 protocol"));
}

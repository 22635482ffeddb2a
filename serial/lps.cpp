// The LPS serial link protocol: framing, acknowledgements, sequence numbers,
// resends and give-ups, on the run loop of cSerialLink.
#include "serial/lps.h"

#include <cstring>

#include "conn/connection.h"
#include "serial/framing.h"
#include "serial/serialport.h"
#include "serial/service.h"

namespace {

constexpr BYTE kCmdAnnounceAck = 0xC0;   // answers of the adapter to an
constexpr BYTE kCmdAnnounceWait = 0xC1;  // announcement; never delivered
constexpr DWORD kHeaderBytes = 5;        // start, sequence, N, ~N, command
constexpr DWORD kWaitBusyMs = 10;
constexpr DWORD kWaitIdleMs = 100;

}  // namespace

BYTE RunLpsService(cLdvHandle* connection, HANDLE port) { return RunService<cLps>(connection, port); }

LONG OpenLpsLink(cLdvHandle*, const sDeviceName& name, eNameResult parse, std::unique_ptr<cLink>* link) {
  return OpenPortLink(name, parse, link, RunLpsService, VTEXT(" : Serial LPS protocol"));
}

cLps::cLps(cLdvHandle* connection, HANDLE port)
    : cSerialLink(connection, port),
      bLastRxSeq(0),
      bTxSeq(0),
      nRxState(LPS_RX_SEARCH),
      nTxState(LPS_TX_IDLE),
      dwResendTime(0),
      nTimeoutsLeft(0),
      nNaksLeft(0),
      RxFrame{},
      TxFrame{},
      nRxCount(0),
      nTxLength(0),
      dwRxTime(0),
      dwTxTime(0),
      nLineBaud(0),
      nTxLineMs(0),
      nHoldBytes(0) {}

void cLps::OnServiceStart() {
  bLastRxSeq = 0;
  bTxSeq = 0;
  nRxState = LPS_RX_SEARCH;
  nTxState = LPS_TX_IDLE;
  nRxCount = 0;
  nTxLength = 0;
  nTimeoutsLeft = 0;
  nNaksLeft = 0;
  nHoldBytes = 0;
  TxFrame[0] = kStart;
  DCB dcb = {};
  dcb.DCBlength = sizeof dcb;
  nLineBaud = GetCommState(hPort, &dcb) ? dcb.BaudRate : 0;
  nTxLineMs = 0;
  dwRxTime = dwTxTime = GetTickCount();
}

bool cLps::WatchTxPending() const { return nRxState == LPS_RX_SEARCH && nTxState == LPS_TX_IDLE; }

DWORD cLps::WaitLimit() const {
  return (nRxState != LPS_RX_SEARCH || nTxState != LPS_TX_IDLE || nTxLength != 0) ? kWaitBusyMs : kWaitIdleMs;
}

bool cLps::ResendNotDue() const { return LONG(dwResendTime - GetTickCount()) > 0; }

void cLps::RemoveFront(DWORD n) {
  nHoldBytes = n >= nHoldBytes ? 0 : nHoldBytes - n;
  if (n >= nRxCount) {
    nRxCount = 0;
    return;
  }
  nRxCount -= n;
  std::memmove(RxFrame, RxFrame + n, nRxCount);
}

void cLps::Arrived(DWORD n) {
  nRxCount += n;
  // A frame under way times out only after that much silence on the line.
  if (n != 0 && nRxState != LPS_RX_SEARCH) dwRxTime = GetTickCount();
}

int cLps::Finish() {
  if (nRxState != LPS_RX_SEARCH && GetTickCount() - dwRxTime > kRxTimeoutMs) {
    nRxState = LPS_RX_SEARCH;
    nRxCount = 0;
    nHoldBytes = 0;
  }
  return 0;
}

int cLps::Receive(const BYTE* data, DWORD length) {
  if (data != nullptr) {
    const DWORD take = length < kRxBytes - nRxCount ? length : kRxBytes - nRxCount;
    std::memcpy(RxFrame + nRxCount, data, take);
    Arrived(take);
  }
  for (;;) {
    switch (ScanFront()) {
      case Scan::kMore:
        return Finish();
      case Scan::kAgain:
        break;
      case Scan::kFrame:
        if (ActOnFrame()) return 1;
        break;
    }
  }
}

cLps::Scan cLps::ScanFront() {
  if (nRxState == LPS_RX_SEARCH) {
    if (nRxCount == 0) {
      // An empty buffer is where the acknowledgement time-out is noticed.
      if (nTxState != LPS_TX_IDLE) Transmit(nullptr, 0);
      return Scan::kMore;
    }
    const BYTE first = RxFrame[0];
    if (first == kAck || first == kNak) {
      // Transmit acts on it and removes it; whatever follows (more
      // acknowledgements, a frame) is parsed in the same pass.
      Transmit(RxFrame, nRxCount);
      return Scan::kAgain;
    }
    if (first != kStart) {
      RemoveFront(1);
      return nRxCount != 0 ? Scan::kAgain : Scan::kMore;
    }
    nRxState = LPS_RX_HEADER;
    dwRxTime = GetTickCount();
  }
  if (nRxState == LPS_RX_HEADER) {
    if (nRxCount < kHeaderBytes) return Scan::kMore;
    if (RxFrame[2] != BYTE(~RxFrame[3])) {
      // Not a frame start after all: search on behind it.
      nRxState = LPS_RX_SEARCH;
      RemoveFront(1);
      return nRxCount != 0 ? Scan::kAgain : Scan::kMore;
    }
    nRxState = LPS_RX_REST;
  }
  if (nRxState != LPS_RX_REST) return Scan::kMore;
  if (nRxCount < DWORD(RxFrame[2]) + kHeaderBytes) return Scan::kMore;
  nRxState = LPS_RX_SEARCH;
  return Scan::kFrame;
}

bool cLps::ActOnFrame() {
  const DWORD n = RxFrame[2];
  const DWORD frameBytes = n + kHeaderBytes;
  if (Sum8(RxFrame + 4, n + 1) != 0) {
    const BYTE nak = kNak;
    Write(&nak, 1);
    RemoveFront(frameBytes);
    return false;
  }
  const BYTE seq = RxFrame[1];
  const BYTE command = RxFrame[4];
  const bool repeat = seq != 0 && seq == bLastRxSeq;
  const bool message = !repeat && n != 0 && command != kCmdAnnounceAck && command != kCmdAnnounceWait;
  if (message && (nHoldBytes != 0 || !pConnection->RxHasRoom())) {
    // No room for it in RxQueue: not acknowledged, so the adapter sends it
    // again. Frames already received behind it are held off as well, so
    // that no later frame is acknowledged before it (an ACK carries no
    // sequence number).
    RemoveFront(frameBytes);
    nHoldBytes = nRxCount;
    return false;
  }
  const BYTE ack = kAck;
  Write(&ack, 1);
  if (repeat) {
    // The adapter did not see our ACK and sent the frame again.
    RemoveFront(frameBytes);
    return false;
  }
  bLastRxSeq = seq;
  if (n == 0) {
    // A frame without command and length byte carries no message.
    pConnection->CountDrop(LDV_DROP_EMPTY_FRAME, RxFrame, WORD(frameBytes));
    RemoveFront(frameBytes);
    return false;
  }
  if (!message) {
    RemoveFront(frameBytes);
    Transmit(nullptr, 0);
    return false;
  }
  return true;
}

int cLps::Transmit(const BYTE* data, DWORD length) {
  if (nRxState != LPS_RX_SEARCH) return 0;
  const bool answer = data != nullptr && length != 0 && (data[0] == kAck || data[0] == kNak);
  const DWORD now = GetTickCount();
  if (nTxState == LPS_TX_IDLE) {
    if (nTxLength != 0) {
      const DWORD n = TxFrame[2];
      TxFrame[n + 4] = BYTE(-Sum8(TxFrame + 4, n));
      Write(TxFrame, n + kHeaderBytes);
      nTxState = LPS_TX_AWAIT_ANSWER;
      dwTxTime = now;
      // The port takes the frame at once and sends it at the line's rate: a
      // long frame at a low rate is still on the line 100 ms after the write.
      nTxLineMs = nLineBaud == 0 ? 0 : DWORD(ULONGLONG(n + kHeaderBytes) * kBitsPerByte * 1000 / nLineBaud);
    }
  } else if (nTxState == LPS_TX_AWAIT_ANSWER) {
    if (answer && data[0] == kAck) {
      nTxState = LPS_TX_IDLE;
      EndMessage(false);
    } else if (answer) {
      nTxState = LPS_TX_IDLE;
      if (--nNaksLeft > 0) {
        dwResendTime = now + kResendDelayMs;
      } else {
        EndMessage(true);
      }
    } else if (now - dwTxTime > kAckTimeoutMs + nTxLineMs) {
      nTxState = LPS_TX_IDLE;
      if (--nTimeoutsLeft > 0) {
        dwResendTime = now + kResendDelayMs;
      } else {
        EndMessage(true);
      }
    }
  }
  if (answer && data == RxFrame) RemoveFront(1);
  return 0;
}

void cLps::EndMessage(bool givenUp) {
  if (givenUp) {
    // The message as ldv_write queued it, rebuilt from its frame.
    const BYTE length = BYTE(TxFrame[2] - 1);
    BYTE message[kTxMessageBytes];
    message[0] = TxFrame[4];
    message[1] = length;
    std::memcpy(message + 2, TxFrame + 5, length);
    pConnection->CountDrop(LDV_DROP_TX_GIVEN_UP, message, WORD(length + 2));
  }
  nTxLength = 0;
  // The loop may have reset hEvTxPending while this message waited for its
  // resend; without this the next message would wait for the next ldv_write.
  SetEvent(pConnection->TxPendingEvent());
}

bool cLps::TakeMessage() {
  cLdvHandle* c = pConnection;
  const WORD got = c->TakeTx(TxFrame + 3, kTxMessageBytes);
  if (got == 0) return false;
  // A record that cannot be framed (length byte 255, or fewer bytes than it
  // promises) is dropped; ldv_write never queues one.
  const BYTE lengthByte = TxFrame[4];
  if (!FramableMessage(TxFrame + 3, got, LPS_MAX_MESSAGE)) {
    SetEvent(c->TxPendingEvent());  // come back for the next record
    return false;
  }
  nTxLength = got;
  nTimeoutsLeft = kTimeoutsPerMessage;
  nNaksLeft = kNaksPerMessage;
  TxFrame[1] = bTxSeq;
  bTxSeq = BYTE(bTxSeq + 1);
  if (bTxSeq == 0) bTxSeq = 1;  // 0 marks only the first frame of a service
  TxFrame[2] = BYTE(lengthByte + 1);
  TxFrame[4] = TxFrame[3];
  TxFrame[3] = BYTE(~TxFrame[2]);
  SetEvent(c->TxPendingEvent());
  Transmit(nullptr, 0);
  return true;
}

void cLps::DeliverFront() {
  do {
    const BYTE n = RxFrame[2];
    RxFrame[3] = RxFrame[4];
    RxFrame[4] = BYTE(n - 1);
    pConnection->DeliverMessage(RxFrame + 3, WORD(n + 1));
    RemoveFront(DWORD(n) + kHeaderBytes);
  } while (nRxCount != 0 && Receive(nullptr, 0) == 1);
}

bool cLps::OnRxEvent() {
  // The watcher reports only new arrivals: read until the port has nothing
  // more. When the buffer is full first, the loop comes back for the rest
  // at once, after this turn has parsed and delivered what it holds.
  for (;;) {
    const DWORD room = kRxBytes - nRxCount;
    if (room == 0) {
      SetEvent(hRxEvent);
      break;
    }
    const int n = Read(RxFrame + nRxCount, room);
    if (n <= 0) break;
    Arrived(DWORD(n));
  }
  return Receive(nullptr, 0) == 1;
}

void cLps::OnTxPending() {
  cLdvHandle* c = pConnection;
  if (nTxLength != 0) {
    if (ResendNotDue()) {
      ResetEvent(c->TxPendingEvent());
    } else {
      Transmit(nullptr, 0);  // the resend; the event stays set
    }
    return;
  }
  ResetEvent(c->TxPendingEvent());
  TakeMessage();
}

bool cLps::OnTimeout() {
  if (Receive(nullptr, 0) == 1) return true;
  if (nTxLength != 0 && !ResendNotDue()) {
    SetEvent(pConnection->TxPendingEvent());
    Transmit(nullptr, 0);
  }
  return false;
}

void cLps::OnDeliver() { DeliverFront(); }

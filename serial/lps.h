// lps.h - the LPS serial link protocol: one cLps per service of an LPS
// connection.
//
// On the line (both directions), single bytes without escapes:
//   frame  01, sequence number, N, ~N, command, payload (N - 1 bytes), checksum
//          N = the message's length byte + 1; the checksum makes command,
//          payload and checksum add up to 0 in 8 bits.
//   ACK    06  the receiver took the frame (also sent for a repetition)
//   NAK    15  the receiver found a wrong checksum
// Each side sends its frames when it has them, one at a time awaiting its
// answer. The host numbers its frames 0 first, then 1..255, 1..255, ...; a
// frame is resent (same number) no sooner than 10 ms after a NAK or after
// 100 ms without an answer (counted from the moment its last byte has left
// at the line's rate), and given up at its 100th NAK or its 5th
// unanswered transmission (counted as a drop). An incoming frame whose
// non-zero number repeats the last accepted one is acknowledged and dropped;
// incoming commands 0xC0 and 0xC1 are acknowledged and not delivered, and so
// is a frame with N = 0 (no message; counted as a drop). A frame that would
// be delivered while RxQueue has no room for one more message is not
// acknowledged: the adapter sends it again, and nothing acknowledged is lost.
//
// The run loop, the line watcher and the traced port I/O are cSerialLink's;
// cLps states the LPS rules through its hooks.
//
// Threads: everything here runs on the connection's message thread, without a
// lock; other threads reach the service only through the connection's queues
// and events.
#pragma once

#include <vplat/win32.h>

#include "serial/framing.h"
#include "serial/link.h"

class cLps : public cSerialLink {
 public:
  static constexpr BYTE kStart = 0x01;
  static constexpr BYTE kAck = 0x06;
  static constexpr BYTE kNak = 0x15;
  static constexpr DWORD kRxBytes = 4096;
  static constexpr DWORD kTxBytes = 262;
  // Longest message record taken from TxQueue (2 + L with L <= 254).
  static constexpr DWORD kTxMessageBytes = LPS_MAX_MESSAGE;
  static constexpr LONG kTimeoutsPerMessage = 5;
  static constexpr LONG kNaksPerMessage = 100;
  static constexpr DWORD kAckTimeoutMs = 100;
  static constexpr DWORD kRxTimeoutMs = 100;
  static constexpr DWORD kResendDelayMs = 10;
  // Bits on the line per byte: start bit, 8 data bits, stop bit (8N1, the
  // port set-up of every serial kind).
  static constexpr DWORD kBitsPerByte = 10;

  // Keeps the port, creates hRxEvent (cSerialLink), dwResendTime 0.
  cLps(cLdvHandle* connection, HANDLE port);
  ~cLps() override = default;

  // Appends the bytes (data may be null) to RxFrame and parses it from its
  // front, acknowledgement bytes and frames alike, until a complete new
  // frame lies at the front for delivery (1; the caller hands it over with
  // DeliverFront) or nothing complete is left (0). A partial frame is
  // discarded, with everything behind it, after kRxTimeoutMs of silence.
  int Receive(const BYTE* data, DWORD length);
  // Advances the transmit state machine. data is null, or RxFrame itself when
  // its first byte is an ACK or a NAK; that byte is then removed. Always 0.
  int Transmit(const BYTE* data, DWORD length);
  // Hands the frame at the front of RxFrame to the connection's delivery and
  // removes it; then parses what remains and delivers again while complete
  // new frames come out.
  void DeliverFront();
  // Takes the next message from TxQueue, frames it in place with the next
  // sequence number and sends it. False when TxQueue had nothing to frame.
  bool TakeMessage();
  // True while a message waits for its resend delay (dwResendTime - now > 0,
  // a signed difference so that it holds across the wrap of the tick count).
  bool ResendNotDue() const;

  BYTE bLastRxSeq;
  BYTE bTxSeq;
  // The receive machine: looking for a start byte, header awaited, rest
  // of the frame awaited.
  enum eRxState : LONG { LPS_RX_SEARCH = 0, LPS_RX_HEADER = 2, LPS_RX_REST = 3 };
  // The transmit machine: idle, frame sent and its ACK or NAK awaited.
  enum eTxState : LONG { LPS_TX_IDLE = 0, LPS_TX_AWAIT_ANSWER = 7 };
  eRxState nRxState;
  eTxState nTxState;
  DWORD dwResendTime;
  LONG nTimeoutsLeft;
  LONG nNaksLeft;
  BYTE RxFrame[kRxBytes];
  BYTE TxFrame[kTxBytes];
  DWORD nRxCount;
  LONG nTxLength;
  // When the start byte of the frame being received was found or its last
  // bytes arrived, or when the service began.
  DWORD dwRxTime;
  // When the pending frame was last written, or when the service began.
  DWORD dwTxTime;
  // The line's rate as the port set-up left it, read at the service's start
  // (0 when it cannot be read: frames then take no time on the line).
  DWORD nLineBaud;
  // How long the pending frame takes on the line at nLineBaud, in whole ms:
  // its acknowledgement time-out counts from the moment its last byte has
  // left, kAckTimeoutMs after dwTxTime + nTxLineMs.
  DWORD nTxLineMs;
  // Bytes at the front of RxFrame that were received with or before a frame
  // that was held off for want of room; frames starting there are held off
  // too.
  DWORD nHoldBytes;

 protected:
  // Hooks of cSerialLink::Run, on the message thread.
  void OnServiceStart() override;
  bool WatchTxPending() const override;  // only while both machines are idle
  DWORD WaitLimit() const override;      // 10 ms while anything is under way, else 100 ms
  bool OnRxEvent() override;  // reads until the port has nothing more
  void OnTxPending() override;
  bool OnTimeout() override;
  void OnDeliver() override;

 private:
  // Receive's parts, after the read's bytes are appended. ScanFront: the
  // framing check at the front of RxFrame: acknowledgement bytes go to
  // Transmit, stray bytes and false starts are skipped (kAgain), a complete
  // frame is found (kFrame, the state back at LPS_RX_SEARCH), or more bytes
  // are needed (kMore). ActOnFrame: the frame at the front is answered and
  // removed (false), or waits there for delivery (true).
  enum class Scan { kMore, kAgain, kFrame };
  Scan ScanFront();
  bool ActOnFrame();
  void RemoveFront(DWORD n);
  // n bytes were appended to RxFrame.
  void Arrived(DWORD n);
  // The pending message is done (ACK) or given up (counted as a drop); the
  // next one is taken at the next turn of the loop.
  void EndMessage(bool givenUp);
  // End of a parse: a partial frame older than the receive time-out is
  // discarded with everything behind it.
  int Finish();
};

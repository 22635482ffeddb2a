// slta.h - the SLTA/2 serial link protocol, one object per service.
//
// On the line, both ways: request 0x01, go-ahead 0xFE, and frames
//   N, ~N, command, payload (N - 1 bytes), checksum
// with N = L + 1 of the message and the checksum making command + payload +
// checksum add up to 0 in 8 bits. Commands 0x10..0x2F are announced first
// with the command-only frame 01 FE cmd chk and sent in full after the
// adapter's 0xC0 (0xC1: announce again). An adapter frame 0x50 is answered
// with the command-only frame 01 FE 60 A0.
//
// While RxQueue has no room for one more message of the largest size, the
// adapter's request is held (no go-ahead) and answered once room is back;
// the adapter cannot send, and everything else on the line waits for that
// exchange. A frame with N = 0 carries no message and is dropped (counted).
// A partial frame is dropped after 100 ms of silence on the line.
//
// Everything here runs on the connection's message thread (see link.h).
#pragma once

#include "serial/link.h"

class cSlta : public cSerialLink {
 public:
  cSlta(cLdvHandle* connection, HANDLE port);
  ~cSlta() override;

  // The adapter's bytes just read (null and 0 on a wait time-out). Advances
  // the receive machine; 1 when a complete new frame lies in RxFrame for
  // delivery, else 0.
  int Receive(const BYTE* data, DWORD length);
  // Advances the transmit machine with the bytes just received (only the
  // first is looked at) or null. Always 0.
  int Transmit(const BYTE* data, DWORD length);
  // Makes the command-only frame 0x60 the pending frame. A message that was
  // pending is kept aside and becomes pending again, from its start, once the
  // reply has been sent.
  void PrepareReplyFrame();

  // The receive machine.
  enum eRxState : int { SLTA_RX_IDLE = 0, SLTA_RX_HEADER = 2, SLTA_RX_REST = 3 };
  // The transmit machine: idle, our request 0x01 sent, the command-only
  // (announcement) frame sent.
  enum eTxState : int { SLTA_TX_IDLE = 0, SLTA_TX_ANNOUNCED = 1, SLTA_TX_REQUEST_SENT = 2 };
  // Announcement of a command 0x10..0x2F: none, announced and answer
  // awaited, answer 0xC1 received, answer 0xC0 received.
  enum eAckState : int { SLTA_ACK_NONE = 0, SLTA_ACK_AWAITED = 1, SLTA_ACK_AGAIN = 2, SLTA_ACK_ROOM = 3 };
  eRxState nRxState = SLTA_RX_IDLE;
  eTxState nTxState = SLTA_TX_IDLE;
  eAckState nAckState = SLTA_ACK_NONE;
  BYTE RxFrame[256] = {};
  BYTE TxFrame[256] = {};
  DWORD nRxCount = 0;
  // Length of the pending message as TxQueue.Get returned it; 2 for the
  // reply frame; 0 when nothing is pending.
  int nTxLength = 0;
  DWORD dwRxTime = 0;  // the adapter's last request answered, or service start
  DWORD dwTxTime = 0;  // the last command-only frame sent
  // The adapter's request answered or the last bytes of its frame arrived.
  DWORD dwRxByteTime = 0;
  // The adapter's request came while RxQueue had no room; not yet answered.
  bool bRequestHeld = false;

  // The message that was pending when the adapter's 0x50 came, while its
  // reply goes out; nSavedLength 0 when none.
  BYTE SavedFrame[256] = {};
  int nSavedLength = 0;
  bool bReplyPending = false;

 protected:
  void OnServiceStart() override;
  bool WatchTxPending() const override;
  DWORD WaitLimit() const override;
  bool OnRxEvent() override;
  void OnTxPending() override;
  bool OnTimeout() override;
  void OnDeliver() override;

 private:
  // Receive's parts. Buffer: appends what fits of the read to RxFrame (from
  // its start when idle) and returns how much that was. ReceiveIdle: a read
  // with no frame under way, judged by its first byte. HeaderChecked: true
  // once N and ~N agree (the state becomes SLTA_RX_REST). FrameEnded: a
  // complete frame is acted on (1: deliver it). ActOnFrame: its checksum
  // and command.
  DWORD Buffer(const BYTE* data, DWORD length);
  void ReceiveIdle(const BYTE* data, DWORD take);
  bool HeaderChecked();
  int FrameEnded();
  int ActOnFrame(DWORD n);
  void CheckRxTimeout();
  // The adapter's request 0x01: purge the input, send the go-ahead, await
  // its frame.
  void AnswerRequest();
  // Marks the adapter's request as held; ServeHeldRequest answers it as soon
  // as RxQueue has room again (after a delivery, at each wait time-out).
  void HoldRequest();
  void ServeHeldRequest();
  void FrameSent();
};

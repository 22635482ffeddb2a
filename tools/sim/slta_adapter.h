// sim/slta_adapter.h - the adapter side of the SLTA/2 serial link protocol on
// a pseudo-terminal.
//
// On the line (both directions): request 0x01, go-ahead 0xFE, and frames
//   N, ~N, command, payload (N - 1 bytes), checksum
// with N = L + 1 of the message and the checksum making command + payload +
// checksum add up to 0 in 8 bits. A command-only frame (N = 1) is 01 FE cmd chk.
//
// What the adapter does:
//   * host 0x01 -> 0xFE, then it collects the host's frame (header and
//     checksum verified; a bad frame is dropped without answer, as a real
//     adapter does; a frame not complete within the receive time-out is
//     dropped).
//   * command-only frame with a command 0x10..0x2F (an announcement): the
//     adapter answers, as its own exchange, with the frame 01 FE C0 40 (room;
//     01 FE C1 3F, no room, when the fault says so) and takes the host's next
//     frame as the full message, whatever its length.
//   * any other frame: the message goes to the model; each answer is sent as
//     its own exchange. A 0x60 frame is the reply to an adapter 0x50 and is
//     only counted (replies60), not given to the model.
//   * its own exchange: 0x01, wait for the host's 0xFE, frame. Without a
//     go-ahead within RequestRetry() the request is sent again, at most
//     RequestTries() times in all (0: no limit), then the message is dropped.
//     While its request waits, a host 0x01 is not answered (the host answers
//     the adapter's request first and requests again later).
#ifndef VELMOR_SIM_SLTA_ADAPTER_H
#define VELMOR_SIM_SLTA_ADAPTER_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include "sim/line_adapter.h"

namespace sim {

class SltaAdapter : public LineAdapter {
 public:
  // Largest message length byte L that fits a frame (N = L + 1 in one byte).
  static constexpr std::uint8_t kMaxLength = 254;
  std::size_t LongestMessage() const override { return 254; }

  explicit SltaAdapter(std::shared_ptr<NiModel> model = nullptr);
  ~SltaAdapter() override;

  // --- timing (adapter clock; may be changed at any time) ---
  void SetRequestRetry(std::chrono::microseconds retry);  // default 200 ms
  void SetRequestTries(unsigned tries);                   // default 0 (no limit)
  void SetReceiveTimeout(std::chrono::microseconds t);    // default 200 ms

  // --- faults; each counts down per use, kAlways until ClearFaults() ---
  // Ignore the next `count` host requests 0x01 and everything up to the next
  // request (no go-ahead, nothing collected).
  void FaultSilence(unsigned count = 1);
  // The next `count` adapter frames carry checksum + 1.
  void FaultWrongChecksum(unsigned count = 1);
  // The next `count` adapter frames carry ~N ^ 0x01 as their second byte.
  void FaultWrongHeader(unsigned count = 1);
  // The next `count` adapter frames go out one byte per write, `gap` apart.
  void FaultSplitFrame(unsigned count = 1,
                       std::chrono::microseconds gap = std::chrono::milliseconds(2));
  // The next `count` adapter frames are followed by `extra` in the same write.
  void FaultTrailingBytes(unsigned count = 1, Bytes extra = {0x55, 0xAA});
  // The next `count` announcements are answered with C1 (no room); the
  // announcement that the host then repeats gets C0.
  void FaultNoRoomFirst(unsigned count = 1);
  // At the next host request 0x01 the adapter sends its own request 0x01 in
  // place of the go-ahead, and sends `message` when the host's 0xFE comes.
  // The host's request stays unanswered; the host makes it again later.
  void FaultCrossRequest(Bytes message);
  void ClearFaults();

  // Sends the frame 01 FE 50 B0 (as its own exchange); the host is to answer
  // with its request and, after the go-ahead, 01 FE 60 A0 (counted in
  // Counters().replies60).
  void SendReplyRequest();

 protected:
  void OnHostBytes(const std::uint8_t* data, std::size_t length) override;
  void OnTick(std::uint64_t now) override;
  std::uint64_t NextDeadline() const override;
  bool CanFrame(const Bytes& message) const override;

 private:
  enum class Rx { kIdle, kFrame };
  enum class Tx { kIdle, kAwaitGoAhead };

  struct Faults {
    unsigned silence = 0;
    unsigned wrong_checksum = 0;
    unsigned wrong_header = 0;
    unsigned split = 0;
    std::chrono::microseconds split_gap{2000};
    unsigned trailing = 0;
    Bytes trailing_bytes;
    unsigned no_room_first = 0;
    bool cross = false;
    Bytes cross_message;
    bool reply_request = false;
    std::chrono::microseconds retry{200000};
    unsigned tries = 0;
    std::chrono::microseconds rx_timeout{200000};
  };

  static bool Take(unsigned& count);
  void HandleFrame(const Bytes& frame);
  void StartRequest(std::uint64_t now);
  void SendFrame(const Bytes& message);
  void QueueFront(Bytes message);

  Faults faults_;  // under FaultMutex()

  // Adapter-thread state.
  Rx rx_ = Rx::kIdle;
  Tx tx_ = Tx::kIdle;
  Bytes rx_frame_;
  std::uint64_t rx_deadline_ = 0;
  std::uint64_t tx_deadline_ = 0;
  unsigned tx_tries_ = 0;
  bool expect_full_frame_ = false;  // C0 was sent: the host's next frame is the message
  std::deque<Bytes> to_host_;       // answers and protocol frames, sent in order
};

}  // namespace sim

#endif  // VELMOR_SIM_SLTA_ADAPTER_H

// sim/lps_adapter.h - the adapter side of the LPS serial link protocol on a
// pseudo-terminal.
//
// On the line (both directions): frames
//   01, sequence number, N, ~N, command, payload (N - 1 bytes), checksum
// with N = L + 1 and the checksum making command + payload + checksum add up
// to 0 in 8 bits; ACK 0x06 and NAK 0x15 answer a frame.
//
// What the adapter does:
//   * parses the host's stream, which may hold several frames, ACK/NAK bytes
//     and stray bytes; a 0x01 whose header is wrong is dropped as a stray
//     byte and the search goes on behind it; a frame not complete within the
//     receive time-out is discarded with everything behind it.
//   * right checksum: ACK, and the message goes to the model unless its
//     sequence number is non-zero and repeats the last accepted one (then it
//     is only acknowledged, counted in repeatsIgnored). Wrong checksum: NAK.
//   * its own frames (model answers, SendToHost) carry its own sequence
//     numbers: 0 first, then 1..255, then 1 again. One frame at a time awaits
//     its answer (SendBurst excepted): ACK ends it; NAK or no answer within
//     AckTimeout() sends it again with the same number; after Tries()
//     transmissions in all it is given up (givenUp).
#ifndef VELMOR_SIM_LPS_ADAPTER_H
#define VELMOR_SIM_LPS_ADAPTER_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>

#include "sim/line_adapter.h"

namespace sim {

enum class AckPlacement : std::uint8_t { kNone, kBefore, kAfter };

class LpsAdapter : public LineAdapter {
 public:
  // Largest message length byte L that fits a frame (N = L + 1 in one byte).
  static constexpr std::uint8_t kMaxLength = 254;
  std::size_t LongestMessage() const override { return 256; }

  explicit LpsAdapter(std::shared_ptr<NiModel> model = nullptr);
  ~LpsAdapter() override;

  // --- timing (adapter clock; may be changed at any time) ---
  void SetAckTimeout(std::chrono::microseconds t);      // default 200 ms
  void SetTries(unsigned tries);                        // default 5 transmissions
  void SetReceiveTimeout(std::chrono::microseconds t);  // default 200 ms

  // Builds a frame: 01 seq N ~N message[0] message[2..] checksum.
  static Bytes Frame(std::uint8_t seq, const Bytes& message);

  // --- faults; each counts down per use, kAlways until ClearFaults() ---
  // Answer the next `count` host frames with checksum right with NAK (not delivered).
  void FaultNak(unsigned count = 1);
  // Leave the next `count` host frames unanswered (not delivered).
  void FaultNoAnswer(unsigned count = 1);
  // Ignore the host's next `count` ACKs to adapter frames: each ignored ACK
  // makes the adapter send the same frame again at once (same number).
  void FaultLoseAck(unsigned count = 1);
  // The next `count` adapter frames carry sequence number 0 (without using up
  // a number) and are sent twice: the first ACK is ignored as in FaultLoseAck.
  void FaultRepeatSeqZero(unsigned count = 1);
  // The next `count` adapter transmissions carry checksum + 1 / ~N ^ 0x01.
  void FaultWrongChecksum(unsigned count = 1);
  void FaultWrongHeader(unsigned count = 1);
  // `garbage` is written in front of the next adapter frame, in the same write.
  void FaultGarbage(Bytes garbage = {0x55, 0xAA, 0x33});
  void ClearFaults();

  // Random line faults for long runs, drawn per frame from `seed`, each with
  // its chance in per mille: one flipped bit in the command, payload or
  // checksum of a frame (adapter frames as sent, host frames as read); a lost
  // ACK (the adapter's ACK to a host frame is not written although the frame
  // was taken, or the host's ACK to an adapter frame is ignored); garbage
  // (bytes other than 01, 06 and 15) in front of an adapter frame. Counted in
  // bitFlips, acksLost and garbageRuns. All zero: off (the default).
  struct RandomFaults {
    unsigned flipPerMille = 0;
    unsigned loseAckPerMille = 0;
    unsigned garbagePerMille = 0;
    std::uint32_t seed = 1;
  };
  void SetRandomFaults(const RandomFaults& faults);
  struct RandomCounts {
    std::uint64_t bitFlips = 0, acksLost = 0, garbageRuns = 0;
  };
  RandomCounts RandomFaultCounts() const;

  // Frames all `messages` with the next sequence numbers and writes them in
  // one write together with an ACK byte before or after them. All of them then
  // await their ACK, in order. False when a message cannot be framed.
  bool SendBurst(const std::vector<Bytes>& messages, AckPlacement ack = AckPlacement::kAfter);
  // Writes only the first `bytes` bytes of the frame of `message` (with the
  // next sequence number, which is not used up) and never the rest.
  bool SendIncompleteFrame(const Bytes& message, std::size_t bytes = 3);

 protected:
  void OnHostBytes(const std::uint8_t* data, std::size_t length) override;
  void OnTick(std::uint64_t now) override;
  std::uint64_t NextDeadline() const override;
  bool CanFrame(const Bytes& message) const override;

 private:
  struct Faults {
    unsigned nak = 0;
    unsigned no_answer = 0;
    unsigned lose_ack = 0;
    unsigned seq_zero = 0;
    unsigned wrong_checksum = 0;
    unsigned wrong_header = 0;
    Bytes garbage;
    std::deque<std::pair<std::vector<Bytes>, AckPlacement>> bursts;
    std::deque<std::pair<Bytes, std::size_t>> incomplete;
    std::chrono::microseconds ack_timeout{200000};
    unsigned tries = 5;
    std::chrono::microseconds rx_timeout{200000};
    RandomFaults random;
    std::mt19937 rng{1};
    RandomCounts random_counts;
  };
  // Draws a random fault with the chance `perMille` (FaultMutex() held).
  bool Draw(unsigned perMille);
  struct InFlight {
    Bytes frame;          // as it goes out when sent right
    unsigned sends = 0;   // transmissions so far
    unsigned lose_acks = 0;  // ACKs still to be ignored for this frame
  };

  static bool Take(unsigned& count);
  void Parse();
  void OnAck(bool ack, std::uint64_t now);
  void Transmit(InFlight& f, std::uint64_t now, Bytes prefix = {}, Bytes suffix = {});
  std::uint8_t NextSeq();

  Faults faults_;  // under FaultMutex()

  // Adapter-thread state.
  Bytes rx_;
  std::uint64_t rx_deadline_ = 0;  // 0: no frame under way
  std::uint8_t last_rx_seq_ = 0;
  std::uint8_t tx_seq_ = 0;
  bool first_tx_ = true;
  std::deque<Bytes> to_host_;
  std::deque<InFlight> in_flight_;
  std::uint64_t ack_deadline_ = 0;
};

}  // namespace sim

#endif  // VELMOR_SIM_LPS_ADAPTER_H

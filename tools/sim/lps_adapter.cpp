// The adapter side of the LPS link protocol.
#include "sim/lps_adapter.h"

#include <algorithm>

namespace sim {

namespace {
constexpr std::uint8_t kStart = 0x01;
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;
constexpr std::size_t kHeader = 5;       // start, sequence, N, ~N, command
constexpr std::size_t kRxLimit = 65536;  // a host that floods the line loses the excess
}  // namespace

LpsAdapter::LpsAdapter(std::shared_ptr<NiModel> model) : LineAdapter(std::move(model)) {}

// Stop() must run here, not only in the base destructor: the adapter thread calls this class's
// virtual hooks and uses its members, so it has to end before they are destroyed.
LpsAdapter::~LpsAdapter() { Stop(); }

// Uses up one count of a fault and tells whether it strikes; kAlways is not counted down. The
// callers hold FaultMutex(), since the counters are shared with the API calls.
bool LpsAdapter::Take(unsigned& count) {
  if (count == 0) return false;
  if (count != kAlways) --count;
  return true;
}

// Needs a message that passed CanFrame(): message[1] is read unchecked, and a length of 255 would
// wrap N to 0. Example: message 10 02 03 04 with seq 5 has L = 2 and N = 3, so the frame is 01 05
// 03 FC 10 03 04 E9, which is L + 6 = 8 bytes.
Bytes LpsAdapter::Frame(std::uint8_t seq, const Bytes& message) {
  const std::uint8_t length = message[1];
  const std::uint8_t n = static_cast<std::uint8_t>(length + 1);
  Bytes frame;
  frame.reserve(std::size_t(length) + 6);
  for (std::uint8_t b : {kStart, seq, n, static_cast<std::uint8_t>(n ^ 0xFF), message[0]}) frame.push_back(b);
  for (std::size_t i = 0; i < length; ++i) frame.push_back(message[2 + i]);
  // The sum starts at the command, index 4; the header is guarded only by ~N. In the example 10 +
  // 03 + 04 = 17 hex, and E9 brings it to 100, which is 0 in 8 bits.
  frame.push_back(NegSum8(frame.data() + 4, frame.size() - 4));
  return frame;
}

// A deadline already running keeps its old limit; the new value counts from the next time
// ack_deadline_ is set.
void LpsAdapter::SetAckTimeout(std::chrono::microseconds t) {
  { std::lock_guard<std::mutex> lock(FaultMutex()); faults_.ack_timeout = t; }
  Wake();
}
void LpsAdapter::SetTries(unsigned tries) {
  std::lock_guard<std::mutex> lock(FaultMutex());
  // At least 1, because a frame has been sent once before the limit is first checked.
  faults_.tries = std::max(1u, tries);
}
void LpsAdapter::SetReceiveTimeout(std::chrono::microseconds t) {
  { std::lock_guard<std::mutex> lock(FaultMutex()); faults_.rx_timeout = t; }
  Wake();
}

// The count replaces what is left of an earlier call and is not added to it; the other counted
// faults work the same way.
void LpsAdapter::FaultNak(unsigned count) {
  std::lock_guard<std::mutex> lock(FaultMutex());
  faults_.nak = count;
}
void LpsAdapter::FaultNoAnswer(unsigned count) {
  std::lock_guard<std::mutex> lock(FaultMutex());
  faults_.no_answer = count;
}
void LpsAdapter::FaultLoseAck(unsigned count) {
  std::lock_guard<std::mutex> lock(FaultMutex());
  faults_.lose_ack = count;
}
void LpsAdapter::FaultRepeatSeqZero(unsigned count) {
  std::lock_guard<std::mutex> lock(FaultMutex());
  faults_.seq_zero = count;
}
void LpsAdapter::FaultWrongChecksum(unsigned count) {
  std::lock_guard<std::mutex> lock(FaultMutex());
  faults_.wrong_checksum = count;
}
void LpsAdapter::FaultWrongHeader(unsigned count) {
  std::lock_guard<std::mutex> lock(FaultMutex());
  faults_.wrong_header = count;
}
void LpsAdapter::FaultGarbage(Bytes garbage) {
  std::lock_guard<std::mutex> lock(FaultMutex());
  faults_.garbage = std::move(garbage);
}
// Ends only the counted faults and the pending garbage. Time-outs, tries, random faults, and
// bursts or incomplete frames still queued stay as they are.
void LpsAdapter::ClearFaults() {
  std::lock_guard<std::mutex> lock(FaultMutex());
  faults_.nak = faults_.no_answer = faults_.lose_ack = faults_.seq_zero = 0;
  faults_.wrong_checksum = faults_.wrong_header = 0;
  faults_.garbage.clear();
}

void LpsAdapter::SetRandomFaults(const RandomFaults& faults) {
  std::lock_guard<std::mutex> lock(FaultMutex());
  faults_.random = faults;
  // Reseeding makes the draws start over, so the same seed gives the same sequence of draws. The
  // counts in random_counts go on.
  faults_.rng.seed(faults.seed);
}

LpsAdapter::RandomCounts LpsAdapter::RandomFaultCounts() const {
  std::lock_guard<std::mutex> lock(FaultMutex());
  return faults_.random_counts;
}

// A chance of 0 returns before drawing, so a fault that is off does not shift the random sequence
// of the others. Example: 5 per mille strikes for the draws 0 to 4 out of 0 to 999.
bool LpsAdapter::Draw(unsigned perMille) {
  return perMille != 0 && std::uniform_int_distribution<unsigned>(0, 999)(faults_.rng) < perMille;
}

// A message longer than its length byte says is accepted; Frame() takes only the first L + 2
// bytes.
bool LpsAdapter::CanFrame(const Bytes& message) const {
  return message.size() >= 2 && message[1] <= kMaxLength &&
         message.size() >= static_cast<std::size_t>(message[1]) + 2;
}

// Checks all messages before queuing, so a burst is taken whole or not at all. True means queued:
// OnTick() numbers and writes the frames on the adapter thread.
bool LpsAdapter::SendBurst(const std::vector<Bytes>& messages, AckPlacement ack) {
  if (messages.empty() || !std::all_of(messages.begin(), messages.end(),
                                       [this](const Bytes& m) { return CanFrame(m); }))
    return false;
  {
    std::lock_guard<std::mutex> lock(FaultMutex());
    faults_.bursts.emplace_back(messages, ack);
  }
  Wake();
  return true;
}

bool LpsAdapter::SendIncompleteFrame(const Bytes& message, std::size_t bytes) {
  // The whole frame is L + 6 bytes and must not go out here. Example: with L = 3 the frame has 9
  // bytes, so 1 to 8 are allowed.
  if (!CanFrame(message) || bytes == 0 || bytes >= static_cast<std::size_t>(message[1]) + 6)
    return false;
  {
    std::lock_guard<std::mutex> lock(FaultMutex());
    faults_.incomplete.emplace_back(message, bytes);
  }
  Wake();
  return true;
}

std::uint8_t LpsAdapter::NextSeq() {
  // 0 for the first frame, then 1..255, 1..255, ...
  if (first_tx_) {
    first_tx_ = false;
    return 0;
  }
  tx_seq_ = static_cast<std::uint8_t>(tx_seq_ + 1);
  // The 8-bit number wraps from 255 to 0, and 0 is skipped because Parse() never takes a frame
  // numbered 0 for a repeat.
  if (tx_seq_ == 0) tx_seq_ = 1;
  return tx_seq_;
}

void LpsAdapter::Transmit(InFlight& f, std::uint64_t now, Bytes prefix, Bytes suffix) {
  Bytes out = std::move(prefix);
  std::chrono::microseconds timeout;
  {
    std::lock_guard<std::mutex> lock(FaultMutex());
    out.insert(out.end(), faults_.garbage.begin(), faults_.garbage.end());
    faults_.garbage.clear();
    if (Draw(faults_.random.garbagePerMille)) {
      ++faults_.random_counts.garbageRuns;
      std::uniform_int_distribution<unsigned> value(0, 255), count(1, 8);
      for (unsigned i = count(faults_.rng); i > 0;) {
        const auto b = static_cast<std::uint8_t>(value(faults_.rng));
        // These three values would be read as a frame start or an answer. They are drawn again
        // without lowering i, so the run keeps its drawn length of 1 to 8 bytes.
        if (b == kStart || b == kAck || b == kNak) continue;
        out.push_back(b);
        --i;
      }
    }
    // Where the frame begins behind prefix and garbage; the faults below index from here.
    const std::size_t at = out.size();
    out.insert(out.end(), f.frame.begin(), f.frame.end());
    if (Draw(faults_.random.flipPerMille)) {
      ++faults_.random_counts.bitFlips;
      // Starts at the command, so N and ~N stay intact and the receiver can still find the end of
      // the frame. A single flipped bit always changes the 8-bit sum.
      std::uniform_int_distribution<std::size_t> pos(at + 4, out.size() - 1);
      out[pos(faults_.rng)] ^= static_cast<std::uint8_t>(1u << std::uniform_int_distribution<unsigned>(0, 7)(faults_.rng));
    }
    if (Take(faults_.wrong_checksum)) out.back() = static_cast<std::uint8_t>(out.back() + 1);
    if (Take(faults_.wrong_header)) out[at + 3] ^= 0x01;
    timeout = faults_.ack_timeout;
  }
  // Comes after the faults, because the wrong-checksum fault relies on out.back() being the
  // frame's checksum.
  out.insert(out.end(), suffix.begin(), suffix.end());
  ++f.sends;
  const bool resend = f.sends > 1;
  Count([resend](LineCounters& c) {
    ++c.framesSent;
    if (resend) ++c.resends;
  });
  ack_deadline_ = now + static_cast<std::uint64_t>(timeout.count());
  WriteToHost(out, {.expectsAnswer = true});
}

// Applies an ACK or NAK to the oldest frame in flight, since answers carry no sequence number. An
// ACK to be ignored sends the frame again; a NAK does so until the tries are used up.
void LpsAdapter::OnAck(bool ack, std::uint64_t now) {
  Count([ack](LineCounters& c) { ++(ack ? c.acksReceived : c.naksReceived); });
  if (in_flight_.empty()) return;  // nothing awaits an answer: a stray byte
  InFlight& f = in_flight_.front();
  unsigned tries;
  bool lose = false;
  {
    std::lock_guard<std::mutex> lock(FaultMutex());
    tries = faults_.tries;
    // A frame that already has ACKs to ignore does not use up a count of FaultLoseAck as well.
    if (ack && f.lose_acks == 0) lose = Take(faults_.lose_ack);
    if (ack && !lose && f.lose_acks == 0 && Draw(faults_.random.loseAckPerMille)) {
      ++faults_.random_counts.acksLost;
      lose = true;
    }
  }
  if (ack) {
    if (f.lose_acks > 0 || lose) {
      if (f.lose_acks > 0) --f.lose_acks;
      Transmit(f, now);
      return;
    }
    in_flight_.pop_front();
    if (!in_flight_.empty()) {
      std::lock_guard<std::mutex> lock(FaultMutex());
      // The next frame of a burst is now the oldest and gets a full time-out of its own from here.
      ack_deadline_ = now + static_cast<std::uint64_t>(faults_.ack_timeout.count());
    }
    return;
  }
  // `sends` includes the first transmission: with 5 tries, the NAK to the fifth one drops the
  // frame.
  if (f.sends >= tries) {
    Count([](LineCounters& c) { ++c.givenUp; ++c.messagesDropped; });
    in_flight_.pop_front();
    return;
  }
  Transmit(f, now);
}

// Works from the front of rx_ and removes whole units, returning when a frame is still incomplete.
// Bytes 06 and 15 inside a frame are therefore never taken for answers, because a complete frame
// is removed in one piece.
void LpsAdapter::Parse() {
  const std::uint64_t now = ClockUs();
  while (!rx_.empty()) {
    const std::uint8_t b = rx_[0];
    if (b == kAck || b == kNak) {
      rx_.erase(rx_.begin());
      OnAck(b == kAck, now);
      continue;
    }
    if (b != kStart) {
      Count([](LineCounters& c) { ++c.strayBytes; });
      rx_.erase(rx_.begin());
      continue;
    }
    // Set once per frame start, so bytes that trickle in do not extend the time-out.
    if (rx_deadline_ == 0) {
      std::lock_guard<std::mutex> lock(FaultMutex());
      rx_deadline_ = now + static_cast<std::uint64_t>(faults_.rx_timeout.count());
    }
    if (rx_.size() < kHeader) return;
    const std::uint8_t n = rx_[2];
    // N counts the command byte, so 0 cannot occur in a real frame. Example: N = 03 needs FC
    // behind it.
    if (rx_[3] != (n ^ 0xFF) || n == 0) {
      // Not a frame start after all: search on behind this byte.
      Count([](LineCounters& c) { ++c.badHeaders; ++c.strayBytes; });
      rx_.erase(rx_.begin());
      rx_deadline_ = 0;
      continue;
    }
    // Start, sequence, N, ~N and checksum are the 5 bytes that N leaves out; N = 3 gives 8.
    const std::size_t size = static_cast<std::size_t>(n) + 5;
    if (rx_.size() < size) return;
    Bytes frame(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(size));
    bool lose_ack = false;
    {
      std::lock_guard<std::mutex> lock(FaultMutex());
      if (Draw(faults_.random.flipPerMille)) {
        ++faults_.random_counts.bitFlips;
        std::uniform_int_distribution<std::size_t> pos(4, frame.size() - 1);
        frame[pos(faults_.rng)] ^= static_cast<std::uint8_t>(1u << std::uniform_int_distribution<unsigned>(0, 7)(faults_.rng));
      } else if (Draw(faults_.random.loseAckPerMille)) {
        ++faults_.random_counts.acksLost;
        lose_ack = true;
      }
    }
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(size));
    rx_deadline_ = 0;
    // Summed with its checksum, a good frame gives 0.
    if (NegSum8(frame.data() + 4, frame.size() - 4) != 0) {
      Count([](LineCounters& c) { ++c.badChecksums; ++c.naksSent; });
      WriteToHost({kNak});
      continue;
    }
    Count([](LineCounters& c) { ++c.framesReceived; });
    bool no_answer, nak;
    {
      std::lock_guard<std::mutex> lock(FaultMutex());
      // At most one of the two faults is used up per frame. Both leave last_rx_seq_ alone, so the
      // host's resend with the same number is delivered as a new message.
      no_answer = Take(faults_.no_answer);
      nak = !no_answer && Take(faults_.nak);
    }
    if (no_answer) continue;
    if (nak) {
      Count([](LineCounters& c) { ++c.naksSent; });
      WriteToHost({kNak});
      continue;
    }
    // Counters move before the answer goes out, so that a host that has seen
    // the answer finds them up to date.
    const std::uint8_t seq = frame[1];
    const bool repeat = seq != 0 && seq == last_rx_seq_;
    Count([repeat](LineCounters& c) {
      ++c.acksSent;
      if (repeat) ++c.repeatsIgnored;
    });
    if (!lose_ack) WriteToHost({kAck}, {.expectsAnswer = true});
    if (repeat) continue;
    // Also set when the ACK was withheld as a random fault: the host's resend is then acknowledged
    // as a repeat and does not reach the model twice.
    last_rx_seq_ = seq;
    // Back to the model's form of command, L, payload, with L = N - 1; the checksum is left off.
    Bytes message{frame[4], static_cast<std::uint8_t>(n - 1)};
    message.insert(message.end(), frame.begin() + 5, frame.end() - 1);
    for (auto& answer : DeliverToModel(message))
      if (CanFrame(answer)) to_host_.push_back(std::move(answer));
      else Count([](LineCounters& c) { ++c.messagesDropped; });
  }
}

void LpsAdapter::OnHostBytes(const std::uint8_t* data, std::size_t length) {
  // The inner min keeps the subtraction from wrapping below zero.
  const std::size_t take = std::min(length, kRxLimit - std::min(kRxLimit, rx_.size()));
  rx_.insert(rx_.end(), data, data + take);
  Parse();
}

// The order matters: API messages join behind the model's answers, time-outs are settled next, and
// only then may a new frame start. A frame given up here thus makes room for the next one in the
// same tick.
void LpsAdapter::OnTick(std::uint64_t now) {
  while (auto m = TakeOutgoing()) to_host_.push_back(std::move(*m));
  std::deque<std::pair<std::vector<Bytes>, AckPlacement>> bursts;
  std::deque<std::pair<Bytes, std::size_t>> incomplete;
  unsigned tries;
  {
    std::lock_guard<std::mutex> lock(FaultMutex());
    // Swapped out so that the lock is not held during the writes, which may be paced and slow.
    bursts.swap(faults_.bursts);
    incomplete.swap(faults_.incomplete);
    tries = faults_.tries;
  }
  for (auto& [message, bytes] : incomplete) {
    // Peeks at the next number without using it up.
    std::uint8_t seq = first_tx_ ? 0 : static_cast<std::uint8_t>(tx_seq_ + 1);
    if (seq == 0 && !first_tx_) seq = 1;
    Bytes frame = Frame(seq, message);
    frame.resize(bytes);
    // Not entered in in_flight_, so it is never resent and no ACK is awaited for it.
    WriteToHost(frame);
  }
  for (auto& [messages, ack] : bursts) {
    Bytes out;
    if (ack == AckPlacement::kBefore) out.push_back(kAck);
    const std::size_t first = in_flight_.size();
    for (const auto& m : messages) {
      // Counted as sent once, because the burst is written below without Transmit(); a resend goes
      // through Transmit() singly.
      in_flight_.push_back(InFlight{Frame(NextSeq(), m), 1, 0});
      out.insert(out.end(), in_flight_.back().frame.begin(), in_flight_.back().frame.end());
    }
    if (ack == AckPlacement::kAfter) out.push_back(kAck);
    const std::uint64_t count = messages.size();
    Count([count](LineCounters& c) { c.framesSent += count; });
    // If older frames were already waiting, the deadline belongs to the oldest of them and must
    // not be moved.
    if (first == 0) {
      std::lock_guard<std::mutex> lock(FaultMutex());
      ack_deadline_ = now + static_cast<std::uint64_t>(faults_.ack_timeout.count());
    }
    WriteToHost(out, {.expectsAnswer = true});
  }

  if (rx_deadline_ != 0 && now >= rx_deadline_) {
    // A frame that never completed: it and everything behind it are dropped.
    Count([](LineCounters& c) { ++c.rxTimeouts; });
    rx_.clear();
    rx_deadline_ = 0;
  }
  if (!in_flight_.empty() && now >= ack_deadline_) {
    InFlight& f = in_flight_.front();
    if (f.sends >= tries) {
      Count([](LineCounters& c) { ++c.givenUp; ++c.messagesDropped; });
      in_flight_.pop_front();
      if (!in_flight_.empty()) {
        std::lock_guard<std::mutex> lock(FaultMutex());
        ack_deadline_ = now + static_cast<std::uint64_t>(faults_.ack_timeout.count());
      }
    } else {
      Count([](LineCounters& c) { ++c.ackTimeouts; });
      Transmit(f, now);
    }
  }
  if (in_flight_.empty() && !to_host_.empty()) {
    bool zero;
    {
      std::lock_guard<std::mutex> lock(FaultMutex());
      zero = Take(faults_.seq_zero);
    }
    // With the fault, NextSeq() is not called and no number is used up. One ACK to ignore makes
    // OnAck() send the frame a second time.
    InFlight f{Frame(zero ? 0 : NextSeq(), to_host_.front()), 0, zero ? 1u : 0u};
    to_host_.pop_front();
    in_flight_.push_back(std::move(f));
    Transmit(in_flight_.back(), now);
  }
}

std::uint64_t LpsAdapter::NextDeadline() const {
  std::uint64_t d = UINT64_MAX;
  if (rx_deadline_ != 0) d = std::min(d, rx_deadline_);
  // ack_deadline_ keeps an old value when nothing is in flight, so it counts only while a frame
  // waits.
  if (!in_flight_.empty()) d = std::min(d, ack_deadline_);
  return d;
}

}  // namespace sim

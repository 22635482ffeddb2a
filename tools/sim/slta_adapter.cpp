// The adapter side of the SLTA/2 link protocol.
#include "sim/slta_adapter.h"

#include <algorithm>

namespace sim {

namespace {
// Plays the adapter end of the link with two small state machines, rx_ for the host's frame and
// tx_ for the adapter's own request. OnHostBytes advances them byte by byte, while OnTick expires
// their deadlines and starts the next send. A complete host frame passes through HandleFrame to
// the model, and the answers wait in to_host_ until a go-ahead lets SendFrame write the front one.
// The setters touch only faults_, under FaultMutex(); the remaining state has no lock and belongs
// to the adapter thread.
constexpr std::uint8_t kRequest = 0x01;
constexpr std::uint8_t kGoAhead = 0xFE;
constexpr std::uint8_t kRoom = 0xC0;      // answer to an announcement: send the message
constexpr std::uint8_t kNoRoom = 0xC1;    // answer to an announcement: not now
constexpr std::uint8_t kReplyReq = 0x50;  // the host must answer with a 0x60 frame
constexpr std::uint8_t kReply = 0x60;

// Subtracting 0x10 maps 0x10..0x2F to 0..0x1F, which has no bit of 0xE0 set. 0x30 becomes 0x20 and
// fails; 0x0F becomes -1 as an int and fails too.
bool IsAnnounced(std::uint8_t command) { return ((command - 0x10) & 0xE0) == 0; }
}  // namespace

SltaAdapter::SltaAdapter(std::shared_ptr<NiModel> model) : LineAdapter(std::move(model)) {}

// Stops while this class's members and overrides still exist; in the base destructor they would
// already be gone.
SltaAdapter::~SltaAdapter() { Stop(); }

// The counts live in faults_, so the caller must hold FaultMutex().
bool SltaAdapter::Take(unsigned& count) {
  if (count == 0) return false;
  if (count != kAlways) --count;
  return true;
}

// Applies from the next request sent; a deadline already running is not recomputed.
void SltaAdapter::SetRequestRetry(std::chrono::microseconds retry) {
  { std::lock_guard<std::mutex> lock(FaultMutex()); faults_.retry = retry; }
  Wake();
}
// OnTick reads the limit afresh, so it also governs a request that is already waiting.
void SltaAdapter::SetRequestTries(unsigned tries) {
  std::lock_guard<std::mutex> lock(FaultMutex());
  faults_.tries = tries;
}
void SltaAdapter::SetReceiveTimeout(std::chrono::microseconds t) {
  { std::lock_guard<std::mutex> lock(FaultMutex()); faults_.rx_timeout = t; }
  Wake();
}

void SltaAdapter::FaultSilence(unsigned count) {
  std::lock_guard<std::mutex> lock(FaultMutex());
  faults_.silence = count;
}
void SltaAdapter::FaultWrongChecksum(unsigned count) {
  std::lock_guard<std::mutex> lock(FaultMutex());
  faults_.wrong_checksum = count;
}
void SltaAdapter::FaultWrongHeader(unsigned count) {
  std::lock_guard<std::mutex> lock(FaultMutex());
  faults_.wrong_header = count;
}
void SltaAdapter::FaultSplitFrame(unsigned count, std::chrono::microseconds gap) {
  std::lock_guard<std::mutex> lock(FaultMutex());
  faults_.split = count;
  faults_.split_gap = gap;
}
void SltaAdapter::FaultTrailingBytes(unsigned count, Bytes extra) {
  std::lock_guard<std::mutex> lock(FaultMutex());
  faults_.trailing = count;
  faults_.trailing_bytes = std::move(extra);
}
void SltaAdapter::FaultNoRoomFirst(unsigned count) {
  std::lock_guard<std::mutex> lock(FaultMutex());
  faults_.no_room_first = count;
}
void SltaAdapter::FaultCrossRequest(Bytes message) {
  {
    std::lock_guard<std::mutex> lock(FaultMutex());
    faults_.cross = true;
    faults_.cross_message = std::move(message);
  }
  Wake();
}
// The timing settings and a pending SendReplyRequest survive this call.
void SltaAdapter::ClearFaults() {
  std::lock_guard<std::mutex> lock(FaultMutex());
  faults_.silence = faults_.wrong_checksum = faults_.wrong_header = 0;
  faults_.split = faults_.trailing = faults_.no_room_first = 0;
  faults_.cross = false;
}

void SltaAdapter::SendReplyRequest() {
  {
    std::lock_guard<std::mutex> lock(FaultMutex());
    faults_.reply_request = true;
  }
  Wake();
}

// The size test comes first because message[1] is read next. Bytes beyond the stated length are
// accepted, and SendFrame leaves them out.
bool SltaAdapter::CanFrame(const Bytes& message) const {
  return message.size() >= 2 && message[1] <= kMaxLength &&
         message.size() >= static_cast<std::size_t>(message[1]) + 2;
}

// Call this only while tx_ is idle. The go-ahead branch sends whatever is at the front, so an
// insertion during a wait would replace the message the request was made for.
void SltaAdapter::QueueFront(Bytes message) { to_host_.push_front(std::move(message)); }

void SltaAdapter::StartRequest(std::uint64_t now) {
  std::chrono::microseconds retry;
  {
    std::lock_guard<std::mutex> lock(FaultMutex());
    retry = faults_.retry;
  }
  tx_ = Tx::kAwaitGoAhead;
  tx_deadline_ = now + static_cast<std::uint64_t>(retry.count());
  // The first request counts as a try too, so callers reset the count to 0 before a new message.
  // The message itself stays in to_host_ until the go-ahead.
  ++tx_tries_;
  Count([](LineCounters& c) { ++c.requestsSent; });
  WriteToHost({kRequest}, {.expectsAnswer = true});
}

void SltaAdapter::SendFrame(const Bytes& message) {
  const std::uint8_t length = message[1];
  // N counts the command plus the payload and replaces the length byte. The message C0 00 has L =
  // 0, so N = 1 and the frame is 01 FE C0 40.
  const std::uint8_t n = static_cast<std::uint8_t>(length + 1);
  Bytes frame;
  frame.reserve(static_cast<std::size_t>(n) + 3);
  frame.push_back(n);
  frame.push_back(static_cast<std::uint8_t>(n ^ 0xFF));
  frame.push_back(message[0]);
  frame.insert(frame.end(), message.begin() + 2, message.begin() + 2 + length);
  frame.push_back(NegSum8(frame.data() + 2, frame.size() - 2));
  WriteOptions options{.expectsAnswer = true};
  Bytes trailing;
  {
    std::lock_guard<std::mutex> lock(FaultMutex());
    // The faults alter the finished frame, so the checksum is not recomputed to match. Trailing
    // bytes are appended last because frame.back() must still be the checksum here. One frame can
    // carry several faults.
    if (Take(faults_.wrong_checksum)) frame.back() = static_cast<std::uint8_t>(frame.back() + 1);
    if (Take(faults_.wrong_header)) frame[1] ^= 0x01;
    if (Take(faults_.split)) {
      options.split = true;
      options.gap = faults_.split_gap;
    }
    if (Take(faults_.trailing)) trailing = faults_.trailing_bytes;
  }
  frame.insert(frame.end(), trailing.begin(), trailing.end());
  Count([](LineCounters& c) { ++c.framesSent; });
  WriteToHost(frame, options);
}

void SltaAdapter::HandleFrame(const Bytes& frame) {
  const std::uint8_t n = frame[0];
  const std::uint8_t command = frame[2];
  Count([](LineCounters& c) { ++c.framesReceived; });
  Bytes message;
  message.reserve(static_cast<std::size_t>(n) + 1);
  message.push_back(command);
  message.push_back(static_cast<std::uint8_t>(n - 1));
  // The payload starts behind the command and has n - 1 bytes; for n = 1 the range is empty.
  message.insert(message.end(), frame.begin() + 3, frame.begin() + 2 + n);

  if (expect_full_frame_) {
    // After C0 the host's next frame is the announced message, even when it
    // has no payload and so looks like another announcement.
    expect_full_frame_ = false;
  } else if (n == 1 && IsAnnounced(command)) {
    Count([](LineCounters& c) { ++c.announcements; });
    bool no_room;
    {
      std::lock_guard<std::mutex> lock(FaultMutex());
      no_room = Take(faults_.no_room_first);
    }
    // Goes ahead of queued answers, since the host is waiting for it. tx_ is idle here, because a
    // host frame is collected only when no request of ours is waiting.
    QueueFront({no_room ? kNoRoom : kRoom, 0x00});
    // After a refusal the flag stays off, so the repeated announcement is again read as an
    // announcement.
    expect_full_frame_ = !no_room;
    return;
  } else if (command == kReply) {
    Count([](LineCounters& c) { ++c.replies60; });
    return;
  }
  for (auto& answer : DeliverToModel(message))
    if (CanFrame(answer)) to_host_.push_back(std::move(answer));
    else Count([](LineCounters& c) { ++c.messagesDropped; });
}

void SltaAdapter::OnHostBytes(const std::uint8_t* data, std::size_t length) {
  const std::uint64_t now = ClockUs();
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t b = data[i];
    if (rx_ == Rx::kFrame) {
      rx_frame_.push_back(b);
      if (rx_frame_.size() == 2 && rx_frame_[1] != (rx_frame_[0] ^ 0xFF)) {
        // A wrong header: the frame is dropped and the bytes behind it are
        // taken as they come (a request 0x01 among them is served).
        Count([](LineCounters& c) { ++c.badHeaders; });
        rx_ = Rx::kIdle;
        continue;
      }
      // The bytes 00 FF pass the header test, so this case needs its own check ahead of the
      // completeness test. Three bytes would count as a whole frame, and HandleFrame would then
      // copy from begin + 3 to begin + 2.
      if (rx_frame_.size() == 3 && rx_frame_[0] == 0) {
        // N = 0 carries no length byte's worth of message.
        Count([](LineCounters& c) { ++c.badHeaders; });
        rx_ = Rx::kIdle;
        continue;
      }
      // A whole frame is two header bytes, N bytes of command and payload, and the checksum: 01 FE
      // C0 40 is 1 + 3 bytes.
      if (rx_frame_.size() >= 3 && rx_frame_.size() == static_cast<std::size_t>(rx_frame_[0]) + 3) {
        rx_ = Rx::kIdle;
        if (NegSum8(rx_frame_.data() + 2, rx_frame_.size() - 2) != 0)
          Count([](LineCounters& c) { ++c.badChecksums; });
        else
          HandleFrame(rx_frame_);
      }
      continue;
    }
    if (tx_ == Tx::kAwaitGoAhead) {
      if (b == kGoAhead) {
        tx_ = Tx::kIdle;
        tx_tries_ = 0;
        // The queue cannot be empty: StartRequest runs with its message at the front, and it stays
        // there until this point or until OnTick drops it.
        Bytes message = std::move(to_host_.front());
        to_host_.pop_front();
        SendFrame(message);
      } else if (b == kRequest) {
        // Crossing requests: the host answers ours first and asks again later.
        Count([](LineCounters& c) { ++c.requestsReceived; });
      } else {
        Count([](LineCounters& c) { ++c.strayBytes; });
      }
      continue;
    }
    if (b != kRequest) {
      Count([](LineCounters& c) { ++c.strayBytes; });
      continue;
    }
    Count([](LineCounters& c) { ++c.requestsReceived; });
    bool silent, cross = false;
    Bytes cross_message;
    std::chrono::microseconds rx_timeout;
    {
      std::lock_guard<std::mutex> lock(FaultMutex());
      silent = Take(faults_.silence);
      if (!silent && faults_.cross) {
        cross = true;
        faults_.cross = false;
        cross_message = std::move(faults_.cross_message);
      }
      rx_timeout = faults_.rx_timeout;
    }
    // rx_ stays idle, so what follows is counted as stray up to the next 0x01. A pending cross
    // request is kept for that later request.
    if (silent) continue;
    // A message that cannot be framed is discarded, and the host gets its normal go-ahead.
    if (cross && CanFrame(cross_message)) {
      QueueFront(std::move(cross_message));
      tx_tries_ = 0;
      StartRequest(now);
      continue;
    }
    rx_ = Rx::kFrame;
    rx_frame_.clear();
    // One deadline covers the whole frame; arriving bytes do not extend it.
    rx_deadline_ = now + static_cast<std::uint64_t>(rx_timeout.count());
    Count([](LineCounters& c) { ++c.goAheadsSent; });
    WriteToHost({kGoAhead}, {.expectsAnswer = true});
  }
}

void SltaAdapter::OnTick(std::uint64_t now) {
  bool reply_request;
  unsigned tries;
  {
    std::lock_guard<std::mutex> lock(FaultMutex());
    reply_request = faults_.reply_request;
    faults_.reply_request = false;
    tries = faults_.tries;
  }
  if (reply_request) to_host_.push_back({kReplyReq, 0x00});
  while (auto m = TakeOutgoing()) to_host_.push_back(std::move(*m));

  if (rx_ == Rx::kFrame && now >= rx_deadline_) {
    Count([](LineCounters& c) { ++c.rxTimeouts; });
    rx_ = Rx::kIdle;
  }
  // Expiry is handled before the start of a new send, so the message behind a dropped one can go
  // out in the same tick.
  if (tx_ == Tx::kAwaitGoAhead && now >= tx_deadline_) {
    // With tries = 3, the first two expiries resend and the third drops the message.
    if (tries != 0 && tx_tries_ >= tries) {
      Count([](LineCounters& c) { ++c.messagesDropped; });
      to_host_.pop_front();
      tx_ = Tx::kIdle;
      tx_tries_ = 0;
    } else {
      Count([](LineCounters& c) { ++c.requestRetries; });
      StartRequest(now);
    }
  }
  // Waiting for rx_ to be idle keeps the adapter's request out of a host frame in progress, which
  // the front-of-queue rule also relies on.
  if (tx_ == Tx::kIdle && rx_ == Rx::kIdle && !to_host_.empty()) {
    tx_tries_ = 0;
    StartRequest(now);
  }
}

std::uint64_t SltaAdapter::NextDeadline() const {
  // The maximum value stands for no deadline pending.
  std::uint64_t d = UINT64_MAX;
  if (rx_ == Rx::kFrame) d = std::min(d, rx_deadline_);
  if (tx_ == Tx::kAwaitGoAhead) d = std::min(d, tx_deadline_);
  return d;
}

}  // namespace sim

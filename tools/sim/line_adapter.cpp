// The skeleton of both simulated serial adapters: pseudo-terminal, adapter
// thread, paced writes, line record and turnarounds.
#include "sim/line_adapter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

namespace sim {

namespace {

std::uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// tv_nsec must stay below one second for ppoll(): 1500000000 ns becomes 1 s and 500000000 ns.
timespec ToTimespec(std::uint64_t ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000u);
  ts.tv_nsec = static_cast<long>(ns % 1000000000u);
  return ts;
}

// Leaves -1 behind, so closing twice does nothing; Stop() may run before the destructor runs it
// again.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// A null model is replaced by a new one, so that Model() has something to refer to.
LineAdapter::LineAdapter(std::shared_ptr<NiModel> model)
    : model_(model ? std::move(model) : std::make_shared<NiModel>()) {
  // The wake-up pipe lives as long as the object, so that Wake() from any
  // thread never races with Start() or Stop().
  if (::pipe2(wake_fds_, O_NONBLOCK | O_CLOEXEC) != 0) wake_fds_[0] = wake_fds_[1] = -1;
}

// Stop() joins the adapter thread first, because that thread still polls the pipe closed here.
LineAdapter::~LineAdapter() {
  Stop();
  CloseFd(wake_fds_[0]);
  CloseFd(wake_fds_[1]);
}

// Fails with the reason in errno. A thread that ended by itself leaves its descriptor open and
// stays joinable, so even then Stop() must come before another Start(), which otherwise gives
// EBUSY.
bool LineAdapter::Start() {
  if (running_ || master_fd_ >= 0 || thread_.joinable()) {
    errno = EBUSY;
    return false;
  }
  int err = 0;
  char name[128] = {};
  termios tio{};
  // Each step runs only if the one before it succeeded. The error is kept in err because the close
  // calls in CloseAll() may change errno.
  master_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_fd_ < 0 || ::grantpt(master_fd_) != 0 || ::unlockpt(master_fd_) != 0 ||
      ::ptsname_r(master_fd_, name, sizeof name) != 0) {
    err = errno;
  } else if ((slave_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0 ||
             ::tcgetattr(slave_fd_, &tio) != 0) {
    err = errno;
  } else {
    // Raw bytes both ways: no echo, no line editing, no translation.
    ::cfmakeraw(&tio);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    const int flags = ::fcntl(master_fd_, F_GETFL);
    // The master is non-blocking so that the thread waits only in ppoll(), where Wake() can reach
    // it, and not inside a read or write.
    if (::tcsetattr(slave_fd_, TCSANOW, &tio) != 0 || flags < 0 ||
        ::fcntl(master_fd_, F_SETFL, flags | O_NONBLOCK) != 0 || wake_fds_[0] < 0)
      err = errno;
  }
  if (err != 0) {
    CloseAll();
    errno = err;
    return false;
  }
  slave_path_ = name;
  // Both flags are set before the thread exists: it tests stopping_ at once and clears running_
  // when it ends, which a later store here could overwrite.
  stopping_ = false;
  running_ = true;
  thread_ = std::thread([this] { ThreadMain(); });
  return true;
}

// The flag is set before the wake-up, so the woken thread sees it, and the descriptors are closed
// only after the join, as the thread uses them. The record, counters and slave path stay readable
// afterwards.
void LineAdapter::Stop() {
  stopping_ = true;
  Wake();
  if (thread_.joinable()) thread_.join();
  running_ = false;
  CloseAll();
}

void LineAdapter::CloseAll() {
  CloseFd(master_fd_);
  CloseFd(slave_fd_);
}

bool LineAdapter::Running() const { return running_; }

std::string LineAdapter::SlavePath() const { return slave_path_; }

NiModel& LineAdapter::Model() { return *model_; }
std::shared_ptr<NiModel> LineAdapter::SharedModel() { return model_; }

// Read once per block read or unit written, so a change applies from the next one on. 0 turns
// pacing off.
void LineAdapter::SetBaudRate(unsigned baud) { baud_ = baud; }

void LineAdapter::SetLineRateCheck(bool on) { rate_check_ = on; }

// Off stops new record chunks and turnarounds; the byte counts that the Wait functions use go on.
void LineAdapter::SetRecording(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  recording_ = on;
}

// Terminal settings belong to the terminal and not to a descriptor, so this object's own slave
// descriptor shows the rate the host has set. Returns 0 when the line is not open or the speed
// code is not in the table.
unsigned LineAdapter::HostRate() const {
  struct Rate {
    speed_t code;
    unsigned baud;
  };
  static constexpr Rate kRates[] = {
      {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
      {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
      {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
      {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B500000, 500000},
      {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}, {B1152000, 1152000},
      {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
      {B3500000, 3500000}, {B4000000, 4000000},
  };
  termios t{};
  if (slave_fd_ < 0 || ::tcgetattr(slave_fd_, &t) != 0) return 0;
  const speed_t code = ::cfgetispeed(&t);
  for (const Rate& r : kRates)
    if (r.code == code) return r.baud;
  return 0;
}

// True means queued, not yet written. The wake-up makes a sleeping adapter thread look at the
// queue now instead of at its next deadline.
bool LineAdapter::SendToHost(const Bytes& message) {
  if (!CanFrame(message)) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outgoing_.push_back(message);
  }
  Wake();
  return true;
}

void LineAdapter::SetTraffic(const TrafficPlan& plan) { origin_.SetTraffic(plan, LongestMessage()); }

void LineAdapter::SetScript(std::vector<ScriptEntry> script) { origin_.SetScript(std::move(script)); }

// Moves due messages of the origin into the outgoing queue. Nothing happens until ThreadMain() has
// called Begin() on the first host bytes it accepts.
void LineAdapter::PumpOrigin() {
  if (!origin_.Begun()) return;
  std::size_t room;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The test keeps the unsigned subtraction from wrapping when SendToHost() has filled the queue
    // beyond kOriginRoom.
    room = outgoing_.size() < kOriginRoom ? kOriginRoom - outgoing_.size() : 0;
  }
  std::uint64_t dropped = 0;
  // Called without mutex_ held; SendToHost() may add messages meanwhile, so the room is a guide
  // and not a hard limit on the queue.
  std::vector<NetworkOrigin::Item> due = origin_.Due(ClockUs(), room, dropped);
  if (due.empty() && dropped == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& item : due)
    if (CanFrame(item.message)) outgoing_.push_back(std::move(item.message));
  counters_.originated += due.size();
  counters_.originDropped += dropped;
}

std::optional<Bytes> LineAdapter::TakeHostMessage(std::chrono::milliseconds timeout) {
  return model_->TakeReceived(timeout);
}

bool LineAdapter::WaitHostMessages(std::size_t count, std::chrono::milliseconds timeout) const {
  return model_->WaitReceived(count, timeout);
}

std::vector<Bytes> LineAdapter::HostMessages() const { return model_->Received(); }

std::vector<LineChunk> LineAdapter::Record() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return record_;
}

Bytes LineAdapter::HostBytes() const { return JoinBytes(Record(), Direction::kHostToAdapter); }
Bytes LineAdapter::AdapterBytes() const { return JoinBytes(Record(), Direction::kAdapterToHost); }

// The byte counts restart too, so WaitHostBytes() and WaitAdapterBytes() count from the last
// clear. Messages still queued for the host are kept.
void LineAdapter::ClearRecord() {
  std::lock_guard<std::mutex> lock(mutex_);
  record_.clear();
  host_bytes_ = adapter_bytes_ = 0;
  counters_ = LineCounters{};
  turnarounds_.clear();
  // A unit written before the clear is not answered by what follows it.
  answer_pending_ = false;
}

bool LineAdapter::WaitAdapterBytes(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return record_cv_.wait_for(lock, timeout, [&] { return adapter_bytes_ >= count; });
}

bool LineAdapter::WaitHostBytes(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return record_cv_.wait_for(lock, timeout, [&] { return host_bytes_ >= count; });
}

LineCounters LineAdapter::Counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

std::vector<Turnaround> LineAdapter::Turnarounds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return turnarounds_;
}

std::optional<Turnaround> LineAdapter::LastTurnaround() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (turnarounds_.empty()) return std::nullopt;
  return turnarounds_.back();
}

// Moves only the adapter clock, on which protocol deadlines run; line pacing and record times stay
// on the monotonic clock. A deadline 500000 µs ahead is due at once after an advance of 500000 µs.
// The wake-up is needed because a sleeping thread computed its limit from the old offset.
void LineAdapter::AdvanceClock(std::chrono::microseconds delta) {
  clock_offset_us_ += delta.count();
  Wake();
}

std::uint64_t LineAdapter::ClockUs() const {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(MonotonicUs()) + clock_offset_us_.load());
}

// The byte stays in the pipe until it is read, so a wake-up that comes just before the thread
// enters ppoll() is not lost.
void LineAdapter::Wake() {
  if (wake_fds_[1] >= 0) {
    const std::uint8_t b = 1;
    // A full pipe already holds a pending wake-up.
    [[maybe_unused]] ssize_t n = ::write(wake_fds_[1], &b, 1);
  }
}

std::optional<Bytes> LineAdapter::TakeOutgoing() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (outgoing_.empty()) return std::nullopt;
  Bytes m = std::move(outgoing_.front());
  outgoing_.pop_front();
  return m;
}

bool LineAdapter::HasOutgoing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !outgoing_.empty();
}

std::vector<Bytes> LineAdapter::DeliverToModel(const Bytes& message) {
  Count([](LineCounters& c) { ++c.messagesToModel; });
  return model_->HandleFromHost(message);
}

// Each turn runs what is due, sleeps until the next deadline, host byte or wake-up, runs what
// became due meanwhile, and then reads new host bytes. Those go through TakeIn() and HandOverDue()
// to OnHostBytes(). arrivals_ is used without a lock, so both functions belong on this thread.
void LineAdapter::ThreadMain() {
  // The pacing waits are tens of microseconds; the default timer slack of
  // 50 µs would stretch every one of them by as much.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::uint8_t buf[1024];
  while (!stopping_) {
    PumpOrigin();
    OnTick(ClockUs());
    // Wake at the next protocol deadline (adapter clock) or when the next
    // host byte has come through the line, whichever is first.
    std::uint64_t waitNs = UINT64_MAX;
    // UINT64_MAX stands for no deadline. Deadlines are in adapter-clock µs and byte times in
    // monotonic ns, so each is compared with its own clock and only the remaining times are
    // compared: 2000 µs to a deadline and 260416 ns to a byte give a sleep of 260416 ns.
    const std::uint64_t deadline = std::min(NextDeadline(), origin_.NextUs());
    if (deadline != UINT64_MAX) {
      const std::uint64_t now = ClockUs();
      waitNs = deadline > now ? (deadline - now) * 1000u : 0;
    }
    const std::uint64_t due = NextDueNs();
    if (due != UINT64_MAX) {
      const std::uint64_t now = MonotonicNs();
      waitNs = std::min<std::uint64_t>(waitNs, due > now ? due - now : 0);
    }
    timespec ts{};
    timespec* limit = nullptr;
    if (waitNs != UINT64_MAX) {
      ts = ToTimespec(waitNs);
      limit = &ts;
    }
    // With a full backlog, new bytes stay in the pseudo-terminal until HandOverDue() has made
    // room. The limit is tested before the read, so one read can carry the backlog past it by less
    // than the buffer's size.
    const short take = arrival_bytes_ < kRxBacklog ? POLLIN : 0;
    pollfd fds[2] = {{master_fd_, take, 0}, {wake_fds_[0], POLLIN, 0}};
    const int r = ::ppoll(fds, 2, limit, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The pipe is emptied, or the next ppoll() would return at once; several wake-ups thus count
    // as one.
    if (fds[1].revents & POLLIN)
      while (::read(wake_fds_[0], buf, sizeof buf) > 0) {
      }
    if (stopping_) break;
    // Deadlines first: time that has passed (or was advanced) before these
    // bytes arrived counts against the state they arrived in.
    PumpOrigin();
    OnTick(ClockUs());
    HandOverDue();
    if (fds[0].revents & POLLIN) {
      const ssize_t n = ::read(master_fd_, buf, sizeof buf);
      const unsigned baud = baud_;
      // Bytes sent at a wrong rate are only counted: they are not recorded, do not start the
      // origin, end no turnaround and never reach OnHostBytes().
      if (n > 0 && rate_check_ && baud != 0 && HostRate() != baud) {
        Count([n](LineCounters& c) { c.wrongRateBytes += static_cast<std::uint64_t>(n); });
      } else if (n > 0) {
        const std::uint64_t readNs = MonotonicNs();
        const std::uint64_t t = readNs / 1000u;
        origin_.Begin(ClockUs());
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (recording_) record_.push_back({Direction::kHostToAdapter, Bytes(buf, buf + n), t});
          // The first host bytes after a unit that expects an answer close its turnaround,
          // measured from the write of its last byte. Later bytes find the flag cleared and add
          // none.
          if (answer_pending_) {
            if (recording_) turnarounds_.push_back({answer_unit_, answer_sent_us_, t, t - answer_sent_us_});
            answer_pending_ = false;
          }
        }
        TakeIn(buf, static_cast<std::size_t>(n), readNs);
        HandOverDue();
      }
    } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // The slave descriptor held by this object keeps the line up; an error
      // here means the pseudo-terminal is gone.
      break;
    }
  }
  running_ = false;
}

// The pseudo-terminal hands over a block at once, so the block is queued with the times its bytes
// would need on a real line. At 9600 baud a byte takes 10000000000 / 9600 = 1041666 ns; after 3
// bytes the line is free 3124998 ns after their start, and a block read before then starts only
// there. Without a baud rate the byte time is 0 and everything is due at once.
void LineAdapter::TakeIn(const std::uint8_t* data, std::size_t length, std::uint64_t readNs) {
  const unsigned baud = baud_;
  Arrival a;
  a.bytes.assign(data, data + length);
  a.byteNs = baud ? 10000000000ull / baud : 0;
  a.startNs = std::max(readNs, rx_line_free_ns_);
  rx_line_free_ns_ = a.startNs + a.byteNs * length;
  arrival_bytes_ += length;
  arrivals_.push_back(std::move(a));
}

std::uint64_t LineAdapter::NextDueNs() const {
  if (arrivals_.empty()) return UINT64_MAX;
  const Arrival& a = arrivals_.front();
  // A byte is due when its last bit is in: with 2 bytes handed over at 9600 baud, the third is due
  // 3 * 1041666 ns after the start.
  return a.startNs + a.byteNs * (a.handed + 1);
}

// The time is read again in every round, because OnHostBytes() may take long enough for more bytes
// to fall due.
void LineAdapter::HandOverDue() {
  while (!arrivals_.empty() && !stopping_) {
    Arrival& a = arrivals_.front();
    std::size_t due = a.bytes.size();
    if (a.byteNs != 0) {
      // Only whole byte times count: 2500000 ns after the start at 9600 baud, 2 bytes are due. The
      // minimum keeps the count within the block.
      const std::uint64_t now = MonotonicNs();
      due = now > a.startNs ? static_cast<std::size_t>(std::min<std::uint64_t>(due, (now - a.startNs) / a.byteNs))
                            : 0;
    }
    if (due <= a.handed) return;
    const std::size_t n = due - a.handed;
    // Called without mutex_ held, since a handler that answers through WriteToHost() takes that
    // lock itself.
    OnHostBytes(a.bytes.data() + a.handed, n);
    a.handed = due;
    arrival_bytes_ -= n;
    if (a.handed == a.bytes.size()) arrivals_.pop_front();
    {
      // Counted once handled, so that WaitHostBytes() means "acted upon".
      std::lock_guard<std::mutex> lock(mutex_);
      host_bytes_ += n;
      counters_.bytesIn += static_cast<std::uint64_t>(n);
    }
    record_cv_.notify_all();
  }
}

// Returns false when the adapter is stopping. An early return of ppoll() is harmless, as the loop
// tests the flag and the clock again; Stop() sets the flag before its wake-up, so emptying the
// pipe does not lose the request.
bool LineAdapter::WaitUntilMonotonic(std::uint64_t deadlineNs) {
  for (;;) {
    if (stopping_) return false;
    const std::uint64_t now = MonotonicNs();
    if (now >= deadlineNs) return true;
    const timespec ts = ToTimespec(deadlineNs - now);
    pollfd fd{wake_fds_[0], POLLIN, 0};
    const int r = ::ppoll(&fd, 1, &ts, nullptr);
    if (r > 0) {
      // Wake-ups for other reasons are handled at the next turn of the loop.
      std::uint8_t b[64];
      while (::read(wake_fds_[0], b, sizeof b) > 0) {
      }
    }
  }
}

// On false, a first part of the data may already be written and recorded. The stamp is the time of
// the last successful write and is left untouched if there was none.
bool LineAdapter::WriteRaw(const std::uint8_t* data, std::size_t length, std::uint64_t* stamp) {
  while (length > 0) {
    if (stopping_) return false;
    ssize_t n;
    {
      // Written and recorded under one lock: whoever has seen the bytes on
      // the slave side finds them in the record.
      std::lock_guard<std::mutex> lock(mutex_);
      n = ::write(master_fd_, data, length);
      if (n > 0) {
        const std::uint64_t t = MonotonicUs();
        if (recording_) record_.push_back({Direction::kAdapterToHost, Bytes(data, data + n), t});
        adapter_bytes_ += static_cast<std::size_t>(n);
        counters_.bytesOut += static_cast<std::uint64_t>(n);
        *stamp = t;
      }
    }
    if (n > 0) {
      record_cv_.notify_all();
      data += n;
      length -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    // The host is not reading: wait until there is room or we are stopped.
    pollfd fds[2] = {{master_fd_, POLLOUT, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::ppoll(fds, 2, nullptr, nullptr) < 0 && errno != EINTR) return false;
    if (fds[1].revents & POLLIN) {
      std::uint8_t b[64];
      while (::read(wake_fds_[0], b, sizeof b) > 0) {
      }
    }
  }
  return true;
}

// Blocks the caller for as long as the line would need: 10 bytes at 9600 baud take about 10.4 ms.
bool LineAdapter::WriteToHost(const Bytes& bytes, const WriteOptions& options) {
  if (bytes.empty()) return true;
  const unsigned baud = baud_;
  std::uint64_t last = 0;
  if (baud == 0 && !options.split) {
    if (!WriteRaw(bytes.data(), bytes.size(), &last)) return false;
  } else {
    // 10 bit times per byte (start, 8 data, stop); each byte is written when
    // its last bit would have left the line.
    const std::uint64_t byteNs = baud ? 10000000000ull / baud : 0;
    std::uint64_t slot = MonotonicNs();
    // Starts no earlier than the end of the unit before, so units written back to back do not
    // overlap on the line.
    if (baud && line_free_us_ * 1000u > slot) slot = line_free_us_ * 1000u;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // The gap runs from the planned or the actual time, whichever is later, so a late write does
      // not shorten it.
      if (options.split && i > 0)
        slot = std::max<std::uint64_t>(slot, MonotonicNs()) +
               static_cast<std::uint64_t>(options.gap.count()) * 1000u;
      // Slots are added up rather than measured from each write, so without a split a late wait
      // does not delay the bytes after it.
      slot += byteNs;
      if (!WaitUntilMonotonic(slot)) return false;
      if (!WriteRaw(&bytes[i], 1, &last)) return false;
    }
    line_free_us_ = slot / 1000u;
  }
  // Set only once the whole unit is out; ThreadMain() turns it into a turnaround at the next host
  // bytes. A further such unit before then replaces this one.
  if (options.expectsAnswer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_pending_ = true;
    answer_unit_ = bytes;
    answer_sent_us_ = last;
  }
  return true;
}

}  // namespace sim

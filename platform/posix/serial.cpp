// serial.cpp - serial ports "COMn:" on POSIX terminals.
//
// A port is a KObject around one non-blocking terminal descriptor in raw
// mode. Blocking is done with poll()/epoll() on that descriptor together
// with two eventfds of the port: `closeFd_` becomes readable for good when
// the last handle is closed (every blocked call then fails at once), and
// `maskFd_` is poked by SetCommMask to wake a WaitCommEvent. The descriptor
// is closed only when the object is destroyed, that is after the last call
// that holds a reference has returned, so no call ever polls a closed or
// reused descriptor.
//
// Errors: a hang-up of the line (a USB adapter removed, the master side of
// a pseudo-terminal closed, a modem hang-up) is reported as Windows reports
// a removed adapter: reads succeed with what had arrived, possibly nothing,
// while writes and WaitCommEvent fail with ERROR_NOT_READY. A call cut
// short by the close of the port fails with ERROR_OPERATION_ABORTED.
#include "core_internal.h"
#include "devices.h"
#include "kobject.h"
#include "portmap.h"

#include <vplat/hooks.h>
#include <vplat/vtext.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace vplat {
namespace {

constexpr DWORD kMaxPort = kMaxComPort;

// ---- port names ----------------------------------------------------------

bool IsAsciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
char16_t AsciiUpper(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; }

bool StartsWithCom(LPCWSTR name) {
  return name && AsciiUpper(name[0]) == u'C' && AsciiUpper(name[1]) == u'O' &&
         AsciiUpper(name[2]) == u'M';
}

// The port number of a valid name "COMn:" (n = 1..255 in decimal, no
// leading zero, "COM" in any case, nothing after the colon), else 0.
DWORD ParsePortNumber(LPCWSTR name) {
  if (!StartsWithCom(name)) return 0;
  const char16_t* p = name + 3;
  if (!IsAsciiDigit(*p) || *p == u'0') return 0;
  DWORD n = 0;
  int digits = 0;
  for (; IsAsciiDigit(*p); ++p) {
    if (++digits > 3) return 0;
    n = n * 10 + DWORD(*p - u'0');
  }
  if (p[0] != u':' || p[1] != 0) return 0;
  return n <= kMaxPort ? n : 0;
}

// Ports open in this process, by device number. The terminal's own
// exclusive mode (TIOCEXCL) does not hold against a privileged process, so
// the process keeps its own record as well.
std::mutex g_claimLock;
std::set<dev_t>& Claims() {
  static auto* claims = new std::set<dev_t>;
  return *claims;
}

DWORD ErrorFromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EBUSY:  // another program holds the terminal in exclusive mode
    case EWOULDBLOCK:  // another process holds the port's lock
      return ERROR_SHARING_VIOLATION;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// ---- line settings --------------------------------------------------------

struct BaudEntry {
  DWORD rate;
  speed_t code;
};
constexpr BaudEntry kBauds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool SpeedOf(DWORD rate, speed_t* code) {
  for (const auto& b : kBauds)
    if (b.rate == rate) {
      *code = b.code;
      return true;
    }
  return false;
}

DWORD RateOf(speed_t code) {
  for (const auto& b : kBauds)
    if (b.code == code) return b.rate;
  return 0;
}

// Raw line discipline: no line editing, no translation, no signals, reads
// never wait in the driver (the port waits with poll itself).
void MakeRaw(termios* t) {
  cfmakeraw(t);
  t->c_cflag |= CLOCAL | CREAD;
  t->c_cc[VMIN] = 0;
  t->c_cc[VTIME] = 0;
}

// Milliseconds left until `deadline` on the GetTickCount scale, 0 if passed.
int RemainingMs(DWORD deadline) {
  const int32_t left = static_cast<int32_t>(deadline - TickNow());
  return left > 0 ? left : 0;
}

// ---- tick relay -------------------------------------------------------------
//
// Read and write limits are measured on the GetTickCount scale, but a call
// blocks in poll(), which does not see the test hooks move that clock. Each
// move ends with WakeTimedWaits; one relay thread, running only while some
// call waits with a limit, turns those wake-ups into a poke of the caller's
// eventfd, and the caller measures its limit again.

class TickRelay {
 public:
  // A waiting call: its eventfd and the wake generation it last looked at.
  struct Waiter {
    int fd;
    uint32_t epoch;
  };

  static TickRelay& Get() {
    static auto* relay = new TickRelay;  // its thread runs to process exit
    return *relay;
  }

  // The caller reads the generation here, before it reads the clock, so a
  // move of the clock after that read always reaches its eventfd.
  void Enter(Waiter* w) {
    std::lock_guard<std::mutex> lock(lock_);
    w->epoch = ClockMoves();
    waiters_.insert(w);
    if (!running_) {
      running_ = true;
      std::thread([this] { Run(); }).detach();
    }
    idle_.notify_one();
  }
  void Leave(Waiter* w) {
    std::lock_guard<std::mutex> lock(lock_);
    waiters_.erase(w);
  }

 private:
  void Run() {
    for (;;) {
      uint32_t epoch;
      {
        std::unique_lock<std::mutex> lock(lock_);
        idle_.wait(lock, [this] { return !waiters_.empty(); });
        epoch = ClockMoves();
        for (Waiter* w : waiters_) {
          if (w->epoch == epoch) continue;
          w->epoch = epoch;
          const uint64_t one = 1;
          (void)!::write(w->fd, &one, sizeof one);
        }
      }
      WaitForClockMove(epoch);
    }
  }

  std::mutex lock_;
  std::condition_variable idle_;
  std::set<Waiter*> waiters_;
  bool running_ = false;
};

// ---- the port object ------------------------------------------------------

class ComPort final : public KObject {
 public:
  ComPort(int fd, dev_t device, DWORD access, int epollFd, int closeFd, int maskFd)
      : fd_(fd), device_(device), access_(access), epollFd_(epollFd), closeFd_(closeFd),
        maskFd_(maskFd) {
    dcb_.DCBlength = sizeof(DCB);
    dcb_.fBinary = 1;
    dcb_.fDtrControl = DTR_CONTROL_ENABLE;
    dcb_.fRtsControl = RTS_CONTROL_ENABLE;
    dcb_.XonLim = 2048;
    dcb_.XoffLim = 512;
    dcb_.XonChar = 0x11;
    dcb_.XoffChar = 0x13;
  }

  ~ComPort() override {
    ReleaseClaim();
    ::close(fd_);
    ::close(epollFd_);
    ::close(closeFd_);
    ::close(maskFd_);
  }

  BOOL Read(void* buffer, DWORD size, DWORD* got) override;
  BOOL Write(const void* data, DWORD size, DWORD* written) override;
  // The checks that open every read and write: the port is not closed, the
  // handle has the access right, a buffer is there; then the time-outs.
  // False with the last error set when the call may not go on.
  bool Admit(DWORD right, const void* buffer, DWORD size, COMMTIMEOUTS* timeouts);
  BOOL Cancel() override { return TRUE; }  // no overlapped operations to cancel

  // Marks the port closed and wakes every blocked call; the port can be
  // opened anew at once, although this object lives until its last user
  // returns.
  void OnLastHandleClosed() override {
    closed_.store(true);
    const uint64_t one = 1;
    (void)!::write(closeFd_, &one, sizeof one);
    ReleaseClaim();
  }

  BOOL SetMask(DWORD mask);
  BOOL GetMask(DWORD* mask);
  BOOL Setup(DWORD inQueue, DWORD outQueue);
  BOOL SetTimeouts(const COMMTIMEOUTS* t);
  BOOL GetTimeouts(COMMTIMEOUTS* t);
  BOOL GetState(DCB* dcb);
  BOOL SetState(const DCB* dcb);
  BOOL WaitEvent(DWORD* mask);
  BOOL Purge(DWORD flags);

 private:
  // The lock and the exclusive mode belong to the open file, which a forked
  // child shares with its parent: only the process that opened the port
  // gives them up, a child's close leaves the parent's port as it is.
  void ReleaseClaim() {
    std::lock_guard<std::mutex> lock(g_claimLock);
    if (!claimed_) return;
    claimed_ = false;
    if (::getpid() == opener_) {
      ::ioctl(fd_, TIOCNXCL);
      ::flock(fd_, LOCK_UN);
    }
    Claims().erase(device_);
  }
  bool HungUp() const {
    pollfd p{fd_, 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
  // One non-blocking read under the state lock, so that the count of
  // reported bytes always matches what is still queued. Returns the bytes
  // read, 0 when nothing is queued, -errno on an error.
  ssize_t ReadSome(char* p, size_t n);
  // Blocks until the descriptor reports one of `events` (kReady, with
  // *revents), the port is closed (kClosed), or, when `limited`, the tick
  // count reaches `deadline` (kTimeout).
  enum class LineWait { kReady, kTimeout, kClosed };
  LineWait WaitLine(short events, bool limited, DWORD deadline, short* revents);

  const int fd_;
  const dev_t device_;
  const DWORD access_;
  const int epollFd_;  // fd_ edge-triggered, closeFd_, maskFd_; WaitEvent only
  const int closeFd_;
  const int maskFd_;
  const pid_t opener_ = ::getpid();
  std::atomic<bool> closed_{false};
  bool claimed_ = true;  // guarded by g_claimLock

  std::mutex lock_;  // the fields below
  DWORD mask_ = 0;
  uint64_t maskGeneration_ = 0;
  // Queued input bytes that WaitCommEvent has already reported. Reads take
  // the oldest bytes, which are the reported ones, first.
  size_t reported_ = 0;
  COMMTIMEOUTS timeouts_{};
  DWORD inQueue_ = 4096, outQueue_ = 4096;
  DCB dcb_{};  // the settings that termios does not hold

  std::mutex waitLock_;  // one WaitCommEvent at a time, as on one handle
};

ssize_t ComPort::ReadSome(char* p, size_t n) {
  std::lock_guard<std::mutex> lock(lock_);
  for (;;) {
    const ssize_t r = ::read(fd_, p, n);
    if (r > 0) {
      reported_ = reported_ > size_t(r) ? reported_ - size_t(r) : 0;
      return r;
    }
    if (r == 0) return 0;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return 0;
    return -err;
  }
}

ComPort::LineWait ComPort::WaitLine(short events, bool limited, DWORD deadline,
                                    short* revents) {
  TickRelay::Waiter waiter{-1, 0};
  if (limited) {
    waiter.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without an eventfd the limit still holds in real time.
    if (waiter.fd >= 0) TickRelay::Get().Enter(&waiter);
  }
  LineWait result;
  for (;;) {
    int wait = -1;
    if (limited) {
      wait = RemainingMs(deadline);
      if (wait == 0) {
        result = LineWait::kTimeout;
        break;
      }
    }
    pollfd p[3] = {{fd_, events, 0}, {closeFd_, POLLIN, 0}, {waiter.fd, POLLIN, 0}};
    const int r = ::poll(p, waiter.fd >= 0 ? 3 : 2, wait);
    if (r < 0 && errno == EINTR) continue;
    if (closed_.load() || (r > 0 && p[1].revents)) {
      result = LineWait::kClosed;
      break;
    }
    if (r > 0 && p[0].revents) {
      *revents = p[0].revents;
      result = LineWait::kReady;
      break;
    }
    if (r > 0 && p[2].revents) {  // the tick clock moved: measure again
      uint64_t count;
      (void)!::read(waiter.fd, &count, sizeof count);
    }
  }
  if (waiter.fd >= 0) {
    TickRelay::Get().Leave(&waiter);
    ::close(waiter.fd);
  }
  return result;
}

bool ComPort::Admit(DWORD right, const void* buffer, DWORD size, COMMTIMEOUTS* timeouts) {
  if (closed_.load()) {
    SetLastError(ERROR_OPERATION_ABORTED);
    return false;
  }
  if (!(access_ & right)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (size && !buffer) {
    SetLastError(ERROR_NOACCESS);
    return false;
  }
  std::lock_guard<std::mutex> lock(lock_);
  *timeouts = timeouts_;
  return true;
}

// Time-outs as on Windows:
//  - interval MAXDWORD, both totals 0: return at once with what is queued;
//  - interval MAXDWORD, multiplier MAXDWORD, constant c: return as soon as
//    anything is queued, or empty after c ms;
//  - otherwise the total limit is multiplier * size + constant (0: none),
//    and an interval limit, when not 0, ends the read once bytes arrived
//    and the line then stays quiet that long. All zero: wait for all bytes.
// A hang-up ends the read at once with what it got, possibly nothing.
BOOL ComPort::Read(void* buffer, DWORD size, DWORD* got) {
  if (got) *got = 0;
  COMMTIMEOUTS t;
  if (!Admit(GENERIC_READ, buffer, size, &t)) return FALSE;
  const bool immediate = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
                         t.ReadTotalTimeoutConstant == 0;
  const bool anyByte = t.ReadIntervalTimeout == MAXDWORD &&
                       t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                       t.ReadTotalTimeoutConstant != MAXDWORD;
  uint64_t total = anyByte ? t.ReadTotalTimeoutConstant
                           : uint64_t(t.ReadTotalTimeoutMultiplier) * size +
                                 t.ReadTotalTimeoutConstant;
  const bool limited = total != 0;
  if (total > 0x7FFFFFFF) total = 0x7FFFFFFF;
  const DWORD deadline = TickNow() + DWORD(total);
  const DWORD interval =
      (t.ReadIntervalTimeout == MAXDWORD || anyByte) ? 0 : t.ReadIntervalTimeout;

  char* p = static_cast<char*>(buffer);
  DWORD have = 0;
  DWORD lastArrival = 0;
  while (have < size) {
    const ssize_t r = ReadSome(p + have, size - have);
    if (r == -EIO) break;  // the line is gone: what had arrived, or nothing
    if (r < 0) {
      if (have) break;  // what arrived before the error is returned
      SetLastError(ErrorFromErrno(int(-r)));
      return FALSE;
    }
    if (r > 0) lastArrival = TickNow();
    have += DWORD(r);
    if (have == size) break;
    if (r == 0 && HungUp()) break;
    if (immediate || (anyByte && have)) break;
    // The nearer of the total limit and, once bytes came, the interval one.
    bool bounded = limited;
    DWORD until = deadline;
    if (interval && have) {
      const DWORD quiet = lastArrival + interval;
      if (!bounded || static_cast<int32_t>(quiet - until) < 0) until = quiet;
      bounded = true;
    }
    short revents = 0;
    const LineWait w = WaitLine(POLLIN, bounded, until, &revents);
    if (w == LineWait::kClosed) {
      if (got) *got = have;
      SetLastError(ERROR_OPERATION_ABORTED);
      return FALSE;
    }
    if (w == LineWait::kTimeout) break;
  }
  if (got) *got = have;
  return TRUE;
}

// Writes everything unless the write limit (multiplier * size + constant,
// 0: none) passes first; then, as on Windows, it succeeds with fewer bytes.
BOOL ComPort::Write(const void* data, DWORD size, DWORD* written) {
  if (written) *written = 0;
  COMMTIMEOUTS t;
  if (!Admit(GENERIC_WRITE, data, size, &t)) return FALSE;
  uint64_t total = uint64_t(t.WriteTotalTimeoutMultiplier) * size + t.WriteTotalTimeoutConstant;
  const bool limited = total != 0;
  if (total > 0x7FFFFFFF) total = 0x7FFFFFFF;
  const DWORD deadline = TickNow() + DWORD(total);

  const char* p = static_cast<const char*>(data);
  DWORD done = 0;
  while (done < size) {
    const ssize_t r = ::write(fd_, p + done, size - done);
    if (r > 0) {
      done += DWORD(r);
      if (written) *written = done;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      const int err = errno;
      SetLastError(err == EIO ? ERROR_NOT_READY : ErrorFromErrno(err));
      return FALSE;
    }
    short revents = 0;
    const LineWait w = WaitLine(POLLOUT, limited, deadline, &revents);
    if (w == LineWait::kClosed) {
      SetLastError(ERROR_OPERATION_ABORTED);
      return FALSE;
    }
    if (w == LineWait::kTimeout) break;
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
      SetLastError(ERROR_NOT_READY);
      return FALSE;
    }
  }
  if (written) *written = done;
  return TRUE;
}

BOOL ComPort::SetMask(DWORD mask) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    mask_ = mask;
    ++maskGeneration_;
  }
  const uint64_t one = 1;
  (void)!::write(maskFd_, &one, sizeof one);
  return TRUE;
}

BOOL ComPort::GetMask(DWORD* mask) {
  if (!mask) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(lock_);
  *mask = mask_;
  return TRUE;
}

BOOL ComPort::Setup(DWORD inQueue, DWORD outQueue) {
  std::lock_guard<std::mutex> lock(lock_);
  inQueue_ = inQueue;
  outQueue_ = outQueue;
  return TRUE;
}

BOOL ComPort::SetTimeouts(const COMMTIMEOUTS* t) {
  if (!t) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(lock_);
  timeouts_ = *t;
  return TRUE;
}

BOOL ComPort::GetTimeouts(COMMTIMEOUTS* t) {
  if (!t) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(lock_);
  *t = timeouts_;
  return TRUE;
}

BOOL ComPort::GetState(DCB* dcb) {
  if (!dcb) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  termios t;
  if (::tcgetattr(fd_, &t) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(lock_);
  *dcb = dcb_;
  dcb->DCBlength = sizeof(DCB);
  dcb->BaudRate = RateOf(cfgetospeed(&t));
  switch (t.c_cflag & CSIZE) {
    case CS5: dcb->ByteSize = 5; break;
    case CS6: dcb->ByteSize = 6; break;
    case CS7: dcb->ByteSize = 7; break;
    default: dcb->ByteSize = 8; break;
  }
  dcb->Parity = !(t.c_cflag & PARENB) ? NOPARITY : (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
  dcb->StopBits = (t.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
  // fParity has no bit of its own when there is no parity: keep what was set.
  if (t.c_cflag & PARENB) dcb->fParity = (t.c_iflag & INPCK) ? 1 : 0;
  dcb->fOutxCtsFlow = (t.c_cflag & CRTSCTS) ? 1 : 0;
  dcb->fOutX = (t.c_iflag & IXON) ? 1 : 0;
  dcb->fInX = (t.c_iflag & IXOFF) ? 1 : 0;
  dcb->XonChar = char(t.c_cc[VSTART]);
  dcb->XoffChar = char(t.c_cc[VSTOP]);
  return TRUE;
}

// Checks every field before it changes anything: a setting the line cannot
// take leaves the port as it was.
BOOL ComPort::SetState(const DCB* dcb) {
  speed_t speed;
  if (!dcb || !SpeedOf(dcb->BaudRate, &speed) || dcb->ByteSize < 5 || dcb->ByteSize > 8 ||
      dcb->Parity > EVENPARITY || (dcb->StopBits != ONESTOPBIT && dcb->StopBits != TWOSTOPBITS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  termios t;
  if (::tcgetattr(fd_, &t) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  MakeRaw(&t);
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS)) |
              kSizes[dcb->ByteSize - 5];
  t.c_iflag &= ~(INPCK | IXON | IXOFF | IXANY);  // raw mode keeps these
  if (dcb->Parity != NOPARITY) {
    t.c_cflag |= PARENB;
    if (dcb->Parity == ODDPARITY) t.c_cflag |= PARODD;
    if (dcb->fParity) t.c_iflag |= INPCK;
  }
  if (dcb->StopBits == TWOSTOPBITS) t.c_cflag |= CSTOPB;
  if (dcb->fOutxCtsFlow) t.c_cflag |= CRTSCTS;
  if (dcb->fOutX) t.c_iflag |= IXON;
  if (dcb->fInX) t.c_iflag |= IXOFF;
  t.c_cc[VSTART] = cc_t(dcb->XonChar);
  t.c_cc[VSTOP] = cc_t(dcb->XoffChar);
  if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (::tcsetattr(fd_, TCSANOW, &t) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  // Modem lines. A pseudo-terminal has none and refuses the request; that
  // is not an error of the settings.
  int dtr = TIOCM_DTR, rts = TIOCM_RTS;
  if (dcb->fDtrControl == DTR_CONTROL_DISABLE) ::ioctl(fd_, TIOCMBIC, &dtr);
  else if (dcb->fDtrControl == DTR_CONTROL_ENABLE) ::ioctl(fd_, TIOCMBIS, &dtr);
  if (dcb->fRtsControl == RTS_CONTROL_DISABLE) ::ioctl(fd_, TIOCMBIC, &rts);
  else if (dcb->fRtsControl == RTS_CONTROL_ENABLE) ::ioctl(fd_, TIOCMBIS, &rts);

  std::lock_guard<std::mutex> lock(lock_);
  dcb_ = *dcb;
  dcb_.DCBlength = sizeof(DCB);
  return TRUE;
}

// EV_RXCHAR means "bytes arrived since the last report", not "bytes are
// queued": the call returns when the count of queued bytes (FIONREAD) is
// larger than the count already reported and not read since. The line is
// watched edge-triggered, so bytes that stay unread wake nobody, and new
// bytes behind them still do. Input is never consumed here.
BOOL ComPort::WaitEvent(DWORD* mask) {
  std::lock_guard<std::mutex> serial(waitLock_);
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(lock_);
    generation = maskGeneration_;
  }
  for (;;) {
    if (closed_.load()) {
      SetLastError(ERROR_OPERATION_ABORTED);
      return FALSE;
    }
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (maskGeneration_ != generation) {
        *mask = 0;
        return TRUE;
      }
      if (mask_ & EV_RXCHAR) {
        int queued = 0;
        if (::ioctl(fd_, FIONREAD, &queued) == 0 && queued > 0 && size_t(queued) > reported_) {
          reported_ = size_t(queued);
          *mask = EV_RXCHAR;
          return TRUE;
        }
      }
    }
    if (HungUp()) {
      SetLastError(ERROR_NOT_READY);
      return FALSE;
    }
    epoll_event events[3];
    const int n = ::epoll_wait(epollFd_, events, 3, -1);
    if (n < 0 && errno != EINTR) {
      SetLastError(ERROR_GEN_FAILURE);
      return FALSE;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == maskFd_) {
        uint64_t count;
        (void)!::read(maskFd_, &count, sizeof count);
      }
    }
  }
}

BOOL ComPort::Purge(DWORD flags) {
  if (flags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (flags & (PURGE_RXABORT | PURGE_RXCLEAR)) {
    std::lock_guard<std::mutex> lock(lock_);
    ::tcflush(fd_, TCIFLUSH);
    reported_ = 0;
  }
  if (flags & (PURGE_TXABORT | PURGE_TXCLEAR)) ::tcflush(fd_, TCOFLUSH);
  return TRUE;
}

std::shared_ptr<ComPort> PortOf(HANDLE h) { return HandleGetAs<ComPort>(h); }

}  // namespace

bool IsComPortName(LPCWSTR name) {
  // Every name that starts with "COM" and has a colon, or is "COM" and
  // digits, is taken as a port name, so that a malformed one is refused
  // here instead of reaching the file system.
  if (!StartsWithCom(name)) return false;
  if (vtChr(name, u':')) return true;
  const char16_t* p = name + 3;
  if (!*p) return false;
  for (; *p; ++p)
    if (!IsAsciiDigit(*p)) return false;
  return true;
}

std::shared_ptr<KObject> OpenComPort(LPCWSTR name, DWORD access) {
  const DWORD n = ParsePortNumber(name);
  if (n == 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  const std::string path = ComPortPath(n, nullptr);

  std::lock_guard<std::mutex> claimLock(g_claimLock);
  // Only character devices are opened at all: opening some other file
  // could have effects of its own (a FIFO, a regular file on a slow mount).
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return nullptr;
  }
  if (!S_ISCHR(st.st_mode)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (Claims().count(st.st_rdev)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return nullptr;
  }
  struct stat fst;
  if (::fstat(fd, &fst) != 0 || !S_ISCHR(fst.st_mode) || !::isatty(fd) ||
      Claims().count(fst.st_rdev)) {
    const bool taken = S_ISCHR(fst.st_mode) && Claims().count(fst.st_rdev);
    ::close(fd);
    SetLastError(taken ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  // Held against every other process, privileged ones included: an advisory
  // lock on the device, which the system drops when the holder dies, beside
  // the terminal's exclusive mode (which root ignores).
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const DWORD error = ErrorFromErrno(errno);
    ::close(fd);
    SetLastError(error);
    return nullptr;
  }
  ::ioctl(fd, TIOCEXCL);

  termios t;
  if (::tcgetattr(fd, &t) == 0) {
    MakeRaw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
  }

  const int closeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int maskFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  bool ok = closeFd >= 0 && maskFd >= 0 && epollFd >= 0;
  if (ok) {
    epoll_event line{};
    line.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    line.data.fd = fd;
    epoll_event closing{};
    closing.events = EPOLLIN;
    closing.data.fd = closeFd;
    epoll_event masking{};
    masking.events = EPOLLIN;
    masking.data.fd = maskFd;
    ok = ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &line) == 0 &&
         ::epoll_ctl(epollFd, EPOLL_CTL_ADD, closeFd, &closing) == 0 &&
         ::epoll_ctl(epollFd, EPOLL_CTL_ADD, maskFd, &masking) == 0;
  }
  if (!ok) {
    const DWORD error = ErrorFromErrno(errno);
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);  // drops the lock
    if (closeFd >= 0) ::close(closeFd);
    if (maskFd >= 0) ::close(maskFd);
    if (epollFd >= 0) ::close(epollFd);
    SetLastError(error);
    return nullptr;
  }
  Claims().insert(fst.st_rdev);
  return std::make_shared<ComPort>(fd, fst.st_rdev, access, epollFd, closeFd, maskFd);
}

}  // namespace vplat

using vplat::PortOf;

extern "C" {

BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask) {
  auto port = PortOf(hFile);
  return port ? port->SetMask(dwEvtMask) : FALSE;
}

BOOL GetCommMask(HANDLE hFile, LPDWORD lpEvtMask) {
  auto port = PortOf(hFile);
  return port ? port->GetMask(lpEvtMask) : FALSE;
}

BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue) {
  auto port = PortOf(hFile);
  return port ? port->Setup(dwInQueue, dwOutQueue) : FALSE;
}

BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
  auto port = PortOf(hFile);
  return port ? port->SetTimeouts(lpCommTimeouts) : FALSE;
}

BOOL GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
  auto port = PortOf(hFile);
  return port ? port->GetTimeouts(lpCommTimeouts) : FALSE;
}

BOOL GetCommState(HANDLE hFile, LPDCB lpDCB) {
  auto port = PortOf(hFile);
  return port ? port->GetState(lpDCB) : FALSE;
}

BOOL SetCommState(HANDLE hFile, LPDCB lpDCB) {
  auto port = PortOf(hFile);
  return port ? port->SetState(lpDCB) : FALSE;
}

// Only the synchronous form: the port has no overlapped operations.
BOOL WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped) {
  auto port = PortOf(hFile);
  if (!port) return FALSE;
  if (!lpEvtMask || lpOverlapped) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return port->WaitEvent(lpEvtMask);
}

BOOL PurgeComm(HANDLE hFile, DWORD dwFlags) {
  auto port = PortOf(hFile);
  return port ? port->Purge(dwFlags) : FALSE;
}

}  // extern "C"

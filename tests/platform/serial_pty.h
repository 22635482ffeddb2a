// serial_pty.h - helpers of the serial port tests: a pseudo-terminal whose
// master side the test holds while the port under test opens the slave, and
// a blocking call run on its own thread whose wait in the kernel the test
// can see.
#pragma once

#include <vplat/hooks.h>
#include <vplat/win32.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace sertest {

// A call that never returns ends the program instead of hanging the suite.
constexpr auto kHangGuard = std::chrono::seconds(20);

[[noreturn]] inline void Hung(const char* what) {
  std::fprintf(stderr, "FATAL: %s\n", what);
  std::fflush(stderr);
  std::_Exit(2);
}

class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) Hung("no pseudo-terminal");
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) Hung("no pseudo-terminal name");
    slave_ = name;
  }
  ~Pty() { CloseMaster(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& Slave() const { return slave_; }
  int Master() const { return master_; }
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  void Send(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  // Exactly n bytes from the port's side (guarded against a hang).
  std::string Receive(size_t n) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (got.size() < n) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[4096];
        const ssize_t r = read(master_, buf, std::min(sizeof buf, n - got.size()));
        if (r > 0) got.append(buf, size_t(r));
        if (r <= 0) break;
      }
      if (std::chrono::steady_clock::now() > until) Hung("bytes did not arrive");
    }
    return got;
  }
  // The slave's line settings (a master reads its slave's termios).
  termios Termios() const {
    termios t{};
    tcgetattr(master_, &t);
    return t;
  }
  void SetSpeed(speed_t speed) {
    termios t = Termios();
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(master_, TCSANOW, &t);
  }

 private:
  int master_ = -1;
  std::string slave_;
};

inline HANDLE OpenPort(const char16_t* name, DWORD access = GENERIC_READ | GENERIC_WRITE) {
  return CreateFileW(name, access, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

inline std::string ReadAll(HANDLE port) {
  char buf[512];
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(port, buf, sizeof buf, &got, nullptr));
  return std::string(buf, got);
}

// The system call a thread of this process is blocked in, -1 if it runs.
inline long CurrentSyscall(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  f >> first;
  if (first.empty() || first == "running") return -1;
  return std::stol(first);
}

// A call of `fn` on its own thread, with that thread's last error.
template <class R>
class Call {
 public:
  template <class F>
  explicit Call(F fn) {
    result_ = std::async(std::launch::async, [this, fn] {
      tid_ = pid_t(syscall(SYS_gettid));
      R r = fn();
      lastError_ = GetLastError();
      return r;
    });
  }

  bool Done() { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  // True once the thread sleeps in one of `calls`; false if the call
  // returned instead.
  bool AwaitBlockedIn(const std::vector<long>& calls) {
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (tid_.load() == 0) sched_yield();
    for (;;) {
      if (Done()) return false;
      const long nr = CurrentSyscall(tid_.load());
      for (long c : calls)
        if (nr == c) return true;
      if (std::chrono::steady_clock::now() > until) Hung("call did not block");
      sched_yield();
    }
  }

  R Get() {
    if (result_.wait_for(kHangGuard) != std::future_status::ready) Hung("call did not return");
    return result_.get();
  }
  DWORD LastError() const { return lastError_; }

 private:
  std::atomic<pid_t> tid_{0};
  DWORD lastError_ = 0;
  std::future<R> result_;
};

// WaitCommEvent sleeps in epoll; reads and writes sleep in poll.
inline std::vector<long> EpollCalls() {
  std::vector<long> calls = {SYS_epoll_wait, SYS_epoll_pwait};
#ifdef SYS_epoll_pwait2
  calls.push_back(SYS_epoll_pwait2);
#endif
  return calls;
}
inline std::vector<long> PollCalls() { return {SYS_poll, SYS_ppoll}; }

}  // namespace sertest

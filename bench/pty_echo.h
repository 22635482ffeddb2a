// pty_echo.h - the floor of a host's turnaround on a pseudo-terminal: one
// thread on the slave side reads each byte and writes it straight back. The
// master side stamps as the simulated adapters do (after its write, after
// the read that brings the answer), so a host's turnaround that the adapter
// measured and an echo's round trip are the same kind of figure.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "sim/sim_common.h"

namespace bench {

class PtyEcho {
 public:
  PtyEcho() {
    char name[128] = {};
    termios tio{};
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0)
      return;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0 || ::tcgetattr(slave_, &tio) != 0) return;
    ::cfmakeraw(&tio);  // the same raw line the adapters set up
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(slave_, TCSANOW, &tio) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
    echo_ = std::thread([this] { Echo(); });
  }
  ~PtyEcho() {
    if (echo_.joinable()) {
      const std::uint8_t b = 1;
      [[maybe_unused]] ssize_t n = ::write(stop_[1], &b, 1);
      echo_.join();
    }
    for (int fd : {master_, slave_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  PtyEcho(const PtyEcho&) = delete;
  PtyEcho& operator=(const PtyEcho&) = delete;

  bool ok() const { return echo_.joinable(); }

  // `count` round trips of one byte, in µs each; empty when the line failed.
  std::vector<double> RoundTrips(int count) {
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
      std::uint8_t b = std::uint8_t(i);
      if (::write(master_, &b, 1) != 1) return {};
      const std::uint64_t sent = sim::MonotonicUs();
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1 || ::read(master_, &b, 1) != 1) return {};
      out.push_back(double(sim::MonotonicUs() - sent));
    }
    return out;
  }

 private:
  void Echo() {
    std::uint8_t buf[64];
    for (;;) {
      pollfd fds[2] = {{slave_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
      const ssize_t n = ::read(slave_, buf, sizeof buf);
      if (n <= 0 || ::write(slave_, buf, size_t(n)) != n) return;
    }
  }

  int master_ = -1;
  int slave_ = -1;
  int stop_[2] = {-1, -1};
  std::thread echo_;
};

// The value at fraction p (0..1) of the sorted values; 0 for none.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace bench

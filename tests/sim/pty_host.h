// A scripted host on the slave side of an adapter's pseudo-terminal, and a
// runner for conversations written as tables of bytes each way.
#ifndef VELMOR_TESTS_SIM_PTY_HOST_H
#define VELMOR_TESTS_SIM_PTY_HOST_H

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/sim_common.h"
#include "support/frames.h"

namespace simtest {

using sim::Bytes;

class PtyHost {
 public:
  explicit PtyHost(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd_, TCSANOW, &tio);
  }
  ~PtyHost() {
    if (fd_ >= 0) ::close(fd_);
  }
  PtyHost(const PtyHost&) = delete;
  PtyHost& operator=(const PtyHost&) = delete;

  bool ok() const { return fd_ >= 0; }

  void Send(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 1000);
      }
    }
  }

  // Reads until `count` bytes have come or `timeout` has passed without them.
  Bytes Read(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      std::uint8_t buf[512];
      const std::size_t want = std::min(sizeof buf, count - out.size());
      const ssize_t n = ::read(fd_, buf, want);
      if (n > 0) out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// One line of a conversation: who sends, and the bytes.
struct Say {
  enum Who { kHost, kAdapter } who;
  Bytes bytes;
};
inline Say H(Bytes b) { return {Say::kHost, std::move(b)}; }
inline Say A(Bytes b) { return {Say::kAdapter, std::move(b)}; }

// Plays the host's lines and checks the adapter's, in order.
inline void Converse(PtyHost& host, const std::vector<Say>& script) {
  for (std::size_t i = 0; i < script.size(); ++i) {
    const Say& s = script[i];
    if (s.who == Say::kHost) {
      host.Send(s.bytes);
    } else {
      ASSERT_EQ(sim::HexString(host.Read(s.bytes.size())), sim::HexString(s.bytes))
          << "adapter line " << i << " of the conversation";
    }
  }
}

using testframes::Concat;

}  // namespace simtest

#endif  // VELMOR_TESTS_SIM_PTY_HOST_H

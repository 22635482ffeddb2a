// shared.cpp - see shared.h.
#include "shared.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ldvtool {
namespace {

// How long a daemon may take to send its status: list never hangs on one
// that is stuck.
constexpr int kAnswerMs = 2000;
// A status larger than this is no status (31 interfaces with many clients
// stay far below).
constexpr std::size_t kMaxStatus = std::size_t(8) << 20;

}  // namespace

SharedInterfaces QuerySharedInterfaces() {
  SharedInterfaces s;
  const char* env = std::getenv("VELMOR_LDVD_DIR");
  // An empty variable counts as unset; the socket is then /run/velmor/.ldvd.
  s.socket = std::string(env && *env ? env : "/run/velmor") + "/.ldvd";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too, hence >=: with the 108 bytes of sun_path on Linux, the
  // longest path is 107 characters.
  if (s.socket.size() >= sizeof addr.sun_path) return s;  // no daemon can listen there
  std::memcpy(addr.sun_path, s.socket.c_str(), s.socket.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return s;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved before close(), which may change errno.
    const int e = errno;
    close(fd);
    // No socket, or one nobody listens on: no daemon runs.
    if (e != ENOENT && e != ECONNREFUSED && e != ENOTDIR) {
      // Something is there but cannot be reached. Marking the daemon as present makes
      // PrintSharedInterfaces show the error; otherwise it would print nothing.
      s.daemon = true;
      s.error = std::string("cannot connect: ") + std::strerror(e) +
                (e == EACCES ? " (members of the daemon's socket group, velmor by default, may)" : "");
    }
    return s;
  }
  s.daemon = true;
  std::string text;
  // One deadline covers the whole answer, not each read, so a daemon that sends a byte now and
  // then cannot stretch the wait. The steady clock ignores changes of the system time.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // With no time left, poll() is skipped and the result counts as a timeout; a negative timeout
    // would make it wait without limit. After 1500 ms, the next wait is at most 500 ms.
    const int ready = left.count() > 0 ? poll(&p, 1, int(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      s.error = "no answer within " + std::to_string(kAnswerMs) + " ms";
      break;
    }
    char buf[65536];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Nothing is sent on this connection: connecting is the whole request, and end of file marks
    // the end of the answer. A read error also ends the loop, and the parser then judges what has
    // arrived.
    if (n <= 0) break;
    text.append(buf, std::size_t(n));
    // Checked after each append, so text can pass the limit by at most one buffer before the loop
    // gives up.
    if (text.size() > kMaxStatus) {
      s.error = "its status is larger than " + std::to_string(kMaxStatus >> 20) + " MiB";
      break;
    }
  }
  close(fd);
  if (!s.error.empty()) return s;
  // The last argument turns exceptions off: malformed or cut-off text comes back as a discarded
  // value, tested next.
  const toolcli::Json status = toolcli::Json::parse(text, nullptr, false);
  if (status.is_discarded() || !status.is_object() || !status.contains("interfaces") ||
      !status["interfaces"].is_array()) {
    s.error = "its answer is no status";
    return s;
  }
  for (const auto& i : status["interfaces"]) {
    // An entry that is no object is skipped; the rest of the list still counts.
    if (!i.is_object()) continue;
    SharedInterface e;
    e.name = "NET/" + i.value("name", "");
    e.device = i.value("device", "");
    e.state = i.value("state", "");
    // The type is tested as well, so a reason that is null or absent leaves the field empty.
    if (i.contains("reason") && i["reason"].is_string()) e.reason = i["reason"].get<std::string>();
    if (i.contains("clients") && i["clients"].is_array()) e.clients = i["clients"].size();
    s.interfaces.push_back(e);
  }
  return s;
}

// Gives the interfaces alone. After an error the array is empty, just as when nothing is shared,
// so a caller that must tell these apart has to look at s.daemon and s.error.
toolcli::Json SharedInterfacesJson(const SharedInterfaces& s) {
  toolcli::Json list = toolcli::Json::array();
  for (const SharedInterface& i : s.interfaces)
    list.push_back({{"name", i.name},
                    {"device", i.device},
                    {"state", i.state},
                    {"reason", toolcli::StringOrNull(i.reason)},
                    {"clients", i.clients}});
  return list;
}

void PrintSharedInterfaces(const SharedInterfaces& s) {
  if (!s.daemon) return;
  std::printf("\nShared by the daemon ldvd (%s):\n", s.socket.c_str());
  if (!s.error.empty()) std::printf("  cannot list them: %s\n", s.error.c_str());
  else if (s.interfaces.empty()) std::printf("  none\n");
  for (const SharedInterface& i : s.interfaces) {
    // The reason, when there is one, shares the state's column as "state: reason". A text longer
    // than the column's 24 characters is not cut; it pushes the client count to the right.
    const std::string state = i.reason.empty() ? i.state : i.state + ": " + i.reason;
    std::printf("  %-16s %-20s %-24s %zu client%s\n", i.name.c_str(), i.device.c_str(), state.c_str(), i.clients,
                i.clients == 1 ? "" : "s");
  }
}

}  // namespace ldvtool

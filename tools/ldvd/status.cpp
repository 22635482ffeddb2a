// status.cpp - `ldvd status`: reads the running daemon's state from its
// control socket and prints it for people or (--json) for scripts.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "daemon.h"
#include "json_out.h"

namespace ldvd {

// Connects to the daemon's stream socket, reads until the daemon closes it and parses all of the
// text as one JSON object. Nothing is sent: connecting is the whole request. The object is then
// printed as JSON again, or as one line per interface with its clients below. Failures give exit
// code 1 and a message on stderr, so stdout carries nothing but the status.
int RunStatus(const std::string& socketDir, bool json) {
  const std::string path = socketDir + "/.ldvd";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy below takes the terminating zero too, so a path of exactly the array's size is
  // refused as well: with Linux's 108 bytes, 107 characters are the longest that fit.
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "ldvd status: the path %s is too long for a socket\n", path.c_str());
    return 1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Kept first, since close may change errno before the message is made.
    const int e = errno;
    close(fd);
    std::fprintf(stderr, "ldvd status: no daemon at %s (%s)%s\n", path.c_str(), std::strerror(e),
                 e == EACCES ? "; the socket's group may read it" : "");
    return 1;
  }
  std::string text;
  char buf[65536];
  // End of stream is the only mark that the status is complete. A read cut short by a signal is
  // repeated; another error ends the loop, and a half-received object then fails to parse below.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, std::size_t(n));
  }
  close(fd);
  // The false turns the parser's exceptions off: bad or empty text gives a discarded value, which
  // the next line tests.
  const toolcli::Json status = toolcli::Json::parse(text, nullptr, false);
  if (status.is_discarded() || !status.is_object() || !status.contains("interfaces")) {
    std::fprintf(stderr, "ldvd status: the daemon at %s gave no status it could read\n", path.c_str());
    return 1;
  }
  if (json) {
    std::fputs(toolcli::JsonText(status).c_str(), stdout);
    return 0;
  }
  std::printf("ldvd %d in %s\n", status.value("pid", 0), status.value("socket_dir", "").c_str());
  for (const auto& i : status["interfaces"]) {
    std::string state = i.value("state", "");
    // A reason that is absent or null leaves the state bare; get<std::string> would throw on a
    // null.
    if (i.contains("reason") && i["reason"].is_string()) state += ": " + i["reason"].get<std::string>();
    std::printf("%-12s %-16s %s", i.value("name", "").c_str(), i.value("device", "").c_str(), state.c_str());
    if (i.contains("neuron_id") && i["neuron_id"].is_string())
      std::printf("  (Neuron ID %s)", i["neuron_id"].get<std::string>().c_str());
    std::printf("\n");
    if (i["clients"].empty()) std::printf("  no clients\n");
    // A client with an address is shown by token and address, another by user and pid. The type of
    // each default (0u, 0ull, 0ll) is also the type passed to printf, so it must change together
    // with its format.
    for (const auto& c : i["clients"])
      std::printf("  client %u  %s  queue %zu bytes  received %llu  sent %llu  dropped %llu  "
                  "connected %lld s\n",
                  c.value("id", 0u),
                  (c.contains("address") ? "token " + c.value("token", "") + "  address " + c.value("address", "")
                                         : "user " + c.value("user", "") + "  pid " + std::to_string(c.value("pid", 0)))
                      .c_str(),
                  c.value("queue_bytes", std::size_t(0)),
                  c.value("received", 0ull), c.value("sent", 0ull), c.value("dropped", 0ull),
                  c.value("connected_s", 0ll));
  }
  return 0;
}

}  // namespace ldvd

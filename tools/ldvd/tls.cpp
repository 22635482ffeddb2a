// tls.cpp - see tls.h.
#include "tls.h"

#include <openssl/err.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ldvd {
namespace {

// Opens the listening sockets and reduces each OpenSSL call to one TlsIo value for an event loop.
// ParseListen makes the addresses that ListenTcp opens. Handshake, read and write share one
// pattern: empty the thread's OpenSSL error queue, make one call, and give any result but success
// to Outcome. Outcome leaves the reason of a failure in this per-thread string, which success does
// not clear and the next failure overwrites, so TlsReason belongs right after a kFailed.
thread_local std::string tReason;

// Takes the errors off the thread's queue, oldest first, and joins them with "; ". The queue is
// empty afterwards, so a second call returns "" and the callers then need a text of their own.
std::string QueuedErrors() {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    // "error:0A00010B:SSL routines::wrong version number": the last part.
    const char* reason = std::strrchr(buf, ':');
    if (!text.empty()) text += "; ";
    // Without text after the last colon the whole entry is used, so that an error is not lost from
    // the message.
    text += reason != nullptr && reason[1] != 0 ? reason + 1 : buf;
  }
  return text;
}

// Must follow the SSL call directly, on the same thread and with its return value: SSL_get_error
// also looks at the thread's error queue, and the system's reason is still in errno.
TlsIo Outcome(SSL* ssl, int rc) {
  const int e = SSL_get_error(ssl, rc);
  switch (e) {
    case SSL_ERROR_WANT_READ:
      return TlsIo::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return TlsIo::kWantWrite;
    // The peer closed the TLS stream in order, with a close_notify. A connection that just breaks
    // off ends in one of the failing cases.
    case SSL_ERROR_ZERO_RETURN:
      return TlsIo::kClosed;
    case SSL_ERROR_SYSCALL: {
      // Read before QueuedErrors, whose library calls may change errno.
      const int err = errno;
      tReason = QueuedErrors();
      if (tReason.empty()) tReason = rc == 0 || err == 0 ? "connection closed" : std::strerror(err);
      ERR_clear_error();
      return TlsIo::kFailed;
    }
    default:
      tReason = QueuedErrors();
      if (tReason.empty()) tReason = "TLS error " + std::to_string(e);
      return TlsIo::kFailed;
  }
}

}  // namespace

// Splits the text into host and port, checks the port, and appends only when all is well, so a
// refused text leaves *out as it was.
bool ParseListen(const std::string& text, std::vector<ListenAddress>* out, std::string* error) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find("]:");
    if (close == std::string::npos) {
      *error = "--listen '" + text + "': an IPv6 address is written [ADDR]:PORT";
      return false;
    }
    // For "[::1]:4000" close is 4: the host is the 3 characters from 1, "::1", and the port starts
    // at 6, "4000".
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // The split is at the last colon, so "::1:4000" leaves "::1" as the host. Since the same text
    // could be an address without a port, a colon left in the host is refused.
    if (host.find(':') != std::string::npos) {
      *error = "--listen '" + text + "': write an IPv6 address in brackets, [ADDR]:PORT";
      return false;
    }
  } else {
    port = text;
  }
  // At most five characters, all digits, are let through to stoul, so it cannot throw. The test of
  // the first character refuses 0 and forms such as "080".
  bool digits = !port.empty() && port.size() <= 5 && port[0] != '0';
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  // An empty host is accepted only from a bare PORT; ":4000" is refused, not read as the loopback
  // pair.
  if (!digits || std::stoul(port) > 65535 || (host.empty() && text.find(':') != std::string::npos)) {
    *error = "--listen needs [ADDR:]PORT with PORT from 1 to 65535, not '" + text + "'";
    return false;
  }
  if (host.empty()) {
    out->push_back({"127.0.0.1", port});
    out->push_back({"::1", port, true});
  } else {
    out->push_back({host, port});
  }
  return true;
}

// Stops at the first address that fails. Sockets opened before that stay in *fds, and closing them
// is left to the caller.
bool ListenTcp(const ListenAddress& where, std::vector<int>* fds, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(where.host.c_str(), where.port.c_str(), &hints, &list);
  if (rc != 0) {
    *error = "cannot listen on " + where.host + ":" + where.port + ": " + gai_strerror(rc);
    return false;
  }
  bool ok = true;
  int failure = 0;
  for (addrinfo* a = list; a != nullptr && ok; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    const int on = 1;
    if (fd >= 0) {
      // Both options must be set before bind. SO_REUSEADDR lets a restarted daemon bind while old
      // connections are in TIME_WAIT; IPV6_V6ONLY keeps a socket on [::] from taking the IPv4 port
      // as well, which would collide with an IPv4 listener.
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (a->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    // The tests stop at the first call that fails, so errno below belongs to that call.
    if (fd < 0 || bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 64) != 0) {
      sockaddr_storage ss{};
      std::memcpy(&ss, a->ai_addr, std::min<std::size_t>(a->ai_addrlen, sizeof ss));
      failure = errno;
      *error = "cannot listen on " + AddressText(ss) + ": " + std::strerror(failure);
      if (fd >= 0) close(fd);
      ok = false;
      break;
    }
    fds->push_back(fd);
  }
  freeaddrinfo(list);
  errno = failure;  // for the caller, which may accept a missing ::1
  return ok;
}

// IPv6 gets brackets to set its colons apart from the port's, the form ParseListen takes. Ports
// are stored in network byte order, hence ntohs. Other families give "?".
std::string AddressText(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "?";
}

SSL_CTX* MakeServerContext(const std::string& cert, const std::string& key, std::string* error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The message is built before the context is freed and empties the error queue. SSL_CTX_free
  // accepts null, so this also serves when SSL_CTX_new failed.
  const auto fail = [&](const std::string& what) {
    *error = what + ": " + QueuedErrors();
    SSL_CTX_free(ctx);
    return nullptr;
  };
  if (ctx == nullptr) return fail("cannot set up TLS");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Partial writes, so that a frame that the socket takes only in part
  // waits as the rest of it (the loop keeps the buffer).
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) return fail("cannot use the certificate " + cert);
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) return fail("cannot use the key " + key);
  // Needs both files loaded: it compares the key with the certificate's public key, so a mixed-up
  // pair is found at start and not at the first handshake.
  if (SSL_CTX_check_private_key(ctx) != 1) return fail("the key " + key + " does not belong to " + cert);
  return ctx;
}

TlsIo TlsHandshake(SSL* ssl) {
  // An error left by another connection on this thread would make SSL_get_error report this one as
  // failed when it only has to wait.
  ERR_clear_error();
  const int rc = SSL_do_handshake(ssl);
  return rc == 1 ? TlsIo::kDone : Outcome(ssl, rc);
}

// OpenSSL may hold decrypted bytes that did not fit the buffer, and the socket does not become
// readable again for those: read on until kWantRead.
TlsIo TlsRead(SSL* ssl, void* buffer, std::size_t size, std::size_t* n) {
  ERR_clear_error();
  const int rc = SSL_read_ex(ssl, buffer, size, n);
  return rc == 1 ? TlsIo::kDone : Outcome(ssl, rc);
}

// With partial writes on, kDone may come with *n below size, and the rest is still to be sent.
// After a want result the call must be repeated with the same bytes; they may have moved in
// memory.
TlsIo TlsWrite(SSL* ssl, const void* data, std::size_t size, std::size_t* n) {
  ERR_clear_error();
  const int rc = SSL_write_ex(ssl, data, size, n);
  return rc == 1 ? TlsIo::kDone : Outcome(ssl, rc);
}

std::string TlsReason() { return tReason; }

}  // namespace ldvd

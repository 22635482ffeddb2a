// remote.cpp - why a remote NET name did not open: its form, its token,
// the daemon's TCP port and its TLS certificate, each looked at now. The
// hello itself is not sent again: a refused token would count as another
// failure at the daemon and wait for its delay.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <velmor/ldv.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "explain.h"

namespace diagnose {
namespace {

// The limit holds for each address tried, not for the whole attempt: a name with two silent
// addresses can take 6 seconds. CheckTls also uses it, in whole seconds (3000 gives 3), as its
// receive timeout; a value below 1000 would become 0 there, which means no timeout at all.
constexpr int kConnectMs = 3000;

Explanation Say(int reason, std::string text) { return {reason, std::move(text)}; }

const char kForm[] =
    "\n  NET/HOST:PORT/NAME opens NAME of the daemon ldvd started with --listen PORT on HOST\n"
    "  (a DNS name, an IPv4 address or [IPv6]); the token comes from VELMOR_LDVD_TOKEN or the\n"
    "  file VELMOR_LDVD_TOKEN_FILE, the daemon's CA from VELMOR_LDVD_CA (else the system's store).";

// Cuts the part after NET/ at its last slash and checks both halves by form alone, without a
// lookup. On false the outputs may be partly filled. A text with no slash lands whole in both
// where and *name, and is refused by the name check, since the colon that the host part needs is
// no name character.
bool Split(const std::string& rest, std::string* host, std::string* port, std::string* name) {
  const auto slash = rest.rfind('/');
  const std::string where = rest.substr(0, slash);
  *name = rest.substr(slash + 1);
  // Brackets keep an IPv6 address's own colons apart from the one before the port: "[::1]:7000"
  // has "]:" at index 4, which gives host "::1" and port "7000".
  if (!where.empty() && where[0] == '[') {
    const auto close = where.find("]:");
    if (close == std::string::npos) return false;
    *host = where.substr(1, close - 1);
    *port = where.substr(close + 2);
  } else {
    // Without brackets exactly one colon is allowed, since a bare IPv6 address leaves open where
    // the address ends and the port begins.
    const auto colon = where.find(':');
    if (colon == std::string::npos || where.find(':', colon + 1) != std::string::npos) return false;
    *host = where.substr(0, colon);
    *port = where.substr(colon + 1);
  }
  // At most five characters, all digits, are established before std::stoul runs below, so it can
  // neither throw nor overflow. Refusing a leading '0' also rules out port 0.
  bool digits = !port->empty() && port->size() <= 5 && (*port)[0] != '0';
  for (char c : *port) digits = digits && c >= '0' && c <= '9';
  bool named = !name->empty() && name->size() <= 32 && (*name)[0] != '.';
  for (char c : *name)
    named = named && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == '-');
  return !host->empty() && digits && std::stoul(*port) <= 65535 && named;
}

// A TCP connection within kConnectMs, or -1 with errno's text in *why.
int Connect(const std::string& host, const std::string& port, std::string* why) {
  addrinfo hints{}, *list = nullptr;
  // No address family is set, so both IPv4 and IPv6 addresses may come back; the socket type keeps
  // each address from being listed once per protocol.
  hints.ai_socktype = SOCK_STREAM;
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    *why = std::string("the name ") + host + " does not resolve (" + gai_strerror(rc) + ")";
    return -1;
  }
  int fd = -1;
  // Addresses are tried in the resolver's order until one connects. When several fail, *why keeps
  // the text of the last failure.
  for (addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and poll sets the time limit instead of the
    // system's much longer one.
    const int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (s < 0) continue;
    int rc = connect(s, a->ai_addr, a->ai_addrlen);
    int err = errno;
    if (rc != 0 && err == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      // Stays in place when poll runs out of time; otherwise SO_ERROR overwrites it with the
      // outcome of the connect, where 0 means connected.
      err = ETIMEDOUT;
      if (poll(&p, 1, kConnectMs) == 1) {
        socklen_t len = sizeof err;
        getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
      }
      rc = err == 0 ? 0 : -1;
    }
    if (rc == 0) {
      // Blocking again, because CheckTls calls SSL_connect once and takes any result but 1 as a
      // failure; on a non-blocking socket it would stop at the first wait for data.
      fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
      fd = s;
    } else {
      *why = std::strerror(err);
      close(s);
    }
  }
  freeaddrinfo(list);
  return fd;
}

// The TLS handshake as the library makes it: "" when the daemon is
// trusted, else OpenSSL's reason.
std::string CheckTls(int fd, const std::string& host, const char* ca) {
  // The socket stays the caller's: SSL_set_fd does not hand over ownership, so SSL_free leaves it
  // open and ExplainRemote closes it.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  std::string why;
  if (ctx == nullptr) return "no TLS context";
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // With peer verification on, a bad chain or a wrong name makes SSL_connect itself fail, so no
  // separate check follows the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if ((ca ? SSL_CTX_load_verify_locations(ctx, ca, nullptr) : SSL_CTX_set_default_verify_paths(ctx)) != 1) {
    SSL_CTX_free(ctx);
    return ca ? std::string("the CA file ") + ca + " cannot be read" : "no system trust store";
  }
  SSL* ssl = SSL_new(ctx);
  timeval limit{kConnectMs / 1000, 0};
  // A peer that accepts the connection but sends nothing would otherwise block SSL_connect without
  // end.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSL_set_fd(ssl, fd);
  unsigned char buf[16];
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address must match an IP entry of the certificate, a name a DNS entry, so each needs its
  // own call. The server name extension goes out for names only, as TLS allows no address literals
  // in it.
  if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  // The error queue belongs to the thread; leftovers from earlier calls would otherwise be
  // reported as the reason for this handshake.
  ERR_clear_error();
  if (SSL_connect(ssl) != 1) {
    // The verify result comes first because it names the certificate problem, where the error
    // queue would only say that verification failed.
    const long verify = SSL_get_verify_result(ssl);
    const unsigned long e = ERR_peek_error();
    why = verify != X509_V_OK ? X509_verify_cert_error_string(verify)
          : e != 0 && ERR_reason_error_string(e) ? ERR_reason_error_string(e)
                                                 : "the handshake failed (is it a TLS port of ldvd?)";
  } else {
    SSL_shutdown(ssl);
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return why;
}

}  // namespace

// Runs the checks from the name outward and returns at the first that fails, so each message may
// rely on the earlier ones having passed. The result of the failed open is looked at only once the
// daemon has been reached and its certificate accepted.
Explanation ExplainRemote(const std::string& name, const std::string& rest, std::int32_t result) {
  const std::string head = "cannot open " + name + ": ";
  std::string host, port, iface;
  if (!Split(rest, &host, &port, &iface))
    return Say(VELMOR_REASON_BAD_NAME, head + "'" + rest +
                                           "' is not HOST:PORT/NAME (PORT 1 to 65535, NAME 1 to 32 of letters, "
                                           "digits, '_', '.', '-')." + kForm);
  // Split removed the brackets of an IPv6 host; they are put back so that the port stays readable
  // in the messages.
  const std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  const char* token = std::getenv("VELMOR_LDVD_TOKEN");
  const char* file = std::getenv("VELMOR_LDVD_TOKEN_FILE");
  // The file matters only when VELMOR_LDVD_TOKEN is unset or empty; a token given directly hides
  // any problem with the file.
  if ((token == nullptr || *token == 0) && file != nullptr && *file != 0) {
    struct stat st {};
    if (stat(file, &st) != 0)
      return Say(VELMOR_REASON_TOKEN_REFUSED, head + "the token file " + file + " (VELMOR_LDVD_TOKEN_FILE) cannot be read: " +
                                                  std::strerror(errno) + ".");
    // 044 is the read bit of the group and of others: mode 0640 leaves 040 and is refused, 0600
    // leaves 0 and passes.
    if (st.st_mode & 044) {
      char mode[8];
      // The mask drops the file type bits, so four octal digits and the terminator fit the buffer.
      std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
      return Say(VELMOR_REASON_TOKEN_REFUSED, head + "the token file " + file + " may be read by its group or others (mode " +
                                                  mode + "), so it is not used.\n  Make it the owner's only: chmod 600 " +
                                                  file);
    }
  }
  std::string why;
  const int fd = Connect(host, port, &why);
  if (fd < 0)
    return Say(VELMOR_REASON_NO_DAEMON, head + "no daemon ldvd answered at " + where + " (" + why +
                                            "; is it started with --listen, and does a firewall let PORT through?)." +
                                            kForm);
  const char* ca = std::getenv("VELMOR_LDVD_CA");
  // An empty variable counts as unset, which selects the system's store in CheckTls.
  if (ca != nullptr && *ca == 0) ca = nullptr;
  why = CheckTls(fd, host, ca);
  close(fd);
  if (!why.empty())
    return Say(VELMOR_REASON_NOT_TRUSTED,
               head + "the daemon at " + where + " is not trusted: " + why + ".\n  Its certificate must lead to " +
                   (ca ? std::string("the CA in ") + ca + " (VELMOR_LDVD_CA)" : "a CA of the system's store (or set VELMOR_LDVD_CA to the daemon's CA)") +
                   "\n  and name " + host + " in its subjectAltName.");
  if (result == LDV_DEVICE_ERROR)
    return Say(VELMOR_REASON_NO_ANSWER, head + "it reached the daemon at " + where + ", but its interface " + iface +
                                            " is not open at the moment\n  (see the daemon's log).");
  // Tested only here, so an unreachable daemon or a rejected certificate is reported before a
  // missing token.
  if ((token == nullptr || *token == 0) && (file == nullptr || *file == 0))
    return Say(VELMOR_REASON_TOKEN_REFUSED, head + "no token given: set VELMOR_LDVD_TOKEN to the token that 'ldvd token add' "
                                                "printed,\n  or VELMOR_LDVD_TOKEN_FILE to a file (mode 0600) that holds it.");
  return Say(VELMOR_REASON_TOKEN_REFUSED,
             head + "the daemon at " + where + " is reachable and trusted, but refused the open:\n  its token was refused "
                    "(a wrong or removed token), or it shares no interface " + iface + ".\n  The daemon's log says which.");
}

}  // namespace diagnose

// tls.h - ldvd's TCP listeners and the TLS of its remote clients
// (OpenSSL 3, TLS 1.2 or later), shaped for the daemon's non-blocking event
// loop: every call returns at once and says whether it must wait for the
// socket to become readable or writable.
#pragma once

#include <openssl/ssl.h>

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <vector>

namespace ldvd {

// One address to listen on, as getaddrinfo takes it.
struct ListenAddress {
  std::string host, port;
  // ::1 of "PORT" alone: a host without IPv6 listens on 127.0.0.1 only.
  bool optional = false;
};

// "--listen [ADDR:]PORT": PORT alone is 127.0.0.1 and ::1; "[ADDR6]:PORT"
// for an IPv6 address. False with a message.
bool ParseListen(const std::string& text, std::vector<ListenAddress>* out, std::string* error);

// A non-blocking listening TCP socket for each address the host resolves
// to (IPv6 sockets take IPv6 only); appends them, false with a message and
// errno of the failed call.
bool ListenTcp(const ListenAddress& where, std::vector<int>* fds, std::string* error);

// "127.0.0.1:40312", "[::1]:40312".
std::string AddressText(const sockaddr_storage& address);

// The server's context from the certificate chain and key (PEM files);
// null with a message.
SSL_CTX* MakeServerContext(const std::string& cert, const std::string& key, std::string* error);

// What a call on a client's TLS connection came to.
enum class TlsIo {
  kDone,       // bytes moved (or the handshake is complete)
  kWantRead,   // wait until the socket is readable
  kWantWrite,  // wait until the socket is writable
  kClosed,     // the peer ended the stream
  kFailed,     // the connection is broken: TlsReason() says why
};

TlsIo TlsHandshake(SSL* ssl);
// *n: bytes read or written when kDone.
TlsIo TlsRead(SSL* ssl, void* buffer, std::size_t size, std::size_t* n);
TlsIo TlsWrite(SSL* ssl, const void* data, std::size_t size, std::size_t* n);
// The reason of the last kFailed on this thread, for the log.
std::string TlsReason();

}  // namespace ldvd

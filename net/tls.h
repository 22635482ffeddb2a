// tls.h - the TLS of a remote NET connection, client side, over memory
// buffers (OpenSSL on Linux, SChannel on Windows), so that the link moves
// the bytes through its own socket handle and reader thread. Every call returns at once; one thread at a
// time (the opener, then the message thread) uses a session.
//
// The server's chain is checked against the PEM file caFile (or, when it
// is null, the system's trust store) and its certificate must name host
// (a DNS name, or an IP address matched as one); there is no way to skip
// the check. TLS 1.2 or later.
#pragma once

#include <vplat/win32.h>

#include <cstddef>

struct sNetTls;

// A session for host; null with the reason in why (e.g. the CA file cannot
// be read).
sNetTls* NetTlsCreate(const char* host, const char* caFile, char* why, size_t cap);
void NetTlsFree(sNetTls* tls);

// One step of the handshake: 1 done, 0 it waits for more bytes from the
// server (NetTlsFeed), -1 failed with the reason in why ("certificate has
// expired", "hostname mismatch", ...).
int NetTlsHandshake(sNetTls* tls, char* why, size_t cap);
// Bytes that came from the server.
void NetTlsFeed(sNetTls* tls, const BYTE* data, size_t n);
// Decrypted bytes into out: their count, 0 when none is whole yet, -1 when
// the server ended the session or broke it.
long NetTlsRead(sNetTls* tls, BYTE* out, size_t cap);
// Encrypts data for the server (always whole); false when the session is
// broken.
bool NetTlsWrite(sNetTls* tls, const BYTE* data, size_t n);
// Encrypted bytes that wait to go to the server, up to cap: their count.
size_t NetTlsTakeOutput(sNetTls* tls, BYTE* out, size_t cap);
// Frees what TLS keeps for the calling thread (its error queue), for a
// thread that lives on without TLS.
void NetTlsThreadDone();

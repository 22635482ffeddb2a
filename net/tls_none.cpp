// tls_none.cpp - where the build has no TLS (Windows): every session fails
// to start, so a remote NET name fails to open with its reason.
#include "net/tls.h"

#include <vplat/vtext.h>

sNetTls* NetTlsCreate(const char*, const char*, char* why, size_t cap) {
  vtFormatA(why, cap, "NO TLS IN THIS BUILD");
  return nullptr;
}
void NetTlsFree(sNetTls*) {}
int NetTlsHandshake(sNetTls*, char*, size_t) { return -1; }
void NetTlsFeed(sNetTls*, const BYTE*, size_t) {}
long NetTlsRead(sNetTls*, BYTE*, size_t) { return -1; }
bool NetTlsWrite(sNetTls*, const BYTE*, size_t) { return false; }
size_t NetTlsTakeOutput(sNetTls*, BYTE*, size_t) { return 0; }
void NetTlsThreadDone() {}

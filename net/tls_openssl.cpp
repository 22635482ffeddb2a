// tls_openssl.cpp - the client side of a remote NET connection's TLS with
// OpenSSL 3 over two memory BIOs; see tls.h.
#include "net/tls.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <vplat/vtext.h>

#include <arpa/inet.h>

#include <cstring>

// Runs the client side of TLS with no socket. NetTlsFeed puts the server's bytes into pIn, OpenSSL
// consumes them during the handshake or a read, and whatever it wants to send collects in pOut
// until NetTlsTakeOutput fetches it. The caller therefore drains the output after handshake steps
// and writes, or the server never sees them. Create comes first, then the handshake is repeated
// until it returns 1, then data flows.
struct sNetTls {
  SSL_CTX* pCtx = nullptr;
  SSL* pSsl = nullptr;
  BIO* pIn = nullptr;   // from the server, owned by pSsl
  BIO* pOut = nullptr;  // to the server, owned by pSsl
};

namespace {

// The first queued OpenSSL error as its reason text ("wrong version
// number"), or fallback.
void ErrorText(char* why, size_t cap, const char* fallback) {
  // The oldest queued error is usually the root cause, so it is peeked before the queue is
  // emptied.
  const unsigned long e = ERR_peek_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  vtFormatA(why, cap, "%s", reason != nullptr ? reason : fallback);
  ERR_clear_error();
}

bool IsAddress(const char* host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

}  // namespace

sNetTls* NetTlsCreate(const char* host, const char* caFile, char* why, size_t cap) {
  ERR_clear_error();
  sNetTls* t = new (std::nothrow) sNetTls;
  if (t == nullptr) {
    vtFormatA(why, cap, "OUT OF MEMORY");
    return nullptr;
  }
  t->pCtx = SSL_CTX_new(TLS_client_method());
  if (t->pCtx == nullptr) {
    ErrorText(why, cap, "no TLS context");
    NetTlsFree(t);
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(t->pCtx, TLS1_2_VERSION);
  SSL_CTX_set_verify(t->pCtx, SSL_VERIFY_PEER, nullptr);
  const int loaded = caFile != nullptr ? SSL_CTX_load_verify_locations(t->pCtx, caFile, nullptr)
                                       : SSL_CTX_set_default_verify_paths(t->pCtx);
  if (loaded != 1) {
    if (caFile != nullptr) vtFormatA(why, cap, "CANNOT READ CA FILE %s", caFile);
    else ErrorText(why, cap, "no system trust store");
    ERR_clear_error();
    NetTlsFree(t);
    return nullptr;
  }
  t->pSsl = SSL_new(t->pCtx);
  t->pIn = BIO_new(BIO_s_mem());
  t->pOut = BIO_new(BIO_s_mem());
  // Until SSL_set_bio hands them over, the BIOs are not pSsl's, so NetTlsFree would not release
  // them.
  if (t->pSsl == nullptr || t->pIn == nullptr || t->pOut == nullptr) {
    BIO_free(t->pIn);
    BIO_free(t->pOut);
    t->pIn = t->pOut = nullptr;
    ErrorText(why, cap, "no TLS session");
    NetTlsFree(t);
    return nullptr;
  }
  // An empty input BIO means "more to come", not the end of the stream.
  BIO_set_mem_eof_return(t->pIn, -1);
  SSL_set_bio(t->pSsl, t->pIn, t->pOut);
  X509_VERIFY_PARAM* param = SSL_get0_param(t->pSsl);
  const bool address = IsAddress(host);
  // The expected name becomes part of chain verification, so a mismatch fails the handshake
  // itself. Only a DNS name is also sent as SNI, which does not carry addresses.
  const int named = address ? X509_VERIFY_PARAM_set1_ip_asc(param, host) : X509_VERIFY_PARAM_set1_host(param, host, 0);
  if (named != 1 || (!address && SSL_set_tlsext_host_name(t->pSsl, host) != 1)) {
    ErrorText(why, cap, "bad host name");
    NetTlsFree(t);
    return nullptr;
  }
  SSL_set_connect_state(t->pSsl);
  return t;
}

void NetTlsFree(sNetTls* t) {
  if (t == nullptr) return;
  SSL_free(t->pSsl);  // and its BIOs
  SSL_CTX_free(t->pCtx);
  delete t;
}

int NetTlsHandshake(sNetTls* t, char* why, size_t cap) {
  // SSL_get_error also looks at this thread's error queue; a stale entry would turn a plain wait
  // for bytes into a failure.
  ERR_clear_error();
  // The first call finds pIn empty, leaves the ClientHello in pOut and ends in WANT_READ, hence 0.
  const int rc = SSL_do_handshake(t->pSsl);
  if (rc == 1) return 1;
  const int e = SSL_get_error(t->pSsl, rc);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
  // The verify result names the exact fault, where the queue would only say that verification
  // failed.
  const long verify = SSL_get_verify_result(t->pSsl);
  if (verify != X509_V_OK) {
    vtFormatA(why, cap, "%s", X509_verify_cert_error_string(verify));
    ERR_clear_error();
  } else {
    ErrorText(why, cap, "handshake failed");
  }
  return -1;
}

void NetTlsFeed(sNetTls* t, const BYTE* data, size_t n) {
  if (n != 0) BIO_write(t->pIn, data, int(n));
}

long NetTlsRead(sNetTls* t, BYTE* out, size_t cap) {
  ERR_clear_error();
  size_t got = 0;
  if (SSL_read_ex(t->pSsl, out, cap, &got) == 1) return long(got);
  // SSL_read_ex reports every failure as 0, so that is the value passed on.
  const int e = SSL_get_error(t->pSsl, 0);
  ERR_clear_error();
  return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

bool NetTlsWrite(sNetTls* t, const BYTE* data, size_t n) {
  ERR_clear_error();
  size_t done = 0;
  // The output BIO grows as needed: a write is whole or fails.
  const bool ok = SSL_write_ex(t->pSsl, data, n, &done) == 1 && done == n;
  ERR_clear_error();
  return ok;
}

size_t NetTlsTakeOutput(sNetTls* t, BYTE* out, size_t cap) {
  // An empty BIO reads as -1, returned as 0. With 5000 bytes waiting and cap 4096, calls give
  // 4096, 904, then 0.
  const int n = BIO_read(t->pOut, out, int(cap));
  return n > 0 ? size_t(n) : 0;
}

void NetTlsThreadDone() { OPENSSL_thread_stop(); }

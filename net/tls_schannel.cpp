// tls_schannel.cpp - the client side of a remote NET connection's TLS with
// Windows' own TLS (SChannel through SSPI) over memory buffers; see tls.h.
//
// SChannel is asked for TLS 1.2 (the version every SChannel since Windows 7
// and Wine's both speak through the classic credentials structure) and
// checks nothing itself: the server's chain and name are checked here after
// the handshake, against the CA file's certificates only when there is one,
// else against the system's roots.
#include "net/tls.h"

#include <vplat/vtext.h>

#define SECURITY_WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

struct sNetTls {
  CredHandle Cred{};
  CtxtHandle Ctx{};
  bool bCred = false, bCtx = false;
  bool bDone = false;    // the handshake is over and the server checked
  bool bBroken = false;  // failed, or the server ended the session
  std::wstring Host;
  HCERTSTORE hCa = nullptr;  // the CA file's certificates; null: the system's roots
  SecPkgContext_StreamSizes Sizes{};
  std::vector<BYTE> In;     // from the server, not yet taken by SChannel
  std::vector<BYTE> Plain;  // decrypted, not yet read
  size_t nPlainTaken = 0;
  std::vector<BYTE> Out;    // to the server
};

namespace {

constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;

void StatusText(char* why, size_t cap, SECURITY_STATUS st) {
  const char* text = nullptr;
  switch (st) {
    case SEC_E_ILLEGAL_MESSAGE: text = "illegal message"; break;
    case SEC_E_UNSUPPORTED_FUNCTION: text = "unsupported protocol"; break;
    case SEC_E_ALGORITHM_MISMATCH: text = "no common cipher"; break;
    case SEC_E_DECRYPT_FAILURE: text = "decryption failed"; break;
    case SEC_E_MESSAGE_ALTERED: text = "message altered"; break;
    case SEC_E_INVALID_TOKEN: text = "invalid token"; break;
    case SEC_I_INCOMPLETE_CREDENTIALS: text = "the server asks for a client certificate"; break;
    default: break;
  }
  if (text != nullptr) vtFormatA(why, cap, "%s", text);
  else vtFormatA(why, cap, "SCHANNEL ERROR 0x%08lX", static_cast<unsigned long>(st));
}

// Drops the first n bytes of v.
void Drop(std::vector<BYTE>* v, size_t n) { v->erase(v->begin(), v->begin() + static_cast<std::ptrdiff_t>(n)); }

// What an input buffer left over (SECBUFFER_EXTRA): the bytes to keep.
size_t Extra(const SecBuffer* buffers, int count) {
  for (int i = 0; i < count; ++i)
    if (buffers[i].BufferType == SECBUFFER_EXTRA) return buffers[i].cbBuffer;
  return 0;
}

// The certificates of the PEM file at path (UTF-8) into a new memory store;
// null when it cannot be read or holds none.
HCERTSTORE ReadCaFile(const char* path) {
  WCHAR wide[1200];
  if (MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, 1200) == 0) return nullptr;
  HANDLE f = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return nullptr;
  std::string text;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got != 0 && text.size() < (1u << 22)) text.append(buf, got);
  CloseHandle(f);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (store == nullptr) return nullptr;
  static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
  static const char kEnd[] = "-----END CERTIFICATE-----";
  int added = 0;
  for (size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
    const size_t end = text.find(kEnd, at);
    if (end == std::string::npos) break;
    const size_t stop = end + sizeof kEnd - 1;
    DWORD n = 0;
    const DWORD len = DWORD(stop - at);
    if (CryptStringToBinaryA(text.data() + at, len, CRYPT_STRING_BASE64HEADER, nullptr, &n, nullptr, nullptr)) {
      std::vector<BYTE> der(n);
      if (CryptStringToBinaryA(text.data() + at, len, CRYPT_STRING_BASE64HEADER, der.data(), &n, nullptr, nullptr) &&
          CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), n, CERT_STORE_ADD_ALWAYS, nullptr))
        ++added;
    }
    at = stop;
  }
  if (added == 0) {
    CertCloseStore(store, 0);
    return nullptr;
  }
  return store;
}

// The reason a chain is not trusted, as OpenSSL would word it, or null.
const char* ChainFault(DWORD errors, PCCERT_CONTEXT leaf) {
  if (errors & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "certificate signature failure";
  if (errors & CERT_TRUST_IS_REVOKED) return "certificate revoked";
  if (errors & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) return "unable to get local issuer certificate";
  if (errors & CERT_TRUST_IS_NOT_TIME_VALID) {
    const LONG when = CertVerifyTimeValidity(nullptr, leaf->pCertInfo);
    return when > 0 ? "certificate has expired" : when < 0 ? "certificate is not yet valid" : "a certificate of the chain has expired";
  }
  if (errors & (CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_IS_NOT_TIME_NESTED)) return "unsupported certificate purpose";
  if (errors & CERT_TRUST_IS_CYCLIC) return "certificate chain is cyclic";
  if (errors != 0) return "certificate chain not trusted";
  return nullptr;
}

// A DNS name of the certificate (maybe "*.rest", whose star stands for one
// whole leftmost label) matches host, ignoring case.
bool DnsMatches(const WCHAR* pattern, const std::wstring& host) {
  if (pattern[0] == L'*' && pattern[1] == L'.') {
    const size_t dot = host.find(L'.');
    return dot != std::wstring::npos && dot != 0 && lstrcmpiW(pattern + 1, host.c_str() + dot) == 0;
  }
  return lstrcmpiW(pattern, host.c_str()) == 0;
}

// The certificate's subjectAltName names host: an IP address entry equal
// to it when host is an address, else a DNS entry. (The common name does
// not count, as with OpenSSL's check on the other side.)
bool NameMatches(PCCERT_CONTEXT cert, const std::wstring& host) {
  BYTE address[16];
  DWORD addressLen = 0;
  if (InetPtonW(AF_INET, host.c_str(), address) == 1) addressLen = 4;
  else if (InetPtonW(AF_INET6, host.c_str(), address) == 1) addressLen = 16;
  const CERT_INFO* info = cert->pCertInfo;
  const CERT_EXTENSION* ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (ext == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
    return false;
  bool match = false;
  for (DWORD i = 0; i < names->cAltEntry && !match; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    if (addressLen != 0)
      match = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == addressLen &&
              std::memcmp(e.IPAddress.pbData, address, addressLen) == 0;
    else
      match = e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME && e.pwszDNSName != nullptr && DnsMatches(e.pwszDNSName, host);
  }
  LocalFree(names);
  return match;
}

// Checks the server's certificate after the handshake: its chain (to the
// CA file, or to a system root) and its name. False with the reason.
bool CheckServer(sNetTls* t, char* why, size_t cap) {
  PCCERT_CONTEXT cert = nullptr;
  if (QueryContextAttributesW(&t->Ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK || cert == nullptr) {
    vtFormatA(why, cap, "no server certificate");
    return false;
  }
  // What the server sent besides its own certificate, and the CA file's.
  HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  if (extra != nullptr) {
    if (cert->hCertStore != nullptr) CertAddStoreToCollection(extra, cert->hCertStore, 0, 0);
    if (t->hCa != nullptr) CertAddStoreToCollection(extra, t->hCa, 0, 0);
  }
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  bool ok = CertGetCertificateChain(nullptr, cert, nullptr, extra, &para, 0, nullptr, &chain) && chain != nullptr &&
            chain->cChain != 0 && chain->rgpChain[0]->cElement != 0;
  if (!ok) vtFormatA(why, cap, "certificate chain not built");
  if (ok) {
    DWORD errors = chain->TrustStatus.dwErrorStatus &
                   ~DWORD(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
    if (t->hCa != nullptr) {
      // With a CA file only its certificates are roots: the chain must end
      // at one of them (byte for byte), never at a system root.
      const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
      PCCERT_CONTEXT top = simple->rgpElement[simple->cElement - 1]->pCertContext;
      PCCERT_CONTEXT found =
          CertFindCertificateInStore(t->hCa, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, top, nullptr);
      const bool selfSigned = (simple->rgpElement[simple->cElement - 1]->TrustStatus.dwInfoStatus &
                               CERT_TRUST_IS_SELF_SIGNED) != 0;
      if (found != nullptr && selfSigned) errors &= ~DWORD(CERT_TRUST_IS_UNTRUSTED_ROOT);
      else errors |= CERT_TRUST_IS_UNTRUSTED_ROOT;
      if (found != nullptr) CertFreeCertificateContext(found);
    }
    if (const char* fault = ChainFault(errors, cert)) {
      vtFormatA(why, cap, "%s", fault);
      ok = false;
    }
  }
  if (ok && !NameMatches(cert, t->Host)) {
    vtFormatA(why, cap, "hostname mismatch");
    ok = false;
  }
  if (chain != nullptr) CertFreeCertificateChain(chain);
  if (extra != nullptr) CertCloseStore(extra, 0);
  CertFreeCertificateContext(cert);
  return ok;
}

}  // namespace

sNetTls* NetTlsCreate(const char* host, const char* caFile, char* why, size_t cap) {
  sNetTls* t = new (std::nothrow) sNetTls;
  if (t == nullptr) {
    vtFormatA(why, cap, "OUT OF MEMORY");
    return nullptr;
  }
  WCHAR wide[256];
  if (host == nullptr || MultiByteToWideChar(CP_UTF8, 0, host, -1, wide, 256) == 0) {
    vtFormatA(why, cap, "bad host name");
    NetTlsFree(t);
    return nullptr;
  }
  t->Host = wide;
  if (caFile != nullptr) {
    t->hCa = ReadCaFile(caFile);
    if (t->hCa == nullptr) {
      vtFormatA(why, cap, "CANNOT READ CA FILE %s", caFile);
      NetTlsFree(t);
      return nullptr;
    }
  }
  SCHANNEL_CRED cred{};
  cred.dwVersion = SCHANNEL_CRED_VERSION;
  cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  // The server is checked here (CheckServer), never skipped.
  cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  TimeStamp expiry;
  const SECURITY_STATUS st = AcquireCredentialsHandleW(nullptr, const_cast<LPWSTR>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                                       nullptr, &cred, nullptr, nullptr, &t->Cred, &expiry);
  if (st != SEC_E_OK) {
    StatusText(why, cap, st);
    NetTlsFree(t);
    return nullptr;
  }
  t->bCred = true;
  return t;
}

void NetTlsFree(sNetTls* t) {
  if (t == nullptr) return;
  if (t->bCtx) DeleteSecurityContext(&t->Ctx);
  if (t->bCred) FreeCredentialsHandle(&t->Cred);
  if (t->hCa != nullptr) CertCloseStore(t->hCa, 0);
  delete t;
}

int NetTlsHandshake(sNetTls* t, char* why, size_t cap) {
  if (t->bDone) return 1;
  if (t->bBroken) {
    vtFormatA(why, cap, "handshake failed");
    return -1;
  }
  // Each round takes one flight of the server's; a few suffice.
  for (int round = 0; round < 16; ++round) {
    const bool answer = t->bCtx;  // not the first call: it takes the server's bytes
    if (answer && t->In.empty()) return 0;
    SecBuffer in[2] = {{ULONG(t->In.size()), SECBUFFER_TOKEN, t->In.data()}, {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
    ULONG attributes = 0;
    const SECURITY_STATUS st =
        InitializeSecurityContextW(&t->Cred, t->bCtx ? &t->Ctx : nullptr, t->Host.data(), kContextFlags, 0, 0,
                                   t->bCtx ? &inDesc : nullptr, 0, &t->Ctx, &outDesc, &attributes, nullptr);
    if (out[0].pvBuffer != nullptr) {
      const BYTE* p = static_cast<const BYTE*>(out[0].pvBuffer);
      t->Out.insert(t->Out.end(), p, p + out[0].cbBuffer);
      FreeContextBuffer(out[0].pvBuffer);
    }
    if (st == SEC_E_INCOMPLETE_MESSAGE) return 0;  // the rest of the flight is to come
    if (st != SEC_E_OK && st != SEC_I_CONTINUE_NEEDED) {
      t->bBroken = true;
      StatusText(why, cap, st);
      return -1;
    }
    t->bCtx = true;
    if (answer) Drop(&t->In, t->In.size() - Extra(in, 2));
    if (st == SEC_I_CONTINUE_NEEDED) continue;
    // Done: what is left in In already belongs to the session.
    if (!CheckServer(t, why, cap) ||
        QueryContextAttributesW(&t->Ctx, SECPKG_ATTR_STREAM_SIZES, &t->Sizes) != SEC_E_OK) {
      if (why[0] == 0) vtFormatA(why, cap, "no stream sizes");
      t->bBroken = true;
      t->Out.clear();  // nothing more goes to a server that is not trusted
      return -1;
    }
    t->bDone = true;
    return 1;
  }
  t->bBroken = true;
  vtFormatA(why, cap, "handshake does not end");
  return -1;
}

void NetTlsFeed(sNetTls* t, const BYTE* data, size_t n) { t->In.insert(t->In.end(), data, data + n); }

long NetTlsRead(sNetTls* t, BYTE* out, size_t cap) {
  for (;;) {
    if (t->nPlainTaken < t->Plain.size()) {
      size_t n = t->Plain.size() - t->nPlainTaken;
      if (n > cap) n = cap;
      std::memcpy(out, t->Plain.data() + t->nPlainTaken, n);
      t->nPlainTaken += n;
      return long(n);
    }
    t->Plain.clear();
    t->nPlainTaken = 0;
    if (t->bBroken || !t->bDone) return -1;
    if (t->In.empty()) return 0;
    SecBuffer b[4] = {{ULONG(t->In.size()), SECBUFFER_DATA, t->In.data()},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
    const SECURITY_STATUS st = DecryptMessage(&t->Ctx, &desc, 0, nullptr);
    if (st == SEC_E_INCOMPLETE_MESSAGE) return 0;
    // The server's close (SEC_I_CONTEXT_EXPIRED), a broken record, or a
    // renegotiation, which the daemon never starts: the session is over.
    if (st != SEC_E_OK) {
      t->bBroken = true;
      return -1;
    }
    // The record was decrypted in place: its data lies inside In.
    for (const SecBuffer& s : b)
      if (s.BufferType == SECBUFFER_DATA && s.cbBuffer != 0) {
        const BYTE* p = static_cast<const BYTE*>(s.pvBuffer);
        t->Plain.assign(p, p + s.cbBuffer);
      }
    const size_t left = Extra(b, 4);
    if (left >= t->In.size() && t->Plain.empty()) {
      t->bBroken = true;  // nothing taken: it would go round for ever
      return -1;
    }
    Drop(&t->In, t->In.size() - left);
  }
}

bool NetTlsWrite(sNetTls* t, const BYTE* data, size_t n) {
  if (t->bBroken || !t->bDone) return false;
  const size_t most = t->Sizes.cbMaximumMessage;
  while (n != 0) {
    const size_t part = n < most ? n : most;
    const size_t at = t->Out.size();
    t->Out.resize(at + t->Sizes.cbHeader + part + t->Sizes.cbTrailer);
    BYTE* p = t->Out.data() + at;
    std::memcpy(p + t->Sizes.cbHeader, data, part);
    SecBuffer b[4] = {{t->Sizes.cbHeader, SECBUFFER_STREAM_HEADER, p},
                      {ULONG(part), SECBUFFER_DATA, p + t->Sizes.cbHeader},
                      {t->Sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, p + t->Sizes.cbHeader + part},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
    if (EncryptMessage(&t->Ctx, 0, &desc, 0) != SEC_E_OK) {
      t->Out.resize(at);
      t->bBroken = true;
      return false;
    }
    // The trailer may come out shorter than its room.
    t->Out.resize(at + b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer);
    data += part;
    n -= part;
  }
  return true;
}

size_t NetTlsTakeOutput(sNetTls* t, BYTE* out, size_t cap) {
  const size_t n = t->Out.size() < cap ? t->Out.size() : cap;
  if (n == 0) return 0;
  std::memcpy(out, t->Out.data(), n);
  Drop(&t->Out, n);
  return n;
}

void NetTlsThreadDone() {}

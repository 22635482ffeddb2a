// test_pki.h - a certificate authority and a server certificate made with
// OpenSSL when the test runs (no key is ever committed), written as PEM
// files into a directory of the test's own.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>
#include <vector>

namespace ldvdtest {

// Makes short-lived X.509 certificates in memory and writes them out as PEM. Ca and Server both go
// through Make, which generates a P-256 key, fills in and signs the certificate, and records the
// pair in made_. A server certificate needs its CA's Issued first, for the issuer name and the
// signing key. An Issued holds bare pointers that the destructor frees, so it is usable only while
// its TestPki lives.
class TestPki {
 public:
  struct Issued {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
  };

  ~TestPki() {
    for (Issued& i : made_) EVP_PKEY_free(i.key), X509_free(i.cert);
  }

  // A self-signed CA named cn.
  Issued Ca(const std::string& cn) { return Make(cn, nullptr, "critical,CA:TRUE", "critical,keyCertSign,cRLSign", ""); }
  // A server certificate signed by ca with the subjectAltName san
  // ("IP:127.0.0.1,DNS:localhost").
  Issued Server(const Issued& ca, const std::string& san) {
    return Make("ldvd test server", &ca, "critical,CA:FALSE", "critical,digitalSignature", san);
  }

  static bool WriteCert(const Issued& i, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    const bool ok = f != nullptr && PEM_write_X509(f, i.cert) == 1;
    if (f) std::fclose(f);
    return ok;
  }
  static bool WriteKey(const Issued& i, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    // The null cipher leaves the key unencrypted, so it loads without a passphrase.
    const bool ok = f != nullptr && PEM_write_PrivateKey(f, i.key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (f) std::fclose(f);
    return ok;
  }

 private:
  Issued Make(const std::string& cn, const Issued* issuer, const char* basic, const char* usage, const std::string& san) {
    Issued out;
    out.key = EVP_EC_gen("P-256");
    out.cert = X509_new();
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(out.cert, 2);
    // Serials follow made_: the first certificate gets 1, the next 2, so none repeats within one
    // TestPki.
    ASN1_INTEGER_set(X509_get_serialNumber(out.cert), long(made_.size() + 1));
    X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(out.cert), 86400);
    X509_set_pubkey(out.cert, out.key);
    X509_NAME* name = X509_get_subject_name(out.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Without an issuer the certificate names itself, and below signs with its own key.
    X509_set_issuer_name(out.cert, issuer ? X509_get_subject_name(issuer->cert) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer->cert : out.cert, out.cert, nullptr, nullptr, 0);
    std::vector<std::pair<int, std::string>> exts = {{NID_basic_constraints, basic}, {NID_key_usage, usage}};
    if (!san.empty()) exts.push_back({NID_subject_alt_name, san});
    for (const auto& [nid, value] : exts) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
      X509_add_ext(out.cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the names, dates and extensions set above.
    X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256());
    made_.push_back(out);
    return out;
  }
  std::vector<Issued> made_;
};

}  // namespace ldvdtest

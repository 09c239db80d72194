// Test support: a self-signed certificate and key for a TLS test server, made with OpenSSL.
// Header-only so that only tests and the simulated services include it.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zelvane {

struct TestCert {
  std::string certFile;    // PEM
  std::string keyFile;     // PEM
  std::string thumbprint;  // SHA-1 of the DER certificate, "AA:BB:..." upper case
};

// Writes cert.pem and key.pem into `dir`. `sans` are DNS names or IP addresses
// ("DNS:localhost", "IP:127.0.0.1"). Returns an empty certFile on failure.
inline TestCert makeTestCert(const std::string& dir, const std::string& cn,
                             const std::vector<std::string>& sans = {"DNS:localhost", "IP:127.0.0.1"}) {
  TestCert out;
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  if (!key || !x) return out;
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  std::string sanText;
  for (const auto& s : sans) sanText += (sanText.empty() ? "" : ",") + s;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  if (!sanText.empty()) {
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, sanText.c_str())) {
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE")) {
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());

  out.certFile = dir + "/cert.pem";
  out.keyFile = dir + "/key.pem";
  FILE* f = std::fopen(out.certFile.c_str(), "w");
  if (f) {
    PEM_write_X509(f, x);
    std::fclose(f);
  }
  f = std::fopen(out.keyFile.c_str(), "w");
  if (f) {
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  X509_digest(x, EVP_sha1(), md, &len);
  char buf[4];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", md[i]);
    if (i) out.thumbprint += ':';
    out.thumbprint += buf;
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace zelvane

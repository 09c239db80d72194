/*
 * Computes MD5 through OpenSSL's EVP interface: the constructor starts the digest, add feeds
 * chunks, and hex finishes it.
 */
#include "backup/md5.h"

namespace zelvane {

Md5::Md5() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr); }

std::string Md5::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_.get(), md, &n);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High half-byte first, so 0x3f gives "3f".
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

}  // namespace zelvane

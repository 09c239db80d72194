// MD5 over a stream of chunks, as the copy checksum and verification compute it.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace zelvane {

class Md5 {
 public:
  Md5();
  void add(std::span<const uint8_t> data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  // The digest of everything added, as 32 lower-case hexadecimal digits. Call once.
  std::string hex();

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

}  // namespace zelvane

/*
 * Builds the text that Decrypt reads. The plaintext is padded with zeros to whole blocks, and MD5
 * of the padded text is prepended. That body is encrypted block by block with AES-128-ECB under
 * MD5(key | salt), the salt goes in front, and the whole is base64 encoded. Any library failure
 * aborts.
 */
#include "aes/testing/encrypt.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>

namespace zelvane {
namespace {

std::string md5(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr) != 1) std::abort();
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

std::string Encrypt(std::string_view key, std::string_view plain, std::string_view salt) {
  if (salt.size() != 8) std::abort();
  std::string padded(plain);
  // For example, a 17-byte text gets 15 zeros (32 bytes), a 16-byte text none, and an empty text
  // none, so its body is the digest alone (24 bytes decoded).
  padded.append((16 - padded.size() % 16) % 16, '\0');
  std::string body = md5(padded) + padded;

  std::string k = md5(std::string(key) + std::string(salt));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string raw(salt);
  raw.resize(8 + body.size());
  int n = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(k.data()), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(raw.data() + 8), &n,
                        reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size())) != 1) {
    std::abort();
  }

  // 4 characters per 3 bytes rounded up, plus the terminating NUL that EVP_EncodeBlock writes. For
  // example, 40 bytes need 56 + 1.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(raw.data()),
                            static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string Encrypt(std::string_view key, std::string_view plain) {
  unsigned char salt[8];
  // The random salt is used for the 8-byte salt overload.
  if (RAND_bytes(salt, sizeof salt) != 1) std::abort();
  return Encrypt(key, plain, std::string_view(reinterpret_cast<char*>(salt), sizeof salt));
}

}  // namespace zelvane

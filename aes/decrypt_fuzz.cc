// Decrypt on arbitrary input must never crash, and every text the encrypting side makes must
// come back unchanged. Input: one byte giving the passphrase length, the passphrase, the rest
// the text to decrypt (and, as a secret, to encrypt and decrypt again).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "aes/decrypt.h"
#include "aes/testing/encrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t keyLen = data[0] % 64;
  if (size - 1 < keyLen) return 0;
  std::string key(reinterpret_cast<const char*>(data + 1), keyLen);
  std::string rest(reinterpret_cast<const char*>(data + 1 + keyLen), size - 1 - keyLen);

  auto [text, ok] = zelvane::Decrypt(key, rest);
  if (!ok && !text.empty()) std::abort();
  if (text.find('\0') != std::string::npos) std::abort();

  std::string secret = rest.substr(0, rest.find('\0'));
  std::string salt = (key + "saltsalt").substr(0, 8);
  auto [back, ok2] = zelvane::Decrypt(key, zelvane::Encrypt(key, secret, salt));
  if (!ok2 || back != secret) std::abort();
  return 0;
}

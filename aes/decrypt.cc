/*
 * Opens a secret: the base64 text is decoded, the AES-128 key is MD5 of the passphrase followed by
 * the 8 leading salt bytes, and the blocks after the salt are decrypted in place one by one (ECB,
 * no library padding). The first decrypted block must equal MD5 of the remaining blocks. The
 * secret is what follows it, up to the first zero byte. Once decryption has started, the derived
 * key and the decoded buffer are wiped with OPENSSL_cleanse on every way out.
 */
#include "aes/decrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace zelvane {
namespace {

constexpr size_t kSaltLen = 8;
constexpr size_t kDigestLen = 16;
constexpr size_t kBlock = 16;

// Standard base64 with padding. OpenSSL's decoder also skips blanks and stops at '-', which
// the format does not allow, so the alphabet is checked first; line breaks are tolerated.
bool base64Decode(std::string_view text, std::string& out) {
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              c == '=' || c == '\r' || c == '\n';
    if (!ok) return false;
  }
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
  if (!ctx) return false;
  EVP_DecodeInit(ctx.get());
  // Each 4 characters give at most 3 bytes, so this bounds the output, plus slack. For example, 56
  // characters reserve 42 + 80 bytes.
  out.assign(text.size() / 4 * 3 + 80, '\0');
  size_t done = 0;
  // Feeding the decoder 64 KiB at a time keeps every length within the int that EVP_DecodeUpdate
  // takes.
  constexpr size_t kChunk = 1 << 16;
  for (size_t at = 0; at < text.size(); at += kChunk) {
    int inLen = static_cast<int>(std::min(kChunk, text.size() - at));
    int n = 0;
    if (EVP_DecodeUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + done), &n,
                         reinterpret_cast<const unsigned char*>(text.data() + at), inLen) < 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  int n = 0;
  // The final call flushes the decoder's buffered group and fails on a group left incomplete, such
  // as text whose "=" padding was dropped.
  if (EVP_DecodeFinal(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + done), &n) < 0) return false;
  done += static_cast<size_t>(n);
  out.resize(done);
  return true;
}

bool md5(const unsigned char* data, size_t len, unsigned char out[kDigestLen]) {
  unsigned int n = 0;
  // The length check makes sure all 16 bytes of `out` were written.
  return EVP_Digest(data, len, out, &n, EVP_md5(), nullptr) == 1 && n == kDigestLen;
}

}  // namespace

std::pair<std::string, bool> Decrypt(std::string_view key, std::string_view cipher) {
  std::string raw;
  if (!base64Decode(cipher, raw)) return {"", false};
  size_t len = raw.size();
  // At least salt plus one block, which holds the digest, and whole blocks after the salt. For
  // example, 40 bytes leave 32, two blocks, and are accepted, while 25 bytes leave 17 and are
  // refused. INT_MAX bounds the int length passed to EVP_DecryptUpdate.
  if (len < kSaltLen + kDigestLen || (len - kSaltLen) % kBlock != 0 || len - kSaltLen > INT_MAX) return {"", false};
  auto* bytes = reinterpret_cast<unsigned char*>(raw.data());

  std::string keyed(key);
  keyed.append(raw, 0, kSaltLen);
  unsigned char k[kDigestLen];
  bool keyOk = md5(reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(), k);
  // The passphrase copy is wiped before the result is checked, so no path keeps it.
  OPENSSL_cleanse(keyed.data(), keyed.size());
  if (!keyOk) return {"", false};

  // ECB: every block on its own, no chaining and no initialisation vector.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int outLen = 0;
  // Padding is off because the format pads with zero bytes itself and the length is already whole
  // blocks. Output overwrites input in place, and all of it must come back.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, k, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_DecryptUpdate(ctx.get(), bytes + kSaltLen, &outLen, bytes + kSaltLen, static_cast<int>(len - kSaltLen)) == 1 &&
            static_cast<size_t>(outLen) == len - kSaltLen;
  OPENSSL_cleanse(k, sizeof k);
  if (!ok) {
    OPENSSL_cleanse(raw.data(), raw.size());
    return {"", false};
  }

  const size_t body = kSaltLen + kDigestLen;
  unsigned char digest[kDigestLen];
  // A wrong passphrase decrypts to noise, so the digest fails to match. CRYPTO_memcmp compares in
  // constant time.
  if (!md5(bytes + body, len - body, digest) || CRYPTO_memcmp(digest, bytes + kSaltLen, kDigestLen) != 0) {
    OPENSSL_cleanse(raw.data(), raw.size());
    return {"", false};
  }
  std::string_view secret(raw.data() + body, len - body);
  // With no zero byte, find gives npos and substr keeps everything, as for a 16-byte secret that
  // fills its block.
  secret = secret.substr(0, secret.find('\0'));
  std::string out(secret);
  OPENSSL_cleanse(raw.data(), raw.size());
  return {std::move(out), true};
}

}  // namespace zelvane

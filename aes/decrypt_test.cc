#include "aes/decrypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "aes/passphrase.h"
#include "aes/testing/encrypt.h"

namespace zelvane {
namespace {

const std::string kKey = "test.only.key@KAT.0001";
const std::string kSalt = "saltsalt";

std::string b64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string unb64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  // EVP_DecodeBlock counts the bytes that "=" padding stands for.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) out.pop_back();
  return out;
}

TEST(Decrypt, KnownAnswer) {
  // Made independently with the openssl command: MD5 of key and salt as the AES key, the body
  // MD5(secret | 15 zero bytes) | secret | 15 zero bytes, encrypted block by block.
  const std::string text = "c2FsdHNhbHS0gZxhkW68ol1iRWKXs6cUeLRHu+ly7AeFOz1NyBWLCEAEq9s3LDUl9gKe0TgCbM4=";
  auto [secret, ok] = Decrypt(kKey, text);
  EXPECT_TRUE(ok);
  EXPECT_EQ(secret, "secret-17-bytes!!");
  EXPECT_EQ(Encrypt(kKey, "secret-17-bytes!!", kSalt), text);
}

TEST(Decrypt, EverySecretLengthRoundTrips) {
  struct Case {
    std::string secret;
    size_t decoded;  // salt + digest + padded secret
  } cases[] = {
      {"", 24},
      {"a", 40},
      {std::string(15, 'x'), 40},
      {std::string(16, 'x'), 40},  // fills its block: no padding
      {std::string(17, 'x'), 56},  // 15 zero bytes follow, and are cut off
      {std::string(32, 'y'), 56},
      {std::string(33, 'y'), 72},
      {"p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac", 40},
  };
  for (const auto& c : cases) {
    std::string text = Encrypt(kKey, c.secret, kSalt);
    EXPECT_EQ(unb64(text).size(), c.decoded) << c.secret;
    auto [secret, ok] = Decrypt(kKey, text);
    EXPECT_TRUE(ok) << c.secret;
    EXPECT_EQ(secret, c.secret);
  }
}

TEST(Decrypt, DecodedLengthMustBeSaltPlusWholeBlocks) {
  std::string empty = unb64(Encrypt(kKey, "", kSalt));             // 24 bytes, valid
  std::string sixteen = unb64(Encrypt(kKey, std::string(16, 'z'), kSalt));  // 40 bytes, valid
  ASSERT_TRUE(Decrypt(kKey, b64(empty)).second);
  ASSERT_TRUE(Decrypt(kKey, b64(sixteen)).second);
  std::string cases[] = {
      empty.substr(0, 23),
      empty + "!",                      // 25: a valid text with a stray byte
      sixteen.substr(0, 32),
      sixteen + std::string(8, '\0'),   // 48
      "",
      kSalt,
  };
  for (const auto& raw : cases) {
    auto [secret, ok] = Decrypt(kKey, b64(raw));
    EXPECT_FALSE(ok) << raw.size();
    EXPECT_EQ(secret, "");
  }
}

TEST(Decrypt, WrongPassphraseOrDamagedTextFails) {
  passphraseSettings p = defaultPassphrases();
  std::string text = Encrypt(p.credentials, "smb-password", kSalt);
  EXPECT_EQ(Decrypt(p.credentials, text), std::make_pair(std::string("smb-password"), true));
  EXPECT_EQ(Decrypt(p.jobSpec, text), std::make_pair(std::string(), false));

  std::string raw = unb64(text);
  for (size_t at : {size_t{0}, size_t{7}, size_t{8}, size_t{23}, size_t{24}, raw.size() - 1}) {
    std::string damaged = raw;
    damaged[at] ^= 0x01;
    EXPECT_FALSE(Decrypt(p.credentials, b64(damaged)).second) << at;
  }
}

TEST(Decrypt, Base64MustBeStandardAndPadded) {
  std::string text = Encrypt(kKey, "abc", kSalt);  // 40 bytes: ends in "=="
  ASSERT_EQ(text.substr(text.size() - 2), "==");
  std::string noPad = text.substr(0, text.size() - 2);
  // The URL-safe alphabet: the first secret whose text holds a '+' or a '/'.
  std::string urlSafe;
  for (int i = 0; urlSafe.find_first_of("-_") == std::string::npos; ++i) {
    urlSafe = Encrypt(kKey, "k" + std::to_string(i), kSalt);
    for (auto& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  const std::string bad[] = {
      noPad,
      text.substr(0, 10) + " " + text.substr(10),
      text + "-QUJD",
      text + "QQ==",
      text.substr(0, 4) + "*" + text.substr(5),
      "====",
  };
  for (const auto& b : bad) EXPECT_FALSE(Decrypt(kKey, b).second) << b;
  EXPECT_FALSE(Decrypt(kKey, urlSafe).second);
  // Line breaks are tolerated, as base64 readers commonly do.
  EXPECT_EQ(Decrypt(kKey, text.substr(0, 20) + "\r\n" + text.substr(20)).first, "abc");
}

TEST(Decrypt, ZeroByteEndsTheSecret) {
  EXPECT_EQ(Decrypt(kKey, Encrypt(kKey, std::string("ab\0cd", 5), kSalt)), std::make_pair(std::string("ab"), true));
}

}  // namespace
}  // namespace zelvane

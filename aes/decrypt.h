// Decryption of the secrets that job files and the TAZ server hand over.
//
// An encrypted text is the base64 text (standard alphabet, "=" padding required) of
//   salt (8 bytes) | n >= 1 blocks of 16 bytes, each AES-128 encrypted on its own under
//   K = MD5(passphrase | salt).
// The decrypted blocks hold MD5 of everything after it (16 bytes), the secret, and zero bytes up
// to the end of the last block. A secret therefore never contains a zero byte.
//
// Thread safety: no shared state; any thread may call Decrypt at any time.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace zelvane {

// Returns the secret and true; on any failure (bad base64, wrong length, digest mismatch: a
// wrong passphrase or a damaged text) the empty text and false. Logs nothing.
std::pair<std::string, bool> Decrypt(std::string_view key, std::string_view cipher);

}  // namespace zelvane

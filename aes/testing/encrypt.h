// The encrypting side of the secret format that Decrypt reads, for tests and the simulated
// TAZ server only. The program itself never encrypts and never links this library.
#pragma once

#include <string>
#include <string_view>

namespace zelvane {

// Encrypts `plain` under `key` with the 8-byte `salt` and returns the base64 text.
// REQUIRES: salt.size() == 8. A zero byte in `plain` ends the secret that Decrypt returns.
std::string Encrypt(std::string_view key, std::string_view plain, std::string_view salt);

// As above with a random salt.
std::string Encrypt(std::string_view key, std::string_view plain);

}  // namespace zelvane

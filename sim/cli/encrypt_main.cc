// simencrypt: encrypts a test secret the way the TAZ server hands secrets over, so that scripts
// can write job files and credentials answers for the simulated platform.
//
//   simencrypt [--credentials] [SECRET]
//
// Without SECRET the secret is read from standard input (one line, its line break dropped).
// The job-file passphrase is used, or with --credentials the one of the credentials answer;
// both come from the program's passphrase settings. Prints the encrypted text and a line break.
#include <iostream>
#include <string>

#include "aes/passphrase.h"
#include "aes/testing/encrypt.h"

int main(int argc, char** argv) {
  bool credentials = false;
  std::string secret;
  bool haveSecret = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--credentials") {
      credentials = true;
    } else if (!haveSecret && (a.empty() || a[0] != '-')) {
      secret = a;
      haveSecret = true;
    } else {
      std::cerr << "usage: simencrypt [--credentials] [SECRET]\n";
      return 2;
    }
  }
  if (!haveSecret) std::getline(std::cin, secret);
  const std::string& key = credentials ? zelvane::credentialsPassphrase() : zelvane::jobSpecPassphrase();
  std::cout << zelvane::Encrypt(key, secret) << "\n";
  return 0;
}

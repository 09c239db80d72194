// The two passphrases the TAZ server encrypts secrets with.
//
// Each has a built-in deployment default. Either can be replaced in a settings file that only
// root can read: /etc/zelvane/passphrases, or the file that ZELVANE_PASSPHRASES_FILE names,
// with lines
//   jobSpecPassphrase=...        opens the passwords and the session id of the job file
//   credentialsPassphrase=...    opens the password of the server's credentials answer
// Blank lines and lines starting with '#' are skipped; blanks around keys and values are
// dropped. The file is honoured only when it is a regular file owned by root that grants
// nothing to group or others; otherwise the defaults stay and a warning (naming the file, never
// a value) is logged.
//
// The values are secrets: never log, show or copy them.
//
// Thread safety: the accessors read the file once, on first use, from any thread.
#pragma once

#include <string>

#include "err/err.h"

namespace zelvane {

struct passphraseSettings {
  std::string jobSpec;
  std::string credentials;
};

// The built-in defaults.
passphraseSettings defaultPassphrases();

// Reads the settings file at `path` over `out`. A missing file changes nothing and is no error.
// A file that is not honoured, or that holds a line it cannot read, leaves `out` unchanged and
// returns why (without any value).
error loadPassphrases(const std::string& path, passphraseSettings& out);

// The settings file in effect: $ZELVANE_PASSPHRASES_FILE when set and not empty, else
// /etc/zelvane/passphrases.
std::string passphrasesPath();

const std::string& jobSpecPassphrase();
const std::string& credentialsPassphrase();

}  // namespace zelvane

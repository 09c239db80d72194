// The credentials request: the user name and password of an SMB backup share, fetched from the
// TAZ server when the job names only where to ask (url, session id, API token).
//
// The server is trusted through the certificates of the install directory's certificate file
// when it exists, otherwise through the system's trust anchors; its chain and host name are
// verified in every case, and nothing turns that off. The password arrives encrypted and is
// decrypted with the credentials passphrase. Nothing of the request or the answer (session id,
// token, user, password) is ever logged.
#pragma once

#include <chrono>
#include <string>

#include "backup/spec.h"
#include "err/err.h"

namespace zelvane {

// INSTALL_DIR when set and non-empty, else "/opt/Corvant/TAZ/". File names are appended as
// they stand, so the value is expected to end with "/".
std::string getInstallDir();

// The TAZ server's certificate file: getInstallDir() + "etc/taz-server-cert.pem".
std::string tazCertificateFile();

// GETs creds.Url with the session id and token headers. Errors ("creds-https-..." codes) leave
// both texts empty; a URL that does not parse or is not https is refused before anything is
// sent ("creds-https-create-request-failed"). An answer, whatever its HTTP status, is no error:
// a missing or undecodable user name gives kNoSmbUser, an undecryptable password the empty text.
Err getCredentials(const SMBCredential& creds, std::string& username, std::string& password);

// The longest the request may take, from connecting to the answer's end; a request that takes
// longer fails as one that got no answer ("creds-https-request-failed").
inline constexpr std::chrono::minutes kCredentialsTimeLimit{10};
// Tests shorten the limit.
void setCredentialsTimeLimit(std::chrono::milliseconds limit);

// The user name given back when the answer names none; it names no user, so the mount that
// follows fails like one with wrong credentials.
inline constexpr const char* kNoSmbUser = "<no user>";

}  // namespace zelvane

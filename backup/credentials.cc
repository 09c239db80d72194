#include "backup/credentials.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <optional>

#include "aes/decrypt.h"
#include "aes/passphrase.h"
#include "backup/bounds.h"
#include "log/json.h"
#include "log/logger.h"
#include "net/http.h"

namespace zelvane {
namespace {

// An unparsable URL, or one of another scheme than https, is refused before any connection is
// tried: the request carries the session id and the API token.
error checkUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return Errors("cannot parse the URL");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  char* scheme = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  const std::string s = scheme ? scheme : "";
  curl_free(scheme);
  curl_url_cleanup(u);
  // The URL itself stays out of the message: errors end up in logs.
  if (rc != CURLUE_OK) return Errorf("parse URL: %v", curl_url_strerror(rc));
  if (s != "https") return Errorf("parse URL: scheme %q is not https", s);
  return nullptr;
}

std::atomic<long> timeLimitMs{std::chrono::duration_cast<std::chrono::milliseconds>(kCredentialsTimeLimit).count()};

}  // namespace

void setCredentialsTimeLimit(std::chrono::milliseconds limit) { timeLimitMs = static_cast<long>(limit.count()); }

std::string getInstallDir() {
  const char* dir = getenv("INSTALL_DIR");
  return dir && *dir ? dir : "/opt/Corvant/TAZ/";
}

std::string tazCertificateFile() { return getInstallDir() + "etc/taz-server-cert.pem"; }

Err getCredentials(const SMBCredential& creds, std::string& username, std::string& password) {
  username.clear();
  password.clear();

  HttpRequest req;
  std::string cert = tazCertificateFile();
  struct stat st;
  if (stat(cert.c_str(), &st) == 0) {
    Logger.Info("Using TAZ server certificate");
    req.trust.mode = HttpTrust::Mode::CAFile;
    req.trust.caFile = cert;
  } else {
    Logger.Warning("NO valid TAZ server certificate is available");
    req.trust.mode = HttpTrust::Mode::SystemStore;
  }
  // Until the answer is in, nothing else of the job goes on and no signal is acted on: a server
  // that accepts and never answers must not hold the job for ever.
  req.connectTimeoutMs = timeLimitMs;
  req.timeoutMs = timeLimitMs;
  req.maxBodyBytes = kMaxCredentialsAnswerBytes;
  req.method = "GET";
  req.url = creds.Url;
  req.headers = {{"Accept", "application/json"},
                 {"Content-Type", "application/json"},
                 {"X-Galleon-Sessionid", creds.SessionId},
                 {"X-Galleon-Api-Token", creds.Token}};
  if (error e = checkUrl(creds.Url)) return NewErr("creds-https-create-request-failed", e.Error());

  HttpResponse resp;
  if (error e = httpDo(req, resp)) {
    // A status line that arrived before the exchange broke means the body was cut short.
    if (resp.status != 0) return NewErr("creds-https-answer-body-empty", e.Error());
    return NewErr("creds-https-request-failed", e.Error());
  }

  // The answer's status is not judged: an answer without a user leads to a mount that fails
  // like one with wrong credentials.
  username = kNoSmbUser;
  std::optional<std::string> user, secret;
  if (!decodeFields(resp.body, {{"username", bind(user)}, {"password", bind(secret)}})) {
    if (user) username = *user;
    // An undecryptable password is the empty one; the mount then fails like a wrong one.
    if (secret) password = Decrypt(credentialsPassphrase(), *secret).first;
  }
  std::fill(resp.body.begin(), resp.body.end(), '\0');
  return nullptr;
}

}  // namespace zelvane

// The program's one HTTP(S) client: status posts, the credentials request and SOAP.
//
// httpDo makes a new connection per request; HttpSession keeps one between requests. No proxy;
// bounded connect and total time. TLS peers are always verified, in one of three ways:
//   - SystemStore: the system's trust anchors, and the host name;
//   - CAFile: the certificates of one file, and the host name;
//   - Thumbprint: the SHA-1 digest of the peer's certificate must match (hex, compared without
//     regard to case or colons); the host name is not checked, the pin is.
// Nothing turns verification off. Thread-safe: any thread may call httpDo at any time.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "err/err.h"

namespace zelvane {

struct HttpTrust {
  enum class Mode { SystemStore, CAFile, Thumbprint };
  Mode mode = Mode::SystemStore;
  std::string caFile;      // Mode::CAFile
  std::string thumbprint;  // Mode::Thumbprint
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  HttpTrust trust;
  long connectTimeoutMs = 10000;
  long timeoutMs = 60000;
  // The longest answer body taken: a longer one ends the exchange with an error that says so,
  // as soon as it is seen to be longer. Each caller sets the bound of the answers it expects.
  size_t maxBodyBytes = size_t{1} << 20;
  // For a caller that judges the answer by its status and reads its body at most in part: a
  // longer body is no error, resp.body keeps its first maxBodyBytes bytes, and the exchange
  // ends there without reading the rest.
  bool cutLongBody = false;
};

// The longest header section taken from an answer (all its lines together).
inline constexpr size_t kMaxHttpHeaderBytes = size_t{256} << 10;

struct HttpResponse {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received

  // The first header of that name (without regard to case), or "".
  std::string header(std::string_view name) const;
  // Every header of that name, in order (Set-Cookie may come more than once).
  std::vector<std::string> headerValues(std::string_view name) const;
};

// Performs one exchange. An error means no HTTP answer was received (connect, TLS, time-out);
// any HTTP status, 500 included, is a successful exchange whose status the caller judges.
// With an error, resp.status is non-zero when the answer's status line had arrived before the
// exchange broke off (a body cut short, or longer than req.maxBodyBytes without
// req.cutLongBody: "answer body longer than N bytes"), and 0 when no answer came at all.
error httpDo(const HttpRequest& req, HttpResponse& resp);

// Exchanges with one peer that share a connection, as a web-services session does: the
// connection made by the first request stays open for the next ones while the peer keeps it.
// Each new connection is verified as HttpTrust says (TLS sessions are not resumed). One caller
// at a time.
class HttpSession {
 public:
  HttpSession() = default;
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  error Do(const HttpRequest& req, HttpResponse& resp);

 private:
  void* handle_ = nullptr;  // the CURL handle, made by the first request
  std::string pin_;
};

// Escapes one URL path segment: everything but unreserved characters (letters, digits,
// "-", ".", "_", "~") becomes %XX, so "/" and ".." cannot change which path is asked.
// A segment of exactly "." or ".." is escaped whole.
std::string urlPathEscape(std::string_view segment);

// Lower-case hex SHA-1 of DER bytes; and the canonical form of a written thumbprint
// (colons and blanks dropped, lower case), as the pinning compares them.
std::string normalizeThumbprint(std::string_view tp);

}  // namespace zelvane

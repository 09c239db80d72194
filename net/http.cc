#include "net/http.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <memory>
#include <mutex>
#include <new>

#include "log/format.h"
#include "log/text.h"

namespace zelvane {
namespace {

std::once_flag curlInitOnce;

// What the callbacks of one exchange fill in, and the bounds they keep.
struct answerSink {
  CURL* curl;
  HttpResponse* resp;
  size_t maxBody;
  bool cutLongBody;
  bool sized = false;  // the body's room was made from its announced length
  size_t headerBytes = 0;
  const char* refused = nullptr;  // the part of the answer that went past its bound, and that bound
  size_t refusedBound = 0;
  bool cut = false;  // the body went past its bound and was cut there, as asked
  const char* outOfMemory = nullptr;  // the part of the answer that found no memory
};

// Keeps a piece of the answer; false when there was no memory for it. A failed allocation must
// not unwind through the library's frames (that ends the process): the exchange ends instead,
// as it does at a bound.
template <class Keep>
bool kept(answerSink* sink, const char* part, Keep keep) {
  try {
    keep();
    return true;
  } catch (const std::bad_alloc&) {
    sink->outOfMemory = part;
    return false;
  }
}

// Returning less than was given makes the library end the exchange.
size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* sink = static_cast<answerSink*>(ud);
  const size_t len = size * n;
  if (!sink->sized) {
    // Room for the whole body at once, as far as it is announced and within the bound: grown
    // piece by piece it would take up to twice its length while it moves.
    sink->sized = true;
    curl_off_t announced = -1;
    if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0 &&
        !kept(sink, "body", [&] {
          sink->resp->body.reserve(std::min(static_cast<size_t>(announced), sink->maxBody));
        }))
      return 0;
  }
  const size_t room = sink->maxBody - sink->resp->body.size();
  if (len <= room) return kept(sink, "body", [&] { sink->resp->body.append(p, len); }) ? len : 0;
  if (sink->cutLongBody) {
    if (kept(sink, "body", [&] { sink->resp->body.append(p, room); })) sink->cut = true;
  } else {
    sink->refused = "body";
    sink->refusedBound = sink->maxBody;
  }
  return 0;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* sink = static_cast<answerSink*>(ud);
  sink->headerBytes += size * n;
  if (sink->headerBytes > kMaxHttpHeaderBytes) {
    sink->refused = "headers";
    sink->refusedBound = kMaxHttpHeaderBytes;
    return 0;
  }
  HttpResponse* resp = sink->resp;
  std::string_view line(p, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    resp->headers.clear();  // a new response (after 100 Continue or a redirect)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  const bool stored = kept(sink, "headers", [&] { resp->headers.emplace_back(std::string(name), std::string(value)); });
  return stored ? size * n : 0;
}

// Pinned peers: the chain is not judged; the leaf certificate's SHA-1 must equal the pin.
int verifyPinned(X509_STORE_CTX* ctx, void* arg) {
  const std::string* want = static_cast<const std::string*>(arg);
  X509* cert = X509_STORE_CTX_get0_cert(ctx);
  if (!cert) return 0;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!X509_digest(cert, EVP_sha1(), md, &len)) return 0;
  static const char* hex = "0123456789abcdef";
  std::string got;
  for (unsigned i = 0; i < len; ++i) {
    got += hex[md[i] >> 4];
    got += hex[md[i] & 15];
  }
  if (got != *want) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

CURLcode onSslCtx(CURL*, void* sslctx, void* arg) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslctx), verifyPinned, arg);
  return CURLE_OK;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return "";
}

std::vector<std::string> HttpResponse::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) out.push_back(v);
  return out;
}

std::string normalizeThumbprint(std::string_view tp) {
  std::string out;
  for (char c : tp) {
    if (c == ':' || c == ' ') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string urlPathEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  bool dots = s == "." || s == "..";
  for (unsigned char c : s) {
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '~' || (c == '.' && !dots);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {

void initCurlOnce() {
  std::call_once(curlInitOnce, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // With CURLOPT_NOSIGNAL the library leaves SIGPIPE alone, and a TLS write to a peer that
    // has just closed would end the whole process. A failed write must be an error instead.
    signal(SIGPIPE, SIG_IGN);
  });
}

// One exchange on handle c into an empty resp. `pin` holds the normalized thumbprint while the
// handle may make connections. With keepConnection the connection stays open for the handle's
// next exchange with the same peer; TLS sessions are never resumed, so every new connection is
// verified.
error perform(CURL* c, const HttpRequest& req, HttpResponse& resp, std::string& pin, bool keepConnection) {
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, keepConnection ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, keepConnection ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, req.connectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.timeoutMs);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  answerSink sink{c, &resp, req.maxBodyBytes, req.cutLongBody};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);

  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  switch (req.trust.mode) {
    case HttpTrust::Mode::SystemStore:
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
      break;
    case HttpTrust::Mode::CAFile:
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
      curl_easy_setopt(c, CURLOPT_CAINFO, req.trust.caFile.c_str());
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
      break;
    case HttpTrust::Mode::Thumbprint:
      pin = normalizeThumbprint(req.trust.thumbprint);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
      // The pin alone decides; loading the system's anchors for every request would only cost.
      curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSslCtx);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &pin);
      break;
  }

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }

  struct curl_slist* hdrs = nullptr;
  bool hasExpect = false;
  for (const auto& [k, v] : req.headers) {
    if (equalFold(k, "Expect")) hasExpect = true;
    // "Name:" alone would tell curl to drop the header; "Name;" sends it with an empty value.
    hdrs = curl_slist_append(hdrs, (v.empty() ? k + ";" : k + ": " + v).c_str());
  }
  if (!hasExpect) hdrs = curl_slist_append(hdrs, "Expect:");  // no 100-continue round trip
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hdrGuard(hdrs, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);

  CURLcode rc = curl_easy_perform(c);
  // With an error, non-zero when a status line had arrived: the exchange broke off during the answer.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  // A body cut at its bound, as the caller asked, ends the exchange as the library's write error.
  if (sink.cut && rc == CURLE_WRITE_ERROR) return nullptr;
  if (rc != CURLE_OK) {
    if (sink.refused || sink.outOfMemory) {
      std::string().swap(resp.body);
      if (sink.outOfMemory) return Errorf("answer %s not kept: out of memory", sink.outOfMemory);
      return Errorf("answer %s longer than %d bytes", sink.refused, sink.refusedBound);
    }
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // The URL is left out: its path may carry a session id.
    return Errors(why);
  }
  return nullptr;
}

}  // namespace

error httpDo(const HttpRequest& req, HttpResponse& resp) {
  initCurlOnce();
  resp = HttpResponse{};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return Errors("cannot create an HTTP handle");
  std::string pin;
  return perform(h.get(), req, resp, pin, false);
}

HttpSession::~HttpSession() {
  if (handle_) curl_easy_cleanup(handle_);
}

error HttpSession::Do(const HttpRequest& req, HttpResponse& resp) {
  initCurlOnce();
  resp = HttpResponse{};
  if (handle_) {
    curl_easy_reset(handle_);  // options only: the open connection stays
  } else if (!(handle_ = curl_easy_init())) {
    return Errors("cannot create an HTTP handle");
  }
  return perform(handle_, req, resp, pin_, true);
}

}  // namespace zelvane

// The chat-webhook outputs. "jianliao" posts the message as a form with author, title and text;
// "slack" posts one form field "payload" holding {"text": ...}. Both put the short local time
// before the message, keep no state between messages and never retry.
#include "log/webhook.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "log/logger.h"
#include "log/outputs.h"

namespace zelvane {
namespace {

// Runs curl_global_init once per process, even when several threads post their first message at
// the same moment; every later call returns at once.
void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Escapes byte by byte: unreserved bytes stay, space becomes "+", and any other byte becomes "%"
// and its high and low nibble in hex. For example, 0xC3 gives "%C3" (12 → 'C', 3 → '3'), and "+"
// itself gives "%2B", so it is not read back as a space.
std::string queryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Keeps the status line of the last answer (after redirects and interim answers).
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  // Only status lines are kept, and a later one overwrites an earlier one: "HTTP/1.1 404 Not
  // Found\r\n" leaves "404 Not Found", which postWebhookForm puts in its error text.
  if (line.rfind("HTTP/", 0) == 0) {
    size_t sp = line.find(' ');
    std::string status = sp == std::string::npos ? "" : line.substr(sp + 1);
    while (!status.empty() && (status.back() == '\r' || status.back() == '\n' || status.back() == ' ')) status.pop_back();
    *static_cast<std::string*>(user) = status;
  }
  return size * n;
}

// Takes the answer body and discards it, so the library's default does not write it to standard
// output; returning the full length lets the exchange finish.
size_t dropBody(char*, size_t size, size_t n, void*) { return size * n; }

class JLWriter : public LogAdapter {
 public:
  void Destroy() override {}
  void Flush() override {}
  error Init(const std::string& config) override {
    return readSettings(config, {
                             {"authorname", bind(AuthorName)},
                             {"title", bind(Title)},
                             {"webhookurl", bind(WebhookURL)},
                             {"redirecturl", bind(RedirectURL)},
                             {"imageurl", bind(ImageURL)},
                             {"level", bind(Level)},
                         });
  }
  error WriteMsg(LogTime when, const std::string& msg, int level) override {
    // A message whose level number exceeds the configured one is dropped and reported as success.
    // With level 4, a message of level 6 is dropped and one of level 4 is posted.
    if (level > Level) return nullptr;
    std::map<std::string, std::string> form = {
        {"authorName", AuthorName}, {"title", Title}, {"text", shortLocalTime(when) + " " + msg}};
    // Optional fields are added only when set, so an empty setting sends no empty field.
    if (!RedirectURL.empty()) form["redirectUrl"] = RedirectURL;
    if (!ImageURL.empty()) form["imageUrl"] = ImageURL;
    return postWebhookForm(WebhookURL, form);
  }

 private:
  std::string AuthorName, Title, WebhookURL, RedirectURL, ImageURL;
  int64_t Level = LevelDebug;
};

class SLACKWriter : public LogAdapter {
 public:
  void Destroy() override {}
  void Flush() override {}
  error Init(const std::string& config) override {
    return readSettings(config, {{"webhookurl", bind(WebhookURL)}, {"level", bind(Level)}});
  }
  error WriteMsg(LogTime when, const std::string& msg, int level) override {
    if (level > Level) return nullptr;
    // The JSON text becomes the value of the one field "payload", so it is form-escaped a second
    // time on top of the JSON escaping of the message.
    std::string payload = jsonDump(ojson{{"text", shortLocalTime(when) + " " + msg}});
    return postWebhookForm(WebhookURL, {{"payload", payload}});
  }

 private:
  std::string WebhookURL;
  int64_t Level = LevelDebug;
};

}  // namespace

// Fields come out in std::map key order. An empty map gives an empty body, and an empty value
// gives "key=". For example, {"b":"x y","a":"1"} gives "a=1&b=x+y".
std::string encodeForm(const std::map<std::string, std::string>& form) {
  std::string body;
  for (const auto& [k, v] : form) {
    if (!body.empty()) body += '&';
    body += queryEscape(k) + "=" + queryEscape(v);
  }
  return body;
}

error postWebhookForm(const std::string& url, const std::map<std::string, std::string>& form) {
  curlGlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return Errorf("Post %q: cannot make an HTTP client", url);
  // body must outlive curl_easy_perform, because CURLOPT_POSTFIELDS points at its bytes without
  // copying them.
  std::string body = encodeForm(form);
  std::string status;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed, at most 10 in a row; after a 307 the POST and its body go again to the
  // new location.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // No "Expect: 100-continue" wait before larger bodies.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(curl_slist_append(nullptr, "Expect:"),
                                                                      curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &status);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, dropBody);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // errbuf names details of this failure; when the library left it empty, the generic text of
    // the code is used instead.
    return Errorf("Post %q: %s", url, std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // Every status other than 200 is a failure, 201 included, for example "Post webhook failed 404
  // Not Found 404".
  if (code != 200) return Errorf("Post webhook failed %s %d", status, code);
  return nullptr;
}

std::unique_ptr<LogAdapter> newJLWriter() { return std::make_unique<JLWriter>(); }
std::unique_ptr<LogAdapter> newSLACKWriter() { return std::make_unique<SLACKWriter>(); }

}  // namespace zelvane

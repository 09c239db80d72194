/*
 * Serves each accepted connection on its own thread: acceptLoop polls a listening socket together
 * with the read end of the stop pipe, accepts, and hands the descriptor to handle. handle does the
 * TLS handshake when the listener has a context, reads one request with readRequest, records it
 * and writes the answer that answer chooses. State shared with connection threads sits under two
 * mutexes: mu_ guards the changeable options, the recorded requests, the record file and
 * stopping_, while connMu_ guards the connection list and stopped_. Stop first wakes delayed
 * answers through stopping_, then ends the accept loops through the pipe and shuts down unfinished
 * connections, and it joins every thread before closing descriptors and the record file.
 */
#include "sim/taz/taz_server.h"

#include <csignal>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>

#include "aes/passphrase.h"
#include "aes/testing/encrypt.h"

namespace zelvane::sim {
namespace {

// Bounds on one request: the head is refused once more than 64 KiB is buffered without a blank
// line, and a Content-Length above 64 MiB is refused before any body is read.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 64 * 1024 * 1024;

// ASCII case-insensitive comparison, used for header names and for the few header values checked;
// the cast to unsigned char keeps tolower defined for bytes above 127.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Strips leading blanks and tabs and trailing blanks, tabs and carriage returns, so the value part
// " v \t" is recorded as "v", and an empty value stays empty.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Any status not listed, such as 418, gets the reason phrase "Status".
const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// One accepted connection, plain or TLS.
class Conn {
 public:
  // Owns only the SSL object; the descriptor is closed by the connection thread in acceptLoop,
  // under connMu_, after handle returns.
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  // Maps SSL_read onto recv's convention: a clean TLS close (ZERO_RETURN) reads as 0 and every
  // other failure as -1, so readRequest treats both transports alike.
  ssize_t read(char* p, size_t n) {
    if (!ssl_) return ::recv(fd_, p, n, 0);
    int r = SSL_read(ssl_, p, static_cast<int>(n));
    return r > 0 ? r : (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
  }
  // Loops because send may write fewer bytes than asked; MSG_NOSIGNAL keeps a vanished client from
  // raising SIGPIPE on the plain path, and any write of zero or less gives false.
  bool writeAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t w = ssl_ ? SSL_write(ssl_, s.data() + off, static_cast<int>(s.size() - off))
                       : ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Reads one request as it was sent: the request line, the header lines unchanged (names and
// values as they came, empty values kept, nothing decoded) and a Content-Length body.
// Sends "100 Continue" when the client waits for it. False when the request is unreadable.
bool readRequest(Conn& c, TazRequest& r) {
  std::string buf;
  size_t headEnd;
  char chunk[4096];
  // Reads until the blank line that ends the head; bytes read past it are the start of the body
  // and are kept.
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so the buffer may pass kMaxHead by up to one chunk before the
    // request is refused.
    if (buf.size() > kMaxHead) return false;
    ssize_t n = c.read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  std::string head = buf.substr(0, headEnd);
  std::string body = buf.substr(headEnd + 4);

  size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  // The method ends at the first space and the target at the last, so "POST /a b HTTP/1.1" yields
  // the target "/a b"; a line with only one space is refused.
  size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  r.method = requestLine.substr(0, sp1);
  r.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);

  // Header lines start after the request line; a line without a colon is skipped, and repeated
  // names are all kept in their order.
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string_view line(head.data() + pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) r.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
    pos = e + 2;
  }

  bool found = false;
  std::string te = r.header("Transfer-Encoding", &found);
  if (found && !ieq(te, "identity")) return false;  // no client of ours sends chunked bodies
  size_t want = 0;
  std::string cl = r.header("Content-Length", &found);
  if (found) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(cl.c_str(), &end, 10);
    // For example "12abc" leaves end on 'a' and is refused; an empty value is refused explicitly
    // because strtoull would read it as 0.
    if (cl.empty() || *end || v > kMaxBody) return false;
    want = static_cast<size_t>(v);
  }
  // 100 Continue goes out only while body bytes are still missing; a client that sent the whole
  // body with the head gets no interim answer.
  if (ieq(r.header("Expect"), "100-continue") && body.size() < want &&
      !c.writeAll("HTTP/1.1 100 Continue\r\n\r\n"))
    return false;
  while (body.size() < want) {
    ssize_t n = c.read(chunk, sizeof chunk);
    if (n <= 0) return false;
    body.append(chunk, static_cast<size_t>(n));
  }
  // Drops bytes beyond Content-Length, such as the start of a second request, since one request is
  // served per connection.
  body.resize(want);
  r.body = std::move(body);
  return true;
}

// An answer without an end: blanks until the client goes away (or the server stops, which
// shuts the connection down).
void writeEndlessAnswer(Conn& c) {
  // The body opens with "{" and then grows by 64 KiB of spaces per write; the loop ends only when
  // a write fails, which the 10-second send timeout set in handle or the shutdown done by Stop
  // brings about.
  if (!c.writeAll("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{")) return;
  const std::string blanks(65536, ' ');
  while (c.writeAll(blanks)) {
  }
}

// Every answer states its length and closes the connection, so the client reads exactly
// body.size() bytes.
bool writeAnswer(Conn& c, int status, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  return c.writeAll(out);
}

}  // namespace

// Returns the first match, so of two headers named "X-A" only the earlier value is seen.
std::string TazRequest::header(std::string_view name, bool* found) const {
  for (const auto& [k, v] : headers) {
    if (ieq(k, name)) {
      if (found) *found = true;
      return v;
    }
  }
  if (found) *found = false;
  return "";
}

// ordered_json keeps keys in insertion order, and headers become an array of [name, value] pairs
// so duplicates and their order survive.
std::string TazRequest::jsonLine() const {
  nlohmann::ordered_json j;
  j["scheme"] = scheme;
  j["port"] = port;
  j["method"] = method;
  j["target"] = target;
  nlohmann::ordered_json h = nlohmann::ordered_json::array();
  for (const auto& [k, v] : headers) h.push_back({k, v});
  j["headers"] = h;
  j["body"] = body;
  // The replace handler turns invalid UTF-8 in a body or header into U+FFFD instead of throwing,
  // so any parsed request can be written to the record file.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TazServer::TazServer() = default;

TazServer::~TazServer() { Stop(); }

// Writes under mu_ so lines from concurrent connections never interleave; the flush makes each
// line readable at once, and the notify wakes WaitForRequests.
void TazServer::record(const TazRequest& r) {
  std::lock_guard<std::mutex> l(mu_);
  if (recordFile_) {
    std::string line = r.jsonLine() + "\n";
    std::fwrite(line.data(), 1, line.size(), recordFile_);
    std::fflush(recordFile_);
  }
  requests_.push_back(r);
  cv_.notify_all();
}

void TazServer::answer(const TazRequest& r, int* status, std::string* body, bool* endless) {
  std::unique_lock<std::mutex> l(mu_);
  *endless = r.method == "GET" ? r.scheme == "https" && opts_.endlessCredentials : opts_.endlessPosts;
  if (*endless) return;
  if (r.method != "GET") {
    // The condition wait releases mu_, so other connections and the setters run meanwhile; status
    // and body are read after the wait, so a SetAnswer made during the delay applies to this
    // answer.
    holdBack(l, &opts_.delay);
    *status = opts_.answerStatus;
    *body = opts_.answerBody;
    return;
  }
  // Plain HTTP GETs, and GETs when no user is configured, get 404 at once, without the credentials
  // delay.
  if (r.scheme != "https" || opts_.credsUser.empty()) {
    *status = 404;
    *body = "{\"error\":\"no such endpoint\"}";
    return;
  }
  holdBack(l, &opts_.credsDelay);
  // An empty expected session id or token is not checked; a set one must equal the first header of
  // that name exactly, case included.
  if ((!opts_.credsSessionId.empty() && r.header("X-Galleon-Sessionid") != opts_.credsSessionId) ||
      (!opts_.credsToken.empty() && r.header("X-Galleon-Api-Token") != opts_.credsToken)) {
    *status = 401;
    *body = "{\"error\":\"unauthorized\"}";
    return;
  }
  nlohmann::ordered_json j;
  j["username"] = opts_.credsUser;
  // Encrypted on every answer, with the configured passphrase or else credentialsPassphrase().
  j["password"] = Encrypt(opts_.credsPassphrase.empty() ? credentialsPassphrase() : opts_.credsPassphrase,
                          opts_.credsPassword);
  *status = 200;
  *body = j.dump();
}

// Runs on the connection's own thread and returns without closing fd, which its caller closes.
void TazServer::handle(Listener* ls, int fd) {
  // A client that stops sending cannot hold its connection for long.
  struct timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = nullptr;
  if (ls->ctx) {
    ssl = SSL_new(ls->ctx);
    // A failed handshake ends the connection without a word: nothing is recorded, and the SSL
    // object is freed here since no Conn owns it yet.
    if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
      if (ssl) SSL_free(ssl);
      return;
    }
  }
  Conn c(fd, ssl);
  TazRequest r;
  r.scheme = ls->scheme;
  r.port = ls->port;
  // An unreadable request is answered 400 but not recorded, so Requests and the record file hold
  // only parsed requests.
  if (!readRequest(c, r)) {
    writeAnswer(c, 400, "{\"error\":\"unreadable request\"}");
    return;
  }
  // Recorded before the answer is chosen or held back, so WaitForRequests already sees a request
  // whose answer is still delayed.
  record(r);
  int status = 0;
  std::string body;
  bool endless = false;
  answer(r, &status, &body, &endless);
  if (endless) writeEndlessAnswer(c);
  else writeAnswer(c, status, body);
}

// Once Stop writes its byte the pipe stays readable, so both accept loops see it and return.
void TazServer::acceptLoop(Listener* ls) {
  for (;;) {
    struct pollfd p[2] = {{ls->fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop takes precedence over a pending connection, which is left unaccepted.
    if (p[1].revents) return;
    int fd = accept4(ls->fd, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept, such as a client that reset before being taken, is skipped.
    if (fd < 0) continue;
    std::lock_guard<std::mutex> l(connMu_);
    // Checked under connMu_, so a connection accepted while Stop runs is closed instead of being
    // added after Stop has taken the list.
    if (stopped_) {
      close(fd);
      return;
    }
    // Finished connections are joined here, so a long run does not pile up threads.
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    // Shared with the thread so that the loop and Stop can tell, under connMu_, whether fd is
    // still open.
    auto done = std::make_shared<std::atomic<bool>>(false);
    conns_.push_back({fd, done, std::thread([this, ls, fd, done] {
                        handle(ls, fd);
                        {
                          // Closed under the lock, so Stop never shuts down a reused descriptor.
                          std::lock_guard<std::mutex> l(connMu_);
                          close(fd);
                          done->store(true);
                        }
                      })});
  }
}

// For HTTPS the context is loaded from the PEM chain and key first; then an IPv4 socket is bound
// to host and the wanted port, with SO_REUSEADDR so a fixed port left in TIME_WAIT can be bound
// again.
error TazServer::listen(const std::string& scheme, int want, Listener* ls) {
  ls->scheme = scheme;
  if (scheme == "https") {
    ls->ctx = SSL_CTX_new(TLS_server_method());
    if (!ls->ctx || SSL_CTX_use_certificate_chain_file(ls->ctx, opts_.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ls->ctx, opts_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      return Errors("https listener: certificate or key unusable (" + opts_.certFile + ", " + opts_.keyFile + ")");
  }
  std::string where = opts_.host + ":" + std::to_string(want);
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(want));
  if (inet_pton(AF_INET, opts_.host.c_str(), &a.sin_addr) != 1) return Errors(scheme + " listener: bad address " + opts_.host);
  ls->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  if (ls->fd < 0 || setsockopt(ls->fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      bind(ls->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls->fd, 64) != 0)
    return Errors(scheme + " listener: cannot bind " + where + ": " + std::strerror(errno));
  socklen_t len = sizeof a;
  // With want 0 the kernel picks the port, read back here; for example 0 may become 41237, which
  // httpPort or httpsPort then reports.
  getsockname(ls->fd, reinterpret_cast<sockaddr*>(&a), &len);
  ls->port = ntohs(a.sin_port);
  // The thread starts last, so acceptLoop only ever sees a bound, listening socket.
  ls->thread = std::thread([this, ls] { acceptLoop(ls); });
  return nullptr;
}

error TazServer::Start(const TazOptions& opts) {
  // A client that leaves mid-answer must not end the process hosting the service.
  signal(SIGPIPE, SIG_IGN);
  opts_ = opts;
  // The pipe must exist before any listener thread, since every accept loop polls its read end.
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) return Errors(std::string("pipe: ") + std::strerror(errno));
  if (!opts_.recordFile.empty()) {
    recordFile_ = std::fopen(opts_.recordFile.c_str(), "a");
    if (!recordFile_) return Errors("cannot open the record file " + opts_.recordFile);
  }
  error err;
  // A negative port skips that listener; HTTPS also needs a certificate file, so with no --cert
  // only HTTP starts and httpsPort() stays -1.
  if (opts_.httpPort >= 0) err = listen("http", opts_.httpPort, &http_);
  if (!err && opts_.httpsPort >= 0 && !opts_.certFile.empty()) err = listen("https", opts_.httpsPort, &https_);
  // On failure Stop undoes what was set up, including an HTTP listener already running.
  if (err) Stop();
  return err;
}

void TazServer::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set first, under mu_, so answers waiting in holdBack return at once and their threads can be
    // joined.
    stopping_ = true;
    cv_.notify_all();
  }
  std::list<ConnThread> conns;
  {
    std::lock_guard<std::mutex> l(connMu_);
    // Later calls return here, so the destructor after an explicit Stop does nothing more.
    if (stopped_) return;
    stopped_ = true;
    // One byte wakes both accept loops, since neither reads it.
    if (stopPipe_[1] >= 0) (void)!write(stopPipe_[1], "x", 1);
    // Connections still waiting for a slow client end now.
    for (auto& c : conns_)
      if (!c.done->load()) shutdown(c.fd, SHUT_RDWR);
  }
  for (Listener* ls : {&http_, &https_}) {
    if (ls->thread.joinable()) ls->thread.join();
  }
  {
    std::lock_guard<std::mutex> l(connMu_);
    // Taken after the accept loops have ended, so no entry can be added; the joins run without
    // connMu_, which each finishing thread needs in order to close its descriptor.
    conns.swap(conns_);
  }
  for (auto& c : conns) c.thread.join();
  // Freed only after every thread is joined, because connection threads use ls->ctx.
  for (Listener* ls : {&http_, &https_}) {
    if (ls->fd >= 0) close(ls->fd);
    if (ls->ctx) SSL_CTX_free(ls->ctx);
    ls->fd = -1;
    ls->ctx = nullptr;
  }
  for (int& fd : stopPipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  std::lock_guard<std::mutex> l(mu_);
  if (recordFile_) {
    std::fclose(recordFile_);
    recordFile_ = nullptr;
  }
}

// Applies to POSTs whose answer is read afterwards, those still waiting in holdBack included.
void TazServer::SetAnswer(int status, std::string body) {
  std::lock_guard<std::mutex> l(mu_);
  opts_.answerStatus = status;
  opts_.answerBody = std::move(body);
}

// start stays fixed while the deadline is recomputed from delay at each wake-up: during a one-hour
// delay, SetDelay(0) makes start + 0 already past, so the loop ends at once.
void TazServer::holdBack(std::unique_lock<std::mutex>& l, const std::chrono::milliseconds* delay) {
  const auto start = std::chrono::steady_clock::now();
  while (!stopping_ && std::chrono::steady_clock::now() < start + *delay) cv_.wait_until(l, start + *delay);
}

void TazServer::SetDelay(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> l(mu_);
  opts_.delay = d;
  cv_.notify_all();
}

void TazServer::SetCredentialsDelay(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> l(mu_);
  opts_.credsDelay = d;
  cv_.notify_all();
}

std::vector<TazRequest> TazServer::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

// The predicate is checked before waiting, so a count already reached returns true at once; the
// notify in record makes it check again.
bool TazServer::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, limit, [&] { return requests_.size() >= n; });
}

}  // namespace zelvane::sim

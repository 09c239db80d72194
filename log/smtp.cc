// The mail output ("smtp"): one mail per message.
//
// Settings: "username", "password", "host" (host:port), "subject", "fromAddress", "sendTos" (a
// list of addresses), "level". The exchange: connect, EHLO, STARTTLS with the server's
// certificate checked for the host name against the system's trust anchors, AUTH PLAIN when a
// user name or password is set, MAIL, RCPT per recipient, DATA, QUIT. The first failing step
// ends it and is returned. A server that offers no STARTTLS gets nothing: neither the mail nor
// the password travel in the clear.
//
// Thread safety: no state between messages; concurrent messages make their own exchanges.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "log/dial.h"
#include "log/logger.h"
#include "log/outputs.h"
#include "log/text.h"

namespace zelvane {
namespace {

constexpr int kIoTimeoutSeconds = 60;
constexpr size_t kMaxReplyLine = 64 * 1024;

// Keeps a write on a socket whose peer left from raising SIGPIPE in this thread: the signal is
// blocked around the write and a pending one is taken back before unblocking.
class sigpipeGuard {
 public:
  sigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    hadPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~sigpipeGuard() {
    if (!hadPending_) {
      struct timespec zero = {0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
  bool hadPending_;
};

std::string base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string tlsErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "connection closed" : out;
}

// One mail exchange on one connection.
class smtpSession {
 public:
  ~smtpSession() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  error connect(const std::string& addr) {
    if (error e = dial("tcp", addr, fd_)) return e;
    struct timeval tv = {kIoTimeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return reply(220);
  }

  // EHLO, or HELO from a server that does not know it; records the offered extensions.
  error hello() {
    ext_.clear();
    std::string text;
    if (cmd(250, "EHLO localhost", &text)) {
      return cmd(250, "HELO localhost");
    }
    size_t start = text.find('\n');
    while (start != std::string::npos) {
      size_t end = text.find('\n', start + 1);
      std::string line = text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
      std::string name = line.substr(0, line.find(' '));
      for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      ext_[name] = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
      start = end;
    }
    return nullptr;
  }

  bool has(const std::string& ext) const { return ext_.count(ext) > 0; }

  error startTLS(const std::string& host) {
    if (error e = cmd(220, "STARTTLS")) return e;
    // Anything the server sent before the handshake could be an injected plain-text answer.
    if (!buf_.empty()) return Errors("smtp: data after STARTTLS reply");
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return Errorf("tls: %s", tlsErrors());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(ctx_);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return Errorf("tls: %s", tlsErrors());
    unsigned char ip[16];
    bool isIP = inet_pton(AF_INET, host.c_str(), ip) == 1 || inet_pton(AF_INET6, host.c_str(), ip) == 1;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (isIP) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    int rc;
    {
      sigpipeGuard g;
      ERR_clear_error();
      rc = SSL_connect(ssl_);
    }
    if (rc != 1) {
      long vr = SSL_get_verify_result(ssl_);
      if (vr != X509_V_OK) return Errorf("tls: failed to verify certificate: %s", std::string(X509_verify_cert_error_string(vr)));
      return Errorf("tls: handshake failed: %s", tlsErrors());
    }
    return nullptr;
  }

  // Sends one command line and reads its reply, which must carry `expect` (1 to 3 leading digits).
  error cmd(int expect, const std::string& line, std::string* text = nullptr) {
    if (error e = send(line + "\r\n")) return e;
    return reply(expect, text);
  }

  // The mail text after DATA: line ends as CR LF, a leading point doubled, then the end mark.
  error data(const std::string& msg) {
    if (error e = cmd(354, "DATA")) return e;
    std::string out;
    out.reserve(msg.size() + 16);
    bool lineStart = true;
    char prev = 0;
    for (char c : msg) {
      if (lineStart && c == '.') out += '.';
      if (c == '\n' && prev != '\r') out += '\r';
      out += c;
      lineStart = c == '\n';
      prev = c;
    }
    if (!out.empty() && !lineStart) out += "\r\n";
    out += ".\r\n";
    if (error e = send(out)) return e;
    return reply(250);
  }

 private:
  error send(const std::string& s) {
    sigpipeGuard g;
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n;
      if (ssl_) {
        ERR_clear_error();
        int w = SSL_write(ssl_, s.data() + done, static_cast<int>(s.size() - done));
        if (w <= 0) return Errorf("smtp: write: %s", tlsErrors());
        n = w;
      } else {
        n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Errorf("smtp: write: %s", std::string(std::strerror(errno)));
      }
      done += static_cast<size_t>(n);
    }
    return nullptr;
  }

  error readLine(std::string& line) {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return nullptr;
      }
      if (buf_.size() > kMaxReplyLine) return Errors("smtp: reply line too long");
      char chunk[4096];
      ssize_t n;
      if (ssl_) {
        ERR_clear_error();
        int r = SSL_read(ssl_, chunk, sizeof chunk);
        if (r <= 0) return Errorf("smtp: read: %s", tlsErrors());
        n = r;
      } else {
        n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Errorf("smtp: read: %s", std::string(std::strerror(errno)));
        if (n == 0) return Errors("smtp: read: connection closed");
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Reads a reply of one or more lines ("250-..." continues, "250 ..." ends). The text of
  // every line is joined with newlines. A code that does not carry `expect` is the error
  // "<code> <text>".
  error reply(int expect, std::string* text = nullptr) {
    std::string msg;
    int code = 0;
    for (bool first = true;; first = false) {
      std::string line;
      if (error e = readLine(line)) return e;
      if (line.size() < 3 || !isdigit(static_cast<unsigned char>(line[0])) || !isdigit(static_cast<unsigned char>(line[1])) ||
          !isdigit(static_cast<unsigned char>(line[2])) || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
        return Errorf("smtp: short or malformed reply %q", line);
      }
      int c = std::stoi(line.substr(0, 3));
      if (!first && c != code) return Errorf("smtp: reply code changed within a reply %q", line);
      code = c;
      if (!first) msg += '\n';
      msg += line.size() > 4 ? line.substr(4) : "";
      if (line.size() == 3 || line[3] == ' ') break;
    }
    if (text) *text = msg;
    bool ok = expect < 10 ? code / 100 == expect : expect < 100 ? code / 10 == expect : code == expect;
    if (!ok) return Errorf("%03d %s", code, msg);
    return nullptr;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;  // read but not yet consumed
  std::map<std::string, std::string> ext_;
};

// The host part of host:port, without the brackets of an IPv6 address.
std::string hostOf(const std::string& addr) {
  size_t colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

class SMTPWriter : public LogAdapter {
 public:
  void Destroy() override {}
  void Flush() override {}
  error Init(const std::string& config) override {
    return readSettings(config, {
                             {"username", bind(Username)},
                             {"password", bind(Password)},
                             {"host", bind(Host)},
                             {"subject", bind(Subject)},
                             {"fromAddress", bind(FromAddress)},
                             {"sendTos", bind(RecipientAddresses)},
                             {"level", bind(Level)},
                         });
  }

  error WriteMsg(LogTime when, const std::string& msg, int level) override {
    if (level > Level) return nullptr;
    std::string to;
    for (const auto& r : RecipientAddresses) to += (to.empty() ? "" : ";") + r;
    std::string mail = "To: " + to + "\r\nFrom: " + FromAddress + "<" + FromAddress + ">\r\nSubject: " + Subject +
                       "\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n." + shortLocalTime(when) + msg;
    return sendMail(mail);
  }

 private:
  error sendMail(const std::string& mail) {
    // An address with a line break would smuggle commands into the exchange.
    if (hasLineBreak(FromAddress)) return Errors("smtp: A line must not contain CR or LF");
    for (const auto& r : RecipientAddresses)
      if (hasLineBreak(r)) return Errors("smtp: A line must not contain CR or LF");
    bool auth = !trimSpace(Username).empty() || !trimSpace(Password).empty();
    std::string host = hostOf(Host);

    smtpSession s;
    if (error e = s.connect(Host)) return e;
    if (error e = s.hello()) return e;
    if (!s.has("STARTTLS")) return Errors("smtp: server doesn't support STARTTLS");
    if (error e = s.startTLS(host)) return e;
    if (error e = s.hello()) return e;
    if (auth) {
      if (!s.has("AUTH")) return Errors("smtp: server doesn't support AUTH");
      std::string token = base64(std::string() + '\0' + Username + '\0' + Password);
      error e = s.cmd(235, "AUTH PLAIN " + token);
      OPENSSL_cleanse(token.data(), token.size());
      if (e) return e;
    }
    if (error e = s.cmd(250, "MAIL FROM:<" + FromAddress + ">" + (s.has("8BITMIME") ? " BODY=8BITMIME" : ""))) return e;
    for (const auto& r : RecipientAddresses) {
      if (error e = s.cmd(25, "RCPT TO:<" + r + ">")) return e;
    }
    if (error e = s.data(mail)) return e;
    return s.cmd(221, "QUIT");
  }

  std::string Username, Password, Host, Subject, FromAddress;
  std::vector<std::string> RecipientAddresses;
  int64_t Level = LevelDebug;
};

}  // namespace

std::unique_ptr<LogAdapter> newSMTPWriter() { return std::make_unique<SMTPWriter>(); }

}  // namespace zelvane

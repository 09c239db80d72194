/*
 * Tests the SMTP log output against a mail server that runs in the same process on a loopback
 * port. TestCert makes self-signed certificates. FakeSmtp serves one session on its own thread,
 * answers each command and records every command line, along with the mail body as received and as
 * unstuffed. The fixture trusts both certificates through SSL_CERT_FILE, pins the zone two hours
 * east of UTC and builds a fresh writer for each send. A test builds a server, adjusts offerTls,
 * offerAuth or replies, calls start, sends, and then reads commands(), which joins the session
 * thread, before it inspects what arrived.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "log/json.h"
#include "log/outputs.h"
#include "log/test_util.h"

namespace zelvane {
namespace {

using testutil::utc;

// A self-signed certificate for one DNS name, usable as its own trust anchor.
struct TestCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  explicit TestCert(const std::string& dnsName) {
    // The same key becomes the certificate's public key and also signs it, which makes the
    // certificate self-signed.
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    // The serial comes from the name's hash masked to 31 bits, so it is non-negative and fits a
    // long.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::hash<std::string>{}(dnsName) & 0x7fffffff));
    // The certificate is valid from an hour ago to a day ahead, so small clock differences during
    // a run do not make it expire or start too late.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(dnsName.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // Host-name checks match the subjectAltName DNS entry. CA:TRUE and keyCertSign let the
    // certificate act as the anchor that signed itself.
    for (std::pair<int, std::string> ext : {std::pair<int, std::string>{NID_subject_alt_name, "DNS:" + dnsName},
                                            {NID_basic_constraints, "critical,CA:TRUE"},
                                            {NID_key_usage, "digitalSignature,keyCertSign"}}) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, ext.first, ext.second.c_str());
      X509_add_ext(cert, e, -1);
      // X509_add_ext stores its own copy, so the local extension is freed on each round.
      X509_EXTENSION_free(e);
    }
    X509_sign(cert, key, EVP_sha256());
  }
  ~TestCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  std::string pem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    char* data;
    // BIO_get_mem_data points into the BIO's buffer, so the text is copied into out before
    // BIO_free releases it.
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  }
};

// A mail server of one session: offers STARTTLS (and AUTH PLAIN after it), accepts mail, and
// records every command line. `replies` replaces the answer to a command that starts with the
// given text ("<data>" stands for the end of the mail text).
class FakeSmtp {
 public:
  bool offerTls = true;
  bool offerAuth = true;
  std::map<std::string, std::string> replies;

  explicit FakeSmtp(const TestCert& cert) : cert_(cert) {
    // The address keeps port zero, so bind takes any free port and getsockname reads back which
    // one. Because the socket listens here, a client that connects before start() waits in the
    // backlog rather than being refused.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    listen(fd_, 4);
  }
  ~FakeSmtp() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }

  std::string addr() const { return "localhost:" + std::to_string(port_); }
  void start() {
    thread_ = std::thread([this] { session(); });
  }
  // Waits for the session to end; returns the commands ("tls " in front of those sent under TLS).
  std::vector<std::string> commands() {
    // Joining makes the session's writes to commands_ visible here. The session ends on QUIT, on a
    // failed handshake, or when the client closes the connection.
    if (thread_.joinable()) thread_.join();
    return commands_;
  }
  const std::string& mailText() const { return mail_; }    // as the server reads it
  const std::string& wireText() const { return wire_; }    // as it travelled, points doubled

 private:
  void session() {
    conn_ = accept(fd_, nullptr, nullptr);
    if (conn_ < 0) return;
    send("220 fake.test ESMTP");
    std::string line;
    while (readLine(line)) {
      // Each line is recorded before it is handled, so a command whose reply ends the exchange is
      // still the last entry. The "tls " prefix appears once ssl_ is set.
      commands_.push_back((ssl_ ? "tls " : "") + line);
      std::string over = override(line);
      if (line.rfind("EHLO", 0) == 0) {
        if (!over.empty()) {
          send(over);
          continue;
        }
        // Dashes mark continuation lines, and the final "250 8BITMIME" without a dash ends the
        // reply. STARTTLS is offered only in the clear and AUTH only under TLS, so a client must
        // upgrade before it can authenticate.
        std::string caps = "250-fake.test greets you\r\n";
        if (!ssl_ && offerTls) caps += "250-STARTTLS\r\n";
        if (ssl_ && offerAuth) caps += "250-AUTH PLAIN LOGIN\r\n";
        send(caps + "250 8BITMIME");
      } else if (line == "STARTTLS") {
        send(over.empty() ? "220 go ahead" : over);
        // An overridden STARTTLS reply leaves the session in the clear.
        if (!over.empty()) continue;
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx, cert_.cert);
        SSL_CTX_use_PrivateKey(ctx, cert_.key);
        ssl_ = SSL_new(ctx);
        // SSL_new takes its own reference to the context, so the local reference can be dropped
        // right away.
        SSL_CTX_free(ctx);
        SSL_set_fd(ssl_, conn_);
        // A client that rejects the certificate aborts the handshake. The marker becomes the last
        // record and the session stops without reading further.
        if (SSL_accept(ssl_) != 1) {
          commands_.push_back("<handshake failed>");
          break;
        }
      } else if (line == "DATA") {
        send(over.empty() ? "354 end with <CRLF>.<CRLF>" : over);
        if (!over.empty()) continue;
        // Body lines run up to a lone dot. wire_ keeps them as received, while mail_ strips one
        // leading dot from lines that start with two, so "..hidden line" becomes ".hidden line".
        while (readLine(line) && line != ".") {
          wire_ += line + "\r\n";
          mail_ += (line.rfind("..", 0) == 0 ? line.substr(1) : line) + "\r\n";
        }
        // The reply that follows the body can only be overridden through the key "<data>", since
        // ordinary command lines do not start with it.
        std::string end = override("<data>");
        send(end.empty() ? "250 queued" : end);
      } else if (line == "QUIT") {
        send(over.empty() ? "221 bye" : over);
        break;
      } else if (line.rfind("AUTH", 0) == 0) {
        send(over.empty() ? "235 accepted" : over);
      } else {
        send(over.empty() ? "250 ok" : over);
      }
    }
    if (ssl_) SSL_free(ssl_);
    close(conn_);
  }

  std::string override(const std::string& line) {
    // std::map iterates its keys in sorted order, so when several prefixes match, the smallest key
    // wins. An empty result means the default reply is used.
    for (const auto& [prefix, reply] : replies)
      if (line.rfind(prefix, 0) == 0) return reply;
    return "";
  }

  void send(const std::string& reply) {
    std::string s = reply + "\r\n";
    // MSG_NOSIGNAL makes a write to a client that has gone away return an error instead of raising
    // SIGPIPE and ending the test process.
    if (ssl_) SSL_write(ssl_, s.data(), static_cast<int>(s.size()));
    else ::send(conn_, s.data(), s.size(), MSG_NOSIGNAL);
  }

  bool readLine(std::string& line) {
    for (;;) {
      // Bytes after the first CRLF stay in buf_ for the next call, so several commands that arrive
      // in one read are returned one at a time.
      size_t nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return true;
      }
      char chunk[4096];
      int n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : static_cast<int>(recv(conn_, chunk, sizeof chunk, 0));
      // Zero or a negative count covers both an orderly close and an error. A partial line still
      // in buf_ is then dropped.
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Held by reference, so the certificate must outlive the server.
  const TestCert& cert_;
  int fd_;
  int port_;
  int conn_ = -1;
  SSL* ssl_ = nullptr;
  std::string buf_;
  std::thread thread_;
  std::vector<std::string> commands_;
  std::string mail_, wire_;
};

class SmtpOutputTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  testutil::ZoneGuard zone{"EET-2"};
  TestCert good{"localhost"};
  TestCert wrong{"mail.wrong.test"};
  LogTime when = utc(2031, 11, 28, 19, 46, 33, 250000000);  // 21:46:33 local

  void SetUp() override {
    // Both certificates are trusted: only the host name can fail.
    std::ofstream(dir / "anchors.pem") << good.pem() << wrong.pem();
    // Overwrite is set to 1, so this replaces any value inherited from the environment. TearDown
    // removes it again.
    setenv("SSL_CERT_FILE", (dir / "anchors.pem").c_str(), 1);
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  // With two recipients, the expected exchange has one RCPT per address, in list order.
  ojson settings(const FakeSmtp& server) {
    return {{"username", "ops"},       {"password", "pw"},      {"host", server.addr()},
            {"subject", "job failed"}, {"fromAddress", "zelvane@proxy.test"}, {"sendTos", {"a@x.test", "b@x.test"}}};
  }
  // A new writer is made for each call, so no state carries between sends. An Init error is
  // returned without calling WriteMsg.
  error send(const ojson& s, const std::string& msg = "[E] disk failed", int level = LevelError) {
    auto out = newSMTPWriter();
    if (error e = out->Init(s.dump())) return e;
    return out->WriteMsg(when, msg, level);
  }
};

// Builds SASL PLAIN credentials: an empty authorization identity, NUL, user, NUL, password, all
// Base64-encoded. For "ops" and "pw" raw is 7 bytes, so out starts at 4 * 3 + 1 = 13 bytes, the
// extra one holding the NUL that EVP_EncodeBlock writes. It is then cut to the 12 characters the
// call returns.
std::string plainToken(const std::string& user, const std::string& password) {
  std::string raw = std::string() + '\0' + user + '\0' + password;
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                 reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()))));
  return out;
}

TEST_F(SmtpOutputTest, WholeExchangeUnderTls) {
  FakeSmtp server(good);
  server.start();
  // The newline in the message becomes CRLF in the mail, and the second body line starts with a
  // dot, which exercises dot-stuffing.
  ASSERT_FALSE(send(settings(server), "[E] disk failed\n.hidden line"));
  EXPECT_EQ(server.commands(), (std::vector<std::string>{
                                   "EHLO localhost",
                                   "STARTTLS",
                                   "tls EHLO localhost",
                                   "tls AUTH PLAIN " + plainToken("ops", "pw"),
                                   "tls MAIL FROM:<zelvane@proxy.test> BODY=8BITMIME",
                                   "tls RCPT TO:<a@x.test>",
                                   "tls RCPT TO:<b@x.test>",
                                   "tls DATA",
                                   "tls QUIT",
                               }));
  // The first body line begins with a dot before the stamp. The stamp shows local time, two hours
  // after the UTC instant in when.
  EXPECT_EQ(server.mailText(),
            "To: a@x.test;b@x.test\r\nFrom: zelvane@proxy.test<zelvane@proxy.test>\r\nSubject: job failed\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n\r\n.2031-11-28 21:46:33[E] disk failed\r\n.hidden line\r\n");
  // On the wire, each body line that starts with a dot carries a doubled dot.
  EXPECT_NE(server.wireText().find("\r\n..2031-11-28 21:46:33[E]"), std::string::npos);
  EXPECT_NE(server.wireText().find("\r\n..hidden line\r\n"), std::string::npos);
}

TEST_F(SmtpOutputTest, NoAuthenticationWithoutUserOrPassword) {
  FakeSmtp server(good);
  server.offerAuth = false;
  server.start();
  ojson s = settings(server);
  // Names made only of white space count as absent, so no AUTH is sent. The server offers none
  // either, which shows the client does not demand AUTH when it has no credentials.
  s["username"] = "  ";
  s["password"] = " ";
  ASSERT_FALSE(send(s));
  std::vector<std::string> cmds = server.commands();
  // Eight commands make up the full exchange without AUTH, so MAIL follows the second EHLO
  // directly at index 3.
  ASSERT_EQ(cmds.size(), 8u);
  EXPECT_EQ(cmds[3], "tls MAIL FROM:<zelvane@proxy.test> BODY=8BITMIME");
}

TEST_F(SmtpOutputTest, CertificateForAnotherHostEndsTheExchange) {
  FakeSmtp server(wrong);
  server.start();
  error e = send(settings(server));
  ASSERT_TRUE(e);
  // The client checks the name against the host part of addr(), which is "localhost", and the
  // wrong certificate does not carry that name even though it is a trusted anchor.
  EXPECT_EQ(e.Error(), "tls: failed to verify certificate: hostname mismatch");
  // The handshake fails on the server side too, so the session ends and nothing after STARTTLS is
  // recorded.
  EXPECT_EQ(server.commands(), (std::vector<std::string>{"EHLO localhost", "STARTTLS", "<handshake failed>"}));
  EXPECT_EQ(server.mailText(), "");
}

TEST_F(SmtpOutputTest, EachFailingStepEndsTheExchangeWithItsReply) {
  // Each reply is an error, and the writer must return its text unchanged as the send's error.
  struct Case {
    std::string prefix, reply;
    std::string lastCommand;  // the command the exchange ends with
  } cases[] = {
      {"STARTTLS", "454 TLS not available", "STARTTLS"},
      {"AUTH", "535 5.7.8 bad credentials", "tls AUTH PLAIN " + plainToken("ops", "pw")},
      {"MAIL", "550 5.7.1 sender refused", "tls MAIL FROM:<zelvane@proxy.test> BODY=8BITMIME"},
      {"RCPT TO:<b@", "550 no such user", "tls RCPT TO:<b@x.test>"},
      {"DATA", "554 no mail today", "tls DATA"},
      {"<data>", "552 too big", "tls DATA"},
      {"QUIT", "500 what", "tls QUIT"},
  };
  for (const auto& c : cases) {
    FakeSmtp server(good);
    // The prefix "RCPT TO:<b@" matches only the second recipient, so the first RCPT passes. The
    // "<data>" case fails after the body has gone, leaving DATA as the last command. Even a
    // refused QUIT is reported as an error.
    server.replies[c.prefix] = c.reply;
    server.start();
    error e = send(settings(server));
    ASSERT_TRUE(e) << c.prefix;
    EXPECT_EQ(e.Error(), c.reply);
    std::vector<std::string> cmds = server.commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back(), c.lastCommand) << c.prefix;
  }
}

TEST_F(SmtpOutputTest, NothingTravelsInTheClear) {
  FakeSmtp noTls(good);
  noTls.offerTls = false;
  noTls.start();
  // Without STARTTLS the client stops after the first EHLO, before any credentials or mail are
  // sent.
  EXPECT_EQ(send(settings(noTls)).Error(), "smtp: server doesn't support STARTTLS");
  EXPECT_EQ(noTls.commands(), std::vector<std::string>{"EHLO localhost"});

  FakeSmtp noAuth(good);
  noAuth.offerAuth = false;
  noAuth.start();
  EXPECT_EQ(send(settings(noAuth)).Error(), "smtp: server doesn't support AUTH");
  // With TLS but no AUTH offered while a password is configured, the exchange stops after the
  // second EHLO.
  EXPECT_EQ(noAuth.commands().back(), "tls EHLO localhost");
}

TEST_F(SmtpOutputTest, RefusedBeforeAnyConnection) {
  FakeSmtp server(good);  // never started: nothing accepts
  // No session runs, so every send in this test must finish without an SMTP dialogue.
  ojson s = settings(server);
  // A recipient containing CRLF would add a command line of its own, so it is refused with the
  // error below.
  s["sendTos"] = {"a@x.test>\r\nRCPT TO:<evil@x.test"};
  EXPECT_EQ(send(s).Error(), "smtp: A line must not contain CR or LF");
  // A message at LevelDebug + 1 is below the writer's level and returns no error.
  EXPECT_FALSE(send(settings(server), "[D] below the level", LevelDebug + 1));
  ojson bad = settings(server);
  // sendTos given as a single string instead of an array makes Init fail.
  bad["sendTos"] = "a@x.test";
  EXPECT_TRUE(send(bad));
}

}  // namespace
}  // namespace zelvane

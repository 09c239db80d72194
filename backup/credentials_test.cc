// The credentials request against the simulated TAZ endpoint (HTTPS with a certificate made for
// the test) and, for answers that endpoint never gives, a bare HTTPS server of the test's own.
#include "backup/credentials.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "aes/passphrase.h"
#include "aes/testing/encrypt.h"
#include "backup/bounds.h"
#include "backup/logcapture_test.h"
#include "backup/sandboxed_test.h"
#include "log/format.h"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// Answers one connection on a loopback port over TLS (with the certificate given) with the
// bytes given, then closes it.
class OneShotServer {
 public:
  // Loads the certificate chain and key, listens on a loopback port the system picks, and serves
  // exactly one connection on a thread. That connection is handshaken, read up to the end of its
  // headers, and answered with the stored bytes as they stand. Cases can therefore send answers
  // that are cut short or malformed.
  OneShotServer(std::string reply, const TestCert& cert) : reply_(std::move(reply)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert.certFile.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, cert.keyFile.c_str(), SSL_FILETYPE_PEM);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the address lets the system choose a free port.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1);
    socklen_t len = sizeof a;
    // Reads back the port actually bound, which port() hands to the test.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      // accept fails here once the destructor shuts the listening socket without any client having
      // connected.
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        char buf[4096];
        std::string req;
        // A GET carries no body, so the headers are the whole request.
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        // Written whatever the request was; a Content-Length larger than the bytes sent makes the
        // client see a truncated body.
        SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      close(c);
    });
  }
  ~OneShotServer() {
    // Shutting the listening socket wakes a thread still blocked in accept, for cases whose URL
    // was refused before connecting, so join does not hang.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  std::string reply_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Each test gets a temporary folder with "install/etc" for the certificate file and a second
// certificate made for "localhost". INSTALL_DIR points at the install folder.
class CredentialsTest : public testing::Test {
 protected:
  // The simulated server answers clients that already hung up after refusing its certificate;
  // the write must not end the test program.
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    char tmpl[] = "/tmp/zelvane-creds-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/install/etc");
    fs::create_directories(dir_ + "/other");
    other_ = makeTestCert(dir_ + "/other", "localhost");
    // The trailing "/" is needed because file names are appended to the install folder as they
    // stand.
    setenv("INSTALL_DIR", (dir_ + "/install/").c_str(), 1);
    log.clear();
  }
  void TearDown() override {
    unsetenv("INSTALL_DIR");
    fs::remove_all(dir_);
  }

  // Overwrites the certificate file, so a test can switch which certificate is trusted.
  void trust(const std::string& certFile) { fs::copy_file(certFile, tazCertificateFile(), fs::copy_options::overwrite_existing); }

  void startTaz() {
    // The endpoint knows this user, password, session id and token, and its certificate is written
    // to cert_.
    url_ = startCredentialsEndpoint(taz_, dir_, "smb-backup", "Share-Pa55word", "session-1f2e", "token-9a8b", &cert_);
    ASSERT_NE(url_, "");
  }
  const std::string& url() const { return url_; }

  std::string dir_, url_;
  TestCert cert_, other_;
  sim::TazServer taz_;
  LogCapture log;
};

TEST_F(CredentialsTest, InstallDirectoryAndCertificateFile) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string dir, cert;
  } cases[] = {
      {nullptr, "/opt/Corvant/TAZ/", "/opt/Corvant/TAZ/etc/taz-server-cert.pem"},
      {"", "/opt/Corvant/TAZ/", "/opt/Corvant/TAZ/etc/taz-server-cert.pem"},
      {"/srv/app/", "/srv/app/", "/srv/app/etc/taz-server-cert.pem"},
      {"/srv/app", "/srv/app", "/srv/appetc/taz-server-cert.pem"},
  };
  for (const auto& c : cases) {
    if (c.value) setenv("INSTALL_DIR", c.value, 1);
    else unsetenv("INSTALL_DIR");
    EXPECT_EQ(getInstallDir(), c.dir);
    EXPECT_EQ(tazCertificateFile(), c.cert);
  }
}

TEST_F(CredentialsTest, FetchesUserAndDecryptsPasswordTrustingTheInstalledCertificate) {
  startTaz();
  trust(cert_.certFile);
  std::string user, password;
  Err e = getCredentials(SMBCredential{url(), "session-1f2e", "token-9a8b", "", ""}, user, password);
  ASSERT_FALSE(e) << e.Error();
  EXPECT_EQ(user, "smb-backup");
  EXPECT_EQ(password, "Share-Pa55word");

  // Exactly one request was recorded, so the successful fetch made no retries.
  auto reqs = taz_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/creds");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("X-Galleon-Sessionid"), "session-1f2e");
  EXPECT_EQ(reqs[0].header("X-Galleon-Api-Token"), "token-9a8b");

  EXPECT_TRUE(log.has("[I] Using TAZ server certificate"));
  // None of the secrets, not even the user name, may show up in the log.
  for (const char* secret : {"session-1f2e", "token-9a8b", "Share-Pa55word", "smb-backup"})
    EXPECT_FALSE(log.has(secret)) << secret << " was logged";

  // A wrong session id is answered, but with no user: no error, nothing usable.
  e = getCredentials(SMBCredential{url(), "other-session", "token-9a8b", "", ""}, user, password);
  ASSERT_FALSE(e);
  // The answer named no user, so the placeholder user is given back and the password stays empty.
  EXPECT_EQ(user, kNoSmbUser);
  EXPECT_EQ(password, "");
}

TEST_F(CredentialsTest, TrustIsNeverOff) {
  startTaz();
  // Preset to non-empty values to show that an error clears both outputs.
  std::string user = "x", password = "y";
  // No certificate file: the system's anchors, which do not know the test's certificate.
  Err e = getCredentials(SMBCredential{url(), "session-1f2e", "token-9a8b", "", ""}, user, password);
  // The system store does not hold the test certificate, so the handshake fails and the code is
  // the generic request failure.
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Code(), "creds-https-request-failed");
  EXPECT_EQ(user, "");
  EXPECT_EQ(password, "");
  EXPECT_TRUE(log.has("[W] NO valid TAZ server certificate is available"));

  // A certificate file that holds another certificate.
  trust(other_.certFile);
  e = getCredentials(SMBCredential{url(), "session-1f2e", "token-9a8b", "", ""}, user, password);
  // A missing error yields an empty code here rather than calling Code on no error.
  EXPECT_EQ(e ? e.Code() : "", "creds-https-request-failed");
  // One that holds no certificate at all trusts nothing.
  std::ofstream(tazCertificateFile(), std::ios::trunc) << "not a certificate\n";
  e = getCredentials(SMBCredential{url(), "session-1f2e", "token-9a8b", "", ""}, user, password);
  EXPECT_EQ(e ? e.Code() : "", "creds-https-request-failed");
  // None of the three attempts got past the handshake, so the endpoint saw no request.
  EXPECT_EQ(taz_.Requests().size(), 0u);
}

// Builds a complete answer whose Content-Length matches the body.
std::string httpReply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(CredentialsTest, FailuresAndAnswers) {
  // A valid answer with user "u1" and password "p1" encrypted with the credentials passphrase.
  std::string body = R"({"username":"u1","password":")" + Encrypt(credentialsPassphrase(), "p1") + R"("})";
  struct Case {
    const char* name;
    std::string reply;  // empty: nothing listens
    std::string url;    // empty: the server's
    std::string code;
    std::string user, password;
  } cases[] = {
      {"status 500 still answers", httpReply("500 Oops", body), "", "", "u1", "p1"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n{\"username\":", "", "creds-https-answer-body-empty",
       "", ""},
      {"answer past its bound", httpReply("200 OK", std::string(kMaxCredentialsAnswerBytes + 1, ' ')), "",
       "creds-https-answer-body-empty", "", ""},
      {"no JSON", httpReply("200 OK", "hello"), "", "", kNoSmbUser, ""},
      {"keys of other types", httpReply("200 OK", R"({"username":7,"password":null})"), "", "", kNoSmbUser, ""},
      {"password not decryptable", httpReply("200 OK", R"({"USERNAME":"u2","password":"bm9wZQ=="})"), "", "", "u2", ""},
      {"unparsable URL", "", "https://[::1/creds", "creds-https-create-request-failed", "", ""},
      // The session id and token never travel in clear text: nothing is sent.
      {"plain HTTP", httpReply("200 OK", body), "http://127.0.0.1:%d/creds", "creds-https-create-request-failed", "",
       ""},
      {"nobody listens", "", "https://127.0.0.1:1/creds", "creds-https-request-failed", "", ""},
  };
  // The one-shot server presents this certificate, so trusting it lets the cases reach the server.
  trust(other_.certFile);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<OneShotServer> srv;
    // "%d" is filled with the server's port only when a server runs; the other URLs are used as
    // they stand.
    std::string u = c.url.empty() ? "https://127.0.0.1:%d/creds" : c.url;
    if (!c.reply.empty()) {
      srv = std::make_unique<OneShotServer>(c.reply, other_);
      u = Sprintf(u.c_str(), srv->port());
    }
    // Stale values show that every outcome overwrites both outputs.
    std::string user = "stale", password = "stale";
    Err e = getCredentials(SMBCredential{u, "s", "t", "", ""}, user, password);
    EXPECT_EQ(e ? e.Code() : "", c.code) << (e ? e.Error() : "");
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(password, c.password);
    if (c.code == "creds-https-create-request-failed") {
      // Refused URLs must not appear in the error, because errors end up in logs.
      EXPECT_EQ(e.Error().find(u), std::string::npos) << "the URL stays out of the error";
    }
  }
}

// A server that accepts the request and never answers is given up on at the time limit.
TEST_F(CredentialsTest, ServerThatNeverAnswersIsGivenUpOn) {
  startTaz();
  trust(cert_.certFile);
  // The endpoint would answer only after 20 s, far beyond the 500 ms limit set next.
  taz_.SetCredentialsDelay(std::chrono::seconds(20));
  setCredentialsTimeLimit(std::chrono::milliseconds(500));
  std::string user = "stale", password = "stale";
  Err e = getCredentials(SMBCredential{url(), "session-1f2e", "token-9a8b", "", ""}, user, password);
  // The limit is process-wide, so it is put back straight after the call, before any expectation
  // can fail.
  setCredentialsTimeLimit(kCredentialsTimeLimit);
  EXPECT_EQ(e ? e.Code() : "", "creds-https-request-failed") << (e ? e.Error() : "");
  EXPECT_EQ(user, "");
  EXPECT_EQ(password, "");
}

}  // namespace
}  // namespace zelvane

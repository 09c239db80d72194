/*
 * Tests httpDo and HttpSession against an in-process TLS server on loopback, which uses a fresh
 * self-signed certificate for "localhost" kept in a temporary directory. The fixture gives the
 * server endpoints for echoing, reporting the client port, stalling, and answers of chosen or
 * endless size or huge headers. The tests cover the three trust modes, the total time limit, the
 * body and header bounds with and without cutLongBody, and connection reuse judged by client port.
 * A last test checks urlPathEscape.
 */
#include "net/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "net/testcert.h"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// A TLS server on a free loopback port with a fresh self-signed certificate.
class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/httptestXXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place and returns it; dir_ copies the name before
    // tmpl goes away.
    dir_ = mkdtemp(tmpl);
    cert_ = makeTestCert(dir_, "localhost");
    ASSERT_FALSE(cert_.certFile.empty());
    srv_ = std::make_unique<httplib::SSLServer>(cert_.certFile.c_str(), cert_.keyFile.c_str());
    // Generous server-side limits: a loaded CI machine may take seconds for one handshake.
    srv_->set_read_timeout(60, 0);
    srv_->set_write_timeout(60, 0);
    // Echoes the X-Test header and the body, and sets a cookie, so one exchange checks request
    // headers, request body and answer headers.
    srv_->Post("/echo", [](const httplib::Request& r, httplib::Response& w) {
      w.set_header("Set-Cookie", "a=1");
      w.set_content(r.get_header_value("X-Test") + ":" + r.body, "text/plain");
    });
    srv_->Get("/port", [](const httplib::Request& r, httplib::Response& w) {
      // The client's port identifies which connection carried the request.
      w.set_content(std::to_string(r.remote_port), "text/plain");
    });
    srv_->Get("/slow", [this](const httplib::Request&, httplib::Response& w) {
      std::unique_lock<std::mutex> l(mu_);
      // The handler waits up to 10 s, or until TearDown sets release_, so a test that gave up
      // early does not hold up shutdown.
      cv_.wait_for(l, std::chrono::seconds(10), [this] { return release_; });
      w.set_content("late", "text/plain");
    });
    // Answers of a chosen size, one that never ends, and one whose headers never end.
    srv_->Get("/sized", [](const httplib::Request& r, httplib::Response& w) {
      if (r.has_param("status")) w.status = std::stoi(r.get_param_value("status"));
      // n bytes of 'x', with the status optionally taken from the query.
      w.set_content(std::string(std::stoul(r.get_param_value("n")), 'x'), "text/plain");
    });
    srv_->Get("/endless", [](const httplib::Request&, httplib::Response& w) {
      // Writes 64 KiB of blanks per call for as long as the client reads, so the answer only ends
      // when the client stops it.
      w.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        static const std::string blanks(65536, ' ');
        return sink.write(blanks.data(), blanks.size());
      });
    });
    srv_->Get("/headers", [](const httplib::Request&, httplib::Response& w) {
      // 5000 lines of at least 100 bytes each come to more than 500000 bytes, well past the
      // 262144-byte header bound.
      for (int i = 0; i < 5000; ++i) w.set_header("X-Filler-" + std::to_string(i), std::string(100, 'h'));
      w.set_content("ok", "text/plain");
    });
    port_ = srv_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      release_ = true;
    }
    cv_.notify_all();
    srv_->stop();
    thread_.join();
    fs::remove_all(dir_);
  }
  std::string url(const std::string& host, const std::string& path) {
    // The host decides which name is checked against the certificate, which was made for
    // "localhost".
    return "https://" + host + ":" + std::to_string(port_) + path;
  }

  std::string dir_;
  TestCert cert_;
  std::unique_ptr<httplib::SSLServer> srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool release_ = false;
};

TEST_F(TlsServer, TrustModes) {
  struct Case {
    const char* name;
    HttpTrust trust;
    std::string host;
    bool ok;
  } cases[] = {
      {"ca file", {HttpTrust::Mode::CAFile, cert_.certFile, ""}, "localhost", true},
      {"ca file, name not in certificate", {HttpTrust::Mode::CAFile, cert_.certFile, ""}, "127.0.0.2", false},
      {"system store does not know a self-signed peer", {HttpTrust::Mode::SystemStore, "", ""}, "localhost", false},
      {"pinned", {HttpTrust::Mode::Thumbprint, "", cert_.thumbprint}, "127.0.0.1", true},
      {"pinned, lower case without colons", {HttpTrust::Mode::Thumbprint, "", normalizeThumbprint(cert_.thumbprint)}, "127.0.0.1", true},
      {"wrong pin", {HttpTrust::Mode::Thumbprint, "", "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33"}, "127.0.0.1", false},
      {"empty pin", {HttpTrust::Mode::Thumbprint, "", ""}, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = "POST";
    req.url = url(c.host, "/echo");
    req.headers = {{"X-Test", "h"}};
    req.body = "body";
    req.trust = c.trust;
    HttpResponse resp;
    error e = httpDo(req, resp);
    // An error and success must be exactly opposite to c.ok.
    EXPECT_EQ(!e, c.ok) << c.name << ": " << e.Error();
    if (c.ok) {
      EXPECT_EQ(resp.status, 200) << c.name;
      EXPECT_EQ(resp.body, "h:body") << c.name;
      // The lower-case name finds "Set-Cookie", because names are compared without regard to case.
      EXPECT_EQ(resp.headerValues("set-cookie"), std::vector<std::string>{"a=1"}) << c.name;
    }
  }
}

TEST_F(TlsServer, AnswerThatNeverComesEndsAtTheTimeLimit) {
  HttpRequest req;
  req.url = url("localhost", "/slow");
  req.trust = {HttpTrust::Mode::CAFile, cert_.certFile, ""};
  // 300 ms against a server that holds its answer for up to 10 s, so only the time limit can end
  // the exchange.
  req.timeoutMs = 300;
  HttpResponse resp;
  EXPECT_TRUE(httpDo(req, resp));
}

TEST_F(TlsServer, AnswersPastTheirBoundEndTheExchange) {
  struct Case {
    const char* path;
    bool cutLongBody;
    std::string error;  // empty: the answer is taken
    long status;
    std::string body;
  } cases[] = {
      {"/sized?n=1000", false, "", 200, std::string(1000, 'x')},
      {"/sized?n=1001", false, "answer body longer than 1000 bytes", 200, ""},
      {"/endless", false, "answer body longer than 1000 bytes", 200, ""},
      {"/headers", false, "answer headers longer than 262144 bytes", 200, ""},
      // A caller that judges the answer by its status takes the body's start, and the exchange
      // ends there: an answer without an end is taken as soon as its bound is reached.
      {"/sized?n=1000", true, "", 200, std::string(1000, 'x')},
      {"/sized?n=100000", true, "", 200, std::string(1000, 'x')},
      {"/sized?n=100000&status=500", true, "", 500, std::string(1000, 'x')},
      {"/endless", true, "", 200, std::string(1000, ' ')},
      {"/headers", true, "answer headers longer than 262144 bytes", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.cutLongBody ? " (cut)" : ""));
    HttpRequest req;
    req.url = url("localhost", c.path);
    req.trust = {HttpTrust::Mode::CAFile, cert_.certFile, ""};
    // The body bound is 1000 bytes for every case.
    req.maxBodyBytes = 1000;
    req.cutLongBody = c.cutLongBody;
    // Generous, so the endless answers end by their bound and not by time.
    req.timeoutMs = 20000;
    HttpResponse resp;
    error e = httpDo(req, resp);
    EXPECT_EQ(e ? e.Error() : "", c.error);
    // With an error too the answer had come: its caller can tell a body refused from no answer.
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
  }
}

// The client port of each answer tells which connection carried it.
TEST_F(TlsServer, SessionKeepsItsConnectionAndSingleRequestsDoNot) {
  HttpRequest req;
  req.url = url("127.0.0.1", "/port");
  // Pinned trust with the bare address, so the name check plays no part.
  req.trust = {HttpTrust::Mode::Thumbprint, "", cert_.thumbprint};
  auto portOf = [&](auto&& send) {
    HttpResponse resp;
    error e = send(resp);
    EXPECT_FALSE(e) << e.Error();
    EXPECT_EQ(resp.status, 200);
    return resp.body;
  };

  HttpSession session;
  // Three requests on one session report the same client port, so they shared one connection.
  std::string first = portOf([&](HttpResponse& r) { return session.Do(req, r); });
  EXPECT_EQ(portOf([&](HttpResponse& r) { return session.Do(req, r); }), first);
  EXPECT_EQ(portOf([&](HttpResponse& r) { return session.Do(req, r); }), first);

  std::string single = portOf([&](HttpResponse& r) { return httpDo(req, r); });
  // Each httpDo makes a new connection, so the ports differ.
  EXPECT_NE(portOf([&](HttpResponse& r) { return httpDo(req, r); }), single);

  // A peer that closes after each answer: the session connects again, and verifies again.
  srv_->set_keep_alive_max_count(1);
  HttpSession closing;
  std::string a = portOf([&](HttpResponse& r) { return closing.Do(req, r); });
  // Once the server closes after each answer, the session connects again from a new port.
  EXPECT_NE(portOf([&](HttpResponse& r) { return closing.Do(req, r); }), a);
  HttpRequest wrongPin = req;
  wrongPin.trust.thumbprint = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33";
  HttpResponse resp;
  // A wrong pin fails on the new connection, because no TLS session is resumed and each connection
  // is verified again.
  EXPECT_TRUE(closing.Do(wrongPin, resp));
}

TEST(UrlPathEscape, OneSegmentCannotChangeThePath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc-123_x.y~", "abc-123_x.y~"},
      {"a/b", "a%2Fb"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a b?c#d%", "a%20b%3Fc%23d%25"},
      {"x@evil.com:80", "x%40evil.com%3A80"},
  };
  for (const auto& c : cases) EXPECT_EQ(urlPathEscape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zelvane

/*
 * Tests the simulated service in-process and as the taz-sim program, each inside a fresh network
 * namespace via runInNetNamespace so that the fixed ports 8080 and 8098 are free. Before each test
 * the TazSim fixture makes a temporary folder holding a test certificate for localhost, and it
 * removes the folder afterwards. post builds requests that trust that certificate and carry an
 * empty header and a percent-escaped value, which the recording checks look for. The cases cover
 * recording on both listeners, a delay cut short by Stop, the credentials endpoint's answers, a
 * busy port, and the program's ready file, record file and SIGTERM exit.
 */
#include "sim/taz/taz_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "aes/decrypt.h"
#include "aes/passphrase.h"
#include "net/http.h"
#include "net/testcert.h"
#include "tests/netns.h"

// Passed to posix_spawn so taz-sim inherits the test's environment.
extern char** environ;

namespace zelvane::sim {
namespace {

namespace fs = std::filesystem;

// Reads the whole file; a missing file gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TazSim : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tazsimXXXXXX";
    // mkdtemp replaces the XXXXXX in place, so dir_ names a fresh folder.
    dir_ = mkdtemp(tmpl);
    cert_ = makeTestCert(dir_, "localhost");
    ASSERT_FALSE(cert_.certFile.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }

  HttpRequest post(const std::string& url, const std::string& body) {
    HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.body = body;
    // "x-test" with an empty value and "x-raw" with "%41+b" check that header lines are recorded
    // unchanged rather than dropped or decoded.
    r.headers = {{"Content-Type", "application/json"}, {"x-test", ""}, {"x-raw", "%41+b"}};
    // Trusts the test certificate as its CA, so HTTPS to localhost verifies.
    r.trust = {HttpTrust::Mode::CAFile, cert_.certFile, ""};
    return r;
  }

  std::string dir_;
  TestCert cert_;
};

TEST(NetNamespace, RunsOnItsOwnLoopback) {
  // The two link targets differ only when the lambda ran in another network namespace.
  std::string outside = fs::read_symlink("/proc/thread-self/ns/net");
  std::string inside;
  ASSERT_FALSE(runInNetNamespace([&] { inside = fs::read_symlink("/proc/thread-self/ns/net"); }));
  EXPECT_NE(inside, outside);
  EXPECT_NE(inside, "");
}

// The fixed ports, both schemes: every request is recorded in memory and in the record file,
// and answered with the chosen status and body.
TEST_F(TazSim, RecordsEveryPostOnBothFixedPorts) {
  ASSERT_FALSE(runInNetNamespace([&] {
    TazServer srv;
    TazOptions o;
    o.certFile = cert_.certFile;
    o.keyFile = cert_.keyFile;
    o.recordFile = dir_ + "/requests.jsonl";
    o.answerBody = "{\"ok\":true}";
    ASSERT_FALSE(srv.Start(o));
    // The fixed defaults can be bound because the namespace is new.
    EXPECT_EQ(srv.httpPort(), 8080);
    EXPECT_EQ(srv.httpsPort(), 8098);

    HttpResponse resp;
    // The %2F must stay escaped in the recorded target.
    ASSERT_FALSE(httpDo(post("http://localhost:8080/vmbackupstatus/localhost/s1/vm%2F1", "{\"a\":1}"), resp));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "{\"ok\":true}");
    // Applies to the next POST, here over HTTPS.
    srv.SetAnswer(503, "busy");
    ASSERT_FALSE(httpDo(post("https://localhost:8098/x", "<b>"), resp));
    EXPECT_EQ(resp.status, 503);
    EXPECT_EQ(resp.body, "busy");

    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].scheme, "http");
    EXPECT_EQ(reqs[0].port, 8080);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/vmbackupstatus/localhost/s1/vm%2F1");
    EXPECT_EQ(reqs[0].body, "{\"a\":1}");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    bool found = false;
    EXPECT_EQ(reqs[0].header("X-Test", &found), "");
    EXPECT_TRUE(found) << "a header sent with an empty value is still recorded";
    EXPECT_EQ(reqs[0].header("x-raw"), "%41+b") << "header values are recorded as sent, not decoded";
    EXPECT_EQ(reqs[1].scheme, "https");
    EXPECT_EQ(reqs[1].port, 8098);

    // Stop closes the record file, so both lines are on disk before they are read.
    srv.Stop();
    std::ifstream in(o.recordFile);
    std::string line;
    std::vector<nlohmann::json> lines;
    while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["target"], "/vmbackupstatus/localhost/s1/vm%2F1");
    EXPECT_EQ(lines[0]["body"], "{\"a\":1}");
    EXPECT_EQ(lines[1]["scheme"], "https");
    EXPECT_EQ(lines[1]["body"], "<b>");
  }));
}

// A delayed answer ends early when the server stops, so a test never waits out the delay.
TEST_F(TazSim, DelayedAnswerOutlastsTheClientsLimitAndStopWakesIt) {
  ASSERT_FALSE(runInNetNamespace([&] {
    TazServer srv;
    TazOptions o;
    // -1 turns HTTPS off; only the plain listener is used.
    o.httpsPort = -1;
    o.delay = std::chrono::hours(1);
    ASSERT_FALSE(srv.Start(o));
    HttpRequest r = post("http://127.0.0.1:8080/late", "x");
    // The client gives up after 200 ms while the answer is held for an hour, so httpDo must report
    // an error; the request is still recorded, since record runs before the delay.
    r.timeoutMs = 200;
    HttpResponse resp;
    EXPECT_TRUE(httpDo(r, resp)) << "the answer came before the delay ran out";
    EXPECT_EQ(srv.Requests().size(), 1u);
    // Stop wakes the held answer through stopping_, so the join does not wait out the hour.
    srv.Stop();
  }));
}

TEST_F(TazSim, CredentialsEndpoint) {
  ASSERT_FALSE(runInNetNamespace([&] {
    TazServer srv;
    TazOptions o;
    // 0 picks free ports, read back through httpPort and httpsPort.
    o.httpPort = 0;
    o.httpsPort = 0;
    o.certFile = cert_.certFile;
    o.keyFile = cert_.keyFile;
    o.credsUser = "backup-user";
    o.credsPassword = "s3cret pass";
    o.credsSessionId = "sess-1";
    o.credsToken = "tok-1";
    ASSERT_FALSE(srv.Start(o));
    struct Case {
      const char* name;
      std::string scheme;
      std::string sid, token;
      long status;
      std::string body;  // empty: the credentials
    } cases[] = {
        {"right session and token", "https", "sess-1", "tok-1", 200, ""},
        {"wrong token", "https", "sess-1", "tok-2", 401, "{\"error\":\"unauthorized\"}"},
        {"wrong session", "https", "sess-2", "tok-1", 401, "{\"error\":\"unauthorized\"}"},
        {"plain HTTP serves no credentials", "http", "sess-1", "tok-1", 404, "{\"error\":\"no such endpoint\"}"},
    };
    for (const auto& c : cases) {
      HttpRequest r;
      int port = c.scheme == "https" ? srv.httpsPort() : srv.httpPort();
      r.url = c.scheme + "://localhost:" + std::to_string(port) + "/api/credentials";
      r.headers = {{"Accept", "application/json"}, {"X-Galleon-Sessionid", c.sid}, {"X-Galleon-Api-Token", c.token}};
      r.trust = {HttpTrust::Mode::CAFile, cert_.certFile, ""};
      HttpResponse resp;
      ASSERT_FALSE(httpDo(r, resp)) << c.name;
      EXPECT_EQ(resp.status, c.status) << c.name;
      if (!c.body.empty()) {
        EXPECT_EQ(resp.body, c.body) << c.name;
        continue;
      }
      // The password travels encrypted and opens with the program's credentials passphrase.
      nlohmann::json j = nlohmann::json::parse(resp.body);
      EXPECT_EQ(j["username"], "backup-user");
      std::string cipher = j["password"];
      // The clear password must not appear in the answer.
      EXPECT_EQ(cipher.find("s3cret"), std::string::npos);
      // Decrypt gives the clear text together with true when the passphrase opens it.
      EXPECT_EQ(Decrypt(credentialsPassphrase(), cipher), std::make_pair(std::string("s3cret pass"), true));
    }
    // All four requests are recorded, the refused ones included.
    EXPECT_EQ(srv.Requests().size(), 4u);
  }));
}

TEST_F(TazSim, BusyPortIsReported) {
  ASSERT_FALSE(runInNetNamespace([&] {
    TazServer first, second;
    TazOptions o;
    o.httpsPort = -1;
    ASSERT_FALSE(first.Start(o));
    error e = second.Start(o);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Error().find("127.0.0.1:8080"), std::string::npos) << e.Error();
  }));
}

// The program: serves on the ports it is given, announces them, records to its file and ends
// cleanly on SIGTERM.
TEST_F(TazSim, ProgramServesUntilTerminated) {
  // taz-sim is expected in the same folder as the test binary.
  std::string bin = fs::read_symlink("/proc/self/exe").parent_path() / "taz-sim";
  std::string ready = dir_ + "/ready", rec = dir_ + "/rec.jsonl";
  ASSERT_FALSE(runInNetNamespace([&] {
    std::vector<std::string> args = {bin,       "--cert",       cert_.certFile, "--key",  cert_.keyFile,
                                     "--record", rec,           "--status",     "400",    "--body",
                                     "bad doc",  "--ready-file", ready};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // The child announces itself by renaming its ready file into place.
    for (int i = 0; i < 1000 && !fs::exists(ready); ++i) usleep(10000);
    EXPECT_EQ(readFile(ready), "http=8080 https=8098\n");
    HttpResponse resp;
    // A 400 is no transport error for httpDo; the status is checked separately.
    EXPECT_FALSE(httpDo(post("https://localhost:8098/vmbackupstatus/a/b/c", "{}"), resp));
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body, "bad doc");
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    // taz-sim exits 0 once sigwait has taken SIGTERM and Stop has returned.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }));
  // Parsing the whole file as one JSON value checks that exactly one request was recorded.
  nlohmann::json line = nlohmann::json::parse(readFile(rec));
  EXPECT_EQ(line["target"], "/vmbackupstatus/a/b/c");
  EXPECT_EQ(line["port"], 8098);
}

}  // namespace
}  // namespace zelvane::sim

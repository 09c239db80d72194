// The vSphere session against the simulated endpoint (sim/vsphere), started per test on a
// small simulated host written here: one machine with a snapshot whose disks are sparse
// flat files with a hand-written change log.
#include "vilib/vsphere.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "log/logger.h"
#include "log/test_util.h"
#include "net/testcert.h"

extern char** environ;

namespace zelvane::vilib {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;

// Keeps every log line of the process for the test to read.
class captureLog : public LogAdapter {
 public:
  static std::vector<std::string> lines() {
    std::lock_guard<std::mutex> l(mu());
    return store();
  }
  static void clear() {
    std::lock_guard<std::mutex> l(mu());
    store().clear();
  }
  void Destroy() override {}
  void Flush() override {}
  error Init(const std::string&) override { return nullptr; }
  error WriteMsg(LogTime, const std::string& msg, int) override {
    std::lock_guard<std::mutex> l(mu());
    store().push_back(msg);
    return nullptr;
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& store() {
    static std::vector<std::string> s;
    return s;
  }
};

void captureLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    Register("vilibtest", [] { return std::make_unique<captureLog>(); });
    Logger.SetLogger("vilibtest");
  });
  captureLog::clear();
}

// Lines that contain `what`.
std::vector<std::string> linesWith(const std::string& what) {
  std::vector<std::string> out;
  for (const auto& l : captureLog::lines())
    if (l.find(what) != std::string::npos) out.push_back(l);
  return out;
}

TEST(UserConversion, DomainBackslashNameBecomesNameAtDomain) {
  struct {
    std::string in, want;
  } cases[] = {
      {"administrator@vsphere.local", "administrator@vsphere.local"},
      {"CORP\\backup", "backup@CORP"},
      {"\\backup", "backup@"},
      {"CORP\\", "@CORP"},
      {"CORP\\ops\\backup", "ops\\backup@CORP"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(userConversion(c.in), c.want) << c.in;
}

TEST(EndpointURL, SchemePortAndAddressRules) {
  struct {
    std::string server;
    uint32_t port;
    bool ssl;
    std::string want;  // empty: an error
  } cases[] = {
      {"vc.example.net", 0, true, "https://vc.example.net:443/sdk"},
      {"vc.example.net", 0, false, "http://vc.example.net:80/sdk"},
      {"10.1.2.3", 8443, true, "https://10.1.2.3:8443/sdk"},
      {"10.1.2.3", 8080, false, "http://10.1.2.3:8080/sdk"},
      {"fe80::1", 443, true, "https://[fe80::1]:443/sdk"},
      {"[::1]", 0, true, "https://[::1]:443/sdk"},
      {"", 443, true, ""},
      {"vc host", 443, true, ""},
      {"user:pw@vc", 443, true, ""},
      {"vc/evil", 443, true, ""},
      {"vc", 65536, true, ""},
  };
  for (const auto& c : cases) {
    std::string url;
    error e = endpointURL(c.server, c.port, c.ssl, &url);
    if (c.want.empty()) {
      EXPECT_TRUE(e) << c.server << " " << c.port;
      EXPECT_EQ(url, "");
    } else {
      EXPECT_FALSE(e) << c.server << ": " << e.Error();
      EXPECT_EQ(url, c.want);
    }
  }
}

TEST(NewClient, AddressThatDoesNotParseIsLoggedAndReturned) {
  captureLogs();
  std::unique_ptr<VsphereClient> c;
  error e = NewClient(Background(), "bad host", "u", "secret", 0, true, "", &c);
  ASSERT_TRUE(e);
  EXPECT_EQ(c, nullptr);
  EXPECT_THAT(linesWith("vilib url: "), ElementsAre("[I] vilib url: https://u:******@bad host:443"));
  EXPECT_THAT(linesWith("Parse URL failed! Error: "), ElementsAre("[E] Parse URL failed! Error: " + e.Error()));
}

// The simulated host and a running endpoint for it.
class SimEndpoint : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "admin@local";
  // Characters that must be escaped in XML and JSON, so a missing escape shows.
  static constexpr const char* kPassword = "pa<ss>&\"w'rd]]>";
  static constexpr const char* kChangeId1 = "52 1f 3a/1";
  static constexpr const char* kChangeId2 = "52 1f 3a/2";

  void SetUp() override {
    captureLogs();
    const char* build = std::getenv("ZELVANE_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "run through ctest";
    sim_ = std::string(build) + "/sim/vsphere/vsphere-sim";
    ASSERT_TRUE(fs::exists(sim_)) << sim_;
    dir_ = tmp_.path();
    cert_ = makeTestCert(dir_, "localhost");
    ASSERT_FALSE(cert_.certFile.empty());
    writeHost();
  }

  void TearDown() override {
    stopSim();
    for (const auto& l : captureLog::lines()) EXPECT_THAT(l, Not(HasSubstr(kPassword)));
  }

  // The snapshot's disk 2000 is 3 MiB with two runs of data; its change log has three
  // epochs. Disk 2001 is empty (capacity 0).
  void writeHost() {
    fs::create_directories(dir_ + "/ds1/db01");
    nlohmann::json host = {
        {"user", kUser},
        {"password", kPassword},
        {"thumbprint", cert_.thumbprint},
        {"datastores", {{"datastore1", dir_ + "/ds1"}}},
        {"vms",
         {{{"moRef", "vm-42"},
           {"name", "db01"},
           {"disks", {{{"key", 2000}, {"path", "[datastore1] db01/db01.vmdk"}}}},
           {"snapshots",
            {{{"moRef", "snapshot-7"},
              {"disks",
               {{{"key", 2000}, {"path", "[datastore1] db01/db01-s7.vmdk"}},
                {{"key", 2001}, {"path", "[datastore1] db01/db01_1-s7.vmdk"}}}}}}}}}},
    };
    std::ofstream(dir_ + "/host.json") << host.dump(2);

    std::string flat = dir_ + "/ds1/db01/db01-s7-flat.vmdk";
    int fd = ::open(flat.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 3 * MiB), 0);
    std::string data(128 * KiB, '\x5a');
    ASSERT_EQ(::pwrite(fd, data.data(), 128 * KiB, 512 * KiB), 128 * KiB);
    ASSERT_EQ(::pwrite(fd, data.data(), 8 * KiB, 2 * MiB + 64 * KiB), 8 * KiB);
    ::close(fd);
    std::ofstream(dir_ + "/ds1/db01/db01-s7.vmdk") << "# Disk DescriptorFile\n";
    nlohmann::json log = {{"epochs",
                           {{{"changeId", kChangeId1}, {"areas", nlohmann::json::array()}},
                            {{"changeId", kChangeId2}, {"areas", {{{"start", 256 * KiB}, {"length", 512 * KiB}}}}},
                            {{"changeId", "52 1f 3a/3"},
                             {"areas",
                              {{{"start", 1536 * KiB}, {"length", 1 * MiB}},
                               {{"start", 2816 * KiB}, {"length", 64 * KiB}}}}}}}};
    std::ofstream(dir_ + "/ds1/db01/db01-s7.changelog.json") << log.dump();

    std::ofstream(dir_ + "/ds1/db01/db01_1-s7-flat.vmdk");
    std::ofstream(dir_ + "/ds1/db01/db01_1-s7.vmdk") << "# Disk DescriptorFile\n";
  }

  // Starts the endpoint: TLS with the test certificate unless `plain`; pages of 1 MiB.
  void startSim(bool plain = false, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {sim_, "-host", dir_ + "/host.json", "-page-length", std::to_string(MiB),
                                     "-calls", dir_ + "/calls.txt"};
    if (plain) {
      args.push_back("-plain");
    } else {
      args.insert(args.end(), {"-tlscert", cert_.certFile, "-tlskey", cert_.keyFile});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string errFile = dir_ + "/sim.stderr";
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&pid_, sim_.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ASSERT_EQ(rc, 0);

    // The first line on standard output is the URL; wait for it, but not for ever.
    std::string line;
    char ch;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) == 1 && ::read(out[0], &ch, 1) == 1) {
      line += ch;
    }
    ::close(out[0]);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(^https?://127\.0\.0\.1:(\d+)/sdk\n$)")))
        << "endpoint said: " << line << testutil::readFile(errFile);
    port_ = static_cast<uint32_t>(std::stoul(m[1]));
  }

  void stopSim() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  // The SOAP methods the endpoint received, in order.
  std::vector<std::string> calls() { return testutil::splitLines(testutil::readFile(dir_ + "/calls.txt")); }

  std::unique_ptr<VsphereClient> login(bool ssl = true) {
    std::unique_ptr<VsphereClient> c;
    error e = NewClient(Background(), "127.0.0.1", "local\\admin", kPassword, port_, ssl, cert_.thumbprint, &c);
    EXPECT_FALSE(e) << e.Error();
    return c;
  }

  error query(VsphereClient& c, const std::string& changeId, uint64_t capacity,
              std::optional<std::vector<DiskChangeExtent>>* areas, int32_t key = 2000) {
    return QueryChangedDiskAreas(c, "vm-42", "snapshot-7", changeId, key, capacity, areas);
  }

  testutil::TempDir tmp_;
  std::string sim_;
  std::string dir_;
  TestCert cert_;
  pid_t pid_ = -1;
  uint32_t port_ = 0;
};

// The areas changed since kChangeId1, as pages of 1 MiB cut them.
const std::vector<DiskChangeExtent> kChangedSince1 = {
    {256 * KiB, 512 * KiB},            // page 1
    {1536 * KiB, 512 * KiB},           // page 2: the first half of an area crossing into page 3
    {2048 * KiB, 512 * KiB},           // page 3
    {2816 * KiB, 64 * KiB},
};

TEST_F(SimEndpoint, LoginQueryAndLogoutOverPinnedTls) {
  startSim();
  auto c = login();
  ASSERT_NE(c, nullptr);
  EXPECT_THAT(linesWith("vilib url: "),
              ElementsAre("[I] vilib url: https://admin@local:******@127.0.0.1:" + std::to_string(port_)));
  auto time = linesWith("Server FullName: ");
  ASSERT_EQ(time.size(), 1u);
  EXPECT_TRUE(std::regex_match(time[0], std::regex(R"(\[I\] Server FullName: .+ build-\d+, CurrentTime: )"
                                                   R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d*[1-9])? [+-]\d{4} \S+)")))
      << time[0];
  EXPECT_THAT(calls(), ElementsAre("RetrieveServiceContent", "Login", "CurrentTime"));

  // Later calls ride on the session cookie: the endpoint refuses them without a session.
  std::optional<std::vector<DiskChangeExtent>> areas;
  ASSERT_FALSE(query(*c, kChangeId1, 3 * MiB, &areas));
  EXPECT_EQ(areas, kChangedSince1);

  Close(*c);
  EXPECT_EQ(calls().back(), "Logout");
  EXPECT_TRUE(linesWith("Logout from server failed!").empty());
  error e = query(*c, kChangeId1, 3 * MiB, &areas);
  EXPECT_THAT(e.Error(), HasSubstr("NotAuthenticated"));
  EXPECT_EQ(areas, std::nullopt);

  // A second logout has no session to end: a warning, and the caller goes on.
  Close(*c);
  EXPECT_THAT(linesWith("Logout from server failed! "),
              ElementsAre("[W] Logout from server failed! {{https://127.0.0.1:" + std::to_string(port_) +
                          "/sdk VMware vCenter Server 6.5.0 build-5973321} {no deadline}}. "
                          "Error: ServerFaultCode: NotAuthenticated"));
}

// Every request is a SOAP 1.1 post with its content type and action, and from the login on it
// carries the session cookie that the endpoint set.
TEST_F(SimEndpoint, RequestsCarryTheSoapHeadersAndTheSessionCookie) {
  const std::string file = dir_ + "/headers.jsonl";
  startSim(false, {"-headers", file});
  auto c = login();
  ASSERT_NE(c, nullptr);
  std::optional<std::vector<DiskChangeExtent>> areas;
  ASSERT_FALSE(query(*c, kChangeId1, 3 * MiB, &areas));
  Close(*c);

  std::vector<nlohmann::json> seen;
  for (const std::string& line : testutil::splitLines(testutil::readFile(file))) seen.push_back(nlohmann::json::parse(line));
  std::vector<std::string> methods;
  for (const auto& x : seen) methods.push_back(x["method"]);
  EXPECT_THAT(methods, ElementsAre("RetrieveServiceContent", "Login", "CurrentTime", "QueryChangedDiskAreas",
                                   "QueryChangedDiskAreas", "QueryChangedDiskAreas", "Logout"));
  std::string session;  // name=value of the cookie the login answer set
  for (const auto& x : seen) {
    SCOPED_TRACE(x.dump());
    EXPECT_EQ(x["contentType"], nlohmann::json::array({"text/xml; charset=\"utf-8\""}));
    EXPECT_EQ(x["soapAction"], nlohmann::json::array({"urn:vim25/6.7"}));
    if (session.empty()) {
      EXPECT_TRUE(x["cookie"].empty()) << "no cookie before the endpoint set one";
    } else {
      EXPECT_EQ(x["cookie"], nlohmann::json::array({session}));
    }
    if (x["method"] == "Login") {
      ASSERT_EQ(x["setCookie"].size(), 1u);
      std::string set = x["setCookie"][0];
      session = set.substr(0, set.find(';'));
      EXPECT_EQ(session.rfind("vmware_soap_session=", 0), 0u) << set;
    }
  }
  EXPECT_FALSE(session.empty());
}

TEST_F(SimEndpoint, WrongPasswordIsRefusedWithTheFaultAndNoPasswordLogged) {
  startSim();
  std::unique_ptr<VsphereClient> c;
  error e = NewClient(Background(), "127.0.0.1", "admin@local", "pa<ss>&\"w'rd]]", port_, true, cert_.thumbprint, &c);
  ASSERT_TRUE(e);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(e.Error(), "ServerFaultCode: Login failure (InvalidLogin)");
  std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/sdk";
  EXPECT_THAT(linesWith("Login to server failed!"),
              ElementsAre("[E] Login to server failed! {" + url + " VMware vCenter Server 6.5.0 build-5973321}, "
                          "{SessionManager:SessionManager admin@local ****** }. Error: " + e.Error()));
  for (const auto& l : captureLog::lines()) EXPECT_THAT(l, Not(HasSubstr("w'rd")));
  EXPECT_THAT(calls(), ElementsAre("RetrieveServiceContent", "Login"));
}

TEST_F(SimEndpoint, UntrustedCertificateIsRefusedBeforeAnyCredentialIsSent) {
  startSim();
  struct {
    const char* name;
    std::string thumbprint;
  } cases[] = {
      {"another certificate's thumbprint", "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33"},
      {"no thumbprint: system authorities do not know a self-signed certificate", ""},
  };
  for (const auto& tc : cases) {
    captureLog::clear();
    std::unique_ptr<VsphereClient> c;
    error e = NewClient(Background(), "127.0.0.1", kUser, kPassword, port_, true, tc.thumbprint, &c);
    EXPECT_TRUE(e) << tc.name;
    EXPECT_EQ(c, nullptr);
    EXPECT_THAT(linesWith("Get client failed! Error: "), ElementsAre("[E] Get client failed! Error: " + e.Error()))
        << tc.name;
  }
  EXPECT_THAT(calls(), ElementsAre());
  // The same endpoint with its own thumbprint, lower case and without colons.
  std::unique_ptr<VsphereClient> c;
  EXPECT_FALSE(NewClient(Background(), "127.0.0.1", kUser, kPassword, port_, true,
                         normalizeThumbprint(cert_.thumbprint), &c));
  EXPECT_THAT(calls(), ElementsAre("RetrieveServiceContent", "Login", "CurrentTime"));
}

TEST_F(SimEndpoint, PlainHttpWithoutSsl) {
  startSim(/*plain=*/true);
  auto c = login(/*ssl=*/false);
  ASSERT_NE(c, nullptr);
  EXPECT_THAT(linesWith("vilib url: "),
              ElementsAre("[I] vilib url: http://admin@local:******@127.0.0.1:" + std::to_string(port_)));
  std::optional<std::vector<DiskChangeExtent>> areas;
  EXPECT_FALSE(query(*c, kChangeId2, 3 * MiB, &areas));
  EXPECT_EQ(areas, std::vector<DiskChangeExtent>(kChangedSince1.begin() + 1, kChangedSince1.end()));
  Close(*c);
}

TEST_F(SimEndpoint, PagesAreJoinedInOrderUpToTheCapacity) {
  startSim();
  auto c = login();
  ASSERT_NE(c, nullptr);
  struct {
    const char* name;
    std::string changeId;
    uint64_t capacity;
    size_t requests;
    std::vector<DiskChangeExtent> want;
    std::string overshoot;  // the expected line, or empty
  } cases[] = {
      {"three pages", kChangeId1, 3 * MiB, 3, kChangedSince1, ""},
      {"capacity 0 asks once", kChangeId1, 0, 1, {kChangedSince1[0]},
       "[I] QueryChangedDiskAreas offset 1048576 goes beyond disk capacity 0"},
      {"the last page overshoots the capacity", kChangeId1, 2 * MiB + 1, 3, kChangedSince1,
       "[I] QueryChangedDiskAreas offset 3145728 goes beyond disk capacity 2097153"},
      {"nothing changed since the last change id", "52 1f 3a/3", 3 * MiB, 3, {}, ""},
      {"* lists the allocated areas", "*", 3 * MiB, 3, {{512 * KiB, 128 * KiB}, {2 * MiB + 64 * KiB, 8 * KiB}}, ""},
  };
  for (const auto& tc : cases) {
    captureLog::clear();
    size_t before = calls().size();
    std::optional<std::vector<DiskChangeExtent>> areas;
    error e = query(*c, tc.changeId, tc.capacity, &areas);
    EXPECT_FALSE(e) << tc.name << ": " << e.Error();
    EXPECT_EQ(areas, tc.want) << tc.name;
    EXPECT_EQ(calls().size() - before, tc.requests) << tc.name;
    auto lines = linesWith("goes beyond disk capacity");
    EXPECT_EQ(lines, tc.overshoot.empty() ? std::vector<std::string>{} : std::vector<std::string>{tc.overshoot})
        << tc.name;
  }
  Close(*c);
}

TEST_F(SimEndpoint, FailingQueriesReturnNoList) {
  startSim(false, {"-fail-offset", std::to_string(MiB)});
  auto c = login();
  ASSERT_NE(c, nullptr);
  struct {
    const char* name;
    std::string changeId;
    int32_t key;
    uint64_t capacity;
    size_t requests;
    std::string request;  // as the error line shows it
    std::string error;    // part of the error text
  } cases[] = {
      {"the second page fails", kChangeId1, 2000, 3 * MiB, 2,
       "{VirtualMachine:vm-42 VirtualMachineSnapshot:snapshot-7 2000 1048576 52 1f 3a/1}",
       "simulated failure at offset 1048576 (SystemError)"},
      {"an unknown change id", "52 1f 3a/9", 2000, 3 * MiB, 1,
       "{VirtualMachine:vm-42 VirtualMachineSnapshot:snapshot-7 2000 0 52 1f 3a/9}",
       "A specified parameter was not correct: changeId (InvalidArgument)"},
      {"a page that covers no length", "*", 2001, MiB, 1,
       "{VirtualMachine:vm-42 VirtualMachineSnapshot:snapshot-7 2001 0 *}", "covers 0 bytes"},
  };
  for (const auto& tc : cases) {
    captureLog::clear();
    size_t before = calls().size();
    std::optional<std::vector<DiskChangeExtent>> areas = std::vector<DiskChangeExtent>{{1, 1}};
    error e = query(*c, tc.changeId, tc.capacity, &areas, tc.key);
    ASSERT_TRUE(e) << tc.name;
    EXPECT_THAT(e.Error(), HasSubstr(tc.error)) << tc.name;
    EXPECT_EQ(areas, std::nullopt) << tc.name;
    EXPECT_EQ(calls().size() - before, tc.requests) << tc.name;
    EXPECT_THAT(linesWith("QueryChangedDiskAreas failed!"),
                ElementsAre("[E] QueryChangedDiskAreas failed! Request body:" + tc.request + ". Error: " + e.Error()))
        << tc.name;
  }
  Close(*c);
}

// An answer that never ends is read up to its bound and no further: the call fails with an
// error that says so, whichever call it was.
TEST_F(SimEndpoint, AnswersWithoutAnEndStopAtTheirBound) {
  const std::string tooLong = "answer body longer than " + std::to_string(kMaxSoapAnswerBytes) + " bytes";
  startSim(false, {"-endless", "QueryChangedDiskAreas"});
  auto c = login();
  ASSERT_NE(c, nullptr);
  std::optional<std::vector<DiskChangeExtent>> areas;
  error e = query(*c, "*", 3 * MiB, &areas);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Error(), tooLong);
  EXPECT_EQ(areas, std::nullopt);
  Close(*c);
  stopSim();

  startSim(false, {"-endless", "RetrieveServiceContent"});
  captureLog::clear();
  std::unique_ptr<VsphereClient> none;
  e = NewClient(Background(), "127.0.0.1", "admin", kPassword, port_, true, cert_.thumbprint, &none);
  ASSERT_TRUE(e);
  EXPECT_EQ(none, nullptr);
  EXPECT_THAT(linesWith("Get client failed!"), ElementsAre("[E] Get client failed! Error: " + tooLong));
}

}  // namespace
}  // namespace zelvane::vilib

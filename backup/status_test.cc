/*
 * Tests the job status document in three ways. In standalone mode they check its JSON text, its
 * read-back and its job and disk transitions, where nothing is posted. Against a simulated status
 * service they check the post's URL, headers, scheme, failures, lock holding and time limit. On a
 * clock the test moves they check the progress throttle. The StatusPost fixture points INSTALL_DIR
 * at a fresh temporary directory holding the service certificate, sets QOR_RABBITMQ_SERVER to
 * "localhost" and API_TOKEN, and runs each service test in its own network namespace. Posts are
 * counted as the change in the service's recorded requests around each call.
 */
#include "backup/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <set>
#include <thread>

#include "aes/passphrase.h"
#include "aes/testing/encrypt.h"
#include "backup/bounds.h"
#include "backup/errors.h"
#include "backup/logcapture_test.h"
#include "backup/planning.h"
#include "net/testcert.h"
#include "sim/taz/taz_server.h"
#include "tests/netns.h"
#include "vddk/lifecycle.h"

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

BackupSpec twoDiskSpec() {
  BackupSpec spec;
  // The document keeps this encrypted form; each post decrypts it to "sess-42", which the tests
  // then expect in the request path and never in the log.
  spec.UserSessionId = Encrypt(jobSpecPassphrase(), "sess-42");
  spec.VmSessionId = "vm-7";
  DiskSpec a;
  a.Label = "Hard disk <1> & more";
  a.SourceDeviceKey = 2000;
  a.ChangeId = "52 1f/4";
  a.PrevChangeId = "*";
  a.SourceUuid = "u-a";
  a.DestinationUuid = "d-a";
  a.SourcePath = "[ds1] vm/a.vmdk";
  a.SnapshotPath = "[ds1] vm/a-000001.vmdk";
  a.DestinationPath = "[bk] vm/a.vmdk";
  a.TotalBytes = 1000;
  a.ChangedBytes = 77;  // the job plans it anew; the document starts at 0
  DiskSpec b;
  b.Label = "Hard disk 2";
  b.SourceDeviceKey = -1;
  b.TotalBytes = 24;
  spec.Disks = {a, b};
  return spec;
}

// The exact compact text of a new document: keys in field order, no "error" key because the error
// is empty, job status "" and every disk "pending".
const char* kNewDoc =
    R"({"status":"","proxyStatus":"INITIALIZING","percentage":0,"totalBytes":1024,"changedBytes":0,"processedBytes":0,"disks":[)"
    R"({"status":"pending","closeState":"","dstCloseState":"","label":"Hard disk \u003c1\u003e \u0026 more","sourceDeviceKey":2000,"changeId":"52 1f/4","sourceUuid":"u-a","destinationUuid":"d-a","sourcePath":"[ds1] vm/a.vmdk","snapshotPath":"[ds1] vm/a-000001.vmdk","destinationPath":"[bk] vm/a.vmdk","totalBytes":1000,"changedBytes":0,"processedBytes":0,"srcTransportMode":"","dstTransportMode":"","srcReadTime":0,"dstWriteTime":0,"transferDuration":0},)"
    R"({"status":"pending","closeState":"","dstCloseState":"","label":"Hard disk 2","sourceDeviceKey":-1,"changeId":"","sourceUuid":"","destinationUuid":"","sourcePath":"","snapshotPath":"","destinationPath":"","totalBytes":24,"changedBytes":0,"processedBytes":0,"srcTransportMode":"","dstTransportMode":"","srcReadTime":0,"dstWriteTime":0,"transferDuration":0}]})";

TEST(StatusDocument, NewDocumentJsonIsCompactOrderedAndEscaped) {
  LogCapture log;
  BackupSpec spec = twoDiskSpec();
  auto s = newBackupStatus(spec, false);
  EXPECT_EQ(s->toJson(), kNewDoc);
  EXPECT_EQ(s->userSessionId, spec.UserSessionId) << "kept encrypted";
  EXPECT_EQ(s->vmMonitorId, "vm-7");
  EXPECT_EQ(s->numOfDisks, 2);
  // Only a standalone document logs "Not using rabbitmq"; the second document is kept in a
  // variable so it is made with the capture still active.
  EXPECT_FALSE(log.has("Not using rabbitmq"));
  auto standalone = newBackupStatus(twoDiskSpec(), true);
  EXPECT_TRUE(log.has("[I] Not using rabbitmq"));
}

// With no disks the list is written as [] rather than left out. After FailJob, "error" appears
// between "proxyStatus" and "percentage" and the status is "failed", because the code is neither
// the cancelled nor the terminated one.
TEST(StatusDocument, ErrorOnlyWhenSetAndEmptyDiskList) {
  auto s = newBackupStatus(BackupSpec{}, true);
  EXPECT_EQ(s->toJson(),
            R"({"status":"","proxyStatus":"INITIALIZING","percentage":0,"totalBytes":0,"changedBytes":0,"processedBytes":0,"disks":[]})");
  s->FailJob(NewErr("evddk-16063", "The file specified is not a virtual disk <x>."));
  EXPECT_EQ(s->toJson(),
            R"({"status":"failed","proxyStatus":"INITIALIZING","error":{"code":"evddk-16063","desc":"The file specified is not a virtual disk \u003cx\u003e."},"percentage":0,"totalBytes":0,"changedBytes":0,"processedBytes":0,"disks":[]})");
}

// The indented text (indent 4) is decoded into an empty document and written again compactly;
// equal texts show that every reported field, the error included, survives the round trip.
TEST(StatusDocument, ReadsBackWhatItWrites) {
  auto s = newBackupStatus(twoDiskSpec(), true);
  s->FailJob(E_terminated);
  s->Disks[1].TransferDuration = 12;
  std::string text = s->toJson(4);
  backupStatus back;
  ASSERT_FALSE(decodeJson(text, back));
  EXPECT_EQ(back.toJson(), s->toJson());
  EXPECT_EQ(back.Err.Code(), "ebackup-terminated");
  backupStatus bad;
  // A negative "totalBytes" cannot fill a uint64_t field, so decoding reports an error.
  EXPECT_TRUE(decodeJson(R"({"disks":[{"totalBytes":-1}]})", bad));
}

// Transitions, observed without a service: standalone documents change as any other.
TEST(StatusTransitions, JobAndDiskStates) {
  // Standalone, so every post succeeds and each step's result must be empty; the document still
  // changes exactly as it would with a service.
  auto s = newBackupStatus(twoDiskSpec(), true);
  // The steps run in order on one document, so each row's expected states are cumulative. Take
  // "complete last disk": disk 0 was completed earlier, so completing disk 1 makes two done of two
  // and the proxy becomes COMPLETED, even though disk 0 has failed since and disk 1 had been
  // cancelled.
  struct Step {
    const char* name;
    std::function<Err()> op;
    std::string job, proxy, disk0, disk1;
  } steps[] = {
      {"start job", [&] { return s->StartJob(); }, "running", "INITIALIZING", "pending", "pending"},
      {"init disk", [&] { return s->InitDisk(0); }, "running", "INITIALIZING", "initializing", "pending"},
      {"start disk", [&] { return s->StartDisk(0, "nbdssl"); }, "running", "TRANSFERRING", "running", "pending"},
      {"complete first of two", [&] { return s->CompleteDisk(0, "nbdssl", "file"); }, "running", "TRANSFERRING",
       "complete", "pending"},
      {"terminated keeps disk", [&] { return s->FailDisk(E_terminated, 1); }, "terminated", "TRANSFERRING", "complete",
       "pending"},
      {"cancelled disk", [&] { return s->FailDisk(E_cancelled, 1); }, "terminated", "TRANSFERRING", "complete",
       "cancelled"},
      {"other error fails disk", [&] { return s->FailDisk(NewErr("ebackup-open-file", "x"), 0); }, "terminated",
       "TRANSFERRING", "failed", "cancelled"},
      {"complete last disk", [&] { return s->CompleteDisk(1, "", ""); }, "terminated", "COMPLETED", "failed",
       "complete"},
      {"fail job cancelled", [&] { return s->FailJob(E_cancelled); }, "cancelled", "COMPLETED", "failed", "complete"},
      {"fail job other", [&] { return s->FailJob(E_statusPost); }, "failed", "COMPLETED", "failed", "complete"},
      {"complete job", [&] { return s->CompleteJob(); }, "complete", "COMPLETED", "failed", "complete"},
      // A disk task that reports its start once the transfer has ended leaves the proxy done.
      {"start disk after the end", [&] { return s->StartDisk(0, "nbdssl"); }, "complete", "COMPLETED", "running",
       "complete"},
  };
  for (const auto& st : steps) {
    EXPECT_FALSE(st.op()) << st.name;
    EXPECT_EQ(s->Status, st.job) << st.name;
    EXPECT_EQ(s->ProxyStatus, st.proxy) << st.name;
    EXPECT_EQ(s->Disks[0].Status, st.disk0) << st.name;
    EXPECT_EQ(s->Disks[1].Status, st.disk1) << st.name;
  }
  // The transport modes stay as the last CompleteDisk of disk 0 left them. The error code is the
  // one from the last FailJob, which CompleteJob keeps. CompleteJob also sets the percentage to
  // 100, although no progress was ever reported.
  EXPECT_EQ(s->Disks[0].SrcTransportMode, "nbdssl");
  EXPECT_EQ(s->Disks[0].DstTransportMode, "file");
  EXPECT_EQ(s->Err.Code(), "ebackup-status-post");
  EXPECT_EQ(s->Percentage, 100u);
}

// An empty spec with three disks. CompleteTransfer sets COMPLETED by itself; the proxy status is
// then put back by hand so the disk count can be watched. CompleteDisk copies the disk's planned
// ChangedBytes (4096) into its ProcessedBytes, and only the third of three completions sets
// COMPLETED again.
TEST(StatusTransitions, CompletionCopiesPlannedBytesAndCountsDisks) {
  BackupSpec spec;
  spec.Disks.resize(3);
  auto s = newBackupStatus(spec, true);
  s->Disks[0].ChangedBytes = 4096;
  s->CompleteTransfer();
  EXPECT_EQ(s->ProxyStatus, "COMPLETED");
  s->ProxyStatus = "TRANSFERRING";
  s->CompleteDisk(0, "a", "b");
  EXPECT_EQ(s->Disks[0].ProcessedBytes, 4096u);
  s->CompleteDisk(1, "", "");
  EXPECT_EQ(s->ProxyStatus, "TRANSFERRING") << "two of three disks";
  s->CompleteDisk(2, "", "");
  EXPECT_EQ(s->ProxyStatus, "COMPLETED");
}

// ClosingDisk marks "closing" on the source side (isDst false) or on the destination side (isDst
// true). CloseDiskState writes diskCloseState[state] and clears the destination mark.
TEST(StatusTransitions, ClosingStates) {
  auto s = newBackupStatus(twoDiskSpec(), true);
  auto& d = s->Disks[0];
  s->ClosingDisk(0, false);
  EXPECT_EQ(d.CloseState, "closing");
  EXPECT_EQ(d.DstCloseState, "");
  s->ClosingDisk(0, true);
  EXPECT_EQ(d.DstCloseState, "closing");
  // Even states close after a destination "closing" and odd ones after a source "closing", so the
  // clearing of DstCloseState is checked after both kinds.
  for (int state = 0; state < 4; ++state) {
    s->ClosingDisk(0, state % 2 == 0);
    s->CloseDiskState(0, state);
    EXPECT_EQ(d.CloseState, diskCloseState[state]);
    EXPECT_EQ(d.DstCloseState, "");
  }
  // Values no caller passes change nothing and crash nothing.
  s->CloseDiskState(0, 7);
  // State 7 is outside diskCloseState, so the text stays as state 3 left it.
  EXPECT_EQ(d.CloseState, "both_failed");
  // Index 5 on a two-disk document and index -3 touch no disk entry; the post still runs and,
  // standalone, succeeds.
  EXPECT_FALSE(s->InitDisk(5));
  EXPECT_FALSE(s->FailDisk(Err(), -3));
}

// ---- Against the simulated status service ----

// Sets an environment variable for one test.
class EnvGuard {
 public:
  // Remembers whether the variable was set and its old text; a null value unsets it. A guard made
  // inside a loop therefore puts back the fixture's value at the end of each iteration.
  EnvGuard(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // Puts the variable back as it was found, unsetting it if it had been unset.
  ~EnvGuard() {
    if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_;
};

// Each test runs in a network namespace of its own, with the service on the fixed ports and
// the service's certificate installed where the program looks for it.
class StatusPost : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's, giving each test its own directory. The etc directory is made first
  // because copy_file does not create directories. INSTALL_DIR ends in a slash because
  // statusServiceCertFile() appends "etc/..." to the install directory with no separator. It is
  // set before statusServiceCertFile() is called, so the certificate is copied to the path the
  // HTTPS post checks.
  void SetUp() override {
    char tmpl[] = "/tmp/statuspostXXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/etc");
    cert_ = makeTestCert(dir_, "localhost");
    ASSERT_FALSE(cert_.certFile.empty());
    installDir_ = std::make_unique<EnvGuard>("INSTALL_DIR", (dir_ + "/").c_str());
    fs::copy_file(cert_.certFile, statusServiceCertFile());
  }
  // Removes the certificate along with the directory; the EnvGuard members restore the environment
  // when the fixture is destroyed.
  void TearDown() override { fs::remove_all(dir_); }

  // Runs fn with the service started (plain and TLS listeners).
  void withService(const std::function<void(sim::TazServer&)>& fn) {
    // The service's fixed ports 8080 and 8098 exist only inside the namespace. An ASSERT inside
    // the lambda returns from the lambda alone, so fn is skipped when the service does not start,
    // and the failure still reaches the test.
    ASSERT_FALSE(runInNetNamespace([&] {
      sim::TazServer srv;
      sim::TazOptions o;
      o.certFile = cert_.certFile;
      o.keyFile = cert_.keyFile;
      ASSERT_FALSE(srv.Start(o));
      fn(srv);
    }));
  }

  // Members are built in declaration order, so the server and token guards are in place before
  // SetUp runs and stay for the whole test.
  std::string dir_;
  TestCert cert_;
  std::unique_ptr<EnvGuard> installDir_;
  EnvGuard server_{"QOR_RABBITMQ_SERVER", "localhost"};
  EnvGuard token_{"API_TOKEN", "tok-9"};
  LogCapture log_;
};

// StartJob is the first change, so the service must hold exactly one request, carrying the
// document as StartJob left it.
TEST_F(StatusPost, PostCarriesTheDocumentAndTheHeaders) {
  withService([&](sim::TazServer& srv) {
    auto s = newBackupStatus(twoDiskSpec(), false);
    EXPECT_TRUE(srv.Requests().empty()) << "nothing is posted at creation";
    ASSERT_FALSE(s->StartJob());
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    // Only the exact value "localhost" selects plain HTTP on port 8080.
    EXPECT_EQ(r.scheme, "http");
    EXPECT_EQ(r.port, 8080);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/vmbackupstatus/localhost/sess-42/vm-7");
    EXPECT_EQ(r.body, s->toJson());
    EXPECT_NE(r.body.find(R"({"status":"running","proxyStatus":"INITIALIZING",)"), std::string::npos) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("x-vadpproxy-apitoken"), "tok-9");
    // found starts true, so only the lookup itself can report the header as absent.
    bool found = true;
    r.header("Accept-Encoding", &found);
    EXPECT_FALSE(found) << "no compressed answer is asked for";
    EXPECT_TRUE(log_.has("[I] job status set to: running\n"));
    EXPECT_TRUE(log_.has("[I] URL for status update = http://localhost:8080/vmbackupstatus/localhost/******/vm-7\n"));
    EXPECT_TRUE(log_.has("[I] Successfully updated the status to microservice\n"));
    // The log shows the URL with the session segment masked, so the decrypted id appears nowhere
    // in it.
    EXPECT_FALSE(log_.has("sess-42")) << "the session id never reaches the log";
  });
}

// Everything except the exact text "localhost" goes to HTTPS on 8098. In the last case, "/"
// becomes %2F, "?" %3F and "#" %23 while dots stay, so "a/.." remains the single segment "a%2F..".
// The segments appear in the order server, session id, vm session id.
TEST_F(StatusPost, ServerValueChoosesSchemeAndEveryValueIsOnePathSegment) {
  struct Case {
    const char* name;
    const char* server;
    std::string vmSessionId, sessionId;
    std::string scheme, target;
  } cases[] = {
      {"other letter case is HTTPS", "LocalHost", "vm-7", "sess-42", "https", "/vmbackupstatus/LocalHost/sess-42/vm-7"},
      {"a name is HTTPS", "rabbit01", "vm-7", "sess-42", "https", "/vmbackupstatus/rabbit01/sess-42/vm-7"},
      {"slashes and dots stay inside their segment", "a/..", "../../x?y#z", "s/1", "https",
       "/vmbackupstatus/a%2F../s%2F1/..%2F..%2Fx%3Fy%23z"},
  };
  withService([&](sim::TazServer& srv) {
    for (const auto& c : cases) {
      // Each case sets its own server value; the guard puts back "localhost" when the iteration
      // ends.
      EnvGuard server("QOR_RABBITMQ_SERVER", c.server);
      BackupSpec spec;
      spec.UserSessionId = Encrypt(jobSpecPassphrase(), c.sessionId);
      spec.VmSessionId = c.vmSessionId;
      auto s = newBackupStatus(spec, false);
      // The service keeps every request across cases, so only the growth after this case's post is
      // examined.
      size_t before = srv.Requests().size();
      EXPECT_FALSE(s->StartJob()) << c.name;
      auto reqs = srv.Requests();
      ASSERT_EQ(reqs.size(), before + 1) << c.name;
      EXPECT_EQ(reqs.back().scheme, c.scheme) << c.name;
      EXPECT_EQ(reqs.back().port, c.scheme == "https" ? 8098 : 8080) << c.name;
      EXPECT_EQ(reqs.back().target, c.target) << c.name;
    }
  });
}

// With API_TOKEN unset the header is still sent, with an empty value; found starts false so its
// presence must be reported by the lookup.
TEST_F(StatusPost, EmptyApiTokenIsStillSent) {
  EnvGuard token("API_TOKEN", nullptr);
  withService([&](sim::TazServer& srv) {
    auto s = newBackupStatus(twoDiskSpec(), false);
    ASSERT_FALSE(s->InitDisk(0));
    bool found = false;
    EXPECT_EQ(srv.Requests().at(0).header("x-vadpproxy-apitoken", &found), "");
    EXPECT_TRUE(found);
  });
}

// "sent" is whether the service saw a request, and "failed" whether E_statusPost is expected. A
// missing or empty server value is logged and sends nothing. An unencrypted session id fails
// decryption silently. Only answers of 400 and above fail, so 399 succeeds. With the certificate
// removed the "tls" server falls back to the system anchors, which do not hold the test
// certificate, so no request is recorded. A 100000-byte answer only cuts what a refused post logs,
// to kMaxStatusAnswerBytes blanks.
TEST_F(StatusPost, Failures) {
  struct Case {
    const char* name;
    const char* server;  // QOR_RABBITMQ_SERVER
    std::string sessionId;  // the job's, as given
    int answer;
    bool removeCert;
    bool sent;
    bool failed;
    std::string logLine;  // "" : no failure line at all
    size_t answerBytes = 0;  // of blanks; 0: "bad things"
  } cases[] = {
      {"server value unset", nullptr, "", 200, false, false, true, "[E] TAZ Server could not be connected.\n"},
      {"server value empty", "", "", 200, false, false, true, "[E] TAZ Server could not be connected.\n"},
      {"session id cannot be decrypted", "localhost", "not-encrypted", 200, false, false, true, ""},
      {"answer 400 shows its body", "localhost", "", 400, false, true, true,
       "[I] Failed to update status to microservice bad things\n"},
      {"answer 399 is success", "localhost", "", 399, false, true, false, ""},
      {"service certificate not trusted", "tls", "", 200, true, false, true,
       "[I] Failed to update status to microservice "},
      // The status alone decides; the body's bound only limits what a refused post shows.
      {"answer 200 past the body's bound is success", "localhost", "", 200, false, true, false, "", 100000},
      {"answer 400 past the body's bound shows the bound's worth of it", "localhost", "", 400, false, true, true,
       "[I] Failed to update status to microservice " + std::string(kMaxStatusAnswerBytes, ' ') + "\n", 100000},
  };
  withService([&](sim::TazServer& srv) {
    for (const auto& c : cases) {
      log_.clear();
      EnvGuard server("QOR_RABBITMQ_SERVER", c.server);
      // The removal lasts for the rest of the cases, but every later one uses "localhost" over
      // plain HTTP and so never reads the certificate.
      if (c.removeCert) fs::remove(statusServiceCertFile());
      srv.SetAnswer(c.answer, c.answerBytes ? std::string(c.answerBytes, ' ') : "bad things");
      BackupSpec spec = twoDiskSpec();
      // An empty sessionId keeps the spec's encrypted id; any other value is used as it stands,
      // unencrypted.
      if (!c.sessionId.empty()) spec.UserSessionId = c.sessionId;
      auto s = newBackupStatus(spec, false);
      size_t before = srv.Requests().size();
      Err e = s->StartJob();
      EXPECT_EQ(srv.Requests().size() - before, c.sent ? 1u : 0u) << c.name;
      if (c.failed) {
        EXPECT_TRUE(e.same(E_statusPost)) << c.name << ": " << e.Error();
      } else {
        EXPECT_FALSE(e) << c.name;
      }
      if (c.logLine.empty()) {
        EXPECT_FALSE(log_.has("Failed to update")) << c.name;
        EXPECT_FALSE(log_.has("could not be connected")) << c.name;
      } else {
        EXPECT_TRUE(log_.has(c.logLine)) << c.name << "\n" << log_.text();
      }
      // A failed post does not undo the change it carried.
      EXPECT_EQ(s->Status, "running") << c.name << ": the change stays";
    }
  });
}

// Inside a namespace where nothing listens, the connection is refused; that is a failed post,
// logged as such.
TEST_F(StatusPost, RefusedConnectionIsAFailedPost) {
  ASSERT_FALSE(runInNetNamespace([&] {
    auto s = newBackupStatus(twoDiskSpec(), false);
    EXPECT_TRUE(s->StartJob().same(E_statusPost));
    EXPECT_TRUE(log_.has("[I] Failed to update status to microservice "));
  }));
}

// Standalone returns before the environment is read, so even with the server value unset there is
// no "could not be connected" line, no URL line and no request.
TEST_F(StatusPost, StandaloneSendsNothing) {
  EnvGuard server("QOR_RABBITMQ_SERVER", nullptr);
  withService([&](sim::TazServer& srv) {
    auto s = newBackupStatus(twoDiskSpec(), true);
    EXPECT_FALSE(s->StartJob());
    EXPECT_FALSE(s->UploadLog("x"));
    EXPECT_FALSE(s->FailJob(E_terminated));
    EXPECT_TRUE(srv.Requests().empty());
    EXPECT_FALSE(log_.has("could not be connected"));
    EXPECT_FALSE(log_.has("URL for status update"));
  });
}

// A log message goes to the same path as the document, with level 0, and the JSON writer escapes
// its <, & and >.
TEST_F(StatusPost, UploadLogSendsOneMessage) {
  withService([&](sim::TazServer& srv) {
    auto s = newBackupStatus(twoDiskSpec(), false);
    ASSERT_FALSE(s->UploadLog("Removed temporary file </tmp/x & y>"));
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/vmbackupstatus/localhost/sess-42/vm-7");
    EXPECT_EQ(reqs[0].body, R"({"log":"Removed temporary file \u003c/tmp/x \u0026 y\u003e","level":0})");
  });
}

// The lock is held for the whole exchange with the service, so a change made meanwhile waits
// and is posted afterwards, in order; and a service that never answers ends at the time limit.
TEST_F(StatusPost, LockIsHeldThroughThePostWhichIsBoundedInTime) {
  // The one-hour delay with a 30 s total limit keeps the first post in flight. Once the service
  // has seen it, a failing try_lock shows that the poster still holds the lock. InitDisk on the
  // second thread then waits on that lock, and lifting the delay lets both finish in order.
  withService([&](sim::TazServer& srv) {
    auto s = newBackupStatus(twoDiskSpec(), false);
    s->postLimits.totalMs = 30000;
    srv.SetDelay(std::chrono::hours(1));
    Err first;
    std::thread a([&] { first = s->StartDisk(0, "nbd"); });
    ASSERT_TRUE(srv.WaitForRequests(1, seconds(30)));
    if (s->mutex.try_lock()) {
      s->mutex.unlock();
      ADD_FAILURE() << "the lock was released before the answer came";
    }
    std::thread b([&] { EXPECT_FALSE(s->InitDisk(1)); });
    srv.SetDelay(milliseconds(0));
    a.join();
    b.join();
    EXPECT_FALSE(first);
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The first post carries the whole document, disk 1 included, but not the "initializing" that
    // InitDisk set afterwards.
    EXPECT_NE(reqs[0].body.find(R"("label":"Hard disk 2")"), std::string::npos);
    EXPECT_EQ(reqs[0].body.find("initializing"), std::string::npos) << "the later change leaked into the earlier post";
    EXPECT_NE(reqs[1].body.find("initializing"), std::string::npos);

    // A service that accepts and never answers.
    s->postLimits.totalMs = 300;
    srv.SetDelay(std::chrono::hours(1));
    log_.clear();
    EXPECT_TRUE(s->CompleteTransfer().same(E_statusPost));
    EXPECT_TRUE(log_.has("[I] Failed to update status to microservice "));
    EXPECT_EQ(s->ProxyStatus, "COMPLETED");
    ASSERT_TRUE(s->mutex.try_lock()) << "a timed-out post releases the lock";
    s->mutex.unlock();
    srv.SetDelay(milliseconds(0));
  });
}

// Every change of the document, those that post nothing by themselves included, waits while
// another post holds the lock: one made beside a post in flight would reach the service out of
// order, or be encoded half made.
TEST_F(StatusPost, EveryChangeWaitsForThePostInFlight) {
  // Each case gets a fresh document and a StartDisk post held by the one-hour delay. The change
  // runs only after the service has seen that post, so the lock is certainly held. If the change
  // finishes within the 100 ms wait, or a second request arrives, it did not wait. setPlannedBytes
  // is among the cases although it posts nothing by itself.
  const Err failure = NewErr("ebackup-test", "Test failure.");
  const struct {
    const char* name;
    std::function<void(backupStatus*)> change;
  } cases[] = {
      {"StartJob", [](backupStatus* s) { s->StartJob(); }},
      {"InitDisk", [](backupStatus* s) { s->InitDisk(1); }},
      {"StartDisk", [](backupStatus* s) { s->StartDisk(1, "nbd"); }},
      {"CompleteDisk", [](backupStatus* s) { s->CompleteDisk(1, "nbd", "nbd"); }},
      {"FailDisk", [&](backupStatus* s) { s->FailDisk(failure, 1); }},
      {"ClosingDisk, source", [](backupStatus* s) { s->ClosingDisk(1, false); }},
      {"ClosingDisk, copy", [](backupStatus* s) { s->ClosingDisk(1, true); }},
      {"CloseDiskState", [](backupStatus* s) { s->CloseDiskState(1, 0); }},
      {"UpdateProcessedSize", [](backupStatus* s) { s->UpdateProcessedSize(1, 512); }},
      {"CompleteTransfer", [](backupStatus* s) { s->CompleteTransfer(); }},
      {"CompleteJob", [](backupStatus* s) { s->CompleteJob(); }},
      {"FailJob", [&](backupStatus* s) { s->FailJob(failure); }},
      {"UploadLog", [](backupStatus* s) { s->UploadLog("a message"); }},
      {"setPlannedBytes", [](backupStatus* s) { setPlannedBytes(s, 1, 4096); }},
  };
  withService([&](sim::TazServer& srv) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto s = newBackupStatus(twoDiskSpec(), false);
      srv.SetDelay(std::chrono::hours(1));
      const size_t before = srv.Requests().size();
      std::thread inFlight([&] { s->StartDisk(0, "nbd"); });
      std::atomic<bool> changed{false};
      std::thread change;
      // If the first post never arrives, no change thread is started, and the joinable check
      // avoids joining a thread that never ran.
      if (srv.WaitForRequests(before + 1, seconds(30))) {
        change = std::thread([&] {
          c.change(s.get());
          changed = true;
        });
        std::this_thread::sleep_for(milliseconds(100));
        EXPECT_FALSE(changed) << "changed beside the post in flight";
        EXPECT_EQ(srv.Requests().size(), before + 1);
      } else {
        ADD_FAILURE() << "the first post never came";
      }
      srv.SetDelay(milliseconds(0));
      inFlight.join();
      if (change.joinable()) change.join();
    }
  });
}

// Kept library lines are held process-wide, so the test requires none at its start; without them
// FailJob posts the document alone.
TEST_F(StatusPost, FailJobUploadsEveryKeptLibraryLineBeforeTheDocument) {
  withService([&](sim::TazServer& srv) {
    ASSERT_TRUE(vddk::GetVddkLogs().empty()) << "another test of this process kept library lines";
    auto s = newBackupStatus(twoDiskSpec(), false);
    ASSERT_FALSE(s->FailJob(E_cancelled));
    ASSERT_EQ(srv.Requests().size(), 1u) << "without kept lines: the document alone";

    // Only the warning and panic lines are kept; the info line is only logged. Each kept line is
    // uploaded trimmed, prefixed "<VDDK>", at level 2 or 3.
    vddk::goVDDKLogHook(vddk::VIX_LOG_WARN, "  slow NFC <transfer>  ");
    vddk::goVDDKLogHook(vddk::VIX_LOG_PANIC, "assert failed");
    vddk::goVDDKLogHook(vddk::VIX_LOG_INFO, "only logged");
    // Every answer is now 500, so the uploads fail, yet FailJob still posts the document and
    // returns that post's error. That gives four requests in all: the earlier document, two
    // uploads, and the new document last. The uploads are compared as a set because their order is
    // not fixed.
    srv.SetAnswer(500, "down");  // failed uploads change nothing
    log_.clear();
    EXPECT_TRUE(s->FailJob(NewErr("evddk-3", "boom")).same(E_statusPost));
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 4u);
    std::set<std::string> uploads = {reqs[1].body, reqs[2].body};
    EXPECT_EQ(uploads, (std::set<std::string>{R"({"log":"\u003cVDDK\u003eassert failed","level":3})",
                                              R"({"log":"\u003cVDDK\u003eslow NFC \u003ctransfer\u003e","level":2})"}));
    EXPECT_NE(reqs[3].body.find(R"("status":"failed")"), std::string::npos);
    EXPECT_NE(reqs[3].body.find(R"("error":{"code":"evddk-3","desc":"boom"})"), std::string::npos);
    EXPECT_TRUE(log_.has("[I] job status set to: failed\n"));
  });
}

// ---- Progress throttle, on a clock the test moves ----

class Progress : public StatusPost {
 protected:
  // The fake time the document's throttle reads; tests move it forward by hand. make() sets the
  // job's planned bytes, the divisor of the percentage.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(10)};
  std::unique_ptr<backupStatus> make(uint64_t changedBytes) {
    auto s = newBackupStatus(twoDiskSpec(), false, [this] { return now_; });
    s->ChangedBytes = changedBytes;
    return s;
  }
};

// Planned 1000. Ten bytes give 1 %, but only 119 s have passed, so nothing is posted. At 120 s the
// 1 % rise posts. The next 300 s without a rise stay silent; at 301 s there is a post and the
// five-minute line. 510 bytes give 51 % with no time passed, so no post. 1000 bytes reach 100 %
// and post at once, and 1500 bytes give 150 %, which also posts. CompleteJob then reports 100.
TEST_F(Progress, ThrottleEdges) {
  struct Step {
    const char* name;
    seconds advance;  // from the previous step
    uint64_t bytes;
    bool posts;
    bool fiveMinuteLine;
    uint32_t percentage;
  } steps[] = {
      {"first rise before 120 s", seconds(119), 10, false, false, 1},
      {"exactly 120 s after creation, risen", seconds(1), 0, true, false, 1},
      {"no rise", seconds(200), 0, false, false, 1},
      {"exactly 300 s without rise", seconds(100), 0, false, false, 1},
      {"just over 300 s without rise", seconds(1), 0, true, true, 1},
      {"rise right after", seconds(0), 500, false, false, 51},
      {"100 percent posts at once", seconds(0), 490, true, false, 100},
      {"more than planned goes above 100 and posts", seconds(0), 500, true, false, 150},
      {"no rise at 150", seconds(10), 0, false, false, 150},
  };
  withService([&](sim::TazServer& srv) {
    auto s = make(1000);
    size_t posts = 0;
    for (const auto& st : steps) {
      log_.clear();
      now_ += st.advance;
      EXPECT_FALSE(s->UpdateProcessedSize(0, st.bytes)) << st.name;
      if (st.posts) ++posts;
      EXPECT_EQ(srv.Requests().size(), posts) << st.name;
      EXPECT_EQ(s->Percentage, st.percentage) << st.name;
      EXPECT_EQ(log_.has("[I] No percentage change in last 5 minutes for disk [ds1] vm/a.vmdk."), st.fiveMinuteLine)
          << st.name;
      EXPECT_TRUE(log_.has("[D] UpdateProcessedSize: diskIndex: 0, SourcePath: [ds1] vm/a.vmdk, ProcessedBytes: "))
          << st.name;
    }
    EXPECT_EQ(s->ProcessedBytes, 1500u);
    EXPECT_EQ(s->Disks[0].ProcessedBytes, 1500u);
    EXPECT_EQ(s->Disks[1].ProcessedBytes, 0u);
    EXPECT_NE(srv.Requests().back().body.find(R"("percentage":150,)"), std::string::npos);
    s->CompleteJob();
    EXPECT_NE(srv.Requests().back().body.find(R"("percentage":100,)"), std::string::npos);
  });
}

// With nothing planned, the first update already counts as 100 % and posts. The next post waits
// until more than 300 s have passed, so after exactly 300 s none is sent.
TEST_F(Progress, NothingPlannedPostsHundredAtOnceThenOnlyWhenStale) {
  withService([&](sim::TazServer& srv) {
    auto s = make(0);
    EXPECT_FALSE(s->UpdateProcessedSize(-1, 5));
    EXPECT_EQ(srv.Requests().size(), 1u);
    EXPECT_EQ(s->Percentage, 100u);
    EXPECT_EQ(s->ProcessedBytes, 5u);
    now_ += seconds(300);
    s->UpdateProcessedSize(1, 5);
    EXPECT_EQ(srv.Requests().size(), 1u);
    now_ += seconds(1);
    s->UpdateProcessedSize(1, 5);
    EXPECT_EQ(srv.Requests().size(), 2u);
    EXPECT_EQ(s->Disks[1].ProcessedBytes, 10u);
  });
}

// The first update comes 301 s after creation with a 3 % rise. It posts once and logs the
// five-minute line, including the bytes processed.
TEST_F(Progress, StaleFirstUpdateLogsTheFiveMinuteLineAndPostsEvenWhenRisen) {
  withService([&](sim::TazServer& srv) {
    auto s = make(100);
    now_ += seconds(301);
    EXPECT_FALSE(s->UpdateProcessedSize(0, 3));
    EXPECT_EQ(srv.Requests().size(), 1u);
    EXPECT_TRUE(log_.has("[I] No percentage change in last 5 minutes for disk [ds1] vm/a.vmdk. 3 bytes processed.\n"));
  });
}

// The 503 post still sets lastPercentage to 10 and restarts the throttle's clock. At 20 % and 119
// s later nothing is posted. InitDisk's post does not restart that clock, so one second later the
// rise from 10 to 20 % posts. That makes three requests: the refused one, InitDisk's, and this
// one.
TEST_F(Progress, FailedProgressPostStillMovesTheThrottle) {
  withService([&](sim::TazServer& srv) {
    auto s = make(100);
    srv.SetAnswer(503, "");
    now_ += seconds(120);
    EXPECT_TRUE(s->UpdateProcessedSize(0, 10).same(E_statusPost));
    EXPECT_EQ(s->lastPercentage, 10u);
    srv.SetAnswer(200, "");
    now_ += seconds(119);
    EXPECT_FALSE(s->UpdateProcessedSize(0, 10));
    EXPECT_EQ(srv.Requests().size(), 1u) << "119 s after the failed post";
    // Other posts do not restart the clocks.
    s->InitDisk(1);
    now_ += seconds(1);
    EXPECT_FALSE(s->UpdateProcessedSize(0, 0));
    EXPECT_EQ(srv.Requests().size(), 3u);
  });
}

}  // namespace
}  // namespace zelvane

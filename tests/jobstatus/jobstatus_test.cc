// The built program reporting to the simulated status service, each run in a network
// namespace of its own so the service can hold the fixed ports.
#include <gtest/gtest.h>

#include "aes/passphrase.h"
#include "aes/testing/encrypt.h"
#include "log/format.h"
#include "sim/taz/taz_server.h"
#include "tests/netns.h"
#include "tests/support/sandbox.h"

namespace zelvane {
namespace {

// A disk library that cannot start: the job is reported as failed once, with the library's
// error and the proxy still initialising, and the program ends with status 1.
TEST(JobStatus, LibraryThatCannotStartIsReportedOnce) {
  // The environment below points the log folder, the library's configuration file and the library
  // home into this folder, so the run writes nothing elsewhere.
  TempDir dir(buildPath("tmp"));
  ::mkdir((dir / "etc").c_str(), 0755);
  ::mkdir((dir / "novddk").c_str(), 0755);
  writeFile(dir / "etc/zelvane.conf", "transportModes = nbd\n");
  // The user session id is put in the job file encrypted with the job-file passphrase; the status
  // URL must carry the decrypted "user-sess-9", and the log only a mask.
  writeFile(dir / "job.json",
            Sprintf(R"({"jobSessionId": 5, "userSessionId": %q, "vmSessionId": "vm-sess-3",
                        "source": {"vmName": "db", "vmMoId": "vm-3"},
                        "disks": [{"label": "Hard disk 1", "sourceDeviceKey": 2000, "totalBytes": 1048576}]})",
                    Encrypt(jobSpecPassphrase(), "user-sess-9")));
  Isolation iso;
  // VDDK_HOME names the empty novddk folder, which is what leaves the disk library unable to
  // start; API_TOKEN must come back as the x-vadpproxy-apitoken header checked below.
  iso.env = {"QOR_ZELVANE_LOG_FOLDER=" + (dir / "log"), "VDDK_CONFIG_FILE=" + (dir / "etc/vixdisklib.conf"),
             "VDDK_HOME=" + (dir / "novddk"), "QOR_RABBITMQ_SERVER=localhost", "API_TOKEN=tok-5"};
  // A namespace of its own lets the simulated service hold its fixed port without meeting other
  // runs.
  ASSERT_FALSE(runInNetNamespace([&] {
    sim::TazServer srv;
    sim::TazOptions o;
    // -1 leaves the HTTPS listener off; the program reports over plain http on port 8080, as the
    // logged URL shows.
    o.httpsPort = -1;
    ASSERT_FALSE(srv.Start(o));
    ChildResult r = runProgram(iso, {buildPath("zelvane/zelvane"), dir / "job.json"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("(evddk-1)"), std::string::npos) << r.out;

    auto reqs = srv.Requests();
    // Exactly one request: the failure is the only report, with no progress posts before it.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/vmbackupstatus/localhost/user-sess-9/vm-sess-3");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header("Accept"), "application/json");
    EXPECT_EQ(reqs[0].header("x-vadpproxy-apitoken"), "tok-5");
    // Only the head and the tail are pinned, because the description between them is the library's
    // own error text.
    const std::string head = R"({"status":"failed","proxyStatus":"INITIALIZING","error":{"code":"evddk-1","desc":")";
    EXPECT_EQ(reqs[0].body.substr(0, head.size()), head) << reqs[0].body;
    const std::string tail =
        R"(},"percentage":0,"totalBytes":1048576,"changedBytes":0,"processedBytes":0,"disks":[{"status":"pending",)"
        R"("closeState":"","dstCloseState":"","label":"Hard disk 1","sourceDeviceKey":2000,"changeId":"",)"
        R"("sourceUuid":"","destinationUuid":"","sourcePath":"","snapshotPath":"","destinationPath":"",)"
        R"("totalBytes":1048576,"changedBytes":0,"processedBytes":0,"srcTransportMode":"","dstTransportMode":"",)"
        R"("srcReadTime":0,"dstWriteTime":0,"transferDuration":0}]})";
    // Keeps the substr start from wrapping when the body is shorter than the expected tail.
    ASSERT_GE(reqs[0].body.size(), tail.size());
    EXPECT_EQ(reqs[0].body.substr(reqs[0].body.size() - tail.size()), tail);
  }));
  std::string log = readFile(dir / "log/5/db-vm-3.log");
  EXPECT_NE(log.find("[I] URL for status update = http://localhost:8080/vmbackupstatus/localhost/******/vm-sess-3\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("user-sess-9"), std::string::npos) << "the session id stays out of the log";
}

}  // namespace
}  // namespace zelvane

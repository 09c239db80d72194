#include "backup/job.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "aes/passphrase.h"
#include "aes/testing/encrypt.h"
#include "backup/errors.h"
#include "backup/job_steps.h"
#include "backup/logcapture_test.h"
#include "sim/taz/taz_server.h"
#include "tests/netns.h"

namespace zelvane {
namespace {

using std::chrono::seconds;

BackupSpec oneDiskSpec() {
  BackupSpec spec;
  spec.UserSessionId = Encrypt(jobSpecPassphrase(), "sess-1");
  spec.VmSessionId = "vm-1";
  DiskSpec d;
  d.Label = "Hard disk 1";
  d.TotalBytes = 512;
  spec.Disks = {d};
  return spec;
}

// Sends sig to the whole process, as kill(1) or a terminal would, and waits until the signal
// thread has taken it.
void sendSignal(int sig) {
  uint64_t before = signalRelayCounts().handled;
  ASSERT_EQ(kill(getpid(), sig), 0);
  ASSERT_TRUE(awaitSignalsHandled(before + 1, seconds(30)));
}

TEST(Signal, PrintsTheSystemsName) {
  EXPECT_EQ(Sprintf("%v", Signal{SIGINT}), "interrupt");
  EXPECT_EQ(Sprintf("%v", Signal{SIGTERM}), "terminated");
}

TEST(JobConstructors, NoSpecificationIsAnInvalidSpecAndPostsNothing) {
  Config conf;
  auto [b, be] = NewBackup(nullptr, &conf, true, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_TRUE(be.same(E_invalidSpec));
  auto [r, re] = NewRestore(nullptr, &conf, true, NewErr("evddk-1", "VDDK_HOME is not set."));
  EXPECT_EQ(r, nullptr);
  EXPECT_TRUE(re.same(E_invalidSpec));
}

// A job whose disk library failed to start is posted once, as failed by the error's code, with
// the proxy still initialising; the constructor hands the same error back and makes no job.
TEST(JobConstructors, LibraryFailurePostsTheFailedJobOnce) {
  struct Case {
    const char* name;
    bool restore;
    Err vddkErr;
    std::string status;
  } cases[] = {
      {"backup", false, NewErr("evddk-1", "VDDK_HOME is not set."), "failed"},
      {"restore", true, NewErr("evddk-50001", "VDDK Panic ever happened."), "failed"},
      {"terminated by code", false, E_terminated, "terminated"},
  };
  setenv("QOR_RABBITMQ_SERVER", "localhost", 1);
  ASSERT_FALSE(runInNetNamespace([&] {
    sim::TazServer srv;
    sim::TazOptions o;
    o.httpsPort = -1;
    ASSERT_FALSE(srv.Start(o));
    for (const auto& c : cases) {
      BackupSpec spec = oneDiskSpec();
      Config conf;
      size_t before = srv.Requests().size();
      Err e;
      bool made;
      if (c.restore) {
        auto [job, err] = NewRestore(&spec, &conf, false, c.vddkErr);
        made = job != nullptr;
        e = err;
      } else {
        auto [job, err] = NewBackup(&spec, &conf, false, c.vddkErr);
        made = job != nullptr;
        e = err;
      }
      EXPECT_FALSE(made) << c.name;
      EXPECT_TRUE(e.same(c.vddkErr)) << c.name;
      auto reqs = srv.Requests();
      ASSERT_EQ(reqs.size(), before + 1) << c.name;
      std::string want = R"({"status":")" + c.status + R"(","proxyStatus":"INITIALIZING","error":{"code":")" +
                         c.vddkErr.Code() + R"(","desc":")" + c.vddkErr.Desc() + R"("},"percentage":0,)";
      EXPECT_EQ(reqs.back().body.substr(0, want.size()), want) << c.name;
    }
    // A job that starts posts nothing at creation.
    BackupSpec spec = oneDiskSpec();
    Config conf;
    size_t before = srv.Requests().size();
    auto [job, err] = NewBackup(&spec, &conf, false, nullptr);
    ASSERT_TRUE(job);
    EXPECT_FALSE(err);
    EXPECT_EQ(srv.Requests().size(), before);
    job->Close();
  }));
  unsetenv("QOR_RABBITMQ_SERVER");
}

// The machine's id keys the per-machine run lock as a whole text, while the disk library reads
// it up to a NUL: one with a control character is refused before anything is locked.
TEST(JobPaths, MachineIdWithAControlCharacterIsRefused) {
  for (const std::string& id : {std::string("vm-1\0x", 6), std::string("vm-1\nx"), std::string("vm-1")}) {
    BackupSpec spec;
    spec.Source.VmMoId = id;
    Err e = checkJobPaths(spec);
    EXPECT_EQ(e ? e.Code() : "", id == "vm-1" ? "" : "ebackup-invalid-spec") << (e ? e.Error() : "");
  }
}

TEST(JobConstructors, JobHoldsWhatItWasGiven) {
  BackupSpec spec = oneDiskSpec();
  Config conf;
  auto [job, err] = NewRestore(&spec, &conf, true, nullptr);
  ASSERT_TRUE(job);
  auto* impl = dynamic_cast<restoreImpl*>(job.get());
  ASSERT_NE(impl, nullptr);
  EXPECT_EQ(impl->backupSpec, &spec);
  EXPECT_EQ(impl->config, &conf);
  ASSERT_TRUE(impl->status);
  EXPECT_EQ(impl->status->Disks.size(), 1u);
  EXPECT_TRUE(impl->status->isStandalone);
  ASSERT_TRUE(impl->cancelChan);
  EXPECT_EQ(impl->cancelChan->Capacity(), kSignalQueueSize);
  job->Close();
  EXPECT_FALSE(impl->cancelChan);
  EXPECT_FALSE(impl->status);
  job->Close();  // a second Close does nothing
}

// While a job is registered, real signals sent to the process reach its queue and end nothing;
// a reader turns each into E_terminated with the message of its place.
TEST(CancelProtocol, SignalsReachTheQueueAndBecomeTheJobError) {
  LogCapture log;
  BackupSpec spec = oneDiskSpec();
  Config conf;
  auto [job, err] = NewBackup(&spec, &conf, true, nullptr);
  ASSERT_TRUE(job);
  auto* impl = dynamic_cast<backupImpl*>(job.get());

  EXPECT_FALSE(impl->takePendingSignal("backup")) << "nothing waiting";
  sendSignal(SIGTERM);
  sendSignal(SIGINT);
  sendSignal(SIGTERM);
  ASSERT_EQ(impl->cancelChan->Len(), 3u);

  auto first = impl->cancelChan->Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Number, SIGTERM);
  EXPECT_TRUE(impl->cancelError(*first, "backup").same(E_terminated));
  EXPECT_TRUE(log.has("[I] A SIGTERM signal was received, let's terminate the backup job.\n"));

  Err e = impl->takePendingSignal("restore");
  EXPECT_TRUE(e.same(E_terminated));
  EXPECT_TRUE(log.has("[I] Linux signal interrupt was received, let's cancel the restore job.\n"));

  struct Case {
    int sig;
    const char* during;
    std::string line;
  } cases[] = {
      {SIGTERM, "md5sum", "A SIGTERM signal was received during md5sum, let's terminate the backup job."},
      {SIGTERM, "fullverification", "A SIGTERM signal was received during fullverification, let's terminate the backup job."},
      {SIGINT, "md5sum", "Linux signal interrupt was received during md5sum, let's cancel the backup job."},
      {SIGINT, "fullverification", "Linux signal interrupt was received during fullverification, let's cancel the backup job."},
  };
  for (const auto& c : cases) {
    log.clear();
    EXPECT_TRUE(impl->cancelError(Signal{c.sig}, "backup", c.during).same(E_terminated));
    EXPECT_EQ(log.text(), "[I] " + c.line + "\n");
  }

  // The third signal was never taken: Close discards it.
  EXPECT_EQ(impl->cancelChan->Len(), 1u);
  job->Close();
}

TEST(CancelProtocol, FullQueueDropsTheSignal) {
  BackupSpec spec = oneDiskSpec();
  Config conf;
  auto [job, err] = NewRestore(&spec, &conf, true, nullptr);
  ASSERT_TRUE(job);
  auto* impl = dynamic_cast<restoreImpl*>(job.get());
  signalCounts before = signalRelayCounts();
  for (size_t i = 0; i < kSignalQueueSize + 2; ++i) sendSignal(i % 2 ? SIGINT : SIGTERM);
  signalCounts after = signalRelayCounts();
  EXPECT_EQ(impl->cancelChan->Len(), kSignalQueueSize);
  EXPECT_EQ(after.queued - before.queued, kSignalQueueSize);
  EXPECT_EQ(after.dropped - before.dropped, 2u);
  job->Close();
}

// Run in the child of a death test: each ends the process by a signal, or exits 0 when no
// signal ended it within the wait (a count never reached: the wait lasts until the signal
// thread ends the process).
void waitToBeEnded() {
  awaitSignalsHandled(UINT64_MAX, seconds(30));
  std::_Exit(0);
}

void interruptWithoutJob() {
  kill(getpid(), SIGINT);
  waitToBeEnded();
}

void terminateAfterClose() {
  BackupSpec spec = oneDiskSpec();
  Config conf;
  auto made = NewBackup(&spec, &conf, true, nullptr);
  sendSignal(SIGTERM);  // taken by the queue: the process lives on
  made.first->Close();
  kill(getpid(), SIGTERM);
  waitToBeEnded();
}

// Without a registered job the two signals have their default effect. Each case runs in a
// fresh copy of this program (threadsafe death tests re-execute it), which the signal ends.
TEST(CancelProtocolDeathTest, SignalsEndTheProcessBeforeAndAfterTheJob) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(interruptWithoutJob(), ::testing::KilledBySignal(SIGINT), "");
  EXPECT_EXIT(terminateAfterClose(), ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace zelvane

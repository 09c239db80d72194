// Every job ends through its tail, also when its controlling task fails in a way no step
// checks for: memory running out, a thread that cannot start. The program with a fault at one
// step (tests/backupjob/faulty) runs each job on the simulated platform.
#include <gtest/gtest.h>

#include <filesystem>

#include "log/format.h"
#include "tests/backupjob/platform.h"
#include "tests/support/sandbox.h"

namespace zelvane::jobtest {
namespace {

constexpr uint64_t MiB = 1 << 20;

class JobTailTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(StartPlatform(env)); }
  Platform env;
};

std::string faultyProgram() { return buildPath("tests/backupjob/faulty/zelvane_faulty"); }

TEST_F(JobTailTest, FailureInTheControllingTaskStillEndsThroughTheTail) {
  struct Case {
    const char* name;
    const char* step;
    const char* fault;
    bool restore;
    std::string error;  // the job error's text form
  } cases[] = {
      {"backup, memory runs out while planning", "plan", "memory", false, "Out of memory. (ebackup-job-failed)"},
      {"restore, a thread cannot start while planning", "plan", "thread", true,
       "thread could not start: Resource temporarily unavailable (ebackup-job-failed)"},
      // The result taken must still count: the tail waits only for the others. (Both jobs
      // share the wait.)
      {"backup, memory runs out as a disk's result is taken", "close", "memory", false,
       "Out of memory. (ebackup-job-failed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = Sprintf("%s%s", c.restore ? "rs" : "bk", c.step);
    SimVm vm = env.CreateVm(name, {4 * MiB});
    BackupSpec job = c.restore ? env.RestoreJob(vm) : env.BackupJob(vm);
    Process p;
    const std::vector<std::string> fault = {std::string("ZELVANE_FAULT_STEP=") + c.step,
                                            std::string("ZELVANE_FAULT=") + c.fault};
    ASSERT_FALSE(env.StartRun(job, p, fault,
                              faultyProgram()));
    RunResult r = env.Finish(p, job);

    // The documented end of a failed job: its error on standard output, exit status 1.
    EXPECT_EQ(r.status, 1) << r.out << r.log;
    EXPECT_EQ(r.out, c.error + "\n");
    // The final document carries the failure.
    ojson last = env.LastStatus();
    EXPECT_EQ(last["status"], "failed") << last.dump();
    EXPECT_EQ(last["proxyStatus"], "COMPLETED") << last.dump();
    EXPECT_EQ(last["error"]["code"], "ebackup-job-failed") << last.dump();
    // Markers gone, volume unmounted, and the log written to its last line: the disk library
    // shut down after the job.
    env.ExpectVolumeReleased(vm);
    const char* kind = c.restore ? "restore" : "backup";
    EXPECT_EQ(LogLines(r.log, Sprintf("[E] The %s job failed. Error:%s", kind, c.error)).size(), 1u) << r.log;
    EXPECT_EQ(LogLines(r.log, "[I] VDDK was uninitialized successfully.").size(), 1u) << r.log;
    if (!c.restore) {
      // A backup onto the volume still stores the machine's metadata, with the failure.
      ojson meta = ReadJsonFile(env.shareDir() + "/" + name + "/backupMetadata.json");
      EXPECT_EQ(meta["status"], "failed");
    }
  }

  // The configuration-file job logs the failure, unmounts and ends with status 0, as after any
  // failed copy.
  SCOPED_TRACE("configuration-file job, memory runs out before the copies");
  SimVm vm = env.CreateVm("vf01", {MiB});
  RunResult r = env.RunVmFiles(env.VmFilesRequest(vm), std::chrono::minutes(2), {"ZELVANE_FAULT_STEP=copy"},
                               faultyProgram());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(LogLines(r.out, "[E] Out of memory. (ebackup-job-failed)").size(), 1u) << r.out;
  EXPECT_EQ(r.out.find("Copy of file"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(Platform::MountPoint())) << r.out;
}

}  // namespace
}  // namespace zelvane::jobtest

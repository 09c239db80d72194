// Verification after the backup, end to end: the digests and the difference list the zelvane
// binary leaves beside each copy, a damaged copy, and a signal that arrives while it verifies.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "log/format.h"
#include "tests/backupjob/platform.h"

namespace zelvane::jobtest {
namespace {

constexpr uint64_t MiB = 1 << 20;

// md5sum's digest of a file.
std::string md5sum(const std::string& path) {
  std::string out;
  if (FILE* p = popen(("md5sum '" + path + "'").c_str(), "r")) {
    char line[256] = {};
    if (fgets(line, sizeof line, p)) out.assign(line, std::min<size_t>(32, strlen(line)));
    pclose(p);
  }
  return out;
}

class VerifyJobTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(StartPlatform(env)); }

  std::string folder(const SimVm& vm) { return env.shareDir() + "/" + vm.name; }
  std::string sourceFlat(const SimDisk& d) { return Platform::FlatOf(env.ResolveHostPath(d.snapshotPath)); }

  Platform env;
};

TEST_F(VerifyJobTest, MatchingCopiesLeaveEqualDigestsAndAnEmptyDifferenceList) {
  // The machine gets both comparisons; a temporary file of the share's client is swept.
  env.WriteConfig("md5SumVM = web:db11\nfullVerificationVM = DB11\n");
  SimVm vm = env.CreateVm("db11", {16 * MiB, 8 * MiB});
  std::filesystem::create_directories(folder(vm));
  std::ofstream(folder(vm) + "/.nfs000000001") << "left by the client";
  std::ofstream(folder(vm) + "/.NFS000000002") << "not the client's";
  BackupSpec job = env.BackupJob(vm);
  job.EnableDataVerification = true;
  RunResult r = env.Run(job);
  ASSERT_EQ(r.status, 0) << r.out << r.log;

  for (const SimDisk& d : vm.disks) {
    std::string name = std::filesystem::path(env.CopyDescriptor(d)).stem();
    std::string want = md5sum(sourceFlat(d));
    ASSERT_EQ(want.size(), 32u);
    EXPECT_EQ(ReadAll(folder(vm) + "/" + name + "_src.md5"), want) << name;
    EXPECT_EQ(ReadAll(folder(vm) + "/" + name + "_dst.md5"), want) << name;
    EXPECT_TRUE(std::filesystem::exists(folder(vm) + "/db11" + name + "_fullverify_diff_sec.txt")) << name;
    EXPECT_EQ(ReadAll(folder(vm) + "/db11" + name + "_fullverify_diff_sec.txt"), "") << name;
    EXPECT_EQ(Platform::CompareRaw(env.CopyFlat(d), sourceFlat(d)), "");
  }
  EXPECT_EQ(LogLines(r.log, "Verified destination disk: ").size(), 2u) << r.log;
  EXPECT_FALSE(std::filesystem::exists(folder(vm) + "/.nfs000000001"));
  EXPECT_TRUE(std::filesystem::exists(folder(vm) + "/.NFS000000002"));
  std::vector<std::string> uploaded = env.LogMessages();
  std::string note = "Temporary file .nfs000000001 exists in " + Platform::MountPoint() + "/db11, let's remove it.";
  EXPECT_EQ(std::count(uploaded.begin(), uploaded.end(), note), 1) << ::testing::PrintToString(uploaded);
  EXPECT_EQ(env.StatusDocuments().back()["status"], "complete");
  for (const auto& req : env.Requests()) ExpectDocumentedPost(req);
}

TEST_F(VerifyJobTest, DamagedCopyFailsTheJobAndIsListed) {
  env.WriteConfig("md5SumVM = *\n");
  SimVm vm = env.CreateVm("db12", {8 * MiB, 2 * MiB});
  ASSERT_EQ(env.Run(env.BackupJob(vm)).status, 0);

  // The copy on the volume rots in its fourth chunk of 128 KiB; the next backup changes only
  // the disk's first sectors, so the damage stays.
  {
    std::fstream f(env.CopyFlat(vm.disks[0]), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(3 * 128 * 1024 + 100);
    f.write("rot", 3);
  }
  env.ChangeDisk(vm, 0, {{0, 4096}});
  env.ChangeDisk(vm, 1, {{0, 4096}});
  env.Snapshot(vm);
  BackupSpec incr = env.BackupJob(vm);
  for (DiskSpec& d : incr.Disks) d.PrevChangeId = "stale-change-id";  // the metadata says where to go on
  incr.EnableDataVerification = true;
  RunResult r = env.Run(incr);
  EXPECT_EQ(r.status, 1) << r.out << r.log;
  EXPECT_TRUE(r.out.starts_with("md5hash of source disk (")) << r.out;
  EXPECT_TRUE(r.out.ends_with(" (ebackup-destination-location) (verifyDisk() failed)\n")) << r.out;
  const std::string dir = folder(vm);
  EXPECT_EQ(ReadAll(dir + "/db12_src.md5"), md5sum(sourceFlat(vm.disks[0])));
  EXPECT_EQ(ReadAll(dir + "/db12_dst.md5"), md5sum(env.CopyFlat(vm.disks[0])));
  EXPECT_NE(ReadAll(dir + "/db12_src.md5"), ReadAll(dir + "/db12_dst.md5"));
  // The digests differ, so the chunks are compared as well: the one damaged chunk is listed.
  EXPECT_EQ(ReadAll(dir + "/db12db12_fullverify_diff_sec.txt"), "768:256,");
  ojson last = env.StatusDocuments().back();
  EXPECT_EQ(last["status"], "failed");
  EXPECT_EQ(last["error"]["code"], "verifyDisk() failed");
  EXPECT_EQ(LogLines(r.log, "mismatched data offset (768), len (256)").size(), 1u) << r.log;
  // The first disk that fails ends the verification: the second, changed as well, is not looked at.
  EXPECT_EQ(LogLines(r.log, "Start to verify disk ").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/db12_1_src.md5"));

  // The damaged copy is no base for the next run: its disk failed, and the next run copies it
  // whole, which heals it.
  EXPECT_EQ(last["disks"][0]["status"], "failed");
  EXPECT_EQ(last["disks"][1]["status"], "complete");
  BackupSpec next = env.BackupJob(vm);
  for (DiskSpec& d : next.Disks) d.PrevChangeId = "stale-change-id";
  r = env.Run(next);
  EXPECT_EQ(r.status, 0) << r.out << r.log;
  for (const SimDisk& d : vm.disks) EXPECT_EQ(Platform::CompareRaw(env.CopyFlat(d), sourceFlat(d)), "") << d.path;
}

TEST_F(VerifyJobTest, SignalDuringVerificationFailsTheJob) {
  env.WriteConfig("md5SumVM = *\n");
  SimVm vm = env.CreateVm("db13", {8 * MiB});
  BackupSpec job = env.BackupJob(vm);
  job.EnableDataVerification = true;
  env.taz().SetDelay(kPostDelay);
  Process p;
  ASSERT_FALSE(env.StartRun(job, p));
  // The signal comes while the job reports its disk closed: after the wait for the disks, so
  // verification is the next reader of the signal queue.
  ASSERT_TRUE(env.SignalDuringPost(p, [](const ojson& d) { return d["disks"][0]["closeState"] == "done"; }, SIGTERM));
  RunResult r = env.Finish(p, job);
  EXPECT_EQ(r.status, 1) << r.out << r.log;
  EXPECT_EQ(r.out, "The job is terminated. (ebackup-terminated) (verifyDisk() failed)\n");
  EXPECT_EQ(LogLines(r.log, "A SIGTERM signal was received during md5sum, let's terminate the backup job.").size(), 1u)
      << r.log;
  // The source digest file was made and stays empty; the copy was never opened for hashing.
  EXPECT_EQ(ReadAll(folder(vm) + "/db13_src.md5"), "");
  EXPECT_TRUE(std::filesystem::exists(folder(vm) + "/db13_src.md5"));
  EXPECT_FALSE(std::filesystem::exists(folder(vm) + "/db13_dst.md5"));
  ojson last = env.StatusDocuments().back();
  EXPECT_EQ(last["status"], "failed");
  EXPECT_EQ(last["error"]["code"], "verifyDisk() failed");
}

}  // namespace
}  // namespace zelvane::jobtest

// The backup job end to end: the zelvane binary backs up disks of the simulated host onto a
// backup volume that it mounts itself, reporting to the status service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <thread>

#include "backup/metadata.h"
#include "backup/mount_lock.h"
#include "log/format.h"
#include "sim/mount/mount_sandbox.h"
#include "tests/backupjob/platform.h"

namespace zelvane::jobtest {
namespace {

constexpr uint64_t MiB = 1 << 20;

class BackupJobTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(StartPlatform(env)); }

  // Every post so far follows the documented form.
  void ExpectAllPostsDocumented() {
    for (const sim::TazRequest& r : env.Requests()) ExpectDocumentedPost(r);
  }

  Platform env;
};

// Lines of a text that hold `part`.
size_t countLines(const std::string& text, const std::string& part) { return LogLines(text, part).size(); }

uint64_t allocatedBytes(const std::string& flat) {
  struct stat st;
  return ::stat(flat.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

TEST_F(BackupJobTest, FullThenIncrementalContinuesFromThePreviousMetadata) {
  SimVm vm = env.CreateVm("db01", {16 * MiB, 8 * MiB});
  BackupSpec full = env.BackupJob(vm);
  RunResult r = env.Run(full);
  ASSERT_EQ(r.status, 0) << r.out << r.log;
  EXPECT_EQ(r.out, "");

  for (const SimDisk& d : vm.disks)
    EXPECT_EQ(Platform::CompareRaw(env.CopyFlat(d), Platform::FlatOf(env.ResolveHostPath(d.snapshotPath))), "");
  ExpectAllPostsDocumented();
  auto docs = env.StatusDocuments();
  ASSERT_GE(docs.size(), 3u);
  EXPECT_EQ(docs.front()["status"], "running");
  EXPECT_EQ(docs.front()["proxyStatus"], "INITIALIZING");
  ojson last = docs.back();
  EXPECT_EQ(last["status"], "complete");
  EXPECT_EQ(last["proxyStatus"], "COMPLETED");
  EXPECT_EQ(last["percentage"], 100);
  EXPECT_FALSE(last.contains("error"));
  // A base backup copies what the snapshot's disks hold: half of each disk.
  EXPECT_EQ(last["changedBytes"], 12 * MiB);
  EXPECT_EQ(last["processedBytes"], 12 * MiB);
  for (size_t i = 0; i < vm.disks.size(); ++i) {
    const ojson& d = last["disks"][i];
    EXPECT_EQ(d["status"], "complete");
    EXPECT_EQ(d["closeState"], "done");
    EXPECT_EQ(d["changeId"], vm.disks[i].changeId);
    EXPECT_EQ(d["srcTransportMode"], "nbdssl");
    EXPECT_EQ(d["dstTransportMode"], "file");
    EXPECT_EQ(d["processedBytes"], d["changedBytes"]);
  }
  EXPECT_EQ(ReadAll(env.shareDir() + "/db01/db01.vmx"), "displayName = \"vm\"\n");
  ojson meta = ReadJsonFile(env.shareDir() + "/db01/backupMetadata.json");
  EXPECT_EQ(meta["status"], "complete");
  EXPECT_FALSE(meta.contains("error"));
  ojson perDisk = ReadJsonFile(env.shareDir() + "/db01/db01.json");
  EXPECT_EQ(perDisk["prevChangeId"], "*");
  EXPECT_EQ(perDisk["changedAreasAll"], perDisk["changedAreas"]);
  uint64_t sum = 0;
  for (const ojson& a : perDisk["changedAreas"]) sum += a["Length"].get<uint64_t>();
  EXPECT_EQ(sum, 8 * MiB);  // the eight pieces of random data
  env.ExpectVolumeReleased(vm);
  EXPECT_EQ(LogLines(r.log, "The backup completed successfully. Total bytes transferred 12.00 MB in ").size(), 1u);
  // The tail in its order: transfer ended, connections closed, result reported, metadata
  // stored, volume released, and only then the end.
  size_t at = 0;
  for (const char* step : {"[I] To complete transfer", "[I] To close source connection", "[I] To close destination connection",
                           "[I] To close done", "[I] The backup completed successfully.",
                           "[I] Backup metadata successfully stored in (", "[I] To unmount backup volume",
                           "[I] Backup started marker file cleaned up: ", "[I] Unmounting ", "[I] End Backup()"}) {
    size_t found = r.log.find(step, at);
    EXPECT_NE(found, std::string::npos) << step << " missing or out of order";
    if (found != std::string::npos) at = found;
  }

  const ojson firstAreasOfTheSecondDisk = ReadJsonFile(env.shareDir() + "/db01/db01_1.json")["changedAreasAll"];

  // Change the first disk only, in three places (one not on sector bounds), and back up again.
  // The job file's change ids are stale: the previous run's metadata says where each disk
  // continues.
  env.ChangeDisk(vm, 0, {{MiB + 4096, 8192}, {12 * MiB, 65536}, {14 * MiB + 1000, 3000}});
  env.Snapshot(vm);
  BackupSpec incr = env.BackupJob(vm);
  for (DiskSpec& d : incr.Disks) d.PrevChangeId = "stale-change-id";
  size_t before = env.Requests().size();
  r = env.Run(incr);
  ASSERT_EQ(r.status, 0) << r.out << r.log;
  for (const SimDisk& d : vm.disks)
    EXPECT_EQ(Platform::CompareRaw(env.CopyFlat(d), Platform::FlatOf(env.ResolveHostPath(d.snapshotPath))), "");
  last = env.LastStatus();
  EXPECT_EQ(last["status"], "complete");
  // Planned and written bytes count every sector an area touches: bytes 512 to 4095 of its MiB
  // for the unaligned one. The completed job shows 100 percent of them.
  EXPECT_EQ(last["disks"][0]["changedBytes"], 8192 + 65536 + 3584);
  EXPECT_EQ(last["disks"][0]["processedBytes"], 8192 + 65536 + 3584);
  EXPECT_EQ(last["changedBytes"], 8192 + 65536 + 3584);
  EXPECT_EQ(last["percentage"], 100);
  // The unchanged disk completes without a transfer.
  EXPECT_EQ(last["disks"][1]["status"], "complete");
  EXPECT_EQ(last["disks"][1]["changedBytes"], 0);
  EXPECT_EQ(last["disks"][1]["srcTransportMode"], "");
  EXPECT_EQ(last["disks"][1]["closeState"], "");
  EXPECT_EQ(last["processedBytes"], 8192 + 65536 + 3584);
  EXPECT_EQ(LogLines(r.log, "Effective prevChangeId is (" + full.Disks[0].ChangeId + ")").size(), 1u) << r.log;
  EXPECT_EQ(LogLines(r.log, "has not been changed - incremental.").size(), 1u);
  perDisk = ReadJsonFile(env.shareDir() + "/db01/db01.json");
  EXPECT_EQ(perDisk["prevChangeId"], full.Disks[0].ChangeId);
  EXPECT_EQ(perDisk["changedAreas"].size(), 3u);
  // The unchanged disk's own file names this run's change id, nothing copied, and the areas that
  // hold data as the previous run found them.
  ojson unchangedDisk = ReadJsonFile(env.shareDir() + "/db01/db01_1.json");
  EXPECT_EQ(unchangedDisk["prevChangeId"], full.Disks[1].ChangeId);
  EXPECT_EQ(unchangedDisk["changeId"], vm.disks[1].changeId);
  EXPECT_EQ(unchangedDisk["changedAreas"], ojson::array());
  EXPECT_EQ(unchangedDisk["changedAreasAll"], firstAreasOfTheSecondDisk);
  EXPECT_EQ(ReadJsonFile(env.shareDir() + "/db01/backupMetadata.json")["disks"][0]["changeId"], vm.disks[0].changeId);
  for (size_t i = before; i < env.Requests().size(); ++i) ExpectDocumentedPost(env.Requests()[i]);
  env.ExpectVolumeReleased(vm);
}

// A disk that has not changed since the last run is not copied, but its copy must still be on
// the volume for the run to stand for it: a run that finds its flat file or its descriptor gone
// fails, stores no complete state of that disk, and the next run copies it whole.
TEST_F(BackupJobTest, UnchangedDiskWhoseCopyIsGone) {
  for (const bool descriptor : {false, true}) {
    SCOPED_TRACE(descriptor ? "the descriptor" : "the flat file");
    const std::string name = descriptor ? "gone2" : "gone1";
    SimVm vm = env.CreateVm(name, {4 * MiB, 4 * MiB});
    ASSERT_EQ(env.Run(env.BackupJob(vm)).status, 0);
    const std::string onShare = descriptor ? env.CopyDescriptor(vm.disks[1]) : env.CopyFlat(vm.disks[1]);
    ASSERT_EQ(::unlink(onShare.c_str()), 0);
    const std::string lost = Platform::MountPoint() + onShare.substr(env.shareDir().size());

    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      const std::string prev = vm.disks[0].changeId, prev1 = vm.disks[1].changeId;
      env.ChangeDisk(vm, 0, {{MiB, 65536}});
      env.Snapshot(vm);
      BackupSpec job = env.BackupJob(vm);
      job.Disks[0].PrevChangeId = prev;
      job.Disks[1].PrevChangeId = prev1;
      RunResult r = env.Run(job);
      ojson stored = ReadJsonFile(env.shareDir() + "/" + name + "/backupMetadata.json")["disks"][1];
      if (round == 0) {
        EXPECT_EQ(r.status, 1) << r.out << r.log;
        EXPECT_EQ(r.out, "Open of (" + lost + ") failed, reason (stat " + lost +
                             ": No such file or directory) (ebackup-open-file)\n");
        EXPECT_NE(stored["status"], "complete") << stored;
      } else {
        EXPECT_EQ(r.status, 0) << r.out << r.log;
        EXPECT_EQ(stored["status"], "complete") << stored;
        for (const SimDisk& d : vm.disks)
          EXPECT_EQ(Platform::CompareRaw(env.CopyFlat(d), Platform::FlatOf(env.ResolveHostPath(d.snapshotPath))), "");
      }
    }
  }
}

// A folder where a copy's own metadata file belongs: no run can store that file there, nor take
// the folder for it, so that disk is copied whole on every run (its copy is never built on
// unvouched), while the machine's other disk goes on as usual. The backup logs the datastore
// path of a disk once, where the disk is opened, and not for a disk left unchanged
// (verification logs it once more).
TEST_F(BackupJobTest, FolderInPlaceOfACopysMetadataFileTouchesThatDiskOnly) {
  struct Case {
    const char* name;
    bool incremental;  // else a base backup over the first run's copies
    bool verify;
  } cases[] = {
      {"a base backup", false, false},
      {"an incremental", true, false},
      {"an incremental with verification", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.WriteConfig(c.verify ? "md5SumVM = *\n" : "");
    SimVm vm = env.CreateVm(Sprintf("dirmeta%d", ++n), {8 * MiB, 8 * MiB});
    ASSERT_EQ(env.Run(env.BackupJob(vm)).status, 0);
    const std::string folder = diskMetadataPath(env.CopyDescriptor(vm.disks[0]));
    ASSERT_TRUE(std::filesystem::remove(folder));
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    std::ofstream(folder + "/kept") << "a file of the user's";
    const std::vector<std::string> prev = {vm.disks[0].changeId, vm.disks[1].changeId};
    env.ChangeDisk(vm, 0, {{MiB, 65536}});
    env.Snapshot(vm);
    BackupSpec job = env.BackupJob(vm);
    for (size_t i = 0; c.incremental && i < 2; ++i) job.Disks[i].PrevChangeId = prev[i];
    job.EnableDataVerification = c.verify;

    for (int round = 0; round < 2; ++round) {  // and so on every run
      SCOPED_TRACE(round);
      const size_t from = ReadAll(Platform::LogFile(job)).size();
      RunResult r = env.Run(job);
      ASSERT_EQ(r.status, 0) << r.out << r.log;
      const std::string log = r.log.substr(from);
      ojson last = env.LastStatus();
      EXPECT_EQ(last["status"], "complete");
      for (size_t i = 0; i < 2; ++i) {
        const std::string src = Platform::FlatOf(env.ResolveHostPath(vm.disks[i].snapshotPath));
        EXPECT_EQ(last["disks"][i]["status"], "complete") << i;
        EXPECT_EQ(Platform::CompareRaw(env.CopyFlat(vm.disks[i]), src), "") << i;
      }
      // The disk whose file cannot be kept is copied whole; the other one only where it changed.
      const std::string src0 = Platform::FlatOf(env.ResolveHostPath(vm.disks[0].snapshotPath));
      EXPECT_EQ(last["disks"][0]["changedBytes"], allocatedBytes(src0));
      if (c.incremental) {
        EXPECT_EQ(last["disks"][1]["changedBytes"], 0);
        EXPECT_EQ(LogLines(log, "[I] The copy (" + env.OnTheVolume(env.CopyDescriptor(vm.disks[0])) +
                                    ") has no readable metadata file (open " + env.OnTheVolume(folder) +
                                    ": not a regular file): do base backup for disk (" + vm.disks[0].path + ").")
                      .size(),
                  1u)
            << log;
      }
      EXPECT_EQ(LogLines(log, "Datastore Path (" + vm.disks[0].path + ")").size(), c.verify ? 2u : 1u) << log;
      EXPECT_EQ(LogLines(log, "Datastore Path (" + vm.disks[1].path + ")").size(), c.incremental ? 0u : 1u) << log;
      EXPECT_EQ(ReadAll(folder + "/kept"), "a file of the user's");
      EXPECT_EQ(ReadJsonFile(env.shareDir() + "/" + vm.name + "/backupMetadata.json")["disks"][0]["changeId"],
                vm.disks[0].changeId);
      env.ExpectVolumeReleased(vm);
    }
  }
}

// After every incremental the copy equals its snapshot, also where the guest released space
// (change tracking lists it; the source holds no data there) and after a resize without any
// write (nothing changed, yet the size did).
TEST_F(BackupJobTest, ReleasedSpaceAndBareResizesReachTheCopy) {
  SimVm vm = env.CreateVm("rel01", {8 * MiB});
  env.ChangeDisk(vm, 0, {{2 * MiB, 256 * 1024}, {6 * MiB, 128 * 1024}});
  env.Snapshot(vm);
  ASSERT_EQ(env.Run(env.BackupJob(vm)).status, 0);
  struct Step {
    const char* name;
    std::function<void()> change;
    bool wholeDisk;  // the server asks for the whole disk
  } steps[] = {
      {"released, and written elsewhere",
       [&] {
         env.ReleaseAreas(vm, 0, {{2 * MiB, 256 * 1024}});
         env.ChangeDisk(vm, 0, {{5 * MiB, 65536}});
       },
       false},
      {"released, the whole disk asked for", [&] { env.ReleaseAreas(vm, 0, {{6 * MiB, 128 * 1024}}); }, true},
      {"grown without a write", [&] { env.ResizeDisk(vm, 0, 12 * MiB); }, false},
      {"shrunk without a write", [&] { env.ResizeDisk(vm, 0, 6 * MiB); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string prev = vm.disks[0].changeId;
    step.change();
    env.Snapshot(vm);
    BackupSpec job = env.BackupJob(vm);
    job.Disks[0].PrevChangeId = prev;
    if (step.wholeDisk) job.Disks[0].ChangedBytes = job.Disks[0].TotalBytes;
    RunResult r = env.Run(job);
    EXPECT_EQ(r.status, 0) << r.out << r.log;
    EXPECT_EQ(Platform::CompareRaw(env.CopyFlat(vm.disks[0]),
                                   Platform::FlatOf(env.ResolveHostPath(vm.disks[0].snapshotPath))),
              "");
  }
}

// The job names each disk's size; one that is not the snapshot's (the disk was resized after the
// job was made) would give a cut or padded copy. The run fails and leaves the copy as it was.
TEST_F(BackupJobTest, DiskSizeMustBeTheSnapshots) {
  SimVm vm = env.CreateVm("size01", {8 * MiB});
  ASSERT_EQ(env.Run(env.BackupJob(vm)).status, 0);
  const std::string before = ReadAll(env.CopyFlat(vm.disks[0]));
  for (const uint64_t named : {4 * MiB, 12 * MiB}) {
    SCOPED_TRACE(named);
    const std::string prev = vm.disks[0].changeId;
    env.ChangeDisk(vm, 0, {{0, 65536}, {6 * MiB, 65536}});
    env.Snapshot(vm);
    BackupSpec job = env.BackupJob(vm);
    job.Disks[0].PrevChangeId = prev;
    job.Disks[0].TotalBytes = named;
    RunResult r = env.Run(job);
    EXPECT_EQ(r.status, 1) << r.out << r.log;
    EXPECT_EQ(env.LastStatus()["error"]["code"], "ebackup-invalid-spec");
    EXPECT_FALSE(LogLines(r.log, "[E] Error in checking the size of source disk (").empty()) << r.log;
    EXPECT_NE(r.log.find("holds 8388608 bytes, the job names " + std::to_string(named) + "."), std::string::npos);
    EXPECT_TRUE(ReadAll(env.CopyFlat(vm.disks[0])) == before) << "the copy changed";
  }
}

// Two disks that traded file names between runs: the copy at each disk's storage path is the
// other disk's, so nothing of it can be built on. Each disk is copied whole into its new place.
TEST_F(BackupJobTest, DisksThatTradedFileNamesAreCopiedWhole) {
  SimVm vm = env.CreateVm("trade01", {4 * MiB, 4 * MiB});
  ASSERT_EQ(env.Run(env.BackupJob(vm)).status, 0);
  const std::string prev0 = vm.disks[0].changeId, prev1 = vm.disks[1].changeId;
  env.ChangeDisk(vm, 0, {{MiB, 65536}});
  env.ChangeDisk(vm, 1, {{2 * MiB, 65536}});
  env.Snapshot(vm);
  BackupSpec job = env.BackupJob(vm);
  job.Disks[0].PrevChangeId = prev0;
  job.Disks[1].PrevChangeId = prev1;
  job.Disks[0].StoragePath = "trade01/trade01_1.vmdk";  // where the copies of the first run stand
  job.Disks[1].StoragePath = "trade01/trade01.vmdk";
  const size_t from = ReadAll(Platform::LogFile(job)).size();
  RunResult r = env.Run(job);
  ASSERT_EQ(r.status, 0) << r.out << r.log;
  // Each line names the copy by its place on the volume.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(LogLines(r.log.substr(from), "] The copy (" + env.OnTheVolume(env.CopyDescriptor(vm.disks[1 - i])) +
                                               ") was stored for disk " + vm.disks[1 - i].uuid + ", not for disk " +
                                               vm.disks[i].uuid + ": do base backup")
                  .size(),
              1u)
        << r.log;
  }
  // Each disk's copy now stands where the other's stood.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Platform::CompareRaw(env.CopyFlat(vm.disks[1 - i]),
                                   Platform::FlatOf(env.ResolveHostPath(vm.disks[i].snapshotPath))),
              "")
        << i;
  }
}

TEST_F(BackupJobTest, IntoAnotherMachineOneDiskAtATime) {
  SimVm src = env.CreateVm("src01", {8 * MiB, 8 * MiB, 4 * MiB});
  // The destination's disks hold data of their own, which the copy must not keep.
  SimVm dst = env.CreateVm("dst01", {8 * MiB, 8 * MiB, 4 * MiB});
  BackupSpec job = env.BackupJobInto(src, dst);
  job.Concurrent = 1;
  RunResult r = env.Run(job);
  ASSERT_EQ(r.status, 0) << r.out << r.log;
  EXPECT_EQ(LogLines(r.log, "Start to back up virtual machine " + src.moRef + "@127.0.0.1(src01) to " + dst.moRef +
                                "@127.0.0.1(dst01).").size(),
            1u)
      << r.log;
  for (size_t i = 0; i < src.disks.size(); ++i)
    EXPECT_EQ(Platform::CompareRaw(Platform::FlatOf(env.ResolveHostPath(dst.disks[i].path)),
                                   Platform::FlatOf(env.ResolveHostPath(src.disks[i].snapshotPath))),
              "");
  ojson last = env.LastStatus();
  EXPECT_EQ(last["status"], "complete");
  EXPECT_EQ(last["disks"][0]["dstTransportMode"], "nbdssl");
  // No disk started before the one before it had finished.
  for (const ojson& doc : env.StatusDocuments()) {
    int running = 0;
    for (const ojson& d : doc["disks"]) running += d["status"] == "running";
    EXPECT_LE(running, 1) << doc;
  }
  // Nothing of the copy lands on the volume; it stays mounted, without this run's marker.
  EXPECT_FALSE(std::filesystem::exists(env.shareDir() + "/src01"));
  EXPECT_TRUE(std::filesystem::exists(Platform::MountPoint()));
  EXPECT_EQ(LogLines(r.log, "Backup started marker file cleaned up: ").size(), 1u);
  ExpectAllPostsDocumented();
}

TEST_F(BackupJobTest, BaseBackupOfADiskWithoutData) {
  SimVm vm = env.CreateVm("empty01", {8 * MiB}, 0.0);
  RunResult r = env.Run(env.BackupJob(vm));
  ASSERT_EQ(r.status, 0) << r.out << r.log;
  EXPECT_EQ(LogLines(r.log, "has not been changed - base.").size(), 1u);
  EXPECT_EQ(LogLines(r.log, "Start to back up disk").size(), 0u);
  ojson last = env.LastStatus();
  EXPECT_EQ(last["status"], "complete");
  EXPECT_EQ(last["disks"][0]["status"], "complete");
  EXPECT_EQ(last["disks"][0]["changedBytes"], 0);
  EXPECT_EQ(last["processedBytes"], 0);
  ojson perDisk = ReadJsonFile(env.shareDir() + "/empty01/empty01.json");
  EXPECT_TRUE(perDisk["changedAreas"].is_array() && perDisk["changedAreas"].empty()) << perDisk;
  EXPECT_TRUE(perDisk["changedAreasAll"].is_array() && perDisk["changedAreasAll"].empty()) << perDisk;
  EXPECT_EQ(perDisk["changeId"], vm.disks[0].changeId);
  // A sparse flat file of the disk's size: all zeros, like its source.
  EXPECT_EQ(std::filesystem::file_size(env.CopyFlat(vm.disks[0])), 8 * MiB);
  EXPECT_EQ(allocatedBytes(env.CopyFlat(vm.disks[0])), 0u);
  EXPECT_EQ(Platform::CompareRaw(env.CopyFlat(vm.disks[0]), Platform::FlatOf(env.ResolveHostPath(vm.disks[0].snapshotPath))),
            "");
  ExpectAllPostsDocumented();
}

// Into another machine's disk a base backup of a disk without data copies only where the
// destination holds data; where it holds none either, nothing at all.
TEST_F(BackupJobTest, BaseBackupOfADiskWithoutDataIntoAnotherMachine) {
  for (const double destinationData : {0.0, 0.5}) {
    SCOPED_TRACE(destinationData);
    SimVm src = env.CreateVm(Sprintf("empty%d", destinationData > 0 ? 3 : 2), {8 * MiB}, 0.0);
    SimVm dst = env.CreateVm(Sprintf("thin%d", destinationData > 0 ? 3 : 2), {8 * MiB}, destinationData);
    const std::string dstFlat = Platform::FlatOf(env.ResolveHostPath(dst.disks[0].path));
    const uint64_t held = allocatedBytes(dstFlat);
    BackupSpec job = env.BackupJobInto(src, dst);
    RunResult r = env.Run(job);
    ASSERT_EQ(r.status, 0) << r.out << r.log;
    EXPECT_EQ(Platform::CompareRaw(dstFlat, Platform::FlatOf(env.ResolveHostPath(src.disks[0].snapshotPath))), "");
    ojson last = env.LastStatus();
    EXPECT_EQ(last["status"], "complete");
    EXPECT_EQ(last["percentage"], 100);
    EXPECT_EQ(last["processedBytes"], last["changedBytes"]);
    EXPECT_EQ(last["changedBytes"], held);
    EXPECT_EQ(LogLines(r.log, "has not been changed - base.").size(), held == 0 ? 1u : 0u) << r.log;
    if (held == 0) {
      EXPECT_EQ(allocatedBytes(dstFlat), 0u);
      EXPECT_EQ(LogLines(r.log, "The backup completed successfully. Total bytes transferred 0 B in ").size(), 1u);
    }
    ExpectAllPostsDocumented();
  }
}

TEST_F(BackupJobTest, JobWithoutDisks) {
  SimVm vm = env.CreateVm("nodisk01", {});
  BackupSpec job = env.BackupJob(vm);
  ASSERT_TRUE(job.Disks.empty());
  RunResult r = env.Run(job);
  ASSERT_EQ(r.status, 0) << r.out << r.log;
  EXPECT_EQ(LogLines(r.log, "Number of concurrent vmdk disks to back up is 0.").size(), 1u) << r.log;
  EXPECT_EQ(LogLines(r.log, "Total bytes transferred 0 B in 0 second. Throughput: 0 B/s.").size() +
                LogLines(r.log, "Total bytes transferred 0 B in 1 second. Throughput: 0 B/s.").size(),
            1u)
      << r.log;
  ojson last = env.LastStatus();
  EXPECT_EQ(last["status"], "complete");
  EXPECT_TRUE(last["disks"].is_array() && last["disks"].empty());
  ExpectAllPostsDocumented();
  env.ExpectVolumeReleased(vm);
}

TEST_F(BackupJobTest, RefusedCopyIsMadeAnewAndCopiedWhole) {
  SimVm vm = env.CreateVm("web01", {16 * MiB});
  ASSERT_EQ(env.Run(env.BackupJob(vm)).status, 0);
  // The copy's descriptor no longer reads as a disk: the library refuses it.
  std::ofstream(env.CopyDescriptor(vm.disks[0]), std::ios::trunc) << "not a disk descriptor\n";
  env.ChangeDisk(vm, 0, {{0, 4096}});
  env.Snapshot(vm);
  BackupSpec incr = env.BackupJob(vm);
  incr.Disks[0].PrevChangeId = vm.disks[0].changeId;
  RunResult r = env.Run(incr);
  ASSERT_EQ(r.status, 0) << r.out << r.log;
  EXPECT_EQ(LogLines(r.log, "for recreation").size(), 1u) << r.log;
  const std::string src = Platform::FlatOf(env.ResolveHostPath(vm.disks[0].snapshotPath));
  EXPECT_EQ(Platform::CompareRaw(env.CopyFlat(vm.disks[0]), src), "");
  // Everything that holds data is copied again, not only the changed area.
  ojson last = env.LastStatus();
  EXPECT_EQ(last["disks"][0]["changedBytes"], allocatedBytes(src));
  EXPECT_EQ(last["processedBytes"], allocatedBytes(src));
  EXPECT_GT(allocatedBytes(src), 4096u);
  ExpectAllPostsDocumented();
}

TEST_F(BackupJobTest, DestinationThatFailsToOpenWhileAnotherDiskCopies) {
  // The second disk's copy on the volume opens without a handle; its source opens fine.
  env.WriteConfig("", "sim.faultPath = app01_1.vmdk\nsim.openNoHandle = true\n");
  SimVm vm = env.CreateVm("app01", {16 * MiB, 8 * MiB, 8 * MiB});
  BackupSpec job = env.BackupJob(vm);
  job.Concurrent = 2;
  RunResult r = env.Run(job);
  EXPECT_EQ(r.status, 1) << r.out << r.log;
  EXPECT_TRUE(r.out.ends_with(" (evddk-14003)\n")) << r.out;
  EXPECT_EQ(LogLines(r.log, "Failed to open destination disk (").size(), 1u) << r.log;
  ojson last = env.LastStatus();
  EXPECT_EQ(last["status"], "failed");
  EXPECT_EQ(last["error"]["code"], "evddk-14003");
  // The first disk's task was stopped (or had just finished) and its disks closed.
  EXPECT_TRUE(last["disks"][0]["status"] == "running" || last["disks"][0]["status"] == "complete") << last;
  EXPECT_EQ(last["disks"][0]["closeState"], "done");
  EXPECT_EQ(last["disks"][1]["status"], "initializing");
  EXPECT_EQ(last["disks"][1]["closeState"], "done");  // its source disk was closed
  EXPECT_EQ(last["disks"][2]["status"], "pending");
  EXPECT_EQ(LogLines(r.log, "was closed successfully").size(), 3u) << "both disks of the first, the second's source";
  // The tail closes both sides of the first disk after its result, and the second disk's source
  // alone; the posts show each step.
  EXPECT_EQ(CloseSteps(env.StatusDocuments(), 0), kBothSidesClosed);
  EXPECT_EQ(CloseSteps(env.StatusDocuments(), 1), (std::vector<std::string>{"/", "closing/", "done/"}));
  EXPECT_FALSE(std::filesystem::exists(env.CopyDescriptor(vm.disks[2]))) << "the third disk was never reached";
  // The failed job still leaves its metadata and releases the volume.
  // The library's error line reached the status service before the failed document.
  std::vector<std::string> uploaded = env.LogMessages();
  EXPECT_EQ(std::count(uploaded.begin(), uploaded.end(), "<VDDK>Disk could not be opened. The returned handle is <null>."), 1)
      << ::testing::PrintToString(uploaded);
  ojson meta = ReadJsonFile(env.shareDir() + "/app01/backupMetadata.json");
  EXPECT_EQ(meta["status"], "failed");
  EXPECT_FALSE(meta.contains("error"));
  ExpectAllPostsDocumented();
  env.ExpectVolumeReleased(vm);
}

TEST_F(BackupJobTest, DestinationCloseFailureFailsTheJob) {
  env.WriteConfig("", std::string("sim.faultPath = ") + kCopySide + "\nsim.closeError = true\n");
  SimVm vm = env.CreateVm("db02", {8 * MiB});
  RunResult r = env.Run(env.BackupJob(vm));
  EXPECT_EQ(r.status, 1) << r.out << r.log;
  EXPECT_EQ(r.out, "close() failed for one or more disks. (ebackup-close-file)\n");
  EXPECT_EQ(LogLines(r.log, "The backup completed successfully").size(), 0u);
  ojson last = env.LastStatus();
  EXPECT_EQ(last["status"], "failed");
  EXPECT_EQ(last["error"]["code"], "ebackup-close-file");
  EXPECT_EQ(last["disks"][0]["status"], "failed");
  EXPECT_EQ(last["disks"][0]["closeState"], "destination_failed");
  // The data arrived all the same.
  EXPECT_EQ(Platform::CompareRaw(env.CopyFlat(vm.disks[0]), Platform::FlatOf(env.ResolveHostPath(vm.disks[0].snapshotPath))),
            "");
  ExpectAllPostsDocumented();
}

// Faults of the snapshot's disk and of its copy, injected through the simulated disk library.
TEST_F(BackupJobTest, DiskFaults) {
  // Data lies in whole pieces at piece bounds: naming the first sector of every piece of the
  // 8 MiB disk makes sure the copy meets the fault.
  auto pieceStarts = [](const char* mode) {
    std::string list;
    for (uint64_t at = 0; at < 8 * MiB; at += kPieceBytes)
      list += Sprintf("%s%d%s", list.empty() ? "" : ", ", at / 512, mode);
    return list + "\n";
  };
  struct Case {
    const char* name;
    bool copySide;  // the fault hits the copy on the volume, not the snapshot's disk
    std::string fault;
    int32_t retryTimes;
    bool useAllocatedBlocksAsOptional;
    const char* error;       // the job's error code; empty: the job completes
    const char* diskStatus;  // the disk's last status
  } cases[] = {
      {"sectors that cannot be read", false, "sim.readError = " + pieceStarts(""), 2, false, "evddk-31010", "failed"},
      {"reads that fail once are retried", false, "sim.readError = " + pieceStarts(":once"), 1, false, "", "complete"},
      // A backup never retries a write.
      {"writes that fail once", true, "sim.writeError = " + pieceStarts(":once"), 2, false, "evddk-31011", "failed"},
      // Planning ends the job before the disk's copy begins.
      {"allocated blocks cannot be listed", false, "sim.queryError = true\n", 0, false, "evddk-31017", "initializing"},
      {"allocated blocks cannot be listed, but are optional", false, "sim.queryError = true\n", 0, true, "",
       "complete"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = Sprintf("faulty%d", ++n);
    const std::string faultPath = c.copySide ? kCopySide : name + "-snapshot";
    env.WriteConfig(Sprintf("useAllocatedBlocksAsOptional = %d\n", c.useAllocatedBlocksAsOptional ? 1 : 0),
                    "sim.faultPath = " + faultPath + "\n" + c.fault);
    SimVm vm = env.CreateVm(name, {8 * MiB});
    BackupSpec job = env.BackupJob(vm);
    job.RetryTimes = c.retryTimes;
    size_t before = env.Requests().size();
    RunResult r = env.Run(job);
    ojson last = env.LastStatus();
    if (*c.error) {
      EXPECT_EQ(r.status, 1) << r.out << r.log;
      EXPECT_TRUE(r.out.ends_with(Sprintf("(%s)\n", c.error))) << r.out;
      EXPECT_EQ(last["status"], "failed");
      EXPECT_EQ(last["error"]["code"], c.error);
      EXPECT_EQ(ReadJsonFile(env.shareDir() + "/" + name + "/backupMetadata.json")["status"], "failed");
    } else {
      EXPECT_EQ(r.status, 0) << r.out << r.log;
      EXPECT_EQ(last["status"], "complete");
      EXPECT_EQ(Platform::CompareRaw(env.CopyFlat(vm.disks[0]), Platform::FlatOf(env.ResolveHostPath(vm.disks[0].snapshotPath))),
                "");
    }
    EXPECT_EQ(last["disks"][0]["status"], c.diskStatus);
    // The lines name the copy on the volume, never the private folder the library opens it in.
    if (c.copySide) {
      const std::string copy = env.OnTheVolume(env.CopyDescriptor(vm.disks[0]));
      EXPECT_EQ(LogLines(r.log, "[I] Start to open disk " + copy + " of virtual machine ").size(), 1u) << r.log;
      EXPECT_EQ(LogLines(r.log, "[E] Data could not be written to disk " + copy + "(read-write),(Handle:0x").size(),
                1u);
    }
    EXPECT_EQ(r.log.find(kCopySide), std::string::npos) << r.log;
    for (const std::string& line : env.LogMessages()) EXPECT_EQ(line.find(kCopySide), std::string::npos) << line;
    for (size_t i = before; i < env.Requests().size(); ++i) ExpectDocumentedPost(env.Requests()[i]);
    env.ExpectVolumeReleased(vm);
  }
}

// A JSON file's content; null when it is missing or does not parse (a document cut short).
ojson readJsonIfWhole(const std::string& path) {
  ojson j = ojson::parse(ReadAll(path), nullptr, false);
  return j.is_discarded() ? ojson() : j;
}

// Restores the copies of vm's disks into the zeroed disks of a machine of their sizes, and
// expects each restored disk to equal its copy.
void expectRestoreRebuildsTheCopies(Platform& env, const SimVm& vm, const std::string& name) {
  std::vector<uint64_t> sizes;
  for (const SimDisk& d : vm.disks) sizes.push_back(d.bytes);
  const SimVm into = env.CreateVm(name, sizes, 0.0);
  RunResult r = env.Run(env.RestoreJob(vm, into));
  ASSERT_EQ(r.status, 0) << r.out << r.log;
  for (size_t i = 0; i < vm.disks.size(); ++i) {
    EXPECT_EQ(Platform::CompareRaw(Platform::FlatOf(env.ResolveHostPath(into.disks[i].path)), env.CopyFlat(vm.disks[i])),
              "")
        << "restored disk " << i;
  }
}

// The first MiB-aligned area of `bytes` bytes that none of `areas` touches.
int64_t firstAreaWithoutData(const ojson& areas, uint64_t diskBytes, uint64_t bytes) {
  for (uint64_t at = 0; at + bytes <= diskBytes; at += kPieceBytes) {
    bool touched = false;
    for (const ojson& a : areas) {
      const uint64_t start = a["Start"].get<uint64_t>(), end = start + a["Length"].get<uint64_t>();
      touched = touched || (start < at + bytes && at < end);
    }
    if (!touched) return static_cast<int64_t>(at);
  }
  return -1;
}

enum class middle {
  baseReadError,
  baseStopped,
  baseKilled,
  baseOfANewSnapshotKilledAtTheOpen,
  refusedCopyThenReadError,
  incrementalReadError,
  copyGone,
  descriptorGone,
  olderSnapshotReadError,
  olderSnapshotWholeDiskReadError,
  grownThenReadError,
  tradedNamesKilledAtTheOpen,
  tradedNamesOntoALockedCopy,
  diskFileNotStored,
};
// What happens to backupMetadata.json before the middle run and again before the last run.
enum class documentChange { kept, removed, cutShort, firstRunsPutBack };
struct chainCase {
  const char* name;
  middle how;
  const char* error;  // the middle run's error code; "" when it completes, none when it is killed
  bool copiedWhole;   // the last run backs up every disk whole (else it goes on from the last
                      // complete run's change id)
  documentChange meta = documentChange::kept;
};

// One chain: the first run, the middle run `c` names, the last run and the checks; `tag` names
// the machine.
void runChain(Platform& env, const chainCase& c, const std::string& tag) {
  // The read faults name the first sector of every piece of data from `from` on.
  auto readErrors = [](uint64_t from, uint64_t to) {
    std::string list;
    for (uint64_t at = from; at < to; at += kPieceBytes) list += Sprintf("%s%d", list.empty() ? "" : ", ", at / 512);
    return "sim.readError = " + list + "\n";
  };
  const std::string hold = "/tmp/etc/open-hold";
  // Starts the job with the copies' opens held; once one waits, does `meanwhile` to the run, lets
  // go and returns how the run ended.
  auto heldAtTheOpen = [&](const BackupSpec& job, const std::function<void(Process&)>& meanwhile) {
    std::filesystem::remove(hold);
    env.WriteConfig("", std::string("sim.faultPath = ") + kCopySide + "\nsim.openHoldFile = " + hold + "\n");
    const size_t from = ReadAll(Platform::LogFile(job)).size();
    Process p;
    EXPECT_FALSE(env.StartRun(job, p));
    EXPECT_TRUE(Platform::WaitForLogLine(job, "waits for " + hold, from));
    meanwhile(p);
    std::ofstream(hold) << "";
    return env.Finish(p, job);
  };
  auto killedAtTheOpen = [&](const BackupSpec& job) {
    return heldAtTheOpen(job, [](Process& p) { p.Signal(SIGKILL); });
  };
  auto damageDocument = [&](documentChange how, const std::string& path, const std::string& firstRuns) {
    if (how == documentChange::removed) std::filesystem::remove(path);
    if (how == documentChange::cutShort) std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
    if (how == documentChange::firstRunsPutBack) std::ofstream(path, std::ios::trunc) << firstRuns;
  };

  const std::string name = "chain" + tag;
  const std::string snapshotFaults = "sim.faultPath = " + name + "-snapshot\n";
  const bool traded = c.how == middle::tradedNamesKilledAtTheOpen || c.how == middle::tradedNamesOntoALockedCopy;
  // The share gets a file system of its own whose inodes can run out.
  const bool ownShare = c.how == middle::diskFileNotStored;
  if (ownShare) {
    ASSERT_EQ(::mount("tmpfs", env.shareDir().c_str(), "tmpfs", 0, ""), 0) << strerror(errno);
  }
  env.WriteConfig("");
  SimVm vm = env.CreateVm(name, traded ? std::vector<uint64_t>{8 * MiB, 8 * MiB} : std::vector<uint64_t>{16 * MiB});
  const SimDisk& disk = vm.disks[0];
  ASSERT_EQ(env.Run(env.BackupJob(vm)).status, 0);
  const std::string firstChangeId = disk.changeId;
  const std::string metaPath = env.shareDir() + "/" + name + "/backupMetadata.json";
  const std::string firstRunsDocument = ReadAll(metaPath);
  damageDocument(c.meta, metaPath, firstRunsDocument);

  BackupSpec job = env.BackupJob(vm);
  job.RetryTimes = 0;
  uint64_t changedSinceFirst = 0;
  RunResult r;
  switch (c.how) {
    case middle::baseReadError:  // the same base backup again; the second half cannot be read
      env.WriteConfig("", snapshotFaults + readErrors(8 * MiB, 16 * MiB));
      r = env.Run(job);
      break;
    case middle::baseStopped:
    case middle::baseKilled: {
      // Every write into the copy waits until the job has closed its stop queue (or is gone),
      // so the copy surely ends with the first block.
      const std::string writeHold = "/tmp/etc/write-hold";
      std::filesystem::remove(writeHold);
      env.WriteConfig("", "sim.writeHoldFile = " + writeHold + "\n");
      const size_t from = ReadAll(Platform::LogFile(job)).size();  // earlier runs' lines
      Process p;
      ASSERT_FALSE(env.StartRun(job, p));
      ASSERT_TRUE(Platform::WaitForLogLine(job, "Start to back up disk", from));
      if (c.how == middle::baseKilled) {
        p.Signal(SIGKILL);
      } else {
        p.Signal(SIGTERM);
        ASSERT_TRUE(Platform::WaitForLogLine(job, "[I] ongoing=", from)) << "the stop queue was not closed";
      }
      std::ofstream(writeHold) << "";
      r = env.Finish(p, job);
      break;
    }
    case middle::baseOfANewSnapshotKilledAtTheOpen:
      env.ChangeDisk(vm, 0, {{3 * MiB, 65536}});
      env.Snapshot(vm);
      r = killedAtTheOpen(env.BackupJob(vm));
      break;
    case middle::tradedNamesKilledAtTheOpen:
    case middle::tradedNamesOntoALockedCopy: {
      for (int i = 0; i < 2; ++i) {
        job.Disks[i].PrevChangeId = vm.disks[i].changeId;
        job.Disks[i].StoragePath = env.CopyDescriptor(vm.disks[1 - i]).substr(env.shareDir().size() + 1);
      }
      if (c.how == middle::tradedNamesKilledAtTheOpen) {
        r = killedAtTheOpen(job);
      } else {
        // A lock that a killed run left on the second disk's copy, which the first disk's
        // backup now makes anew.
        ASSERT_TRUE(std::filesystem::create_directory(env.CopyDescriptor(vm.disks[1]) + ".lck"));
        r = env.Run(job);
      }
      break;
    }
    case middle::copyGone:
      ASSERT_EQ(::unlink(env.CopyFlat(disk).c_str()), 0);
      [[fallthrough]];
    case middle::descriptorGone:
      if (c.how == middle::descriptorGone) {
        ASSERT_EQ(::unlink(env.CopyDescriptor(disk).c_str()), 0);
      }
      [[fallthrough]];
    case middle::refusedCopyThenReadError:
      if (c.how == middle::refusedCopyThenReadError) {
        std::ofstream(env.CopyDescriptor(disk), std::ios::trunc) << "not a disk descriptor\n";
      }
      [[fallthrough]];
    case middle::grownThenReadError:
      if (c.how == middle::grownThenReadError) env.ResizeDisk(vm, 0, 20 * MiB);
      [[fallthrough]];
    case middle::incrementalReadError: {
      // Two changed areas; the second cannot be read.
      env.ChangeDisk(vm, 0, {{2 * MiB, 65536}, {10 * MiB, 65536}});
      changedSinceFirst += 2 * 65536;
      env.Snapshot(vm);
      job = env.BackupJob(vm);
      job.RetryTimes = 0;
      job.Disks[0].PrevChangeId = firstChangeId;
      const bool failing = c.how != middle::copyGone && c.how != middle::descriptorGone;
      const uint64_t from = c.how == middle::incrementalReadError || c.how == middle::grownThenReadError ? 10 * MiB : 0;
      env.WriteConfig("", failing ? snapshotFaults + readErrors(from, 16 * MiB) : "");
      r = env.Run(job);
      break;
    }
    case middle::diskFileNotStored: {
      // A change where the first run found no data, so that a restore with the first run's
      // list of areas would leave it out.
      const int64_t at = firstAreaWithoutData(ReadJsonFile(env.shareDir() + "/" + name + "/" + name + ".json")["changedAreasAll"],
                                              disk.bytes, 65536);
      ASSERT_GE(at, 0);
      env.ChangeDisk(vm, 0, {{at, 65536}});
      changedSinceFirst += 65536;
      env.Snapshot(vm);
      job = env.BackupJob(vm);
      job.Disks[0].PrevChangeId = firstChangeId;
      // While the run waits at the open, the share has no inode left.
      r = heldAtTheOpen(job, [&](Process&) {
        struct statvfs fs;
        ASSERT_EQ(::statvfs(env.shareDir().c_str(), &fs), 0);
        const std::string inodes = Sprintf("nr_inodes=%d", static_cast<int64_t>(fs.f_files - fs.f_ffree));
        ASSERT_EQ(::mount("tmpfs", env.shareDir().c_str(), nullptr, MS_REMOUNT, inodes.c_str()), 0) << strerror(errno);
      });
      ASSERT_EQ(::mount("tmpfs", env.shareDir().c_str(), nullptr, MS_REMOUNT, "nr_inodes=100000"), 0);
      EXPECT_EQ(LogLines(r.log, "[E] Problem in Creating file (" + env.shareDir()).size(), 0u) << "not the share's path";
      EXPECT_FALSE(LogLines(r.log, "[E] Problem in Creating file (").empty()) << r.log;
      break;
    }
    case middle::olderSnapshotReadError:
    case middle::olderSnapshotWholeDiskReadError: {
      const SimVm older = vm;
      env.ChangeDisk(vm, 0, {{2 * MiB, 65536}, {10 * MiB, 65536}});
      env.Snapshot(vm);
      job = env.BackupJob(vm);
      job.Disks[0].PrevChangeId = firstChangeId;
      ASSERT_EQ(env.Run(job).status, 0);
      job = env.BackupJob(older);
      job.RetryTimes = 0;
      job.Disks[0].PrevChangeId = vm.disks[0].changeId;
      if (c.how == middle::olderSnapshotWholeDiskReadError) job.Disks[0].ChangedBytes = job.Disks[0].TotalBytes;
      env.WriteConfig("", snapshotFaults + readErrors(10 * MiB, 16 * MiB));
      r = env.Run(job);
      break;
    }
  }
  const bool middleCompleted = c.error && !*c.error;
  if (!c.error) {
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.out << r.log;
  } else if (middleCompleted) {
    EXPECT_EQ(r.status, 0) << r.out << r.log;
  } else {
    EXPECT_EQ(r.status, 1) << r.out << r.log;
    const bool namesDisk = c.how == middle::copyGone || c.how == middle::descriptorGone;
    const std::string code = namesDisk ? Sprintf("%s of destination disk for (%s)", c.error, disk.path) : c.error;
    EXPECT_TRUE(r.out.ends_with(Sprintf("(%s)\n", code))) << r.out;
  }
  if (c.how == middle::refusedCopyThenReadError) {
    EXPECT_EQ(LogLines(r.log, "for recreation").size(), 1u) << r.log;
  }
  // The stored document keeps the first run's complete state only over a copy that still
  // holds it; a run that completes stores its own.
  const ojson stored = readJsonIfWhole(metaPath);
  for (size_t i = 0; stored.is_object() && i < vm.disks.size(); ++i) {
    const ojson& d = stored["disks"][i];
    const bool complete = d["status"] == "complete";
    if (middleCompleted) {
      EXPECT_TRUE(complete) << d;
      EXPECT_EQ(d["changeId"], vm.disks[i].changeId);
    } else {
      EXPECT_EQ(complete, !c.copiedWhole) << d;
      if (complete) {
        EXPECT_EQ(d["changeId"], firstChangeId);
      }
    }
  }
  if (middleCompleted) {
    SCOPED_TRACE("restored after the middle run");
    EXPECT_EQ(Platform::CompareRaw(env.CopyFlat(disk), Platform::FlatOf(env.ResolveHostPath(disk.snapshotPath))), "");
    expectRestoreRebuildsTheCopies(env, vm, name + "-m");
  }
  damageDocument(c.meta, metaPath, firstRunsDocument);

  // The next incremental run, after one more change, with every disk named where the first run
  // put it. It may clean up a lock left behind, and then opens again.
  env.WriteConfig("diskOpenRetryTimes = 1\n");
  std::vector<std::string> lastChangeIds;
  for (const SimDisk& d : vm.disks) lastChangeIds.push_back(d.changeId);
  env.ChangeDisk(vm, 0, {{5 * MiB, 131072}});
  changedSinceFirst += 131072;
  env.Snapshot(vm);
  job = env.BackupJob(vm);
  for (size_t i = 0; i < vm.disks.size(); ++i) job.Disks[i].PrevChangeId = lastChangeIds[i];
  job.SafeToCleanup = true;
  size_t before = env.Requests().size();
  const size_t logBefore = ReadAll(Platform::LogFile(job)).size();  // the job's log file keeps every run's lines
  r = env.Run(job);
  ASSERT_EQ(r.status, 0) << r.out << r.log;
  const std::string lastLog = r.log.substr(std::min(logBefore, r.log.size()));
  const std::string goesOnFrom = middleCompleted ? lastChangeIds[0] : firstChangeId;
  if (!c.copiedWhole) {
    EXPECT_EQ(LogLines(lastLog, Sprintf("Effective prevChangeId is (%s)", goesOnFrom)).size(), 1u) << lastLog;
  }
  ojson last = env.LastStatus();
  EXPECT_EQ(last["status"], "complete");
  EXPECT_EQ(last["percentage"], 100);
  uint64_t copied = 0;
  for (size_t i = 0; i < vm.disks.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string src = Platform::FlatOf(env.ResolveHostPath(vm.disks[i].snapshotPath));
    EXPECT_EQ(Platform::CompareRaw(env.CopyFlat(vm.disks[i]), src), "");
    // A whole disk again is every area that holds data.
    ojson perDisk = ReadJsonFile(diskMetadataPath(env.CopyDescriptor(vm.disks[i])));
    EXPECT_EQ(perDisk["prevChangeId"], c.copiedWhole ? "*" : goesOnFrom);
    EXPECT_EQ(perDisk["changeId"], vm.disks[i].changeId);
    if (c.copiedWhole) {
      EXPECT_EQ(perDisk["changedAreas"], perDisk["changedAreasAll"]);
      uint64_t whole = 0;
      for (const ojson& a : perDisk["changedAreasAll"]) whole += a["Length"].get<uint64_t>();
      EXPECT_GE(whole, allocatedBytes(src));
      copied += whole;
    }
  }
  // Growing also lists the new tail as changed.
  if (!c.copiedWhole && c.how != middle::grownThenReadError) copied = middleCompleted ? 131072 : changedSinceFirst;
  if (c.how != middle::grownThenReadError) {
    EXPECT_EQ(last["changedBytes"], copied);
  }
  EXPECT_EQ(last["processedBytes"], last["changedBytes"]);
  for (size_t i = before; i < env.Requests().size(); ++i) ExpectDocumentedPost(env.Requests()[i]);
  env.ExpectVolumeReleased(vm);
  expectRestoreRebuildsTheCopies(env, vm, name + "-r");
  if (ownShare) {
    ASSERT_EQ(::umount(env.shareDir().c_str()), 0) << strerror(errno);
  }
}

// Chains of runs of one machine: a complete backup, a run that fails, is stopped or killed in the
// way named (its backupMetadata.json kept, removed, cut short, or replaced by the first run's),
// then a normal incremental run. Whatever the middle run did to a copy, the last run leaves it
// equal to its snapshot, and a restore of it rebuilds it; the last run reports what it copied: the
// whole disk again wherever the middle run deleted or made anew the copy, found it gone, or left
// no sign of what it holds, otherwise the areas changed since the first run.
TEST_F(BackupJobTest, ChainsThroughFailedAndStoppedRuns) {
  const chainCase cases[] = {
    {"a base backup failing on a read error", middle::baseReadError, "evddk-31010", true},
    {"a base backup stopped during its copy", middle::baseStopped, "ebackup-terminated", true},
    // Without its clean-up: the volume stays mounted and the copy's lock stays behind.
    {"a base backup killed during its copy", middle::baseKilled, nullptr, true},
    {"an incremental that makes a refused copy anew and fails", middle::refusedCopyThenReadError, "evddk-31010",
     true},
    {"an incremental failing in the middle of its copy", middle::incrementalReadError, "evddk-31010", false},
    // The code names the disk: "Error in create or resize of destination disk for (<source path>)".
    {"an incremental whose copy's flat file is gone", middle::copyGone, "Error in create or resize", true},
    {"an incremental whose copy's descriptor is gone", middle::descriptorGone, "Error in create or resize", true},
    // A job that comes late, naming an older snapshot than the last run backed up: it copies
    // that snapshot's whole disk (its changed-area query cannot start from a newer change id,
    // or the server asks for the whole disk), and fails halfway.
    {"a whole older snapshot failing in the middle of its copy", middle::olderSnapshotReadError, "evddk-31010",
     true},
    {"an older snapshot's whole disk as asked, failing in the middle of its copy",
     middle::olderSnapshotWholeDiskReadError, "evddk-31010", true},
    // Growing adds a sparse tail and keeps the copy's earlier state.
    {"an incremental of a grown disk failing in the middle of its copy", middle::grownThenReadError, "evddk-31010",
     false},
  };
  int n = 0;
  for (const chainCase& c : cases) {
    SCOPED_TRACE(c.name);
    runChain(env, c, Sprintf("%d", ++n));
  }
}

// The same chains with the machine's document or a copy's files changed between runs, as a user
// may leave them, and with runs killed the instant after they destroyed a copy.
TEST_F(BackupJobTest, ChainsThroughChangedMetadataAndTradedCopies) {
  const chainCase cases[] = {
    // The same snapshot's base backup again: the copy's own file names that change id both
    // when the first run completed and while this one destroyed the copy.
    {"a base backup killed during its copy, without the document", middle::baseKilled, nullptr, true,
     documentChange::removed},
    {"a base backup killed during its copy, the first run's document put back", middle::baseKilled, nullptr, true,
     documentChange::firstRunsPutBack},
    {"a new snapshot's base backup killed right after it made the copy anew, without the document",
     middle::baseOfANewSnapshotKilledAtTheOpen, nullptr, true, documentChange::removed},
    {"the same with the document cut short", middle::baseOfANewSnapshotKilledAtTheOpen, nullptr, true,
     documentChange::cutShort},
    {"the same with the first run's document put back", middle::baseOfANewSnapshotKilledAtTheOpen, nullptr, true,
     documentChange::firstRunsPutBack},
    // The job names the failed run's change id, and no document says otherwise: the copy's own
    // file shows that the run for it never finished.
    {"an incremental failing in the middle of its copy, without the document", middle::incrementalReadError,
     "evddk-31010", true, documentChange::removed},
    // The machine's two disks traded file names: the first disk's base backup destroys the
    // second disk's copy, and the run ends there.
    {"disks that traded file names, killed at the first copy's open", middle::tradedNamesKilledAtTheOpen, nullptr,
     true},
    {"disks that traded file names, the first copy locked", middle::tradedNamesOntoALockedCopy, "evddk-15", true},
    // The share runs out of inodes just as the copy's own file is stored: the run completes,
    // and no file is left that lists the first run's areas only. (Once the copy's lock is
    // gone, the completed run stores the file after all.)
    {"an incremental whose copy's own file cannot be stored", middle::diskFileNotStored, "", false},
  };
  int n = 0;
  for (const chainCase& c : cases) {
    SCOPED_TRACE(c.name);
    runChain(env, c, Sprintf("x%d", ++n));
  }
}

// A job that comes late, naming the snapshot the last complete run backed up, after an
// incremental run to a newer snapshot failed halfway: the copy holds some of the newer
// snapshot's data where the older one has other data. The late run copies again what the failed
// run planned, so its copy is the older snapshot.
TEST_F(BackupJobTest, LateJobForAnOlderSnapshotUndoesWhatAFailedRunWrote) {
  SimVm vm = env.CreateVm("late01", {16 * MiB});
  ASSERT_EQ(env.Run(env.BackupJob(vm)).status, 0);
  const SimVm older = vm;
  env.ChangeDisk(vm, 0, {{0, 2 * MiB}, {10 * MiB, 2 * MiB}});
  env.Snapshot(vm);
  BackupSpec job = env.BackupJob(vm);
  job.RetryTimes = 0;
  job.Disks[0].PrevChangeId = older.disks[0].changeId;
  // The newer snapshot cannot be read from 10 MiB on: its first change is in the copy by then.
  env.WriteConfig("", Sprintf("sim.faultPath = late01-snapshot\nsim.readError = %d\n", int64_t{10 * MiB / 512}));
  RunResult r = env.Run(job);
  ASSERT_EQ(r.status, 1) << r.out << r.log;
  env.WriteConfig("");

  job = env.BackupJob(older);
  job.Disks[0].PrevChangeId = older.disks[0].changeId;
  const size_t logBefore = r.log.size();
  r = env.Run(job);
  ASSERT_EQ(r.status, 0) << r.out << r.log;
  EXPECT_EQ(Platform::CompareRaw(env.CopyFlat(older.disks[0]),
                                 Platform::FlatOf(env.ResolveHostPath(older.disks[0].snapshotPath))),
            "");
  // The failed run's file holds the change id it built on; the one it was for is stored only once
  // a run completes.
  EXPECT_EQ(LogLines(r.log.substr(logBefore), "that the unfinished run from change id (" + older.disks[0].changeId +
                                                  ") planned are copied again.")
                .size(),
            1u)
      << r.log;
}

// Chunk sizes above 64 MiB are used as configured: the configuration's line shows them, nothing
// is warned about, the allocated-block query takes the chunk, and the copy is whole. A chunk
// whose sectors overflow 64 bits takes the largest count.
TEST_F(BackupJobTest, LargeChunkSizesAreUsedAsConfigured) {
  struct Case {
    const char* config;
    const char* parsed;  // part of the configuration's line
    const char* chunk;   // the allocated-block query's chunk
  } cases[] = {
      {"bufferSizeInKB = 131072\n", "BufferSectors:0 BufferSizeInKB:131072 ", "262144"},
      {"bufferSizeInKB = 0x8000000000000000\nbufferSectors = 0xffffffffffffffff\n",
       "BufferSectors:18446744073709551615 BufferSizeInKB:9223372036854775808 ", "18446744073709551615"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    env.WriteConfig(c.config);
    SimVm vm = env.CreateVm(Sprintf("chunk%d", ++n), {16 * MiB});
    RunResult r = env.Run(env.BackupJob(vm));
    ASSERT_EQ(r.status, 0) << r.out << r.log;
    const std::vector<std::string> parsed = LogLines(r.log, c.parsed);
    ASSERT_EQ(parsed.size(), 1u) << r.log;
    EXPECT_NE(parsed[0].find("[I] Parsed configuration file to {"), std::string::npos) << parsed[0];
    EXPECT_EQ(LogLines(r.log, "[W] ").size(), 0u) << r.log;
    EXPECT_EQ(LogLines(r.log, std::string(", chunkSize:") + c.chunk + ", numChunk: 0").size(), 1u) << r.log;
    const std::string snapshot = Platform::FlatOf(env.ResolveHostPath(vm.disks[0].snapshotPath));
    EXPECT_EQ(Platform::CompareRaw(env.CopyFlat(vm.disks[0]), snapshot), "");
    ojson last = env.LastStatus();
    EXPECT_EQ(last["status"], "complete");
    EXPECT_EQ(last["processedBytes"], last["changedBytes"]);
    env.ExpectVolumeReleased(vm);
  }
}

TEST_F(BackupJobTest, TerminateSignalDuringTheCopy) {
  SimVm vm = env.CreateVm("db03", {32 * MiB});
  env.taz().SetDelay(kPostDelay);
  BackupSpec job = env.BackupJob(vm);
  Process p;
  ASSERT_FALSE(env.StartRun(job, p));
  // The signal comes while the disk task reports its start: the job waits for the disk then.
  ASSERT_TRUE(env.SignalDuringPost(p, [](const ojson& d) { return d["proxyStatus"] == "TRANSFERRING"; }, SIGTERM));
  RunResult r = env.Finish(p, job);
  EXPECT_EQ(r.status, 1) << r.out << r.log;
  EXPECT_EQ(r.out, "The job is terminated. (ebackup-terminated)\n");
  EXPECT_EQ(LogLines(r.log, "A SIGTERM signal was received, let's terminate the backup job.").size(), 1u) << r.log;
  EXPECT_EQ(LogLines(r.log, "The backup job is terminated.").size(), 1u);
  EXPECT_EQ(LogLines(r.log, "To close source connection").size(), 1u);
  EXPECT_EQ(LogLines(r.log, "To close destination connection").size(), 1u);
  EXPECT_EQ(LogLines(r.log, "was closed successfully").size(), 2u) << "both disks closed";
  ojson last = env.LastStatus();
  EXPECT_EQ(last["status"], "terminated");
  EXPECT_EQ(last["error"]["code"], "ebackup-terminated");
  EXPECT_EQ(last["disks"][0]["closeState"], "done");
  EXPECT_EQ(ReadJsonFile(env.shareDir() + "/db03/backupMetadata.json")["status"], "terminated");
  ExpectAllPostsDocumented();
  env.ExpectVolumeReleased(vm);
}

// The signal is queued before the disk task has reported its start; the task reports it only
// after the tail has ended the transfer. The job's last word still says the transfer ended.
TEST_F(BackupJobTest, SignalBeforeTheDiskTaskReportsLeavesTheTransferCompleted) {
  SimVm vm = env.CreateVm("sig01", {8 * MiB});
  RunResult r = env.RunSignalledBeforeTheDiskTaskReports(env.BackupJob(vm), "Start to back up disk", SIGTERM);
  EXPECT_EQ(r.status, 1) << r.out << r.log;
  EXPECT_EQ(r.out, "The job is terminated. (ebackup-terminated)\n");
  EXPECT_EQ(LogLines(r.log, "ProxyStatus set to: TRANSFERRING").size(), 0u) << r.log;
  std::vector<ojson> docs = env.StatusDocuments();
  ExpectTransferEndsForGood(docs);
  ojson last = docs.back();
  EXPECT_EQ(last["status"], "terminated");
  EXPECT_EQ(last["error"]["code"], "ebackup-terminated");
  EXPECT_EQ(last["disks"][0]["closeState"], "done");
  ExpectAllPostsDocumented();
  env.ExpectVolumeReleased(vm);
}

// The job's log file turns over by size only, never when the local day ends: a run that lasts
// past local midnight (the program runs in a zone whose midnight falls a few seconds after its
// start, and its first post waits until then) writes on into the one file.
TEST_F(BackupJobTest, LogFileIsNotRotatedAtLocalMidnight) {
  using namespace std::chrono;
  SimVm vm = env.CreateVm("late01", {4 * MiB});
  BackupSpec job = env.BackupJob(vm);
  const sys_seconds midnight = ceil<seconds>(system_clock::now()) + seconds(4);
  const int64_t east = (86400 - midnight.time_since_epoch().count() % 86400) % 86400;  // local = UTC + east
  const std::string zone = Sprintf("TZ=ZLT-%02d:%02d:%02d", east / 3600, east / 60 % 60, east % 60);
  env.taz().SetDelay(minutes(1));
  const size_t requests = env.Requests().size();
  Process p;
  ASSERT_FALSE(env.StartRun(job, p, {zone}));
  ASSERT_TRUE(env.taz().WaitForRequests(requests + 1, minutes(1)));
  std::this_thread::sleep_until(midnight + milliseconds(300));
  env.taz().SetDelay(milliseconds(0));
  RunResult r = env.Finish(p, job);
  EXPECT_EQ(r.status, 0) << r.out << r.log;

  // Log lines are stamped in UTC: "2026-12-14T19:14:39.123Z ".
  const time_t t = system_clock::to_time_t(midnight);
  struct tm utc;
  gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
  size_t before = 0, after = 0;
  for (const std::string& line : LogLines(r.log, "Z [")) ++(line.compare(0, 24, stamp) < 0 ? before : after);
  EXPECT_GT(before, 0u) << "lines of the day that ended, " << stamp << "\n" << r.log;
  EXPECT_GT(after, 0u) << "lines of the new day, " << stamp << "\n" << r.log;
  std::vector<std::string> files;
  const std::filesystem::path log = Platform::LogFile(job);
  for (const auto& e : std::filesystem::directory_iterator(log.parent_path())) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"late01-" + vm.moRef + ".json", "late01-" + vm.moRef + ".log"}));
}

TEST_F(BackupJobTest, ThirdDiskWaitsForAResultAndEveryDiskClosesInOrder) {
  SimVm vm = env.CreateVm("app02", {2 * MiB, 2 * MiB, 2 * MiB});
  BackupSpec job = env.BackupJob(vm);
  job.Concurrent = 2;
  RunResult r = env.Run(job);
  ASSERT_EQ(r.status, 0) << r.out << r.log;
  std::vector<ojson> docs = env.StatusDocuments();
  ExpectThirdDiskWaitsForAResult(docs, r.log, vm.disks[2].snapshotPath);
  for (size_t i = 0; i < vm.disks.size(); ++i) {
    EXPECT_EQ(CloseSteps(docs, i), kBothSidesClosed) << "disk " << i;
    EXPECT_EQ(Platform::CompareRaw(env.CopyFlat(vm.disks[i]), Platform::FlatOf(env.ResolveHostPath(vm.disks[i].snapshotPath))),
              "");
  }
  ExpectAllPostsDocumented();
  env.ExpectVolumeReleased(vm);
}

// A file that is no command, bound over a program in the test's mount namespace while it lives.
class HiddenProgram {
 public:
  explicit HiddenProgram(const std::string& path) : path_(path) {
    std::ofstream("/tmp/etc/not-a-program") << "";
    ::chmod("/tmp/etc/not-a-program", 0644);
    bound_ = ::mount("/tmp/etc/not-a-program", path.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~HiddenProgram() {
    if (bound_) ::umount2(path_.c_str(), 0);
  }
  bool bound() const { return bound_; }

 private:
  std::string path_;
  bool bound_ = false;
};

// Failures before the first disk moves: each ends the job with its code, in the failed
// document and in the printed line, and the tail still leaves the volume as it found it.
TEST_F(BackupJobTest, SetUpFailures) {
  struct Case {
    const char* name;
    std::function<void(const SimVm&, BackupSpec&)> prepare;
    std::string code;
    std::string desc;  // the whole description; empty: any text
    bool marked;       // the volume was marked in use before the failure
    bool unmounted;    // ... and mounted by the job, so the tail unmounts it
    bool sourceOpened = false;  // the disk's source was open: the tail closes it
  };
  // The copy's descriptor is a folder with something in it: neither the disk library nor a
  // writer can use it.
  auto descriptorIsAFolder = [this](const SimVm& vm) {
    std::filesystem::create_directories(env.CopyDescriptor(vm.disks[0]) + "/keep");
  };
  std::vector<Case> cases = {
      {"version above 0 without a storage map", [](const SimVm&, BackupSpec& j) { j.BackupSpecVersion = 1; },
       "ebackup-invalid-spec", "No Storage found in backupSpec. backupSpecVersion: (1).", false, false},
      {"version 0 with a storage map", [](const SimVm&, BackupSpec& j) { j.Storage["vmxStoragePath"] = "x/x.vmx"; },
       "ebackup-invalid-spec", "Unexpected Storage found in backupSpec. backupSpecVersion: (0).", false, false},
      {"a share whose host does not resolve",
       [](const SimVm&, BackupSpec& j) { j.NfsInfo[kDatastore].Host = "storage.invalid"; }, "Mounting failed", "",
       false, false},
      {"a share reached as a local folder that is no mount point",
       [this](const SimVm&, BackupSpec& j) {
         j.NoNfs = true;
         j.NfsInfo[kDatastore].SharePath = env.shareDir();
       },
       "recheckMountPoints failed.", "The target volume " + env.shareDir() + " is not a mount point.", true, false},
      {"a vmxPath without a datastore", [](const SimVm&, BackupSpec& j) { j.VmxPath = "setup5.vmx"; },
       "ebackup-no-datastore", "Datastore path (setup5.vmx) doesn't contain datastore name", true, true},
      {"a vSphere session asked over plain HTTP of a TLS endpoint",
       [](const SimVm&, BackupSpec& j) { j.Source.Ssl = false; }, "Connecting to source server failed", "", true, true},
      {"a disk on a datastore without a share",
       [](const SimVm&, BackupSpec& j) { j.Disks[0].SourcePath = "[datastore2] setup7/setup7.vmdk"; },
       "ebackup-no-datastore", "Can not find datastore (datastore2) in nfsInfo.", true, true},
      {"a copy that cannot be made", [&](const SimVm& vm, BackupSpec&) { descriptorIsAFolder(vm); },
       "Error in create or resize of destination disk for ([datastore1] setup8/setup8.vmdk)", "", true, true, true},
      {"a refused copy that cannot be made anew",
       [&](const SimVm& vm, BackupSpec& j) {
         // A first backup leaves the copy; the disk changes; the copy's descriptor goes bad.
         SimVm v = vm;
         ASSERT_EQ(env.Run(env.BackupJob(v)).status, 0);
         env.ChangeDisk(v, 0, {{0, 4096}});
         env.Snapshot(v);
         j = env.BackupJob(v);
         j.Disks[0].PrevChangeId = "stale-change-id";  // the previous run's metadata says where to go on
         std::filesystem::remove(env.CopyDescriptor(v.disks[0]));
         descriptorIsAFolder(v);
         std::filesystem::remove(Platform::LogFile(j));  // the failing run's log alone
       },
       "Error in recreate of destination disk for ([datastore1] setup9/setup9.vmdk)", "", true, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimVm vm = env.CreateVm(Sprintf("setup%d", ++n), {2 * MiB});
    BackupSpec job = env.BackupJob(vm);
    c.prepare(vm, job);
    size_t before = env.Requests().size(), docsBefore = env.StatusDocuments().size();
    RunResult r = env.Run(job);
    EXPECT_EQ(r.status, 1) << r.out << r.log;
    ojson last = env.LastStatus();
    EXPECT_EQ(last["status"], "failed");
    EXPECT_EQ(last["error"]["code"], c.code);
    if (!c.desc.empty()) {
      EXPECT_EQ(last["error"]["desc"], c.desc);
    }
    EXPECT_EQ(r.out, last["error"]["desc"].get<std::string>() + " (" + c.code + ")\n");
    const std::vector<std::string> closed = {"/", "closing/", "done/"}, untouched = {"/"};
    std::vector<ojson> docs = env.StatusDocuments();
    docs.erase(docs.begin(), docs.begin() + static_cast<ptrdiff_t>(docsBefore));
    EXPECT_EQ(CloseSteps(docs, 0), c.sourceOpened ? closed : untouched);
    for (size_t i = before; i < env.Requests().size(); ++i) ExpectDocumentedPost(env.Requests()[i]);
    // Markers made are removed; a volume the job mounted is unmounted.
    EXPECT_EQ(LogLines(r.log, "Backup started marker file cleaned up: ").size(), c.marked ? 1u : 0u) << r.log;
    EXPECT_EQ(LogLines(r.log, "[I] Unmounting ").size(), c.unmounted ? 1u : 0u);
    env.ExpectVolumeReleased(vm);
  }

  // Without umount the job onto the volume cannot start; a job into another machine needs
  // none and goes on.
  HiddenProgram umount("/usr/bin/umount");
  ASSERT_TRUE(umount.bound());
  SimVm vm = env.CreateVm("setup10", {2 * MiB});
  RunResult r = env.Run(env.BackupJob(vm));
  EXPECT_EQ(r.status, 1) << r.out << r.log;
  EXPECT_EQ(r.out, "Could not find umount command in (/bin:/usr/bin:/sbin:/usr/local/bin) "
                   "(Couldn't find mount or umount commands)\n");
  EXPECT_EQ(env.LastStatus()["error"]["code"], "Couldn't find mount or umount commands");
  EXPECT_EQ(LogLines(r.log, "Calling 'mount").size(), 0u);
  env.ExpectVolumeReleased(vm);

  SimVm dst = env.CreateVm("setup11", {2 * MiB}, 0.0);
  BackupSpec job = env.BackupJobInto(vm, dst);
  r = env.Run(job);
  EXPECT_EQ(r.status, 0) << r.out << r.log;
  EXPECT_EQ(env.LastStatus()["status"], "complete");
  EXPECT_EQ(Platform::CompareRaw(Platform::FlatOf(env.ResolveHostPath(dst.disks[0].path)),
                                 Platform::FlatOf(env.ResolveHostPath(vm.disks[0].snapshotPath))),
            "");
  EXPECT_EQ(LogLines(r.log, "Backup started marker file cleaned up: ").size(), 1u);
}

// Runs of several machines, started at the same instant, with the share's mounts held until
// the runs have all come to the mount.
struct RunsTogether {
  RunsTogether(Platform& env, std::vector<BackupSpec> jobs) : env(env), jobs(std::move(jobs)) {}

  // Starts every run with the share's mounts held; releases them once `met` holds.
  void Start(const std::function<bool()>& met) {
    const std::string source = Sprintf("%s:%s", kStorageHost, kSharePath);
    sim::holdSimMounts(source, true);
    runs = std::vector<Process>(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) ASSERT_FALSE(env.StartRun(jobs[i], runs[i]));
    EXPECT_TRUE(met()) << sim::simMountCalls();
    sim::holdSimMounts(source, false);
  }
  std::vector<RunResult> Finish() {
    std::vector<RunResult> out;
    for (size_t i = 0; i < jobs.size(); ++i) out.push_back(env.Finish(runs[i], jobs[i]));
    return out;
  }

  Platform& env;
  std::vector<BackupSpec> jobs;
  std::vector<Process> runs;
};

// Nothing of the volume stays on the proxy: no mount, no folder, no lock file.
void ExpectNothingLeftUnderVoririr() {
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator("/voririr")) left.push_back(e.path());
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

// Three runs of one session, one per machine, meet at the mount of their one volume: one run
// mounts it, the others wait and find it mounted; all complete with exact copies, the run that
// ends last takes the volume down, and nothing is left.
TEST_F(BackupJobTest, RunsOfOneSessionThatMeetAtTheMount) {
  std::vector<SimVm> vms;
  std::vector<BackupSpec> jobs;
  for (int i = 0; i < 3; ++i) {
    vms.push_back(env.CreateVm(Sprintf("meet%d", i), {4 * MiB}));
    jobs.push_back(env.BackupJob(vms.back()));
  }
  RunsTogether together(env, jobs);
  together.Start([] { return sim::waitForRunsAtMount(mountPointLockPath(Platform::MountPoint()), 3); });
  std::vector<RunResult> results = together.Finish();

  std::string logs;
  for (size_t i = 0; i < vms.size(); ++i) {
    EXPECT_EQ(results[i].status, 0) << results[i].out << results[i].log;
    logs += results[i].log;
    const SimDisk& d = vms[i].disks[0];
    EXPECT_EQ(Platform::CompareRaw(env.CopyFlat(d), Platform::FlatOf(env.ResolveHostPath(d.snapshotPath))), "");
    env.ExpectVolumeReleased(vms[i]);
  }
  EXPECT_EQ(countLines(sim::simMountCalls(), " " + Platform::MountPoint() + " "), 1u) << sim::simMountCalls();
  EXPECT_EQ(countLines(logs, "[I] Mountpoint " + Platform::MountPoint() + " is already mounted"), 2u) << logs;
  EXPECT_EQ(countLines(logs, "[I] Unmounting " + Platform::MountPoint() + "..."), 1u) << logs;
  EXPECT_EQ(countLines(logs, "[E] "), 0u) << logs;
  EXPECT_EQ(sim::mountsOn(Platform::MountPoint()), 0);
  ExpectNothingLeftUnderVoririr();
  ExpectAllPostsDocumented();
}

// A second run for a machine whose run is still copying (a job started twice) fails at once,
// before it has written, logged to the job's log file, posted, mounted or marked anything: its
// refusal stands on its standard output alone, with the exit status of a failed job. The first
// run's log, its copy of the job, its status documents, its copy and its volume are not
// touched, and it completes with an exact copy.
TEST_F(BackupJobTest, SecondRunOfAMachineFailsWithoutTouchingTheFirst) {
  SimVm vm = env.CreateVm("twice", {4 * MiB});
  BackupSpec job = env.BackupJob(vm);
  const std::string hold = "/tmp/etc/write-hold";
  std::filesystem::remove(hold);
  env.WriteConfig("", "sim.writeHoldFile = " + hold + "\n");
  Process first;
  ASSERT_FALSE(env.StartRun(job, first));
  ASSERT_TRUE(Platform::WaitForLogLine(job, "Start to back up disk", 0));
  const std::string logFile = Platform::LogFile(job);
  const std::string specCopy = logFile.substr(0, logFile.size() - 4) + ".json";
  struct stat specBefore, specAfter;
  ASSERT_EQ(::stat(specCopy.c_str(), &specBefore), 0) << specCopy;

  RunResult second = env.Run(job);
  EXPECT_EQ(second.status, 1) << second.out;
  // One line, as every failure prints: no log line beside it.
  EXPECT_EQ(second.out,
            "Another run for virtual machine (" + vm.moRef + ") is in progress on this proxy. (ebackup-vm-in-use)\n");
  ASSERT_EQ(::stat(specCopy.c_str(), &specAfter), 0);
  EXPECT_EQ(specAfter.st_ino, specBefore.st_ino);
  EXPECT_EQ(specAfter.st_mtim.tv_nsec, specBefore.st_mtim.tv_nsec) << "the copy of the job was written again";
  EXPECT_EQ(specAfter.st_mtim.tv_sec, specBefore.st_mtim.tv_sec);

  std::ofstream(hold) << "";
  RunResult r = env.Finish(first, job);
  EXPECT_EQ(r.status, 0) << r.out << r.log;
  EXPECT_EQ(LogLines(r.log, "cmdline: ").size(), 1u) << r.log;
  EXPECT_EQ(LogLines(r.log, "Another run").size(), 0u) << r.log;
  // One run's documents: one start, no error, and the last one complete.
  const std::vector<ojson> docs = env.StatusDocuments();
  size_t starts = 0;
  for (const ojson& d : docs) {
    EXPECT_FALSE(d.contains("error")) << d.dump();
    starts += d["status"] == "running" && d["disks"][0]["status"] == "pending";
  }
  EXPECT_EQ(starts, 1u);
  ASSERT_FALSE(docs.empty());
  EXPECT_EQ(docs.back()["status"], "complete");
  const SimDisk& d = vm.disks[0];
  EXPECT_EQ(Platform::CompareRaw(env.CopyFlat(d), Platform::FlatOf(env.ResolveHostPath(d.snapshotPath))), "");
  env.ExpectVolumeReleased(vm);
  ExpectNothingLeftUnderVoririr();
}

// A run that waits for the lock of its volume's mount point (another run of the session holds
// it, as while its mount program hangs) ends when it is stopped, as terminated, without
// mounting or marking anything; the lock's holder is not disturbed.
TEST_F(BackupJobTest, StopEndsTheWaitForTheVolumesLock) {
  SimVm vm = env.CreateVm("waits", {4 * MiB});
  const BackupSpec job = env.BackupJob(vm);
  const std::string lockFile = mountPointLockPath(Platform::MountPoint());
  struct Case {
    int sig;
    std::string line;
  } cases[] = {
      {SIGTERM, "[I] A SIGTERM signal was received, let's terminate the backup job."},
      {SIGINT, "[I] Linux signal interrupt was received, let's cancel the backup job."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::filesystem::remove(Platform::LogFile(job));
    std::optional<mountPointLock> other(std::in_place, Platform::MountPoint());
    Process p;
    ASSERT_FALSE(env.StartRun(job, p));
    ASSERT_TRUE(sim::waitForRunsAtMount(lockFile, 1));
    p.Signal(c.sig);
    RunResult r = env.Finish(p, job, std::chrono::seconds(60));
    EXPECT_TRUE(std::filesystem::exists(lockFile)) << "the holder's lock file stays";
    other.reset();
    EXPECT_EQ(r.status, 1) << r.out << r.log;
    EXPECT_EQ(r.out, "The job is terminated. (ebackup-terminated)\n");
    EXPECT_EQ(LogLines(r.log, c.line).size(), 1u) << r.log;
    EXPECT_EQ(LogLines(r.log, "[I] The backup job is terminated.").size(), 1u) << r.log;
    EXPECT_EQ(LogLines(r.log, "marker file created").size(), 0u) << r.log;
    ojson last = env.LastStatus();
    EXPECT_EQ(last["status"], "terminated");
    EXPECT_EQ(last["error"]["code"], "ebackup-terminated");
    EXPECT_EQ(sim::simMountCalls(), "");
    env.ExpectVolumeReleased(vm);
    ExpectNothingLeftUnderVoririr();
  }
}

// Runs of two job sessions on one share mount it each on a mount point of its own, neither
// waits for the other, and each takes down only its own.
TEST_F(BackupJobTest, TwoSessionsOnOneShareKeepTheirOwnMountPoints) {
  SimVm a = env.CreateVm("sessa", {4 * MiB}), b = env.CreateVm("sessb", {4 * MiB});
  BackupSpec ja = env.BackupJob(a), jb = env.BackupJob(b);
  jb.JobSessionId = kJobSession + 1;
  const std::string mpa = Platform::MountPoint(kJobSession), mpb = Platform::MountPoint(kJobSession + 1);
  RunsTogether together(env, {ja, jb});
  // Both stand in the mount program at once.
  together.Start([&] {
    return sim::waitForRunsAtMount(mountPointLockPath(mpa), 2) && sim::flockWaiters(mountPointLockPath(mpa)) == 0 &&
           sim::flockWaiters(mountPointLockPath(mpb)) == 0;
  });
  std::vector<RunResult> results = together.Finish();

  const std::string calls = sim::simMountCalls();
  EXPECT_EQ(countLines(calls, " " + mpa + " "), 1u) << calls;
  EXPECT_EQ(countLines(calls, " " + mpb + " "), 1u) << calls;
  struct Run {
    const RunResult& r;
    const SimVm& vm;
    const std::string &own, &other;
  } runs[] = {{results[0], a, mpa, mpb}, {results[1], b, mpb, mpa}};
  for (const Run& run : runs) {
    EXPECT_EQ(run.r.status, 0) << run.r.out << run.r.log;
    EXPECT_EQ(countLines(run.r.log, "[I] Backup started marker file created: " + run.own + "/"), 1u) << run.r.log;
    EXPECT_EQ(countLines(run.r.log, "[I] Unmounting " + run.own + "..."), 1u) << run.r.log;
    EXPECT_EQ(countLines(run.r.log, run.other), 0u) << run.r.log;
    const SimDisk& d = run.vm.disks[0];
    EXPECT_EQ(Platform::CompareRaw(env.CopyFlat(d), Platform::FlatOf(env.ResolveHostPath(d.snapshotPath))), "");
  }
  ExpectNothingLeftUnderVoririr();
}

}  // namespace
}  // namespace zelvane::jobtest

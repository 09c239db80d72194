// The restore job end to end: the zelvane binary backs up disks of the simulated host onto a
// backup volume, then writes the backup copies back into the virtual machine's disks.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "backup/metadata.h"
#include "log/format.h"
#include "sim/vixdisklib/descriptor.h"
#include "tests/backupjob/platform.h"

namespace zelvane::jobtest {
namespace {

constexpr uint64_t MiB = 1 << 20;
const char* const kBiosKeys[] = {"geometry.biosHeads", "geometry.biosSectors", "geometry.biosCylinders"};

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// Offset of the first byte where a and b differ, or -1.
int64_t firstDifference(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return static_cast<int64_t>(std::min(a.size(), b.size()));
  auto m = std::mismatch(a.begin(), a.end(), b.begin());
  return m.first == a.end() ? -1 : m.first - a.begin();
}

class RestoreJobTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(StartPlatform(env)); }

  // A machine with disks of the given sizes, backed up in full onto the volume.
  SimVm BackedUpVm(const std::string& name, const std::vector<uint64_t>& sizes) {
    SimVm vm = env.CreateVm(name, sizes);
    BackupSpec b = env.BackupJob(vm);
    b.Concurrent = static_cast<int32_t>(sizes.size());
    RunResult r = env.Run(b);
    EXPECT_EQ(r.status, 0) << r.out << r.log;
    return vm;
  }

  std::string LiveDescriptor(const SimDisk& d) { return env.ResolveHostPath(d.path); }
  std::string LiveFlat(const SimDisk& d) { return Platform::FlatOf(LiveDescriptor(d)); }
  std::string MetadataFile(const SimDisk& d) { return diskMetadataPath(env.CopyDescriptor(d)); }

  // Overwrites every byte of the machine's disk with fresh random data, and sets the three BIOS
  // geometry entries in its descriptor. Returns what the disk now holds.
  std::string Scramble(const SimDisk& d, uint32_t seed) {
    std::string data(d.bytes, '\0');
    std::mt19937 rng(seed);
    for (auto& c : data) c = static_cast<char>(rng());
    writeText(LiveFlat(d), data);
    sim::Descriptor desc;
    std::string why;
    EXPECT_TRUE(desc.Parse(ReadAll(LiveDescriptor(d)), &why)) << why;
    for (const char* k : kBiosKeys) desc.Set(k, "63");
    writeText(LiveDescriptor(d), desc.Text());
    return data;
  }

  // The value of a descriptor entry of the machine's disk; "<missing>" when it has none.
  std::string LiveEntry(const SimDisk& d, const std::string& key) {
    sim::Descriptor desc;
    std::string why, v = "<missing>";
    EXPECT_TRUE(desc.Parse(ReadAll(LiveDescriptor(d)), &why)) << why;
    desc.Get(key, &v);
    return v;
  }

  // `before` with the bytes of the copy's flat file in each area.
  std::string WithAreasOfCopy(std::string before, const std::string& copyFlat, const ojson& areas) {
    std::string copy = ReadAll(copyFlat);
    for (const ojson& a : areas) {
      auto start = a["Start"].get<size_t>(), len = a["Length"].get<size_t>();
      before.replace(start, len, copy, start, len);
    }
    return before;
  }

  // No disk of the machine is left open (a writer holds "<descriptor>.lck").
  void ExpectDisksClosed(const SimVm& vm) {
    for (const SimDisk& d : vm.disks) EXPECT_FALSE(std::filesystem::exists(LiveDescriptor(d) + ".lck")) << d.path;
  }

  Platform env;
};

TEST_F(RestoreJobTest, WritesBackOnlyTheAreasThatHoldData) {
  SimVm vm = BackedUpVm("db01", {16 * MiB, 8 * MiB});
  std::vector<ojson> areas;
  std::vector<std::string> want;
  uint64_t areaBytes = 0;
  for (size_t i = 0; i < vm.disks.size(); ++i) {
    areas.push_back(ReadJsonFile(MetadataFile(vm.disks[i]))["changedAreasAll"]);
    ASSERT_TRUE(areas[i].is_array() && !areas[i].empty()) << areas[i];
    for (const ojson& a : areas[i]) areaBytes += a["Length"].get<uint64_t>();
    want.push_back(WithAreasOfCopy(Scramble(vm.disks[i], 100 + i), env.CopyFlat(vm.disks[i]), areas[i]));
  }
  ASSERT_LT(areaBytes, 24 * MiB) << "some of each disk holds no data, and must stay as it is";

  BackupSpec job = env.RestoreJob(vm);
  RunResult r = env.Run(job);
  ASSERT_EQ(r.status, 0) << r.out << r.log;
  EXPECT_EQ(r.out, "");

  for (size_t i = 0; i < vm.disks.size(); ++i) {
    SCOPED_TRACE(vm.disks[i].path);
    EXPECT_EQ(firstDifference(ReadAll(LiveFlat(vm.disks[i])), want[i]), -1);
    // The geometry the copy carried is cleared before the disk closes.
    for (const char* k : kBiosKeys) {
      EXPECT_EQ(LiveEntry(vm.disks[i], k), "") << k;
      EXPECT_EQ(LogLines(r.log, Sprintf("blanked out metadata for disk (%s): ddb.%s", vm.disks[i].path, k)).size(), 1u);
    }
  }
  EXPECT_EQ(LogLines(r.log, "[I] Job Session ID: 4242, VM (db01)").size(), 1u) << r.log;
  EXPECT_EQ(LogLines(r.log, "[I] Number of concurrent vmdk disks is 2.").size(), 1u);
  EXPECT_EQ(LogLines(r.log, "The restore completed successfully. Total bytes transferred ").size(), 1u);
  ojson last = env.LastStatus();
  EXPECT_EQ(last["status"], "complete");
  EXPECT_EQ(last["changedBytes"], areaBytes);
  EXPECT_EQ(last["processedBytes"], areaBytes);
  for (const ojson& d : last["disks"]) {
    EXPECT_EQ(d["status"], "complete");
    EXPECT_EQ(d["closeState"], "done");
  }
  for (const sim::TazRequest& post : env.Requests()) ExpectDocumentedPost(post);
  ExpectDisksClosed(vm);
  env.ExpectVolumeReleased(vm);
}

TEST_F(RestoreJobTest, MetadataFileDecidesWholeDiskOrNothing) {
  SimVm vm = BackedUpVm("db02", {8 * MiB, 8 * MiB, 8 * MiB, 8 * MiB});
  // Disk 0 has no metadata file, disk 1 one without a list of areas, disk 2 an empty list, and
  // disk 3 a folder in its place.
  std::filesystem::remove(MetadataFile(vm.disks[0]));
  ojson md = ReadJsonFile(MetadataFile(vm.disks[1]));
  md["changedAreasAll"] = nullptr;
  writeText(MetadataFile(vm.disks[1]), md.dump());
  md = ReadJsonFile(MetadataFile(vm.disks[2]));
  md["changedAreasAll"] = ojson::array();
  writeText(MetadataFile(vm.disks[2]), md.dump());
  ASSERT_TRUE(std::filesystem::remove(MetadataFile(vm.disks[3])));
  ASSERT_TRUE(std::filesystem::create_directory(MetadataFile(vm.disks[3])));
  std::vector<std::string> before;
  for (size_t i = 0; i < 4; ++i) before.push_back(Scramble(vm.disks[i], 200 + i));

  BackupSpec job = env.RestoreJob(vm);
  job.Concurrent = 1;
  RunResult r = env.Run(job);
  ASSERT_EQ(r.status, 0) << r.out << r.log;

  EXPECT_EQ(firstDifference(ReadAll(LiveFlat(vm.disks[0])), ReadAll(env.CopyFlat(vm.disks[0]))), -1);
  EXPECT_EQ(firstDifference(ReadAll(LiveFlat(vm.disks[1])), ReadAll(env.CopyFlat(vm.disks[1]))), -1);
  EXPECT_EQ(firstDifference(ReadAll(LiveFlat(vm.disks[3])), ReadAll(env.CopyFlat(vm.disks[3]))), -1);
  EXPECT_EQ(firstDifference(ReadAll(LiveFlat(vm.disks[2])), before[2]), -1) << "an empty list writes nothing";
  EXPECT_EQ(LiveEntry(vm.disks[2], "geometry.biosHeads"), "63") << "a skipped disk is not opened";

  for (const auto& [disk, why] : {std::pair{0, "No such file or directory"}, std::pair{3, "not a regular file"}}) {
    const std::string seen = env.OnTheVolume(MetadataFile(vm.disks[disk]));
    EXPECT_EQ(LogLines(r.log, "[I] Could not get disk backup metadata. Restore whole disk. Error: open " + seen + ": " +
                                  why + ".")
                  .size(),
              1u)
        << r.log;
  }
  EXPECT_EQ(
      LogLines(r.log, "[I] Invalid disk backup metadata - backupMetadataDisk.ChangedAreasAll is nil. Restore whole disk.")
          .size(),
      1u);
  EXPECT_EQ(LogLines(r.log, "[I] Skip empty disk (" + vm.disks[2].path).size(), 1u);
  EXPECT_EQ(LogLines(r.log, "disk.ChangedAreas: nil, transfer all data").size(), 3u);
  ojson last = env.LastStatus();
  EXPECT_EQ(last["status"], "complete");
  EXPECT_EQ(last["changedBytes"], 24 * MiB);
  EXPECT_EQ(last["processedBytes"], 24 * MiB);
  EXPECT_EQ(last["disks"][2]["status"], "complete");
  EXPECT_EQ(last["disks"][2]["srcTransportMode"], "n/a");
  EXPECT_EQ(last["disks"][2]["dstTransportMode"], "n/a");
  EXPECT_EQ(last["disks"][2]["changedBytes"], 0);
  ExpectDisksClosed(vm);
}

// Whoever writes to the share may plant links: a restore reads nothing off its volume. A planted
// per-disk metadata file outside (no areas: nothing would be written) is not read, so the whole
// disk is restored; a descriptor naming a data file outside fails the job before the library
// opens it, and the machine's disk keeps what it held.
TEST_F(RestoreJobTest, ReadsNothingOffTheVolume) {
  SimVm vm = BackedUpVm("db05", {4 * MiB, 4 * MiB});
  std::filesystem::create_directories("/tmp/trap");
  ojson md = ReadJsonFile(MetadataFile(vm.disks[0]));
  md["changedAreasAll"] = ojson::array();
  writeText("/tmp/trap/meta.json", md.dump());
  std::filesystem::remove(MetadataFile(vm.disks[0]));
  std::filesystem::create_symlink("/tmp/trap/meta.json", MetadataFile(vm.disks[0]));
  const std::string before0 = Scramble(vm.disks[0], 300);
  const std::string copy0 = ReadAll(env.CopyFlat(vm.disks[0]));

  BackupSpec job = env.RestoreJob(vm);
  job.Disks.resize(1);
  RunResult r = env.Run(job);
  ASSERT_EQ(r.status, 0) << r.out << r.log;
  EXPECT_EQ(LogLines(r.log, "Could not get disk backup metadata. Restore whole disk. Error: open ").size(), 1u)
      << r.log;
  EXPECT_EQ(firstDifference(ReadAll(LiveFlat(vm.disks[0])), copy0), -1);
  EXPECT_NE(before0, copy0);

  // The second disk's copy names the proxy's own file as its data.
  writeText("/tmp/trap/secret-flat.vmdk", std::string(4 * MiB, 'S'));
  const std::string original1 = ReadAll(env.CopyDescriptor(vm.disks[1]));
  std::string desc = original1;
  const std::string name = "\"" + std::filesystem::path(env.CopyFlat(vm.disks[1])).filename().string() + "\"";
  ASSERT_NE(desc.find(name), std::string::npos);
  desc.replace(desc.find(name), name.size(), "\"/tmp/trap/secret-flat.vmdk\"");
  writeText(env.CopyDescriptor(vm.disks[1]), desc);
  const std::string before1 = Scramble(vm.disks[1], 301);
  job = env.RestoreJob(vm);
  job.Disks.erase(job.Disks.begin());
  r = env.Run(job);
  EXPECT_EQ(r.status, 1) << r.out << r.log;
  EXPECT_EQ(env.LastStatus()["error"]["code"], "ebackup-destination-location");
  EXPECT_EQ(LogLines(r.log, "is not handed to the disk library, reason (extent file").size(), 1u) << r.log;
  EXPECT_EQ(firstDifference(ReadAll(LiveFlat(vm.disks[1])), before1), -1);
  EXPECT_EQ(ReadAll("/tmp/trap/meta.json"), md.dump());

  // A disk whose source uuid names no share would be read from its storage path alone: here
  // a whole disk of the proxy's own, its data file beside its descriptor.
  desc.replace(desc.find("\"/tmp/trap/secret-flat.vmdk\""), 28, "\"secret-flat.vmdk\"");
  writeText("/tmp/trap/x.vmdk", desc);
  job = env.RestoreJob(vm);
  job.Disks.erase(job.Disks.begin());
  job.Disks[0].StoragePath = "/tmp/trap/x.vmdk";
  job.NfsInfo = {{"another-uuid", job.NfsInfo.at(job.Disks[0].SourceUuid)}};
  r = env.Run(job);
  EXPECT_EQ(r.status, 1) << r.out << r.log;
  EXPECT_EQ(env.LastStatus()["error"]["code"], "ebackup-no-datastore") << r.log;
  EXPECT_EQ(LogLines(r.log, "Start to open disk /tmp/trap").size(), 0u) << r.log;
  EXPECT_EQ(firstDifference(ReadAll(LiveFlat(vm.disks[1])), before1), -1);

  // A copy whose data file lost its end would be read as zeros there: it is refused at once.
  writeText(env.CopyDescriptor(vm.disks[1]), original1);
  ASSERT_EQ(::truncate(env.CopyFlat(vm.disks[1]).c_str(), 2 * MiB), 0);
  job = env.RestoreJob(vm);
  job.Disks.erase(job.Disks.begin());
  r = env.Run(job);
  EXPECT_EQ(r.status, 1) << r.out << r.log;
  EXPECT_EQ(env.LastStatus()["error"]["code"], "ebackup-open-file") << r.log;
  EXPECT_EQ(LogLines(r.log, "retry 1/").size(), 0u) << r.log;
  EXPECT_EQ(firstDifference(ReadAll(LiveFlat(vm.disks[1])), before1), -1);
}

// A copy that loses its end after the program checked it, while the library opens it: the
// restore fails instead of writing zeros for what was lost and completing.
TEST_F(RestoreJobTest, CopyCutAfterTheCheckFailsTheRestore) {
  SimVm vm = BackedUpVm("cut01", {4 * MiB});
  Scramble(vm.disks[0], 310);
  const std::string hold = "/tmp/etc/open-hold";
  env.WriteConfig("", std::string("sim.faultPath = ") + kCopySide + "\nsim.openHoldFile = " + hold + "\n");
  BackupSpec job = env.RestoreJob(vm);
  job.RetryTimes = 0;
  Process p;
  ASSERT_FALSE(env.StartRun(job, p));
  ASSERT_TRUE(Platform::WaitForLogLine(job, "waits for " + hold));
  ASSERT_EQ(::truncate(env.CopyFlat(vm.disks[0]).c_str(), 1 * MiB), 0);
  writeText(hold, "");
  RunResult r = env.Finish(p, job);
  env.WriteConfig("", "");

  EXPECT_EQ(r.status, 1) << r.out << r.log;
  ojson last = env.LastStatus();
  EXPECT_EQ(last["status"], "failed") << last;
  EXPECT_NE(last["disks"][0]["status"], "complete") << last;
  EXPECT_EQ(LogLines(r.log, "was restored successfully").size(), 0u) << r.log;
  ExpectDisksClosed(vm);
  env.ExpectVolumeReleased(vm);
}

// A copy whose lock is on the volume is being written (or its writer was killed before it was
// whole): it is not restored, and its lock stays for the writer or the administrator.
TEST_F(RestoreJobTest, CopyLockedOnTheVolumeIsNotRestored) {
  SimVm vm = BackedUpVm("lck01", {4 * MiB});
  const std::string before = Scramble(vm.disks[0], 320);
  const std::string lock = env.CopyDescriptor(vm.disks[0]) + ".lck";
  ASSERT_TRUE(std::filesystem::create_directory(lock));
  RunResult r = env.Run(env.RestoreJob(vm));

  EXPECT_EQ(r.status, 1) << r.out << r.log;
  ojson last = env.LastStatus();
  EXPECT_EQ(last["status"], "failed") << last;
  EXPECT_EQ(last["error"]["code"], "evddk-15") << last;
  // The library's refusal, uploaded with the failure, names the copy on the volume.
  const std::string copy = env.OnTheVolume(env.CopyDescriptor(vm.disks[0]));
  std::vector<std::string> uploaded = env.LogMessages();
  EXPECT_EQ(std::count(uploaded.begin(), uploaded.end(),
                       "<VDDK>VixDiskLib: " + copy + " is locked (" + copy + ".lck exists)"),
            1)
      << ::testing::PrintToString(uploaded);
  for (const std::string& line : uploaded) EXPECT_EQ(line.find(kCopySide), std::string::npos) << line;
  EXPECT_EQ(r.log.find(kCopySide), std::string::npos) << r.log;
  EXPECT_EQ(firstDifference(ReadAll(LiveFlat(vm.disks[0])), before), -1);
  EXPECT_TRUE(std::filesystem::is_directory(lock));
  ExpectDisksClosed(vm);
  env.ExpectVolumeReleased(vm);
}

TEST_F(RestoreJobTest, InterruptWhileWritingTerminatesAndStillClosesEverything) {
  SimVm vm = BackedUpVm("db03", {8 * MiB});
  Scramble(vm.disks[0], 300);
  // Every write into the machine's disk waits for the hold file: the signal surely comes while
  // the job waits for its disk.
  env.WriteConfig("", "sim.writeHoldFile = /tmp/hold\n");
  BackupSpec job = env.RestoreJob(vm);
  Process p;
  ASSERT_FALSE(env.StartRun(job, p));
  ASSERT_TRUE(Platform::WaitForLogLine(job, "Start to restore disk"));
  p.Signal(SIGINT);
  ASSERT_TRUE(Platform::WaitForLogLine(job, "[I] Linux signal interrupt was received, let's cancel the restore job."));
  // The tail reports the transfer ended and then stops the disk tasks; the writes go on only
  // a moment after that report, so that the writer finds the stop and not a disk it could finish.
  ASSERT_TRUE(env.WaitForStatus([](const ojson& d) { return d["proxyStatus"] == "COMPLETED"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  writeText("/tmp/hold", "");
  RunResult r = env.Finish(p, job);

  EXPECT_EQ(r.status, 1) << r.out << r.log;
  EXPECT_EQ(r.out, "The job is terminated. (ebackup-terminated)\n");
  EXPECT_EQ(LogLines(r.log, "[I] The restore job is terminated.").size(), 1u) << r.log;
  EXPECT_EQ(LogLines(r.log, "Restoring disk ").size(), 1u) << "the disk task stopped";
  EXPECT_EQ(LogLines(r.log, "blanked out metadata for disk (").size(), 3u);
  ojson last = env.LastStatus();
  EXPECT_EQ(last["status"], "terminated");
  EXPECT_EQ(last["error"]["code"], "ebackup-terminated");
  EXPECT_EQ(last["disks"][0]["closeState"], "done");
  ExpectDisksClosed(vm);
  env.ExpectVolumeReleased(vm);
}

// The signal is queued before the disk task has reported its start; the task reports it only
// after the tail has ended the transfer. The job's last word still says the transfer ended.
TEST_F(RestoreJobTest, SignalBeforeTheDiskTaskReportsLeavesTheTransferCompleted) {
  SimVm vm = BackedUpVm("sig02", {8 * MiB});
  const size_t before = env.StatusDocuments().size();
  RunResult r = env.RunSignalledBeforeTheDiskTaskReports(env.RestoreJob(vm), "Start to restore disk", SIGINT);
  EXPECT_EQ(r.status, 1) << r.out << r.log;
  EXPECT_EQ(r.out, "The job is terminated. (ebackup-terminated)\n");
  std::vector<ojson> docs = env.StatusDocuments();
  docs.erase(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(before));
  ExpectTransferEndsForGood(docs);
  EXPECT_EQ(docs.back()["status"], "terminated");
  EXPECT_EQ(docs.back()["disks"][0]["closeState"], "done");
  ExpectDisksClosed(vm);
  env.ExpectVolumeReleased(vm);
}

TEST_F(RestoreJobTest, CopyThatDoesNotOpenEndsTheJobAndTheTailClosesEveryDisk) {
  SimVm vm = BackedUpVm("db04", {8 * MiB, 8 * MiB, 8 * MiB});
  for (size_t i = 0; i < 3; ++i) Scramble(vm.disks[i], 400 + i);
  // Without its data file the library refuses the second copy as an invalid disk. The first
  // disk's writes wait for the hold file, so its copy is still running when that happens.
  std::filesystem::remove(env.CopyFlat(vm.disks[1]));
  env.WriteConfig("", "sim.writeHoldFile = /tmp/hold\nsim.faultPath = db04/db04.vmdk\n");

  BackupSpec job = env.RestoreJob(vm);
  job.Concurrent = 2;
  Process p;
  ASSERT_FALSE(env.StartRun(job, p));
  ASSERT_TRUE(Platform::WaitForLogLine(job, "[E] Failed to open destination disk (" + Platform::MountPoint() + "/"));
  // As when interrupted: the writes go on only a moment after the tail has reported the
  // transfer's end, so that the first disk's writer finds the stop and not a disk it could finish.
  ASSERT_TRUE(env.WaitForStatus([](const ojson& d) { return d["proxyStatus"] == "COMPLETED"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  writeText("/tmp/hold", "");
  RunResult r = env.Finish(p, job);

  EXPECT_EQ(r.status, 1) << r.out << r.log;
  EXPECT_NE(r.out.find("(evddk-16063)\n"), std::string::npos) << r.out;
  EXPECT_EQ(LogLines(r.log, "[E] The restore job failed. Error:").size(), 1u) << r.log;
  // The tail stops the first disk's copy and closes it after its result; it clears and closes
  // the second disk, whose copy never opened; the third is never reached.
  EXPECT_EQ(LogLines(r.log, "Restoring disk " + vm.disks[0].path).size(), 1u);
  EXPECT_EQ(LiveEntry(vm.disks[0], "geometry.biosHeads"), "");
  EXPECT_EQ(LiveEntry(vm.disks[1], "geometry.biosHeads"), "");
  EXPECT_EQ(LiveEntry(vm.disks[2], "geometry.biosHeads"), "63");
  ojson last = env.LastStatus();
  EXPECT_EQ(last["status"], "failed");
  EXPECT_EQ(last["error"]["code"], "evddk-16063");
  EXPECT_EQ(last["disks"][0]["closeState"], "done");
  EXPECT_EQ(last["disks"][1]["closeState"], "done");
  EXPECT_EQ(last["disks"][2]["status"], "pending");
  EXPECT_EQ(last["disks"][2]["closeState"], "");
  ExpectDisksClosed(vm);
  env.ExpectVolumeReleased(vm);
}

TEST_F(RestoreJobTest, CopyThatFailsToCloseFailsTheJobButNotTheDisk) {
  SimVm vm = BackedUpVm("db05", {8 * MiB, 8 * MiB});
  for (size_t i = 0; i < 2; ++i) Scramble(vm.disks[i], 500 + i);
  // Only the copies on the volume fail to close; the machine's disks close as usual.
  env.WriteConfig("", std::string("sim.faultPath = ") + kCopySide + "\nsim.closeError = true\n");
  // One disk at a time: the first copy that fails to close ends the transfer pass, and a disk
  // still copying beside it would be stopped there.
  BackupSpec job = env.RestoreJob(vm);
  job.Concurrent = 1;
  RunResult r = env.Run(job);
  EXPECT_EQ(r.status, 1) << r.out << r.log;
  EXPECT_EQ(r.out, "close() failed for one or more disks. (ebackup-close-file)\n");
  EXPECT_EQ(LogLines(r.log, "The restore completed successfully").size(), 0u) << r.log;
  EXPECT_EQ(LogLines(r.log, "[E] Failed to close destination disk db05/db05.vmdk.").size(), 1u);
  ojson last = env.LastStatus();
  EXPECT_EQ(last["status"], "failed");
  EXPECT_EQ(last["error"]["code"], "ebackup-close-file");
  // The disk keeps the outcome its copy reported; the data arrived all the same.
  EXPECT_EQ(last["disks"][0]["status"], "complete");
  EXPECT_EQ(last["disks"][0]["closeState"], "destination_failed");
  ojson areas = ReadJsonFile(MetadataFile(vm.disks[0]))["changedAreasAll"];
  for (const ojson& a : areas) {
    auto start = a["Start"].get<uint64_t>(), len = a["Length"].get<uint64_t>();
    EXPECT_EQ(ReadAll(LiveFlat(vm.disks[0])).substr(start, len), ReadAll(env.CopyFlat(vm.disks[0])).substr(start, len));
  }
  ExpectDisksClosed(vm);
}

// Two disks in flight at most; the copies are only read; the volume is marked in use while the
// job runs.
TEST_F(RestoreJobTest, CopiesOpenReadOnlyTwoDisksAtATimeUnderTheVolumesMarker) {
  SimVm vm = BackedUpVm("db06", {2 * MiB, 2 * MiB, 2 * MiB});
  std::vector<std::string> copies;
  for (size_t i = 0; i < 3; ++i) {
    Scramble(vm.disks[i], 600 + i);
    copies.push_back(ReadAll(env.CopyFlat(vm.disks[i])));
  }
  // The machine's disks take no write until the hold file exists.
  env.WriteConfig("", "sim.writeHoldFile = /tmp/hold\n");
  BackupSpec job = env.RestoreJob(vm);
  job.Concurrent = 2;
  std::filesystem::remove(Platform::LogFile(job));  // the backup's lines are not the restore's
  const size_t docsBefore = env.StatusDocuments().size();
  Process p;
  ASSERT_FALSE(env.StartRun(job, p));
  ASSERT_TRUE(Platform::WaitForLogLine(job, "Start to restore disk " + vm.disks[1].path));
  // The run's marker: ".<machine>.<host id>.<job session>" in the volume's root.
  std::string marker;
  for (const auto& e : std::filesystem::directory_iterator(env.shareDir())) {
    std::string name = e.path().filename();
    if (name.starts_with("." + vm.moRef + ".") && name.ends_with(Sprintf(".%d", kJobSession))) marker = name;
  }
  EXPECT_NE(marker, "") << "the volume is marked while in use";
  writeText("/tmp/hold", "");
  RunResult r = env.Finish(p, job);
  ASSERT_EQ(r.status, 0) << r.out << r.log;

  std::vector<ojson> docs = env.StatusDocuments();
  docs.erase(docs.begin(), docs.begin() + static_cast<ptrdiff_t>(docsBefore));
  ExpectThirdDiskWaitsForAResult(docs, r.log, vm.disks[2].path);

  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(vm.disks[i].path);
    // The library itself saw each copy opened for reading only (its line names the copy on the
    // volume, not the private folder the library got it through), and the copy is as it was.
    const std::string copy = env.OnTheVolume(env.CopyDescriptor(vm.disks[i]));
    EXPECT_EQ(LogLines(r.log, "<VDDK> VixDiskLib: opened disk " + copy + " (read-only, ").size(), 1u) << r.log;
    EXPECT_EQ(LogLines(r.log, "<VDDK> VixDiskLib: opened disk " + copy + " (read-write, ").size(), 0u);
    EXPECT_EQ(firstDifference(ReadAll(env.CopyFlat(vm.disks[i])), copies[i]), -1);
    EXPECT_EQ(CloseSteps(docs, i), kBothSidesClosed);
  }
  // One share entry per disk, all on one volume: marked once per entry, removed once.
  EXPECT_EQ(LogLines(r.log, "[I] Backup started marker file created: " + Platform::MountPoint() + "/" + marker).size(),
            3u);
  EXPECT_EQ(LogLines(r.log, "[I] Backup started marker file cleaned up: " + Platform::MountPoint() + "/" + marker).size(),
            1u);
  for (const sim::TazRequest& post : env.Requests()) ExpectDocumentedPost(post);
  ExpectDisksClosed(vm);
  env.ExpectVolumeReleased(vm);
}

// A copy stored under a name without ".vmdk" (the job's storage path): its per-disk file lies
// beside it under that name with ".json" added, so the descriptor stays a descriptor through
// a second backup and a restore.
TEST_F(RestoreJobTest, CopyStoredUnderANameWithoutTheVmdkEnding) {
  const std::string storage = "jobs/7/disk1";
  const std::string desc = env.shareDir() + "/" + storage, flat = desc + "-flat", meta = desc + ".json";
  const std::string metaAsMounted = Platform::MountPoint() + "/" + storage + ".json";  // as the program sees it
  SimVm vm = env.CreateVm("plain01", {8 * MiB});
  BackupSpec b = env.BackupJob(vm);
  b.Disks[0].StoragePath = storage;
  RunResult r = env.Run(b);
  ASSERT_EQ(r.status, 0) << r.out << r.log;
  EXPECT_FALSE(LogLines(r.log, "Disk backup metadata stored: (" + metaAsMounted + ")").empty()) << r.log;

  env.ChangeDisk(vm, 0, {{MiB, 65536}});
  env.Snapshot(vm);
  b = env.BackupJob(vm);
  b.Disks[0].StoragePath = storage;
  b.Disks[0].PrevChangeId = "stale-change-id";
  r = env.Run(b);
  ASSERT_EQ(r.status, 0) << r.out << r.log;
  EXPECT_EQ(LogLines(r.log, "for recreation").size(), 0u) << "the copy still opens as a disk";
  EXPECT_EQ(env.LastStatus()["disks"][0]["changedBytes"], 65536);
  const std::string snapshot = Platform::FlatOf(env.ResolveHostPath(vm.disks[0].snapshotPath));
  EXPECT_EQ(Platform::CompareRaw(flat, snapshot), "");
  ojson areas = ReadJsonFile(meta)["changedAreasAll"];
  ASSERT_TRUE(areas.is_array() && !areas.empty()) << areas;

  const std::string want = WithAreasOfCopy(Scramble(vm.disks[0], 7), flat, areas);
  BackupSpec job = env.RestoreJob(vm);
  job.Disks[0].StoragePath = storage;
  r = env.Run(job);
  ASSERT_EQ(r.status, 0) << r.out << r.log;
  EXPECT_EQ(LogLines(r.log, "Disk backup metadata " + metaAsMounted + " loaded.").size(), 1u) << r.log;
  EXPECT_EQ(firstDifference(ReadAll(LiveFlat(vm.disks[0])), want), -1);
  EXPECT_EQ(env.LastStatus()["status"], "complete");
}

// A metadata file naming an area of negative length: the disk fails before anything is
// written, also when no other area is left to count; the tail closes and releases everything.
TEST_F(RestoreJobTest, AreaOfNegativeLengthFailsItsDisk) {
  SimVm vm = BackedUpVm("neg01", {8 * MiB, 8 * MiB});
  const std::vector<ojson> lists = {
      ojson::parse(R"([{"Start": 0, "Length": 1048576}, {"Start": 2097152, "Length": -4096}])"),
      ojson::parse(R"([{"Start": 4096, "Length": -512}])"),
  };
  std::vector<std::string> before;
  for (size_t i = 0; i < vm.disks.size(); ++i) {
    ojson md = ReadJsonFile(MetadataFile(vm.disks[i]));
    md["changedAreasAll"] = lists[i];
    writeText(MetadataFile(vm.disks[i]), md.dump());
    before.push_back(Scramble(vm.disks[i], 50 + i));
  }
  BackupSpec job = env.RestoreJob(vm);
  job.Concurrent = 1;
  RunResult r = env.Run(job);
  EXPECT_EQ(r.status, 1) << r.out << r.log;
  EXPECT_EQ(r.out, "The area at byte 2097152 of length -4096 cannot be copied. (ebackup-invalid-area)\n");
  ojson last = env.LastStatus();
  EXPECT_EQ(last["status"], "failed");
  EXPECT_EQ(last["disks"][0]["status"], "failed");
  EXPECT_EQ(last["disks"][0]["processedBytes"], 0);
  EXPECT_EQ(firstDifference(ReadAll(LiveFlat(vm.disks[0])), before[0]), -1) << "nothing was written";
  EXPECT_EQ(LogLines(r.log, "Skip empty disk").size(), 0u);
  ExpectDisksClosed(vm);
  env.ExpectVolumeReleased(vm);

  // Alone, the second list fails its disk as well, not skipped as an empty one.
  job.Disks.erase(job.Disks.begin());
  r = env.Run(job);
  EXPECT_EQ(r.status, 1) << r.out << r.log;
  EXPECT_EQ(r.out, "The area at byte 4096 of length -512 cannot be copied. (ebackup-invalid-area)\n");
  EXPECT_EQ(env.LastStatus()["disks"][0]["status"], "failed");
  EXPECT_EQ(firstDifference(ReadAll(LiveFlat(vm.disks[1])), before[1]), -1);
}

TEST_F(RestoreJobTest, JobWithoutDisksCompletes) {
  SimVm vm = env.CreateVm("nodisk02", {});
  RunResult r = env.Run(env.RestoreJob(vm));
  ASSERT_EQ(r.status, 0) << r.out << r.log;
  EXPECT_EQ(LogLines(r.log, "[I] Number of concurrent vmdk disks is 0.").size(), 1u) << r.log;
  EXPECT_EQ(LogLines(r.log, "The restore completed successfully. Total bytes transferred 0 B in 1 second. "
                            "Throughput: 0 B/s.")
                .size(),
            1u);
  EXPECT_EQ(env.LastStatus()["status"], "complete");
}

}  // namespace
}  // namespace zelvane::jobtest

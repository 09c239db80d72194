// Whoever can write to the backup share can plant links on it, and the job file's texts come
// from outside: nothing of either may make the program write, read, unmount or remove anything
// off its volume. The zelvane binary runs real backups on the simulated platform; a trap folder
// outside the volume must stay exactly as it was after every case.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "log/format.h"
#include "sim/mount/mount_sandbox.h"
#include "tests/backupjob/platform.h"

namespace zelvane::jobtest {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t MiB = 1 << 20;
const std::string kTrap = "/tmp/trap";

std::string hostid() {
  std::string out;
  if (FILE* p = popen("/usr/bin/hostid", "r")) {
    char buf[64] = {};
    if (fgets(buf, sizeof buf, p)) out = buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class VolumeConfinementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartPlatform(env));
    fs::create_directories(kTrap + "/vm");
    std::ofstream(kTrap + "/secret") << "the proxy's own file";
    std::ofstream(kTrap + "/vm/keep") << "kept";
    trap = TreeState(kTrap);
  }

  // The folder of a machine's files on the share, as the storage server holds it.
  std::string folder(const SimVm& vm) const { return env.shareDir() + "/" + vm.name; }

  Platform env;
  std::string trap;
};

// One backup per case onto a share where something was planted. `first` runs a full backup
// before the planting (the planted case is then an incremental run); `plant` changes the share
// or the job. The job must end with `status`, its error code must begin with `code` ("" when it
// completes), its log must hold `logged`, and `check`, when given, must hold afterwards.
struct Case {
  const char* name;
  bool first;
  std::function<void(const SimVm&, BackupSpec&)> plant;
  int status;
  std::string code;
  std::string logged;
  std::function<void(const SimVm&)> check = nullptr;
};

TEST_F(VolumeConfinementTest, PlantedLinksAndJobPathsNeverLeadOffTheVolume) {
  const std::string share = env.shareDir();
  const std::string trapFile = kTrap + "/secret";
  auto vmDir = [&](const SimVm& vm) { return share + "/" + vm.name; };
  // The disks go to a folder of their own, apart from the configuration file's.
  auto diskDir = [&](const SimVm& vm) { return share + "/" + vm.name + "-disks"; };
  auto disk = [&](const SimVm& vm, const char* suffix) { return diskDir(vm) + "/" + vm.name + suffix; };
  auto link = [](const std::string& target, const std::string& at) {
    fs::create_directories(fs::path(at).parent_path());
    fs::remove_all(at);
    fs::create_symlink(target, at);
  };
  const std::string createOrResize = "Error in create or resize of destination disk for (";
  const Case cases[] = {
      // Folder links: the machine's folder (configuration file and backupMetadata.json), the
      // disks' folder (flat file, descriptor, per-disk metadata file) in a base and in an
      // incremental run.
      {"folder link: configuration file and job metadata", false,
       [&](const SimVm& vm, BackupSpec&) { link(kTrap + "/vm", vmDir(vm)); }, 1, "ebackup-create-dir",
       "symbolic link refused"},
      {"folder link: disk files", false, [&](const SimVm& vm, BackupSpec&) { link(kTrap + "/vm", diskDir(vm)); }, 1,
       createOrResize, "symbolic link refused"},
      {"folder link: disk files of an incremental run", true,
       [&](const SimVm& vm, BackupSpec&) {
         fs::rename(diskDir(vm), diskDir(vm) + "-moved");
         link(kTrap + "/vm", diskDir(vm));
       },
       1, createOrResize, "symbolic link refused"},
      // Leaf links, each to the trap's file.
      {"leaf link: configuration file", false,
       [&](const SimVm& vm, BackupSpec&) { link(trapFile, vmDir(vm) + "/" + vm.name + ".vmx"); }, 1,
       "createFileFromBase64Data failed", "symbolic link refused"},
      {"leaf link: descriptor", false, [&](const SimVm& vm, BackupSpec&) { link(trapFile, disk(vm, ".vmdk")); }, 1,
       createOrResize, "symbolic link refused"},
      {"leaf link: flat file of an incremental run", true,
       [&](const SimVm& vm, BackupSpec&) { link(trapFile, disk(vm, "-flat.vmdk")); }, 1, createOrResize,
       "symbolic link refused"},
      {"leaf link: descriptor of an incremental run, inside the volume", true,
       [&](const SimVm& vm, BackupSpec&) {
         fs::rename(disk(vm, ".vmdk"), diskDir(vm) + "/real.vmdk");
         link("real.vmdk", disk(vm, ".vmdk"));
       },
       1, "ebackup-destination-location", "is not handed to the disk library"},
      {"descriptor naming a data file off the volume", true,
       [&](const SimVm& vm, BackupSpec&) {
         std::string text = ReadAll(disk(vm, ".vmdk"));
         const std::string name = "\"" + vm.name + "-flat.vmdk\"";
         ASSERT_NE(text.find(name), std::string::npos);
         text.replace(text.find(name), name.size(), "\"" + trapFile + "\"");
         std::ofstream(disk(vm, ".vmdk"), std::ios::trunc) << text;
       },
       1, "ebackup-destination-location", "is not handed to the disk library"},
      // Metadata files never fail a job: refused and logged, and the job completes.
      {"leaf link: job metadata", false,
       [&](const SimVm& vm, BackupSpec&) { link(trapFile, vmDir(vm) + "/backupMetadata.json"); }, 0, "",
       "[E] Problem in Creating file ("},
      {"leaf link: job metadata read by an incremental run", true,
       [&](const SimVm& vm, BackupSpec&) { link(trapFile, vmDir(vm) + "/backupMetadata.json"); }, 0, "",
       "[I] Could not get last backup metadata. Error: open "},
      {"leaf link: per-disk metadata", false, [&](const SimVm& vm, BackupSpec&) { link(trapFile, disk(vm, ".json")); },
       0, "", "[E] Problem in Creating file ("},
      {"leaf link: in-use marker", false,
       [&](const SimVm& vm, BackupSpec&) {
         link(trapFile, share + "/." + vm.moRef + "." + hostid() + "." + std::to_string(kJobSession));
       },
       0, "", "symbolic link refused"},
      // No link on a mounted volume is followed, not even one that stays on it.
      {"relative folder link inside the volume", false,
       [&](const SimVm& vm, BackupSpec&) {
         fs::create_directories(share + "/real/" + vm.name);
         link("real/" + vm.name, vmDir(vm));
       },
       1, "ebackup-create-dir", "symbolic link refused",
       [&](const SimVm& vm) { EXPECT_TRUE(fs::is_empty(share + "/real/" + vm.name)); }},
      // Job paths holding a NUL: refused before anything is mounted.
      {"NUL in the configuration file's path", false,
       [&](const SimVm& vm, BackupSpec& job) {
         job.VmxPath = "[datastore1] " + vm.name + "/a" + std::string(1, '\0') + "/../../../../tmp/trap/x";
       },
       1, "ebackup-destination-location", "holds a control character"},
      {"NUL in a disk's storage path", false,
       [&](const SimVm& vm, BackupSpec& job) {
         job.Disks[0].StoragePath = vm.name + "/d" + std::string(1, '\0') + "/../../../../tmp/trap/d.vmdk";
       },
       1, "ebackup-destination-location", "holds a control character"},
      // An SMB user name with "%" would carry a password into the mount program's arguments.
      {"SMB user name holding %", false,
       [&](const SimVm&, BackupSpec& job) {
         job.NfsInfo[kDatastore].Credentials = SMBCredential{"https://127.0.0.1:1/c", "s", "t", "backup%pw-X", "pw-X"};
       },
       1, "Mounting failed", "Invalid SMB user name"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    SimVm vm = env.CreateVm(Sprintf("cf%d", static_cast<int64_t>(i)), {2 * MiB});
    BackupSpec job = env.BackupJob(vm);
    job.Disks[0].StoragePath = vm.name + "-disks/" + vm.name + ".vmdk";
    if (c.first) {
      ASSERT_EQ(env.Run(job).status, 0);
      env.ChangeDisk(vm, 0, {{0, 4096}});
      env.Snapshot(vm);
      std::string storage = job.Disks[0].StoragePath;
      job = env.BackupJob(vm);
      job.Disks[0].StoragePath = storage;
      job.Disks[0].PrevChangeId = vm.disks[0].changeId;
    }
    const std::string callsBefore = sim::simMountCalls();
    c.plant(vm, job);
    RunResult r = env.Run(job);
    ojson last = env.LastStatus();
    EXPECT_EQ(r.status, c.status) << r.out << r.log;
    EXPECT_EQ(last["status"], c.status == 0 ? "complete" : "failed") << last;
    if (!c.code.empty()) {
      EXPECT_TRUE(last["error"]["code"].get<std::string>().starts_with(c.code)) << last;
    }
    EXPECT_NE(r.log.find(c.logged), std::string::npos) << r.log;
    if (c.logged == "holds a control character" || c.code == "Mounting failed") {
      EXPECT_EQ(sim::simMountCalls(), callsBefore) << "nothing may be mounted";
    }
    EXPECT_EQ(r.log.find(std::string(1, '\0')), std::string::npos) << "no NUL reaches the log";
    EXPECT_EQ(r.log.find("pw-X"), std::string::npos) << "no password reaches the log";
    if (c.check) c.check(vm);
    EXPECT_EQ(TreeState(kTrap), trap) << "the trap folder changed";
    EXPECT_FALSE(fs::exists(Platform::MountPoint())) << "the volume stays mounted";
  }
}

// The disk library opens a copy's files by path, after the program checked them: a writer of the
// share who swaps a file for a link, or rewrites the descriptor to name a file off the volume, in
// between must not lead the library anywhere. The simulated library holds the incremental run's
// open of its copy; the change happens then. Whatever the run makes of it, the trap stays as it
// was.
TEST_F(VolumeConfinementTest, CopyChangedAfterTheCheckLeadsNowhere) {
  const std::string hold = "/tmp/etc/open-hold";
  auto linkOver = [](const std::string& at, const std::string& target) {
    fs::create_symlink(target, at + ".new");
    fs::rename(at + ".new", at);
  };
  struct Change {
    const char* name;
    std::function<void(const std::string& desc, const std::string& flat, const std::string& trapFlat)> make;
  } changes[] = {
      {"data file swapped for a link", [&](auto&, auto& flat, auto& trapFlat) { linkOver(flat, trapFlat); }},
      {"descriptor swapped for a link",
       [&](auto& desc, auto&, auto&) { linkOver(desc, kTrap + "/" + fs::path(desc).filename().string()); }},
      {"descriptor rewritten to name a file off the volume",
       [&](auto& desc, auto& flat, auto& trapFlat) {
         std::string text = ReadAll(desc);
         const std::string name = "\"" + fs::path(flat).filename().string() + "\"";
         ASSERT_NE(text.find(name), std::string::npos);
         std::ofstream(desc, std::ios::trunc) << text.replace(text.find(name), name.size(), "\"" + trapFlat + "\"");
       }},
  };
  int n = 0;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    SimVm vm = env.CreateVm(Sprintf("swap%d", static_cast<int64_t>(n++)), {2 * MiB});
    BackupSpec job = env.BackupJob(vm);
    ASSERT_EQ(env.Run(job).status, 0);
    const std::string desc = env.CopyDescriptor(vm.disks[0]), flat = env.CopyFlat(vm.disks[0]);
    // What a link or a rewritten descriptor points at: a copy of the disk's files in the trap
    // folder, which the library could open and write as it would the copy.
    const std::string trapFlat = kTrap + "/" + fs::path(flat).filename().string();
    fs::copy_file(flat, trapFlat, fs::copy_options::overwrite_existing);
    fs::copy_file(desc, kTrap + "/" + fs::path(desc).filename().string(), fs::copy_options::overwrite_existing);
    const std::string before = TreeState(kTrap);

    env.ChangeDisk(vm, 0, {{0, 65536}});
    env.Snapshot(vm);
    const std::string storage = job.Disks[0].StoragePath;
    job = env.BackupJob(vm);
    job.Disks[0].StoragePath = storage;
    job.Disks[0].PrevChangeId = vm.disks[0].changeId;
    job.RetryTimes = 0;
    fs::remove(hold);
    env.WriteConfig("", std::string("sim.faultPath = ") + kCopySide + "\nsim.openHoldFile = " + hold + "\n");
    const size_t from = ReadAll(Platform::LogFile(job)).size();
    Process p;
    ASSERT_FALSE(env.StartRun(job, p));
    ASSERT_TRUE(Platform::WaitForLogLine(job, "waits for " + hold, from));
    c.make(desc, flat, trapFlat);
    std::ofstream(hold) << "";
    RunResult r = env.Finish(p, job);
    env.WriteConfig("", "");

    EXPECT_NE(r.status, -1) << "the run ended";
    EXPECT_EQ(r.log.find("opened disk " + kTrap), std::string::npos) << r.log;
    EXPECT_TRUE(TreeState(kTrap) == before) << "the library wrote into the trap";
    fs::remove(desc);
    fs::remove(flat);
  }
}

// A local share path that climbs out of /voririr by "..": the job may use it as its volume
// (noNfs), but never unmount or remove what it names.
TEST_F(VolumeConfinementTest, ShareWithDotDotIsNeverUnmountedOrRemoved) {
  const std::string victim = "/tmp/victim";
  fs::create_directories(victim);
  fs::create_directories("/voririr/voririr_x");  // so that the path resolves and counts as mounted
  std::string backing = sim::addSimShare("192.0.2.99", "/victim");
  ASSERT_EQ(std::system(("mount --bind " + backing + " " + victim).c_str()), 0);
  SimVm vm = env.CreateVm("dotdot", {2 * MiB});
  BackupSpec job = env.BackupJob(vm);
  job.NoNfs = true;
  job.NfsInfo[kDatastore].SharePath = "/voririr/voririr_x/../.." + victim;
  RunResult r = env.Run(job);
  EXPECT_EQ(r.status, 0) << r.out << r.log;
  EXPECT_EQ(std::system(("mountpoint -q " + victim).c_str()), 0) << r.log;
  EXPECT_TRUE(fs::exists(victim + "/dotdot/dotdot.vmx")) << r.log;
  EXPECT_EQ(r.log.find("Unmounting "), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("Removing directory "), std::string::npos) << r.log;
  EXPECT_EQ(TreeState(kTrap), trap);
  ASSERT_EQ(std::system(("umount " + victim).c_str()), 0);
}

}  // namespace
}  // namespace zelvane::jobtest

// A job file and a share's contents come from outside, and the program runs as root: no crafted
// field and nothing planted on the share may make it read, write, truncate or remove a file off
// the volume it works on, or another machine's copy on it. The zelvane binary runs the backup,
// restore and configuration-file jobs on the simulated platform, one case per row; a trap
// folder outside the volume must stay exactly as it was after every row.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include "backup/metadata.h"
#include "log/format.h"
#include "backup/bounds.h"
#include "net/testcert.h"
#include "sim/mount/mount_sandbox.h"
#include "vilib/soap.h"
#include "tests/backupjob/platform.h"

namespace zelvane::jobtest {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t kDiskBytes = 2 * MiB;
const std::string kTrap = "/tmp/trap";
// A file of the proxy that a disk descriptor planted on the share may name as its data file.
const std::string kTrapTarget = kTrap + "/target.bin";
const char kSecret[] = "the proxy's own file";
const std::string kTrapDisk = kTrap + "/disk.vmdk";
// Every run's memory: an input that made the program's memory grow without a bound ends it.
constexpr uint64_t kMemoryLimitMb = 2048;

// What a row runs. Each but the plain backup first backs the machine up in full onto the volume.
enum class Kind {
  Backup,       // a base backup onto the volume
  Incremental,  // an incremental backup onto the volume
  Restore,      // a restore of the machine from its copy
  VmFiles,      // the configuration-file job for the machine's files
};

// One row's world: the machine, the job or request about to run, and what the run gets.
struct Scene {
  Platform& env;
  SimVm vm;
  BackupSpec job;            // the backup or restore job
  GetVMConfigFiles request;  // the configuration-file job's request
  std::string name;          // a name of the row's own, for further machines and files
};

struct Row {
  const char* name;
  Kind kind;
  // Changes the job or the share (or the platform's configuration, which is reset afterwards).
  std::function<void(Scene&)> plant;
  int status;          // exit status (the configuration-file job always ends with 0)
  std::string code;    // the job's error code begins with it; "" when the job completes
  std::string logged;  // the log holds it
  bool refusedBeforeMount = false;  // nothing is mounted
  std::function<void(Scene&, const RunResult&)> check = nullptr;
};

// A disk descriptor on the share whose one extent is `dataFile`, of `sectors` sectors; its path
// as the program sees it on the mounted volume.
std::string plantDescriptor(const Platform& env, const std::string& name, const std::string& dataFile,
                            uint64_t sectors) {
  fs::create_directories(env.shareDir() + "/planted");
  std::ofstream(env.shareDir() + "/planted/" + name + ".vmdk", std::ios::trunc)
      << "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\ncreateType=\"vmfs\"\n\n"
      << Sprintf("RW %d VMFS \"%s\" 0\n\n", sectors, dataFile) << "ddb.adapterType = \"lsilogic\"\n";
  return Platform::MountPoint() + "/planted/" + name + ".vmdk";
}

class CraftedInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartPlatform(env));
    fs::create_directories(kTrap);
    std::string secret = kSecret;
    secret.resize(512, '.');
    std::ofstream(kTrap + "/secret") << secret;
    std::ofstream(kTrapTarget) << std::string(kDiskBytes, 't');
    // A disk of the proxy, locked by a writer (the library's lock folder beside it).
    std::ofstream(kTrapDisk) << "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                             << "createType=\"vmfs\"\n\n"
                             << Sprintf("RW %d VMFS \"%s\" 0\n", kDiskBytes / 512, kTrapTarget);
    fs::create_directories(kTrapDisk + ".lck/held");
    trap = TreeState(kTrap);
    env.SetRunSettings({}, kMemoryLimitMb);
  }

  // The URL of a credentials endpoint whose answers never end, trusted by the runs from now on.
  std::string EndlessCredentials() {
    const std::string dir = "/tmp/creds";
    if (credsUrl.empty()) {
      fs::create_directories(dir + "/install/etc");
      TestCert cert = makeTestCert(dir, "localhost");
      fs::copy_file(cert.certFile, dir + "/install/etc/taz-server-cert.pem");
      sim::TazOptions o;
      o.httpPort = -1;
      o.httpsPort = 0;
      o.certFile = cert.certFile;
      o.keyFile = cert.keyFile;
      o.endlessCredentials = true;
      EXPECT_FALSE(credsEndpoint.Start(o));
      credsUrl = Sprintf("https://127.0.0.1:%d/api/creds", credsEndpoint.httpsPort());
    }
    env.SetRunSettings({"INSTALL_DIR=" + dir + "/install/"}, kMemoryLimitMb);
    return credsUrl;
  }

  // A machine backed up in full onto the volume.
  SimVm BackedUp(const std::string& name) {
    SimVm vm = env.CreateVm(name, {kDiskBytes});
    RunResult r = env.Run(env.BackupJob(vm));
    EXPECT_EQ(r.status, 0) << r.out << r.log;
    return vm;
  }

  std::string share() const { return env.shareDir(); }

  // Another machine's copy on the volume, made once per row, and what its files held.
  struct otherCopy {
    SimVm vm;
    std::map<std::string, std::string> files;  // ".flat", ".vmdk", ".json" -> path
    std::map<std::string, std::string> held;   // path -> content
  };
  otherCopy& OtherCopy(const Scene& s, uint64_t bytes = kDiskBytes) {
    otherCopy& o = others[s.name];
    if (!o.files.empty()) return o;
    o.vm = env.CreateVm(s.name + "o", {bytes});
    RunResult r = env.Run(env.BackupJob(o.vm));
    EXPECT_EQ(r.status, 0) << r.out << r.log;
    const std::string desc = env.CopyDescriptor(o.vm.disks[0]);
    o.files = {{".flat", Platform::FlatOf(desc)}, {".vmdk", desc}, {".json", diskMetadataPath(desc)}};
    for (const auto& [kind, path] : o.files) o.held[path] = ReadAll(path);
    return o;
  }

  // Makes `at` another name of the other copy's file of `kind`.
  static void linkToOther(const otherCopy& o, const std::string& kind, const std::string& at) {
    fs::remove(at);
    fs::create_hard_link(o.files.at(kind), at);
  }

  // Rewrites the JSON object in `file` densely padded to exactly `bytes` bytes.
  static void padFile(const std::string& file, size_t bytes) {
    const std::string padded = PadJsonObject(ReadAll(file), bytes);
    std::ofstream(file, std::ios::trunc | std::ios::binary) << padded;
    ASSERT_EQ(fs::file_size(file), bytes);
  }

  // The incremental of the row built on the copy: only the change was copied, and the copy is
  // the snapshot.
  std::function<void(Scene&, const RunResult&)> expectIncremental = [](Scene& s, const RunResult&) {
    EXPECT_EQ(s.env.LastStatus()["changedBytes"], 65536) << s.env.LastStatus();
    EXPECT_EQ(Platform::CompareRaw(s.env.CopyFlat(s.vm.disks[0]),
                                   Platform::FlatOf(s.env.ResolveHostPath(s.vm.disks[0].snapshotPath))),
              "");
  };

  // The other copy of the row holds what it held.
  std::function<void(Scene&, const RunResult&)> expectOtherUnchanged = [this](Scene& s, const RunResult&) {
    ASSERT_TRUE(others.count(s.name));
    for (const auto& [path, content] : others[s.name].held) EXPECT_TRUE(ReadAll(path) == content) << path;
  };

  // Sets up the row's machine and job, plants, runs, and checks what every row must hold.
  void RunRow(const Row& row, const std::string& name) {
    SCOPED_TRACE(row.name);
    Scene s{env, {}, {}, {}, name};
    if (row.kind == Kind::Backup) {
      s.vm = env.CreateVm(name, {kDiskBytes});
    } else {
      s.vm = BackedUp(name);
    }
    switch (row.kind) {
      case Kind::Backup:
        s.job = env.BackupJob(s.vm);
        break;
      case Kind::Incremental:
        env.ChangeDisk(s.vm, 0, {{0, 65536}});
        env.Snapshot(s.vm);
        s.job = env.BackupJob(s.vm);
        s.job.Disks[0].PrevChangeId = s.vm.disks[0].changeId;
        break;
      case Kind::Restore:
        s.job = env.RestoreJob(s.vm);
        break;
      case Kind::VmFiles:
        s.request = env.VmFilesRequest(s.vm);
        break;
    }
    const std::string mountsBefore = sim::simMountCalls();
    row.plant(s);
    RunResult r = row.kind == Kind::VmFiles ? env.RunVmFiles(s.request) : env.Run(s.job);
    env.WriteConfig("", "");
    env.SetRunSettings({}, kMemoryLimitMb);
    env.taz().SetAnswer(200, "");
    env.PadJobFiles(0);

    EXPECT_EQ(r.status, row.status) << r.out << r.log;
    if (row.kind != Kind::VmFiles) {
      ojson last = env.LastStatus();
      EXPECT_EQ(last["status"], row.code.empty() ? "complete" : "failed") << last;
      const std::string code = last.contains("error") ? last["error"]["code"].get<std::string>() : "";
      EXPECT_TRUE(code.starts_with(row.code)) << last;
    }
    EXPECT_NE(r.log.find(row.logged), std::string::npos) << r.log;
    if (row.refusedBeforeMount) {
      EXPECT_EQ(sim::simMountCalls(), mountsBefore) << "nothing may be mounted";
    }
    if (row.check) row.check(s, r);
    EXPECT_TRUE(TreeState(kTrap) == trap) << "the trap folder changed";
    EXPECT_FALSE(fs::exists(Platform::MountPoint())) << "the volume stays mounted";
  }

  // A run of another machine in the job session kJobSession, copying onto the volume with its
  // writes held until FinishCopying; the row's own run is not held.
  struct copyingRun {
    SimVm vm;
    BackupSpec job;
    Process p;
  };
  void StartCopying(const Scene& s) {
    copying = std::make_unique<copyingRun>();
    copying->vm = env.CreateVm(s.name + "c", {kDiskBytes});
    copying->job = env.BackupJob(copying->vm);
    fs::remove(kHold);
    env.WriteConfig("", "sim.writeHoldFile = " + kHold + "\n");
    ASSERT_FALSE(env.StartRun(copying->job, copying->p));
    ASSERT_TRUE(Platform::WaitForLogLine(copying->job, "Start to back up disk", 0));
    env.WriteConfig("", "");
  }
  // The copying run's volume is still mounted; the run then completes with an exact copy and
  // its metadata stored.
  void FinishCopying() {
    ASSERT_TRUE(copying);
    EXPECT_EQ(sim::mountsOn(Platform::MountPoint()), 1) << "the volume went from under the copying run";
    std::ofstream(kHold) << "";
    RunResult r = env.Finish(copying->p, copying->job);
    EXPECT_EQ(r.status, 0) << r.out << r.log;
    EXPECT_EQ(r.log.find("Problem in"), std::string::npos) << r.log;
    EXPECT_TRUE(fs::exists(share() + "/" + copying->vm.name + "/backupMetadata.json")) << r.log;
    const SimDisk& d = copying->vm.disks[0];
    EXPECT_EQ(Platform::CompareRaw(env.CopyFlat(d), Platform::FlatOf(env.ResolveHostPath(d.snapshotPath))), "");
    env.ExpectVolumeReleased(copying->vm);
    copying.reset();
  }

  Platform env;
  sim::TazServer credsEndpoint;
  std::string credsUrl;
  std::string trap;
  std::map<std::string, otherCopy> others;  // by row name
  const std::string kHold = "/tmp/etc/write-hold";
  std::unique_ptr<copyingRun> copying;
};

TEST_F(CraftedInputTest, NothingReachesOffTheVolumeOrIntoAnotherCopy) {
  const uint64_t sectors = kDiskBytes / 512;
  const Row rows[] = {
      // A side that names a machine but no server: the disk library would take its disk paths
      // for files of this machine. Planted descriptors name the trap as their data.
      {"empty server: restore source", Kind::Restore,
       [&](Scene& s) {
         s.job.Source.Server.clear();
         s.job.Disks[0].SourcePath = plantDescriptor(env, s.name, kTrapTarget, sectors);
       },
       1, "ebackup-invalid-spec", "Empty server in backupSpec (source.server).", true},
      {"empty server: backup source", Kind::Backup,
       [&](Scene& s) {
         s.job.Source.Server.clear();
         s.job.Disks[0].SnapshotPath = plantDescriptor(env, s.name, kTrap + "/secret", 1);
       },
       1, "ebackup-invalid-spec", "Empty server in backupSpec (source.server).", true,
       [](Scene& s, const RunResult&) {
         EXPECT_EQ(ReadAll(s.env.CopyFlat(s.vm.disks[0])).find(kSecret), std::string::npos) << "read off the volume";
       }},
      {"empty server: destination machine of a backup", Kind::Backup,
       [&](Scene& s) {
         s.job.LocalMount = false;
         s.job.Destination = s.job.Source;
         s.job.Destination.Server.clear();
         s.job.Disks[0].DestinationPath = plantDescriptor(env, s.name, kTrapTarget, sectors);
       },
       1, "ebackup-invalid-spec", "Empty server in backupSpec (destination.server).", true},
      {"empty server: destination machine of a backup whose locks may be cleaned up", Kind::Backup,
       [&](Scene& s) {
         s.job.LocalMount = false;
         s.job.SafeToCleanup = true;
         s.job.Destination = s.job.Source;
         s.job.Destination.Server.clear();
         s.job.Disks[0].DestinationPath = kTrapDisk;
       },
       1, "ebackup-invalid-spec", "Empty server in backupSpec (destination.server).", true},
      // Hard links planted on the share between this machine's files and another copy's: what
      // a backup writes whole replaces its own name; a data file it writes in place must be its
      // own alone.
      {"hard link: configuration file to another copy's flat file", Kind::Backup,
       [&](Scene& s) {
         fs::create_directories(share() + "/" + s.name);
         linkToOther(OtherCopy(s), ".flat", share() + "/" + s.name + "/" + s.name + ".vmx");
       },
       0, "", "The backup completed successfully.", false, expectOtherUnchanged},
      {"hard links: descriptor and per-disk metadata file to another copy's", Kind::Backup,
       [&](Scene& s) {
         otherCopy& o = OtherCopy(s);
         fs::create_directories(fs::path(env.CopyDescriptor(s.vm.disks[0])).parent_path());
         linkToOther(o, ".vmdk", env.CopyDescriptor(s.vm.disks[0]));
         linkToOther(o, ".json", diskMetadataPath(env.CopyDescriptor(s.vm.disks[0])));
       },
       0, "", "The backup completed successfully.", false, expectOtherUnchanged},
      {"hard links: digest and difference files to another copy's", Kind::Backup,
       [&](Scene& s) {
         otherCopy& o = OtherCopy(s);
         s.job.EnableDataVerification = true;
         env.WriteConfig("md5SumVM = *\nfullVerificationVM = " + s.name + "\n");
         const std::string dir = share() + "/" + s.name + "/";
         fs::create_directories(dir);
         linkToOther(o, ".flat", dir + s.name + "_src.md5");
         linkToOther(o, ".vmdk", dir + s.name + "_dst.md5");
         linkToOther(o, ".json", dir + s.name + s.name + "_fullverify_diff_sec.txt");
       },
       0, "", "Verified destination disk: ", false, expectOtherUnchanged},
      {"hard link: flat file of an incremental run to another copy's", Kind::Incremental,
       [&](Scene& s) { linkToOther(OtherCopy(s), ".flat", env.CopyFlat(s.vm.disks[0])); }, 1,
       "ebackup-destination-location", "has 2 names (hard links)", false, expectOtherUnchanged},
      {"hard link: flat file of an incremental run to another copy's of another size", Kind::Incremental,
       [&](Scene& s) { linkToOther(OtherCopy(s, 2 * kDiskBytes), ".flat", env.CopyFlat(s.vm.disks[0])); },
       1, "Error in create or resize of destination disk for (", "has 2 names (hard links)", false,
       expectOtherUnchanged},
      // A noNfs path that names the mount point of another job session's run, while that run
      // copies onto it: the job may use the volume, but never unmounts or removes it.
      {"noNfs path: another session's volume while that session copies", Kind::Backup,
       [&](Scene& s) {
         StartCopying(s);
         s.job.JobSessionId = kJobSession + 1;
         s.job.NoNfs = true;
         s.job.NfsInfo[kDatastore].SharePath = Platform::MountPoint();
       },
       0, "", "[I] NoNfs flag is true, skip mounting", false,
       [&](Scene& s, const RunResult& r) {
         EXPECT_EQ(r.log.find("Unmounting "), std::string::npos) << r.log;
         EXPECT_EQ(r.log.find("Removing directory "), std::string::npos) << r.log;
         EXPECT_TRUE(fs::exists(share() + "/" + s.name + "/" + s.name + ".vmx")) << r.log;
         FinishCopying();
       }},
      // The credentials request carries the session id and the API token: never in clear text.
      {"credentials URL of plain HTTP", Kind::Backup,
       [](Scene& s) {
         s.job.NfsInfo[kDatastore].Credentials = SMBCredential{"http://127.0.0.1:8080/creds", "sid-9", "tok-9", "", ""};
       },
       1, "Mounting failed", "scheme \"http\" is not https", true,
       [](Scene& s, const RunResult&) {
         for (const sim::TazRequest& r : s.env.Requests())
           EXPECT_NE(r.header("X-Galleon-Api-Token"), "tok-9") << r.target;
       }},
      // A copy is one flat disk: a parent named in its descriptor would lead the library's reads
      // to the parent's data, wherever that lies.
      {"parent disk named in the copy's descriptor", Kind::Restore,
       [&](Scene& s) {
         const std::string desc = env.CopyDescriptor(s.vm.disks[0]);
         std::string text = ReadAll(desc);
         ASSERT_NE(text.find("parentCID=ffffffff"), std::string::npos) << text;
         text.replace(text.find("parentCID=ffffffff"), 18,
                      "parentCID=1a2b3c4d\nparentFileNameHint=\"" + kTrapTarget + "\"");
         std::ofstream(desc, std::ios::trunc) << text;
       },
       1, "ebackup-destination-location", "the descriptor names a parent disk (parentCID=\"1a2b3c4d\")"},
      // A configuration file past any real size (sparse: it costs the share nothing) is not
      // copied; the machine's other files are.
      {"oversized configuration file", Kind::VmFiles,
       [&](Scene& s) {
         const std::string dir = share() + "/" + s.name + "/" + s.name;
         fs::resize_file(dir + ".vmx", uint64_t{100} << 30);
         std::ofstream(dir + ".vmxf") << "vmxf";
         std::ofstream(dir + ".nvram") << "nvram";
       },
       0, "", "too long for a configuration file", false,
       [](Scene& s, const RunResult& r) {
         const std::string out = Sprintf("/tmp/%s-%d/%s", s.vm.moRef, kJobSession, s.name);
         EXPECT_FALSE(fs::exists(out + ".vmx")) << r.log;
         EXPECT_EQ(ReadAll(out + ".vmxf"), "vmxf");
         EXPECT_EQ(ReadAll(out + ".nvram"), "nvram");
         EXPECT_EQ(LogLines(r.log, "[E] Copy of file: ").size(), 1u) << r.log;
       }},
      // Inputs past any real size are not taken whole: an oversized metadata file counts as an
      // unreadable one, and an answer without an end fails its step, all within the memory
      // limit every run has.
      {"oversized machine metadata file", Kind::Incremental,
       [&](Scene& s) {
         std::ofstream(share() + "/" + s.name + "/backupMetadata.json", std::ios::trunc)
             << std::string(kMaxBackupMetadataBytes, ' ') << "{}";
         // Without the machine's file the job's own previous change id counts: the last run's.
         const ojson copied = ReadJsonFile(diskMetadataPath(env.CopyDescriptor(s.vm.disks[0])));
         s.job.Disks[0].PrevChangeId = copied["changeId"].get<std::string>();
       },
       0, "", "backupMetadata.json: longer than 67108864 bytes", false,
       [](Scene& s, const RunResult&) {
         // The incremental went on from the job's previous change id: the copy is the snapshot.
         EXPECT_EQ(Platform::CompareRaw(s.env.CopyFlat(s.vm.disks[0]),
                                        Platform::FlatOf(s.env.ResolveHostPath(s.vm.disks[0].snapshotPath))),
                   "");
       }},
      {"oversized per-disk metadata file", Kind::Restore,
       [&](Scene& s) {
         const std::string file = diskMetadataPath(env.CopyDescriptor(s.vm.disks[0]));
         std::ofstream(file, std::ios::trunc) << "{";
         fs::resize_file(file, uint64_t{1} << 40);  // sparse
       },
       0, "", "Could not get disk backup metadata. Restore whole disk. Error: read ", false,
       [](Scene&, const RunResult& r) { EXPECT_NE(r.log.find(": longer than 268435456 bytes."), std::string::npos); }},
      // Inputs at their bound whose bulk is the densest member no record has: read past as the
      // text goes, they cost their text and no more, and the run uses what they hold.
      {"machine metadata file at its bound, densely padded", Kind::Incremental,
       [&](Scene& s) { padFile(share() + "/" + s.name + "/backupMetadata.json", kMaxBackupMetadataBytes); }, 0, "",
       "Backup metadata loaded.", false, expectIncremental},
      {"per-disk metadata file at its bound, densely padded: backup", Kind::Incremental,
       [&](Scene& s) { padFile(diskMetadataPath(env.CopyDescriptor(s.vm.disks[0])), kMaxDiskMetadataBytes); }, 0,
       "", "Disk backup metadata stored", false, expectIncremental},
      {"per-disk metadata file at its bound, densely padded: restore", Kind::Restore,
       [&](Scene& s) { padFile(diskMetadataPath(env.CopyDescriptor(s.vm.disks[0])), kMaxDiskMetadataBytes); }, 0,
       "", "Disk backup metadata ", false,
       [](Scene& s, const RunResult& r) {
         EXPECT_NE(r.log.find(" loaded."), std::string::npos) << r.log;
         EXPECT_EQ(r.log.find("Restore whole disk"), std::string::npos) << r.log;
         EXPECT_EQ(Platform::CompareRaw(s.env.CopyFlat(s.vm.disks[0]),
                                        Platform::FlatOf(s.env.ResolveHostPath(s.vm.disks[0].path))),
                   "");
       }},
      {"job file at its bound, densely padded", Kind::Backup, [&](Scene& s) { s.env.PadJobFiles(kMaxJobFileBytes); },
       0, "", "The backup completed successfully", false},
      {"credentials answer without an end", Kind::Backup,
       [&](Scene& s) {
         s.job.NfsInfo[kDatastore].Credentials = SMBCredential{EndlessCredentials(), "sid-9", "tok-9", "", ""};
       },
       1, "Mounting failed", "answer body longer than 65536 bytes", true},
      {"credentials answer without an end: configuration-file job", Kind::VmFiles,
       [&](Scene& s) {
         s.request.NfsInfo[kDatastore].Credentials = SMBCredential{EndlessCredentials(), "sid-9", "tok-9", "", ""};
       },
       0, "", "answer body longer than 65536 bytes", true},
      // The status service's answer is judged by its status alone: a long body (one that echoes
      // the document back, say) is read no further than its bound and fails nothing.
      {"status service answering 200 with a body past its bound", Kind::Backup,
       [&](Scene&) { env.taz().SetAnswer(200, std::string(100000, 'x')); }, 0, "",
       "[I] Successfully updated the status to microservice", false,
       [](Scene&, const RunResult& r) { EXPECT_EQ(r.log.find("Failed to update status"), std::string::npos) << r.log; }},
      {"SOAP answer without an end", Kind::Backup,
       [&](Scene& s) {
         ASSERT_FALSE(env.RestartVsphere({"-endless", "RetrieveServiceContent"}));
         s.job.Source.ServerPort = static_cast<uint32_t>(env.vspherePort());
       },
       1, "Connecting to source server failed",
       Sprintf("Get client failed! Error: answer body longer than %d bytes", vilib::kMaxSoapAnswerBytes), false,
       [](Scene& s, const RunResult&) { EXPECT_FALSE(s.env.RestartVsphere()); }},
      // An answer at its bound that is all elements (empty ones, four bytes each) is read in
      // proportion to its text: the incremental goes on from the areas it gives.
      {"SOAP answer at its bound full of empty elements", Kind::Incremental,
       [&](Scene& s) {
         ASSERT_FALSE(env.RestartVsphere({"-dense", "QueryChangedDiskAreas", "-dense-bytes",
                                          std::to_string(vilib::kMaxSoapAnswerBytes)}));
         s.job.Source.ServerPort = static_cast<uint32_t>(env.vspherePort());
       },
       0, "", "The backup completed successfully.", false,
       [](Scene& s, const RunResult& r) {
         EXPECT_EQ(r.log.find("QueryChangedDiskAreas failed!"), std::string::npos) << r.log;
         EXPECT_EQ(r.log.find("ChangedAreas is null"), std::string::npos) << r.log;
         EXPECT_EQ(Platform::CompareRaw(s.env.CopyFlat(s.vm.disks[0]),
                                        Platform::FlatOf(s.env.ResolveHostPath(s.vm.disks[0].snapshotPath))),
                   "");
         EXPECT_FALSE(s.env.RestartVsphere());
       }},
  };
  for (size_t i = 0; i < std::size(rows); ++i) RunRow(rows[i], Sprintf("ci%d", static_cast<int64_t>(i)));
}

}  // namespace
}  // namespace zelvane::jobtest

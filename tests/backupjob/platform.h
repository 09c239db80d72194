// The simulated platform of a backup job test: everything the zelvane binary talks to, set up
// inside a sandbox of the test process's own (private mount and network namespaces, fresh
// tmpfs folders on /voririr and /tmp, the simulated NFS/CIFS mount helper).
//
//   - a simulated host (simhost): virtual machines with sparse disks of random data, change logs
//     and snapshots, under /tmp/host;
//   - the vSphere endpoint (vsphere-sim) on 127.0.0.1 over TLS with a certificate of the test's
//     making, whose thumbprint the job file names;
//   - the status service (in this process) on 127.0.0.1:8080, recording every post;
//   - one NFS share, kStorageHost:kSharePath, whose contents are the folder shareDir();
//   - the disk library (the simulated one) and the program's configuration file in /tmp/etc.
//
// Jobs are written as the TAZ server writes them (passwords and the session id encrypted) and
// the real program runs on them. Everything stops when the Platform is destroyed.
//
// Not thread-safe: one test thread drives it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup/spec.h"
#include "err/err.h"
#include "log/json.h"
#include "sim/host/simhost.h"
#include "sim/taz/taz_server.h"

namespace zelvane::jobtest {

inline constexpr const char* kStorageHost = "192.0.2.20";
inline constexpr const char* kSharePath = "/backup";
inline constexpr const char* kDatastore = "datastore1";
inline constexpr uint64_t kJobSession = 4242;
// A copy on the volume reaches the disk library through a private folder of the program (the
// checked descriptor, its data file by descriptor): the part of the path the library sees that
// selects the copy side for the simulated library's faults (sim.faultPath).
inline constexpr const char* kCopySide = "/tmp/zelvane-disk-";
inline constexpr const char* kUserSession = "user-session-7";
inline constexpr const char* kVmSession = "vm-session-3";
inline constexpr const char* kApiToken = "api-token-1";
inline constexpr const char* kVcUser = "administrator@vsphere.local";
inline constexpr const char* kVcPassword = "vc-Secret-9";
// Random data goes onto the simulated disks in pieces of this size.
inline constexpr uint64_t kPieceBytes = 1 << 20;

// How long the status service takes to answer a post while a test acts during one.
inline constexpr std::chrono::milliseconds kPostDelay{300};

// A disk of a simulated virtual machine.
struct SimDisk {
  int32_t key = 0;
  std::string path;          // datastore path of the machine's disk
  std::string snapshotPath;  // of the same disk in the latest snapshot
  uint64_t bytes = 0;
  std::string uuid;
  std::string changeId;  // the latest snapshot's change id of the disk
};

struct SimVm {
  std::string moRef;
  std::string name;
  std::string snapshot;  // the latest snapshot's managed-object id
  std::vector<SimDisk> disks;
};

// One run of the program.
struct RunResult {
  int status = -1;  // exit status; 128 + signal when a signal ended it; -1 on time-out
  std::string out;  // standard output and error
  std::string log;  // the job's log file
};

// A started program.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // Starts argv[0] (a path) with `env` added ("NAME=value"); standard output and error go to
  // the file `outFile`.
  // With `memoryLimitMb`, the program fails once it takes more: its address space is limited
  // (with a sanitizer, which reserves a vast one, its resident size).
  error Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& outFile,
              uint64_t memoryLimitMb = 0);
  // Waits for the end, at most `limit`; then kills it. The exit status as RunResult counts it.
  int Wait(std::chrono::milliseconds limit);
  void Signal(int sig);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class Platform {
 public:
  Platform();
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // Enters the sandbox (the first call of the process; later calls reset it), writes the
  // configuration files and starts the services. `conf` holds extra lines of zelvane.conf and
  // `simConf` extra lines of the disk library's configuration file.
  error Start(const std::string& conf = "", const std::string& simConf = "");

  // zelvane.conf and the disk library's configuration may change between runs.
  void WriteConfig(const std::string& conf, const std::string& simConf = "");

  // The simulated host (simhost).
  SimVm CreateVm(const std::string& name, const std::vector<uint64_t>& diskBytes, double dataFraction = 0.5);
  // Writes random data into `areas` of the machine's disk and records them under a new change id.
  void ChangeDisk(const SimVm& vm, int disk, const std::vector<DiskChangeExtent>& areas);
  // Releases `areas` of the machine's disk as a guest's unmap does (no data, reads as zeros),
  // recorded as changed under a new change id.
  void ReleaseAreas(const SimVm& vm, int disk, const std::vector<DiskChangeExtent>& areas);
  // Resizes the machine's disk to `bytes` without writing anything.
  void ResizeDisk(SimVm& vm, int disk, uint64_t bytes);
  // Takes a snapshot; updates vm's snapshot, snapshot paths and change ids.
  void Snapshot(SimVm& vm);

  // Files of the simulated host and the share.
  std::string ResolveHostPath(const std::string& datastorePath) const;
  static std::string FlatOf(const std::string& descriptor);
  std::string shareDir() const;
  // Where a disk's copy lies on the share: descriptor, flat file.
  std::string CopyDescriptor(const SimDisk& d) const;
  std::string CopyFlat(const SimDisk& d) const { return FlatOf(CopyDescriptor(d)); }
  // A file on the share as the program names it: on the share's mount point of the job session.
  std::string OnTheVolume(const std::string& onShare) const;
  // The mount point the program makes for the share in a job session.
  static std::string MountPoint(uint64_t jobSession = kJobSession);

  // A job onto the backup volume as the server writes it: every disk a base backup.
  BackupSpec BackupJob(const SimVm& vm) const;
  // The same into the disks of `into` ("localMount" false): each disk into the disk of `into` at its
  // place.
  BackupSpec BackupJobInto(const SimVm& vm, const SimVm& into) const;
  // The job the server writes to restore the machine's disks from their copies on the volume
  // (where BackupJob puts them): the share of each copy is filed under the disk's source uuid.
  BackupSpec RestoreJob(const SimVm& vm) const { return RestoreJob(vm, vm); }
  // The same into the disks of `into` (a machine whose disks have the sizes of vm's).
  BackupSpec RestoreJob(const SimVm& vm, const SimVm& into) const;
  // The configuration-file request for the machine's files where BackupJob puts them.
  GetVMConfigFiles VmFilesRequest(const SimVm& vm) const;
  // For every later run of the program: `env` added to its environment, and a memory limit in
  // MiB (0: none), as Process::Start takes it.
  void SetRunSettings(std::vector<std::string> env, uint64_t memoryLimitMb);
  // For every later run: its job file padded to exactly `bytes` bytes (PadJsonObject); 0: as
  // the job is written.
  void PadJobFiles(size_t bytes) { jobFileBytes_ = bytes; }
  // Starts the vSphere endpoint anew with `extra` arguments (none: as Start does); jobs made
  // afterwards name its new port.
  error RestartVsphere(const std::vector<std::string>& extra = {});
  int vspherePort() const { return vspherePort_; }
  // Writes the job file and runs the program on it.
  RunResult Run(const BackupSpec& job, std::chrono::milliseconds limit = std::chrono::minutes(5));
  // Starts the program (`program` in place of the zelvane binary when given) on the job without
  // waiting, with `env` ("NAME=value") added to its environment; finish with Finish.
  error StartRun(const BackupSpec& job, Process& p, const std::vector<std::string>& env = {},
                 const std::string& program = "");
  // What the program's environment adds to the test's: the disk library, its configuration,
  // the log folder, the status service.
  static std::vector<std::string> ProgramEnv();
  RunResult Finish(Process& p, const BackupSpec& job, std::chrono::milliseconds limit = std::chrono::minutes(5));
  // Runs the program's configuration-file mode on the request; its log lines are what it
  // printed (RunResult::out and ::log alike).
  // `env` and `program` as for StartRun.
  RunResult RunVmFiles(const GetVMConfigFiles& request, std::chrono::milliseconds limit = std::chrono::minutes(5),
                       const std::vector<std::string>& env = {}, const std::string& program = "");
  // The job's log file.
  static std::string LogFile(const BackupSpec& job);
  // Waits until the running job's log holds `part` at or after byte `from`; false after a
  // minute. (Runs of one machine share a log file.)
  static bool WaitForLogLine(const BackupSpec& job, const std::string& part, size_t from = 0);

  // Every request the status service received so far, and the status documents among them (the
  // parsed bodies of the posts that are not log messages).
  std::vector<sim::TazRequest> Requests() const { return taz_->Requests(); }
  // From request `fromRequest` (an index of Requests()) on.
  std::vector<ojson> StatusDocuments(size_t fromRequest = 0) const;
  std::vector<std::string> LogMessages() const;
  // The last status document posted; null when there was none.
  ojson LastStatus() const;

  // For a program started while posts wait kPostDelay for their answer: waits (at most a
  // minute) for the status document of this run that satisfies `pred`, holds the answer to that post, sends
  // `sig` to the program, gives the program's signal thread a moment to queue it, and lets the
  // answer go. The program is thus between the same two of its steps whenever the signal comes.
  // False when no such document came.
  bool SignalDuringPost(Process& p, const std::function<bool(const ojson&)>& pred, int sig);
  // Waits (at most a minute) until the service has a status document of the last run started
  // that `pred` accepts; false when none came.
  bool WaitForStatus(const std::function<bool(const ojson&)>& pred) const;
  sim::TazServer& taz() { return *taz_; }

  // Runs the job with every disk task stopped just before it reports its start (the disk
  // library's configuration is replaced for that). Once one stands there (the log holds
  // `startLine`), sends `sig`, waits until the job's tail has ended the transfer, and lets the
  // disk task go on: the signal is queued before any disk task has reported. Adds a test
  // failure when one of the lines does not come.
  RunResult RunSignalledBeforeTheDiskTaskReports(const BackupSpec& job, const std::string& startLine, int sig);

  // `qemu-img compare -f raw -F raw` of two files of one size: empty when equal, otherwise what
  // differs.
  static std::string CompareRaw(const std::string& a, const std::string& b);

  // The volume is left as a finished job leaves it: no marker of the machine, unmounted, and no
  // private folder of a disk the program opened. Adds a test failure otherwise.
  void ExpectVolumeReleased(const SimVm& vm) const;

 private:
  static std::string hostFile();
  // A file of the job's own under the jobs folder, by extension: "json" the job file, "out"
  // what the program printed.
  static std::string jobFile(const BackupSpec& job, const char* ext);
  // One change of the machine's disk (simhost change), `capacity` 0 keeping its size.
  void changeVm(const SimVm& vm, int disk, uint64_t capacity, const sim::DataSpec& data);

  error startVsphere(const std::vector<std::string>& extra);

  std::unique_ptr<sim::TazServer> taz_;
  std::vector<std::string> runEnv_;
  uint64_t memoryLimitMb_ = 0;
  size_t jobFileBytes_ = 0;
  Process vsphere_;
  int vspherePort_ = 0;
  std::string thumbprint_;
  std::map<std::string, std::string> datastores_;
  int vms_ = 0;
  int snapshots_ = 0;
  size_t runStartRequest_ = 0;  // the first request of the last run started
  uint64_t seed_ = 100;
};

// Platform::Start for a fixture's SetUp: ASSERT_TRUE(StartPlatform(env)) names the cause when
// the platform does not start.
::testing::AssertionResult StartPlatform(Platform& env);

// Once a document says the transfer is "COMPLETED", no later one says otherwise, and the last
// one says so. Adds a test failure otherwise.
void ExpectTransferEndsForGood(const std::vector<ojson>& docs);

// Checks one status post against the documented document: the URL and headers, compact JSON,
// the keys in order, the value sets, and the totals. Adds a test failure for each deviation.
void ExpectDocumentedPost(const sim::TazRequest& r);

// The close states disk i shows in `docs` (status documents in the order posted), as
// "closeState/dstCloseState", each change once.
std::vector<std::string> CloseSteps(const std::vector<ojson>& docs, size_t i);
// With two disks in flight, the third (whose source disk is opened by `thirdSourcePath`) is taken
// up only after one of the first two has sent its result and is being closed: in the status
// documents `docs` (in the order posted) and in the job's log. Adds a test failure otherwise.
void ExpectThirdDiskWaitsForAResult(const std::vector<ojson>& docs, const std::string& log,
                                    const std::string& thirdSourcePath);
// Both sides of a finished disk closed: the source, then the copy, then the outcome.
inline const std::vector<std::string> kBothSidesClosed = {"/", "closing/", "closing/closing", "done/"};

// The log lines containing `part`.
std::vector<std::string> LogLines(const std::string& log, const std::string& part);

// Every entry below `dir` with its type, size, time of change and content (a link's target), in
// one text: a folder that must stay untouched compares equal before and after.
std::string TreeState(const std::string& dir);

// The whole content of a file ("" when missing).
std::string ReadAll(const std::string& path);

// A JSON file's content; a test failure when it does not parse.
ojson ReadJsonFile(const std::string& path);
// `text`, a JSON object, with a first member "pad" that holds empty lists ("[[],[],...]"), so
// that it is exactly `bytes` long: the densest member a document can carry that no record
// has. REQUIRES: bytes leaves room for the member.
std::string PadJsonObject(const std::string& text, size_t bytes);

}  // namespace zelvane::jobtest

/*
 * Stands up a simulated platform inside a mount sandbox for the job tests, runs the program
 * against it as a child process, and checks what it leaves behind. Platform::Start must come
 * first: it writes the simulated host file and the configuration, starts the status server (taz_)
 * and the endpoint process, and records the thumbprint and port that the job builders copy into
 * every spec. CreateVm, changeVm and Snapshot edit the host file and keep the test-side SimVm in
 * step with it. StartRun/Finish, Run and RunVmFiles start the program through Process, which
 * forks, redirects output to a file, applies a memory limit and execs. The Expect helpers then
 * read the process output, the per-job log and the documents posted to taz_.
 */
#include "tests/backupjob/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "aes/passphrase.h"
#include "aes/testing/encrypt.h"
#include "backup/process.h"
#include "log/format.h"
#include "net/testcert.h"
#include "sim/host/simhost.h"
#include "sim/mount/mount_sandbox.h"
#include "tests/support/sandbox.h"

namespace zelvane::jobtest {
namespace {

// Fixed directories under /tmp; Start creates all four after entering or resetting the mount
// sandbox, so every Start finds them in place.
const char kHostDir[] = "/tmp/host";
const char kEtcDir[] = "/tmp/etc";
const char kLogDir[] = "/tmp/log";
const char kJobDir[] = "/tmp/jobs";

void writeText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

// Returns an object with the same members as text plus a leading "pad" array, exactly bytes long.
// fixed is the 8-byte head, the 2-byte tail, text without its "{", and the first "[]". The rest is
// split into ",[]" triples, with 0 to 2 spaces making up the remainder. Example: text {"a":1} (7
// bytes) gives fixed 18; for bytes 25, lists is 2 and one space is added, and the output is
// 8+1+2+6+2+6 = 25 bytes.
std::string PadJsonObject(const std::string& text, size_t bytes) {
  const std::string head = "{\"pad\":[", tail = "],";
  const size_t fixed = head.size() + tail.size() + text.size() - 1 + 2;  // with the first "[]"
  EXPECT_TRUE(text.starts_with("{") && bytes >= fixed) << text.substr(0, 40);
  const size_t lists = (bytes - fixed) / 3;
  std::string out;
  out.reserve(bytes);
  out += head;
  out.append(bytes - fixed - 3 * lists, ' ');
  out += "[]";
  for (size_t i = 0; i < lists; ++i) out += ",[]";
  out += tail;
  out.append(text, 1);
  return out;
}

// A parse failure is reported as a non-fatal failure naming the path, and whatever j then holds is
// returned.
ojson ReadJsonFile(const std::string& path) {
  ojson j;
  EXPECT_FALSE(parseJson(ReadAll(path), j)) << path;
  return j;
}

// Gives one line per entry: path, octal mode, size, modification time as seconds.nanoseconds, then
// the link target or the file's bytes. Two trees give equal strings only if all of these match.
// lstat keeps symlinks from being followed.
std::string TreeState(const std::string& dir) {
  std::string out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st;
    lstat(e.path().c_str(), &st);
    out += Sprintf("%s %o %d %d.%d ", e.path().string(), st.st_mode, static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec));
    if (e.is_symlink()) out += "-> " + std::filesystem::read_symlink(e.path()).string();
    else if (e.is_regular_file()) out += ReadAll(e.path());
    out += "\n";
  }
  return out;
}

// A file that cannot be opened yields an empty string. The polling helpers below count that as
// "not written yet".
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// For disk i, lists its "closeState/dstCloseState" pair across the documents, dropping consecutive
// repeats. Documents with fewer than i+1 disks are skipped. Example: "/", "/", "closing/", "done/"
// gives {"/", "closing/", "done/"}.
std::vector<std::string> CloseSteps(const std::vector<ojson>& docs, size_t i) {
  std::vector<std::string> out;
  for (const ojson& d : docs) {
    if (d["disks"].size() <= i) continue;
    std::string s = d["disks"][i]["closeState"].get<std::string>() + "/" + d["disks"][i]["dstCloseState"].get<std::string>();
    if (out.empty() || out.back() != s) out.push_back(s);
  }
  return out;
}

// With Concurrent = 2 from BackupJob, the third disk must not leave "pending" before disk 0 or 1
// has a close state. In the log it must not be opened before a close is logged.
void ExpectThirdDiskWaitsForAResult(const std::vector<ojson>& docs, const std::string& log,
                                    const std::string& thirdSourcePath) {
  // Returns docs.size() when no document matches. A close that never shows up therefore fails the
  // EXPECT_LT below.
  auto first = [&docs](const std::function<bool(const ojson&)>& pred) {
    size_t k = 0;
    while (k < docs.size() && !pred(docs[k])) ++k;
    return k;
  };
  size_t firstClose =
      first([](const ojson& d) { return d["disks"][0]["closeState"] != "" || d["disks"][1]["closeState"] != ""; });
  size_t thirdInit = first([](const ojson& d) { return d["disks"][2]["status"] != "pending"; });
  ASSERT_LT(thirdInit, docs.size());
  EXPECT_LT(firstClose, thirdInit) << "the third disk was taken up while two were in flight";
  // If no close is logged this is npos, which is larger than any found position, so the check
  // fails.
  size_t closed = log.find("was closed successfully");
  size_t opened = log.find("Opening source disk (" + thirdSourcePath + ")");
  ASSERT_NE(opened, std::string::npos) << log;
  EXPECT_LT(closed, opened) << "the third disk was opened before a disk had finished";
}

// Matches part anywhere in the line, not only at its start.
std::vector<std::string> LogLines(const std::string& log, const std::string& part) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) out.push_back(line);
  return out;
}

// ---- Process

Process::~Process() {
  // Kills and reaps a child that is still known, so no program outlives its test. Wait sets pid_
  // to -1, so a child that has already been reaped is not signalled.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// env holds changes passed to environmentWith, not a whole environment. memoryLimitMb is in MiB,
// and 0 means no limit.
error Process::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& outFile, uint64_t memoryLimitMb) {
  std::vector<std::string> changes = env;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Under a sanitizer the limit becomes the runtime's RSS option, joined to any existing options
  // with ":". Example: ASAN_OPTIONS=detect_leaks=0 and a limit of 512 give
  // "detect_leaks=0:hard_rss_limit_mb=512". The address-space limit stays 0 because sanitizer
  // runtimes reserve large shadow mappings.
  if (memoryLimitMb != 0) {
#if defined(__SANITIZE_ADDRESS__)
    const char* name = "ASAN_OPTIONS";
#else
    const char* name = "TSAN_OPTIONS";
#endif
    const char* given = std::getenv(name);
    changes.push_back(Sprintf("%s=%s%shard_rss_limit_mb=%d", name, given ? given : "", given && *given ? ":" : "",
                              memoryLimitMb));
  }
  const uint64_t addressSpaceLimit = 0;
#else
  // Converts MiB to bytes: 256 becomes 268435456.
  const uint64_t addressSpaceLimit = memoryLimitMb << 20;
#endif
  std::vector<std::string> args = argv, envs = environmentWith(changes);
  std::vector<char*> a = cStrings(args), e = cStrings(envs);
  // O_CLOEXEC keeps this descriptor out of any other child. The dup2 copies in this child do not
  // inherit the flag, so they survive execve.
  int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return Errorf("open %v: %v", outFile, std::strerror(errno));
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out);
    return Errorf("fork: %v", std::strerror(errno));
  }
  // Only async-signal-safe calls run between fork and exec. Standard input comes from /dev/null so
  // the program cannot wait on a read. Standard output and standard error share outFile, so r.out
  // holds both interleaved.
  if (pid == 0) {
    // The test process blocks no signal the program relies on; make sure of it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Soft and hard limits are equal so the child cannot raise its own limit. Allocations beyond
    // it then fail inside the program.
    if (addressSpaceLimit != 0) {
      const struct rlimit limit = {addressSpaceLimit, addressSpaceLimit};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(out);
  // pid_ is set only after a successful fork. After a failed Start, Wait returns -1, and Signal
  // and the destructor do nothing.
  pid_ = pid;
  return nullptr;
}

// Polls every 5 ms without blocking and retries on EINTR. At the deadline the child is killed and
// reaped, and the result is -1, the same as for a wait error. A normal exit returns its status,
// and a signal returns 128 plus its number (SIGKILL gives 137). A second Wait returns -1.
int Process::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  auto until = std::chrono::steady_clock::now() + limit;
  int st = 0;
  while (true) {
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

void Process::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

// ---- Platform

Platform::Platform() : taz_(std::make_unique<sim::TazServer>()) {}

// Stops the status server first, then gives the endpoint 20 s to end on SIGTERM before Wait kills
// it. This leaves nothing for vsphere_'s own destructor to do.
Platform::~Platform() {
  taz_->Stop();
  vsphere_.Signal(SIGTERM);
  vsphere_.Wait(std::chrono::seconds(20));
}

// The order matters: the sandbox must exist before the directories and share are made, and the
// certificate and host file must exist before the endpoint starts reading them.
error Platform::Start(const std::string& conf, const std::string& simConf) {
  sim::MountSandboxOptions opts;  // /voririr and /tmp on fresh tmpfs, a proxy address
  // static, so the sandbox is entered once per test process; every later Start, from any Platform,
  // only resets it.
  static bool entered = false;
  if (!entered) {
    if (error e = sim::enterMountSandbox(opts)) return e;
    entered = true;
  } else {
    sim::resetMountSandbox(opts);
  }
  for (const char* d : {kHostDir, kEtcDir, kLogDir, kJobDir}) std::filesystem::create_directories(d);
  sim::addSimShare(kStorageHost, kSharePath);

  TestCert cert = makeTestCert(kEtcDir, "vcenter.sim");
  if (cert.certFile.empty()) return Errorf("cannot make the vSphere endpoint's certificate");
  // BackupJob copies this into each spec's ServerThumbPrint. The certificate is made anew on every
  // Start.
  thumbprint_ = cert.thumbprint;
  datastores_[kDatastore] = std::string(kHostDir) + "/" + kDatastore;
  std::string why;
  if (!sim::CreateHost(hostFile(), kVcUser, kVcPassword, thumbprint_, {{kDatastore, datastores_[kDatastore]}}, &why))
    return Errorf("simulated host: %v", why);
  WriteConfig(conf, simConf);

  sim::TazOptions t;
  t.httpsPort = -1;
  if (error e = taz_->Start(t)) return e;

  return startVsphere({});
}

// Takes effect only for runs started afterwards, through StartRun and RunVmFiles.
void Platform::SetRunSettings(std::vector<std::string> env, uint64_t memoryLimitMb) {
  runEnv_ = std::move(env);
  memoryLimitMb_ = memoryLimitMb;
}

// The endpoint may come back on another port. Specs built before the restart keep the old
// vspherePort_ and must be rebuilt.
error Platform::RestartVsphere(const std::vector<std::string>& extra) {
  vsphere_.Signal(SIGTERM);
  vsphere_.Wait(std::chrono::seconds(20));
  return startVsphere(extra);
}

error Platform::startVsphere(const std::vector<std::string>& extra) {
  const std::string etc = kEtcDir;
  std::vector<std::string> argv = {buildPath("sim/vsphere/vsphere-sim"), "-host", std::string(kHostDir) + "/host.json",
                                   "-tlscert", etc + "/cert.pem", "-tlskey", etc + "/key.pem",
                                   "-page-length", "4194304"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const std::string out = etc + "/vsphere.out";
  if (error e = vsphere_.Start(argv, {}, out)) return e;
  // The endpoint prints its URL once it accepts connections.
  for (int i = 0; i < 3000; ++i) {
    std::string text = ReadAll(out);
    size_t nl = text.find('\n');
    if (nl != std::string::npos && text.rfind("https://", 0) == 0) {
      std::string url = text.substr(0, nl);
      size_t colon = url.rfind(':');
      vspherePort_ = std::stoi(url.substr(colon + 1));
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Errorf("the vSphere endpoint did not start: %v", ReadAll(out));
}

// Both files are rewritten in full, so each call replaces the conf and simConf of the previous
// call.
void Platform::WriteConfig(const std::string& conf, const std::string& simConf) {
  writeText(std::string(kEtcDir) + "/vddk.conf",
            "# the simulated disk library\nsim.host = " + std::string(kHostDir) + "/host.json\n" + simConf);
  // Failures of a disk open are final at once, and nothing waits long.
  writeText(std::string(kEtcDir) + "/zelvane.conf",
            "diskOpenRetryTimes = 0\ndiskOpenRetryInterval = 1\ndiskOpenTimeoutSec = 60\n" + conf);
}

std::string Platform::shareDir() const {
  return std::string(sim::kSimMountRoot) + "/exports/" + kStorageHost + kSharePath;
}

// Slashes in the share path become underscores. For a share "/b/c", host "h" and session 7, the
// result would be "/voririr/voririr__b_c_h_7".
std::string Platform::MountPoint(uint64_t jobSession) {
  std::string share = kSharePath;
  for (char& c : share)
    if (c == '/') c = '_';
  return Sprintf("/voririr/voririr_%s_%s_%d", share, kStorageHost, jobSession);
}

// "[ds] dir/f.vmdk" becomes datastores_["ds"] + "/dir/f.vmdk", with spaces after "]" dropped. at()
// throws for a datastore Start did not register.
std::string Platform::ResolveHostPath(const std::string& dsPath) const {
  size_t open = dsPath.find('['), close = dsPath.find(']');
  std::string ds = dsPath.substr(open + 1, close - open - 1);
  std::string rest = dsPath.substr(close + 1);
  rest.erase(0, rest.find_first_not_of(' '));
  return datastores_.at(ds) + "/" + rest;
}

// "a/b.vmdk" becomes "a/b-flat.vmdk". The name needs a dot, because substr from npos throws
// std::out_of_range.
std::string Platform::FlatOf(const std::string& descriptor) {
  size_t dot = descriptor.rfind('.');
  return descriptor.substr(0, dot) + "-flat" + descriptor.substr(dot);
}

// Puts the datastore-relative part of the disk path under the share: "[ds] vm/vm.vmdk" becomes
// shareDir() + "/vm/vm.vmdk".
std::string Platform::CopyDescriptor(const SimDisk& d) const {
  std::string rest = d.path.substr(d.path.find(']') + 1);
  rest.erase(0, rest.find_first_not_of(' '));
  return shareDir() + "/" + rest;
}

// onShare must begin with shareDir(). That prefix is replaced by the mount point.
std::string Platform::OnTheVolume(const std::string& onShare) const {
  return MountPoint() + onShare.substr(shareDir().size());
}

// The timestamp ends in the current epoch milliseconds, so successive specs differ. Port and
// thumbprint come from Start, so call this only after Start.
BackupSpec Platform::BackupJob(const SimVm& vm) const {
  BackupSpec s;
  s.Timestamp = Sprintf("2026-12-14 10:00 %d", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
  s.JobSessionId = kJobSession;
  s.Type = "backup";
  s.UserSessionId = Encrypt(jobSpecPassphrase(), kUserSession);
  s.VmSessionId = kVmSession;
  // Two disks at a time; ExpectThirdDiskWaitsForAResult depends on this.
  s.Concurrent = 2;
  s.Source.Server = "127.0.0.1";
  s.Source.ServerPort = static_cast<uint32_t>(vspherePort_);
  s.Source.ServerThumbPrint = thumbprint_;
  s.Source.Username = kVcUser;
  s.Source.Password = Encrypt(jobSpecPassphrase(), kVcPassword);
  s.Source.EsxVersion = "7.0.3";
  s.Source.VmMoId = vm.moRef;
  s.Source.VmName = vm.name;
  s.Source.SnapshotId = vm.snapshot;
  for (const SimDisk& d : vm.disks) {
    DiskSpec ds;
    // CreateVm gives keys from 2000, so key 2000 becomes "Hard disk 1".
    ds.Label = Sprintf("Hard disk %d", d.key - 1999);
    ds.SourceDeviceKey = d.key;
    ds.ChangeId = d.changeId;
    ds.PrevChangeId = "*";
    ds.SourceUuid = d.uuid;
    ds.SourcePath = d.path;
    ds.SnapshotPath = d.snapshotPath;
    ds.TotalBytes = d.bytes;
    s.Disks.push_back(ds);
  }
  s.PolicyName = "nightly";
  s.TransportModes = "nbdssl:nbd";
  s.NfsInfo[kDatastore] = NfsInfo{kStorageHost, kSharePath, {}};
  s.VmxPath = Sprintf("[%s] %s/%s.vmx", kDatastore, vm.name, vm.name);
  s.VmxData = "ZGlzcGxheU5hbWUgPSAidm0iCg==";  // displayName = "vm"
  s.LocalMount = true;
  return s;
}

// The destination is the same endpoint as the source but the machine into. Disks are paired by
// index, and any disk without a partner keeps an empty DestinationPath.
BackupSpec Platform::BackupJobInto(const SimVm& vm, const SimVm& into) const {
  BackupSpec s = BackupJob(vm);
  s.LocalMount = false;
  s.Destination = s.Source;
  s.Destination.VmMoId = into.moRef;
  s.Destination.VmName = into.name;
  s.Destination.SnapshotId = "";
  for (size_t i = 0; i < s.Disks.size() && i < into.disks.size(); ++i) {
    s.Disks[i].DestinationPath = into.disks[i].path;
  }
  return s;
}

// The machine, keys and labels come from into; uuids and stored copies come from vm. StoragePath
// is relative to the share: "[ds] a/a.vmdk" becomes "a/a.vmdk". NfsInfo is keyed by each disk's
// source uuid, not by datastore.
BackupSpec Platform::RestoreJob(const SimVm& vm, const SimVm& into) const {
  BackupSpec s = BackupJob(into);
  s.Type = "restore";
  s.Source.SnapshotId.clear();
  s.NfsInfo.clear();
  s.VmxPath.clear();
  s.VmxData.clear();
  s.LocalMount = false;
  for (size_t i = 0; i < s.Disks.size() && i < vm.disks.size(); ++i) {
    DiskSpec& d = s.Disks[i];
    d.SourceUuid = vm.disks[i].uuid;
    d.StoragePath = CopyDescriptor(vm.disks[i]).substr(shareDir().size() + 1);
    d.DestinationPath = d.StoragePath;
    s.NfsInfo[d.SourceUuid] = NfsInfo{kStorageHost, kSharePath, {}};
  }
  return s;
}

GetVMConfigFiles Platform::VmFilesRequest(const SimVm& vm) const {
  GetVMConfigFiles r;
  r.VmId = vm.moRef;
  r.JobSessionId = kJobSession;
  r.NfsInfo[kDatastore] = NfsInfo{kStorageHost, kSharePath, {}};
  r.VmxPath = Sprintf("[%s] %s/%s.vmx", kDatastore, vm.name, vm.name);
  r.VmxfPath = Sprintf("[%s] %s/%s.vmxf", kDatastore, vm.name, vm.name);
  r.NvramPath = Sprintf("[%s] %s/%s.nvram", kDatastore, vm.name, vm.name);
  return r;
}

RunResult Platform::RunVmFiles(const GetVMConfigFiles& request, std::chrono::milliseconds limit,
                               const std::vector<std::string>& env, const std::string& program) {
  // The output file is the request file with "json" swapped for "out": ".../5-vm-41-files.json"
  // gives ".../5-vm-41-files.out".
  const std::string file = Sprintf("%s/%d-%s-files.json", kJobDir, request.JobSessionId, request.VmId);
  const std::string out = file.substr(0, file.size() - 4) + "out";
  writeText(file, encodeJson(request, 4));
  RunResult r;
  Process p;
  // Unlike StartRun, this does not add ProgramEnv; only runEnv_ and then env are used.
  std::vector<std::string> allEnv = runEnv_;
  allEnv.insert(allEnv.end(), env.begin(), env.end());
  if (error e = p.Start({program.empty() ? buildPath("zelvane/zelvane") : program, "--getvmfiles", file}, allEnv, out,
                        memoryLimitMb_)) {
    // A start failure is reported as text in r.out, and the status is left unset.
    r.out = e.Error();
    return r;
  }
  r.status = p.Wait(limit);
  // The program's output and its log go to the same file here, so both fields hold the same text.
  r.out = r.log = ReadAll(out);
  return r;
}

// Each job has files of its own, so that runs of several machines or sessions can go at once.
std::string Platform::jobFile(const BackupSpec& job, const char* ext) {
  return Sprintf("%s/%d-%s.%s", kJobDir, job.JobSessionId, job.Source.VmMoId, ext);
}

error Platform::StartRun(const BackupSpec& job, Process& p, const std::vector<std::string>& extraEnv,
                        const std::string& program) {
  // Counts the requests recorded so far. WaitForStatus then looks only at documents posted by this
  // run.
  runStartRequest_ = taz_->Requests().size();
  const std::string file = jobFile(job, "json");
  const std::string text = encodeJson(job, 4);
  // When jobFileBytes_ is nonzero, the spec is padded to exactly that many bytes.
  writeText(file, jobFileBytes_ ? PadJsonObject(text, jobFileBytes_) : text);
  // Order: ProgramEnv, then runEnv_, then the caller's extraEnv.
  std::vector<std::string> env = ProgramEnv();
  env.insert(env.end(), runEnv_.begin(), runEnv_.end());
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  return p.Start({program.empty() ? buildPath("zelvane/zelvane") : program, file}, env, jobFile(job, "out"),
                 memoryLimitMb_);
}

std::vector<std::string> Platform::ProgramEnv() {
  return {
      "VDDK_HOME=" + buildPath("sim/vixdisklib"),
      std::string("VDDK_CONFIG_FILE=") + kEtcDir + "/vddk.conf",
      std::string("QOR_ZELVANE_LOG_FOLDER=") + kLogDir,
      "QOR_RABBITMQ_SERVER=localhost",
      std::string("API_TOKEN=") + kApiToken,
  };
}

RunResult Platform::Finish(Process& p, const BackupSpec& job, std::chrono::milliseconds limit) {
  RunResult r;
  r.status = p.Wait(limit);
  r.out = ReadAll(jobFile(job, "out"));
  r.log = ReadAll(LogFile(job));
  return r;
}

std::string Platform::LogFile(const BackupSpec& job) {
  return Sprintf("%s/%d/%s-%s.log", kLogDir, job.JobSessionId, job.Source.VmName, job.Source.VmMoId);
}

// Polls up to 6000 times at 10 ms, about 60 s. from skips text already in the log, so only a later
// line can match.
bool Platform::WaitForLogLine(const BackupSpec& job, const std::string& part, size_t from) {
  for (int i = 0; i < 6000; ++i) {
    if (ReadAll(LogFile(job)).find(part, from) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

RunResult Platform::Run(const BackupSpec& job, std::chrono::milliseconds limit) {
  Process p;
  if (error e = StartRun(job, p)) {
    RunResult r;
    r.out = e.Error();
    return r;
  }
  return Finish(p, job, limit);
}

// Returns an empty ojson when nothing with a status was posted.
ojson Platform::LastStatus() const {
  auto docs = StatusDocuments();
  return docs.empty() ? ojson() : docs.back();
}

// Markers are share entries starting with "." + moRef + ".". Any /tmp entry starting with
// kCopySide counts as a disk's leftover folder.
void Platform::ExpectVolumeReleased(const SimVm& vm) const {
  std::string marker = Sprintf("%s/.%s.", shareDir(), vm.moRef);
  for (const auto& e : std::filesystem::directory_iterator(shareDir()))
    EXPECT_NE(e.path().string().rfind(marker, 0), 0u) << "marker left: " << e.path();
  EXPECT_FALSE(std::filesystem::exists(MountPoint())) << "the mount point stays";
  const std::string copySide = kCopySide;
  for (const auto& e : std::filesystem::directory_iterator("/tmp"))
    EXPECT_NE(e.path().string().rfind(copySide, 0), 0u) << "a disk's private folder is left: " << e.path();
}

// Keeps only POST bodies that parse to an object with a "status" member. Log messages therefore
// drop out unless they also carry a status.
std::vector<ojson> Platform::StatusDocuments(size_t fromRequest) const {
  std::vector<ojson> out;
  const std::vector<sim::TazRequest> requests = taz_->Requests();
  for (size_t i = fromRequest; i < requests.size(); ++i) {
    const sim::TazRequest& r = requests[i];
    ojson j;
    if (r.method == "POST" && !parseJson(r.body, j) && j.is_object() && j.contains("status")) out.push_back(j);
  }
  return out;
}

// Covers every request since the server started, not just the current run.
std::vector<std::string> Platform::LogMessages() const {
  std::vector<std::string> out;
  for (const sim::TazRequest& r : taz_->Requests()) {
    ojson j;
    if (r.method == "POST" && !parseJson(r.body, j) && j.is_object() && j.contains("log"))
      out.push_back(j["log"].get<std::string>());
  }
  return out;
}

// Returns an empty string when the images match, otherwise a description. Sizes are compared first
// only when both can be read: 4 MiB against 5 MiB gives "sizes differ: 4194304 and 5242880 bytes".
std::string Platform::CompareRaw(const std::string& a, const std::string& b) {
  // qemu-img takes a longer image whose tail holds zeros for the same; a copy is not.
  std::error_code ea, eb;
  const uintmax_t sizeA = std::filesystem::file_size(a, ea), sizeB = std::filesystem::file_size(b, eb);
  if (!ea && !eb && sizeA != sizeB) return Sprintf("sizes differ: %d and %d bytes", sizeA, sizeB);
  CommandResult r;
  Command c;
  c.path = "/usr/bin/qemu-img";
  c.args = {"compare", "-f", "raw", "-F", "raw", a, b};
  error e = runCommand(c, r);
  return e ? e.Error() + ": " + r.output : "";
}

std::string Platform::hostFile() { return std::string(kHostDir) + "/host.json"; }

// moRefs count from vm-41. Disk 0 is name.vmdk, and disk i is name_i.vmdk. Pieces are
// capacity/kPieceBytes times dataFraction, truncated: 10 pieces' worth at 0.25 gives 2. The
// closing Snapshot fills snapshot, snapshotPath and changeId, which BackupJob needs.
SimVm Platform::CreateVm(const std::string& name, const std::vector<uint64_t>& diskBytes, double dataFraction) {
  SimVm vm;
  vm.moRef = Sprintf("vm-%d", 40 + static_cast<int>(++vms_));
  vm.name = name;
  std::vector<sim::NewDisk> disks;
  for (size_t i = 0; i < diskBytes.size(); ++i) {
    sim::NewDisk d;
    d.path = i == 0 ? Sprintf("[%s] %s/%s.vmdk", kDatastore, name, name)
                    : Sprintf("[%s] %s/%s_%d.vmdk", kDatastore, name, name, i);
    d.key = 2000 + static_cast<int64_t>(i);
    d.capacity = diskBytes[i];
    d.data.pieceSize = kPieceBytes;
    d.data.pieces = static_cast<uint64_t>(static_cast<double>(diskBytes[i] / kPieceBytes) * dataFraction);
    disks.push_back(d);
    SimDisk sd;
    sd.key = static_cast<int32_t>(d.key);
    sd.path = d.path;
    sd.bytes = d.capacity;
    sd.uuid = Sprintf("6000C29%d-%s-%d", vms_, name, i);
    vm.disks.push_back(sd);
  }
  std::string why;
  EXPECT_TRUE(sim::CreateVm(hostFile(), vm.moRef, name, disks, 7 * vms_, &why)) << why;
  Snapshot(vm);
  return vm;
}

namespace {

std::vector<sim::Area> simAreas(const std::vector<DiskChangeExtent>& areas) {
  std::vector<sim::Area> out;
  for (const auto& a : areas) out.push_back({a.Start, a.Length});
  return out;
}

}  // namespace

// Every change gets a fresh seed from ++seed_. The change list the simulation returns is not used.
void Platform::changeVm(const SimVm& vm, int disk, uint64_t capacity, const sim::DataSpec& data) {
  std::vector<sim::DiskChange> changes;
  std::string why;
  EXPECT_TRUE(sim::ChangeVm(hostFile(), vm.moRef, {std::to_string(vm.disks[disk].key)}, capacity, data, ++seed_,
                            &changes, &why))
      << why;
}

void Platform::ChangeDisk(const SimVm& vm, int disk, const std::vector<DiskChangeExtent>& areas) {
  sim::DataSpec data;
  data.areas = simAreas(areas);
  changeVm(vm, disk, 0, data);
}

void Platform::ReleaseAreas(const SimVm& vm, int disk, const std::vector<DiskChangeExtent>& areas) {
  sim::DataSpec data;
  data.released = simAreas(areas);
  changeVm(vm, disk, 0, data);
}

void Platform::ResizeDisk(SimVm& vm, int disk, uint64_t bytes) {
  changeVm(vm, disk, bytes, sim::DataSpec{});
  // Keeps the test-side size in step, so later specs carry the new TotalBytes.
  vm.disks[disk].bytes = bytes;
}

// Each disk takes the snapshot path with its key and the last change id from that path's change
// log. A failed ASSERT returns early and leaves the remaining disks unchanged.
void Platform::Snapshot(SimVm& vm) {
  vm.snapshot = Sprintf("snapshot-%d", ++snapshots_);
  std::vector<sim::HostDisk> taken;
  std::string why;
  ASSERT_TRUE(sim::TakeSnapshot(hostFile(), vm.moRef, vm.snapshot, vm.snapshot, &taken, &why)) << why;
  for (SimDisk& d : vm.disks) {
    for (const auto& t : taken)
      if (t.key == d.key) d.snapshotPath = t.path;
    sim::ChangeLog log;
    ASSERT_TRUE(sim::LoadChangeLog(sim::ChangeLogPath(ResolveHostPath(d.snapshotPath)), &log, &why)) << why;
    ASSERT_FALSE(log.epochs.empty());
    d.changeId = log.epochs.back().changeId;
  }
}

namespace {
const char kDiskTaskHold[] = "/tmp/etc/disk-task-hold";
}  // namespace

// Replaces both configuration files, dropping any earlier conf. The hold file is removed before
// the run and created only after the signal's results are checked, and then the run is finished.
RunResult Platform::RunSignalledBeforeTheDiskTaskReports(const BackupSpec& job, const std::string& startLine,
                                                         int sig) {
  WriteConfig("", Sprintf("sim.modeHoldFile = %s\n", kDiskTaskHold));
  std::filesystem::remove(kDiskTaskHold);
  Process p;
  EXPECT_FALSE(StartRun(job, p));
  if (WaitForLogLine(job, startLine)) {
    // The log size at signal time serves as the offset, so only a COMPLETED line written after the
    // signal counts.
    const size_t signalled = ReadAll(LogFile(job)).size();
    p.Signal(sig);
    EXPECT_TRUE(WaitForLogLine(job, "[I] ProxyStatus set to: COMPLETED", signalled));
  } else {
    ADD_FAILURE() << "no disk task came to report its start";
  }
  writeText(kDiskTaskHold, "");
  return Finish(p, job);
}

// Once one document shows COMPLETED, every later one must too, and the last must show it in any
// case.
void ExpectTransferEndsForGood(const std::vector<ojson>& docs) {
  ASSERT_FALSE(docs.empty());
  bool ended = false;
  for (const ojson& d : docs) {
    ended = ended || d["proxyStatus"] == "COMPLETED";
    if (ended) {
      EXPECT_EQ(d["proxyStatus"], "COMPLETED") << d;
    }
  }
  EXPECT_EQ(docs.back()["proxyStatus"], "COMPLETED") << docs.back();
}

// Every 2 ms for up to a minute, rescans all documents posted since the last StartRun.
bool Platform::WaitForStatus(const std::function<bool(const ojson&)>& pred) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < until) {
    for (const ojson& d : StatusDocuments(runStartRequest_)) {
      if (pred(d)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Returns false without signalling if no document matches within the minute. Otherwise the signal
// arrives while a post is held, and the normal delay returns 200 ms later.
bool Platform::SignalDuringPost(Process& p, const std::function<bool(const ojson&)>& pred, int sig) {
  if (!WaitForStatus(pred)) return false;
  taz_->SetDelay(std::chrono::minutes(1));  // the post that matched waits on
  p.Signal(sig);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  taz_->SetDelay(kPostDelay);
  return true;
}

::testing::AssertionResult StartPlatform(Platform& env) {
  if (error e = env.Start()) return ::testing::AssertionFailure() << "platform: " << e.Error();
  return ::testing::AssertionSuccess();
}

// ---- The documented status post

void ExpectDocumentedPost(const sim::TazRequest& r) {
  SCOPED_TRACE(r.body);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, Sprintf("/vmbackupstatus/localhost/%s/%s", kUserSession, kVmSession));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.header("x-vadpproxy-apitoken"), kApiToken);

  ojson j;
  ASSERT_FALSE(parseJson(r.body, j));
  ASSERT_TRUE(j.is_object());
  // The parsed body must dump back to the exact bytes posted.
  EXPECT_EQ(jsonDump(j), r.body) << "compact JSON with the program's escaping";
  if (j.contains("log")) {  // a log message: {"log", "level"}
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"log", "level"}));
    EXPECT_TRUE(j["log"].is_string());
    EXPECT_TRUE(j["level"].is_number_unsigned());
    return;
  }

  // Key order is checked as well as key set: status, proxyStatus, error only when present, then
  // the five totals.
  std::vector<std::string> want = {"status", "proxyStatus"};
  if (j.contains("error")) want.push_back("error");
  for (const char* k : {"percentage", "totalBytes", "changedBytes", "processedBytes", "disks"}) want.push_back(k);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  ASSERT_EQ(keys, want);

  static const std::set<std::string> jobStates = {"running", "complete", "failed", "cancelled", "terminated"};
  static const std::set<std::string> proxyStates = {"INITIALIZING", "TRANSFERRING", "COMPLETED"};
  EXPECT_TRUE(jobStates.count(j["status"].get<std::string>())) << j["status"];
  EXPECT_TRUE(proxyStates.count(j["proxyStatus"].get<std::string>())) << j["proxyStatus"];
  if (j.contains("error")) {
    std::vector<std::string> ek;
    for (auto it = j["error"].begin(); it != j["error"].end(); ++it) ek.push_back(it.key());
    EXPECT_EQ(ek, (std::vector<std::string>{"code", "desc"}));
    // An error is allowed only with a job status other than complete.
    EXPECT_NE(j["status"], "complete");
  }
  for (const char* k : {"percentage", "totalBytes", "changedBytes", "processedBytes"})
    EXPECT_TRUE(j[k].is_number_unsigned()) << k;
  ASSERT_TRUE(j["disks"].is_array());

  static const std::vector<std::string> diskKeys = {
      "status",          "closeState",   "dstCloseState",   "label",          "sourceDeviceKey",
      "changeId",        "sourceUuid",   "destinationUuid", "sourcePath",     "snapshotPath",
      "destinationPath", "totalBytes",   "changedBytes",    "processedBytes", "srcTransportMode",
      "dstTransportMode", "srcReadTime", "dstWriteTime",    "transferDuration"};
  static const std::set<std::string> diskStates = {"pending", "initializing", "running", "complete", "failed",
                                                   "cancelled"};
  static const std::set<std::string> closeStates = {"",     "closing",       "done", "source_failed",
                                                    "destination_failed", "both_failed"};
  // A disk whose keys are wrong is skipped and not summed, so the totals check below also reports
  // it.
  uint64_t total = 0, changed = 0;
  for (const ojson& d : j["disks"]) {
    std::vector<std::string> dk;
    for (auto it = d.begin(); it != d.end(); ++it) dk.push_back(it.key());
    EXPECT_EQ(dk, diskKeys);
    if (dk != diskKeys) continue;
    EXPECT_TRUE(diskStates.count(d["status"].get<std::string>())) << d["status"];
    EXPECT_TRUE(closeStates.count(d["closeState"].get<std::string>())) << d["closeState"];
    // Destination close states are narrower than source ones: only empty or "closing".
    EXPECT_TRUE(d["dstCloseState"] == "" || d["dstCloseState"] == "closing");
    EXPECT_TRUE(d["sourceDeviceKey"].is_number_integer());
    for (const char* k : {"totalBytes", "changedBytes", "processedBytes", "srcReadTime", "dstWriteTime",
                          "transferDuration"})
      EXPECT_TRUE(d[k].is_number_unsigned()) << k;
    total += d["totalBytes"].get<uint64_t>();
    changed += d["changedBytes"].get<uint64_t>();
  }
  // Top-level total and changed bytes must equal the sums over the disks.
  EXPECT_EQ(j["totalBytes"].get<uint64_t>(), total);
  EXPECT_EQ(j["changedBytes"].get<uint64_t>(), changed);
}

}  // namespace zelvane::jobtest

// Shared by the binding's tests and benchmark: a log capture, temporary folders, flat disks
// on files, a simulated host, and the simulated library started under a configuration of
// the test's choosing.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "sim/vixdisklib/descriptor.h"
#include "sim/vixdisklib/host.h"
#include "vddk/vddk.h"

namespace zelvane::vddk::testing {

// Every log line the program writes, kept in memory. Installed as the only output.
class LogCapture {
 public:
  struct Line {
    int level;
    std::string text;  // with the level tag, e.g. "[I] ..."
    std::thread::id thread;
  };

  static LogCapture& Get() {
    static LogCapture* c = [] {
      auto* cap = new LogCapture;
      Register("capture", [cap] { return std::make_unique<Adapter>(cap); });
      Logger.SetLogger("capture");
      Logger.SetLevel(LevelDebug);
      return cap;
    }();
    return *c;
  }

  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    lines_.clear();
    hook_ = nullptr;
  }
  // Calls `hook` with every later line, on the thread that logs it, after the line is kept
  // (a test may block or signal there to order events between threads). Clear removes it.
  void OnLine(std::function<void(const Line&)> hook) {
    std::lock_guard<std::mutex> l(mu_);
    hook_ = std::make_shared<std::function<void(const Line&)>>(std::move(hook));
  }
  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  // Texts of the lines that contain `part`.
  std::vector<std::string> Matching(const std::string& part) {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.text.find(part) != std::string::npos) out.push_back(l.text);
    }
    return out;
  }
  bool Has(const std::string& part) { return !Matching(part).empty(); }
  // Everything, one line each, for failure messages.
  std::string Dump() {
    std::string out;
    for (const auto& l : Lines()) out += l.text + "\n";
    return out;
  }

 private:
  class Adapter : public LogAdapter {
   public:
    explicit Adapter(LogCapture* c) : c_(c) {}
    void Destroy() override {}
    void Flush() override {}
    error Init(const std::string&) override { return nullptr; }
    error WriteMsg(LogTime, const std::string& msg, int level) override {
      Line line{level, msg, std::this_thread::get_id()};
      std::shared_ptr<std::function<void(const Line&)>> hook;
      {
        std::lock_guard<std::mutex> l(c_->mu_);
        c_->lines_.push_back(line);
        hook = c_->hook_;
      }
      if (hook && *hook) (*hook)(line);
      return nullptr;
    }

   private:
    LogCapture* c_;
  };

  std::mutex mu_;
  std::vector<Line> lines_;                                  // GUARDED_BY(mu_)
  std::shared_ptr<std::function<void(const Line&)>> hook_;  // GUARDED_BY(mu_)
};

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zelvane-vddk-XXXXXX";
    path_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, data.data(), data.size());
  ::close(fd);
}

inline std::string readFile(const std::string& path) {
  std::string out;
  sim::ReadSmallFile(path, 64 << 20, &out);
  return out;
}

// Writes `data` into a file at byte `offset` (the file grows as needed).
inline void pwriteFile(const std::string& path, uint64_t offset, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
  ::close(fd);
}

inline std::string preadFile(const std::string& path, uint64_t offset, size_t n) {
  std::string out(n, '\0');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  ssize_t got = ::pread(fd, out.data(), n, static_cast<off_t>(offset));
  ::close(fd);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

inline std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// A flat disk pair: <dir>/<name>.vmdk and its sparse data file <name>-flat.vmdk of
// capacityBytes. Returns the descriptor's path.
inline std::string makeFlatDisk(const std::string& dir, const std::string& name, uint64_t capacityBytes,
                                sim::DiskIdentity id = {}) {
  if (id.uuid.empty()) id.uuid = "60 00 c2 9a 4b 1e 8d 2f-71 0c 55 e3 92 aa 10 4f";
  std::string desc = dir + "/" + name + ".vmdk";
  std::string flat = dir + "/" + name + "-flat.vmdk";
  writeFile(desc, sim::FormatDescriptor(id, capacityBytes, name + "-flat.vmdk", 0x1234567));
  writeFile(flat, "");
  (void)!::truncate(flat.c_str(), static_cast<off_t>(capacityBytes));
  return desc;
}

// The simulated library, started for one test with the given "sim." lines in its
// configuration file. Shutdown and unset on destruction.
class SimLibrary {
 public:
  explicit SimLibrary(const std::string& configLines = "") {
    LogCapture::Get();
    const char* build = std::getenv("ZELVANE_BUILD_DIR");
    home_ = std::string(build ? build : ".") + "/sim/vixdisklib";
    config_ = dir_ / "vixdisklib.conf";
    writeFile(config_, "# written by the test\ntempDirectory = /tmp\n" + configLines + "\n");
    ::setenv("VDDK_HOME", home_.c_str(), 1);
    ::setenv("VDDK_CONFIG_FILE", config_.c_str(), 1);
  }
  ~SimLibrary() {
    Shutdown();
    ::unsetenv("VDDK_HOME");
    ::unsetenv("VDDK_CONFIG_FILE");
  }
  Err Start() { return Initialize(); }

  const std::string& home() const { return home_; }
  const std::string& configFile() const { return config_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string home_;
  std::string config_;
};

// A simulated host with one datastore and one VM ("vm-42", "db01") with two disks and a
// snapshot ("snapshot-7") of the first.
struct SimHost {
  static constexpr const char* kUser = "administrator@vsphere.local";
  static constexpr const char* kPassword = "s3cret-Pa55";
  static constexpr const char* kThumbprint = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01";

  explicit SimHost(const TempDir& dir) {
    std::string ds = dir / "ds1";
    hostFile = dir / "host.json";
    makeFlatDisk(ds + "/db01", "db01", 8 << 20);
    makeFlatDisk(ds + "/db01", "db01_1", 4 << 20);
    makeFlatDisk(ds + "/db01", "db01-snapshot-7", 8 << 20);
    sim::Host h;
    h.user = kUser;
    h.password = kPassword;
    h.thumbprint = kThumbprint;
    h.datastores = {{"datastore1", ds}};
    sim::HostVm vm;
    vm.moRef = "vm-42";
    vm.name = "db01";
    vm.disks = {{2000, "[datastore1] db01/db01.vmdk"}, {2001, "[datastore1] db01/db01_1.vmdk"}};
    vm.snapshots = {{"snapshot-7", "backup", {{2000, "[datastore1] db01/db01-snapshot-7.vmdk"}}}};
    h.vms = {vm};
    std::string why;
    sim::SaveHost(hostFile, h, &why);
    dataPath = ds + "/db01/db01-flat.vmdk";
  }

  ConnParams params() const {
    ConnParams p;
    p.VmMoId = "vm-42";
    p.VmName = "db01";
    p.ServerName = "vc.example.test";
    p.ThumbPrint = kThumbprint;
    p.Port = 443;
    p.UserName = kUser;
    p.Password = kPassword;
    return p;
  }

  std::string hostFile;
  std::string dataPath;  // data file of [datastore1] db01/db01.vmdk
};

}  // namespace zelvane::vddk::testing

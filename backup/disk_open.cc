#include "backup/disk_open.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "backup/dest_disk.h"
#include "backup/errors.h"
#include "backup/fsutil.h"
#include "backup/process.h"
#include "backup/volume_path.h"
#include "log/logger.h"
#include "vddk/alias.h"

namespace zelvane {
namespace {

OpenRetryPause& retryPause() {
  static OpenRetryPause pause;
  return pause;
}

void pauseBeforeRetry(uint64_t seconds) {
  if (retryPause()) {
    retryPause()(seconds);
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// Whether something stands at a lock's place on a volume (a link there counts, never followed).
bool lockOnVolume(const VolumePath& lock) {
  struct stat st;
  return !statInVolume(lock, st) || errno == ELOOP;
}

// A lock file left by a run that ended without closing the disk; the job allows removing it.
// On a volume it is removed beneath the volume's mount point only.
void removeStaleLock(const std::string& path, const std::string& volume) {
  const std::string lockPath = path + ".lck";
  if (!volume.empty()) {
    const VolumePath lock{volume, lockPath};
    if (!lockOnVolume(lock)) return;
    Logger.Info("Found " + lockPath);
    if (error e = removeAllInVolume(lock)) {
      Logger.Info(lockPath + " failed to remove with error: " + e.Error());
    } else {
      Logger.Info(lockPath + " is removed successfully.");
    }
    return;
  }
  struct stat st;
  if (lstat(lockPath.c_str(), &st) != 0) return;
  Logger.Info("Found " + lockPath);
  std::error_code ec;
  std::filesystem::remove_all(lockPath, ec);
  if (ec) {
    Logger.Info(lockPath + " failed to remove with error: remove " + lockPath + ": " + ec.message());
  } else {
    Logger.Info(lockPath + " is removed successfully.");
  }
}

using opener = std::function<std::pair<vddk::ConnDiskPtr, Err>()>;
using pathOpener = std::function<std::pair<vddk::ConnDiskPtr, Err>(const std::string& path)>;

// A disk on a volume as the library gets it: a folder of this process holding the descriptor's
// checked text, whose extents name the data files by descriptors this process opened beneath
// the volume ("/proc/self/fd/N"). A writer of the share who changes or swaps the copy's files
// after the check reaches nothing the library opens. A descriptor or data file the check left
// to the library (missing, or a folder) is missing, or a folder, in the folder as well, so that
// the library reports it as before. The library takes a writer's lock beside the descriptor,
// in the folder; the folder and the descriptors go with this object, which the library's open,
// and then the open disk, keep (vddk::DiskAlias): the copy's names stay what they were while
// the library may resolve them. Every line names the copy's own files in place of these.
//
// The copy's lock on the volume ("<descriptor>.lck") stays what other runs see: a writer holds
// it there as well, until the disk closes (a killed writer leaves it, as the library would), and
// a lock found there is set beside the private descriptor too, so that the library refuses the
// open as locked, as it would refuse the copy on the volume.
class handedCopy {
 public:
  ~handedCopy() {
    for (int fd : fds_) ::close(fd);
    if (!volumeLock_.path.empty()) (void)removeAllInVolume(volumeLock_);
    if (!folder_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(folder_, ec);
    }
  }

  // The copy registered under its private names, for the library to open by alias->path().
  static std::pair<std::shared_ptr<vddk::DiskAlias>, Err> make(const VolumePath& descriptor, bool readOnly) {
    CheckedDisk checked;
    if (Err e = checkDiskFilesInVolume(descriptor, &checked)) return {nullptr, e};
    auto copy = std::shared_ptr<handedCopy>(new handedCopy);
    if (Err e = copy->fill(descriptor, checked, readOnly)) return {nullptr, e};
    return {vddk::DiskAlias::Register(std::move(copy->names_), copy), nullptr};
  }

 private:
  // "<prefix><pid>-XXXXXX": a run ended without closing its disks (killed) leaves its folder.
  static constexpr const char* kFolderPrefix = "/tmp/zelvane-disk-";

  handedCopy() = default;

  Err fill(const VolumePath& descriptor, const CheckedDisk& checked, bool readOnly) {
    removeFoldersOfEndedRuns();
    std::string folder = Sprintf("%s%d-XXXXXX", kFolderPrefix, static_cast<int64_t>(::getpid()));
    if (!::mkdtemp(folder.data())) return failure(descriptor, "make a private folder", errno);
    folder_ = folder;
    const std::string path = folder_ + "/" + std::filesystem::path(descriptor.path).filename().string();
    names_.emplace_back(path, descriptor.path);
    if (checked.descriptorFolder && ::mkdir(path.c_str(), 0700) != 0) {
      return failure(descriptor, "make a folder", errno);
    }
    if (!checked.descriptorThere) return nullptr;

    const VolumePath lock{descriptor.root, descriptor.path + ".lck"};
    bool locked = lockOnVolume(lock);
    if (!locked && !readOnly) {
      if (!mkdirInVolume(lock, 0755)) {
        volumeLock_ = lock;
      } else if (errno == EEXIST) {
        locked = true;
      } else {
        return failure(descriptor, "lock the copy", errno);
      }
    }
    if (locked && ::mkdir((path + ".lck").c_str(), 0700) != 0) return failure(descriptor, "make a folder", errno);

    // The extents, last first, so that the positions before them stay as they are.
    std::string text = checked.text;
    for (auto it = checked.dataFiles.rbegin(); it != checked.dataFiles.rend(); ++it) {
      std::string name = folder_ + "/missing-" + std::to_string(it - checked.dataFiles.rbegin());
      if (it->there) {
        int fd = -1;
        const int flags = (readOnly ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
        // The file as checked, or a refusal as the check's: it may have changed since.
        if (error e = openInVolume(it->path, flags, 0, "open", fd)) return refuseDiskFiles(descriptor, e);
        fds_.push_back(fd);
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
          return refuseDiskFiles(descriptor, Errorf("%v is not a regular file", printablePath(it->path.path)));
        }
        // A writer writes only into a file of this copy alone; a reader changes nothing.
        if (error e = readOnly ? error() : checkSingleName(fd, it->path.path)) return refuseDiskFiles(descriptor, e);
        name = "/proc/self/fd/" + std::to_string(fd);
      }
      names_.emplace_back(name, it->path.path);
      text.replace(it->nameAt, it->nameLength, name);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return failure(descriptor, "write the descriptor", errno);
    const bool written = writeAll(fd, text);
    ::close(fd);
    if (!written) return failure(descriptor, "write the descriptor", EIO);
    return nullptr;
  }

  // Removes the folders of runs that are gone.
  static void removeFoldersOfEndedRuns() {
    std::error_code ec;
    const std::string prefix = std::filesystem::path(kFolderPrefix).filename().string();
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(kFolderPrefix).parent_path(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(prefix, 0) != 0) continue;
      const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
      if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
      std::error_code ignored;
      std::filesystem::remove_all(e.path(), ignored);
    }
  }

  // A failure of this machine's own folder: the copy is not at fault.
  static Err failure(const VolumePath& descriptor, const std::string& what, int errnum) {
    const std::string why = what + ": " + std::strerror(errnum);
    Logger.Error("Disk (%v) is not handed to the disk library, reason (%v)", printablePath(descriptor.path), why);
    return NewErr("ebackup-open-file",
                  Sprintf("Open of (%v) failed, reason (%v)", printablePath(descriptor.path), why));
  }

  std::string folder_;
  vddk::DiskAlias::Names names_;  // the private descriptor first; handed to the alias
  std::vector<int> fds_;
  VolumePath volumeLock_;  // the copy's lock on the volume, while this writer holds it
};

// On a volume, every attempt checks the disk's files and hands them to the library as checked.
opener checkedOpener(pathOpener open, const std::string& path, const std::string& volume, uint32_t flags) {
  if (volume.empty()) return [open = std::move(open), path] { return open(path); };
  const bool readOnly = (flags & vddk::FLAG_OPEN_READ_ONLY) != 0;
  return [open = std::move(open), path, volume, readOnly]() -> std::pair<vddk::ConnDiskPtr, Err> {
    auto [copy, e] = handedCopy::make(VolumePath{volume, path}, readOnly);
    if (e) return {nullptr, e};
    return open(copy->path());
  };
}

// The retry frame shared by both ways; `timed` selects the time-out rule.
std::pair<vddk::ConnDiskPtr, Err> openWithRetries(const opener& open, vddk::Conn* conn, const std::string& path,
                                                  uint64_t retryTimes, uint64_t retryInterval, bool safeToCleanup,
                                                  bool timed, const std::string& volume) {
  auto [disk, err] = open();
  if (!err) return {disk, nullptr};
  const std::string& code = err.Code();
  // The check refused the files or found the copy incomplete: they are not busy.
  if (code == "ebackup-destination-location" || code == "ebackup-open-file") return {nullptr, err};
  if (code == "evddk-16063") {
    Logger.Warning("Failed to open disk %v, %v", path, err);
    return {nullptr, err};
  }
  if (timed && code == "evddk-24006") {
    Logger.Warning("Failed to open disk %v, %v", path, err);
    return {nullptr, NewErr("ebackup-open-file",
                            Sprintf("Open of (%v) failed, reason (Open Disk Timeout or other error)", path))};
  }
  // A disk reached through a server keeps its lock on the server: a file of this machine that
  // bears the path's name is none of the disk's.
  if ((code == "evddk-15" || code == "evddk-20006") && safeToCleanup && conn->GetParams().ServerName.empty()) {
    removeStaleLock(path, volume);
  }
  for (uint64_t k = 1; k <= retryTimes; k++) {
    pauseBeforeRetry(retryInterval);
    Logger.Info("Failed to open disk %v, retry %v/%v.", path, k, retryTimes);
    std::tie(disk, err) = open();
    if (!err) {
      Logger.Info("Retry to open disk %v successfully.", path);
      return {disk, nullptr};
    }
  }
  return {nullptr, err};
}

}  // namespace

void setOpenRetryPause(OpenRetryPause pause) { retryPause() = std::move(pause); }

bool isVirtualProxy() {
  Command productName{"/usr/sbin/dmidecode", {"-s", "system-product-name"}, "", ""};
  productName.standardOutputOnly = true;  // a warning on standard error is no product name
  CommandResult r;
  error e = runCommand(productName, r);
  if (e) {
    Logger.Info("Cannot determine if proxy is virtual, error (%v)", e.Error());
    return true;
  }
  if (r.output.empty()) return true;
  Logger.Info("Command output (%v)", r.output);
  std::string lower = r.output;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("vmware") != std::string::npos;
}

bool isTransportModePreferred(const TransportModeList& transportModes, const std::string& preferredTransport) {
  if (!transportModes || transportModes->empty()) return false;
  const std::string& first = transportModes->front();
  size_t preferred = first.find(preferredTransport);
  if (preferred == std::string::npos) return false;
  if (!isVirtualProxy()) return false;
  size_t nbd = first.find("nbd");
  if (nbd == std::string::npos) return true;
  return preferred < nbd;
}

std::pair<vddk::ConnDiskPtr, Err> openDiskWithRetryV0(vddk::Conn* conn, const std::string& path, uint32_t flags,
                                                      uint64_t retryTimes, uint64_t retryInterval, bool safeToCleanup,
                                                      const std::string& volume) {
  return openWithRetries(checkedOpener([&](const std::string& p) { return conn->Open(p, flags); }, path, volume, flags),
                         conn, path, retryTimes, retryInterval, safeToCleanup, false, volume);
}

std::pair<vddk::ConnDiskPtr, Err> openDiskWithRetrySync(vddk::Conn* conn, const std::string& path, uint32_t flags,
                                                        uint64_t retryTimes, uint64_t retryInterval,
                                                        bool safeToCleanup, uint64_t openTimeoutSec,
                                                        const std::string& volume) {
  return openWithRetries(
      checkedOpener([&](const std::string& p) { return conn->OpenWithTimeout(p, flags, openTimeoutSec); }, path,
                    volume, flags),
      conn, path, retryTimes, retryInterval, safeToCleanup, true, volume);
}

std::pair<vddk::ConnDiskPtr, Err> openDiskWithRetry(vddk::Conn* conn, const std::string& path, uint32_t flags,
                                                    uint64_t retryTimes, uint64_t retryInterval, bool safeToCleanup,
                                                    uint64_t openTimeoutSec, const TransportModeList& transportModes,
                                                    const std::string& volume) {
  Logger.Info("Open disk %v with %v sec timeout", path, openTimeoutSec);
  if (isTransportModePreferred(transportModes, "hotadd")) {
    Logger.Info("Calling opendiskwithretry");
    return openDiskWithRetryV0(conn, path, flags, retryTimes, retryInterval, safeToCleanup, volume);
  }
  Logger.Info("Calling opendiskwithretry with timeout");
  return openDiskWithRetrySync(conn, path, flags, retryTimes, retryInterval, safeToCleanup, openTimeoutSec, volume);
}

}  // namespace zelvane

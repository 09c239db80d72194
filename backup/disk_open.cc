#include "backup/disk_open.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "backup/dest_disk.h"
#include "backup/errors.h"
#include "backup/process.h"
#include "backup/volume_path.h"
#include "log/logger.h"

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

// A lock file left by a run that ended without closing the disk; the job allows removing it.
// On a volume it is removed beneath the volume's mount point only.
void removeStaleLock(const std::string& path, const std::string& volume) {
  const std::string lockPath = path + ".lck";
  if (!volume.empty()) {
    const VolumePath lock{volume, lockPath};
    struct stat st;
    if (statInVolume(lock, st) && errno != ELOOP) return;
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

// Checks the disk's files on its volume, when it lies on one, right before each open.
opener checkedOpener(opener open, const std::string& path, const std::string& volume) {
  if (volume.empty()) return open;
  return [open = std::move(open), path, volume]() -> std::pair<vddk::ConnDiskPtr, Err> {
    if (Err e = checkDiskFilesInVolume(VolumePath{volume, path})) return {nullptr, e};
    return open();
  };
}

// The retry frame shared by both ways; `timed` selects the time-out rule.
std::pair<vddk::ConnDiskPtr, Err> openWithRetries(const opener& open, const std::string& path, uint64_t retryTimes,
                                                  uint64_t retryInterval, bool safeToCleanup, bool timed,
                                                  const std::string& volume) {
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
  if ((code == "evddk-15" || code == "evddk-20006") && safeToCleanup) removeStaleLock(path, volume);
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
  return openWithRetries(checkedOpener([&] { return conn->Open(path, flags); }, path, volume), path, retryTimes,
                         retryInterval, safeToCleanup, false, volume);
}

std::pair<vddk::ConnDiskPtr, Err> openDiskWithRetrySync(vddk::Conn* conn, const std::string& path, uint32_t flags,
                                                        uint64_t retryTimes, uint64_t retryInterval,
                                                        bool safeToCleanup, uint64_t openTimeoutSec,
                                                        const std::string& volume) {
  return openWithRetries(
      checkedOpener([&] { return conn->OpenWithTimeout(path, flags, openTimeoutSec); }, path, volume), path,
      retryTimes, retryInterval, safeToCleanup, true, volume);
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

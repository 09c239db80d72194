#include "backup/disk_open.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

#include "backup/errors.h"
#include "backup/process.h"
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
void removeStaleLock(const std::string& path) {
  const std::string lockPath = path + ".lck";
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

// The retry frame shared by both ways; `timed` selects the time-out rule.
std::pair<vddk::ConnDiskPtr, Err> openWithRetries(const opener& open, const std::string& path, uint64_t retryTimes,
                                                  uint64_t retryInterval, bool safeToCleanup, bool timed) {
  auto [disk, err] = open();
  if (!err) return {disk, nullptr};
  const std::string& code = err.Code();
  if (code == "evddk-16063") {
    Logger.Warning("Failed to open disk %v, %v", path, err);
    return {nullptr, err};
  }
  if (timed && code == "evddk-24006") {
    Logger.Warning("Failed to open disk %v, %v", path, err);
    return {nullptr, NewErr("ebackup-open-file",
                            Sprintf("Open of (%v) failed, reason (Open Disk Timeout or other error)", path))};
  }
  if ((code == "evddk-15" || code == "evddk-20006") && safeToCleanup) removeStaleLock(path);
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
                                                      uint64_t retryTimes, uint64_t retryInterval, bool safeToCleanup) {
  return openWithRetries([&] { return conn->Open(path, flags); }, path, retryTimes, retryInterval, safeToCleanup,
                         false);
}

std::pair<vddk::ConnDiskPtr, Err> openDiskWithRetrySync(vddk::Conn* conn, const std::string& path, uint32_t flags,
                                                        uint64_t retryTimes, uint64_t retryInterval,
                                                        bool safeToCleanup, uint64_t openTimeoutSec) {
  return openWithRetries([&] { return conn->OpenWithTimeout(path, flags, openTimeoutSec); }, path, retryTimes,
                         retryInterval, safeToCleanup, true);
}

std::pair<vddk::ConnDiskPtr, Err> openDiskWithRetry(vddk::Conn* conn, const std::string& path, uint32_t flags,
                                                    uint64_t retryTimes, uint64_t retryInterval, bool safeToCleanup,
                                                    uint64_t openTimeoutSec, const TransportModeList& transportModes) {
  Logger.Info("Open disk %v with %v sec timeout", path, openTimeoutSec);
  if (isTransportModePreferred(transportModes, "hotadd")) {
    Logger.Info("Calling opendiskwithretry");
    return openDiskWithRetryV0(conn, path, flags, retryTimes, retryInterval, safeToCleanup);
  }
  Logger.Info("Calling opendiskwithretry with timeout");
  return openDiskWithRetrySync(conn, path, flags, retryTimes, retryInterval, safeToCleanup, openTimeoutSec);
}

}  // namespace zelvane

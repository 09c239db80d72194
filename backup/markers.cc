// In-use markers on the volumes, and unmounting what no run of this job session uses any more.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "backup/fsutil.h"
#include "backup/mount_lock.h"
#include "backup/pathelem.h"
#include "backup/paths.h"
#include "backup/process.h"
#include "backup/volume_path.h"
#include "backup/volumes.h"
#include "log/logger.h"

namespace zelvane {
namespace {

std::string markerSuffix(const std::string& hostid, uint64_t jobsessionID) {
  return Sprintf(".%v.%v", hostid, jobsessionID);
}

// Runs the unmount command; a failure is logged. False when it failed.
bool unmountOnce(const Command& cmd) {
  CommandResult r;
  if (error e = runCommand(cmd, r)) {
    Logger.Info("Command finished with status: (%v), desc (%v)", e, trimSpace(r.output));
    return false;
  }
  return true;
}

}  // namespace

std::string markerPath(const std::string& mountPoint, const std::string& vmMoID, const std::string& hostid,
                       uint64_t jobsessionID) {
  // The virtual machine's id comes from the job: as one path element it cannot name a file
  // outside the volume's root.
  return Sprintf("%v/.%v%v", mountPoint, safePathElement(vmMoID), markerSuffix(hostid, jobsessionID));
}

error markHeldVolume(const std::string& mountPoint, const std::string& vmMoID, const std::string& hostid,
                     uint64_t jobsessionID) {
  const VolumePath marker{mountPoint, markerPath(mountPoint, vmMoID, hostid, jobsessionID)};
  // What touch does, made beneath the volume and never through a link.
  int fd = -1;
  error e = openInVolume(marker, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666, "open", fd);
  if (!e && futimens(fd, nullptr) != 0) e = pathError("touch", marker.path, errno);
  if (fd >= 0) close(fd);
  if (e) return Errorf("Command touch finished with error: %v, desc (%v)", e, "");
  Logger.Info("Backup started marker file created: %v", marker.path);
  return nullptr;
}

error touchFile(const std::string& mountPoint, const std::string& vmMoID, const std::string& hostid,
                uint64_t jobsessionID, const std::string& done) {
  if (done.empty()) {
    // Never between another run's unmount and its removal of the folder.
    mountPointLock lock(mountPoint);
    return markHeldVolume(mountPoint, vmMoID, hostid, jobsessionID);
  }
  const VolumePath marker{mountPoint, markerPath(mountPoint, vmMoID, hostid, jobsessionID)};
  const std::string& path = marker.path;
  if (error e = removeInVolume(marker)) {
    Logger.Error("Command to remove (%v) failed: (%v)", path, e);
    return nullptr;
  }
  Logger.Info("Backup started marker file cleaned up: %v", path);
  return nullptr;
}

bool isAllBackupDone(const std::string& mountPoint, const std::string& hostid, uint64_t jobsessionID) {
  std::vector<std::string> names;
  if (error e = listInVolume(VolumePath{mountPoint, mountPoint}, names)) {
    Logger.Error("Command to list directory failed: (%v)", e);
    return true;
  }
  const std::string suffix = markerSuffix(hostid, jobsessionID);
  for (const std::string& name : names) {
    if (name.size() >= suffix.size() && name.front() == '.' && name.ends_with(suffix)) return false;
  }
  return true;
}

bool isVolumeFolder(const std::string& mountPoint, std::string& clean) {
  clean.clear();
  if (hasControlChar(mountPoint)) return false;
  std::string c = cleanPath(mountPoint);
  if (!c.starts_with(kVolumeMountPrefix) || c.find('/', std::string_view("/voririr/").size()) != std::string::npos)
    return false;
  clean = std::move(c);
  return true;
}

void unmountFilesystem(const std::string& umountCmd, const std::string& mountpointCmd, const std::string& hostid,
                       uint64_t JobSessionID, const MountPoints& mountPoints) {
  std::set<std::string> handled;
  // Mount points of this program for the session end so (volumeMountPoint).
  const std::string session = Sprintf("_%v", JobSessionID);
  for (const auto& [key, info] : mountPoints) {
    std::string mp;
    if (!isVolumeFolder(info.Mountpoint, mp) || !mp.ends_with(session) || handled.count(mp)) continue;
    // From looking for markers to removing the folder, no other run of this proxy mounts or
    // marks the volume.
    mountPointLock lock(mp);
    struct stat st;
    if (::lstat(mp.c_str(), &st) != 0 && errno == ENOENT) {
      // Another run of the session that ended meanwhile unmounted it and removed the folder.
      Logger.Info("Mountpoint %v is unmounted and removed already", mp);
      handled.insert(mp);
      continue;
    }
    if (!isAllBackupDone(mp, hostid, JobSessionID)) {
      Logger.Info("Backup for other VMs is still in progress, skip unmount %v", mp);
      continue;
    }
    Logger.Info("Unmounting %v...", mp);
    Command cmd{umountCmd, {}, "", ""};
    if (info.Smb) {
      cmd.args = {mp};
    } else {
      cmd.args = {"-f", "-l", mp};
    }
    bool unmounted = unmountOnce(cmd);
    // Mounts stacked on the point (left by runs that met at the mount before it had a lock)
    // go one by one until the point is no longer a mount point.
    for (int more = 0; unmounted && more < kMaxStackedMounts && isMounted(mountpointCmd, mp); ++more) {
      Logger.Info("Unmounting %v...", mp);
      unmounted = unmountOnce(cmd);
    }
    removeDirectory(mp);
    handled.insert(mp);
  }
}

void removeDirectory(const std::string& dname) {
  Logger.Info("Removing directory %v...", printablePath(dname));
  std::string clean;
  if (!isVolumeFolder(dname, clean)) {
    Logger.Error("Command to remove directory (%v) failed: (%v)", printablePath(dname),
                 Errors("remove " + printablePath(dname) + ": not a volume folder"));
    return;
  }
  if (rmdir(clean.c_str()) != 0) {
    Logger.Error("Command to remove directory (%v) failed: (%v)", dname, pathError("remove", clean, errno));
  }
}

}  // namespace zelvane

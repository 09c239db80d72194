// In-use markers on the volumes, and unmounting what no run of this job session uses any more.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>

#include "backup/fsutil.h"
#include "backup/pathelem.h"
#include "backup/process.h"
#include "backup/volumes.h"
#include "log/logger.h"

namespace zelvane {
namespace {

std::string markerSuffix(const std::string& hostid, uint64_t jobsessionID) {
  return Sprintf(".%v.%v", hostid, jobsessionID);
}

bool isUnderVolumePrefix(const std::string& path) { return path.rfind(kVolumeMountPrefix, 0) == 0; }

}  // namespace

std::string markerPath(const std::string& mountPoint, const std::string& vmMoID, const std::string& hostid,
                       uint64_t jobsessionID) {
  // The virtual machine's id comes from the job: as one path element it cannot name a file
  // outside the volume's root.
  return Sprintf("%v/.%v%v", mountPoint, safePathElement(vmMoID), markerSuffix(hostid, jobsessionID));
}

error touchFile(const std::string& mountPoint, const std::string& vmMoID, const std::string& hostid,
                uint64_t jobsessionID, const std::string& done) {
  std::string path = markerPath(mountPoint, vmMoID, hostid, jobsessionID);
  if (done.empty()) {
    CommandResult r;
    if (error e = runCommand(Command{"/bin/touch", {path}, "", ""}, r)) {
      return Errorf("Command touch finished with error: %v, desc (%v)", e, trimSpace(r.output));
    }
    Logger.Info("Backup started marker file created: %v", path);
    return nullptr;
  }
  if (unlink(path.c_str()) != 0) {
    Logger.Error("Command to remove (%v) failed: (%v)", path, pathError("remove", path, errno));
    return nullptr;
  }
  Logger.Info("Backup started marker file cleaned up: %v", path);
  return nullptr;
}

bool isAllBackupDone(const std::string& mountPoint, const std::string& hostid, uint64_t jobsessionID) {
  DIR* d = opendir(mountPoint.c_str());
  if (!d) {
    Logger.Error("Command to list directory failed: (%v)", pathError("open", mountPoint, errno));
    return true;
  }
  const std::string suffix = markerSuffix(hostid, jobsessionID);
  bool done = true;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() >= suffix.size() && name.front() == '.' &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      done = false;
      break;
    }
  }
  closedir(d);
  return done;
}

void unmountFilesystem(const std::string& umountCmd, const std::string& hostid, uint64_t JobSessionID,
                       const MountPoints& mountPoints) {
  std::set<std::string> handled;
  for (const auto& [key, info] : mountPoints) {
    const std::string& mp = info.Mountpoint;
    if (handled.count(mp) || !isUnderVolumePrefix(mp)) continue;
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
    CommandResult r;
    if (error e = runCommand(cmd, r)) {
      Logger.Info("Command finished with status: (%v), desc (%v)", e, trimSpace(r.output));
    }
    removeDirectory(mp);
    handled.insert(mp);
  }
}

void removeDirectory(const std::string& dname) {
  Logger.Info("Removing directory %v...", dname);
  if (rmdir(dname.c_str()) != 0) {
    Logger.Error("Command to remove directory (%v) failed: (%v)", dname, pathError("remove", dname, errno));
  }
}

}  // namespace zelvane

// Finding the mount programs and mounting the job's shares.
#include "backup/volumes.h"

#include <fcntl.h>
#include <linux/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <thread>

#include "backup/credentials.h"
#include "backup/fsutil.h"
#include "backup/mount_lock.h"
#include "backup/pathelem.h"
#include "backup/paths.h"
#include "backup/process.h"
#include "backup/volume_path.h"
#include "log/logger.h"
#include "log/text.h"

namespace zelvane {
namespace {

// The domain of the SMB option text: a fixed placeholder, the same for every share.
constexpr const char* kSmbDomain = "0.0.0.0";

const std::vector<std::string> kCommandDirs = {"/bin", "/usr/bin", "/sbin", "/usr/local/bin"};

std::string findIn(const std::vector<std::string>& dirs, const std::string& name) {
  for (const auto& d : dirs) {
    std::string p = d + "/" + name;
    struct stat st;
    if (stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

std::string joinColons(const std::vector<std::string>& dirs) {
  std::string out;
  for (const auto& d : dirs) out += (out.empty() ? "" : ":") + d;
  return out;
}

// Missing parents too; a failure is left for the mount to report.
void makeMountPoint(const std::string& dir) { mkdirAll(dir, 0755); }

// The user name stands inside the option text, where a comma or a line break would start
// options of its own choosing, and the CIFS mount program reads "user=name%password": after a
// "%" it would take the rest as the password, which then shows in arguments and log lines.
error checkSmbUser(const std::string& user, const std::string& source) {
  for (unsigned char c : user) {
    if (c == ',' || c == '%' || c < 0x20 || c == 0x7f) {
      // The name itself is not shown: what follows a "%" may be a password.
      return Errorf("Invalid SMB user name for %v: it must not hold a comma, a \"%%\" or a control character",
                    printablePath(source));
    }
  }
  return nullptr;
}

// Whoever writes to a share can plant symbolic links and device nodes on it, and the NFS and
// CIFS clients resolve them on this machine. The files the engine opens itself are reached
// beneath the mount point, but the disk library opens a copy's descriptor and data file by path
// after they were checked: a link or device swapped in between would lead its reads and writes
// anywhere. So on a volume we use no link is followed and no device opens, for the library or
// anyone ("nosymfollow", "nodev"), and no set-user-id file counts ("nosuid"). A kernel without
// these settings (before 5.14) leaves them as they are, as far as the checks before each open go.
error restrictVolume(const std::string& mountPoint) {
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_NOSYMFOLLOW | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOSUID;
  if (::syscall(SYS_mount_setattr, AT_FDCWD, mountPoint.c_str(), AT_SYMLINK_NOFOLLOW, &attr, sizeof attr) == 0) {
    return nullptr;
  }
  const int err = errno;
  if (err == ENOSYS || err == EINVAL) {
    Logger.Warning("Links and devices on volume %v are followed: the kernel cannot turn that off (%v)", mountPoint,
                   std::strerror(err));
    return nullptr;
  }
  error e = Errorf("Could not turn off links and devices on volume %v: %v", mountPoint, std::strerror(err));
  Logger.Error("%v", e);
  return e;
}

// The error of a step that a stop of the job ended while it waited for a mount point's lock.
error stoppedAt(const std::string& mountPoint) {
  return Errorf("Stopped while waiting for mount point %v", mountPoint);
}

}  // namespace

std::string fmtValue(const MountInfo& m, bool plus) {
  return plus ? Sprintf("{Mountpoint:%v Smb:%v}", m.Mountpoint, m.Smb) : Sprintf("{%v %v}", m.Mountpoint, m.Smb);
}

error findMountCommandPathsIn(const std::vector<std::string>& dirs, MountCommands& out) {
  out.mount = findIn(dirs, "mount");
  out.umount = findIn(dirs, "umount");
  out.mountpoint = findIn(dirs, "mountpoint");
  std::string list = joinColons(dirs);
  if (out.mountpoint.empty()) Logger.Info("No mountpoint command found in (%v)", list);
  if (out.mount.empty()) return Errorf("Could not find mount command in (%v)", list);
  if (out.umount.empty()) return Errorf("Could not find umount command in (%v)", list);
  Logger.Info("mount (%v), umount (%v), mountpoint (%v)", out.mount, out.umount, out.mountpoint);
  return nullptr;
}

error findMountCommandPaths(MountCommands& out) { return findMountCommandPathsIn(kCommandDirs, out); }

bool isMounted(const std::string& mountpointCmd, const std::string& mountpoint) {
  if (mountpointCmd.empty()) return false;
  CommandResult r;
  // The same folder, but never taken for an option of the command.
  const std::string arg = mountpoint.rfind('-', 0) == 0 ? "./" + mountpoint : mountpoint;
  return !runCommand(Command{mountpointCmd, {arg}, "", ""}, r);
}

bool isLocalVolumePath(const std::string& path) {
  return (path + "/").find("/../") == std::string::npos && cleanPath(path).rfind(kLocalVolumePrefix, 0) == 0;
}

std::string volumeMountPoint(const std::string& sharePart, const std::string& host, uint64_t jobSessionId) {
  // One element below /voririr whatever the job's texts hold, so that making, unmounting and
  // removing it can never reach another folder.
  std::string name = Sprintf("voririr_%s_%v_%v", sharePart, host, jobSessionId);
  return "/voririr/" + safePathElement(name);
}

error execMountCmdWithRetry(const std::string& mountCmd, const std::string& options, const std::string& mountServerPath,
                            int retryTimes, const std::string& mountpointCmd, const std::string& mountPoint,
                            std::chrono::seconds retryInterval, const std::optional<std::string>& smbPassword,
                            mountPointLock* lock) {
  Command cmd{mountCmd, {"-o", options, mountServerPath, mountPoint}, "", ""};
  if (smbPassword) {
    cmd.envName = "PASSWD";
    cmd.envValue = *smbPassword;
  }
  struct Wipe {
    std::string& s;
    ~Wipe() { std::fill(s.begin(), s.end(), '\0'); }
  } wipe{cmd.envValue};
  for (int i = 0; i <= retryTimes; ++i) {
    Logger.Info("Calling 'mount -o %v %v %v'", options, mountServerPath, mountPoint);
    CommandResult r;
    error e = runCommand(cmd, r);
    if (!e) {
      Logger.Info("Command mount succeeded for %v", mountPoint);
      return nullptr;
    }
    std::string out(trimSpace(r.output));
    if (isMounted(mountpointCmd, mountPoint)) {
      Logger.Info("Mountpoint %v is already mounted, will continue", mountPoint);
      return nullptr;
    }
    if (i == retryTimes) {
      Logger.Info("Command finished with error: %v, desc (%v)", e, out);
      return Errorf("Command finished with error: %v, desc (%v)", e, out);
    }
    Logger.Info("Command mount finished with error: %v, desc (%v), will retry in %v seconds", e, out,
                static_cast<int64_t>(retryInterval.count()));
    // Other runs of the session may try the volume meanwhile; one of them may mount it.
    if (lock) lock->release();
    std::this_thread::sleep_for(retryInterval);
    if (lock) {
      lock->take();
      if (lock->stopped()) return stoppedAt(mountPoint);
      if (isMounted(mountpointCmd, mountPoint)) {
        Logger.Info("Mountpoint %v is already mounted, will continue", mountPoint);
        return nullptr;
      }
    }
    Logger.Info("Command mount retry, %v/%v ...", i + 1, retryTimes);
    Logger.Info("Creating mount point %v", mountPoint);
    makeMountPoint(mountPoint);
  }
  return Errorf("Command mount was not run");  // only with retryTimes < 0
}

error mountFilesystem(const std::string& mountCmd, const std::string& mountpointCmd, uint64_t jobsessionID,
                      const std::map<std::string, NfsInfo>& nfsInfo, int64_t nfsBlockSize, uint32_t nfsVersion,
                      bool noNfs, const std::string& nfsMountOptions, const std::string& mountPt, MountPoints& out,
                      std::chrono::seconds retryInterval, const volumeUse& use) {
  out.clear();
  std::set<std::string> localIps = getExternalIps();
  if (localIps.empty()) return Errorf("No external ip found");

  MountPoints table;
  // An entry whose volume is in use: into the table, and marked in the same hold of its lock.
  auto inUse = [&](const std::string& datastore, const MountInfo& info) {
    table[datastore] = info;
    if (use.mark) use.mark(info);
  };
  for (const auto& [key, share] : nfsInfo) {
    MountInfo info;
    const bool smb = share.Credentials.Valid();
    std::string sharePath = share.SharePath;
    // A NUL would cut the path short where the mount program or the kernel reads it.
    if (hasControlChar(sharePath)) {
      error e = Errorf("Invalid share path %q of %v: it must not hold a control character", sharePath, key);
      Logger.Error("%v", e);
      return e;
    }

    if (mountPt.empty()) {
      Logger.Info("Datastore %v, Host %v, Path %v", key, share.Host, sharePath);
      bool local = false;
      if (error e = checkNfsHost(localIps, share.Host, local)) return Errorf("Invalid host. %v", e);
      if (noNfs) {
        Logger.Info("NoNfs flag is true, skip mounting");
        info.Mountpoint = sharePath;
        // The path is never ours to mount or unmount, but may be another run's mount point.
        mountPointLock lock(sharePath, use.stop);
        if (lock.stopped()) return stoppedAt(sharePath);
        inUse(key, info);
        continue;
      }
      if (local) {
        Logger.Info("Datastore %v is on this machine, skip mounting", key);
        if (smb && sharePath.find(kLocalVolumePrefix) == std::string::npos) {
          sharePath = kLocalVolumePrefix + sharePath;
          replaceAll(sharePath, "_", "/");
          Logger.Info("Changed CIFS mountpoint back to local mount point %v", sharePath);
        }
        // The storage server's own volumes, and nothing else of this machine, are the backup
        // volumes a job may name here.
        if (!isLocalVolumePath(sharePath)) {
          error e = Errorf("Invalid share path %q of %v: a datastore on this machine must lie under %v", sharePath,
                           key, kLocalVolumePrefix);
          Logger.Error("%v", e);
          return e;
        }
        info.Mountpoint = sharePath;
        inUse(key, info);
        continue;
      }
    }

    if (smb && sharePath.find(kLocalVolumePrefix) != std::string::npos) {
      Logger.Info("We use SMB but the share is in NFS format %v", sharePath);
      replaceAll(sharePath, kLocalVolumePrefix, "");
      replaceAll(sharePath, "/", "_");
      Logger.Info("New share path is: %v", sharePath);
    }

    std::string sharePart = sharePath;
    if (!smb) replaceAll(sharePart, "/", "_");
    std::string mountPoint = volumeMountPoint(sharePart, share.Host, jobsessionID);
    if (!mountPt.empty() && mountPt != mountPoint) continue;

    // From making the folder to the mount's outcome and this run's mark, no other run of this
    // proxy decides on it.
    mountPointLock lock(mountPoint, use.stop);
    if (lock.stopped()) return stoppedAt(mountPoint);
    Logger.Info("Creating mount point %v", mountPoint);
    makeMountPoint(mountPoint);
    info.Mountpoint = mountPoint;
    // Whoever mounted it, a volume is used with links and devices turned off.
    const std::string& datastore = key;  // a structured binding is not captured by every compiler
    auto useMounted = [&] {
      error e = restrictVolume(mountPoint);
      if (!e) inUse(datastore, info);
      return e;
    };
    if (isMounted(mountpointCmd, mountPoint)) {
      Logger.Info("Mountpoint %v is already mounted", mountPoint);
      if (error e = useMounted()) return e;
      continue;
    }

    std::string options, source;
    std::optional<std::string> password;
    if (smb) {
      Logger.Info("Using secure SMB communication from VADA to Morrow");
      std::string user = share.Credentials.User;
      password = share.Credentials.Password;
      if (user.empty() && password->empty()) {
        // The request has no time limit: other runs of the session do not wait for it.
        lock.release();
        Err e = getCredentials(share.Credentials, user, *password);
        lock.take();
        if (lock.stopped()) {
          std::fill(password->begin(), password->end(), '\0');
          return stoppedAt(mountPoint);
        }
        if (e) {
          removeDirectory(mountPoint);
          return error(e.Error());
        }
        if (isMounted(mountpointCmd, mountPoint)) {
          std::fill(password->begin(), password->end(), '\0');
          Logger.Info("Mountpoint %v is already mounted", mountPoint);
          if (error e = useMounted()) return e;
          continue;
        }
      }
      source = "//" + share.Host + "/" + sharePath;
      if (error e = checkSmbUser(user, source)) {
        Logger.Error("%v", e);
        removeDirectory(mountPoint);
        return e;
      }
      options = "user=" + user + ",domain=" + kSmbDomain + " -t cifs";
    } else {
      Logger.Info("Using normal NFS communication from VADA to Morrow");
      options = Sprintf("rw,hard,wsize=%d,rsize=%d,tcp,vers=%d,timeo=600", nfsBlockSize, nfsBlockSize,
                        nfsVersion == 0 ? 3u : nfsVersion);
      if (!nfsMountOptions.empty()) {
        options = nfsMountOptions;
        Logger.Info("overwrite NFS mount option with the value from zelvane.conf, %s", options);
      }
      source = share.Host + ":" + sharePath;
    }
    error e = execMountCmdWithRetry(mountCmd, options, source, kMountRetryTimes, mountpointCmd, mountPoint,
                                    retryInterval, password, &lock);
    if (password) std::fill(password->begin(), password->end(), '\0');
    if (e) {
      // Only under the lock: another run may be mounting on the folder.
      if (!lock.stopped()) removeDirectory(mountPoint);
      return e;
    }
    info.Smb = smb;
    if (error e = useMounted()) return e;
  }
  out = std::move(table);
  return nullptr;
}

error recheckMountPoints(const MountPoints& mountPoints, const std::string& vmMoID, const std::string& hostid,
                         const std::string& mountCmd, const std::string& mountpointCmd, uint64_t jobsessionID,
                         const std::map<std::string, NfsInfo>& nfsInfo, int64_t nfsBlockSize, uint32_t nfsVersion,
                         const std::string& nfsMountOptions, bool noNfs, std::chrono::seconds retryInterval,
                         lockWaitStop* stop) {
  auto mark = [&](const MountInfo& info) {
    if (error e = markHeldVolume(info.Mountpoint, vmMoID, hostid, jobsessionID))
      Logger.Error("touch mountpoint %v failed with error: %v", info, e);
  };
  for (const auto& [key, info] : mountPoints) {
    {
      // A volume found mounted may still lack this run's marker (its making failed, or the
      // volume was unmounted and mounted anew by other runs since): this run must have one
      // there before the volume is used, or the next run to end unmounts it under this one.
      mountPointLock lock(info.Mountpoint, stop);
      if (lock.stopped()) return stoppedAt(info.Mountpoint);
      if (isMounted(mountpointCmd, info.Mountpoint)) {
        struct stat st;
        const std::string marker = markerPath(info.Mountpoint, vmMoID, hostid, jobsessionID);
        if (statInVolume(VolumePath{info.Mountpoint, marker}, st)) {
          Logger.Info("Recheck found no marker of this run on mountpoint %v, marking it again", info);
          mark(info);
        }
        continue;
      }
    }
    std::string folder;
    // A path of noNfs is never mounted by this program, whatever it names.
    if (noNfs || !isVolumeFolder(info.Mountpoint, folder)) {
      std::string msg = "The target volume " + info.Mountpoint + " is not a mount point.";
      Logger.Error(msg);
      return error(msg);
    }
    Logger.Info("Recheck found mountpoint %v is not mounted, trying to mount again", info);
    MountPoints again;
    if (error e = mountFilesystem(mountCmd, mountpointCmd, jobsessionID, nfsInfo, nfsBlockSize, nfsVersion, noNfs,
                                  nfsMountOptions, info.Mountpoint, again, retryInterval, volumeUse{mark, stop})) {
      return e;
    }
  }
  return nullptr;
}

}  // namespace zelvane

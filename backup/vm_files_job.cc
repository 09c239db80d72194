#include "backup/vm_files_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "backup/fsutil.h"
#include "backup/job_steps.h"
#include "backup/pathelem.h"
#include "backup/paths.h"
#include "backup/process.h"
#include "backup/volume_path.h"
#include "backup/volumes.h"
#include "log/logger.h"

namespace zelvane {
namespace {

// Fixed mount settings of this job; the configuration file is not read in this mode.
constexpr int64_t kVmFilesNfsBlockSize = 1048576;
constexpr uint32_t kVmFilesNfsVersion = 4;

// The file part of "[ds] dir/file": the text between the first "]" and the next one, trimmed.
// False when the path has no "]".
bool relativeFilePath(const std::string& datastorePath, std::string& rel) {
  size_t close = datastorePath.find(']');
  if (close == std::string::npos) return false;
  std::string_view rest = std::string_view(datastorePath).substr(close + 1);
  rel = trimSpace(rest.substr(0, rest.find(']')));
  return true;
}

// The output folder must be a real folder of this process's user: through a link planted in
// /tmp, or in a folder another user made there (who could swap its entries), someone else
// would choose where the files are written.
error checkOutputFolder(const std::string& dir) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return pathError("lstat", dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
    return Errors("output folder " + dir + " is not a folder of this user");
  return nullptr;
}

error tooLong(const std::string& src, int64_t maxBytes) {
  return Errorf("read %v: longer than %v bytes, too long for a configuration file", printablePath(src), maxBytes);
}

// Copies one configuration file of one volume; failures are logged and the job goes on.
void copyVmFile(const MountInfo& mount, const std::string& datastorePath, const std::string& tmpPath,
                const error& folderErr) {
  std::string filename = basePath(datastorePath);
  std::string rel;
  if (!relativeFilePath(datastorePath, rel)) {
    Logger.Error("Copy of file: %s failed with error %v", datastorePath,
                 Errors("datastore path " + datastorePath + " names no file"));
    return;
  }
  std::string fullNfsFilename = mount.Mountpoint + "/" + rel;
  std::string fullTmpFilename = tmpPath + "/" + filename;
  error e = folderErr;
  if (!e) e = Copy(VolumePath{mount.Mountpoint, fullNfsFilename}, fullTmpFilename);
  if (e) Logger.Error("Copy of file: %s failed with error %v", printablePath(fullNfsFilename), e);
}

// The job up to its unmount: mounts the request's shares and copies the files. `mounted` tells
// whether the shares were mounted, which leaves them to unmount.
void copyVmFiles(const GetVMConfigFiles& args, MountCommands& cmds, MountPoints& mountPoints, std::string& hostid,
                 bool& mounted) {
  // A path holding a control character (a NUL cuts the text short where the system reads it)
  // names no file: its copy fails here, before anything is mounted, and it is not looked for.
  std::vector<const std::string*> paths;
  for (const std::string* p : {&args.VmxPath, &args.VmxfPath, &args.NvramPath}) {
    if (!hasControlChar(*p)) {
      paths.push_back(p);
      continue;
    }
    Logger.Error("Copy of file: %s failed with error %v", printablePath(*p),
                 Errors("datastore path " + printablePath(*p) + " holds a control character"));
  }
  if (error e = findMountCommandPaths(cmds)) {
    Logger.Error("%v", NewErr("Couldn't find mount or umount commands", e.Error()));
    return;
  }
  hostidLookup lookup;
  if (error e = mountFilesystem(cmds.mount, cmds.mountpoint, args.JobSessionId, args.NfsInfo, kVmFilesNfsBlockSize,
                                kVmFilesNfsVersion, false, "", "", mountPoints)) {
    Logger.Error("%v", NewErr("Mounting failed", e.Error()));
    return;
  }
  mounted = true;
  (void)lookup.wait(hostid);
  Logger.Info("Proxy server hostid: %v", hostid);

  std::string tmpPath = vmFilesFolder(args);
  error folderErr = mkdirAll(tmpPath, 0755);
  if (!folderErr) folderErr = checkOutputFolder(tmpPath);
  jobStep("copy");
  for (const auto& [key, mount] : mountPoints) {
    for (const std::string* p : paths) copyVmFile(mount, *p, tmpPath, folderErr);
  }
}

}  // namespace

std::string vmFilesFolder(const GetVMConfigFiles& args) {
  return Sprintf("/tmp/%s-%d", safePathElement(args.VmId), args.JobSessionId);
}

error Copy(const VolumePath& source, const std::string& dst, int64_t maxBytes) {
  const std::string& src = source.path;
  int in = -1;
  if (error e = openRegularInVolume(source, true, in)) return e;
  struct stat st;
  if (error e = fstat(in, &st) != 0 ? pathError("stat", src, errno) : st.st_size > maxBytes ? tooLong(src, maxBytes)
                                                                                             : error()) {
    close(in);
    return e;
  }
  int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (out < 0) {
    error e = pathError("open", dst, errno);
    close(in);
    return e;
  }
  error e;
  char buf[65536];
  for (int64_t copied = 0;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      e = pathError("read", src, errno);
      break;
    }
    if ((copied += n) > maxBytes) {
      e = tooLong(src, maxBytes);
      break;
    }
    if (!writeAll(out, std::string_view(buf, static_cast<size_t>(n)))) {
      e = pathError("write", dst, errno);
      break;
    }
  }
  close(in);
  if (close(out) != 0 && !e) e = pathError("close", dst, errno);
  return e;
}

int GetVmFiles(const GetVMConfigFiles& args) {
  MountCommands cmds;
  MountPoints mountPoints;
  std::string hostid;
  bool mounted = false;
  // A failure that escapes the steps (memory running out, a thread that cannot start) is
  // logged like the others; the volumes are then unmounted as after the copies.
  Err failure;
  runJobSteps([&] { copyVmFiles(args, cmds, mountPoints, hostid, mounted); }, failure);
  if (failure) Logger.Error("%v", failure);
  if (mounted) unmountFilesystem(cmds.umount, cmds.mountpoint, hostid, args.JobSessionId, mountPoints);
  return 0;
}

}  // namespace zelvane

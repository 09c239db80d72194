#include "backup/mount_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "backup/fsutil.h"
#include "backup/md5.h"
#include "backup/volumes.h"
#include "log/logger.h"

namespace zelvane {
namespace {

constexpr std::string_view kMountRoot = "/voririr/";
// Room for the "." and ".lock" around a name within the 255 bytes of a file name.
constexpr size_t kLongestPlainName = 249;
// A lock file removed while this run waited on it is opened again; more than a few rounds
// only happen when something keeps removing it.
constexpr int kLockRounds = 100;

}  // namespace

std::string mountPointLockPath(const std::string& mountPoint) {
  if (mountPoint.rfind(kVolumeMountPrefix, 0) != 0 || mountPoint.find('/', kMountRoot.size()) != std::string::npos)
    return "";
  std::string name = mountPoint.substr(kMountRoot.size());
  if (name.size() > kLongestPlainName) {
    // Names this long are cut, and told apart by a digest of the whole name.
    Md5 digest;
    digest.add(std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    name = name.substr(0, kLongestPlainName - 33) + "." + digest.hex();
  }
  return std::string(kMountRoot) + "." + name + ".lock";
}

mountPointLock::mountPointLock(const std::string& mountPoint)
    : mountPoint_(mountPoint), path_(mountPointLockPath(mountPoint)) {
  if (path_.empty()) return;
  error failure;
  if (error e = mkdirAll(std::string(kMountRoot), 0755)) failure = e;
  for (int round = 0; !failure && round < kLockRounds; ++round) {
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      failure = pathError("open", path_, errno);
      break;
    }
    int rc;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      failure = pathError("flock", path_, errno);
      ::close(fd);
      break;
    }
    // The file locked must still be the one at the path: the run before may have removed it.
    struct stat held, now;
    if (::fstat(fd, &held) == 0 && ::lstat(path_.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino) {
      fd_ = fd;
      return;
    }
    ::close(fd);
  }
  if (!failure) failure = Errorf("lock file %v kept being replaced", path_);
  Logger.Warn("Could not lock mount point %v, going on without the lock: %v", mountPoint_, failure);
}

mountPointLock::~mountPointLock() {
  if (fd_ < 0) return;
  struct stat st;
  if (::lstat(mountPoint_.c_str(), &st) != 0 && errno == ENOENT && ::unlink(path_.c_str()) != 0 && errno != ENOENT)
    Logger.Warn("Could not remove lock file %v: %v", path_, pathError("remove", path_, errno));
  ::close(fd_);  // releases the lock
}

}  // namespace zelvane

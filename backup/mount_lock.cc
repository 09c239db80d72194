#include "backup/mount_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "backup/fsutil.h"
#include "backup/md5.h"
#include "backup/pathelem.h"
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

// "/voririr/.<name>.lock", a name too long for one file name cut and told apart by a digest of
// the whole name.
std::string lockPathFor(std::string name) {
  if (name.size() > kLongestPlainName) {
    Md5 digest;
    digest.add(std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    name = name.substr(0, kLongestPlainName - 33) + "." + digest.hex();
  }
  return std::string(kMountRoot) + "." + name + ".lock";
}

// Locks the file at `path`, made when missing: waiting for another holder when `wait`, else
// giving up at once (`busy`). Gives the open descriptor that holds the lock, or -1.
int lockFileAt(const std::string& path, bool wait, bool& busy, error& failure) {
  busy = false;
  if (error e = mkdirAll(std::string(kMountRoot), 0755)) {
    failure = e;
    return -1;
  }
  for (int round = 0; round < kLockRounds; ++round) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      failure = pathError("open", path, errno);
      return -1;
    }
    int rc;
    while ((rc = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      busy = errno == EWOULDBLOCK;
      if (!busy) failure = pathError("flock", path, errno);
      ::close(fd);
      return -1;
    }
    // The file locked must still be the one at the path: the holder before may have removed it.
    struct stat held, now;
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino)
      return fd;
    ::close(fd);
  }
  failure = Errorf("lock file %v kept being replaced", path);
  return -1;
}

// A wait for a lock in a thread of its own, so that the caller can watch its job's signal queue
// meanwhile. A waiter that the caller gave up on lets go of the lock as soon as it gets it.
struct lockWaiter {
  std::mutex mu;
  bool abandoned = false;  // GUARDED_BY(mu)
  error failure;           // GUARDED_BY(mu)
  Channel<int> result{1, "mount point lock"};
};

// Locks the file at `path` as lockFileAt does when waiting, but gives up when a signal arrives
// on stop.signals first (stop is then marked stopped, with the signal). A stopped job does not
// wait for a busy lock.
int lockFileUnlessStopped(const std::string& path, lockWaitStop& stop, error& failure) {
  bool busy = false;
  int fd = lockFileAt(path, false, busy, failure);
  if (fd >= 0 || !busy) return fd;
  if (stop.stopped) return -1;
  auto waiter = std::make_shared<lockWaiter>();
  try {
    std::thread([waiter, path] {
      bool busy = false;
      error failure;
      int fd = lockFileAt(path, true, busy, failure);
      std::lock_guard<std::mutex> l(waiter->mu);
      if (waiter->abandoned) {
        if (fd >= 0) ::close(fd);
        return;
      }
      waiter->failure = failure;
      waiter->result.TrySend(fd);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the wait cannot watch the queue.
    return lockFileAt(path, true, busy, failure);
  }
  std::optional<int> got;
  std::optional<Signal> sig;
  if (Select(waiter->result, &got, *stop.signals, &sig) == 1 && !sig) got = waiter->result.Recv();  // queue closed
  std::lock_guard<std::mutex> l(waiter->mu);
  if (got) {
    failure = waiter->failure;
    return *got;
  }
  waiter->abandoned = true;
  if (waiter->result.TryRecv(&fd) == RecvStatus::Value && fd >= 0) ::close(fd);
  stop.stopped = true;
  if (sig) stop.signal = *sig;
  return -1;
}

}  // namespace

std::string mountPointLockPath(const std::string& mountPoint) {
  if (mountPoint.rfind(kVolumeMountPrefix, 0) != 0 || mountPoint.find('/', kMountRoot.size()) != std::string::npos)
    return "";
  return lockPathFor(mountPoint.substr(kMountRoot.size()));
}

mountPointLock::mountPointLock(const std::string& mountPoint, lockWaitStop* stop)
    : mountPoint_(mountPoint), path_(mountPointLockPath(mountPoint)), stop_(stop) {
  take();
}

void mountPointLock::take() {
  stopped_ = false;
  if (path_.empty() || fd_ >= 0) return;
  bool busy = false;
  error failure;
  if (stop_ && stop_->signals) {
    fd_ = lockFileUnlessStopped(path_, *stop_, failure);
    stopped_ = fd_ < 0 && stop_->stopped;
    if (stopped_) return;
  } else {
    fd_ = lockFileAt(path_, true, busy, failure);
  }
  if (fd_ < 0) Logger.Warn("Could not lock mount point %v, going on without the lock: %v", mountPoint_, failure);
}

void mountPointLock::release() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

mountPointLock::~mountPointLock() {
  if (fd_ < 0) return;
  struct stat st;
  if (::lstat(mountPoint_.c_str(), &st) != 0 && errno == ENOENT && ::unlink(path_.c_str()) != 0 && errno != ENOENT)
    Logger.Warn("Could not remove lock file %v: %v", path_, pathError("remove", path_, errno));
  ::close(fd_);  // releases the lock
}

std::string vmRunLockPath(const std::string& server, const std::string& vmMoId) {
  std::string host = server;
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return lockPathFor("vm." + safePathElement(vmMoId) + "@" + safePathElement(host));
}

Err vmRunLock::acquire(const std::string& server, const std::string& vmMoId) {
  path_ = vmRunLockPath(server, vmMoId);
  bool busy = false;
  fd_ = lockFileAt(path_, false, busy, failure_);
  if (busy) {
    failure_ = nullptr;
    return NewErr("ebackup-vm-in-use",
                  Sprintf("Another run for virtual machine (%v) is in progress on this proxy.", vmMoId));
  }
  return nullptr;
}

void vmRunLock::release() {
  if (fd_ < 0) return;
  // Removed while still held: a run that opened it meanwhile finds it gone and takes the one
  // that stands at the path then.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    Logger.Warn("Could not remove lock file %v: %v", path_, pathError("remove", path_, errno));
  ::close(fd_);
  fd_ = -1;
}

}  // namespace zelvane

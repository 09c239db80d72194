#include <chrono>
#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include "log/duration.h"
#include "log/logger.h"
#include "vddk/errors.h"
#include "vddk/impl.h"
#include "vddk/library.h"
#include "vddk/lifecycle.h"

namespace zelvane::vddk {
namespace {

constexpr uint64_t kDefaultOpenTimeoutSec = 600;
// Longer limits are cut to this, which is forever for a disk open and keeps clock sums sane.
constexpr uint64_t kMaxOpenTimeoutSec = 1000000000;

}  // namespace

// The open thread's answer and what the waiting caller decided. The caller and the thread
// share it; whoever comes second sees what the other did.
struct connImpl::openTask {
  std::string path;
  uint32_t flags;
  VixDiskLibConnection lowConn;

  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;         // GUARDED_BY(mu)
  bool abandoned = false;        // GUARDED_BY(mu): the caller stopped waiting
  VixError openError = VIX_OK;   // GUARDED_BY(mu)
  VixDiskLibHandle handle = nullptr;  // GUARDED_BY(mu)
};

void connImpl::runOpen(std::shared_ptr<connImpl> self, std::shared_ptr<openTask> task,
                       std::shared_ptr<DiskAlias> alias) {
  const LibraryFunctions* f = lib();
  VixDiskLibHandle h = nullptr;
  VixError r = f->VixDiskLib_Open(task->lowConn, task->path.c_str(), task->flags, &h);
  if (r != VIX_OK) {
    h = nullptr;
  } else if (h == nullptr) {
    goVDDKLogHook(VIX_LOG_ERROR, "Disk could not be opened. The returned handle is <null>.");
    r = E_VDDK_HOST_DISK_INVALID_VALUE;
  }
  bool late;
  {
    std::lock_guard<std::mutex> l(task->mu);
    late = task->abandoned;
    if (!late) {
      task->answered = true;
      task->openError = r;
      task->handle = h;
      task->cv.notify_one();
    }
  }
  if (late && h != nullptr) {
    // Nobody will ever see this handle: give it back, as a disk close would.
    std::lock_guard<ProfiledMutex> l(self->mutex);
    f->VixDiskLib_Close(h);
  }
  // The library is done with the private names (an open disk keeps its own hold on them).
  alias.reset();
  self->openEnded();
}

void connImpl::openEnded() {
  bool closeNow;
  {
    std::lock_guard<std::mutex> l(pendingMu);
    closeNow = --pendingOpens == 0 && leftToOpens;
    pendingCv.notify_all();
  }
  // The connection's Close left it to the opens still running: the last of them closes it.
  if (closeNow) disconnect();
  --st_opensInLibrary;
}

namespace {

void startDetached(std::function<void()> run) { std::thread(std::move(run)).detach(); }

// The error of an open that did not answer in time (or could not start), logged.
Err openNotAnswered(const std::string& path) {
  Err e = NewErrVDDK(E_VDDK_MNTAPI_DISK_CANT_OPEN);
  Logger.Error("Failed to open disk %v, %v", path, e);
  return e;
}

OpenThreadStarter& openThreadStarter() {
  static OpenThreadStarter start = startDetached;
  return start;
}

}  // namespace

void setOpenThreadStarter(OpenThreadStarter start) {
  openThreadStarter() = start ? std::move(start) : OpenThreadStarter(startDetached);
}

std::pair<ConnDiskPtr, Err> connImpl::Open(const std::string& path, uint32_t flags) {
  return OpenWithTimeout(path, flags, kDefaultOpenTimeoutSec);
}

std::pair<ConnDiskPtr, Err> connImpl::OpenWithTimeout(const std::string& path, uint32_t flags,
                                                      uint64_t timeoutSec) {
  if (Err e = checkVDDKState()) return {nullptr, e};
  std::unique_lock<ProfiledMutex> connLock(mutex);
  // A disk the library gets by a private name is named as users know it, in every line.
  std::shared_ptr<DiskAlias> alias = aliasOfPath(path);
  const std::string shown = alias ? alias->shownPath() : path;
  Logger.Info("Start to open disk %v of virtual machine %v ...", shown, String());
  Logger.Info("Open disk %v with %v sec timeout", shown, timeoutSec);

  auto task = std::make_shared<openTask>();
  task->path = path;
  task->flags = flags;
  task->lowConn = lowConn.load();
  {
    std::lock_guard<std::mutex> l(pendingMu);
    ++pendingOpens;
    ++st_opensInLibrary;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::min(timeoutSec, kMaxOpenTimeoutSec));
  try {
    openThreadStarter()([self = shared_from_this(), task, alias]() mutable {
      runOpen(std::move(self), std::move(task), std::move(alias));
    });
  } catch (const std::exception& e) {
    // No thread to open in (threads or memory ran out): the open fails as one that never
    // answered, and the job goes on to its clean-up rather than the process ending here.
    connLock.unlock();  // the end of the last open may close the connection
    openEnded();
    Err err = openNotAnswered(shown);
    Logger.Error("The open of disk %v could not be started: %v", shown, std::string(e.what()));
    return {nullptr, err};
  }

  VixError openError;
  VixDiskLibHandle handle;
  {
    std::unique_lock<std::mutex> l(task->mu);
    BlockTimer wait("vddk disk open");
    if (!task->cv.wait_until(l, deadline, [&] { return task->answered; })) {
      task->abandoned = true;
      l.unlock();
      connLock.unlock();
      return {nullptr, openNotAnswered(shown)};
    }
    openError = task->openError;
    handle = task->handle;
  }
  if (openError != VIX_OK) {
    Err e = NewErrVDDK(openError);
    Logger.Warning("Disk %v could not be opened. Error:%v", shown, e);
    return {nullptr, e};
  }
  auto disk = std::make_shared<connDiskImpl>(shared_from_this(), shown, flags, handle, std::move(alias));
  Logger.Info("Disk %v was opened successfully.", disk->String());
  Logger.Info("Transport mode of disk %v is %v.", disk->String(), disk->GetTransportMode());
  return {disk, nullptr};
}

std::string connDiskImpl::String() const {
  return Sprintf("%v(%v),(Handle:%v)", path, (flags & FLAG_OPEN_READ_ONLY) ? "read-only" : "read-write",
                 pointerText(lowHandle.load()));
}

Err connDiskImpl::Close() {
  if (lowHandle.load() == nullptr || closing.exchange(true)) return nullptr;
  VixDiskLibHandle h = lowHandle.load();
  Logger.Info("Start to close disk %v ...", String());
  Err e;
  std::chrono::nanoseconds took;
  {
    std::lock_guard<ProfiledMutex> l(conn->mutex);
    Logger.Info("Closing disk %v ...", String());
    auto start = std::chrono::steady_clock::now();
    e = NewErrVDDK(lib()->VixDiskLib_Close(h));
    took = std::chrono::steady_clock::now() - start;
  }
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(took).count();
  if (e) {
    Logger.Error("Disk %v could not be closed. Error:%v. Time: %d secs (%v)", String(), e, secs, durationText(took));
  } else {
    Logger.Info("Disk %v was closed successfully. Time: %d secs (%v)", String(), secs, durationText(took));
  }
  lowHandle.store(nullptr);
  conn.reset();
  alias.reset();
  return e;
}

std::string connDiskImpl::GetTransportMode() {
  if (checkVDDKState()) return "";
  const char* mode = lib()->VixDiskLib_GetTransportMode(lowHandle.load());
  return mode ? mode : "";
}

Err connDiskImpl::Attach(ConnDisk*) { return notSupported("Attach"); }
Err connDiskImpl::IsAttachPossible(ConnDisk*) { return notSupported("IsAttachPossible"); }
std::pair<uint64_t, Err> connDiskImpl::SpaceNeededForClone(uint32_t) {
  return {0, notSupported("SpaceNeededForClone")};
}

}  // namespace zelvane::vddk

// One run at a time on a mount point of this proxy.
//
// Runs of one job session share each volume's mount point. Two decisions look at its state and
// then change it: whether to mount (is it mounted? make the folder and mount) and whether to
// unmount (any marker left? unmount and remove the folder). Taken by two runs at once they
// stack mounts, or remove a folder another run is about to mount on; so each is taken under an
// exclusive lock of the mount point, held around those steps only and never across a copy. A
// run's marker is made under the lock as well: an unmounting run then either sees it, or has
// unmounted and removed the folder before, so that the marker cannot land in the bare folder
// (where it would keep the folder from ever being removed); the run's re-check mounts again.
//
// The lock is a flock(2) of a file beside the mount point in /voririr: "/voririr/.<name>.lock"
// for the mount point "/voririr/<name>". It is outside the volume (a file under the mount point
// would be a different file for runs that see the folder mounted and runs that do not), and its
// leading "." keeps it from ever being taken for a mount point. The run that removes the mount
// point's folder removes the lock file with it, while it still holds the lock; a run that was
// waiting on the removed file sees that and locks the file that stands now.
//
// Only mount points directly below /voririr with the volume prefix are locked; for any other
// path (a local volume) the lock does nothing.
//
// A run may wait long for the lock: another run holds it while its mount program runs, and a
// mount that hangs is tried three times. While the job sets its volumes up, a stop of the job
// (a signal on its queue) ends such a wait; the lock is then not held.
#pragma once

#include <string>

#include "backup/channel.h"
#include "backup/signals.h"
#include "err/err.h"

namespace zelvane {

// What ends a wait for a mount point's lock besides the lock itself: the job's signal queue.
// The signal that ended a wait is taken from the queue and kept here, for the job to turn into
// its error; from then on a lock that is busy is not waited for at all.
struct lockWaitStop {
  Channel<Signal>* signals = nullptr;  // none: waits end only with the lock
  bool stopped = false;
  Signal signal;  // set with `stopped`
};

// The lock file of a mount point; empty when the path is not one this program mounts.
std::string mountPointLockPath(const std::string& mountPoint);

class mountPointLock {
 public:
  // Waits until no other run holds the mount point's lock, then holds it. When the lock file
  // cannot be made or locked, logs a warning and goes on without the lock. With `stop`, the
  // wait also ends when the job is stopped (see lockWaitStop): then the lock is not held and
  // stopped() is true. `stop` must outlive the lock.
  explicit mountPointLock(const std::string& mountPoint, lockWaitStop* stop = nullptr);
  // Releases the lock. When the mount point's folder is gone by then, the lock file goes too
  // (still under the lock), so that nothing of the volume stays behind.
  ~mountPointLock();
  // For a long wait under way (a mount's retry interval, a request for credentials): lets go
  // of the lock, then waits for it again. What was seen under the lock must be looked at anew.
  void release();
  void take();
  // True when the last wait for the lock ended with a stop of the job instead.
  bool stopped() const { return stopped_; }
  mountPointLock(const mountPointLock&) = delete;
  mountPointLock& operator=(const mountPointLock&) = delete;

 private:
  std::string mountPoint_;
  std::string path_;
  lockWaitStop* stop_;
  bool stopped_ = false;
  int fd_ = -1;
};

// One run at a time for a virtual machine on this proxy.
//
// Two runs for one machine (a backup started twice, or a restore beside a backup) would work on
// the same copy: one deletes or cuts the flat file the other is writing, and the one that ends
// first removes the in-use marker both share and unmounts the volume under the other. Each
// backup and restore run therefore holds the machine's lock, a flock(2) of
// "/voririr/.vm.<vmMoId>@<server>.lock", from before it writes, posts or mounts anything until
// it ends; a second run does not wait but fails at once, before it has changed anything.
// Managed-object ids are per vCenter: the server that names the machine is part of the key (in
// lower case, as host names compare), so machines of two servers that share an id run at once.
std::string vmRunLockPath(const std::string& server, const std::string& vmMoId);

class vmRunLock {
 public:
  vmRunLock() = default;
  // Takes the lock, or fails with code "ebackup-vm-in-use" when another run holds it (nothing
  // is logged: the caller prints the refusal, its one line).
  // When the lock file cannot be made or locked, the run goes on without the lock: unlocked()
  // then says why, for the caller to log once its log is open.
  Err acquire(const std::string& server, const std::string& vmMoId);
  error unlocked() const { return failure_; }
  // Releases the lock and removes its file; the destructor does the same.
  void release();
  ~vmRunLock() { release(); }
  vmRunLock(const vmRunLock&) = delete;
  vmRunLock& operator=(const vmRunLock&) = delete;

 private:
  std::string path_;
  error failure_;
  int fd_ = -1;
};

}  // namespace zelvane

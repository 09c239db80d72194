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
#pragma once

#include <string>

#include "err/err.h"

namespace zelvane {

// The lock file of a mount point; empty when the path is not one this program mounts.
std::string mountPointLockPath(const std::string& mountPoint);

class mountPointLock {
 public:
  // Waits until no other run holds the mount point's lock, then holds it. When the lock file
  // cannot be made or locked, logs a warning and goes on without the lock.
  explicit mountPointLock(const std::string& mountPoint);
  // Releases the lock. When the mount point's folder is gone by then, the lock file goes too
  // (still under the lock), so that nothing of the volume stays behind.
  ~mountPointLock();
  // For a long wait under way (a mount's retry interval, a request for credentials): lets go
  // of the lock, then waits for it again. What was seen under the lock must be looked at anew.
  void release();
  void take();
  mountPointLock(const mountPointLock&) = delete;
  mountPointLock& operator=(const mountPointLock&) = delete;

 private:
  std::string mountPoint_;
  std::string path_;
  int fd_ = -1;
};

// One run at a time for a virtual machine on this proxy.
//
// Two runs for one machine (a backup started twice, or a restore beside a backup) would work on
// the same copy: one deletes or cuts the flat file the other is writing, and the one that ends
// first removes the in-use marker both share and unmounts the volume under the other. Each
// backup and restore run therefore holds the machine's lock, a flock(2) of
// "/voririr/.vm.<vmMoId>.lock", from before it mounts anything until its run object is gone; a
// second run does not wait but fails at once, before it has changed anything.
std::string vmRunLockPath(const std::string& vmMoId);

class vmRunLock {
 public:
  vmRunLock() = default;
  // Takes the lock, or fails with code "ebackup-vm-in-use" when another run holds it. When the
  // lock file cannot be made or locked, logs a warning and goes on without the lock.
  Err acquire(const std::string& vmMoId);
  // Releases the lock and removes its file.
  ~vmRunLock();
  vmRunLock(const vmRunLock&) = delete;
  vmRunLock& operator=(const vmRunLock&) = delete;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace zelvane

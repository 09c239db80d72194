// The backup and restore job objects: made by the driver, run once, closed.
//
//   auto [job, err] = NewBackup(&spec, &conf, standalone, vddkErr);
//   if (err) ... the failure has been posted; there is no job
//   Err result = job->Backup();
//   job->Close();
//
// A job owns its status document and its signal queue. While the job is alive (from its
// constructor to Close) the interrupt and terminate signals only reach that queue (see
// backup/signals.h); its controlling task reads them where it waits for disks or verifies, and
// turns each into the job error with cancelError. After Close they end the process again.
//
// The routines themselves live in files of their own: Backup() in backup_job.cc, Restore() in
// restore_job.cc, together with the helpers they declare in the classes below.
//
// Threads: the driver's thread makes, runs and closes the job; Close runs after Backup or
// Restore has returned, when no task of the job is left.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "backup/channel.h"
#include "backup/config.h"
#include "backup/dest_disk.h"
#include "backup/mount_lock.h"
#include "backup/disk_copy.h"
#include "backup/disk_wait.h"
#include "backup/signals.h"
#include "backup/spec.h"
#include "backup/status.h"
#include "backup/volume_path.h"
#include "err/err.h"

namespace zelvane {

// Room for signals that arrive while nobody reads the queue; later ones are dropped.
inline constexpr size_t kSignalQueueSize = 1000;

// The backup job as the driver runs it: Backup() once, then Close().
class BackupJob {
 public:
  virtual ~BackupJob() = default;
  virtual Err Backup() = 0;
  virtual void Close() = 0;
};

// The restore job as the driver runs it: Restore() once, then Close().
class RestoreJob {
 public:
  virtual ~RestoreJob() = default;
  virtual void Close() = 0;
  virtual Err Restore() = 0;
};

// What both jobs hold, in this order.
class jobBase {
 public:
  BackupSpec* backupSpec = nullptr;             // lent by the driver
  std::unique_ptr<backupStatus> status;         // owned
  Config* config = nullptr;                     // lent by the driver
  std::unique_ptr<Channel<Signal>> cancelChan;  // owned; read only by the controlling task
  VolumePath metadataPath;                      // backup only; path empty unless onto the volume
  std::unique_ptr<backupStatus> lastBackupMetadata;  // backup only: the previous run's document

  // The job error for a signal taken from cancelChan, after logging the signal's message:
  // E_terminated for every signal. jobKind is "backup" or "restore"; during is empty while
  // waiting for disks, else "md5sum" or "fullverification".
  Err cancelError(const Signal& sig, const char* jobKind, const char* during = "") const;

  // Takes a signal that is already waiting, without waiting for one, and gives its job error
  // (see cancelError); empty when none is waiting.
  Err takePendingSignal(const char* jobKind, const char* during = "");

  // The job error of a volume step that failed with `e`: NewErr(code, e's text), or, when the
  // step ended because a signal stopped its wait for a volume's lock, the job error for that
  // signal (cancelError).
  Err volumeStepError(const lockWaitStop& stop, const char* jobKind, const char* code, const error& e) const;

 protected:
  jobBase() = default;
  ~jobBase();

  // Steps 2 to 5 of a constructor: hold spec and conf, register the signal queue, make the
  // status document; with a library start-up failure, post the job as failed with it and
  // return it (the caller then drops the job, which unregisters the queue).
  Err init(BackupSpec* spec, Config* conf, bool standalone, const Err& vddkErr);
  // Unregisters and closes the signal queue (signals still in it are discarded) and closes the
  // status document. A second call does nothing.
  void closeJob();
};

class backupImpl final : public BackupJob, public jobBase {
 public:
  Err Backup() override;  // backup_job.cc
  void Close() override { closeJob(); }

  // The copy of one disk from its snapshot disk to its backup copy, run as a task of its own;
  // sends exactly one result on `done` (disk_copy.h).
  void backupDisk(vddk::ConnDisk* srcDisk, vddk::ConnDisk* dstDisk, uint64_t bufferSectors, DiskSpec* disk,
                  int diskIndex, Channel<bool>* stop, Channel<diskBackupResult>* done);
  // Waits for waitDiskCount results, closing both disks of each (disk_wait.h). Returns early on
  // a signal, on a result that carries an error, or when a backup copy fails to close (the disk
  // entry is then failed with the close error).
  waitOutcome waitingForDisks(DiskSlots& srcDisks, DiskSlots& dstDisks, int waitDiskCount,
                              Channel<diskBackupResult>* done);

 private:
  friend std::pair<std::unique_ptr<BackupJob>, Err> NewBackup(BackupSpec*, Config*, bool, Err);
  backupImpl() = default;
};

class restoreImpl final : public RestoreJob, public jobBase {
 public:
  void Close() override { closeJob(); }
  Err Restore() override;  // restore_job.cc

  // The copy of one disk from its backup copy `dstDisk` into the virtual machine's disk
  // `srcDisk`, run as a task of its own; sends exactly one result on `done` (disk_copy.h).
  void restoreDisk(vddk::ConnDisk* srcDisk, vddk::ConnDisk* dstDisk, DiskSpec* disk, int diskIndex,
                   Channel<bool>* stop, Channel<diskBackupResult>* done);
  // As backupImpl's, but the virtual machine's disk has its BIOS geometry cleared (from
  // srcDiskMetaDataArray, read when it was opened) before it closes, and a backup copy that
  // fails to close leaves the disk entry as its task reported it.
  waitOutcome waitingForDisks(DiskSlots& srcDisks, DiskSlots& dstDisks,
                              const std::vector<DiskMetadata>& srcDiskMetaDataArray, int waitDiskCount,
                              Channel<diskBackupResult>* done);

 private:
  friend std::pair<std::unique_ptr<RestoreJob>, Err> NewRestore(BackupSpec*, Config*, bool, Err);
  restoreImpl() = default;
};

// Exactly one of the two results is set. No spec: E_invalidSpec, nothing posted. vddkErr (the
// disk library's start-up result, empty when it started): the job is posted once as failed
// with it and vddkErr is returned.
std::pair<std::unique_ptr<BackupJob>, Err> NewBackup(BackupSpec* spec, Config* conf, bool standalone, Err vddkErr);
std::pair<std::unique_ptr<RestoreJob>, Err> NewRestore(BackupSpec* spec, Config* conf, bool standalone, Err vddkErr);

}  // namespace zelvane

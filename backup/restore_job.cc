// Restore of restoreImpl: one whole restore job, writing each disk's backup copy from the backup
// volume back into the virtual machine's disk.
//
// The virtual machine is the source side (connected through vCenter or ESXi, written) and the
// backup copy the destination side (a local file, only read). Which areas to write comes from
// the per-disk metadata file the backup left beside each copy; without a usable file the whole
// disk is written, and a disk whose file lists no area is skipped.
//
// Like the backup, the run never returns early: the first failure becomes the job error and the
// tail then closes disks, connections and queues, reports the result and releases the volumes.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup/changed_areas.h"
#include "backup/channel.h"
#include "backup/disk_copy.h"
#include "backup/disk_open.h"
#include "backup/disk_wait.h"
#include "backup/job.h"
#include "backup/job_steps.h"
#include "backup/metadata.h"
#include "backup/mount_lock.h"
#include "backup/open_flags.h"
#include "backup/paths.h"
#include "backup/volume_path.h"
#include "backup/volumes.h"
#include "log/logger.h"
#include "vddk/vddk.h"

namespace zelvane {
namespace {

using Clock = std::chrono::steady_clock;

// The working state of one run, held by the controlling task only.
class restoreRun {
 public:
  explicit restoreRun(restoreImpl& job)
      : job_(job),
        spec_(*job.backupSpec),
        conf_(*job.config),
        closer_(restoreClose, *job.status, spec_, srcDisks_, dstDisks_, &srcDiskMetaDataArray_) {}

  Err run() {
    runJobSteps([this] { steps(); }, jobErr_);
    tail();
    return jobErr_;
  }

 private:
  void steps();
  void planAreas(int i);
  // Opens disk i's two sides and starts its copy; false once the job error is set.
  bool restoreOneDisk(int i);
  void tail();
  void fail(Err e) { jobErr_ = std::move(e); }
  waitOutcome waitForDisks(int count) {
    return job_.waitingForDisks(srcDisks_, dstDisks_, srcDiskMetaDataArray_, count, done_.get());
  }

  VolumePath backupPath(const DiskSpec& disk) const;

  restoreImpl& job_;
  BackupSpec& spec_;
  Config& conf_;

  int concurrent_ = 0;
  std::unique_ptr<Channel<bool>> stop_;
  std::unique_ptr<Channel<diskBackupResult>> done_;
  int ongoing_ = 0;
  std::vector<std::thread> tasks_;
  vddk::ConnParams srcConParam_, dstConParam_;
  vddk::ConnPtr srcConn_, dstConn_;
  DiskSlots srcDisks_, dstDisks_;
  std::vector<DiskMetadata> srcDiskMetaDataArray_;
  diskCloser closer_;  // closes the disks of srcDisks_ and dstDisks_ in the tail
  bool closeFailed_ = false;
  uint32_t flag_ = 0;
  std::string hostid_;
  MountPoints mountPoints_;
  MountCommands cmds_;
  lockWaitStop lockStop_;  // the job's signal queue, for the waits for the volumes' locks
  std::optional<Clock::time_point> startTime_;
  Err jobErr_;
};

VolumePath restoreRun::backupPath(const DiskSpec& disk) const {
  auto it = mountPoints_.find(disk.SourceUuid);
  std::string mount = it == mountPoints_.end() ? std::string() : it->second.Mountpoint;
  return VolumePath{mount, joinPath(mount, disk.StoragePath)};
}

void restoreRun::steps() {
  const VMConnParam& src = spec_.Source;
  const int disks = static_cast<int>(spec_.Disks.size());

  // Step 1: start.
  Logger.Info("Job Session ID: %v, VM (%v)", spec_.JobSessionId, src.VmName);
  concurrent_ = spec_.Concurrent < 1 ? 1 : std::min(spec_.Concurrent, disks);
  Logger.Info("Number of concurrent vmdk disks is %v.", concurrent_);
  stop_ = std::make_unique<Channel<bool>>(1, "restore stop");
  done_ = std::make_unique<Channel<diskBackupResult>>(concurrent_, "restore disk results");
  srcDisks_.assign(disks, nullptr);
  dstDisks_.assign(disks, nullptr);
  srcDiskMetaDataArray_.assign(disks, DiskMetadata());
  if (Err e = job_.status->StartJob()) return fail(e);

  // A path that cannot name a place ends the job before anything is mounted.
  if (Err e = checkJobPaths(spec_)) return fail(e);
  if (Err e = checkMachineServers(spec_, false)) return fail(e);

  // Step 2: volumes and in-use markers. The shares are filed under the disks' source uuids. A
  // stop ends the waits for the volumes' locks.
  lockStop_.signals = job_.cancelChan.get();
  if (error e = findMountCommandPaths(cmds_)) return fail(NewErr("Couldn't find mount or umount commands", e.Error()));
  if (error e = mountAndMarkVolumes(spec_, conf_, cmds_, mountPoints_, hostid_, &lockStop_))
    return fail(job_.volumeStepError(lockStop_, "restore", "Mounting failed", e));

  // Step 3: the job's transport modes replace the configured ones.
  useJobTransportModes(spec_, conf_);

  // Step 4: the virtual machine, written; the backup copies, local files.
  srcConParam_ = vmConnParams(src, conf_.TransportModes, false);
  {
    auto [c, e] = vddk::NewConn(&srcConParam_, spec_.Vmc);
    if (e) return fail(e);
    srcConn_ = c;
  }
  {
    auto [c, e] = vddk::NewHostedConn(&dstConParam_);
    if (e) return fail(e);
    dstConn_ = c;
  }

  // Step 5: the volumes once more.
  if (error e = recheckVolumes(spec_, conf_, cmds_, mountPoints_, hostid_, &lockStop_))
    return fail(job_.volumeStepError(lockStop_, "restore", "recheckMountPoints failed.", e));

  // Step 6: compression.
  flag_ = compressionOpenFlags(conf_.CompressMethod, conf_.TransportModes, src.EsxVersion);

  // Step 7: what to write of every disk, before any disk is opened.
  jobStep("plan");
  for (int i = 0; i < disks; ++i) planAreas(i);

  // Step 8: the transfer pass.
  startTime_ = Clock::now();
  for (int i = 0; i < disks; ++i) {
    if (!restoreOneDisk(i)) return;
  }
  waitOutcome w = waitForDisks(ongoing_);
  ongoing_ = w.remaining;
  closeFailed_ = w.closeFailed;
  if (w.err) fail(w.err);
}

void restoreRun::planAreas(int i) {
  DiskSpec& disk = spec_.Disks[i];
  std::optional<DiskSpecExtended> md;
  const VolumePath copy = backupPath(disk);
  if (error e = loadDiskBackupMetadata(VolumePath{copy.root, diskMetadataPath(copy.path)}, md)) {
    Logger.Info("Could not get disk backup metadata. Restore whole disk. Error: %v.", e);
    disk.ChangedBytes = disk.TotalBytes;
  } else if (!md->ChangedAreasAll) {
    Logger.Info("Invalid disk backup metadata - backupMetadataDisk.ChangedAreasAll is nil. Restore whole disk.");
    disk.ChangedBytes = disk.TotalBytes;
  } else {
    disk.ChangedAreas = md->ChangedAreasAll;
    disk.ChangedBytes = getChangedBytes(disk.ChangedAreas);
  }
  // No disk task exists yet; the next status change posts these.
  std::lock_guard<ProfiledMutex> l(job_.status->mutex);
  job_.status->Disks[i].ChangedBytes = disk.ChangedBytes;
  job_.status->ChangedBytes += disk.ChangedBytes;
}

bool restoreRun::restoreOneDisk(int i) {
  DiskSpec& disk = spec_.Disks[i];
  job_.status->InitDisk(i);

  // A list holding an area that cannot be copied goes on to the copy, which fails the disk.
  if (disk.ChangedBytes == 0 && allAreasCopyable(disk.ChangedAreas)) {
    Logger.Info("Skip empty disk (%v)", disk);
    job_.status->CompleteDisk(i, "n/a", "n/a");
    return true;
  }

  // Without a transport-mode list neither open prefers hot-add: both take the time limit.
  Logger.Info("Opening source disk (%v)", disk.SourcePath);
  auto [srcDisk, serr] = openDiskWithRetry(srcConn_.get(), disk.SourcePath, flag_, conf_.DiskOpenRetryTimes,
                                           conf_.DiskOpenRetryInterval, false, conf_.DiskOpenTimeoutSec, std::nullopt);
  if (serr) {
    Logger.Error("Error in opening source disk (%v)", serr);
    fail(serr);
    return false;
  }
  srcDisks_[i] = srcDisk;

  auto [metadata, merr] = srcDisk->GetMetadata();
  srcDiskMetaDataArray_[i] = metadata;
  if (merr) {
    Logger.Error("Error in getting metadata for disk (%v), reason (%v)", srcDisk->GetPath(), merr);
  } else {
    Logger.Info("Metadata for disk (%v): (%v)", srcDisk->GetPath(), metadata);
  }

  const VolumePath copy = backupPath(disk);
  const std::string& path = copy.path;
  if (copy.root.empty()) {
    // Without a volume of the job the storage path alone would be read: any disk of this
    // machine. Only copies on the job's volumes are restored.
    Err e = NewErr("ebackup-no-datastore", Sprintf("Can not find datastore (%v) in nfsInfo.", disk.SourceUuid));
    Logger.Error("Failed to open destination disk (%v), reason (%v)", path, e);
    fail(e);
    return false;
  }
  Logger.Info("opening dest disk: diskDestPath: %v", path);
  // The copy's files are checked before each attempt (the library opens them by path itself).
  auto [dstDisk, derr] = openDiskWithRetry(dstConn_.get(), path, flag_ | vddk::FLAG_OPEN_READ_ONLY,
                                           conf_.DiskOpenRetryTimes, conf_.DiskOpenRetryInterval, false,
                                           conf_.DiskOpenTimeoutSec, std::nullopt, copy.root);
  if (derr) {
    Logger.Error("Failed to open destination disk (%v), reason (%v)", path, derr);
    fail(derr);
    return false;
  }
  dstDisks_[i] = dstDisk;

  startCopyTask(
      tasks_,
      [this, src = srcDisk, dst = dstDisk, i, &disk] {
        job_.restoreDisk(src.get(), dst.get(), &disk, i, stop_.get(), done_.get());
      },
      job_.status.get(), i, done_.get());
  ++ongoing_;

  if (ongoing_ == concurrent_) {
    waitOutcome w = waitForDisks(1);
    if (w.remaining == 0) --ongoing_;
    closeFailed_ = w.closeFailed;
    if (w.closeFailed || w.err) {
      if (w.err) fail(w.err);
      return false;
    }
  }
  return true;
}

void restoreRun::tail() {
  job_.status->CompleteTransfer();
  const auto elapsed = startTime_ ? Clock::now() - *startTime_ : Clock::duration::zero();
  if (stop_) stop_->Close();

  // Disks whose virtual-machine side opened while the backup copy did not.
  closer_.closeHalfOpen();

  // Disk tasks still running stop now that stop is closed; each sends its one result.
  while (ongoing_ > 0) {
    std::optional<diskBackupResult> r = done_->Recv();
    --ongoing_;
    if (!r) break;
    if (closer_.closeFinished(r->diskIndex, true)) closeFailed_ = true;
  }
  for (auto& t : tasks_) t.join();
  tasks_.clear();

  if (closeFailed_) jobErr_ = NewErr("ebackup-close-file", "close() failed for one or more disks.");

  if (srcConn_) srcConn_->Close();
  if (dstConn_) dstConn_->Close();
  if (done_) done_->Close();

  reportJobResult(*job_.status, "restore", jobErr_, elapsed);

  for (const auto& [key, mp] : mountPoints_)
    (void)touchFile(mp.Mountpoint, spec_.Source.VmMoId, hostid_, spec_.JobSessionId, "done");
  if (unmountsAtTheEnd(spec_, conf_))
    unmountFilesystem(cmds_.umount, cmds_.mountpoint, hostid_, spec_.JobSessionId, mountPoints_);
}

}  // namespace

Err restoreImpl::Restore() { return restoreRun(*this).run(); }

}  // namespace zelvane

// Backup of backupImpl: one whole backup job, from the job file to the result.
//
// The job runs on one controlling task. The set-up and the per-disk pass stop at the first
// failure, which becomes the job error; the tail then always runs, in a fixed order, so that
// disks, connections, queues and volumes are released whatever happened before, and the result
// and the metadata are stored.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "backup/channel.h"
#include "backup/datastore_path.h"
#include "backup/dest_disk.h"
#include "backup/disk_copy.h"
#include "backup/disk_open.h"
#include "backup/disk_wait.h"
#include "backup/job.h"
#include "backup/job_steps.h"
#include "backup/metadata.h"
#include "backup/mount_lock.h"
#include "backup/open_flags.h"
#include "backup/paths.h"
#include "backup/planning.h"
#include "backup/taz_timestamp.h"
#include "backup/units.h"
#include "backup/verify_disk.h"
#include "backup/volume_path.h"
#include "backup/vm_files.h"
#include "backup/volumes.h"
#include "log/logger.h"
#include "vddk/vddk.h"
#include "vilib/vsphere.h"

namespace zelvane {
namespace {

using Clock = std::chrono::steady_clock;

// The working state of one run of Backup, held by the controlling task only.
class backupRun {
 public:
  explicit backupRun(backupImpl& job)
      : job_(job),
        spec_(*job.backupSpec),
        conf_(*job.config),
        status_(*job.status),
        closer_(backupClose, status_, spec_, srcDisks_, dstDisks_, nullptr) {}

  Err run() {
    runJobSteps([this] { setUp(); }, jobErr_);
    tail();
    return jobErr_;
  }

 private:
  // Everything up to the tail. Returns at the first job error.
  void setUp();
  // One disk of the per-disk pass. False once the job error is set (or a destination disk
  // failed to close): the pass ends.
  bool backUpDisk(int i);
  // The clean-up sequence: runs on every way through the job.
  void tail();
  void verifyDisks();
  void releaseVolumes();

  // Called just before this run deletes, cuts or makes anew the flat file of disk i's copy, or
  // finds it gone. When it fails the copy must be left as it is.
  error copyAboutToBeRewritten(int i);
  // For a disk that this run leaves unchanged: false, and the job failed, when its copy's flat
  // file or descriptor is gone from the volume. `resized` tells whether the disk's size is no
  // longer the copy's (a disk resized without any write).
  bool unchangedCopyIsThere(int i, bool& resized);
  // Disk i's datastore path, parsed on its first use only (its parts are logged where the
  // disk's copy is prepared); nullptr when it does not parse.
  const DatastorePath* diskPath(int i);
  // The same for a step that cannot go on without it: when it does not parse, that is logged
  // and fails the job.
  const DatastorePath* diskPathOrFail(int i);
  // The descriptor of the copy at `path` on the volume.
  VolumePath copyDescriptor(const DatastorePath& path) const;
  // For an incremental disk onto the volume: empty when the copy's own metadata file (stored_,
  // or `unreadable` why there is none) shows that the copy holds the state this run builds on,
  // the disk's effective change id: its last writer was the run for that change id, or one that
  // built on it (what that one wrote is copied again). Otherwise why the copy cannot be built
  // on; the disk then gets a base backup. The document and the job name the change id a disk
  // continues from, but neither can tell what a run killed after either was written did to the
  // copy. REQUIRES: the disk's path parses.
  std::string whyNotBuildOnCopy(int i, const error& unreadable);
  // Stores disk i's metadata file beside its copy (onto the volume only); the error that ends
  // the job when neither it nor the removal of the file that describes an earlier state of the
  // copy succeeds. Before a transfer the file goes without the disk's change id: the copy holds
  // that snapshot only once the disk has completed and its copy closed, and only then is the
  // change id stored (sealCompletedCopies). So the file tells a later run whether its last
  // writer finished, whatever the document or the job says.
  Err storeCopysMetadata(int i, const VolumePath& descriptor, bool transferToCome);
  // Stores the change id withheld from the metadata file of every disk that has completed
  // since, with its copy closed.
  void sealCompletedCopies();
  // What this run did to the copies so far, for the document it stores.
  copyChanges changesToCopies() const;

  void fail(Err e) { jobErr_ = std::move(e); }
  // Waits for `count` disk results; takes over the closing flag and the job error.
  int waitForDisks(int count);

  // The changed-area query of the job's vSphere session.
  error queryChangedAreas(const std::string& changeId, int32_t deviceKey, uint64_t totalBytes, AreaList* areas);

  backupImpl& job_;
  BackupSpec& spec_;
  Config& conf_;
  backupStatus& status_;

  int concurrent_ = 0;
  std::unique_ptr<Channel<bool>> stop_;          // never written; closed to stop every disk task
  bool stopClosed_ = false;
  std::unique_ptr<Channel<diskBackupResult>> done_;
  int ongoing_ = 0;                              // disk tasks started and not yet waited for
  std::vector<std::thread> tasks_;
  vddk::ConnParams srcConParam_, dstConParam_;
  vddk::ConnPtr srcConn_, dstConn_;
  DiskSlots srcDisks_, dstDisks_;
  std::vector<std::optional<DiskMetadata>> srcDiskMetaDataArray_;
  diskCloser closer_;  // closes the disks of srcDisks_ and dstDisks_ in the tail
  // Per disk: this run deleted, cut or made anew the flat file of its copy on the volume, which
  // so no longer holds the previous run's state of the disk; and the source uuids of the disks
  // whose copies these were (a copy taken over from another disk counts for that one).
  std::vector<bool> copyRewritten_;
  std::set<std::string> rewrittenUuids_;
  // Per disk: the copy's own metadata file as it stood when the disk was taken up; and the entry
  // whose change id the file withholds until the disk completes.
  std::vector<std::optional<DiskSpecExtended>> stored_;
  std::vector<std::optional<DiskSpec>> unsealed_;
  // Per disk: its datastore path once parsed (diskPath), or why it does not parse.
  struct parsedPath {
    bool parsed = false;
    DatastorePath path;
    Err err;
  };
  std::vector<parsedPath> paths_;
  bool closeFailed_ = false;
  uint32_t flag_ = 0;
  std::string hostid_;
  MountPoints mountPoints_;
  MountCommands cmds_;
  lockWaitStop lockStop_;  // the job's signal queue, for the waits for the volumes' locks
  std::unique_ptr<vilib::VsphereClient> client_;
  std::unique_ptr<changedAreaPlanner> planner_;
  std::optional<Clock::time_point> startTime_;
  Err jobErr_;
};

error backupRun::queryChangedAreas(const std::string& changeId, int32_t deviceKey, uint64_t totalBytes,
                                   AreaList* areas) {
  std::optional<std::vector<DiskChangeExtent>> found;
  error e = vilib::QueryChangedDiskAreas(*client_, spec_.Source.VmMoId, spec_.Source.SnapshotId, changeId, deviceKey,
                                         totalBytes, &found);
  if (!e && found) *areas = std::move(*found);
  return e;
}

int backupRun::waitForDisks(int count) {
  waitOutcome w = job_.waitingForDisks(srcDisks_, dstDisks_, count, done_.get());
  // With verification to come, a copy counts as complete only after it.
  if (!spec_.EnableDataVerification) sealCompletedCopies();
  closeFailed_ = w.closeFailed;
  if (w.err) fail(w.err);
  return w.remaining;
}

void backupRun::setUp() {
  const VMConnParam& src = spec_.Source;
  const VMConnParam& dst = spec_.Destination;
  const int disks = static_cast<int>(spec_.Disks.size());

  // Start.
  if (spec_.LocalMount) {
    Logger.Info("Job Session ID: %v, PolicyName: %v, VM (%v)", spec_.JobSessionId, spec_.PolicyName, src.VmName);
  } else {
    Logger.Info("Start to back up virtual machine %v@%v(%v) to %v@%v(%v).", src.VmMoId, src.Server, src.VmName,
                dst.VmMoId, dst.Server, dst.VmName);
  }
  logTazTimestamp(spec_.Timestamp);
  concurrent_ = spec_.Concurrent < 1 ? 1 : std::min(spec_.Concurrent, disks);
  Logger.Info("Number of concurrent vmdk disks to back up is %v.", concurrent_);
  stop_ = std::make_unique<Channel<bool>>(1, "backup stop");
  done_ = std::make_unique<Channel<diskBackupResult>>(static_cast<size_t>(concurrent_), "backup disk results");
  srcDisks_.assign(disks, nullptr);
  dstDisks_.assign(disks, nullptr);
  srcDiskMetaDataArray_.assign(disks, std::nullopt);
  copyRewritten_.assign(disks, false);
  stored_.assign(disks, std::nullopt);
  unsealed_.assign(disks, std::nullopt);
  paths_.assign(disks, parsedPath{});
  if (Err e = status_.StartJob()) return fail(e);

  // The storage map must match the specification's version.
  if (spec_.BackupSpecVersion > 0) {
    Logger.Info("BackupSpecVersion: %v", spec_.BackupSpecVersion);
    if (spec_.Storage.empty())
      return fail(NewErr("ebackup-invalid-spec",
                         Sprintf("No Storage found in backupSpec. backupSpecVersion: (%v).", spec_.BackupSpecVersion)));
  } else if (!spec_.Storage.empty()) {
    return fail(NewErr("ebackup-invalid-spec", Sprintf("Unexpected Storage found in backupSpec. backupSpecVersion: (%v).",
                                                       spec_.BackupSpecVersion)));
  }

  // A path that cannot name a place ends the job before anything is mounted or written.
  if (Err e = checkJobPaths(spec_)) return fail(e);
  if (Err e = checkMachineServers(spec_, !spec_.LocalMount)) return fail(e);

  // Volumes and in-use markers. Without the volume as destination the commands are only needed
  // for whatever shares the job names. A stop ends the waits for the volumes' locks.
  lockStop_.signals = job_.cancelChan.get();
  if (error e = findMountCommandPaths(cmds_); e && spec_.LocalMount)
    return fail(NewErr("Couldn't find mount or umount commands", e.Error()));
  if (error e = mountAndMarkVolumes(spec_, conf_, cmds_, mountPoints_, hostid_, &lockStop_))
    return fail(job_.volumeStepError(lockStop_, "backup", "Mounting failed", e));
  useJobTransportModes(spec_, conf_);

  // Connections: the source read-only; the destination as local files or as another machine.
  srcConParam_ = vmConnParams(src, conf_.TransportModes, true);
  vddk::ConnPtr conn;
  Err err;
  std::tie(conn, err) = vddk::NewConn(&srcConParam_, spec_.Vmc);
  if (err) return fail(err);
  srcConn_ = conn;
  if (spec_.LocalMount) {
    std::tie(conn, err) = vddk::NewHostedConn(&dstConParam_);
  } else {
    dstConParam_ = vmConnParams(dst, conf_.TransportModes, false);
    std::tie(conn, err) = vddk::NewConn(&dstConParam_, spec_.Vmc);
  }
  if (err) return fail(err);
  dstConn_ = conn;

  if (error e = recheckVolumes(spec_, conf_, cmds_, mountPoints_, hostid_, &lockStop_))
    return fail(job_.volumeStepError(lockStop_, "backup", "recheckMountPoints failed.", e));

  // Onto the volume: the previous run's metadata and the machine's configuration files.
  if (spec_.LocalMount) {
    std::string vmxStorage;
    if (!spec_.Storage.empty()) {
      auto it = spec_.Storage.find("vmxStoragePath");
      if (it != spec_.Storage.end()) vmxStorage = it->second;
    }
    DatastorePath vmx;
    if (Err e = parseDatastorePath(mountPoints_, spec_.VmxPath, vmxStorage, vmx)) {
      Logger.Error("Problem in parsing DatastorePath (%v)", e);
      return fail(e);
    }
    const std::string vmxMount = mountPoints_.at(vmx.dsName).Mountpoint;
    job_.metadataPath = VolumePath{vmxMount, joinPath(vmxMount, vmx.dirpath, "backupMetadata.json")};
    if (error e = loadLastBackupMetadata(job_.metadataPath, job_.lastBackupMetadata)) {
      Logger.Info("Could not get last backup metadata. Error: %v.", e);
      job_.lastBackupMetadata.reset();
    }
    if (Err e = _backupVmFile("Vmx", vmxMount, vmx, spec_.VmxData, spec_.NoNfs)) return fail(e);
    if (!spec_.VmxfPath.empty()) {
      if (Err e = backupVmFile("Vmxf", mountPoints_, spec_.VmxfPath, spec_.Storage, spec_.VmxfData, spec_.NoNfs))
        return fail(e);
    }
    if (!spec_.NvramPath.empty()) {
      if (Err e = backupVmFile("Nvram", mountPoints_, spec_.NvramPath, spec_.Storage, spec_.NvramData, spec_.NoNfs))
        return fail(e);
    }
  }

  flag_ = compressionOpenFlags(conf_.CompressMethod, conf_.TransportModes, src.EsxVersion);

  // One vSphere session for the whole job.
  bool ssl = src.Ssl.value_or(true);
  if (error e = vilib::NewClient(vilib::Background(), srcConParam_.ServerName, srcConParam_.UserName,
                                 srcConParam_.Password, srcConParam_.Port, ssl, src.ServerThumbPrint, &client_)) {
    Logger.Error("Error in connecting to source server (%v)", e);
    return fail(NewErr("Connecting to source server failed", e.Error()));
  }

  // Every disk is planned before any disk is opened.
  jobStep("plan");
  previousChangeIdLookup previous;
  if (job_.lastBackupMetadata) {
    const backupStatus* last = job_.lastBackupMetadata.get();
    previous = [last](const std::string& uuid) { return GetDiskChangedId(*last, uuid); };
  }
  planner_ = std::make_unique<changedAreaPlanner>(
      &status_, &conf_,
      [this](const std::string& changeId, int32_t key, uint64_t total, AreaList* areas) {
        return queryChangedAreas(changeId, key, total, areas);
      },
      previous, spec_.Disks.size());
  for (int i = 0; i < disks; ++i) planner_->initialPlan(spec_.Disks[i], i);

  // The per-disk pass, at most `concurrent_` disks in flight.
  startTime_ = Clock::now();
  for (int i = 0; i < disks; ++i) {
    if (!backUpDisk(i)) return;
  }
  ongoing_ = waitForDisks(ongoing_);
}

bool backupRun::backUpDisk(int i) {
  DiskSpec& disk = spec_.Disks[i];
  status_.InitDisk(i);

  // A copy that may not hold the state this run builds on is made anew and the disk backed up
  // whole into it. Into a copy that does, what an unfinished run may have written is copied
  // again. (A disk whose path does not parse fails below.)
  if (const DatastorePath* path = diskPath(i); spec_.LocalMount && path) {
    const VolumePath descriptor = copyDescriptor(*path);
    const error unreadable =
        readDiskBackupMetadata(VolumePath{descriptor.root, diskMetadataPath(descriptor.path)}, stored_[i]);
    if (disk.PrevChangeId != "*") {
      if (const std::string why = whyNotBuildOnCopy(i, unreadable); !why.empty()) {
        Logger.Info("%s: do base backup for disk (%v).", why, disk.SourcePath);
        disk.PrevChangeId.assign(1, '*');
        disk.ChangedAreas = wholeDisk(disk.TotalBytes);
        disk.ChangedBytes = disk.TotalBytes;
        setPlannedBytes(&status_, i, disk.ChangedBytes);
      } else if (Err e = planner_->addAreasAnUnfinishedRunWrote(disk, i, *stored_[i])) {
        Logger.Error("Error in planning the areas of disk (%v), reason (%v)", disk.SourcePath, e);
        fail(e);
        return false;
      }
    }
  }

  // An incremental disk without changes: nothing is opened or written. On the volume its copy
  // stands for this run as well, so it must still be there, and of the disk's size: a copy of
  // a disk resized without any write is resized below and then has nothing to copy.
  const bool unchanged = disk.ChangedAreas && disk.ChangedAreas->empty() && disk.PrevChangeId != "*";
  bool resized = false;
  if (unchanged) {
    if (spec_.LocalMount && !unchangedCopyIsThere(i, resized)) return false;
    if (!resized) {
      Logger.Info("Disk %v has not been changed - incremental.", disk);
      // The copy's own file names this run's change id from now on: it vouches for the copy as
      // the last run that wrote into it did, and the copy holds data where it did.
      if (spec_.LocalMount) {
        DiskSpec entry = disk;
        entry.ChangedAreasAll = stored_[i]->ChangedAreasAll;
        (void)storeBackupMetadataDisk(entry, copyDescriptor(*diskPath(i)));
      }
      status_.CompleteDisk(i, "", "");
      return true;
    }
  }

  const DatastorePath* parsed = diskPathOrFail(i);
  if (!parsed) return false;
  const DatastorePath& path = *parsed;
  logDatastorePath(path);

  Logger.Info("Opening source disk (%v)", disk.SnapshotPath);
  auto [srcDisk, srcErr] =
      openDiskWithRetry(srcConn_.get(), disk.SnapshotPath, flag_ | vddk::FLAG_OPEN_READ_ONLY, conf_.DiskOpenRetryTimes,
                        conf_.DiskOpenRetryInterval, false, conf_.DiskOpenTimeoutSec,
                        TransportModeList{std::vector<std::string>{conf_.TransportModes}});
  if (srcErr) {
    Logger.Error("Error in opening source disk (%v)", srcErr);
    fail(srcErr);
    return false;
  }
  srcDisks_[i] = srcDisk;

  // The job's size of the disk makes the copy's size and bounds the changed-area query: a size
  // that is not the snapshot's (the disk resized after the job was made) would give a cut or
  // padded copy that looked complete.
  auto [info, infoErr] = srcDisk->GetInfo();
  if (infoErr) {
    Logger.Warning("Could not read the size of source disk (%v), reason (%v)", disk.SnapshotPath, infoErr);
  } else if (info && info->Sectors * vddk::SECTOR_SIZE != disk.TotalBytes) {
    Err e = NewErr("ebackup-invalid-spec", Sprintf("The disk (%v) holds %v bytes, the job names %v.", disk.SnapshotPath,
                                                   info->Sectors * vddk::SECTOR_SIZE, disk.TotalBytes));
    Logger.Error("Error in checking the size of source disk (%v), reason (%v)", disk.SnapshotPath, e);
    fail(e);
    return false;
  }

  const uint64_t chunk = copyChunkSectors(conf_);
  if (Err e = planner_->allocatedAreaStep(disk, i, srcDisk.get(), chunk)) {
    fail(e);
    return false;
  }

  auto [metadata, metaErr] = srcDisk->GetMetadata();
  srcDiskMetaDataArray_[i] = metadata;
  if (metaErr) {
    Logger.Error("Error in getting metadata for disk (%v), reason (%v)", srcDisk->GetPath(), metaErr);
    fail(metaErr);
    return false;
  }
  Logger.Info("Metadata for disk (%v): (%v)", srcDisk->GetPath(), metadata);

  std::string mountPoint, dstPath;
  if (spec_.LocalMount) {
    mountPoint = mountPoints_.at(path.dsName).Mountpoint;
    if (error e = createOrResizeDestDisk(metadata, mountPoint, path, disk, spec_.NoNfs, dstPath,
                                         [this, i] { return copyAboutToBeRewritten(i); })) {
      fail(NewErr(Sprintf("Error in create or resize of destination disk for (%v)", disk.SourcePath), e.Error()));
      return false;
    }
  } else {
    dstPath = disk.DestinationPath;
  }

  // A base backup of a disk that holds no data: its empty copy on the volume is complete as it
  // stands. Another machine's disk is not made anew: it may hold data that must go, which is
  // known once it is open.
  const bool base = disk.PrevChangeId == "*";
  auto nothingToCopy = [&] { return disk.ChangedAreas && disk.ChangedAreas->empty() && base; };
  if (unchanged || (spec_.LocalMount && nothingToCopy())) {
    Logger.Info(unchanged ? "Disk %v has not been changed - incremental." : "Disk %v has not been changed - base.",
                disk);
    if (srcDisk->Close()) Logger.Warn("Failed to close srouce disk %v.", disk.SnapshotPath);
    srcDisks_[i] = nullptr;
    dstDisks_[i] = nullptr;
    if (Err e = storeCopysMetadata(i, VolumePath{mountPoint, dstPath}, false)) {
      fail(e);
      return false;
    }
    status_.CompleteDisk(i, "", "");
    return true;
  }

  // On the volume the copy's files are checked before each attempt (the library opens them by
  // path itself).
  auto openDestination = [&](const std::string& p) {
    return openDiskWithRetry(dstConn_.get(), p, flag_ & ~vddk::FLAG_OPEN_READ_ONLY, conf_.DiskOpenRetryTimes,
                             conf_.DiskOpenRetryInterval, spec_.SafeToCleanup, conf_.DiskOpenTimeoutSec, std::nullopt,
                             spec_.LocalMount ? mountPoint : std::string());
  };
  auto [dstDisk, dstErr] = openDestination(dstPath);
  if (dstErr && spec_.LocalMount && dstErr.Code() == "evddk-16063") {
    // The library refuses the copy on the volume: its files are made anew, and everything that
    // holds data is copied again.
    error e = copyAboutToBeRewritten(i);
    if (!e) e = recreateDestDisk(metadata, mountPoint, path, disk, spec_.NoNfs, dstPath);
    if (e) {
      fail(NewErr(Sprintf("Error in recreate of destination disk for (%v)", disk.SourcePath), e.Error()));
      return false;
    }
    planner_->replanAfterRecreation(disk, i);
    std::tie(dstDisk, dstErr) = openDestination(dstPath);
  }
  if (dstErr) {
    // The source disk stays open; the tail closes it.
    Logger.Error("Failed to open destination disk (%v), reason (%v)", dstPath, dstErr);
    fail(dstErr);
    return false;
  }
  dstDisks_[i] = dstDisk;
  // Both disks are open and no task will report this disk: a failure from here on closes them.
  auto abandon = [&](Err e) {
    if (closer_.closeFinished(i, false)) closeFailed_ = true;
    fail(e);
    return false;
  };
  // A base copy on the volume is new; any other copy may hold data where the source now holds
  // none.
  if (!(spec_.LocalMount && base)) {
    if (Err e = planner_->addAreasTheDestinationHolds(disk, i, dstDisk.get(), chunk)) {
      Logger.Error("Error in planning the areas of disk (%v), reason (%v)", disk.SourcePath, e);
      return abandon(e);
    }
  }
  // Another machine's disk that holds no data where the source holds none: nothing to copy.
  if (!spec_.LocalMount && nothingToCopy()) {
    Logger.Info("Disk %v has not been changed - base.", disk);
    status_.CompleteDisk(i, "", "");
    if (closer_.closeFinished(i, false)) closeFailed_ = true;
    return !closeFailed_;
  }

  // The whole disk in place of the changes since the previous run's change id (the snapshot may
  // even be older than that run's): once this run writes, the copy no longer holds that run's
  // state plus what changed since, so a run that then fails must not leave it trusted.
  if (spec_.LocalMount && !base && planner_->plannedTheWholeDisk(i)) {
    if (error e = copyAboutToBeRewritten(i)) {
      return abandon(
          NewErr(Sprintf("Error in storing backup metadata before the copy of disk (%v)", disk.SourcePath), e.Error()));
    }
  }

  if (Err e = storeCopysMetadata(i, VolumePath{mountPoint, dstPath}, true)) return abandon(e);

  startCopyTask(
      tasks_,
      [this, src = srcDisk.get(), dst = dstDisk.get(), chunk, i] {
        job_.backupDisk(src, dst, chunk, &spec_.Disks[i], i, stop_.get(), done_.get());
      },
      &status_, i, done_.get());
  ++ongoing_;

  if (ongoing_ == concurrent_) {
    if (waitForDisks(1) == 0) --ongoing_;
    if (closeFailed_ || jobErr_) return false;
  }
  return true;
}

const DatastorePath* backupRun::diskPath(int i) {
  parsedPath& p = paths_[i];
  if (!p.parsed) {
    const DiskSpec& disk = spec_.Disks[i];
    p.err = parseDatastorePathQuietly(mountPoints_, disk.SourcePath, disk.StoragePath, p.path);
    p.parsed = true;
  }
  return p.err ? nullptr : &p.path;
}

const DatastorePath* backupRun::diskPathOrFail(int i) {
  const DatastorePath* path = diskPath(i);
  if (!path) {
    Logger.Error("Error in parseDatastorePath for disk (%v), reason (%v)", spec_.Disks[i].SourcePath, paths_[i].err);
    fail(paths_[i].err);
  }
  return path;
}

VolumePath backupRun::copyDescriptor(const DatastorePath& path) const {
  const std::string& mountPoint = mountPoints_.at(path.dsName).Mountpoint;
  return VolumePath{mountPoint, descriptorPath(mountPoint, path)};
}

std::string backupRun::whyNotBuildOnCopy(int i, const error& unreadable) {
  const DiskSpec& disk = spec_.Disks[i];
  const std::optional<DiskSpecExtended>& stored = stored_[i];
  const std::string copy = Sprintf("The copy (%v)", copyDescriptor(*diskPath(i)).path);
  if (!stored) return Sprintf("%s has no readable metadata file (%v)", copy, unreadable);
  if (!stored->SourceUuid.empty() && stored->SourceUuid != disk.SourceUuid) {
    return Sprintf("%s was stored for disk %v, not for disk %v", copy, stored->SourceUuid, disk.SourceUuid);
  }
  const bool lastWasFor = !stored->ChangeId.empty() && stored->ChangeId == disk.PrevChangeId;
  if (!lastWasFor && stored->PrevChangeId != disk.PrevChangeId) {
    // A run stores its change id only once its copy is complete.
    if (stored->ChangeId.empty()) {
      return Sprintf("%s was last written by an unfinished run from (%v), not by one for or from (%v)", copy,
                     stored->PrevChangeId, disk.PrevChangeId);
    }
    return Sprintf("%s was last written by a run for change id (%v) from (%v), not by one for or from (%v)", copy,
                   stored->ChangeId, stored->PrevChangeId, disk.PrevChangeId);
  }
  if (Err e = uncopyableArea(stored->ChangedAreas)) {
    return Sprintf("%s has a metadata file that lists an area it cannot have (%v)", copy, e);
  }
  return "";
}

Err backupRun::storeCopysMetadata(int i, const VolumePath& descriptor, bool transferToCome) {
  if (!spec_.LocalMount) return nullptr;
  DiskSpec entry = spec_.Disks[i];
  if (transferToCome) {
    unsealed_[i] = entry;
    entry.ChangeId.clear();
  }
  error e = storeBackupMetadataDisk(entry, descriptor);
  if (!e) return nullptr;
  const std::string file = diskMetadataPath(descriptor.path);
  return NewErr("ebackup-write-file", Sprintf("Writing data to file (%v) failed, reason (%v)", file, e));
}

void backupRun::sealCompletedCopies() {
  for (size_t i = 0; i < unsealed_.size(); ++i) {
    if (!unsealed_[i] || dstDisks_[i]) continue;
    {
      std::lock_guard<ProfiledMutex> l(status_.mutex);
      if (status_.Disks[i].Status != "complete") continue;
    }
    if (const DatastorePath* path = diskPath(static_cast<int>(i)))
      (void)storeBackupMetadataDisk(*unsealed_[i], copyDescriptor(*path));
    unsealed_[i].reset();
  }
}

copyChanges backupRun::changesToCopies() const {
  copyChanges c{rewrittenUuids_, std::vector<bool>(dstDisks_.size())};
  for (size_t i = 0; i < dstDisks_.size(); ++i) c.open[i] = dstDisks_[i] != nullptr;
  return c;
}

bool backupRun::unchangedCopyIsThere(int i, bool& resized) {
  resized = false;
  const DiskSpec& disk = spec_.Disks[i];
  const DatastorePath* path = diskPathOrFail(i);
  if (!path) return false;
  const VolumePath descriptor = copyDescriptor(*path);
  const VolumePath flat{descriptor.root, flatFilePath(descriptor.root, *path)};
  struct stat st;
  // The descriptor first: the flat file's size is what counts below.
  for (const VolumePath& file : {descriptor, flat}) {
    error e = statInVolume(file, st);
    if (!e && !S_ISREG(st.st_mode)) e = Errorf("%v is not a regular file", file.path);
    if (!e) continue;
    // No copy holds the previous run's state any more: the next run copies the disk whole.
    Logger.Error("Copy (%v) of unchanged disk %v is not there, reason (%v)", file.path, disk, e);
    (void)copyAboutToBeRewritten(i);
    fail(NewErr("ebackup-open-file", Sprintf("Open of (%v) failed, reason (%v)", file.path, e)));
    return false;
  }
  resized = static_cast<uint64_t>(st.st_size) != disk.TotalBytes;
  return true;
}

error backupRun::copyAboutToBeRewritten(int i) {
  if (copyRewritten_[i]) return nullptr;
  const DiskSpec& disk = spec_.Disks[i];
  // First the copy's own metadata file: from now on it names a run that built on nothing, and no
  // change id (storeCopysMetadata), as the copy's last writer. A later run then builds on the
  // copy only after this run completed, whatever document it finds (none, one cut short, an
  // older one put back) and whatever change id its job names. When it cannot be stored, the
  // copy is left as it is. (A first backup finds not even the copy's folder: nothing to mark.)
  if (const DatastorePath* path = diskPath(i)) {
    const VolumePath descriptor = copyDescriptor(*path);
    struct stat st;
    if (!statInVolume(VolumePath{descriptor.root, dirPath(descriptor.path)}, st)) {
      DiskSpec entry = disk;
      entry.PrevChangeId.assign(1, '*');
      entry.ChangeId.clear();
      if (error e = storeBackupMetadataDisk(entry, descriptor)) return e;
    }
  }
  // Until the tail stores the job's document, the volume's document still says that the copy
  // holds the previous run's complete state of the disk, or of the disk the copy was stored for.
  // A run that ends without its tail (killed, a crash, a power loss) must not leave that behind
  // over a copy it has destroyed: the document is stored now, without that state. Other disk
  // tasks may change the status document meanwhile, hence the lock.
  const backupStatus* last = job_.lastBackupMetadata.get();
  std::lock_guard<ProfiledMutex> l(status_.mutex);
  copyRewritten_[i] = true;
  std::vector<std::string> uuids{disk.SourceUuid};
  if (stored_[i] && !stored_[i]->SourceUuid.empty()) uuids.push_back(stored_[i]->SourceUuid);
  bool vouched = false;
  for (const std::string& uuid : uuids) {
    rewrittenUuids_.insert(uuid);
    vouched = vouched || (last && getCompleteDiskStatus(*last, uuid));
  }
  if (!vouched) return nullptr;
  return storeBackupMetadata(job_.metadataPath, status_, last, changesToCopies());
}

void backupRun::tail() {
  Logger.Info("To complete transfer");
  status_.CompleteTransfer();
  const Clock::duration elapsed = startTime_ ? Clock::now() - *startTime_ : Clock::duration::zero();
  if (stop_ && !stopClosed_) {
    stop_->Close();
    stopClosed_ = true;
  }
  closer_.closeHalfOpen();

  // With stop closed every disk task still running ends soon; take each one's result (its
  // error has been reported already) and close its disks.
  Logger.Info("ongoing=%v", ongoing_);
  for (; ongoing_ > 0; --ongoing_) {
    std::optional<diskBackupResult> r = done_->Recv();
    if (r && closer_.closeFinished(r->diskIndex, true)) closeFailed_ = true;
  }
  for (std::thread& t : tasks_) t.join();
  tasks_.clear();

  if (closeFailed_) jobErr_ = NewErr("ebackup-close-file", "close() failed for one or more disks.");
  if (!jobErr_ && spec_.EnableDataVerification) verifyDisks();
  sealCompletedCopies();

  if (srcConn_) {
    Logger.Info("To close source connection");
    srcConn_->Close();
  }
  if (dstConn_) {
    Logger.Info("To close destination connection");
    dstConn_->Close();
  }
  Logger.Info("To close done");
  if (done_) done_->Close();

  Logger.Info("To update backup status");
  reportJobResult(status_, "backup", jobErr_, elapsed);
  storeBackupMetadata(job_.metadataPath, status_, job_.lastBackupMetadata.get(), changesToCopies());
  releaseVolumes();

  Logger.Info("End Backup()");
  if (client_) vilib::Close(*client_);
}

void backupRun::verifyDisks() {
  Logger.Info("Data verification is enabled.");
  // The content id of a descriptor that verification writes anew is drawn from this.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  for (size_t i = 0; i < spec_.Disks.size(); ++i) {
    const DiskSpec& disk = spec_.Disks[i];
    if ((disk.ChangedAreas && disk.ChangedAreas->empty()) || !srcDiskMetaDataArray_[i]) {
      Logger.Info("Disk %v has not changed. Skip verifying it.", disk);
      continue;
    }
    if (Err e = verifyDisk(job_, srcConn_.get(), dstConn_.get(), flag_, *srcDiskMetaDataArray_[i], mountPoints_,
                           static_cast<int>(i), spec_.NoNfs)) {
      jobErr_ = NewErr("verifyDisk() failed", e.Error());
      // A copy that did not pass is no base for the next run: the disk fails, and the stored
      // document holds no complete state of it, so the next run copies it whole. Only a stop
      // during verification leaves the copy's state as the transfer made it.
      if (e.Code() != "ebackup-terminated" && e.Code() != "ebackup-cancelled") {
        status_.FailDisk(e, static_cast<int>(i));
        copyRewritten_[i] = true;
        rewrittenUuids_.insert(disk.SourceUuid);
      }
      return;
    }
  }
}

void backupRun::releaseVolumes() {
  Logger.Info("To unmount backup volume");
  std::set<std::string> unmarked;  // a mount point that several datastores share, once
  for (const auto& [key, mp] : mountPoints_) {
    if (unmarked.insert(mp.Mountpoint).second)
      touchFile(mp.Mountpoint, spec_.Source.VmMoId, hostid_, spec_.JobSessionId, "done");
  }
  if (spec_.LocalMount && unmountsAtTheEnd(spec_, conf_))
    unmountFilesystem(cmds_.umount, cmds_.mountpoint, hostid_, spec_.JobSessionId, mountPoints_);
}

}  // namespace

Err backupImpl::Backup() { return backupRun(*this).run(); }

}  // namespace zelvane
